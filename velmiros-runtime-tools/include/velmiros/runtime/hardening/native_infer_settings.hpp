// Settings of turns that go to the native inference server: whether its calls keep server-side
// sessions, and the language source hash an agent's requests carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::runtime {

// Sessions unless VELMIR_INFER_SESSION_MODE says otherwise; only on the veskcode stack of an
// inference-server provider (`inference_server_provider`, decided by the caller).
bool infer_session_mode(bool inference_server_provider, std::string_view provider,
                        std::string_view model, const EnvLookup& env = process_env());

// VESK_SOURCE_HASH, VESK_BUNDLE_SHA256, then the metadata keys `vesk_source_hash` and
// `vesk_bundle_sha256`: the first that holds non-blank text, trimmed.
std::optional<std::string> vesk_source_hash(const types::AgentManifest& manifest,
                                            const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
