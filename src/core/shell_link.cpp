/*
 * Builds and parses shell link (.lnk) bytes: a fixed header, an optional target ID list, a
 * LinkInfo block, counted strings and extra data blocks. Writer appends little-endian values to a
 * byte vector, and PatchU32 fills in a size once it is known. Reader reads little-endian values
 * with bounds checks that throw. EncodeShellLink writes only a local-path target, with no ID list
 * and no extra blocks. DecodeShellLink also reads network links and the environment block.
 * SaveShellLink and LoadShellLink move the bytes through the platform file service and turn
 * exceptions into last-error codes.
 */
#include "core/shell_link.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vlm::core {

namespace {

// In the LinkInfo flags, the first bit means a VolumeID and local base path are present, and the
// second a network link.
constexpr uint32_t kLinkInfoVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kLinkInfoCommonNetworkRelativeLink = 0x2;
constexpr uint32_t kEnvironmentBlockSignature = 0xA0000001;
// 0x314 is 788 bytes: an 8-byte block header, 260 bytes of ANSI target and 520 bytes (260 UTF-16
// units) of wide target.
constexpr uint32_t kEnvironmentBlockSize = 0x314;

std::u16string ToUtf16(std::string_view s) { return platform::Utf8ToUtf16(s); }

std::string ToUtf8(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

class Writer {
 public:
  Writer() { bytes_.reserve(1024); }
  // The low byte comes first: U16(0x1234) appends 0x34 and then 0x12.
  void U16(uint32_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Raw(const void* p, size_t n) {
    if (n == 0) return;
    size_t at = bytes_.size();
    bytes_.resize(at + n);
    std::memcpy(bytes_.data() + at, p, n);
  }
  // Appends the bytes plus one zero, so an empty string takes one byte.
  void Ansi(const std::string& s) {  // with terminator
    Raw(s.data(), s.size());
    bytes_.push_back(0);
  }
  void Utf16(const std::u16string& s, bool terminate) {
    for (char16_t c : s) U16(c);
    if (terminate) U16(0);
  }
  // Overwrites four bytes already written, for a size known only after the data that follows; at
  // must lie within the vector.
  void PatchU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  size_t Size() const { return bytes_.size(); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  // Written as n <= size - at so that a large at plus n cannot overflow; at == size with n == 0 is
  // in range.
  bool Has(size_t at, size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Because of the comma operator, Need throws before any byte is read.
  uint32_t U16(size_t at) const { return Need(at, 2), b_[at] | (b_[at + 1] << 8); }
  uint32_t U32(size_t at) const {
    Need(at, 4);
    return b_[at] | (b_[at + 1] << 8) | (b_[at + 2] << 16) | (static_cast<uint32_t>(b_[at + 3]) << 24);
  }
  uint64_t U64(size_t at) const { return U32(at) | (static_cast<uint64_t>(U32(at + 4)) << 32); }
  // A zero-terminated ANSI string within [at, limit).
  std::string Ansi(size_t at, size_t limit) const {
    std::string s;
    // Needs at least one byte at at, then reads up to the first zero. limit is clamped to the
    // data, and a string that reaches it without a zero throws.
    Need(at, 1);
    limit = std::min(limit, b_.size());
    while (at < limit && b_[at] != 0) s += static_cast<char>(b_[at++]);
    if (at >= limit) throw std::runtime_error("unterminated string");
    return s;
  }
  std::u16string Utf16(size_t at, size_t limit) const {
    std::u16string s;
    limit = std::min(limit, b_.size());
    for (;; at += 2) {
      // Each unit is two bytes; reaching limit before a zero unit throws rather than reading past
      // the block.
      if (at + 2 > limit) throw std::runtime_error("unterminated string");
      char16_t c = static_cast<char16_t>(U16(at));
      if (c == 0) return s;
      s += c;
    }
  }
  // Reads exactly count units with no terminator; a zero count gives an empty text.
  std::u16string Utf16Counted(size_t at, size_t count) const {
    Need(at, count * 2);
    std::u16string s;
    for (size_t i = 0; i < count; ++i) s += static_cast<char16_t>(U16(at + 2 * i));
    return s;
  }
  std::string Bytes(size_t at, size_t count) const {
    Need(at, count);
    return std::string(reinterpret_cast<const char*>(b_.data() + at), count);
  }

 private:
  void Need(size_t at, size_t n) const {
    if (!Has(at, n)) throw std::runtime_error("the data ends early");
  }
  const std::vector<uint8_t>& b_;
};

bool SameText(std::string_view a, std::string_view b) { return platform::winpath::EqualsNoCase(a, b); }

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t cut = path.find('\\');
    std::string_view part = path.substr(0, cut);
    // Empty parts from doubled or trailing separators are dropped: "C:\\x\" gives C: and x.
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

// The target relative to the link's folder (".\a.exe", "..\x\a.exe"); empty
// when they are on different drives.
std::string RelativePath(std::string_view target, std::string_view folder) {
  // Target "C:\x\a.exe" with folder "C:\x" gives common 2 and ".\a.exe". "C:\y\a.exe" from "C:\x"
  // gives common 1 and "..\y\a.exe". The bound common + 1 < t.size() keeps the file name itself
  // out of the common prefix.
  auto t = Components(target), f = Components(folder);
  if (t.empty() || f.empty() || !SameText(t[0], f[0])) return {};
  size_t common = 0;
  while (common < f.size() && common + 1 < t.size() && SameText(t[common], f[common])) ++common;
  std::string rel;
  if (common == f.size()) rel = ".\\";
  for (size_t i = common; i < f.size(); ++i) rel += "..\\";
  for (size_t i = common; i < t.size(); ++i) {
    rel += t[i];
    if (i + 1 < t.size()) rel += '\\';
  }
  return rel;
}

bool IsLocalPath(std::string_view p) {
  // OR with 0x20 folds an upper-case ASCII letter to lower case, so "C:\" and "c:\" both pass; UNC
  // paths fail.
  return p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && p[2] == '\\';
}

void CountedString(Writer& w, const std::string& s) {
  std::u16string u = ToUtf16(s);
  // The count is stored as a 16-bit number of UTF-16 units, so a longer text cannot be stored.
  if (u.size() > 0xFFFF) throw std::invalid_argument("a text of the link is longer than 65535 characters");
  w.U16(static_cast<uint32_t>(u.size()));
  w.Utf16(u, false);
}

}  // namespace

std::vector<uint8_t> EncodeShellLink(const TShellLink& link, std::string_view linkFolder) {
  // Only a drive-letter path can be described by the VolumeID and local base path written below.
  if (!IsLocalPath(link.target)) throw std::invalid_argument("the target is not a local path: " + link.target);
  auto& system = platform::Current().system;
  std::string relative = link.relativePath;
  // An explicit relativePath wins. Otherwise one is derived from the link's folder, and it stays
  // empty when the two are on different drives.
  if (relative.empty() && !linkFolder.empty()) relative = RelativePath(link.target, linkFolder);

  // LinkInfo and Unicode are always set. Each string flag is set only when its text is non-empty,
  // and the same flags later decide which counted strings are written.
  uint32_t flags = kLinkHasLinkInfo | kLinkIsUnicode;
  if (!link.description.empty()) flags |= kLinkHasName;
  if (!relative.empty()) flags |= kLinkHasRelativePath;
  if (!link.workingFolder.empty()) flags |= kLinkHasWorkingDir;
  if (!link.arguments.empty()) flags |= kLinkHasArguments;
  if (!link.iconFile.empty()) flags |= kLinkHasIconLocation;

  Writer w;
  // ShellLinkHeader
  w.U32(kShellLinkHeaderSize);
  w.Raw(kShellLinkClsid, sizeof kShellLinkClsid);
  w.U32(flags);
  w.U32(link.fileAttributes);
  w.U64(link.creationTime);
  w.U64(link.accessTime);
  w.U64(link.writeTime);
  w.U32(link.fileSize);
  // The signed icon index is stored as its 32-bit two's-complement pattern, and DecodeShellLink
  // casts it back.
  w.U32(static_cast<uint32_t>(link.iconIndex));
  w.U32(link.showCommand);
  w.U16(0);  // hot key
  w.U16(0);  // reserved
  // These two zero 32-bit fields complete the fixed-size header.
  w.U32(0);
  w.U32(0);

  // LinkInfo: the volume and the local base path. The Unicode copy of the
  // path is added only when the ANSI code page cannot hold it.
  std::string ansiPath = system.Utf8ToAnsi(link.target);
  // A round trip through the ANSI code page reveals characters it lacks; only then are the Unicode
  // offsets and copies written.
  bool needUnicode = system.AnsiToUtf8(ansiPath) != link.target;
  std::string ansiLabel = system.Utf8ToAnsi(link.volumeLabel);
  // The LinkInfo header holds seven 32-bit fields (0x1C); the two Unicode offsets make it 0x24.
  uint32_t headerSize = needUnicode ? 0x24 : 0x1C;
  uint32_t volumeIdSize = 0x10 + static_cast<uint32_t>(ansiLabel.size()) + 1;
  uint32_t basePathOffset = headerSize + volumeIdSize;
  // Without Unicode, target "C:\a.exe" and an empty label give a VolumeID of 0x11, the base path
  // at 0x2D, the suffix at 0x36 and a patched LinkInfo size of 0x37.
  uint32_t suffixOffset = basePathOffset + static_cast<uint32_t>(ansiPath.size()) + 1;
  // The Unicode base path follows the one-byte empty ANSI suffix. Its suffix follows the base
  // path's units plus their terminator.
  uint32_t basePathUnicodeOffset = suffixOffset + 1;
  std::u16string widePath = ToUtf16(link.target);
  uint32_t suffixUnicodeOffset = basePathUnicodeOffset + static_cast<uint32_t>(widePath.size() + 1) * 2;

  // Records where LinkInfo starts, so its size can be patched once the block is complete.
  size_t infoStart = w.Size();
  w.U32(0);  // LinkInfoSize, patched below
  w.U32(headerSize);
  w.U32(kLinkInfoVolumeIdAndLocalBasePath);
  w.U32(headerSize);  // VolumeIDOffset
  w.U32(basePathOffset);
  w.U32(0);  // CommonNetworkRelativeLinkOffset
  w.U32(suffixOffset);
  if (needUnicode) {
    w.U32(basePathUnicodeOffset);
    w.U32(suffixUnicodeOffset);
  }
  // VolumeID
  w.U32(volumeIdSize);
  w.U32(link.driveType);
  w.U32(link.driveSerial);
  // The label starts right after the VolumeID's four 32-bit fields, which selects the ANSI label
  // form.
  w.U32(0x10);  // VolumeLabelOffset
  w.Ansi(ansiLabel);
  w.Ansi(ansiPath);  // LocalBasePath
  w.Ansi("");        // CommonPathSuffix
  if (needUnicode) {
    w.Utf16(widePath, true);
    w.Utf16(u"", true);
  }
  w.PatchU32(infoStart, static_cast<uint32_t>(w.Size() - infoStart));

  // StringData, in the format's order.
  if (flags & kLinkHasName) CountedString(w, link.description);
  if (flags & kLinkHasRelativePath) CountedString(w, relative);
  if (flags & kLinkHasWorkingDir) CountedString(w, link.workingFolder);
  if (flags & kLinkHasArguments) CountedString(w, link.arguments);
  if (flags & kLinkHasIconLocation) CountedString(w, link.iconFile);

  // A zero 32-bit size ends the extra data section; no extra blocks are written.
  w.U32(0);  // terminal block
  return std::move(w.Bytes());
}

std::optional<TShellLink> DecodeShellLink(const std::vector<uint8_t>& bytes, std::string* error) {
  try {
    auto& system = platform::Current().system;
    Reader r(bytes);
    // Both the header size and the class ID must match before any field is used.
    if (!r.Has(0, kShellLinkHeaderSize) || r.U32(0) != kShellLinkHeaderSize)
      throw std::runtime_error("no shell link header");
    if (std::memcmp(bytes.data() + 4, kShellLinkClsid, sizeof kShellLinkClsid) != 0)
      throw std::runtime_error("not the shell link class");
    TShellLink link;
    // Fixed header offsets: flags at 0x14, then attributes, three 64-bit times, size, icon index
    // and show command up to 0x3C.
    link.linkFlags = r.U32(0x14);
    link.fileAttributes = r.U32(0x18);
    link.creationTime = r.U64(0x1C);
    link.accessTime = r.U64(0x24);
    link.writeTime = r.U64(0x2C);
    link.fileSize = r.U32(0x34);
    link.iconIndex = static_cast<int32_t>(r.U32(0x38));
    link.showCommand = r.U32(0x3C);
    const uint32_t flags = link.linkFlags;
    size_t pos = kShellLinkHeaderSize;

    // The ID list is skipped: a 16-bit size followed by that many bytes, whose content is not
    // read.
    if (flags & kLinkHasTargetIdList) pos += 2 + r.U16(pos);

    if (flags & kLinkHasLinkInfo) {
      const size_t info = pos;
      const uint32_t size = r.U32(info);
      const size_t end = info + size;
      // The block must hold at least the 0x1C-byte header and lie within the data; every string
      // read from it is then bounded by end.
      if (size < 0x1C || !r.Has(info, size)) throw std::runtime_error("LinkInfo out of bounds");
      const uint32_t headerSize = r.U32(info + 4);
      const uint32_t infoFlags = r.U32(info + 8);
      // A header of 0x24 or more carries the two Unicode offsets at +28 and +32.
      const bool unicode = headerSize >= 0x24;
      std::string suffix;
      // A zero offset means no suffix. A Unicode suffix, when present, replaces the ANSI one.
      if (uint32_t off = r.U32(info + 24); off) suffix = system.AnsiToUtf8(r.Ansi(info + off, end));
      if (unicode) {
        if (uint32_t off = r.U32(info + 32); off) suffix = ToUtf8(r.Utf16(info + off, end));
      }
      std::string base;
      if (infoFlags & kLinkInfoVolumeIdAndLocalBasePath) {
        const size_t vol = info + r.U32(info + 12);
        const uint32_t volSize = r.U32(vol);
        if (volSize < 0x10 || !r.Has(vol, volSize)) throw std::runtime_error("VolumeID out of bounds");
        link.driveType = r.U32(vol + 4);
        link.driveSerial = r.U32(vol + 8);
        const uint32_t labelOffset = r.U32(vol + 12);
        // A label offset of 0x14 marks the Unicode label form, whose actual offset sits at +16 of
        // the VolumeID.
        if (labelOffset == 0x14)
          link.volumeLabel = ToUtf8(r.Utf16(vol + r.U32(vol + 16), vol + volSize));
        else
          link.volumeLabel = system.AnsiToUtf8(r.Ansi(vol + labelOffset, vol + volSize));
        // The ANSI base path is read first, then replaced by the Unicode one when the header has
        // it and its offset is non-zero.
        base = system.AnsiToUtf8(r.Ansi(info + r.U32(info + 16), end));
        if (unicode) {
          if (uint32_t off = r.U32(info + 28); off) base = ToUtf8(r.Utf16(info + off, end));
        }
      } else if (infoFlags & kLinkInfoCommonNetworkRelativeLink) {
        const size_t net = info + r.U32(info + 20);
        const uint32_t netSize = r.U32(net);
        if (netSize < 0x14 || !r.Has(net, netSize)) throw std::runtime_error("network link out of bounds");
        const uint32_t netNameOffset = r.U32(net + 8);
        base = system.AnsiToUtf8(r.Ansi(net + netNameOffset, net + netSize));
        // A net name offset above 0x14 means the block carries a Unicode net name offset at +20.
        if (netNameOffset > 0x14) {
          if (uint32_t off = r.U32(net + 20); off) base = ToUtf8(r.Utf16(net + off, net + netSize));
        }
      }
      link.target = base;
      if (!suffix.empty()) {
        // Joins base and suffix with one separator: "\\srv\share" and "a.exe" give
        // "\\srv\share\a.exe", while "C:\" and "a.exe" give "C:\a.exe".
        if (!link.target.empty() && link.target.back() != '\\') link.target += '\\';
        link.target += suffix;
      }
      // Reading continues after the declared size, so any part of LinkInfo not read here is
      // skipped.
      pos = end;
    }

    auto counted = [&](std::string& out) {
      // count is in characters: a Unicode link advances 2 * count bytes, an ANSI link count bytes.
      const uint32_t count = r.U16(pos);
      pos += 2;
      if (flags & kLinkIsUnicode) {
        out = ToUtf8(r.Utf16Counted(pos, count));
        pos += 2 * static_cast<size_t>(count);
      } else {
        out = system.AnsiToUtf8(r.Bytes(pos, count));
        pos += count;
      }
    };
    if (flags & kLinkHasName) counted(link.description);
    if (flags & kLinkHasRelativePath) counted(link.relativePath);
    if (flags & kLinkHasWorkingDir) counted(link.workingFolder);
    if (flags & kLinkHasArguments) counted(link.arguments);
    if (flags & kLinkHasIconLocation) counted(link.iconFile);

    // Extra data blocks until the terminal block (or the end of the data).
    while (r.Has(pos, 4)) {
      const uint32_t size = r.U32(pos);
      // A size below 4, normally the zero terminal block, ends the scan.
      if (size < 4) break;
      if (size < 8 || !r.Has(pos, size)) throw std::runtime_error("extra data block out of bounds");
      // Only the environment-variable block is read; other blocks are stepped over by their size.
      if (r.U32(pos + 4) == kEnvironmentBlockSignature && size >= kEnvironmentBlockSize) {
        std::string wide = ToUtf8(r.Utf16(pos + 8 + 260, pos + 8 + 260 + 520));
        // The wide target at +268 is preferred. When it is empty, the ANSI target in the first 260
        // bytes is used.
        link.envTarget = wide.empty() ? system.AnsiToUtf8(r.Ansi(pos + 8, pos + 8 + 260)) : wide;
      }
      pos += size;
    }
    return link;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    // Any decoding failure, including bounds errors thrown by Reader, gives nullopt with
    // ErrorInvalidData, and its message goes into error when that is given.
    platform::SetLastError(platform::kErrorInvalidData);
    return std::nullopt;
  }
}

bool SaveShellLink(std::string_view file, const TShellLink& link) {
  try {
    auto& files = platform::Current().files;
    std::string full = files.GetFullPathName(file);
    size_t cut = full.find_last_of('\\');
    // The folder is everything before the last separator of the full path; it serves only to
    // derive the relative path.
    std::string folder = cut == std::string::npos ? std::string() : full.substr(0, cut);
    std::vector<uint8_t> bytes = EncodeShellLink(link, folder);
    auto h = files.CreateFile(full, platform::kGenericWrite, 0, platform::Disposition::CreateAlways);
    if (!h) return false;
    uint32_t done = 0;
    // A short write counts as failure.
    if (!h->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), done) || done != bytes.size()) return false;
    // Truncates the file at the end of what was written.
    return h->SetEndOfFile();
  } catch (const std::invalid_argument&) {
    // invalid_argument comes from EncodeShellLink (a non-local target or a text over 65535 units)
    // and maps to ErrorInvalidParameter; any other exception maps to ErrorInvalidFunction.
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  } catch (const std::exception&) {
    platform::SetLastError(platform::kErrorInvalidFunction);
    return false;
  }
}

std::optional<TShellLink> LoadShellLink(std::string_view file) {
  try {
    auto& files = platform::Current().files;
    auto h = files.CreateFile(file, platform::kGenericRead, platform::kFileShareRead, platform::Disposition::OpenExisting);
    if (!h) return std::nullopt;
    uint64_t size = 0;
    if (!h->GetSize(size)) return std::nullopt;
    // 1u << 24 is 16 MiB; a larger file is refused before any buffer is allocated.
    if (size > (1u << 24)) {  // no link is that large
      platform::SetLastError(platform::kErrorInvalidData);
      return std::nullopt;
    }
    std::vector<uint8_t> bytes(size);
    uint32_t done = 0;
    // An empty file skips the read and then fails the header check in DecodeShellLink.
    if (size && (!h->Read(bytes.data(), static_cast<uint32_t>(size), done) || done != size)) return std::nullopt;
    return DecodeShellLink(bytes);
  } catch (const std::exception&) {
    platform::SetLastError(platform::kErrorInvalidFunction);
    return std::nullopt;
  }
}

}  // namespace vlm::core
