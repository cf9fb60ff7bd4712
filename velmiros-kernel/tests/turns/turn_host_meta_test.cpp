// Turn host metadata: which message receives it and how terminal events accumulate.
#include "velmiros/kernel/turns/turn_host_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

using types::Message;
using types::Role;

// Checks where a turn's metadata is attached, how terminal events gather on a message and which
// JSON is built from a turn's figures. The first two tests work on this history, whose last
// question has no answer: the last assistant message is at index 3, and nothing from index 4 on
// can take metadata. The third compares the built JSON with exact texts, then checks its number
// kinds.
std::vector<Message> history() {
  return {Message{Role::user, "q1"}, Message{Role::assistant, "a1"}, Message{Role::user, "q2"},
          Message{Role::assistant, "a2"}, Message{Role::user, "q3"}};
}

TEST(TurnHostMeta, AttachesToTheTurnsLastAssistantMessageOnly) {
  auto messages = history();
  // The turn starts at index 2, so "a2" at index 3 receives the data and "a1", from the turn
  // before, stays bare.
  EXPECT_TRUE(attach_turn_host_meta(messages, 2, {{"input_tokens", 1}}));
  EXPECT_EQ(messages[3].host_meta, (nlohmann::json{{"input_tokens", 1}}));
  EXPECT_FALSE(messages[1].host_meta);

  auto untouched = history();
  EXPECT_FALSE(attach_turn_host_meta(untouched, 4, {{"x", 1}}));  // this turn gave no answer
  // A start beyond the five messages returns false like a turn without an answer.
  EXPECT_FALSE(attach_turn_host_meta(untouched, 9, {{"x", 1}}));
  EXPECT_EQ(untouched, history());
}

TEST(TurnHostMeta, TerminalEventsAppendToAnArray) {
  auto messages = history();
  // The events key holds a string here: the first append replaces it with a new array, the second
  // adds to that array, and the unrelated "keep" member survives both.
  messages[3].host_meta = nlohmann::json{{"operator_terminal_events", "broken"}, {"keep", 1}};
  EXPECT_TRUE(append_operator_terminal_event(messages, {{"n", 1}}));
  EXPECT_TRUE(append_operator_terminal_event(messages, {{"n", 2}}));
  EXPECT_EQ(messages[3].host_meta,
            (nlohmann::json{{"keep", 1}, {"operator_terminal_events", {{{"n", 1}}, {{"n", 2}}}}}));
  // Without an assistant message there is nowhere to put the event.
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
  // NAN has no JSON number and prints as null, as does the unset turn_wall_ms. The unset
  // counterfactual and receipt are left out altogether.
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
  // The input count is the largest 64-bit unsigned value, which a signed integer or a double could
  // not carry exactly.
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
  // An empty receipt is still written as {}: being set decides, not having content.
  cases.push_back(
      {"infinite confidence, receipt only",
       {.adaptive_confidence = INFINITY, .graph_memory_receipt = nlohmann::json::object()},
       "{\"adaptive_confidence\":null,\"compressed_tokens_est\":0,"
       "\"compression_savings_pct\":0,\"graph_memory_receipt\":{},\"input_tokens\":0,"
       "\"original_tokens_est\":0,\"output_tokens\":0,\"turn_wall_ms\":null}"});
  for (auto& c : cases) {
    const auto meta = build_turn_host_meta(c.figures);
    EXPECT_EQ(meta.dump(), c.text) << c.name;
    // The text can't show the kind, since a signed and an unsigned 10 print alike, so it is
    // checked on the value itself.
    for (const char* key : {"compressed_tokens_est", "compression_savings_pct", "input_tokens",
                            "original_tokens_est", "output_tokens"}) {
      EXPECT_TRUE(meta.at(key).is_number_unsigned()) << c.name << " " << key;
    }
    EXPECT_EQ(meta.at("turn_wall_ms").is_number_unsigned(), c.figures.turn_wall_ms.has_value())
        << c.name;
  }
}

}  // namespace
}  // namespace velmiros::kernel
