// The client side of the agent-to-agent protocol: an external agent's card fetched from its base
// address, and one message sent as a JSON-RPC "tasks/send" request with the task read back.
// Every request passes the URL safety gate and connects to the addresses it checked; answers are
// bounded in size. A failure is an A2aError whose text is one line naming the step.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/a2a/a2a_records.hpp"

namespace velmiros::runtime::a2a {

inline constexpr std::size_t kA2aMaxBodyBytes = std::size_t{4} << 20;
inline constexpr std::string_view kA2aUserAgent = "VelmirOS/0.1 A2A";

struct A2aClientOptions {
  // Hosts the URL gate admits although they are private (the operator's allow list).
  std::vector<std::string> allowed_hosts;
  // The operator wrote the address into a file of their own (the local peer's endpoint file):
  // it was checked by validate_hermes_base_url, and no address is refused here.
  bool operator_chosen = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::stop_token stop;
};

// GET {base without trailing "/"}/.well-known/agent.json, read as a card.
A2aResult<AgentCard> discover_a2a_agent(std::string_view base_url,
                                        const A2aClientOptions& options = {});

// POST of one "tasks/send" request with the message as its one text part. A peer answer that is
// not a success status is an error even when its body holds a result.
A2aResult<A2aTask> send_a2a_task(std::string_view endpoint, std::string_view message,
                                 const std::optional<std::string>& session_id,
                                 const A2aClientOptions& options = {});

}  // namespace velmiros::runtime::a2a
