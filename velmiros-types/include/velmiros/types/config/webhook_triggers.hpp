// `[webhook_triggers]`: switches on and guards the endpoints through which outside programs
// post a wake event or a message for an agent. An optional section: absent means no record,
// and the endpoints stay off. Callers present the token held by the variable `token_env`
// names.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct WebhookTriggerConfig {
  bool enabled = false;
  std::string token_env = "MARLQUIN_WEBHOOK_TOKEN";
  std::uint64_t max_payload_bytes = 65536;
  std::uint32_t rate_limit_per_minute = 30;

  bool operator==(const WebhookTriggerConfig&) const = default;
};
VELMIROS_RECORD(WebhookTriggerConfig, enabled, token_env, max_payload_bytes, rate_limit_per_minute)
inline RecordRules velmiros_record_rules(const WebhookTriggerConfig*) {
  return {.usize_fields = {"max_payload_bytes"}};
}
VELMIROS_RECORD_CODEC(WebhookTriggerConfig)

std::expected<WebhookTriggerConfig, ReadError> read_webhook_trigger_config(const Value& value);

}  // namespace velmiros::types
