// Reading and writing the native inference server's replies.
#include "velmiros/runtime/drivers/native_infer_response.hpp"

#include "native_infer_codecs.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

// The reply as the reader takes it, its output and violation details included, so that an
// error inside them is told with its place like any other.
struct ReplyBackend {
  BackendKind kind = BackendKind::LlamaCpp;
  std::string model;
  std::uint64_t latency_ms = 0;
};
struct ReplyValidation {
  bool schema_ok = false;
  bool tool_calls_ok = false;
  std::uint32_t repair_attempts = 0;
  std::vector<std::string> violations;
  std::vector<ViolationDetail> violation_details;
};
// The token counts are required inside a usage object, while cost_usd is not in the required list.
// An unset cost stays distinct from a cost of zero all the way to write_infer_response.
struct ReplyUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
};
// Mirrors InferResponse with members the record reader can fill. The usage object and the decision
// log are not listed as required, unlike the other five members, so their initial values here are
// zero counts and an empty list. A nested member keeps its own required list, as ReplyBackend and
// ReplyValidation show.
struct ReplyRecord {
  InferUuid request_id;
  InferUuid provider_trace_id;
  ReplyBackend backend;
  InferOutput output;
  ReplyValidation validation;
  ReplyUsage usage;
  std::vector<std::string> decision_log;
};
// Both ids and hashes stay as the reader gives them; only the protocol version and the snapshot
// hash are optional, which matches the required list below and the null handling in
// write_infer_session_create_response.
struct SessionReplyRecord {
  InferUuid session_id;
  std::uint64_t bundle_version = 0;
  std::string expires_at;
  std::optional<std::string> infer_protocol_version;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
};

// Boost.Describe makes just the listed members visible to generic code, so a member added to the
// struct but not to this list would go unnoticed by a reader working from the description. The
// spelling matters too: the required list and the writer's keys use the same names.
BOOST_DESCRIBE_STRUCT(ReplyBackend, (), (kind, model, latency_ms))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ReplyBackend*) {
  // The name differs from that of the struct. The unnamed pointer parameter serves only to pick
  // the overload by type, so no object is needed to ask for the name.
  return "BackendInfo";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ReplyBackend*) {
  return {.required = {"kind", "model", "latency_ms"}};
}
BOOST_DESCRIBE_STRUCT(ReplyValidation, (),
                      (schema_ok, tool_calls_ok, repair_attempts, violations, violation_details))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ReplyValidation*) {
  return "ValidationResult";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ReplyValidation*) {
  // The two violation lists are left out here, so a reply needs to give just the two flags and the
  // attempt count.
  return {.required = {"schema_ok", "tool_calls_ok", "repair_attempts"}};
}
BOOST_DESCRIBE_STRUCT(ReplyUsage, (), (input_tokens, output_tokens, cost_usd))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ReplyUsage*) {
  return "TokenUsage";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ReplyUsage*) {
  return {.required = {"input_tokens", "output_tokens"}};
}
BOOST_DESCRIBE_STRUCT(ReplyRecord, (),
                      (request_id, provider_trace_id, backend, output, validation, usage,
                       decision_log))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ReplyRecord*) {
  return "InferResponse";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ReplyRecord*) {
  return {.required = {"request_id", "provider_trace_id", "backend", "output", "validation"}};
}
BOOST_DESCRIBE_STRUCT(SessionReplyRecord, (),
                      (session_id, bundle_version, expires_at, infer_protocol_version,
                       bundle_content_hash, snapshot_content_hash))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const SessionReplyRecord*) {
  return "InferSessionCreateResponse";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const SessionReplyRecord*) {
  return {.required = {"session_id", "bundle_version", "expires_at", "bundle_content_hash"}};
}

// Turns the reader's record into the public type. The record comes in by value so that its strings
// and lists can be moved out; the uuid wrappers are opened through their value member. No branch
// here yields an error, as a failed read has already returned in the callers.
std::expected<InferResponse, types::JsonRecordError> from_record(ReplyRecord read) {
  InferResponse out;
  out.request_id = read.request_id.value;
  out.provider_trace_id = read.provider_trace_id.value;
  // This braced list is filled by position, so its order has to follow the members of the target:
  // kind, model, latency. The same holds for the usage line further down.
  out.backend = {read.backend.kind, std::move(read.backend.model), read.backend.latency_ms};
  out.output = std::move(read.output);
  out.validation.schema_ok = read.validation.schema_ok;
  out.validation.tool_calls_ok = read.validation.tool_calls_ok;
  out.validation.repair_attempts = read.validation.repair_attempts;
  out.validation.violations = std::move(read.validation.violations);
  out.validation.violation_details = std::move(read.validation.violation_details);
  out.usage = {read.usage.input_tokens, read.usage.output_tokens, read.usage.cost_usd};
  out.decision_log = std::move(read.decision_log);
  return out;
}

using Ordered = nlohmann::ordered_json;

// Gives an explicit null for an unset text, so the key remains in the object. An empty string that
// is set stays an empty string.
Ordered text_or_null(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

// Builds the output object with the keys in the order they are assigned, since ordered_json keeps
// insertion order. Without tool calls the list is an empty array and not null.
Ordered output_value(const InferOutput& output) {
  Ordered calls = Ordered::array();
  for (const auto& call : output.tool_calls) {
    Ordered item = Ordered::object();
    item["name"] = call.name;
    // The arguments are printed and parsed again to bring them into the ordered JSON type, with
    // their members in the order that dump prints them.
    item["args"] = Ordered::parse(call.args.dump());
    calls.push_back(std::move(item));
  }
  Ordered out = Ordered::object();
  out["text"] = output.text;
  out["tool_calls"] = std::move(calls);
  out["structured"] =
      output.structured ? Ordered::parse(output.structured->dump()) : Ordered(nullptr);
  return out;
}

// Each violation detail keeps its path key, with null when there is no path. The plain violation
// strings become a JSON array directly, which is empty when there are none.
Ordered validation_value(const ValidationResult& validation) {
  Ordered details = Ordered::array();
  for (const auto& detail : validation.violation_details) {
    Ordered item = Ordered::object();
    item["code"] = detail.code;
    item["message"] = detail.message;
    item["category"] = detail.category;
    item["path"] = text_or_null(detail.path);
    details.push_back(std::move(item));
  }
  Ordered out = Ordered::object();
  out["schema_ok"] = validation.schema_ok;
  out["tool_calls_ok"] = validation.tool_calls_ok;
  out["repair_attempts"] = validation.repair_attempts;
  out["violations"] = validation.violations;
  out["violation_details"] = std::move(details);
  return out;
}

}  // namespace

std::expected<InferResponse, types::JsonRecordError> read_infer_response(std::string_view text) {
  auto read = read_wire_record<ReplyRecord>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return from_record(std::move(*read));
}

// Takes a reply that has already been parsed. The value is first converted to the document form,
// and from there the read follows the same record rules and the same conversion as the text
// version.
std::expected<InferResponse, types::JsonRecordError> read_infer_response_value(
    const nlohmann::json& value) {
  auto read = read_wire_value<ReplyRecord>(document::from_json(value));
  if (!read) return std::unexpected(std::move(read.error()));
  return from_record(std::move(*read));
}

// Needs no separate conversion function: the id is unwrapped and the texts are moved straight into
// the result. The braced list is positional, so its order must match the members of
// InferSessionCreateResponse.
std::expected<InferSessionCreateResponse, types::JsonRecordError>
read_infer_session_create_response(std::string_view text) {
  auto read = read_wire_record<SessionReplyRecord>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return InferSessionCreateResponse{read->session_id.value,
                                    read->bundle_version,
                                    std::move(read->expires_at),
                                    std::move(read->infer_protocol_version),
                                    std::move(read->bundle_content_hash),
                                    std::move(read->snapshot_content_hash)};
}

// Writes the reply with a fixed key order, which is the order of the assignments below; moving a
// line changes the text produced.
std::string write_infer_response(const InferResponse& response) {
  Ordered out = Ordered::object();
  out["request_id"] = base::to_string(response.request_id);
  out["provider_trace_id"] = base::to_string(response.provider_trace_id);
  Ordered backend = Ordered::object();
  backend["kind"] = std::string(backend_kind_name(response.backend.kind));
  backend["model"] = response.backend.model;
  backend["latency_ms"] = response.backend.latency_ms;
  out["backend"] = std::move(backend);
  out["output"] = output_value(response.output);
  out["validation"] = validation_value(response.validation);
  Ordered usage = Ordered::object();
  usage["input_tokens"] = response.usage.input_tokens;
  usage["output_tokens"] = response.usage.output_tokens;
  // An unset cost is written as null, while a set cost of zero remains a number, so a consumer can
  // tell unknown from free.
  usage["cost_usd"] =
      response.usage.cost_usd ? Ordered(*response.usage.cost_usd) : Ordered(nullptr);
  out["usage"] = std::move(usage);
  out["decision_log"] = response.decision_log;
  return compact_json(out);
}

// All six keys are written each time; the protocol version and the snapshot hash turn into null
// when unset.
std::string write_infer_session_create_response(const InferSessionCreateResponse& response) {
  Ordered out = Ordered::object();
  out["session_id"] = base::to_string(response.session_id);
  out["bundle_version"] = response.bundle_version;
  out["expires_at"] = response.expires_at;
  out["infer_protocol_version"] = text_or_null(response.infer_protocol_version);
  out["bundle_content_hash"] = response.bundle_content_hash;
  out["snapshot_content_hash"] = text_or_null(response.snapshot_content_hash);
  return compact_json(out);
}

}  // namespace velmiros::runtime
