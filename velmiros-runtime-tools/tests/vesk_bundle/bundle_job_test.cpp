// The bundle export job's fallback: a stand-in `python3` on a test PATH plays the language
// package's exporter, and the job's log lines follow its exit, its output cap and the wall clock.
#include "velmiros/runtime/vesk_bundle/bundle_job.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

// Drives the bundle export job and its limit reader through environment variables, which a small
// guard installs in the process map and puts back when a case ends. The first test writes a shell
// script named python3 into a temporary directory, makes that directory the whole PATH, runs the
// job and compares the captured log records with the case. The second test starts nothing and
// reads the limits back as numbers. Because the environment is shared by the process, the
// variables must be set before the call under test.
constexpr std::string_view kAgent = "2c9a3c1e-8f0b-4c2e-a0a4-2a9d8c1f0b11";

// Variables of the process map set for one test, put back afterwards.
class Env {
 public:
  Env& set(std::string name, std::string value) {
    // The old value is saved before the overwrite, with nullopt standing for a variable that was
    // absent. The name is copied here because the next line moves it away.
    saved_.emplace_back(name, base::process_env().get(name));
    base::process_env().set(std::move(name), std::move(value));
    return *this;
  }
  ~Env() {
    // Undone in reverse, so a name set twice ends at its first value: A replaced by B and then C
    // has saved A and B, and B is written back before A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        base::process_env().set(it->first, *it->second);
      } else {
        // A variable that was absent is removed again, since an empty one would be a different
        // state for later readers.
        base::process_env().remove(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns a copy of the first text stored under the key, whether the record holds a string or a
// view. A matching field of another type is passed over, and nullopt means no text was found.
std::optional<std::string> text_field(const base::LogRecord& record, std::string_view key) {
  for (const auto& field : record.fields) {
    if (field.key != key) continue;
    if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
    if (const auto* view = std::get_if<std::string_view>(&field.value)) return std::string(*view);
  }
  return std::nullopt;
}

TEST(BundleJobTest, TheFallbackRunsUnderItsLimitsAndEachEndIsLoggedAsItEnded) {
  struct Case {
    std::string name;
    std::string script;  // the stand-in's body; none: no python3 on the PATH
    std::vector<std::string> messages;
    // Left empty in the cases that expect no such line; the comparison runs only when the line
    // appears.
    std::optional<std::string> status;  // of the exited-with-error line
    std::optional<std::string> stderr_text;
  };
  const std::vector<Case> cases = {
      {"capped output",
       "/usr/bin/head -c 4096 /dev/zero\nexit 0\n",
       {"VESK bundle Python fallback stdout/stderr hit byte cap"}},
      {"failing exporter",
       "echo '  Traceback: no module  ' >&2\nexit 3\n",
       {"VESK bundle Python fallback exited with error"},
       "exit code: 3",
       "Traceback: no module"},
      // Killed at the wall clock: the kill's exit code is an error as well.
      {"hung exporter",
       "exec /usr/bin/sleep 30\n",
       {"VESK bundle Python fallback exceeded wall-clock limit",
        "VESK bundle Python fallback exited with error"},
       "exit code: 1",
       ""},
      {"no interpreter", "", {"VESK bundle Python fallback failed to run"}},
  };
  for (const auto& c : cases) {
    test_support::TestDir home;
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    // Without a script the directory stays empty, so the lookup of python3 finds nothing to run.
    if (!c.script.empty()) {
      // The unnamed stream closes at the end of this statement. The script is therefore complete,
      // and no longer open for writing, before it is made executable and run.
      std::ofstream(bin / "python3") << "#!/bin/sh\n" << c.script;
      ::chmod((bin / "python3").c_str(), 0755);
    }
    Env env;
    env.set("PATH", bin.string())
        .set("VELMIROS_HOME", home.path().string())
        .set("VELMIROS_BUNDLE_EXPORT_FORCE_PYTHON", "1")
        .set("VESK_BUNDLE_EXPORT_TIMEOUT_SECS", "1")
        .set("VELMIROS_SUBPROCESS_MAX_STDOUT_BYTES", "16");
    base::LogCapture logs;
    // The counter runs on from case to case, so only the difference across one run can be checked.
    const auto timeouts_before = tools::subprocess_counters().timeouts_total;
    run_bundle_export_job(home.path(), kAgent);
    // The governed runner's own count of the kill shows the status report the same run.
    EXPECT_EQ(tools::subprocess_counters().timeouts_total - timeouts_before,
              c.name == "hung exporter" ? 1u : 0u)
        << c.name;

    std::vector<std::string> seen;
    for (const auto& record : logs.records()) {
      if (record.target != "marlquin.vesk_bundle") continue;
      if (record.message.starts_with("VESK bundle Python fallback")) seen.push_back(record.message);
      if (record.message == "VESK bundle Python fallback exited with error") {
        EXPECT_EQ(text_field(record, "status"), c.status) << c.name;
        EXPECT_EQ(text_field(record, "stderr"), c.stderr_text) << c.name;
      }
    }
    // Order and number both count: the hung exporter must log the limit first and the error
    // second, and no further fallback line may appear.
    EXPECT_EQ(seen, c.messages) << c.name;
  }
}

TEST(BundleJobTest, LimitsTakeTheirSettingsAndIgnoreWhatIsNoPositiveNumber) {
  struct Case {
    std::string wall, timeout, stdout_cap;
    std::chrono::seconds wall_clock;
    std::uint64_t max_stdout;
  };
  const std::vector<Case> cases = {
      {"", "", "", std::chrono::seconds(120), 8'388'608},
      {"30", "0", "+300", std::chrono::seconds(30), 300},
      {"30", "45", " 300 ", std::chrono::seconds(45), 300},
      {"-5", "3.5", "abc", std::chrono::seconds(120), 8'388'608},
  };
  // With 30 and 45 the export's own timeout wins and gives 45 seconds. With 30 and 0 the zero is
  // ignored and the general 30 stands, while -5 and 3.5 both fall through to the default of 120.
  // The byte cap accepts a plus sign or surrounding blanks.
  for (const auto& c : cases) {
    Env env;
    env.set("VELMIROS_SUBPROCESS_WALL_SECS", c.wall)
        .set("VESK_BUNDLE_EXPORT_TIMEOUT_SECS", c.timeout)
        .set("VELMIROS_SUBPROCESS_MAX_STDOUT_BYTES", c.stdout_cap)
        .set("VELMIROS_SUBPROCESS_MAX_STDERR_BYTES", "");
    const auto limits = bundle_export_subprocess_limits();
    EXPECT_EQ(limits.wall_clock_limit, c.wall_clock) << c.wall << "/" << c.timeout;
    EXPECT_EQ(limits.max_stdout_bytes, c.max_stdout) << c.stdout_cap;
    // The stderr variable was set to an empty text above, so a value inherited from the
    // surrounding environment cannot replace the default of 2 MiB.
    EXPECT_EQ(limits.max_stderr_bytes, 2'097'152u);
  }
}

}  // namespace
}  // namespace velmiros::runtime
