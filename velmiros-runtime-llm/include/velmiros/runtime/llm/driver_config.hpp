// What a driver is created from, and the rule that decides whether a key read from the
// environment may be sent to its endpoint.
#pragma once

#include <optional>
#include <string>

#include "velmiros/runtime/llm/llm_http_client.hpp"

namespace velmiros::runtime {

struct DriverConfig {
  std::string provider;  // matched exactly: case-sensitive, not trimmed
  // A key given explicitly; used unchanged when present, an empty text included.
  std::optional<std::string> api_key;
  // The endpoint instead of the default; for the command-line providers the tool's path.
  std::optional<std::string> base_url;
  // The model the driver will mostly serve; only steers routing here.
  std::optional<std::string> model;
  SharedHttpClient http_client;  // the factory always puts its own here
  bool skip_permissions = false;
  // Whether `base_url` was chosen by the operator (config.toml, [provider_urls], an agent.toml
  // on disk). A base_url from a manifest that arrived through the API or from another agent
  // leaves it false: keys from the process environment (and the Codex credentials file) then go
  // only to the provider's own default endpoint, never to that base_url, and a command-line
  // tool path is refused. A key given in api_key is sent wherever base_url points.
  bool base_url_trusted = false;
};

// True when keys from the environment may go to the configuration's endpoint: no base_url,
// an operator's base_url, or one equal to the provider's default endpoint.
bool environment_keys_allowed(const DriverConfig& config);

}  // namespace velmiros::runtime
