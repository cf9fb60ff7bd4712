// The latest VESK MCP state blocks and wizard state of each chat session, kept in memory for a
// day after their last write: recorded after every VESK MCP result, read by the system prompt
// of the session's next turn, and the wizard state carried into the session's next VESK calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"

namespace velmiros::runtime {

struct VeskMcpSessionState {
  std::optional<std::uint64_t> capabilities_hash;
  std::optional<std::uint64_t> recommended_hash;
  std::optional<std::uint64_t> contract_hash;
  std::optional<std::uint64_t> wizard_hash;
  std::optional<std::string> capabilities_block;
  std::optional<std::string> recommended_block;
  std::optional<std::string> contract_block;
  std::optional<std::string> wizard_block;
  std::chrono::steady_clock::time_point updated_at;
  std::optional<nlohmann::json> wizard_state_json;
};

struct VeskBlockChanges {
  bool capabilities_changed = false;
  bool recommended_changed = false;
  bool wizard_changed = false;
  friend bool operator==(const VeskBlockChanges&, const VeskBlockChanges&) = default;
};

// The four blocks of a session, for its system prompt.
struct VeskMcpBlocks {
  std::optional<std::string> capabilities;
  std::optional<std::string> recommended;
  std::optional<std::string> contract;
  std::optional<std::string> wizard;
  friend bool operator==(const VeskMcpBlocks&, const VeskMcpBlocks&) = default;
};

class VeskMcpSessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VeskMcpSessionStore(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // After a VESK MCP result that is not an error.
  VeskBlockChanges record(const base::Uuid& session, std::string_view tool_name,
                          std::string_view result);
  // Before a VESK MCP call is sent: the session's wizard state into the arguments.
  void inject_wizard_state(const base::Uuid& session, std::string_view tool_name,
                           nlohmann::json& arguments);
  VeskMcpBlocks blocks(const base::Uuid& session);

 private:
  enum class Slot { Capabilities, Recommended, Contract, Wizard };
  bool store(const base::Uuid& session, Slot slot, std::string text);
  void prune(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mutex_;
  std::map<base::Uuid, VeskMcpSessionState> sessions_;
};

// The process-wide store.
VeskMcpSessionStore& vesk_mcp_session_store();

inline VeskBlockChanges vesk_mcp_state_blocks(const base::Uuid& session, std::string_view tool_name,
                                              std::string_view result) {
  return vesk_mcp_session_store().record(session, tool_name, result);
}
inline void inject_vesk_wizard_state(const base::Uuid& session, std::string_view tool_name,
                                     nlohmann::json& arguments) {
  vesk_mcp_session_store().inject_wizard_state(session, tool_name, arguments);
}

}  // namespace velmiros::runtime
