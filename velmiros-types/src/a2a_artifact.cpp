// Reading agent-to-agent artifacts.
#include "velmiros/types/a2a_artifact.hpp"

namespace velmiros::types {

// Turns an already parsed document value into an artifact with the text reading options, returning
// any read error unchanged.
std::expected<A2aArtifact, ReadError> read_a2a_artifact_value(const Value& value) {
  return read_value<A2aArtifact>(value, kTextReading);
}

VELMIROS_RECORD_CODEC_DEFINITION(A2aArtifact)

}  // namespace velmiros::types
