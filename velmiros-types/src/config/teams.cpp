// Reading of the `channels.teams` section.
#include "velmiros/types/config/teams.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(TeamsConfig)

std::expected<TeamsConfig, ReadError> read_teams_config(const Value& value) {
  return read_value<TeamsConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
