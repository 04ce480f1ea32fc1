// System error codes and the per-thread "last error" of the platform layer.
// Platform calls report failure as false / empty plus a Windows error code
// that the caller reads with LastError(), exactly as the Win32 API does.
#pragma once
#include <cstdint>
#include <string>

namespace vlm::platform {

enum : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorBadFormat = 11,
  kErrorInvalidData = 13,
  kErrorInvalidDrive = 15,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorWriteProtect = 19,
  kErrorNotReady = 21,
  kErrorCrc = 23,
  kErrorSectorNotFound = 27,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorCallNotImplemented = 120,
  kErrorNegativeSeek = 131,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorDirNotEmpty = 145,
  kErrorLabelTooLong = 154,
  kErrorNotLocked = 158,
  kErrorBadPathname = 161,
  kErrorFilenameExcedRange = 206,
  kErrorAlreadyExists = 183,
  kErrorBadExeFormat = 193,
  kErrorEnvVarNotFound = 203,
  kErrorMoreData = 234,
  kErrorWaitTimeout = 258,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorNotOwner = 288,
  kErrorNotAllAssigned = 1300,
  kErrorNoSuchPrivilege = 1313,
  kErrorPrivilegeNotHeld = 1314,
  kErrorInvalidWindowHandle = 1400,
  kErrorUnrecognizedVolume = 1005,
  kErrorBadfile = 1006,
  kErrorBadDb = 1009,
  kErrorRegistryCorrupt = 1015,
  kErrorRegistryIoFailed = 1016,
  kErrorNotRegistryFile = 1017,
  kErrorKeyDeleted = 1018,
  kErrorServiceDoesNotExist = 1060,
  kErrorNotFound = 1168,
  kErrorRequestAborted = 1235,
  kErrorResourceNameNotFound = 1814,
};

// Per-thread last error, like GetLastError / SetLastError.
uint32_t LastError();
void SetLastError(uint32_t code);

// The system's message text for an error code (English, like FormatMessage
// on an English system), used in exception and log texts.
std::string ErrorMessage(uint32_t code);

}  // namespace vlm::platform
