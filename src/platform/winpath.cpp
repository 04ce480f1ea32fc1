/*
 * Pure string helpers for Windows paths, wildcards and command lines; nothing here touches the
 * file system. RootLength is the shared piece: DriveRoot, ExcludeTrailingSeparator, Parent,
 * FileName, Components and Normalize all split a path into its root and the rest with it, so a
 * change there changes each of them. WildcardMatch runs MatchFrom against the name and, for a name
 * without a dot, against variants of it. QuoteArgument writes the backslash and quote forms that
 * SplitCommandLine undoes for the arguments after the program name.
 */
#include "platform/winpath.h"

#include <algorithm>

namespace vlm::platform::winpath {

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the root part: "C:\" = 3, "C:" = 2, "\\?\Volume{..}\" up to the
// separator after the brace, "\\server\share\" = up to the share, "\" = 1.
size_t RootLength(std::string_view p) {
  // Drive forms: "C:\x" gives 3 and "C:x" gives 2, so a drive-relative path keeps its letter in
  // the root but no separator.
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') return p.size() >= 3 && IsSeparator(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    // "\\?\C:\" and "\\.\X:" keep their prefix with the drive.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3])) {
      // After "\\?\" or "\\.\", a drive keeps the prefix with it ("\\?\C:\" gives 7); anything
      // else runs to the next separator, so "\\?\Volume{x}\a" gives 14, and the whole string is
      // root when there is none.
      std::string_view rest = p.substr(4);
      if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == ':')
        return 4 + (rest.size() >= 3 && IsSeparator(rest[2]) ? 3 : 2);
      size_t sep = rest.find_first_of("\\/");
      return sep == std::string_view::npos ? p.size() : 4 + sep + 1;
    }
    // UNC: in "\\server\share\dir" the separators after the server and the share are at 8 and 14,
    // so the root is 15 characters; with no separator after the share the whole path is the root.
    size_t server = p.find_first_of("\\/", 2);
    if (server == std::string_view::npos) return p.size();
    size_t share = p.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? p.size() : share + 1;
  }
  if (!p.empty() && IsSeparator(p[0])) return 1;
  return 0;
}
}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Upper);
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

char DriveLetter(std::string_view path) {
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return Upper(path[0]);
  return 0;
}

std::string DriveRoot(std::string_view path) {
  // The letter is upper-cased and the separator added, so "c:foo" gives "C:\" too.
  if (DriveLetter(path)) return std::string(1, Upper(path[0])) + ":\\";
  if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t n = RootLength(path);
    std::string root(path.substr(0, n));
    std::replace(root.begin(), root.end(), '/', '\\');
    return IncludeTrailingSeparator(root);
  }
  return {};
}

bool IsAbsolute(std::string_view path) {
  if (path.size() >= 3 && DriveLetter(path) && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::string IncludeTrailingSeparator(std::string_view path) {
  std::string out(path);
  if (out.empty() || !IsSeparator(out.back())) out += '\\';
  return out;
}

std::string ExcludeTrailingSeparator(std::string_view path) {
  std::string out(path);
  // Comparing with RootLength keeps the separator of "C:\", "\" and "\\server\share\", whose whole
  // text is root.
  if (!out.empty() && IsSeparator(out.back()) && RootLength(out) != out.size()) out.pop_back();
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // An empty a gives b unchanged; otherwise leading separators of b are dropped, so "C:\a" joined
  // with "\b" gives "C:\a\b".
  if (a.empty() || IsAbsolute(b)) return std::string(b);
  std::string out = IncludeTrailingSeparator(a);
  while (!b.empty() && IsSeparator(b.front())) b.remove_prefix(1);
  out += b;
  return out;
}

std::string Parent(std::string_view path) {
  size_t root = RootLength(path);
  std::string_view p = path;
  while (p.size() > root && IsSeparator(p.back())) p.remove_suffix(1);
  size_t sep = p.find_last_of("\\/");
  if (sep == std::string_view::npos || sep + 1 <= root) return std::string(path.substr(0, root));
  return std::string(p.substr(0, sep));
}

std::string FileName(std::string_view path) {
  size_t root = RootLength(path);
  std::string_view p = path.substr(root);
  size_t sep = p.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

std::string Extension(std::string_view path) {
  std::string name = FileName(path);
  size_t dot = name.rfind('.');
  // rfind takes the last dot: "a.tar.gz" gives ".gz", and a name ending in a dot gives ".".
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  std::string_view p = path.substr(RootLength(path));
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = p.size();
    // Empty runs between repeated separators are skipped, so "a\\b" gives two components.
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Normalize(std::string_view path) {
  size_t rootLen = RootLength(path);
  std::string root(path.substr(0, rootLen));
  std::replace(root.begin(), root.end(), '/', '\\');
  std::vector<std::string> parts;
  for (auto& c : Components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // ".." removes the previous component; on a rooted path it is dropped at the root, on a
      // relative path it is kept, so "a\..\..\b" gives "..\b" and "C:\a\..\..\b" gives "C:\b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (rootLen == 0) parts.push_back(c);
      continue;
    }
    parts.push_back(c);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

namespace {
bool MatchFrom(std::string_view pat, std::string_view name) {
  // Iterative match with backtracking on the last '*'.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || Upper(pat[p]) == Upper(name[n]))) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      // The star first matches nothing; on a later mismatch the branch below lets it take one more
      // character and retries. Example: "a*c" against "abbc" fails at the first b, the star grows
      // to "b" and then "bb", and c matches.
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Stars left at the end of the pattern were skipped above and match the empty rest, so "ab*"
  // matches "ab".
  return p == pat.size();
}
}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return false;
  // These two patterns match any name, a name without a dot included.
  if (pattern == "*" || pattern == "*.*") return true;
  if (MatchFrom(pattern, name)) return true;
  // A name without a dot is matched as if it ended in one: "*.", "a*." and
  // "readme.*" find "readme".
  if (name.find('.') == std::string_view::npos) {
    std::string dotted(name);
    dotted += '.';
    if (MatchFrom(pattern, dotted)) return true;
    // "name.*" also matches "name".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        MatchFrom(pattern.substr(0, pattern.size() - 2), name))
      return true;
  }
  return false;
}

std::vector<std::string> SplitCommandLine(std::string_view cmd) {
  std::vector<std::string> args;
  size_t i = 0;
  // The program name: quotes group, backslashes are literal.
  {
    std::string prog;
    bool inQuotes = false;
    while (i < cmd.size()) {
      char c = cmd[i];
      if (c == '"') {
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      prog += c;
      ++i;
    }
    // Checked after the loop: an empty line gives no arguments, while a line of blanks still gives
    // an empty program name.
    if (cmd.empty()) return args;
    args.push_back(prog);
  }
  while (true) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < cmd.size()) {
      char c = cmd[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      // A run of backslashes is counted whole and only a quote right after it changes the count:
      // three backslashes and a quote give one backslash and a literal quote, two give one
      // backslash and the quote toggles quoting.
      if (c == '\\') {
        size_t n = 0;
        while (i < cmd.size() && cmd[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < cmd.size() && cmd[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          // "" inside quotes: a literal quote, and the quoted run goes on.
          arg += '"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

std::string QuoteArgument(std::string_view arg) {
  // Arguments without blank, tab or quote pass unchanged; an empty argument is still written as
  // two quotes so it is not lost.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote, so \" becomes \\\".
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace vlm::platform::winpath
