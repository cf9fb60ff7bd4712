// The loop guard of one agent turn: it watches every tool call before it runs and answers with
// a verdict: allow it, allow it with a warning for the model, block it, or stop the turn.
// Repeated identical calls, calls that keep returning the same result, calls alternating in a
// cycle and runaway turns are caught.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

struct LoopGuardConfig {
  std::uint32_t warn_threshold = 3;           // identical calls from which a warning is given
  std::uint32_t block_threshold = 5;          // identical calls from which the call is blocked
  std::uint32_t global_circuit_breaker = 30;  // calls of the turn after which it is stopped
  std::uint32_t poll_multiplier = 3;          // on both thresholds for polling-like calls
  std::uint32_t outcome_warn_threshold = 2;   // identical outcomes from which a warning is given
  std::uint32_t outcome_block_threshold = 3;  // identical outcomes from which calls are blocked
  std::uint32_t ping_pong_min_repeats = 3;    // repetitions of a cycle from which it is blocked
  std::uint32_t max_warnings_per_call = 3;    // warnings per call before they turn into blocks
};

// The limits of a turn: the defaults, with the circuit breaker at three times an iteration
// limit of 31 or more.
LoopGuardConfig loop_guard_config(std::uint32_t max_iterations);

// The recent window holds this many call signatures.
inline constexpr std::size_t kLoopGuardWindow = 30;

// One per agent turn, used by one task at a time.
struct LoopGuard {
  LoopGuardConfig config;
  std::deque<std::string> recent;  // signatures, oldest first
  std::unordered_map<std::string, std::uint32_t> call_counts;
  // Kept by the outcome recording of executed calls: identical outcomes by hash, and the call
  // signatures whose results were identical too often.
  std::unordered_map<std::string, std::uint32_t> outcome_counts;
  std::unordered_set<std::string> blocked_outcomes;
  // Keys: call signatures, and "pingpong_" followed by a call signature.
  std::unordered_map<std::string, std::uint32_t> warning_counts;
  std::unordered_map<std::string, std::string> tool_names;  // signature -> latest tool name
  std::uint32_t total_calls = 0;
  std::uint32_t blocked_calls = 0;  // Block and CircuitBreak verdicts of the turn
};

struct LoopGuardVerdict {
  enum class Kind { Allow, Warn, Block, CircuitBreak };
  Kind kind = Kind::Allow;
  std::string message;  // empty for Allow
  friend bool operator==(const LoopGuardVerdict&, const LoopGuardVerdict&) = default;
};

// Lower-case hex SHA-256 of the tool name, "|" and the compact JSON text of the input. Equal
// names and inputs give equal signatures (object members are written in key order).
std::string tool_call_signature(std::string_view tool_name, const nlohmann::json& input);

// Never fails; the guard records the call.
LoopGuardVerdict loop_guard_check(LoopGuard& guard, std::string_view tool_name,
                                  const nlohmann::json& input);

}  // namespace velmiros::runtime
