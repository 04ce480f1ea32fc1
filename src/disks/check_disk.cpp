/*
 * Checks a volume through the Chkdsk export looked up at construction. Check first validates the
 * drive text, reads the volume's file-system name and probes for exclusive access, raising
 * ECheckDiskError on each failure; only then does a missing export give false. Chkdsk reports
 * through CheckCallback, which has no context argument, so Check points the thread-local gCheck at
 * a CheckState for the call and restores the earlier pointer afterwards.
 */
#include "disks/check_disk.h"

#include <cctype>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/platform.h"
#include "platform/volumes.h"

namespace vlm::disks {

namespace {

#if defined(_WIN32) && !defined(_WIN64)
// Calls to the export and the callback use stdcall on 32-bit Windows builds and the default
// convention elsewhere.
#define VLM_FMIFS_CALL __stdcall
#else
#define VLM_FMIFS_CALL
#endif

// The library's callback commands this component listens to.
enum : int { kFmifsDone = 0x0B, kFmifsOutput = 0x0E };

struct FmifsTextOutput {
  uint32_t lines;
  const char* output;
};

using FmifsCallback = unsigned char(VLM_FMIFS_CALL*)(int command, uint32_t subAction, void* actionInfo);
using ChkdskFunction = void(VLM_FMIFS_CALL*)(const char16_t* driveRoot, const char16_t* format, int correctErrors,
                                             int verbose, int checkOnlyIfDirty, int scanDrive, void* unused2,
                                             void* unused3, FmifsCallback callback);

// The callback has no context argument: the running check's outcome lives
// here, one per thread.
struct CheckState {
  bool finished = false;
  bool problems = false;
};
thread_local CheckState* gCheck = nullptr;

unsigned char VLM_FMIFS_CALL CheckCallback(int command, uint32_t, void* actionInfo) {
  if (!gCheck) return 1;
  if (command == kFmifsOutput && actionInfo) {
    const auto* text = static_cast<const FmifsTextOutput*>(actionInfo);
    if (text->output && TCheckDisk::ReportsProblems(text->output)) gCheck->problems = true;
  } else if (command == kFmifsDone && actionInfo) {
    // finished comes from the byte the done command points to, nonzero meaning the check
    // completed.
    gCheck->finished = *static_cast<const unsigned char*>(actionInfo) != 0;
  }
  return 1;  // go on
}

std::u16string Widen(std::string_view ascii) {
  std::u16string out;
  // Each byte becomes one char16_t unchanged, enough for the ASCII roots and file-system names
  // passed here.
  for (unsigned char c : ascii) out.push_back(c);
  return out;
}

}  // namespace

TCheckDisk::TCheckDisk() {
  library_ = platform::Current().system.LoadLibrary("fmifs.dll");
  if (library_) chkdsk_ = library_->GetProcAddress("Chkdsk");
}

TCheckDisk::~TCheckDisk() = default;

bool TCheckDisk::ReportsProblems(std::string_view text) {
  for (std::string_view marker : {"found problems", "Correcting errors", "Errors found", "(fix) option"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

bool TCheckDisk::Check(std::string_view drive, bool correctErrors, bool verbose, bool checkOnlyIfDirty,
                       bool scanDrive) {
  if (drive.size() < 2 || drive.find(':') == std::string_view::npos)
    throw ECheckDiskError("Invalid Drive Specification: " + std::string(drive));
  const std::string driveText(drive.substr(0, 2));
  // Only the first character is taken as the letter, upper-cased: "e:" gives root "E:\" while
  // messages keep "e:".
  const std::string root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":\\";
  auto& platform = platform::Current();
  platform::VolumeInformation info;
  if (!platform.volumes.GetVolumeInformation(root, info)) throw ECheckDiskError("Drive Not Found: " + driveText);
  {
    // The check needs the volume to itself: try to hold it exclusively.
    auto exclusive = platform.files.CreateFile("\\\\.\\" + root.substr(0, 2), platform::kGenericWrite, 0,
                                               platform::Disposition::OpenExisting);
    // The handle lives only inside this block, so the exclusive hold ends before Chkdsk opens the
    // volume; share mode 0 makes the open fail while another program has it open.
    if (!exclusive) throw ECheckDiskError("Drive In Use: " + driveText);
  }
  // Tested after the drive checks, so a bad drive raises even without the library; the last error
  // tells the caller why false came back.
  if (!chkdsk_) {
    platform::SetLastError(platform::kErrorProcNotFound);
    return false;
  }
  CheckState state;
  // Keeping the previous pointer lets a check started from a callback on this thread return the
  // outer check its state.
  CheckState* previous = gCheck;
  gCheck = &state;
  const std::u16string wideRoot = Widen(root);
  const std::u16string wideFormat = Widen(info.fileSystemName);
  reinterpret_cast<ChkdskFunction>(chkdsk_)(wideRoot.c_str(), wideFormat.c_str(), correctErrors ? 1 : 0,
                                            verbose ? 1 : 0, checkOnlyIfDirty ? 1 : 0, scanDrive ? 1 : 0, nullptr,
                                            nullptr, CheckCallback);
  gCheck = previous;
  return state.problems || state.finished;
}

}  // namespace vlm::disks
