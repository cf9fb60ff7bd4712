// The workflow routes: definitions read from the lenient request form, created, replaced and
// removed with their files; listed, shown, run and their run history.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/cron/cron_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/workflows/workflow_routes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/workflows/workflow_service.hpp"
#include "velmiros/types/events/cron_records.hpp"

namespace velmiros::api {
namespace {

constexpr std::string_view kWorkflowsPath = "/api/workflows";
constexpr std::string_view kWorkflowPath = "/api/workflows/:id";
constexpr std::string_view kRunPath = "/api/workflows/:id/run";

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using Json = nlohmann::json;

std::string text_or(const Json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A JSON integer of zero or more, else none.
std::optional<std::uint64_t> count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

struct Definition {
  std::string name;
  std::string description;
  std::vector<kernel::WorkflowStep> steps;
};

types::StepMode read_step_mode(const Json& s) {
  using M = types::StepMode;
  const std::string mode = text_or(s, "mode", "sequential");
  if (mode == "fan_out") return {M::FanOut{}};
  if (mode == "collect") return {M::Collect{}};
  if (mode == "conditional") return {M::Conditional{text_or(s, "condition", "")}};
  if (mode == "loop") {
    return {M::Loop{static_cast<std::uint32_t>(count(s, "max_iterations").value_or(5)),
                    text_or(s, "until", "")}};
  }
  if (mode != "adaptive") return {M::Sequential{}};
  M::Adaptive adaptive;
  adaptive.max_iterations = static_cast<std::uint32_t>(count(s, "max_iterations").value_or(20));
  if (auto it = s.find("tool_allowlist"); it != s.end() && it->is_array()) {
    std::vector<std::string> tools;
    for (const auto& t : *it) {
      if (t.is_string()) tools.push_back(t.get<std::string>());
    }
    adaptive.tool_allowlist = std::move(tools);
  }
  auto subagents = s.find("allow_subagents");
  adaptive.allow_subagents =
      subagents != s.end() && subagents->is_boolean() ? subagents->get<bool>() : true;
  adaptive.max_tokens = count(s, "max_tokens");
  return {std::move(adaptive)};
}

kernel::ErrorMode read_error_mode(const Json& s) {
  using E = kernel::ErrorMode;
  const std::string error_mode = text_or(s, "error_mode", "fail");
  if (error_mode == "skip") return {E::Skip{}};
  if (error_mode == "retry") {
    return {E::Retry{static_cast<std::uint32_t>(count(s, "max_retries").value_or(3))}};
  }
  return {E::Fail{}};
}

// One step of the body; a step of another type than an object reads as one with defaults.
std::expected<kernel::WorkflowStep, Response> read_step(const Json& element, const Request& request,
                                                        std::string_view path) {
  const Json s = element.is_object() ? element : Json::object();
  kernel::WorkflowStep step;
  step.name = text_or(s, "name", "step");
  if (s.contains("agent_id") && s["agent_id"].is_string()) {
    step.agent = {kernel::StepAgent::ById{s["agent_id"].get<std::string>()}};
  } else if (s.contains("agent_name") && s["agent_name"].is_string()) {
    step.agent = {kernel::StepAgent::ByName{s["agent_name"].get<std::string>()}};
  } else {
    return std::unexpected(api_error(400, request, std::string(path), "Invalid workflow step",
                                     "Step '" + step.name + "' needs 'agent_id' or 'agent_name'.",
                                     "Reference an existing agent by UUID or name."));
  }
  step.mode = read_step_mode(s);
  step.error_mode = read_error_mode(s);
  if (auto it = s.find("collect_aggregation"); it != s.end() && !it->is_null()) {
    auto strategy = kernel::read_aggregation_strategy(*it);
    if (!strategy) {
      return std::unexpected(api_error(
          400, request, std::string(path), "Invalid collect_aggregation", strategy.error().text(),
          "Use type: concatenate | json_array | consensus | best_of | summarize | custom (see "
          "docs)."));
    }
    step.collect_aggregation = std::move(*strategy);
  }
  step.prompt_template = text_or(s, "prompt", "{{input}}");
  step.timeout_secs = count(s, "timeout_secs").value_or(120);
  if (auto it = s.find("output_var"); it != s.end() && it->is_string()) {
    step.output_var = it->get<std::string>();
  }
  return step;
}

std::expected<Definition, Response> read_definition(const Json& body, const Request& request,
                                                    std::string_view path) {
  const Json object = body.is_object() ? body : Json::object();
  Definition out{text_or(object, "name", "unnamed"), text_or(object, "description", ""), {}};
  auto steps = object.find("steps");
  if (steps == object.end() || !steps->is_array()) {
    return std::unexpected(api_error(400, request, std::string(path), "Missing workflow steps",
                                     "JSON body must include a 'steps' array.",
                                     "Each step needs agent_id or agent_name, mode, prompt, etc."));
  }
  for (const auto& element : *steps) {
    auto step = read_step(element, request, path);
    if (!step) return std::unexpected(std::move(step.error()));
    out.steps.push_back(std::move(*step));
  }
  return out;
}

Response invalid_workflow_id(const Request& request, std::string_view path, std::string hint) {
  return api_error(400, request, std::string(path), "Invalid workflow ID",
                   "Workflow id must be a valid UUID.", std::move(hint));
}

Response workflow_not_found(const Request& request, const std::string& text) {
  return api_error(404, request, std::string(kWorkflowPath), "Workflow not found",
                   "No workflow registered for id " + text + ".",
                   "Register a workflow via POST /api/workflows.");
}

Json to_map(const nlohmann::ordered_json& value) {
  return Json::parse(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

Response get_api_workflows(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, kWorkflowsPath, "Workflow listing failed");
  if (!core) return core.error();
  Json list = Json::array();
  for (const auto& w : (*core)->workflows().engine().list_workflows()) {
    list.push_back({{"created_at", types::write_cron_instant(w.created_at)},
                    {"description", w.description},
                    {"id", base::to_string(w.id)},
                    {"name", w.name},
                    {"steps", w.steps.size()}});
  }
  return Response::json(200, list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response post_api_workflows(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto definition = read_definition(*body, request, kWorkflowsPath);
  if (!definition) return definition.error();
  auto core = routes::cron_kernel(state, request, kWorkflowsPath, "Workflow creation failed");
  if (!core) return core.error();
  kernel::Workflow workflow{base::new_uuid_v4(), std::move(definition->name),
                            std::move(definition->description), std::move(definition->steps),
                            std::chrono::system_clock::now()};
  const auto id = (*core)->workflows().engine().register_workflow(workflow);
  if (auto saved = (*core)->workflows().persist_file(workflow); !saved) {
    logger().warn(saved.error().text());
  }
  return Response::json(201, Json{{"workflow_id", base::to_string(id)}}.dump());
}

Response get_api_workflows_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id)
    return invalid_workflow_id(request, kWorkflowPath, "Use GET /api/workflows to list ids.");
  auto core = routes::cron_kernel(state, request, kWorkflowPath, "Workflow not found");
  if (!core) return core.error();
  auto w = (*core)->workflows().engine().get_workflow(*id);
  if (!w) return workflow_not_found(request, text);
  Json out = {{"created_at", types::write_cron_instant(w->created_at)},
              {"description", w->description},
              {"id", base::to_string(w->id)},
              {"name", w->name},
              {"steps", to_map(kernel::workflow_steps_to_json(w->steps))}};
  return Response::json(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response put_api_workflows_id(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id)
    return invalid_workflow_id(request, kWorkflowPath, "Use GET /api/workflows to list ids.");
  auto definition = read_definition(*body, request, kWorkflowPath);
  if (!definition) return definition.error();
  auto core = routes::cron_kernel(state, request, kWorkflowPath, "Workflow not found");
  if (!core) return core.error();
  auto updated = (*core)->workflows().engine().update_workflow(*id, std::move(definition->name),
                                                               std::move(definition->description),
                                                               std::move(definition->steps));
  if (!updated) return workflow_not_found(request, text);
  // The file follows the change, so that it outlasts a restart.
  if (auto saved = (*core)->workflows().persist_file(*updated); !saved) {
    logger().warn(saved.error().text());
  }
  return Response::json(200, Json{{"status", "updated"}, {"workflow_id", text}}.dump());
}

Response delete_api_workflows_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id)
    return invalid_workflow_id(request, kWorkflowPath, "Use GET /api/workflows to list ids.");
  auto core = routes::cron_kernel(state, request, kWorkflowPath, "Workflow not found");
  if (!core) return core.error();
  if (!(*core)->workflows().engine().remove_workflow(*id)) return workflow_not_found(request, text);
  if (auto removed = (*core)->workflows().remove_file(*id); !removed) {
    logger().warn(removed.error().text());
  }
  return Response::json(200, Json{{"status", "removed"}, {"workflow_id", text}}.dump());
}

Response post_api_workflows_id_run(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  const std::string& text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(text);
  if (!id) {
    return invalid_workflow_id(request, kRunPath,
                               "Use the id returned by POST /api/workflows or GET /api/workflows.");
  }
  const std::string input = body->is_object() ? text_or(*body, "input", "") : std::string();
  auto core = routes::cron_kernel(state, request, kRunPath, "Workflow execution failed");
  if (!core) return core.error();
  // The run's turns wait for their agents; they run on a task of the kernel's, never on an
  // HTTP worker, and the reply is written when the run ends.
  std::weak_ptr<kernel::Kernel> weak = *core;
  return Response::later([weak, id = *id, input, text,
                          request_id = request.request_id.value_or("unknown")](ReplySink sink) {
    auto run = [weak, id, input, text, request_id, sink] {
      auto k = weak.lock();
      if (!k) {
        return sink(api_error(500, request_id, std::string(kRunPath), "Workflow execution failed",
                              std::string(routes::kKernelGone)));
      }
      auto ran = k->workflows().run_workflow_by_id(id, input, {});
      if (!ran) {
        logger().warn("Workflow run failed for " + text + ": " + ran.error().text());
        return sink(api_error(
            500, request_id, std::string(kRunPath), "Workflow execution failed", ran.error().text(),
            "Check agent availability, prompts, and kernel logs for this request_id."));
      }
      sink(Response::json(
          200, Json{{"output", ran->second}, {"run_id", ran->first}, {"status", "completed"}}.dump(
                   -1, ' ', false, Json::error_handler_t::replace)));
    };
    if (auto k = weak.lock()) return k->agents().run_detached(std::move(run));
    run();
  });
}

Response get_api_workflows_id_runs(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, "/api/workflows/:id/runs", "Run listing failed");
  if (!core) return core.error();
  Json list = Json::array();
  for (const auto& r : (*core)->workflows().engine().list_runs()) {
    list.push_back(
        {{"completed_at",
          r.completed_at ? Json(types::write_cron_instant(*r.completed_at)) : Json(nullptr)},
         {"id", base::to_string(r.id)},
         {"started_at", types::write_cron_instant(r.started_at)},
         {"state", std::string(kernel::workflow_run_state_name(r.state))},
         {"steps_completed", r.step_results.size()},
         {"workflow_name", r.workflow_name}});
  }
  return Response::json(200, list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velmiros::api
