// The runtime installer against real Python: a bootstrap from nothing with the stand-in wheels
// (shipped among the resources, or found by pip in a local folder standing in for the index),
// a later run that finds the installation, a broken venv repaired; and, with stand-in
// interpreters written as shell scripts, the interpreter search, the host integration's
// texts, the pip failure messages and the status record's JSON form. pip never reaches the
// network: its environment is set here in full.
#include "velmiros/desktop/vesk/vesk_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing file shows up in the caller's
// comparison or parse.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Writing to an existing path replaces the script, which lets a test change how the same
// interpreter behaves halfway through.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Stand-in wheels of the package (in `dir`) and of its dependencies (in `dir/deps`).
void make_wheels(const fs::path& dir) {
  // Runs the wheel builder with the system's Python and an environment holding PATH alone, so
  // settings of the machine running the tests do not reach it. The assertion covers both a child
  // that did not start and one that failed, and prints the matching text. It leaves only this
  // helper, not the calling test.
  base::ChildOptions options;
  options.program = "/usr/bin/python3";
  options.args = {(test_support::test_data_dir() / "vesk" / "make_wheels.py").string(),
                  dir.string()};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  auto made = base::run_child(options);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().text());
}

// Each test gets its own folder, which holds the home, the app data and the venv. The context is
// handed out by value, so a test changes only its own copy.
class VeskInstall : public ::testing::Test {
 protected:
  // By default there is no resource folder, hence no shipped wheel; a test that wants one sets
  // resource_root. HOME names the same folder as the home field, so what child programs write
  // under HOME can be read back through ctx.home. PIP_NO_INDEX keeps pip from asking any package
  // index.
  VeskBootstrapContext context() const {
    return {.vesk_dir = dir_.path() / "appdata" / "vesk",
            .resource_root = std::nullopt,
            .home = dir_.path() / "home",
            .app_data_dir = dir_.path() / "appdata",
            .env = {{"PATH", "/usr/bin:/bin"},
                    {"HOME", (dir_.path() / "home").string()},
                    {"VELMIROS_PYTHON", "/usr/bin/python3"},
                    {"PIP_NO_INDEX", "1"},
                    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                    {"VELMIROS_VESK_AUTO_PIP_UPGRADE", "0"}}};
  }

  // Only the home folder is made. The app data folder stays absent, so a bootstrap really starts
  // from nothing.
  void SetUp() override { fs::create_directories(dir_.path() / "home"); }

  // Runs a bootstrap and returns the announced steps in order, with the outcome in `result`. The
  // steps come back after a failure too, so the last one tells how far the bootstrap got. Each is
  // copied into a string, so the list does not depend on the views passed to the callback.
  std::vector<std::string> run(const VeskBootstrapContext& context,
                               std::expected<VeskRuntimeStatus, DesktopError>& result) {
    std::vector<std::string> steps;
    result =
        vesk_bootstrap_steps(context, [&](std::string_view step) { steps.emplace_back(step); });
    return steps;
  }

  test_support::TestDir dir_;
};

// Three bootstraps work on the same folder and build on each other: the second needs the finished
// installation of the first, and the third needs it damaged in between.
TEST_F(VeskInstall, ShippedWheelInstallsFromNothingIsFoundLaterAndABrokenVenvIsRepaired) {
  auto ctx = context();
  ctx.resource_root = dir_.path() / "app";
  // The package's wheel lands in resources/vesk and the dependencies in its deps folder, so both
  // install steps can work offline.
  make_wheels(*ctx.resource_root / "resources" / "vesk");
  const auto venv = vesk_venv_dir(ctx);

  std::expected<VeskRuntimeStatus, DesktopError> status;
  // The whole list is compared, so a step that is skipped, added or moved fails the test.
  EXPECT_EQ(run(ctx, status),
            (std::vector<std::string>{"Checking VESK status...",
                                      "Creating Python virtual environment...", "Upgrading pip...",
                                      "Installing VESK from bundled wheel (offline)...",
                                      "Installing VESK runtime dependencies...",
                                      "Registering VESK MCP server...", "Bootstrap complete"}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->ok && status->vesk_ok && status->vesk_mcp_ok && status->venv_exists);
  EXPECT_EQ(status->detail, "VESK installed from bundled wheel (offline)");
  EXPECT_EQ(status->install_source, "bundled_wheel");
  EXPECT_TRUE(status->wheel_found);
  EXPECT_EQ(status->velmiros_host_ok, true);
  EXPECT_EQ(status->velmiros_host_detail, "registered vesk MCP server for velmiros");
  EXPECT_TRUE(status->venv_python_meets_vesk);
  // The host installer ran its three steps with the venv's programs first on PATH.
  auto steps = nlohmann::json::parse(read_text(ctx.home / ".vesk-host-steps.json"));
  ASSERT_EQ(steps.size(), 3u);
  // The venv's folder stands before the context's own PATH, so its programs win over system ones
  // of the same name.
  EXPECT_EQ(steps[0]["path"], (venv / "bin").string() + ":/usr/bin:/bin");
  // The recorded path has its links resolved, so the expected one is made canonical as well;
  // otherwise a temporary folder behind a symbolic link would make equal files look different.
  EXPECT_EQ(read_text(ctx.home / ".velmiros-vesk-bin"),
            fs::canonical(venv / "bin" / "vesk").string() + "\n");
  EXPECT_TRUE(fs::exists(ctx.vesk_dir / ".last_auto_pip_upgrade_unix"));

  // Shared by the second and the third run: the repair of a broken venv announces no step of its
  // own.
  const std::vector<std::string> already = {"Checking VESK status...",
                                            "VESK already installed, updating configuration...",
                                            "Bootstrap complete"};
  EXPECT_EQ(run(ctx, status), already);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->detail, "VESK already installed in internal venv");

  // A dependency uninstalled: the program no longer imports, the offline dependencies repair it.
  fs::path site;
  // The folder under lib is named after the Python version, which depends on the machine, so it is
  // found by listing instead of being spelled out.
  for (const auto& entry : fs::directory_iterator(venv / "lib"))
    site = entry.path() / "site-packages";
  // Both the module and its dist-info folder must go. pip judges what is installed by the
  // dist-info, and with that left behind it would take the dependency as present and not restore
  // it. remove_all returns the number of things removed, so the assertions also prove that the
  // package had been installed.
  ASSERT_TRUE(fs::remove_all(site / "httpx"));
  ASSERT_TRUE(fs::remove_all(site / "httpx-0.27.0.dist-info"));
  // Confirms that the damage took effect; without this the repair below could pass with nothing to
  // repair.
  ASSERT_FALSE(kernel::vesk_cli_importable(venv, ctx.env));
  EXPECT_EQ(run(ctx, status), already);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->ok);
  EXPECT_TRUE(kernel::vesk_cli_importable(venv, ctx.env));
}

TEST_F(VeskInstall, WithoutAShippedWheelPipInstallsThePackageRequirement) {
  auto ctx = context();
  make_wheels(dir_.path() / "index");
  // pip splits this variable at blanks, so it names two folders: the package's and its
  // dependencies'. With the index switched off they are the only places pip can install from.
  ctx.env["PIP_FIND_LINKS"] =
      (dir_.path() / "index").string() + " " + (dir_.path() / "index" / "deps").string();
  std::expected<VeskRuntimeStatus, DesktopError> status;
  EXPECT_EQ(run(ctx, status),
            (std::vector<std::string>{"Checking VESK status...",
                                      "Creating Python virtual environment...", "Upgrading pip...",
                                      "Downloading VESK from PyPI (requires internet)...",
                                      "Registering VESK MCP server...", "Bootstrap complete"}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->ok);
  EXPECT_EQ(status->install_source, "pypi");
  // Only the start is compared, up to the requirement that was used, because more text follows it.
  EXPECT_TRUE(status->detail.starts_with("VESK installed from PyPI (veskcode[mcp]>=1.3.0,<2). "))
      << status->detail;

  // A requirement the index cannot meet fails with the user's message and the wheel note.
  std::error_code code;
  // The venv has to go first, or the next run would find the installation and finish without
  // calling pip.
  fs::remove_all(vesk_venv_dir(ctx), code);
  // The requirement used above ended below version 2, so the wheel that met it cannot meet this
  // one.
  ctx.env["VELMIROS_VESK_PYPI_SPEC"] = "veskcode>=9";
  // The download is the last step announced, so a failed install reaches neither the MCP
  // registration nor completion.
  EXPECT_EQ(run(ctx, status).back(), "Downloading VESK from PyPI (requires internet)...");
  ASSERT_FALSE(status);
  // The start and the end of the message are checked separately, and the text between them is left
  // open.
  EXPECT_TRUE(status.error().text().starts_with(
      "Installation failed: Cannot reach the Python package server.\n\n"))
      << status.error().text();
  EXPECT_TRUE(status.error().text().ends_with(
      "\n\nNote: No bundled VESK wheel was found. For offline installation, use an VelmirOS "
      "build with bundled components."));
}

TEST_F(VeskInstall, InterpreterSearchSkipsTooOldPythonsAndSaysWhatToInstall) {
  auto ctx = context();
  auto old_python = dir_.path() / "old" / "python3.9";
  // The script answers any arguments with "3 9", the major and minor form the version probe reads,
  // just below the required 3.10.
  write_script(old_python, "echo 3 9");
  ctx.env["VELMIROS_PYTHON"] = "  " + old_python.string() + " ";
  // This folder is never created, so programs looked up by bare name are not found and the
  // machine's own Python cannot slip in through PATH.
  ctx.env["PATH"] = (dir_.path() / "empty-bin").string();
  auto candidates = python_candidates(ctx);
  // The interpreter named by the setting comes first with its surrounding blanks removed, then the
  // launcher asked for 3.13. The rest of the list is not pinned down.
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].program, old_python.string());
  EXPECT_EQ(candidates[1].program, "py");
  EXPECT_EQ(candidates[1].args, std::vector<std::string>{"-3.13"});
  auto created = create_vesk_venv(ctx, vesk_venv_dir(ctx));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, DesktopErrorKind::NotFound);
  EXPECT_TRUE(created.error().text().starts_with(
      "This computer does not have Python 3.10 or newer available to VelmirOS."));

  // A venv built with a too-old Python is removed before anything else.
  auto venv = vesk_venv_dir(ctx);
  // One script is enough to stand for a venv here, since the decision rests on what its
  // interpreter prints.
  write_script(venv / "bin" / "python", "echo 3 9");
  ASSERT_TRUE(remove_outdated_vesk_venv(venv, ctx.env));
  EXPECT_FALSE(fs::exists(venv));
}

TEST(VeskPythonVersion, ProbeOutputReadsAsMajorAndMinor) {
  // An empty version means the output must be refused. Two whole numbers separated by blanks are
  // needed: a plus sign and trailing words are accepted, while "3.12" is a single word that is no
  // number, a minus sign is refused, and 99999999999 is too large for a 32-bit unsigned value and
  // is refused, not wrapped.
  struct Case {
    const char* output;
    std::optional<std::pair<unsigned, unsigned>> version;
  } cases[] = {{"3 12\n", std::pair{3u, 12u}},
               {"+3 +10 extra", std::pair{3u, 10u}},
               {" 4 0 ", std::pair{4u, 0u}},
               {"3", std::nullopt},
               {"3.12", std::nullopt},
               {"-3 12", std::nullopt},
               {"", std::nullopt},
               {"3 99999999999", std::nullopt}};
  for (const auto& c : cases) {
    auto version = parse_python_version_output(c.output);
    ASSERT_EQ(version.has_value(), c.version.has_value()) << c.output;
    if (version) {
      EXPECT_EQ(std::pair(version->major, version->minor), *c.version) << c.output;
    }
  }
  EXPECT_TRUE(meets_vesk_min_python({3, 10}));
  // The major number decides first: 4.0 passes although its minor 0 is below 10.
  EXPECT_TRUE(meets_vesk_min_python({4, 0}));
  EXPECT_FALSE(meets_vesk_min_python({3, 9}));
}

// Before the window exists the bootstrap's incomplete status is a failure with its detail.
TEST_F(VeskInstall, PrelaunchBootstrapFailsWithTheStatusDetail) {
  auto without_python = context();
  // Both the search path and the named interpreter point into a folder that does not exist, so
  // neither leads to a Python.
  without_python.env["PATH"] = (dir_.path() / "nothing").string();
  without_python.env["VELMIROS_PYTHON"] = (dir_.path() / "nothing" / "python3").string();
  std::expected<VeskRuntimeStatus, DesktopError> steps;
  // The plain bootstrap runs first to learn the text to expect, since that depends on the machine.
  // Prelaunch must then fail with the same text for the same context.
  run(without_python, steps);
  auto prelaunch = vesk_prelaunch_bootstrap(without_python);
  ASSERT_FALSE(prelaunch);
  // Either form of failure will do here, an error or a status that is not ok; the next check takes
  // the text from whichever it was.
  ASSERT_TRUE(!steps || !steps->ok);
  EXPECT_EQ(prelaunch.error().text(), steps ? steps->detail : steps.error().text());
  EXPECT_FALSE(prelaunch.error().text().empty());
}

// The prelaunch's resource folder: the named one when it holds the resources, else the first
// folder around the program that does, whichever of the two forms it holds.
TEST(VeskPrelaunchResources, TheFirstFolderHoldingTheResourcesIsTheRoot) {
  test_support::TestDir dir;
  const fs::path exe_dir = dir.path() / "app";
  const fs::path exe = exe_dir / "velmiros-desktop";
  const fs::path named = dir.path() / "named";
  fs::create_directories(exe_dir);
  fs::create_directories(named);
  // The folders to create are full paths, and an empty expectation means that no root may be
  // found. `what` names the case in a failure.
  struct Case {
    const char* what;
    std::vector<fs::path> folders;  // created under the test folder
    std::optional<std::string> override_root;
    std::optional<fs::path> expected;
  };
  // The root is the folder that holds vesk or resources/vesk. The resources folder beside the
  // program is tried before the program's own: with app/resources/vesk both would qualify, and the
  // answer is app/resources. A named folder is trimmed and wins over the others, but one holding
  // neither form is passed over, not reported as an error.
  const Case cases[] = {
      {"named folder holding vesk directly",
       {named / "vesk", exe_dir / "vesk"},
       "  " + named.string() + "\n",
       named},
      {"named folder without either form",
       {exe_dir / "resources" / "vesk"},
       named.string(),
       exe_dir / "resources"},
      {"resources/vesk beside the program",
       {exe_dir / "resources" / "vesk"},
       std::nullopt,
       exe_dir / "resources"},
      {"resources/resources/vesk beside the program",
       {exe_dir / "resources" / "resources" / "vesk", exe_dir / "vesk"},
       std::nullopt,
       exe_dir / "resources"},
      {"the program's own folder", {exe_dir / "vesk"}, std::nullopt, exe_dir},
      {"the folder above the program",
       {exe_dir / "_up_" / "resources" / "vesk"},
       std::nullopt,
       exe_dir / "_up_" / "resources"},
      {"nothing anywhere", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Empties both folders between cases but keeps the folders themselves, so that nothing created
    // for one case can satisfy the next.
    for (const auto& top : {named, exe_dir}) {
      for (const auto& entry : fs::directory_iterator(top)) fs::remove_all(entry.path());
    }
    for (const auto& folder : c.folders) fs::create_directories(folder);
    // The view borrows the string held by the case, which outlives the call.
    const std::optional<std::string_view> override_root =
        c.override_root ? std::optional<std::string_view>(*c.override_root) : std::nullopt;
    EXPECT_EQ(prelaunch_resource_root(override_root, exe), c.expected) << c.what;
  }
  // With neither a named folder nor a program path there is nowhere to look, and the answer is
  // empty.
  EXPECT_EQ(prelaunch_resource_root(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(VeskInstall, HostIntegrationReportsTheInstallersOutputOrItsCutError) {
  auto venv = dir_.path() / "venv";
  // The venv folder does not exist yet, so this is refused as not installed before any child could
  // run.
  auto missing = install_vesk_host_integration(venv, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "venv Python not found");
  EXPECT_EQ(missing.error().kind, kernel::VeskVenvErrorKind::NotInstalled);
  // Prints PATH with a blank before and after it and a newline, so the comparison below also shows
  // that the output is trimmed. printf is built into the shell and needs no PATH to be found.
  write_script(venv / "bin" / "python", "printf ' %s \\n' \"$PATH\"");
  write_script(venv / "bin" / "vesk", "exit 0");
  // The environment passed in has no PATH, so the child's consists of the venv's folder alone,
  // without a trailing colon.
  auto path_only = install_vesk_host_integration(venv, {});
  EXPECT_EQ(path_only ? *path_only : path_only.error().text(), (venv / "bin").string());
  // Writes 100 times 10 characters, 1000 in all, to standard error and fails. The message keeps
  // 400 of them after its 23-character prefix, 423 in total.
  write_script(venv / "bin" / "python",
               "i=0; while [ $i -lt 100 ]; do printf 'abcdefghij' >&2; i=$((i+1)); done; exit 2");
  auto failed = install_vesk_host_integration(venv, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().size(), std::string("host bootstrap failed: ").size() + 400);
}

TEST_F(VeskInstall, AStopRequestEndsTheInstallersChildAtOnce) {
  auto venv = dir_.path() / "venv";
  // exec turns the shell into the sleep itself, so ending the child leaves no sleeping process
  // behind.
  write_script(venv / "bin" / "python", "exec sleep 30");
  std::stop_source stop;
  // The installer takes no stop token as an argument; this scope makes the token known to it and
  // so must live until the call returns.
  kernel::ScopedVeskStop scope(stop.get_token());
  // Declared after the stop source it refers to, so it is destroyed, and thereby joined, before
  // the source goes away.
  std::jthread stopper([&stop] {
    // The pause gives the child time to start, so that the request meets a running program and not
    // one yet to be launched.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(install_vesk_host_integration(venv, {{"PATH", "/usr/bin:/bin"}}));
  // Ten seconds lies far above the 200 milliseconds until the request and far below the 30 seconds
  // of sleep, so a slow machine passes but waiting the child out does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(VeskPipMessages, FailuresAreClassifiedInOrderFromBothStreams) {
  // The order of the checks matters: the first text names both a version that was not found and
  // Requires-Python, and the server message wins. In the second, standard error says only "boom",
  // so the clue comes from the package name on standard output. Without any known text the general
  // message gives the exit code, negative ones included.
  struct Case {
    int code;
    const char* err;
    const char* out;
    const char* starts;
  } cases[] = {
      {1, "ERROR: Could not find a version; Requires-Python >=3.12", "",
       "Installation failed: Cannot reach the Python package server.\n\n"},
      {1, "boom", "Collecting fast-timeout-utils", "Installation failed: Cannot reach"},
      {1, "ERROR: package requires-python >=3.12", "",
       "Installation failed: Python version is too old."},
      {1, "[Errno 13] Permission denied: '/x'", "", "Installation failed: Permission denied."},
      {1, "OSError: No space left on device", "", "Installation failed: Not enough disk space."},
      {-1073741819, "", "", "Installation failed (exit code -1073741819).\n\nCommon fixes:\n"},
  };
  for (const auto& c : cases) {
    auto message = pip_failure_message(c.code, c.err, c.out);
    EXPECT_TRUE(message.starts_with(c.starts)) << c.err << " -> " << message;
  }
  // The whole message is compared once. The detail is the trimmed standard error, and standard
  // output is left out when there is such text.
  EXPECT_EQ(pip_failure_message(2, " no space ", "listing"),
            "Installation failed: Not enough disk space.\n\n\u2192 Free up some disk space and try "
            "again.\n\nTechnical detail (exit 2):\nno space");
  // With both streams empty the heading stays and nothing follows it.
  EXPECT_TRUE(pip_failure_message(1, "", "").ends_with("Technical details:\n\n"));
}

TEST_F(VeskInstall, AFreshRecordWithoutAVenvHasOnlyTheFactsItFound) {
  auto ctx = context();
  fs::create_directories(ctx.vesk_dir);
  // The blanks and the newline around the source must not reach the report.
  std::ofstream(ctx.vesk_dir / "install_source.txt") << "  pypi\n";
  auto status = collect_vesk_install_state(ctx);
  ASSERT_TRUE(status) << status.error().text();
  // The text is compared as a whole, so the order of the keys counts too. A wheel that was not
  // found is written as null, whereas the host fields, which have no value here, are left out.
  EXPECT_EQ(vesk_status_report(*status),
            R"({"ok":false,"venv_exists":false,"vesk_ok":false,"vesk_mcp_ok":false,)"
            R"("wheel_found":false,"wheel_path":null,"detail":"VESK bootstrap in progress or )"
            R"(incomplete.","install_source":"pypi","portable_python_bundled":false,)"
            R"("venv_python_meets_vesk":false})");
}

TEST(VeskSetupAtStart, EachOutcomeIsLoggedAndAnUnfinishedSetupIsAnnounced) {
  // Builds a finished outcome with the given host result; the detail follows from ok, "ready" or
  // "pip failed".
  auto report = [](bool ok, std::optional<bool> host_ok, std::optional<std::string> host_detail) {
    VeskRuntimeStatus status;
    status.ok = ok;
    status.detail = ok ? "ready" : "pip failed";
    status.velmiros_host_ok = host_ok;
    status.velmiros_host_detail = std::move(host_detail);
    return std::expected<VeskRuntimeStatus, DesktopError>(std::move(status));
  };
  // Only a setup that failed or is incomplete gives a notice to the user. A failed host
  // integration after a good setup adds a warning to the log and nothing more, and an unset host
  // result adds no line. The host's detail is logged as None or Some("..."), with quotes and
  // newlines escaped.
  struct Case {
    std::expected<VeskRuntimeStatus, DesktopError> outcome;
    std::vector<std::pair<base::LogLevel, std::string>> lines;
    std::vector<std::pair<std::string, std::string>> notices;
  } cases[] = {
      {std::unexpected(DesktopError::process("no python")),
       {{base::LogLevel::warn, "VESK bootstrap failed: no python"}},
       {{"VESK setup failed", "no python"}}},
      {report(false, true, std::nullopt),
       {{base::LogLevel::warn, "VESK bootstrap incomplete: pip failed"}},
       {{"VESK setup incomplete", "pip failed"}}},
      {report(true, std::nullopt, std::nullopt),
       {{base::LogLevel::info, "VESK bootstrap OK: ready"}},
       {}},
      {report(true, false, std::nullopt),
       {{base::LogLevel::info, "VESK bootstrap OK: ready"},
        {base::LogLevel::warn, "VelmirOS VESK host integration failed: None"}},
       {}},
      {report(true, false, "said \"no\"\n"),
       {{base::LogLevel::info, "VESK bootstrap OK: ready"},
        {base::LogLevel::warn,
         "VelmirOS VESK host integration failed: Some(\"said \\\"no\\\"\\n\")"}},
       {}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the records of earlier ones out of the comparison.
    base::LogCapture logs;
    std::vector<std::pair<std::string, std::string>> notices;
    report_vesk_setup_at_start(c.outcome, [&](std::string title, std::string body) {
      notices.emplace_back(std::move(title), std::move(body));
    });
    std::vector<std::pair<base::LogLevel, std::string>> lines;
    for (const auto& record : logs.records()) {
      // Records of other targets are ignored, so logging from elsewhere cannot upset the expected
      // lines.
      if (record.target == "velmiros_desktop") lines.emplace_back(record.level, record.message);
    }
    const std::string which = c.outcome ? c.outcome->detail : c.outcome.error().text();
    EXPECT_EQ(lines, c.lines) << which;
    EXPECT_EQ(notices, c.notices) << which;
  }
}

TEST(VeskDesktopAutoUpgrade, WithoutAnAppDataDirNothingIsDoneAndTheReasonLogged) {
  VeskHost host;
  // The context cannot be built, which stands for a profile without an app data folder.
  host.context = []() -> std::expected<VeskBootstrapContext, DesktopError> {
    return std::unexpected(DesktopError::io("Failed to resolve app_data_dir: no profile"));
  };
  base::LogCapture logs;
  // The failure is not passed on to the caller: the result says that nothing was done, and the
  // reason goes to the log.
  EXPECT_EQ(run_desktop_auto_pip_upgrade(host), kernel::AutoPipUpgrade::NothingDone);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& record : logs.records()) {
    if (record.target != "velmiros_desktop::vesk" || record.level != base::LogLevel::warn) continue;
    // Asserted before the first field is read, since indexing an empty list would be undefined.
    // The reason travels in this field, while the message text stays fixed.
    ASSERT_EQ(record.fields.size(), 1u);
    EXPECT_EQ(record.fields[0].key, "error");
    lines.emplace_back(record.message, std::get<std::string>(record.fields[0].value));
  }
  // Exactly one such warning is expected, so a repeated one fails as well.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"VESK auto pip upgrade: no app data dir",
                        "Failed to resolve app_data_dir: no profile"}}));
}

}  // namespace
}  // namespace velmiros::desktop
