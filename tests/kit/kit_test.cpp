// The component kit as the program meets it: a program folder laid out from
// the kit and its digest entries, the archives opened through the archive
// class with the build's passwords, the PE images read back, the BCD
// templates enumerated by the bcdedit stand-in, and update.json checked
// against the files it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/sys_process.h"
#include "tools/adapter_machine.h"
#include "tools/grubinst_class.h"
#include "tools/seven_zip_class.h"
#include "tools/win_imaging_class.h"

namespace vlm::test {
namespace {

// Root of the kit given by the build; the archives, Hash.part and update.json are all read from
// here, while the program's own files come from BuiltProgramFolder().
const fs::path kKit = VLM_KIT_DIR;

// Binary mode keeps CRLF line ends and non-ASCII bytes as they are. A file that cannot be opened
// gives an empty string, so a check that follows fails instead of the test crashing.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for the high bytes of UTF-8 names. Only
  // ASCII letters change, so the hex digits of identifiers compare regardless of case.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "name=digest" lines of the kit's digest entries.
std::map<std::string, std::string> KitDigests() {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadAll(kKit / "Hash.part"));
  // Each line is split at its first '=', so a digest may itself contain '='. Lines without '=' are
  // skipped. A repeated name keeps its last digest, and the map returns names sorted, not in file
  // order.
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class Kit : public AdapterMachine {
 protected:
  // The base SetUp runs first so that dir_ and the machine exist before the program folder is laid
  // out under dir_.
  void SetUp() override {
    AdapterMachine::SetUp();
    // The program folder as the component download leaves it: the kit's
    // files at their places and the kit's digest entries in Data\Hash.
    program_ = dir_ / "program";
    fs::create_directories(program_ / "Data" / "Bin");
    fs::create_directories(program_ / "Data" / "File");
    std::ofstream(program_ / "Velmorin.exe") << "program";
    fs::copy_file(BuiltProgramFolder() / "velmorin.settings", program_ / "velmorin.settings");
    fs::copy_file(BuiltProgramFolder() / "Data" / "Bin" / "7za.dll", program_ / "Data" / "Bin" / "7za.dll");
    std::string hash;
    for (const auto& [name, digest] : KitDigests()) {
      hash += name + "=" + digest + "\n";
      // rfind(prefix, 0) == 0 is a starts-with test, and substr(10) drops the 10 characters of
      // "Data\\File\\". For example, "Data\\File\\UD.7z" copies kit/UD.7z to
      // program/Data/File/UD.7z. Entries under other folders only go into Data\Hash.
      if (name.rfind("Data\\File\\", 0) == 0)
        fs::copy_file(kKit / name.substr(10), program_ / "Data" / "File" / name.substr(10));
    }
    // Binary mode writes the "\n" endings unchanged.
    std::ofstream(program_ / "Data" / "Hash", std::ios::binary) << hash;
    // The config is built only after every file is in place. The 7za.dll digest is recorded in it
    // before the archive class is made from that config.
    config_ = MakeConfig(program_);
    config_->RecordFileDigest(config_->BinDir + "7za.dll");
    zip_ = std::make_unique<tools::TSevenZipClass>(*config_);
  }
  void TearDown() override {
    // The archive class is destroyed before the base TearDown dismantles the machine it was made
    // on.
    zip_.reset();
    AdapterMachine::TearDown();
  }

  // The Windows path under which the machine sees a host file.
  std::string Win(const fs::path& host) { return M().WindowsPathOf(host); }
  // Dereferences the mapping without a check, so TempDir must map to a host folder.
  fs::path Temp() { return *M().MapPath(config_->TempDir); }

  std::set<std::string> Listing(const fs::path& archive, const std::string& password) {
    std::vector<tools::TArchiveEntry> entries;
    std::string error;
    // EXPECT rather than ASSERT: a failed listing still returns, as an empty set, so every
    // expected entry is then reported as missing.
    EXPECT_TRUE(zip_->ListArchive(Win(archive), password, entries, error)) << archive << ": " << error;
    std::set<std::string> paths;
    for (const auto& e : entries) paths.insert(e.Path);
    return paths;
  }

  // The stand-in's verbose /enum all of a store file (identifiers in
  // full, not as aliases), in lower case.
  std::string Enumerate(const fs::path& store) {
    // The output is lowercased, and the expected texts are lowercased the same way, so identifiers
    // match whatever case the tool prints them in.
    std::string output;
    EXPECT_TRUE(core::RunCaptured(
        "\"C:\\Windows\\System32\\bcdedit.exe\" /store \"" + Win(store) + "\" /enum all /v", output))
        << output;
    return Lower(output);
  }

  fs::path program_;
  // Held through a pointer because it can only be built once config_ exists in SetUp.
  std::unique_ptr<tools::TSevenZipClass> zip_;
};

TEST_F(Kit, ArchivesHoldWhatTheDriveAndIsoTasksNeed) {
  const struct {
    const char* archive;
    std::vector<std::string> entries;
  } cases[] = {
      {"UD.7z",
       {"Fbinst.menu", "MYSET", "Res.7z", "Back.jpg", "grldr_cd.bin", "IVLM\\GRLDR", "IVLM\\IVLM\\Desk.jpg",
        "IVLM\\IVLM\\GRUB\\MENU.LST", "IVLM\\IVLM\\GRUB\\MESSAGE", "IVLM\\IVLM\\IMGS\\SUPPORT.IMG",
        "DUAL\\IVLM\\GRUB\\MENU.LST"}},
      {"Boot.7z",
       {"BIOS\\NT6\\boot\\BCD", "BIOS\\NT5\\boot\\NTD.COM", "BIOS\\NT5\\boot\\SETUPL03.BIN", "BIOS\\NT5\\boot\\W2K3",
        "BIOS\\NT5\\SRS\\F6IMG.IMG", "BCD\\UD_10PEx64", "BCD\\UD_8PEx86", "BCD\\EFI_10PEx64", "BCD\\EFI_8PEx86",
        "UEFI\\efi\\microsoft\\boot\\BCD", "UEFI\\efi\\microsoft\\boot\\B32", "UEFI\\boot\\Boot.sdi",
        "UEFI\\efi\\boot\\bootx64.efi", "EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
      {"Other.7z", {"EFI\\EFI\\Velmorin\\Velmorin.txt", "VLM.ico", "VLM.txt", "我的工具.ico", "我的工具.txt", "Icon.ini"}},
      {"Driver.7z", {"NET\\vlmnet.inf", "STORAGE\\vlmstor.inf"}},
      {"Oscdimg.7z", {"etfsboot.com", "grldr", "efisys.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // Every kit archive is read with ArchivePassword.
    const auto listing = Listing(kKit / c.archive, zip_->ArchivePassword());
    // count is 0 or 1 on a set, so it serves as the found flag.
    for (const auto& e : c.entries) EXPECT_TRUE(listing.count(e)) << e;
    // Encrypted with the build's password, headers included.
    std::vector<tools::TArchiveEntry> entries;
    std::string error;
    // Even listing fails with the other password. The names cannot be read without the right key,
    // not just the contents.
    EXPECT_FALSE(zip_->ListArchive(Win(kKit / c.archive), zip_->ResourcePassword(), entries, error));
  }
}

TEST_F(Kit, FixedJobsUnpackTheKitFromTheProgramFolder) {
  ASSERT_TRUE(zip_->ExtractUD()) << zip_->LastError;
  ASSERT_TRUE(zip_->ExtractBoot()) << zip_->LastError;
  ASSERT_TRUE(zip_->ExtractOther()) << zip_->LastError;
  const fs::path t = Temp();
  // The "Other/" prefix shows that ExtractOther unpacks into its own subfolder, while the UD and
  // Boot jobs unpack at the temp root.
  for (const char* f : {"IVLM/IVLM/GRUB/MENU.LST", "DUAL/IVLM/GRUB/MENU.LST", "BIOS/NT6/boot/BCD", "UEFI/boot/Boot.sdi",
                        "Other/VLM.ico", "Other/我的工具.txt"})
    EXPECT_TRUE(fs::is_regular_file(t / f)) << f;
  // The PE task's local-mode edit of the NT5 set-up file finds its path.
  EXPECT_NE(ReadAll(t / "BIOS/NT5/boot/W2K3").find("rdpath=\\BOOT\\"), std::string::npos);
}

TEST_F(Kit, PersonalisationPackageMatchesItsPictures) {
  ASSERT_TRUE(zip_->ExtractUD()) << zip_->LastError;
  const fs::path t = Temp();
  std::string error;
  const std::string res = config_->TempDir + "Res\\";
  // Res.7z is packed inside UD.7z and opens with ResourcePassword, unlike the kit archives
  // themselves.
  ASSERT_TRUE(zip_->ExtractArchive(config_->TempDir + "Res.7z", res, error, zip_->ResourcePassword())) << error;
  // Every item names pictures that UD.7z carries, and the default choices
  // file knows every item.
  const std::string config = ReadAll(Temp() / "Res" / "Config.ini");
  const std::string myset = ReadAll(t / "MYSET");
  std::istringstream in(config);
  int items = 0;
  for (std::string line; std::getline(in, line);) {
    // getline splits only on '\n', so the CR of a CRLF line is dropped before the header test.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A header "[X]" yields its name as substr(1, size - 2). For example, "[Blue]" (size 6) gives
    // substr(1, 4) = "Blue", which must appear in MYSET as "Blue=". size > 2 rules out "[]".
    if (line.size() > 2 && line[0] == '[') {
      ++items;
      EXPECT_NE(myset.find(line.substr(1, line.size() - 2) + "="), std::string::npos) << line;
    } else if (line.rfind("img=", 0) == 0) {
      // The value after "img=" is a comma-separated list of picture files, each looked up in
      // IVLM/IVLM/IMGS.
      std::istringstream names(line.substr(4));
      for (std::string name; std::getline(names, name, ',');)
        EXPECT_TRUE(fs::is_regular_file(t / "IVLM/IVLM/IMGS" / name)) << name;
    }
  }
  // Requiring at least two sections keeps an empty or unparsed Config.ini from passing without any
  // checks.
  EXPECT_GE(items, 2);
}

TEST_F(Kit, PeImagesReadBackAsWimFiles) {
  const std::pair<const char*, const char*> images[] = {{"10PE64.wim", "Velmorin Windows 10 PE x64"},
                                                        {"8PE32.wim", "Velmorin Windows 8 PE x86"},
                                                        {"03PE.wim", "Velmorin Windows 2003 PE"},
                                                        {"ExTools.wim", "Velmorin external tools"}};
  for (const auto& [file, name] : images) {
    SCOPED_TRACE(file);
    // A fresh reader per image so one file's info cannot carry over to the next.
    tools::TWinImagingClass wim(config_->BinDir);
    ASSERT_TRUE(wim.LoadWimInfo(config_->FileDir + file)) << wim.LastError;
    EXPECT_EQ(wim.ImageCount(), 1u);
    // Images are numbered from 1. This guard stops the dereferences below on a null entry.
    ASSERT_NE(wim.Get(1), nullptr);
    EXPECT_EQ(wim.Get(1)->Name, name);
    EXPECT_GT(wim.Get(1)->FileCount, 0u);
  }
}

TEST_F(Kit, BcdTemplatesEnumerateThroughBcdedit) {
  ASSERT_TRUE(zip_->ExtractBoot()) << zip_->LastError;
  const fs::path t = Temp();
  const struct {
    const char* store;
    std::vector<std::string> texts;
  } cases[] = {
      {"BIOS/NT6/boot/BCD", {"{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}", "winpe_x64.wim", "winload.exe"}},
      {"BCD/UD_10PEx64", {"{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}", "winpe_x64.wim", "nointegritychecks"}},
      {"BCD/UD_8PEx86", {"{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}", "winpe_x86.wim", "nointegritychecks"}},
      {"UEFI/efi/microsoft/boot/BCD",
       {"{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}", "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}",
        "{AE5534E0-A924-466C-36B8-758539A3EE3A}", "\\boot\\10PE64.wim", "winload.efi"}},
      {"UEFI/efi/microsoft/boot/B32", {"{b1ba189b-4283-4807-b257-e1a3ade3d243}", "\\boot\\8PE32.wim"}},
      {"BCD/EFI_10PEx64", {" [1] Velmorin Windows 10 PE x64", " [2] Velmorin Windows 10 PE x64 (1024x768)"}},
      {"BCD/EFI_8PEx86", {" [1] Velmorin Windows 8 PE x86", " [2] Velmorin Windows 8 PE x86 (1024x768)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    // One enumeration per store. Each expected text must then appear somewhere in it.
    const std::string listing = Enumerate(t / c.store);
    for (const auto& text : c.texts)
      EXPECT_NE(listing.find(Lower(text)), std::string::npos) << text << "\n" << listing;
  }
}

TEST_F(Kit, LoaderCarriesTheMenuTheLocalModeEdits) {
  // The built grldr is copied into dir_ so the edit never touches the program folder.
  const fs::path grldr = dir_ / "grldr";
  fs::copy_file(BuiltProgramFolder() / "Data" / "Bin" / "Oscdimg" / "grldr", grldr);
  const std::string before = ReadAll(grldr);
  EXPECT_NE(before.find("/boot/PE"), std::string::npos);
  tools::TGrubInstClass grubinst(*config_);
  // Index 1 removes the entry titled "[1]", and the "[2]" entry must survive.
  ASSERT_TRUE(grubinst.RemoveMenuEntry(Win(grldr), 1));
  const std::string after = ReadAll(grldr);
  EXPECT_EQ(after.find("title [1] Velmorin Windows PE"), std::string::npos);
  EXPECT_NE(after.find("title [2]"), std::string::npos);
  // Only the menu at the end changed: the boot image in front is whole.
  const size_t menu = before.rfind("timeout 0");
  EXPECT_EQ(after.substr(0, menu), before.substr(0, menu));
}

TEST_F(Kit, UefiBootImageHoldsTheDefaultLoaders) {
  const fs::path efisys = BuiltProgramFolder() / "Data" / "Bin" / "Oscdimg" / "efisys.bin";
  // mtools' mdir reads the FAT image directly (-i) and lists the ::/EFI/BOOT folder in bare form
  // (-b). MTOOLS_SKIP_CHECK skips its disk geometry checks.
  auto r = RunTool({"mdir", "-b", "-i", efisys.string(), "::/EFI/BOOT"}, "MTOOLS_SKIP_CHECK=1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("BOOTX64.EFI"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("BOOTIA32.EFI"), std::string::npos) << r.output;
}

// Served files for an entry's "url", relative to the manifest.
fs::path Served(const nlohmann::json& entry) { return kKit / entry.at("url").get<std::string>(); }

TEST_F(Kit, ManifestDescribesTheServedFiles) {
  const auto manifest = nlohmann::json::parse(ReadAll(kKit / "update.json"));
  EXPECT_EQ(manifest.at("enable"), true);
  EXPECT_EQ(manifest.at("DefaultMode"), 0);
  EXPECT_EQ(manifest.at("os"), "os.json");
  EXPECT_EQ(manifest.at("soft"), "soft.json");

  const auto& update = manifest.at("update");
  EXPECT_EQ(update.at("url"), "Velmorin.exe");
  EXPECT_EQ(update.at("silent"), false);
  // "hash" is the digest of the built program, while "filehash" is that of the served file named
  // by "url".
  EXPECT_EQ(update.at("hash"), core::FileDigest(Win(BuiltProgramFolder() / "Velmorin.exe")));
  EXPECT_EQ(update.at("filehash"), core::FileDigest(Win(Served(update))));
  EXPECT_GT(update.at("filetime").get<double>(), 36526.0);  // after 2000

  const auto digests = KitDigests();
  int checked = 0;
  // Type 1 is a single served file, checked by size and against Hash.part. Any other type must be
  // 2, an archive whose members are checked one by one after extraction.
  for (const auto& e : manifest.at("basic")) {
    SCOPED_TRACE(e.dump());
    const fs::path served = Served(e);
    EXPECT_EQ(e.at("hash"), core::FileDigest(Win(served)));
    EXPECT_GT(e.at("time").get<double>(), 36526.0);
    if (e.at("type") == 1) {
      EXPECT_EQ(e.at("size").get<uint64_t>(), fs::file_size(served));
      EXPECT_EQ(digests.at(e.at("name").get<std::string>()), e.at("hash"));
      ++checked;
      continue;
    }
    // An unpacked archive: each member's digest is that of the extracted file.
    ASSERT_EQ(e.at("type"), 2);
    std::string error;
    const std::string target = config_->TempDir + "members\\";
    // Every type-2 archive extracts into the same members folder. A member is checked right after
    // its own archive is unpacked.
    ASSERT_TRUE(zip_->ExtractArchive(Win(served), target, error, zip_->ArchivePassword())) << error;
    for (const auto& m : e.at("file")) {
      const std::string name = m.at("name");
      EXPECT_EQ(m.at("hash"), core::FileDigest(target + name)) << name;
      EXPECT_EQ(m.at("size").get<uint64_t>(), fs::file_size(Temp() / "members" / name));
      // The Hash.part key is dir + "\\" + name; for example, dir "Data\\Bin" and name "a.dll" give
      // "Data\\Bin\\a.dll". at() throws for an absent key, which fails the test.
      EXPECT_EQ(digests.at(e.at("dir").get<std::string>() + "\\" + name), m.at("hash"));
      ++checked;
    }
  }
  // checked counts each single file and each archive member. Every one was found in Hash.part
  // through at(), so equal counts mean no digest entry goes unchecked, as long as no name is
  // checked twice.
  EXPECT_EQ(static_cast<size_t>(checked), digests.size()) << "Hash.part and the manifest differ";

  const auto& branch = manifest.at("branch");
  // Exactly one branch is accepted.
  ASSERT_EQ(branch.size(), 1u);
  EXPECT_EQ(branch[0].at("type"), "Basic");
  EXPECT_GT(branch[0].at("UDSize").get<int>(), 0);
  EXPECT_GT(branch[0].at("EFISize").get<int>(), 0);
  EXPECT_TRUE(branch[0].at("file").is_array());
}

TEST_F(Kit, EveryTaskMaskFindsItsComponents) {
  const auto manifest = nlohmann::json::parse(ReadAll(kKit / "update.json"));
  // Which component names carry a tag of the mask.
  auto covered = [&](int mask) {
    std::set<std::string> names;
    for (const auto& e : manifest.at("basic"))
      for (char c : e.at("tags").get<std::string>())
        if (c >= '0' && c <= '7' && (mask & (1 << (c - '0')))) names.insert(e.at("name"));
    return names;
  };
  const struct {
    int mask;
    std::vector<std::string> names;
  } cases[] = {
      {2,
       {"Data\\File\\UD.7z", "Data\\File\\Boot.7z", "Data\\File\\Other.7z", "Data\\File\\Driver.7z",
        "Data\\File\\10PE64.wim", "Data\\File\\8PE32.wim", "Data\\File\\03PE.wim", "Data\\File\\ExTools.wim",
        "Data\\Bin\\PACmd.7z", "Oscdimg"}},
      {4, {"Data\\Bin\\PACmd.7z", "Data\\Bin\\Qemu.7z"}},
      {8, {"Data\\File\\03PE.wim", "Data\\File\\Boot.7z", "Oscdimg"}},
      {16, {"Data\\File\\8PE32.wim", "Data\\File\\Boot.7z", "Oscdimg"}},
      {32, {"Data\\File\\10PE64.wim", "Data\\File\\Boot.7z", "Oscdimg"}},
      {64, {"Data\\File\\UD.7z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // The expected names must be a subset of those found. Extra names are allowed, except those
    // excluded below.
    const auto names = covered(c.mask);
    for (const auto& n : c.names) EXPECT_TRUE(names.count(n)) << n;
  }
  // A local mode of one generation does not fetch the other generations' images.
  EXPECT_FALSE(covered(8).count("Data\\File\\10PE64.wim"));
  EXPECT_FALSE(covered(32).count("Data\\File\\03PE.wim"));
}

}  // namespace
}  // namespace vlm::test
