// Trying a program of the library: the arguments the command-line program gets, where and with
// what PATH it runs, the report of a finished run, of a failed one and of one past its
// time-out, and the refusals before anything starts. The venv's programs are shell scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The parent folders come first because opening an output stream does not create them. The stream
// is a temporary that closes at the end of its statement, so the script is complete before it is
// made executable and run.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Prints its arguments, PATH, working folder and adapter switch, and a byte that is no UTF-8 on
// standard error; a program named with "fail" exits 3, one named with "slow" never ends.
constexpr const char* kFakeCli = R"SH(if [ "$1" = "--help" ]; then exit 0; fi
case "$*" in *slow*) echo partial; exec sleep 30;; esac
printf 'args:'; for a in "$@"; do printf '[%s]' "$a"; done; printf '\n'
printf 'path:%s\ncwd:%s\nadapters:%s\n' "$PATH" "$(pwd)" "$VESK_ALLOW_IR_DECLARED_ADAPTERS"
printf 'bad\377' >&2
case "$*" in *fail*) exit 3;; esac
exit 0)SH";

// Lays out a home folder with a program library in it. The venv is left out until install_cli, so
// a test can also meet the state before any installation.
class VeskLibraryTry : public ::testing::Test {
 protected:
  VeskLibraryTry() {
    fs::create_directories(library());
    for (const char* name : {"hello.vesk", "fail.vesk", "slow.vesk", "q\"uote.vesk"}) {
      std::ofstream(library() / name) << "program\n";
    }
    // This file exists one level above the library, so refusing "../outside.vesk" has to come from
    // the path check and not from a missing file.
    std::ofstream(dir.path() / "home" / "outside.vesk") << "program\n";
    // The context is built anew at each call and copies env as it then stands, so a test may
    // change env between two tries.
    host.context = [this]() -> std::expected<VeskBootstrapContext, DesktopError> {
      return VeskBootstrapContext{.vesk_dir = dir.path() / "appdata" / "vesk",
                                  .resource_root = std::nullopt,
                                  .home = dir.path() / "home",
                                  .app_data_dir = dir.path() / "appdata",
                                  .env = env};
    };
  }
  fs::path library() const { return dir.path() / "home" / "vesk-library"; }
  fs::path venv() const { return dir.path() / "appdata" / "vesk" / "venv"; }
  void install_cli() {
    write_script(venv() / "bin" / "python", "exit 0");
    write_script(venv() / "bin" / "vesk", kFakeCli);
  }
  // Expects an accepted request. A refusal is recorded as a test failure with its text, and null
  // JSON is returned because there is no answer to parse.
  json try_run(const json& args) {
    auto answer = vesk_try_library_file(host, args.dump());
    EXPECT_TRUE(answer) << args.dump() << ": " << (answer ? "" : answer.error().text());
    return answer ? json::parse(*answer) : json();
  }
  // The counterpart of try_run. An unexpected success gives an empty string, so a caller comparing
  // with "" fails as well.
  std::string refusal(const json& args) {
    auto answer = vesk_try_library_file(host, args.dump());
    EXPECT_FALSE(answer) << args.dump();
    return answer ? "" : answer.error().text();
  }

  test_support::TestDir dir;
  std::map<std::string, std::string, std::less<>> env = {{"PATH", "/usr/bin:/bin"}};
  VeskHost host;
};

TEST_F(VeskLibraryTry, RefusesBeforeStartingAnything) {
  // A path of blanks counts as no path, while an absent key is refused with a message naming the
  // JSON field.
  EXPECT_EQ(refusal({{"relativePath", "  "}}), "relative_path is required");
  EXPECT_NE(refusal(json::object()).find("relativePath"), std::string::npos);
  EXPECT_NE(refusal({{"relativePath", "missing.vesk"}}), "");
  EXPECT_EQ(refusal({{"relativePath", "../outside.vesk"}}),
            "VESK program path escapes vesk-library");
  // The program exists and no venv has been made yet, so the path checks pass and the missing CLI
  // is what gets reported.
  EXPECT_EQ(refusal({{"relativePath", "hello.vesk"}}),
            "VESK CLI is missing from the app virtualenv. Open Settings → VESK and run Bootstrap.");
  // Both files are now there but the interpreter exits 1, which is told apart from a CLI that is
  // absent.
  write_script(venv() / "bin" / "python", "exit 1");
  write_script(venv() / "bin" / "vesk", kFakeCli);
  EXPECT_EQ(refusal({{"relativePath", "hello.vesk"}}),
            "VESK CLI failed to start (broken install). Open Settings → VESK and click Bootstrap "
            "VESK to repair.");
}

TEST_F(VeskLibraryTry, ValidatesOrRunsAndReportsTheRun) {
  install_cli();
  const std::string cli = (venv() / "bin" / "vesk").string();
  struct Case {
    json args;
    std::string mode;
    std::string arguments;  // as the program printed them
    std::uint64_t timeout;
  };
  // Path and mode are trimmed and the mode is lowercased. Validation is strict by default, and
  // "check" runs validate but keeps its own name in the report. Run mode passes no --strict even
  // when asked. Time-outs default to 120 seconds, or 300 for run, and are held between 5 and 600:
  // 0 becomes 5 and 10000 becomes 600.
  const std::vector<Case> cases = {
      {{{"relativePath", " hello.vesk "}}, "validate", "[validate][--strict][hello.vesk]", 120},
      {{{"relativePath", "hello.vesk"}, {"strict", false}, {"timeoutSecs", 0}},
       "validate",
       "[validate][hello.vesk]",
       5},
      {{{"relativePath", "hello.vesk"}, {"mode", " RUN "}, {"strict", true}},
       "run",
       "[run][--enable-adapter][http][hello.vesk]",
       300},
      {{{"relativePath", "hello.vesk"}, {"mode", "check"}, {"timeoutSecs", 10000}},
       "check",
       "[validate][--strict][hello.vesk]",
       600},
      {{{"relativePath", "q\"uote.vesk"}}, "validate", "[validate][--strict][q\"uote.vesk]", 120},
  };
  for (const auto& c : cases) {
    auto report = try_run(c.args);
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_EQ(report["mode"], c.mode);
    EXPECT_EQ(report["timed_out"], false);
    EXPECT_EQ(report["timeout_secs"], c.timeout);
    const std::string out = report["stdout"];
    EXPECT_NE(out.find("args:" + c.arguments + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("path:" + (venv() / "bin").string() + ":/usr/bin:/bin\n"),
              std::string::npos);
    EXPECT_NE(out.find("cwd:" + library().string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("adapters:1\n"), std::string::npos);
    // JSON text must be UTF-8, so the stray byte 0377 arrives as the replacement character U+FFFD,
    // encoded as EF BF BD.
    EXPECT_EQ(report["stderr"], "bad\xEF\xBF\xBD");
  }
  auto quoted = try_run({{"relativePath", "q\"uote.vesk"}, {"strict", false}});
  EXPECT_EQ(quoted["path"], "q\"uote.vesk");
  EXPECT_EQ(quoted["strict"], false);
  // The command is meant for a shell, so each path is in double quotes and the quote inside the
  // name gets a backslash. With strict off, --strict is absent here too.
  EXPECT_EQ(quoted["suggested_command"],
            "cd \"" + library().string() + "\" && \"" + cli + "\" validate \"q\\\"uote.vesk\"");

  // A program that ran and exited non-zero is still an answer, not a refusal. The report shows
  // strict as true by default although run mode does not pass it on.
  auto failed = try_run({{"relativePath", "fail.vesk"}, {"mode", "run"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["exit_code"], 3);
  EXPECT_EQ(failed["strict"], true);

  // Without PATH the child's is the scripts folder alone.
  env.erase("PATH");
  // The newline in the searched text proves that nothing, not even a colon, follows the scripts
  // folder.
  auto bare = try_run({{"relativePath", "hello.vesk"}});
  EXPECT_NE(bare["stdout"].get<std::string>().find("path:" + (venv() / "bin").string() + "\n"),
            std::string::npos);
}

TEST_F(VeskLibraryTry, AProgramPastItsTimeOutIsEndedAndItsOutputDropped) {
  install_cli();
  // The requested 1 second is raised to the minimum of 5, so this test takes about that long. The
  // script prints "partial" before it sleeps, which is the output that must be missing below.
  auto report = try_run({{"relativePath", "slow.vesk"}, {"mode", "run"}, {"timeoutSecs", 1}});
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["timed_out"], true);
  EXPECT_EQ(report["timeout_secs"], 5);
  EXPECT_EQ(report["stdout"], "");
  EXPECT_EQ(report["stderr"], "");
  // The key is left out altogether, since an ended program has no exit code of its own to report.
  EXPECT_FALSE(report.contains("exit_code"));
  EXPECT_EQ(report["path"], "slow.vesk");
}

}  // namespace
}  // namespace velmiros::desktop
