// The registry service: path-based and stateless, so that a Win32
// implementation can open and close its keys inside each call.
// Key paths are relative to a root ("SOFTWARE\Microsoft\Windows"); an empty
// path is the root itself. The default value of a key is the empty name.
// Failures return false / nullopt and set the thread's last error
// (errors.h), as the Win32 registry functions do.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::platform {

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// Which registry view a call sees on a 64-bit system: the calling process's
// own view, or the 64-bit / 32-bit view (KEY_WOW64_64KEY / KEY_WOW64_32KEY).
enum class RegView { Default, Key64, Key32 };

enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// A typed value as the registry stores it. Strings are UTF-8 in the program
// and UTF-16LE with a terminating zero in the bytes.
struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> bytes;

  static RegValue String(std::string_view utf8, uint32_t type = kRegSz);
  static RegValue ExpandString(std::string_view utf8) { return String(utf8, kRegExpandSz); }
  static RegValue Dword(uint32_t value);
  static RegValue Qword(uint64_t value);
  static RegValue MultiString(const std::vector<std::string>& utf8);
  static RegValue Binary(std::vector<uint8_t> bytes);

  // The text of a REG_SZ / REG_EXPAND_SZ value (up to its first zero
  // character); nullopt for other types or bytes that are not UTF-16.
  std::optional<std::string> AsString() const;
  // A REG_DWORD (or a REG_BINARY of exactly 4 bytes).
  std::optional<uint32_t> AsDword() const;
  // A REG_QWORD (or a REG_BINARY of exactly 8 bytes).
  std::optional<uint64_t> AsQword() const;
  // The strings of a REG_MULTI_SZ, without the empty terminator.
  std::optional<std::vector<std::string>> AsMultiString() const;

  bool operator==(const RegValue&) const = default;
};

struct RegNamedValue {
  std::string name;
  RegValue value;
};

// What RegQueryInfoKey tells about an opened key.
struct RegKeyInfo {
  uint32_t subKeys = 0;
  uint32_t values = 0;
  uint32_t maxSubKeyLength = 0;    // characters
  uint32_t maxValueNameLength = 0; // characters
  uint32_t maxValueBytes = 0;
};

class IRegistry {
 public:
  virtual ~IRegistry() = default;

  // True when the key can be opened for reading; false with
  // ERROR_FILE_NOT_FOUND (or the error that prevented opening) otherwise.
  virtual bool KeyExists(RegRoot root, std::string_view key, RegView view = RegView::Default) = 0;
  // Opens the key for reading and reports its counts (RegOpenKeyEx +
  // RegQueryInfoKey).
  virtual std::optional<RegKeyInfo> QueryKey(RegRoot root, std::string_view key,
                                             RegView view = RegView::Default) = 0;
  // Creates the key and any missing parents; true when it exists afterwards.
  virtual bool CreateKey(RegRoot root, std::string_view key, RegView view = RegView::Default) = 0;
  // ERROR_FILE_NOT_FOUND when the key or the value is missing.
  virtual std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name,
                                            RegView view = RegView::Default) = 0;
  // Creates the key when missing (like RegSetKeyValue) and sets the value.
  virtual bool WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value,
                          RegView view = RegView::Default) = 0;
  virtual bool DeleteValue(RegRoot root, std::string_view key, std::string_view name,
                           RegView view = RegView::Default) = 0;
  // Deletes the key with all its sub-keys (RegDeleteTree + RegDeleteKey).
  virtual bool DeleteKey(RegRoot root, std::string_view key, RegView view = RegView::Default) = 0;
  // Names of the direct sub-keys.
  virtual std::optional<std::vector<std::string>> EnumSubKeys(RegRoot root, std::string_view key,
                                                              RegView view = RegView::Default) = 0;
  virtual std::optional<std::vector<RegNamedValue>> EnumValues(RegRoot root, std::string_view key,
                                                               RegView view = RegView::Default) = 0;

  // Loads a hive file (a Windows path) as the key `subKey` directly under
  // HKEY_LOCAL_MACHINE or HKEY_USERS (RegLoadKey). Fails when that key
  // exists already, and with ERROR_BADDB for a file that is not a sound hive
  // (the file is left as it was).
  virtual bool LoadHive(RegRoot root, std::string_view subKey, std::string_view hiveFile) = 0;
  // Unloads a hive loaded with LoadHive (RegUnLoadKey).
  virtual bool UnloadHive(RegRoot root, std::string_view subKey) = 0;

  // A sentence about the last failure of this thread, naming the hive file
  // where one was involved (for logs; the code is in LastError()).
  virtual std::string LastErrorText() const = 0;
};

}  // namespace vlm::platform
