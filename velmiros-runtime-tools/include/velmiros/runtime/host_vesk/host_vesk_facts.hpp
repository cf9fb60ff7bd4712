// The host's VESK toolchain as the runtime-version endpoint reports it: the CLI's version line,
// the condensed package metadata and the installed version. Inside the desktop program the
// facts come from the desktop's venv files (or the snapshot its bootstrap stored) without
// starting Python; elsewhere from `pip show` and the CLI.
#pragma once

#include <optional>
#include <string>

#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"

namespace velmiros::runtime {

struct HostVeskFacts {
  std::string vesk_cli_line;
  std::string pip_excerpt;
  std::optional<std::string> pip_version;
  bool operator==(const HostVeskFacts&) const = default;
};

// Blocking: file reads and, outside the desktop, child processes. Never fails: a gap is one of
// the fixed texts in the record.
HostVeskFacts gather_host_vesk_facts(const HostVeskContext& context);

}  // namespace velmiros::runtime
