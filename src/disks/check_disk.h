// The check-disk component: checks a volume for file-system errors through
// the "Chkdsk" export of the system's file-system utility library
// (fmifs.dll), with its text and completion callbacks.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace vlm::disks {

// Raised before a check for a drive that cannot be checked; what() is one of
// "Invalid Drive Specification: X", "Drive Not Found: X:", "Drive In Use: X:".
class ECheckDiskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCheckDisk {
 public:
  // Loads the library and looks up its export; Available() tells whether
  // both were found.
  TCheckDisk();
  ~TCheckDisk();
  TCheckDisk(const TCheckDisk&) = delete;
  TCheckDisk& operator=(const TCheckDisk&) = delete;

  bool Available() const { return chkdsk_ != nullptr; }

  // Checks the volume at `drive` ("E:" or "E:\"). Raises ECheckDiskError
  // when the text is no drive, the volume does not answer or another
  // program holds it. True when the check reported file-system problems or
  // finished successfully; false when the library is missing or the check
  // did not finish.
  bool Check(std::string_view drive, bool correctErrors, bool verbose, bool checkOnlyIfDirty, bool scanDrive);

  // The markers in the check's text output that mean it found problems.
  static bool ReportsProblems(std::string_view text);

 private:
  std::unique_ptr<platform::ILibrary> library_;
  void* chkdsk_ = nullptr;
};

}  // namespace vlm::disks
