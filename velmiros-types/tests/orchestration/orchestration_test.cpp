// Orchestration context and pattern: the stored form, every accepted form, and the JSON text.
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/orchestration/orchestration_role.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/msgpack_bytes.hpp"

namespace velmiros::types {
namespace {

using namespace std::chrono_literals;
using test_support::bytes;
using test_support::fixture;
using test_support::hex;

// Checks the MessagePack form of an orchestration context and its pattern byte by byte, then the
// reader's tolerance for other encodings: named or positional fields, integer keys, ids as text,
// bytes or integers. Most reading tests encode sample_context, swap single entries through
// context_with and decode the result, so a failure points at one field. The last tests cover the
// pattern's JSON text, its descriptive sentence and the timestamp text. These two ids are shared
// throughout, and their text form is repeated in the expected strings.
const base::Uuid kOrch = *base::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
const base::Uuid kPeer = *base::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// The record that the `context_named` fixture must decode to, so a value changed here no longer
// matches those stored bytes. `efficient_mode` is left unset and the budget is set; the round-trip
// test turns both around.
OrchestrationContext sample_context() {
  OrchestrationContext context;
  context.orchestrator_id = kOrch;
  context.call_chain = {kOrch, kPeer};
  context.depth = 2;
  context.shared_vars = {{"a", nlohmann::json{{"nested", nullptr}}},
                         {"b", nlohmann::json::array({1, -2, 2.5})}};
  context.pattern.value = OrchestrationPattern::Workflow{{kPeer}, 3, "build"};
  context.remaining_budget_ms = 5000;
  context.trace_id = "trace-1";
  // This is 07:08:09.005 UTC; the milliseconds make sure that a fraction of a second survives the
  // trip.
  context.created_at = base::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h +
                                       8min + 9s + 5ms};
  return context;
}

std::vector<std::uint8_t> encode(const OrchestrationContext& context) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  // Must be EXPECT: gtest's ASSERT macros return without a value, so they do not compile in a
  // function that returns one.
  EXPECT_TRUE(write_orchestration_context(writer, context));
  return out;
}

MsgpackResult<OrchestrationContext> decode(const std::vector<std::uint8_t>& data) {
  MsgpackReader reader(data);
  return read_orchestration_context(reader);
}

MsgpackResult<OrchestrationPattern> decode_pattern(const std::vector<std::uint8_t>& data) {
  MsgpackReader reader(data);
  return read_orchestration_pattern(reader);
}

TEST(OrchestrationWrite, WritesAllNineFieldsWithBinaryIds) {
  OrchestrationContext context;
  context.orchestrator_id = kOrch;
  context.trace_id = "t";
  const auto out = encode(context);
  // c4 introduces a byte string and 10 is its length in hex, 16, so ids are stored as raw bytes
  // and not as text.
  const std::string id =
      "c410" + hex(std::vector<std::uint8_t>(kOrch.bytes.begin(), kOrch.bytes.end()));
  // The first byte, 89, is a map of nine entries, and each key is a string with its length in the
  // marker: af is 15, for `orchestrator_id`. The two unset optionals are still written, as c0
  // (nil), so the count is nine whatever is set. The untouched time is the epoch, written as a
  // string without a fraction.
  EXPECT_EQ(hex(out),
            "89af6f7263686573747261746f725f6964" + id +
                "aa63616c6c5f636861696e90a5646570746800ab7368617265645f7661727380a77061747465726e"
                "a54164486f63b372656d61696e696e675f6275646765745f6d73c0a874726163655f6964a174aa63"
                "7265617465645f6174b4313937302d30312d30315430303a30303a30305aae656666696369656e"
                "745f6d6f6465c0");
}

TEST(OrchestrationWrite, WorkflowPatternIsASingleEntryMapOfItsBody) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  OrchestrationPattern pattern{OrchestrationPattern::Workflow{{kPeer}, 1, "s"}};
  ASSERT_TRUE(write_orchestration_pattern(writer, pattern));
  // 81 is a map of one entry, a8 opens the eight letters of `Workflow`, and 83 is the body with
  // its three fields. The prefix stops just before the id's own bytes.
  const std::string prefix = "81a8576f726b666c6f7783ab776f726b666c6f775f6964c410";
  EXPECT_EQ(hex(out).substr(0, prefix.size()), prefix);
}

TEST(OrchestrationRead, AcceptsTheFormsOfAnIndependentEncoder) {
  auto named = decode(fixture("context_named"));
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(*named, sample_context());
  // Encoding again must give the same bytes as the sample, so nothing of the input's own encoding
  // is carried along.
  EXPECT_EQ(encode(*named), encode(sample_context()));

  // Ids given as text must yield the same values as ids given as bytes.
  auto text_ids = decode(fixture("context_text_ids"));
  ASSERT_TRUE(text_ids) << text_ids.error().message;
  EXPECT_EQ(text_ids->orchestrator_id, kOrch);
  EXPECT_EQ(text_ids->call_chain, (std::vector{kOrch, kPeer}));
  EXPECT_TRUE(std::holds_alternative<OrchestrationPattern::AdHoc>(text_ids->pattern.value));

  auto positional = decode(fixture("context_positional"));
  ASSERT_TRUE(positional) << positional.error().message;
  const auto& map_reduce = std::get<OrchestrationPattern::MapReduce>(positional->pattern.value);
  EXPECT_EQ(map_reduce.job_id, "job");
  EXPECT_EQ(map_reduce.phase, MapReducePhase::Reduce);
  EXPECT_FALSE(map_reduce.item_index);
}

// Covers the six alternatives of the pattern, inside a full context so that the fields after it
// are also read from the right place.
TEST(OrchestrationRead, RoundTripsEveryPattern) {
  const std::vector<OrchestrationPattern> patterns = {
      {OrchestrationPattern::AdHoc{}},
      {OrchestrationPattern::Workflow{{kPeer}, 7, ""}},
      {OrchestrationPattern::MapReduce{"j", MapReducePhase::Map, 4}},
      {OrchestrationPattern::Supervisor{kPeer, "review"}},
      {OrchestrationPattern::Delegation{kOrch, "code"}},
      {OrchestrationPattern::Coordination{kPeer, "task"}},
  };
  for (const auto& pattern : patterns) {
    OrchestrationContext context = sample_context();
    context.pattern = pattern;
    // Sets the optional that the sample leaves empty and clears the one it sets, so both states of
    // each are tried between this test and the sample.
    context.efficient_mode = "eco";
    context.remaining_budget_ms.reset();
    EXPECT_EQ(decode(encode(context)).value(), context);
  }
}

// A named context with the given entries replaced (nullopt removes one) or added.
std::vector<std::uint8_t> context_with(
    std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> changes) {
  // Holds each key with the undecoded bytes of its value. A list is used and not a map because the
  // order of entries matters and a field may have to appear twice.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  const auto full = encode(sample_context());
  MsgpackReader reader(full);
  EXPECT_TRUE(reader.read_head());
  // Nine is the number of entries the writer puts in the map; the loop has to follow if a field is
  // added.
  for (int i = 0; i < 9; ++i) {
    auto key = msgpack_read_text(reader).value();
    // The positions before and after skip_value mark the value's bytes, so they can be copied
    // without being interpreted.
    const std::size_t start = reader.position();
    EXPECT_TRUE(reader.skip_value());
    entries.emplace_back(
        key, std::vector<std::uint8_t>(full.begin() + start, full.begin() + reader.position()));
  }
  for (auto& [key, value] : changes) {
    bool replaced = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        if (value) {
          it->second = *value;
        } else {
          // Erasing invalidates the iterator, so the loop must be left straight away, as the break
          // below does.
          entries.erase(it);
        }
        replaced = true;
        break;
      }
    }
    // A new key goes to the end. Asking to remove a key that is not there changes nothing.
    if (!replaced && value) entries.emplace_back(key, *value);
  }
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  // The count is taken after the changes, so the map stays well formed when entries were added or
  // removed.
  writer.write_map_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    // A key such as "#4" is written as the integer 4, which the reader takes as the field's
    // position. It is looked up here by its literal name, so "#4" does not replace `pattern`; both
    // would be written.
    if (key.starts_with("#")) {
      writer.write_uint(std::stoul(key.substr(1)));
    } else {
      writer.write_str(key);
    }
    // The value is already encoded, so its bytes go straight into the buffer the writer appends
    // to, right behind the key.
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

TEST(OrchestrationRead, NamedFormKeysAndMissingFields) {
  // Unknown keys, integer keys beyond the fields and any order are accepted.
  auto extra = decode(
      context_with({{"extra", bytes({0x81, 0x01, 0x92, 0xc0, 0xc0})}, {"#9", bytes({0x01})}}));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, sample_context());

  // Counting from zero, `pattern` is field 4. The named entry is removed first, since keeping both
  // would be a duplicate.
  auto by_position = decode(
      context_with({{"pattern", std::nullopt}, {"#4", bytes({0xa5, 'A', 'd', 'H', 'o', 'c'})}}));
  ASSERT_TRUE(by_position) << by_position.error().message;
  EXPECT_TRUE(std::holds_alternative<OrchestrationPattern::AdHoc>(by_position->pattern.value));

  auto no_optionals = decode(
      context_with({{"remaining_budget_ms", std::nullopt}, {"efficient_mode", std::nullopt}}));
  ASSERT_TRUE(no_optionals);
  EXPECT_FALSE(no_optionals->remaining_budget_ms);

  // Two required fields are missing and the error names the earlier one.
  EXPECT_EQ(decode(context_with({{"call_chain", std::nullopt}, {"trace_id", std::nullopt}}))
                .error()
                .message,
            "missing field `call_chain`");
  // Position 2 is `depth`, which is already present by name, so name and number are recognised as
  // the same field.
  EXPECT_EQ(decode(context_with({{"#2", bytes({0x03})}})).error().message,
            "duplicate field `depth`");
  // A signed key fails, whatever its value.
  auto signed_key = bytes({0x81, 0xd0, 0x00, 0xc0});
  // The marker 0xd0 is a signed 8-bit integer. Its value 0 would be a valid field position if it
  // were written unsigned.
  EXPECT_EQ(decode(signed_key).error().message,
            "invalid type: integer `0`, expected field identifier");
}

TEST(OrchestrationRead, ValueRules) {
  struct Case {
    std::string key;
    std::vector<std::uint8_t> value;
    std::string error;  // empty: reads
  };
  // 0xdc followed by 0x0010 is the header of an array of sixteen elements: an id may also come as
  // one integer per byte.
  std::vector<std::uint8_t> sixteen(1, 0xdc);
  sixteen.push_back(0x00);
  sixteen.push_back(0x10);
  // A byte below 0x80 is a complete small integer in MessagePack, while higher ones are markers
  // and would break the array, so they become 0. The id therefore differs from kOrch, and the case
  // only checks that it reads.
  for (auto b : kOrch.bytes)
    sixteen.push_back(b < 0x80 ? b : 0);  // 16 integers (values don't matter)
  // What counts is the value, not how wide its encoding is: `depth` takes a 64-bit 4294967295 but
  // refuses 4294967296. Byte strings pass as text when they hold valid UTF-8, so "ok" reads and
  // 0xff does not. AdHoc has no body, so it may stand alone or have nil as its body, while
  // Workflow as a bare name is refused. The offset check after the loop takes the `created_at`
  // case by its index 8, so new cases belong after it.
  const std::vector<Case> cases = {
      {"orchestrator_id", bytes({0xc4, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       "invalid length 15, expected 16 bytes"},
      {"orchestrator_id", sixteen, ""},
      {"depth", bytes({0xcf, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), ""},
      {"depth", bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}),
       "invalid value: integer `4294967296`, expected u32"},
      {"depth", bytes({0xff}), "invalid value: integer `-1`, expected u32"},
      {"shared_vars", bytes({0x81, 0xa1, 'k', 0xc4, 0x00}),
       "invalid type: byte array, expected any valid JSON value"},
      {"trace_id", bytes({0xc4, 0x02, 'o', 'k'}), ""},
      {"trace_id", bytes({0xc4, 0x01, 0xff}), "invalid type: byte array, expected a string"},
      {"created_at",
       bytes({0xbd, '2', '0', '2', '4', '-', '0', '5', '-', '0', '6', 'T', '0', '9', ':',
              '0',  '8', ':', '0', '9', '.', '0', '0', '5', '+', '0', '2', ':', '0', '0'}),
       ""},
      {"pattern", bytes({0xa8, 'W', 'o', 'r', 'k', 'f', 'l', 'o', 'w'}),
       "invalid type: unit variant, expected struct variant"},
      {"pattern", bytes({0x06}), "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"pattern", bytes({0x81, 0xa5, 'A', 'd', 'H', 'o', 'c', 0x00}),
       "invalid type: integer `0`, expected unit variant"},
      {"pattern", bytes({0x82, 0x00, 0xc0, 0x01, 0xc0}),
       "length mismatch: map of 2 entries, expected a single entry"},
      {"pattern", bytes({0x81, 0xa5, 'A', 'd', 'H', 'o', 'c', 0xc0}), ""},
      {"pattern", bytes({0x81, 0xa4, 'S', 'o', 'l', 'o', 0xc0}),
       "unknown variant `Solo`, expected one of `AdHoc`, `Workflow`, `MapReduce`, `Supervisor`, "
       "`Delegation`, `Coordination`"},
  };
  for (const auto& c : cases) {
    auto read = decode(context_with({{c.key, c.value}}));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.key << " " << hex(c.value) << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read) << c.key << " " << hex(c.value);
      EXPECT_EQ(read.error().message, c.error) << c.key;
    }
  }
  // An offset other than Z is converted to UTC; the UUID text reads as the same id.
  auto offset = decode(context_with({{"created_at", cases[8].value}}));
  ASSERT_TRUE(offset);
  // 09:08:09.005 at +02:00 is 07:08:09.005 UTC, the sample's own time.
  EXPECT_EQ(offset->created_at, sample_context().created_at);
}

TEST(OrchestrationRead, PositionalFormNeedsAllNineElements) {
  // The header promises eight elements and the data ends there, so reading fails on the missing
  // bytes before the length is judged.
  auto eight = bytes({0x98});
  EXPECT_EQ(decode(eight).error().message.substr(0, 10), "unexpected");  // truncated
  std::vector<std::uint8_t> short_array;
  MsgpackWriter writer(short_array);
  // The eight values follow the field order up to `created_at`; just `efficient_mode` is missing.
  // It may be left out of a map, but an array must hold a nil in its place.
  writer.write_array_header(8);
  writer.write_str(base::to_string(kOrch));
  writer.write_array_header(0);
  writer.write_uint(0);
  writer.write_map_header(0);
  writer.write_str("AdHoc");
  writer.write_nil();
  writer.write_str("t");
  writer.write_str("2024-01-01T00:00:00Z");
  EXPECT_EQ(decode(short_array).error().message,
            "invalid length 8, expected struct OrchestrationContext with 9 elements");
  // 0x99 is the array header for nine elements. The first byte is patched in place and the writer
  // then appends the missing nil; the next step does the same for ten.
  short_array[0] = 0x99;
  writer.write_nil();
  EXPECT_TRUE(decode(short_array));
  short_array[0] = 0x9a;
  writer.write_nil();
  EXPECT_EQ(decode(short_array).error().message, "length mismatch: array has more than 9 elements");
  EXPECT_EQ(decode(bytes({0xc4, 0x00})).error().message,
            "invalid type: byte array, expected struct OrchestrationContext");
}

TEST(OrchestrationRead, PatternBodies) {
  // MapReduce without item_index, or with nil, reads absent; Workflow without step_index fails.
  auto map_reduce = decode_pattern(
      bytes({0x81, 0xa9, 'M', 'a', 'p', 'R',  'e', 'd',  'u', 'c', 'e', 0x82, 0xa6, 'j',
             'o',  'b',  '_', 'i', 'd', 0xa1, 'j', 0xa5, 'p', 'h', 'a', 's',  'e',  0x01}));
  ASSERT_TRUE(map_reduce) << map_reduce.error().message;
  // The phase was given as the integer 1, its zero-based variant index, which selects Reduce.
  EXPECT_EQ(std::get<OrchestrationPattern::MapReduce>(map_reduce->value).phase,
            MapReducePhase::Reduce);
  // 0x02 picks MapReduce by index and 0x92 is a body of two elements. The optional `item_index`
  // may be absent from a map body but not from an array body.
  auto short_body = decode_pattern(bytes({0x81, 0x02, 0x92, 0xa1, 'j', 0xa3, 'M', 'a', 'p'}));
  EXPECT_EQ(short_body.error().message,
            "invalid length 2, expected struct variant OrchestrationPattern::MapReduce with 3 "
            "elements");
  // The body's keys are positions: 0 holds the sixteen id bytes and 2 an empty step name. Position
  // 1 is absent, and `step_index` has no default.
  auto no_step = decode_pattern(bytes({0x81, 0x01, 0x82, 0x00, 0xc4, 0x10, 0, 0, 0, 0,    0,   0, 0,
                                       0,    0,    0,    0,    0,    0,    0, 0, 0, 0x02, 0xa0}));
  EXPECT_EQ(no_step.error().message, "missing field `step_index`");
  // There are two phases, indexes 0 and 1, so 2 is the first one out of range.
  auto phase = decode_pattern(bytes({0x81, 0x02, 0x93, 0xa1, 'j', 0x02, 0xc0}));
  EXPECT_EQ(phase.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");
  auto bin_body = decode_pattern(bytes({0x81, 0x03, 0xc4, 0x00}));
  EXPECT_EQ(bin_body.error().message,
            "invalid type: byte array, expected struct variant OrchestrationPattern::Supervisor");
}

// A pattern without fields is a bare string; the others are an object with one key, the variant's
// name, around their fields.
TEST(OrchestrationPatternJson, IsCompactWithIdsAsText) {
  EXPECT_EQ(orchestration_pattern_json_text({OrchestrationPattern::AdHoc{}}), "\"AdHoc\"");
  EXPECT_EQ(orchestration_pattern_json_text({OrchestrationPattern::Workflow{{kPeer}, 2, "a b"}}),
            "{\"Workflow\":{\"workflow_id\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\","
            "\"step_index\":2,\"step_name\":\"a b\"}}");
  // An absent item index is written as null and keeps its key.
  EXPECT_EQ(orchestration_pattern_json_text(
                {OrchestrationPattern::MapReduce{"j", MapReducePhase::Map, std::nullopt}}),
            "{\"MapReduce\":{\"job_id\":\"j\",\"phase\":\"Map\",\"item_index\":null}}");
  EXPECT_EQ(orchestration_pattern_json_text({OrchestrationPattern::Delegation{kOrch, "x\"y"}}),
            "{\"Delegation\":{\"delegator_id\":\"00112233-4455-6677-8899-aabbccddeeff\","
            "\"capability_required\":\"x\\\"y\"}}");
}

// The item is mentioned only when an index is set: the map phase without one ends after the phase,
// while the reduce phase adds "item 4". Ids appear as text in the sentences.
TEST(OrchestrationPatternRole, EachPatternHasItsSentence) {
  const struct {
    OrchestrationPattern pattern;
    const char* sentence;
  } cases[] = {
      {{OrchestrationPattern::AdHoc{}}, "Ad-hoc delegation (no formal orchestration pattern)."},
      {{OrchestrationPattern::Workflow{{kPeer}, 2, "draft"}},
       "Workflow step 2 (draft); workflow id 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0."},
      {{OrchestrationPattern::MapReduce{"j1", MapReducePhase::Map, std::nullopt}},
       "Map-reduce job j1, map phase."},
      {{OrchestrationPattern::MapReduce{"j1", MapReducePhase::Reduce, 4}},
       "Map-reduce job j1, reduce phase, item 4."},
      {{OrchestrationPattern::Supervisor{kOrch, "review"}},
       "Supervised task (review) under supervisor 00112233-4455-6677-8899-aabbccddeeff."},
      {{OrchestrationPattern::Delegation{kOrch, "code"}},
       "Delegation for capability \"code\" from delegator 00112233-4455-6677-8899-aabbccddeeff."},
      {{OrchestrationPattern::Coordination{kPeer, "t1"}},
       "Coordinated task \"t1\" under coordinator 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_role_description(c.pattern), c.sentence)
        << orchestration_pattern_json_text(c.pattern);
  }
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 5 ms gives .005,
// while 5 ns needs .000000005.
TEST(OrchestrationTimestamp, FractionDigitsFollowThePrecision) {
  const auto second = base::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h};
  EXPECT_EQ(orchestration_timestamp_text(second), "2024-01-02T03:00:00Z");
  EXPECT_EQ(orchestration_timestamp_text(second + 5ms), "2024-01-02T03:00:00.005Z");
  EXPECT_EQ(orchestration_timestamp_text(second + 5us), "2024-01-02T03:00:00.000005Z");
  EXPECT_EQ(orchestration_timestamp_text(second + 5ns), "2024-01-02T03:00:00.000000005Z");
  // Going back 5 ns crosses the hour, so the borrow has to reach the minutes and hours too:
  // 03:00:00 becomes 02:59:59.999999995.
  EXPECT_EQ(orchestration_timestamp_text(second - 5ns), "2024-01-02T02:59:59.999999995Z");
}

}  // namespace
}  // namespace velmiros::types
