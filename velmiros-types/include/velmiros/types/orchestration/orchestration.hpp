// The orchestration context that messages between agents carry, its pattern, and their forms:
// the MessagePack form inside stored session blobs and the JSON text of a pattern.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// The id of a workflow run; written and read exactly as its UUID, with no wrapper.
struct OrchestrationWorkflowId {
  base::Uuid value{};
  friend bool operator==(const OrchestrationWorkflowId&, const OrchestrationWorkflowId&) = default;
};

enum class MapReducePhase { Map, Reduce };

struct OrchestrationPattern {
  struct AdHoc {
    friend bool operator==(const AdHoc&, const AdHoc&) = default;
  };
  struct Workflow {
    OrchestrationWorkflowId workflow_id;
    std::uint64_t step_index = 0;
    std::string step_name;
    friend bool operator==(const Workflow&, const Workflow&) = default;
  };
  struct MapReduce {
    std::string job_id;
    MapReducePhase phase = MapReducePhase::Map;
    std::optional<std::uint64_t> item_index;
    friend bool operator==(const MapReduce&, const MapReduce&) = default;
  };
  struct Supervisor {
    base::Uuid supervisor_id{};
    std::string task_type;
    friend bool operator==(const Supervisor&, const Supervisor&) = default;
  };
  struct Delegation {
    base::Uuid delegator_id{};
    std::string capability_required;
    friend bool operator==(const Delegation&, const Delegation&) = default;
  };
  struct Coordination {
    base::Uuid coordinator_id{};
    std::string task_id;
    friend bool operator==(const Coordination&, const Coordination&) = default;
  };

  std::variant<AdHoc, Workflow, MapReduce, Supervisor, Delegation, Coordination> value;
  friend bool operator==(const OrchestrationPattern&, const OrchestrationPattern&) = default;
};

struct OrchestrationContext {
  base::Uuid orchestrator_id{};
  std::vector<base::Uuid> call_chain;
  std::uint32_t depth = 0;
  std::map<std::string, nlohmann::json> shared_vars;
  OrchestrationPattern pattern;
  std::optional<std::uint64_t> remaining_budget_ms;
  std::string trace_id;
  base::TimePoint created_at{};
  std::optional<std::string> efficient_mode;
  friend bool operator==(const OrchestrationContext&, const OrchestrationContext&) = default;
};

// The compact JSON text of a pattern: "AdHoc" as a bare string, every other variant as an object
// with one member, the variant's name, holding its fields in declared order.
std::string orchestration_pattern_json_text(const OrchestrationPattern& pattern);

// RFC 3339 in UTC with "Z"; a fraction only when the nanoseconds are not zero: 3 digits for whole
// milliseconds, else 6 for whole microseconds, else 9.
std::string orchestration_timestamp_text(base::TimePoint time);

// The named form: a map of all nine fields (absent optionals as nil), ids as 16-byte binaries.
MsgpackResult<void> write_orchestration_context(MsgpackWriter& writer,
                                                const OrchestrationContext& context);
MsgpackResult<void> write_orchestration_pattern(MsgpackWriter& writer,
                                                const OrchestrationPattern& pattern);

// Read the named form, the positional form, and ids as binaries, UUID texts or 16-integer arrays.
MsgpackResult<OrchestrationContext> read_orchestration_context(MsgpackReader& reader);
MsgpackResult<OrchestrationPattern> read_orchestration_pattern(MsgpackReader& reader);

}  // namespace velmiros::types
