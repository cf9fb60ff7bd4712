// The dashboard's provider, model, usage and budget routes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::runtime {
struct ModelCatalog;
}

namespace velmiros::api {

// The model that stands for a provider in its connection test and when it becomes the default:
// an alias named like the provider, one fixed model for three providers, else the provider's
// first model in catalog order.
std::optional<std::string> default_model_for_provider(const runtime::ModelCatalog& catalog,
                                                      const std::string& id);

// Providers of the model catalog, their keys and base URLs.
Response get_api_providers(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_providers_name_key(const std::shared_ptr<AppState>& state, Request& request);
// The dashboard's connection test: a one-token completion with the provider's key and address
// (OpenCode Go: its model list), answered 200 with "ok" or "error" once the key check passed.
Response post_api_providers_name_test(const std::shared_ptr<AppState>& state, Request& request);
// The code-assistant provider's device login: a start that gives the user code and a poll id,
// and polls that store the token under GITHUB_TOKEN once the user has entered the code.
Response post_api_providers_github_copilot_oauth_start(const std::shared_ptr<AppState>& state,
                                                       Request& request);
Response get_api_providers_github_copilot_oauth_poll_poll_id(const std::shared_ptr<AppState>& state,
                                                             Request& request);
Response delete_api_providers_name_key(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_providers_name_url(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_providers_name_url(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_providers_name(const std::shared_ptr<AppState>& state, Request& request);

// The model catalog.
Response get_api_models(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_models_aliases(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_models_id(const std::shared_ptr<AppState>& state, Request& request);
// The user's own models, kept across restarts in custom_models.json.
Response post_api_models_custom(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_models_custom_id(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_models_custom_id(const std::shared_ptr<AppState>& state, Request& request);

// Usage reports.
Response get_api_usage(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_by_model(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_daily(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_fleet_insights(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_summary(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_compression_hourly(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_compression(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_adaptive_eco(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_reconciliation(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_usage_adaptive_eco_replay(const std::shared_ptr<AppState>& state,
                                           Request& request);

// Budgets: the global limits the kernel enforces, and each agent's own.
Response get_api_budget(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_budget(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_budget_agents(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_budget_agents_id(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_budget_agents_id(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
