/*
 * Checks the shell-style copy, move, delete and rename calls of the simulated file layer against
 * the host folders behind drive C. The ShellFiles fixture builds the same small tree under C:\src
 * before every test, with one read-only file deep inside. Tree lists a host folder as sorted
 * relative paths so a whole tree compares in one check. Each call returns 0 on success or an error
 * number, and the tests look at the host files directly through Put, Read and HostExists.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/files_fixture.h"

using namespace vlm;
using namespace vlm::platform;
namespace fs = std::filesystem;

namespace {

class ShellFiles : public test::FilesFixture {
 protected:
  // C:\src\a.txt, b.log, sub\c.txt, sub\deep\d.txt (read-only).
  void SetUp() override {
    Put("src/a.txt", "A");
    Put("src/b.log", "B");
    Put("src/sub/c.txt", "C");
    Put("src/sub/deep/d.txt", "D");
    // The read-only d.txt lets the tests check that copies carry the flag and that deletes and
    // overwrites are not blocked by it.
    ASSERT_TRUE(files->SetFileAttributes("C:\\src\\sub\\deep\\d.txt", kFileAttributeReadOnly));
  }

  // The tree below a host folder as sorted relative paths ("sub/" for folders).
  std::vector<std::string> Tree(const std::string& relative) const {
    std::vector<std::string> out;
    // Host paths are walked directly, so the checks see what really landed on disk; the iterator
    // throws on a missing folder, so even an empty result needs the folder to exist.
    for (const auto& e : fs::recursive_directory_iterator(Host(relative))) {
      std::string r = e.path().lexically_relative(Host(relative)).string();
      // The trailing slash marks folders, so an empty folder still shows up.
      out.push_back(e.is_directory() ? r + "/" : r);
    }
    // Sorting removes the iterator's unspecified order.
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::vector<std::string> kSrcTree = {"a.txt", "b.log", "sub/", "sub/c.txt", "sub/deep/", "sub/deep/d.txt"};
};

}  // namespace

TEST_F(ShellFiles, CopyingAFolderToAMissingTargetMakesTheCopyThenCopiesIntoIt) {
  // C:\out does not exist either, so the missing parents are made along with dst.
  EXPECT_EQ(files->ShellCopy("C:\\src", "C:\\out\\dst"), 0);
  EXPECT_EQ(Tree("out/dst"), kSrcTree);
  EXPECT_EQ(Read("out/dst/sub/deep/d.txt"), "D");
  EXPECT_EQ(files->GetFileAttributes("C:\\out\\dst\\sub\\deep\\d.txt"), kFileAttributeReadOnly);
  EXPECT_EQ(Tree("src"), kSrcTree);

  // The target exists now: the folder goes inside it.
  EXPECT_EQ(files->ShellCopy("C:\\src\\", "C:\\out\\dst\\"), 0);
  // The second copy went inside the now existing dst under the source's own name.
  EXPECT_EQ(Read("out/dst/src/sub/c.txt"), "C");
}

TEST_F(ShellFiles, WildcardSourcesCopyTheMatchesIntoTheTargetFolder) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> tree;
  } cases[] = {
      {"C:\\src\\*.*", "C:\\all", {"a.txt", "b.log", "sub/", "sub/c.txt", "sub/deep/", "sub/deep/d.txt"}},
      {"C:\\src\\*.txt", "C:\\txt", {"a.txt"}},
      {"C:\\SRC\\s*", "C:\\subs", {"sub/", "sub/c.txt", "sub/deep/", "sub/deep/d.txt"}},
      {"C:\\src\\*.none", "C:\\empty", {}},
  };
  // *.* also matches the folder sub, which has no dot; *.txt takes only the top-level a.txt, not
  // sub\c.txt; SRC still finds the lowercase host folder; and a pattern with no matches returns 0
  // while Tree still needs C:\empty to exist.
  for (const auto& c : cases) {
    EXPECT_EQ(files->ShellCopy(c.from, c.to), 0) << c.from;
    EXPECT_EQ(Tree(std::string(c.to).substr(3)), c.tree) << c.from;
  }
}

TEST_F(ShellFiles, CopyOverwritesExistingAndReadOnlyTargetsSilently) {
  Put("dst/A.TXT", "old");  // the same name to Windows
  Put("dst/sub/deep/d.txt", "old");
  ASSERT_TRUE(files->SetFileAttributes("C:\\dst\\A.txt", kFileAttributeReadOnly | kFileAttributeHidden));
  ASSERT_TRUE(files->SetFileAttributes("C:\\dst\\sub\\deep\\d.txt", kFileAttributeReadOnly));
  // The copy replaces the read-only, hidden A.TXT without an error and keeps the host name already
  // there instead of adding a.txt.
  EXPECT_EQ(files->ShellCopy("C:\\src\\*", "C:\\dst"), 0);
  EXPECT_EQ(Read("dst/A.TXT"), "A");
  EXPECT_FALSE(HostExists("dst/a.txt"));
  EXPECT_EQ(Read("dst/sub/deep/d.txt"), "D");
  // The copy takes the source's attributes.
  EXPECT_EQ(files->GetFileAttributes("C:\\dst\\a.txt"), kFileAttributeArchive);

  // A single file to a new name, with its folder made on the way.
  EXPECT_EQ(files->ShellCopy("C:\\src\\b.log", "C:\\new\\folder\\renamed.log"), 0);
  EXPECT_EQ(Read("new/folder/renamed.log"), "B");
}

TEST_F(ShellFiles, ShellErrorsUseTheShellsCodes) {
  EXPECT_EQ(files->ShellCopy("C:\\missing", "C:\\x"), static_cast<int>(kErrorFileNotFound));
  EXPECT_EQ(files->ShellCopy("C:\\src", "C:\\src\\sub\\inside"), 0x76);  // into its own subtree
  EXPECT_EQ(files->ShellCopy("C:\\src\\a.txt", "C:\\src"), 0x71);        // onto itself
  Put("plain.txt", "p");
  EXPECT_EQ(files->ShellCopy("C:\\src", "C:\\plain.txt"), 0x7E);         // folder onto a file
  // A wildcard in a folder part of the source is refused with a code of its own.
  EXPECT_EQ(files->ShellCopy("C:\\*\\a.txt", "C:\\x"), 0x7C);
  // Deleting the drive root is refused.
  EXPECT_EQ(files->ShellDelete("C:\\"), 0x74);
  EXPECT_EQ(files->ShellDelete("C:\\missing"), static_cast<int>(kErrorFileNotFound));
  // Q: is not a drive of this machine, so the move fails with kErrorPathNotFound.
  EXPECT_EQ(files->ShellMove("Q:\\x", "C:\\x"), static_cast<int>(kErrorPathNotFound));
  EXPECT_EQ(Tree("src"), kSrcTree);  // nothing was touched
}

TEST_F(ShellFiles, MoveRenamesOrMergesFolders) {
  EXPECT_EQ(files->ShellMove("C:\\src", "C:\\moved"), 0);
  EXPECT_FALSE(HostExists("src"));
  EXPECT_EQ(Tree("moved"), kSrcTree);

  // Into an existing folder that already has part of the tree: merged.
  Put("target/moved/sub/old.txt", "kept");
  Put("target/moved/a.txt", "replaced");
  // C:\target exists, so moved goes inside it; files already there are replaced by the source's,
  // while old.txt, which the source lacks, stays.
  EXPECT_EQ(files->ShellMove("C:\\moved", "C:\\target"), 0);
  EXPECT_FALSE(HostExists("moved"));
  EXPECT_EQ(Read("target/moved/a.txt"), "A");
  EXPECT_EQ(Read("target/moved/sub/old.txt"), "kept");
  EXPECT_EQ(Read("target/moved/sub/deep/d.txt"), "D");

  // To another drive.
  tm.AddHostDrive('E', "e", 2);
  // Only the top-level .txt files move to the other drive; b.log stays behind.
  EXPECT_EQ(files->ShellMove("C:\\target\\moved\\*.txt", "E:\\stick"), 0);
  EXPECT_EQ(Read("../e/stick/a.txt"), "A");
  EXPECT_FALSE(HostExists("target/moved/a.txt"));
  EXPECT_TRUE(HostExists("target/moved/b.log"));
}

TEST_F(ShellFiles, DeleteRemovesTreesWithReadOnlyFilesAndWildcardMatches) {
  Put("open.txt", "busy");
  EXPECT_EQ(files->ShellDelete("C:\\src\\*.log"), 0);
  EXPECT_FALSE(HostExists("src/b.log"));
  EXPECT_TRUE(HostExists("src/a.txt"));
  EXPECT_EQ(files->ShellDelete("C:\\src"), 0);
  EXPECT_FALSE(HostExists("src"));

  // The handle shares reads only, so deleting the file must fail until reset closes it.
  auto h = files->CreateFile("C:\\open.txt", kGenericRead, kFileShareRead, Disposition::OpenExisting);
  ASSERT_TRUE(h);
  EXPECT_EQ(files->ShellDelete("C:\\open.txt"), static_cast<int>(kErrorSharingViolation));
  h.reset();
  EXPECT_EQ(files->ShellDelete("C:\\open.txt"), 0);
}

TEST_F(ShellFiles, RenameStaysInItsFolder) {
  EXPECT_EQ(files->ShellRename("C:\\src\\a.txt", "C:\\src\\renamed.txt"), 0);
  EXPECT_EQ(Read("src/renamed.txt"), "A");
  // A bare new name is taken relative to the source's folder, so sub becomes src\folder.
  EXPECT_EQ(files->ShellRename("C:\\src\\sub", "folder"), 0);
  EXPECT_TRUE(HostExists("src/folder/deep/d.txt"));
  // A rename that changes only case must still change the name on the host.
  EXPECT_EQ(files->ShellRename("C:\\src\\renamed.txt", "C:\\src\\RENAMED.TXT"), 0);
  EXPECT_TRUE(HostExists("src/RENAMED.TXT"));
  EXPECT_EQ(files->ShellRename("C:\\src\\RENAMED.TXT", "C:\\src\\b.log"), static_cast<int>(kErrorAlreadyExists));
  // A target in another folder is refused, since rename stays in the source's folder.
  EXPECT_EQ(files->ShellRename("C:\\src\\RENAMED.TXT", "C:\\elsewhere.txt"), 0x73);
  EXPECT_EQ(files->ShellRename("C:\\src\\missing", "x"), static_cast<int>(kErrorFileNotFound));
}
