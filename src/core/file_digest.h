// The sampled MD5 that guards the program's components: at most eight
// 64 KiB blocks spread over the file, so that verifying a multi-gigabyte
// image costs the same as verifying a small tool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlm::core {

inline constexpr uint64_t kDigestBlockSize = 65536;

// Offsets of the blocks read from a file of `size` bytes, in reading order.
std::vector<uint64_t> DigestSampleOffsets(uint64_t size);

// Reads up to `count` bytes at `offset` into `buffer`; returns the bytes
// read, or -1 when the read failed.
using DigestReader = std::function<int64_t(uint64_t offset, uint8_t* buffer, size_t count)>;

// The sampled digest as 32 upper-case hex digits; empty when a read fails.
std::string SampledDigest(uint64_t size, const DigestReader& read);

}  // namespace vlm::core
