// Reading and writing of the schedule mode, and the quiet-hours check.
#include "velmiros/types/agents/agent_schedule.hpp"

#include <array>
#include <charconv>

namespace velmiros::types {
namespace {

// Converts a schedule mode to and from a document value, and tells whether a minute of the day
// lies in a quiet-hours range. The reactive mode is written as a plain string, the others as a
// table whose single key names the mode and whose value is its body. Reading chooses the variant
// by that key, passes the body to the record reader and adds the key to errors from inside it. The
// quiet-hours check is independent of this and parses its text on each call.
constexpr std::array<std::string_view, 4> kModeNames{"reactive", "periodic", "proactive",
                                                     "continuous"};

// Fills in the position only when the error has none, so a more exact place set deeper down is
// kept.
ReadError placed(ReadError error, const Value& at) {
  if (!error.position.known()) {
    error.position = at.begin;
    error.end_position = at.end;
  }
  return error;
}

std::expected<ScheduleMode, ReadError> unknown_mode(std::string_view name, const Value& at) {
  return std::unexpected(
      placed(read_errors::unknown_variant(
                 name, std::vector<std::string_view>(kModeNames.begin(), kModeNames.end())),
             at));
}

// The content of `reactive` in a one-entry table: nothing (null), an empty table or an empty
// array.
std::expected<ScheduleMode, ReadError> read_reactive_content(const Value& content) {
  if (content.is_null()) return ScheduleMode{ScheduleMode::Reactive{}};
  if (content.is_table()) {
    if (!content.as_table().empty()) {
      return std::unexpected(placed(read_errors::custom("expected empty table"), content));
    }
    return ScheduleMode{ScheduleMode::Reactive{}};
  }
  if (content.is_array()) {
    if (!content.as_array().empty()) {
      return std::unexpected(placed(read_errors::custom("expected empty array"), content));
    }
    return ScheduleMode{ScheduleMode::Reactive{}};
  }
  return std::unexpected(read_errors::invalid_type(content, "unit variant"));
}

// A key of a variant's table that the variant does not have, as TOML's enum tables refuse it.
std::optional<ReadError> unexpected_keys(const Value& content, std::string_view field) {
  // All offending keys go into one message, in table order: `cron`, `a` and `b` under periodic
  // give "unexpected keys in table: a, b, available keys: cron".
  std::string unexpected;
  for (const auto& [key, value] : content.as_table()) {
    if (key == field) continue;
    if (!unexpected.empty()) unexpected += ", ";
    unexpected += key;
  }
  if (unexpected.empty()) return std::nullopt;
  return placed(read_errors::custom("unexpected keys in table: " + unexpected +
                                    ", available keys: " + std::string(field)),
                content);
}

template <typename Body>
std::expected<ScheduleMode, ReadError> read_body(const Value& content, std::string_view name,
                                                 std::string_view field,
                                                 const ReadOptions& options) {
  // The key check applies only to tables; a body of another kind goes straight to the record
  // reader, which accepts or refuses it.
  if (options.variant_keys_checked && content.is_table()) {
    if (auto refused = unexpected_keys(content, field)) {
      return std::unexpected(std::move(refused->in_key(std::string(name))));
    }
  }
  auto body = read_value<Body>(content, options);
  if (!body) return std::unexpected(std::move(body.error().in_key(std::string(name))));
  return ScheduleMode{std::move(*body)};
}

// Gives the minutes since midnight of an hour and minute text, or nothing when it is malformed.
// "22:30" gives 22 * 60 + 30 = 1350. Two digits are not required, so "7:5" gives 425.
std::optional<std::uint32_t> minute_of(std::string_view text) {
  // Blanks around a time are allowed ("22:00 - 07:00"); blanks inside it are not.
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  auto colon = text.find(':');
  // Exactly one colon is allowed, so a time with seconds such as "22:00:00" is refused.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t n = 0;
    // std::from_chars takes no plus sign, so a single leading one is removed here; a second one
    // makes the conversion fail.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end must be reached as well, since from_chars stops without an error at the first
    // non-digit: "7x" would otherwise count as 7. A number too large for 32 bits is reported
    // through `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  auto hours = number(text.substr(0, colon));
  auto minutes = number(text.substr(colon + 1));
  // The hour ends at 23, so "24:00" is refused and midnight has to be written as "00:00".
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return *hours * 60 + *minutes;
}

}  // namespace

std::expected<ScheduleMode, ReadError> ValueCodec<ScheduleMode>::read(const Value& v,
                                                                      const ReadOptions& o) {
  if (v.is_string()) {
    const std::string& name = v.as_string();
    if (name == "reactive") return ScheduleMode{ScheduleMode::Reactive{}};
    for (auto mode : kModeNames) {
      // The name is a known mode that needs a body, so the error speaks of the wrong form instead
      // of an unknown name. "reactive" has already returned above.
      if (mode == name) {
        return std::unexpected(placed(read_errors::unit_variant("struct variant"), v));
      }
    }
    return unknown_mode(name, v);
  }
  if (v.is_table()) {
    const Table& table = v.as_table();
    // The single key selects the mode, so an empty table names none and a second entry would leave
    // the choice open. The check also makes front() below valid.
    if (table.size() != 1) {
      return std::unexpected(placed(
          read_errors::custom(table.empty() ? "wanted exactly 1 element, found 0 elements"
                                            : "wanted exactly 1 element, more than 1 element"),
          v));
    }
    const auto& [name, content] = table.front();
    if (name == "reactive") return read_reactive_content(content);
    if (name == "periodic") return read_body<ScheduleMode::Periodic>(content, name, "cron", o);
    if (name == "proactive") {
      return read_body<ScheduleMode::Proactive>(content, name, "conditions", o);
    }
    if (name == "continuous") {
      return read_body<ScheduleMode::Continuous>(content, name, "check_interval_secs", o);
    }
    return unknown_mode(name, content);
  }
  return std::unexpected(read_errors::invalid_type(v, "enum ScheduleMode"));
}

Value ValueCodec<ScheduleMode>::write(const ScheduleMode& mode, const WriteOptions& o) {
  auto one_entry = [](std::string_view name, Value body) {
    Table table;
    table.emplace_back(std::string(name), std::move(body));
    return Value(std::move(table));
  };
  return std::visit(
      [&](const auto& m) -> Value {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ScheduleMode::Reactive>) {
          // Reading also accepts tables and null content for this mode, but writing always gives
          // the plain string.
          return Value("reactive");
        } else if constexpr (std::is_same_v<M, ScheduleMode::Periodic>) {
          return one_entry("periodic", write_record(m, o));
        } else if constexpr (std::is_same_v<M, ScheduleMode::Proactive>) {
          return one_entry("proactive", write_record(m, o));
        } else {
          // Takes whatever alternative is left, which is Continuous. A new alternative without a
          // branch of its own would be written under this name too.
          return one_entry("continuous", write_record(m, o));
        }
      },
      mode.value);
}

// `minute_of_day` is expected to be from 0 to 1439 and is not checked. Text without exactly one
// hyphen, or with an unreadable time on either side, covers no minute.
bool quiet_hours_cover(std::string_view quiet_hours, std::uint32_t minute_of_day) {
  auto hyphen = quiet_hours.find('-');
  if (hyphen == std::string_view::npos ||
      quiet_hours.find('-', hyphen + 1) != std::string_view::npos) {
    return false;
  }
  auto start = minute_of(quiet_hours.substr(0, hyphen));
  auto end = minute_of(quiet_hours.substr(hyphen + 1));
  if (!start || !end) return false;
  // The start is included and the end is not: "09:00-17:00" is 540 to 1020, so 1019 is covered and
  // 1020 is not. Equal times give an empty range, not a whole day.
  if (*start <= *end) return minute_of_day >= *start && minute_of_day < *end;
  // The range passes midnight. "22:00-07:00" has start 1320 and end 420, so 1380 and 60 are
  // covered and 720 is not.
  return minute_of_day >= *start || minute_of_day < *end;
}

VELMIROS_RECORD_CODEC_DEFINITION(ResourceQuota)
VELMIROS_RECORD_CODEC_DEFINITION(AutonomousConfig)

}  // namespace velmiros::types
