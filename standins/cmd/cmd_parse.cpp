/*
 * Turns command-line text into runnable pieces. ParseInvocation skips the interpreter's own name
 * and switches up to /C or /K, and ApplyQuoteRule decides whether the outer quotes of what follows
 * survive. A line to run goes through three steps. ExpandVariables comes first, then Mark, which
 * drops carets and flags literal characters. Parse is a recursive descent that binds | tightest,
 * then && and ||, then &. SplitRedirections and Words take one Command node's Text apart, and
 * chars and literal are kept the same length wherever a Text is built or shortened.
 */
#include "cmd/cmd_parse.h"

#include <cctype>

#include "platform/winpath.h"

namespace vlm::standins::cmd {

namespace wp = platform::winpath;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

const char* const kSyntaxError = "The syntax of the command is incorrect.";

}  // namespace

// ------------------------------------------------------------ invocation

std::string ApplyQuoteRule(std::string_view rest, bool stripSwitch,
                           const std::function<bool(const std::string&)>& isProgram) {
  // Keeps the text whole only without /S. For example "C:\My Tools\app.exe" has two quotes, a
  // blank and no special character between them, so it comes back unchanged when isProgram accepts
  // the inner text.
  if (!stripSwitch) {
    size_t q1 = rest.find('"');
    size_t q2 = q1 == std::string_view::npos ? q1 : rest.find('"', q1 + 1);
    bool exactlyTwo = q2 != std::string_view::npos && rest.find('"', q2 + 1) == std::string_view::npos;
    if (exactlyTwo) {
      std::string between(rest.substr(q1 + 1, q2 - q1 - 1));
      if (between.find_first_of("&<>()@^|") == std::string::npos &&
          between.find_first_of(" \t") != std::string::npos && isProgram(between))
        return std::string(rest);
    }
  }
  // Otherwise a leading quote and the last quote go: "a" "b" gives a" "b, and a lone leading quote
  // is just dropped.
  if (!rest.empty() && rest.front() == '"') {
    size_t last = rest.rfind('"');
    if (last == 0) return std::string(rest.substr(1));
    return std::string(rest.substr(1, last - 1)) + std::string(rest.substr(last + 1));
  }
  return std::string(rest);
}

// The program name may be quoted and hold blanks; switch scanning stops at the first word not
// starting with '/', leaving runOnce false and command empty.
Invocation ParseInvocation(std::string_view line, const std::function<bool(const std::string&)>& isProgram) {
  Invocation inv;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsSpace(line[i])) ++i;
  // The program name ends at the first blank outside quotes.
  bool quoted = false;
  while (i < n && (quoted || !IsSpace(line[i]))) {
    if (line[i] == '"') quoted = !quoted;
    ++i;
  }
  for (;;) {
    while (i < n && IsSpace(line[i])) ++i;
    if (i + 1 >= n || line[i] != '/') break;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i + 1])));
    // /C or /K ends the scan and everything after it, less leading blanks, is the command, so
    // "/Cecho hi" gives "echo hi"; a /S written later is part of that command.
    if (c == 'C' || c == 'K') {
      size_t from = i + 2;
      while (from < n && IsSpace(line[from])) ++from;
      inv.runOnce = true;
      inv.command = ApplyQuoteRule(line.substr(from), inv.stripSwitch, isProgram);
      return inv;
    }
    i += 2;
    // /S counts only when followed by a blank, a slash or the end; "/SX" is skipped like any other
    // switch.
    if (c == 'S' && (i >= n || IsSpace(line[i]) || line[i] == '/')) {
      inv.stripSwitch = true;
      continue;
    }
    // Other switches (/Q, /D, /A, /U, /E:ON, /V:OFF, /T:fg, ...) change
    // nothing a single command line shows.
    while (i < n && !IsSpace(line[i]) && line[i] != '/') ++i;
  }
  return inv;
}

// ------------------------------------------------------------------ text

Text Text::Sub(size_t from, size_t to) const {
  Text t;
  t.Append(*this, from, to);
  return t;
}

// Clamping to keeps a Sub with a large end in range; a from at or past to copies nothing.
void Text::Append(const Text& other, size_t from, size_t to) {
  to = std::min(to, other.chars.size());
  for (size_t i = from; i < to; ++i) {
    chars.push_back(other.chars[i]);
    literal.push_back(other.literal[i]);
  }
}

// Example: a^&b "x&y" gives a&b "x&y" with the first ampersand, both quotes and x&y literal. A
// caret at the very end disappears, and an escaped quote neither opens nor closes quoting.
Text Mark(std::string_view line) {
  Text t;
  bool inQuotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!inQuotes && c == '^') {
      if (i + 1 < line.size()) {
        t.chars.push_back(line[++i]);
        t.literal.push_back(true);
      }
      continue;
    }
    if (c == '"') inQuotes = !inQuotes;
    t.chars.push_back(c);
    t.literal.push_back(c == '"' || inQuotes);
  }
  return t;
}

// Expansion is one left-to-right pass that never rescans inserted values. With only B defined as
// v, "%A%B%" gives "%Av": A stays as written and its closing percent opens B. "%%" has an empty
// name, is never looked up and stays "%%".
std::string ExpandVariables(std::string_view line,
                            const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '%') {
      out += line[i++];
      continue;
    }
    size_t close = line.find('%', i + 1);
    if (close == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    std::string name(line.substr(i + 1, close - i - 1));
    std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Left as written; the closing percent may open the next name.
      out += '%' + name;
      i = close;
    }
  }
  return out;
}

// ---------------------------------------------------------------- parser

namespace {

// All methods share the single cursor pos_; each level returns at an operator it does not own,
// leaving pos_ on it for the caller. Literal characters never match Is or IsBlank, so quoted or
// escaped operators stay in the command text.
class Parser {
 public:
  explicit Parser(const Text& t) : t_(t) {}

  // An empty or blank line yields nullptr; anything Sequence leaves unread is reported as
  // unexpected.
  std::unique_ptr<Node> Line() {
    SkipBlanks();
    if (pos_ >= t_.size()) return nullptr;
    auto node = Sequence();
    if (pos_ < t_.size()) Unexpected();
    return node;
  }

 private:
  std::unique_ptr<Node> Sequence() {
    auto left = Chain();
    for (;;) {
      SkipBlanks();
      if (!(t_.Is(pos_, '&') && !t_.Is(pos_ + 1, '&'))) return left;
      ++pos_;
      SkipBlanks();
      if (pos_ >= t_.size()) return left;  // "a &" runs a
      left = Join(Node::Kind::Sequence, std::move(left), Chain());
    }
  }

  std::unique_ptr<Node> Chain() {
    auto left = Pipeline();
    for (;;) {
      SkipBlanks();
      Node::Kind kind;
      if (t_.Is(pos_, '&') && t_.Is(pos_ + 1, '&')) {
        kind = Node::Kind::And;
      } else if (t_.Is(pos_, '|') && t_.Is(pos_ + 1, '|')) {
        kind = Node::Kind::Or;
      } else {
        return left;
      }
      pos_ += 2;
      SkipBlanks();
      // Unlike a trailing &, a trailing && or || is a syntax error.
      if (pos_ >= t_.size()) throw ParseError{kSyntaxError};
      left = Join(kind, std::move(left), Pipeline());
    }
  }

  std::unique_ptr<Node> Pipeline() {
    auto left = Command();
    for (;;) {
      SkipBlanks();
      if (!(t_.Is(pos_, '|') && !t_.Is(pos_ + 1, '|'))) return left;
      ++pos_;
      SkipBlanks();
      if (pos_ >= t_.size()) throw ParseError{kSyntaxError};
      left = Join(Node::Kind::Pipe, std::move(left), Command());
    }
  }

  std::unique_ptr<Node> Command() {
    SkipBlanks();
    while (t_.Is(pos_, '@')) ++pos_;
    SkipBlanks();
    // A command may not begin with an operator: "& a" reports "&" and "|| a" reports "||".
    if (t_.Is(pos_, '&') || t_.Is(pos_, '|')) Unexpected();
    // Only an unquoted, unescaped "if" followed by a blank starts an IF, so "if(" or a bare "if"
    // is an ordinary command.
    if (KeywordAt("if")) return If();
    auto node = std::make_unique<Node>();
    size_t start = pos_;
    // The text runs to the next unquoted & or |, blanks before it included.
    while (pos_ < t_.size()) {
      bool op = t_.Is(pos_, '|') || t_.Is(pos_, '&');
      // "2>&1": the ampersand belongs to the redirection.
      if (t_.Is(pos_, '&') && pos_ > 0 && (t_.Is(pos_ - 1, '>') || t_.Is(pos_ - 1, '<'))) op = false;
      if (op) break;
      ++pos_;
    }
    node->text = t_.Sub(start, pos_);
    return node;
  }

  std::unique_ptr<Node> If() {
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::If;
    pos_ += 2;
    auto [from, to] = Word();
    auto lower = [&](size_t a, size_t b) { return wp::ToLowerAscii(t_.chars.substr(a, b - a)); };
    // /I must come before NOT; a /I after NOT is not taken as a switch.
    if (lower(from, to) == "/i") {
      node->ignoreCase = true;
      std::tie(from, to) = Word();
    }
    if (lower(from, to) == "not") {
      node->negate = true;
      std::tie(from, to) = Word();
    }
    std::string word = lower(from, to);
    if (word == "exist" || word == "errorlevel" || word == "defined") {
      node->test = word;
      auto [a, b] = Word();
      node->operand1 = t_.chars.substr(a, b - a);
      if (node->operand1.empty()) throw ParseError{kSyntaxError};
    } else {
      // a==b, "a" == "b", a== b, a ==b
      node->test = "==";
      std::string left = t_.chars.substr(from, to - from);
      std::string right;
      size_t eq = FindEquals(from, to);
      if (eq != std::string::npos) {
        left = t_.chars.substr(from, eq - from);
        right = t_.chars.substr(eq + 2, to - eq - 2);
        if (right.empty()) {
          auto [a, b] = Word();
          right = t_.chars.substr(a, b - a);
        }
      } else {
        // Handles "a ==b" and "a == b": the next word must begin with ==, so "if a b x" fails with
        // "b was unexpected at this time."
        auto [a, b] = Word();
        size_t eq2 = FindEquals(a, b);
        if (eq2 != a) throw ParseError{Unexpectedly(a, b)};
        right = t_.chars.substr(a + 2, b - a - 2);
        if (right.empty()) {
          auto [c, d] = Word();
          right = t_.chars.substr(c, d - c);
        }
      }
      // For example "if ==b x" finds == at the start of its first word and so has an empty left
      // side.
      if (left.empty() || right.empty()) throw ParseError{kSyntaxError};
      node->operand1 = left;
      node->operand2 = right;
    }
    SkipBlanks();
    if (pos_ >= t_.size()) throw ParseError{kSyntaxError};
    // The command of an IF takes the rest of the line, "&" included.
    node->right = Sequence();
    return node;
  }

  size_t FindEquals(size_t from, size_t to) const {
    for (size_t i = from; i + 1 < to; ++i)
      if (t_.Is(i, '=') && t_.Is(i + 1, '=')) return i;
    return std::string::npos;
  }

  // The range is empty when the line ends or an operator follows; If checks the resulting operands
  // for emptiness.
  std::pair<size_t, size_t> Word() {
    SkipBlanks();
    size_t from = pos_;
    while (pos_ < t_.size() && !t_.IsBlank(pos_) && !t_.Is(pos_, '&') && !t_.Is(pos_, '|')) ++pos_;
    return {from, pos_};
  }

  // At the end of the line IsBlank is false, so a keyword needs a blank after it.
  bool KeywordAt(std::string_view word) const {
    if (pos_ + word.size() > t_.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (t_.literal[pos_ + i] || std::tolower(static_cast<unsigned char>(t_.chars[pos_ + i])) != word[i]) return false;
    return t_.IsBlank(pos_ + word.size());
  }

  void SkipBlanks() {
    while (t_.IsBlank(pos_)) ++pos_;
  }

  std::string Unexpectedly(size_t from, size_t to) const {
    return t_.chars.substr(from, to - from) + " was unexpected at this time.";
  }

  // Names the character at pos_, or both when it is doubled as in && or ||.
  [[noreturn]] void Unexpected() const {
    size_t end = pos_ + 1;
    if (pos_ + 1 < t_.size() && t_.chars[pos_ + 1] == t_.chars[pos_]) end = pos_ + 2;
    throw ParseError{Unexpectedly(pos_, end)};
  }

  // Trees lean left: "a & b & c" becomes Sequence(Sequence(a, b), c).
  static std::unique_ptr<Node> Join(Node::Kind kind, std::unique_ptr<Node> left, std::unique_ptr<Node> right) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
  }

  const Text& t_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Node> Parse(const Text& line) { return Parser(line).Line(); }

// ----------------------------------------------------------- redirections

SimpleCommand SplitRedirections(const Text& command) {
  SimpleCommand out;
  const Text& t = command;
  size_t i = 0;
  while (i < t.size()) {
    if (!(t.Is(i, '>') || t.Is(i, '<'))) {
      out.text.Append(t, i, i + 1);
      ++i;
      continue;
    }
    Redirection r;
    r.handle = t.chars[i] == '<' ? 0 : 1;
    // A single digit right before the sign names the handle ("2>").
    size_t n = out.text.size();
    // Only an unquoted digit that starts the text or follows a blank is a handle: in "echo x 2>f"
    // the 2 goes, in "a2>f" it stays in the text.
    if (n > 0 && !out.text.literal[n - 1] && std::isdigit(static_cast<unsigned char>(out.text.chars[n - 1])) &&
        (n == 1 || out.text.IsBlank(n - 2))) {
      r.handle = out.text.chars[n - 1] - '0';
      out.text.chars.pop_back();
      out.text.literal.pop_back();
    }
    ++i;
    if (r.handle != 0 && t.Is(i, '>')) {
      r.append = true;
      ++i;
    }
    while (t.IsBlank(i)) ++i;
    // After >& or <&, one digit names the handle to copy, as in 2>&1; otherwise the target runs to
    // the next unquoted blank, > or <.
    if (t.Is(i, '&') && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t.chars[i + 1]))) {
      r.duplicate = t.chars[i + 1] - '0';
      i += 2;
    } else {
      size_t from = i;
      while (i < t.size() && !t.IsBlank(i) && !t.Is(i, '>') && !t.Is(i, '<')) ++i;
      r.target = Unquote(t.chars.substr(from, i - from));
      if (r.target.empty()) throw ParseError{kSyntaxError};
    }
    // Handles and copies above 2, as in 3>f, are rejected.
    if (r.handle > 2 || r.duplicate > 2) throw ParseError{"The handle could not be duplicated during redirection of handle " + std::to_string(r.handle) + "."};
    out.redirections.push_back(std::move(r));
  }
  return out;
}

// Removes every quote, not only outer ones: a"b"c gives abc.
std::string Unquote(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

// Splits only at unquoted, unescaped blanks, then drops quotes, so "a b" c gives the words a b and
// c.
std::vector<std::string> Words(const Text& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (text.IsBlank(i)) ++i;
    if (i >= text.size()) break;
    size_t from = i;
    while (i < text.size() && !text.IsBlank(i)) ++i;
    words.push_back(Unquote(text.chars.substr(from, i - from)));
  }
  return words;
}

}  // namespace vlm::standins::cmd
