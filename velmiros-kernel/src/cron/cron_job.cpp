// Reading and writing of the job records and of the job file, and the job a route or tool
// describes in JSON.
#include "velmiros/kernel/cron/cron_job.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::kernel {
namespace {

// Converts cron jobs between memory and JSON, both for the job file and for a single job described
// in a body. read_job_file parses the text and sends each entry through read_job_meta and
// read_cron_job, which share read_record: it matches members to indexes, and a switch stores each
// one. The writers emit the same member names, so a written file can be read back.
// cron_job_from_body follows its own rules, with defaults for some members and messages for the
// others. Both ways report bad input as an InvalidInput error.
CronError invalid(std::string message) {
  return CronError::of(CronErrorKind::InvalidInput, std::move(message));
}

using document::ReadError;
using document::Value;
namespace read_errors = document::read_errors;
using Json = nlohmann::ordered_json;

// Fills in a position only if the error has none yet. As errors travel outwards through nested
// records, the innermost position therefore wins: a bad "enabled" points at that value and not at
// the whole job.
ReadError placed(ReadError error, const Value& value) {
  if (!error.position.known()) {
    error.position = value.begin;
    error.end_position = value.end;
  }
  return error;
}

using Reader = std::function<std::expected<void, ReadError>(std::size_t, const Value&)>;

// A record of `names.size()` members read by name from an object or by position from an array;
// the first `required` members must be present, the others are optional and become none.
std::expected<void, ReadError> read_record(const Value& value, std::string_view record,
                                           std::span<const std::string_view> names,
                                           std::span<const bool> required, const Reader& read) {
  if (value.is_table()) {
    // One flag per name serves two purposes: it catches a repeated member here and a missing one
    // after the loop.
    std::vector<bool> seen(names.size(), false);
    for (const auto& [key, member] : value.as_table()) {
      // names.size() stands for "no such name", as it is one past the last valid index.
      std::size_t index = names.size();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) index = i;
      }
      if (index == names.size()) continue;  // unknown members are skipped
      // A repeated member is refused even if both values agree, and an error without a position is
      // placed at the later one.
      if (seen[index]) return std::unexpected(placed(read_errors::duplicate_field(key), member));
      seen[index] = true;
      if (auto r = read(index, member); !r) return std::unexpected(placed(r.error(), member));
    }
    // Runs in the order of names, so the first missing required member is the one reported. There
    // is no value to point at, so the error sits at the end of the record. Missing optional
    // members keep the value the caller's struct started with.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!seen[i] && required[i]) {
        ReadError e = read_errors::missing_field(names[i]);
        e.position = e.end_position = value.end;
        return std::unexpected(std::move(e));
      }
    }
    return {};
  }
  if (value.is_array()) {
    const auto& elements = value.as_array();
    const std::string expected =
        "struct " + std::string(record) + " with " + std::to_string(names.size()) + " elements";
    // The array form has no names to tell which element is absent, so the count must match
    // exactly. A CronJob needs all 10 elements; 8 are refused although last_run and next_run are
    // optional, and null has to stand in for them.
    if (elements.size() != names.size()) {
      ReadError e = read_errors::invalid_length(elements.size(), expected);
      e.position = e.end_position = value.end;
      return std::unexpected(std::move(e));
    }
    // The position in the array is the index into names, so reordering a name table changes the
    // meaning of stored arrays.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto r = read(i, elements[i]); !r) return std::unexpected(placed(r.error(), elements[i]));
    }
    return {};
  }
  return std::unexpected(read_errors::invalid_type(value, "struct " + std::string(record)));
}

std::expected<base::Uuid, ReadError> read_uuid(const Value& v) {
  if (!v.is_string())
    return std::unexpected(read_errors::invalid_type(v, "a formatted UUID string"));
  auto parsed = base::parse_uuid_any_form(v.as_string());
  if (!parsed) {
    // The custom error is not given the value, so it relies on placed in read_record for its
    // position.
    return std::unexpected(
        read_errors::custom("UUID parsing failed: invalid UUID text \"" + v.as_string() + "\""));
  }
  return *parsed;
}

std::expected<base::TimePoint, ReadError> read_instant(const Value& v) {
  if (!v.is_string()) {
    return std::unexpected(
        read_errors::invalid_type(v, "an RFC 3339 formatted date and time string"));
  }
  auto parsed = types::parse_cron_instant(v.as_string());
  if (!parsed) return std::unexpected(read_errors::custom(parsed.error().message));
  return *parsed;
}

// Stores the value only after a successful read; on failure out keeps what it had and the error is
// passed on.
template <class T, class F>
std::expected<void, ReadError> assign(T& out, F&& read, const Value& v) {
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Null clears the instant without calling the reader, so an explicit null and an absent member
// both end as none.
template <class F>
std::expected<void, ReadError> assign_optional(std::optional<base::TimePoint>& out, F&& read,
                                               const Value& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

// The order is shared by three places: the flags in kJobRequired, the case numbers in
// read_cron_job and the array form of a job. Moving or inserting a name means changing all of
// them.
constexpr std::array<std::string_view, 10> kJobNames{
    "id",     "agent_id", "name",       "enabled",  "schedule",
    "action", "delivery", "created_at", "last_run", "next_run"};
// The two false entries belong to last_run and next_run, so a job that has not run yet can be
// stored without them.
constexpr std::array<bool, 10> kJobRequired{true, true, true, true,  true,
                                            true, true, true, false, false};
// The indexes match kMetaRequired and the cases in read_job_meta, and they fix the array form of
// an entry.
constexpr std::array<std::string_view, 4> kMetaNames{"job", "one_shot", "last_status",
                                                     "consecutive_errors"};
// Of the four, last_status alone may be missing.
constexpr std::array<bool, 4> kMetaRequired{true, true, false, true};

std::expected<CronJob, ReadError> read_cron_job(const Value& value) {
  CronJob job;
  auto r = read_record(
      value, "CronJob", kJobNames, kJobRequired,
      [&](std::size_t index, const Value& v) -> std::expected<void, ReadError> {
        switch (index) {
          case 0:
            return assign(job.id, read_uuid, v);
          case 1:
            return assign(job.agent_id, read_uuid, v);
          case 2:
            return assign(
                job.name, [](const Value& x) { return document::detail::read_text(x, "a string"); },
                v);
          case 3:
            return assign(job.enabled, document::detail::read_bool, v);
          case 4:
            return assign(
                job.schedule, [](const Value& x) { return types::read_cron_schedule(x); }, v);
          case 5:
            return assign(
                job.action, [](const Value& x) { return types::read_cron_action(x); }, v);
          case 6:
            return assign(
                job.delivery, [](const Value& x) { return types::read_cron_delivery(x); }, v);
          case 7:
            return assign(job.created_at, read_instant, v);
          case 8:
            return assign_optional(job.last_run, read_instant, v);
          // Stands for index 9, next_run: read_record passes indexes below the ten names, and 0 to
          // 8 have cases above.
          default:
            return assign_optional(job.next_run, read_instant, v);
        }
      });
  // A failed read drops the partly filled job, so callers get either a complete job or an error.
  if (!r) return std::unexpected(r.error());
  return job;
}

std::expected<JobMeta, ReadError> read_job_meta(const Value& value) {
  JobMeta meta;
  auto r = read_record(
      value, "JobMeta", kMetaNames, kMetaRequired,
      [&](std::size_t index, const Value& v) -> std::expected<void, ReadError> {
        switch (index) {
          case 0:
            // The whole job is read as one member here, so a mistake deep inside it fails the
            // entry and keeps its own position.
            return assign(meta.job, read_cron_job, v);
          case 1:
            return assign(meta.one_shot, document::detail::read_bool, v);
          case 2:
            // Null is handled before the text reader, which expects a string.
            if (v.is_null()) {
              meta.last_status.reset();
              return {};
            }
            return assign(
                meta.last_status,
                [](const Value& x) { return document::detail::read_text(x, "a string"); }, v);
          default: {
            // The limit is the largest std::uint32_t, so that the cast below can keep the value:
            // 4294967295 fits and 4294967296 does not.
            auto n = document::detail::read_unsigned(v, std::numeric_limits<std::uint32_t>::max(),
                                                     "u32");
            if (!n) return std::unexpected(n.error());
            meta.consecutive_errors = static_cast<std::uint32_t>(*n);
            return {};
          }
        }
      });
  if (!r) return std::unexpected(r.error());
  return meta;
}

// Writes null instead of leaving the member out, so every written job has the same ten members.
Json optional_instant(const std::optional<base::TimePoint>& at) {
  return at ? Json(types::write_cron_instant(*at)) : Json(nullptr);
}

}  // namespace

// The variant's index picks the name, so this table must list the kinds in the order of the
// variant's alternatives; an alternative added in the middle would shift the names after it. The
// table is static, so the returned view stays valid.
std::string_view cron_action_kind(const types::CronAction& action) {
  static constexpr std::array<std::string_view, 6> kKinds{"system_event",     "agent_turn",
                                                          "workflow_run",     "vesk_run",
                                                          "workspace_action", "learning_aggregate"};
  return kKinds[action.value.index()];
}

// The names must match kJobNames, or the reader would skip the member as unknown and then report a
// required one as missing. The ordered JSON type keeps the members in the order they are set here.
nlohmann::ordered_json write_cron_job(const CronJob& job) {
  Json out = Json::object();
  out["id"] = base::to_string(job.id);
  out["agent_id"] = base::to_string(job.agent_id);
  out["name"] = job.name;
  out["enabled"] = job.enabled;
  out["schedule"] = types::write_cron_schedule(job.schedule);
  out["action"] = types::write_cron_action(job.action);
  out["delivery"] = types::write_cron_delivery(job.delivery);
  out["created_at"] = types::write_cron_instant(job.created_at);
  out["last_run"] = optional_instant(job.last_run);
  out["next_run"] = optional_instant(job.next_run);
  return out;
}

nlohmann::ordered_json job_meta_to_json(const JobMeta& meta) {
  Json out = Json::object();
  out["job"] = write_cron_job(meta.job);
  out["one_shot"] = meta.one_shot;
  // An absent status is written as null, which read_job_meta turns back into none.
  out["last_status"] = meta.last_status ? Json(*meta.last_status) : Json(nullptr);
  out["consecutive_errors"] = meta.consecutive_errors;
  return out;
}

// Writes all entries as one array, indented by two spaces, with non-ASCII characters kept as they
// are. An empty list gives an empty array, which read_job_file accepts.
std::string write_job_file(const std::vector<JobMeta>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(job_meta_to_json(entry));
  // Texts that are not valid UTF-8 (a frame read from an older file) are written with the
  // replacement character rather than failing the whole write.
  return array.dump(2, ' ', false, Json::error_handler_t::replace);
}

// All or nothing: the first bad entry fails the whole read and the entries before it are
// discarded. A top-level value other than an array is refused too.
std::expected<std::vector<JobMeta>, CronError> read_job_file(std::string_view text) {
  auto value = document::parse_json(text, 127);
  if (!value) return std::unexpected(invalid(value.error().json_text()));
  if (!value->is_array()) {
    return std::unexpected(
        invalid(placed(read_errors::invalid_type(*value, "a sequence"), *value).json_text()));
  }
  std::vector<JobMeta> entries;
  for (const auto& element : value->as_array()) {
    auto meta = read_job_meta(element);
    if (!meta) return std::unexpected(invalid(placed(meta.error(), element).json_text()));
    entries.push_back(std::move(*meta));
  }
  return entries;
}

// Selects jobs and removes none. With "velmiros-a" in keep, a VeskRun job of that name is passed
// over, one named "velmiros-b" is returned, and one named "report" is ignored because it has
// neither prefix.
std::vector<base::Uuid> discontinued_curated_job_ids(
    const std::vector<std::pair<base::Uuid, JobMeta>>& entries, const std::set<std::string>& keep) {
  std::vector<base::Uuid> out;
  for (const auto& [id, meta] : entries) {
    const auto& job = meta.job;
    // The name alone is not enough: a job with another kind of action is left out even if its name
    // has a curated prefix.
    if (!std::holds_alternative<types::CronAction::VeskRun>(job.action.value)) continue;
    const std::string_view name = job.name;
    if (!name.starts_with("velmiros-") && !name.starts_with("vesk-upstream-")) continue;
    if (keep.contains(job.name)) continue;
    out.push_back(job.id);
  }
  return out;
}

namespace {

// The members a job body may hold: those read, then those of a listed job that the store sets
// itself and a body may carry back unchanged.
constexpr std::array<std::string_view, 11> kJobBodyMembers{
    "agent_id", "name",       "schedule", "action",   "delivery", "one_shot",
    "enabled",  "created_at", "id",       "last_run", "next_run"};
// Shown in the error text. It leaves out created_at, id, last_run and next_run, which are accepted
// in a body but are not for the caller to set.
constexpr std::string_view kReadJobBodyMembers =
    "agent_id, name, schedule, action, delivery, one_shot, enabled";

// A member the job has no use for (say a flag of another scheduler) would be dropped without a
// word, and the job would not do what its maker asked.
std::optional<std::string> unknown_body_member(const nlohmann::json& body) {
  // Stops at the first unknown member. This JSON type iterates in key order, so a body with
  // unknown "zeta" and "beta" is told about "beta".
  for (const auto& item : body.items()) {
    if (std::ranges::find(kJobBodyMembers, item.key()) != kJobBodyMembers.end()) continue;
    return "Unknown field '" + item.key() + "' (a job has " + std::string(kReadJobBodyMembers) +
           ")";
  }
  return std::nullopt;
}

}  // namespace

// The checks run in a fixed order, which decides the message when several things are wrong: name,
// unknown members, schedule, action, delivery, agent. The id comes from the caller, and an id in
// the body is ignored. one_shot passes the member check but is not stored, as it belongs to
// JobMeta and not to CronJob.
std::expected<CronJob, CronError> cron_job_from_body(const nlohmann::json& body,
                                                     const base::Uuid& id,
                                                     const std::optional<std::string>& agent) {
  // The presence test must come before the indexing: on a const body, operator[] requires that the
  // key exists. A body that is not an object gets the same message.
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return std::unexpected(invalid("Missing 'name' field"));
  }
  if (auto unknown = unknown_body_member(body))
    return std::unexpected(invalid(std::move(*unknown)));
  // Gives a copy of the member, or null if it is absent, so the code below handles a missing
  // member and an explicit null alike.
  const auto member = [&](const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nlohmann::json() : *it;
  };
  auto schedule = types::read_cron_schedule(member("schedule"));
  if (!schedule)
    return std::unexpected(invalid("Invalid schedule: " + schedule.error().json_text()));
  auto action = types::read_cron_action(member("action"));
  if (!action) return std::unexpected(invalid("Invalid action: " + action.error().json_text()));
  types::CronDelivery delivery{types::CronDelivery::None{}};
  // Only an object is read as a delivery. An absent member, null or another type leaves None in
  // place, while an object that cannot be read is an error.
  if (auto d = member("delivery"); d.is_object()) {
    auto read = types::read_cron_delivery(d);
    if (!read) return std::unexpected(invalid("Invalid delivery: " + read.error().json_text()));
    delivery = std::move(*read);
  }
  const auto enabled = member("enabled");
  std::string agent_text;
  // An agent passed by the caller takes precedence, and the body's agent_id is then not even
  // checked.
  if (agent) {
    agent_text = *agent;
  } else {
    const auto given = member("agent_id");
    if (!given.is_string()) return std::unexpected(invalid("Missing agent_id"));
    agent_text = given.get<std::string>();
  }
  auto owner = base::parse_uuid_any_form(agent_text);
  if (!owner)
    return std::unexpected(invalid("Invalid agent ID: invalid UUID text \"" + agent_text + "\""));
  CronJob job;
  job.id = id;
  job.agent_id = *owner;
  job.name = body["name"].get<std::string>();
  // Only a JSON boolean is taken; without one the job starts enabled.
  job.enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
  job.schedule = std::move(*schedule);
  job.action = std::move(*action);
  job.delivery = std::move(delivery);
  // The creation time is the moment of this call, even if the body carries a created_at. last_run
  // and next_run are not filled from the body either.
  job.created_at = std::chrono::system_clock::now();
  return job;
}

}  // namespace velmiros::kernel
