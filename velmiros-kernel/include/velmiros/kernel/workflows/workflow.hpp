// Workflow definitions (`Workflow`, `WorkflowStep` and what a step holds), their JSON form, runs
// and their step results, and the text helpers of a run: variables in prompts, aggregation of
// collected outputs and the prompts of the aggregating agents.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/workflows/workflow_error.hpp"
#include "velmiros/types/orchestration/workflow_step_mode.hpp"

namespace velmiros::kernel {

struct StepAgent {
  struct ById {
    std::string id;
    bool operator==(const ById&) const = default;
  };
  struct ByName {
    std::string name;
    bool operator==(const ByName&) const = default;
  };
  std::variant<ById, ByName> value;
  bool operator==(const StepAgent&) const = default;
};

struct ErrorMode {
  struct Fail {
    bool operator==(const Fail&) const = default;
  };
  struct Skip {
    bool operator==(const Skip&) const = default;
  };
  struct Retry {
    std::uint32_t max_retries = 0;
    bool operator==(const Retry&) const = default;
  };
  std::variant<Fail, Skip, Retry> value;
  bool operator==(const ErrorMode&) const = default;
};

struct AggregationStrategy {
  struct Concatenate {
    std::string separator;
    bool operator==(const Concatenate&) const = default;
  };
  struct JsonArray {
    bool operator==(const JsonArray&) const = default;
  };
  struct Consensus {
    float threshold = 0.0f;
    bool operator==(const Consensus&) const = default;
  };
  struct BestOf {
    std::string evaluator_agent;
    std::string criteria;
    bool operator==(const BestOf&) const = default;
  };
  struct Summarize {
    std::string summarizer_agent;
    std::optional<std::uint64_t> max_length;
    bool operator==(const Summarize&) const = default;
  };
  struct Custom {
    std::string aggregator_agent;
    std::string aggregation_prompt;
    bool operator==(const Custom&) const = default;
  };
  std::variant<Concatenate, JsonArray, Consensus, BestOf, Summarize, Custom> value;
  bool operator==(const AggregationStrategy&) const = default;
};

struct WorkflowStep {
  std::string name;
  StepAgent agent;
  std::string prompt_template;
  types::StepMode mode;
  std::uint64_t timeout_secs = 120;
  ErrorMode error_mode;
  std::optional<std::string> output_var;
  std::optional<AggregationStrategy> collect_aggregation;
  bool operator==(const WorkflowStep&) const = default;
};

struct Workflow {
  base::Uuid id;
  std::string name;
  std::string description;
  std::vector<WorkflowStep> steps;
  base::TimePoint created_at{};
  bool operator==(const Workflow&) const = default;
};

// The definition file form: every field in order, absent ones as null.
nlohmann::ordered_json workflow_to_json(const Workflow& workflow);
nlohmann::ordered_json workflow_steps_to_json(const std::vector<WorkflowStep>& steps);
// Reads a definition; the error is the reader's message.
std::expected<Workflow, WorkflowError> read_workflow(const nlohmann::json& value);
std::expected<WorkflowStep, WorkflowError> read_workflow_step(const nlohmann::json& value);
// Reads a definition file's text: one JSON value, white space around it allowed. The error is
// the reader's message followed by " at line L column C", where a reader that reads the record
// as it parses the text meets the fault.
std::expected<Workflow, WorkflowError> read_workflow_text(std::string_view text);
// An aggregation object tagged by `type`; the error is the reader's message.
std::expected<AggregationStrategy, WorkflowError> read_aggregation_strategy(
    const nlohmann::json& value);

enum class WorkflowRunState { Pending, Running, Completed, Failed };
// "pending", "running", "completed", "failed".
std::string_view workflow_run_state_name(WorkflowRunState state);

struct StepResult {
  std::string step_name;
  std::string agent_id;
  std::string agent_name;
  std::string output;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const StepResult&) const = default;
};

struct WorkflowRun {
  base::Uuid id;
  base::Uuid workflow_id;
  std::string workflow_name;
  std::string input;
  WorkflowRunState state = WorkflowRunState::Pending;
  std::vector<StepResult> step_results;
  std::optional<std::string> output;
  std::optional<std::string> error;
  base::TimePoint started_at{};
  std::optional<base::TimePoint> completed_at;
};

// "{{input}}" becomes the input, then "{{name}}" each variable's value.
std::string expand_variables(std::string_view prompt_template, std::string_view input,
                             const std::map<std::string, std::string>& variables);
// Concatenate, JsonArray and Consensus; the agent strategies are refused.
std::expected<std::string, WorkflowError> apply_aggregation(
    const AggregationStrategy& strategy, const std::vector<std::string>& outputs);
std::string number_candidates(const std::vector<std::string>& outputs);
std::string build_best_of_prompt(std::string_view criteria,
                                 const std::vector<std::string>& outputs);
std::string build_summarize_prompt(std::optional<std::uint64_t> max_length,
                                   const std::vector<std::string>& outputs);
std::string build_custom_aggregation_prompt(std::string_view aggregation_prompt,
                                            const std::vector<std::string>& outputs,
                                            std::string_view initial_input,
                                            const std::map<std::string, std::string>& variables);
// The 0-based candidate an evaluator's reply names.
std::expected<std::size_t, WorkflowError> parse_best_of_choice(std::string_view reply,
                                                               std::size_t candidates);

}  // namespace velmiros::kernel
