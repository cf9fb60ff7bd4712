// Reading of the container sandbox section.
#include "velmiros/types/config/docker_sandbox.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DockerSandboxConfig)

std::expected<DockerSandboxConfig, ReadError> read_docker_sandbox_config(const Value& value) {
  return read_value<DockerSandboxConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
