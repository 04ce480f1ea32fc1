// The interpreter's own commands, with the messages and levels they give.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "cmd/cmd_shell.h"
#include "platform/errors.h"
#include "platform/winpath.h"

namespace vlm::standins::cmd {

namespace wp = platform::winpath;
using platform::LastError;

namespace {

// Runs the interpreter's built-in commands on the Shell. Each takes the raw text after the command
// name, splits it with SplitArguments or reads it directly, works through the platform's file and
// system services, writes messages through Out and Err, and returns a Result whose code and ok
// flag carry the outcome. State shared between commands: env_ holds variables and is saved after
// each SET change, driveDirectories_ remembers a current folder per drive for SetCurrentDirectory,
// CD and drive changes, and errorlevel_ and exiting_ serve EXIT. Every message ends in CR LF;
// commands that only show something return Result::Unchanged.
const char* const kSyntaxError = "The syntax of the command is incorrect.\r\n";

std::string Trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Only the last path component is checked, so a star in a folder name, as in C:\a*\b.txt, is not
// treated as a wildcard.
bool HasWildcard(const std::string& path) { return wp::FileName(path).find_first_of("*?") != std::string::npos; }

std::string Counted(size_t count, const char* what) {
  char line[64];
  // The count is right-aligned in nine columns: 3 gives eight spaces, then "3 file(s) copied.".
  std::snprintf(line, sizeof line, "%9zu %s\r\n", count, what);
  return line;
}

std::string SystemMessage(uint32_t code) { return platform::ErrorMessage(code) + "\r\n"; }

}  // namespace

// Only a change the platform accepts is recorded, under its drive letter, so that CD D: and a
// later drive change can find the folder again.
void Shell::SetCurrentDirectory(const std::string& path) {
  if (platform_.files.SetCurrentDirectory(path)) {
    std::string now = CurrentDirectory();
    driveDirectories_[wp::DriveLetter(now)] = now;
  }
}

Result Shell::Echo(const Text& args) {
  if (args.size() == 0) {
    Out("ECHO is on.\r\n");
    return Result::Unchanged();
  }
  // The first character after the command name decides: "ECHO." has '.' and an empty body and
  // prints an empty line, while "ECHO.on" prints "on" because only a blank before the word makes
  // ON or OFF special.
  char delimiter = args.chars[0];
  std::string body = args.chars.substr(1);
  if (delimiter == ' ' || delimiter == '\t') {
    std::string word = wp::ToLowerAscii(Trim(body));
    if (word.empty()) {
      Out("ECHO is on.\r\n");
      return Result::Unchanged();
    }
    // ON and OFF are accepted and print nothing; no echo state is kept here.
    if (word == "on" || word == "off") return Result::Unchanged();
  }
  Out(body + "\r\n");
  return Result::Unchanged();
}

Result Shell::Type(const Text& args) {
  Arguments a = SplitArguments(args);
  if (a.names.empty()) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  // File name headers appear when more than one name or any wildcard is given; they go to Err, so
  // redirected output holds only file contents.
  bool many = a.names.size() > 1;
  Result r = Result::Success();
  for (const auto& name : a.names) {
    std::string full = platform_.files.GetFullPathName(name);
    std::vector<std::string> files = {full};
    // A wildcard with no match reports not found but the remaining names are still typed.
    if (HasWildcard(full)) {
      files = MatchFiles(full);
      many = true;
      if (files.empty()) {
        Err(SystemMessage(platform::kErrorFileNotFound));
        r = Result::Failure();
      }
    }
    for (const auto& file : files) {
      if (IsFolder(file)) {
        Err(SystemMessage(platform::kErrorAccessDenied));
        r = Result::Failure();
        continue;
      }
      // Sharing read and write lets a file another handle has open be typed.
      auto h = platform_.files.CreateFile(file, platform::kGenericRead,
                                          platform::kFileShareRead | platform::kFileShareWrite,
                                          platform::Disposition::OpenExisting);
      if (!h) {
        Err(SystemMessage(LastError()));
        r = Result::Failure();
        continue;
      }
      if (many) Err("\r\n" + wp::FileName(file) + "\r\n\r\n\r\n");
      std::vector<char> buffer(65536);
      uint32_t done = 0;
      // File contents go out as they are: they are bytes, not text of ours.
      while (h->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), done) && done > 0) {
        size_t written = 0;
        // A write may take fewer bytes than asked, so it loops until the chunk is out or write
        // reports nothing written.
        while (written < done) {
          ssize_t n = ::write(1, buffer.data() + written, done - written);
          if (n <= 0) break;
          written += static_cast<size_t>(n);
        }
      }
    }
  }
  return r;
}

// COPY and MOVE ask before overwriting unless /Y (or COPYCMD=/Y) says not
// to; /-Y asks again.
bool Shell::AsksBeforeOverwriting(const Arguments& a) {
  // The switches are searched as text, so "-Y" wins even when /Y is also given; COPYCMD is
  // consulted only without either switch, upper-cased so "/y" counts too.
  if (a.switches.find("-Y") != std::string::npos) return true;
  if (a.Has('Y')) return false;
  if (auto copycmd = Variable("COPYCMD")) return wp::ToUpperAscii(*copycmd).find("/Y") == std::string::npos;
  return true;
}

Result Shell::Copy(const Text& args) {
  Arguments a = SplitArguments(args);
  if (a.names.empty() || a.names.size() > 2) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  const bool prompt = AsksBeforeOverwriting(a);

  // A wildcard copies its matches, a folder all of its entries, an existing file itself; anything
  // else leaves sources empty, giving not found and 0 copied.
  std::string source = platform_.files.GetFullPathName(a.names[0]);
  std::vector<std::string> sources;
  bool list = false;
  if (HasWildcard(source)) {
    sources = MatchFiles(source);
    list = true;
  } else if (IsFolder(source)) {
    sources = MatchFiles(wp::Join(source, "*"));
    list = true;
  } else if (Exists(source)) {
    sources = {source};
  }
  if (sources.empty()) {
    Err(SystemMessage(platform::kErrorFileNotFound));
    Out(Counted(0, "file(s) copied."));
    return Result::Failure();
  }

  // Without a target the current folder is used; a typed name ending in a separator is treated as
  // a folder even when it does not exist.
  const std::string targetName = a.names.size() > 1 ? a.names[1] : ".";
  std::string target = platform_.files.GetFullPathName(targetName);
  bool toFolder = IsFolder(target) || wp::IsSeparator(targetName.back());
  size_t copied = 0;
  bool failed = false;
  bool all = false;

  // Several sources into one target are appended in order; a source that cannot be opened adds
  // nothing, and the count is one because one file is produced.
  if (!toFolder && sources.size() > 1) {
    // Several files into one: they are joined in order.
    if (Exists(target) && prompt && !Ask("Overwrite " + target + "? (Yes/No/All): ")) {
      Out(Counted(0, "file(s) copied."));
      return Result::Success();
    }
    // CreateAlways with no sharing replaces any existing target before the sources are appended.
    auto out = platform_.files.CreateFile(target, platform::kGenericWrite, 0, platform::Disposition::CreateAlways);
    if (!out) {
      Err(SystemMessage(LastError()));
      Out(Counted(0, "file(s) copied."));
      return Result::Failure();
    }
    for (const auto& file : sources) {
      if (list) Out(file + "\r\n");
      auto in = platform_.files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead,
                                           platform::Disposition::OpenExisting);
      std::vector<char> buffer(65536);
      uint32_t done = 0, written = 0;
      while (in && in->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), done) && done > 0)
        out->Write(buffer.data(), done, written);
    }
    Out(Counted(1, "file(s) copied."));
    return Result::Success();
  }

  for (const auto& file : sources) {
    std::string destination = toFolder ? wp::Join(target, wp::FileName(file)) : target;
    // Paths compare without case, so copying C:\a.txt onto c:\A.TXT is refused.
    if (wp::EqualsNoCase(file, destination)) {
      Err("The file cannot be copied onto itself.\r\n");
      failed = true;
      continue;
    }
    if (list) Out(file + "\r\n");
    // Answering All sets all so later files are overwritten without asking; No skips the file
    // without counting it as failed.
    if (Exists(destination) && prompt && !all && !Ask("Overwrite " + destination + "? (Yes/No/All): ", &all))
      continue;
    if (platform_.files.CopyFile(file, destination, false)) {
      ++copied;
    } else {
      Err(SystemMessage(LastError()));
      failed = true;
    }
  }
  Out(Counted(copied, "file(s) copied."));
  // Partial success counts as success: the Result fails only when something failed and nothing was
  // copied.
  return failed && copied == 0 ? Result::Failure() : Result::Success();
}

Result Shell::Delete(const Text& args) {
  Arguments a = SplitArguments(args);
  if (a.names.empty()) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  const bool force = a.Has('F'), quiet = a.Has('Q'), recurse = a.Has('S');
  // DEL keeps level 0 when files are missing or refused; && and || still
  // see the failure.
  Result r = Result::Success();
  for (const auto& name : a.names) {
    std::string full = platform_.files.GetFullPathName(name);
    std::string folder = full, pattern = "*";
    // A folder name deletes its contents with pattern "*"; otherwise the name splits into parent
    // folder and pattern, and "*" or "*.*" also count as the whole folder, which asks first unless
    // /Q.
    bool wholeFolder = IsFolder(full);
    if (!wholeFolder) {
      folder = wp::Parent(full);
      pattern = wp::FileName(full);
      wholeFolder = pattern == "*" || pattern == "*.*";
    }
    if (!IsFolder(folder)) {
      Err(SystemMessage(platform::kErrorPathNotFound));
      r = Result::Failure();
      continue;
    }
    if (wholeFolder && !quiet && !Ask(wp::Join(folder, "*") + ", Are you sure (Y/N)? ")) continue;

    std::vector<std::string> folders = {folder};
    // The index loop lets the list grow while it is read: each subfolder found is appended and
    // scanned in turn, giving every folder below the start.
    if (recurse) {
      for (size_t i = 0; i < folders.size(); ++i) {
        for (const auto& e : platform_.files.FindFiles(wp::Join(folders[i], "*")))
          if ((e.attributes & platform::kFileAttributeDirectory) && e.name != "." && e.name != "..")
            folders.push_back(wp::Join(folders[i], e.name));
      }
    }
    size_t found = 0;
    for (const auto& f : folders) {
      for (const auto& file : MatchFiles(wp::Join(f, pattern))) {
        ++found;
        uint32_t attributes = platform_.files.GetFileAttributes(file);
        // Read-only files are refused without /F; with /F read-only is dropped, keeping hidden,
        // system and archive, and Normal is set when none of those remain.
        if (attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeReadOnly)) {
          if (!force) {
            Err(file + "\r\n" + SystemMessage(platform::kErrorAccessDenied));
            r.ok = false;
            continue;
          }
          uint32_t kept = attributes & (platform::kFileAttributeHidden | platform::kFileAttributeSystem |
                                        platform::kFileAttributeArchive);
          platform_.files.SetFileAttributes(file, kept ? kept : platform::kFileAttributeNormal);
        }
        if (platform_.files.DeleteFile(file)) {
          // Deleted names are listed only with /S.
          if (recurse) Out("Deleted file - " + file + "\r\n");
        } else {
          Err(file + "\r\n" + SystemMessage(LastError()));
          r.ok = false;
        }
      }
    }
    // Nothing found is reported except for a folder or an explicit "*": DEL emptyfolder is silent,
    // but DEL emptyfolder\*.* says Could Not Find.
    if (found == 0 && !(wholeFolder && pattern == "*")) {
      Err("Could Not Find " + full + "\r\n");
      r.ok = false;
    }
  }
  return r;
}

Result Shell::MakeDirectory(const Text& args) {
  Arguments a = SplitArguments(args);
  if (a.names.empty()) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  Result r = Result::Success();
  for (const auto& name : a.names) {
    std::string full = platform_.files.GetFullPathName(name);
    // An existing file or folder of that name fails without creating anything for that name.
    if (Exists(full)) {
      Err("A subdirectory or file " + name + " already exists.\r\n");
      r = Result::Failure();
      continue;
    }
    // Missing parent folders are made too.
    std::string path = wp::DriveRoot(full);
    for (const auto& part : wp::Components(full)) {
      path = wp::Join(path, part);
      if (IsFolder(path)) continue;
      if (!platform_.files.CreateDirectory(path)) {
        Err(SystemMessage(LastError()));
        r = Result::Failure();
        break;
      }
    }
  }
  return r;
}

Result Shell::RemoveDirectory(const Text& args) {
  Arguments a = SplitArguments(args);
  if (a.names.empty()) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  Result r = Result::Success();
  for (const auto& name : a.names) {
    std::string full = platform_.files.GetFullPathName(name);
    if (!Exists(full)) {
      Err(SystemMessage(platform::kErrorFileNotFound));
      r = Result::Failure();
    } else if (!IsFolder(full)) {
      Err(SystemMessage(platform::kErrorDirectory));
      r = Result::Failure();
    } else if (a.Has('S')) {
      if (!a.Has('Q') && !Ask(name + ", Are you sure (Y/N)? ")) continue;
      int code = platform_.files.ShellDelete(full);
      if (code != 0) {
        Err(SystemMessage(static_cast<uint32_t>(code)));
        r = Result::Failure();
      }
    } else if (!platform_.files.RemoveDirectory(full)) {
      Err(SystemMessage(LastError()));
      r = Result::Failure();
    }
  }
  return r;
}

Result Shell::Rename(const Text& args) {
  Arguments a = SplitArguments(args);
  // The new name must be bare, without separators or a colon, so the rename stays in the source's
  // folder.
  if (a.names.size() != 2 || a.names[1].find_first_of("\\/:") != std::string::npos) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  std::string full = platform_.files.GetFullPathName(a.names[0]);
  if (!Exists(full)) {
    Err(SystemMessage(platform::kErrorFileNotFound));
    return Result::Failure();
  }
  std::string target = wp::Join(wp::Parent(full), a.names[1]);
  // An existing target is allowed when it is the source itself ignoring case, so renaming a.txt to
  // A.TXT passes.
  if (Exists(target) && !wp::EqualsNoCase(target, full)) {
    Err("A duplicate file name exists, or the file cannot be found.\r\n");
    return Result::Failure();
  }
  if (!platform_.files.MoveFileEx(full, target, 0)) {
    Err(SystemMessage(LastError()));
    return Result::Failure();
  }
  return Result::Success();
}

Result Shell::Move(const Text& args) {
  Arguments a = SplitArguments(args);
  if (a.names.empty() || a.names.size() > 2) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  const bool prompt = AsksBeforeOverwriting(a);
  std::string source = platform_.files.GetFullPathName(a.names[0]);
  std::vector<std::string> sources;
  // Unlike COPY, a folder named as the source is moved whole, not its contents.
  if (HasWildcard(source)) {
    sources = MatchFiles(source);
  } else if (Exists(source)) {
    sources = {source};
  }
  if (sources.empty()) {
    Err(SystemMessage(platform::kErrorFileNotFound));
    return Result::Failure();
  }
  std::string target = platform_.files.GetFullPathName(a.names.size() > 1 ? a.names[1] : ".");
  bool toFolder = IsFolder(target);
  if (sources.size() > 1 && !toFolder) {
    Err("Cannot move multiple files to a single file.\r\n");
    return Result::Failure();
  }
  size_t files = 0, folders = 0;
  bool failed = false, all = false;
  for (const auto& file : sources) {
    std::string destination = toFolder ? wp::Join(target, wp::FileName(file)) : target;
    bool folder = IsFolder(file);
    uint32_t flags = platform::kMoveFileCopyAllowed;
    // Only files ask before overwriting; a destination that is the source ignoring case is not an
    // overwrite and gets no replace flag.
    if (!folder && Exists(destination) && !wp::EqualsNoCase(file, destination)) {
      if (prompt && !all && !Ask("Overwrite " + destination + "? (Yes/No/All): ", &all)) continue;
      flags |= platform::kMoveFileReplaceExisting;
    }
    if (platform_.files.MoveFileEx(file, destination, flags)) {
      ++(folder ? folders : files);
    } else {
      Err(SystemMessage(LastError()));
      failed = true;
    }
  }
  // When any folder moved, only the folder count is shown.
  Out(folders > 0 ? Counted(folders, "dir(s) moved.") : Counted(files, "file(s) moved."));
  return failed ? Result::Failure() : Result::Success();
}

Result Shell::Exit(const Text& args) {
  Arguments a = SplitArguments(args);
  int code = errorlevel_;
  // strtol gives 0 for text that is not a number, so "EXIT abc" exits with 0; without an argument
  // the current error level is kept, and the Result is ok only for 0.
  if (!a.names.empty()) code = static_cast<int>(std::strtol(a.names[0].c_str(), nullptr, 10));
  exiting_ = true;
  return {code, code == 0};
}

Result Shell::Set(const Text& args) {
  std::string text = args.chars;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  // Leading blanks are already stripped, so any switch form such as SET /A is a syntax error here.
  if (!text.empty() && text.front() == '/') {
    Err(kSyntaxError);
    return Result::Failure();
  }
  if (Trim(text).empty()) {
    for (const auto& [name, value] : env_) Out(name + "=" + value + "\r\n");
    return Result::Unchanged();
  }
  // SET "name=value": what follows the last quote is dropped.
  if (text.front() == '"') {
    size_t last = text.rfind('"');
    // SET "x=1"junk keeps x=1; with only the opening quote, as in SET "x=1, the text after it is
    // kept whole.
    text = last == 0 ? text.substr(1) : text.substr(1, last - 1);
  }
  size_t eq = text.find('=');
  // Without '=' the text is a name prefix: every variable starting with it, ignoring case, is
  // listed, and none gives an error and failure.
  if (eq == std::string::npos) {
    std::string prefix = Trim(text);
    bool any = false;
    for (const auto& [name, value] : env_) {
      if (name.size() >= prefix.size() && wp::EqualsNoCase(name.substr(0, prefix.size()), prefix)) {
        Out(name + "=" + value + "\r\n");
        any = true;
      }
    }
    if (any) return Result::Success();
    Err("Environment variable " + prefix + " not defined\r\n");
    return Result::Failure();
  }
  if (eq == 0) {
    Err(kSyntaxError);
    return Result::Failure();
  }
  std::string name = text.substr(0, eq), value = text.substr(eq + 1);
  if (value.empty()) {
    // An empty value deletes the variable and fails when there was none to delete.
    bool had = env_.erase(name) > 0;
    SaveEnvironment();
    return had ? Result::Success() : Result::Failure();
  }
  // Erasing first means the stored key takes this spelling even when the map already holds a key
  // equal to it.
  env_.erase(name);
  env_[name] = value;
  SaveEnvironment();
  return Result::Success();
}

Result Shell::ChangeDirectory(const Text& args) {
  std::string text = Trim(args.chars);
  bool changeDrive = false;
  // /D counts only as a word of its own, so "/dfoo" is taken as a folder name.
  if (text.size() >= 2 && text[0] == '/' && (text[1] == 'd' || text[1] == 'D') &&
      (text.size() == 2 || text[2] == ' ' || text[2] == '\t')) {
    changeDrive = true;
    text = Trim(text.substr(2));
  }
  text = Unquote(text);
  if (text.empty()) {
    Out(CurrentDirectory() + "\r\n");
    return Result::Unchanged();
  }
  char current = wp::DriveLetter(CurrentDirectory());
  // "CD D:" shows the current folder of that drive.
  if (text.size() == 2 && text[1] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    auto it = driveDirectories_.find(letter);
    // The current drive shows the current folder, another drive its remembered folder, and an
    // unknown drive its root, e.g. "E:\".
    Out((letter == current ? CurrentDirectory() : it != driveDirectories_.end() ? it->second : text + "\\") +
        "\r\n");
    return Result::Unchanged();
  }
  std::string full = platform_.files.GetFullPathName(text);
  if (!IsFolder(full)) {
    Err(SystemMessage(Exists(full) ? platform::kErrorDirectory : platform::kErrorPathNotFound));
    return Result::Failure();
  }
  char letter = wp::DriveLetter(full);
  // Without /D a folder on another drive is only remembered; the current folder changes for the
  // same drive or a path with no drive letter.
  if (changeDrive || letter == current || letter == 0) {
    SetCurrentDirectory(full);
  } else {
    // Another drive keeps its own current folder until the drive is chosen.
    driveDirectories_[letter] = full;
  }
  return Result::Success();
}

Result Shell::ChangeDrive(char letter) {
  auto it = driveDirectories_.find(letter);
  std::string target = it != driveDirectories_.end() ? it->second : std::string(1, letter) + ":\\";
  // A remembered folder that no longer exists falls back to the drive root; a missing root means
  // the drive is invalid.
  if (!IsFolder(target)) target = std::string(1, letter) + ":\\";
  if (!IsFolder(target)) {
    Err(SystemMessage(platform::kErrorInvalidDrive));
    return Result::Failure();
  }
  SetCurrentDirectory(target);
  return Result::Success();
}

Result Shell::Version() {
  platform::OsVersionInfo v;
  platform_.system.GetVersionEx(v);
  // Only version 5.1 gets the XP name; 6.1 build 7601 prints "Microsoft Windows [Version
  // 6.1.7601]" after an empty line.
  std::string name = v.major == 5 && v.minor == 1 ? "Microsoft Windows XP" : "Microsoft Windows";
  Out("\r\n" + name + " [Version " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
      std::to_string(v.build) + "]\r\n");
  return Result::Unchanged();
}

}  // namespace vlm::standins::cmd
