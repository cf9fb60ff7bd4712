// The dashboard's connection test of a provider: with the key every turn would get (the vault,
// secrets.env, then the environment) and the address its agents reach, a one-token completion
// through its driver; OpenCode Go is tested by listing its models, which join the catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/runtime/llm/provider_probe.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

struct ProviderTestRefusal {
  enum class Kind {
    UnknownProvider,   // no provider of that id in the catalog
    KeyMissing,        // the provider needs a key and none is set
    ModelsKeyMissing,  // OpenCode Go's model list needs a key and none is set
  };
  Kind kind = Kind::UnknownProvider;
  std::string variable;  // the key's variable, for the missing kinds
};

struct ProviderTestResult {
  enum class Probe { Completion, ModelsList };
  Probe probe = Probe::Completion;
  bool ok = false;
  std::string error;  // what failed, when not ok
  // From the start of the test to its answer; a completion that failed tells none.
  std::optional<std::uint64_t> latency_ms;
  std::vector<std::string> models;  // the models a list found
};

// Tests the provider `name`; a refusal when it cannot be tested at all.
std::expected<ProviderTestResult, ProviderTestRefusal> test_provider(
    kernel::Kernel& core, runtime::ProviderProbeCache& probes, const std::string& name);

}  // namespace velmiros::api
