// The `docker` section: the container sandbox, the image and limits a container starts with,
// when the sandbox applies, how widely a container is shared and how long it lives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// When the sandbox applies: never, for every agent but the main one, always.
enum class DockerSandboxMode { Off, NonMain, All };

template <>
struct EnumTraits<DockerSandboxMode> {
  static constexpr std::string_view name = "DockerSandboxMode";
  static constexpr std::array<EnumEntry<DockerSandboxMode>, 3> entries{{
      {DockerSandboxMode::Off, "off", "Off"},
      {DockerSandboxMode::NonMain, "non_main", "NonMain"},
      {DockerSandboxMode::All, "all", "All"},
  }};
};

// How widely one container is shared: per session, per agent, by all.
enum class DockerSandboxScope { Session, Agent, Shared };

template <>
struct EnumTraits<DockerSandboxScope> {
  static constexpr std::string_view name = "DockerSandboxScope";
  static constexpr std::array<EnumEntry<DockerSandboxScope>, 3> entries{{
      {DockerSandboxScope::Session, "session", "Session"},
      {DockerSandboxScope::Agent, "agent", "Agent"},
      {DockerSandboxScope::Shared, "shared", "Shared"},
  }};
};

struct DockerSandboxConfig {
  bool enabled = false;
  std::string image = "python:3.12-slim";
  std::string container_prefix = "marlquin-sandbox";
  std::string workdir = "/workspace";
  // In the container engine's notation.
  std::string network = "none";
  std::string memory_limit = "512m";
  double cpu_limit = 1.0;
  std::uint64_t timeout_secs = 60;
  bool read_only_root = true;
  // Capabilities given back after all are dropped.
  std::vector<std::string> cap_add;
  // Each written as path, colon, options. A list given in the file replaces this one whole.
  std::vector<std::string> tmpfs = {"/tmp:size=64m"};
  std::uint32_t pids_limit = 100;
  DockerSandboxMode mode = DockerSandboxMode::Off;
  DockerSandboxScope scope = DockerSandboxScope::Session;
  std::uint64_t reuse_cool_secs = 300;
  std::uint64_t idle_timeout_secs = 86400;
  std::uint64_t max_age_secs = 604800;
  // Host paths that must not be mounted into a container.
  std::vector<std::string> blocked_mounts;

  bool operator==(const DockerSandboxConfig&) const = default;
};
VELMIROS_RECORD(DockerSandboxConfig, enabled, image, container_prefix, workdir, network,
                memory_limit, cpu_limit, timeout_secs, read_only_root, cap_add, tmpfs, pids_limit,
                mode, scope, reuse_cool_secs, idle_timeout_secs, max_age_secs, blocked_mounts)
VELMIROS_RECORD_CODEC(DockerSandboxConfig)

std::expected<DockerSandboxConfig, ReadError> read_docker_sandbox_config(const Value& value);

}  // namespace velmiros::types
