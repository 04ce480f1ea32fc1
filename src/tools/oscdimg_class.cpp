/*
 * Builds command lines for three kinds of bootable ISO image and runs the oscdimg tool with them.
 * The three kinds are one booting the grub4dos loader, one booting the CD boot sector with UDF,
 * and one with both a BIOS and a UEFI boot entry. Each Build method verifies the files first, then
 * runs the tool with its output captured. Success counts only when a line reads "Done."; otherwise
 * the last output line goes into LastError.
 */
#include "tools/oscdimg_class.h"

#include "core/app_config.h"
#include "core/sys_process.h"
#include "platform/platform.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace {

// The folder is passed without its trailing separator: the tool would read
// `"C:\src\"` as an escaped quote.
std::string Folder(std::string_view folder) {
  std::string s(folder);
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

std::string Tail(std::string_view label, std::string_view source, std::string_view target) {
  // The label follows -l with no blank, e.g. -l"DATA" "C:\src" "D:\out.iso".
  return " -l" + Quoted(label) + " " + Quoted(Folder(source)) + " " + Quoted(target);
}

}  // namespace

TOscdimgClass::TOscdimgClass(const core::TAppConfig& config) : config_(config) {
  const std::string dir = config.BinDir + "Oscdimg\\";
  // The 64-bit or 32-bit build of the tool is chosen to match the running system.
  ToolPath = dir + (platform::Current().system.Is64BitSystem() ? "oscdimg_amd64.exe" : "oscdimg_x86.exe");
  EtfsbootPath = dir + "etfsboot.com";
  GrldrPath = dir + "grldr";
  EfisysPath = dir + "efisys.bin";
}

std::string TOscdimgClass::GrubCommand(std::string_view source, std::string_view target,
                                       std::string_view label) const {
  // The grub4dos loader file serves as the boot sector of the image.
  return Quoted(ToolPath) + " -m -o -h -n -b" + Quoted(GrldrPath) + Tail(label, source, target);
}

std::string TOscdimgClass::BiosCommand(std::string_view source, std::string_view target,
                                       std::string_view label) const {
  return Quoted(ToolPath) + " -m -o -h -u1 -udfver102 -b" + Quoted(EtfsbootPath) + Tail(label, source, target);
}

std::string TOscdimgClass::DualCommand(std::string_view source, std::string_view biosBootFile, std::string_view label,
                                       std::string_view target) const {
  // Two boot entries are written: the first (p0) boots biosBootFile and the second (pEF) boots the
  // UEFI image.
  return Quoted(ToolPath) + " -h -m -o -d -g -c -n -bootdata:2#p0,e,b" + Quoted(biosBootFile) + "#pEF,e,b" +
         Quoted(EfisysPath) + Tail(label, source, target);
}

bool TOscdimgClass::OutputSaysDone(std::string_view output) {
  const std::string text = TrimText(output);
  size_t start = 0;
  // Using "<=" lets the text after the last newline be checked too. Empty output checks one empty
  // line and gives false.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Each line is trimmed before the comparison, e.g. "Scanning...\nDone.\n" matches on its
    // second line.
    if (TrimText(std::string_view(text).substr(start, end - start)) == "Done.") return true;
    start = end + 1;
  }
  return false;
}

bool TOscdimgClass::VerifyFiles() {
  // A changed tool or boot image would give an image that does not boot.
  if (config_.VerifyFile(ToolPath) && config_.VerifyFile(EtfsbootPath) && config_.VerifyFile(EfisysPath)) return true;
  LastError = "File verify error";
  return false;
}

bool TOscdimgClass::Run(const std::string& commandLine) {
  std::string output;
  if (core::RunCaptured(commandLine, output) && OutputSaysDone(output)) return true;
  // LastError becomes the last line of whatever output came back, also when the tool could not be
  // started.
  LastError = LastLine(output);
  return false;
}

bool TOscdimgClass::BuildGrubIso(std::string_view sourceFolder, std::string_view targetIso, std::string_view label) {
  return VerifyFiles() && Run(GrubCommand(sourceFolder, targetIso, label));
}

bool TOscdimgClass::BuildBiosIso(std::string_view sourceFolder, std::string_view targetIso, std::string_view label) {
  return VerifyFiles() && Run(BiosCommand(sourceFolder, targetIso, label));
}

bool TOscdimgClass::BuildDualIso(std::string_view sourceFolder, std::string_view biosBootFile, std::string_view label,
                                 std::string_view targetIso) {
  return VerifyFiles() && Run(DualCommand(sourceFolder, biosBootFile, label, targetIso));
}

}  // namespace vlm::tools
