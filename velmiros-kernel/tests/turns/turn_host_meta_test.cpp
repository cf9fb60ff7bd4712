// Turn host metadata: which message receives it and how terminal events accumulate.
#include "velmiros/kernel/turns/turn_host_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

using types::Message;
using types::Role;

std::vector<Message> history() {
  return {Message{Role::user, "q1"}, Message{Role::assistant, "a1"}, Message{Role::user, "q2"},
          Message{Role::assistant, "a2"}, Message{Role::user, "q3"}};
}

TEST(TurnHostMeta, AttachesToTheTurnsLastAssistantMessageOnly) {
  auto messages = history();
  EXPECT_TRUE(attach_turn_host_meta(messages, 2, {{"input_tokens", 1}}));
  EXPECT_EQ(messages[3].host_meta, (nlohmann::json{{"input_tokens", 1}}));
  EXPECT_FALSE(messages[1].host_meta);

  auto untouched = history();
  EXPECT_FALSE(attach_turn_host_meta(untouched, 4, {{"x", 1}}));  // this turn gave no answer
  EXPECT_FALSE(attach_turn_host_meta(untouched, 9, {{"x", 1}}));
  EXPECT_EQ(untouched, history());
}

TEST(TurnHostMeta, TerminalEventsAppendToAnArray) {
  auto messages = history();
  messages[3].host_meta = nlohmann::json{{"operator_terminal_events", "broken"}, {"keep", 1}};
  EXPECT_TRUE(append_operator_terminal_event(messages, {{"n", 1}}));
  EXPECT_TRUE(append_operator_terminal_event(messages, {{"n", 2}}));
  EXPECT_EQ(messages[3].host_meta,
            (nlohmann::json{{"keep", 1}, {"operator_terminal_events", {{{"n", 1}}, {{"n", 2}}}}}));
  std::vector<Message> none{Message{Role::user, "q"}};
  EXPECT_FALSE(append_operator_terminal_event(none, {{"n", 1}}));
}

TEST(TurnHostMeta, BuildWritesEveryFigure) {
  auto meta = build_turn_host_meta({.compression_savings_pct = 40,
                                    .input_tokens = 10,
                                    .output_tokens = 5,
                                    .original_tokens_est = 100,
                                    .compressed_tokens_est = 60,
                                    .adaptive_confidence = NAN});
  EXPECT_EQ(
      meta.dump(),
      "{\"adaptive_confidence\":null,\"compressed_tokens_est\":60,\"compression_savings_pct\":"
      "40,\"input_tokens\":10,\"original_tokens_est\":100,\"output_tokens\":5,"
      "\"turn_wall_ms\":null}");
}

}  // namespace
}  // namespace velmiros::kernel
