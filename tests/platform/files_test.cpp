/*
 * Exercises the simulated Windows file system that sim::CreateFileSystem builds over a test
 * machine's host folders, through the fixture's `files` object. Each test lays out host files with
 * Put or Host, which take paths relative to the C: drive's host folder, then calls the
 * Windows-style methods and checks both the result and LastError, because failures report through
 * the last-error value. The tests cover the start folder and relative path resolution, CreateFile
 * dispositions, handle I/O and sharing, attributes stored as text beside the file, wildcard
 * listings, making and removing folders, and copying and moving. With nothing else to go by, the
 * fixture's machine starts in C:\Windows\System32.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/files_fixture.h"

using namespace vlm;
using namespace vlm::platform;
namespace fs = std::filesystem;
using test::FilesFixture;

namespace {

// Reads from the handle's current position in 256-byte chunks until a read fails or returns zero
// bytes, which marks the end; a failing read therefore yields whatever came before it.
std::string ReadAll(IHandle& h) {
  std::string out;
  char buf[256];
  uint32_t n = 0;
  while (h.Read(buf, sizeof buf, n) && n > 0) out.append(buf, n);
  return out;
}

// Succeeds only when the call succeeds and reports every byte written, so a short write counts as
// failure.
bool WriteText(IHandle& h, const std::string& text) {
  uint32_t n = 0;
  return h.Write(text.data(), static_cast<uint32_t>(text.size()), n) && n == text.size();
}

// Keeps the names in the order FindFiles returned them, so the listing tests check order as well
// as content.
std::vector<std::string> Names(const std::vector<FindEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace

// ------------------------------------------------------------ current folder

TEST_F(FilesFixture, InitialCurrentDirectoryComesFromEnvironmentThenProgramFolderThenSystem32) {
  // No VELMORIN_CWD and a program outside every drive of the machine.
  EXPECT_EQ(files->GetCurrentDirectory(), "C:\\Windows\\System32");

  // The environment variable wins over every other source; it is removed straight after so the
  // next check sees the program-folder rule.
  setenv("VELMORIN_CWD", "C:\\Work\\Here", 1);
  // Each check builds a fresh file system from the machine, so the start folder it reports
  // reflects the settings at that moment.
  EXPECT_EQ(sim::CreateFileSystem(tm.Get())->GetCurrentDirectory(), "C:\\Work\\Here");
  unsetenv("VELMORIN_CWD");

  // A drive that holds the test program: its folder is the start folder.
  auto exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  // Maps letter P to the folder above the test program's folder, then saves the map into the
  // machine before the next file system is made.
  auto letters = tm.Get().Letters();
  sim::LetterTarget t;
  t.kind = sim::LetterTarget::Kind::Host;
  t.hostPath = exeDir.parent_path().string();
  letters['P'] = t;
  tm.Get().SaveLetters(letters);
  // For a program in /x/build/bin with P mapped to /x/build, the start folder is P:\bin.
  EXPECT_EQ(sim::CreateFileSystem(tm.Get())->GetCurrentDirectory(), "P:\\" + exeDir.filename().string());
}

TEST_F(FilesFixture, RelativePathsResolveAgainstCurrentDirectory) {
  // The host folders are spelled Work/Sub while the test uses lower case, so the folder change and
  // the later KEEP.TXT lookup both rely on case-insensitive matching.
  Put("Work/Sub/keep.txt", "");
  ASSERT_TRUE(files->SetCurrentDirectory("c:\\work\\sub"));
  // The drive letter is upper-cased, but the rest keeps the spelling passed in rather than the
  // host's Work\Sub.
  EXPECT_EQ(files->GetCurrentDirectory(), "C:\\work\\sub");
  // 'C:rel' uses C:'s current folder, while 'D:rel' falls back to D:'s root; '.' and '..' are
  // folded and '..' above the root stops at C:\; forward slashes become backslashes; a trailing
  // dot and blank are dropped from 'name. '.
  struct Case {
    const char* input;
    const char* full;
  } cases[] = {
      {"a.txt", "C:\\work\\sub\\a.txt"},
      {"..\\b\\c", "C:\\work\\b\\c"},
      {".\\x/y", "C:\\work\\sub\\x\\y"},
      {"\\top", "C:\\top"},
      {"C:rel", "C:\\work\\sub\\rel"},
      {"D:rel", "D:\\rel"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"name. ", "C:\\work\\sub\\name"},
      {"..\\..\\..\\..", "C:\\"},
  };
  // None of these targets exist, so resolution works on the text alone.
  for (const auto& c : cases) EXPECT_EQ(files->GetFullPathName(c.input), c.full) << c.input;

  // A file made through a relative path lands in the current folder.
  auto h = files->CreateFile("new.txt", kGenericWrite, 0, Disposition::CreateNew);
  ASSERT_TRUE(h);
  EXPECT_TRUE(WriteText(*h, "relative"));
  h.reset();
  EXPECT_EQ(Read("Work/Sub/new.txt"), "relative");
  EXPECT_NE(files->GetFileAttributes("KEEP.TXT"), kInvalidFileAttributes);
}

TEST_F(FilesFixture, SetCurrentDirectoryRefusesFilesAndMissingFolders) {
  Put("Work/file.txt", "x");
  // A path to a file fails with kErrorDirectory, a missing last component with kErrorFileNotFound,
  // and a missing parent with kErrorPathNotFound.
  EXPECT_FALSE(files->SetCurrentDirectory("C:\\Work\\file.txt"));
  EXPECT_EQ(LastError(), kErrorDirectory);
  EXPECT_FALSE(files->SetCurrentDirectory("C:\\Work\\missing"));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_FALSE(files->SetCurrentDirectory("C:\\nope\\missing"));
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  // An unknown drive fails too, and none of the refused calls moved the current folder from its
  // default.
  EXPECT_FALSE(files->SetCurrentDirectory("Q:\\"));
  EXPECT_EQ(files->GetCurrentDirectory(), "C:\\Windows\\System32");
}

// ------------------------------------------------------------------ CreateFile

TEST_F(FilesFixture, CreateFileFollowsDispositions) {
  // Each row gets a fresh file, first written with 'old' when `exists` is set. CreateAlways and
  // OpenAlways succeed on an existing file but still leave kErrorAlreadyExists, CreateAlways and
  // TruncateExisting empty it, and a refused open creates nothing.
  struct Case {
    Disposition disposition;
    bool exists;
    bool opens;
    uint32_t error;         // last error after the call
    const char* contentAfter;  // nullptr: no file afterwards
  } cases[] = {
      {Disposition::CreateNew, false, true, kErrorSuccess, ""},
      {Disposition::CreateNew, true, false, kErrorFileExists, "old"},
      {Disposition::CreateAlways, false, true, kErrorSuccess, ""},
      {Disposition::CreateAlways, true, true, kErrorAlreadyExists, ""},
      {Disposition::OpenExisting, false, false, kErrorFileNotFound, nullptr},
      {Disposition::OpenExisting, true, true, kErrorSuccess, "old"},
      {Disposition::OpenAlways, false, true, kErrorSuccess, ""},
      {Disposition::OpenAlways, true, true, kErrorAlreadyExists, "old"},
      {Disposition::TruncateExisting, false, false, kErrorFileNotFound, nullptr},
      {Disposition::TruncateExisting, true, true, kErrorSuccess, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The running index gives each row its own file, so a file left by one row cannot change the
    // outcome of the next.
    std::string rel = "Disp/f" + std::to_string(i++) + ".bin";
    // The folder must exist on the host, since CreateFile makes no parent folders, as the NoFolder
    // check below shows.
    fs::create_directories(Host("Disp"));
    if (c.exists) Put(rel, "old");
    auto h = files->CreateFile("C:\\" + rel, kGenericRead | kGenericWrite, 0, c.disposition);
    SCOPED_TRACE(rel);
    EXPECT_EQ(static_cast<bool>(h), c.opens);
    EXPECT_EQ(LastError(), c.error);
    h.reset();
    if (c.contentAfter) EXPECT_EQ(Read(rel), c.contentAfter);
    else EXPECT_FALSE(HostExists(rel));
  }
  // A missing parent is kErrorPathNotFound even with CreateAlways, opening a folder as a file is
  // kErrorAccessDenied, and a '|' in the name or a trailing backslash after a file name is
  // kErrorInvalidName.
  EXPECT_FALSE(files->CreateFile("C:\\NoFolder\\x.txt", kGenericWrite, 0, Disposition::CreateAlways));
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  EXPECT_FALSE(files->CreateFile("C:\\Disp", kGenericRead, kFileShareRead, Disposition::OpenExisting));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_FALSE(files->CreateFile("C:\\Disp\\bad|name", kGenericWrite, 0, Disposition::CreateAlways));
  EXPECT_EQ(LastError(), kErrorInvalidName);
  EXPECT_FALSE(files->CreateFile("C:\\Disp\\f1.bin\\", kGenericRead, kFileShareRead, Disposition::OpenExisting));
  EXPECT_EQ(LastError(), kErrorInvalidName);
}

TEST_F(FilesFixture, HandlesReadWriteSeekAndRespectTheirAccess) {
  auto h = files->CreateFile("C:\\data.bin", kGenericRead | kGenericWrite, 0, Disposition::CreateAlways);
  ASSERT_TRUE(h);
  // Opened for reading and writing, so one handle can write, seek back and read.
  ASSERT_TRUE(WriteText(*h, "0123456789"));
  uint64_t pos = 0;
  // Seeking -4 from the end of 10 bytes lands at 6, and the read from there returns the last four.
  ASSERT_TRUE(h->Seek(-4, SeekOrigin::End, &pos));
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(ReadAll(*h), "6789");
  // Cutting the file at position 3 leaves '012', size 3.
  ASSERT_TRUE(h->Seek(3, SeekOrigin::Begin, nullptr));
  ASSERT_TRUE(h->SetEndOfFile());
  uint64_t size = 0;
  ASSERT_TRUE(h->GetSize(size));
  EXPECT_EQ(size, 3u);
  // From position 1, seeking -10 from an end at 3 would reach -7, so the call fails with
  // kErrorNegativeSeek and the position stays at 1, as the zero Current seek shows.
  ASSERT_TRUE(h->Seek(1, SeekOrigin::Begin, nullptr));
  EXPECT_FALSE(h->Seek(-10, SeekOrigin::End, nullptr));
  EXPECT_EQ(LastError(), kErrorNegativeSeek);
  ASSERT_TRUE(h->Seek(0, SeekOrigin::Current, &pos));
  EXPECT_EQ(pos, 1u);  // a refused seek does not move
  uint32_t returned = 1;
  // The handle accepts no control code here; the call fails with kErrorInvalidFunction.
  EXPECT_FALSE(h->DeviceIoControl(0x70000, nullptr, 0, nullptr, 0, returned));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  h.reset();

  // The upper-case name finds the same file, and a read-only handle then refuses Write with
  // kErrorAccessDenied.
  auto reader = files->CreateFile("C:\\DATA.BIN", kGenericRead, kFileShareRead, Disposition::OpenExisting);
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(*reader), "012");
  uint32_t n = 0;
  EXPECT_FALSE(reader->Write("x", 1, n));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
}

TEST_F(FilesFixture, SharingModesConflictLikeTheSystem) {
  Put("shared.txt", "abc");
  const std::string path = "C:\\shared.txt";
  // The writer holds write access and lets others share only reading.
  auto writer = files->CreateFile(path, kGenericWrite, kFileShareRead, Disposition::OpenExisting);
  ASSERT_TRUE(writer);
  // Readers that let the writer keep writing may open; others may not.
  EXPECT_TRUE(files->CreateFile(path, kGenericRead, kFileShareRead | kFileShareWrite, Disposition::OpenExisting));
  // A new opener must fit the writer's share mode (read only) and also allow the writer's own
  // write access; the reader just above shares writing and opens, while this one shares only
  // reading and conflicts.
  EXPECT_FALSE(files->CreateFile(path, kGenericRead, kFileShareRead, Disposition::OpenExisting));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  // A second writer conflicts because the first shares only reading.
  EXPECT_FALSE(files->CreateFile(path, kGenericWrite, kFileShareRead | kFileShareWrite, Disposition::OpenExisting));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  // No delete sharing: the file cannot be deleted or renamed meanwhile.
  EXPECT_FALSE(files->DeleteFile(path));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  EXPECT_FALSE(files->MoveFileEx(path, "C:\\other.txt", 0));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  // Once the last handle closes, the delete goes through and the host file is gone.
  writer.reset();
  EXPECT_TRUE(files->DeleteFile(path));
  EXPECT_FALSE(HostExists("shared.txt"));
}

// ------------------------------------------------------------------ attributes

TEST_F(FilesFixture, AttributesLiveInTheExtendedAttribute) {
  Put("Attr/file.txt", "x");
  // With nothing stored, a host file reads as archive and a folder (found case-insensitively) or
  // the root reads as directory.
  EXPECT_EQ(files->GetFileAttributes("C:\\Attr\\file.txt"), kFileAttributeArchive);
  EXPECT_EQ(files->GetFileAttributes("C:\\attr"), kFileAttributeDirectory);
  EXPECT_EQ(files->GetFileAttributes("C:\\"), kFileAttributeDirectory);

  // RawAttributeText shows the stored form, the decimal value of the kept bits: 0x23 is stored as
  // '35'. Normal is stored as '0' yet reads back as Normal, and a directory bit passed for a file
  // is dropped, leaving archive alone, stored as '32'.
  struct Case {
    uint32_t set;
    uint32_t get;
    const char* stored;
  } cases[] = {
      {kFileAttributeHidden | kFileAttributeSystem, kFileAttributeHidden | kFileAttributeSystem, "6"},
      {kFileAttributeReadOnly | kFileAttributeArchive | kFileAttributeHidden, 0x23, "35"},
      {kFileAttributeNormal, kFileAttributeNormal, "0"},
      {kFileAttributeArchive | kFileAttributeDirectory, kFileAttributeArchive, "32"},
  };
  for (const auto& c : cases) {
    // Setting through FILE.txt and reading through file.txt checks case-insensitive lookup in
    // every round.
    ASSERT_TRUE(files->SetFileAttributes("C:\\Attr\\FILE.txt", c.set));
    EXPECT_EQ(files->GetFileAttributes("C:\\Attr\\file.txt"), c.get);
    EXPECT_EQ(RawAttributeText("Attr/file.txt"), c.stored);
  }
  // On a folder the directory bit stays and the given bits are added to it.
  ASSERT_TRUE(files->SetFileAttributes("C:\\Attr", kFileAttributeHidden));
  EXPECT_EQ(files->GetFileAttributes("C:\\Attr"), kFileAttributeDirectory | kFileAttributeHidden);

  // A missing file gives kErrorFileNotFound and a missing parent folder kErrorPathNotFound, for
  // both reading and setting.
  EXPECT_EQ(files->GetFileAttributes("C:\\Attr\\missing.txt"), kInvalidFileAttributes);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_EQ(files->GetFileAttributes("C:\\Missing\\x.txt"), kInvalidFileAttributes);
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  EXPECT_FALSE(files->SetFileAttributes("C:\\Attr\\missing.txt", kFileAttributeHidden));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(FilesFixture, ReadOnlyFilesRefuseWritesAndDeletion) {
  Put("ro.txt", "keep");
  Put("other.txt", "other");
  // With the read-only bit set, deleting fails and every way of writing is refused with
  // kErrorAccessDenied: opening for write under each listed disposition, copying over it and
  // moving over it.
  ASSERT_TRUE(files->SetFileAttributes("C:\\ro.txt", kFileAttributeReadOnly));
  EXPECT_FALSE(files->DeleteFile("C:\\ro.txt"));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  for (auto d : {Disposition::OpenExisting, Disposition::CreateAlways, Disposition::TruncateExisting}) {
    EXPECT_FALSE(files->CreateFile("C:\\ro.txt", kGenericWrite, 0, d));
    EXPECT_EQ(LastError(), kErrorAccessDenied);
  }
  EXPECT_FALSE(files->CopyFile("C:\\other.txt", "C:\\ro.txt", false));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_FALSE(files->MoveFileEx("C:\\other.txt", "C:\\ro.txt", kMoveFileReplaceExisting));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  // None of the refused calls touched the data.
  EXPECT_EQ(Read("ro.txt"), "keep");
  // Reading is fine; clearing the bit allows the delete.
  auto h = files->CreateFile("C:\\ro.txt", kGenericRead, kFileShareRead | kFileShareDelete, Disposition::OpenExisting);
  ASSERT_TRUE(h);
  EXPECT_EQ(ReadAll(*h), "keep");
  h.reset();
  // Setting kFileAttributeNormal clears the read-only bit.
  ASSERT_TRUE(files->SetFileAttributes("C:\\ro.txt", kFileAttributeNormal));
  EXPECT_TRUE(files->DeleteFile("C:\\ro.txt"));
}

TEST_F(FilesFixture, WritingAFileSetsItsArchiveBit) {
  Put("arch.txt", "x");
  ASSERT_TRUE(files->SetFileAttributes("C:\\arch.txt", kFileAttributeHidden));
  // Opening for write sets the archive bit at once, while the handle is still open and before any
  // byte is written; the hidden bit stays.
  auto h = files->CreateFile("C:\\arch.txt", kGenericWrite, 0, Disposition::OpenExisting);
  ASSERT_TRUE(h);
  EXPECT_EQ(files->GetFileAttributes("C:\\arch.txt"), kFileAttributeHidden | kFileAttributeArchive);
}

// ------------------------------------------------------------------- listings

TEST_F(FilesFixture, FindFilesMatchesWildcardsLikeTheSystem) {
  // The names differ in case and extension so the wildcard rows can tell case-insensitive matching
  // and extension rules apart.
  Put("List/a.txt", "1");
  Put("List/B.TXT", "22");
  Put("List/c.doc", "333");
  Put("List/readme", "");
  fs::create_directories(Host("List/sub"));
  // Names come in case-insensitive order after '.' and '..'. '*.*' also matches names without a
  // dot, '*.' matches only names without an extension, 'readme.*' matches 'readme', a plain name
  // returns the stored spelling, and a folder path with no pattern returns the folder itself.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"C:\\List\\*", {".", "..", "a.txt", "B.TXT", "c.doc", "readme", "sub"}},
      {"C:\\List\\*.*", {".", "..", "a.txt", "B.TXT", "c.doc", "readme", "sub"}},
      {"C:\\list\\*.TXT", {"a.txt", "B.TXT"}},
      {"C:\\List\\?.doc", {"c.doc"}},
      {"C:\\List\\readme.*", {"readme"}},
      {"C:\\List\\*.", {".", "..", "readme", "sub"}},
      {"C:\\List\\b.txt", {"B.TXT"}},
      {"C:\\List", {"List"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(files->FindFiles(c.pattern)), c.names) << c.pattern;

  auto entries = files->FindFiles("C:\\List\\*");
  // Seven entries: '.', '..', four files and 'sub'; index 3 is B.TXT, whose two bytes give size 2.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].attributes, kFileAttributeDirectory);
  EXPECT_EQ(entries[3].size, 2u);
  EXPECT_EQ(entries[3].attributes, kFileAttributeArchive);
  EXPECT_EQ(entries[6].attributes, kFileAttributeDirectory);
  EXPECT_GT(entries[3].lastWriteTime, 0u);

  // The root lists no "." and "..".
  for (const auto& name : Names(files->FindFiles("C:\\*"))) EXPECT_NE(name.front(), '.');

  // No match gives an empty list with kErrorFileNotFound, a missing folder gives
  // kErrorPathNotFound, and a trailing backslash with no pattern matches nothing.
  EXPECT_TRUE(files->FindFiles("C:\\List\\*.exe").empty());
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_TRUE(files->FindFiles("C:\\Missing\\*").empty());
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  EXPECT_TRUE(files->FindFiles("C:\\List\\").empty());
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

// ------------------------------------------------------------------- folders

TEST_F(FilesFixture, DirectoriesAreMadeAndRemovedOneLevelAtATime) {
  // One level at a time: an existing name in any case is kErrorAlreadyExists and a missing parent
  // is kErrorPathNotFound.
  ASSERT_TRUE(files->CreateDirectory("C:\\One"));
  EXPECT_TRUE(fs::is_directory(Host("One")));
  EXPECT_FALSE(files->CreateDirectory("C:\\ONE"));
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  EXPECT_FALSE(files->CreateDirectory("C:\\Two\\Three"));
  EXPECT_EQ(LastError(), kErrorPathNotFound);

  Put("One/file.txt", "x");
  // A folder that still holds a file cannot be removed, and RemoveDirectory on a file and
  // DeleteFile on a folder are refused with different errors.
  EXPECT_FALSE(files->RemoveDirectory("C:\\One"));
  EXPECT_EQ(LastError(), kErrorDirNotEmpty);
  EXPECT_FALSE(files->RemoveDirectory("C:\\One\\file.txt"));
  EXPECT_EQ(LastError(), kErrorDirectory);
  EXPECT_FALSE(files->DeleteFile("C:\\One"));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  ASSERT_TRUE(files->DeleteFile("C:\\One\\file.txt"));
  // A second delete of the file, like a second removal of the folder below, fails with
  // kErrorFileNotFound.
  EXPECT_FALSE(files->DeleteFile("C:\\One\\file.txt"));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_TRUE(files->RemoveDirectory("C:\\One"));
  EXPECT_FALSE(files->RemoveDirectory("C:\\One"));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(FilesFixture, CopyFileKeepsDataAttributesAndTime) {
  Put("src.txt", "payload");
  // The source gets attributes and a write time that a fresh file would not have, so matching
  // values on the copy can only come from the source.
  ASSERT_TRUE(files->SetFileAttributes("C:\\src.txt", kFileAttributeHidden | kFileAttributeArchive));
  const FileTime stamp = 133000000000000000ull;  // 2022-06-12
  ASSERT_TRUE(files->SetFileTime("C:\\src.txt", stamp));
  // The third argument makes an existing target an error; the first copy has no target yet.
  ASSERT_TRUE(files->CopyFile("C:\\src.txt", "C:\\dst.txt", true));
  EXPECT_EQ(Read("dst.txt"), "payload");
  EXPECT_EQ(files->GetFileAttributes("C:\\dst.txt"), kFileAttributeHidden | kFileAttributeArchive);
  FileTime created = 0, written = 0;
  ASSERT_TRUE(files->GetFileTime("C:\\dst.txt", created, written));
  EXPECT_EQ(written, stamp);

  // Put rewrites the source on the host, so the next copies show whether the target was replaced.
  Put("src.txt", "changed");
  EXPECT_FALSE(files->CopyFile("C:\\src.txt", "C:\\dst.txt", true));
  EXPECT_EQ(LastError(), kErrorFileExists);
  ASSERT_TRUE(files->CopyFile("C:\\src.txt", "C:\\dst.txt", false));
  EXPECT_EQ(Read("dst.txt"), "changed");
  // A missing source is kErrorFileNotFound; the size of 7 is the length of 'changed'.
  EXPECT_FALSE(files->CopyFile("C:\\none.txt", "C:\\x.txt", false));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  uint64_t size = 0;
  ASSERT_TRUE(files->GetFileSize("C:\\dst.txt", size));
  EXPECT_EQ(size, 7u);
}

TEST_F(FilesFixture, MoveFileExReplacesOnlyWhenAskedAndCrossesVolumesByCopying) {
  // D: is a second host drive, so moves from C: to D: cross volumes.
  tm.AddHostDrive('D', "d", 3);
  Put("m1.txt", "one");
  Put("m2.txt", "two");
  // Without kMoveFileReplaceExisting an existing target fails with kErrorAlreadyExists, not the
  // kErrorFileExists that CopyFile gives.
  EXPECT_FALSE(files->MoveFileEx("C:\\m1.txt", "C:\\m2.txt", 0));
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  ASSERT_TRUE(files->MoveFileEx("C:\\m1.txt", "C:\\m2.txt", kMoveFileReplaceExisting));
  EXPECT_EQ(Read("m2.txt"), "one");
  EXPECT_FALSE(HostExists("m1.txt"));

  // A change of case renames the host file.
  ASSERT_TRUE(files->MoveFileEx("C:\\m2.txt", "C:\\M2.TXT", 0));
  EXPECT_TRUE(HostExists("M2.TXT"));
  EXPECT_FALSE(HostExists("m2.txt"));

  // Across volumes a move needs kMoveFileCopyAllowed; with it the file is copied, the source
  // removed, and the copy reads as archive.
  EXPECT_FALSE(files->MoveFileEx("C:\\M2.TXT", "D:\\moved.txt", 0));
  EXPECT_EQ(LastError(), kErrorNotSameDevice);
  ASSERT_TRUE(files->MoveFileEx("C:\\M2.TXT", "D:\\moved.txt", kMoveFileCopyAllowed));
  EXPECT_FALSE(HostExists("M2.TXT"));
  EXPECT_EQ(files->GetFileAttributes("D:\\moved.txt"), kFileAttributeArchive);

  // A folder is renamed within a volume together with its contents, but is not moved to another
  // volume even when copying is allowed.
  fs::create_directories(Host("Dir/inner"));
  ASSERT_TRUE(files->MoveFileEx("C:\\Dir", "C:\\Dir2", 0));
  EXPECT_TRUE(fs::is_directory(Host("Dir2/inner")));
  EXPECT_FALSE(files->MoveFileEx("C:\\Dir2", "D:\\Dir2", kMoveFileCopyAllowed));
  EXPECT_EQ(LastError(), kErrorNotSameDevice);
}
