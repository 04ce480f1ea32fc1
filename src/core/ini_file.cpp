/*
 * Reads and edits INI files as whole byte strings in the ANSI code page: each call loads the file,
 * Parse splits it into lines with byte ranges and a section, entry or other type, and reads look
 * sections and keys up without regard to case. Writes go through Modify, which holds a
 * process-wide mutex from load to store and splices new text into the old bytes, so untouched
 * lines, comments and line ends keep their exact bytes. Names without a folder part resolve into
 * the Windows folder.
 */
#include "core/ini_file.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/winpath.h"

namespace vlm::core::ini {

namespace {

using platform::SetLastError;

// Writers of this process take turns, so that two threads updating the same
// file do not lose each other's change.
std::mutex& WriteMutex() {
  // Only threads of this process are serialised; other processes writing the same file are not
  // held back.
  static std::mutex m;
  return m;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Section and key names compare without regard to case, through the platform's path comparison.
bool SameName(std::string_view a, std::string_view b) { return platform::winpath::EqualsNoCase(a, b); }

enum class LineType { Other, Section, Entry };

// One line of the file: where its bytes lie and what it says. The text is
// parsed after conversion from the ANSI code page, so that the second byte
// of a double-byte character is never taken for "[" or "]".
struct Line {
  size_t begin = 0;  // first byte
  size_t end = 0;    // end of the content, before the line end
  size_t next = 0;   // start of the next line
  LineType type = LineType::Other;
  std::string name;
  std::string value;
};

struct Document {
  std::string bytes;
  std::vector<Line> lines;

  // Index of the header of the first section of that name, or npos.
  size_t FindSection(std::string_view section) const {
    // Later sections with the same name are never found here, so reads and WriteString see only
    // the first.
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].type == LineType::Section && SameName(lines[i].name, section)) return i;
    return npos;
  }
  // One past the last line of the section whose header is at `header`.
  size_t SectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines.size() && lines[i].type != LineType::Section) ++i;
    return i;
  }
  static constexpr size_t npos = static_cast<size_t>(-1);
};

Document Parse(std::string bytes) {
  Document doc;
  doc.bytes = std::move(bytes);
  auto& system = platform::Current().system;
  const std::string& b = doc.bytes;
  size_t pos = 0;
  while (pos < b.size()) {
    Line line;
    line.begin = pos;
    // CR LF, a lone CR and a lone LF each end a line; the pair is consumed as one line end.
    size_t e = b.find_first_of("\r\n", pos);
    if (e == std::string::npos) e = b.size();
    line.end = e;
    line.next = e;
    if (line.next < b.size() && b[line.next] == '\r') ++line.next;
    if (line.next < b.size() && b[line.next] == '\n') ++line.next;
    pos = line.next;

    std::string text = system.AnsiToUtf8(std::string_view(b).substr(line.begin, line.end - line.begin));
    std::string_view t = Trim(text);
    // A header missing its ']' takes the rest of the line as its name, so '[A' names section A.
    if (!t.empty() && t.front() == '[') {
      t.remove_prefix(1);
      size_t close = t.find(']');
      line.type = LineType::Section;
      line.name = std::string(Trim(close == std::string_view::npos ? t : t.substr(0, close)));
    } else if (!t.empty() && t.front() == ';') {
      line.type = LineType::Other;
    } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
      line.type = LineType::Entry;
      line.name = std::string(Trim(t.substr(0, eq)));
      line.value = std::string(Trim(t.substr(eq + 1)));
    }
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

// The whole file; a missing file (or folder) is an empty one.
bool LoadBytes(const std::string& path, std::string& bytes) {
  bytes.clear();
  auto& files = platform::Current().files;
  auto h = files.CreateFile(path, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                            platform::Disposition::OpenExisting);
  // A missing file or folder loads as empty text, so reads find nothing and writes create the
  // file; any other open failure is an error.
  if (!h) {
    uint32_t e = platform::LastError();
    return e == platform::kErrorFileNotFound || e == platform::kErrorPathNotFound;
  }
  uint64_t size = 0;
  if (!h->GetSize(size)) return false;
  bytes.resize(size);
  size_t done = 0;
  while (done < bytes.size()) {
    // Reads go in pieces of at most 1 GiB because each read takes a 32-bit count.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1u << 30));
    uint32_t got = 0;
    if (!h->Read(bytes.data() + done, chunk, got)) return false;
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return true;
}

bool StoreBytes(const std::string& path, const std::string& bytes) {
  auto& files = platform::Current().files;
  // Opened in place rather than re-created, so the file keeps its
  // attributes and its identity.
  auto h = files.CreateFile(path, platform::kGenericWrite, platform::kFileShareRead, platform::Disposition::OpenAlways);
  if (!h) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1u << 30));
    uint32_t put = 0;
    if (!h->Write(bytes.data() + done, chunk, put) || put == 0) return false;
    done += put;
  }
  // Cuts off whatever remains of longer old content beyond the new bytes.
  if (!h->SetEndOfFile()) return false;
  // A successful store reports success through the last error, whatever the open left there.
  SetLastError(platform::kErrorSuccess);
  return true;
}

std::string StripQuotes(std::string v) {
  // A value is unquoted only when it has at least two characters and starts and ends with the same
  // quote character; "a' stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names that cannot be written without breaking the file's structure.
bool ValidNames(std::string_view section, std::string_view key) {
  if (Trim(section).empty() || HasLineBreak(section) || section.find(']') != std::string_view::npos) return false;
  if (Trim(key).empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos) return false;
  // A key starting with ';' or '[' would be read back as a comment or a section header.
  if (Trim(key).front() == ';' || Trim(key).front() == '[') return false;
  return true;
}

template <typename Fn>
bool Modify(std::string_view file, Fn change) {
  try {
    std::string path = ResolveFile(file);
    // The lock covers load, change and store together, so another thread's write cannot land
    // between reading and storing.
    std::lock_guard lock(WriteMutex());
    std::string bytes;
    if (!LoadBytes(path, bytes)) return false;
    Document doc = Parse(std::move(bytes));
    std::string updated;
    // A change that finds nothing to do still counts as success and leaves the file untouched, as
    // when DeleteKey's key is absent.
    if (!change(doc, updated)) return true;  // nothing to change
    return StoreBytes(path, updated);
  } catch (const std::exception&) {
    SetLastError(platform::kErrorInvalidFunction);
    return false;
  }
}

std::optional<Document> Load(std::string_view file) {
  std::string bytes;
  if (!LoadBytes(ResolveFile(file), bytes)) return std::nullopt;
  return Parse(std::move(bytes));
}

void AddUnique(std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list)
    if (SameName(n, name)) return;
  list.push_back(name);
}

}  // namespace

std::string ResolveFile(std::string_view file) {
  // A bare name such as 'app.ini' goes into the Windows folder; anything with a separator or a
  // drive colon is used as given.
  if (file.find_first_of("\\/:") == std::string_view::npos) {
    std::string dir = platform::Current().files.GetWindowsDirectory();
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    return dir + std::string(file);
  }
  return std::string(file);
}

std::optional<std::string> ReadString(std::string_view file, std::string_view section, std::string_view key) {
  try {
    auto doc = Load(file);
    if (!doc) return std::nullopt;
    size_t header = doc->FindSection(Trim(section));
    if (header == Document::npos) return std::nullopt;
    size_t end = doc->SectionEnd(header);
    for (size_t i = header + 1; i < end; ++i) {
      const Line& l = doc->lines[i];
      if (l.type == LineType::Entry && SameName(l.name, Trim(key))) return StripQuotes(l.value);
    }
    // A present section without the key sets the file-not-found code; a missing section returns
    // without setting one.
    SetLastError(platform::kErrorFileNotFound);
  } catch (const std::exception&) {
    SetLastError(platform::kErrorInvalidFunction);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ReadKeys(std::string_view file, std::string_view section) {
  try {
    auto doc = Load(file);
    if (!doc) return std::nullopt;
    size_t header = doc->FindSection(Trim(section));
    if (header == Document::npos) {
      SetLastError(platform::kErrorFileNotFound);
      return std::nullopt;
    }
    std::vector<std::string> keys;
    size_t end = doc->SectionEnd(header);
    // Duplicate keys appear once, in the spelling of their first occurrence; an empty section
    // gives an empty list rather than nullopt.
    for (size_t i = header + 1; i < end; ++i)
      if (doc->lines[i].type == LineType::Entry) AddUnique(keys, doc->lines[i].name);
    return keys;
  } catch (const std::exception&) {
    SetLastError(platform::kErrorInvalidFunction);
    return std::nullopt;
  }
}

std::vector<std::string> ReadSectionNames(std::string_view file) {
  std::vector<std::string> names;
  try {
    auto doc = Load(file);
    // An unreadable file gives the same empty list as one without sections.
    if (!doc) return names;
    for (const auto& l : doc->lines)
      if (l.type == LineType::Section) AddUnique(names, l.name);
  } catch (const std::exception&) {
    SetLastError(platform::kErrorInvalidFunction);
  }
  return names;
}

bool WriteString(std::string_view file, std::string_view section, std::string_view key, std::string_view value) {
  // Invalid names, or a value with a line break, are refused before the file is opened.
  if (!ValidNames(section, key) || HasLineBreak(value)) {
    SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  std::string_view sec = Trim(section), k = Trim(key);
  return Modify(file, [&](const Document& doc, std::string& out) {
    auto& system = platform::Current().system;
    const std::string& b = doc.bytes;
    size_t header = doc.FindSection(sec);
    if (header == Document::npos) {
      out = b;
      if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\r\n";
      // A new section goes at the end of the file, after a CR LF that is added when the last line
      // lacks one.
      out += system.Utf8ToAnsi("[" + std::string(sec) + "]\r\n" + std::string(k) + "=" + std::string(value) + "\r\n");
      return true;
    }
    size_t end = doc.SectionEnd(header);
    for (size_t i = header + 1; i < end; ++i) {
      const Line& l = doc.lines[i];
      if (l.type == LineType::Entry && SameName(l.name, k)) {
        // Only the line's content is replaced, keeping its line end; the name is rewritten in the
        // trimmed spelling found in the file, so leading blanks on that line are dropped.
        out = b.substr(0, l.begin) + system.Utf8ToAnsi(l.name + "=" + std::string(value)) + b.substr(l.end);
        return true;
      }
    }
    // After the section's last non-blank line, so blank lines that separate
    // it from the next section stay where they are.
    size_t last = header;
    // For '[A]', 'x=1', a blank line and '[B]', the new key goes after 'x=1', leaving the blank
    // line before '[B]'; a section holding only blank lines gets it right under the header.
    for (size_t i = header + 1; i < end; ++i)
      if (!Trim(std::string_view(b).substr(doc.lines[i].begin, doc.lines[i].end - doc.lines[i].begin)).empty()) last = i;
    const Line& at = doc.lines[last];
    std::string insert = system.Utf8ToAnsi(std::string(k) + "=" + std::string(value)) + "\r\n";
    if (at.next == at.end) insert = "\r\n" + insert;  // the last line had no line end
    out = b.substr(0, at.next) + insert + b.substr(at.next);
    return true;
  });
}

bool DeleteKey(std::string_view file, std::string_view section, std::string_view key) {
  std::string_view sec = Trim(section), k = Trim(key);
  return Modify(file, [&](const Document& doc, std::string& out) {
    size_t header = doc.FindSection(sec);
    if (header == Document::npos) return false;
    size_t end = doc.SectionEnd(header);
    bool changed = false;
    size_t copied = 0;
    for (size_t i = header + 1; i < end; ++i) {
      const Line& l = doc.lines[i];
      // Every matching entry of the first section with that name is removed, each with its line
      // end, by copying only the bytes between them.
      if (l.type == LineType::Entry && SameName(l.name, k)) {
        out += doc.bytes.substr(copied, l.begin - copied);
        copied = l.next;
        changed = true;
      }
    }
    out += doc.bytes.substr(copied);
    return changed;
  });
}

bool DeleteSection(std::string_view file, std::string_view section) {
  std::string_view sec = Trim(section);
  return Modify(file, [&](const Document& doc, std::string& out) {
    bool changed = false;
    size_t copied = 0;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
      const Line& l = doc.lines[i];
      if (l.type != LineType::Section || !SameName(l.name, sec)) continue;
      size_t end = doc.SectionEnd(i);
      // A section runs to the start of the next header, so its comments and blank lines go with
      // it.
      size_t stop = end < doc.lines.size() ? doc.lines[end].begin : doc.bytes.size();
      out += doc.bytes.substr(copied, l.begin - copied);
      copied = stop;
      changed = true;
      // Jumps to the line before the next header so the loop tests that header next; every section
      // with the name is removed, unlike in the other writers.
      i = end - 1;
    }
    out += doc.bytes.substr(copied);
    return changed;
  });
}

}  // namespace vlm::core::ini
