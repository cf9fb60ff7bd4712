// Reading and writing of the internally tagged cron records, and the instant parser.
#include "velmiros/types/events/cron_records.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

using Json = nlohmann::ordered_json;

// ---- the tag --------------------------------------------------------------------------------

// What the tag step leaves for the fields: the members other than `kind` (object form) or the
// elements after the tag (array form).
struct Tagged {
  // Position of the tag in the name list given to read_tag; the switches of the readers below
  // count on that order.
  std::size_t variant = 0;
  // These pointers, like the span below, refer into the value being read, which must therefore
  // outlive this struct.
  std::vector<const TableEntry*> members;
  std::span<const Value> elements;
  bool object_form = true;
};

// Gives an error the position of the value unless it already has one, so a more exact position
// found deeper down is kept.
ReadError at(ReadError error, const Value& value) {
  if (!error.position.known()) {
    error.position = value.begin;
    error.end_position = value.end;
  }
  return error;
}

// Compares the tag with each name exactly, including case, and returns the position of the match.
// With the schedule names, "every" gives 1.
std::expected<std::size_t, ReadError> variant_of(const Value& tag,
                                                 std::span<const std::string_view> names) {
  if (!tag.is_string())
    return std::unexpected(read_errors::invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag.as_string()) return i;
  }
  return std::unexpected(
      at(read_errors::unknown_variant(tag.as_string(),
                                      std::vector<std::string_view>(names.begin(), names.end())),
         tag));
}

// Accepts two forms. The object {"every_secs": 60, "kind": "every"} gives variant 1 with
// every_secs as its one member, wherever the tag stands. The array ["every", 60] gives variant 1
// with 60 as its one element.
std::expected<Tagged, ReadError> read_tag(const Value& value, std::string_view record,
                                          std::span<const std::string_view> names) {
  Tagged tagged;
  if (value.is_table()) {
    const TableEntry* kind = nullptr;
    for (const auto& entry : value.as_table()) {
      // The walk goes on after the tag is found, both to collect later members and to notice a
      // second tag.
      if (entry.first != "kind") {
        tagged.members.push_back(&entry);
        continue;
      }
      if (kind) return std::unexpected(at(read_errors::duplicate_field("kind"), entry.second));
      kind = &entry;
      // An unknown tag ends the read here, before the entries that follow it are looked at.
      auto variant = variant_of(entry.second, names);
      if (!variant) return std::unexpected(variant.error());
      tagged.variant = *variant;
    }
    if (!kind) {
      ReadError e = read_errors::missing_field("kind");
      // There is no entry to point to, so the error marks the end of the table.
      e.position = e.end_position = value.end;
      return std::unexpected(std::move(e));
    }
    return tagged;
  }
  if (value.is_array()) {
    const Array& elements = value.as_array();
    if (elements.empty()) {
      // An empty array has no place for the tag and is reported in the same way as a table without
      // "kind".
      ReadError e = read_errors::missing_field("kind");
      e.position = e.end_position = value.end;
      return std::unexpected(std::move(e));
    }
    auto variant = variant_of(elements.front(), names);
    if (!variant) return std::unexpected(variant.error());
    tagged.variant = *variant;
    tagged.object_form = false;
    // Drops the tag, so that element 0 of the span belongs to field 0. An array with nothing but
    // the tag leaves an empty span.
    tagged.elements = std::span<const Value>(elements).subspan(1);
    return tagged;
  }
  return std::unexpected(
      read_errors::invalid_type(value, "internally tagged enum " + std::string(record)));
}

// ---- the fields of one variant ---------------------------------------------------------------

struct Field {
  std::string_view name;
  // The two flags differ because an object can leave out a key by name, while an array can only
  // leave out fields at its end.
  bool required_in_object;
  bool required_in_array;  // otherwise an array may end before it
};

using FieldReader = std::function<std::expected<void, ReadError>(std::size_t, const Value&)>;

// Reads the fields that the tag step left, in text order for an object and by position for an
// array. `length_text` is what a too-short array is expected to be.
std::expected<void, ReadError> read_fields(const Tagged& tagged, const Value& whole,
                                           std::span<const Field> fields,
                                           std::string_view length_text, const FieldReader& read) {
  // In object form each key is matched by name, and keys that match no field are skipped without
  // an error.
  if (tagged.object_form) {
    std::vector<bool> seen(fields.size(), false);
    for (const TableEntry* member : tagged.members) {
      // The number of fields serves as the mark for "no match", since it is one past the last
      // valid index.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == member->first) index = i;
      }
      if (index == fields.size()) continue;
      // Checked before the value is read, so a repeated key is reported as such even if its second
      // value is malformed.
      if (seen[index]) {
        return std::unexpected(
            at(read_errors::duplicate_field(fields[index].name), member->second));
      }
      seen[index] = true;
      if (auto r = read(index, member->second); !r) {
        // Adds the key to the error, so that the report shows under which member the value failed.
        return std::unexpected(std::move(r.error().in_key(member->first)));
      }
    }
    // Runs after the members are consumed, since a required field may stand anywhere in the text.
    // The first one missing in declaration order is reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required_in_object) {
        ReadError e = read_errors::missing_field(fields[i].name);
        e.position = e.end_position = whole.end;
        return std::unexpected(std::move(e));
      }
    }
    return {};
  }
  // In array form, position i fills field i. For ["cron", "0 * * * *"] field 0 is read, then field
  // 1 has no element and is required in an array, so the result is an invalid length of 1.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < tagged.elements.size()) {
      if (auto r = read(i, tagged.elements[i]); !r) return r;
    } else if (fields[i].required_in_array) {
      // The length counts the elements after the tag, which here equals the index of the first
      // missing field.
      ReadError e = read_errors::invalid_length(i, length_text);
      e.position = e.end_position = whole.end;
      return std::unexpected(std::move(e));
    }
  }
  // Surplus elements are an error, unlike surplus keys in an object. For ["none", 5] the length is
  // 1 where "0 elements in sequence" is expected.
  if (tagged.elements.size() > fields.size()) {
    std::string expected = fields.size() == 1
                               ? std::string("1 element in sequence")
                               : std::to_string(fields.size()) + " elements in sequence";
    ReadError e = read_errors::invalid_length(tagged.elements.size(), expected);
    e.position = e.end_position = whole.end;
    return std::unexpected(std::move(e));
  }
  return {};
}

// ---- field values -----------------------------------------------------------------------------

std::expected<void, ReadError> into(std::string& out, const Value& v) {
  auto r = detail::read_text(v, "a string");
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// The limit is the full 64-bit range, so no narrower bound is set on fields such as timeout_secs
// here.
std::expected<void, ReadError> into(std::uint64_t& out, const Value& v) {
  auto r = detail::read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

std::expected<void, ReadError> into(bool& out, const Value& v) {
  auto r = detail::read_bool(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

// Takes whatever value is given and reports no error of its own, so a free-form field has no type
// check here.
std::expected<void, ReadError> into(nlohmann::json& out, const Value& v) {
  out = to_json(v);
  return {};
}

// Catches the field types without an overload of their own; the plain overloads above win for an
// exact match. It reads with kTextReading, not with the kConfigReading of the configuration files.
template <typename T>
std::expected<void, ReadError> into(T& out, const Value& v) {
  auto r = read_value<T>(v, kTextReading);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Null means absent here, so {"tz": null} and an object without tz both end as an empty optional.
// Another value must pass the reader of the inner type.
template <typename T>
std::expected<void, ReadError> into(std::optional<T>& out, const Value& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = into(inner, v); !r) return r;
  out = std::move(inner);
  return {};
}

// Has a name of its own because a time point is read from text by the instant parser, not by the
// generic record reader.
std::expected<void, ReadError> into_instant(base::TimePoint& out, const Value& v) {
  if (!v.is_string()) {
    return std::unexpected(
        read_errors::invalid_type(v, "an RFC 3339 formatted date and time string"));
  }
  auto instant = parse_cron_instant(v.as_string());
  // The parser's error holds a kind and a message but no position, so the place of the value is
  // added here.
  if (!instant) return std::unexpected(at(read_errors::custom(instant.error().message), v));
  out = *instant;
  return {};
}

// Reads the fields of a variant whose members are listed with pointers into the record.
template <typename Record, typename... Members>
std::expected<Record, ReadError> read_variant(const Tagged& tagged, const Value& whole,
                                              std::span<const Field> fields,
                                              std::string_view length_text,
                                              Members Record::*... members) {
  // Value-initialised, so fields that the text leaves out keep the record's own defaults.
  Record record{};
  // The fold steps through the member pointers and reads into the one whose position equals index.
  // The pointers must therefore be passed in the order of the Field table: for an agent_turn,
  // index 1 has to be model_override in both lists.
  FieldReader read = [&](std::size_t index, const Value& v) -> std::expected<void, ReadError> {
    std::expected<void, ReadError> result;
    std::size_t i = 0;
    ((i++ == index ? (void)(result = into(record.*members, v)) : (void)0), ...);
    return result;
  };
  if (auto r = read_fields(tagged, whole, fields, length_text, read); !r) {
    return std::unexpected(r.error());
  }
  return record;
}

// ---- schedules --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kScheduleKinds{"at", "every", "cron"};
constexpr std::array<Field, 1> kAtFields{{{"at", true, true}}};
constexpr std::array<Field, 1> kEveryFields{{{"every_secs", true, true}}};
// An object may leave out tz, but the array form must still hold an element for it, which may be
// null.
constexpr std::array<Field, 2> kCronFields{{{"expr", true, true}, {"tz", false, true}}};

// ---- actions ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kActionKinds{"system_event",     "agent_turn",
                                                       "workflow_run",     "vesk_run",
                                                       "workspace_action", "learning_aggregate"};
constexpr std::array<Field, 1> kSystemEventFields{{{"text", true, true}}};
// The two optional fields still need a place in the array form, for example ["agent_turn", "hi",
// null, null].
constexpr std::array<Field, 3> kAgentTurnFields{
    {{"message", true, true}, {"model_override", false, true}, {"timeout_secs", false, true}}};
constexpr std::array<Field, 3> kWorkflowRunFields{
    {{"workflow_id", true, true}, {"input", false, true}, {"timeout_secs", false, true}}};
// An array may stop after program_path, so ["vesk_run", "p"] is complete. Leaving out a middle
// field while giving a later one needs the object form.
constexpr std::array<Field, 6> kVeskRunFields{{{"program_path", true, true},
                                               {"cwd", false, false},
                                               {"vesk_binary", false, false},
                                               {"timeout_secs", false, false},
                                               {"json_output", false, false},
                                               {"frame", false, false}}};
constexpr std::array<Field, 5> kWorkspaceActionFields{{{"action_name", true, true},
                                                       {"args", false, false},
                                                       {"env", false, false},
                                                       {"mode", false, false},
                                                       {"timeout_secs", false, false}}};
// With its one field optional in both forms, the tag alone is enough: {"kind":
// "learning_aggregate"} or ["learning_aggregate"].
constexpr std::array<Field, 1> kLearningAggregateFields{{{"all_agents", false, false}}};

// ---- deliveries -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kDeliveryKinds{"none", "channel", "last_channel",
                                                         "webhook"};
constexpr std::array<Field, 2> kChannelFields{{{"channel", true, true}, {"to", true, true}}};
constexpr std::array<Field, 1> kWebhookFields{{{"url", true, true}}};

// An empty optional becomes null, so the writers keep the key in the output instead of dropping
// it.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// ---- the instant ------------------------------------------------------------------------------

class InstantParser {
 public:
  // Keeps a view and not a copy, so the text must outlive the parser. The position moves forward
  // during parse(), so one parser serves one text.
  explicit InstantParser(std::string_view text) : text_(text) {}

  // Checks the shape of the whole text first and the ranges last. "2024-13-01" is therefore too
  // short, while "2024-13-01T00:00:00Z" has the right shape and is out of range.
  std::expected<base::TimePoint, InstantError> parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    if (auto e = digits(4, year)) return std::unexpected(*e);
    if (auto e = literal('-')) return std::unexpected(*e);
    if (auto e = digits(2, month)) return std::unexpected(*e);
    if (auto e = literal('-')) return std::unexpected(*e);
    if (auto e = digits(2, day)) return std::unexpected(*e);
    // Must come before the character is read below, as a bare date ends exactly here.
    if (at_end()) return std::unexpected(too_short());
    if (char c = text_[pos_]; c == 'T' || c == 't' || c == ' ') {
      ++pos_;
    } else {
      return std::unexpected(invalid());
    }
    if (auto e = digits(2, hour)) return std::unexpected(*e);
    if (auto e = literal(':')) return std::unexpected(*e);
    if (auto e = digits(2, minute)) return std::unexpected(*e);
    if (auto e = literal(':')) return std::unexpected(*e);
    if (auto e = digits(2, second)) return std::unexpected(*e);
    // The fraction is optional, but a dot must be followed by at least one digit.
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (at_end()) return std::unexpected(too_short());
      if (!is_digit(text_[pos_])) return std::unexpected(invalid());
      // The first digit is worth a tenth of a second. For ".25" this adds 2 * 100'000'000 and 5 *
      // 10'000'000, which makes 250'000'000 nanoseconds.
      std::int64_t scale = 100'000'000;
      while (!at_end() && is_digit(text_[pos_])) {
        nanos += (text_[pos_] - '0') * scale;  // digits past nanoseconds add nothing
        scale /= 10;
        ++pos_;
      }
    }
    while (!at_end() && text_[pos_] == ' ') ++pos_;
    // Spaces before the offset have been skipped by now, so "03:04:05 +02:00" is accepted. The
    // offset itself is mandatory.
    auto offset = read_offset();
    if (!offset) return std::unexpected(offset.error());
    while (!at_end() && is_space(text_[pos_])) ++pos_;
    // Trailing whitespace is tolerated; anything else after the offset is an error.
    if (!at_end()) return std::unexpected(trailing());

    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects days that the month does not have, such as 30 February. Second 60 is refused
    // too, so a leap second cannot be given.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
      return std::unexpected(out_of_range());
    }
    // The offset counts seconds east of UTC and is subtracted: 1970-01-01T02:00:00+02:00 gives
    // 7200 - 7200 = 0. The cast makes the day product a 64-bit one.
    std::int64_t seconds =
        static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + hour * 3600 +
        minute * 60 + second - *offset;
    // The sum below is formed in nanoseconds, which must fit in 64 bits. The limit is
    // 9'223'372'035 seconds, with the last 1 leaving room for the fraction, so dates beyond the
    // year 2262 are out of range.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (seconds > kLimit || seconds < -kLimit) return std::unexpected(out_of_range());
    return base::TimePoint(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
  }

 private:
  static InstantError too_short() { return InstantError::of(InstantErrorKind::TooShort); }
  static InstantError invalid() { return InstantError::of(InstantErrorKind::InvalidCharacter); }
  static InstantError trailing() { return InstantError::of(InstantErrorKind::TrailingInput); }
  static InstantError out_of_range() { return InstantError::of(InstantErrorKind::OutOfRange); }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }
  bool at_end() const { return pos_ >= text_.size(); }

  // Reads exactly count digits, without a sign. An empty result means success, so callers return
  // when there is a value. Running out of text and meeting a wrong character are kept apart as two
  // kinds of error.
  std::optional<InstantError> digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return too_short();
      if (!is_digit(text_[pos_])) return invalid();
      out = out * 10 + (text_[pos_++] - '0');
    }
    return {};
  }

  // Steps over the character only when it matches, so the position still marks the mismatch after
  // an error.
  std::optional<InstantError> literal(char expected) {
    if (at_end()) return too_short();
    if (text_[pos_] != expected) return invalid();
    ++pos_;
    return {};
  }

  // Seconds east of UTC.
  std::expected<std::int64_t, InstantError> read_offset() {
    // A text without an offset fails as too short; it is not taken as UTC or local time.
    if (at_end()) return std::unexpected(too_short());
    char c = text_[pos_];
    if (c == 'Z' || c == 'z') {
      ++pos_;
      return 0;
    }
    // The word UTC is accepted in any mix of cases. The length test comes first because the next
    // two characters are indexed directly.
    if (c == 'U' || c == 'u') {
      std::string_view rest = text_.substr(pos_);
      if (rest.size() < 3) return std::unexpected(too_short());
      auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
      if (lower(rest[1]) != 't' || lower(rest[2]) != 'c') return std::unexpected(invalid());
      pos_ += 3;
      return 0;
    }
    if (c != '+' && c != '-') return std::unexpected(invalid());
    ++pos_;
    int hours = 0, minutes = 0;
    if (auto e = digits(2, hours)) return std::unexpected(*e);
    // The colon is optional, so "+05:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19800 seconds.
    if (!at_end() && text_[pos_] == ':') ++pos_;
    if (auto e = digits(2, minutes)) return std::unexpected(*e);
    if (hours > 23 || minutes > 59) return std::unexpected(out_of_range());
    std::int64_t offset = hours * 3600 + minutes * 60;
    return c == '-' ? -offset : offset;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Writes the shortest of four fraction lengths that loses nothing. 250'000'000 ns needs
// milliseconds, 1'500'000 ns needs microseconds, 1'500 ns needs nanoseconds, and a whole second
// gets no fraction.
std::string write_cron_instant(base::TimePoint at) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() %
               1'000'000'000;
  // The remainder is negative for times before 1970; -250'000'000 becomes 750'000'000, the
  // fraction counted from the second below.
  if (nanos < 0) nanos += 1'000'000'000;
  base::SecondsFraction fraction = nanos == 0               ? base::SecondsFraction::none
                                   : nanos % 1'000'000 == 0 ? base::SecondsFraction::millis
                                   : nanos % 1'000 == 0     ? base::SecondsFraction::micros
                                                            : base::SecondsFraction::nanos;
  return base::format_rfc3339(at, fraction);
}

std::string write_cron_instant_with_offset(base::TimePoint at) {
  std::string text = write_cron_instant(at);
  // Swaps a final Z for the numeric form of the same offset and leaves text with another ending as
  // it is.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

InstantError InstantError::of(InstantErrorKind kind) {
  switch (kind) {
    case InstantErrorKind::TooShort:
      return {kind, "premature end of input"};
    case InstantErrorKind::InvalidCharacter:
      return {kind, "input contains invalid characters"};
    case InstantErrorKind::TrailingInput:
      return {kind, "trailing input"};
    case InstantErrorKind::OutOfRange:
      return {kind, "input is out of range"};
  }
  // Reached when the kind is a number outside the listed enumerators, so that a message is still
  // returned.
  return {kind, "input contains invalid characters"};
}

std::expected<base::TimePoint, InstantError> parse_cron_instant(std::string_view text) {
  return InstantParser(text).parse();
}

// Reads the tag first and then the fields of the variant it names. The case numbers are positions
// in kScheduleKinds, so reordering that list means reordering the cases.
std::expected<CronSchedule, ReadError> read_cron_schedule(const Value& value) {
  auto tagged = read_tag(value, "CronSchedule", kScheduleKinds);
  if (!tagged) return std::unexpected(tagged.error());
  switch (tagged->variant) {
    case 0: {
      CronSchedule::At at_record;
      // The index is ignored because kAtFields has one entry, so the reader can be called for that
      // field alone.
      FieldReader read = [&](std::size_t, const Value& v) { return into_instant(at_record.at, v); };
      if (auto r = read_fields(*tagged, value, kAtFields,
                               "struct variant CronSchedule::At with 1 element", read);
          !r) {
        return std::unexpected(r.error());
      }
      return CronSchedule{at_record};
    }
    case 1: {
      auto r = read_variant<CronSchedule::Every>(
          *tagged, value, kEveryFields, "struct variant CronSchedule::Every with 1 element",
          &CronSchedule::Every::every_secs);
      if (!r) return std::unexpected(r.error());
      return CronSchedule{*r};
    }
    // Stands for "cron": read_tag returns 0, 1 or 2 with this name list, and the first two are
    // handled above.
    default: {
      auto r = read_variant<CronSchedule::Cron>(*tagged, value, kCronFields,
                                                "struct variant CronSchedule::Cron with 2 elements",
                                                &CronSchedule::Cron::expr, &CronSchedule::Cron::tz);
      if (!r) return std::unexpected(r.error());
      return CronSchedule{*r};
    }
  }
}

std::expected<CronAction, ReadError> read_cron_action(const Value& value) {
  using A = CronAction;
  auto tagged = read_tag(value, "CronAction", kActionKinds);
  if (!tagged) return std::unexpected(tagged.error());
  // Lifts the result for one variant into a result for the whole action and passes errors through.
  // Being generic, it serves each of the differently typed calls below.
  auto wrap = [](auto r) -> std::expected<CronAction, ReadError> {
    if (!r) return std::unexpected(r.error());
    return CronAction{std::move(*r)};
  };
  switch (tagged->variant) {
    case 0:
      return wrap(read_variant<A::SystemEvent>(
          *tagged, value, kSystemEventFields,
          "struct variant CronAction::SystemEvent with 1 element", &A::SystemEvent::text));
    case 1:
      return wrap(read_variant<A::AgentTurn>(
          *tagged, value, kAgentTurnFields, "struct variant CronAction::AgentTurn with 3 elements",
          &A::AgentTurn::message, &A::AgentTurn::model_override, &A::AgentTurn::timeout_secs));
    case 2:
      return wrap(read_variant<A::WorkflowRun>(
          *tagged, value, kWorkflowRunFields,
          "struct variant CronAction::WorkflowRun with 3 elements", &A::WorkflowRun::workflow_id,
          &A::WorkflowRun::input, &A::WorkflowRun::timeout_secs));
    case 3:
      return wrap(read_variant<A::VeskRun>(
          *tagged, value, kVeskRunFields, "struct variant CronAction::VeskRun with 6 elements",
          &A::VeskRun::program_path, &A::VeskRun::cwd, &A::VeskRun::vesk_binary,
          &A::VeskRun::timeout_secs, &A::VeskRun::json_output, &A::VeskRun::frame));
    case 4:
      return wrap(read_variant<A::WorkspaceAction>(
          *tagged, value, kWorkspaceActionFields,
          "struct variant CronAction::WorkspaceAction with 5 elements",
          &A::WorkspaceAction::action_name, &A::WorkspaceAction::args, &A::WorkspaceAction::env,
          &A::WorkspaceAction::mode, &A::WorkspaceAction::timeout_secs));
    // Position 5, "learning_aggregate". A name added to kActionKinds needs a case of its own, or
    // it would be read as this variant.
    default:
      return wrap(read_variant<A::LearningAggregate>(
          *tagged, value, kLearningAggregateFields,
          "struct variant CronAction::LearningAggregate with 1 element",
          &A::LearningAggregate::all_agents));
  }
}

std::expected<CronDelivery, ReadError> read_cron_delivery(const Value& value) {
  using D = CronDelivery;
  auto tagged = read_tag(value, "CronDelivery", kDeliveryKinds);
  if (!tagged) return std::unexpected(tagged.error());
  auto wrap = [](auto r) -> std::expected<CronDelivery, ReadError> {
    if (!r) return std::unexpected(r.error());
    return CronDelivery{std::move(*r)};
  };
  switch (tagged->variant) {
    case 0:
      // There are no fields to read. An object may carry other keys, which are skipped, but an
      // array must hold the tag and nothing more.
      return wrap(read_variant<D::None>(*tagged, value, {}, ""));
    case 1:
      return wrap(read_variant<D::Channel>(*tagged, value, kChannelFields,
                                           "struct variant CronDelivery::Channel with 2 elements",
                                           &D::Channel::channel, &D::Channel::to));
    case 2:
      return wrap(read_variant<D::LastChannel>(*tagged, value, {}, ""));
    default:
      return wrap(read_variant<D::Webhook>(*tagged, value, kWebhookFields,
                                           "struct variant CronDelivery::Webhook with 1 element",
                                           &D::Webhook::url));
  }
}

// The converted value is a temporary that lives until the call returns, which covers the pointers
// and spans that the reader keeps into it.
std::expected<CronSchedule, ReadError> read_cron_schedule(const nlohmann::json& value) {
  return read_cron_schedule(from_json(value));
}
std::expected<CronAction, ReadError> read_cron_action(const nlohmann::json& value) {
  return read_cron_action(from_json(value));
}
std::expected<CronDelivery, ReadError> read_cron_delivery(const nlohmann::json& value) {
  return read_cron_delivery(from_json(value));
}

// Writes the object form, with "kind" first because ordered_json keeps the order of insertion. The
// reader above accepts this output.
nlohmann::ordered_json write_cron_schedule(const CronSchedule& schedule) {
  Json out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CronSchedule::At>) {
          out["kind"] = "at";
          out["at"] = write_cron_instant(s.at);
        } else if constexpr (std::is_same_v<S, CronSchedule::Every>) {
          out["kind"] = "every";
          out["every_secs"] = s.every_secs;
        } else {
          out["kind"] = "cron";
          out["expr"] = s.expr;
          // Written as null when no zone is set, which the reader turns back into an empty
          // optional.
          out["tz"] = optional_json(s.tz);
        }
      },
      schedule.value);
  return out;
}

nlohmann::ordered_json write_cron_action(const CronAction& action) {
  using A = CronAction;
  Json out;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::SystemEvent>) {
          out["kind"] = "system_event";
          out["text"] = a.text;
        } else if constexpr (std::is_same_v<T, A::AgentTurn>) {
          out["kind"] = "agent_turn";
          out["message"] = a.message;
          out["model_override"] = optional_json(a.model_override);
          out["timeout_secs"] = optional_json(a.timeout_secs);
        } else if constexpr (std::is_same_v<T, A::WorkflowRun>) {
          out["kind"] = "workflow_run";
          out["workflow_id"] = a.workflow_id;
          out["input"] = optional_json(a.input);
          out["timeout_secs"] = optional_json(a.timeout_secs);
        } else if constexpr (std::is_same_v<T, A::VeskRun>) {
          out["kind"] = "vesk_run";
          out["program_path"] = a.program_path;
          out["cwd"] = optional_json(a.cwd);
          out["vesk_binary"] = optional_json(a.vesk_binary);
          out["timeout_secs"] = optional_json(a.timeout_secs);
          out["json_output"] = a.json_output;
          // Goes through the document value to turn the stored JSON into the ordered kind used for
          // the output.
          out["frame"] = a.frame ? to_ordered_json(from_json(*a.frame)) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, A::WorkspaceAction>) {
          out["kind"] = "workspace_action";
          out["action_name"] = a.action_name;
          out["args"] = a.args;
          // Made an object before the loop so that an empty environment is written as {} and not
          // left out.
          out["env"] = Json::object();
          for (const auto& [key, text] : a.env) out["env"][key] = text;
          out["mode"] = optional_json(a.mode);
          out["timeout_secs"] = optional_json(a.timeout_secs);
        } else {
          // Belongs to the last alternative by elimination; a new action type needs a branch
          // above, since it would otherwise be handled here.
          out["kind"] = "learning_aggregate";
          out["all_agents"] = a.all_agents;
        }
      },
      action.value);
  return out;
}

// The tag strings are spelled out here a second time, so a change in kDeliveryKinds must be
// repeated below for written deliveries to stay readable.
nlohmann::ordered_json write_cron_delivery(const CronDelivery& delivery) {
  using D = CronDelivery;
  Json out;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, D::None>) {
          out["kind"] = "none";
        } else if constexpr (std::is_same_v<T, D::Channel>) {
          out["kind"] = "channel";
          out["channel"] = d.channel;
          out["to"] = d.to;
        } else if constexpr (std::is_same_v<T, D::LastChannel>) {
          // Has no fields, so the tag is the whole record.
          out["kind"] = "last_channel";
        } else {
          out["kind"] = "webhook";
          out["url"] = d.url;
        }
      },
      delivery.value);
  return out;
}

}  // namespace velmiros::types
