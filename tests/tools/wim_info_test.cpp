// Reading WIM files without a library: signatures, the header's image count
// and the per-image details of the UTF-16 XML, and hostile headers refused.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform/unicode.h"
#include "support/test_machine.h"
#include "tools/win_imaging_class.h"

using namespace vlm;
using tools::TWinImagingClass;

namespace {

class WimInfo : public ::testing::Test {
 protected:
  // The machine has to exist before any Write call, because Write resolves paths through
  // sim::Machine::Current().
  void SetUp() override { machine_ = std::make_unique<test::TestMachine>(); }
  std::unique_ptr<test::TestMachine> machine_;

  // Stores the bytes as they are under C:\name and returns the Windows-style path that the code
  // under test is given. A path that fails to map is recorded as a test failure.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = "C:\\" + name;
    auto host = sim::Machine::Current().MapPath(path);
    EXPECT_TRUE(host);
    // Binary mode keeps the embedded zero bytes and the UTF-16 byte pairs unchanged. The default
    // open mode truncates, so a reused name holds only the newest bytes.
    std::ofstream(*host, std::ios::binary) << bytes;
    return path;
  }
};

// Writes v little-endian, lowest byte first. For example, Put32(s, 8, 208) stores D0 00 00 00 at
// offsets 8 to 11. The string must already be long enough, because indexing does not grow it.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// The low 32 bits go at `at` and the high 32 bits at `at + 4`, which keeps the whole eight-byte
// value little-endian.
void Put64(std::string& s, size_t at, uint64_t v) {
  Put32(s, at, static_cast<uint32_t>(v));
  Put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

// A header of 208 bytes padded to 248, then the XML as UTF-16 with a BOM.
std::string MakeWim(uint32_t count, const std::string& xml) {
  // Zero-filled, so every header field that the test does not set reads as zero.
  std::string h(248, '\0');
  std::memcpy(h.data(), "MSWIM\0\0\0", 8);
  Put32(h, 8, 208);
  // The image count sits at offset 44. A test can pass a count larger than the number of IMAGE
  // elements in the XML to check which one is used.
  Put32(h, 44, count);
  // The BOM plus the text, written low byte first, so the byte size is twice the UTF-16 unit
  // count. For example, the XML "ab" gives 3 units and 6 bytes.
  std::u16string wide = u"\xFEFF" + platform::Utf8ToUtf16(xml);
  std::string bytes;
  for (char16_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  // The XML size goes at offset 72 and the XML offset at 80. The offset is 248, right after the
  // padded header, so 248 plus the size equals the file length.
  Put64(h, 72, bytes.size());
  Put64(h, 80, h.size());
  return h + bytes;
}

// Image 1 fills every field. Image 2 uses DISPLAYDESCRIPTION and a lowercase server type. Image 3
// has only a directory count. The top-level TOTALBYTES differs from image 1's, so the test can
// tell which one is read.
constexpr const char* kXml =
    "<WIM><TOTALBYTES>999</TOTALBYTES>"
    "<IMAGE INDEX=\"1\"><DIRCOUNT>12</DIRCOUNT><FILECOUNT>34</FILECOUNT><TOTALBYTES>5678</TOTALBYTES>"
    "<HARDLINKBYTES>90</HARDLINKBYTES>"
    "<LASTMODIFICATIONTIME><HIGHPART>0x01D9A1B2</HIGHPART><LOWPART>0x3C4D5E6F</LOWPART></LASTMODIFICATIONTIME>"
    "<WINDOWS><ARCH>9</ARCH><EDITIONID>Professional</EDITIONID><INSTALLATIONTYPE>Client</INSTALLATIONTYPE>"
    "<LANGUAGES><DEFAULT>en-US</DEFAULT></LANGUAGES><VERSION><MAJOR>10</MAJOR><MINOR>0</MINOR></VERSION>"
    "<SYSTEMROOT>WINDOWS</SYSTEMROOT></WINDOWS>"
    "<NAME>plain</NAME><DISPLAYNAME>  Shown name </DISPLAYNAME><DESCRIPTION> desc </DESCRIPTION></IMAGE>"
    "<IMAGE INDEX=\"2\"><NAME>Second</NAME><WINDOWS><ARCH>0</ARCH><INSTALLATIONTYPE>server</INSTALLATIONTYPE>"
    "</WINDOWS><DISPLAYDESCRIPTION>shown desc</DISPLAYDESCRIPTION><DESCRIPTION>other</DESCRIPTION></IMAGE>"
    "<IMAGE INDEX=\"3\"><DIRCOUNT>1</DIRCOUNT></IMAGE>"
    "</WIM>";

TEST_F(WimInfo, EveryFieldOfTheImageXml) {
  // The header claims 4 images while the XML describes 3, so image 4 exists only through the
  // header count.
  std::string wim = Write("full.wim", MakeWim(4, kXml));
  TWinImagingClass imaging;
  ASSERT_TRUE(imaging.LoadWimInfo(wim)) << imaging.LastError;
  EXPECT_EQ(imaging.ImageCount(), 4u);

  auto* one = imaging.Get(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Index, 1);
  // DISPLAYNAME is chosen over NAME, and surrounding spaces are trimmed. DESCRIPTION is trimmed
  // the same way.
  EXPECT_EQ(one->Name, "Shown name");
  EXPECT_EQ(one->Description, "desc");
  EXPECT_EQ(one->TotalBytes, 5678u);
  EXPECT_EQ(one->HardLinkBytes, 90u);
  EXPECT_EQ(one->DirCount, 12u);
  EXPECT_EQ(one->FileCount, 34u);
  EXPECT_EQ(one->MajorVersion, 10);
  EXPECT_EQ(one->MinorVersion, 0);
  EXPECT_TRUE(one->Is64Bit);
  EXPECT_FALSE(one->IsServer);
  EXPECT_FALSE(one->NotClient);
  EXPECT_EQ(one->DefaultLanguage, "en-US");
  EXPECT_EQ(one->SystemRoot, "WINDOWS");
  EXPECT_EQ(one->EditionId, "Professional");
  platform::FileTime local = 0;
  // The HIGHPART and LOWPART hex strings form one 64-bit file time. LastModified is expected to
  // hold that value converted to local time.
  ASSERT_TRUE(platform::Current().files.FileTimeToLocalFileTime(0x01D9A1B23C4D5E6Full, local));
  EXPECT_EQ(one->LastModified, local);

  auto* two = imaging.Get(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Name, "Second");
  // DISPLAYDESCRIPTION is chosen over DESCRIPTION, and the lowercase "server" installation type
  // still sets IsServer and NotClient.
  EXPECT_EQ(two->Description, "shown desc");
  EXPECT_TRUE(two->IsServer);
  EXPECT_TRUE(two->NotClient);
  EXPECT_FALSE(two->Is64Bit);

  auto* three = imaging.Get(3);  // no WINDOWS element, no name
  ASSERT_TRUE(three);
  // With no NAME, the name falls back to "Image Index" plus the index. NotClient is expected to be
  // true when no Client installation type is present.
  EXPECT_EQ(three->Name, "Image Index 3");
  EXPECT_TRUE(three->NotClient);
  EXPECT_EQ(three->DirCount, 1u);

  auto* four = imaging.Get(4);  // counted by the header, missing in the XML
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Index, 4);
  // An image known only from the header keeps its index, but its text fields are empty and its
  // numbers are zero.
  EXPECT_EQ(four->Name, "");
  EXPECT_EQ(four->TotalBytes, 0u);
  // Indexes are 1-based, so both 0 and any index past the header count give null.
  EXPECT_EQ(imaging.Get(5), nullptr);
  EXPECT_EQ(imaging.Get(0), nullptr);
}

TEST_F(WimInfo, HostileHeadersAreRefused) {
  // Each case patches a single header field of a valid file, so any refusal comes from that field
  // alone.
  std::string good = MakeWim(1, kXml);
  struct Case {
    const char* name;
    size_t at;
    uint64_t value;
    bool wide;
  } cases[] = {
      {"offset past the end", 80, 1ull << 40, true},
      {"offset inside the header", 80, 16, true},
      {"size past the end", 72, 0xFFFFFF00u, false},
      {"odd size", 72, 101, false},
      {"zero size", 72, 0, false},
      {"offset plus size wraps", 80, ~0ull - 10, true},
      {"absurd image count", 44, 0x7FFFFFFFu, false},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    // Wide cases overwrite all eight bytes of a 64-bit field. The others write only the low four
    // bytes at the given offset.
    if (c.wide) Put64(bad, c.at, c.value);
    else Put32(bad, c.at, static_cast<uint32_t>(c.value));
    std::string path = Write("bad.wim", bad);
    TWinImagingClass imaging;
    // A refused load must also leave an error text, and no image may be reachable afterwards.
    EXPECT_FALSE(imaging.LoadWimInfo(path)) << c.name;
    EXPECT_FALSE(imaging.LastError.empty()) << c.name;
    EXPECT_EQ(imaging.Get(1), nullptr) << c.name;
  }
  // Cut short: the XML the header points at is no longer all there.
  std::string path = Write("cut.wim", good.substr(0, good.size() - 10));
  TWinImagingClass imaging;
  // Dropping the last ten bytes leaves the header's offset plus size beyond the end of the file.
  EXPECT_FALSE(imaging.LoadWimInfo(path));
  // Not XML at all.
  std::string junk = MakeWim(1, "<WIM><IMAGE INDEX=\"1\">");
  // The same object is reused after a failed load. The unclosed IMAGE and WIM elements must make
  // this load fail too.
  EXPECT_FALSE(imaging.LoadWimInfo(Write("junk.wim", junk)));
}

TEST_F(WimInfo, SignatureTables) {
  // The length argument keeps the three zero bytes, which the plain C-string constructor would
  // stop at. The table needs 8 + 240 = 248 bytes for a WIM and 2 + 510 = 512 for a GHO. One byte
  // less is refused.
  std::string wimHead = std::string("MSWIM\0\0\0", 8);
  struct Case {
    const char* name;
    std::string bytes;
    bool wim, gho;
  } cases[] = {
      {"wim", wimHead + std::string(240, 'x'), true, false},
      {"wim too short", wimHead + std::string(239, 'x'), false, false},
      {"wim with a non-zero pad", std::string("MSWIM\0\0\1", 8) + std::string(240, 'x'), false, false},
      {"gho", std::string("\xFE\xEF", 2) + std::string(510, '\0'), false, true},
      {"gho too short", std::string("\xFE\xEF", 2) + std::string(509, '\0'), false, false},
      {"gho reversed", std::string("\xEF\xFE", 2) + std::string(510, '\0'), false, false},
      {"empty", "", false, false},
  };
  // Both checks run on the same bytes, so each signature must also not be taken for the other.
  for (const auto& c : cases) {
    std::string path = Write("sig.bin", c.bytes);
    EXPECT_EQ(tools::IsWimFile(path), c.wim) << c.name;
    EXPECT_EQ(tools::IsGhoFile(path), c.gho) << c.name;
  }
  // A missing file simply gives false. It is not treated as an error.
  EXPECT_FALSE(tools::IsWimFile("C:\\missing.wim"));
  EXPECT_FALSE(tools::IsGhoFile("C:\\missing.gho"));
}

}  // namespace
