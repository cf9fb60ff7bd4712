// The record reader's rules and error texts, over TOML and JSON input.
#include "velmiros/document/record_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <optional>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::document {

// Defines small described records and runs them through the reader and writer, checking exact
// error texts as well as values. A record is a plain struct, its members are registered with a
// macro, and an optional rules function marks keys as required, secret, renamed or aliased. Input
// text becomes a Value tree through parse_toml or parse_json, and read_value turns the tree into a
// record, with options that decide such things as key order and wording. A failure comes back as a
// ReadError, which config_text, json_text and toml_text each render in their own form. The last
// tests cover writing and number formatting.
enum class Mode { Hot, Cold, Off };
template <>
struct EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  // The second part of an entry is the word used in documents and the third is what printed_name
  // returns, so Off is written "off" and printed "Off". Matching is case-sensitive: "Hot" is
  // refused. The order of the entries is the order in which an unknown-variant error lists the
  // words.
  static constexpr std::array<EnumEntry<Mode>, 3> entries{
      {{Mode::Hot, "hot", "Hot"}, {Mode::Cold, "cold", "Cold"}, {Mode::Off, "off", "Off"}}};
};

enum class Switch { On, Off };
template <>
struct EnumTraits<Switch> {
  static constexpr std::string_view name = "Switch";
  // With just two entries the error reads "expected `on` or `off`", where three entries give
  // "expected one of ...". The expected texts below depend on this count.
  static constexpr std::array<EnumEntry<Switch>, 2> entries{
      {{Switch::On, "on"}, {Switch::Off, "off"}}};
};

namespace test_records {

struct Endpoint {
  std::string host;
  std::uint16_t port = 80;
  Switch tls = Switch::Off;
};
VELMIROS_RECORD(Endpoint, host, port, tls)
inline RecordRules velmiros_record_rules(const Endpoint*) {
  // Being required outweighs having a usable default: host would be an empty string, yet an
  // endpoint table with only a port fails with "missing field `host`". The unnamed pointer
  // parameter carries no data and serves only to pick the overload for the record type.
  return {.required = {"host"}};
}

// The member initializers are the defaults that survive when a key is absent, so an empty document
// yields exactly these values. No member is required. Changing an initializer also means changing
// EmptyTableYieldsEveryDefault.
struct Sample {
  std::string name = "unnamed";
  std::uint64_t count = 1;
  double ratio = 0.5;
  float scale = 1.0f;
  bool enabled = false;
  Mode mode = Mode::Hot;
  // Optional members accept a JSON null and stay empty, while a null for a plain list such as tags
  // is an error.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> limits;
  std::optional<Endpoint> endpoint;
  // Takes elements of mixed kinds and keeps each as text: strings stay as they are, and other
  // values become their compact JSON, so 2.0 turns into "2.0" and [1, "a"] into "[1,\"a\"]".
  ConvertedTextList ids;
  std::filesystem::path dir = "data";
  std::uint64_t buffer = 4096;
  std::uint8_t level = 3;
  std::uint32_t window = 10;
  std::int64_t offset = 0;
};
// The order of the names matters: the writer emits keys in this order, and
// WritesInDeclarationOrder expects "name" first and "offset" last.
VELMIROS_RECORD(Sample, name, count, ratio, scale, enabled, mode, note, tags, limits, endpoint, ids,
                dir, buffer, level, window, offset)
inline RecordRules velmiros_record_rules(const Sample*) {
  // An alias counts as the same field, so giving both name and title is reported as a duplicate of
  // `name`. Listing buffer as a usize field changes the type named in its errors: -2 gives
  // "expected usize", while count, also a std::uint64_t, says "expected u64".
  return {.aliases = {{"title", "name"}}, .usize_fields = {"buffer"}};
}

struct Pair {
  std::string key;
  std::uint32_t weight = 1;
};
// Array input is matched to members in this order, so ["k", 5] sets key to "k" and weight to 5.
// Swapping the names would break the positional tests.
VELMIROS_RECORD(Pair, key, weight)
inline RecordRules velmiros_record_rules(const Pair*) {
  return {.required = {"key"}};
}

struct Single {
  std::string id;
};
VELMIROS_RECORD(Single, id)
inline RecordRules velmiros_record_rules(const Single*) {
  return {.required = {"id"}};
}

struct Body {
  std::string cron;
};
VELMIROS_RECORD(Body, cron)
inline RecordRules velmiros_record_rules(const Body*) {
  // The kind replaces the word "struct" in error texts, giving "expected struct variant Body".
  return {.required = {"cron"}, .kind = "struct variant"};
}

// A record with one required field, whose secret must never show in an error text.
struct Credential {
  std::string secret;
};
VELMIROS_RECORD(Credential, secret)
inline RecordRules velmiros_record_rules(const Credential*) {
  // The two rules are independent: a missing secret is still reported by its field name, and only
  // the value is kept out of the texts.
  return {.required = {"secret"}, .secret_fields = {"secret"}};
}

// Secrets held in a map and a list: an element's error must leave the element's value out too.
struct SecretCollections {
  std::map<std::string, std::string> values;
  std::vector<std::string> lines;
};
VELMIROS_RECORD(SecretCollections, values, lines)
inline RecordRules velmiros_record_rules(const SecretCollections*) {
  return {.secret_fields = {"values", "lines"}};
}

// A secret that is one of a few words.
struct SecretChoice {
  Mode mode = Mode::Off;
};
VELMIROS_RECORD(SecretChoice, mode)
inline RecordRules velmiros_record_rules(const SecretChoice*) {
  // An unknown-variant error normally quotes the word it was given. For a secret field the word
  // becomes `[redacted]`, while the list of allowed words is still shown.
  return {.secret_fields = {"mode"}};
}

// A key that is no C++ name, read into a member of another name.
struct Roles {
  std::string operator_ = "root";
  bool other = false;
};
VELMIROS_RECORD(Roles, operator_, other)
inline RecordRules velmiros_record_rules(const Roles*) {
  // The document key is `operator`, a C++ keyword that cannot name a member. The mapping holds for
  // reading, writing and the key path in errors, and it replaces the member name: a key spelled
  // `operator_` is then treated as unknown.
  return {.keys = {{"operator_", "operator"}}};
}

// A record whose first members live in a described base.
struct Head {
  std::string first = "a";
};
// The base has to be described on its own so that the extending macro below can reach its members.
BOOST_DESCRIBE_STRUCT(Head, (), (first))
struct Whole : Head {
  std::uint32_t second = 2;
};
// Base members take the first positions, so ["x", 5] fills first and then second, and the written
// object starts with "first" too.
VELMIROS_RECORD_EXTENDING(Whole, Head, second)

}  // namespace test_records

using test_records::Body;
using test_records::Credential;
using test_records::Endpoint;
using test_records::Pair;
using test_records::Roles;
using test_records::Sample;
using test_records::SecretChoice;
using test_records::SecretCollections;
using test_records::Single;
using test_records::Whole;

namespace {

// Parses and reads in one step. A syntax error and a record error leave through the same ReadError
// channel, so a test expecting a failure has to compare the text to know which stage refused the
// input.
std::expected<Sample, ReadError> read_toml(std::string_view text,
                                           const ReadOptions& options = kConfigReading) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_value<Sample>(*doc, options);
}

TEST(RecordReader, EmptyTableYieldsEveryDefault) {
  auto r = read_toml("");
  ASSERT_TRUE(r) << r.error().config_text();
  EXPECT_EQ(r->name, "unnamed");
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(r->mode, Mode::Hot);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->endpoint);
  EXPECT_EQ(r->dir, "data");
}

// Covers the conversions the reader allows. An integer is accepted for a floating-point member
// (ratio = 2), a date-time is taken as its text for note, and an unknown key is skipped whatever
// it holds. An enumeration may be a plain word (mode) or a table with one entry (tls). The table
// inside ids comes out with its keys sorted, a before b, although it was written the other way
// round.
TEST(RecordReader, ReadsEveryKindOfKey) {
  auto r = read_toml(R"(
name = "alpha"
count = 7
ratio = 2
scale = 1.5
enabled = true
mode = "cold"
note = 1979-05-27T07:32:00Z
tags = ["a", "b"]
limits = { x = -3, y = 4 }
ids = [123456789, "123", 2.0, true, [1, "a"], { b = 1, a = 2 }]
dir = "/tmp/x"
unknown = { deeply = { nested = [1, 2, 3] } }
[endpoint]
host = "example.org"
port = 8443
tls = { on = {} }
)");
  ASSERT_TRUE(r) << r.error().config_text();
  EXPECT_EQ(r->name, "alpha");
  EXPECT_EQ(r->count, 7u);
  EXPECT_DOUBLE_EQ(r->ratio, 2.0);
  EXPECT_FLOAT_EQ(r->scale, 1.5f);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->mode, Mode::Cold);
  EXPECT_EQ(r->note, "1979-05-27T07:32:00Z");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->limits.at("x"), -3);
  ASSERT_TRUE(r->endpoint);
  EXPECT_EQ(r->endpoint->host, "example.org");
  EXPECT_EQ(r->endpoint->port, 8443);
  EXPECT_EQ(r->endpoint->tls, Switch::On);
  EXPECT_EQ(r->ids.items, (std::vector<std::string>{"123456789", "123", "2.0", "true", "[1,\"a\"]",
                                                    "{\"a\":2,\"b\":1}"}));
}

TEST(RecordReader, AliasReadsIntoItsField) {
  auto r = read_toml("title = \"beta\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "beta");
}

TEST(RecordReader, PositionalForm) {
  using Kind = ReadError::Kind;
  struct Case {
    std::string_view json;
    std::string_view error;  // empty when the read succeeds
    // Compared only for failing cases, so the two successful ones can leave it at the default.
    Kind kind = Kind::Other;
  };
  // Body readers answer an over-long array as trailing text by its kind, not by its message.
  const Case cases[] = {
      {R"(["k", 5])", ""},
      {R"(["k"])", ""},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements", Kind::InvalidLength},
      {R"(["k", 5, 6])", "invalid length 3, expected fewer elements in array",
       Kind::TooManyElements},
      {R"([5])", "invalid type: integer `5`, expected a string", Kind::InvalidType},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(c.json);
    ASSERT_TRUE(doc);
    auto r = read_value<Pair>(*doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->key, "k");
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
      EXPECT_EQ(r.error().kind, c.kind) << c.json;
      // Errors from array input carry no key path, even when the fault lies in one element, as
      // with the 5 that stands where key expects a string.
      EXPECT_TRUE(r.error().key_path.empty());
    }
  }
  auto single = read_value<Single>(Value(Array{}));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "invalid length 0, expected struct Single with 1 element");
}

// A record with one field says "1 element"; a variant body names itself as a struct variant;
// manifest reading skips elements past the last field.
TEST(RecordReader, PositionalFormOfOneFieldBody) {
  auto empty = read_value<Body>(*parse_json("[]"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "invalid length 0, expected struct variant Body with 1 element");
  auto wrong = read_value<Body>(Value(5));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected struct variant Body");

  auto extra = parse_json(R"(["k", 5, 6])");
  ASSERT_TRUE(extra);
  // The same three elements fail in PositionalForm with "invalid length 3". Under manifest reading
  // the 6 is dropped and weight still takes the 5.
  auto skipped = read_value<Pair>(*extra, kManifestReading);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->weight, 5u);
}

// Each configuration-reading error text, with the key path it carries.
TEST(RecordReader, ConfigErrorsFromToml) {
  struct Case {
    std::string_view toml;
    // The full config_text: the message, a line break, then "in `path`" with a closing line break.
    // A fault of the root table itself, such as a duplicate field, has no second line.
    std::string_view text;
  };
  // Range faults use the first value outside the type where the type is small: 256 for u8 (maximum
  // 255), 4294967296 for u32 (maximum 4294967295). A wrong sign or size is an "invalid value",
  // while 5.0 for an integer is an "invalid type" even though it is whole. A map error adds the
  // entry's key to the path (`limits.a`), but a list error stops at the field (`tags`) and gives
  // no index.
  const Case cases[] = {
      {"count = -1", "invalid value: integer `-1`, expected u64\nin `count`\n"},
      {"count = 5.0", "invalid type: floating point `5.0`, expected u64\nin `count`\n"},
      {"level = 256", "invalid value: integer `256`, expected u8\nin `level`\n"},
      {"window = 4294967296", "invalid value: integer `4294967296`, expected u32\nin `window`\n"},
      {"buffer = -2", "invalid value: integer `-2`, expected usize\nin `buffer`\n"},
      {"offset = \"x\"", "invalid type: string \"x\", expected i64\nin `offset`\n"},
      {"enabled = 1", "invalid type: integer `1`, expected a boolean\nin `enabled`\n"},
      {"name = true", "invalid type: boolean `true`, expected a string\nin `name`\n"},
      {"dir = 3", "invalid type: integer `3`, expected path string\nin `dir`\n"},
      {"ratio = \"high\"", "invalid type: string \"high\", expected f64\nin `ratio`\n"},
      {"scale = 1e39",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, "
       "expected f32\nin `scale`\n"},
      {"tags = \"a\"", "invalid type: string \"a\", expected a sequence\nin `tags`\n"},
      {"tags = [1]", "invalid type: integer `1`, expected a string\nin `tags`\n"},
      {"limits = [1]", "invalid type: sequence, expected a map\nin `limits`\n"},
      {"limits = { a = \"b\" }", "invalid type: string \"b\", expected i64\nin `limits.a`\n"},
      // A map's entries are met in key order too.
      {"limits = { b = \"x\", a = \"y\" }",
       "invalid type: string \"y\", expected i64\nin `limits.a`\n"},
      {"endpoint = \"x\"", "invalid type: string \"x\", expected struct Endpoint\nin `endpoint`\n"},
      {"endpoint = 2024-01-01",
       "invalid type: string \"2024-01-01\", expected struct Endpoint\n"
       "in `endpoint`\n"},
      {"[endpoint]\nport = 1", "missing field `host`\nin `endpoint`\n"},
      {"[endpoint]\nhost = \"h\"\nport = 70000",
       "invalid value: integer `70000`, expected u16\nin `endpoint.port`\n"},
      {"mode = \"warm\"",
       "unknown variant `warm`, expected one of `hot`, `cold`, `off`\nin `mode`\n"},
      {"mode = \"Hot\"",
       "unknown variant `Hot`, expected one of `hot`, `cold`, `off`\nin `mode`\n"},
      {"[endpoint]\nhost = \"h\"\ntls = \"maybe\"",
       "unknown variant `maybe`, expected `on` or `off`\nin `endpoint.tls`\n"},
      {"mode = 3", "invalid type: unit variant, expected string only\nin `mode`\n"},
      {"mode = 2024-01-01", "invalid type: unit variant, expected string only\nin `mode`\n"},
      {"mode = {}", "wanted exactly 1 element, found 0 elements\nin `mode`\n"},
      {"mode = { hot = {}, cold = {} }",
       "wanted exactly 1 element, more than 1 element\nin `mode`\n"},
      {"mode = { hot = { a = 1 } }", "expected empty table\nin `mode`\n"},
      {"mode = { hot = [1] }", "expected empty array\nin `mode`\n"},
      {"mode = { hot = 1 }", "expected table, found integer\nin `mode`\n"},
      {"name = \"a\"\ntitle = \"b\"", "duplicate field `name`\n"},
      // With two faults, the key that sorts first is reported, whatever the text order.
      {"offset = \"x\"\ncount = -1", "invalid value: integer `-1`, expected u64\nin `count`\n"},
  };
  for (const auto& c : cases) {
    auto r = read_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().config_text(), c.text) << c.toml;
  }
}

// Each message still names the kind of the value found, but not the value: 123456789 is reported
// as just "integer", where an ordinary field would show "integer `123456789`".
TEST(RecordReader, SecretFieldErrorsLeaveTheValueOut) {
  struct Case {
    std::string_view toml;
    std::string_view message;
  };
  const Case cases[] = {
      {"secret = 123456789", "invalid type: integer, expected a string"},
      {"secret = 1.5", "invalid type: floating point, expected a string"},
      {"secret = true", "invalid type: boolean, expected a string"},
      {"secret = [1]", "invalid type: sequence, expected a string"},
      {"other = 1", "missing field `secret`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml(c.toml);
    ASSERT_TRUE(doc);
    auto r = read_value<Credential>(*doc);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
  }
  auto short_array = read_value<Credential>(Value(Array{}));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 0, expected struct Credential with 1 element");
}

// For a map the entry's key remains in the path, as in `values.TOKEN`, so only values count as
// secret and not key names. A wrong type for the whole collection is covered as well, since the
// offending text may itself hold the secret.
TEST(RecordReader, SecretCollectionErrorsLeaveTheElementValueOut) {
  struct Case {
    std::string_view toml;
    std::string_view text;
  };
  const Case cases[] = {
      {"values = { TOKEN = 123456789 }",
       "invalid type: integer, expected a string\nin `values.TOKEN`\n"},
      {"values = \"TOKEN=abc\"", "invalid type: string, expected a map\nin `values`\n"},
      {"lines = [\"a\", 1.5]", "invalid type: floating point, expected a string\nin `lines`\n"},
      {"lines = \"Authorization: Bearer \\\"x\\\", expected\"",
       "invalid type: string, expected a sequence\nin `lines`\n"},
      {"lines = 2024-01-01", "invalid type: string, expected a sequence\nin `lines`\n"},
      {"lines = { a = 1 }", "invalid type: map, expected a sequence\nin `lines`\n"},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml(c.toml);
    ASSERT_TRUE(doc) << c.toml;
    auto r = read_value<SecretCollections>(*doc);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().config_text(), c.text) << c.toml;
  }
}

TEST(RecordReader, SecretValuesReachNoFormOfAnErrorText) {
  struct Case {
    std::string name;
    std::function<std::optional<ReadError>()> read;
    // Text that must be absent from all three renderings. The one-letter word is searched for with
    // its backticks, because a bare o also occurs in "unknown". One case searches for the marker
    // `[redacted]` itself, so there the texts must be free of the marker.
    std::string secret;
    std::string message;
  };
  // Builds a deferred read. The record argument only supplies the type through decltype, and its
  // contents are never used. An empty result means the read succeeded, which the loop below treats
  // as a test failure.
  auto toml = [](auto record, std::string text) {
    return [record, text]() -> std::optional<ReadError> {
      auto doc = parse_toml(text);
      if (!doc) return doc.error();
      auto r = read_value<decltype(record)>(*doc);
      if (r) return std::nullopt;
      ReadError error = r.error();
      // Attaching the source gives toml_text the line it would quote. Without this step the test
      // would not show that the secret also stays out of the quoted line.
      error.source = std::make_shared<const std::string>(text);
      return error;
    };
  };
  const Case cases[] = {
      {"a word that is no variant", toml(SecretChoice{}, "mode = \"sk-live-0123\""), "sk-live-0123",
       "unknown variant `[redacted]`, expected one of `hot`, `cold`, `off`"},
      {"a number where text is expected", toml(Credential{}, "secret = 987654321"), "987654321",
       "invalid type: integer, expected a string"},
      {"a map element", toml(SecretCollections{}, "values = { A = \"ok\", B = 987654321 }"),
       "987654321", "invalid type: integer, expected a string"},
      {"a value read from JSON",
       [] {
         auto r = read_value<Credential>(*parse_json(R"({"secret": 987654321})"));
         // The error is wrapped explicitly so that both branches share a type: std::nullopt
         // converts to std::optional<ReadError>, but a bare ReadError and std::nullopt have no
         // common type.
         return r ? std::nullopt : std::optional<ReadError>(r.error());
       },
       "987654321", "invalid type: integer, expected a string"},
      {"a short word that is no variant", toml(SecretChoice{}, "mode = \"o\""), "`o`",
       "unknown variant `[redacted]`, expected one of `hot`, `cold`, `off`"},
      {"a map of short texts where a list is expected",
       toml(SecretCollections{}, "lines = { a = \"x\" }"), "[redacted]",
       "invalid type: map, expected a sequence"},
      {"a value built in memory",
       [] {
         // The tree is built by hand and never was text, so the masking has to work without a
         // source to find the value in.
         Table table;
         table.emplace_back("mode", Value(std::string("tok\\\"en")));
         auto r = read_value<SecretChoice>(Value(std::move(table)));
         return r ? std::nullopt : std::optional<ReadError>(r.error());
       },
       "tok\\\"en", "unknown variant `[redacted]`, expected one of `hot`, `cold`, `off`"},
  };
  for (const auto& c : cases) {
    auto error = c.read();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->message, c.message) << c.name;
    // The three temporary strings live in the braced list until the loop ends, so the reference
    // stays valid in the body.
    for (const std::string& text : {error->config_text(), error->json_text(), error->toml_text()}) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << c.name << ": " << text;
    }
  }
}

// Both spellings are given on purpose: the result "ops" shows that only the mapped key is read and
// that `operator_` does not overwrite it.
TEST(RecordReader, KeyOtherThanTheMemberName) {
  auto doc = parse_toml("operator = \"ops\"\noperator_ = \"ignored\"");
  ASSERT_TRUE(doc);
  auto r = read_value<Roles>(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operator_, "ops");
  EXPECT_EQ(to_compact_json(write_value(*r)), R"({"operator":"ops","other":false})");
  auto bad = parse_toml("operator = 1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(read_value<Roles>(*bad).error().config_text(),
            "invalid type: integer `1`, expected a string\nin `operator`\n");
}

TEST(RecordReader, BaseMembersComeFirst) {
  auto positional = read_value<Whole>(*parse_json(R"(["x", 5])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->first, "x");
  EXPECT_EQ(positional->second, 5u);
  // Leaving out the base member keeps its default "a", and that default is written back out ahead
  // of second.
  auto keyed = read_value<Whole>(*parse_json(R"({"second": 7})"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->first, "a");
  EXPECT_EQ(to_compact_json(write_value(*keyed)), R"({"first":"a","second":7})");
  EXPECT_EQ(read_value<Whole>(*parse_json(R"(["x", 5, 6])")).error().message,
            "invalid length 3, expected fewer elements in array");
}

TEST(RecordReader, EnumerationAsOneEntryTable) {
  // The table form needs exactly one entry whose value is empty. Zero or two entries, or a payload
  // such as { hot = 1 }, are errors listed in ConfigErrorsFromToml.
  auto r = read_toml("mode = { off = {} }");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, Mode::Off);
  EXPECT_EQ(printed_name(Mode::Off), "Off");
  EXPECT_EQ(written_name(Mode::Off), "off");
}

TEST(RecordReader, TextReadingKeepsTextOrderAndNamesTheEnum) {
  // The same two faults appear in ConfigErrorsFromToml, where count is reported because it sorts
  // before offset. Here offset stands first in the text and is met first.
  auto r = read_toml("offset = \"x\"\ncount = -1", kTextReading);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected i64");

  // Configuration reading answers the same input with "unit variant, expected string only", so the
  // enumeration wording depends on the options as well.
  auto e = read_toml("mode = 3", kTextReading);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid type: integer `3`, expected enum Mode");

  // A date-time where a record stands is a table without known keys.
  auto d = read_toml("endpoint = 2024-01-01", kTextReading);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "missing field `host`");
}

TEST(RecordReader, TomlErrorsQuoteTheLine) {
  auto r = read_toml("name = \"a\"\ncount = \"many\"\n", kTextReading);
  ASSERT_FALSE(r);
  ReadError error = r.error();
  // A record error comes from the Value tree and knows its position but not the text. The source
  // has to be attached before toml_text can quote a line. Column 9 is the opening quote of "many",
  // since `count = ` takes the first eight columns.
  error.source = std::make_shared<const std::string>("name = \"a\"\ncount = \"many\"\n");
  EXPECT_EQ(error.toml_text(),
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | count = \"many\"\n"
            "  |         ^\n"
            "invalid type: string \"many\", expected u64\n"
            "in `count`\n");

  auto syntax = parse_toml("a = 1\na = 2\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().position.line, 2u);
  EXPECT_NE(syntax.error().toml_text().find("2 | a = 2"), std::string::npos);
}

TEST(RecordReader, JsonTextErrorsCarryTheirPlace) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // Columns count from 1 and point at the last character consumed when the fault was noticed. In
  // {"count": -1} that is the 1 at column 12, for a missing field it is the inner closing brace at
  // column 15, and for a duplicate it is the closing quote of the second key. Empty input gives
  // column 0, as nothing was consumed.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"count\": 1} x", "trailing characters at line 1 column 14"},
      {"{\"count\": -1}", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {"{\"name\": \"a\",\n \"name\": \"b\"}", "duplicate field `name` at line 2 column 7"},
      {"{\"endpoint\": {}}", "missing field `host` at line 1 column 15"},
      {"{\"mode\": 1}", "invalid type: integer `1`, expected enum Mode at line 1 column 10"},
      {"{\"note\": null, \"tags\": null}",
       "invalid type: unit value, expected a sequence at line 1 column 27"},
      {"[[[[1]]]]", ""},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text<Sample>(c.json);
    // An empty expected text means that the read must fail but its wording is not checked.
    if (c.text.empty()) {
      EXPECT_FALSE(r);  // an array of arrays is not a Sample; the depth is within the limit
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().json_text(), c.text) << c.json;
  }
}

// The limit lies between 127 and 128 open brackets: 127 levels parse, and the 128th bracket is
// refused at its own column. The error therefore comes long before the closing half of the text is
// reached.
TEST(RecordReader, JsonDepthIsBounded) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().json_text(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
}

// Covers both ends of the integer range: 18446744073709551615 fits only an unsigned 64-bit value,
// and -9223372036854775808 is the smallest signed one. An escaped surrogate pair joins into one
// four-byte UTF-8 character, while half a pair or a raw byte that is not UTF-8 makes the parse
// fail.
TEST(RecordReader, JsonNumbersAndStrings) {
  auto r = parse_json(
      R"({"big": 18446744073709551615, "neg": -9223372036854775808, "zero": -0, )"
      R"("s": "\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(r) << r.error().json_text();
  // No integer holds the sign of "-0": it is the float negative zero.
  ASSERT_EQ(r->find("zero")->kind(), Value::Kind::Float);
  EXPECT_TRUE(std::signbit(r->find("zero")->as_float()));
  EXPECT_EQ(r->find("big")->as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(r->find("neg")->as_integer(), INT64_MIN);
  EXPECT_EQ(r->find("s")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(parse_json("\"\\ud83d\""));
  EXPECT_FALSE(parse_json("\"\xff\""));
}

TEST(RecordReader, WritesInDeclarationOrder) {
  Sample s;
  s.name = "w";
  s.endpoint = Endpoint{"h", 1, Switch::On};
  // The ordered JSON type keeps insertion order. The default nlohmann::json sorts its keys, which
  // would hide the order this test is about.
  nlohmann::ordered_json json = write_ordered_json(s);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "name");
  EXPECT_EQ(keys.back(), "offset");
  EXPECT_TRUE(json["note"].is_null());
  EXPECT_EQ(json["endpoint"]["tls"], "on");

  Value toml_form = write_value(s, kTomlWriting);
  // TOML has no null, so the TOML form drops an empty optional altogether, where the JSON form
  // above writes it as null.
  EXPECT_EQ(toml_form.find("note"), nullptr);

  // What is written reads back to the same record.
  auto back = read_value<Sample>(from_json(json), kTextReading);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->endpoint->host, "h");
  EXPECT_EQ(back->mode, s.mode);
}

TEST(RecordReader, SinglePrecisionIsWrittenInItsShortestForm) {
  Sample s;
  // The float 0.7f widened to double is about 0.699999988, so writing it as a double would show
  // those digits. The shortest text that still identifies the float is 0.7.
  s.scale = 0.7f;
  EXPECT_EQ(write_ordered_json(s)["scale"].dump(), "0.7");
  EXPECT_EQ(to_json(Value(std::nan(""))).dump(), "null");
}

// Whole floats keep their ".0" so that they read back as floats and not as integers. The compact
// JSON writer uses an exponent for 1e39, whereas the configuration error for scale spells the same
// number out in full. JSON has no NaN, so it becomes null.
TEST(RecordReader, FloatTexts) {
  EXPECT_EQ(format_float(5.0), "5.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(-2.5e-3), "-0.0025");
  EXPECT_EQ(to_compact_json(Value(1e39)), "1e39");
  EXPECT_EQ(to_compact_json(Value(2.0)), "2.0");
  EXPECT_EQ(to_compact_json(Value(std::nan(""))), "null");
}

}  // namespace
}  // namespace velmiros::document
