// The logger: filter directives, settings from the environment, the line and its escaping,
// captures, the log file, the per-thread batches of lines, and URLs written to the log.
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/test_support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmiros::base {
namespace {

TEST(LogFilter, DirectivesChooseTheLongestMatchingTarget) {
  auto filter = LogFilter::parse("warn, velmiros_kernel=debug,velmiros_kernel::cron=off,marlquin");
  ASSERT_TRUE(filter);
  struct Case {
    LogLevel level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {LogLevel::info, "velmiros_api::routes", false},  // global default warn
      {LogLevel::warn, "velmiros_api::routes", true},
      {LogLevel::debug, "velmiros_kernel::kernel", true},
      {LogLevel::trace, "velmiros_kernel::kernel", false},
      {LogLevel::error, "velmiros_kernel::cron", false},
      {LogLevel::trace, "marlquin_cli", true},  // a bare target enables everything
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.target;
  }
}

TEST(LogFilter, LaterDirectiveForTheSameTargetWinsAndCaseIsIgnored) {
  auto filter = LogFilter::parse("velmiros_api=ERROR,velmiros_api=Debug");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(LogLevel::debug, "velmiros_api::routes"));
  EXPECT_FALSE(filter->enabled(LogLevel::error, "other"));  // no default: off
}

// Without a filter of the user's, the system's own targets log from info, the standard error of
// MCP children included; a library's do not.
TEST(LogFilter, TheDefaultShowsTheSystemsOwnTargets) {
  auto filter = LogFilter::parse(kDefaultLogFilter);
  ASSERT_TRUE(filter);
  for (std::string_view target : {"velmiros_kernel::kernel", "vesk_runtime::turn",
                                  "marlquin.mcp.stderr", "marlquin.resource_governance"}) {
    EXPECT_TRUE(filter->enabled(LogLevel::info, target)) << target;
    EXPECT_FALSE(filter->enabled(LogLevel::debug, target)) << target;
  }
  EXPECT_FALSE(filter->enabled(LogLevel::warn, "hyper::client"));
}

TEST(LogFilter, RefusesTextThatIsNotAFilter) {
  for (std::string_view text : {"velmiros=loud", "=info", "a b=info", "x[span]=info"}) {
    EXPECT_FALSE(LogFilter::parse(text)) << text;
  }
}

TEST(LogSettings, DefaultShowsTheSystemsOwnInfoAndUnreadableFallsBackToIt) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "not a filter!"}) {
    auto settings = log_settings_from(value, nullptr);
    for (std::string_view target : {"velmiros_kernel::kernel", "velmiros_types::config",
                                    "velmiros_desktop::server", "vesk_compression"}) {
      EXPECT_TRUE(settings.filter.enabled(LogLevel::info, target)) << target;
      EXPECT_TRUE(settings.filter.enabled(LogLevel::error, target)) << target;
      EXPECT_FALSE(settings.filter.enabled(LogLevel::debug, target)) << target;
    }
    EXPECT_FALSE(settings.filter.enabled(LogLevel::error, "other"));
  }
  auto desktop = log_settings_from(nullptr, nullptr, "velmiros=info,app_shell=info");
  EXPECT_TRUE(desktop.filter.enabled(LogLevel::info, "app_shell::window"));

  auto chosen = log_settings_from("velmiros_kernel=debug", nullptr);
  EXPECT_TRUE(chosen.filter.enabled(LogLevel::debug, "velmiros_kernel::kernel"));
  EXPECT_FALSE(chosen.filter.enabled(LogLevel::error, "velmiros_api::routes"));
}

TEST(LogSettings, NoColorMustBeNonEmptyUtf8) {
  EXPECT_TRUE(log_settings_from(nullptr, nullptr).colour);
  EXPECT_TRUE(log_settings_from(nullptr, "").colour);
  EXPECT_TRUE(log_settings_from(nullptr, "\xff\xfe").colour);
  EXPECT_FALSE(log_settings_from(nullptr, "1").colour);
  EXPECT_FALSE(log_settings_from(nullptr, "\xc3\xa9").colour);
}

TEST(LogLine, HoldsTimeLevelTargetMessageAndFieldsOnOneLine) {
  LogRecord record{LogLevel::warn,
                   "velmiros_kernel::kernel",
                   "agent crashed\nfake line",
                   {{"agent_id", "a1"},
                    {"error", "out of \"memory\""},
                    {"duration_ms", 1500u},
                    {"delta", -3},
                    {"ratio", 0.5},
                    {"retry", true}}};
  EXPECT_EQ(format_log_line(record, 1'700'000'000'123'456, false),
            "2023-11-14T22:13:20.123456Z  WARN velmiros_kernel::kernel: agent crashed\\nfake line "
            "agent_id=a1 error=\"out of \\\"memory\\\"\" duration_ms=1500 delta=-3 ratio=0.5 "
            "retry=true");
  std::string coloured = format_log_line(record, 0, true);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(
      format_log_line(record, 1'700'000'000'123'456, true),
      "2023-11-14T22:13:20.123456Z \x1b[33m WARN\x1b[0m\x1b[2m velmiros_kernel::kernel:\x1b[0m "
      "agent crashed\\nfake line \x1b[3magent_id\x1b[0m=a1 \x1b[3merror\x1b[0m=\"out of "
      "\\\"memory\\\"\" \x1b[3mduration_ms\x1b[0m=1500 \x1b[3mdelta\x1b[0m=-3 "
      "\x1b[3mratio\x1b[0m=0.5 \x1b[3mretry\x1b[0m=true");
  const LogRecord bare{LogLevel::error, "t", "", {}};
  EXPECT_EQ(format_log_line(bare, 0, true),
            "1970-01-01T00:00:00.000000Z \x1b[31mERROR\x1b[0m\x1b[2m t:\x1b[0m ");
  EXPECT_EQ(format_log_line(bare, 0, false), "1970-01-01T00:00:00.000000Z ERROR t: ");
  // The line's time reads as format_rfc3339 writes it, at every kind of instant.
  for (std::int64_t micros :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{1'709'251'199'999'999},
        std::int64_t{9'000'000'000'000'000}, std::int64_t{-1}, std::int64_t{-86'400'000'001}}) {
    const TimePoint time(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros)));
    EXPECT_TRUE(format_log_line(record, micros, false)
                    .starts_with(format_rfc3339(time, SecondsFraction::micros) + "  WARN "))
        << micros;
  }
}

// A message or target as a writer taking one byte at a time escapes it.
std::string escaped_byte_by_byte(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// A quoted value as a writer taking one byte at a time writes it: escaped as a message is, with
// quotes and backslashes behind a backslash.
std::string quoted_byte_by_byte(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += escaped_byte_by_byte(std::string_view(&c, 1));
  }
  return out + "\"";
}

TEST(LogLine, AQuotedValueIsWrittenAsOneByteAtATimeWritesIt) {
  std::vector<std::string> values;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (const std::string& text : {std::string("a b") + c + "cd", std::string(1, c) + " ",
                                    std::string(" ") + c, std::string(1, c) + "=" + c}) {
      values.push_back(text);
    }
  }
  std::string long_text;
  for (int i = 0; i < 300; ++i)
    long_text += i % 7 == 0 ? "\"q\" " : i % 11 == 0 ? "\\\n\x01" : "word ";
  values.push_back(long_text);
  values.push_back("\"\"\\\\\x7F\x7F  ");
  // A long value logged again (kept with what it was written as), one that differs from it in
  // its last byte only, and the first again.
  std::string names = "[";
  for (int i = 0; i < 100; ++i)
    names += (i == 0 ? "\"tool_" : ", \"tool_") + std::to_string(i) + "\"";
  names += "]";
  std::string changed = names;
  changed.back() = '\\';
  for (const auto& text : {names, names, changed, names}) values.push_back(text);
  for (const auto& text : values) {
    const LogRecord record{LogLevel::info, "t", "m", {{"k", text}, {"after", "x"}}};
    EXPECT_EQ(format_log_line(record, 0, false),
              "1970-01-01T00:00:00.000000Z  INFO t: m k=" + quoted_byte_by_byte(text) + " after=x")
        << text;
  }
}

TEST(LogLine, EveryByteAtEveryPlaceOfAMessageAndTargetIsEscapedAsOneByteAtATime) {
  // Lengths around the four-, eight- and sixteen-byte steps the texts are looked at in, each
  // byte value at each place, among ASCII and among bytes of 0x80 and more.
  for (const char filler : {'m', '\xC3'}) {
    for (const std::size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text(length, filler);
          text[at] = static_cast<char>(byte);
          const LogRecord record{LogLevel::info, text, text, {}};
          ASSERT_EQ(format_log_line(record, 0, false), "1970-01-01T00:00:00.000000Z  INFO " +
                                                           escaped_byte_by_byte(text) + ": " +
                                                           escaped_byte_by_byte(text))
              << "length " << length << ", byte " << byte << " at " << at;
        }
      }
    }
  }
}

TEST(LogCapture, SeesEventsWhateverTheFilterAndOnlyWhileAlive) {
  install_log_settings(log_settings_from(nullptr, "1"));
  log(LogLevel::warn, "velmiros_test", "before capture");
  LogCapture capture;
  Logger logger("velmiros_test::capture");
  EXPECT_TRUE(logger.enabled(LogLevel::trace));
  std::thread other([&] { logger.warn("disk almost full", {{"free_bytes", 1024}}); });
  other.join();
  std::string name = "kept";
  logger.debug("detail", {{"name", LogBorrowedText{name}}});
  name = "changed after the call";

  EXPECT_TRUE(capture.contains(LogLevel::warn, "almost full"));
  EXPECT_FALSE(capture.contains(LogLevel::error, "almost full"));
  EXPECT_FALSE(capture.contains(LogLevel::warn, "before capture"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "velmiros_test::capture");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "free_bytes");
  EXPECT_EQ(std::get<std::int64_t>(records[0].fields[0].value), 1024);
  // The record holds its own copy of a text the call only borrowed.
  ASSERT_EQ(records[1].fields.size(), 1u);
  EXPECT_EQ(std::get<std::string>(records[1].fields[0].value), "kept");
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogFile, KeepsUncolouredLinesThatPassTheFilterAndStartsANewFileWhenFull) {
  auto folder =
      std::filesystem::temp_directory_path() / ("velmiros-log-file-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto path = folder / "logs" / "daemon.log";
  install_log_settings(log_settings_from("info", nullptr));  // colour on for standard output
  ASSERT_TRUE(add_log_file(path, 400, 2));
  log(LogLevel::debug, "velmiros_test", "filtered out");
  log(LogLevel::warn, "velmiros_test", "first line");
  std::ifstream first(path);
  std::string text((std::istreambuf_iterator<char>(first)), {});
  EXPECT_NE(text.find("WARN velmiros_test: first line"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  for (int i = 0; i < 20; ++i) log(LogLevel::info, "velmiros_test", "line " + std::to_string(i));
  EXPECT_TRUE(std::filesystem::exists(folder / "logs" / "daemon.1.log"));
  EXPECT_LE(std::filesystem::file_size(path), 400u);
  std::filesystem::remove_all(folder);
}

// Whether an event would be written follows each newly installed filter, and is true for
// every event while a capture is alive.
TEST(LogEnabled, FollowsEachInstalledFilterAndTheCaptures) {
  struct Case {
    const char* filter;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", LogLevel::info, "velmiros_api::middleware", true},
      {"info", LogLevel::debug, "velmiros_api::middleware", false},
      {"warn,velmiros_api=debug", LogLevel::debug, "velmiros_api::server", true},
      {"warn,velmiros_api=debug", LogLevel::info, "velmiros_kernel", false},
      {"off", LogLevel::error, "velmiros_api", false},
      {"velmiros_api=off,trace", LogLevel::trace, "other", true},
  };
  for (const Case& c : cases) {
    install_log_settings(log_settings_from(c.filter, nullptr));
    EXPECT_EQ(log_enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
    {
      LogCapture capture;
      EXPECT_TRUE(log_enabled(c.level, c.target)) << c.filter;
      { LogCapture second; }
      EXPECT_TRUE(log_enabled(c.level, c.target)) << "one capture is still alive";
    }
    EXPECT_EQ(log_enabled(c.level, c.target), c.enabled) << "after the capture";
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines without their times, which differ from run to run.
std::string without_times(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) out += line.substr(27) + "\n";
  return out;
}

// Lines logged while a batch lives reach standard output and the log file as the same bytes
// the thread writes without one, in the same order: held until the batch is written out, a
// warning writing them at once with it, an inner batch writing the outer one's lines first.
TEST(LogBatch, WritesTheLinesAnUnbatchedThreadWritesWhenItIsWrittenOut) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmiros-log-batch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto path = folder / "logs" / "daemon.log";
  ASSERT_TRUE(add_log_file(path, 1 << 20, 2));
  const auto output = folder / "stdout.txt";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int redirected = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(redirected, 0);
  ::dup2(redirected, STDOUT_FILENO);
  ::close(redirected);

  auto lines = [&](bool colour, bool batched) {
    install_log_settings(log_settings_from("info", colour ? nullptr : "1"));
    const auto file_before = read_all(path).size(), out_before = read_all(output).size();
    auto held = [&] {
      return read_all(path).size() == file_before && read_all(output).size() == out_before;
    };
    {
      std::optional<LogBatch> batch;
      if (batched) batch.emplace();
      log(LogLevel::info, "velmiros_test::batch", "API request",
          {{"method", std::string("GET")}, {"path", std::string("/a b")}, {"status", 200}});
      log(LogLevel::debug, "velmiros_test::batch", "filtered out");
      log(LogLevel::info, "velmiros_test::batch", "second\nline");
      if (batched) {
        EXPECT_TRUE(held());
      }
      log(LogLevel::warn, "velmiros_test::batch", "a warning", {{"left", 1.5}});
      if (batched) {
        EXPECT_FALSE(held());
      }
      log(LogLevel::info, "velmiros_test::batch", "third");
      {
        std::optional<LogBatch> inner;
        if (batched) {
          const auto before = read_all(path).size();
          inner.emplace();
          EXPECT_GT(read_all(path).size(), before) << "the outer batch's line went first";
        }
        log(LogLevel::info, "velmiros_test::batch", "inner");
      }
      log(LogLevel::error, "velmiros_test::batch", "an error");
      log(LogLevel::info, "velmiros_test::batch", "last");
      if (batch) {
        const auto before = read_all(path).size();
        batch->flush();
        EXPECT_GT(read_all(path).size(), before);
        batch->flush();  // nothing left to write
      }
    }
    std::fflush(stdout);
    return std::pair(without_times(read_all(path).substr(file_before)),
                     without_times(read_all(output).substr(out_before)));
  };
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "no colour");
    const auto [file_alone, out_alone] = lines(colour, false);
    const auto [file_batched, out_batched] = lines(colour, true);
    EXPECT_EQ(std::count(file_alone.begin(), file_alone.end(), '\n'), 7);
    EXPECT_EQ(file_batched, file_alone);
    EXPECT_EQ(out_batched, out_alone);
    EXPECT_EQ(out_alone.find('\x1b') != std::string::npos, colour);
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::filesystem::remove_all(folder);
}

// A batch keeps its events as they were logged and makes their lines later: the lines come out
// as the same bytes as lines made at once, for every kind of field value, with and without
// colour, also when the batch is handed over in between and when a warning comes among them.
TEST(LogBatch, EventsMadeIntoLinesLaterGiveTheBytesOfLinesMadeAtOnce) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmiros-log-events-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto path = folder / "logs" / "daemon.log";
  ASSERT_TRUE(add_log_file(path, 1 << 20, 2));
  const auto output = folder / "stdout.txt";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int redirected = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(redirected, 0);
  ::dup2(redirected, STDOUT_FILENO);
  ::close(redirected);

  const std::string target = "velmiros_test::events";
  // Each text is logged owned or only borrowed, as the run says.
  const std::string get = "GET", space = "a b", quote = "say \"hi\"", slash = "c:\\x",
                    equals = "k=v", empty, bytes = "\x7f\r\x02", utf8 = "gr\xc3\xbc\xc3\x9f";
  auto events = [&](std::optional<LogBatch>& batch, bool borrowed) {
    const auto text = [&](std::string_view key, const std::string& value) {
      return borrowed ? LogField(key, LogBorrowedText{value}) : LogField(key, value);
    };
    log(LogLevel::info, target, "plain", {text("text", get)});
    log(LogLevel::info, target, "quoted",
        {text("space", space), text("quote", quote), text("slash", slash), text("equals", equals),
         text("empty", empty),
         // A lent text that points nowhere, as an empty view does.
         borrowed ? LogField("nowhere", LogBorrowedText{}) : LogField("nowhere", std::string())});
    if (batch) batch->hand_over();
    log(LogLevel::info, target, "control\tand\nbreak\x01",
        {text("bytes", bytes), text("utf8", utf8)});
    log(LogLevel::info, target, "numbers",
        {{"negative", -42},
         {"big", std::uint64_t{18446744073709551615ULL}},
         {"small", std::int64_t{-9223372036854775807LL - 1}},
         {"half", 0.5},
         {"tiny", 1e-7},
         {"huge", 1.5e300}});
    log(LogLevel::info, target, "flags", {{"yes", true}, {"no", false}});
    log(LogLevel::debug, target, "filtered out", {{"n", 1}});
    log(LogLevel::warn, target, "a warning among them", {{"left", 2.25}});
    log(LogLevel::info, target, "after the warning", {{"n", 2}});
    if (batch) batch->hand_over();
    log(LogLevel::info, target, "", {});
    log(LogLevel::info, "velmiros_test::odd target\x03", "last", {{"key with space", 1}});
  };
  auto lines = [&](bool colour, bool batched, bool borrowed) {
    install_log_settings(log_settings_from("info", colour ? nullptr : "1"));
    const auto file_before = read_all(path).size(), out_before = read_all(output).size();
    {
      std::optional<LogBatch> batch;
      if (batched) batch.emplace();
      events(batch, borrowed);
    }
    std::fflush(stdout);
    return std::pair(without_times(read_all(path).substr(file_before)),
                     without_times(read_all(output).substr(out_before)));
  };
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "no colour");
    const auto [file_alone, out_alone] = lines(colour, false, false);
    EXPECT_EQ(std::count(file_alone.begin(), file_alone.end(), '\n'), 9);
    for (const auto& [batched, borrowed] : {std::pair{true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE(std::string(batched ? "batched" : "alone") +
                   (borrowed ? ", borrowed texts" : ", owned texts"));
      const auto [file, out] = lines(colour, batched, borrowed);
      EXPECT_EQ(file, file_alone);
      EXPECT_EQ(out, out_alone);
    }
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::filesystem::remove_all(folder);
}

// Batches handed to the writer thread from several threads at once: once each thread's batch
// is gone, every line is in both outputs, whole and once, each thread's lines in the order it
// logged them, its warning among them where it was logged.
// Batches handed over close together are written together; each batch's lines still go to the
// log file that was set when it was handed over.
TEST(LogBatch, BatchesWrittenTogetherKeepTheLogFileEachWasHandedOverFor) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmiros-log-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto first = folder / "first.log", second = folder / "second.log";
  install_log_settings(log_settings_from("info", "1"));
  ASSERT_TRUE(add_log_file(first, 1 << 20, 1));
  {
    LogBatch batch;
    log(LogLevel::info, "velmiros_test::files", "one", {});
    batch.hand_over();
    log(LogLevel::info, "velmiros_test::files", "two", {});
    batch.hand_over();
    ASSERT_TRUE(add_log_file(second, 1 << 20, 1));
    log(LogLevel::info, "velmiros_test::files", "three", {});
    batch.hand_over();
    log(LogLevel::info, "velmiros_test::files", "four", {});
  }
  auto messages = [](const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream lines(read_all(path));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("velmiros_test::files: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 22));
    }
    return out;
  };
  EXPECT_EQ(messages(first), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(messages(second), (std::vector<std::string>{"three", "four"}));
  std::filesystem::remove_all(folder);
}

TEST(LogBatch, HandedOverLinesAreAllWrittenInEachThreadsOrderByTheTimeItsBatchEnds) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmiros-log-hand-over-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto path = folder / "logs" / "daemon.log";
  ASSERT_TRUE(add_log_file(path, 1 << 24, 2));
  const auto output = folder / "stdout.txt";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int redirected = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(redirected, 0);
  ::dup2(redirected, STDOUT_FILENO);
  ::close(redirected);
  install_log_settings(log_settings_from("info", "1"));

  // Warnings often, so that threads write queued batches of others alongside their own.
  constexpr int kThreads = 4, kLines = 300, kWarningEvery = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      LogBatch batch;
      for (int n = 0; n < kLines; ++n) {
        log(LogLevel::info, "velmiros_test::hand_over", "line",
            {{"thread", t}, {"n", n}, {"pad", std::string(static_cast<std::size_t>(n % 50), 'x')}});
        if (n % 7 == 6) batch.hand_over();
        if (n % kWarningEvery == 0)
          log(LogLevel::warn, "velmiros_test::hand_over", "warning", {{"thread", t}, {"n", n}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string file = read_all(path);
  const std::string out = read_all(output);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  for (const std::string* text : {&file, &out}) {
    std::vector<std::vector<std::string>> seen(kThreads);
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("velmiros_test::hand_over: ");
      if (at == std::string::npos) continue;
      const auto thread_at = line.find("thread=");
      ASSERT_NE(thread_at, std::string::npos) << line;
      const int t = line[thread_at + 7] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      seen[static_cast<std::size_t>(t)].push_back(line.substr(at));
    }
    for (int t = 0; t < kThreads; ++t) {
      std::vector<std::string> expected;
      const std::string thread = "thread=" + std::to_string(t);
      for (int n = 0; n < kLines; ++n) {
        const std::string pad =
            n % 50 == 0 ? "\"\"" : std::string(static_cast<std::size_t>(n % 50), 'x');
        expected.push_back("velmiros_test::hand_over: line " + thread + " n=" + std::to_string(n) +
                           " pad=" + pad);
        if (n % kWarningEvery == 0) {
          expected.push_back("velmiros_test::hand_over: warning " + thread +
                             " n=" + std::to_string(n));
        }
      }
      EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected) << (text == &file ? "file" : "stdout");
    }
  }
  std::filesystem::remove_all(folder);
}

// A thread runs batch after batch (a turn or a request each), the next one taking up the room
// the last one left: every line of every batch is written once, in the thread's order, whether
// a batch ended by flushing, by letting go or handed over in between, and with lines long
// enough to outgrow the room the batches before kept.
TEST(LogBatch, SuccessiveBatchesOfAThreadWriteEachOfTheirLinesOnce) {
  const test_support::TestDir folder;
  const auto path = folder.path() / "daemon.log";
  install_log_settings(log_settings_from("info", "1"));
  ASSERT_TRUE(add_log_file(path, 1 << 24, 1));
  constexpr int kBatches = 40, kLines = 5;
  auto pad = [](int batch, int n) {
    return std::string(static_cast<std::size_t>(n == 2 ? 3000 + 500 * (batch % 7) : batch % 5),
                       static_cast<char>('a' + batch % 26));
  };
  std::thread([&] {
    for (int b = 0; b < kBatches; ++b) {
      LogBatch batch;
      for (int n = 0; n < kLines; ++n) {
        const std::string text = pad(b, n);
        log(LogLevel::info, "velmiros_test::successive", "line",
            {{"batch", b}, {"n", n}, {"pad", LogBorrowedText{text}}});
        if (b % 3 == 1 && n == 1) batch.hand_over();
      }
      if (b % 4 == 3) batch.let_go();
    }
  }).join();
  // The lines let go are written soon after.
  std::vector<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    seen.clear();
    std::istringstream lines(read_all(path));
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find("velmiros_test::successive: "); at != std::string::npos) {
        seen.push_back(line.substr(at));
      }
    }
    if (seen.size() >= static_cast<std::size_t>(kBatches * kLines)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> expected;
  for (int b = 0; b < kBatches; ++b) {
    for (int n = 0; n < kLines; ++n) {
      const std::string text = pad(b, n);
      expected.push_back("velmiros_test::successive: line batch=" + std::to_string(b) +
                         " n=" + std::to_string(n) + " pad=" + (text.empty() ? "\"\"" : text));
    }
  }
  EXPECT_EQ(seen, expected);
}

// Code that does not hold the thread's batch hands its lines over before it waits: they reach
// the log file while the batch still lives, as after the batch's own hand_over(); on a thread
// without a batch the call changes nothing and lines are written as they are logged. A batch
// let go ends without waiting for its lines, which are written all the same.
TEST(LogBatch, TheThreadsBatchIsHandedOverByCodeThatDoesNotHoldIt) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmiros-log-thread-batch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto path = folder / "daemon.log";
  install_log_settings(log_settings_from("info", "1"));
  ASSERT_TRUE(add_log_file(path, 1 << 20, 1));
  auto written = [&](std::string_view message) {
    return read_all(path).find("velmiros_test::thread_batch: " + std::string(message)) !=
           std::string::npos;
  };
  hand_over_thread_log_lines();
  log(LogLevel::info, "velmiros_test::thread_batch", "unbatched", {});
  EXPECT_TRUE(written("unbatched"));
  {
    LogBatch batch;
    log(LogLevel::info, "velmiros_test::thread_batch", "held", {});
    EXPECT_FALSE(written("held"));
    hand_over_thread_log_lines();
    // The writer thread writes it soon after; the batch is still alive.
    bool seen = false;
    for (int i = 0; i < 1000 && !(seen = written("held")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    log(LogLevel::info, "velmiros_test::thread_batch", "after", {});
    EXPECT_FALSE(written("after"));
  }
  EXPECT_TRUE(written("after"));
  // A batch let go hands its lines over and ends without waiting: they are written all the same.
  {
    LogBatch batch;
    log(LogLevel::info, "velmiros_test::thread_batch", "let go", {});
    batch.let_go();
    batch.flush();  // nothing left to write or wait for
  }
  bool seen = false;
  for (int i = 0; i < 1000 && !(seen = written("let go")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  std::filesystem::remove_all(folder);
}

// The writer thread stays behind in the parent: a child made by fork writes the lines it hands
// over itself, at once, and they reach the log file without a thread to write them.
TEST(LogBatch, AForkedChildWritesTheLinesItHandsOverItself) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmiros-log-fork-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto path = folder / "daemon.log";
  install_log_settings(log_settings_from("info", "1"));
  ASSERT_TRUE(add_log_file(path, 1 << 20, 1));
  {
    // The parent's writer thread runs, and is idle again before the fork.
    LogBatch batch;
    log(LogLevel::info, "velmiros_test::fork", "from the parent", {});
    batch.hand_over();
    batch.flush();
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogBatch batch;
    log(LogLevel::info, "velmiros_test::fork", "from the child", {});
    batch.hand_over();
    ::_exit(0);  // without waiting for anything handed over
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string lines = read_all(path);
  EXPECT_NE(lines.find("velmiros_test::fork: from the parent"), std::string::npos);
  EXPECT_NE(lines.find("velmiros_test::fork: from the child"), std::string::npos);
  std::filesystem::remove_all(folder);
}

TEST(UrlForLog, LeavesOutUserPasswordQueryValuesAndFragment) {
  struct Case {
    const char* url;
    const char* shown;
    const char* origin;
  };
  for (const Case& c : {
           Case{"https://generativelanguage.example/v1beta/models/m:generate?key=AIza-secret",
                "https://generativelanguage.example/v1beta/models/m:generate?key=[redacted]",
                "https://generativelanguage.example"},
           Case{"https://u:pa%40ss@mem.example:8080/api?alt=sse&key=k&bare#frag",
                "https://mem.example:8080/api?alt=[redacted]&key=[redacted]&[redacted]",
                "https://mem.example:8080"},
           Case{"https://hooks.example/services/T0/B0/XXXX",
                "https://hooks.example/services/T0/B0/XXXX", "https://hooks.example"},
           Case{"http://127.0.0.1:9/@me?token=t", "http://127.0.0.1:9/@me?token=[redacted]",
                "http://127.0.0.1:9"},
           Case{"https://host.example?x=1", "https://host.example?x=[redacted]",
                "https://host.example"},
           Case{"/relative?token=t", "/relative?token=[redacted]", ""},
       }) {
    EXPECT_EQ(url_for_log(c.url), c.shown) << c.url;
    EXPECT_EQ(url_origin_for_log(c.url), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace velmiros::base
