// The stored form of the manifest's parts: byte-exact writing and every accepted reading.
#include "velmiros/types/agents/stored_manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/msgpack_bytes.hpp"

namespace velmiros::types {
namespace {

using test_support::bytes;
using test_support::hex;
using test_support::operator+;

// Runs a part's writer and gives its bytes as hex, so an expected value can be read against the
// format. A failed write is reported but does not stop the test, so the comparison that follows
// then works on whatever bytes were produced.
template <class T, class Write>
std::string encoded(const T& value, Write&& write) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  EXPECT_TRUE(write(writer, value));
  return hex(out);
}

// Gives back the reader's own result type, so a test can look at either the value or the error.
template <class Read>
auto decode(const std::vector<std::uint8_t>& data, Read&& read) {
  MsgpackReader reader(data);
  return read(reader);
}

// Builds stored values for the tests; the record writers are not used to make their own input.
struct Pack {
  // The writer is built over this buffer, so the buffer must stay declared first: members are
  // initialised in the order of their declaration.
  std::vector<std::uint8_t> out;
  MsgpackWriter w{out};
  // The comma drops the writer's result and yields the builder, which lets the calls chain.
  // Nothing checks the header against what follows: after map(n) the chain must add n keys, each
  // with its value, unless a short input is wanted.
  Pack& map(std::uint32_t n) { return w.write_map_header(n), *this; }
  Pack& array(std::uint32_t n) { return w.write_array_header(n), *this; }
  Pack& str(std::string_view s) { return w.write_str(s), *this; }
  Pack& uint(std::uint64_t v) { return w.write_uint(v), *this; }
  Pack& sint(std::int64_t v) { return w.write_int(v), *this; }
  Pack& nil() { return w.write_nil(), *this; }
  Pack& boolean(bool b) { return w.write_bool(b), *this; }
  Pack& f32(float f) { return w.write_float32(f), *this; }
  Pack& f64(double d) { return w.write_float64(d), *this; }
  Pack& bin(std::vector<std::uint8_t> b) { return w.write_bin(b), *this; }
};

TEST(StoredManifestParts, WriteEveryFieldInItsSmallestForm) {
  EXPECT_EQ(encoded(ModelConfig{}, write_model_config_blob),
            "87a870726f7669646572a764656661756c74a56d6f64656ca764656661756c74aa6d61785f746f6b656e"
            "73cd1000ab74656d7065726174757265ca3f333333ad73797374656d5f70726f6d7074bb596f75206172"
            "6520612068656c7066756c204149206167656e742eab6170695f6b65795f656e76c0a8626173655f7572"
            "6cc0");
  // The two numbers sit past the limits of shorter forms. 200 is above 127, the largest one-byte
  // integer, so it takes cc and one byte. 65536 is one more than 16 bits hold, so it takes ce and
  // four bytes.
  ResourceQuota quota;
  quota.max_subagents = 200;
  quota.max_spawn_depth = 65536;
  const std::string text = encoded(quota, write_resource_quota_blob);
  EXPECT_NE(text.find("ad6d61785f7375626167656e7473ccc8"), std::string::npos);  // uint 8
  EXPECT_NE(text.find("af6d61785f737061776e5f6465707468ce00010000"), std::string::npos);
  // Costs are float 64 even when whole.
  EXPECT_NE(text.find("b56d61785f636f73745f7065725f686f75725f757364cb0000000000000000"),
            std::string::npos);
}

// A mode without fields is written as its bare name. One with fields is a map of a single entry,
// from the name to a map of the fields, so Continuous{60} ends in the interval's key and the
// single byte 3c.
TEST(StoredManifestParts, ScheduleForms) {
  EXPECT_EQ(encoded(ScheduleMode{}, write_schedule_mode_blob), "a87265616374697665");
  EXPECT_EQ(encoded(ScheduleMode{ScheduleMode::Periodic{"0 * * * *"}}, write_schedule_mode_blob),
            "81a8706572696f64696381a463726f6ea930202a202a202a202a");
  EXPECT_EQ(encoded(ScheduleMode{ScheduleMode::Continuous{60}}, write_schedule_mode_blob),
            "81aa636f6e74696e756f757381b3636865636b5f696e74657276616c5f736563733c");

  // A case with a mode must read as exactly that mode. One without must fail with exactly the
  // error text, which is looked at only then.
  struct Case {
    std::vector<std::uint8_t> data;
    std::optional<ScheduleMode> mode;
    std::string error;
  };
  // A variant is accepted by its exact name or its index below 4, bare or as the key of a
  // one-entry map. The fields may then come as a map, an array or bytes: bin {7, 9} gives an
  // interval of 7 and the 9 is ignored. An absent interval becomes 60, but an absent cron is an
  // error. Reactive takes nil as its body and refuses 0, while periodic cannot stand as a bare
  // name because it needs a body.
  const std::vector<Case> cases = {
      {Pack().str("reactive").out, ScheduleMode{}, ""},
      {Pack().uint(0).out, ScheduleMode{}, ""},
      {Pack().map(1).str("reactive").nil().out, ScheduleMode{}, ""},
      {Pack().map(1).uint(1).map(1).str("cron").str("x").out,
       ScheduleMode{ScheduleMode::Periodic{"x"}}, ""},
      {Pack().map(1).str("periodic").map(2).str("cron").str("x").str("more").uint(1).out,
       ScheduleMode{ScheduleMode::Periodic{"x"}}, ""},
      {Pack().map(1).str("proactive").map(1).str("conditions").array(0).out,
       ScheduleMode{ScheduleMode::Proactive{}}, ""},
      {Pack().map(1).str("continuous").map(0).out, ScheduleMode{ScheduleMode::Continuous{60}}, ""},
      {Pack().map(1).str("continuous").array(1).uint(30).out,
       ScheduleMode{ScheduleMode::Continuous{30}}, ""},
      {Pack().map(1).str("continuous").bin({7, 9}).out, ScheduleMode{ScheduleMode::Continuous{7}},
       ""},
      {Pack().map(1).str("reactive").uint(0).out, std::nullopt,
       "invalid type: integer `0`, expected unit variant"},
      {Pack().str("periodic").out, std::nullopt,
       "invalid type: unit variant, expected struct variant"},
      {Pack().str("Reactive").out, std::nullopt,
       "unknown variant `Reactive`, expected one of `reactive`, `periodic`, `proactive`, "
       "`continuous`"},
      {Pack().uint(4).out, std::nullopt,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {Pack().map(0).out, std::nullopt,
       "length mismatch: map of 0 entries, expected a single entry"},
      {Pack().array(0).out, std::nullopt, "invalid type: sequence, expected variant identifier"},
      {Pack().nil().out, std::nullopt, "invalid type: nil, expected variant identifier"},
      {Pack().map(1).str("periodic").map(0).out, std::nullopt, "missing field `cron`"},
      {Pack().map(1).str("periodic").array(0).out, std::nullopt,
       "invalid length 0, expected struct variant ScheduleMode::Periodic with 1 element"},
      {Pack().map(1).str("proactive").map(1).str("conditions").str("x").out, std::nullopt,
       "invalid type: string \"x\", expected a sequence"},
      {Pack().map(1).str("continuous").map(1).str("check_interval_secs").sint(-1).out, std::nullopt,
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto read = decode(c.data, read_schedule_mode_blob);
    if (c.mode) {
      ASSERT_TRUE(read) << hex(c.data) << ": " << read.error().message;
      EXPECT_EQ(*read, *c.mode) << hex(c.data);
    } else {
      // The assertion comes first because the error may be taken only from a result that holds no
      // value.
      ASSERT_FALSE(read) << hex(c.data);
      EXPECT_EQ(read.error().message, c.error) << hex(c.data);
    }
  }
}

TEST(StoredManifestParts, RecordsReadNamedPositionalAndByteForms) {
  // ModelConfig: the alias `name`, a duplicate through it, integers as floats, defaults.
  auto by_alias = decode(Pack().map(1).str("name").str("m1").out, read_model_config_blob);
  // The key `name` fills the field `model`, and the fields with no key, such as max_tokens, keep
  // their defaults.
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->model, "m1");
  EXPECT_EQ(by_alias->max_tokens, 4096u);
  // Both keys lead to one field, so the second counts as a duplicate even though the key texts
  // differ. The error gives the field's name, not the alias that was read.
  EXPECT_EQ(
      decode(Pack().map(2).str("model").str("a").str("name").str("b").out, read_model_config_blob)
          .error()
          .message,
      "duplicate field `model`");
  // Widening goes one way only: an integer is taken for a float field, while a float is refused
  // for an integer field.
  EXPECT_EQ(decode(Pack().map(1).str("temperature").uint(1).out, read_model_config_blob)
                .value()
                .temperature,
            1.0f);
  EXPECT_FALSE(decode(Pack().map(1).str("max_tokens").f64(1.5).out, read_model_config_blob));
  // 4294967296 is 2 to the power 32, one more than a 32-bit field holds. It must fail and not wrap
  // round to 0.
  EXPECT_FALSE(
      decode(Pack().map(1).str("max_tokens").uint(4294967296).out, read_model_config_blob));
  // 1e39 is a valid double but lies beyond the largest float, about 3.4e38, so the read fails and
  // does not store infinity.
  EXPECT_FALSE(decode(Pack().map(1).str("temperature").f64(1e39).out, read_model_config_blob));
  // An array fills the fields from the front. Two elements set provider and model, and the fields
  // after them take their defaults.
  auto positional = decode(Pack().array(2).str("p").str("m").out, read_model_config_blob);
  EXPECT_EQ(positional->provider, "p");
  EXPECT_EQ(positional->system_prompt, "You are a helpful AI agent.");
  // An array may be shorter than the record but not longer: the eighth element is refused, even
  // though it is nil.
  EXPECT_EQ(decode(Pack().array(8).str("p").str("m").uint(1).f32(1).str("s").nil().nil().nil().out,
                   read_model_config_blob)
                .error()
                .message,
            "length mismatch: array has more than 7 elements");
  // Empty bytes count as a record with no elements, which is enough here because every field of
  // ModelConfig has a default.
  EXPECT_TRUE(decode(Pack().bin({}).out, read_model_config_blob));
  EXPECT_EQ(decode(Pack().sint(0).out, read_model_config_blob).error().message,
            "invalid type: integer `0`, expected struct ModelConfig");

  // ResourceQuota: integer keys, unknown keys skipped, bytes as elements with extras ignored.
  auto keyed =
      decode(Pack().map(3).uint(8).uint(3).uint(10).str("x").str("Max_subagents").uint(9).out,
             read_resource_quota_blob);
  ASSERT_TRUE(keyed) << keyed.error().message;
  // Key 8 selects max_subagents by its index. Key 10 matches no field and is skipped with its text
  // value. `Max_subagents` differs in case, so it is unknown too and its 9 does not replace the 3,
  // nor is it a duplicate.
  EXPECT_EQ(keyed->max_subagents, 3u);
  // Each byte is one field's value in field order, so 5 and 7 land in the first two fields and the
  // rest keep defaults such as 60.
  auto from_bytes = decode(Pack().bin({5, 7}).out, read_resource_quota_blob);
  EXPECT_EQ(from_bytes->max_memory_bytes, 5u);
  EXPECT_EQ(from_bytes->max_cpu_time_ms, 7u);
  EXPECT_EQ(from_bytes->max_tool_calls_per_minute, 60u);
  // Twelve bytes are more than the record has fields, and the read still succeeds, whereas
  // ModelConfig above refuses an array that is too long.
  EXPECT_EQ(decode(Pack().bin(std::vector<std::uint8_t>(12, 1)).out, read_resource_quota_blob)
                .value()
                .max_spawn_depth,
            1u);
  EXPECT_EQ(decode(Pack().map(1).str("max_cost_per_day_usd").uint(5).out, read_resource_quota_blob)
                .value()
                .max_cost_per_day_usd,
            5.0);
  // Even a whole float such as 2.0 is refused for an integer field; the check is on the stored
  // type, not on the value.
  EXPECT_FALSE(decode(Pack().map(1).str("max_tool_calls_per_minute").f64(2.0).out,
                      read_resource_quota_blob));
  // The bytes are given by hand to force the key 0 into the signed form d0 00. A field index is
  // accepted only as an unsigned integer, so this key fails although its value is in range.
  EXPECT_EQ(decode(bytes({0x81, 0xd0, 0x00, 0x01}), read_resource_quota_blob).error().message,
            "invalid type: integer `0`, expected field identifier");

  // FallbackModel and ToolConfig requirements.
  EXPECT_EQ(
      decode(Pack().map(1).str("model").str("m").out, read_fallback_model_blob).error().message,
      "missing field `provider`");
  // One element supplies the provider but leaves a required field without a value. The error then
  // gives the record's full field count, 4, and not the number of required fields.
  EXPECT_EQ(decode(Pack().array(1).str("p").out, read_fallback_model_blob).error().message,
            "invalid length 1, expected struct FallbackModel with 4 elements");
  // Unlike ModelConfig, this record has required fields, so empty bytes cannot stand for a default
  // value.
  EXPECT_EQ(decode(Pack().bin({}).out, read_fallback_model_blob).error().message,
            "invalid length 0, expected struct FallbackModel with 4 elements");
  EXPECT_EQ(decode(Pack().map(0).out, read_tool_config_blob).error().message,
            "missing field `params`");
  // A nil is a value of the wrong type here, not another way to leave the key out, so the error
  // differs from the missing field above.
  EXPECT_EQ(decode(Pack().map(1).str("params").nil().out, read_tool_config_blob).error().message,
            "invalid type: nil, expected a map");
  auto nan_param =
      decode(Pack().map(1).str("params").map(1).str("x").f64(NAN).out, read_tool_config_blob);
  ASSERT_TRUE(nan_param);
  // JSON has no NaN, so the parameter is kept under its key with null as its value, and the read
  // does not fail.
  EXPECT_EQ(nan_param->params.at("x"), nullptr);
}

TEST(StoredManifestParts, CapabilityListsAreLenientButTheirElementsAreNot) {
  // The capture has to exist before the first read, or a warning from the loop would go unseen by
  // the check after it.
  base::LogCapture log;
  // One value of each other kind stands where a list belongs. The last is a nested map, which the
  // reader must skip to its very end, not just past its header.
  for (auto&& value : {Pack().str("*"), Pack().nil(), Pack().boolean(true), Pack().uint(7),
                       Pack().f64(2.5), Pack().map(1).str("k").array(1).map(0)}) {
    Pack caps;
    caps.map(2).str("network");
    // The value's bytes are spliced in between two keys. If the reader consumed too few or too
    // many of them, agent_spawn would not be found at its place, so the check on it proves the
    // skip was exact.
    caps.out.insert(caps.out.end(), value.out.begin(), value.out.end());
    caps.str("agent_spawn").boolean(true);
    auto read = decode(caps.out, read_manifest_capabilities_blob);
    ASSERT_TRUE(read) << hex(caps.out);
    EXPECT_TRUE(read->network.empty());
    EXPECT_TRUE(read->agent_spawn);
  }
  // The value stands for an empty list without a word in the log.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(decode(Pack().map(1).str("tools").array(2).str("a").str("b").out,
                   read_manifest_capabilities_blob)
                .value()
                .tools,
            (std::vector<std::string>{"a", "b"}));
  // Once the value is an array, leniency ends: a single element that is not a text fails the whole
  // read, and no shortened list is returned.
  EXPECT_FALSE(decode(Pack().map(1).str("tools").array(2).str("a").uint(1).out,
                      read_manifest_capabilities_blob));
  // Bytes are the exception among the wrong types: they are refused, though a number or nil in the
  // same place reads as an empty list.
  EXPECT_EQ(decode(Pack().map(1).str("tools").bin({1}).out, read_manifest_capabilities_blob)
                .error()
                .message,
            "invalid type: byte array, expected a sequence (or any value, which will default to "
            "empty Vec)");
  // A string that is not UTF-8 is no text to drop: the read fails as a UTF-8 error.
  EXPECT_EQ(decode(Pack().map(1).str("network").out + bytes({0xa1, 0xff}),
                   read_manifest_capabilities_blob)
                .error()
                .kind,
            MsgpackErrorKind::invalid_utf8);
  EXPECT_FALSE(
      decode(Pack().map(1).str("agent_spawn").uint(1).out, read_manifest_capabilities_blob));
  // A repeated key is refused even when both values agree.
  EXPECT_EQ(
      decode(Pack().map(2).str("kvn_discover").boolean(true).str("kvn_discover").boolean(true).out,
             read_manifest_capabilities_blob)
          .error()
          .message,
      "duplicate field `kvn_discover`");
  // Each byte reaches one field as an integer. The first three fields are lists and take it as
  // empty; with five bytes the read gets to a field that accepts no integer, and fails.
  EXPECT_TRUE(decode(Pack().bin({1, 2, 3}).out, read_manifest_capabilities_blob));
  EXPECT_FALSE(decode(Pack().bin({1, 2, 3, 4, 5}).out, read_manifest_capabilities_blob));
  // A damaged count fails as truncated input without reserving room for it.
  auto huge =
      Pack().map(1).str("shell").out + bytes({0xdd, 0x05, 0xf5, 0xe1, 0x00, 0xa1, 'a', 0xa1, 'b'});
  // The array header claims 100,000,000 elements while only two short texts follow. The count
  // comes from the input, so memory must grow with the elements read and not with the claim.
  EXPECT_EQ(decode(huge, read_manifest_capabilities_blob).error().kind,
            MsgpackErrorKind::truncated);
}

TEST(StoredManifestParts, RoutingAndAutonomousDefaults) {
  auto routing =
      decode(Pack().map(1).str("simple_threshold").uint(50).out, read_model_routing_config_blob);
  ASSERT_TRUE(routing);
  // Comparing whole records checks that the other fields took the same defaults as a freshly built
  // config.
  EXPECT_EQ(*routing, (ModelRoutingConfig{.simple_threshold = 50}));
  // Only an absent key gives the default; an explicit nil is refused for a text field.
  EXPECT_FALSE(decode(Pack().map(1).str("simple_model").nil().out, read_model_routing_config_blob));
  // Bytes are accepted for a text field and taken as its characters.
  EXPECT_EQ(decode(Pack().map(1).str("simple_model").bin({'m'}).out, read_model_routing_config_blob)
                .value()
                .simple_model,
            "m");
  auto autonomous = decode(Pack().array(1).str("22:00-07:00").out, read_autonomous_config_blob);
  ASSERT_TRUE(autonomous);
  EXPECT_EQ(autonomous->quiet_hours, "22:00-07:00");
  EXPECT_EQ(autonomous->max_iterations, 80u);
  EXPECT_EQ(autonomous->heartbeat_interval_secs, 30u);
  // The single byte becomes the integer 1 for the first field, quiet_hours, which holds a text and
  // so refuses it.
  EXPECT_FALSE(decode(Pack().bin({1}).out, read_autonomous_config_blob));
}

TEST(StoredManifestParts, ReadingWhatWasWrittenGivesTheSameBytes) {
  ModelConfig model;
  model.api_key_env = "KEY";
  ManifestCapabilities caps;
  caps.network = {"*"};
  caps.kvn_discover = true;
  AutonomousConfig autonomous;
  autonomous.heartbeat_channel = "ops";
  ToolConfig tool;
  // A nested array, a negative integer and a fraction are mixed so that the kind of each JSON
  // number has to survive the trip.
  tool.params = {{"b", nlohmann::json::array({1, -1})}, {"a", 2.5}};
  // Checks the value and then the bytes, since two equal values could still be written
  // differently. The assertions leave only this lambda when they fail, so the remaining parts are
  // still tested.
  auto round_trip = [](const auto& value, auto write, auto read) {
    std::vector<std::uint8_t> first;
    MsgpackWriter writer(first);
    ASSERT_TRUE(write(writer, value));
    MsgpackReader reader(first);
    auto back = read(reader);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, value);
    std::vector<std::uint8_t> second;
    MsgpackWriter again(second);
    ASSERT_TRUE(write(again, *back));
    EXPECT_EQ(first, second);
  };
  round_trip(model, write_model_config_blob, read_model_config_blob);
  round_trip(caps, write_manifest_capabilities_blob, read_manifest_capabilities_blob);
  round_trip(autonomous, write_autonomous_config_blob, read_autonomous_config_blob);
  round_trip(tool, write_tool_config_blob, read_tool_config_blob);
  round_trip(ScheduleMode{ScheduleMode::Proactive{{"a", "b"}}}, write_schedule_mode_blob,
             read_schedule_mode_blob);
}

}  // namespace
}  // namespace velmiros::types
