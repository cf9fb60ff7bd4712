// Reading of the `channels.email` section.
#include "velmiros/types/config/email.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(EmailConfig)

std::expected<EmailConfig, ReadError> read_email_config(const Value& value) {
  return read_value<EmailConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
