// Driver creation, first half: which driver speaks to a provider configuration, at which
// endpoint and with which key, or the configuration error that says what to set. The plan is
// then built into a driver by create_driver (driver_creation.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/llm_error.hpp"

namespace velmiros::runtime {

enum class DriverKind : std::uint8_t {
  Anthropic,  // Anthropic Messages API (also OpenRouter, Kimi coding, OpenCode Go)
  OpenAi,     // OpenAI-compatible chat completions (most providers, Azure)
  Gemini,
  Vertex,
  Copilot,
  ClaudeCode,   // command-line tool
  QwenCode,     // command-line tool
  NativeInfer,  // the system's own inference server
};

std::string_view driver_kind_name(DriverKind kind);

struct DriverPlan {
  DriverKind kind = DriverKind::OpenAi;
  std::string api_key;   // Anthropic, OpenAi, Gemini; the GitHub token for Copilot
  std::string base_url;  // Anthropic, OpenAi, Gemini, NativeInfer
  // Anthropic: authenticate with "Bearer <key>" (OpenRouter and OpenCode endpoints).
  bool bearer_auth = false;
  bool azure = false;                           // OpenAi
  std::string project_id;                       // Vertex
  std::string region;                           // Vertex
  std::optional<std::string> tool_path;         // ClaudeCode, QwenCode
  bool skip_permissions = false;                // ClaudeCode, QwenCode
  std::optional<std::string> native_infer_key;  // NativeInfer
  SharedHttpClient http_client;                 // every HTTP driver

  friend bool operator==(const DriverPlan&, const DriverPlan&) = default;
};

// The configuration's client, else a new one with the LLM user agent.
SharedHttpClient shared_llm_http_client(const DriverConfig& config);

// Decides the driver for a configuration. Reads environment variables through `env` and, for
// Vertex and Codex, one file; sends nothing.
std::expected<DriverPlan, LlmError> plan_driver(const DriverConfig& config,
                                                const EnvLookup& env = process_env());

// The OpenCode Go model routing: a MiniMax M2 model (after an "opencode-go/" prefix) speaks the
// Anthropic protocol at the endpoint's Anthropic root.
bool is_minimax_m2_model(std::string_view model);
std::string opencode_anthropic_root(std::string_view endpoint);

// The project id of a Google service-account file, or nullopt.
std::optional<std::string> vertex_project_from_credentials(const std::string& path);

}  // namespace velmiros::runtime
