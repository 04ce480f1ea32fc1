// SHA-1 of texts and files.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vlm::core {

using TSHA1Digest = std::array<uint8_t, 20>;

// The read block of FileSHA1.
inline constexpr uint32_t kFileSHA1Block = 4u * 1024 * 1024;

// SHA-1 of the text (UTF-8 in the program) converted to the machine's ANSI
// code page.
TSHA1Digest TextSHA1(std::string_view text);
// SHA-1 of raw bytes.
TSHA1Digest BytesSHA1(std::span<const uint8_t> bytes);

// Called after each block: the caller's context, a cancel byte the callback
// sets to non-zero to stop, the bytes done and the file's size.
using TDigestProgress = std::function<void(void* context, uint8_t& cancel, uint64_t done, uint64_t total)>;

// Upper-case hexadecimal SHA-1 (40 characters) of a file, read in blocks of
// 4 MiB. Empty when the file is missing or unreadable or when the callback
// cancels.
std::string FileSHA1(std::string_view file, const TDigestProgress& progress = {}, void* context = nullptr);

// Two upper-case hexadecimal digits per byte.
std::string HexUpper(std::span<const uint8_t> bytes);

}  // namespace vlm::core
