#include "kit_images.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vlm::kit {

namespace {

void Put16be(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void Put16le(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32le(std::string& s, uint32_t v) {
  Put16le(s, v & 0xFFFF);
  Put16le(s, v >> 16);
}

// Entropy-coded bits with the 0xFF stuffing JPEG asks for.
class BitWriter {
 public:
  void Put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<uint8_t>((byte_ << 1) | ((bits >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  std::string Finish() {
    while (filled_ != 0) Put(1, 1);  // pad with ones
    return out_;
  }

 private:
  void Flush() {
    out_ += static_cast<char>(byte_);
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  uint8_t byte_ = 0;
  int filled_ = 0;
};

int Category(int value) {
  int v = value < 0 ? -value : value, c = 0;
  while (v) {
    ++c;
    v >>= 1;
  }
  return c;
}

}  // namespace

// Every 8x8 block of a single-colour picture has only a DC coefficient, and
// after the first block of each component the DC difference is 0. So a DC
// table with category 0 plus the (at most three) categories of the first
// blocks, and an AC table holding only end-of-block, code the whole image.
std::string SolidJpeg(int width, int height, Rgb colour) {
  if (width <= 0 || height <= 0 || width % 8 || height % 8 || width > 65535 || height > 65535)
    throw std::invalid_argument("JPEG size must be positive multiples of 8");
  const double r = colour.r, g = colour.g, b = colour.b;
  const double levels[3] = {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
                            128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
  int dc[3];
  for (int i = 0; i < 3; ++i) dc[i] = 8 * (static_cast<int>(std::lround(levels[i])) - 128);

  // Canonical codes: category 0 -> "0" (1 bit), the others -> 100, 101, 110.
  std::vector<int> others;
  for (int v : dc)
    if (int c = Category(v); c != 0 && std::find(others.begin(), others.end(), c) == others.end()) others.push_back(c);
  std::sort(others.begin(), others.end());
  auto dcCode = [&](int category, uint32_t& code, int& length) {
    if (category == 0) {
      code = 0;
      length = 1;
      return;
    }
    auto at = std::find(others.begin(), others.end(), category) - others.begin();
    code = 4 + static_cast<uint32_t>(at);
    length = 3;
  };

  std::string j;
  j += "\xFF\xD8";
  j += "\xFF\xE0";
  Put16be(j, 16);
  j += std::string("JFIF\0", 5);
  j += "\x01\x01";
  j += '\0';
  Put16be(j, 1);
  Put16be(j, 1);
  j += std::string(2, '\0');
  // One quantisation table of ones.
  j += "\xFF\xDB";
  Put16be(j, 67);
  j += '\0';
  j += std::string(64, '\x01');
  // Frame: 8-bit samples, three components without subsampling, table 0.
  j += "\xFF\xC0";
  Put16be(j, 17);
  j += '\x08';
  Put16be(j, static_cast<unsigned>(height));
  Put16be(j, static_cast<unsigned>(width));
  j += '\x03';
  for (char id : {'\x01', '\x02', '\x03'}) {
    j += id;
    j += '\x11';
    j += '\0';
  }
  // Huffman tables.
  std::string bits(16, '\0');
  bits[0] = 1;
  bits[2] = static_cast<char>(others.size());
  j += "\xFF\xC4";
  Put16be(j, static_cast<unsigned>(2 + 1 + 16 + 1 + others.size()));
  j += '\x00';
  j += bits;
  j += '\0';
  for (int c : others) j += static_cast<char>(c);
  std::string acBits(16, '\0');
  acBits[0] = 1;
  j += "\xFF\xC4";
  Put16be(j, 2 + 1 + 16 + 1);
  j += '\x10';
  j += acBits;
  j += '\0';
  // Scan of all three components.
  j += "\xFF\xDA";
  Put16be(j, 12);
  j += '\x03';
  for (char id : {'\x01', '\x02', '\x03'}) {
    j += id;
    j += '\0';
  }
  j += '\0';
  j += '\x3F';
  j += '\0';

  BitWriter w;
  const long blocks = static_cast<long>(width / 8) * (height / 8);
  for (long blk = 0; blk < blocks; ++blk)
    for (int comp = 0; comp < 3; ++comp) {
      const int diff = blk == 0 ? dc[comp] : 0;
      const int category = Category(diff);
      uint32_t code;
      int length;
      dcCode(category, code, length);
      w.Put(code, length);
      if (category) {
        const int extra = diff > 0 ? diff : diff + (1 << category) - 1;
        w.Put(static_cast<uint32_t>(extra), category);
      }
      w.Put(0, 1);  // end of block
    }
  j += w.Finish();
  j += "\xFF\xD9";
  return j;
}

std::string SquareIcon(Rgb colour) {
  constexpr int kSide = 16;
  const uint32_t pixels = kSide * kSide * 4, mask = kSide * 4;
  const uint32_t imageSize = 40 + pixels + mask;
  std::string s;
  Put16le(s, 0);
  Put16le(s, 1);  // icon
  Put16le(s, 1);  // one image
  s += static_cast<char>(kSide);
  s += static_cast<char>(kSide);
  s += '\0';
  s += '\0';
  Put16le(s, 1);
  Put16le(s, 32);
  Put32le(s, imageSize);
  Put32le(s, 22);
  // BITMAPINFOHEADER: the height counts the colour and the mask rows.
  Put32le(s, 40);
  Put32le(s, kSide);
  Put32le(s, kSide * 2);
  Put16le(s, 1);
  Put16le(s, 32);
  Put32le(s, 0);
  Put32le(s, pixels + mask);
  Put32le(s, 0);
  Put32le(s, 0);
  Put32le(s, 0);
  Put32le(s, 0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool edge = x == 0 || y == 0 || x == kSide - 1 || y == kSide - 1;
      s += static_cast<char>(colour.b);
      s += static_cast<char>(colour.g);
      s += static_cast<char>(colour.r);
      s += static_cast<char>(edge ? 0 : 0xFF);
    }
  s += std::string(mask, '\0');
  return s;
}

std::string SdiFile(size_t size) {
  if (size < 4096) size = 4096;
  std::string s = "$SDI0001";
  s.resize(size, '\0');
  return s;
}

std::string DosMessageProgram(const std::string& message) {
  // mov ah,9 / mov dx,text / int 21h / ret; the text follows at 100h + 8.
  std::string s = "\xB4\x09\xBA";
  Put16le(s, 0x108);
  s += "\xCD\x21\xC3";
  s += message;
  s += "\r\n$";
  return s;
}

}  // namespace vlm::kit
