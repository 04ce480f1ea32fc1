/*
 * Drives grubinst.exe to install or restore a boot loader in a disk's first sectors, detects an
 * installed one by reading those sectors, and edits the menu embedded in a loader file. The
 * command builders check every text that goes onto the command line; when one is unfit they return
 * an empty string with LastError set. Run treats any non-blank output as failure. Menu edits go
 * through MenuFile, which finds the last kMenuStart in the file, and through SplitLines and
 * JoinLines, which reproduce the menu text exactly.
 */
#include "tools/grubinst_class.h"

#include <cstdio>
#include <vector>

#include "core/sys_process.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::tools {

namespace {

namespace wp = platform::winpath;

// IsMbrInstalled reads this many bytes (5 × 512) and fails on a shorter read.
constexpr uint32_t kBootRecordBytes = 2560;  // the first five sectors

std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

bool FileExists(std::string_view path) {
  if (path.empty()) return false;
  uint32_t attributes = platform::Current().files.GetFileAttributes(path);
  return attributes != platform::kInvalidFileAttributes && !(attributes & platform::kFileAttributeDirectory);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return wp::ToLowerAscii(text).find(wp::ToLowerAscii(part)) != std::string::npos;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A text that goes between quotes on a command line: no quote, no control
// character, and no backslash before the closing quote.
bool QuotableText(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c < 0x20) return false;
  return text.empty() || text.back() != '\\';
}

bool IsTitleLine(const std::string& line) {
  std::string t = Trim(line);
  // A blank must follow the word directly, so "title\tX" or a bare "title" is not a title line.
  // Case is ignored and leading blanks are trimmed.
  return t.size() >= 6 && wp::EqualsNoCase(t.substr(0, 6), "title ");
}

// The menu's lines; a final line feed ends the last line and comes back
// with JoinLines.
struct MenuLines {
  std::vector<std::string> lines;
  bool finalLineFeed = false;
};

MenuLines SplitLines(const std::string& text) {
  MenuLines menu;
  // Example: "a\nb\n" gives lines a and b with finalLineFeed set, and JoinLines returns "a\nb\n"
  // again; "" gives one empty line. Carriage returns stay inside the lines.
  menu.finalLineFeed = !text.empty() && text.back() == '\n';
  const size_t end = menu.finalLineFeed ? text.size() - 1 : text.size();
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos || lf >= end) {
      menu.lines.push_back(text.substr(start, end - start));
      return menu;
    }
    menu.lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string JoinLines(const MenuLines& menu) {
  std::string text;
  for (size_t i = 0; i < menu.lines.size(); ++i) {
    if (i) text += '\n';
    text += menu.lines[i];
  }
  if (menu.finalLineFeed && !menu.lines.empty()) text += '\n';
  return text;
}

// A loader file opened for reading and writing, with the position of its
// embedded menu: the last place where "timeout 0" starts.
class MenuFile {
 public:
  explicit MenuFile(std::string_view file) {
    handle_ = platform::Current().files.CreateFile(file, platform::kGenericRead | platform::kGenericWrite,
                                                    platform::kFileShareRead, platform::Disposition::OpenExisting);
    if (!handle_) return;
    uint64_t size = 0;
    // A file over 4 GiB, a failed size query or a short read leaves Found false.
    if (!handle_->GetSize(size) || size > UINT32_MAX) return;
    std::string bytes(size, '\0');
    uint32_t done = 0;
    if (size && (!handle_->Read(bytes.data(), static_cast<uint32_t>(size), done) || done != size)) return;
    const uint64_t k = kMenuStart.size();
    // Scans start offsets from size - k downward, so the first match is the last occurrence. A
    // file shorter than the marker finds nothing.
    for (uint64_t back = k; back <= size; ++back) {
      if (std::string_view(bytes).substr(size - back, k) == kMenuStart) {
        menuOffset_ = size - back;
        // The menu runs from the marker to the end of the file.
        menu_ = bytes.substr(menuOffset_);
        found_ = true;
        return;
      }
    }
  }
  bool Found() const { return found_; }
  const std::string& Menu() const { return menu_; }

  // Writes the new menu at the menu's place; `cut` ends the file after it.
  bool Write(const std::string& menu, bool cut) {
    if (!handle_->Seek(static_cast<int64_t>(menuOffset_), platform::SeekOrigin::Begin, nullptr)) return false;
    uint32_t done = 0;
    if (!menu.empty() && (!handle_->Write(menu.data(), static_cast<uint32_t>(menu.size()), done) || done != menu.size()))
      return false;
    // Without cut, the bytes past a shorter new menu would remain. SetMenuPassword only lengthens
    // the menu and passes false.
    if (cut && !handle_->SetEndOfFile()) return false;
    return handle_->Flush();
  }

 private:
  platform::HandlePtr handle_;
  uint64_t menuOffset_ = 0;
  std::string menu_;
  bool found_ = false;
};

}  // namespace

TGrubInstClass::TGrubInstClass(const core::TAppConfig& config) : config_(config) {
  ToolPath = config.BinDir + "grubinst.exe";
}

bool TGrubInstClass::VerifyTool() {
  if (config_.VerifyFile(ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

std::string TGrubInstClass::InstallCommand(int32_t disk, std::string_view bootFile, std::string_view saveFile,
                                           std::string_view hotkeyText, int timeoutSeconds) {
  const std::string fileName = wp::FileName(bootFile);
  // The boot file goes unquoted into --boot-file, so only its file name is used, and blanks, tabs
  // and quotes are refused.
  if (fileName.empty() || fileName.find_first_of(" \t\"") != std::string::npos || !QuotableText(fileName)) {
    LastError = "Invalid boot file name: " + std::string(bootFile);
    return {};
  }
  // Letters and digits only, since the key is also placed inside the quoted --key-name.
  for (char c : hotkeyText)
    if (!IsAlnum(c)) {
      LastError = "Invalid hot key: " + std::string(hotkeyText);
      return {};
    }
  std::string hotkeyWord;
  if (!hotkeyText.empty())
    hotkeyWord = " --hot-key=" + std::string(hotkeyText) + " --key-name=\"<" + std::string(hotkeyText) + ">\"";
  std::string saveWord;
  // A save file that does not exist is left out rather than refused.
  if (FileExists(saveFile)) {
    if (!QuotableText(saveFile)) {
      LastError = "Invalid save file name: " + std::string(saveFile);
      return {};
    }
    saveWord = " --save=\"" + std::string(saveFile) + "\"";
  }
  // Example: disk 1, boot file C:\x\ldr, no save file, hot key F8 and timeout 5 give ...
  // --time-out=5 --hot-key=F8 --key-name="<F8>" --boot-file=ldr (hd1) --skip-mbr-test.
  return "\"" + ToolPath + "\" --mbr-disable-floppy --boot-prevmbr-first --time-out=" + std::to_string(timeoutSeconds) +
         hotkeyWord + " --boot-file=" + fileName + saveWord + " (hd" + std::to_string(disk) + ") --skip-mbr-test";
}

std::string TGrubInstClass::RestoreCommand(int32_t disk, std::string_view saveFile) {
  const std::string device = " (hd" + std::to_string(disk) + ")";
  if (FileExists(saveFile)) {
    if (!QuotableText(saveFile)) {
      LastError = "Invalid save file name: " + std::string(saveFile);
      return {};
    }
    return "\"" + ToolPath + "\" --restore=\"" + std::string(saveFile) + "\"" + device;
  }
  // Without an existing save file, the command uses --restore-prevmbr instead.
  return "\"" + ToolPath + "\" --restore-prevmbr" + device;
}

bool TGrubInstClass::Run(const std::string& commandLine) {
  std::string output;
  // The run's own result is not checked. The trimmed output alone decides, and any text becomes
  // LastError.
  core::RunCaptured(commandLine, output);
  std::string text = Trim(output);
  if (text.empty()) return true;
  LastError = text;
  return false;
}

bool TGrubInstClass::InstallMbr(int32_t disk, std::string_view bootFile, std::string_view saveFile,
                                std::string_view hotkeyText, int timeoutSeconds) {
  if (!VerifyTool()) return false;
  std::string commandLine = InstallCommand(disk, bootFile, saveFile, hotkeyText, timeoutSeconds);
  // An empty line means InstallCommand refused an input and has already set LastError.
  return !commandLine.empty() && Run(commandLine);
}

bool TGrubInstClass::RestoreMbr(int32_t disk, std::string_view saveFile) {
  if (!VerifyTool()) return false;
  std::string commandLine = RestoreCommand(disk, saveFile);
  return !commandLine.empty() && Run(commandLine);
}

bool TGrubInstClass::IsMbrInstalled(int32_t systemBootDisk) {
  // A negative drive number means no boot disk is known.
  if (systemBootDisk < 0) return false;
  auto handle = platform::Current().files.CreateFile("\\\\.\\PhysicalDrive" + std::to_string(systemBootDisk),
                                                      platform::kGenericRead,
                                                      platform::kFileShareRead | platform::kFileShareWrite,
                                                      platform::Disposition::OpenExisting);
  if (!handle) return false;
  std::string bytes(kBootRecordBytes, '\0');
  uint32_t done = 0;
  if (!handle->Read(bytes.data(), kBootRecordBytes, done) || done < kBootRecordBytes) return false;
  char bootFileText[128];
  // kMbrBootFileText is a format string filled with the local loader's name. The result is cut to
  // 127 characters by the buffer.
  std::snprintf(bootFileText, sizeof bootFileText, std::string(kMbrBootFileText).c_str(),
                config_.LocalLoaderName.c_str());
  // Both texts must appear, ignoring case, somewhere in the first five sectors.
  return ContainsNoCase(bytes, kMbrHelperText) && ContainsNoCase(bytes, bootFileText);
}

bool TGrubInstClass::RemoveMenuEntry(std::string_view loaderFile, int entry) {
  MenuFile file(loaderFile);
  if (!file.Found()) return false;
  MenuLines menu = SplitLines(file.Menu());
  std::vector<std::string>& lines = menu.lines;
  int j = 0;
  // j counts the title lines seen, and lines are erased while j equals entry. Entry 2 on "timeout
  // 0, title A, x, title B, y" removes "title B" and "y". Entry 0 removes the lines before the
  // first title.
  for (size_t i = 0; i < lines.size();) {
    if (IsTitleLine(lines[i])) ++j;
    if (j > entry) break;
    if (j == entry)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  // cut is true because the menu only shrinks here and the old tail must not remain.
  return file.Write(JoinLines(menu), true);
}

bool TGrubInstClass::SetMenuPassword(std::string_view loaderFile, std::string_view password, int entry) {
  if (password.empty()) return false;
  // The password becomes a menu line: a line break or a blank in it would
  // add commands of its own.
  for (unsigned char c : password)
    if (c <= 0x20 || c >= 0x7F || c == '"') {
      LastError = "Invalid character in the password";
      return false;
    }
  MenuFile file(loaderFile);
  if (!file.Found()) return false;
  MenuLines menu = SplitLines(file.Menu());
  std::vector<std::string>& lines = menu.lines;
  const std::string pw(password);
  // The menu-wide password goes right after the first line. SplitLines always yields at least one
  // line, so position 1 exists.
  lines.insert(lines.begin() + 1, "password=" + pw);
  int titles = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Titles are counted from 1, so entry 0, or any number beyond the last title, adds only the
    // menu-wide line.
    if (IsTitleLine(lines[i]) && ++titles == entry) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, "\tpassword=" + pw);
      break;
    }
  }
  return file.Write(JoinLines(menu), false);
}

}  // namespace vlm::tools
