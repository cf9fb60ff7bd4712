// Structured logging: each event has a level, a target named after the component (such as
// `velmiros_kernel::kernel`), a message and named fields. Lines go to standard output, each in
// one write; which events are written is decided by a level filter read from the environment once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmiros::base {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

// A level's word (trace, debug, info, warn, error), and the level of a word in any letter case.
std::string_view log_level_word(LogLevel level);
std::optional<LogLevel> log_level_of_word(std::string_view word);

// The environment variable holding the level filter, for example "info,velmiros_kernel=debug".
inline constexpr std::string_view kLogFilterVariable = "VELMIROS_LOG";
// Used when the variable is unset, empty or unreadable: info for the system's own targets (every
// one begins with `velmiros`, `vesk` or `marlquin`, as the MCP children's standard error does);
// every other target is off.
inline constexpr std::string_view kDefaultLogFilter = "velmiros=info,vesk=info,marlquin=info";

// A text field's value only pointed at, for a long text the caller keeps over the log call: the
// call copies what it holds on to, and a capture's record holds its own copy
// (`{"tool_names", LogBorrowedText{names}}`).
struct LogBorrowedText {
  std::string_view text;
};

// The string_view is a borrowed text's, set only from a LogBorrowedText.
using LogValue =
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::string_view>;

// A field of an event being logged. Its name is lent, as the names written in the call that
// logs it are (they last until the call returns): the name is not copied for every event.
struct LogField {
  std::string_view key;
  LogValue value;

  template <class T>
  LogField(std::string_view field_key, T&& field_value) : key(field_key) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::same_as<V, bool>) {
      value = field_value;
    } else if constexpr (std::same_as<V, LogBorrowedText>) {
      value = field_value.text;
    } else if constexpr (std::signed_integral<V>) {
      value = static_cast<std::int64_t>(field_value);
    } else if constexpr (std::unsigned_integral<V>) {
      value = static_cast<std::uint64_t>(field_value);
    } else if constexpr (std::floating_point<V>) {
      value = static_cast<double>(field_value);
    } else {
      static_assert(std::is_convertible_v<T, std::string_view>,
                    "a log field value is text, a number or a bool");
      value = std::string(std::string_view(field_value));
    }
  }
};

// A field as a record keeps it after the call that logged it: its name and a lent text are
// copies of their own.
struct LogRecordField {
  std::string key;
  LogValue value;

  explicit LogRecordField(const LogField& field);
  template <class T>
  LogRecordField(std::string_view field_key, T&& field_value)
      : LogRecordField(LogField(field_key, std::forward<T>(field_value))) {}
};

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string target;
  std::string message;
  std::vector<LogRecordField> fields;
};

// A parsed level filter: comma-separated directives, each `level` (the default for every
// target), `target=level` or a bare `target` (everything for that target). A target directive
// applies to every event target that begins with it; the longest matching one wins. Levels are
// trace, debug, info, warn, error and off, in any letter case.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<LogLevel> lowest;  // nullopt: off
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<LogLevel> default_lowest_;
};

struct LogSettings {
  LogFilter filter;
  bool colour = true;
};

// Builds the settings from the values of the filter variable and of NO_COLOR (null when unset).
// Colour is off when NO_COLOR is set to a non-empty UTF-8 value.
LogSettings log_settings_from(const char* filter_value, const char* no_color_value,
                              std::string_view default_filter = kDefaultLogFilter);

// Reads the filter variable and NO_COLOR from the process environment and installs the result.
// Call once at start, before other threads run. Without it the first event reads the
// environment with kDefaultLogFilter.
void init_logging(std::string_view default_filter = kDefaultLogFilter);
void install_log_settings(LogSettings settings);

// True when an event of this level and target would be written or captured.
bool log_enabled(LogLevel level, std::string_view target);

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});
// The same with fields held elsewhere, as for records another process of the program logged.
void log_fields(LogLevel level, std::string_view target, std::string_view message,
                std::span<const LogField> fields);

// The text of one output line, without the line end: time (UTC), level, target, message and
// fields. Control characters in texts are escaped so that one event stays one line.
std::string format_log_line(const LogRecord& record, std::int64_t unix_micros, bool colour);

// A URL as a log line shows it, without what can carry a credential: the user and password
// before the host, every query value and the fragment
// ("https://u:p@host/v1/x?key=abc&alt=sse#f" is "https://host/v1/x?key=[redacted]&alt=[redacted]").
std::string url_for_log(std::string_view url);
// Only the scheme, host and port of a URL, for addresses whose path is itself the secret (the
// webhooks of chat platforms).
std::string url_origin_for_log(std::string_view url);
// The pieces of a query ("a=1&b") each replaced by what `shown` makes of it, joined by "&" again.
std::string query_for_log(std::string_view query,
                          const std::function<std::string(std::string_view piece)>& shown);

// A target bound once, for components that log often.
class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}

  const std::string& target() const { return target_; }
  bool enabled(LogLevel level) const { return log_enabled(level, target_); }

  void trace(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::trace, target_, message, fields);
  }
  void debug(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::debug, target_, message, fields);
  }
  void info(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::info, target_, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::warn, target_, message, fields);
  }
  void error(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::error, target_, message, fields);
  }

 private:
  std::string target_;
};

// While alive, records every event of every level and target, whatever the filter, so that a
// test can assert what was logged. Any number may be alive at once, on any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when an event of this level has a message containing `message_part`.
  bool contains(LogLevel level, std::string_view message_part) const;
  void clear();

 private:
  friend void log_fields(LogLevel, std::string_view, std::string_view, std::span<const LogField>);
  void add(const LogRecord& record);

  struct State;
  std::unique_ptr<State> state_;
};

// While alive, the events the thread that made it logs are held back, unfiltered, instead of
// written: for work done ahead on a thread of its own whose lines belong to a later point of
// the work that waits for it. take() hands them over; write_log_records writes them, on any
// thread, as if they were logged there and then. Must end on the thread that made it.
class HeldLogEvents {
 public:
  HeldLogEvents();
  ~HeldLogEvents();
  HeldLogEvents(const HeldLogEvents&) = delete;
  HeldLogEvents& operator=(const HeldLogEvents&) = delete;

  std::vector<LogRecord> take();

 private:
  friend void log_fields(LogLevel, std::string_view, std::string_view, std::span<const LogField>);
  HeldLogEvents* outer_;
  std::vector<LogRecord> records_;
};

void write_log_records(const std::vector<LogRecord>& records);

}  // namespace velmiros::base
