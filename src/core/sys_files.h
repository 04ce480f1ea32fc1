// Folders and files: system folders, temporary names, attributes, walking
// folder trees, choosing a data drive, the shell's copy and delete, path
// and version texts, and byte sizes for people. Texts are UTF-8.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintime.h"

namespace vlm::core {

// The system's folders; the temporary folder keeps its trailing separator.
std::string GetWindowsFolder();
std::string GetSystemFolder();
std::string GetTempFolder();
// A shell special folder (platform::kCsidl*); empty on failure.
std::string GetSpecialFolder(int csidl);

// A fresh unique file name in the temporary folder, made by the system with
// the prefix. Unless `keep`, the created file is deleted again so only the
// name is returned. Empty on failure.
std::string TempFileName(std::string_view prefix, bool keep);
// A temporary file can be created in the folder and deleted again.
bool IsFolderWritable(std::string_view folder);
// Clears those of `attributes` (platform::kFileAttribute*) the file has.
void ClearFileAttribute(std::string_view file, uint32_t attributes);

// Size from a directory search; 0 when nothing is found.
uint64_t FileSize(std::string_view path);
// The whole content of a file, read with shared read and write; empty when
// it cannot be opened. WriteWholeFile replaces a file (clearing read-only).
std::string ReadWholeFile(std::string_view file);
bool WriteWholeFile(std::string_view file, std::string_view text);
// Last-write time of the first match, in local time with the 2-second
// precision of a DOS date-time.
bool FileModifiedTime(std::string_view path, platform::DosDateTime& modified);
// How many parents lie between the path and its drive root ("C:\a" is 1).
int FolderDepth(std::string_view path);

// Every file matching `mask` (empty = "*.*") in the folder and, recursively,
// in the sub-folders whose names match it, as full paths appended to `list`.
// Entries of a sub-folder come before the files of its parent. With
// `includeFolders` the folders walked are listed too (the start folder only
// when it has no trailing separator). False when the folder does not exist;
// otherwise whether the list is not empty.
bool ListFiles(std::string_view folder, std::string_view mask, std::vector<std::string>& list,
               bool includeFolders);

// Walks the folder tree, stopping as soon as `cancel` is set. Files are
// taken (unless `skipFiles`) when `lastPattern` is -1, or when one of
// patterns[0..lastPattern] matches: ".*", an extension (".iso") or a whole
// file name, case-insensitively. With `addFolders` every sub-folder is
// listed. A sub-folder whose FolderDepth has reached `depthLimit` (0 = none)
// is not entered. Returns whether the list is not empty.
bool FindEntries(const std::atomic<bool>& cancel, std::string_view folder, const std::vector<std::string>& patterns,
                 bool skipFiles, bool addFolders, std::vector<std::string>& list, int depthLimit, int lastPattern);

// The roots of the logical drives ("C:\", ...) in the system's order.
void ListLogicalDrives(std::vector<std::string>& list);
// The ready, fixed, writable drive with the most space free for the caller,
// the Windows drive only when no other qualifies. "D:\" or empty.
std::string ChooseDataDrive();

// The shell's silent copy / delete (no recycle bin) of a folder.
bool CopyFolder(std::string_view source, std::string_view target);
bool DeleteFolder(std::string_view folder);

// Replaces every occurrence of `oldText` by `newText` in the file's bytes,
// both taken in the system's ANSI code page, and clears the file's
// attributes. Equal texts leave the file alone (true). False when the file
// is missing or could not be read or written.
bool ReplaceInFile(std::string_view file, std::string_view oldText, std::string_view newText);

// Replaces, in every component after the drive root, the characters not
// allowed in names (\ / : * ? " < > |) and every character outside
// printable ASCII by "_": the result has as many characters as the path.
std::string SanitizePath(std::string_view path);

// 1-based character position of the last occurrence of `part` in `text`;
// 0 when there is none.
int LastPos(std::string_view part, std::string_view text);

// Dotted versions compared part by part as integers up to the shorter one:
// 0 equal, 1 when A is newer, 2 when B is newer, 255 when either is empty.
uint8_t CompareVersions(std::string_view a, std::string_view b);

// "1,023 bytes", "1.0 KB", "12.5 MB", "1.0 GB"; empty below 0.
std::string FormatByteSize(int64_t bytes);

}  // namespace vlm::core
