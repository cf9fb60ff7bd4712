// The replies of the native inference server: `InferResponse` (an answer with its back end,
// output, validation and usage) and `InferSessionCreateResponse` (a session created or
// patched). Read from an object in any key order or from an array in declaration order, from
// JSON text or from a value already parsed out of a stream event.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/drivers/native_infer_output.hpp"
#include "velmiros/runtime/drivers/native_infer_request.hpp"

namespace velmiros::runtime {

struct BackendInfo {
  BackendKind kind = BackendKind::LlamaCpp;
  std::string model;
  std::uint64_t latency_ms = 0;
  bool operator==(const BackendInfo&) const = default;
};

struct ValidationResult {
  bool schema_ok = false;
  bool tool_calls_ok = false;
  std::uint32_t repair_attempts = 0;
  std::vector<std::string> violations;
  std::vector<ViolationDetail> violation_details;
  bool operator==(const ValidationResult&) const = default;
};

struct InferUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  bool operator==(const InferUsage&) const = default;
};

struct InferResponse {
  base::Uuid request_id;
  base::Uuid provider_trace_id;
  BackendInfo backend;
  InferOutput output;
  ValidationResult validation;
  InferUsage usage;
  std::vector<std::string> decision_log;
  bool operator==(const InferResponse&) const = default;
};

struct InferSessionCreateResponse {
  base::Uuid session_id;
  std::uint64_t bundle_version = 0;
  std::string expires_at;
  std::optional<std::string> infer_protocol_version;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
  bool operator==(const InferSessionCreateResponse&) const = default;
};

// JSON text; errors end with " at line L column C".
std::expected<InferResponse, types::JsonRecordError> read_infer_response(std::string_view text);
std::expected<InferSessionCreateResponse, types::JsonRecordError>
read_infer_session_create_response(std::string_view text);
// A value already parsed (a stream's final event); errors carry no place.
std::expected<InferResponse, types::JsonRecordError> read_infer_response_value(
    const nlohmann::json& value);

// Compact JSON with every key in declaration order (what a server sends; used by test servers
// and fixtures).
std::string write_infer_response(const InferResponse& response);
std::string write_infer_session_create_response(const InferSessionCreateResponse& response);

}  // namespace velmiros::runtime
