// When a scheduled job runs (`CronSchedule`), what it does (`CronAction`) and where its result
// goes (`CronDelivery`), in their JSON form: an object whose `kind` member names the variant and
// whose other members are the variant's fields, or an array of the kind and the fields in order.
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
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

struct CronSchedule {
  // Once, at this instant (UTC).
  struct At {
    base::TimePoint at;
    bool operator==(const At&) const = default;
  };
  // Every this many seconds.
  struct Every {
    std::uint64_t every_secs = 0;
    bool operator==(const Every&) const = default;
  };
  // By a cron expression, in a time zone when one is named.
  struct Cron {
    std::string expr;
    std::optional<std::string> tz;
    bool operator==(const Cron&) const = default;
  };

  std::variant<At, Every, Cron> value;
  bool operator==(const CronSchedule&) const = default;
};

struct CronAction {
  struct SystemEvent {
    std::string text;
    bool operator==(const SystemEvent&) const = default;
  };
  struct AgentTurn {
    std::string message;
    std::optional<std::string> model_override;
    std::optional<std::uint64_t> timeout_secs;
    bool operator==(const AgentTurn&) const = default;
  };
  struct WorkflowRun {
    std::string workflow_id;
    std::optional<std::string> input;
    std::optional<std::uint64_t> timeout_secs;
    bool operator==(const WorkflowRun&) const = default;
  };
  struct VeskRun {
    std::string program_path;
    std::optional<std::string> cwd;
    std::optional<std::string> vesk_binary;
    std::optional<std::uint64_t> timeout_secs;
    bool json_output = false;
    std::optional<nlohmann::json> frame;
    bool operator==(const VeskRun&) const = default;
  };
  struct WorkspaceAction {
    std::string action_name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The job runner runs "oneshot" when it is absent.
    std::optional<std::string> mode;
    std::optional<std::uint64_t> timeout_secs;
    bool operator==(const WorkspaceAction&) const = default;
  };
  struct LearningAggregate {
    bool all_agents = false;
    bool operator==(const LearningAggregate&) const = default;
  };

  std::variant<SystemEvent, AgentTurn, WorkflowRun, VeskRun, WorkspaceAction, LearningAggregate>
      value;
  bool operator==(const CronAction&) const = default;
};

struct CronDelivery {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Channel {
    std::string channel;
    std::string to;
    bool operator==(const Channel&) const = default;
  };
  // The channel the agent last used.
  struct LastChannel {
    bool operator==(const LastChannel&) const = default;
  };
  struct Webhook {
    std::string url;
    bool operator==(const Webhook&) const = default;
  };

  std::variant<None, Channel, LastChannel, Webhook> value;
  bool operator==(const CronDelivery&) const = default;
};

// Read a JSON value. For values parsed from text (the job file), the errors carry their place;
// `ReadError::json_text` adds " at line L column C".
std::expected<CronSchedule, ReadError> read_cron_schedule(const Value& value);
std::expected<CronAction, ReadError> read_cron_action(const Value& value);
std::expected<CronDelivery, ReadError> read_cron_delivery(const Value& value);
std::expected<CronSchedule, ReadError> read_cron_schedule(const nlohmann::json& value);
std::expected<CronAction, ReadError> read_cron_action(const nlohmann::json& value);
std::expected<CronDelivery, ReadError> read_cron_delivery(const nlohmann::json& value);

// `kind` first, then every field in order, absent ones as null; `at` as RFC 3339 text in UTC.
nlohmann::ordered_json write_cron_schedule(const CronSchedule& schedule);
nlohmann::ordered_json write_cron_action(const CronAction& action);
nlohmann::ordered_json write_cron_delivery(const CronDelivery& delivery);

// An instant: a date (year-month-day), `T`, `t` or a space, a time with seconds and an optional
// fraction, then `Z`, a numeric offset or "UTC" in any case, white space allowed before the
// offset and after it. The error's message is the date parser's wording of its kind.
enum class InstantErrorKind { TooShort, InvalidCharacter, TrailingInput, OutOfRange };

struct InstantError {
  InstantErrorKind kind = InstantErrorKind::InvalidCharacter;
  // "premature end of input", "input contains invalid characters", "trailing input" or "input
  // is out of range".
  std::string message;

  static InstantError of(InstantErrorKind kind);
  const std::string& text() const { return message; }
  bool operator==(const InstantError&) const = default;
};

std::expected<base::TimePoint, InstantError> parse_cron_instant(std::string_view text);
// An instant as RFC 3339 text in UTC ending in `Z`, with the shortest exact fraction (none, 3, 6
// or 9 digits).
std::string write_cron_instant(base::TimePoint at);
// The same instant with the numeric zero offset "+00:00" in place of `Z`.
std::string write_cron_instant_with_offset(base::TimePoint at);

}  // namespace velmiros::types
