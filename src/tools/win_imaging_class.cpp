/*
 * Reads a WIM file's image list straight from the file: a signature check, the header's image
 * count and the place of the XML block, then that UTF-16LE XML converted to UTF-8 and parsed with
 * pugixml into one TWimImageInfo per image number. LoadWimInfo resets all held state first, so
 * Get, ImageCount and Xml only describe the last file it was given. The readers below fail rather
 * than return partial data.
 */
#include "tools/win_imaging_class.h"

#include <pugixml.hpp>

#include <cstring>
#include <vector>

#include "platform/handle.h"
#include "platform/platform.h"
#include "platform/unicode.h"
#include "platform/winpath.h"
#include "tools/tool_text.h"

namespace vlm::tools {

namespace wp = platform::winpath;

namespace {

// The number of header bytes read, and the smallest file that IsWimFile and LoadWimInfo accept.
constexpr uint32_t kWimHeaderRead = 248;
// The fixed header ends here; the XML can never start inside it.
constexpr uint64_t kWimHeaderSize = 208;
// Far above any real image list; keeps a lying header from asking for
// gigabytes of memory.
constexpr uint64_t kMaxXmlBytes = 64ull << 20;
// Image numbers are kept in one byte.
constexpr uint32_t kMaxImages = 255;

// Reads `size` bytes at `offset` exactly.
bool ReadAt(platform::IHandle& h, uint64_t offset, void* buffer, uint32_t size) {
  if (!h.Seek(static_cast<int64_t>(offset), platform::SeekOrigin::Begin, nullptr)) return false;
  uint32_t total = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Read may return fewer bytes than asked, so it loops; a read of zero bytes means the file ended
  // early and counts as failure, which also keeps the loop from spinning.
  while (total < size) {
    uint32_t done = 0;
    if (!h.Read(bytes + total, size - total, done) || done == 0) return false;
    total += done;
  }
  return true;
}

// The first `size` bytes of a file that is at least `minimum` long.
bool ReadStart(std::string_view path, uint64_t minimum, uint8_t* buffer, uint32_t size) {
  auto h = platform::Current().files.CreateFile(path, platform::kGenericRead,
                                                platform::kFileShareRead | platform::kFileShareWrite,
                                                platform::Disposition::OpenExisting);
  uint64_t fileSize = 0;
  // The size check comes first, so a file shorter than minimum fails even when size bytes could be
  // read.
  if (!h || !h->GetSize(fileSize) || fileSize < minimum) return false;
  return ReadAt(*h, 0, buffer, size);
}

// Little-endian: the bytes 01 02 00 00 give 0x201 = 513.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

std::string Text(const pugi::xml_node& node) { return TrimText(node.child_value()); }

// Decimal digits only: any other character in the trimmed text gives 0, and so does a value that
// could overflow on the next digit, since v above (UINT64_MAX-9)/10 cannot take one more.
uint64_t Number(const pugi::xml_node& node) {
  std::string t = Text(node);
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Accepts only "0x" or "0X" followed by one to eight hex digits, so the value always fits in 32
// bits; for example, "0x1F" gives 31.
bool Hex(const std::string& text, uint32_t& value) {
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    value = value << 4 | d;
  }
  return true;
}

// Display names take precedence over plain ones. Without a WINDOWS element, the version, language
// and edition fields keep their defaults and NotClient is set.
void Fill(TWimImageInfo& info, const pugi::xml_node& image) {
  std::string name = Text(image.child("DISPLAYNAME"));
  if (name.empty()) name = Text(image.child("NAME"));
  if (name.empty()) name = "Image Index " + std::to_string(info.Index);
  info.Name = name;
  info.Description = Text(image.child("DISPLAYDESCRIPTION"));
  if (info.Description.empty()) info.Description = Text(image.child("DESCRIPTION"));
  info.TotalBytes = Number(image.child("TOTALBYTES"));
  info.HardLinkBytes = Number(image.child("HARDLINKBYTES"));
  info.DirCount = Number(image.child("DIRCOUNT"));
  info.FileCount = Number(image.child("FILECOUNT"));
  auto windows = image.child("WINDOWS");
  if (windows) {
    info.MajorVersion = static_cast<uint8_t>(Number(windows.child("VERSION").child("MAJOR")));
    info.MinorVersion = static_cast<uint8_t>(Number(windows.child("VERSION").child("MINOR")));
    std::string type = Text(windows.child("INSTALLATIONTYPE"));
    info.IsServer = wp::EqualsNoCase(type, "Server");
    // Unlike IsServer, this comparison is case sensitive, and an empty or absent INSTALLATIONTYPE
    // also counts as not client.
    info.NotClient = type != "Client";
    info.Is64Bit = Number(windows.child("ARCH")) > 0;
    info.DefaultLanguage = Text(windows.child("LANGUAGES").child("DEFAULT"));
    info.SystemRoot = Text(windows.child("SYSTEMROOT"));
    info.EditionId = Text(windows.child("EDITIONID"));
  } else {
    info.NotClient = true;
  }
  auto modified = image.child("LASTMODIFICATIONTIME");
  uint32_t high = 0, low = 0;
  // Both halves must parse as hex; for example, HIGHPART 0x01D9 and LOWPART 0x10 give
  // 0x000001D900000010. LastModified stays 0 when either half is missing or the local-time
  // conversion fails.
  if (modified && Hex(Text(modified.child("HIGHPART")), high) && Hex(Text(modified.child("LOWPART")), low)) {
    platform::FileTime utc = uint64_t(high) << 32 | low, local = 0;
    if (platform::Current().files.FileTimeToLocalFileTime(utc, local)) info.LastModified = local;
  }
}

}  // namespace

bool IsWimFile(std::string_view path) {
  uint8_t head[8];
  return ReadStart(path, kWimHeaderRead, head, sizeof head) && std::memcmp(head, "MSWIM\0\0\0", 8) == 0;
}

bool IsGhoFile(std::string_view path) {
  uint8_t head[2];
  return ReadStart(path, 512, head, sizeof head) && head[0] == 0xFE && head[1] == 0xEF;
}

TWinImagingClass::TWinImagingClass(std::string binDir) : WimgapiPath(binDir + "wimgapi.dll") {}

bool TWinImagingClass::Fail(std::string message) {
  LastError = std::move(message);
  return false;
}

// Looks the index up by its decimal text, so 0, negative numbers and numbers above the count
// return null.
PWimImageInfo TWinImagingClass::Get(int index) const {
  auto it = infos_.find(std::to_string(index));
  return it == infos_.end() ? nullptr : it->second.get();
}

bool TWinImagingClass::LoadWimInfo(std::string_view path) {
  infos_.clear();
  imageCount_ = 0;
  xml_.clear();
  LastError.clear();
  if (!IsWimFile(path)) return Fail("Not a WIM file: " + std::string(path));
  auto h = platform::Current().files.CreateFile(path, platform::kGenericRead,
                                                platform::kFileShareRead | platform::kFileShareWrite,
                                                platform::Disposition::OpenExisting);
  uint64_t fileSize = 0;
  uint8_t header[kWimHeaderRead];
  if (!h || !h->GetSize(fileSize) || fileSize < kWimHeaderRead || !ReadAt(*h, 0, header, sizeof header))
    return Fail("Cannot read the WIM header of " + std::string(path));
  // The little-endian header fields at offsets 44, 72 and 80 hold the image count, the XML size
  // (32 bits) and the XML offset (64 bits).
  uint32_t count = Le32(header + 44);
  uint64_t xmlSize = Le32(header + 72);
  uint64_t xmlOffset = Le64(header + 80);
  if (count > kMaxImages) return Fail("The WIM header names " + std::to_string(count) + " images");
  if (xmlSize == 0) return Fail("The WIM file has no image information");
  // An odd size could not hold whole UTF-16 units. The last test uses fileSize - xmlOffset, which
  // cannot underflow after the offset test, rather than a sum that could wrap.
  if (xmlSize % 2 != 0 || xmlSize > kMaxXmlBytes || xmlOffset < kWimHeaderSize || xmlOffset > fileSize ||
      xmlSize > fileSize - xmlOffset)
    return Fail("The WIM header points outside the file");
  // This is set before the XML is read, so a later failure still leaves ImageCount at the header's
  // count, with no infos.
  imageCount_ = count;

  std::vector<uint8_t> raw(static_cast<size_t>(xmlSize));
  if (!ReadAt(*h, xmlOffset, raw.data(), static_cast<uint32_t>(xmlSize)))
    return Fail("Cannot read the image information of " + std::string(path));
  // Each pair of bytes becomes one UTF-16LE unit; for example, 3C 00 gives '<'. A leading
  // byte-order mark is dropped before the UTF-8 conversion.
  std::u16string wide(raw.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  if (!wide.empty() && wide[0] == u'\xFEFF') wide.erase(0, 1);
  xml_ = platform::Utf16ToUtf8(wide);
  if (TrimText(xml_).empty()) return Fail("The WIM file has no image information");

  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml_.data(), xml_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Fail(std::string("The image information is not valid XML: ") + parsed.description());
  auto wim = doc.child("WIM");
  // Every number from 1 to count gets an entry, found by matching the IMAGE element's INDEX
  // attribute as trimmed text. When no element matches, the entry keeps only its Index and default
  // fields. A header count of 0 gives success with no entries.
  for (uint32_t i = 1; i <= count; ++i) {
    auto info = std::make_unique<TWimImageInfo>();
    info->Index = static_cast<uint8_t>(i);
    for (auto image : wim.children("IMAGE")) {
      if (TrimText(image.attribute("INDEX").value()) == std::to_string(i)) {
        Fill(*info, image);
        break;
      }
    }
    infos_[std::to_string(i)] = std::move(info);
  }
  return true;
}

}  // namespace vlm::tools
