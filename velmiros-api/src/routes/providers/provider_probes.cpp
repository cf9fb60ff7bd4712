// The provider list's probes and the catalog's share of what they find.
#include "velmiros/api/routes/providers/provider_probes.hpp"

#include <functional>
#include <future>
#include <string>

#include "velmiros/api/routes/providers/provider_helpers.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

// The first provider of each hosted catalog's id, when it has an endpoint and a key.
CatalogTarget catalog_target(const std::vector<runtime::ProviderInfo>& providers,
                             const runtime::EnvLookup& credentials, std::string_view id) {
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& p = providers[i];
    if (p.id != id) continue;
    const std::string base(text::trim_white_space(p.base_url));
    if (p.auth_status != runtime::AuthStatus::Configured || base.empty() || p.api_key_env.empty()) {
      return std::nullopt;
    }
    auto key = credentials(p.api_key_env);
    if (!key || !text::is_valid_utf8(*key) || text::trim_white_space(*key).empty()) {
      return std::nullopt;
    }
    return std::pair{i, runtime::ProbeEndpoint{base, *key}};
  }
  return std::nullopt;
}

ProbePlan plan_probes(const std::vector<runtime::ProviderInfo>& providers,
                      const runtime::EnvLookup& credentials) {
  ProbePlan plan;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& p = providers[i];
    if (auto target = runtime::ollama_cloud_probe_target(i, p, credentials)) {
      plan.hosted.push_back(std::move(*target));
    }
    if (p.key_required || p.base_url.empty() || !is_local_provider_name(p.id)) continue;
    if (is_hosted_ollama(p)) continue;
    plan.targets.push_back({p.id, p.base_url});
    plan.positions.push_back(i);
  }
  plan.nim = catalog_target(providers, credentials, "nvidia");
  plan.opencode = catalog_target(providers, credentials, "opencode-go");
  return plan;
}

// Every probe of the plan at once; the answer waits for the slowest.
ProbeOutcomes run_probes(runtime::ProviderProbeCache& cache, const ProbePlan& plan) {
  auto local_run = std::async(std::launch::async,
                              [&] { return runtime::probe_local_providers(cache, plan.targets); });
  std::vector<std::future<runtime::ProviderProbeResult>> hosted_runs;
  for (const auto& target : plan.hosted) {
    hosted_runs.push_back(std::async(std::launch::async, [&cache, &target] {
      return runtime::probe_provider_models_cached(cache, target.provider, target.base_url,
                                                   target.api_key);
    }));
  }
  auto nim_run = std::async(std::launch::async, [&] {
    return runtime::list_nvidia_nim_models(
        cache, plan.nim ? std::optional(plan.nim->second) : std::nullopt);
  });
  auto opencode_run = std::async(std::launch::async, [&] {
    return runtime::list_opencode_go_models(
        cache, plan.opencode ? std::optional(plan.opencode->second) : std::nullopt);
  });
  ProbeOutcomes outcomes;
  outcomes.local = local_run.get();
  for (auto& run : hosted_runs) outcomes.hosted.push_back(run.get());
  outcomes.nim = nim_run.get();
  outcomes.opencode = opencode_run.get();
  return outcomes;
}

using ModelMerge = std::function<void(const std::string& provider,
                                      const std::vector<std::string>& models, runtime::ModelTier)>;

// The catalog models found by the probes join the catalog; the probe results by the position
// of their provider in the list.
std::map<std::size_t, runtime::ProviderProbeResult> merge_probe_outcomes(
    const ProbePlan& plan, const ProbeOutcomes& outcomes, const ModelMerge& merge) {
  const auto& opencode = outcomes.opencode;
  if (opencode && opencode->reachable && !opencode->models.empty()) {
    merge("opencode-go", opencode->models, runtime::ModelTier::Local);
  }
  const auto& nim = outcomes.nim;
  if (nim && nim->reachable && !nim->models.empty()) {
    merge("nvidia", nim->models, runtime::ModelTier::Balanced);
  }
  std::map<std::size_t, runtime::ProviderProbeResult> by_position;
  for (std::size_t i = 0; i < outcomes.local.size() && i < plan.positions.size(); ++i) {
    by_position.insert_or_assign(plan.positions[i], outcomes.local[i]);
  }
  for (std::size_t i = 0; i < plan.hosted.size(); ++i) {
    const auto& outcome = outcomes.hosted[i];
    by_position.insert_or_assign(plan.hosted[i].position, outcome);
    if (outcome.reachable && !outcome.models.empty()) {
      merge(plan.hosted[i].provider == "ollama" ? "ollama-cloud" : plan.hosted[i].provider,
            outcome.models, runtime::ModelTier::Local);
    }
  }
  return by_position;
}

}  // namespace

bool is_hosted_ollama(const runtime::ProviderInfo& p) {
  return (p.id == "ollama" && runtime::is_ollama_cloud(p.base_url)) || p.id == "ollama-cloud";
}

ProbedProviders probe_providers(kernel::Kernel& core, runtime::ProviderProbeCache& cache) {
  ProbedProviders out;
  out.providers = core.agents().read_model_catalog([](const runtime::ModelCatalog* catalog) {
    return catalog ? catalog->providers : std::vector<runtime::ProviderInfo>{};
  });
  const runtime::EnvLookup credentials = [&core](std::string_view name) {
    return core.resolve_credential(name);
  };
  const ModelMerge merge = [&](const std::string& provider, const std::vector<std::string>& models,
                               runtime::ModelTier tier) {
    core.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
      if (catalog) runtime::merge_discovered_models(*catalog, provider, models, tier);
    });
  };
  out.plan = plan_probes(out.providers, credentials);
  out.outcomes = run_probes(cache, out.plan);
  out.by_position = merge_probe_outcomes(out.plan, out.outcomes, merge);
  // Each probed provider's own models join under its id too, in the order of the list.
  for (const auto& [position, outcome] : out.by_position) {
    if (!outcome.models.empty()) {
      merge(out.providers[position].id, outcome.models, runtime::ModelTier::Local);
    }
  }
  core.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    for (const auto& p : out.providers) {
      const auto* found = catalog ? find_catalog_provider(*catalog, p.id) : nullptr;
      out.model_counts.push_back(found ? std::optional(found->model_count) : std::nullopt);
    }
  });
  return out;
}

}  // namespace velmiros::api
