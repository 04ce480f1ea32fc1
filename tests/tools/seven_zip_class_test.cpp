// TSevenZipClass against the real 7za.dll stand-in: the signature check,
// extraction of everything and of an entry list, failures with the reader's
// message, refused entries, the verified reader, the fixed jobs.
#include <gtest/gtest.h>

#include <fstream>

#include "archive_fixture.h"

namespace vlm::test {
namespace {

using tools::TSevenZipClass;

// Tests TSevenZipClass on ArchiveTest's machine. IsSevenZipArchive reads a file's leading
// signature, and ExtractArchive unpacks all entries or a named list into a Windows target.
// TestArchive and ListArchive read without writing, and the fixed jobs unpack the program's
// component archives from FileDir. Before reading, 7za.dll and the component archives are checked
// against their recorded digests, and a mismatch sets "File verify error". Reader failures name
// the archive and carry the reader's message, while a missing or non-archive file fails with an
// empty message.
TEST_F(ArchiveTest, SignatureCheck) {
  Pack("C:\\Arc\\real.7z", {{"a.txt", "a"}});
  WriteHostFile(Host("C:\\Arc\\text.7z"), "not an archive at all");
  WriteHostFile(Host("C:\\Arc\\short.7z"), std::string("7z\xBC\xAF\x27", 5));
  WriteHostFile(Host("C:\\Arc\\sig.bin"), std::string("7z\xBC\xAF\x27\x1C", 6));
  struct Case {
    std::string path;
    bool expected;
  };
  // Only the leading bytes decide. sig.bin holds six of them and nothing else yet passes, short.7z
  // holds the first five and fails, and a missing file or a folder fails too.
  for (const auto& c : std::vector<Case>{{"C:\\Arc\\real.7z", true},
                                         {"C:\\Arc\\sig.bin", true},
                                         {"C:\\Arc\\text.7z", false},
                                         {"C:\\Arc\\short.7z", false},
                                         {"C:\\Arc\\missing.7z", false},
                                         {"C:\\Arc", false}})
    EXPECT_EQ(TSevenZipClass::IsSevenZipArchive(c.path), c.expected) << c.path;
}

TEST_F(ArchiveTest, ExtractsEverything) {
  Pack("C:\\Arc\\all.7z", {{"Boot/BCD", "bcd"}, {"Boot/Fonts/x.ttf", "font"}, {"top.txt", "top"}});
  std::string error;
  // The target may end with a backslash or not; both runs here write to the same folder.
  ASSERT_TRUE(zip_->ExtractArchive("C:\\Arc\\all.7z", "C:\\Target\\", error, kArchivePassword)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(FilesBelow(Host("C:\\Target")), (std::vector<std::string>{"Boot/BCD", "Boot/Fonts/x.ttf", "top.txt"}));
  EXPECT_EQ(ReadHostFile(Host("C:\\Target\\Boot\\Fonts\\x.ttf")), "font");
  // Again over what is there: files are overwritten.
  WriteHostFile(Host("C:\\Target\\top.txt"), "changed");
  ASSERT_TRUE(zip_->ExtractArchive("C:\\Arc\\all.7z", "C:\\Target", error, kArchivePassword)) << error;
  EXPECT_EQ(ReadHostFile(Host("C:\\Target\\top.txt")), "top");
}

TEST_F(ArchiveTest, ExtractsTheNamedEntriesOnly) {
  Pack("C:\\Arc\\some.7z", {{"IVLM/IVLM/GRUB/MENU.LST", "menu"},
                            {"IVLM/IVLM/Desk.jpg", "desk"},
                            {"MYSET", "set"},
                            {"other.bin", "other"}});
  std::string error;
  // Case does not matter; a name the archive lacks is skipped.
  ASSERT_TRUE(zip_->ExtractArchive("C:\\Arc\\some.7z", "C:\\Work\\",
                                   {"ivlm\\ivlm\\grub\\menu.lst", "No\\Such.File", "MYSET"}, error,
                                   kArchivePassword))
      << error;
  // Names given with backslashes match the archive's slash paths, and the files on disk keep the
  // archive's own case.
  EXPECT_EQ(FilesBelow(Host("C:\\Work")), (std::vector<std::string>{"IVLM/IVLM/GRUB/MENU.LST", "MYSET"}));
  // Only missing names: success without writing anything.
  ASSERT_TRUE(zip_->ExtractArchive("C:\\Arc\\some.7z", "C:\\Nothing\\", {"absent"}, error, kArchivePassword));
  EXPECT_FALSE(fs::exists(Host("C:\\Nothing")));
}

TEST_F(ArchiveTest, WrongPasswordGivesTheReadersMessageAndWritesNothing) {
  Pack("C:\\Arc\\h.7z", {{"a.txt", "a"}});
  Pack("C:\\Arc\\d.7z", {{"dir/a.txt", "a"}}, kArchivePassword, true, false);
  for (std::string arc : {"C:\\Arc\\h.7z", "C:\\Arc\\d.7z"}) {
    SCOPED_TRACE(arc);
    std::string error;
    // Both archives fail on the wrong password, and the target folder is never created.
    EXPECT_FALSE(zip_->ExtractArchive(arc, "C:\\Out\\", error, "wrong"));
    EXPECT_NE(error.find("Wrong password"), std::string::npos) << error;
    EXPECT_NE(error.find(arc), std::string::npos) << "names the archive: " << error;
    EXPECT_FALSE(fs::exists(Host("C:\\Out")));
    error.clear();
    // TestArchive reports the same reader message without any target.
    EXPECT_FALSE(zip_->TestArchive(arc, "wrong", error));
    EXPECT_NE(error.find("Wrong password"), std::string::npos) << error;
  }
}

TEST_F(ArchiveTest, RefusesAnArchiveWithAnEntryLeavingTheTarget) {
  fs::path work = machine_.Dir() / "w" / "in";
  fs::create_directories(work);
  WriteHostFile(work.parent_path() / "evil.txt", "evil");
  WriteHostFile(work / "ok.txt", "ok");
  fs::create_directories(Host("C:\\Arc"));
  // -spf stores the relative ../ path in the entry name, so that entry would land above any target
  // folder.
  auto r = Run7zzWithPassword(work, {"a", "-t7z", "-p", Host("C:\\Arc\\bad.7z").string(), "-spf", "../evil.txt", "ok.txt"},
                              kArchivePassword);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string error;
  // The whole archive is refused, even a named extraction of ok.txt alone, so neither the target
  // nor the file above it is written.
  EXPECT_FALSE(zip_->ExtractArchive("C:\\Arc\\bad.7z", "C:\\Dest\\Sub\\", error, kArchivePassword));
  EXPECT_NE(error.find("../evil.txt"), std::string::npos) << error;
  EXPECT_FALSE(zip_->ExtractArchive("C:\\Arc\\bad.7z", "C:\\Dest\\Sub\\", {"ok.txt"}, error, kArchivePassword));
  EXPECT_FALSE(fs::exists(Host("C:\\Dest")));
  EXPECT_FALSE(fs::exists(Host("C:\\evil.txt")));
  // Listing is allowed: it is how a caller can look at such an archive.
  std::vector<tools::TArchiveEntry> entries;
  ASSERT_TRUE(zip_->ListArchive("C:\\Arc\\bad.7z", kArchivePassword, entries, error)) << error;
  ASSERT_EQ(entries.size(), 2u);
}

TEST_F(ArchiveTest, NoArchiveFailsWithoutAMessage) {
  WriteHostFile(Host("C:\\Arc\\plain.7z"), "plain text");
  std::string error;
  // The file is not a 7z archive, so the call fails before the reader produces a message; an
  // absent file behaves the same.
  EXPECT_FALSE(zip_->ExtractArchive("C:\\Arc\\plain.7z", "C:\\Out", error, kArchivePassword));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(zip_->ExtractArchive("C:\\Arc\\absent.7z", "C:\\Out", error, kArchivePassword));
  EXPECT_EQ(error, "");
}

TEST_F(ArchiveTest, ReaderIsVerifiedBeforeItIsLoaded) {
  Pack("C:\\Arc\\a.7z", {{"a.txt", "a"}});
  // A changed library does not match its digest.
  {
    // Appending bytes changes the library, so its digest no longer matches the recorded one.
    std::ofstream(Host("C:\\Prog\\Data\\Bin\\7za.dll"), std::ios::binary | std::ios::app) << "tampered";
  }
  TSevenZipClass fresh(*config_);
  std::string error;
  EXPECT_FALSE(fresh.ExtractArchive("C:\\Arc\\a.7z", "C:\\Out", error, kArchivePassword));
  EXPECT_EQ(error, "File verify error");
  EXPECT_FALSE(fs::exists(Host("C:\\Out")));
  // The reader already loaded by another object is checked again as well.
  error.clear();
  EXPECT_FALSE(zip_->ExtractArchive("C:\\Arc\\a.7z", "C:\\Out", error, kArchivePassword));
  EXPECT_EQ(error, "File verify error");
  // With the library gone, the check still fails as a verify error.
  fs::remove(Host("C:\\Prog\\Data\\Bin\\7za.dll"));
  EXPECT_FALSE(fresh.ExtractArchive("C:\\Arc\\a.7z", "C:\\Out", error, kArchivePassword));
  EXPECT_EQ(error, "File verify error");
}

TEST_F(ArchiveTest, FixedJobsUnpackTheComponentArchives) {
  // Boot.7z unpacks into TempDir and Other.7z into OtherDir; the last check shows Other's files do
  // not also land in TempDir.
  Pack(config_->FileDir + "Boot.7z", {{"BIOS/NT6/bootmgr", "mgr"}, {"BCD/UD_10PEx64", "bcd"}});
  Pack(config_->FileDir + "Other.7z", {{"VLM.ico", "icon"}, {"Icon.ini", "[x]"}});
  PackUD();
  ASSERT_TRUE(zip_->ExtractBoot()) << zip_->LastError;
  ASSERT_TRUE(zip_->ExtractOther()) << zip_->LastError;
  ASSERT_TRUE(zip_->ExtractUD()) << zip_->LastError;
  EXPECT_EQ(ReadHostFile(Host(config_->TempDir + "BIOS\\NT6\\bootmgr")), "mgr");
  EXPECT_EQ(ReadHostFile(Host(config_->OtherDir + "VLM.ico")), "icon");
  EXPECT_EQ(ReadHostFile(Host(config_->TempDir + "IVLM\\IVLM\\GRUB\\MESSAGE")), "message text");
  EXPECT_FALSE(fs::exists(Host(config_->TempDir + "VLM.ico")));
}

TEST_F(ArchiveTest, FixedJobsRefuseArchivesOutsideTheDigestList) {
  // Boot.7z is not listed; Other.7z changed after it was listed; UD.7z is missing.
  Pack(config_->FileDir + "Boot.7z", {{"a", "a"}}, kArchivePassword, false);
  Pack(config_->FileDir + "Other.7z", {{"a", "a"}});
  Pack(config_->FileDir + "Other.7z", {{"a", "b"}}, kArchivePassword, false);
  for (auto job : {&TSevenZipClass::ExtractBoot, &TSevenZipClass::ExtractOther, &TSevenZipClass::ExtractUD,
                   &TSevenZipClass::ExtractSelectedImages}) {
    // LastError is preset to "old" so each assertion proves that this job itself wrote the verify
    // text.
    zip_->LastError = "old";
    EXPECT_FALSE(((*zip_).*job)());
    EXPECT_EQ(zip_->LastError, "File verify error");
  }
  EXPECT_FALSE(zip_->ExtractPersonalisationFiles("C:\\P\\"));
  EXPECT_EQ(zip_->LastError, "File verify error");
  EXPECT_FALSE(zip_->PersonalisationCurrent());
  EXPECT_EQ(zip_->LastError, "File verify error");
  // None of the refused jobs wrote anything into TempDir.
  EXPECT_EQ(FilesBelow(Host(config_->TempDir)), std::vector<std::string>{});
}

TEST_F(ArchiveTest, WrongArchivePasswordInTheSettings) {
  // Packed with the default listing, so the digest passes and the reader's wrong-password message
  // reaches LastError.
  Pack(config_->FileDir + "Boot.7z", {{"a", "a"}}, "another password");
  EXPECT_FALSE(zip_->ExtractBoot());
  EXPECT_NE(zip_->LastError.find("Wrong password"), std::string::npos) << zip_->LastError;
}

TEST_F(ArchiveTest, PasswordsComeFromTheBuildSettings) {
  EXPECT_EQ(zip_->ArchivePassword(), kArchivePassword);
  EXPECT_EQ(zip_->ResourcePassword(), kResPassword);
}

TEST_F(ArchiveTest, ExtractorServesTheStartUpProcedures) {
  Pack("C:\\Arc\\x.7z", {{"xldl.dll", "dll"}, {"Download/id.dat", "id"}, {"bcdedit.exe", "exe"}});
  // Extractor returns a callable taking the archive, entry names, target folder and password, the
  // same shape the adapters receive; only the named entries are written.
  auto extractor = zip_->Extractor();
  ASSERT_TRUE(extractor("C:\\Arc\\x.7z", {"Download\\id.dat", "xldl.dll"}, config_->BinDir, kArchivePassword));
  EXPECT_EQ(ReadHostFile(Host(config_->BinDir + "Download\\id.dat")), "id");
  EXPECT_TRUE(fs::exists(Host(config_->BinDir + "xldl.dll")));
  EXPECT_FALSE(fs::exists(Host(config_->BinDir + "bcdedit.exe")));
}

}  // namespace
}  // namespace vlm::test
