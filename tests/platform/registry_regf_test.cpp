// Our regf writer: the empty hive is a sound hive for hivex and hivexsh.
#include <hivex.h>

#include "platform/sim/regf_writer.h"
#include "registry_support.h"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

// Reads a little-endian 32-bit word. Each byte is cast to uint8_t first, so a byte above 0x7F is
// not sign-extended. Example: bytes 00 10 00 00 give 0x1000.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

}  // namespace

// The empty hive is one 0x1000-byte base block followed by one 0x1000-byte bin, so 0x2000 bytes in
// all.
TEST(RegfWriter, BaseBlockAndBinAreConsistent) {
  auto dir = test::MakeTempDir("vlm-regf");
  auto file = dir / "EMPTY";
  sim::WriteEmptyHive(file, "NewStoreRoot");
  std::string b = test::ReadBytes(file);
  ASSERT_EQ(b.size(), 0x2000u);
  EXPECT_EQ(b.substr(0, 4), "regf");
  EXPECT_EQ(Le32(b, 0x04), Le32(b, 0x08)) << "sequence numbers differ: the hive would need recovery";
  uint32_t sum = 0;
  // The checksum is the XOR of the first 0x1FC bytes, read as 127 words, and it is stored at
  // 0x1FC.
  for (size_t i = 0; i < 0x1FC; i += 4) sum ^= Le32(b, i);
  EXPECT_EQ(Le32(b, 0x1FC), sum);
  EXPECT_EQ(Le32(b, 0x28), 0x1000u);  // size of the bins
  EXPECT_EQ(b.substr(0x1000, 4), "hbin");
  EXPECT_EQ(Le32(b, 0x1008), 0x1000u);
  // The root cell offset at 0x24 counts from the start of the bins at 0x1000. Adding 4 skips the
  // cell's size field to reach its "nk" signature.
  const uint32_t root = Le32(b, 0x24);
  EXPECT_EQ(b.substr(0x1000 + root + 4, 2), "nk");
  // The cells fill the bin exactly.
  size_t at = 0x1020;
  while (at < 0x2000) {
    auto size = static_cast<int32_t>(Le32(b, at));
    ASSERT_NE(size, 0);
    at += static_cast<size_t>(size < 0 ? -size : size);
  }
  EXPECT_EQ(at, 0x2000u);
  fs::remove_all(dir);
}

// hivex opens our hive for writing, adds two nested keys and a value, commits, and then reopens
// the file read-only to read them back.
TEST(RegfWriter, HivexWritesAndReadsBackAnEmptyHive) {
  auto dir = test::MakeTempDir("vlm-regf");
  auto file = dir / "HIVE";
  sim::WriteEmptyHive(file, "ROOT");

  hive_h* h = hivex_open(file.c_str(), HIVEX_OPEN_WRITE);
  ASSERT_NE(h, nullptr) << "hivex refused our hive";
  hive_node_h root = hivex_root(h);
  char* rootName = hivex_node_name(h, root);
  EXPECT_STREQ(rootName, "ROOT");
  free(rootName);
  hive_node_h child = hivex_node_add_child(h, root, "Vendor");
  ASSERT_NE(child, 0u) << "a new key needs the root's security cell";
  hive_node_h grand = hivex_node_add_child(h, child, "Product");
  ASSERT_NE(grand, 0u);
  auto value = platform::RegValue::String("Hello");
  // The value data is the UTF-16LE bytes from RegValue::String, so hivex_value_string must decode
  // them back to "Hello".
  hive_set_value sv{const_cast<char*>("Greeting"), hive_t_REG_SZ, value.bytes.size(),
                    reinterpret_cast<char*>(value.bytes.data())};
  ASSERT_EQ(hivex_node_set_value(h, grand, &sv, 0), 0);
  ASSERT_EQ(hivex_commit(h, nullptr, 0), 0);
  hivex_close(h);

  h = hivex_open(file.c_str(), 0);
  ASSERT_NE(h, nullptr);
  hive_node_h v = hivex_node_get_child(h, hivex_root(h), "Vendor");
  ASSERT_NE(v, 0u);
  hive_node_h p = hivex_node_get_child(h, v, "Product");
  ASSERT_NE(p, 0u);
  hive_value_h val = hivex_node_get_value(h, p, "Greeting");
  ASSERT_NE(val, 0u);
  char* text = hivex_value_string(h, val);
  EXPECT_STREQ(text, "Hello");
  free(text);
  hivex_close(h);

  int status = 0;
  std::string out = test::RunHivexsh(file, "cd Vendor\\Product\nlsval\n", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"Greeting\"=\"Hello\""), std::string::npos) << out;
  fs::remove_all(dir);
}

// An empty hive makes hivexsh print nothing for both ls and lsval.
TEST(RegfWriter, HivexshReadsTheEmptyHive) {
  auto dir = test::MakeTempDir("vlm-regf");
  auto file = dir / "HIVE";
  sim::WriteEmptyHive(file, "ROOT");
  int status = 0;
  std::string out = test::RunHivexsh(file, "ls\nlsval\n", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "an empty hive has no keys and no values";
  fs::remove_all(dir);
}

// A root name outside ASCII must come back unchanged through hivex.
TEST(RegfWriter, NonAsciiRootNameIsKept) {
  auto dir = test::MakeTempDir("vlm-regf");
  auto file = dir / "HIVE";
  sim::WriteEmptyHive(file, "根键");
  hive_h* h = hivex_open(file.c_str(), 0);
  ASSERT_NE(h, nullptr);
  char* name = hivex_node_name(h, hivex_root(h));
  EXPECT_STREQ(name, "根键");
  free(name);
  hivex_close(h);
  fs::remove_all(dir);
}
