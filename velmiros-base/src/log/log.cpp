// Structured logging: filter parsing, line formatting, standard output and the log file, and
// the capture used by tests.
#include "velmiros/base/log/log.hpp"

#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velmiros/base/concurrency/background_thread.hpp"
#include "velmiros/base/log/log_activity.hpp"
#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/base/log/log_file_writer.hpp"

#include "velmiros/base/time.hpp"
#include "velmiros/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace velmiros::base {
namespace {

constexpr std::pair<std::string_view, LogLevel> kLevelWords[] = {
    {"trace", LogLevel::trace}, {"debug", LogLevel::debug}, {"info", LogLevel::info},
    {"warn", LogLevel::warn},   {"error", LogLevel::error},
};

// The inner nullopt is the word "off"; the outer nullopt means "not a level word".
std::optional<std::optional<LogLevel>> parse_level(std::string_view word) {
  if (auto level = log_level_of_word(word)) return std::optional<LogLevel>(*level);
  if (text::iequals_ascii(word, "off")) {
    return std::optional<std::optional<LogLevel>>(std::in_place, std::nullopt);
  }
  return std::nullopt;
}

bool is_target_text(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > s.size()) return false;
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

struct Global {
  std::shared_mutex mutex;
  std::optional<LogSettings> settings;
  // Raised once `settings` holds a value (it never goes back to empty), so that the check
  // before every event needs no lock.
  std::atomic<bool> has_settings{false};
  std::vector<LogCapture*> captures;
  std::shared_ptr<RotatingLogFile> file_output;  // the log file, when one was added
  // For log_enabled, which reads them without the lock: a copy of the settings made at each
  // change (kept, as settings change a few times in a program's life, so that a reader never
  // sees one go), and the number of captures.
  std::atomic<const LogSettings*> published{nullptr};
  std::vector<std::unique_ptr<LogSettings>> copies;
  std::atomic<std::size_t> capture_count{0};

  // Called with the lock held alone, after `settings` changed.
  void publish() {
    copies.push_back(std::make_unique<LogSettings>(*settings));
    published.store(copies.back().get(), std::memory_order_release);
  }
};

Global& global() {
  // Never destroyed: threads may still log while static objects are being torn down.
  static Global* instance = new Global;
  return *instance;
}

// The steady clock's count at the last write to standard output (last_log_output).
std::atomic<std::chrono::steady_clock::rep> g_last_output{0};

// A line (with its line break) to standard output in one write, at once. Output that other
// code left in the stdio buffer goes first, through the buffer, so that the order stays.
void write_standard_output(std::string_view line) {
  g_last_output.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
  if (__fpending(stdout) != 0) {
    flockfile(stdout);
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
    return;
  }
  while (!line.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The batch of the calling thread, when one lives on it.
thread_local LogBatch* t_batch = nullptr;
// The events held back on the calling thread, when a hold lives on it.
thread_local HeldLogEvents* t_held = nullptr;

// A batch that holds this much writes itself out before it takes the next line.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Reads the environment on first use when init_logging was not called.
void ensure_settings(Global& g) {
  if (g.has_settings.load(std::memory_order_acquire)) return;
  LogSettings fresh = log_settings_from(std::getenv(std::string(kLogFilterVariable).c_str()),
                                        std::getenv("NO_COLOR"));
  std::unique_lock lock(g.mutex);
  if (!g.settings) {
    g.settings = std::move(fresh);
    g.publish();
  }
  g.has_settings.store(true, std::memory_order_release);
}

void append_escaped(std::string& out, std::string_view text) {
  // Most texts hold no control character: appended whole.
  if (std::ranges::none_of(
          text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    out += text;
    return;
  }
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// What each byte asks of a text value: quotes around the value (a blank, "=", a quote or a
// backslash), a backslash before it inside them (a quote or a backslash), an escape (a control
// character), or nothing.
constexpr std::uint8_t kQuoted = 1, kEscaped = 2, kSlashed = 4;
constexpr auto kValueByteNeeds = [] {
  std::array<std::uint8_t, 256> needs{};
  for (int c = 0; c < 0x20; ++c) needs[c] = kEscaped;
  needs[0x7F] = kEscaped;
  for (unsigned char c : {' ', '='}) needs[c] = kQuoted;
  for (unsigned char c : {'"', '\\'}) needs[c] = kQuoted | kSlashed;
  return needs;
}();

template <class T>
void append_whole(std::string& out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The text of a text value, owned or borrowed; none for the other kinds.
std::optional<std::string_view> text_of(const LogValue& value) {
  if (const auto* owned = std::get_if<std::string>(&value)) return *owned;
  if (const auto* borrowed = std::get_if<std::string_view>(&value)) return *borrowed;
  return std::nullopt;
}

// A text value: whole, escaped, or quoted with each quote and backslash behind a backslash.
void append_text_value(std::string& out, std::string_view text) {
  // One pass writes the value as if quoted, a backslash before each byte that needs one, and
  // tells on its way what the value needs; one with a byte to escape is written again, one that
  // needs no quotes is moved over the opening quote. A turn's tool selection line carries
  // about 2 KB of quoted names, two hundred quotes among them.
  const std::size_t at = out.size();
  std::uint8_t needs = 0;
  bool quoted = true;
  out.resize_and_overwrite(at + 2 * text.size() + 2, [&](char* data, std::size_t) {
    char* const start = data + at;
    char* to = start + 1;
    const std::uint8_t* const needs_of = kValueByteNeeds.data();
    for (const char c : text) {
      const std::uint8_t byte_needs = needs_of[static_cast<unsigned char>(c)];
      needs |= byte_needs;
      *to = '\\';
      to += (byte_needs & kSlashed) != 0 ? 1 : 0;
      *to++ = c;
    }
    quoted = text.empty() || (needs & kQuoted) != 0;
    if ((needs & kEscaped) != 0) return at;
    if (!quoted) {
      // No byte was put behind a backslash (each that is asks for quotes): the text as it is.
      std::memmove(start, start + 1, text.size());
      return at + text.size();
    }
    *start = '"';
    *to++ = '"';
    return static_cast<std::size_t>(to - data);
  });
  if ((needs & kEscaped) == 0) return;
  if (!quoted) {
    append_escaped(out, text);
    return;
  }
  // Runs of bytes that stay as they are are appended whole.
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escaped = c == '"' || c == '\\';
    if (!escaped && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) continue;
    out.append(text, run, i - run);
    if (escaped) out += '\\';
    append_escaped(out, text.substr(i, 1));
    run = i + 1;
  }
  out.append(text, run);
  out += '"';
}

// The last long text value written on this thread, with what it was written as. A long value
// is mostly one logged again and again (each turn's tool selection line names the same tools):
// its bytes are compared and the written ones copied instead of being written again. Made by a
// thread's first long value; values past the bound are not kept.
struct KeptValue {
  static constexpr std::size_t kLeast = 512;
  static constexpr std::size_t kMost = 16 * 1024;
  std::string text, written;
};
thread_local KeptValue t_kept_value;

void append_value(std::string& out, const LogValue& value) {
  if (const auto text = text_of(value)) {
    if (text->size() < KeptValue::kLeast || text->size() > KeptValue::kMost) {
      append_text_value(out, *text);
      return;
    }
    KeptValue& kept = t_kept_value;
    if (kept.text == *text) {
      out += kept.written;
      return;
    }
    const std::size_t at = out.size();
    append_text_value(out, *text);
    kept.text.assign(*text);
    kept.written.assign(out, at);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out += *flag ? "true" : "false";
  } else if (const auto* real = std::get_if<double>(&value)) {
    fmt::format_to(std::back_inserter(out), "{}", *real);
  } else if (const auto* whole = std::get_if<std::int64_t>(&value)) {
    append_whole(out, *whole);
  } else {
    append_whole(out, std::get<std::uint64_t>(value));
  }
}

void append_digits(std::string& out, std::int64_t value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// The line's time as format_rfc3339 writes it with microseconds, without building its pieces
// one text at a time.
void append_time(std::string& out, std::int64_t unix_micros) {
  using namespace std::chrono;
  const microseconds since_epoch(unix_micros);
  const auto days = floor<std::chrono::days>(since_epoch);
  const year_month_day date{sys_days(days)};
  const int year = static_cast<int>(date.year());
  if (unix_micros < 0 || year > 9999) {
    out += format_rfc3339(TimePoint(duration_cast<TimePoint::duration>(since_epoch)),
                          SecondsFraction::micros);
    return;
  }
  const std::int64_t in_day = (since_epoch - days).count();
  const std::int64_t seconds = in_day / 1'000'000;
  append_digits(out, year, 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, seconds / 3600, 2);
  out += ':';
  append_digits(out, seconds / 60 % 60, 2);
  out += ':';
  append_digits(out, seconds % 60, 2);
  out += '.';
  append_digits(out, in_day % 1'000'000, 6);
  out += 'Z';
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "TRACE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return " INFO";
    case LogLevel::warn:
      return " WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "?";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "\x1b[35m";
    case LogLevel::debug:
      return "\x1b[34m";
    case LogLevel::info:
      return "\x1b[32m";
    case LogLevel::warn:
      return "\x1b[33m";
    case LogLevel::error:
      return "\x1b[31m";
  }
  return "";
}

// One output line without colour, appended to `plain`, and when `coloured` is given the same
// line with colour appended to it, both in one pass: see format_log_line.
void append_log_lines(std::string& plain, std::string* coloured, LogLevel level,
                      std::string_view target, std::string_view message,
                      std::span<const LogField> fields, std::int64_t unix_micros);

// Events a batch holds before they are formatted: each one's level, colour, time, target,
// message and fields copied as they are, to be made into lines later (on the writer thread).
// An event is sized first and its bytes copied into place: a network thread encodes one for
// every request, and appending its two dozen pieces one call at a time cost more than the rest
// of the log call.
class EventWriter {
 public:
  explicit EventWriter(char* at) : at_(at) {}
  template <class T>
  void put(T value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void put_text(std::string_view text) {
    put(static_cast<std::uint32_t>(text.size()));
    // A lent empty text may point nowhere.
    if (text.empty()) return;
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

 private:
  char* at_;
};

constexpr std::size_t kEncodedLengthBytes = sizeof(std::uint32_t);

std::size_t encoded_field_size(const LogField& field) {
  std::size_t size = kEncodedLengthBytes + field.key.size() + sizeof(std::uint8_t);
  if (const auto text = text_of(field.value)) {
    return size + kEncodedLengthBytes + text->size();
  }
  if (std::holds_alternative<bool>(field.value)) return size + sizeof(std::uint8_t);
  static_assert(sizeof(double) == sizeof(std::uint64_t));
  return size + sizeof(std::uint64_t);  // both whole kinds and the double
}

void encode_event(std::string& out, LogLevel level, bool colour, std::int64_t unix_micros,
                  std::string_view target, std::string_view message,
                  std::span<const LogField> fields) {
  std::size_t size = 2 * sizeof(std::uint8_t) + sizeof unix_micros + kEncodedLengthBytes +
                     target.size() + kEncodedLengthBytes + message.size() + kEncodedLengthBytes;
  for (const auto& field : fields) size += encoded_field_size(field);
  const std::size_t from = out.size();
  // The count written, not the size handed in: g++ 12's library hands in the capacity it made.
  out.resize_and_overwrite(from + size, [&](char* data, std::size_t) {
    EventWriter to(data + from);
    to.put(static_cast<std::uint8_t>(level));
    to.put(static_cast<std::uint8_t>(colour));
    to.put(unix_micros);
    to.put_text(target);
    to.put_text(message);
    to.put(static_cast<std::uint32_t>(fields.size()));
    for (const auto& field : fields) {
      to.put_text(field.key);
      if (const auto text = text_of(field.value)) {
        // Owned or borrowed, a text is read back as an owned one.
        to.put(static_cast<std::uint8_t>(0));
        to.put_text(*text);
        continue;
      }
      to.put(static_cast<std::uint8_t>(field.value.index()));
      if (const auto* whole = std::get_if<std::int64_t>(&field.value)) {
        to.put(*whole);
      } else if (const auto* count = std::get_if<std::uint64_t>(&field.value)) {
        to.put(*count);
      } else if (const auto* real = std::get_if<double>(&field.value)) {
        to.put(*real);
      } else {
        to.put(static_cast<std::uint8_t>(std::get<bool>(field.value)));
      }
    }
    return from + size;
  });
}

class EventReader {
 public:
  explicit EventReader(std::string_view events) : events_(events) {}
  bool done() const { return at_ == events_.size(); }
  template <class T>
  T get() {
    T value;
    std::memcpy(&value, events_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string_view text() {
    const auto size = get<std::uint32_t>();
    std::string_view out = events_.substr(at_, size);
    at_ += size;
    return out;
  }

 private:
  std::string_view events_;
  std::size_t at_ = 0;
};

// Appends the lines of the encoded events, each with its line end, to the plain text and (in
// colour when the event was logged with colour) to standard output's text: the bytes the events
// would have given when formatted as they were logged.
void format_events(std::string_view events, std::string& plain, std::string& standard_output) {
  EventReader in(events);
  // The fields of the events read so far, given each event's own: their texts keep their room
  // from one event to the next (the events of a batch are mostly request lines alike).
  std::vector<LogField> fields;
  while (!in.done()) {
    const auto level = static_cast<LogLevel>(in.get<std::uint8_t>());
    const bool colour = in.get<std::uint8_t>() != 0;
    const auto unix_micros = in.get<std::int64_t>();
    const std::string_view target = in.text();
    const std::string_view message = in.text();
    const auto count = in.get<std::uint32_t>();
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string_view key = in.text();
      if (i == fields.size()) fields.emplace_back(key, false);
      LogField& field = fields[i];
      field.key = key;
      switch (in.get<std::uint8_t>()) {
        case 0:
          if (auto* text = std::get_if<std::string>(&field.value)) {
            text->assign(in.text());
          } else {
            field.value = std::string(in.text());
          }
          break;
        case 1:
          field.value = in.get<std::int64_t>();
          break;
        case 2:
          field.value = in.get<std::uint64_t>();
          break;
        case 3:
          field.value = in.get<double>();
          break;
        default:
          field.value = in.get<std::uint8_t>() != 0;
          break;
      }
    }
    const std::span<const LogField> shown(fields.data(), count);
    const std::size_t from = plain.size();
    if (colour) {
      append_log_lines(plain, &standard_output, level, target, message, shown, unix_micros);
    } else {
      append_log_lines(plain, nullptr, level, target, message, shown, unix_micros);
      standard_output.append(plain, from);
    }
    standard_output += '\n';
    plain += '\n';
  }
}

}  // namespace

std::string_view log_level_word(LogLevel level) {
  for (const auto& [word, value] : kLevelWords) {
    if (value == level) return word;
  }
  return "info";
}

std::optional<LogLevel> log_level_of_word(std::string_view word) {
  for (const auto& [text, level] : kLevelWords) {
    if (text::iequals_ascii(word, text)) return level;
  }
  return std::nullopt;
}

namespace {

// Raised in a child made by fork after the line writer was made: its thread stayed behind in
// the parent.
std::atomic<bool> line_writer_forked{false};

// Writes the lines that batches hand over, on a thread of its own, in the order they were
// handed over, so that the thread which made them does not wait for the files. A handed-over
// batch is written as a batch written on its own thread would be.
class LineWriter {
 public:
  // The lines of one batch, with the log file they go to.
  struct Job {
    std::string standard_output, file;
    std::string events;  // after the texts: see LogBatchAccess::settle
    std::shared_ptr<RotatingLogFile> file_output;
  };
  LineWriter() {
    // Asked at every hand-over: a flag raised in the child rather than a system call for the
    // process id each time.
    ::pthread_atfork(nullptr, nullptr, [] { line_writer_forked.store(true); });
  }

  // Takes the two texts (leaving the batch buffers with room from earlier batches); returns
  // the number to wait for. In a forked child, which has no writer thread, the texts are
  // written at once.
  std::uint64_t hand_over(std::string& standard_output, std::string& file, std::string& events,
                          std::shared_ptr<RotatingLogFile> file_output) {
    if (line_writer_forked.load(std::memory_order_relaxed)) {
      format_events(events, file, standard_output);
      write_out(standard_output, file, file_output.get());
      standard_output.clear();
      file.clear();
      events.clear();
      return 0;
    }
    std::unique_lock lock(mutex_);
    // A writer that cannot keep up holds back the threads handing over, as their own writes
    // would have.
    if (handed_ - written_ >= kMostWaiting) {
      urgent_ = true;
      work_.notify_one();
      done_.wait(lock, [&] { return handed_ - written_ < kMostWaiting; });
    }
    if (!started_) {
      started_ = true;
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "velmiros-log");
        // The turns hand lines over at each phase: the writer waits for a free core or
        // for the turn to sleep rather than taking the turn's core at each hand-over.
        mark_background_thread();
        run();
      }).detach();
    }
    Job job{std::move(standard_output), std::move(file), std::move(events), std::move(file_output)};
    standard_output = take_spare();
    file = take_spare();
    events = take_spare();
    jobs_.push_back(std::move(job));
    const std::uint64_t ticket = ++handed_;
    // A writer gathering the lines of its moment is woken only once there are many.
    const bool wake = idle_ || jobs_.size() >= kGatheredJobs;
    lock.unlock();
    if (wake) work_.notify_one();
    return ticket;
  }

  // Returns once everything handed over up to `ticket` is written, then writes `lines` (when
  // given) after it. A thread that waits does the writer's work itself rather than waking it
  // and sleeping until it is done: it takes the batches still queued, in their order, and
  // writes them with its own lines (a warning at each turn of a busy agent would otherwise cost
  // two thread switches). Only batches the writer has already taken are waited for.
  void write_through(std::uint64_t ticket, Job* lines = nullptr) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !writing_ || written_ >= ticket; });
    std::deque<Job> jobs;
    if (written_ < ticket) jobs.swap(jobs_);
    if (jobs.empty()) {
      // Everything before it is written: the lines go out at once, as an unbatched thread's.
      lock.unlock();
      if (lines != nullptr) {
        format_events(lines->events, lines->file, lines->standard_output);
        write_out(lines->standard_output, lines->file, lines->file_output.get());
      }
      return;
    }
    writing_ = true;
    lock.unlock();
    const std::size_t taken = jobs.size();
    if (lines != nullptr) jobs.push_back(std::move(*lines));
    write_jobs(jobs);
    lock.lock();
    if (lines != nullptr) {
      *lines = std::move(jobs.back());
      jobs.pop_back();
    }
    finish_jobs(jobs, taken);
  }

  static void write_out(const std::string& standard_output, const std::string& file,
                        RotatingLogFile* file_output) {
    if (!standard_output.empty()) write_standard_output(standard_output);
    if (!file.empty() && file_output != nullptr) file_output->write_lines(file);
  }

 private:
  static constexpr std::uint64_t kMostWaiting = 64;
  // The lines handed over within this moment after the first are written with it, in one write
  // per output, unless this many batches are waiting first or a thread waits for them.
  static constexpr std::chrono::microseconds kGathering{1000};
  static constexpr std::size_t kGatheredJobs = 32;
  static constexpr int kLingeringLooks = 25;
  static constexpr std::size_t kKeptRoom = 256 * 1024;
  static constexpr std::size_t kKeptBuffers = 24;

  std::string take_spare() {
    if (spare_.empty()) return {};
    std::string out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }
  void keep_spare(std::string& text) {
    if (spare_.size() >= kKeptBuffers || text.capacity() > kKeptRoom) return;
    text.clear();
    spare_.push_back(std::move(text));
  }

  void run() {
    std::unique_lock lock(mutex_);
    std::deque<Job> jobs;
    const auto gather = [&] {
      work_.wait_for(lock, kGathering, [&] { return urgent_ || jobs_.size() >= kGatheredJobs; });
    };
    while (true) {
      // Every batch handed over so far is written: a thread that asked for haste has its lines.
      if (jobs_.empty()) urgent_ = false;
      // For a while after a write the writer looks again at each moment by itself, so that the
      // threads handing lines over need not wake it (a busy process hands some over at each
      // phase of a turn, and waking a sleeping thread costs the waker a system call and the
      // processor an interrupt). Only then does it sleep until the next batch wakes it.
      for (int look = 0; jobs_.empty() && look < kLingeringLooks; ++look) gather();
      if (jobs_.empty()) {
        idle_ = true;
        work_.wait(lock, [&] { return !jobs_.empty(); });
        idle_ = false;
        gather();
      }
      // A waiting thread writing the batches queued before its own goes first.
      done_.wait(lock, [&] { return !writing_; });
      if (jobs_.empty()) continue;
      urgent_ = false;
      jobs.swap(jobs_);
      writing_ = true;
      lock.unlock();
      write_jobs(jobs);
      lock.lock();
      finish_jobs(jobs, jobs.size());
    }
  }

  // Counts the `taken` batches written (the caller holds the lock) and keeps their buffers.
  void finish_jobs(std::deque<Job>& jobs, std::size_t taken) {
    for (Job& job : jobs) {
      keep_spare(job.standard_output);
      keep_spare(job.file);
      keep_spare(job.events);
    }
    written_ += taken;
    writing_ = false;
    jobs.clear();
    done_.notify_all();
  }

  // Writes the jobs in their order: those for the same log file together, one write per
  // output, with the bytes each would have written on its own.
  static void write_jobs(std::deque<Job>& jobs) {
    std::size_t first = 0;
    while (first < jobs.size()) {
      Job& head = jobs[first];
      format_events(head.events, head.file, head.standard_output);
      std::size_t next = first + 1;
      for (; next < jobs.size() && jobs[next].file_output == head.file_output; ++next) {
        Job& job = jobs[next];
        format_events(job.events, job.file, job.standard_output);
        head.standard_output += job.standard_output;
        head.file += job.file;
      }
      write_out(head.standard_output, head.file, head.file_output.get());
      for (std::size_t i = first; i < next; ++i) jobs[i].file_output.reset();
      first = next;
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job> jobs_;
  std::vector<std::string> spare_;
  std::uint64_t handed_ = 0, written_ = 0;
  bool started_ = false;
  bool idle_ = false;     // the writer waits for a first batch
  bool urgent_ = false;   // a thread waits for batches handed over: no gathering
  bool writing_ = false;  // batches taken from the queue are being written
};

LineWriter& line_writer() {
  // Never destroyed, like the settings: its thread runs until the program ends.
  static LineWriter* writer = new LineWriter;
  return *writer;
}

}  // namespace

// The last batch this thread handed to the line writer (its batches let go included).
thread_local std::uint64_t t_last_handed = 0;

struct LogBatchAccess {
  // Hands what the batch holds to the line writer; the caller holds the settings' lock. With
  // `wait`, it is written before this returns, after everything the thread handed over before.
  static void write_held(Global& g, LogBatch& batch, bool wait = true) {
    const bool empty =
        batch.standard_output_.empty() && batch.file_.empty() && batch.events_.empty();
    // A forked child has no writer thread: its hand-over writes at once.
    if (!wait || line_writer_forked.load(std::memory_order_relaxed)) {
      if (empty) return;
      batch.handed_ = line_writer().hand_over(batch.standard_output_, batch.file_, batch.events_,
                                              g.file_output);
      t_last_handed = batch.handed_;
      return;
    }
    if (empty) {
      line_writer().write_through(t_last_handed);
      return;
    }
    LineWriter::Job lines{std::move(batch.standard_output_), std::move(batch.file_),
                          std::move(batch.events_), g.file_output};
    line_writer().write_through(t_last_handed, &lines);
    // The buffers go back to the batch empty, with their room.
    batch.standard_output_ = std::move(lines.standard_output);
    batch.file_ = std::move(lines.file);
    batch.events_ = std::move(lines.events);
    batch.standard_output_.clear();
    batch.file_.clear();
    batch.events_.clear();
  }
  // Before lines are added as text, the events held before them become text, so that the
  // texts of a batch always come before its events.
  static void settle(LogBatch& batch) {
    if (batch.events_.empty()) return;
    format_events(batch.events_, batch.file_, batch.standard_output_);
    batch.events_.clear();
  }
  static std::size_t held_bytes(const LogBatch& batch) {
    return batch.standard_output_.size() + batch.file_.size() + batch.events_.size();
  }
  static std::string& standard_output(LogBatch& batch) { return batch.standard_output_; }
  static std::string& file(LogBatch& batch) { return batch.file_; }
  static std::string& events(LogBatch& batch) { return batch.events_; }
};

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    auto comma = text.find(',');
    std::string_view directive = text::trim_ascii_blanks(text.substr(0, comma));
    if (!directive.empty()) {
      auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.default_lowest_ = *level;
        } else if (is_target_text(directive)) {
          filter.directives_.push_back({std::string(directive), LogLevel::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = text::trim_ascii_blanks(directive.substr(0, equals));
        auto level = parse_level(text::trim_ascii_blanks(directive.substr(equals + 1)));
        if (!level || !is_target_text(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Longest target first; among equal targets the one written last comes first, so it wins.
  std::ranges::reverse(filter.directives_);
  std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const std::optional<LogLevel>* lowest = &default_lowest_;
  for (const auto& directive : directives_) {
    if (target.starts_with(directive.target)) {
      lowest = &directive.lowest;
      break;
    }
  }
  return lowest->has_value() && level >= **lowest;
}

LogSettings log_settings_from(const char* filter_value, const char* no_color_value,
                              std::string_view default_filter) {
  std::optional<LogFilter> filter;
  if (filter_value != nullptr && *filter_value != '\0') filter = LogFilter::parse(filter_value);
  if (!filter) filter = LogFilter::parse(default_filter);
  if (!filter) filter = LogFilter::parse(kDefaultLogFilter);
  bool no_colour =
      no_color_value != nullptr && *no_color_value != '\0' && is_valid_utf8(no_color_value);
  return LogSettings{std::move(*filter), !no_colour};
}

void init_logging(std::string_view default_filter) {
  install_log_settings(log_settings_from(std::getenv(std::string(kLogFilterVariable).c_str()),
                                         std::getenv("NO_COLOR"), default_filter));
}

void install_log_settings(LogSettings settings) {
  Global& g = global();
  std::unique_lock lock(g.mutex);
  g.settings = std::move(settings);
  g.publish();
  g.has_settings.store(true, std::memory_order_release);
}

std::chrono::steady_clock::time_point last_log_output() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(g_last_output.load(std::memory_order_relaxed)));
}

bool add_log_file(const std::filesystem::path& path, std::size_t max_bytes, std::size_t keep) {
  std::error_code code;
  std::filesystem::create_directories(path.parent_path(), code);
  if (max_bytes == 0 || keep > 200'000) return false;
  auto file = std::make_shared<RotatingLogFile>(path, max_bytes, keep);
  if (!file->is_open()) return false;
  Global& g = global();
  std::unique_lock lock(g.mutex);
  g.file_output = std::move(file);
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) {
  Global& g = global();
  ensure_settings(g);
  // Asked before most events, from every thread: no lock (a shared one still moves its word
  // between the cores that ask).
  if (g.capture_count.load(std::memory_order_acquire) != 0) return true;
  return g.published.load(std::memory_order_acquire)->filter.enabled(level, target);
}

namespace {

// A line below a warning, on a thread with a batch and with no capture alive: formatted into the
// batch with the published settings, without the lock (taken only to write the batch out when
// it is full). False when the line needs the general path.
bool log_into_batch(Global& g, LogLevel level, std::string_view target, std::string_view message,
                    std::span<const LogField> fields) {
  LogBatch* batch = t_batch;
  if (batch == nullptr || level >= LogLevel::warn ||
      g.capture_count.load(std::memory_order_acquire) != 0) {
    return false;
  }
  const LogSettings& settings = *g.published.load(std::memory_order_acquire);
  if (!settings.filter.enabled(level, target)) return true;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (LogBatchAccess::held_bytes(*batch) >= kBatchBytes) batch->hand_over();
  // Formatted later, by the writer thread.
  encode_event(LogBatchAccess::events(*batch), level, settings.colour, now.count(), target, message,
               fields);
  return true;
}

}  // namespace

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
  log_fields(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void log_fields(LogLevel level, std::string_view target, std::string_view message,
                std::span<const LogField> fields) {
  if (HeldLogEvents* held = t_held) {
    LogRecord record{level, std::string(target), std::string(message), {}};
    record.fields.reserve(fields.size());
    for (const LogField& field : fields) record.fields.emplace_back(field);
    held->records_.push_back(std::move(record));
    return;
  }
  Global& g = global();
  ensure_settings(g);
  if (log_into_batch(g, level, target, message, fields)) return;
  std::shared_lock lock(g.mutex);
  bool write = g.settings->filter.enabled(level, target);
  if (!write && g.captures.empty()) return;

  // A record (copies of every text) is made only for the captures that keep it.
  if (!g.captures.empty()) {
    // The record outlives the call: its fields' names and borrowed texts become its own.
    LogRecord record{level, std::string(target), std::string(message), {}};
    record.fields.reserve(fields.size());
    for (const LogField& field : fields) record.fields.emplace_back(field);
    for (LogCapture* capture : g.captures) capture->add(record);
  }
  if (write) {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::span<const LogField> shown = fields;
    if (LogBatch* batch = t_batch) {
      if (LogBatchAccess::held_bytes(*batch) >= kBatchBytes) {
        LogBatchAccess::write_held(g, *batch, false);
      }
      LogBatchAccess::settle(*batch);
      std::string& file = LogBatchAccess::file(*batch);
      std::string& out = LogBatchAccess::standard_output(*batch);
      const std::size_t from = file.size();
      if (g.settings->colour) {
        append_log_lines(file, &out, level, target, message, shown, now.count());
        out += '\n';
      } else {
        append_log_lines(file, nullptr, level, target, message, shown, now.count());
        out.append(file, from);
        out += '\n';
      }
      file += '\n';
      // A warning or an error is not held back: it goes out now with the lines before it.
      if (level >= LogLevel::warn) LogBatchAccess::write_held(g, *batch);
      return;
    }
    std::string line;
    line.reserve(160);
    if (g.settings->colour) {
      std::string coloured;
      coloured.reserve(200);
      append_log_lines(line, &coloured, level, target, message, shown, now.count());
      coloured += '\n';
      write_standard_output(coloured);
      line += '\n';
    } else {
      append_log_lines(line, nullptr, level, target, message, shown, now.count());
      line += '\n';
      write_standard_output(line);
    }
    if (g.file_output) g.file_output->write(line);
  }
}

namespace {

void append_log_lines(std::string& plain, std::string* coloured, LogLevel level,
                      std::string_view target, std::string_view message,
                      std::span<const LogField> fields, std::int64_t unix_micros) {
  // The coloured line is the plain one with colour codes between its pieces: each piece is
  // copied over once written, then the code follows.
  std::size_t copied = plain.size();
  auto then_colour = [&](std::string_view code) {
    if (coloured == nullptr) return;
    coloured->append(plain, copied);
    copied = plain.size();
    *coloured += code;
  };
  append_time(plain, unix_micros);
  plain += ' ';
  then_colour(level_colour(level));
  plain += level_text(level);
  then_colour("\x1b[0m\x1b[2m");
  plain += ' ';
  append_escaped(plain, target);
  plain += ':';
  then_colour("\x1b[0m");
  plain += ' ';
  append_escaped(plain, message);
  for (const auto& field : fields) {
    plain += ' ';
    then_colour("\x1b[3m");
    append_escaped(plain, field.key);
    then_colour("\x1b[0m");
    plain += '=';
    append_value(plain, field.value);
  }
  then_colour("");
}

}  // namespace

LogRecordField::LogRecordField(const LogField& field) : key(field.key), value(field.value) {
  if (const auto* borrowed = std::get_if<std::string_view>(&value)) value = std::string(*borrowed);
}

HeldLogEvents::HeldLogEvents() : outer_(t_held) {
  t_held = this;
}

HeldLogEvents::~HeldLogEvents() {
  t_held = outer_;
}

std::vector<LogRecord> HeldLogEvents::take() {
  return std::exchange(records_, {});
}

void write_log_records(const std::vector<LogRecord>& records) {
  std::vector<LogField> fields;
  for (const LogRecord& record : records) {
    fields.clear();
    for (const LogRecordField& field : record.fields) {
      fields.emplace_back(field.key, false).value = field.value;
    }
    log_fields(record.level, record.target, record.message, fields);
  }
}

std::string format_log_line(const LogRecord& record, std::int64_t unix_micros, bool colour) {
  std::vector<LogField> fields;
  fields.reserve(record.fields.size());
  for (const LogRecordField& field : record.fields) {
    fields.emplace_back(field.key, false).value = field.value;
  }
  std::string plain, coloured;
  append_log_lines(plain, colour ? &coloured : nullptr, record.level, record.target, record.message,
                   fields, unix_micros);
  return colour ? coloured : plain;
}

namespace {

// The room of the buffers of the last outermost batch that ended on this thread, for the next
// one (a thread starts a batch at each turn or request: its lines would otherwise grow a buffer
// from nothing each time). Room past a few lines' worth is let go.
struct KeptRoom {
  static constexpr std::size_t kMostKept = 16 * 1024;
  std::string standard_output, file, events;

  static void take(std::string& from, std::string& into) {
    from.clear();
    if (from.capacity() <= kMostKept) into.swap(from);
  }
};
thread_local KeptRoom t_kept_room;

}  // namespace

LogBatch::LogBatch() : outer_(t_batch) {
  // The lines an outer batch holds came first.
  if (outer_ != nullptr) {
    outer_->flush();
  } else {
    standard_output_.swap(t_kept_room.standard_output);
    file_.swap(t_kept_room.file);
    events_.swap(t_kept_room.events);
  }
  t_batch = this;
}

LogBatch::~LogBatch() {
  flush();
  t_batch = outer_;
  if (outer_ == nullptr) {
    KeptRoom::take(standard_output_, t_kept_room.standard_output);
    KeptRoom::take(file_, t_kept_room.file);
    KeptRoom::take(events_, t_kept_room.events);
  }
}

void LogBatch::flush() {
  if (standard_output_.empty() && file_.empty() && events_.empty() && handed_ == 0) return;
  Global& g = global();
  std::shared_lock lock(g.mutex);
  LogBatchAccess::write_held(g, *this);
}

void LogBatch::hand_over() {
  if (standard_output_.empty() && file_.empty() && events_.empty()) return;
  Global& g = global();
  std::shared_lock lock(g.mutex);
  LogBatchAccess::write_held(g, *this, false);
}

void LogBatch::let_go() {
  hand_over();
  handed_ = 0;
}

void hand_over_thread_log_lines() {
  if (LogBatch* batch = t_batch) batch->hand_over();
}

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

LogCapture::LogCapture() : state_(std::make_unique<State>()) {
  Global& g = global();
  std::unique_lock lock(g.mutex);
  g.captures.push_back(this);
  g.capture_count.store(g.captures.size(), std::memory_order_release);
}

LogCapture::~LogCapture() {
  Global& g = global();
  std::unique_lock lock(g.mutex);
  std::erase(g.captures, this);
  g.capture_count.store(g.captures.size(), std::memory_order_release);
}

void LogCapture::add(const LogRecord& record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool LogCapture::contains(LogLevel level, std::string_view message_part) const {
  std::lock_guard lock(state_->mutex);
  return std::ranges::any_of(state_->records, [&](const LogRecord& r) {
    return r.level == level && r.message.find(message_part) != std::string::npos;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

namespace {

// The origin of a URL, user part dropped.
std::string origin_text(std::string_view url) {
  url = url.substr(0, url.find('#'));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string();
  const std::size_t host_start = scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?", host_start), url.size());
  std::string_view authority = url.substr(host_start, end - host_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::string(url.substr(0, host_start)) + std::string(authority);
}

}  // namespace

std::string url_for_log(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string out = origin_text(url);
  std::string_view rest = url;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    rest = url.substr(std::min(url.find_first_of("/?", scheme_end + 3), url.size()));
  }
  auto question = rest.find('?');
  out += rest.substr(0, question);
  if (question == std::string_view::npos) return out;
  out += '?';
  out += query_for_log(rest.substr(question + 1), [](std::string_view piece) {
    auto equals = piece.find('=');
    // A piece without a name may be the credential itself.
    return equals == std::string_view::npos ? std::string("[redacted]")
                                            : std::string(piece.substr(0, equals)) + "=[redacted]";
  });
  return out;
}

std::string query_for_log(std::string_view query,
                          const std::function<std::string(std::string_view piece)>& shown) {
  std::string out;
  while (true) {
    auto amp = query.find('&');
    out += shown(query.substr(0, amp));
    if (amp == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

std::string url_origin_for_log(std::string_view url) {
  return origin_text(url);
}

}  // namespace velmiros::base
