// grubinst.exe: puts the grub4dos boot record on a hard disk and takes it
// off again.
//
//   grubinst [--mbr-disable-floppy] [--boot-prevmbr-first] [--time-out=N]
//            [--hot-key=KEY] [--key-name=NAME] [--boot-file=FILE]
//            [--save=FILE] [--skip-mbr-test] (hdN)
//   grubinst --restore-prevmbr (hdN)
//   grubinst --restore=FILE (hdN)
//
// Success prints nothing and ends with exit code 0; a failure prints one
// "grubinst: ..." line and ends with exit code 1. The disk is opened for
// itself alone, so a disk another program holds is refused.
//
// The boot record occupies the first three sectors of the disk:
//   sector 0  the loader's first stage. Bytes 0-2 a jump, 3-10 the magic
//             "VLMG4MBR", the text "Missing MBR-helper." at 0x60; bytes
//             440-509 (disk signature and partition table) are the disk's
//             own and are never changed; 510-511 are 55 AA.
//   sector 1  the boot record that was there before (booted first with
//             --boot-prevmbr-first, written back by --restore-prevmbr).
//   sector 2  the settings: magic "VLMG4CFG", flags, time-out, hot key,
//             key name and boot file (see Settings), and at 0x100 the
//             message "No <boot file>" shown when the file is not found.
// Sectors 1 and 2 must be free (zero) or carry an earlier record of ours,
// and the first partition must start behind them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace {

using namespace vlm;
namespace wp = vlm::platform::winpath;

constexpr uint32_t kSector = 512;
constexpr uint32_t kAreaSectors = 3;
constexpr char kRecordMagic[] = "VLMG4MBR";
constexpr char kSettingsMagic[] = "VLMG4CFG";
constexpr char kHelperText[] = "Missing MBR-helper.";
constexpr size_t kHelperOffset = 0x60;
constexpr size_t kMessageOffset = 0x100;
constexpr size_t kKeepBegin = 440;  // disk signature, then the partition table
constexpr size_t kKeepEnd = 510;

// Settings layout inside sector 2.
constexpr size_t kFlagsOffset = 8;
constexpr size_t kTimeoutOffset = 9;
constexpr size_t kHotKeyOffset = 16;   // 16 bytes
constexpr size_t kKeyNameOffset = 32;  // 32 bytes
constexpr size_t kBootFileOffset = 64; // 16 bytes
constexpr uint8_t kFlagNoFloppy = 1;
constexpr uint8_t kFlagPrevMbrFirst = 2;

using Sector = std::vector<uint8_t>;

struct Failure {
  std::string message;
};

struct Options {
  int disk = -1;
  bool disableFloppy = false;
  bool prevMbrFirst = false;
  bool skipMbrTest = false;
  int timeout = 5;
  std::string hotKey;
  std::string keyName;
  std::string bootFile = "GRLDR";
  std::string saveFile;
  bool restorePrev = false;
  std::string restoreFile;
  bool restore = false;
};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && wp::EqualsNoCase(s.substr(0, n), prefix);
}

int ParseDisk(const std::string& text) {
  if (text.size() < 5 || text.size() > 7 || !StartsWithNoCase(text, "(hd") || text.back() != ')')
    throw Failure{"invalid device: " + text};
  int n = 0;
  for (size_t i = 3; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw Failure{"invalid device: " + text};
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// F1-F12, or one letter or digit.
bool ValidHotKey(const std::string& key) {
  if (key.size() == 1) return IsAlnum(key[0]);
  if (key.size() < 2 || key.size() > 3 || (key[0] != 'F' && key[0] != 'f')) return false;
  int n = 0;
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    n = n * 10 + (key[i] - '0');
  }
  return n >= 1 && n <= 12 && key[1] != '0';
}

bool ValidBootFile(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name)
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

Options Parse(const std::vector<std::string>& args) {
  Options o;
  auto value = [](const std::string& arg) { return arg.substr(arg.find('=') + 1); };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("(", 0) == 0) {
      if (o.disk >= 0) throw Failure{"more than one device given"};
      o.disk = ParseDisk(a);
    } else if (wp::EqualsNoCase(a, "--mbr-disable-floppy")) {
      o.disableFloppy = true;
    } else if (wp::EqualsNoCase(a, "--boot-prevmbr-first")) {
      o.prevMbrFirst = true;
    } else if (wp::EqualsNoCase(a, "--skip-mbr-test")) {
      o.skipMbrTest = true;
    } else if (wp::EqualsNoCase(a, "--restore-prevmbr")) {
      o.restorePrev = true;
    } else if (StartsWithNoCase(a, "--time-out=")) {
      const std::string v = value(a);
      int n = 0;
      if (v.empty() || v.size() > 3) throw Failure{"invalid time-out: " + v};
      for (char c : v) {
        if (c < '0' || c > '9') throw Failure{"invalid time-out: " + v};
        n = n * 10 + (c - '0');
      }
      if (n > 255) throw Failure{"invalid time-out: " + v};
      o.timeout = n;
    } else if (StartsWithNoCase(a, "--hot-key=")) {
      o.hotKey = value(a);
      if (!ValidHotKey(o.hotKey)) throw Failure{"invalid hot key: " + o.hotKey};
    } else if (StartsWithNoCase(a, "--key-name=")) {
      o.keyName = value(a);
      if (o.keyName.size() > 31) throw Failure{"key name too long: " + o.keyName};
    } else if (StartsWithNoCase(a, "--boot-file=")) {
      o.bootFile = value(a);
      if (!ValidBootFile(o.bootFile)) throw Failure{"invalid boot file name: " + o.bootFile};
    } else if (StartsWithNoCase(a, "--save=")) {
      o.saveFile = value(a);
      if (o.saveFile.empty()) throw Failure{"--save needs a file name"};
    } else if (StartsWithNoCase(a, "--restore=")) {
      o.restoreFile = value(a);
      if (o.restoreFile.empty()) throw Failure{"--restore needs a file name"};
    } else {
      throw Failure{"unknown option: " + a};
    }
  }
  if (o.disk < 0) throw Failure{"no device given, e.g. (hd0)"};
  if (o.restorePrev && !o.restoreFile.empty()) throw Failure{"--restore-prevmbr and --restore= exclude each other"};
  o.restore = o.restorePrev || !o.restoreFile.empty();
  return o;
}

class Disk {
 public:
  explicit Disk(int number) : number_(number) {
    const std::string device = "\\\\.\\PhysicalDrive" + std::to_string(number);
    handle_ = platform::Current().files.CreateFile(device, platform::kGenericRead | platform::kGenericWrite, 0,
                                                    platform::Disposition::OpenExisting);
    if (!handle_) {
      uint32_t e = platform::LastError();
      if (e == platform::kErrorSharingViolation || e == platform::kErrorAccessDenied)
        throw Failure{"the disk " + Name() + " is in use by another program"};
      throw Failure{"cannot open the disk " + Name()};
    }
  }
  std::string Name() const { return "(hd" + std::to_string(number_) + ")"; }

  std::vector<Sector> Read(uint32_t count) {
    std::vector<uint8_t> bytes(size_t{count} * kSector);
    uint32_t done = 0;
    if (!handle_->Seek(0, platform::SeekOrigin::Begin, nullptr) ||
        !handle_->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), done) || done != bytes.size())
      throw Failure{"cannot read the first sectors of " + Name()};
    std::vector<Sector> out;
    for (uint32_t i = 0; i < count; ++i) out.emplace_back(bytes.begin() + i * kSector, bytes.begin() + (i + 1) * kSector);
    return out;
  }
  void Write(const std::vector<Sector>& sectors) {
    std::vector<uint8_t> bytes;
    for (const auto& s : sectors) bytes.insert(bytes.end(), s.begin(), s.end());
    uint32_t done = 0;
    if (!handle_->Seek(0, platform::SeekOrigin::Begin, nullptr) ||
        !handle_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), done) || done != bytes.size())
      throw Failure{"cannot write the boot record of " + Name()};
    handle_->Flush();
  }

 private:
  int number_;
  platform::HandlePtr handle_;
};

bool HasMagic(const Sector& s, const char* magic) { return std::memcmp(s.data() + 3, magic, 8) == 0; }
bool IsOurRecord(const std::vector<Sector>& area) {
  return HasMagic(area[0], kRecordMagic) && std::memcmp(area[2].data(), kSettingsMagic, 8) == 0;
}
bool IsZero(const Sector& s) {
  for (uint8_t b : s)
    if (b) return false;
  return true;
}
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

void PutText(Sector& s, size_t offset, const std::string& text, size_t room) {
  std::memcpy(s.data() + offset, text.data(), std::min(text.size(), room - 1));
}

// A sound MBR: the boot signature, boot indicators 0 or 0x80, and no entry
// that starts inside the record area.
void TestMbr(const Sector& mbr, const std::string& disk) {
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) throw Failure{"no valid MBR on " + disk + " (use --skip-mbr-test)"};
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr.data() + 446 + 16 * i;
    if (e[0] != 0 && e[0] != 0x80) throw Failure{"invalid partition table on " + disk + " (use --skip-mbr-test)"};
  }
}

// Space for sectors 1 and 2: no GPT, no partition starting in them.
void CheckRoom(const std::vector<Sector>& area, const std::string& disk) {
  const Sector& mbr = area[0];
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr.data() + 446 + 16 * i;
    if (e[4] == 0xEE) throw Failure{disk + " is a GPT disk; its boot record cannot be replaced"};
    if (e[4] != 0 && Le32(e + 8) < kAreaSectors)
      throw Failure{"no room for the boot record on " + disk + ": a partition starts at sector " +
                    std::to_string(Le32(e + 8))};
  }
  if (!IsOurRecord(area) && (!IsZero(area[1]) || !IsZero(area[2])))
    throw Failure{"the sectors after the MBR of " + disk + " are in use"};
}

void WriteFileBytes(const std::string& file, const Sector& bytes) {
  auto h = platform::Current().files.CreateFile(file, platform::kGenericWrite, 0, platform::Disposition::CreateAlways);
  uint32_t done = 0;
  if (!h || !h->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), done) || done != bytes.size())
    throw Failure{"cannot write the file " + file};
}

Sector ReadFileBytes(const std::string& file) {
  auto h = platform::Current().files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead,
                                                platform::Disposition::OpenExisting);
  if (!h) throw Failure{"cannot open the file " + file};
  uint64_t size = 0;
  if (!h->GetSize(size) || size != kSector) throw Failure{"the file " + file + " is not a saved MBR"};
  Sector bytes(kSector);
  uint32_t done = 0;
  if (!h->Read(bytes.data(), kSector, done) || done != kSector) throw Failure{"cannot read the file " + file};
  if (bytes[510] != 0x55 || bytes[511] != 0xAA) throw Failure{"the file " + file + " is not a saved MBR"};
  return bytes;
}

void Install(const Options& o) {
  Disk disk(o.disk);
  std::vector<Sector> area = disk.Read(kAreaSectors);
  const bool reinstall = IsOurRecord(area);
  if (!o.skipMbrTest) TestMbr(area[0], disk.Name());
  CheckRoom(area, disk.Name());
  // A second installation keeps the record that was there before the first.
  Sector previous = reinstall ? area[1] : area[0];
  if (!o.saveFile.empty()) WriteFileBytes(o.saveFile, previous);

  Sector record(kSector, 0), settings(kSector, 0);
  record[0] = 0xEB;
  record[1] = 0x5E;
  record[2] = 0x90;
  std::memcpy(record.data() + 3, kRecordMagic, 8);
  record[11] = 1;  // format version
  PutText(record, kHelperOffset, kHelperText, sizeof kHelperText);
  std::copy(area[0].begin() + kKeepBegin, area[0].begin() + kKeepEnd, record.begin() + kKeepBegin);
  record[510] = 0x55;
  record[511] = 0xAA;

  std::memcpy(settings.data(), kSettingsMagic, 8);
  settings[kFlagsOffset] = static_cast<uint8_t>((o.disableFloppy ? kFlagNoFloppy : 0) |
                                                (o.prevMbrFirst ? kFlagPrevMbrFirst : 0));
  settings[kTimeoutOffset] = static_cast<uint8_t>(o.timeout);
  PutText(settings, kHotKeyOffset, o.hotKey, 16);
  PutText(settings, kKeyNameOffset, o.keyName, 32);
  PutText(settings, kBootFileOffset, o.bootFile, 16);
  PutText(settings, kMessageOffset, "No " + o.bootFile, 32);

  disk.Write({record, previous, settings});
}

void Restore(const Options& o) {
  Disk disk(o.disk);
  std::vector<Sector> area = disk.Read(kAreaSectors);
  const bool ours = IsOurRecord(area);
  Sector source;
  if (o.restorePrev) {
    if (!ours) throw Failure{"no grub4dos boot record with a previous MBR on " + disk.Name()};
    source = area[1];
  } else {
    source = ReadFileBytes(o.restoreFile);
  }
  // The disk's own signature and partition table stay as they are now.
  Sector mbr = source;
  std::copy(area[0].begin() + kKeepBegin, area[0].begin() + kKeepEnd, mbr.begin() + kKeepBegin);
  std::vector<Sector> out{mbr};
  if (ours) {
    out.emplace_back(kSector, 0);
    out.emplace_back(kSector, 0);
  }
  disk.Write(out);
}

}  // namespace

int main() {
  int rc = 0;
  std::string message;
  try {
    auto args = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
    Options o = Parse(args);
    if (o.restore) {
      if (!o.saveFile.empty() || !o.hotKey.empty()) throw Failure{"--restore takes no install options"};
      Restore(o);
    } else {
      Install(o);
    }
  } catch (const Failure& f) {
    message = f.message;
    rc = 1;
  } catch (const std::exception& e) {
    message = e.what();
    rc = 1;
  }
  if (rc != 0) {
    std::string text = platform::Current().system.Utf8ToAnsi("grubinst: " + message + "\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return rc;
}
