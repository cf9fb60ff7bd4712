// The probes behind the provider list: local inference servers without a key, the hosted Ollama
// catalogs, and NVIDIA's and OpenCode Go's model lists, run at once; the models they find join
// the model catalog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/llm/provider_probe.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

// A provider whose catalog is Ollama's hosted one.
bool is_hosted_ollama(const runtime::ProviderInfo& p);

// The position of a hosted catalog's provider in the list, with its endpoint and key.
using CatalogTarget = std::optional<std::pair<std::size_t, runtime::ProbeEndpoint>>;

// What the list probes: local inference servers without a key, keyed hosted catalogs with
// theirs, and the NVIDIA and OpenCode Go catalogs.
struct ProbePlan {
  std::vector<runtime::ProbeTarget> targets;
  std::vector<std::size_t> positions;  // of each target in the provider list
  std::vector<runtime::OllamaCloudProbeTarget> hosted;
  CatalogTarget nim;
  CatalogTarget opencode;
};

struct ProbeOutcomes {
  std::vector<runtime::ProviderProbeResult> local;
  std::vector<runtime::ProviderProbeResult> hosted;
  std::optional<runtime::ProviderProbeResult> nim;
  std::optional<runtime::ProviderProbeResult> opencode;
};

struct ProbedProviders {
  // The catalog's providers as they were before the probes.
  std::vector<runtime::ProviderInfo> providers;
  ProbePlan plan;
  ProbeOutcomes outcomes;
  // The probe result of each probed provider, by its position in `providers`.
  std::map<std::size_t, runtime::ProviderProbeResult> by_position;
  // Each provider's model count once the models found joined the catalog; none for one that
  // is no longer in it.
  std::vector<std::optional<std::uint64_t>> model_counts;
};

// Probes every provider of the catalog that the list probes (the answer waits for the slowest)
// and adds the models found to the catalog. Keys come through the credential resolver (vault,
// secrets.env, environment), as every turn reads them.
ProbedProviders probe_providers(kernel::Kernel& core, runtime::ProviderProbeCache& cache);

}  // namespace velmiros::api
