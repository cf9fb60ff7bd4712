// The loop guard's verdicts on a turn's tool calls: repeats, unchanged results, cycles and
// runaway turns.
#include "velmiros/runtime/hardening/loop_guard.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using Kind = LoopGuardVerdict::Kind;

// Judges each tool call before it counts as allowed, using counters and a window of recent calls
// kept in the LoopGuard. loop_guard_check reduces a call to a hash of its name and input, then
// tests the total limit, known repeated outcomes, identical calls and finally cycles; the first
// test that decides returns the verdict. The guard must be kept across the calls of a loop, since
// the verdict depends on what earlier checks recorded. Counters stop at their maximum instead of
// wrapping to zero, which would lift a limit already reached.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t product = static_cast<std::uint64_t>(a) * b;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t bump(std::unordered_map<std::string, std::uint32_t>& counts, const std::string& key) {
  // A key seen for the first time starts at zero, so the first call returns 1.
  auto& count = counts[key];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  return count;
}

std::string compact_json(const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced rather than thrown on: any input must be judged.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](auto n) { return text.find(n) != text.npos; });
}

// Calls that wait for something to change are repeated on purpose and get wider limits.
bool looks_like_polling(std::string_view tool_name, const nlohmann::json& input) {
  // Words such as "tail" or "watch" count only inside a shell command. The three general words are
  // also looked for in the whole input of any tool, keys included.
  if (tool_name == "shell_exec" && input.is_object()) {
    auto command = input.find("command");
    if (command != input.end() && command->is_string()) {
      const std::string lower = text::unicode_lower(command->get_ref<const std::string&>());
      if (contains_any(lower, {"status", "poll", "wait", "watch", "tail", "ps ", "jobs", "pgrep",
                               "docker ps", "kubectl get"}))
        return true;
    }
  }
  const std::string text = text::unicode_lower(compact_json(input));
  return contains_any(text, {"status", "poll", "wait"}) || tool_name.starts_with("mcp_vesk_");
}

const std::string& name_of(const LoopGuard& guard, const std::string& signature) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kUnknown = "unknown";
  auto it = guard.tool_names.find(signature);
  return it == guard.tool_names.end() ? kUnknown : it->second;
}

// The ping-pong message when the window ends in a two-call or three-call cycle.
std::optional<std::string> ping_pong_message(const LoopGuard& guard) {
  const auto& r = guard.recent;
  const std::size_t n = r.size();
  if (n >= 6) {
    const auto& a = r[n - 6];
    const auto& b = r[n - 5];
    // Six entries must read A B A B A B. Requiring a != b leaves plain repeats to the
    // identical-call limits.
    if (a != b && r[n - 4] == a && r[n - 3] == b && r[n - 2] == a && r[n - 1] == b) {
      return fmt::format(
          "Ping-pong detected: tools '{}' and '{}' are alternating repeatedly. Break the cycle by "
          "trying a different approach.",
          name_of(guard, a), name_of(guard, b));
    }
  }
  if (n >= 9) {
    const auto& a = r[n - 9];
    const auto& b = r[n - 8];
    const auto& c = r[n - 7];
    // Two of the three may be equal, so A A B repeated is a cycle, but A A A is not.
    bool cycle = !(a == b && b == c);
    for (std::size_t i = n - 6; cycle && i < n; i += 3) {
      cycle = r[i] == a && r[i + 1] == b && r[i + 2] == c;
    }
    if (cycle) {
      return fmt::format(
          "Ping-pong detected: tools '{}', '{}', '{}' are cycling repeatedly. Break the cycle by "
          "trying a different approach.",
          name_of(guard, a), name_of(guard, b), name_of(guard, c));
    }
  }
  return std::nullopt;
}

// How often the cycle at the end of the window repeats: pairs first, then triples.
std::uint32_t cycle_repetitions(const std::deque<std::string>& r) {
  const std::size_t n = r.size();
  if (n >= 2 && r[n - 2] != r[n - 1]) {
    std::uint32_t pairs = 0;
    // Counts backwards from the newest entry: X A B A B A B gives 3. The test on end comes first,
    // so no index goes below zero.
    for (std::size_t end = n; end >= 2 && r[end - 2] == r[n - 2] && r[end - 1] == r[n - 1];
         end -= 2) {
      ++pairs;
    }
    // A single pair proves nothing, so the triples get their turn: A B C A B C has one pair B C at
    // its end but two triples, and returns 2.
    if (pairs >= 2) return pairs;
  }
  if (n >= 6 && !(r[n - 3] == r[n - 2] && r[n - 2] == r[n - 1])) {
    std::uint32_t triples = 0;
    for (std::size_t end = n;
         end >= 3 && r[end - 3] == r[n - 3] && r[end - 2] == r[n - 2] && r[end - 1] == r[n - 1];
         end -= 3) {
      ++triples;
    }
    return triples >= 2 ? triples : 0;
  }
  return 0;
}

// Refusals, circuit breaks included, go through here so that blocked_calls covers them; warnings
// do not.
LoopGuardVerdict blocked(LoopGuard& guard, Kind kind, std::string message) {
  if (guard.blocked_calls < std::numeric_limits<std::uint32_t>::max()) ++guard.blocked_calls;
  return {kind, std::move(message)};
}

}  // namespace

LoopGuardConfig loop_guard_config(std::uint32_t max_iterations) {
  LoopGuardConfig config;
  // With 40 iterations the limit becomes 120; at 30 or fewer the default stands.
  if (max_iterations >= 31) config.global_circuit_breaker = saturating_mul(max_iterations, 3);
  return config;
}

// nlohmann::json keeps object keys sorted, so the same arguments in another order give the same
// signature.
std::string tool_call_signature(std::string_view tool_name, const nlohmann::json& input) {
  std::string bytes(tool_name);
  bytes += '|';
  bytes += compact_json(input);
  return sha256_hex(bytes);
}

LoopGuardVerdict loop_guard_check(LoopGuard& guard, std::string_view tool_name,
                                  const nlohmann::json& input) {
  const LoopGuardConfig& config = guard.config;
  if (guard.total_calls < std::numeric_limits<std::uint32_t>::max()) ++guard.total_calls;
  // Refused calls count towards the total too. With a limit of 120, the 121st call is the first
  // one stopped, and it is not recorded in the window.
  if (guard.total_calls > config.global_circuit_breaker) {
    return blocked(guard, Kind::CircuitBreak,
                   fmt::format("Circuit breaker: exceeded {} total tool calls in this loop. The "
                               "agent appears to be stuck.",
                               config.global_circuit_breaker));
  }

  const std::string signature = tool_call_signature(tool_name, input);
  guard.tool_names[signature] = std::string(tool_name);
  // Dropping the oldest entry first keeps the window at its fixed size. Calls refused further down
  // are in it as well.
  if (guard.recent.size() >= kLoopGuardWindow) guard.recent.pop_front();
  guard.recent.push_back(signature);

  // Returns before the call count is raised, so these refusals do not add to it.
  if (guard.blocked_outcomes.contains(signature)) {
    return blocked(guard, Kind::Block,
                   fmt::format("Blocked: tool '{}' is returning identical results repeatedly. The "
                               "current approach is not working — try something different.",
                               tool_name));
  }

  const std::uint32_t count = bump(guard.call_counts, signature);
  const std::uint32_t factor = looks_like_polling(tool_name, input) ? config.poll_multiplier : 1;
  // The count includes this call. With a block threshold of 5 and a poll multiplier of 3, an
  // ordinary call is blocked the 5th time and a polling call the 15th.
  if (count >= saturating_mul(factor, config.block_threshold)) {
    return blocked(guard, Kind::Block,
                   fmt::format("Blocked: tool '{}' called {} times with identical parameters. Try "
                               "a different approach or different parameters.",
                               tool_name, count));
  }
  if (count >= saturating_mul(factor, config.warn_threshold)) {
    const std::uint32_t warnings = bump(guard.warning_counts, signature);
    // With a warn threshold of 3 and two warnings allowed, calls 3 and 4 warn and call 5 is
    // blocked. Tools with this prefix keep getting warnings until the block threshold.
    if (warnings <= config.max_warnings_per_call || tool_name.starts_with("mcp_vesk_")) {
      return {Kind::Warn, fmt::format("Warning: tool '{}' has been called {} times with identical "
                                      "parameters. Consider a different approach.",
                                      tool_name, count)};
    }
    return blocked(guard, Kind::Block,
                   fmt::format("Blocked: tool '{}' called {} times with identical parameters "
                               "(warnings exhausted). Try a different approach.",
                               tool_name, count));
  }

  auto message = ping_pong_message(guard);
  if (!message) return {};
  // A message means the cycle has already repeated at least three times, so the warnings below are
  // reached only when ping_pong_min_repeats is above 3.
  if (cycle_repetitions(guard.recent) >= config.ping_pong_min_repeats) {
    return blocked(guard, Kind::Block, std::move(*message));
  }
  // The prefix keeps cycle warnings apart from the repeat warnings of the same call. Once they are
  // used up, the default verdict is returned rather than a block.
  const std::uint32_t warnings = bump(guard.warning_counts, "pingpong_" + signature);
  if (warnings <= config.max_warnings_per_call) return {Kind::Warn, std::move(*message)};
  return {};
}

}  // namespace velmiros::runtime
