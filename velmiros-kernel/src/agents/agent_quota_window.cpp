// The hourly token window of a quota owner: the check before a turn, the headroom the
// pre-emptive compaction asks for and the charge of a turn's tokens. The window rolls when an
// operation finds it an hour old.
#include <chrono>
#include <cstdint>

#include "velmiros/kernel/agents/agent_table.hpp"

namespace velmiros::kernel {
namespace {

constexpr auto kQuotaWindow = std::chrono::seconds(3600);

void roll_window(AgentQuota& q, std::chrono::steady_clock::time_point now) {
  if (now >= q.window_start && now - q.window_start >= kQuotaWindow) {
    q.tokens = 0;
    q.tool_calls = 0;
    q.window_start = now;
  }
}

void roll_window(AgentQuota& q) {
  roll_window(q, std::chrono::steady_clock::now());
}

}  // namespace

void charge_window_tokens(AgentQuota& quota, std::uint64_t tokens, std::uint64_t tool_calls,
                          std::chrono::steady_clock::time_point now) {
  roll_window(quota, now);
  quota.tokens = tokens > UINT64_MAX - quota.tokens ? UINT64_MAX : quota.tokens + tokens;
  quota.tool_calls =
      tool_calls > UINT64_MAX - quota.tool_calls ? UINT64_MAX : quota.tool_calls + tool_calls;
}

void AgentTable::record_token_usage(const AgentId& id, std::uint64_t tokens,
                                    std::uint64_t tool_calls) {
  quotas_.update(id, [&](AgentQuota& q) {
    charge_window_tokens(q, tokens, tool_calls, std::chrono::steady_clock::now());
  });
}

KernelResult<void> AgentTable::check_quota(const AgentId& owner) {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  quotas_.update(owner, [&](AgentQuota& q) {
    roll_window(q);
    used = q.tokens;
    limit = q.quota.max_llm_tokens_per_hour;
  });
  if (limit > 0 && used > limit) {
    return std::unexpected(KernelError::of(
        KernelErrorKind::QuotaExceeded,
        "Token limit exceeded: " + std::to_string(used) + " / " + std::to_string(limit)));
  }
  return {};
}

std::optional<std::uint64_t> AgentTable::token_quota_headroom(const AgentId& owner) {
  std::optional<std::uint64_t> headroom;
  quotas_.update(owner, [&](AgentQuota& q) {
    if (q.quota.max_llm_tokens_per_hour == 0) return;
    roll_window(q);
    const auto limit = q.quota.max_llm_tokens_per_hour;
    headroom = q.tokens >= limit ? 0 : limit - q.tokens;
  });
  return headroom;
}

}  // namespace velmiros::kernel
