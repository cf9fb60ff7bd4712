// The foreign JSON5 configuration's reader: the JSON5 syntax checked against an independent
// JSON5 reader (Python's json5 package), and the record rules (forms, keys, kinds, numbers,
// error texts with their places) as a table of inputs.
#include "velmiros/migrate/dunmarro/dunmarro_records.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "velmiros/migrate/dunmarro/json5_text.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::migrate {
namespace {

std::string run_python(const std::string& script, const std::filesystem::path& input) {
  test_support::TestDir dir;
  const auto program = dir.path() / "oracle.py";
  test_support::write_file(program, script);
  const std::string command =
      "/usr/bin/python3 '" + program.string() + "' '" + input.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(Json5TextTest, ParsesWhatAnIndependentJson5ReaderParsesToTheSameValue) {
  const std::string text = R"(// a foreign configuration
{
  unquoted: 'single \'quoted\'', "double": "tab\there \u00e9 \x41",
  trailing: [1, 2, 3,], hex: 0x1F, float: .5, exp: 1e3, plus: +7,
  /* block */ nested: {deep: {list: [true, false, null]}}, 'q-key': "line\
continued",
  big: 9223372036854775807, small: -9223372036854775808, nan: NaN, inf: -Infinity,
}
)";
  test_support::TestDir dir;
  const auto file = dir.path() / "config.json5";
  test_support::write_file(file, text);
  auto parsed = parse_json5(text);
  ASSERT_TRUE(parsed) << parsed.error().json_text();
  auto value = json5_to_value(*parsed);
  ASSERT_TRUE(value) << value.error().json_text();
  // The oracle prints the same compact JSON: sorted keys, NaN and infinities as null.
  const std::string oracle = run_python(R"(import json, json5, math, sys
def clean(v):
    if isinstance(v, float) and not math.isfinite(v): return None
    if isinstance(v, dict): return {k: clean(x) for k, x in v.items()}
    if isinstance(v, list): return [clean(x) for x in v]
    return v
data = json5.load(open(sys.argv[1], encoding='utf-8'))
sys.stdout.write(json.dumps(clean(data), sort_keys=True, separators=(',', ':'), ensure_ascii=False))
)",
                                        file);
  EXPECT_EQ(document::to_compact_json(*value), oracle);
}

struct RecordCase {
  const char* text;
  const char* expected;  // the error's json_text(), or "" when the reading succeeds
};

TEST(DunmarroRootTest, RecordRulesGiveTheRecordOrTheFirstFaultWithItsPlace) {
  const RecordCase cases[] = {
      {"{}", ""},
      {"[]", ""},
      {"{ Auth: {}, cron: null }", ""},
      {"null", "invalid type: unit value, expected struct DunmarroRoot at line 1 column 1"},
      {"1e3",
       "invalid type: floating point `1000.0`, expected struct DunmarroRoot at line 1 column 1"},
      {"{agents: 5}",
       "invalid type: integer `5`, expected struct DunmarroAgents at line 1 column 10"},
      {"{auth: null, auth: {}}", "duplicate field `auth` at line 1 column 1"},
      {"{other: {port: 9223372036854775808}}", "error parsing integer at line 1 column 16"},
      // Past the last key of a positional form, nothing is read.
      {"[null,null,null,null,null,null,null,null,null,null, 9223372036854775808]", ""},
      {"{skills: {entries: [1]}}", "invalid type: sequence, expected a map at line 1 column 20"},
      {"{channels: []}",
       "invalid type: sequence, expected struct DunmarroChannels at line 1 column 12"},
      {"{channels: {teams: {}, msTeams: {}}}", "duplicate field `teams` at line 1 column 12"},
      {"{channels: {signal: {httpPort: '8080'}}}", "error parsing number at line 1 column 32"},
      {"{channels: {irc: {port: 1e400}}}", "error parsing number: too large at line 1 column 25"},
      {"{channels: {irc: {port: 0x1FFFFFFFF}}}", "error parsing hex at line 1 column 25"},
      {"{channels: {slack: {enabled: 'true'}}}",
       "invalid type: string \"true\", expected a boolean at line 1 column 30"},
      {R"({channels: {slack: {enabled: 'a"b\\c\td\re\nf\u0001\u007f\u0085'}}})",
       R"(invalid type: string "a\"b\\c\td\re\nf\u{1}\u{7f}\u{85}", expected a boolean at line 1 column 30)"},
      {"{agents: {list: null}}",
       "invalid type: unit value, expected a sequence at line 1 column 17"},
      {"{agents: {list: [null]}}",
       "invalid type: unit value, expected struct DunmarroAgentEntry at line 1 column 18"},
      {"{agents: {list: [{id: null}]}}",
       "invalid type: unit value, expected a string at line 1 column 23"},
      {"{agents: {list: [{model: 5}]}}",
       "data did not match any variant of untagged enum DunmarroAgentModel at line 1 column 26"},
      {"{agents: {list: [{model: ['m-1', 'm-2']}]}}",
       "data did not match any variant of untagged enum DunmarroAgentModel at line 1 column 26"},
      {"{agents: {list: [{tools: 'x'}]}}",
       "invalid type: string \"x\", expected struct DunmarroAgentTools at line 1 column 26"},
      {"{agents: {defaults: {identity: {name: 'x'}}}}",
       "invalid type: map, expected a string at line 1 column 32"},
      {"{a: 1,, }", "unexpected character ',' in JSON5 text at line 1 column 7"},
      {"{a: 'open", "unterminated JSON5 string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto root = read_dunmarro_root(c.text);
    if (*c.expected == '\0') {
      EXPECT_TRUE(root) << c.text << ": " << root.error().json_text();
    } else {
      ASSERT_FALSE(root) << c.text;
      EXPECT_EQ(root.error().json_text(), c.expected) << c.text;
    }
  }
}

TEST(DunmarroRootTest, RecordsKeepWhatTheFileSaysInBothForms) {
  auto root = read_dunmarro_root(R"({
    agents: {
      defaults: ['openai/gpt-4o', null, {profile: 'coding'}, 'be brief'],
      list: [['main', 'Main agent', 'm-1'], {id: 'b', model: {fallbacks: ['x/y']}, tools: [ 'p', 'a' ]}],
    },
    channels: {googlechat: {}, zulip: 1, line: null, zulip: 2, Telegram: {botToken: 'x'},
               signal: ['u', null, 70000.5], irc: {port: -3, tls: true},
               telegram: ['t', [42, 'ann'], 'open', 'pairing'], discord: ['d', {g: 1}, 'allowlist']},
    models: {providers: {b: 1, a: 2, b: 3}},
    skills: {entries: {a: 1, b: {x: true}, a: 2}},
    cron: NaN,
  })");
  ASSERT_TRUE(root) << root.error().json_text();
  const auto& agents = *root->agents;
  EXPECT_EQ(agents.defaults->model->simple, "openai/gpt-4o");
  EXPECT_FALSE(agents.defaults->workspace);
  EXPECT_EQ(agents.defaults->tools->profile->as_string(), "coding");
  EXPECT_EQ(agents.defaults->identity, "be brief");
  ASSERT_EQ(agents.list.size(), 2U);
  EXPECT_EQ(agents.list[0].id, "main");
  EXPECT_EQ(agents.list[0].name, "Main agent");
  EXPECT_EQ(agents.list[0].model->simple, "m-1");
  EXPECT_TRUE(agents.list[1].model->detailed());
  EXPECT_FALSE(agents.list[1].model->primary);
  EXPECT_EQ(agents.list[1].model->fallbacks, std::vector<std::string>{"x/y"});
  EXPECT_EQ(agents.list[1].tools->allow->as_string(), "a");
  const auto& channels = *root->channels;
  EXPECT_TRUE(channels.google_chat);
  // "Telegram" is no platform key: it lands among the other members.
  ASSERT_EQ(channels.other_channels.size(), 3U);
  EXPECT_TRUE(channels.other_channels.at("line").is_null());
  EXPECT_EQ(channels.other_channels.at("zulip").as_integer(), 2);
  EXPECT_TRUE(channels.other_channels.contains("Telegram"));
  EXPECT_EQ(channels.signal->http_url, "u");
  EXPECT_EQ(channels.signal->http_port, 65535);
  EXPECT_EQ(channels.irc->port, 0);
  EXPECT_EQ(channels.irc->tls, true);
  // Each platform's positional form follows its own declared order.
  EXPECT_EQ(channels.telegram->bot_token, "t");
  EXPECT_EQ(document::to_compact_json(*channels.telegram->allow_from), R"([42,"ann"])");
  EXPECT_EQ(channels.telegram->group_policy, "open");
  EXPECT_EQ(channels.telegram->dm_policy, "pairing");
  EXPECT_EQ(document::to_compact_json(*channels.discord->guilds), R"({"g":1})");
  EXPECT_EQ(channels.discord->dm_policy, "allowlist");
  EXPECT_EQ(root->models->providers->at("b").as_integer(), 3);
  EXPECT_EQ(root->skills->entries->size(), 2U);
  ASSERT_TRUE(root->cron);
  EXPECT_TRUE(root->cron->is_null());
}

}  // namespace
}  // namespace velmiros::migrate
