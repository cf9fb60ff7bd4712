// Recovery of tool calls written as text: each form, the malformed and unknown ones, the
// duplicate rule, the limits, and answers large enough to show a quadratic scan.
#include "velmiros/runtime/hardening/text_tool_calls.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

std::vector<types::ToolDefinition> tools(std::initializer_list<const char*> names) {
  std::vector<types::ToolDefinition> out;
  for (const char* name : names) out.push_back(types::ToolDefinition{name, "", json::object()});
  return out;
}

// parse_args is offered because its name contains "args", which is also a keyword of the arrow
// syntax. The table has a case that expects no call from such a name.
const auto kOffered = tools({"web_search", "file_read", "shell_exec", "parse_args"});

struct Case {
  const char* label;
  std::string text;
  // An empty list means that nothing may be recovered; the comparison covers the number of calls
  // and their order too.
  std::vector<std::pair<std::string, json>> expected;  // name and input, in order
  // Null leaves the log unchecked for that case. It does not claim that nothing was logged.
  const char* event = nullptr;                         // an INFO or WARN message expected
};

// The duplicate rule shows in three groups of cases. Two equal calls in the function-equals form
// are both kept, since each was written out on purpose as a call. Two equal bare JSON objects give
// one call, and so does a fenced block whose inner backticks could also be read as a span. Bare
// JSON is a last resort: once shell_exec is found in an earlier form, the file_read object behind
// it is left alone.
std::vector<Case> cases() {
  // The input shared by the cases that differ only in how the call is written.
  const json q = {{"q", "rust"}};
  // An opening tag runs to the first closing tag, even across another opening. In the unclosed
  // case the body is therefore {"q":1} followed by the whole file_read opening, which does not
  // parse, so neither call is recovered. In the swallowed tool_call case the same happens, but the
  // inner object is then found by the bare JSON pass. Parameter text is trimmed and read as JSON
  // where possible, so 5 becomes a number, and a &amp;lt; b is unescaped twice over to a < b.
  return {
      {"function equals, JSON body",
       "<function=web_search>{\"q\":\"rust\"}</function>",
       {{"web_search", q}},
       "Recovered text-based tool call → synthetic ToolUse"},
      {"function equals, number body", "<function=web_search>42</function>", {{"web_search", 42}}},
      {"function equals, parameter elements",
       "<function=web_search><parameter=query> weather today </parameter>"
       "<parameter=limit>5</parameter></function>",
       {{"web_search", {{"query", "weather today"}, {"limit", 5}}}}},
      {"function equals, entity in parameter",
       "<function=web_search><parameter=q>a &amp;lt; b</parameter></function>",
       {{"web_search", {{"q", "a < b"}}}}},
      {"function equals, unparseable body",
       "<function=web_search>search it</function>",
       {},
       "Failed to parse text-based tool call payload — skipping"},
      {"function equals, unknown tool",
       "<function=rm_rf>{}</function>",
       {},
       "Text-based tool call for unknown tool — skipping"},
      {"function equals, space before name",
       "<function= web_search>{}</function>",
       {},
       "Text-based tool call for unknown tool — skipping"},
      {"function equals, unclosed then complete",
       "<function=web_search>{\"q\":1} and then <function=file_read>{\"path\":\"a\"}</function>",
       {},
       "Failed to parse text-based tool call payload — skipping"},
      {"function equals never closed", "<function=web_search>{\"q\":1}", {}},
      {"function equals twice keeps both",
       "<function=web_search>{\"q\":\"rust\"}</function><function=web_search>{\"q\":\"rust\"}"
       "</function>",
       {{"web_search", q}, {"web_search", q}}},
      {"function equals inside tool_call wrapper",
       "<tool_call><function=web_search>{\"q\":\"rust\"}</function></tool_call>",
       {{"web_search", q}}},
      {"function block",
       "<function>web_search {\"q\":\"rust\"}</function>",
       {{"web_search", q}},
       "Recovered text-based tool call (variant 2) → synthetic ToolUse"},
      {"function block, unknown",
       "<function>nope {\"q\":1}</function>",
       {},
       "Text-based tool call (variant 2) for unknown tool — skipping"},
      {"function block, bad JSON",
       "<function>web_search {q:1}</function>",
       {},
       "Failed to parse text-based tool call JSON (variant 2) — skipping"},
      {"function block without brace", "<function>web_search</function>", {}},
      {"tool block",
       "<tool>web_search {\"q\":\"rust\"}</tool>",
       {{"web_search", q}},
       "Recovered text-based tool call (<tool> variant) → synthetic ToolUse"},
      {"fenced block, one line",
       "Here:\n```json\nweb_search {\"q\":\"rust\"}\n```\n",
       {{"web_search", q}},
       "Recovered tool call from markdown code block"},
      {"fenced block, two lines",
       "```\r\nweb_search\r\n{\"q\":\"rust\"}\r\n```",
       {{"web_search", q}}},
      {"fenced block never closed", "```\nweb_search {\"q\":1} and more", {}},
      {"fenced block with prose before the name",
       "```\nI will call web_search {\"q\":\"rust\"}\n```",
       {}},
      {"backtick span",
       "Run `web_search {\"q\":\"rust\"}` now",
       {{"web_search", q}},
       "Recovered tool call from backtick-wrapped text"},
      {"backtick span with a space in the name", "`call web_search {\"q\":1}`", {}},
      {"TOOL_CALL JSON",
       "[TOOL_CALL]{\"name\":\"web_search\",\"arguments\":\"{\\\"q\\\":\\\"rust\\\"}\"}"
       "[/TOOL_CALL]",
       {{"web_search", q}},
       "Recovered tool call from [TOOL_CALL] block (JSON)"},
      {"TOOL_CALL arrow with flags",
       "[TOOL_CALL]\n{tool => \"web_search\", args => {\n  --query \"a b\"\n}}\n[/TOOL_CALL]",
       {{"web_search", {{"query", "a b"}}}},
       "Recovered tool call from [TOOL_CALL] block (arrow syntax)"},
      {"TOOL_CALL arrow without args",
       "[TOOL_CALL]{tool => file_read}[/TOOL_CALL]",
       {{"file_read", json::object()}}},
      {"TOOL_CALL arrow, args inside the name", "[TOOL_CALL]{tool => parse_args}[/TOOL_CALL]", {}},
      {"tool_call block",
       "<tool_call>\n{\"name\": \"web_search\", \"arguments\": {\"q\": \"rust\"}}\n</tool_call>",
       {{"web_search", q}},
       "Recovered tool call from <tool_call> block"},
      {"tool_call opening swallows the next block",
       "<tool_call> oops <tool_call>{\"name\":\"web_search\",\"arguments\":{\"q\":1}}</tool_call>",
       {{"web_search", {{"q", 1}}}},
       "Recovered tool call from bare JSON object in text"},
      {"XML attribute tag",
       "<function name=\"web_search\" parameters=\"{&quot;q&quot;:&quot;rust&quot;}\" />",
       {{"web_search", q}},
       "Recovered XML-attribute tool call → synthetic ToolUse"},
      {"XML attribute tag, bad parameters",
       "<function name=\"web_search\" parameters=\"q\">",
       {},
       "Failed to parse XML-attribute tool call params — skipping"},
      {"XML attribute tag, unknown",
       "<function name=\"zap\" parameters=\"{}\">",
       {},
       "XML-attribute tool call for unknown tool — skipping"},
      {"XML attribute tag after an unclosed one whose run ends in its parameters",
       "<function name=\"zap\" parameters=\"x\" <function name=\"web_search\" "
       "parameters=\"{&quot;q&quot;:&quot;a/b&quot;}\"/>",
       {{"web_search", {{"q", "a/b"}}}},
       "Recovered XML-attribute tool call → synthetic ToolUse"},
      {"plugin block",
       "<|plugin|>{\"tool\":\"web_search\",\"args\":{\"q\":\"rust\"}}<|endofblock|>",
       {{"web_search", q}},
       "Recovered tool call from <|plugin|> block"},
      {"Action lines",
       "Thought: look\nAction: web_search\nAction Input: {\"q\":\"rust\"}\n",
       {{"web_search", q}},
       "Recovered tool call from Action/Action Input pattern"},
      {"Action in capitals", "ACTION: web_search\nAction Input: {\"q\":1}", {}},
      {"Action Input invalid, next line examined afresh",
       "Action: web_search\nAction Input: {bad\nAction: file_read\naction_input: {\"p\":1}",
       {{"file_read", {{"p", 1}}}}},
      {"name line and JSON line",
       "web_search\n{\"q\":\"rust\"}",
       {{"web_search", q}},
       "Recovered tool call from name+JSON line pair"},
      {"name line then blank", "web_search\n\n{\"q\":\"rust\"}", {}},
      {"tool_use block",
       "<tool_use>{\"function\":\"web_search\",\"input\":{\"q\":\"rust\"}}</tool_use>",
       {{"web_search", q}},
       "Recovered tool call from <tool_use> block"},
      {"DSML full-width bar",
       "<\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cinvoke name=\"web_search\">"
       "<\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cparameter name=\"q\" string=\"true\">rust</\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cparameter><\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cparameter name=\"n\">42</"
       "\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cparameter></\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cinvoke>",
       {{"web_search", {{"q", "rust"}, {"n", 42}}}},
       "Recovered DSML tool call → synthetic ToolUse"},
      {"DSML both bars give one call",
       "<\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cinvoke name=\"file_read\"></\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Cinvoke> <|DSML|invoke name=\"file_read\"></|DSML|invoke>",
       {{"file_read", json::object()}}},
      {"DSML unknown",
       "<|DSML|invoke name=\"nope\"></|DSML|invoke>",
       {},
       "DSML tool call for unknown tool — skipping"},
      {"bare JSON object",
       "Sure. {\"name\":\"web_search\",\"arguments\":{\"q\":\"rust\"}}",
       {{"web_search", q}},
       "Recovered tool call from bare JSON object in text"},
      {"bare JSON object twice",
       "{\"name\":\"file_read\"} and {\"name\":\"file_read\"}",
       {{"file_read", json::object()}}},
      {"bare JSON nested in an unknown call",
       "{\"name\":\"nope\",\"inner\":{\"name\":\"file_read\",\"args\":{\"p\":\"x\"}}}",
       {{"file_read", {{"p", "x"}}}}},
      {"bare JSON with a brace inside a string",
       "{\"name\":\"file_read\",\"args\":{\"p\":\"}\"}}",
       {}},
      {"bare JSON not read when an earlier pass found a call",
       "<function=shell_exec>{\"command\":\"ls\"}</function> {\"name\":\"file_read\"}",
       {{"shell_exec", {{"command", "ls"}}}}},
      {"fenced block and its backtick span give one call",
       "```\nweb_search {\"q\":\"rust\"}\n```",
       {{"web_search", q}}},
      {"name differing in case",
       "<function=Web_Search>{}</function>",
       {},
       "Text-based tool call for unknown tool — skipping"},
      {"empty answer", "", {}},
  };
}

TEST(TextToolCallRecovery, ReadsEveryFormAndSkipsTheMalformedOnes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    base::LogCapture capture;
    const std::vector<ToolCall> calls = recover_text_tool_calls(c.text, kOffered);
    // The sizes must agree before c.expected is indexed by the position of a call; ASSERT ends the
    // test here otherwise.
    ASSERT_EQ(calls.size(), c.expected.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, c.expected[i].first);
      EXPECT_EQ(calls[i].input, c.expected[i].second) << calls[i].input.dump();
      EXPECT_TRUE(calls[i].id.starts_with("recovered_"));
      // The prefix "recovered_" has 10 characters, which leaves 36 for the part that makes the id
      // unique.
      EXPECT_EQ(calls[i].id.size(), 46u);
      ids.insert(calls[i].id);
    }
    // A set drops repeats, so equal sizes prove that the ids differ. This matters for the case
    // with two identical calls, where name and input could not tell them apart.
    EXPECT_EQ(ids.size(), calls.size());
    if (c.event != nullptr) {
      // Either level is accepted because the table mixes messages about recovered calls with
      // messages about skipped ones.
      EXPECT_TRUE(capture.contains(base::LogLevel::info, c.event) ||
                  capture.contains(base::LogLevel::warn, c.event))
          << c.event;
    }
    // An empty answer must pass without a single log record, whatever its level.
    if (c.text.empty()) {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

// With no tools offered, no name can match in any form. The text holds both an explicit tag and a
// bare object, so it covers the pass that reports unknown names and the last-resort pass together.
TEST(TextToolCallRecovery, NothingIsOfferedNothingIsRecoveredButUnknownNamesAreReported) {
  base::LogCapture capture;
  EXPECT_TRUE(
      recover_text_tool_calls("<function=web_search>{}</function> {\"name\":\"web_search\"}", {})
          .empty());
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Text-based tool call for unknown tool"));
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("Text-based")) {
      // The record must have a field before fields[0] is read; the ASSERT ends the test instead of
      // reading past an empty list.
      ASSERT_FALSE(record.fields.empty());
      EXPECT_EQ(record.fields[0].key, "tool");
      // The warning carries the name that the model wrote, so the log shows which tool was asked
      // for.
      EXPECT_EQ(std::get<std::string>(record.fields[0].value), "web_search");
    }
  }
}

TEST(TextToolCallRecovery, StopsAtTheLimitOfCallsPerAnswer) {
  std::string text;
  // Each input has its own number, so the calls are all different and a shorter result can only
  // come from the limit and not from the duplicate rule. The limit must lie below 200 for this to
  // work.
  for (int i = 0; i < 200; ++i)
    text += "<function=file_read>{\"i\":" + std::to_string(i) + "}</function>";
  base::LogCapture capture;
  EXPECT_EQ(recover_text_tool_calls(text, kOffered).size(), kMaxRecoveredToolCalls);
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "limit of calls"));
}

TEST(TextToolCallRecovery, LargeAnswersFullOfBracesAreScannedInLinearTime) {
  // Megabytes of text with thousands of "{" of every kind: unclosed, nested valid JSON, and
  // half-open tags. A scan that restarts at every brace or marker would take minutes.
  std::string text(2'000'000, 'x');
  // Every seventh byte of the first 400,000 becomes a brace, which makes 57,143 openings that are
  // never closed in the filler.
  for (std::size_t i = 0; i < 400'000; i += 7) text[i] = '{';
  std::string nested;
  // Here every level is a valid object, so a scan that parsed again from each brace would succeed
  // each time and still be slow. A level adds 6 bytes, and 6 times the sum of 1 to 20,000 is about
  // 1.2 billion bytes read in place of 120,001.
  for (int i = 0; i < 20'000; ++i) nested += "{\"a\":";
  nested += "1";
  for (int i = 0; i < 20'000; ++i) nested += "}";
  // The one real call stands behind all the unclosed braces and before the nested block, so a scan
  // that saves time by giving up early would miss it.
  text += "{\"name\":\"file_read\",\"args\":{\"p\":\"end\"}}";
  text += nested;
  for (int i = 0; i < 20'000; ++i) {
    // None of these openings has its closing tag, so a search for one from each marker would run
    // to the end of the text 20,000 times per form. They must not produce a call either, which the
    // count below confirms.
    text += "<function=x>[TOOL_CALL]<tool_call><function name=\"a\" parameters=\"b\"";
  }
  // The clock starts after the text is built, so only the recovery itself is measured.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<ToolCall> calls = recover_text_tool_calls(text, kOffered);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Exactly one call shows that speed was not gained by dropping the real one, and that the nested
  // objects and open tags added none.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, (json{{"p", "end"}}));
  // A quadratic scan of this text takes hours; the bound leaves room for a loaded sanitizer run.
  EXPECT_LT(elapsed, std::chrono::seconds(90));
}

// The name is looked up under "name" before "function", and the arguments under "parameters" or
// "args" before "input". The key that is present decides: an object under "name" rejects the call
// even though a usable "function" stands beside it.
TEST(TextCallArgs, ReadsTheCallObjectByItsKeyOrder) {
  const std::vector<std::string> names = {"web_search", "file_read"};
  struct Row {
    const char* payload;
    // nullopt means that the payload is not a call at all, as opposed to a call with empty input.
    std::optional<std::pair<std::string, json>> expected;
  };
  // Arguments given as a string are parsed once more, so "{\"q\":1}" becomes an object, while
  // "plain words" falls back to an empty one. An array or a number is passed on unchanged. The
  // payload must be one whole JSON object, so an enclosing array or trailing text is refused, and
  // the name must match an offered one in case too.
  const std::vector<Row> rows = {
      {R"({"name":"web_search","arguments":"{\"q\":1}"})", {{"web_search", {{"q", 1}}}}},
      {R"({"name":"web_search","arguments":"plain words"})", {{"web_search", json::object()}}},
      {R"({"name":"web_search","function":"file_read"})", {{"web_search", json::object()}}},
      {R"({"function":"file_read"})", {{"file_read", json::object()}}},
      {R"({"name":{"name":"web_search"},"function":"file_read"})", std::nullopt},
      {R"({"name":"web_search","parameters":{"a":1},"input":{"b":2}})",
       {{"web_search", {{"a", 1}}}}},
      {R"({"name":"web_search","args":{"a":1},"input":{"b":2}})", {{"web_search", {{"a", 1}}}}},
      {R"({"name":"web_search","arguments":[1,2]})", {{"web_search", json::array({1, 2})}}},
      {R"({"name":"web_search","arguments":7})", {{"web_search", 7}}},
      {R"({"name":"Web_search"})", std::nullopt},
      {R"({"name":"shell_exec"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"name":"web_search"}])", std::nullopt},
      {R"({"name":"web_search"} trailing)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(parse_text_tool_call_args(row.payload, names), row.expected);
  }
  // With an empty list of names even a well-formed call is refused; the list is not treated as
  // "allow everything".
  EXPECT_EQ(parse_text_tool_call_args(R"({"name":"web_search"})", {}), std::nullopt);
}

// The result is a JSON object in which a flag without a value is true and a flag with one holds
// text. Numbers are not converted, so --limit 5 gives the string "5", unlike the parameter
// elements of the tag forms.
TEST(FlagStyleArgs, ReadsFlagsQuotedAndBareValues) {
  struct Row {
    const char* text;
    json expected;
  };
  // A bare value ends at a comma and not at the next flag, so "--a 1 --b 2, --c 3" gives a = "1
  // --b 2" and c = "3". An opening quote that is never closed takes the rest of the text, flags
  // included. Outer braces are dropped, a flag given twice keeps its last value, and a "--" with
  // no name is passed over.
  const std::vector<Row> rows = {
      {"--verbose", {{"verbose", true}}},
      {"--limit 5", {{"limit", "5"}}},
      {"{--query \"a b\", --n=3}", {{"query", "a b"}, {"n", "3"}}},
      {"--a 1 --b 2, --c 3", {{"a", "1 --b 2"}, {"c", "3"}}},
      {"--q \"open ended --x 1", {{"q", "open ended --x 1"}}},
      {"no flags here", json::object()},
      {"", json::object()},
      {"{}", json::object()},
      {"--k 1, --k 2", {{"k", "2"}}},
      {"--x 1, --last", {{"x", "1"}, {"last", true}}},
      {"-- --ok", {{"ok", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_flag_style_args(row.text), row.expected);
  }
}

// The order of the replacements is visible in the result, so changing it would change which doubly
// escaped texts come out fully decoded.
TEST(XmlEntities, ReplacesInOrderEachOverTheResultBefore) {
  EXPECT_EQ(unescape_xml_entities("&quot;a&quot; &lt;b&gt; &apos;c&apos;"), "\"a\" <b> 'c'");
  // The ampersand is replaced first, which leaves "&lt;", and the later step for that entity then
  // turns it into "<".
  EXPECT_EQ(unescape_xml_entities("&amp;lt;"), "<");
  // The step for quotes has already run by the time the ampersand is replaced, so the newly formed
  // "&quot;" stays as it is.
  EXPECT_EQ(unescape_xml_entities("&amp;quot;"), "&quot;");
  // Numeric character references are not handled and come through as written.
  EXPECT_EQ(unescape_xml_entities("&#34;"), "&#34;");
}

}  // namespace
}  // namespace velmiros::runtime
