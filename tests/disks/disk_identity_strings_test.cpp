/*
 * Tests ReadIdentityString, which reads a zero-terminated text at an offset inside a descriptor
 * buffer. As the cases show, an even-length run of hex digits that decodes to printable bytes is
 * replaced by the decoded text; any other text stands as given. With swap, each pair of characters
 * is exchanged after any decoding, and blanks at both ends are trimmed last. A non-printable or
 * high byte empties the result. Offset 0 or one past the buffer gives an empty string, and a
 * missing terminator stops reading at the buffer end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

#include "disks/identity_strings.h"

using vlm::disks::ReadIdentityString;

namespace {

// A buffer with 8 bytes before the text, as a descriptor places it.
std::vector<uint8_t> At8(const std::string& text) {
  // Filler after the zero would show in the result if the reader ran past the terminator.
  std::vector<uint8_t> b(8 + text.size() + 2, 0xEE);  // 0xEE after the terminator too
  std::copy(text.begin(), text.end(), b.begin() + 8);
  b[8 + text.size()] = 0;
  return b;
}

struct Case {
  const char* name;
  std::string raw;
  bool swap;
  const char* expected;
};

TEST(IdentityStrings, DecodesHexPairsOrTakesTheTextAsItStands) {
  // For the swap-then-trim case, " 1A2B3C" holds a blank and so is not hex; its pairs swap to "1
  // ", "2A", "3B", and the odd last "C" stays, giving "1 2A3BC" with no end blanks left to trim.
  const Case cases[] = {
      {"hex pairs", "4d7944697363", false, "MyDisc"},
      {"hex with upper-case letters", "4D7944697363", false, "MyDisc"},
      {"hex with zero padding", "00004142", false, "AB"},
      {"decoded blanks are trimmed", "2020414220", false, "AB"},
      {"non-hex character: as it stands", "Generic", false, "Generic"},
      {"blank inside digits: as it stands", "41 42", false, "41 42"},
      {"decodes to non-printable: as it stands", "0C7A1E2B93F4", false, "0C7A1E2B93F4"},
      {"odd digit count: as it stands", "414", false, "414"},
      {"blanks around", "   Flash Disk  ", false, "Flash Disk"},
      {"swapped pairs", "2S7Z", true, "S2Z7"},
      {"swap after hex decoding", "53325a37", true, "2S7Z"},
      {"odd length keeps the last", "ABC", true, "BAC"},
      {"swap, then trim", " 1A2B3C", true, "1 2A3BC"},
      {"non-printable makes it empty", std::string("Flash\x01Disk"), false, ""},
      {"high byte makes it empty", std::string("Disk\xE9"), false, ""},
      {"empty text", "", false, ""},
  };
  for (const auto& c : cases) {
    auto b = At8(c.raw);
    EXPECT_EQ(ReadIdentityString(b.data(), b.size(), 8, c.swap), c.expected) << c.name;
  }
}

TEST(IdentityStrings, OffsetZeroOrOutsideGivesEmpty) {
  auto b = At8("ABC");
  EXPECT_EQ(ReadIdentityString(b.data(), b.size(), 0, false), "");
  // An offset equal to the size lies outside the buffer.
  EXPECT_EQ(ReadIdentityString(b.data(), b.size(), static_cast<uint32_t>(b.size()), false), "");
  // No terminator before the end: read up to the end, never beyond.
  std::vector<uint8_t> open = {0, 'X', 'Y'};
  // Offset 1 starts at 'X', and the read stops at the end of the three-byte buffer.
  EXPECT_EQ(ReadIdentityString(open.data(), open.size(), 1, false), "XY");
}

}  // namespace
