/* The functions "wimgapi.dll" exports, with the system imaging library's
 * names and meanings: handles, Boolean results and a per-thread error code.
 * Strings are UTF-8 Windows paths. WIMGetLastError gives the code of the
 * calling thread's last failure inside the library. */
#ifndef VLM_TOOLS_WIMGAPI_API_H
#define VLM_TOOLS_WIMGAPI_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* WimHandle;
typedef uint32_t (*WimMessageCallback)(uint32_t message, uintptr_t wParam, intptr_t lParam, void* userData);

enum {
  WIM_GENERIC_READ = 0x80000000u,
  WIM_GENERIC_WRITE = 0x40000000u,
  WIM_GENERIC_MOUNT = 0x20000000u,

  WIM_CREATE_NEW = 1,
  WIM_CREATE_ALWAYS = 2,
  WIM_OPEN_EXISTING = 3,
  WIM_OPEN_ALWAYS = 4,

  WIM_COMPRESS_NONE = 0,
  WIM_COMPRESS_XPRESS = 1,
  WIM_COMPRESS_LZX = 2,
  WIM_COMPRESS_LZMS = 3,

  WIM_CREATED_NEW = 0,
  WIM_OPENED_EXISTING = 1,

  WIM_FLAG_ALLOW_LZMS = 0x00000008u,

  /* messages: WIM_MSG + n; wParam/lParam as noted */
  WIM_MSG = 0x9476,
  WIM_MSG_TEXT = WIM_MSG + 1,     /* wParam: const char* text */
  WIM_MSG_PROGRESS = WIM_MSG + 2, /* wParam: percent, lParam: milliseconds left */
  WIM_MSG_PROCESS = WIM_MSG + 3,  /* wParam: const char* file, lParam: int32_t* (0 skips it) */
  WIM_MSG_ERROR = WIM_MSG + 9,    /* wParam: const char* file, lParam: error code */
  WIM_MSG_RETRY = WIM_MSG + 11,
  WIM_MSG_INFO = WIM_MSG + 13,
  WIM_MSG_WARNING = WIM_MSG + 14,
  WIM_MSG_FILEINFO = WIM_MSG + 17,

  WIM_MSG_SUCCESS = 0,
  WIM_MSG_ABORT_IMAGE = 0xFFFFFFFFu,
  WIM_INVALID_CALLBACK_VALUE = 0xFFFFFFFFu
};

#define WIMGAPI_CREATE_FILE "WIMCreateFile"
#define WIMGAPI_CLOSE_HANDLE "WIMCloseHandle"
#define WIMGAPI_SET_TEMPORARY_PATH "WIMSetTemporaryPath"
#define WIMGAPI_GET_IMAGE_COUNT "WIMGetImageCount"
#define WIMGAPI_GET_IMAGE_INFORMATION "WIMGetImageInformation"
#define WIMGAPI_REGISTER_MESSAGE_CALLBACK "WIMRegisterMessageCallback"
#define WIMGAPI_UNREGISTER_MESSAGE_CALLBACK "WIMUnregisterMessageCallback"
#define WIMGAPI_MOUNT_IMAGE "WIMMountImage"
#define WIMGAPI_UNMOUNT_IMAGE "WIMUnmountImage"
#define WIMGAPI_GET_LAST_ERROR "WIMGetLastError"

/* Opens or creates a WIM file; null on failure. */
typedef WimHandle (*WIMCreateFileFn)(const char* path, uint32_t access, uint32_t disposition, uint32_t flags,
                                     uint32_t compression, uint32_t* creationResult);
typedef int32_t (*WIMCloseHandleFn)(WimHandle handle);
typedef int32_t (*WIMSetTemporaryPathFn)(WimHandle handle, const char* path);
typedef uint32_t (*WIMGetImageCountFn)(WimHandle handle);
/* The image XML (UTF-8) into `buffer` of `*size` bytes; with a small buffer
 * false, error 122 and the size needed in `*size`. */
typedef int32_t (*WIMGetImageInformationFn)(WimHandle handle, char* buffer, uint32_t* size);
/* The callback's index, or WIM_INVALID_CALLBACK_VALUE. A null handle
 * registers for every file. */
typedef uint32_t (*WIMRegisterMessageCallbackFn)(WimHandle handle, WimMessageCallback callback, void* userData);
typedef int32_t (*WIMUnregisterMessageCallbackFn)(WimHandle handle, WimMessageCallback callback);
typedef int32_t (*WIMMountImageFn)(const char* mountPath, const char* wimFile, uint32_t index, const char* tempPath);
typedef int32_t (*WIMUnmountImageFn)(const char* mountPath, const char* wimFile, uint32_t index, int32_t commit);
typedef uint32_t (*WIMGetLastErrorFn)(void);

#ifdef __cplusplus
}
#endif

#endif
