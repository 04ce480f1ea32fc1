/*
 * Chooses up to eight 64 KiB sample offsets for a file size and feeds the bytes that the caller's
 * reader returns at those offsets into one MD5, giving 32 upper-case hex digits.
 */
#include "core/file_digest.h"

#include <openssl/evp.h>

#include <memory>

namespace vlm::core {

std::vector<uint64_t> DigestSampleOffsets(uint64_t size) {
  uint64_t blocks = 8;
  // A file of 204800 bytes takes 3 blocks, stride (204800 - 196608) / 2 = 4096, and offsets 0,
  // 69632 and 139264, the last block ending at byte 204800.
  if (size <= kDigestBlockSize)
    blocks = 1;
  else if (size < 8 * kDigestBlockSize)
    blocks = size / kDigestBlockSize;
  // The stride spreads the blocks so that the last one ends at the end of
  // the file (for files above one block).
  const uint64_t stride = blocks == 1 ? 0 : (size - kDigestBlockSize * blocks) / (blocks - 1);
  std::vector<uint64_t> offsets;
  offsets.reserve(blocks);
  for (uint64_t i = 0; i < blocks; ++i) offsets.push_back(i * (kDigestBlockSize + stride));
  return offsets;
}

std::string SampledDigest(uint64_t size, const DigestReader& read) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<uint8_t> buffer(kDigestBlockSize);
  for (uint64_t offset : DigestSampleOffsets(size)) {
    int64_t got = read(offset, buffer.data(), buffer.size());
    if (got < 0) return {};
    // Only the bytes the reader returned are hashed, so a file shorter than one block adds just
    // its own length.
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) return {};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < mdLen; ++i) {
    text += kHex[md[i] >> 4];
    text += kHex[md[i] & 15];
  }
  return text;
}

}  // namespace vlm::core
