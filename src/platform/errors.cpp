/*
 * Keeps a last-error code for each thread and turns Windows error codes into their English system
 * message texts. SetLastError and LastError act on a thread_local value, so a code set on one
 * thread never shows on another, and each thread starts at kErrorSuccess. ErrorMessage maps the
 * known codes through one switch and builds a numbered "Unknown error" text for every other value.
 */
#include "platform/errors.h"

#include <string>

namespace vlm::platform {

namespace {
// Each thread gets its own copy, set to kErrorSuccess on first use. Nothing in this file resets
// it, so it holds the latest value set on that thread.
thread_local uint32_t tLastError = kErrorSuccess;
}

// This reads the calling thread's copy only. A thread that never called SetLastError gets
// kErrorSuccess.
uint32_t LastError() { return tLastError; }
// This overwrites the calling thread's code; no other thread's value changes.
void SetLastError(uint32_t code) { tLastError = code; }

// Each call builds a new string; only codes with a case get system text.
std::string ErrorMessage(uint32_t code) {
  switch (code) {
    // Success has its own text, so logging the message for LastError after a successful call
    // prints this sentence rather than an unknown-error line.
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough storage is available to process this command.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorInvalidDrive: return "The system cannot find the drive specified.";
    case kErrorNotSameDevice: return "The system cannot move the file to a different disk drive.";
    case kErrorNoMoreFiles: return "There are no more files.";
    case kErrorWriteProtect: return "The media is write protected.";
    case kErrorNotReady: return "The device is not ready.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case kErrorHandleEof: return "Reached the end of the file.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorFileExists: return "The file exists.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorNegativeSeek:
      return "An attempt was made to move the file pointer before the beginning of the file.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorModNotFound: return "The specified module could not be found.";
    case kErrorProcNotFound: return "The specified procedure could not be found.";
    case kErrorDirNotEmpty: return "The directory is not empty.";
    case kErrorBadPathname: return "The specified path is invalid.";
    case kErrorFilenameExcedRange: return "The filename or extension is too long.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    // The "%1" insert marker of the system text is returned as is. Nothing here fills it in, so a
    // caller that wants the file name in the text must replace it.
    case kErrorBadExeFormat: return "%1 is not a valid Win32 application.";
    case kErrorEnvVarNotFound: return "The system could not find the environment option that was entered.";
    case kErrorMoreData: return "More data is available.";
    case kErrorWaitTimeout: return "The wait operation timed out.";
    case kErrorNoMoreItems: return "No more data is available.";
    case kErrorDirectory: return "The directory name is invalid.";
    case kErrorLabelTooLong: return "The volume label you entered exceeds the label character limit of the target file system.";
    case kErrorNotLocked: return "The segment is already unlocked.";
    case kErrorNotOwner: return "Attempt to release mutex not owned by caller.";
    case kErrorNoSuchPrivilege: return "A specified privilege does not exist.";
    case kErrorNotAllAssigned: return "Not all privileges or groups referenced are assigned to the caller.";
    case kErrorPrivilegeNotHeld: return "A required privilege is not held by the client.";
    case kErrorInvalidWindowHandle: return "Invalid window handle.";
    case kErrorUnrecognizedVolume: return "The volume does not contain a recognized file system.";
    case kErrorBadfile: return "The volume for a file has been externally altered so that the opened file is no longer valid.";
    case kErrorBadDb: return "The configuration registry database is corrupt.";
    case kErrorRegistryCorrupt:
      // The registry messages come back whole, several sentences long, so log lines that embed
      // them grow to match.
      return "The structure of one of the files containing registry data is corrupt, or the system's memory image of the file is corrupt, or the file could not be recovered because the alternate copy or log was absent or corrupt.";
    case kErrorRegistryIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.";
    case kErrorNotRegistryFile:
      return "The system has attempted to load or restore a file into the registry, but the specified file is not in a registry file format.";
    case kErrorKeyDeleted: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorNotFound: return "Element not found.";
    case kErrorResourceNameNotFound: return "The specified resource name cannot be found in the image file.";
    // std::to_string prints the unsigned code in decimal. For example, 0x80070005 yields "Unknown
    // error 2147942405." and 9999 yields "Unknown error 9999.".
    default: return "Unknown error " + std::to_string(code) + ".";
  }
}

}  // namespace vlm::platform
