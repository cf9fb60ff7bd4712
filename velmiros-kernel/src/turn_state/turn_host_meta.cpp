// Turn host metadata on assistant messages.
#include "velmiros/kernel/turn_state/turn_host_meta.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"

namespace velmiros::kernel {

// Builds the host metadata of a turn and puts it on assistant messages. turn_host_meta is the
// entry point: it writes MessagePack directly when the graph memory receipt is at hand in that
// form, and otherwise goes through build_turn_host_meta's JSON object, so the two must keep the
// same members. attach_turn_host_meta sets the result on the turn's last assistant message, and
// append_operator_terminal_event later adds to the metadata of the newest one.
nlohmann::json build_turn_host_meta(TurnHostFigures figures) {
  nlohmann::json meta = nlohmann::json::object();
  meta["compression_savings_pct"] = figures.compression_savings_pct;
  meta["input_tokens"] = figures.input_tokens;
  meta["output_tokens"] = figures.output_tokens;
  meta["turn_wall_ms"] =
      figures.turn_wall_ms ? nlohmann::json(*figures.turn_wall_ms) : nlohmann::json();
  meta["original_tokens_est"] = figures.original_tokens_est;
  meta["compressed_tokens_est"] = figures.compressed_tokens_est;
  // JSON has no NaN or infinity, so such a confidence becomes null, as a missing one does.
  meta["adaptive_confidence"] =
      figures.adaptive_confidence && std::isfinite(*figures.adaptive_confidence)
          ? nlohmann::json(*figures.adaptive_confidence)
          : nlohmann::json();
  // Unlike the wall time and confidence, which are written as null, these two members are left out
  // when absent.
  if (figures.eco_counterfactual)
    meta["eco_counterfactual"] = std::move(*figures.eco_counterfactual);
  if (figures.graph_memory_receipt) {
    meta["graph_memory_receipt"] = std::move(*figures.graph_memory_receipt);
  }
  return meta;
}

types::HostMeta turn_host_meta(TurnHostFigures figures) {
  if (figures.graph_memory_receipt || figures.graph_memory_receipt_msgpack.empty()) {
    return build_turn_host_meta(std::move(figures));
  }
  // The members of build_turn_host_meta's object, in the object's key order.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(figures.graph_memory_receipt_msgpack.size() + 256);
  document::MsgpackWriter out(bytes);
  // The count must match the pairs written below: eight fixed members, and eco_counterfactual as
  // the ninth. A member added here needs the header changed too.
  out.write_map_header(figures.eco_counterfactual ? 9 : 8);
  out.write_str("adaptive_confidence");
  if (figures.adaptive_confidence && std::isfinite(*figures.adaptive_confidence)) {
    out.write_float64(*figures.adaptive_confidence);
  } else {
    out.write_nil();
  }
  out.write_str("compressed_tokens_est");
  out.write_uint(figures.compressed_tokens_est);
  out.write_str("compression_savings_pct");
  out.write_uint(figures.compression_savings_pct);
  if (figures.eco_counterfactual) {
    out.write_str("eco_counterfactual");
    if (!document::msgpack_write_json(out, *figures.eco_counterfactual)) {
      // Made as the value instead, which the session save refuses as it always did.
      document::MsgpackReader receipt(figures.graph_memory_receipt_msgpack);
      // The partly written bytes are dropped and the receipt is decoded for the JSON path. A
      // receipt that cannot be read becomes null.
      figures.graph_memory_receipt =
          document::msgpack_read_json(receipt).value_or(nlohmann::json());
      return build_turn_host_meta(std::move(figures));
    }
  }
  out.write_str("graph_memory_receipt");
  // The receipt is already encoded, so its bytes go in as the value without being decoded.
  out.write_written(figures.graph_memory_receipt_msgpack);
  out.write_str("input_tokens");
  out.write_uint(figures.input_tokens);
  out.write_str("original_tokens_est");
  out.write_uint(figures.original_tokens_est);
  out.write_str("output_tokens");
  out.write_uint(figures.output_tokens);
  out.write_str("turn_wall_ms");
  if (figures.turn_wall_ms) {
    out.write_uint(*figures.turn_wall_ms);
  } else {
    out.write_nil();
  }
  return types::HostMeta::written(std::move(bytes));
}

std::optional<std::size_t> turn_answer_index(const std::vector<types::Message>& messages,
                                             std::size_t start) {
  // Counts down with `i - 1` as the index, so the unsigned counter cannot wrap. With 5 messages
  // and a start of 3, it looks at 4, then 3. A start at or past the end finds nothing.
  for (std::size_t i = messages.size(); i > start; --i) {
    if (messages[i - 1].role == types::Role::assistant) return i - 1;
  }
  return std::nullopt;
}

bool attach_turn_host_meta(std::vector<types::Message>& messages, std::size_t start,
                           types::HostMeta meta) {
  const auto answer = turn_answer_index(messages, start);
  if (!answer) return false;
  // Replaces metadata the message already had. Without an answer in the turn, the messages stay
  // unchanged.
  messages[*answer].host_meta = std::move(meta);
  return true;
}

bool append_operator_terminal_event(std::vector<types::Message>& messages, nlohmann::json event) {
  for (std::size_t i = messages.size(); i > 0; --i) {
    types::Message& message = messages[i - 1];
    if (message.role != types::Role::assistant) continue;
    // Works on a copy, which is why it is stored back at the end. Metadata that is not an object,
    // or an event list that is not an array, is replaced by an empty one.
    nlohmann::json meta = message.host_meta.value_or(nlohmann::json::object());
    if (!meta.is_object()) meta = nlohmann::json::object();
    nlohmann::json& events = meta["operator_terminal_events"];
    if (!events.is_array()) events = nlohmann::json::array();
    events.push_back(std::move(event));
    // The newest entries are kept: a long-lived session does not grow without end.
    if (events.size() > kMaxOperatorTerminalEvents) {
      events.erase(
          events.begin(),
          events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxOperatorTerminalEvents));
    }
    message.host_meta = std::move(meta);
    return true;
  }
  return false;
}

}  // namespace velmiros::kernel
