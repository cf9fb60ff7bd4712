// Graph-memory prompt accounting: what the memory-graph block added to one turn's prompt (the
// prompt receipt), stored with a link to the turn's usage row, and the per-node count of turns
// that injected each node. The writer and the reports are operations of the usage store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/types/records/shared_json.hpp"

namespace velmiros::memory {

struct PromptUtilization {
  std::string receipt_version;
  std::uint64_t injection_events = 0;
  std::uint64_t distinct_nodes_injected = 0;
  std::map<std::string, std::uint64_t> injected_nodes_by_kind;
  std::uint64_t cross_turn_repeat_nodes = 0;
  std::map<std::string, std::uint64_t> injected_node_turn_counts;  // left out when empty
  std::vector<std::string> cross_turn_repeat_node_ids_sample;
  std::uint64_t estimated_avoided_restatement_tokens_o200k = 0;
};

struct PromptReceipt {
  std::string baseline_id;
  std::string assembler_version;
  std::string caps_hash;
  std::string memory_query_hash;
  std::string assembled_with_memory_hash;
  std::string assembled_without_memory_hash;
  // Shared by the receipts of turns under the same policy.
  types::SharedJson policy_snapshot;
  std::string model_id;
  std::string tokenizer_version;
  std::uint64_t tokens_with_memory_cl100k = 0;
  std::uint64_t tokens_without_memory_cl100k = 0;
  std::uint64_t tokens_with_memory_o200k = 0;
  std::uint64_t tokens_without_memory_o200k = 0;
  std::uint64_t tokens_with_memory_chars_div4 = 0;
  std::uint64_t tokens_without_memory_chars_div4 = 0;
  std::uint64_t tokens_graph_masked_zero_o200k = 0;
  std::uint64_t tokens_graph_masked_zero_cl100k = 0;
  std::string assembled_graph_masked_zero_hash;
  std::string shadow_graph_masked_zero_baseline_id;  // left out when empty
  std::map<std::string, std::uint64_t> per_section_tokens_o200k;
  std::map<std::string, std::uint64_t> marginal_tokens_omitting_section_o200k;
  std::optional<PromptUtilization> utilization;  // left out when absent
};

// The usage row a receipt is linked to.
struct MeteredUsage {
  std::string usage_event_id;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
};

struct NodeTurnCount {
  std::string agent_id;
  std::string node_id;
  std::uint32_t turn_appearances = 0;
};

// The receipt's stored JSON: its members in declaration order.
nlohmann::ordered_json prompt_receipt_json(const PromptReceipt& receipt);
// The receipt's JSON text read back as a plain value (members in key order), made without
// writing and reading the text: the same value, of the same number kinds, as parsing
// `prompt_receipt_json(receipt).dump()`, which it falls back to for what it does not copy.
nlohmann::json prompt_receipt_value(const PromptReceipt& receipt);
// Both of the above made straight from the record, without a JSON tree: `text` is
// `prompt_receipt_json(receipt).dump()` byte for byte, `value_text` is
// `prompt_receipt_value(receipt).dump()` and `value_msgpack` the bytes `msgpack_write_json`
// writes for that value (`value` stays null), lent by the calling thread until its next call.
// A receipt holding text that is not UTF-8 is made the old way, with `value` and without
// `value_text` or `value_msgpack` (and its text fails as the library's writer fails).
struct PromptReceiptForms {
  std::string text;
  nlohmann::json value;
  std::string value_text;
  std::span<const std::uint8_t> value_msgpack;
};
PromptReceiptForms prompt_receipt_forms(const PromptReceipt& receipt);
// Appends `prompt_receipt_value(receipt).dump()` byte for byte, written from the record, and
// returns true; false, with nothing appended, for a receipt `prompt_receipt_forms` would make
// the old way (text that is not UTF-8, a policy snapshot its copy refuses).
bool append_prompt_receipt_value_text(std::string& out, const PromptReceipt& receipt);
// `ordered` as parsing its text gives it back: a non-negative integer becomes unsigned, a
// float that is not finite null; nothing when a string is not UTF-8 or a value is binary.
std::optional<nlohmann::json> json_as_read_back(const nlohmann::ordered_json& ordered);
// A stored receipt read back: nothing when it nests deeper than 48 or is not one JSON value.
std::optional<nlohmann::json> parse_receipt_json(std::string_view text);

}  // namespace velmiros::memory
