// Recovery of tool calls written as text. Every pass scans the whole answer on its own; a call
// that an earlier pass already added is dropped by the duplicate check (except in the first
// pass, which keeps every block it reads). Every scan moves forward only: a search that found no
// closing marker ends its pass, since no later search could find one either, and the bare-JSON
// pass pairs braces with one stack instead of restarting a walk at every "{".
#include "velmiros/runtime/hardening/text_tool_calls.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hardening_log.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/lines.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using std::string_view;
constexpr auto npos = string_view::npos;

// Bytes of the UTF-8 character starting with `lead` (1 for a byte that starts none).
std::size_t char_length(unsigned char lead) {
  // Tested from high to low: 0xE3 gives 3, while a continuation byte such as 0x80 and the bytes
  // from 0xF8 up give 1. The result is never 0, so a scan that steps by it keeps moving.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The byte length of the white-space character at `pos`, or 0.
std::size_t white_space_at(string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  // Cut to the bytes left, so a character broken off at the end of the text is not read past it.
  const std::size_t length =
      std::min(char_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
  // A character that trims to nothing is white space, which keeps this test in step with trim()
  // for Unicode spaces too.
  return text::trim_white_space(text.substr(pos, length)).empty() ? length : 0;
}

string_view trim(string_view text) {
  return text::trim_white_space(text);
}

string_view skip_white_space(string_view text) {
  std::size_t pos = 0;
  while (std::size_t length = white_space_at(text, pos)) pos += length;
  return text.substr(pos);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

string_view trim_ascii(string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Holds either a value or the reader's message; passes that log a failed reading use the message,
// the others look at the value alone.
struct JsonRead {
  std::optional<json> value;
  std::string error;
};

// Exactly one JSON value, with only spaces, tabs, carriage returns and line feeds around it.
JsonRead read_json(string_view text) {
  try {
    return {base::parse_json_or_throw(text), {}};
  } catch (const json::exception& error) {
    return {std::nullopt, error.what()};
  }
}

std::optional<json> json_or_nothing(string_view text) {
  return read_json(text).value;
}

// The name before the first "{" and the JSON text from it, both trimmed.
std::optional<std::pair<string_view, string_view>> split_name_and_json(string_view text) {
  // `file_list {"a":1}` splits into `file_list` and `{"a":1}`. Text that opens with the brace
  // gives an empty name, and text without a brace gives nothing. The JSON part runs to the end, so
  // anything after the object makes the later reading fail.
  const std::size_t brace = text.find('{');
  if (brace == npos) return std::nullopt;
  return std::pair{trim(text.substr(0, brace)), trim(text.substr(brace))};
}

// Serves a single run: the constructor takes the text and the tool names, the passes append to
// calls_, and run() moves calls_ out at the end.
class Recovery {
 public:
  Recovery(string_view text, const std::vector<types::ToolDefinition>& offered) : text_(text) {
    names_.reserve(offered.size());
    for (const auto& tool : offered) names_.push_back(tool.name);
  }

  // The calls come out in pass order and, within a pass, in text order; they are not sorted by
  // position across passes. An earlier pass therefore decides which spelling of a repeated call is
  // kept and logged.
  std::vector<ToolCall> run() {
    function_equals_blocks();
    function_blocks();
    tool_blocks();
    fenced_blocks();
    backtick_spans();
    tool_call_bracket_blocks();
    tagged_json_blocks("<tool_call>", "</tool_call>", "Recovered tool call from <tool_call> block");
    xml_attribute_tags();
    tagged_json_blocks("<|plugin|>", "<|endofblock|>", "Recovered tool call from <|plugin|> block");
    action_lines();
    name_and_json_lines();
    tagged_json_blocks("<tool_use>", "</tool_use>", "Recovered tool call from <tool_use> block");
    // Every DSML tag names it: an answer without the word (nearly every answer) skips making
    // the two passes' tag texts.
    if (text_.find("DSML") != npos) {
      dsml_blocks("\xEF\xBD\x9C");  // U+FF5C FULLWIDTH VERTICAL LINE
      dsml_blocks("|");
    }
    // The loosest pass runs only when no marked form gave a call, so JSON objects that are mere
    // arguments or examples beside a real call are not tried.
    if (calls_.empty()) bare_json_objects();
    if (full()) {
      hardening_log().warn("Text tool-call recovery stopped at its limit of calls per answer",
                           {{"limit", kMaxRecoveredToolCalls}});
    }
    return std::move(calls_);
  }

 private:
  // Each pass tests this in its own loop, so reaching the limit ends the running pass and lets the
  // later ones return almost at once.
  bool full() const { return calls_.size() >= kMaxRecoveredToolCalls; }

  bool offered(string_view name) const {
    // Names match byte for byte, with case; nothing is folded or corrected.
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

  // The same tool with other arguments is a separate call. JSON objects compare equal whatever the
  // order of their keys in the text.
  bool duplicate(string_view name, const json& input) const {
    return std::any_of(calls_.begin(), calls_.end(), [&](const ToolCall& call) {
      return call.name == name && call.input == input;
    });
  }

  // Every added call gets a fresh UUID in its id, so two identical calls from the first pass can
  // still be told apart.
  void add(string_view event, string_view name, json input) {
    if (full()) return;
    hardening_log().info(event, {{"tool", name}});
    calls_.push_back(ToolCall{"recovered_" + base::to_string(base::new_uuid_v4()),
                              std::string(name), std::move(input)});
  }

  void add_unless_duplicate(string_view event, string_view name, json input) {
    if (!duplicate(name, input)) add(event, name, std::move(input));
  }

  // Calls `examine` with the inner text of each block between `open` and `close`.
  template <class Examine>
  void scan_blocks(string_view open, string_view close, Examine examine) {
    // In "<tool>a</tool>b" the opening is at 0, the inner text at 6, the closing at 7, and the
    // next search starts at 14, on "b". An opening marker inside a block is part of its inner
    // text, since the first closing marker ends the block.
    std::size_t pos = 0;
    while (!full()) {
      const std::size_t start = text_.find(open, pos);
      if (start == npos) return;
      const std::size_t inner = start + open.size();
      const std::size_t end = text_.find(close, inner);
      if (end == npos) return;  // no later block can close either
      // Moved on before `examine` runs, so a callback that returns early just skips its block.
      pos = end + close.size();
      examine(text_.substr(inner, end - inner));
    }
  }

  // Pass 1: <function=NAME>BODY</function>, the body JSON or <parameter=KEY> elements.
  void function_equals_blocks() {
    constexpr string_view open = "<function=";
    constexpr string_view close = "</function>";
    std::size_t pos = 0;
    while (!full()) {
      const std::size_t start = text_.find(open, pos);
      if (start == npos) return;
      const std::size_t name_start = start + open.size();
      const std::size_t gt = text_.find('>', name_start);
      if (gt == npos) return;
      // Searched from behind the ">", so a closing tag counts only after the opening tag is
      // complete.
      const std::size_t end = text_.find(close, gt + 1);
      if (end == npos) return;
      const string_view name = text_.substr(name_start, gt - name_start);
      const string_view body = trim(text_.substr(gt + 1, end - gt - 1));
      // Set before the checks below, so each `continue` resumes behind this block.
      pos = end + close.size();
      if (!offered(name)) {
        hardening_log().warn("Text-based tool call for unknown tool — skipping", {{"tool", name}});
        continue;
      }
      // JSON is tried before the parameter elements. The result is kept because its error is what
      // the warning reports when the elements give nothing either.
      JsonRead read = read_json(body);
      if (read.value) {
        add("Recovered text-based tool call → synthetic ToolUse", name, std::move(*read.value));
        continue;
      }
      json params = parameter_elements(body);
      // An empty object here means that no element could be read, not a call without arguments;
      // such a call is recognised by a body of {} and was added above.
      if (params.empty()) {
        hardening_log().warn("Failed to parse text-based tool call payload — skipping",
                             {{"tool", name}, {"error", read.error}});
        continue;
      }
      add("Recovered text-based tool call → synthetic ToolUse", name, std::move(params));
    }
  }

  static bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  }

  // <parameter=KEY> VALUE </parameter> elements, each value JSON when it reads, else text.
  static json parameter_elements(string_view body) {
    constexpr string_view open = "<parameter=";
    constexpr string_view close = "</parameter>";
    json object = json::object();
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = body.find(open, pos);
      if (start == npos) break;
      std::size_t key_end = start + open.size();
      while (key_end < body.size() && is_key_char(body[key_end])) ++key_end;
      if (key_end == start + open.size() || key_end >= body.size() || body[key_end] != '>') {
        // A key that is empty, cut off or not followed by ">" is no element. Stepping one byte
        // past its "<" lets the next search find a proper element right behind it.
        pos = start + 1;
        continue;
      }
      const std::size_t end = body.find(close, key_end + 1);
      // An element that never closes ends the reading; the ones before it are kept.
      if (end == npos) break;
      pos = end + close.size();
      const string_view key = trim(body.substr(start + open.size(), key_end - start - open.size()));
      if (key.empty()) continue;
      // Entities are decoded before the JSON reading, so {&quot;a&quot;:1} becomes an object. The
      // view `value` points into this string, which must live until the value is stored.
      const std::string unescaped =
          unescape_xml_entities(trim_ascii(body.substr(key_end + 1, end - key_end - 1)));
      const string_view value = trim(unescaped);
      std::optional<json> read = json_or_nothing(value);
      // A value of 5 is stored as a number and src/a as a string. A repeated key keeps its last
      // value.
      object[std::string(key)] = read ? std::move(*read) : json(std::string(value));
    }
    return object;
  }

  // Pass 2: <function>NAME {json}</function>.
  void function_blocks() {
    scan_blocks("<function>", "</function>", [&](string_view inner) {
      auto split = split_name_and_json(inner);
      if (!split || split->first.empty()) return;
      // The name is everything before the first brace, so other words in front of it make it
      // unknown.
      const auto [name, json_text] = *split;
      if (!offered(name)) {
        hardening_log().warn("Text-based tool call (variant 2) for unknown tool — skipping",
                             {{"tool", name}});
        return;
      }
      JsonRead read = read_json(json_text);
      if (!read.value) {
        hardening_log().warn("Failed to parse text-based tool call JSON (variant 2) — skipping",
                             {{"tool", name}, {"error", read.error}});
        return;
      }
      add_unless_duplicate("Recovered text-based tool call (variant 2) → synthetic ToolUse", name,
                           std::move(*read.value));
    });
  }

  // Pass 3: <tool>NAME {json}</tool>.
  void tool_blocks() {
    scan_blocks("<tool>", "</tool>", [&](string_view inner) {
      auto split = split_name_and_json(inner);
      if (!split || split->first.empty() || !offered(split->first)) return;
      std::optional<json> input = json_or_nothing(split->second);
      if (!input) return;
      add_unless_duplicate("Recovered text-based tool call (<tool> variant) → synthetic ToolUse",
                           split->first, std::move(*input));
    });
  }

  // Pass 4: a fenced code block holding NAME {json}.
  void fenced_blocks() {
    // A line is either outside or inside a fence, and any line starting with three backticks flips
    // that. The opening line is not buffered, so a language tag after the backticks does no harm;
    // a fence still open at the end of the text is dropped.
    bool inside = false;
    std::string buffer;
    for (string_view raw : text::split_lines(text_)) {
      if (full()) return;
      const string_view line = trim(raw);
      const bool fence = line.starts_with("```");
      if (!inside) {
        if (fence) {
          inside = true;
          buffer.clear();
        }
        continue;
      }
      if (!fence) {
        // Lines are joined again with line feeds, without one in front, so a name on one line and
        // its JSON on the next still split at the brace. Trimming the lines cannot change valid
        // JSON, whose strings hold no raw line breaks.
        if (!buffer.empty()) buffer += '\n';
        buffer += line;
        continue;
      }
      inside = false;
      auto split = split_name_and_json(trim(buffer));
      if (!split || !offered(split->first)) continue;
      std::optional<json> input = json_or_nothing(split->second);
      if (!input) continue;
      add_unless_duplicate("Recovered tool call from markdown code block", split->first,
                           std::move(*input));
    }
  }

  // Pass 5: `NAME {json}` between backticks.
  void backtick_spans() {
    std::size_t start = 0;
    // Counts the pieces between backticks; odd ones lie inside. "a `f {}` b" gives piece 0 "a ",
    // piece 1 "f {}" and piece 2 " b". Three backticks in a row flip the parity like one, so a
    // fence's contents can come up here again and meet the duplicate check.
    std::size_t index = 0;
    while (start <= text_.size() && !full()) {
      std::size_t end = text_.find('`', start);
      // The last piece runs to the end of the text, so a span whose closing backtick is absent is
      // still tried.
      if (end == npos) end = text_.size();
      if (index % 2 == 1) {
        auto split = split_name_and_json(trim(text_.substr(start, end - start)));
        if (split && !split->first.empty() && split->first.find(' ') == npos &&
            offered(split->first)) {
          if (std::optional<json> input = json_or_nothing(split->second)) {
            add_unless_duplicate("Recovered tool call from backtick-wrapped text", split->first,
                                 std::move(*input));
          }
        }
      }
      if (end == text_.size()) return;
      start = end + 1;
      ++index;
    }
  }

  // Pass 6: [TOOL_CALL] ... [/TOOL_CALL], a JSON call object or the arrow syntax
  // {tool => NAME, args => {--flag value}}.
  void tool_call_bracket_blocks() {
    scan_blocks("[TOOL_CALL]", "[/TOOL_CALL]", [&](string_view raw) {
      const string_view inner = trim(raw);
      // The JSON form goes first; the arrow form is tried only when the block is no JSON call
      // naming an offered tool.
      if (auto parsed = parse_text_tool_call_args(inner, names_)) {
        add_unless_duplicate("Recovered tool call from [TOOL_CALL] block (JSON)", parsed->first,
                             std::move(parsed->second));
        return;
      }
      auto arrow = arrow_call(inner);
      if (!arrow) return;
      add_unless_duplicate("Recovered tool call from [TOOL_CALL] block (arrow syntax)",
                           arrow->first, std::move(arrow->second));
    });
  }

  // The rest after `word` when white space and "=>" follow it, with the white space after the
  // arrow skipped; nullopt otherwise.
  static std::optional<string_view> after_arrow(string_view inner, std::size_t word_end) {
    string_view rest = skip_white_space(inner.substr(word_end));
    if (!rest.starts_with("=>")) return std::nullopt;
    return skip_white_space(rest.substr(2));
  }

  // For {tool => "file_list", args => {--path "a"}} the quoted name is file_list, and the text
  // after the second arrow is {--path "a"}}, which is no JSON and so is read as flags into
  // {"path":"a"}. A call without "args" gets an empty object.
  std::optional<std::pair<std::string, json>> arrow_call(string_view inner) const {
    const std::size_t tool = inner.find("tool");
    if (tool == npos) return std::nullopt;
    const std::optional<string_view> rest = after_arrow(inner, tool + 4);
    if (!rest || rest->empty()) return std::nullopt;
    string_view name;
    if (rest->front() == '"') {
      const std::size_t quote = rest->find('"', 1);
      if (quote == npos) return std::nullopt;
      name = rest->substr(1, quote - 1);
    } else {
      std::size_t end = 0;
      // An unquoted name ends at white space, a comma or a closing brace. Steps go by whole
      // characters, and a character cut off at the end can carry `end` past the text, hence the
      // std::min below.
      while (end < rest->size() && !white_space_at(*rest, end) && (*rest)[end] != ',' &&
             (*rest)[end] != '}') {
        end += char_length(static_cast<unsigned char>((*rest)[end]));
      }
      name = rest->substr(0, std::min(end, rest->size()));
    }
    if (name.empty() || !offered(name)) return std::nullopt;

    json input = json::object();
    const std::size_t args = inner.find("args");
    if (args != npos) {
      const std::optional<string_view> value = after_arrow(inner, args + 4);
      // The word "args" without an arrow drops the whole call, while an arrow followed by
      // something other than "{" leaves the input empty.
      if (!value) return std::nullopt;
      if (value->starts_with("{")) {
        // The value runs to the end of the block, so it may carry the outer object's closing
        // brace. flag_text copes with that by stopping at the brace that balances the first one.
        std::optional<json> read = json_or_nothing(*value);
        input = read ? std::move(*read) : parse_flag_style_args(*value);
      }
    }
    return std::pair{std::string(name), std::move(input)};
  }

  // Passes 7, 9 and 12: a JSON call object between two markers.
  void tagged_json_blocks(string_view open, string_view close, string_view event) {
    scan_blocks(open, close, [&](string_view inner) {
      if (auto parsed = parse_text_tool_call_args(trim(inner), names_)) {
        add_unless_duplicate(event, parsed->first, std::move(parsed->second));
      }
    });
  }

  // Pass 8: <function name="NAME" parameters="ESCAPED JSON" ... /> (or >).
  void xml_attribute_tags() {
    // This also finds the openings of passes 1 and 2; those have "=" or ">" next instead of a
    // space and fail the first test below.
    constexpr string_view open = "<function";
    std::size_t pos = 0;
    // A run that found neither "/>" at its first "/" nor a ">" before it: every later tag whose
    // run starts at or before that "/" fails the same way, without a second look.
    std::size_t failed_run_end = npos;
    while (!full()) {
      const std::size_t start = text_.find(open, pos);
      if (start == npos) return;
      // A tag that fails any test resumes one byte further on; only a complete tag moves `pos` to
      // its end.
      pos = start + 1;
      std::size_t p = start + open.size();
      const std::size_t spaces = p;
      while (p < text_.size() && is_ascii_space(text_[p])) ++p;
      // At least one space must come before the attribute, and it must be name=" exactly, 6 bytes
      // long; parameters=" below is 12. The order of the two attributes is fixed.
      if (p == spaces || text_.substr(p, 6) != "name=\"") continue;
      const std::size_t name_start = p + 6;
      const std::size_t name_end = text_.find('"', name_start);
      if (name_end == npos || name_end == name_start) continue;
      p = name_end + 1;
      const std::size_t spaces2 = p;
      while (p < text_.size() && is_ascii_space(text_[p])) ++p;
      if (p == spaces2 || text_.substr(p, 12) != "parameters=\"") continue;
      const std::size_t params_start = p + 12;
      // The value ends at the next plain quote, so quotes within the JSON have to be written as
      // &quot;, which are decoded before the reading.
      const std::size_t params_end = text_.find('"', params_start);
      if (params_end == npos) continue;
      // The longest run of non-"/" characters that still leaves "/>" or ">" to match.
      const std::size_t run_start = params_end + 1;
      if (failed_run_end != npos && run_start <= failed_run_end) continue;
      // The tag's end depends on the first "/" behind the parameters. If ">" follows it, the tag
      // ends there; otherwise the last ">" before it is taken, and without any "/" the last ">" of
      // the text.
      std::size_t slash = text_.find('/', run_start);
      if (slash == npos) slash = text_.size();
      std::size_t match_end = npos;
      if (slash + 1 < text_.size() && text_[slash + 1] == '>') {
        match_end = slash + 2;
      } else {
        // Walks backward from the slash so that the first hit is the last ">" of the run; `i` is
        // one past the byte tested, which makes it the match end directly.
        for (std::size_t i = slash; i > run_start; --i) {
          if (text_[i - 1] == '>') {
            match_end = i;
            break;
          }
        }
      }
      if (match_end == npos) {
        failed_run_end = slash;
        continue;
      }
      pos = match_end;
      const string_view name = text_.substr(name_start, name_end - name_start);
      if (!offered(name)) {
        hardening_log().warn("XML-attribute tool call for unknown tool — skipping",
                             {{"tool", name}});
        continue;
      }
      JsonRead read =
          read_json(unescape_xml_entities(text_.substr(params_start, params_end - params_start)));
      if (!read.value) {
        hardening_log().warn("Failed to parse XML-attribute tool call params — skipping",
                             {{"tool", name}, {"error", read.error}});
        continue;
      }
      add_unless_duplicate("Recovered XML-attribute tool call → synthetic ToolUse", name,
                           std::move(*read.value));
    }
  }

  // Pass 10: "Action: NAME" followed by "Action Input: JSON".
  void action_lines() {
    const std::vector<string_view> lines = text::split_lines(text_);
    std::size_t i = 0;
    while (i < lines.size() && !full()) {
      const string_view line = trim(lines[i]);
      if (!line.starts_with("Action:") && !line.starts_with("action:")) {
        ++i;
        continue;
      }
      // Both spellings of the marker are 7 bytes long, and the three spellings of the input marker
      // below are all 13, so one offset fits each group.
      const string_view name = trim(line.substr(7));
      if (!offered(name) || i + 1 >= lines.size()) {
        ++i;
        continue;
      }
      const string_view next = trim(lines[i + 1]);
      if (!next.starts_with("Action Input:") && !next.starts_with("action input:") &&
          !next.starts_with("action_input:")) {
        // Only one line is passed, since the line that was no input may itself open a new pair.
        ++i;
        continue;
      }
      // The JSON must stand whole on the marker's line; the lines below it are not joined to it.
      if (std::optional<json> input = json_or_nothing(trim(next.substr(13)))) {
        add_unless_duplicate("Recovered tool call from Action/Action Input pattern", name,
                             std::move(*input));
      }
      // Both lines are used up, even when the JSON did not read.
      i += 2;
    }
  }

  // Pass 11: a line holding only a tool name, then a line of JSON.
  void name_and_json_lines() {
    const std::vector<string_view> lines = text::split_lines(text_);
    // Written as i + 1 < size so that a text without lines does not wrap the unsigned count, and
    // lines[i + 1] always exists.
    for (std::size_t i = 0; i + 1 < lines.size() && !full(); ++i) {
      const string_view name = trim(lines[i]);
      if (name.empty() || name.find(' ') != npos || name.find('{') != npos || !offered(name)) {
        continue;
      }
      const string_view next = trim(lines[i + 1]);
      // Moves on by one line only, as the next line may be a tool name with its own JSON below.
      if (!next.starts_with("{")) continue;
      if (std::optional<json> input = json_or_nothing(next)) {
        add_unless_duplicate("Recovered tool call from name+JSON line pair", name,
                             std::move(*input));
      }
    }
  }

  // Pass 13, for one bar character: <|DSML|invoke name="NAME"> with
  // <|DSML|parameter name="KEY">VALUE</|DSML|parameter> elements.
  void dsml_blocks(string_view bar) {
    // The bar is a parameter because the fullwidth one takes three bytes in UTF-8 and the ASCII
    // one a single byte; every search uses the sizes of these built strings rather than fixed
    // offsets.
    const std::string open = std::string("<") + std::string(bar) + "DSML" + std::string(bar);
    const std::string invoke_open = open + "invoke name=\"";
    const std::string invoke_close =
        "</" + std::string(bar) + "DSML" + std::string(bar) + "invoke>";
    const std::string param_open = open + "parameter name=\"";
    const std::string param_close =
        "</" + std::string(bar) + "DSML" + std::string(bar) + "parameter>";
    std::size_t pos = 0;
    while (!full()) {
      const std::size_t start = text_.find(invoke_open, pos);
      if (start == npos) return;
      const std::size_t name_start = start + invoke_open.size();
      const std::size_t quote = text_.find('"', name_start);
      if (quote == npos) return;
      // Searched from the quote, so further attributes between the name and ">" are passed over.
      const std::size_t gt = text_.find('>', quote);
      if (gt == npos) return;
      const std::size_t end = text_.find(invoke_close, gt + 1);
      if (end == npos) return;
      pos = end + invoke_close.size();
      const string_view name = text_.substr(name_start, quote - name_start);
      if (!offered(name)) {
        hardening_log().warn("DSML tool call for unknown tool — skipping", {{"tool", name}});
        continue;
      }
      const string_view body = text_.substr(gt + 1, end - gt - 1);
      json input = json::object();
      std::size_t p = 0;
      // A parameter that is not complete ends this loop but not the call: what was read before it
      // is kept, and an invoke without parameters is added with an empty object.
      while (true) {
        const std::size_t tag = body.find(param_open, p);
        if (tag == npos) break;
        const std::size_t key_start = tag + param_open.size();
        const std::size_t key_end = body.find('"', key_start);
        if (key_end == npos) break;
        const std::size_t value_start = body.find('>', key_end);
        if (value_start == npos) break;
        const std::size_t value_end = body.find(param_close, value_start + 1);
        if (value_end == npos) break;
        p = value_end + param_close.size();
        const string_view value = trim(body.substr(value_start + 1, value_end - value_start - 1));
        // Values that read as JSON keep their type, and others become strings. Entities are left
        // as written here, unlike in parameter_elements.
        std::optional<json> read = json_or_nothing(value);
        input[std::string(body.substr(key_start, key_end - key_start))] =
            read ? std::move(*read) : json(std::string(value));
      }
      add_unless_duplicate("Recovered DSML tool call → synthetic ToolUse", name, std::move(input));
    }
  }

  // Pass 14: every balanced {...} of the text, outer ones first, as a JSON call object. The
  // braces are paired in one pass with a stack (the pairs are those a depth walk from each "{"
  // would find), and the bytes handed to the JSON reader are bounded by a multiple of the text's
  // length, so that deeply nested objects cannot make the pass quadratic.
  void bare_json_objects() {
    std::vector<std::pair<std::size_t, std::size_t>> objects;  // first and last byte
    // Positions of the braces still open. A "}" with none open is ignored, and a "{" that never
    // closes stays here without making a pair.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '{') {
        open.push_back(i);
      } else if (text_[i] == '}' && !open.empty()) {
        objects.emplace_back(open.back(), i);
        open.pop_back();
      }
    }
    // Pairs arise when they close, inner ones first. "{a{b}}" yields (2,4) and then (0,5); sorting
    // by first byte puts (0,5) in front, so the enclosing object is tried before its parts.
    std::sort(objects.begin(), objects.end());
    // A text of 1000 bytes gets 67536. The fixed share lets short texts nest deeply, and the
    // factor keeps the reading linear for long ones.
    std::size_t budget = 2 * text_.size() + 65536;
    for (const auto& [first, last] : objects) {
      if (full()) return;
      const std::size_t length = last - first + 1;
      // Ends the pass instead of skipping this object; calls found so far stay. The test before
      // the subtraction also keeps the unsigned budget from wrapping.
      if (length > budget) {
        hardening_log().warn("Bare JSON tool-call scan stopped at its reading budget",
                             {{"bytes", text_.size()}});
        return;
      }
      budget -= length;
      if (auto parsed = parse_text_tool_call_args(text_.substr(first, length), names_)) {
        add_unless_duplicate("Recovered tool call from bare JSON object in text", parsed->first,
                             std::move(parsed->second));
      }
    }
  }

  // A view of the caller's text, which has to outlive the run.
  string_view text_;
  // Own copies, in the form parse_text_tool_call_args takes.
  std::vector<std::string> names_;
  std::vector<ToolCall> calls_;
};

}  // namespace

// Shared by the passes that expect a whole JSON call object. Nothing is returned for unreadable
// text, a non-object, an empty object or a tool that was not offered.
std::optional<std::pair<std::string, nlohmann::json>> parse_text_tool_call_args(
    std::string_view text, const std::vector<std::string>& offered_names) {
  std::optional<json> value = json_or_nothing(text);
  if (!value || !value->is_object() || value->empty()) return std::nullopt;
  const json* name = nullptr;
  // The first key present decides, even when its value is unusable: {"name":1,"tool":"file_list"}
  // gives nothing because "name" is no string.
  for (const char* key : {"name", "function", "tool"}) {
    if (auto it = value->find(key); it != value->end()) {
      name = &*it;
      break;
    }
  }
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string& tool = name->get_ref<const std::string&>();
  if (std::find(offered_names.begin(), offered_names.end(), tool) == offered_names.end()) {
    return std::nullopt;
  }
  json input = json::object();
  // Again the first key present wins; with none of them the tool is called with an empty object.
  for (const char* key : {"arguments", "parameters", "args", "input"}) {
    if (auto it = value->find(key); it != value->end()) {
      input = *it;
      break;
    }
  }
  // Arguments may be JSON written as a string, such as "{\"path\":\"a\"}"; they are read once
  // more. A string that is no JSON becomes an empty object, while an array, number or null under
  // the key is passed on as it is.
  if (input.is_string()) {
    std::optional<json> read = json_or_nothing(input.get_ref<const std::string&>());
    input = read ? std::move(*read) : json::object();
  }
  return std::pair{tool, std::move(input)};
}

namespace {

// The flags' text: inside the first balanced braces when the text opens with one (to the end
// when they never close), trimmed.
string_view flag_text(string_view work) {
  // In "{--a 1}}" the brace at 6 balances the first one, so "--a 1" is left and the extra brace is
  // ignored. Text that does not open with a brace is used whole.
  if (!work.empty() && work.front() == '{') {
    std::size_t depth = 0;
    std::size_t end = npos;
    for (std::size_t i = 0; i < work.size(); ++i) {
      if (work[i] == '{') {
        ++depth;
      } else if (work[i] == '}') {
        // The first byte raised the depth to 1, and the loop leaves at the brace that would bring
        // it to 0, so the unsigned depth never wraps.
        if (depth == 1) {
          end = i;
          break;
        }
        --depth;
      }
    }
    work = end == npos ? work.substr(1) : work.substr(1, end - 1);
  }
  return trim(work);
}

// The position after the white space at `p`.
std::size_t past_white_space(string_view work, std::size_t p) {
  while (std::size_t length = white_space_at(work, p)) p += length;
  return p;
}

}  // namespace

nlohmann::json parse_flag_style_args(std::string_view text) {
  json object = json::object();
  const string_view work = flag_text(text);

  // The first "," or "}" at or after a position; kept from one flag to the next, since
  // positions only grow, so that many flags cost one scan.
  std::size_t stop_cache = 0;
  // Needed beside stop_cache because npos is a result too: once a search found no stop, later ones
  // cannot find one either and are not repeated.
  bool stop_cached = false;
  auto next_stop = [&](std::size_t from) {
    if (!stop_cached || (stop_cache != npos && stop_cache < from)) {
      stop_cache = work.find_first_of(",}", from);
      stop_cached = true;
    }
    return stop_cache;
  };

  std::size_t pos = 0;
  while (true) {
    // Text in front of the next "--" is passed over, so stray words between flags are ignored.
    const std::size_t dashes = work.find("--", pos);
    if (dashes == npos) return object;
    std::size_t key_end = dashes + 2;
    // A key ends at white space, a quote or "=", so --path=a, --path "a" and --path a all give the
    // key path.
    while (key_end < work.size() && !white_space_at(work, key_end) && work[key_end] != '"' &&
           work[key_end] != '=') {
      key_end += char_length(static_cast<unsigned char>(work[key_end]));
    }
    key_end = std::min(key_end, work.size());
    // Two dashes without a name make no entry; moving behind them keeps the loop from finding them
    // again.
    if (key_end == dashes + 2) {
      pos = dashes + 2;
      continue;
    }
    const std::string key(work.substr(dashes + 2, key_end - dashes - 2));
    std::size_t p = key_end;
    p = past_white_space(work, p);
    if (p < work.size() && work[p] == '=') {
      ++p;
      p = past_white_space(work, p);
    }
    if (p < work.size() && work[p] == '"') {
      const std::size_t close = work.find('"', p + 1);
      // A quote that never closes takes the rest of the text as its value, and no further flags
      // are read.
      if (close == npos) {
        object[key] = std::string(work.substr(p + 1));
        return object;
      }
      // A quoted value is kept untrimmed and always as a string, so "" stores an empty string
      // rather than true.
      object[key] = std::string(work.substr(p + 1, close - p - 1));
      p = close + 1;
    } else {
      std::size_t end = next_stop(p);
      // Another flag bounds the value only when no comma or brace is left. "--a 1 --b 2" has
      // neither, so the value of a stops at "--b" and is "1"; the last one runs to the end.
      if (end == npos) {
        end = work.find("--", p);
        if (end == npos) end = work.size();
      }
      const string_view value = trim(work.substr(p, end - p));
      // A flag without a value means true: in "--a --b" the value of a is empty. Others stay
      // strings, so 1 is stored as "1" and not as a number.
      object[key] = value.empty() ? json(true) : json(std::string(value));
      p = end;
    }
    p = past_white_space(work, p);
    if (p < work.size() && work[p] == ',') {
      ++p;
      p = past_white_space(work, p);
    }
    // At least the key's end, which lies behind the dashes just found, so each round moves
    // forward.
    pos = p;
  }
}

std::string unescape_xml_entities(std::string_view text) {
  std::string result(text);
  // One kind of entity is replaced per round, each round working on the result of the one before.
  // Text without entities comes back unchanged.
  for (const auto& [entity, replacement] : {std::pair<string_view, string_view>{"&quot;", "\""},
                                            {"&amp;", "&"},
                                            {"&lt;", "<"},
                                            {"&gt;", ">"},
                                            {"&apos;", "'"}}) {
    std::string next;
    next.reserve(result.size());
    std::size_t pos = 0;
    while (true) {
      const std::size_t found = result.find(entity, pos);
      if (found == std::string::npos) break;
      next.append(result, pos, found - pos);
      next += replacement;
      // The search goes on in the old string behind the entity, so what was just inserted into
      // `next` is not looked at again in this round.
      pos = found + entity.size();
    }
    next.append(result, pos);
    result = std::move(next);
  }
  return result;
}

std::vector<ToolCall> recover_text_tool_calls(std::string_view text,
                                              const std::vector<types::ToolDefinition>& offered) {
  // The temporary only views `text`, and the returned calls own their strings and JSON, so nothing
  // refers to the input afterwards.
  return Recovery(text, offered).run();
}

}  // namespace velmiros::runtime
