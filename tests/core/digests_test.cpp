// SHA-1 of texts and files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/digests.h"
#include "platform/platform.h"
#include "data_test_support.h"
#include "support/run_tool.h"

namespace vlm::core {
namespace {

using test::UseCoreMachine;
using test::HostPathOf;
using test::PutHostFile;

// Renders a digest as upper-case hex so it compares directly with the expected strings and with
// the upper-cased sha1sum output.
std::string Hex(const TSHA1Digest& d) { return HexUpper(d); }

// SetUp makes sure the shared machine exists before any test, so the Windows paths under
// C:\Digests map to host files on it.
class DigestsTest : public ::testing::Test {
 protected:
  void SetUp() override { UseCoreMachine(); }
};

TEST_F(DigestsTest, KnownVectors) {
  struct Row {
    const char* text;
    const char* sha1;
  } rows[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {"The quick brown fox jumps over the lazy dog", "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12"},
  };
  // The streamed text labels a failing row in the output; the empty row checks the digest of zero
  // bytes.
  for (const auto& r : rows) EXPECT_EQ(Hex(TextSHA1(r.text)), r.sha1) << r.text;
}

TEST_F(DigestsTest, TextIsHashedInTheAnsiCodePage) {
  // SHA-1 of the CP936 bytes D6 D0 CE C4 B2 E2 CA D4 of "中文测试".
  EXPECT_EQ(Hex(TextSHA1("中文测试")), "7227EC3AD453C8E71E20018EB0E92E3BED481E5E");
  // Hashing the same eight bytes directly shows that TextSHA1 converts the text to the ANSI code
  // page before hashing rather than hashing its UTF-8 bytes.
  const uint8_t gbk[] = {0xD6, 0xD0, 0xCE, 0xC4, 0xB2, 0xE2, 0xCA, 0xD4};
  EXPECT_EQ(TextSHA1("中文测试"), BytesSHA1(gbk));
}

TEST_F(DigestsTest, HexUpper) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(HexUpper(bytes), "000FA0FF");
  // An empty span gives an empty string, not a fixed-width string of zero digits.
  EXPECT_EQ(HexUpper({}), "");
}

TEST_F(DigestsTest, NineMebibyteFileInThreeBlocksMatchesSha1sum) {
  // 9 MiB of seeded random bytes: the fixed seed makes runs repeatable, and the size is not a
  // multiple of the 4 MiB block seen in the callbacks, so a short last block is hashed.
  std::string bytes(9u << 20, '\0');
  std::mt19937 rng(1234);
  for (auto& c : bytes) c = static_cast<char>(rng());
  const std::string file = "C:\\Digests\\nine.bin";
  PutHostFile(HostPathOf(file), bytes);

  // The external sha1sum tool gives an independent reference; its output starts with 40 lower-case
  // hex digits, which are upper-cased to match FileSHA1's form.
  auto tool = test::RunTool({"sha1sum", HostPathOf(file).string()});
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  std::string expected = tool.output.substr(0, 40);
  for (auto& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  struct Call {
    void* context;
    uint64_t done, total;
  };
  std::vector<Call> calls;
  int marker = 0;
  // The callback records every progress call; the marker's address must come back unchanged as the
  // context of each one.
  std::string got = FileSHA1(
      file, [&](void* context, uint8_t&, uint64_t done, uint64_t total) { calls.push_back({context, done, total}); },
      &marker);
  EXPECT_EQ(got, expected);
  // 9 MiB in 4 MiB blocks is 4 + 4 + 1, so there are three calls, with done counting cumulatively
  // and total always the full size.
  ASSERT_EQ(calls.size(), 3u);
  const uint64_t mib = 1u << 20;
  EXPECT_EQ(calls[0].done, 4 * mib);
  EXPECT_EQ(calls[1].done, 8 * mib);
  EXPECT_EQ(calls[2].done, 9 * mib);
  for (const auto& c : calls) {
    EXPECT_EQ(c.total, 9 * mib);
    EXPECT_EQ(c.context, &marker);
  }
  EXPECT_EQ(FileSHA1(file), expected);  // no callback
}

TEST_F(DigestsTest, CancelFromTheCallbackGivesNoDigest) {
  const std::string file = "C:\\Digests\\cancel.bin";
  // 8 MiB + 1 byte would take three blocks; setting cancel on the first call must stop after that
  // one call and give an empty string rather than a partial digest.
  PutHostFile(HostPathOf(file), std::string((8u << 20) + 1, 'x'));
  int calls = 0;
  std::string got = FileSHA1(file, [&](void*, uint8_t& cancel, uint64_t, uint64_t) {
    ++calls;
    cancel = 1;
  });
  EXPECT_EQ(got, "");
  EXPECT_EQ(calls, 1);
}

TEST_F(DigestsTest, SmallEmptyAndMissingFiles) {
  PutHostFile(HostPathOf("C:\\Digests\\abc.txt"), "abc");
  PutHostFile(HostPathOf("C:\\Digests\\empty.txt"), "");
  EXPECT_EQ(FileSHA1("C:\\Digests\\abc.txt"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(FileSHA1("C:\\Digests\\empty.txt"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(FileSHA1("C:\\Digests\\missing.txt"), "");
  // A folder, like a missing file, gives an empty string, while the empty file still gets the
  // digest of zero bytes.
  EXPECT_EQ(FileSHA1("C:\\Digests"), "");  // a folder
}

TEST_F(DigestsTest, ExactBlockMultipleHasNoExtraCallback) {
  const std::string file = "C:\\Digests\\four.bin";
  PutHostFile(HostPathOf(file), std::string(4u << 20, 'z'));
  std::vector<uint64_t> done;
  std::string got = FileSHA1(file, [&](void*, uint8_t&, uint64_t d, uint64_t) { done.push_back(d); });
  auto tool = test::RunTool({"sha1sum", HostPathOf(file).string()});
  std::string expected = tool.output.substr(0, 40);
  for (auto& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(got, expected);
  // Exactly 4 MiB gives a single callback at 4 MiB, with no extra call for a zero-length final
  // block.
  EXPECT_EQ(done, (std::vector<uint64_t>{4u << 20}));
}

}  // namespace
}  // namespace vlm::core
