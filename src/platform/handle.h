// An open file or device, like a Win32 HANDLE from CreateFile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vlm::platform {

// Access rights and sharing modes (the Win32 values).
enum : uint32_t {
  kGenericRead = 0x80000000u,
  kGenericWrite = 0x40000000u,
  kFileShareRead = 1,
  kFileShareWrite = 2,
  kFileShareDelete = 4,
};

// Creation dispositions (the Win32 values).
enum class Disposition : uint32_t {
  CreateNew = 1,
  CreateAlways = 2,
  OpenExisting = 3,
  OpenAlways = 4,
  TruncateExisting = 5,
};

enum class SeekOrigin { Begin, Current, End };

class IHandle {
 public:
  virtual ~IHandle() = default;
  // Reads up to `size` bytes at the current position; `done` gets the count
  // (0 at the end of a file). False with the last error set on failure.
  virtual bool Read(void* buffer, uint32_t size, uint32_t& done) = 0;
  virtual bool Write(const void* buffer, uint32_t size, uint32_t& done) = 0;
  virtual bool Seek(int64_t distance, SeekOrigin origin, uint64_t* newPosition) = 0;
  virtual bool GetSize(uint64_t& size) = 0;
  virtual bool SetEndOfFile() = 0;
  virtual bool Flush() = 0;
  // Device control with Win32 codes and structure layouts (see ioctl.h).
  // Files answer kErrorInvalidFunction.
  virtual bool DeviceIoControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                               uint32_t outSize, uint32_t& returned) = 0;
};

using HandlePtr = std::unique_ptr<IHandle>;

}  // namespace vlm::platform
