// The grubinst adapter: its command lines, the boot record on the default
// machine's USB stick through the real grubinst stand-in, and the editing of
// the menu embedded at the end of a loader file.
#include <gtest/gtest.h>

#include <fstream>

#include "tools/grubinst_class.h"
#include "tools_machine.h"

namespace vlm::test {
namespace {

using tools::TGrubInstClass;

// The fixture adds raw access to the machine's disk image files, counted in 512-byte sectors from
// the start of the image.
class GrubInstTest : public ToolsMachine {
 protected:
  // The buffer is zero-filled first, so if the image is shorter than count sectors, the unread
  // tail stays zero.
  std::string Sectors(int disk, int count) {
    std::ifstream in(machine_->DiskImage(disk), std::ios::binary);
    std::string bytes(static_cast<size_t>(count) * 512, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  void WriteSectors(int disk, const std::string& bytes) {
    std::fstream out(machine_->DiskImage(disk), std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

// ---------------------------------------------------------------- commands

struct InstallCase {
  // An empty hot key leaves both "--hot-key" and "--key-name" out of the command.
  const char* hotkey;
  // Chooses between a save file that exists and one that does not, because "--save" is added only
  // for a path that exists.
  bool saveExists;
  const char* expected;  // after the quoted tool path
};

TEST_F(GrubInstTest, InstallAndRestoreCommandLines) {
  TGrubInstClass grub(*config_);
  EXPECT_EQ(grub.ToolPath, "C:\\Velmorin\\Data\\Bin\\grubinst.exe");
  // This 512-byte file is the one existing save path used by the cases below.
  WriteFile("C:\\Saved\\mbr.bin", std::string(512, 'x'));
  const InstallCase cases[] = {
      {"", false, " --mbr-disable-floppy --boot-prevmbr-first --time-out=5 --boot-file=grvlm (hd1) --skip-mbr-test"},
      {"F11", false,
       " --mbr-disable-floppy --boot-prevmbr-first --time-out=5 --hot-key=F11 --key-name=\"<F11>\" "
       "--boot-file=grvlm (hd1) --skip-mbr-test"},
      {"F7", true,
       " --mbr-disable-floppy --boot-prevmbr-first --time-out=5 --hot-key=F7 --key-name=\"<F7>\" "
       "--boot-file=grvlm --save=\"C:\\Saved\\mbr.bin\" (hd1) --skip-mbr-test"},
  };
  const std::string tool = "\"C:\\Velmorin\\Data\\Bin\\grubinst.exe\"";
  for (const auto& c : cases) {
    const char* save = c.saveExists ? "C:\\Saved\\mbr.bin" : "C:\\Saved\\missing.bin";
    // The argument order is fixed: floppy and prevmbr options, time-out, optional hot key with its
    // "<key>" name, boot file, optional save file, then "(hdN)". Here N is the disk index
    // unchanged, so disk 1 gives "(hd1)".
    EXPECT_EQ(grub.InstallCommand(1, "C:\\grvlm", save, c.hotkey, 5), tool + c.expected) << c.hotkey;
  }
  // An existing save file gives "--restore=" with that path. A missing or empty path falls back to
  // "--restore-prevmbr".
  EXPECT_EQ(grub.RestoreCommand(0, "C:\\Saved\\mbr.bin"), tool + " --restore=\"C:\\Saved\\mbr.bin\" (hd0)");
  EXPECT_EQ(grub.RestoreCommand(0, "C:\\Saved\\missing.bin"), tool + " --restore-prevmbr (hd0)");
  EXPECT_EQ(grub.RestoreCommand(2, ""), tool + " --restore-prevmbr (hd2)");
}

TEST_F(GrubInstTest, TextsThatWouldChangeTheCommandAreRefused) {
  TGrubInstClass grub(*config_);
  // Each hot key here holds a quote, a space or a '>'. Any of these would split the argument or
  // end the quoted key name, so no command is built.
  for (const char* hotkey : {"F1\" --restore-prevmbr \"", "F 1", "F1>"}) {
    // Clearing LastError first means each find sees only this call's message.
    grub.LastError.clear();
    EXPECT_EQ(grub.InstallCommand(1, "grvlm", "", hotkey, 5), "") << hotkey;
    EXPECT_NE(grub.LastError.find("Invalid hot key"), std::string::npos) << hotkey;
  }
  // A boot file with a space or a quote, or an empty one, is refused in the same way.
  for (const char* bootFile : {"C:\\gr vlm", "C:\\gr\"vlm", ""}) {
    grub.LastError.clear();
    EXPECT_EQ(grub.InstallCommand(1, bootFile, "", "F11", 5), "") << bootFile;
    EXPECT_NE(grub.LastError.find("Invalid boot file"), std::string::npos) << bootFile;
  }
}

// ------------------------------------------------- the boot record, for real

TEST_F(GrubInstTest, InstallDetectAndRestoreOnTheStick) {
  InstallTool("grubinst.exe");
  TGrubInstClass grub(*config_);
  // Three sectors are saved, so the check after the restore covers more than sector 0.
  const std::string before = Sectors(1, 3);
  EXPECT_FALSE(grub.IsMbrInstalled(1));

  ASSERT_TRUE(grub.InstallMbr(1, "C:\\grvlm", "", "F11", 5)) << grub.LastError;
  const std::string installed = Sectors(1, 1);
  // Bytes 440 to 511 of the MBR hold the disk signature, the partition table and the 0x55AA mark.
  // The install must leave all 72 of them as they were.
  EXPECT_EQ(installed.substr(440, 72), before.substr(440, 72)) << "signature or partition table changed";
  EXPECT_TRUE(grub.IsMbrInstalled(1));
  // IsMbrInstalled answers false for a disk without the record, a negative index or a missing
  // disk; it does not report an error.
  EXPECT_FALSE(grub.IsMbrInstalled(0)) << "the system disk has no such record";
  EXPECT_FALSE(grub.IsMbrInstalled(-1));
  EXPECT_FALSE(grub.IsMbrInstalled(7)) << "no such disk";

  // With an empty save path, the restore uses the copy of the old record that the tool kept on the
  // disk.
  ASSERT_TRUE(grub.RestoreMbr(1, "")) << grub.LastError;
  EXPECT_EQ(Sectors(1, 3), before);
  EXPECT_FALSE(grub.IsMbrInstalled(1));

  // Nothing left to restore: grubinst's own words become LastError.
  EXPECT_FALSE(grub.RestoreMbr(1, ""));
  EXPECT_NE(grub.LastError.find("grubinst: "), std::string::npos) << grub.LastError;
}

// Only a record made for the grvlm boot file counts. One made for grldr is written, yet
// IsMbrInstalled still returns false.
TEST_F(GrubInstTest, RecordForAnotherBootFileIsNotOurs) {
  InstallTool("grubinst.exe");
  TGrubInstClass grub(*config_);
  ASSERT_TRUE(grub.InstallMbr(1, "C:\\grldr", "", "", 3)) << grub.LastError;
  const std::string record = Sectors(1, 5);
  EXPECT_NE(record.find("Missing MBR-helper."), std::string::npos);
  EXPECT_FALSE(grub.IsMbrInstalled(1));
}

TEST_F(GrubInstTest, SaveFileIsUsedWhenItExists) {
  InstallTool("grubinst.exe");
  TGrubInstClass grub(*config_);
  const std::string before = Sectors(1, 3);
  // The empty file exists, so the command gets "--save" and the tool writes the original sector 0
  // into it.
  WriteFile("C:\\Saved\\mbr.bin", "");  // present, so grubinst fills it
  ASSERT_TRUE(grub.InstallMbr(1, "grvlm", "C:\\Saved\\mbr.bin", "F9", 10)) << grub.LastError;
  EXPECT_EQ(ReadFile("C:\\Saved\\mbr.bin"), before.substr(0, 512));
  ASSERT_TRUE(grub.RestoreMbr(1, "C:\\Saved\\mbr.bin")) << grub.LastError;
  EXPECT_EQ(Sectors(1, 3), before);
}

TEST_F(GrubInstTest, FailuresCarryTheToolsWordsOrTheVerifyError) {
  TGrubInstClass grub(*config_);
  // Not installed: it fails verification and runs nothing.
  EXPECT_FALSE(grub.InstallMbr(1, "grvlm", "", "F11", 5));
  EXPECT_EQ(grub.LastError, "File verify error");
  // A changed copy fails verification too.
  InstallTool("grubinst.exe");
  {
    // Host maps the Windows path to the host file. Writing 7 bytes at offset 100 changes the
    // digest without changing the size.
    std::fstream tool(Host(grub.ToolPath), std::ios::binary | std::ios::in | std::ios::out);
    tool.seekp(100);
    tool << "changed";
  }
  EXPECT_FALSE(grub.RestoreMbr(1, ""));
  EXPECT_EQ(grub.LastError, "File verify error");

  // Installing again puts back a copy that passes verification, so the next failure comes from the
  // tool itself.
  InstallTool("grubinst.exe");
  auto d = machine_->Disk(1);
  // Marking the disk held and saving it makes the tool refuse the disk. The sector check below
  // shows that nothing was written.
  d->held = true;
  machine_->SaveDisk(*d);
  const std::string before = Sectors(1, 3);
  EXPECT_FALSE(grub.InstallMbr(1, "grvlm", "", "F11", 5));
  EXPECT_EQ(grub.LastError, "grubinst: the disk (hd1) is in use by another program");
  EXPECT_EQ(Sectors(1, 3), before);
}

// ------------------------------------------------------- the embedded menu

// A loader file: binary code (with an earlier "timeout 0" that is not the
// menu) followed by the menu text.
const std::string kCode = std::string("\xEB\x3C\x90GRLDR\0\0", 10) + "timeout 0 inside the code" +
                          std::string(300, '\x90') + std::string("\0\x55\xAA", 3);
// Entry 0 is the text before the first title. Titles count whatever their case or indentation, so
// "title Start PE" is 1, "TITLE Reboot" is 2 and "  title Halt" is 3.
const std::string kMenu =
    "timeout 0\n"
    "default 0\n"
    "title Start PE\n"
    "map --mem /IVLM/10PEx64.iso (0xff)\n"
    "boot\n"
    "TITLE Reboot\n"
    "reboot\n"
    "  title Halt\n"
    "halt\n";

struct RemoveCase {
  // The entry number, where 0 means the header lines before the first title.
  int entry;
  // nullptr means the menu is expected unchanged.
  const char* menu;
};

// An entry runs from its title line up to the next title, or to the end. Removing it takes out
// those bytes only, so the "timeout 0" inside the code stays.
TEST_F(GrubInstTest, RemoveMenuEntryCutsOneEntryAndShortensTheFile) {
  const RemoveCase cases[] = {
      {0, "title Start PE\nmap --mem /IVLM/10PEx64.iso (0xff)\nboot\nTITLE Reboot\nreboot\n  title Halt\nhalt\n"},
      {1, "timeout 0\ndefault 0\nTITLE Reboot\nreboot\n  title Halt\nhalt\n"},
      {2, "timeout 0\ndefault 0\ntitle Start PE\nmap --mem /IVLM/10PEx64.iso (0xff)\nboot\n  title Halt\nhalt\n"},
      {3, "timeout 0\ndefault 0\ntitle Start PE\nmap --mem /IVLM/10PEx64.iso (0xff)\nboot\nTITLE Reboot\nreboot\n"},
      {4, nullptr},  // no such entry: the menu stays as it is
  };
  TGrubInstClass grub(*config_);
  for (const auto& c : cases) {
    WriteFile("C:\\grvlm", kCode + kMenu);
    // This returns true even for entry 4, which does not exist; the file is rewritten unchanged.
    ASSERT_TRUE(grub.RemoveMenuEntry("C:\\grvlm", c.entry)) << c.entry;
    EXPECT_EQ(ReadFile("C:\\grvlm"), kCode + (c.menu ? c.menu : kMenu)) << c.entry;
  }
  // A menu without a final line feed gets none.
  WriteFile("C:\\grvlm", kCode + "timeout 0\ntitle a\nboot\ntitle b\nhalt");
  // Removing entry 1 here leaves "halt" as the last text, still with no line feed.
  ASSERT_TRUE(grub.RemoveMenuEntry("C:\\grvlm", 1));
  EXPECT_EQ(ReadFile("C:\\grvlm"), kCode + "timeout 0\ntitle b\nhalt");
}

TEST_F(GrubInstTest, SetMenuPasswordAddsTwoLines) {
  TGrubInstClass grub(*config_);
  WriteFile("C:\\grvlm", kCode + kMenu);
  // Entry 1 gives "password=s3cret" after the menu's first line, and a tab-indented copy right
  // after entry 1's title line.
  ASSERT_TRUE(grub.SetMenuPassword("C:\\grvlm", "s3cret", 1));
  EXPECT_EQ(ReadFile("C:\\grvlm"), kCode +
                                       "timeout 0\npassword=s3cret\ndefault 0\ntitle Start PE\n\tpassword=s3cret\n"
                                       "map --mem /IVLM/10PEx64.iso (0xff)\nboot\nTITLE Reboot\nreboot\n"
                                       "  title Halt\nhalt\n");

  // Entry 3 counts the titles whatever their case and indentation.
  WriteFile("C:\\grvlm", kCode + kMenu);
  ASSERT_TRUE(grub.SetMenuPassword("C:\\grvlm", "pw", 3));
  EXPECT_EQ(ReadFile("C:\\grvlm"), kCode +
                                       "timeout 0\npassword=pw\ndefault 0\ntitle Start PE\n"
                                       "map --mem /IVLM/10PEx64.iso (0xff)\nboot\nTITLE Reboot\nreboot\n"
                                       "  title Halt\n\tpassword=pw\nhalt\n");
}

TEST_F(GrubInstTest, MenuEditsRefuseWhatTheyCannotDo) {
  TGrubInstClass grub(*config_);
  // The file has no menu the editor accepts, so both edits return false and leave its bytes as
  // they were.
  const std::string noMenu = std::string("\xEB\x3C\x90 timeout 1\0", 14) + "default 0\ntitle x\n";
  WriteFile("C:\\plain", noMenu);
  EXPECT_FALSE(grub.RemoveMenuEntry("C:\\plain", 1));
  EXPECT_FALSE(grub.SetMenuPassword("C:\\plain", "pw", 1));
  EXPECT_EQ(ReadFile("C:\\plain"), noMenu);
  // A missing file also makes the edit return false.
  EXPECT_FALSE(grub.RemoveMenuEntry("C:\\missing", 1));

  WriteFile("C:\\grvlm", kCode + kMenu);
  // An empty password, or one with a space, a line feed or a quote, is refused before any write. A
  // line feed would start a new menu line.
  for (const char* password : {"", "a b", "x\ntitle Evil", "q\"q"})
    EXPECT_FALSE(grub.SetMenuPassword("C:\\grvlm", password, 1)) << password;
  EXPECT_EQ(ReadFile("C:\\grvlm"), kCode + kMenu);
}

}  // namespace
}  // namespace vlm::test
