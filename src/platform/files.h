// Files, folders and the shell's file operations, with the system's rules:
// Windows paths (relative ones resolve against the process's current
// directory), FILE_ATTRIBUTE_* bits, FILETIME stamps, Boolean results plus
// the thread's last error (errors.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/wintime.h"

namespace vlm::platform {

// File attribute bits (the Win32 values).
enum : uint32_t {
  kFileAttributeReadOnly = 0x01,
  kFileAttributeHidden = 0x02,
  kFileAttributeSystem = 0x04,
  kFileAttributeDirectory = 0x10,
  kFileAttributeArchive = 0x20,
  kFileAttributeNormal = 0x80,
  kInvalidFileAttributes = 0xFFFFFFFFu,
};

// MoveFileEx flags (the Win32 values).
enum : uint32_t {
  kMoveFileReplaceExisting = 0x1,
  kMoveFileCopyAllowed = 0x2,
};

// Shell folder ids (CSIDL values) the product asks for.
enum : int {
  kCsidlDesktop = 0x00,
  kCsidlPrograms = 0x02,
  kCsidlPersonal = 0x05,
  kCsidlFavorites = 0x06,
  kCsidlStartup = 0x07,
  kCsidlRecent = 0x08,
  kCsidlStartMenu = 0x0B,
  kCsidlMyMusic = 0x0D,
  kCsidlMyVideo = 0x0E,
  kCsidlDesktopDirectory = 0x10,
  kCsidlCommonStartMenu = 0x16,
  kCsidlCommonPrograms = 0x17,
  kCsidlCommonStartup = 0x18,
  kCsidlCommonDesktopDirectory = 0x19,
  kCsidlAppData = 0x1A,
  kCsidlLocalAppData = 0x1C,
  kCsidlCommonAppData = 0x23,
  kCsidlWindows = 0x24,
  kCsidlSystem = 0x25,
  kCsidlProgramFiles = 0x26,
  kCsidlMyPictures = 0x27,
  kCsidlProfile = 0x28,
  kCsidlProgramFilesX86 = 0x2A,
  kCsidlCommonDocuments = 0x2E,
};

// Known folder ids, as the text form of their GUIDs.
inline constexpr std::string_view kFolderIdDownloads = "{374DE290-123F-4565-9164-39C4925E467B}";
inline constexpr std::string_view kFolderIdDocuments = "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}";
inline constexpr std::string_view kFolderIdPictures = "{33E28130-4E1E-4676-835A-98395C3BC3BB}";
inline constexpr std::string_view kFolderIdMusic = "{4BD8D571-6D19-48D3-BE97-422220080E43}";
inline constexpr std::string_view kFolderIdVideos = "{18989B1D-99B5-455B-841C-AB7C74E4DDFC}";
inline constexpr std::string_view kFolderIdDesktop = "{B4BFCC3A-DB2C-424C-B029-7FE99A87C641}";
inline constexpr std::string_view kFolderIdFavorites = "{1777F761-68AD-4D8A-87BD-30B759FA33DD}";
inline constexpr std::string_view kFolderIdProfile = "{5E6C858F-0E22-4760-9AFE-EA3317B67173}";

// One entry of a directory search (WIN32_FIND_DATA's fields).
struct FindEntry {
  std::string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  FileTime creationTime = 0;
  FileTime lastWriteTime = 0;
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;

  // --- paths -------------------------------------------------------------
  // The process's current directory ("C:\Work", a root keeps its separator).
  virtual std::string GetCurrentDirectory() = 0;
  // Fails with kErrorFileNotFound / kErrorPathNotFound / kErrorDirectory.
  virtual bool SetCurrentDirectory(std::string_view path) = 0;
  // The absolute, normalised form of a path (GetFullPathName): relative
  // paths, "\x" and "D:x" resolve against the current directory.
  virtual std::string GetFullPathName(std::string_view path) = 0;

  // --- files -------------------------------------------------------------
  // Opens a file with kGenericRead / kGenericWrite access, kFileShare* and a
  // disposition. Device paths ("\\.\PhysicalDrive1", "\\.\E:",
  // "\\?\Volume{...}" without trailing separator) open the device. Null with
  // the last error on failure; on success the last error is
  // kErrorAlreadyExists when CreateAlways / OpenAlways found the file.
  virtual HandlePtr CreateFile(std::string_view path, uint32_t access, uint32_t share,
                               Disposition disposition) = 0;
  // kInvalidFileAttributes with the last error when the path does not exist.
  virtual uint32_t GetFileAttributes(std::string_view path) = 0;
  // Keeps read-only, hidden, system and archive; kFileAttributeNormal clears them.
  virtual bool SetFileAttributes(std::string_view path, uint32_t attributes) = 0;
  // Attributes, size and times of one file or folder (GetFileAttributesEx).
  virtual bool GetFileInformation(std::string_view path, FindEntry& info) = 0;
  virtual bool GetFileSize(std::string_view path, uint64_t& size) = 0;
  virtual bool GetFileTime(std::string_view path, FileTime& creation, FileTime& lastWrite) = 0;
  // Sets the last-write time (and the last-access time with it).
  virtual bool SetFileTime(std::string_view path, FileTime lastWrite) = 0;
  // UTC -> the machine's local time.
  virtual bool FileTimeToLocalFileTime(FileTime utc, FileTime& local) = 0;

  // FindFirstFile / FindNextFile over a pattern ("C:\x\*.txt"): every match
  // with "." and ".." for a folder that is not a root, ordered by name.
  // Empty with kErrorFileNotFound when nothing matches, kErrorPathNotFound
  // when the folder is missing.
  virtual std::vector<FindEntry> FindFiles(std::string_view pattern) = 0;

  virtual bool CreateDirectory(std::string_view path) = 0;   // one level
  virtual bool RemoveDirectory(std::string_view path) = 0;   // empty only
  virtual bool DeleteFile(std::string_view path) = 0;
  virtual bool CopyFile(std::string_view source, std::string_view target, bool failIfExists) = 0;
  // kMoveFile* flags. Across volumes a file is copied and deleted when
  // kMoveFileCopyAllowed is given (kErrorNotSameDevice otherwise).
  virtual bool MoveFileEx(std::string_view source, std::string_view target, uint32_t flags) = 0;

  // --- the shell's file operation -----------------------------------------
  // SHFileOperation with silent, no-confirmation, no-confirm-mkdir and
  // no-error-UI flags. Sources may end in a wildcard name ("C:\x\*.*").
  // 0 on success, else the code the shell returns (a DE_* value or a
  // system error code).
  virtual int ShellCopy(std::string_view from, std::string_view to) = 0;
  virtual int ShellMove(std::string_view from, std::string_view to) = 0;
  virtual int ShellDelete(std::string_view path) = 0;  // no recycle bin
  virtual int ShellRename(std::string_view from, std::string_view to) = 0;

  // --- system folders and temporary files ---------------------------------
  // folder + up to 3 characters of prefix + 1-4 upper-case hex digits +
  // ".tmp". With unique 0 the file is created (exclusively, trying the next
  // number while one exists); otherwise only the name is made. Empty with
  // the last error on failure.
  virtual std::string GetTempFileName(std::string_view folder, std::string_view prefix,
                                      uint32_t unique) = 0;
  virtual std::string GetTempPath() = 0;  // with trailing separator
  virtual std::string GetWindowsDirectory() = 0;
  virtual std::string GetSystemDirectory() = 0;
  // Empty with kErrorCallNotImplemented on a 32-bit system.
  virtual std::string GetSystemWow64Directory() = 0;
  // SHGetFolderPath for a CSIDL (flags in the high byte are ignored); the
  // path is not verified. Empty with kErrorInvalidParameter when unknown.
  virtual std::string GetSpecialFolder(int csidl) = 0;
  // SHGetKnownFolderPath for "{GUID}" text: empty with kErrorFileNotFound
  // for an unknown id, kErrorNotSupported before Windows 6.
  virtual std::string GetKnownFolderPath(std::string_view folderId) = 0;
};

}  // namespace vlm::platform
