// Reading of the operator terminal section and its three nested records.
#include "velmiros/types/config/terminal.hpp"

namespace velmiros::types {

// Reads the terminal section whole or one record at a time. The four readers are the same
// read_value call with a different record type, and passing kConfigReading in each keeps their
// rules alike. A failed read is returned as a ReadError in place of the record.
VELMIROS_RECORD_CODEC_DEFINITION(TerminalOperatorConfig)
VELMIROS_RECORD_CODEC_DEFINITION(TerminalAgentReadConfig)
VELMIROS_RECORD_CODEC_DEFINITION(TerminalAgentWriteConfig)
VELMIROS_RECORD_CODEC_DEFINITION(TerminalConfig)

std::expected<TerminalOperatorConfig, ReadError> read_terminal_operator_config(const Value& value) {
  return read_value<TerminalOperatorConfig>(value, kConfigReading);
}

std::expected<TerminalAgentReadConfig, ReadError> read_terminal_agent_read_config(
    const Value& value) {
  return read_value<TerminalAgentReadConfig>(value, kConfigReading);
}

std::expected<TerminalAgentWriteConfig, ReadError> read_terminal_agent_write_config(
    const Value& value) {
  return read_value<TerminalAgentWriteConfig>(value, kConfigReading);
}

std::expected<TerminalConfig, ReadError> read_terminal_config(const Value& value) {
  return read_value<TerminalConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
