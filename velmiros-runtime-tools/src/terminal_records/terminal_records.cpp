// The operator terminal's records as JSON: the writers and the one reading scheme all five
// records share (object by key or array by position, typed fields, first missing field named).
#include "velmiros/runtime/terminal_records/terminal_records.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"

namespace velmiros::runtime::operator_terminal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The values of one record read from an object or an array, one slot per field in order.
class Fields {
 public:
  // Nothing is copied out of the JSON here: each slot points at an element inside value, so value
  // must outlive the returned Fields. Object keys that match no name are skipped, and a name with
  // no key leaves its slot null, for the typed readers to report or accept. An array fills the
  // slots by position, so the order of names is part of the accepted format.
  static std::expected<Fields, std::string> take(const json& value, std::string record,
                                                 std::vector<std::string_view> names,
                                                 std::size_t required_in_array) {
    Fields fields(std::move(record), std::move(names));
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < fields.names_.size(); ++i) {
          if (fields.names_[i] == it.key()) fields.slots_[i] = &*it;
        }
      }
      // An object is accepted whatever it lacks; an absent field shows only when its reader looks
      // at the null slot. Callers read in slot order, which is why the first missing field is the
      // one named.
      return fields;
    }
    if (value.is_array()) {
      const std::size_t n = value.size();
      // Extra array elements have no name to belong to and are refused, while extra object keys
      // are ignored. This check also keeps the fill loop below within slots_.
      if (n > fields.names_.size()) {
        return std::unexpected("invalid length " + std::to_string(n) +
                               ", expected fewer elements in array");
      }
      // Only trailing fields can be left out of an array. The session record has 12 names and
      // needs 10, so arrays of 10 or 11 elements pass and leave the last slots null, while 9
      // elements fail with a message that gives the full 12.
      if (n < required_in_array) {
        return std::unexpected("invalid length " + std::to_string(n) + ", expected " +
                               fields.record_ + " with " + std::to_string(fields.names_.size()) +
                               " elements");
      }
      for (std::size_t i = 0; i < n; ++i) fields.slots_[i] = &value[i];
      return fields;
    }
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected " +
                           fields.record_);
  }

  // Null means the field was absent. A field present as JSON null gives a valid pointer to a null
  // value, and the two cases differ for the required readers.
  const json* at(std::size_t i) const { return slots_[i]; }

  std::string missing(std::size_t i) const {
    return "missing field `" + std::string(names_[i]) + "` in " + record_;
  }
  // Reads the type through the slot, so the slot must be known to be filled. Every reader below
  // tests for null before it calls this.
  std::string wrong(std::size_t i, std::string_view expected) const {
    return "invalid type for `" + std::string(names_[i]) +
           "`: " + std::string(slots_[i]->type_name()) + ", expected " + std::string(expected);
  }

  std::expected<std::string, std::string> text(std::size_t i) const {
    if (!slots_[i]) return std::unexpected(missing(i));
    if (!slots_[i]->is_string()) return std::unexpected(wrong(i, "a string"));
    return slots_[i]->get<std::string>();
  }
  // Absent and JSON null both give an empty optional, but a present value of another type is still
  // an error and is not dropped.
  std::expected<std::optional<std::string>, std::string> optional_text(std::size_t i) const {
    if (!slots_[i] || slots_[i]->is_null()) return std::optional<std::string>();
    if (!slots_[i]->is_string()) return std::unexpected(wrong(i, "a string"));
    return std::optional<std::string>(slots_[i]->get<std::string>());
  }
  std::expected<bool, std::string> flag(std::size_t i) const {
    if (!slots_[i]) return std::unexpected(missing(i));
    if (!slots_[i]->is_boolean()) return std::unexpected(wrong(i, "a boolean"));
    return slots_[i]->get<bool>();
  }
  // The caller passes the largest value its target can hold, so one reader serves 16-bit and
  // 64-bit fields. With a max of 65535, the number 70000 is out of range, while -1 and 3.0 are
  // reported as the wrong type.
  std::expected<std::uint64_t, std::string> u64(std::size_t i, std::uint64_t max) const {
    if (!slots_[i]) return std::unexpected(missing(i));
    const json& n = *slots_[i];
    // is_number_integer holds for signed and unsigned storage alike, and a number built in code
    // may be signed yet not negative. Such a value is accepted, and only one below zero is turned
    // away before the unsigned conversion below could wrap it.
    if (!n.is_number_integer() || (!n.is_number_unsigned() && n.get<std::int64_t>() < 0)) {
      return std::unexpected(wrong(i, "an unsigned integer"));
    }
    auto v = slots_[i]->get<std::uint64_t>();
    if (v > max) {
      return std::unexpected("invalid value for `" + std::string(names_[i]) +
                             "`: " + std::to_string(v) + " is out of range");
    }
    return v;
  }
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::size_t i) const {
    if (!slots_[i] || slots_[i]->is_null()) return std::optional<std::uint64_t>();
    // Absent and null are dealt with above, so u64 cannot report a missing field here; the full
    // 64-bit range leaves it just the type to check.
    auto v = u64(i, std::numeric_limits<std::uint64_t>::max());
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint64_t>(*v);
  }
  std::expected<std::optional<std::int32_t>, std::string> optional_i32(std::size_t i) const {
    if (!slots_[i] || slots_[i]->is_null()) return std::optional<std::int32_t>();
    const json& v = *slots_[i];
    if (!v.is_number_integer()) return std::unexpected(wrong(i, "an i32"));
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so the upper bound is tested in
      // 64 bits before narrowing: 2147483647 passes and 2147483648 is refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected("invalid value for `" + std::string(names_[i]) + "`: out of range");
      }
      return std::optional<std::int32_t>(static_cast<std::int32_t>(u));
    }
    auto s = v.get<std::int64_t>();
    if (s < std::numeric_limits<std::int32_t>::min()) {
      return std::unexpected("invalid value for `" + std::string(names_[i]) + "`: out of range");
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(s));
  }
  // All or nothing: one item that is not a string fails the whole field. An empty array gives an
  // empty list, but a missing or null field is an error.
  std::expected<std::vector<std::string>, std::string> texts(std::size_t i) const {
    if (!slots_[i]) return std::unexpected(missing(i));
    if (!slots_[i]->is_array()) return std::unexpected(wrong(i, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *slots_[i]) {
      if (!item.is_string()) return std::unexpected(wrong(i, "a sequence of strings"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  // slots_ is sized from the member names_, which works because names_ is declared before slots_
  // and members are initialised in declaration order. Keep that order if fields are added.
  Fields(std::string record, std::vector<std::string_view> names)
      : record_(std::move(record)), names_(std::move(names)), slots_(names_.size(), nullptr) {}

  std::string record_;
  // Views only, so the names must outlive this object; the callers in this file pass string
  // literals.
  std::vector<std::string_view> names_;
  // Always as long as names_, with null for a field that was not given. The pointers are borrowed
  // from the JSON value handed to take.
  std::vector<const json*> slots_;
};

// A reading failure of a field's text, or a nested record's error as it came.
TerminalError reading_error(std::string message) {
  return TerminalError::invalid_input(std::move(message));
}
// This overload lets the read macro take the result of a nested reader such as read_classification
// as well as that of a Fields reader. The nested error passes through unchanged instead of being
// wrapped a second time.
TerminalError reading_error(TerminalError error) {
  return error;
}

// Assigns `target` from a reading result, or leaves the function with its error.
#define VELMIROS_TERMINAL_READ(target, expr)                          \
  do {                                                                \
    auto read_ = (expr);                                              \
    if (!read_) return std::unexpected(reading_error(read_.error())); \
    target = std::move(*read_);                                       \
  } while (0)

// Shared by two JSON types. With ordered_json the order of the assignments is the order of the
// keys in the archive text, while plain json sorts its keys, so moving a line changes the archive
// only.
template <class Json>
Json session_json(const OperatorTerminalSessionInfo& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["agent_id"] = s.agent_id;
  out["cwd"] = s.cwd;
  out["mode"] = s.mode;
  out["shell"] = s.shell;
  out["alive"] = s.alive;
  out["created_at_unix_ms"] = s.created_at_unix_ms;
  out["cols"] = s.cols;
  out["rows"] = s.rows;
  out["vesk_on_path"] = s.vesk_on_path;
  out["archived"] = s.archived;
  // An unset time is left out rather than written as null; read_session_info takes both as empty.
  if (s.archived_at_unix_ms) out["archived_at_unix_ms"] = *s.archived_at_unix_ms;
  return out;
}

// The assignment order is the key order in event_text. Risk, duration, exit code and execution
// error appear only when set, and read_event reads an absent key back as an empty optional, so the
// round trip keeps the difference between unset and zero.
template <class Json>
Json event_json(const TerminalCommandEvent& e) {
  Json out = Json::object();
  out["action"] = e.action;
  out["proposal_id"] = e.proposal_id;
  out["session_id"] = e.session_id;
  out["agent_id"] = e.agent_id;
  out["command"] = e.command;
  out["cwd"] = e.cwd;
  out["status"] = e.status;
  if (e.risk) out["risk"] = *e.risk;
  if (e.duration_ms) out["duration_ms"] = *e.duration_ms;
  if (e.exit_code) out["exit_code"] = *e.exit_code;
  out["stdout_tail"] = e.stdout_tail;
  out["recorded_at_unix_ms"] = e.recorded_at_unix_ms;
  if (e.execution_error) out["execution_error"] = *e.execution_error;
  return out;
}

constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Identity, command, status and risk come from the proposal, the outcome from the step. The
// proposal is copied as it stands at the call, so its status must be up to date before this runs.
TerminalCommandEvent new_terminal_command_event(std::string action,
                                                const AgentCommandProposal& proposal,
                                                CommandEventStep step) {
  TerminalCommandEvent event;
  event.action = std::move(action);
  event.proposal_id = proposal.id;
  event.session_id = proposal.session_id;
  event.agent_id = proposal.agent_id;
  event.command = proposal.command;
  event.status = proposal.status;
  event.risk = proposal.classification.risk;
  event.duration_ms = step.duration_ms;
  event.exit_code = step.exit_code;
  // Without a snapshot, cwd and stdout_tail keep the values a new event starts with; the writer
  // still puts both keys out.
  if (step.snapshot) {
    event.cwd = step.snapshot->cwd;
    event.stdout_tail = step.snapshot->tail_lines;
  }
  event.recorded_at_unix_ms = unix_millis_now();
  event.execution_error = std::move(step.execution_error);
  return event;
}

json to_json(const OperatorTerminalSessionInfo& info) {
  return session_json<json>(info);
}

json to_json(const CommandClassification& c) {
  return {{"risk", c.risk}, {"category", c.category}, {"notes", c.notes}};
}

json to_json(const AgentCommandProposal& p) {
  // The list becomes an object because every inner pair starts with a string. Both arms of the
  // rationale choice are json so that they share one type, and an unset rationale is written as an
  // explicit null, unlike the optional event fields, which are left out.
  return {{"id", p.id},
          {"session_id", p.session_id},
          {"agent_id", p.agent_id},
          {"command", p.command},
          {"rationale", p.rationale ? json(*p.rationale) : json(nullptr)},
          {"classification", to_json(p.classification)},
          {"status", p.status},
          {"created_at_unix_ms", p.created_at_unix_ms}};
}

json to_json(const TerminalCommandEvent& event) {
  return event_json<json>(event);
}

json to_json(const TerminalSnapshot& s) {
  return {{"session_id", s.session_id},
          {"agent_id", s.agent_id},
          {"mode", s.mode},
          {"cwd", s.cwd},
          {"shell", s.shell},
          {"alive", s.alive},
          {"tail_lines", s.tail_lines},
          {"tail_redacted", s.tail_redacted}};
}

std::string archive_file_text(const OperatorTerminalArchiveFile& file) {
  ordered_json out = ordered_json::object();
  out["session"] = session_json<ordered_json>(file.session);
  out["tail_lines"] = file.tail_lines;
  out["archived_at_unix_ms"] = file.archived_at_unix_ms;
  // The default handler throws on bytes that are not valid UTF-8, which terminal output can
  // contain. With replace they become the replacement character, so the file is still written,
  // though such bytes do not survive a round trip.
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string event_text(const TerminalCommandEvent& event) {
  // An indent of -1 gives compact output, and line breaks inside strings are escaped, so one event
  // is one line of text.
  return event_json<ordered_json>(event).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The numbers passed to the readers are positions in the name list below, so a field added or
// moved there means renumbering the reads. The last two names may be missing from an array, hence
// 10.
TerminalResult<OperatorTerminalSessionInfo> read_session_info(const json& value) {
  auto taken =
      Fields::take(value, "struct OperatorTerminalSessionInfo",
                   {"id", "agent_id", "cwd", "mode", "shell", "alive", "created_at_unix_ms", "cols",
                    "rows", "vesk_on_path", "archived", "archived_at_unix_ms"},
                   10);
  if (!taken) return std::unexpected(reading_error(taken.error()));
  const Fields& f = *taken;
  OperatorTerminalSessionInfo s;
  VELMIROS_TERMINAL_READ(s.id, f.text(0));
  VELMIROS_TERMINAL_READ(s.agent_id, f.text(1));
  VELMIROS_TERMINAL_READ(s.cwd, f.text(2));
  VELMIROS_TERMINAL_READ(s.mode, f.text(3));
  VELMIROS_TERMINAL_READ(s.shell, f.text(4));
  VELMIROS_TERMINAL_READ(s.alive, f.flag(5));
  VELMIROS_TERMINAL_READ(s.created_at_unix_ms, f.u64(6, kU64Max));
  std::uint64_t cols = 0, rows = 0;
  // Read into 64 bits first and bounded by kU16Max, so the casts below lose nothing: 65535 is kept
  // and 65536 is an error.
  VELMIROS_TERMINAL_READ(cols, f.u64(7, kU16Max));
  VELMIROS_TERMINAL_READ(rows, f.u64(8, kU16Max));
  s.cols = static_cast<std::uint16_t>(cols);
  s.rows = static_cast<std::uint16_t>(rows);
  VELMIROS_TERMINAL_READ(s.vesk_on_path, f.flag(9));
  // An absent flag leaves the default of the record in place. A flag present as null does not: it
  // reaches the reader and fails as not a boolean.
  if (f.at(10)) {
    VELMIROS_TERMINAL_READ(s.archived, f.flag(10));
  }
  VELMIROS_TERMINAL_READ(s.archived_at_unix_ms, f.optional_u64(11));
  return s;
}

TerminalResult<CommandClassification> read_classification(const json& value) {
  auto taken =
      Fields::take(value, "struct CommandClassification", {"risk", "category", "notes"}, 3);
  if (!taken) return std::unexpected(reading_error(taken.error()));
  CommandClassification c;
  VELMIROS_TERMINAL_READ(c.risk, taken->text(0));
  VELMIROS_TERMINAL_READ(c.category, taken->text(1));
  VELMIROS_TERMINAL_READ(c.notes, taken->text(2));
  return c;
}

// The array form needs all eight positions, so an empty rationale must be held by a null at index
// 4. In an object the key may simply be left out.
TerminalResult<AgentCommandProposal> read_proposal(const json& value) {
  auto taken = Fields::take(value, "struct AgentCommandProposal",
                            {"id", "session_id", "agent_id", "command", "rationale",
                             "classification", "status", "created_at_unix_ms"},
                            8);
  if (!taken) return std::unexpected(reading_error(taken.error()));
  const Fields& f = *taken;
  AgentCommandProposal p;
  VELMIROS_TERMINAL_READ(p.id, f.text(0));
  VELMIROS_TERMINAL_READ(p.session_id, f.text(1));
  VELMIROS_TERMINAL_READ(p.agent_id, f.text(2));
  VELMIROS_TERMINAL_READ(p.command, f.text(3));
  VELMIROS_TERMINAL_READ(p.rationale, f.optional_text(4));
  // The nested reader takes a reference, so the slot must be tested before it is dereferenced. The
  // text readers make the same test themselves.
  if (!f.at(5)) return std::unexpected(reading_error(f.missing(5)));
  VELMIROS_TERMINAL_READ(p.classification, read_classification(*f.at(5)));
  VELMIROS_TERMINAL_READ(p.status, f.text(6));
  VELMIROS_TERMINAL_READ(p.created_at_unix_ms, f.u64(7, kU64Max));
  return p;
}

// An array must have all 13 elements, with null standing for an unset optional one. An object may
// omit risk, duration_ms, exit_code and execution_error, as the writer does.
TerminalResult<TerminalCommandEvent> read_event(const json& value) {
  auto taken = Fields::take(
      value, "struct TerminalCommandEvent",
      {"action", "proposal_id", "session_id", "agent_id", "command", "cwd", "status", "risk",
       "duration_ms", "exit_code", "stdout_tail", "recorded_at_unix_ms", "execution_error"},
      13);
  if (!taken) return std::unexpected(reading_error(taken.error()));
  const Fields& f = *taken;
  TerminalCommandEvent e;
  VELMIROS_TERMINAL_READ(e.action, f.text(0));
  VELMIROS_TERMINAL_READ(e.proposal_id, f.text(1));
  VELMIROS_TERMINAL_READ(e.session_id, f.text(2));
  VELMIROS_TERMINAL_READ(e.agent_id, f.text(3));
  VELMIROS_TERMINAL_READ(e.command, f.text(4));
  VELMIROS_TERMINAL_READ(e.cwd, f.text(5));
  VELMIROS_TERMINAL_READ(e.status, f.text(6));
  VELMIROS_TERMINAL_READ(e.risk, f.optional_text(7));
  VELMIROS_TERMINAL_READ(e.duration_ms, f.optional_u64(8));
  // Signed, unlike the other numbers of the record, so a negative exit code such as -1 is read
  // back.
  VELMIROS_TERMINAL_READ(e.exit_code, f.optional_i32(9));
  VELMIROS_TERMINAL_READ(e.stdout_tail, f.texts(10));
  VELMIROS_TERMINAL_READ(e.recorded_at_unix_ms, f.u64(11, kU64Max));
  VELMIROS_TERMINAL_READ(e.execution_error, f.optional_text(12));
  return e;
}

TerminalResult<OperatorTerminalArchiveFile> read_archive_file_text(std::string_view text) {
  auto parsed = base::parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(reading_error(parsed.error().text()));
  // The slots point into parsed, which therefore has to stay alive and unchanged until the last
  // read below.
  auto taken = Fields::take(*parsed, "struct OperatorTerminalArchiveFile",
                            {"session", "tail_lines", "archived_at_unix_ms"}, 3);
  if (!taken) return std::unexpected(reading_error(taken.error()));
  const Fields& f = *taken;
  OperatorTerminalArchiveFile file;
  if (!f.at(0)) return std::unexpected(reading_error(f.missing(0)));
  // The session follows the same scheme on its own, so it may be an object or an array whichever
  // form the outer record has.
  VELMIROS_TERMINAL_READ(file.session, read_session_info(*f.at(0)));
  VELMIROS_TERMINAL_READ(file.tail_lines, f.texts(1));
  VELMIROS_TERMINAL_READ(file.archived_at_unix_ms, f.u64(2, kU64Max));
  return file;
}

TerminalResult<TerminalCommandEvent> read_event_text(std::string_view text) {
  auto parsed = base::parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(reading_error(parsed.error().text()));
  // Only the parsing is done here; field rules and errors are those of read_event, which copies
  // its strings out before parsed goes away.
  return read_event(*parsed);
}

}  // namespace velmiros::runtime::operator_terminal
