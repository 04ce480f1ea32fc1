/*
 * Computes SHA-1 digests through OpenSSL's EVP interface: of raw bytes, of text after conversion
 * to the ANSI code page, and of files streamed block by block with an optional progress callback
 * that can cancel. File digests come back as upper-case hex from HexUpper, and every failure, a
 * thrown exception included, turns into an empty string rather than an error.
 */
#include "core/digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/platform.h"

namespace vlm::core {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns null when the context cannot be made or initialised, so each caller tests it before
// hashing.
MdCtx NewSha1() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return nullptr;
  return ctx;
}

bool Finish(EVP_MD_CTX* ctx, TSHA1Digest& out) {
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
}

// The size of the reads that fill a block.
constexpr uint32_t kHashPiece = 128u * 1024;

}  // namespace

TSHA1Digest BytesSHA1(std::span<const uint8_t> bytes) {
  TSHA1Digest out{};
  auto ctx = NewSha1();
  // On any failure the value-initialised array is returned unchanged.
  if (ctx && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1) Finish(ctx.get(), out);
  return out;
}

TSHA1Digest TextSHA1(std::string_view text) {
  std::string ansi = platform::Current().system.Utf8ToAnsi(text);
  return BytesSHA1(std::span(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size()));
}

std::string FileSHA1(std::string_view file, const TDigestProgress& progress, void* context) {
  try {
    auto& files = platform::Current().files;
    uint32_t attrs = files.GetFileAttributes(file);
    if (attrs == platform::kInvalidFileAttributes || (attrs & platform::kFileAttributeDirectory)) return {};
    auto h = files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead,
                              platform::Disposition::OpenExisting);
    if (!h) return {};
    uint64_t total = 0;
    if (!h->GetSize(total)) return {};
    auto ctx = NewSha1();
    if (!ctx) return {};

    // The whole file when it is smaller than a block. A block is read in
    // pieces and each piece is hashed as soon as it arrives, while it is
    // still in the processor's cache.
    const uint32_t blockSize = total < kFileSHA1Block ? static_cast<uint32_t>(total) : kFileSHA1Block;
    // An empty file gets a one-byte buffer so data() stays usable; blockSize 0 skips the inner
    // loop and the digest is that of no input.
    std::vector<uint8_t> buffer(blockSize ? blockSize : 1);
    uint64_t done = 0;
    for (;;) {
      uint32_t got = 0;
      while (got < blockSize) {
        uint32_t n = 0;
        if (!h->Read(buffer.data() + got, std::min(kHashPiece, blockSize - got), n)) return {};
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data() + got, n) != 1) return {};
        got += n;
      }
      // A read of nothing after earlier data means the file ended on a block boundary: an 8 MiB
      // file gives blocks of 4 and 4 MiB, then this empty pass stops without a third progress
      // call.
      if (got == 0 && done > 0) break;
      done += got;
      if (progress) {
        uint8_t cancel = 0;
        progress(context, cancel, done, total);
        if (cancel) return {};
      }
      // A short block marks the file's end, as with the last 2 MiB of a 10 MiB file.
      if (got < blockSize || got == 0) break;
    }
    TSHA1Digest digest{};
    if (!Finish(ctx.get(), digest)) return {};
    return HexUpper(digest);
  } catch (const std::exception&) {
    return {};
  }
}

std::string HexUpper(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace vlm::core
