// Graph-memory prompt accounting: the receipt's JSON, the writer and the reports.
#include "velmiros/memory/usage/prompt_accounting.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "usage_rows.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/usage/usage_store.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::memory {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::size_t kReceiptMaxDepth = 48;

Ordered counts_json(const std::map<std::string, std::uint64_t>& counts) {
  Ordered out = Ordered::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

std::optional<std::int64_t> non_negative_integer(const nlohmann::json& receipt,
                                                 std::string_view key) {
  auto found = receipt.find(key);
  if (found == receipt.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return found->get<std::int64_t>();
  }
  return std::nullopt;
}

nlohmann::json difference(const nlohmann::json& receipt, std::string_view minuend,
                          std::string_view subtrahend) {
  auto a = non_negative_integer(receipt, minuend);
  auto b = non_negative_integer(receipt, subtrahend);
  if (!a || !b) return nullptr;
  return *a - *b;
}

// `in` as parsing its text into an `Out` gives it back; nothing when it holds what the text
// would refuse (a string or key that is not UTF-8) or a value the copy does not take (binary).
template <class Out, class In>
std::optional<Out> read_back_copy(const In& in) {
  using Kind = typename In::value_t;
  switch (in.type()) {
    case Kind::null:
      return Out();
    case Kind::boolean:
      return Out(in.template get<bool>());
    case Kind::string: {
      const auto& text = in.template get_ref<const std::string&>();
      if (!text::is_valid_utf8(text)) return std::nullopt;
      return Out(text);
    }
    case Kind::number_integer: {
      const auto value = in.template get<std::int64_t>();
      if (value >= 0) return Out(static_cast<std::uint64_t>(value));
      return Out(value);
    }
    case Kind::number_unsigned:
      return Out(in.template get<std::uint64_t>());
    case Kind::number_float: {
      const auto value = in.template get<double>();
      return std::isfinite(value) ? Out(value) : Out();
    }
    case Kind::array: {
      Out out = Out::array();
      for (const auto& item : in) {
        auto copied = read_back_copy<Out>(item);
        if (!copied) return std::nullopt;
        out.push_back(std::move(*copied));
      }
      return out;
    }
    case Kind::object: {
      Out out = Out::object();
      for (const auto& [key, item] : in.items()) {
        if (!text::is_valid_utf8(key)) return std::nullopt;
        auto copied = read_back_copy<Out>(item);
        if (!copied) return std::nullopt;
        out[key] = std::move(*copied);
      }
      return out;
    }
    case Kind::binary:
    case Kind::discarded:
      break;
  }
  return std::nullopt;
}

}  // namespace

Ordered prompt_receipt_json(const PromptReceipt& receipt) {
  Ordered out = Ordered::object();
  out["baseline_id"] = receipt.baseline_id;
  out["assembler_version"] = receipt.assembler_version;
  out["caps_hash"] = receipt.caps_hash;
  out["memory_query_hash"] = receipt.memory_query_hash;
  out["assembled_with_memory_hash"] = receipt.assembled_with_memory_hash;
  out["assembled_without_memory_hash"] = receipt.assembled_without_memory_hash;
  auto policy = read_back_copy<Ordered>(receipt.policy_snapshot.get());
  out["policy_snapshot"] =
      policy ? std::move(*policy) : Ordered::parse(receipt.policy_snapshot.dump());
  out["model_id"] = receipt.model_id;
  out["tokenizer_version"] = receipt.tokenizer_version;
  out["tokens_with_memory_cl100k"] = receipt.tokens_with_memory_cl100k;
  out["tokens_without_memory_cl100k"] = receipt.tokens_without_memory_cl100k;
  out["tokens_with_memory_o200k"] = receipt.tokens_with_memory_o200k;
  out["tokens_without_memory_o200k"] = receipt.tokens_without_memory_o200k;
  out["tokens_with_memory_chars_div4"] = receipt.tokens_with_memory_chars_div4;
  out["tokens_without_memory_chars_div4"] = receipt.tokens_without_memory_chars_div4;
  out["tokens_graph_masked_zero_o200k"] = receipt.tokens_graph_masked_zero_o200k;
  out["tokens_graph_masked_zero_cl100k"] = receipt.tokens_graph_masked_zero_cl100k;
  out["assembled_graph_masked_zero_hash"] = receipt.assembled_graph_masked_zero_hash;
  if (!receipt.shadow_graph_masked_zero_baseline_id.empty()) {
    out["shadow_graph_masked_zero_baseline_id"] = receipt.shadow_graph_masked_zero_baseline_id;
  }
  out["per_section_tokens_o200k"] = counts_json(receipt.per_section_tokens_o200k);
  out["marginal_tokens_omitting_section_o200k"] =
      counts_json(receipt.marginal_tokens_omitting_section_o200k);
  if (receipt.utilization) {
    const PromptUtilization& u = *receipt.utilization;
    Ordered utilization = Ordered::object();
    utilization["receipt_version"] = u.receipt_version;
    utilization["injection_events"] = u.injection_events;
    utilization["distinct_nodes_injected"] = u.distinct_nodes_injected;
    utilization["injected_nodes_by_kind"] = counts_json(u.injected_nodes_by_kind);
    utilization["cross_turn_repeat_nodes"] = u.cross_turn_repeat_nodes;
    if (!u.injected_node_turn_counts.empty()) {
      utilization["injected_node_turn_counts"] = counts_json(u.injected_node_turn_counts);
    }
    utilization["cross_turn_repeat_node_ids_sample"] = u.cross_turn_repeat_node_ids_sample;
    utilization["estimated_avoided_restatement_tokens_o200k"] =
        u.estimated_avoided_restatement_tokens_o200k;
    out["utilization"] = std::move(utilization);
  }
  return out;
}

std::optional<nlohmann::json> json_as_read_back(const nlohmann::ordered_json& ordered) {
  return read_back_copy<nlohmann::json>(ordered);
}

nlohmann::json prompt_receipt_value(const PromptReceipt& receipt) {
  const Ordered ordered = prompt_receipt_json(receipt);
  if (auto copied = json_as_read_back(ordered)) return std::move(*copied);
  return nlohmann::json::parse(ordered.dump());
}

namespace {

// Whether two values are the same kind for kind and bit for bit: the library's own equality
// takes 1 for 1.0 and 0.0 for -0.0, whose texts differ.
bool same_value_exactly(const nlohmann::json& a, const nlohmann::json& b) {
  using Kind = nlohmann::json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Kind::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_value_exactly(*x, *y)) return false;
      }
      return true;
    }
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value_exactly(a[i], b[i])) return false;
      }
      return true;
    }
    case Kind::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

// The policy snapshot's read-back copy and its text. The snapshot is mostly the same value turn
// after turn (the agent's graph memory controls), so each thread keeps the last one's; nothing
// when the copy refuses it.
struct PolicyForms {
  types::SharedJson policy;
  nlohmann::json copy;
  std::string text;
  std::vector<std::uint8_t> msgpack;  // the copy's MessagePack form
};

const PolicyForms* policy_forms(const types::SharedJson& policy) {
  thread_local std::optional<PolicyForms> kept;
  // A shared value is never changed while shared, so the very same value needs no comparing.
  if (kept && (kept->policy.shares_value_with(policy) ||
               same_value_exactly(kept->policy.get(), policy.get()))) {
    return &*kept;
  }
  kept.reset();
  auto copy = read_back_copy<nlohmann::json>(policy.get());
  if (!copy) return nullptr;
  std::string text = copy->dump();
  std::vector<std::uint8_t> msgpack;
  document::MsgpackWriter writer(msgpack);
  if (!document::msgpack_write_json(writer, *copy)) return nullptr;
  kept = PolicyForms{policy, std::move(*copy), std::move(text), std::move(msgpack)};
  return &*kept;
}

void append_count_text(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

// The members of a receipt and of its utilization, in the stored text's order.
enum class Member : std::uint8_t {
  BaselineId,
  AssemblerVersion,
  CapsHash,
  MemoryQueryHash,
  AssembledWithMemoryHash,
  AssembledWithoutMemoryHash,
  PolicySnapshot,
  ModelId,
  TokenizerVersion,
  TokensWithMemoryCl100k,
  TokensWithoutMemoryCl100k,
  TokensWithMemoryO200k,
  TokensWithoutMemoryO200k,
  TokensWithMemoryCharsDiv4,
  TokensWithoutMemoryCharsDiv4,
  TokensGraphMaskedZeroO200k,
  TokensGraphMaskedZeroCl100k,
  AssembledGraphMaskedZeroHash,
  ShadowGraphMaskedZeroBaselineId,
  PerSectionTokensO200k,
  MarginalTokensOmittingSectionO200k,
  Utilization,
  ReceiptVersion,
  InjectionEvents,
  DistinctNodesInjected,
  InjectedNodesByKind,
  CrossTurnRepeatNodes,
  InjectedNodeTurnCounts,
  CrossTurnRepeatNodeIdsSample,
  EstimatedAvoidedRestatementTokensO200k,
};
constexpr std::size_t kMembers = 30;
constexpr std::array<std::string_view, kMembers> kMemberNames = {
    "baseline_id",
    "assembler_version",
    "caps_hash",
    "memory_query_hash",
    "assembled_with_memory_hash",
    "assembled_without_memory_hash",
    "policy_snapshot",
    "model_id",
    "tokenizer_version",
    "tokens_with_memory_cl100k",
    "tokens_without_memory_cl100k",
    "tokens_with_memory_o200k",
    "tokens_without_memory_o200k",
    "tokens_with_memory_chars_div4",
    "tokens_without_memory_chars_div4",
    "tokens_graph_masked_zero_o200k",
    "tokens_graph_masked_zero_cl100k",
    "assembled_graph_masked_zero_hash",
    "shadow_graph_masked_zero_baseline_id",
    "per_section_tokens_o200k",
    "marginal_tokens_omitting_section_o200k",
    "utilization",
    "receipt_version",
    "injection_events",
    "distinct_nodes_injected",
    "injected_nodes_by_kind",
    "cross_turn_repeat_nodes",
    "injected_node_turn_counts",
    "cross_turn_repeat_node_ids_sample",
    "estimated_avoided_restatement_tokens_o200k",
};
static_assert(static_cast<std::size_t>(Member::EstimatedAvoidedRestatementTokensO200k) + 1 ==
              kMembers);

std::string_view name_of(Member member) {
  return kMemberNames[static_cast<std::size_t>(member)];
}

// A member's key as the value text writes it after a comma (`,"name":`) and as MessagePack
// writes its name (a str of at most 255 bytes: the fixstr or str 8 head, then the bytes), made
// once for every member, so that each member written copies its key's bytes.
struct MemberKey {
  static constexpr std::size_t kRoom = 48;
  std::array<char, kRoom> text{};
  std::size_t text_size = 0;
  std::array<std::uint8_t, kRoom> packed{};
  std::size_t packed_size = 0;
};
constexpr std::array<MemberKey, kMembers> kMemberKeys = [] {
  std::array<MemberKey, kMembers> keys{};
  for (std::size_t i = 0; i < kMembers; ++i) {
    const std::string_view name = kMemberNames[i];
    MemberKey& key = keys[i];
    std::size_t at = 0;
    key.text[at++] = ',';
    key.text[at++] = '"';
    for (const char c : name) key.text[at++] = c;
    key.text[at++] = '"';
    key.text[at++] = ':';
    key.text_size = at;
    at = 0;
    if (name.size() < 32) {
      key.packed[at++] = static_cast<std::uint8_t>(0xa0 | name.size());
    } else {
      key.packed[at++] = 0xd9;
      key.packed[at++] = static_cast<std::uint8_t>(name.size());
    }
    for (const char c : name) key.packed[at++] = static_cast<std::uint8_t>(c);
    key.packed_size = at;
  }
  return keys;
}();
static_assert(std::ranges::all_of(kMemberNames, [](std::string_view name) {
  return name.size() + 4 <= MemberKey::kRoom;
}));

// Appends a member's key: its name quoted and the colon, after the object's `{` for its first
// member and a comma for the others. The names are this file's own literals, plain ASCII with
// nothing to escape. The whole room is copied, a copy of a fixed size done in place, and the
// length set is the end of the key itself (the size handed to the writer can be the grown
// capacity rather than the size asked for, in libstdc++ 12).
void append_member_key(std::string& out, bool first, const MemberKey& key) {
  const std::size_t start = out.size();
  const std::size_t end = start + key.text_size;
  out.resize_and_overwrite(start + MemberKey::kRoom, [&](char* buffer, std::size_t) {
    std::memcpy(buffer + start, key.text.data(), MemberKey::kRoom);
    buffer[start] = first ? '{' : ',';
    return end;
  });
}

// Where each member's value lies in a written value text; a member not written has none.
struct MemberSpans {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool written = false;
  };
  std::array<Span, kMembers> at{};
  Span& operator[](Member member) { return at[static_cast<std::size_t>(member)]; }
  const Span& operator[](Member member) const { return at[static_cast<std::size_t>(member)]; }
};

// The receipt's plain value: its text, and either the value or its MessagePack form (neither
// when only the text is asked for), and, when asked, where each member's value lies in the text.
// Members come in ascending byte order of their keys, as the value keeps them, each written as
// the library's compact writer and `msgpack_write_json` write it; so each is put at the end of
// its object without a search. A text that is not UTF-8 (which the library's writer refuses) is
// left out and clears `all_utf8`: what was written is then not the value's text.
class ValueText {
 public:
  ValueText(std::string& out, bool& all_utf8, nlohmann::json* value,
            std::vector<std::uint8_t>* msgpack = nullptr, MemberSpans* spans = nullptr)
      : out_(out),
        all_utf8_(all_utf8),
        members_(members_of(value)),
        msgpack_(msgpack),
        spans_(spans) {
    if (msgpack_) map_start_ = msgpack_->size();
  }

  void text(Member key, const std::string& member) {
    this->key(key);
    quoted(member);
    if (members_) add(*members_, name_of(key), member);
    if (msgpack_) packed().write_str(member);
  }
  void count(Member key, std::uint64_t member) {
    this->key(key);
    append_count_text(out_, member);
    if (members_) add(*members_, name_of(key), member);
    if (msgpack_) packed().write_uint(member);
  }
  void counts(Member key, const std::map<std::string, std::uint64_t>& member) {
    this->key(key);
    nlohmann::json::object_t* counts =
        members_ ? members_of(&add(*members_, name_of(key), nullptr)) : nullptr;
    if (msgpack_) packed().write_map_header(static_cast<std::uint32_t>(member.size()));
    out_ += '{';
    bool first = true;
    for (const auto& [name, count] : member) {
      if (!first) out_ += ',';
      first = false;
      quoted(name);
      out_ += ':';
      append_count_text(out_, count);
      if (counts) add(*counts, name, count);
      if (msgpack_) {
        packed().write_str(name);
        packed().write_uint(count);
      }
    }
    out_ += '}';
  }
  void texts(Member key, const std::vector<std::string>& member) {
    this->key(key);
    if (msgpack_) packed().write_array_header(static_cast<std::uint32_t>(member.size()));
    out_ += '[';
    for (std::size_t i = 0; i < member.size(); ++i) {
      if (i > 0) out_ += ',';
      quoted(member[i]);
      if (msgpack_) packed().write_str(member[i]);
    }
    out_ += ']';
    if (members_) {
      add(*members_, name_of(key), nlohmann::json::array_t(member.begin(), member.end()));
    }
  }
  // A member given as its text, the value that text reads back as and that value's MessagePack
  // form.
  void json(Member key, std::string_view member_text, const nlohmann::json& member,
            std::span<const std::uint8_t> member_msgpack) {
    this->key(key);
    out_ += member_text;
    if (members_) add(*members_, name_of(key), member);
    if (msgpack_) packed().write_written(member_msgpack);
  }
  // The members that follow go into an object under `key` until its `close()`.
  ValueText open(Member key) {
    this->key(key);
    return ValueText(out_, all_utf8_, members_ ? &add(*members_, name_of(key), nullptr) : nullptr,
                     msgpack_, spans_);
  }
  void close() {
    end_member();
    out_ += first_ ? "{}" : "}";
    if (msgpack_) {
      // The object's size is known only now: its map header goes before its members.
      const document::MsgpackLengthHead header = document::msgpack_map_head(members_written_);
      const auto* head = reinterpret_cast<const std::uint8_t*>(header.bytes);
      msgpack_->insert(msgpack_->begin() + static_cast<std::ptrdiff_t>(map_start_), head,
                       head + header.size);
    }
  }

 private:
  // Makes `value` an empty object and gives its members; none without a value.
  static nlohmann::json::object_t* members_of(nlohmann::json* value) {
    if (value == nullptr) return nullptr;
    *value = nlohmann::json::object();
    return &value->get_ref<nlohmann::json::object_t&>();
  }
  template <class Value>
  static nlohmann::json& add(nlohmann::json::object_t& members, std::string_view key,
                             Value&& member) {
    return members
        .emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::forward<Value>(member)))
        ->second;
  }
  document::MsgpackWriter packed() { return document::MsgpackWriter(*msgpack_); }
  void quoted(std::string_view text) {
    if (!document::append_json_string_if_utf8(out_, text)) all_utf8_ = false;
  }
  void key(Member member) {
    end_member();
    const MemberKey& key = kMemberKeys[static_cast<std::size_t>(member)];
    append_member_key(out_, first_, key);
    first_ = false;
    if (msgpack_) {
      const auto packed = key.packed.begin();
      msgpack_->insert(msgpack_->end(), packed,
                       packed + static_cast<std::ptrdiff_t>(key.packed_size));
      ++members_written_;
    }
    if (spans_) {
      (*spans_)[member] = {out_.size(), out_.size(), true};
      open_member_ = member;
    }
  }
  // A member's value ends where the next member's name or its object's end begins.
  void end_member() {
    if (open_member_) (*spans_)[*open_member_].end = out_.size();
    open_member_.reset();
  }

  std::string& out_;
  bool& all_utf8_;
  nlohmann::json::object_t* members_;
  std::vector<std::uint8_t>* msgpack_;
  MemberSpans* spans_;
  std::optional<Member> open_member_;
  std::size_t map_start_ = 0;
  std::uint32_t members_written_ = 0;
  bool first_ = true;
};

// The receipt's stored text from its value text: the same member texts in declaration order (a
// plain value's text holds each member as the ordered one writes it, only in key order), so the
// same size, written into room made for it at once.
void write_receipt_text(std::string& out, std::string_view value_text, const MemberSpans& spans) {
  static constexpr std::array kUtilization = {
      Member::ReceiptVersion,
      Member::InjectionEvents,
      Member::DistinctNodesInjected,
      Member::InjectedNodesByKind,
      Member::CrossTurnRepeatNodes,
      Member::InjectedNodeTurnCounts,
      Member::CrossTurnRepeatNodeIdsSample,
      Member::EstimatedAvoidedRestatementTokensO200k,
  };
  static constexpr auto kReceipt = [] {
    std::array<Member, static_cast<std::size_t>(Member::Utilization) + 1> members{};
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = static_cast<Member>(i);
    return members;
  }();
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + value_text.size(), [&](char* buffer, std::size_t) {
    char* at = buffer + start;
    auto put = [&](std::string_view bytes) {
      std::memcpy(at, bytes.data(), bytes.size());
      at += bytes.size();
    };
    auto write_object = [&](std::span<const Member> members, auto&& write_nested) {
      bool first = true;
      for (const Member member : members) {
        const MemberSpans::Span& span = spans[member];
        if (!span.written) continue;
        *at++ = first ? '{' : ',';
        first = false;
        *at++ = '"';
        put(name_of(member));
        *at++ = '"';
        *at++ = ':';
        if (member == Member::Utilization) {
          write_nested();
        } else {
          put(value_text.substr(span.begin, span.end - span.begin));
        }
      }
      put(first ? std::string_view("{}") : std::string_view("}"));
    };
    write_object(kReceipt, [&] { write_object(kUtilization, [] {}); });
    return static_cast<std::size_t>(at - buffer);
  });
}

void write_receipt_value(ValueText w, const PromptReceipt& receipt, const PolicyForms& policy) {
  w.text(Member::AssembledGraphMaskedZeroHash, receipt.assembled_graph_masked_zero_hash);
  w.text(Member::AssembledWithMemoryHash, receipt.assembled_with_memory_hash);
  w.text(Member::AssembledWithoutMemoryHash, receipt.assembled_without_memory_hash);
  w.text(Member::AssemblerVersion, receipt.assembler_version);
  w.text(Member::BaselineId, receipt.baseline_id);
  w.text(Member::CapsHash, receipt.caps_hash);
  w.counts(Member::MarginalTokensOmittingSectionO200k,
           receipt.marginal_tokens_omitting_section_o200k);
  w.text(Member::MemoryQueryHash, receipt.memory_query_hash);
  w.text(Member::ModelId, receipt.model_id);
  w.counts(Member::PerSectionTokensO200k, receipt.per_section_tokens_o200k);
  // The kept copy's text is that copy's dump, which is what the value holds; the ordered copy's
  // text is the same, since a plain value's members come in key order.
  w.json(Member::PolicySnapshot, policy.text, policy.copy, policy.msgpack);
  if (!receipt.shadow_graph_masked_zero_baseline_id.empty()) {
    w.text(Member::ShadowGraphMaskedZeroBaselineId, receipt.shadow_graph_masked_zero_baseline_id);
  }
  w.text(Member::TokenizerVersion, receipt.tokenizer_version);
  w.count(Member::TokensGraphMaskedZeroCl100k, receipt.tokens_graph_masked_zero_cl100k);
  w.count(Member::TokensGraphMaskedZeroO200k, receipt.tokens_graph_masked_zero_o200k);
  w.count(Member::TokensWithMemoryCharsDiv4, receipt.tokens_with_memory_chars_div4);
  w.count(Member::TokensWithMemoryCl100k, receipt.tokens_with_memory_cl100k);
  w.count(Member::TokensWithMemoryO200k, receipt.tokens_with_memory_o200k);
  w.count(Member::TokensWithoutMemoryCharsDiv4, receipt.tokens_without_memory_chars_div4);
  w.count(Member::TokensWithoutMemoryCl100k, receipt.tokens_without_memory_cl100k);
  w.count(Member::TokensWithoutMemoryO200k, receipt.tokens_without_memory_o200k);
  if (receipt.utilization) {
    const PromptUtilization& u = *receipt.utilization;
    ValueText utilization = w.open(Member::Utilization);
    utilization.texts(Member::CrossTurnRepeatNodeIdsSample, u.cross_turn_repeat_node_ids_sample);
    utilization.count(Member::CrossTurnRepeatNodes, u.cross_turn_repeat_nodes);
    utilization.count(Member::DistinctNodesInjected, u.distinct_nodes_injected);
    utilization.count(Member::EstimatedAvoidedRestatementTokensO200k,
                      u.estimated_avoided_restatement_tokens_o200k);
    if (!u.injected_node_turn_counts.empty()) {
      utilization.counts(Member::InjectedNodeTurnCounts, u.injected_node_turn_counts);
    }
    utilization.counts(Member::InjectedNodesByKind, u.injected_nodes_by_kind);
    utilization.count(Member::InjectionEvents, u.injection_events);
    utilization.text(Member::ReceiptVersion, u.receipt_version);
    utilization.close();
  }
  w.close();
}

}  // namespace

PromptReceiptForms prompt_receipt_forms(const PromptReceipt& receipt) {
  const PolicyForms* policy = policy_forms(receipt.policy_snapshot);
  bool all_utf8 = true;
  PromptReceiptForms forms;
  if (policy) {
    forms.value_text.reserve(4096);
    // Written into the room this thread keeps for it, lent until the thread's next receipt.
    thread_local std::vector<std::uint8_t> msgpack_room;
    msgpack_room.clear();
    MemberSpans spans;
    write_receipt_value(ValueText(forms.value_text, all_utf8, nullptr, &msgpack_room, &spans),
                        receipt, *policy);
    if (all_utf8) {
      forms.value_msgpack = msgpack_room;
      write_receipt_text(forms.text, forms.value_text, spans);
      return forms;
    }
  }
  const Ordered ordered = prompt_receipt_json(receipt);
  PromptReceiptForms old{ordered.dump(), nullptr, {}};
  auto copied = json_as_read_back(ordered);
  old.value = copied ? std::move(*copied) : nlohmann::json::parse(old.text);
  return old;
}

bool append_prompt_receipt_value_text(std::string& out, const PromptReceipt& receipt) {
  const PolicyForms* policy = policy_forms(receipt.policy_snapshot);
  if (!policy) return false;
  const std::size_t start = out.size();
  bool all_utf8 = true;
  write_receipt_value(ValueText(out, all_utf8, nullptr), receipt, *policy);
  if (!all_utf8) out.resize(start);
  return all_utf8;
}

std::optional<nlohmann::json> parse_receipt_json(std::string_view text) {
  auto parsed = document::parse_json(text, kReceiptMaxDepth);
  if (!parsed) return std::nullopt;
  return document::to_json(*parsed);
}

namespace {

// A few nodes to a statement: one statement run (inside the turn's write lock) instead of one
// per node, and only a few statement texts to keep compiled.
constexpr std::size_t kNodesPerStatement = 8;

// The count upsert of `nodes` nodes (1 to kNodesPerStatement): ?1 the agent, ?2 the time, the
// node ids from ?3 on. Made once for each number of nodes.
const std::string& node_counts_sql(std::size_t nodes) {
  static const auto texts = [] {
    std::array<std::string, kNodesPerStatement> out;
    for (std::size_t count = 1; count <= out.size(); ++count) {
      std::string sql =
          "INSERT INTO graph_memory_node_turn_counts (agent_id, node_id, turn_appearances, "
          "last_seen) VALUES ";
      for (std::size_t i = 0; i < count; ++i) {
        sql += i == 0 ? "" : ", ";
        sql += "(?1, ?" + std::to_string(i + 3) + ", 1, ?2)";
      }
      sql +=
          " ON CONFLICT(agent_id, node_id) DO UPDATE SET turn_appearances = turn_appearances "
          "+ 1, last_seen = excluded.last_seen";
      out[count - 1] = std::move(sql);
    }
    return out;
  }();
  return texts[nodes - 1];
}

}  // namespace

MemoryResult<void> UsageStore::record_prompt_accounting(
    const base::Uuid& agent_id, std::string_view model, const PromptReceipt& receipt,
    const std::optional<MeteredUsage>& metered) const {
  std::string receipt_text;
  try {
    receipt_text = prompt_receipt_json(receipt).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(MemoryError::internal(error.what()));
  }
  return record_prompt_accounting(agent_id, model, receipt, metered, receipt_text);
}

MemoryResult<void> UsageStore::record_prompt_accounting(const base::Uuid& agent_id,
                                                        std::string_view model,
                                                        const PromptReceipt& receipt,
                                                        const std::optional<MeteredUsage>& metered,
                                                        std::string_view receipt_text) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  const base::UuidText id(base::new_uuid_v4());
  const std::string timestamp = db_timestamp(now());
  const base::UuidText agent(agent_id);
  static const MeteredUsage kUnmetered;
  const MeteredUsage& usage = metered ? *metered : kUnmetered;
  base::Database& db = connection->db();

  const std::size_t nodes =
      receipt.utilization ? receipt.utilization->injected_node_turn_counts.size() : 0;
  // Its own transaction; or, inside the caller's, a savepoint of it only for more nodes than one
  // statement counts. The row and one count statement need none: a statement that fails takes
  // back only itself, and a failed count takes the row back with a delete. (A savepoint would
  // copy every page the row changes into SQLite's statement journal.)
  std::optional<base::Transaction> transaction;
  if (!db.in_transaction() || nodes > kNodesPerStatement) {
    auto begun = base::Transaction::begin(db);
    if (!begun) return std::unexpected(sqlite_failure(begun.error()));
    transaction.emplace(std::move(*begun));
  }
  auto inserted = execute(
      db,
      "INSERT INTO graph_memory_prompt_accounting (id, agent_id, timestamp, model, "
      "tokens_with_o200k, tokens_without_o200k, receipt_json, usage_event_id, "
      "metered_input_tokens, metered_output_tokens, metered_cost_usd) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {id, agent, timestamp, model, static_cast<std::int64_t>(receipt.tokens_with_memory_o200k),
       static_cast<std::int64_t>(receipt.tokens_without_memory_o200k), receipt_text,
       // No usage row to link stays NULL.
       usage.usage_event_id.empty() ? SqlParam(nullptr) : SqlParam(usage.usage_event_id),
       static_cast<std::int64_t>(usage.input_tokens),
       static_cast<std::int64_t>(usage.output_tokens), usage.cost_usd});
  if (!inserted) return std::unexpected(inserted.error());
  const std::int64_t row = db.last_insert_rowid();
  auto count_nodes = [&]() -> MemoryResult<void> {
    if (nodes == 0) return {};
    const auto& counts = receipt.utilization->injected_node_turn_counts;
    auto next = counts.begin();
    while (next != counts.end()) {
      std::array<std::string_view, kNodesPerStatement> ids;
      std::size_t taken = 0;
      for (; next != counts.end() && taken < ids.size(); ++next) ids[taken++] = next->first;
      auto statement = db.prepare(node_counts_sql(taken));
      if (!statement) return std::unexpected(sqlite_failure(statement.error()));
      // The texts outlive the statement, which is let go at the end of this round: bound
      // without SQLite's copies.
      auto bound = statement->bind_text_borrowed(1, agent);
      if (bound) bound = statement->bind_text_borrowed(2, timestamp);
      for (std::size_t i = 0; bound && i < taken; ++i) {
        bound = statement->bind_text_borrowed(static_cast<int>(i) + 3, ids[i]);
      }
      if (!bound) return std::unexpected(sqlite_failure(bound.error()));
      if (auto counted = statement->run(); !counted) {
        return std::unexpected(sqlite_failure(counted.error()));
      }
    }
    return {};
  };
  if (auto counted = count_nodes(); !counted) {
    // With a transaction of its own the row goes when it rolls back; a failed delete leaves it
    // as a failed ROLLBACK TO would, and a transaction the database ended took it already.
    if (!transaction && db.in_transaction()) {
      // Failing, the row stays as a failed ROLLBACK TO would leave it (above).
      (void)execute(db, "DELETE FROM graph_memory_prompt_accounting WHERE rowid = ?1", {row});
    }
    return std::unexpected(std::move(counted.error()));
  }
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(sqlite_failure(committed.error()));
    }
  }
  return {};
}

MemoryResult<std::vector<nlohmann::json>> UsageStore::recent_prompt_accounting(
    std::uint32_t limit, const std::optional<base::Uuid>& agent_id) const {
  limit = std::clamp<std::uint32_t>(limit, 1, 500);
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  constexpr std::string_view kSelect =
      "SELECT id, agent_id, timestamp, model, tokens_with_o200k, tokens_without_o200k, "
      "usage_event_id, metered_input_tokens, metered_output_tokens, metered_cost_usd, "
      "receipt_json FROM graph_memory_prompt_accounting";
  auto statement =
      agent_id
          ? prepare_bound(connection->db(),
                          fmt::format("{} WHERE agent_id = ?1 ORDER BY datetime(timestamp) "
                                      "DESC LIMIT ?2",
                                      kSelect),
                          {base::to_string(*agent_id), limit})
          : prepare_bound(connection->db(),
                          fmt::format("{} ORDER BY datetime(timestamp) DESC LIMIT ?1", kSelect),
                          {limit});
  if (!statement) return std::unexpected(statement.error());
  return usage_rows::all_rows(*statement, [](RowReader& row) {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = row.text(0);
    object["agent_id"] = row.text(1);
    object["timestamp"] = row.text(2);
    object["model"] = row.text(3);
    std::int64_t with = row.integer(4);
    std::int64_t without = row.integer(5);
    object["tokens_with_memory_o200k"] = with;
    object["tokens_without_memory_o200k"] = without;
    object["tokens_added_by_memory_o200k_est"] = with - without;
    auto usage_id = row.optional_text(6);
    object["usage_event_id"] = usage_id ? nlohmann::json(*usage_id) : nlohmann::json();
    object["metered_input_tokens"] = row.integer(7);
    object["metered_output_tokens"] = row.integer(8);
    object["metered_cost_usd"] = finite_or_null(row.real(9));
    object["receipt"] = parse_receipt_json(row.text(10)).value_or(nlohmann::json::object());
    return object;
  });
}

MemoryResult<nlohmann::json> UsageStore::prompt_accounting_report(
    std::optional<std::uint32_t> days_given) const {
  const std::uint32_t days = days_given ? std::max<std::uint32_t>(*days_given, 1) : 7;
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  // Whole seconds, as the window's two ends are read: a row of the bound's second counts.
  const std::string bound =
      usage_rows::days_back_bound(std::chrono::floor<std::chrono::seconds>(now()), days);
  constexpr std::string_view kWindow = "WHERE julianday(timestamp) >= julianday(?1)";

  nlohmann::json report = nlohmann::json::object();
  report["window"] = fmt::format("{}d", days);
  {
    auto totals = prepare_bound(connection->db(),
                                fmt::format("SELECT COUNT(*), COALESCE(SUM(tokens_with_o200k),0), "
                                            "COALESCE(SUM(tokens_without_o200k),0) FROM "
                                            "graph_memory_prompt_accounting {}",
                                            kWindow),
                                {bound});
    if (!totals) return std::unexpected(totals.error());
    auto has_row = next_row(*totals);
    if (!has_row) return std::unexpected(has_row.error());
    RowReader row(*totals);
    std::int64_t with = *has_row ? row.integer(1) : 0;
    std::int64_t without = *has_row ? row.integer(2) : 0;
    report["turns"] = *has_row ? row.integer(0) : 0;
    if (row.error()) return std::unexpected(*row.error());
    report["sum_tokens_with_memory_o200k"] = with;
    report["sum_tokens_without_memory_o200k"] = without;
    report["sum_tokens_added_by_memory_o200k_est"] = with - without;
  }
  {
    auto metered = prepare_bound(
        connection->db(),
        fmt::format(
            "SELECT COUNT(CASE WHEN usage_event_id IS NOT NULL THEN 1 END), "
            "COALESCE(SUM(metered_input_tokens),0), COALESCE(SUM(metered_output_tokens),0), "
            "COALESCE(SUM(metered_cost_usd),0.0) FROM graph_memory_prompt_accounting {}",
            kWindow),
        {bound});
    if (!metered) return std::unexpected(metered.error());
    auto has_row = next_row(*metered);
    if (!has_row) return std::unexpected(has_row.error());
    RowReader row(*metered);
    report["metered_linked_turns"] = *has_row ? row.integer(0) : 0;
    report["sum_metered_input_tokens"] = *has_row ? row.integer(1) : 0;
    report["sum_metered_output_tokens"] = *has_row ? row.integer(2) : 0;
    report["sum_metered_cost_usd"] = finite_or_null(*has_row ? row.real(3) : 0.0);
    if (row.error()) return std::unexpected(*row.error());
  }
  std::optional<nlohmann::json> latest;
  if (auto newest = prepare_bound(connection->db(),
                                  fmt::format("SELECT receipt_json FROM "
                                              "graph_memory_prompt_accounting {} ORDER BY "
                                              "datetime(timestamp) DESC LIMIT 1",
                                              kWindow),
                                  {bound})) {
    if (next_row(*newest).value_or(false)) {
      if (auto text = cell_text(*newest, 0)) latest = parse_receipt_json(*text);
    }
  }
  nlohmann::json receipt = latest && latest->is_object() ? *latest : nlohmann::json::object();
  auto string_or_null = [&](std::string_view key) {
    auto found = receipt.find(key);
    return found != receipt.end() && found->is_string() ? *found : nlohmann::json();
  };
  auto sections = receipt.find("per_section_tokens_o200k");
  report["latest_per_section_tokens_o200k"] =
      sections != receipt.end() && sections->is_object() ? *sections : nlohmann::json::object();
  report["latest_assembler_version"] = string_or_null("assembler_version");
  report["latest_caps_hash"] = string_or_null("caps_hash");
  report["latest_tokens_added_by_memory_o200k_est"] =
      difference(receipt, "tokens_with_memory_o200k", "tokens_without_memory_o200k");
  report["latest_tokens_added_by_memory_cl100k_est"] =
      difference(receipt, "tokens_with_memory_cl100k", "tokens_without_memory_cl100k");
  report["latest_tokens_increment_over_graph_masked_zero_o200k_est"] =
      difference(receipt, "tokens_with_memory_o200k", "tokens_graph_masked_zero_o200k");
  return report;
}

MemoryResult<std::vector<NodeTurnCount>> UsageStore::load_node_turn_counts() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = prepare_bound(
      connection->db(),
      "SELECT agent_id, node_id, turn_appearances FROM graph_memory_node_turn_counts");
  if (!statement) return std::unexpected(statement.error());
  // Only the low 32 bits of the stored count are kept.
  return usage_rows::all_rows(*statement, [](RowReader& row) {
    return NodeTurnCount{row.text(0), row.text(1),
                         static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.integer(2)))};
  });
}

MemoryResult<std::pair<std::uint64_t, double>> UsageStore::prompt_cache_savings_today() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = prepare_bound(connection->db(),
                                 "SELECT model, input_tokens, cache_read_input_tokens FROM "
                                 "usage_events WHERE timestamp > ?1",
                                 {day_start_bound(now())});
  if (!statement) return std::unexpected(statement.error());
  auto rows = usage_rows::all_rows(*statement, [](RowReader& row) {
    return std::pair(row.text(0), static_cast<std::uint64_t>(row.integer(2)));
  });
  if (!rows) return std::unexpected(rows.error());
  std::uint64_t tokens = 0;
  double saved = 0.0;
  for (const auto& [model, cached] : *rows) {
    if (cached == 0) continue;
    tokens = cached > std::numeric_limits<std::uint64_t>::max() - tokens
                 ? std::numeric_limits<std::uint64_t>::max()
                 : tokens + cached;
    saved += static_cast<double>(cached) * (model_input_price_per_million(model) / 1'000'000.0) *
             cache_read_discount_fraction(model);
  }
  return std::pair(tokens, std::max(saved, 0.0));
}

}  // namespace velmiros::memory
