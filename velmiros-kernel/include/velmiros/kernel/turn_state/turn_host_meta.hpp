// The figures the kernel keeps on a turn's assistant message (`host_meta`): tokens, prompt
// compression, eco figures and the graph-memory receipt, plus the operator terminal's events.
// The operations change a message list the caller owns; they load and save nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/types/messages/message.hpp"

namespace velmiros::kernel {

// What the turn's result gives the metadata.
struct TurnHostFigures {
  std::uint8_t compression_savings_pct = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> turn_wall_ms;
  std::uint64_t original_tokens_est = 0;
  std::uint64_t compressed_tokens_est = 0;
  std::optional<double> adaptive_confidence;
  std::optional<nlohmann::json> eco_counterfactual;
  std::optional<nlohmann::json> graph_memory_receipt;
  // The receipt in its written MessagePack form, in place of `graph_memory_receipt`: bytes
  // the caller keeps until turn_host_meta returns.
  std::span<const std::uint8_t> graph_memory_receipt_msgpack;
};

// The turn's metadata object (keys in ascending order); a confidence that is not finite is
// null, and the counterfactual and receipt appear only when the turn has them (moved in).
nlohmann::json build_turn_host_meta(TurnHostFigures figures);
// The same metadata as the message keeps and stores it: for a receipt given in its written
// form, the bytes `msgpack_write_json` writes for `build_turn_host_meta` (made without the tree);
// otherwise, or when the counterfactual has no MessagePack form, that value itself (whose save
// then writes or refuses it as any value).
types::HostMeta turn_host_meta(TurnHostFigures figures);

// The index of the last assistant message at or after `start`; none when there is none.
std::optional<std::size_t> turn_answer_index(const std::vector<types::Message>& messages,
                                             std::size_t start);

// Sets the host metadata of the last assistant message at or after `start`; false (and nothing
// changed) when there is none.
bool attach_turn_host_meta(std::vector<types::Message>& messages, std::size_t start,
                           types::HostMeta meta);

// The entries `operator_terminal_events` keeps, the newest.
inline constexpr std::size_t kMaxOperatorTerminalEvents = 100;
// Appends the event to `operator_terminal_events` of the last assistant message's metadata
// (replacing a value there that is not an array); false when no message is the assistant's.
bool append_operator_terminal_event(std::vector<types::Message>& messages, nlohmann::json event);

}  // namespace velmiros::kernel
