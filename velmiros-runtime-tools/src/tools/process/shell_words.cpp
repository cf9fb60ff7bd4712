// Shell-like splitting and the two readers the PID guard applies to its words.
#include "velmiros/runtime/tools/process/shell_words.hpp"

#include <array>
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {
namespace {

// A carriage return is not a separator, so one in front of a line feed stays at the end of the
// word.
bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// Both splitters treat Broken as a failure of the whole text, and None as leave to handle the
// character themselves.
enum class Quoting { None, Read, Broken };

// Reads the escape or the quoted run that starts at text[i] into `word`, moving `i` past it:
// None when text[i] starts neither, Broken when it never ends. `expands` is set for a $ or a
// backquote inside double quotes, which the shell still expands.
Quoting read_quoting(std::string_view text, std::size_t& i, std::string& word, bool& expands) {
  const std::size_t n = text.size();
  const char c = text[i];
  if (c == '\\') {
    if (i + 1 >= n) return Quoting::Broken;
    // A backslash before a line feed joins two lines, so both characters vanish; before anything
    // else the next character is taken literally.
    if (text[i + 1] != '\n') word += text[i + 1];
    i += 2;
    return Quoting::Read;
  }
  if (c == '\'') {
    // Nothing is special between single quotes, not even a backslash, so the search for the next
    // quote is enough.
    auto close = text.find('\'', i + 1);
    if (close == std::string_view::npos) return Quoting::Broken;
    word.append(text.substr(i + 1, close - i - 1));
    i = close + 1;
    return Quoting::Read;
  }
  if (c != '"') return Quoting::None;
  for (++i; i < n;) {
    char q = text[i];
    if (q == '"') {
      ++i;
      return Quoting::Read;
    }
    if (q == '\\') {
      if (i + 1 >= n) return Quoting::Broken;
      char next = text[i + 1];
      // Inside double quotes a backslash disappears only before these four or a line feed: "a\$b"
      // gives a$b and leaves `expands` unset, while "a\tb" keeps its backslash.
      if (next == '"' || next == '$' || next == '`' || next == '\\') {
        word += next;
      } else if (next != '\n') {
        word += '\\';
        word += next;
      }
      i += 2;
      continue;
    }
    if (q == '$' || q == '`') expands = true;
    word += q;
    ++i;
  }
  return Quoting::Broken;
}

}  // namespace

// Splits on white space only, so operators stay inside words: `a;b c` gives `a;b` and `c`. An open
// quote or a trailing backslash fails the whole text.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && is_separator(text[i])) ++i;
    if (i >= n) break;
    // Reached only where a word would start, so `a#b` keeps its hash.
    if (text[i] == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    std::string word;
    bool expands = false;
    // Quoted and bare pieces that touch build one word: a'b c'd becomes `ab cd`.
    while (i < n && !is_separator(text[i])) {
      auto quoting = read_quoting(text, i, word, expands);
      if (quoting == Quoting::Broken) return std::nullopt;
      // None leaves `i` where it was, so this step is what moves the loop past a plain character.
      if (quoting == Quoting::None) word += text[i++];
    }
    // Pushed even when empty, since '' is a word of its own.
    words.push_back(std::move(word));
  }
  return words;
}

namespace {

bool is_operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

// The longest operator at the start of `text` (which starts with an operator character).
std::string_view operator_at(std::string_view text) {
  // The first match wins, so longer operators must precede their prefixes: with `<<` ahead of
  // `<<<`, a here-string would be taken for a here-document.
  static constexpr std::array<std::string_view, 12> kLong{"<<<", "<<-", "&&", "||", ";;", "<<",
                                                          ">>",  ">&",  "<&", "&>", ">|", "<>"};
  for (auto op : kLong) {
    if (text.starts_with(op)) return op;
  }
  return text.substr(0, 1);
}

struct PendingDocument {
  std::string delimiter;
  bool strip_tabs;
};

// Skips the bodies of the pending here-documents; `i` stands just after a line feed.
void skip_here_documents(std::string_view text, std::size_t& i,
                         std::vector<PendingDocument>& documents) {
  const std::size_t n = text.size();
  // Bodies follow one another in the order their operators appeared; one whose delimiter never
  // comes runs to the end of the text.
  for (const auto& document : documents) {
    while (i < n) {
      auto feed = text.find('\n', i);
      std::string_view line = text.substr(i, feed == std::string_view::npos ? n - i : feed - i);
      i = feed == std::string_view::npos ? n : feed + 1;
      if (document.strip_tabs) {
        while (line.starts_with('\t')) line.remove_prefix(1);
      }
      if (line == document.delimiter) break;
    }
  }
  // Emptied so that the next line feed does not skip lines again for the same documents.
  documents.clear();
}

// The word at `i`, its quotes resolved and its globs, expansions and leading tilde marked;
// nothing when a quote is left open.
std::optional<ShellToken> read_word(std::string_view text, std::size_t& i) {
  // The caller has ruled out a blank, a line feed and an operator at `i`, so at least one
  // character is consumed.
  const std::size_t n = text.size();
  ShellToken word;
  bool started = false;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || is_operator_char(c)) break;
    auto quoting = read_quoting(text, i, word.text, word.expands);
    if (quoting == Quoting::Broken) return std::nullopt;
    if (quoting == Quoting::None) {
      // Only unquoted characters get here, so * sets `glob` but '*' does not.
      if (c == '*' || c == '?' || c == '[' || c == '{') word.glob = true;
      if (c == '$' || c == '`') word.expands = true;
      // `started` is also set by a quoted piece, so the tilde counts in `~/a` but not in `a~` or
      // ''~.
      if (c == '~' && !started) word.tilde = true;
      word.text += c;
      ++i;
    }
    started = true;
  }
  return word;
}

}  // namespace

// Unlike split_shell_words, operators become tokens of their own and here-document bodies are
// dropped. For `cat <<E`, a body line, `E` and then `ls` on lines of their own, the tokens are
// `cat`, `<<`, `E`, `;` and `ls`.
std::optional<std::vector<ShellToken>> split_shell_tokens(std::string_view text) {
  std::vector<ShellToken> tokens;
  std::vector<PendingDocument> documents;  // here-documents whose bodies start at the next line
  bool want_delimiter = false, strip_tabs = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n') {
      ++i;
      // A line feed ends a command just as a semicolon does, so it is reported as one; blank lines
      // add further `;` tokens.
      tokens.push_back({.text = ";", .op = true});
      skip_here_documents(text, i, documents);
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (is_operator_char(c)) {
      std::string_view op = operator_at(text.substr(i));
      tokens.push_back({.text = std::string(op), .op = true});
      i += op.size();
      // `<<<` does not match here, because its word is the input itself and no body follows.
      if (op == "<<" || op == "<<-") {
        want_delimiter = true;
        strip_tabs = op == "<<-";
      }
      continue;
    }
    auto word = read_word(text, i);
    if (!word) return std::nullopt;
    if (want_delimiter) {
      // The delimiter is stored with its quotes resolved, so <<'EOF' ends at a plain EOF line.
      documents.push_back({word->text, strip_tabs});
      want_delimiter = false;
    }
    tokens.push_back(std::move(*word));
  }
  return tokens;
}

// Gives the last path component in lower case: `/usr/bin/Kill` becomes `kill`, and trailing
// slashes of either kind are ignored.
std::string command_name_lower(std::string_view word) {
  std::string_view name = word;
  std::string_view trimmed = word;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  auto cut = trimmed.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  // When the last part is empty, `..` or a bare drive such as `C:`, the whole word is kept
  // instead.
  if (!last.empty() && last != ".." && !(last.size() == 2 && last[1] == ':')) name = last;
  return text::to_ascii_lower(name);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; leading zeros count
  // towards the length.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Zero is no single process, and 4294967296 would wrap to 0 in the cast below.
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Collects process numbers until the first operand that is not one: `kill -9 12 abc 34` gives pids
// {12} and refused `abc`. The loop starts at 1 because words[0] is the command itself.
KillTargets kill_argv_pids(const std::vector<std::string>& words) {
  KillTargets targets;
  bool signal_given = false;
  auto take = [&](std::string_view operand) {
    // The first refusal stands; operands after it are ignored, also in the loop that follows `--`.
    if (operand.empty() || targets.refused) return;
    if (auto pid = parse_pid(operand)) {
      targets.pids.push_back(*pid);
    } else {
      targets.refused = std::string(operand);
    }
  };
  for (std::size_t i = 1; i < words.size() && !targets.refused; ++i) {
    std::string_view word = text::trim_white_space(words[i]);
    if (word.empty()) continue;
    if (word == "--") {
      // After `--` a leading dash no longer marks an option, so `-5` goes to parse_pid and is
      // refused.
      for (++i; i < words.size(); ++i) take(text::trim_white_space(words[i]));
      break;
    }
    if (word == "-l" || word == "-L" || word == "-V" || word == "--list" || word == "--version" ||
        word == "--table" || word == "--help") {
      // A fresh result is returned, so pids gathered before the option are dropped.
      return {.listing = true};
    }
    if (word == "-s" || word == "-n" || word == "--signal") {
      signal_given = true;
      // Steps over the signal's value, so the 9 in `-s 9 12` is not read as a pid.
      ++i;
      continue;
    }
    if (word.starts_with("--signal=")) {
      signal_given = true;
      continue;
    }
    // A lone `-` fails the size test and is refused by `take` as an operand.
    if (word.size() > 1 && word.front() == '-') {
      // The first dash word names the signal (-9, -KILL); a later one with digits is a
      // negative process group, which signals every process in it (-1: all of the user's).
      bool digits = word.find_first_not_of("0123456789", 1) == std::string_view::npos;
      // In `-9 -1` the first word sets `signal_given` and the second is refused; in `-s TERM -5`
      // the option has already set it, so `-5` is refused.
      if (signal_given && digits) {
        targets.refused = std::string(word);
        break;
      }
      signal_given = true;
      continue;
    }
    take(word);
  }
  return targets;
}

}  // namespace velmiros::runtime::tools
