// The codecs of the pieces every mission record shares: instants, verification steps and
// feature snapshots.
#include "vesk/mission/reading.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/cron_records.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace vesk::mission::wire {

// The fields of each verification step kind, read as a record of their own.
struct ShellCommand {
  std::string cmd;
  std::int32_t expected_exit_code = 0;
};
VELMIROS_RECORD(ShellCommand, cmd, expected_exit_code)
inline RecordRules velmiros_record_rules(const ShellCommand*) {
  return {.required = {"cmd"}, .kind = "struct variant"};
}
struct BrowserFlow {
  std::string url;
  std::string success_criteria;
};
VELMIROS_RECORD(BrowserFlow, url, success_criteria)
inline RecordRules velmiros_record_rules(const BrowserFlow*) {
  return {.required = {"url", "success_criteria"}, .kind = "struct variant"};
}
struct AgentSupervise {
  std::string agent_id;
  std::string task;
  std::string success_criteria;
};
VELMIROS_RECORD(AgentSupervise, agent_id, task, success_criteria)
inline RecordRules velmiros_record_rules(const AgentSupervise*) {
  return {.required = {"agent_id", "task", "success_criteria"}, .kind = "struct variant"};
}

struct FeatureSnapshot {
  std::filesystem::path repo_toplevel;
  std::string stash_sha;
  std::string head_sha;
  velmiros::base::TimePoint taken_at{};
};
VELMIROS_RECORD(FeatureSnapshot, repo_toplevel, stash_sha, head_sha, taken_at)
inline RecordRules velmiros_record_rules(const FeatureSnapshot*) {
  return {.required = {"repo_toplevel", "stash_sha", "head_sha", "taken_at"}};
}

}  // namespace vesk::mission::wire

namespace velmiros::document {
namespace {

namespace wire = vesk::mission::wire;
using velmiros::types::VerificationStep;

constexpr std::string_view kTag = "kind";
constexpr std::array<std::string_view, 3> kKinds{"shell_command", "browser_flow",
                                                 "agent_supervise"};
constexpr std::array<std::string_view, 3> kArrayLengths{
    "struct variant VerificationStep::ShellCommand with 2 elements",
    "struct variant VerificationStep::BrowserFlow with 2 elements",
    "struct variant VerificationStep::AgentSupervise with 3 elements"};
constexpr std::array<std::size_t, 3> kRequiredElements{1, 2, 3};

ReadError placed(ReadError error, const Value& v) {
  error.position = v.begin;
  error.end_position = v.end;
  return error;
}

// The variant a tag names: its text, or its position in the list of kinds.
std::expected<std::size_t, ReadError> kind_index(const Value& tag) {
  std::optional<std::uint64_t> position;
  if (tag.kind() == Value::Kind::Unsigned) position = tag.as_unsigned();
  if (tag.kind() == Value::Kind::Integer && tag.as_integer() >= 0) {
    position = static_cast<std::uint64_t>(tag.as_integer());
  }
  if (position) {
    if (*position < kKinds.size()) return static_cast<std::size_t>(*position);
    return std::unexpected(placed(
        read_errors::invalid_value(
            tag, "variant index 0 <= i < " + std::to_string(kKinds.size())),
        tag));
  }
  if (!tag.is_string())
    return std::unexpected(placed(read_errors::invalid_type(tag, "variant identifier"), tag));
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == tag.as_string()) return i;
  }
  return std::unexpected(
      placed(read_errors::unknown_variant(tag.as_string(), {kKinds.begin(), kKinds.end()}), tag));
}

std::expected<VerificationStep, ReadError> read_body(std::size_t kind, const Value& body) {
  switch (kind) {
    case 0: {
      auto s = read_record<wire::ShellCommand>(body, kTextReading);
      if (!s) return std::unexpected(std::move(s.error()));
      return VerificationStep{VerificationStep::ShellCommand{s->cmd, s->expected_exit_code}};
    }
    case 1: {
      auto b = read_record<wire::BrowserFlow>(body, kTextReading);
      if (!b) return std::unexpected(std::move(b.error()));
      return VerificationStep{VerificationStep::BrowserFlow{b->url, b->success_criteria}};
    }
    default: {
      auto a = read_record<wire::AgentSupervise>(body, kTextReading);
      if (!a) return std::unexpected(std::move(a.error()));
      return VerificationStep{
          VerificationStep::AgentSupervise{a->agent_id, a->task, a->success_criteria}};
    }
  }
}

std::expected<VerificationStep, ReadError> read_step_object(const Value& v) {
  const Value* tag = nullptr;
  Table fields;
  for (const auto& [key, value] : v.as_table()) {
    if (key == kTag) {
      if (tag) return std::unexpected(placed(read_errors::duplicate_field(kTag), value));
      tag = &value;
    } else {
      fields.emplace_back(key, value);
    }
  }
  if (!tag) return std::unexpected(placed(read_errors::missing_field(kTag), v));
  auto kind = kind_index(*tag);
  if (!kind) return std::unexpected(std::move(kind.error()));
  Value body(std::move(fields));
  body.begin = v.begin;
  body.end = v.end;
  return read_body(*kind, body);
}

std::expected<VerificationStep, ReadError> read_step_array(const Value& v) {
  const Array& elements = v.as_array();
  if (elements.empty()) return std::unexpected(placed(read_errors::missing_field(kTag), v));
  auto kind = kind_index(elements.front());
  if (!kind) return std::unexpected(std::move(kind.error()));
  const std::size_t given = elements.size() - 1;
  if (given < kRequiredElements[*kind]) {
    return std::unexpected(placed(read_errors::invalid_length(given, kArrayLengths[*kind]), v));
  }
  Value body(Array(elements.begin() + 1, elements.end()));
  body.begin = v.begin;
  body.end = v.end;
  return read_body(*kind, body);
}

}  // namespace

std::expected<velmiros::base::TimePoint, ReadError> ValueCodec<velmiros::base::TimePoint>::read(
    const Value& v, const ReadOptions&) {
  if (!v.is_string()) {
    return std::unexpected(
        placed(read_errors::invalid_type(v, "an RFC 3339 formatted date and time string"), v));
  }
  auto instant = velmiros::types::parse_cron_instant(v.as_string());
  if (!instant) return std::unexpected(placed(read_errors::custom(instant.error().message), v));
  return *instant;
}

Value ValueCodec<velmiros::base::TimePoint>::write(const velmiros::base::TimePoint& time,
                                                   const WriteOptions&) {
  return Value(velmiros::types::orchestration_timestamp_text(time));
}

std::expected<VerificationStep, ReadError> ValueCodec<VerificationStep>::read(const Value& v,
                                                                              const ReadOptions&) {
  if (v.is_table()) return read_step_object(v);
  if (v.is_array()) return read_step_array(v);
  return std::unexpected(
      placed(read_errors::invalid_type(v, "internally tagged enum VerificationStep"), v));
}

Value ValueCodec<VerificationStep>::write(const VerificationStep& step, const WriteOptions&) {
  Table out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, VerificationStep::ShellCommand>) {
          out.emplace_back("kind", Value(std::string(kKinds[0])));
          out.emplace_back("cmd", Value(s.cmd));
          out.emplace_back("expected_exit_code",
                           Value(static_cast<std::int64_t>(s.expected_exit_code)));
        } else if constexpr (std::is_same_v<S, VerificationStep::BrowserFlow>) {
          out.emplace_back("kind", Value(std::string(kKinds[1])));
          out.emplace_back("url", Value(s.url));
          out.emplace_back("success_criteria", Value(s.success_criteria));
        } else {
          out.emplace_back("kind", Value(std::string(kKinds[2])));
          out.emplace_back("agent_id", Value(s.agent_id));
          out.emplace_back("task", Value(s.task));
          out.emplace_back("success_criteria", Value(s.success_criteria));
        }
      },
      step.value);
  return Value(std::move(out));
}

std::expected<velmiros::types::FeatureSnapshot, ReadError>
ValueCodec<velmiros::types::FeatureSnapshot>::read(const Value& v, const ReadOptions&) {
  auto r = vesk::memory::read_graph_record<wire::FeatureSnapshot>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return velmiros::types::FeatureSnapshot{std::move(r->repo_toplevel), std::move(r->stash_sha),
                                          std::move(r->head_sha), r->taken_at};
}

Value ValueCodec<velmiros::types::FeatureSnapshot>::write(
    const velmiros::types::FeatureSnapshot& snapshot, const WriteOptions& options) {
  return write_record(wire::FeatureSnapshot{snapshot.repo_toplevel, snapshot.stash_sha,
                                            snapshot.head_sha, snapshot.taken_at},
                      options);
}

}  // namespace velmiros::document
