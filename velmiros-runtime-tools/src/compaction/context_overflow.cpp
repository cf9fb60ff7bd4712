// The staged shrinking of a history that outgrows the context window, stage by stage until the
// estimate fits.
#include "velmiros/runtime/compaction/context_overflow.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/tools/tool.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;
using Blocks = std::vector<ContentBlock>;
using Stage = OverflowRecovery::Stage;

// Longer results are cut to the smaller length below. The gap leaves room for the notice: cutting
// 50'000 bytes gives 1'920 plus a 57-byte notice, 1'977 in all. A shortened result thus stays
// under this limit and is not cut again by a later recovery.
constexpr std::size_t kLongToolResult = 2'000;
constexpr std::size_t kTruncatedToolResult = 1'920;

const base::Logger& overflow_log() {
  static const base::Logger logger{std::string(kContextOverflowLogTarget)};
  return logger;
}

// A share of the window in basis points, rounded down: 200'000 at 7'000 gives 140'000. The product
// is taken in 128 bits because window times bps can exceed 64.
std::uint64_t threshold(std::uint64_t window, std::uint32_t bps) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(window) * bps / 10'000);
}

// Plain text content holds no blocks, so such a message never matches, whatever its role.
bool holds(const Message& m, Role role, auto predicate) {
  const auto* blocks = std::get_if<Blocks>(&m.content);
  return m.role == role && blocks != nullptr && std::ranges::any_of(*blocks, predicate);
}

// The count must not exceed the number of messages.
void drain_front(std::vector<Message>& messages, std::size_t count) {
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(count));
}

std::size_t truncate_long_tool_results(std::vector<Message>& messages) {
  std::size_t truncated = 0;
  for (auto& message : messages) {
    auto* blocks = std::get_if<Blocks>(&message.content);
    if (blocks == nullptr) continue;
    for (auto& block : *blocks) {
      auto* result = std::get_if<ContentBlock::ToolResult>(&block.value);
      if (result == nullptr || result->content.size() <= kLongToolResult) continue;
      const std::size_t before = result->content.size();
      // The cut moves back to a character boundary, so a multi-byte UTF-8 character is not split
      // and the kept part may be a few bytes shorter.
      result->content.resize(text::floor_char_boundary(result->content, kTruncatedToolResult));
      // The notice is formatted before it is appended, so its second number is the length of the
      // kept text without the notice. Both numbers are bytes.
      result->content += fmt::format("\n\n[OVERFLOW RECOVERY: truncated from {} to {} chars]",
                                     before, result->content.size());
      ++truncated;
    }
  }
  return truncated;
}

// Equal values of equal JSON types at every place: such values are written as the same text.
// (The library's own comparison takes 1 and 1.0, or 0.0 and -0.0, as equal.)
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their members sorted by key, so both can be walked in step; the size check
      // above keeps y in range.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // Comparing bits tells 0.0 from -0.0, which are written differently, and lets a NaN match an
      // identical NaN, which == would not.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace

// The length of the schema written as compact JSON, remembered per thread and so without a lock.
// The tool's name only finds the entry: the schema itself must also match, since one name can come
// with different schemas.
std::size_t tool_schema_text_bytes(const types::ToolDefinition& tool) {
  struct Kept {
    types::SharedJson schema;
    std::size_t bytes;
  };
  // Every request of a turn, and every turn of an agent, measures the same few dozen tools,
  // mostly through copies of the same definitions (which share their schema).
  constexpr std::size_t kMaxKept = 1'024;
  thread_local std::unordered_map<std::string, Kept> kept;
  if (auto found = kept.find(tool.name); found != kept.end()) {
    Kept& known = found->second;
    if (known.schema.shares_value_with(tool.input_schema)) return known.bytes;
    // A separately built but equal schema costs one walk over both values instead of being written
    // out again.
    if (same_json(known.schema, tool.input_schema)) {
      known.schema = tool.input_schema;  // the next look finds it shared
      return known.bytes;
    }
  }
  // With the replace handler, invalid UTF-8 in a schema is substituted, where the default handler
  // would throw.
  const std::size_t bytes =
      tool.input_schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  // Emptying the whole map bounds its memory. A name already present is overwritten without
  // growing the map, so it needs no clearing.
  if (kept.size() >= kMaxKept && !kept.contains(tool.name)) kept.clear();
  kept.insert_or_assign(tool.name, Kept{tool.input_schema, bytes});
  return bytes;
}

std::uint64_t history_bytes(std::span<const Message> messages) {
  std::uint64_t bytes = 0;
  for (const auto& message : messages) {
    bytes += types::message_text_len(message.content) + kMessageOverheadBytes;
  }
  return bytes;
}

namespace {

// The schema text lengths of a tool list, summed. Every request of a turn, and every turn of an
// agent, measures the same list (copies sharing their schemas), so each thread keeps the last
// list's schemas with their sum; holding them, no schema kept here can change or be replaced at
// the same place.
std::uint64_t schema_text_bytes(std::span<const types::ToolDefinition> tools) {
  struct Kept {
    std::vector<types::SharedJson> schemas;
    std::uint64_t bytes = 0;
  };
  thread_local Kept kept;
  // The lengths must match as well as each schema in order. A reordered or changed list is summed
  // again, mostly from the per-tool lengths. Names and descriptions are not compared here, so the
  // caller must add those itself.
  const bool same = std::ranges::equal(
      kept.schemas, tools, [](const types::SharedJson& schema, const types::ToolDefinition& tool) {
        return schema.shares_value_with(tool.input_schema);
      });
  if (same) return kept.bytes;
  std::uint64_t bytes = 0;
  kept.schemas.clear();
  for (const auto& tool : tools) {
    bytes += tool_schema_text_bytes(tool);
    kept.schemas.push_back(tool.input_schema);
  }
  kept.bytes = bytes;
  return bytes;
}

}  // namespace

// Everything is summed in bytes and converted to tokens once at the end, so rounding does not add
// up per message or tool.
std::uint64_t estimate_context_tokens(std::span<const Message> messages,
                                      std::optional<std::string_view> system_prompt,
                                      std::span<const types::ToolDefinition> tools) {
  std::uint64_t bytes = system_prompt ? system_prompt->size() : 0;
  bytes += history_bytes(messages);
  for (const auto& tool : tools) bytes += tool.name.size() + tool.description.size();
  bytes += schema_text_bytes(tools);
  return vesk::compression::tokens_of_bytes(bytes);
}

// The boundary is both the number of messages to remove and the index of the first one kept. With
// 14 messages and boundary 4, calls in message 3 and results in message 4 give 3, so 11 stay. One
// step back is enough, because the kept part then starts with the assistant message. Ids are not
// compared.
std::size_t adjust_drain_boundary(std::span<const Message> messages, std::size_t boundary) {
  if (boundary == 0 || boundary >= messages.size()) return boundary;
  const bool kept_starts_with_results =
      holds(messages[boundary], Role::user, [](const ContentBlock& b) {
        return std::holds_alternative<ContentBlock::ToolResult>(b.value);
      });
  const bool removed_ends_with_calls = holds(
      messages[boundary - 1], Role::assistant,
      [](const ContentBlock& b) { return std::holds_alternative<ContentBlock::ToolUse>(b.value); });
  if (!kept_starts_with_results || !removed_ends_with_calls) return boundary;
  overflow_log().debug("Adjusted drain boundary back to keep ToolUse/ToolResult pair",
                       {{"new_boundary", boundary - 1}});
  return boundary - 1;
}

// Shrinks the messages in place, each stage working on what the previous ones left. The count
// returned with the stage means messages removed for the two trims and results cut for the
// truncation.
OverflowRecovery recover_context_overflow(std::vector<Message>& messages,
                                          std::optional<std::string_view> system_prompt,
                                          std::span<const types::ToolDefinition> tools,
                                          std::uint64_t context_window_tokens,
                                          std::uint32_t soft_bps, std::uint32_t hard_bps) {
  const std::uint64_t soft = threshold(context_window_tokens, soft_bps);
  const std::uint64_t hard = threshold(context_window_tokens, hard_bps);
  // Captures by reference, so each call measures the messages as they are at that moment.
  auto estimate = [&] { return estimate_context_tokens(messages, system_prompt, tools); };

  const std::uint64_t first = estimate();
  if (first <= soft) return {Stage::NotNeeded};

  // Above the hard limit the moderate trim is skipped and the aggressive one comes first.
  if (first <= hard) {
    // The size test keeps the unsigned subtraction from wrapping. 25 messages give 15 to remove,
    // or 14 when a call and its results would be split.
    const std::size_t remove =
        adjust_drain_boundary(messages, messages.size() < 10 ? 0 : messages.size() - 10);
    if (remove > 0) {
      overflow_log().debug(
          fmt::format("Stage 1: moderate trim to last {} messages", messages.size() - remove),
          {{"estimated_tokens", first}, {"removing", remove}});
      drain_front(messages, remove);
      // The goal here is the soft limit; the later stages settle for the hard one.
      if (estimate() <= soft) return {Stage::ModerateTrim, remove};
    }
  }

  const std::size_t remove =
      adjust_drain_boundary(messages, messages.size() < 4 ? 0 : messages.size() - 4);
  if (remove > 0) {
    overflow_log().warn(fmt::format("Stage 2: aggressive overflow compaction to last {} messages",
                                    messages.size() - remove),
                        {{"estimated_tokens", estimate()}, {"removing", remove}});
    drain_front(messages, remove);
    // Inserted after the drain so that it comes first and is not itself removed. It is part of the
    // next estimate.
    messages.insert(messages.begin(),
                    Message{.role = Role::user,
                            .content = fmt::format(
                                "[System: {} earlier messages were removed due to context "
                                "overflow. The conversation continues from here. Use /compact for "
                                "smarter summarization.]",
                                remove)});
    if (estimate() <= hard) return {Stage::AggressiveCompaction, remove};
  }

  // When nothing was long enough to cut, the estimate cannot have changed and is not taken again.
  if (const std::size_t truncated = truncate_long_tool_results(messages); truncated > 0) {
    const std::uint64_t after = estimate();
    if (after <= hard) return {Stage::ToolResultTruncation, truncated};
    overflow_log().warn(
        fmt::format("Stage 3 truncated {} tool results but still over threshold", truncated),
        {{"estimated_tokens", after}});
  }

  overflow_log().warn("Stage 4: all recovery stages exhausted, context still too large");
  // The trims and cuts already made stay in the messages; nothing is rolled back.
  return {Stage::Exhausted};
}

}  // namespace velmiros::runtime
