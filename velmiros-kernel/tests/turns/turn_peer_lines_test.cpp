// A booted kernel's turn prompts list the other agents as the registry holds them at the turn,
// after each kind of change between turns (the peer lines are kept between turns).
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;
using testing::TestHome;

// Sends messages to one agent of a booted kernel and compares the peer lines in the system prompt
// the provider received with lines written out afresh from the registry. The agent "lead" is asked
// every time, while the test changes its peers, and once its own model, between turns. Peer lines
// kept from an earlier turn that miss a change show up as a difference.
std::string system_prompt_of(const test_support::ReceivedRequest& request) {
  for (const auto& message : request.json["messages"]) {
    if (message["role"] == "system") return message["content"].get<std::string>();
  }
  return {};
}

// The section's agent lines, from its head to the blank line after them.
std::string peer_lines_in(const std::string& prompt) {
  constexpr std::string_view kHead = "These agents are running alongside you:\n";
  const auto head = prompt.find(kHead);
  // Differs from the empty text on purpose: with no peers, the expected lines are empty, and a
  // prompt lacking the section must not match them.
  if (head == std::string::npos) return "<no section>";
  const auto begin = head + kHead.size();
  // The newline found belongs to the blank line, so the last agent line keeps its own. Without
  // agents it is found right at begin and the result is empty.
  return prompt.substr(begin, prompt.find("\nYou can communicate", begin) - begin);
}

class TurnPeerLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
    id_ = spawn("lead");
  }

  // Returns a value, so it can't use ASSERT; after a failed spawn the test goes on with a default
  // id.
  AgentId spawn(std::string name) {
    auto id = kernel_->agents().spawn_agent(testing::fake_provider_manifest(std::move(name)));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : AgentId{};
  }

  // The lines every other agent of the registry gets now, written out one by one.
  std::string expected_lines() const {
    std::string out;
    for (const auto& entry : kernel_->agents().registry().list()) {
      // Skips the asked agent by name, so "lead" must keep its name throughout the test.
      if (entry.name == "lead") continue;
      out += fmt::format("- **{}** ({}) — model: {}\n", entry.name,
                         document::printed_name(entry.state), entry.manifest.model.model);
    }
    return out;
  }

  std::string turn_lines() {
    // Queued first, because the provider is asked during the dispatch below.
    server_.enqueue(ScriptedReply::of_text("ok"));
    MessageRequest request;
    request.message = "who is there?";
    auto report = kernel_->dispatch_agent_message(id_, std::move(request));
    EXPECT_TRUE(report) << report.error().text();
    // The server keeps the requests of earlier turns too, so the last one is read.
    const auto requests = server_.requests();
    return requests.empty() ? "" : peer_lines_in(system_prompt_of(requests.back()));
  }

  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
  AgentId id_;
};

TEST_F(TurnPeerLinesTest, EachTurnListsTheRegistryAsItIsAfterEveryKindOfChange) {
  // Filled in by the "created" step and used by later ones, so the order of the steps matters.
  AgentId scout, writer;
  auto& registry = kernel_->agents().registry();
  const auto& home = home_.path();
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on each other. "unchanged" repeats a turn with nothing altered, the case where
  // kept lines can serve again, and "own model" changes only the asked agent, which has no line in
  // its own prompt.
  const Step steps[] = {
      {"alone", [] {}},
      {"created", [&] { scout = spawn("scout"), writer = spawn("writer"); }},
      {"unchanged", [] {}},
      {"renamed", [&] { ASSERT_TRUE(registry.rename_agent(writer, "author", home)); }},
      {"suspended",
       [&] { ASSERT_TRUE(registry.set_agent_state(scout, types::AgentState::Suspended)); }},
      {"model", [&] { ASSERT_TRUE(registry.update_agent_model(scout, "gpt-4o")); }},
      {"killed", [&] { ASSERT_TRUE(kernel_->agents().kill_agent(writer)); }},
      {"own model", [&] { ASSERT_TRUE(registry.update_agent_model(id_, "gpt-4o")); }},
      {"created again", [&] { writer = spawn("writer"); }},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(turn_lines(), expected_lines()) << step.what;
  }
  // A fixed text guards against both sides of the comparison going wrong together: scout's state
  // and model come from the "suspended" and "model" steps.
  EXPECT_NE(expected_lines().find("- **scout** (Suspended) — model: gpt-4o\n"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::kernel
