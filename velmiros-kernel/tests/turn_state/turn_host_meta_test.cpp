// Turn host metadata: which message receives it, how terminal events accumulate, and the
// written form against the value it stands for.
#include "velmiros/kernel/turn_state/turn_host_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"

namespace velmiros::kernel {
namespace {

using types::Message;
using types::Role;

// The tests below depend on these positions: answers sit at 1 and 3, and the final question at 4
// has no answer yet.
std::vector<Message> history() {
  return {Message{Role::user, "q1"}, Message{Role::assistant, "a1"}, Message{Role::user, "q2"},
          Message{Role::assistant, "a2"}, Message{Role::user, "q3"}};
}

TEST(TurnHostMeta, AttachesToTheTurnsLastAssistantMessageOnly) {
  auto messages = history();
  // The turn starts at index 2, so the search covers q2, a2 and q3 and settles on index 3. The
  // answer at index 1 belongs to an earlier turn and must stay bare.
  EXPECT_TRUE(attach_turn_host_meta(messages, 2, nlohmann::json{{"input_tokens", 1}}));
  EXPECT_EQ(messages[3].host_meta, (nlohmann::json{{"input_tokens", 1}}));
  EXPECT_FALSE(messages[1].host_meta);

  auto untouched = history();
  // This turn gave no answer.
  EXPECT_FALSE(attach_turn_host_meta(untouched, 4, nlohmann::json{{"x", 1}}));
  // A start beyond the five messages returns false and leaves the list alone, just like a turn
  // without an answer.
  EXPECT_FALSE(attach_turn_host_meta(untouched, 9, nlohmann::json{{"x", 1}}));
  EXPECT_EQ(untouched, history());
}

TEST(TurnHostMeta, TerminalEventsAppendToAnArray) {
  auto messages = history();
  // The key already holds a string where an array is expected. The first append replaces it with a
  // new array, the second adds to that array, and the unrelated "keep" member survives both.
  messages[3].host_meta = nlohmann::json{{"operator_terminal_events", "broken"}, {"keep", 1}};
  // No start index is passed here: the event goes to the last assistant message of the whole list,
  // index 3, although a question follows it.
  EXPECT_TRUE(append_operator_terminal_event(messages, {{"n", 1}}));
  EXPECT_TRUE(append_operator_terminal_event(messages, {{"n", 2}}));
  EXPECT_EQ(messages[3].host_meta,
            (nlohmann::json{{"keep", 1}, {"operator_terminal_events", {{{"n", 1}}, {{"n", 2}}}}}));
  // Without an assistant message there is nowhere to put the event, so the call returns false.
  std::vector<Message> none{Message{Role::user, "q"}};
  EXPECT_FALSE(append_operator_terminal_event(none, {{"n", 1}}));
}

TEST(TurnHostMeta, BuildWritesEveryFigureInKeyOrderOfItsKind) {
  // The texts and number kinds the metadata had when each member was set by its key: the
  // session blob stores the kinds, the routes show the texts.
  struct Case {
    const char* name;
    TurnHostFigures figures;
    std::string text;
  };
  std::vector<Case> cases;
  // Unset values fall into two groups. The confidence and the wall time keep their keys and show
  // null, while an absent counterfactual or receipt drops its key altogether. NaN has no JSON
  // number, hence null.
  cases.push_back({"bare",
                   {.compression_savings_pct = 40,
                    .input_tokens = 10,
                    .output_tokens = 5,
                    .original_tokens_est = 100,
                    .compressed_tokens_est = 60,
                    .adaptive_confidence = NAN},
                   "{\"adaptive_confidence\":null,\"compressed_tokens_est\":60,"
                   "\"compression_savings_pct\":40,\"input_tokens\":10,\"original_tokens_est\":100,"
                   "\"output_tokens\":5,\"turn_wall_ms\":null}"});
  // The token count is 2^64 - 1, which fits only an unsigned 64-bit number. The counterfactual is
  // given as z, a and comes out as a, z because the JSON object sorts its keys, and 1.0 keeps its
  // decimal point because it stays a float.
  cases.push_back({"every member",
                   {.compression_savings_pct = 255,
                    .input_tokens = 18446744073709551615u,
                    .output_tokens = 0,
                    .turn_wall_ms = 12,
                    .original_tokens_est = 1,
                    .compressed_tokens_est = 2,
                    .adaptive_confidence = 0.5,
                    .eco_counterfactual = nlohmann::json{{"z", 1}, {"a", -2}},
                    .graph_memory_receipt = nlohmann::json{{"b", {1.0, "\xc3\xa9"}}}},
                   "{\"adaptive_confidence\":0.5,\"compressed_tokens_est\":2,"
                   "\"compression_savings_pct\":255,\"eco_counterfactual\":{\"a\":-2,\"z\":1},"
                   "\"graph_memory_receipt\":{\"b\":[1.0,\"\xc3\xa9\"]},"
                   "\"input_tokens\":18446744073709551615,\"original_tokens_est\":1,"
                   "\"output_tokens\":0,\"turn_wall_ms\":12}"});
  // An empty receipt object still counts as given and is written as {}, unlike one that was never
  // set.
  cases.push_back(
      {"infinite confidence, receipt only",
       {.adaptive_confidence = INFINITY, .graph_memory_receipt = nlohmann::json::object()},
       "{\"adaptive_confidence\":null,\"compressed_tokens_est\":0,"
       "\"compression_savings_pct\":0,\"graph_memory_receipt\":{},\"input_tokens\":0,"
       "\"original_tokens_est\":0,\"output_tokens\":0,\"turn_wall_ms\":null}"});
  for (auto& c : cases) {
    const auto meta = build_turn_host_meta(c.figures);
    EXPECT_EQ(meta.dump(), c.text) << c.name;
    // The text can't show this: 40 prints the same whether it is held as signed or unsigned, so
    // the kind is checked separately.
    for (const char* key : {"compressed_tokens_est", "compression_savings_pct", "input_tokens",
                            "original_tokens_est", "output_tokens"}) {
      EXPECT_TRUE(meta.at(key).is_number_unsigned()) << c.name << " " << key;
    }
    // One comparison covers both cases: a set wall time must be unsigned, and an unset one, being
    // null, must not be.
    EXPECT_EQ(meta.at("turn_wall_ms").is_number_unsigned(), c.figures.turn_wall_ms.has_value())
        << c.name;
  }
}

// Gives the MessagePack bytes the tests use as their reference. The check is an EXPECT because a
// gtest ASSERT can't be used in a function that returns a value.
std::vector<std::uint8_t> stored(const nlohmann::json& value) {
  std::vector<std::uint8_t> bytes;
  document::MsgpackWriter writer(bytes);
  EXPECT_TRUE(document::msgpack_write_json(writer, value));
  return bytes;
}

TEST(TurnHostMeta, WrittenFormIsTheStoredBytesOfTheValue) {
  // A receipt given in its written form: the metadata is written as the session blob stored
  // the value, and reads back as that value, kind for kind.
  const nlohmann::json receipt = {
      {"a", {1u, "\xc3\xa9", nullptr}}, {"b", {{"n", 18446744073709551615u}}}, {"c", 0.25}};
  const std::vector<std::uint8_t> receipt_bytes = stored(receipt);
  struct Case {
    const char* name;
    TurnHostFigures figures;
  };
  // The figures cross several MessagePack integer sizes: 12 fits in the type byte itself, 128 is
  // the first value that doesn't, 70000 needs more than 16 bits, and the largest input count needs
  // all 64.
  const std::vector<Case> cases = {
      {"bare", {.compression_savings_pct = 40, .adaptive_confidence = NAN}},
      {"every member",
       {.compression_savings_pct = 255,
        .input_tokens = 18446744073709551615u,
        .output_tokens = 0,
        .turn_wall_ms = 12,
        .original_tokens_est = 1,
        .compressed_tokens_est = 70000,
        .adaptive_confidence = -0.5,
        .eco_counterfactual = nlohmann::json{{"z", 1}, {"a", -2}, {"m", {1.5, "x"}}}}},
      {"infinite confidence", {.input_tokens = 128, .adaptive_confidence = -INFINITY}},
  };
  for (const auto& c : cases) {
    // Both copies hold the same figures and differ only in how the receipt is given, as bytes here
    // and as a JSON value in `valued`. Both routes must lead to the same metadata.
    TurnHostFigures written = c.figures;
    written.graph_memory_receipt_msgpack = receipt_bytes;
    TurnHostFigures valued = c.figures;
    valued.graph_memory_receipt = receipt;
    const nlohmann::json value = build_turn_host_meta(valued);
    const types::HostMeta meta = turn_host_meta(written);
    // This has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(meta.written_form(), nullptr) << c.name;
    EXPECT_EQ(*meta.written_form(), stored(value)) << c.name;
    // Comparing the texts adds to the equality check below, because JSON equality treats 1 and 1.0
    // as the same while their texts differ.
    EXPECT_EQ((*meta).dump(), value.dump()) << c.name;
    // For the NaN case this can hold only if the confidence is kept as null, as NaN never equals
    // itself.
    EXPECT_EQ(*meta, value) << c.name;
  }
  // A counterfactual with no MessagePack form leaves the value to the save, which refuses it.
  TurnHostFigures unwritable{.eco_counterfactual = nlohmann::json{{"k", "\xff"}},
                             .graph_memory_receipt_msgpack = receipt_bytes};
  const types::HostMeta meta = turn_host_meta(unwritable);
  // The byte 0xff is not valid UTF-8, so no written form is made, yet the value stays readable.
  // The receipt was passed only as bytes and must therefore have been decoded to be found below.
  EXPECT_EQ(meta.written_form(), nullptr);
  EXPECT_EQ(meta->at("graph_memory_receipt"), receipt);
  // Values are compared here and not texts, since dump() throws on invalid UTF-8 by default.
  EXPECT_EQ(meta->at("eco_counterfactual"), unwritable.eco_counterfactual);
}

}  // namespace
}  // namespace velmiros::kernel
