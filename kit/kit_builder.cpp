// vlm-kitbuild: builds the component kit, the data files a build ships and
// the update service serves.
//
//   vlm-kitbuild loaders --content DIR --out DIR
//       GRUB boot loaders with the kit's menu: bootx64.efi, bootia32.efi,
//       eltorito.img (BIOS, El Torito), grldr (the same with the loader menu
//       the local mode edits at its end) and efisys.bin (a FAT image holding
//       the UEFI loaders).
//   vlm-kitbuild components --settings FILE --content DIR --loaders DIR
//                           --system-tools DIR --work DIR --out DIR
//       the encrypted archives UD.7z, Boot.7z, Other.7z, Driver.7z,
//       Oscdimg.7z and the PE images 10PE64.wim, 8PE32.wim, 03PE.wim,
//       ExTools.wim. The BCD templates are made by the bcdedit stand-in
//       inside a throw-away machine.
//   vlm-kitbuild manifest --kit DIR --loaders DIR --program FILE --version X.Y.Z
//                         [--copy FILE ...]
//       copies the program and the tool packages into the kit and writes
//       update.json and Hash.part (the kit's digest entries).
//
// Passwords come from the build settings and reach 7zz on its standard
// input, never on a command line.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_digest.h"
#include "kit_images.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/templates.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Every file the kit packs carries this time (2024-01-01 00:00:00 UTC), so
// the archives' member times do not change from build to build.
constexpr std::time_t kFixedTime = 1704067200;

// Prints the message with the tool's prefix and ends the process with status 1. Because it is
// `[[noreturn]]`, callers such as the `need` lambdas and `main` can end without a return statement
// after it.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "vlm-kitbuild: %s\n", message.c_str());
  std::exit(1);
}

// `exitCode` stays -1 when the child did not exit normally. `output` holds standard output and
// error interleaved in the order they arrived.
struct RunResult {
  int exitCode = -1;
  std::string output;
};

// Runs a host program with `input` on its standard input; standard output
// and error are collected together.
RunResult Run(const std::vector<std::string>& args, const std::string& input = {}, const fs::path& dir = {}) {
  // `in` feeds the child's standard input; `out` collects both its standard output and its
  // standard error.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) Fail("pipe failed");
  pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  // Child side: after the `dup2` calls, all four original descriptors are closed. The child's fd 1
  // and 2 are then the only write ends of `out` it holds, so the parent's read loop sees end of
  // file once the child exits.
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    // Exit code 126 means the working folder could not be entered and 127 that `execvp` failed.
    // `RunOk` reports both as an ordinary failure code, for example "failed (127)".
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    // `execvp` takes `char* const[]`, hence the `const_cast`; the strings in `args` outlive the
    // call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops the child's ends. Without closing `out[1]` here, the `read` loop below would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  // All input is written in one call before any output is read, and a short write fails the build.
  // Closing `in[1]` right after gives the child end of file on its standard input.
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    Fail("cannot feed " + args[0]);
  close(in[1]);
  RunResult r;
  char buffer[4096];
  // Reads until every write end of `out` is closed, which normally means the child has exited.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // The child is reaped only after its output is drained; a child ended by a signal gives -1.
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Any nonzero code, including -1, fails the whole build and includes the child's collected output
// in the message.
void RunOk(const std::vector<std::string>& args, const std::string& input = {}, const fs::path& dir = {}) {
  auto r = Run(args, input, dir);
  if (r.exitCode != 0) Fail(args[0] + " failed (" + std::to_string(r.exitCode) + "): " + r.output);
}

// Reads the whole file in binary mode, so embedded zero bytes survive; a file that cannot be
// opened fails the build.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders and truncates the file. The stream is checked after the write, so a
// failed write also ends the build.
void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream o(file, std::ios::binary | std::ios::trunc);
  o << bytes;
  if (!o) Fail("cannot write " + file.string());
}

// Parses an INI-style file and keeps only `key=value` lines from the `[Build]` section. CR is
// stripped so CRLF files work, and `;` lines are comments. Keys and values are not trimmed: `Key =
// v` stores key `Key ` with value ` v`. A repeated key keeps its last value; lines without `=` are
// ignored.
std::map<std::string, std::string> ReadBuildSettings(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream in(ReadFile(file));
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The section name is the text between `[` and the first `]`. With no `]`, `find` gives npos
      // and the name runs to the end of the line, so `[Build` still counts as Build.
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find('=');
    if (section == "Build" && eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The digest comes from `vlm::core::SampledDigest`, given the file size and a read callback. The
// callback seeks to the requested offset, reads up to `count` bytes and returns how many it
// actually read.
std::string DigestOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("cannot read " + file.string());
  return vlm::core::SampledDigest(fs::file_size(file), [&](uint64_t offset, uint8_t* buffer, size_t count) -> int64_t {
    // A short read sets eof and fail on the stream; `clear` resets them so the next seek and read
    // work.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return in.gcount();
  });
}

// Converts a Unix time to the file-system clock by way of `system_clock`, the form
// `last_write_time` takes.
fs::file_time_type FileTimeOf(std::time_t t) {
  using namespace std::chrono;
  return file_clock::from_sys(system_clock::from_time_t(t));
}

// The reverse of `FileTimeOf`: a file's last-write time as a Unix time.
std::time_t UnixTimeOf(const fs::path& file) {
  using namespace std::chrono;
  return system_clock::to_time_t(file_clock::to_sys(fs::last_write_time(file)));
}

// Gives `root` (a file, or a folder and everything below it) the fixed time.
void FixTimes(const fs::path& root) {
  // Every file and folder below a folder gets the fixed time. The root itself is set last, and for
  // a single file this last step is the only one.
  if (fs::is_directory(root))
    for (const auto& e : fs::recursive_directory_iterator(root)) fs::last_write_time(e.path(), FileTimeOf(kFixedTime));
  fs::last_write_time(root, FileTimeOf(kFixedTime));
}

// Copies the contents of `from` into `to`. Files that already exist are overwritten, and extra
// files already in `to` stay.
void CopyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Creates the parent folder first, because `copy_file` does not.
void CopyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// An encrypted 7z archive (headers too) of everything in `stage`.
void Pack(const fs::path& stage, const fs::path& archive, const std::string& password) {
  // Builds `<archive>.new` and renames it at the end, so a failed run never leaves a partial
  // archive under the final name. A stale `.new` is deleted first, because `7z a` would otherwise
  // add to it.
  fs::path temp = archive;
  temp += ".new";
  fs::remove(temp);
  // Fixed times on every staged file keep the archive's member times the same from build to build.
  FixTimes(stage);
  // The child runs inside `stage` so that `*` names its contents; the output path is made absolute
  // because a relative one would then resolve inside `stage`. `-p` without a value makes 7zz take
  // the password line from standard input.
  RunOk({"7zz", "a", "-t7z", "-p", "-mhe=on", "-bso0", "-bsp0", fs::absolute(temp).string(), "*"}, password + "\n",
        stage);
  // The rename replaces an archive left by an earlier build.
  fs::rename(temp, archive);
}

// --- loaders ---------------------------------------------------------------

const std::vector<std::string> kGrubModules = {"memdisk", "tar",    "normal", "serial", "terminal", "echo",
                                               "configfile", "test", "true",   "sleep",  "reboot",   "halt",
                                               "minicmd"};

// Embeds the memdisk tar in the GRUB image and sets the prefix to `(memdisk)/boot/grub`, so the
// loader finds `grub.cfg` inside its own image. The modules are the shared list plus
// `extraModules`; only the El Torito image adds `biosdisk`.
void MakeGrubImage(const std::string& format, const fs::path& memdisk, const fs::path& out,
                   const std::vector<std::string>& extraModules) {
  std::vector<std::string> args{"grub-mkimage", "-O", format, "-o", out.string(), "-m", memdisk.string(), "-p",
                                "(memdisk)/boot/grub"};
  args.insert(args.end(), kGrubModules.begin(), kGrubModules.end());
  args.insert(args.end(), extraModules.begin(), extraModules.end());
  RunOk(args);
}

// Stages `grub.cfg` in `out/memdisk` and tars it, then builds the three GRUB images from the tar.
// `grldr` and the FAT image are derived from those images, so this order is required. The staging
// folder and the tar are removed at the end.
int Loaders(const fs::path& content, const fs::path& out) {
  fs::create_directories(out);
  const fs::path work = out / "memdisk";
  fs::remove_all(work);
  CopyFile(content / "loaders" / "grub.cfg", work / "boot" / "grub" / "grub.cfg");
  FixTimes(work);
  const fs::path tar = out / "memdisk.tar";
  // The ustar format, sorted names, fixed mtime and numeric owner 0 make the tar bytes depend only
  // on `grub.cfg`.
  RunOk({"tar", "--format=ustar", "--sort=name", "--mtime=@" + std::to_string(kFixedTime), "--owner=0", "--group=0",
         "--numeric-owner", "-C", work.string(), "-cf", tar.string(), "boot"});
  MakeGrubImage("x86_64-efi", tar, out / "bootx64.efi", {});
  MakeGrubImage("i386-efi", tar, out / "bootia32.efi", {});
  MakeGrubImage("i386-pc-eltorito", tar, out / "eltorito.img", {"biosdisk"});

  // The loader file of the local mode carries a loader menu at its end,
  // starting with "timeout 0"; the BIOS image ignores bytes after itself.
  std::string grldr = ReadFile(out / "eltorito.img");
  // `grldr` is the El Torito image, then a newline, then the content of `legacy.lst`.
  grldr += "\n" + ReadFile(content / "loaders" / "legacy.lst");
  WriteFile(out / "grldr", grldr);

  // The UEFI boot image: a FAT file system with the default loader paths.
  const fs::path efisys = out / "efisys.bin";
  fs::remove(efisys);
  // The image size is counted from both UEFI loaders, since they are the only files copied into
  // it.
  const uintmax_t payload = fs::file_size(out / "bootx64.efi") + fs::file_size(out / "bootia32.efi");
  // Size in KiB: the loaders' KiB plus 256 KiB of room, rounded up to a multiple of 64. Example:
  // 3,000,000 bytes gives 2929 KiB; (2929+256+63)/64 = 50 in integer division, and 50*64 = 3200
  // KiB.
  const uintmax_t kib = (payload / 1024 + 256 + 63) / 64 * 64;
  // `-C` creates the image file at the given size. `--invariant` and a fixed volume id keep the
  // image the same on every build.
  RunOk({"mkfs.fat", "-C", "--invariant", "-n", "VLMEFI", "-i", "564C4D31", efisys.string(), std::to_string(kib)});
  // These environment settings apply to the mtools commands that follow and stay set for the rest
  // of the process.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("SOURCE_DATE_EPOCH", std::to_string(kFixedTime).c_str(), 1);
  // `mcopy -m` keeps the source's modification time, so both loaders get the fixed time before
  // they are copied.
  FixTimes(out / "bootx64.efi");
  FixTimes(out / "bootia32.efi");
  // Both folders must exist in the image before the `mcopy` calls put files into `::/EFI/BOOT`.
  RunOk({"mmd", "-i", efisys.string(), "::/EFI", "::/EFI/BOOT"});
  RunOk({"mcopy", "-m", "-i", efisys.string(), (out / "bootx64.efi").string(), "::/EFI/BOOT/BOOTX64.EFI"});
  RunOk({"mcopy", "-m", "-i", efisys.string(), (out / "bootia32.efi").string(), "::/EFI/BOOT/BOOTIA32.EFI"});
  // Only the staging folder and the tar are removed; the images and `efisys.bin` stay in `out` for
  // `components` and `manifest`.
  fs::remove_all(work);
  fs::remove(tar);
  return 0;
}

// --- BCD templates ---------------------------------------------------------

// Identifiers the drive tasks rely on, and the kit's own entries.
constexpr const char* kRamdiskOptions = "{AE5534E0-A924-466C-36B8-758539A3EE3A}";
constexpr const char* kTemplate64 = "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}";
constexpr const char* kTemplate32 = "{b1ba189b-4283-4807-b257-e1a3ade3d243}";
constexpr const char* kBiosPe = "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}";
constexpr const char* kEfiPe64a = "{5A1E7C00-10F4-4D6B-9C35-56454C4D0101}";
constexpr const char* kEfiPe64b = "{5A1E7C00-10F4-4D6B-9C35-56454C4D0102}";
constexpr const char* kEfiPe32a = "{5A1E7C00-10F4-4D6B-9C35-56454C4D0201}";
constexpr const char* kEfiPe32b = "{5A1E7C00-10F4-4D6B-9C35-56454C4D0202}";

// Runs bcdedit commands on one store inside the throw-away machine.
class StoreEditor {
 public:
  // `store_` holds the Windows form of the absolute host path, as seen in the current simulated
  // machine. Any file already at that path is removed and a fresh store is created, so each editor
  // starts from an empty store.
  StoreEditor(const vlm::sim::Machine& machine, const fs::path& store)
      : store_(machine.WindowsPathOf(fs::absolute(store))) {
    fs::create_directories(store.parent_path());
    fs::remove(store);
    Bcdedit("/createstore \"" + store_ + "\"");
  }

  // Every command is prefixed with `/store "<path>"`, so it edits this store and not the machine's
  // system store.
  void operator()(const std::string& arguments) { Bcdedit("/store \"" + store_ + "\" " + arguments); }

  // An OS loader entry that starts a WIM image from a ramdisk.
  void PeEntry(const std::string& id, const std::string& description, const std::string& ramdisk,
               const std::string& winload, bool chineseLocale, const std::string& graphics) {
    (*this)("/create " + id + " /d \"" + description + "\" /application osloader");
    (*this)("/set " + id + " device " + ramdisk);
    (*this)("/set " + id + " path \\windows\\system32\\boot\\" + winload);
    (*this)("/set " + id + " osdevice " + ramdisk);
    (*this)("/set " + id + " systemroot \\windows");
    // `graphics` is a whole "element value" pair. For example, "GraphicsResolution 1024x768"
    // becomes `/set <id> GraphicsResolution 1024x768`.
    if (chineseLocale) (*this)("/set " + id + " locale zh-CN");
    if (!graphics.empty()) (*this)("/set " + id + " " + graphics);
    (*this)("/set " + id + " nx OptIn");
    (*this)("/set " + id + " pae ForceEnable");
    (*this)("/set " + id + " detecthal Yes");
    (*this)("/set " + id + " winpe Yes");
  }

  // An empty `path` leaves the boot manager without a `path` element; the BIOS stores call it this
  // way.
  void BootManager(const std::string& path) {
    (*this)("/create {bootmgr} /d \"Windows Boot Manager\"");
    (*this)("/set {bootmgr} device boot");
    if (!path.empty()) (*this)("/set {bootmgr} path " + path);
    (*this)("/set {bootmgr} locale zh-CN");
  }

  // Creates a device-options entry that points at the SDI file on the boot device. Every ramdisk
  // device string built in `MakeStores` ends with this entry's id.
  void RamdiskOptions(const std::string& id, const std::string& sdiPath) {
    (*this)("/create " + id + " /device");
    (*this)("/set " + id + " ramdisksdidevice boot");
    (*this)("/set " + id + " ramdisksdipath " + sdiPath);
  }

 private:
  // Runs `bcdedit.exe` hidden inside the current simulated machine and waits for it without a time
  // limit. A start failure or a nonzero exit code ends the build, with the captured output in the
  // message. `Machine::Current` must be set, as `MakeStores` does.
  void Bcdedit(const std::string& arguments) {
    vlm::platform::ProcessStartInfo start;
    start.commandLine = "\"C:\\Windows\\System32\\bcdedit.exe\" " + arguments;
    start.showMode = vlm::platform::kSwHide;
    start.captureLimit = 65535;
    auto process = vlm::platform::Current().processes.CreateProcess(start);
    if (!process) Fail("cannot start bcdedit in the kit's machine");
    process->Wait(vlm::platform::kInfinite);
    const uint32_t code = process->ExitCode();
    if (code != 0) Fail("bcdedit " + arguments + ": " + process->ReadCapturedOutput());
  }

  // The store path in Windows form, used in every command this editor sends.
  std::string store_;
};

// Creates a throw-away machine in `work/pc` from the `win10-uefi` template and makes it current,
// because `StoreEditor` runs bcdedit there. All seven stores are written, then the current machine
// is cleared and the folder is deleted.
void MakeStores(const fs::path& systemTools, const fs::path& work, const fs::path& boot) {
  const fs::path pcDir = work / "pc";
  fs::remove_all(pcDir);
  vlm::sim::CreateMachine(pcDir, "win10-uefi", systemTools);
  vlm::sim::Machine::SetCurrent(vlm::sim::Machine::Open(pcDir));
  const auto& machine = vlm::sim::Machine::Current();
  // The BIOS ramdisk strings point at a WIM at the boot root. The UEFI ones, built below, point
  // under `\boot\` at the kit's image names.
  const std::string ramdisk64 = std::string("ramdisk=[boot]\\winpe_x64.wim,") + kRamdiskOptions;
  const std::string ramdisk32 = std::string("ramdisk=[boot]\\winpe_x86.wim,") + kRamdiskOptions;

  // The BIOS store the archive brings along, and the two finished BIOS
  // templates of the USB task (no wait, no integrity checks).
  struct Bios {
    fs::path file;
    // A reference to `ramdisk64` or `ramdisk32`; both outlive the array.
    const std::string& ramdisk;
    bool x64;
    bool finished;
  } bios[] = {{boot / "BIOS" / "NT6" / "boot" / "BCD", ramdisk64, true, false},
              {boot / "BCD" / "UD_10PEx64", ramdisk64, true, true},
              {boot / "BCD" / "UD_8PEx86", ramdisk32, false, true}};
  for (const auto& b : bios) {
    StoreEditor s(machine, b.file);
    s.BootManager("");
    s.RamdiskOptions(kRamdiskOptions, "\\boot\\boot.sdi");
    // The locale flag is `x64 || !finished`. The archive's store (x64, not finished) and
    // UD_10PEx64 (x64) get zh-CN; UD_8PEx86 (x86 and finished) does not.
    s.PeEntry(kBiosPe, b.x64 ? "Velmorin Windows 10 PE x64" : "Velmorin Windows 8 PE x86", b.ramdisk,
              "winload.exe", b.x64 || !b.finished, "");
    s(std::string("/displayorder ") + kBiosPe + " /addlast");
    s(std::string("/default ") + kBiosPe);
    // Finished templates boot straight to the entry with no wait and turn integrity checks off;
    // the archive's store waits 5 seconds.
    s(b.finished ? "/timeout 0" : "/timeout 5");
    if (b.finished) s("/set {bootmgr} nointegritychecks Yes");
  }

  // The UEFI stores with the template entries the USB task copies when a
  // finished template cannot be used.
  const fs::path uefiBoot = boot / "UEFI" / "efi" / "microsoft" / "boot";
  // Each UEFI store gets a template entry and a `kBiosPe` entry on the same ramdisk; the template
  // entry is the default.
  struct Uefi {
    fs::path file;
    const char* templateId;
    const char* wim;
  } uefi[] = {{uefiBoot / "BCD", kTemplate64, "10PE64.wim"}, {uefiBoot / "B32", kTemplate32, "8PE32.wim"}};
  for (const auto& u : uefi) {
    const std::string ramdisk = std::string("ramdisk=[boot]\\boot\\") + u.wim + "," + kRamdiskOptions;
    StoreEditor s(machine, u.file);
    s.BootManager("\\efi\\boot\\bootx64.efi");
    s.RamdiskOptions(kRamdiskOptions, "\\boot\\boot.sdi");
    s.PeEntry(u.templateId, "Windows PE template", ramdisk, "winload.efi", true, "");
    s.PeEntry(kBiosPe, "Velmorin Windows PE", ramdisk, "winload.efi", true, "");
    s(std::string("/displayorder ") + u.templateId + " /addlast");
    s(std::string("/default ") + u.templateId);
    s("/timeout 5");
  }

  // The finished UEFI templates: the entries the USB task would build.
  struct Finished {
    fs::path file;
    const char* first;
    const char* second;
    const char* name;
    const char* wim;
    bool x64;
  } finished[] = {
      {boot / "BCD" / "EFI_10PEx64", kEfiPe64a, kEfiPe64b, "Windows 10 PE x64", "10PE64.wim", true},
      {boot / "BCD" / "EFI_8PEx86", kEfiPe32a, kEfiPe32b, "Windows 8 PE x86", "8PE32.wim", false},
  };
  // Each finished store gets two entries for the same WIM: one forcing the highest graphics mode
  // and one at 1024x768, shown in that order.
  for (const auto& f : finished) {
    const std::string ramdisk = std::string("ramdisk=[boot]\\boot\\") + f.wim + "," + kRamdiskOptions;
    StoreEditor s(machine, f.file);
    s.BootManager("\\efi\\boot\\bootx64.efi");
    s.RamdiskOptions(kRamdiskOptions, "\\boot\\boot.sdi");
    s.PeEntry(f.first, std::string(" [1] Velmorin ") + f.name, ramdisk, "winload.efi", f.x64,
              "GraphicsForceHighestMode Yes");
    s.PeEntry(f.second, std::string(" [2] Velmorin ") + f.name + " (1024x768)", ramdisk, "winload.efi", f.x64,
              "GraphicsResolution 1024x768");
    s(std::string("/displayorder ") + f.first + " " + f.second);
    // Only the x64 store gets a `/default`; the x86 store has none set.
    if (f.x64) s(std::string("/default ") + f.first);
    s("/timeout 5");
    s("/set {bootmgr} nointegritychecks Yes");
  }
  // The current machine is cleared before its folder is deleted.
  vlm::sim::Machine::SetCurrent(nullptr);
  fs::remove_all(pcDir);
}

// --- components ------------------------------------------------------------

// A small FAT floppy holding one text file: a support disk image of the
// personalisation items.
void SupportImage(const fs::path& file, const std::string& text) {
  // The text is written beside the image as `<image>.txt` with the fixed time and copied in as
  // `README.TXT` (`-m` keeps the time), then deleted. Any old image is removed first so that
  // `mkfs.fat -C` creates a new one.
  fs::remove(file);
  const fs::path note = file.parent_path() / (file.filename().string() + ".txt");
  WriteFile(note, text);
  FixTimes(note);
  RunOk({"mkfs.fat", "-C", "--invariant", "-n", "VLMSUPPORT", "-i", "564C4D32", file.string(), "360"});
  RunOk({"mcopy", "-m", "-i", file.string(), note.string(), "::/README.TXT"});
  fs::remove(note);
}

// Uses fixed times, then a temporary `.new` file renamed into place, as in `Pack`. The image is
// captured with LZX and without ACLs or reparse-point fixing.
void CaptureWim(const fs::path& tree, const fs::path& wim, const std::string& name, const std::string& description) {
  FixTimes(tree);
  fs::path temp = wim;
  temp += ".new";
  fs::remove(temp);
  RunOk({"wimlib-imagex", "capture", tree.string(), temp.string(), name, description, "--compress=LZX",
         "--no-acls", "--norpfix"});
  fs::rename(temp, wim);
}

// The `loaders` folder must already hold the output of the `loaders` command. Steps run in a
// required order: `Res.7z` is packed into the UD tree before `UD.7z`, and the BCD stores are
// written before `Boot.7z` is packed.
int Components(const std::map<std::string, std::string>& options) {
  // An option that is missing or empty ends the build with its name.
  auto need = [&](const char* key) -> fs::path {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty()) Fail(std::string("components needs --") + key);
    return it->second;
  };
  const auto settings = ReadBuildSettings(need("settings"));
  // A missing key yields "", which the length checks below reject.
  const std::string archivePassword = settings.count("ArchivePassword") ? settings.at("ArchivePassword") : "";
  const std::string resPassword = settings.count("ResPassword") ? settings.at("ResPassword") : "";
  // Passwords must be exactly 16 and 12 characters long.
  if (archivePassword.size() != 16) Fail("the build settings hold no 16-character ArchivePassword");
  if (resPassword.size() != 12) Fail("the build settings hold no 12-character ResPassword");
  const fs::path content = need("content"), loaders = need("loaders"), work = need("work"), out = need("out");
  // `work` is wiped at the start and removed completely at the end, so no staged tree survives a
  // successful run.
  fs::remove_all(work);
  fs::create_directories(work);
  fs::create_directories(out);
  setenv("MTOOLS_SKIP_CHECK", "1", 1);

  // UD.7z: the UD area's menu and content tree, the ISO's DUAL tree and the
  // loaders, and the personalisation package with its defaults.
  const fs::path ud = work / "ud";
  CopyTree(content / "ud", ud);
  const fs::path b = ud / "IVLM" / "IVLM";
  WriteFile(b / "Desk.jpg", vlm::kit::SolidJpeg(64, 48, {0x1E, 0x5A, 0x96}));
  WriteFile(ud / "Back.jpg", vlm::kit::SolidJpeg(64, 48, {0x20, 0x20, 0x28}));
  const char* supports[][2] = {{"SUPPORT.IMG", "Boot menu pictures"},
                               {"SUPPORT.IMG1", "Desktop background and support disk"},
                               {"SUPPORT.IMG2", "External tools disk 1"},
                               {"SUPPORT.IMG3", "External tools disk 2"}};
  for (const auto& s : supports) SupportImage(b / "IMGS" / s[0], std::string("Velmorin ") + s[1] + "\r\n");
  CopyFile(loaders / "grldr", ud / "IVLM" / "GRLDR");
  CopyFile(loaders / "eltorito.img", ud / "grldr_cd.bin");
  CopyFile(loaders / "bootx64.efi", ud / "DUAL" / "EFI" / "BOOT" / "BOOTX64.EFI");
  CopyFile(loaders / "bootia32.efi", ud / "DUAL" / "EFI" / "BOOT" / "BOOTIA32.EFI");
  const fs::path res = work / "res";
  CopyTree(content / "res", res);
  WriteFile(res / "preview" / "Menu.jpg", vlm::kit::SolidJpeg(32, 24, {0x1E, 0x5A, 0x96}));
  // `Res.7z` is written inside `ud`, so it ends up inside `UD.7z` encrypted under both passwords.
  Pack(res, ud / "Res.7z", resPassword);
  Pack(ud, out / "UD.7z", archivePassword);

  // Boot.7z: the PE build folders, the BCD templates and the UEFI tree.
  const fs::path boot = work / "boot";
  CopyTree(content / "boot", boot);
  // The same SDI bytes are written under two names, `boot.sdi` and `Boot.sdi`.
  const std::string sdi = vlm::kit::SdiFile(8192);
  WriteFile(boot / "BIOS" / "NT6" / "boot" / "boot.sdi", sdi);
  WriteFile(boot / "UEFI" / "boot" / "Boot.sdi", sdi);
  const fs::path nt5 = boot / "BIOS" / "NT5" / "boot";
  WriteFile(nt5 / "NTD.COM", vlm::kit::DosMessageProgram("Velmorin PE loader helper"));
  WriteFile(nt5 / "SETUPL03.BIN", vlm::kit::DosMessageProgram("Velmorin PE set-up loader"));
  SupportImage(boot / "BIOS" / "NT5" / "SRS" / "F6IMG.IMG", "Velmorin storage drivers\r\n");
  CopyFile(loaders / "bootx64.efi", boot / "UEFI" / "efi" / "boot" / "bootx64.efi");
  CopyFile(loaders / "bootia32.efi", boot / "UEFI" / "efi" / "boot" / "bootia32.efi");
  CopyFile(loaders / "bootx64.efi", boot / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi");
  CopyFile(loaders / "bootx64.efi", boot / "EFI" / "Boot" / "bootx64.efi");
  // Writes the seven BCD stores into the `boot` tree, which is then packed.
  MakeStores(need("system-tools"), work, boot);
  Pack(boot, out / "Boot.7z", archivePassword);

  // Other.7z: the EFI partition's extra files and the tools folder's icons.
  const fs::path other = work / "other";
  CopyTree(content / "other", other);
  WriteFile(other / "VLM.ico", vlm::kit::SquareIcon({0x1E, 0x5A, 0x96}));
  WriteFile(other / "我的工具.ico", vlm::kit::SquareIcon({0xE0, 0x8A, 0x1E}));
  Pack(other, out / "Other.7z", archivePassword);

  // Driver.7z: the driver package; Oscdimg.7z: the ISO tool's boot files.
  const fs::path driver = work / "driver";
  CopyTree(content / "driver", driver);
  Pack(driver, out / "Driver.7z", archivePassword);
  const fs::path oscdimg = work / "oscdimg";
  // `etfsboot.com` is `eltorito.img` under another name; `Manifest` relies on this mapping for the
  // member digests.
  CopyFile(loaders / "eltorito.img", oscdimg / "etfsboot.com");
  CopyFile(loaders / "grldr", oscdimg / "grldr");
  CopyFile(loaders / "efisys.bin", oscdimg / "efisys.bin");
  Pack(oscdimg, out / "Oscdimg.7z", archivePassword);

  // The PE images: small trees captured as real WIM files.
  const struct {
    const char* tree;
    const char* wim;
    const char* name;
  } images[] = {{"10PE64", "10PE64.wim", "Velmorin Windows 10 PE x64"},
                {"8PE32", "8PE32.wim", "Velmorin Windows 8 PE x86"},
                {"03PE", "03PE.wim", "Velmorin Windows 2003 PE"},
                {"ExTools", "ExTools.wim", "Velmorin external tools"}};
  // Each tree is copied into `work/pe` and captured; the display name also serves as the
  // description.
  for (const auto& i : images) {
    const fs::path tree = work / "pe" / i.tree;
    CopyTree(content / "pe" / i.tree, tree);
    CaptureWim(tree, out / i.wim, i.name, i.name);
  }
  fs::remove_all(work);
  return 0;
}

// --- manifest --------------------------------------------------------------

// Last-write time as days since 1899-12-30 (the program's date-time).
double DateTimeOf(const fs::path& file) { return static_cast<double>(UnixTimeOf(file)) / 86400.0 + 25569.0; }

// `name` uses Windows separators and keys the entry in `Hash.part`. `tags` is a string of tag
// digits.
struct Component {
  const char* file;  // in the kit
  const char* name;  // relative to the program folder
  const char* tags;
};

// Tags: 1 drive and ISO creation, 2 the tasks that need the basic tools
// only, 3/4/5 the local mode with PE generation 1/2/3, 6 personalisation.
constexpr Component kComponents[] = {
    {"UD.7z", "Data\\File\\UD.7z", "13456"},
    {"Boot.7z", "Data\\File\\Boot.7z", "1345"},
    {"Other.7z", "Data\\File\\Other.7z", "1"},
    {"Driver.7z", "Data\\File\\Driver.7z", "1345"},
    {"10PE64.wim", "Data\\File\\10PE64.wim", "15"},
    {"8PE32.wim", "Data\\File\\8PE32.wim", "14"},
    {"03PE.wim", "Data\\File\\03PE.wim", "13"},
    {"ExTools.wim", "Data\\File\\ExTools.wim", "1345"},
    {"PACmd.7z", "Data\\Bin\\PACmd.7z", "12"},
    {"Qemu.7z", "Data\\Bin\\Qemu.7z", "2"},
};

// The ISO tool's boot files arrive as an archive unpacked into its folder.
constexpr const char* kOscdimgArchive = "Oscdimg.7z";
// The folder that the member entries in `Hash.part` are keyed under.
constexpr const char* kOscdimgDir = "Data\\Bin\\Oscdimg";
constexpr const char* kOscdimgMembers[] = {"etfsboot.com", "grldr", "efisys.bin"};
constexpr const char* kOscdimgTags = "1345";

// The file's last-write date in UTC as `YYYY-MM-DD`; ten characters and the terminator fit in the
// 16-byte buffer.
std::string DateText(const fs::path& file) {
  const std::time_t t = UnixTimeOf(file);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// Each `--copy` file lands at `kit/<filename>` with its source's modification time. Every entry in
// `kComponents` must then exist in `kit`, or the build fails.
int Manifest(const fs::path& kit, const fs::path& loaders, const fs::path& program, const std::string& version,
             const std::vector<fs::path>& copies) {
  for (const auto& c : copies) {
    CopyFile(c, kit / c.filename());
    fs::last_write_time(kit / c.filename(), fs::last_write_time(c));
  }
  // The copy keeps the program's modification time, so the served file's `filetime` matches the
  // program.
  const fs::path served = kit / "Velmorin.exe";
  CopyFile(program, served);
  fs::last_write_time(served, fs::last_write_time(program));

  // `std::map` orders the `Hash.part` lines by name; a repeated name keeps its last digest.
  std::map<std::string, std::string> digests;
  ordered_json basic = ordered_json::array();
  for (const auto& c : kComponents) {
    const fs::path file = kit / c.file;
    if (!fs::exists(file)) Fail("the kit has no " + file.string());
    const std::string digest = DigestOf(file);
    digests[c.name] = digest;
    // Type 1 entries describe single files: the sampled digest, size, version, URL relative to the
    // kit, and time as a day number.
    basic.push_back({{"type", 1},
                     {"tags", c.tags},
                     {"name", c.name},
                     {"hash", digest},
                     {"size", fs::file_size(file)},
                     {"ver", version},
                     {"url", c.file},
                     {"time", DateTimeOf(file)},
                     {"history", ""}});
  }
  // The members' digests come from the loader files the archive was made of.
  ordered_json members = ordered_json::array();
  for (const char* m : kOscdimgMembers) {
    // Member digests come from the loader files `Components` packed, so `loaders` must be the same
    // folder that was used for that build.
    const fs::path source = loaders / (std::string(m) == "etfsboot.com" ? "eltorito.img" : m);
    const std::string digest = DigestOf(source);
    digests[std::string(kOscdimgDir) + "\\" + m] = digest;
    members.push_back({{"name", m}, {"hash", digest}, {"size", fs::file_size(source)}, {"ver", version}});
  }
  const fs::path oscdimg = kit / kOscdimgArchive;
  // The type 2 entry carries the archive's digest, the target folder and the member list. It has
  // no size of its own.
  basic.push_back({{"type", 2},
                   {"tags", kOscdimgTags},
                   {"name", "Oscdimg"},
                   {"dir", kOscdimgDir},
                   {"hash", DigestOf(oscdimg)},
                   {"url", kOscdimgArchive},
                   {"time", DateTimeOf(oscdimg)},
                   {"file", members},
                   {"history", ""}});

  ordered_json manifest;
  manifest["enable"] = true;
  manifest["DefaultMode"] = 0;
  manifest["os"] = "os.json";
  manifest["enabledos"] = true;
  manifest["soft"] = "soft.json";
  // `filehash` covers the served copy and `hash` the source program.
  manifest["update"] = {{"name", "Velmorin"},
                        {"time", DateText(program)},
                        {"ver", version},
                        {"url", "Velmorin.exe"},
                        {"history", "Velmorin " + version},
                        {"silent", false},
                        {"filehash", DigestOf(served)},
                        {"filetime", DateTimeOf(served)},
                        {"hash", DigestOf(program)}};
  manifest["basic"] = basic;
  manifest["branch"] = ordered_json::array(
      {{{"name", "Basic"}, {"Info", "Velmorin basic edition"}, {"UDSize", 128}, {"EFISize", 64},
        {"type", "Basic"}, {"file", ordered_json::array()}, {"history", ""}}});
  // `ordered_json` keeps insertion order, so the key order stays the same from build to build; the
  // output has a 2-space indent and a final newline.
  WriteFile(kit / "update.json", manifest.dump(2) + "\n");

  std::string part;
  // Lines are joined with `\n` and have no trailing newline. For example, two entries give
  // `A=x\nB=y`.
  for (const auto& [name, digest] : digests) part += (part.empty() ? "" : "\n") + name + "=" + digest;
  WriteFile(kit / "Hash.part", part);
  return 0;
}

}  // namespace

// Every argument after the command must be a `--key value` pair. `--copy` can repeat and collects
// into `copies`; other keys overwrite earlier values. A trailing `--x` with no value fails.
int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: vlm-kitbuild loaders|components|manifest --option value ...");
  const std::string command = argv[1];
  std::map<std::string, std::string> options;
  std::vector<fs::path> copies;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) Fail("expected --option value, got " + a);
    if (a == "--copy")
      copies.emplace_back(argv[++i]);
    else
      options[a.substr(2)] = argv[++i];
  }
  auto need = [&](const char* key) -> std::string {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty()) Fail(command + " needs --" + key);
    return it->second;
  };
  // Exceptions, for example from `std::filesystem`, become a `Fail` message with status 1. A known
  // command returns its own result.
  try {
    if (command == "loaders") return Loaders(need("content"), need("out"));
    if (command == "components") return Components(options);
    if (command == "manifest") return Manifest(need("kit"), need("loaders"), need("program"), need("version"), copies);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  // Reached only when the command name matched none of the three.
  Fail("unknown command " + command);
}
