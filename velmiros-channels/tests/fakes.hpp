// A scripted bridge handle and a recording adapter for the channel framework's tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velmiros/channels/bridge/bridge_handle.hpp"
#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels::testing {

// Stands in for both ends of the channel framework in tests: a bridge handle that answers for the
// agents from a script, and an adapter that records what goes out to a channel. A test fills the
// public script fields first, runs the code under test, then compares the recorded logs with what
// it expects. Each class has one mutex for its logs, while script fields are partly read without
// it, so set them before other threads start. The number given here lands in the last id byte, so
// ids repeat after 256 values.
inline AgentId agent_id(int n) {
  AgentId id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

class FakeHandle : public ChannelBridgeHandle {
 public:
  // Guards appends to calls, sent_texts and deliveries. A test that reads these while other
  // threads may still call the handle has to take it too.
  std::mutex mutex;
  // Order matters: list_agents returns the list as it stands, and of two equal names the first is
  // found.
  std::vector<std::pair<AgentId, std::string>> agents;
  std::map<AgentId, TextOrError> answers;  // per agent; absent: "reply from <name>"
  // One line per noted call, in the order they ran. Tests can compare the lines literally, so
  // changing a format changes what they see; methods such as list_agents and system_status leave
  // no line.
  std::vector<std::string> calls;
  std::optional<types::ChannelOverrides> overrides;
  std::optional<std::string> auto_reply;
  // Senders the operator allowed; none: every sender.
  std::optional<std::vector<std::string>> allowed_senders;
  // Compared with the whole action name; while it is empty no action is refused.
  std::string denied_action;  // an action refused with "not allowed"
  struct Delivery {
    AgentId agent;
    std::string channel;
    std::string recipient;
    bool success;
    std::optional<std::string> error;
  };
  std::vector<Delivery> deliveries;
  // Texts from send_message and send_stranger_message together, in order. Block sends leave only
  // their count in calls.
  std::vector<std::string> sent_texts;
  // Runs before an answer is given, outside the lock (a slow agent).
  std::function<void(std::string_view)> before_answer;
  // The reply phases each turn reports to a caller that takes them.
  std::vector<ReplyPhase> turn_phases;

  // Takes the mutex itself, so a method already holding it must push to calls directly; std::mutex
  // is not recursive.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Does not lock, which lets it be called with or without the mutex held. An unknown id gives
  // "?", so the log then reads "send_message ?" instead of the call failing.
  std::string name_of(const AgentId& id) {
    for (auto& [a, n] : agents) {
      if (a == id) return n;
    }
    return "?";
  }

  // The text and the call are logged before the answer is looked up, so a scripted error still
  // leaves its traces.
  TextOrError send_message(const AgentId& agent, std::string_view message) override {
    // Runs before the lock is taken, so a hook that blocks does not hold up other calls and may
    // itself call note.
    if (before_answer) before_answer(message);
    std::lock_guard lock(mutex);
    sent_texts.emplace_back(message);
    calls.push_back("send_message " + name_of(agent));
    if (auto it = answers.find(agent); it != answers.end()) return it->second;
    return "reply from " + name_of(agent);
  }
  // The check is noted even when no list is set. A list that is set but empty refuses everyone,
  // and the channel plays no part in the decision.
  bool sender_allowed(std::string_view channel, std::string_view user) override {
    note("standing " + std::string(channel) + " " + std::string(user));
    return !allowed_senders || std::ranges::find(*allowed_senders, user) != allowed_senders->end();
  }
  // Phases are reported on the caller's thread before the turn itself starts. With turn_phases
  // filled, on_phase has to be callable.
  TextOrError send_message_with_phases(const AgentId& agent, std::string_view message,
                                       std::optional<std::vector<types::ContentBlock>> blocks,
                                       ReplyPhaseSink on_phase) override {
    for (auto phase : turn_phases) on_phase(phase);
    // The qualified call avoids virtual dispatch, which would come straight back here and recurse.
    // The sink is moved only now because the loop above still needed it.
    return ChannelBridgeHandle::send_message_with_phases(agent, message, std::move(blocks),
                                                         std::move(on_phase));
  }
  // Neither before_answer nor answers is consulted here; the "guest reply" wording lets a test
  // tell this route from send_message.
  TextOrError send_stranger_message(const AgentId& agent, std::string_view message,
                                    StrangerTurn sender) override {
    if (sender.on_phase) {
      for (auto phase : turn_phases) sender.on_phase(phase);
    }
    std::lock_guard lock(mutex);
    sent_texts.emplace_back(message);
    // Optional parts appear only when present: a turn with host tools and two blocks ends in "
    // host tools blocks 2".
    calls.push_back("send_stranger " + name_of(agent) + " " + sender.channel + " " +
                    sender.user_id + (sender.host_tools ? " host tools" : "") +
                    (sender.blocks ? " blocks " + std::to_string(sender.blocks->size()) : ""));
    return "guest reply from " + name_of(agent);
  }
  TextOrError send_message_with_blocks(const AgentId& agent,
                                       std::vector<types::ContentBlock> blocks) override {
    note("send_blocks " + std::to_string(blocks.size()));
    return "seen " + name_of(agent);
  }
  // An unknown name is a successful result holding an empty optional, not an error.
  ChannelResult<std::optional<AgentId>> find_agent_by_name(std::string_view name) override {
    note("find " + std::string(name));
    for (auto& [id, n] : agents) {
      if (n == name) return std::optional<AgentId>(id);
    }
    return std::optional<AgentId>();
  }
  ChannelResult<std::vector<std::pair<AgentId, std::string>>> list_agents() override {
    return agents;
  }
  // Fails for every name, which drives callers down their not-found path.
  ChannelResult<AgentId> spawn_agent_by_name(std::string_view name) override {
    return std::unexpected(ChannelError::not_found("no template " + std::string(name)));
  }
  std::string system_status() override { return "status"; }
  std::string list_models() override { return "models"; }
  std::string list_providers() override { return "providers"; }
  TextOrError reset_session(const AgentId& agent) override {
    note("reset " + name_of(agent));
    return "Session reset.";
  }
  TextOrError compact_session(const AgentId&) override {
    return std::unexpected(ChannelError::failed("busy"));
  }
  // The brackets make an empty or padded model name visible, as in "set_model []".
  TextOrError set_model(const AgentId&, std::string_view model) override {
    note("set_model [" + std::string(model) + "]");
    return "model";
  }
  TextOrError stop_run(const AgentId&) override { return "stopped"; }
  TextOrError session_usage(const AgentId&) override { return "usage"; }
  TextOrError set_thinking(const AgentId&, bool on) override {
    note(std::string("think ") + (on ? "on" : "off"));
    return "ok";
  }
  std::string list_skills() override { return "skills"; }
  std::string list_hands() override { return "hands"; }
  // Noted before the decision, so refused attempts show in calls as well.
  ChannelResult<void> authorize_channel_user(std::string_view channel, std::string_view user,
                                             std::string_view action) override {
    note("authorize " + std::string(channel) + " " + std::string(user) + " " + std::string(action));
    if (!denied_action.empty() && denied_action == action)
      return std::unexpected(ChannelError::refused("not allowed"));
    return {};
  }
  std::optional<types::ChannelOverrides> channel_overrides(std::string_view) override {
    return overrides;
  }
  void record_delivery(const AgentId& agent, std::string_view channel, std::string_view recipient,
                       bool success, std::optional<std::string> error,
                       std::optional<std::string>) override {
    // Locks directly because the entry goes to deliveries; the final unnamed argument is not kept.
    std::lock_guard lock(mutex);
    deliveries.push_back({agent, std::string(channel), std::string(recipient), success, error});
  }
  std::optional<std::string> check_auto_reply(const AgentId&, std::string_view) override {
    return auto_reply;
  }
  std::string list_workflows() override { return "workflows"; }
  std::string run_workflow(std::string_view name, std::string_view input) override {
    return "run " + std::string(name) + " [" + std::string(input) + "]";
  }
  std::string list_triggers() override { return "triggers"; }
  std::string create_trigger(std::string_view a, std::string_view p,
                             std::string_view prompt) override {
    // The bars show where the caller split its input into three arguments.
    return "trigger " + std::string(a) + "|" + std::string(p) + "|" + std::string(prompt);
  }
  std::string delete_trigger(std::string_view id) override { return "del " + std::string(id); }
  std::string list_schedules() override { return "schedules"; }
  std::string manage_schedule(std::string_view action,
                              const std::vector<std::string>& args) override {
    // Only the number of arguments is returned, so two lists of equal length look the same.
    return "schedule " + std::string(action) + " " + std::to_string(args.size());
  }
  std::string list_approvals() override { return "approvals"; }
  std::string resolve_approval(std::string_view id, bool approve, std::string_view,
                               std::string_view) override {
    return std::string(approve ? "approved " : "rejected ") + std::string(id);
  }
  std::string budget_status() override { return "budget"; }
  std::string peer_status() override { return "peers"; }
  std::string list_a2a_agents() override { return "a2a"; }
};

class RecordingAdapter : public ChannelAdapter {
 public:
  explicit RecordingAdapter(std::string name = "telegram",
                            ChannelType type = ChannelType::of(ChannelType::Kind::Telegram))
      : name_(std::move(name)), type_(std::move(type)) {}
  std::mutex mutex;
  std::vector<std::string>
      events;  // "send:<text>", "thread:<id>:<text>", "typing", "react:<emoji>"
  // Affects send alone; send_in_thread succeeds regardless.
  bool fail_sends = false;
  bool fail_start = false;
  bool suppress = false;
  // Made at construction, so a test can hold or fill it before start, which hands out this same
  // pointer. After stop it stays closed, and a later start returns the closed stream.
  SharedMessageStream stream = std::make_shared<MessageStream>(kMessageStreamCapacity);

  std::string name() const override { return name_; }
  ChannelType channel_type() const override { return type_; }
  ChannelResult<SharedMessageStream> start() override {
    if (fail_start) return std::unexpected(ChannelError::connect("cannot start"));
    return stream;
  }
  AdapterResult send(const ChannelUser&, ChannelContent content) override {
    std::lock_guard lock(mutex);
    // Recorded before the scripted failure, so refused sends appear in events too. Content other
    // than text makes std::get throw std::bad_variant_access.
    events.push_back("send:" + std::get<ChannelContent::Text>(content.value).text);
    if (fail_sends) return std::unexpected(ChannelError::peer("refused"));
    return {};
  }
  AdapterResult send_in_thread(const ChannelUser&, ChannelContent content,
                               std::string_view thread) override {
    std::lock_guard lock(mutex);
    events.push_back("thread:" + std::string(thread) + ":" +
                     std::get<ChannelContent::Text>(content.value).text);
    return {};
  }
  AdapterResult send_typing(const ChannelUser&) override {
    std::lock_guard lock(mutex);
    events.push_back("typing");
    return {};
  }
  AdapterResult send_reaction(const ChannelUser&, std::string_view,
                              const LifecycleReaction& reaction) override {
    std::lock_guard lock(mutex);
    events.push_back("react:" + reaction.emoji);
    return {};
  }
  AdapterResult stop() override {
    stream->close();
    return {};
  }
  bool suppress_error_replies() const override { return suppress; }
  // Returns a copy made under the lock, with typing and reactions left out, so tests can compare
  // messages without depending on when indicators were sent.
  std::vector<std::string> sends() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) {
      if (e.starts_with("send:") || e.starts_with("thread:")) out.push_back(e);
    }
    return out;
  }

 private:
  std::string name_;
  ChannelType type_;
};

}  // namespace velmiros::channels::testing
