// Reading of the XMPP channel section.
#include "velmiros/types/config/xmpp.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(XmppConfig)

std::expected<XmppConfig, ReadError> read_xmpp_config(const Value& value) {
  return read_value<XmppConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
