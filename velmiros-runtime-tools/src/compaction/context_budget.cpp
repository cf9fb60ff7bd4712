// Tool output kept in proportion to the context window: the per-result cut, the shrinking of the
// oldest results and the round's delta block.
#include "velmiros/runtime/compaction/context_budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger log{std::string(kContextBudgetLogTarget)};
  return log;
}

using types::ContentBlock;

// Truncates toward zero; negative and NaN give 0, too large the largest value.
std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  // This literal is rounded to 2^64 as a double, so whatever gets past the test fits the integer
  // and the cast is defined.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

constexpr std::size_t kCompactedResultBytes = 2'000;
constexpr std::size_t kDeltaLines = 24;
constexpr std::size_t kDeltaSnippetBytes = 160;

// The position of the last line feed in [from, to), if any.
std::optional<std::size_t> last_newline(std::string_view text, std::size_t from, std::size_t to) {
  // The end is exclusive and the result is a position in the whole text, not in the window.
  // Callers cut at that position, which leaves the line feed itself out.
  const auto window = text.substr(from, to - from);
  const auto at = window.rfind('\n');
  if (at == std::string_view::npos) return std::nullopt;
  return from + at;
}

}  // namespace

// Turns a share of the window into a size in two steps, each truncated: whole tokens first, then
// characters. A window of 200,000 tokens at a fraction of 0.5 and 2 characters per token gives
// 200,000.
std::uint64_t ContextBudget::tool_chars(double fraction) const {
  const std::uint64_t tokens =
      saturating_u64(static_cast<double>(context_window_tokens) * fraction);
  return saturating_u64(static_cast<double>(tokens) * tool_chars_per_token);
}

std::uint64_t ContextBudget::session_delta_cap() const {
  // The lower bound of 2,048 is applied first and the half-window limit last, so on a tiny window
  // the limit wins. At 2 characters per token, 200,000 tokens give 20,000, 4,000 tokens give 2,048
  // and 1,000 tokens give 1,000.
  return std::min(std::max<std::uint64_t>(tool_chars(0.3) / 6, 2'048), tool_chars(0.5));
}

std::string tool_result_budget(std::string_view text, const ContextBudget& budget) {
  const std::uint64_t limit = budget.tool_chars(0.3);
  if (text.size() <= limit) return std::string(text);
  const std::size_t boundary = text::floor_char_boundary(text, static_cast<std::size_t>(limit));
  // The cut prefers the end of a line within the last 200 bytes before the limit, and otherwise
  // falls back 100 bytes. With a limit of 120,000 the search starts at 119,800, and without a line
  // feed the cut is at 119,900. The comparisons with 200 and 100 keep the unsigned subtractions
  // from wrapping.
  const std::size_t window = boundary < 200 ? 0 : text::floor_char_boundary(text, boundary - 200);
  std::size_t cut = 0;
  if (auto newline = last_newline(text, window, boundary)) {
    cut = *newline;
  } else {
    cut = boundary < 100 ? 0 : text::floor_char_boundary(text, boundary - 100);
  }
  return std::string(text.substr(0, cut)) +
         fmt::format(
             "\n\n[TRUNCATED: result was {} chars, showing first {} (budget: 30% of {}K context "
             "window)]",
             text.size(), cut, budget.context_window_tokens / 1000);
}

std::string compact_tool_result_text(std::string_view text, std::uint64_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The 80 bytes are set aside for the notice added below. For 2,000 bytes the target is 1,920 and
  // a line feed is sought from 1,820 on; below 80 only the notice remains.
  const std::size_t target = text::floor_char_boundary(
      text, max_bytes < 80 ? 0 : static_cast<std::size_t>(max_bytes - 80));
  const std::size_t from = target < 100 ? 0 : text::floor_char_boundary(text, target - 100);
  const std::size_t cut = last_newline(text, from, target).value_or(target);
  return std::string(text.substr(0, cut)) +
         fmt::format("\n\n[COMPACTED: {} → {} chars by context guard]", text.size(), cut);
}

// Shrinks tool results in place, in two passes, once their sum exceeds three quarters of the
// window. Messages and blocks are neither removed nor reordered, so each result stays next to its
// call. The return value counts cuts, so a result shortened in both passes counts twice.
std::size_t compact_tool_results_to_headroom(std::vector<types::Message>& messages,
                                             const ContextBudget& budget) {
  const std::uint64_t per_result = budget.tool_chars(0.5);
  const std::uint64_t headroom = budget.tool_chars(0.75);
  // These pointers lead into the messages' own blocks, so nothing may be added to or removed from
  // those vectors until both passes are done.
  std::vector<ContentBlock::ToolResult*> results;
  std::uint64_t total = 0;
  for (auto& message : messages) {
    auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
    if (blocks == nullptr) continue;
    for (auto& block : *blocks) {
      if (auto* result = std::get_if<ContentBlock::ToolResult>(&block.value)) {
        results.push_back(result);
        total += result->content.size();
      }
    }
  }
  if (total <= headroom) return 0;
  logger().debug("Context guard: tool results exceed headroom, compacting oldest",
                 {{"total_chars", total}, {"headroom", headroom}, {"results", results.size()}});

  std::size_t compactions = 0;
  auto compact = [&](ContentBlock::ToolResult& result, std::uint64_t max_bytes) {
    std::string compacted = compact_tool_result_text(result.content, max_bytes);
    // The old size is subtracted first; it is part of the total, so the unsigned value cannot
    // wrap.
    total = total - result.content.size() + compacted.size();
    result.content = std::move(compacted);
    ++compactions;
  };
  // The first pass caps every oversized result whatever the total has become. The second goes from
  // the oldest and stops once the total fits, which spares the newest. With limits of 200,000 and
  // 300,000, results of 250,000 and 100,000 need only the first pass.
  for (auto* result : results) {
    if (result->content.size() > per_result) compact(*result, per_result);
  }
  for (auto* result : results) {
    if (total <= headroom) break;
    if (result->content.size() > kCompactedResultBytes) compact(*result, kCompactedResultBytes);
  }
  return compactions;
}

bool session_turn_delta_enabled(const EnvLookup& env) {
  const auto value = env("VELMIROS_SESSION_TURN_DELTA");
  return value && base::is_switch_on(*value);
}

// Appends one text block that lists each tool result of the round by its first line. Nothing is
// added when the switch is off or the blocks hold no tool result.
void session_turn_delta_block(std::vector<types::ContentBlock>& blocks,
                              const std::optional<ContextBudget>& budget, const EnvLookup& env) {
  if (!session_turn_delta_enabled(env)) return;
  std::vector<std::string> lines;
  for (const auto& block : blocks) {
    const auto* result = std::get_if<ContentBlock::ToolResult>(&block.value);
    if (result == nullptr) continue;
    std::string_view first_line = result->content;
    // Without a line feed, find gives npos and the whole content counts as the first line. The
    // carriage return of a CRLF ending is removed next.
    first_line = first_line.substr(0, first_line.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    first_line = text::trim_white_space(first_line);
    first_line = first_line.substr(0, text::floor_char_boundary(first_line, kDeltaSnippetBytes));
    lines.push_back(fmt::format("- **{}**: {}", result->tool_name, first_line));
  }
  if (lines.empty()) return;

  std::string text = "[Session delta — tools this round]\n";
  for (std::size_t i = 0; i < lines.size() && i < kDeltaLines; ++i) text += lines[i] + "\n";
  // The rest is counted, not dropped silently: 30 results give 24 lines and a note of 6 more.
  if (lines.size() > kDeltaLines) {
    text += fmt::format("… and {} more tool result(s)\n", lines.size() - kDeltaLines);
  }
  if (budget) {
    const std::uint64_t cap = budget->session_delta_cap();
    if (text.size() > cap) {
      // The 120 bytes leave room for the truncation note under the cap. Without a budget the block
      // is limited only by its number of lines and the snippet length.
      text.resize(
          text::floor_char_boundary(text, cap <= 120 ? 0 : static_cast<std::size_t>(cap - 120)));
      text += fmt::format("\n\n[Session delta truncated — budget cap {} chars]", cap);
    }
  }
  blocks.push_back(ContentBlock{ContentBlock::Text{std::move(text), std::nullopt}});
}

}  // namespace velmiros::runtime
