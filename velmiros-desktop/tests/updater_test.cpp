// The self-update: version order, the feed and code-hosting checks and how they combine, the
// signature check before anything is installed, and the page's commands.
#include "velmiros/desktop/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "velmiros/api/routes/system/system_routes.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
namespace fs = std::filesystem;

// A file that is missing reads as empty, so comparing it with the expected program text fails
// plainly. Binary mode keeps the bytes as they are.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SemanticVersions, OrderFollowsPrecedenceThenBuildMetadata) {
  // Parses or fails the test. The default version returned on failure only lets the remaining
  // comparisons go on.
  auto v = [](std::string_view text) {
    auto parsed = parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : SemanticVersion{};
  };
  // Each entry is below the next one.
  const std::vector<std::string> ascending = {"0.8.0-alpha",  "0.8.0-alpha.1", "0.8.0-alpha.beta",
                                              "0.8.0-beta.2", "0.8.0-beta.11", "0.8.0-rc.1",
                                              "0.8.0",        "0.8.0+build.7", "0.9.0",
                                              "0.10.0",       "1.0.0"};
  // Comparing the 10 neighbouring pairs is enough to fix the order of the 11 entries. Numeric
  // parts compare as numbers, so beta.2 is below beta.11 and 0.9.0 below 0.10.0. A pre-release is
  // below its release, and build metadata, which the standard leaves out of precedence, breaks the
  // tie here.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare_versions(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(v("1.2.3-rc.1+b.2").text(), "1.2.3-rc.1+b.2");
  // The parser itself is strict: an upper-case V, two numbers instead of three, text in front, a
  // leading zero, an empty pre-release part and empty text are each refused.
  for (std::string_view bad : {"V1.0.0", "1.0", "release 1.0.0", "01.0.0", "1.0.0-", ""}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

// A fresh Ed25519 key pair for signing the test packages. The object owns the OpenSSL key and its
// destructor frees it, so it has to stay where it was built and must not be copied.
struct Keys {
  std::string public_base64;
  EVP_PKEY* key = nullptr;
  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // A raw Ed25519 public key is 32 bytes. It is handed on as base64 text, the form in which the
    // host's setting holds it.
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    public_base64 = base::base64_encode(std::string_view(reinterpret_cast<char*>(raw), length));
  }
  ~Keys() { EVP_PKEY_free(key); }
  // Returns the signature as base64 text, as the feed and the detached signature file carry it.
  std::string sign(std::string_view bytes) const {
    unsigned char signature[64];
    // In and out value: the buffer's size goes in and the signature's length, 64 bytes for
    // Ed25519, comes out.
    std::size_t length = sizeof signature;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 hashes the message itself. For the same
    // reason the message is signed in one call and not fed in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    EVP_MD_CTX_free(md);
    return base::base64_encode(std::string_view(reinterpret_cast<char*>(signature), length));
  }
};

// The download site and the code-hosting API on one loopback server: each path answers
// what the test put under it.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : server([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          // route() takes the same lock, so an answer is not replaced while the handler is reading
          // it.
          std::lock_guard lock(mutex);
          // Recorded before the lookup, so paths without an answer are counted too. Tests use the
          // list to show which requests were not made.
          requests.push_back(request.target);
          authorization = request.header("Authorization");
          user_agent = request.header("User-Agent");
          auto it = routes.find(request.target);
          // A path that nobody routed answers 404. Tests lean on this for a project with no
          // published release and for a package that is gone.
          if (it == routes.end()) {
            c.respond(404, "", "{}");
          } else {
            c.respond(it->second.first, "", it->second.second);
          }
        }) {
    // The server is already built at this point, so its port is known and the addresses can be put
    // together from it.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    context.prefs = std::make_shared<PrefsStore>(dir.path() / "appdata" / "desktop_ui_prefs.json");
    context.app_data_dir = dir.path() / "appdata";
    context.stable_feed_url = base + "/downloads/velmiros/latest.json";
    context.beta_feed_url = base + "/downloads/velmiros/beta.json";
    context.github_api_base = base + "/api";
    context.github_web_base = base + "/web";
    context.default_releases_repo = "acme/tool";
    // The test server speaks plain http, which is accepted only for loopback addresses and only
    // with this setting on.
    context.allow_loopback_http = true;
    // Must be the same key that feed() writes under platforms, or the feed would hold no package
    // for this host.
    context.update_platform = "linux-x86_64";
    context.updater_public_key = keys.public_base64;
    context.notify = [this](std::string title, std::string body) {
      notices.emplace_back(std::move(title), std::move(body));
    };
  }
  // Routing a path again replaces its earlier answer, which is how one test moves from release to
  // release.
  void route(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex);
    routes[path] = {status, std::move(body)};
  }
  // Builds a feed with one package, for the platform set in the constructor. Checks that do not
  // install pass dummy texts for the address and the signature.
  std::string feed(std::string_view version, std::string_view url, std::string_view signature) {
    return json{{"version", version},
                {"notes", "notes"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  test_support::TestDir dir;
  Keys keys;
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> routes;
  std::vector<std::string> requests;
  std::string authorization;
  std::string user_agent;
  // Declared after the mutex, the routes and the recorded requests, because its handler uses them:
  // they are built before it and destroyed after it.
  FakeHttpServer server;
  DesktopHost context;
  std::vector<std::pair<std::string, std::string>> notices;
};

TEST_F(UpdaterTest, TheFeedAnswersFirstAndTheCodeHostingSiteSecond) {
  // No newer release in the feed, none published: the plain up-to-date result.
  route("/downloads/velmiros/latest.json", 200, feed(api::kApiVersion, "x", "y"));
  // The feed names the running version, so it offers nothing newer. The code-hosting path has no
  // answer yet and gives 404, which leaves the website's result standing.
  auto none = check_desktop_update(context);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, website_up_to_date_result(context.stable_feed_url));
  // The whole text is compared, so the order of the fields and the nulls for absent values are
  // fixed too.
  EXPECT_EQ(
      update_check_result_json(*none),
      R"({"available":false,"version":null,"body":null,"source":"website","download_url":null,"installable":false,"feed_url":")" +
          context.stable_feed_url + "\"}");

  // A newer tag on the code-hosting site: its result, not installable.
  route("/api/repos/acme/tool/releases/latest", 200,
        json{{"tag_name", " vv99.0.0 "},
             {"html_url", base() + "/web/acme/tool/releases/1"},
             {"body", "b"}}
            .dump());
  auto github = check_desktop_update(context);
  ASSERT_TRUE(github);
  EXPECT_TRUE(github->available);
  EXPECT_FALSE(github->installable);
  // The tag was \" vv99.0.0 \": the blanks around it and both leading letters are dropped before
  // it is read as a version.
  EXPECT_EQ(github->version, "99.0.0");
  // The result still names the feed that was asked first, with a note that the answer came from
  // elsewhere.
  EXPECT_EQ(github->feed_url, context.stable_feed_url + " (fallback: GitHub API)");

  // The feed offers a release: installable, and the code-hosting site is not asked.
  requests.clear();
  route("/downloads/velmiros/latest.json", 200, feed("98.0.0", "x", "y"));
  auto offer = check_desktop_update(context);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->source, "website");
  EXPECT_TRUE(offer->installable);
  EXPECT_EQ(offer->version, "98.0.0");
  EXPECT_EQ(requests.size(), 1u);
  // A check that succeeds leaves no error in the preferences but does leave its time.
  EXPECT_FALSE(context.prefs->load().updater_last_error);
  EXPECT_TRUE(context.prefs->load().updater_last_check_at);

  // Both failing: the feed's error is the outcome, and it is kept in the preferences.
  route("/downloads/velmiros/latest.json", 500, "down");
  route("/api/repos/acme/tool/releases/latest", 403, "{}");
  auto failed = check_desktop_update(context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(context.prefs->load().updater_last_error, failed.error().text());

  // The feed failing but the code-hosting site answering an older release: no error.
  route("/api/repos/acme/tool/releases/latest", 200,
        json{{"tag_name", "0.0.1"}, {"html_url", "page"}}.dump());
  auto older = check_desktop_update(context);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->source, "github");
  EXPECT_FALSE(older->available);
}

TEST_F(UpdaterTest, CodeHostingRepliesAreReadStrictly) {
  EXPECT_EQ(github_releases_repo(context), "acme/tool");
  // Nothing is routed, so the site answers 404. That is a success meaning no releases, and the
  // download address falls back to the project's releases page. The \"F\" is passed through to
  // show where the feed address ends up in the result.
  auto result = check_github_latest_release(context, "F");
  ASSERT_TRUE(result);  // 404: no releases
  EXPECT_EQ(result->feed_url, "F (fallback: GitHub API, no releases)");
  EXPECT_EQ(result->download_url, base() + "/web/acme/tool/releases");

  const std::vector<std::pair<json, std::string>> broken = {
      {json{{"tag_name", "1.0.0"}}, "missing field `html_url`"},
      {json{{"tag_name", "V1.0.0"}, {"html_url", "u"}}, "github version parse: "},
      {json{{"tag_name", "1.0"}, {"html_url", "u"}}, "github version parse: "}};
  // The first row lacks a required field. The others have tags that do not parse: only the
  // lower-case letter is stripped from a tag, and a version needs three numbers.
  for (const auto& [reply, error] : broken) {
    route("/api/repos/acme/tool/releases/latest", 200, reply.dump());
    auto checked = check_github_latest_release(context, "F");
    ASSERT_FALSE(checked) << reply.dump();
    EXPECT_NE(checked.error().text().find(error), std::string::npos) << checked.error().text();
  }
  // Only https endpoints, loopback aside when the settings allow it.
  context.allow_loopback_http = false;
  EXPECT_FALSE(check_github_latest_release(context, "F"));
}

TEST_F(UpdaterTest, OnlyASignedPackageIsInstalled) {
  const fs::path program = dir.path() / "bin" / "velmiros-desktop";
  test_support::write_file(program, "old program");
  context.installed_program = program;
  bool restarted = false;
  // The callback only notes that a restart was asked for, so the test goes on and can look at the
  // program that was put in place.
  context.restart = [&] { restarted = true; };

  route("/downloads/velmiros/latest.json", 200, feed(api::kApiVersion, "x", "y"));
  EXPECT_EQ(download_and_install_update(context), "No update available");

  const std::string package = "new program";
  route("/pkg", 200, package);
  // The signature is genuine and made with the right key, but over other bytes than those served.
  // It must not pass for this package.
  route("/downloads/velmiros/latest.json", 200,
        feed("99.0.0", base() + "/pkg", keys.sign("something else")));
  EXPECT_EQ(download_and_install_update(context), "the update's signature does not match");
  EXPECT_EQ(read_text(program), "old program");
  // The refused package must not be left beside the program either.
  EXPECT_FALSE(fs::exists(program.string() + ".update"));

  // The signature would fit the package, but this path is not routed, so the download ends in 404
  // and its status is reported.
  route("/downloads/velmiros/latest.json", 200,
        feed("99.0.0", base() + "/missing", keys.sign(package)));
  EXPECT_EQ(download_and_install_update(context),
            "Download request failed with status: 404 Not Found");

  // Address and signature are both right now, so the missing key alone stops the install.
  context.updater_public_key.clear();
  route("/downloads/velmiros/latest.json", 200,
        feed("99.0.0", base() + "/pkg", keys.sign(package)));
  EXPECT_EQ(download_and_install_update(context), "no update signing key is configured");
  EXPECT_FALSE(restarted);

  // The feed is unchanged from the refusal just above and only the key is back. The program's new
  // content and the restart are the signs of success.
  context.updater_public_key = keys.public_base64;
  download_and_install_update(context);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(read_text(program), package);
  EXPECT_TRUE(fs::status(program).permissions() != fs::perms::none);
}

TEST_F(UpdaterTest, CommandsAnswerTheCheckAndTheInstallError) {
  route("/downloads/velmiros/latest.json", 200, feed("99.0.0", "x", "y"));
  auto checked = dispatch_update_command(context, "check_for_updates");
  // Two layers: the outer one tells whether the name is an update command, the inner one whether
  // the command succeeded.
  ASSERT_TRUE(checked && *checked);
  auto value = json::parse(**checked);
  EXPECT_EQ(value["version"], "99.0.0");
  EXPECT_EQ(value.begin().key(), "available");

  route("/downloads/velmiros/latest.json", 200, feed(api::kApiVersion, "x", "y"));
  auto install = dispatch_update_command(context, "install_update");
  // The command is known, so the outer layer is set, and having nothing to install is its error.
  ASSERT_TRUE(install && !*install);
  EXPECT_EQ(install->error().text(), "No update available");
  EXPECT_FALSE(dispatch_update_command(context, "something_else"));
}

// With the kernel in this process each command leaves "started" and then how it ended; an
// install that went through leaves only its start, as the program restarts from it.
TEST_F(UpdaterTest, TheCommandsLeaveTheirTraceInTheAuditTrail) {
  // The kernel gets its home and data folders inside the test folder, so its audit trail starts
  // empty and apart from any real one.
  types::KernelConfig config;
  config.home_dir = dir.path() / "home";
  config.data_dir = config.home_dir / "data";
  config.memory.consolidation_interval_hours = 0;
  auto booted = kernel::boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  // Handing the kernel to the host is what makes the commands below write their audit entries.
  context.kernel = *booted;
  const fs::path program = dir.path() / "bin" / "velmiros-desktop";
  test_support::write_file(program, "old program");
  context.installed_program = program;
  int restarts = 0;
  context.restart = [&] { ++restarts; };
  const std::string package = "new program";
  route("/pkg", 200, package);

  // First round with nothing newer: the check ends as up to date and the install ends with an
  // error, so each leaves two entries.
  route("/downloads/velmiros/latest.json", 200, feed(api::kApiVersion, "x", "y"));
  (void)dispatch_update_command(context, "check_for_updates");
  (void)dispatch_update_command(context, "install_update");
  // Second round with a signed release: this install goes through and leaves its start only.
  route("/downloads/velmiros/latest.json", 200,
        feed("99.0.0", base() + "/pkg", keys.sign(package)));
  (void)dispatch_update_command(context, "install_update");
  EXPECT_EQ(restarts, 1);

  std::vector<std::pair<std::string, std::string>> trail;
  for (const auto& entry : context.kernel->audit_log()->audit_log_recent(100)) {
    // The kernel may write entries of its own, so only those of the desktop commands are compared.
    if (entry.detail.starts_with("desktop_")) {
      EXPECT_EQ(entry.agent_id, "00000000-0000-0000-0000-000000000001");
      trail.emplace_back(entry.detail, entry.outcome);
    }
  }
  // Two entries for the check, two for the install that failed and one for the install that went
  // through, oldest first.
  EXPECT_EQ(trail, (std::vector<std::pair<std::string, std::string>>{
                       {"desktop_check_for_updates", "started"},
                       {"desktop_check_for_updates", "up_to_date"},
                       {"desktop_install_update", "started"},
                       {"desktop_install_update", "No update available"},
                       {"desktop_install_update", "started"}}));
  // Stopped while the test folder with its data still exists, as the fixture's members are
  // destroyed after the test body.
  context.kernel->shutdown();
}

TEST_F(UpdaterTest, StartUpAndHourlyChecksInstallASignedReleaseAndAnnounceTheRestOnce) {
  const fs::path program = dir.path() / "bin" / "velmiros-desktop";
  test_support::write_file(program, "old program");
  context.installed_program = program;
  int restarts = 0;
  context.restart = [&] { ++restarts; };
  const std::string package = "new program";
  route("/pkg", 200, package);
  base::LogCapture logs;
  const auto warned = [&](std::string_view text) {
    return logs.contains(base::LogLevel::warn, text);
  };
  // The check and the reaction to it are separate functions, so the start-up path is played by
  // handing the result of one to the other.
  const auto start_up = [&] {
    act_on_startup_update_check(context, check_desktop_update(context), {},
                                std::chrono::milliseconds(0));
  };

  // A badly signed release is announced as being installed, and the failure is logged.
  route("/downloads/velmiros/latest.json", 200,
        feed("99.0.0", base() + "/pkg", keys.sign("something else")));
  start_up();
  // The single notice is sent before the install is tried, so it appears even though this install
  // then fails.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "VelmirOS Updating...");
  EXPECT_EQ(notices[0].second, "Installing v99.0.0. App will restart shortly.");
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Update available: v99.0.0, installing silently..."));
  EXPECT_TRUE(warned("Auto-update install failed: the update's signature does not match"));
  EXPECT_EQ(read_text(program), "old program");
  // The hourly check tries again each time without a notice, and logs each failure.
  notices.clear();
  // Run twice on the same release: a failure is not remembered as done, so the next interval tries
  // again, and neither run bothers the user.
  run_periodic_update_check(context);
  run_periodic_update_check(context);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info,
                    "Periodic check: installable update v99.0.0, attempting install\u2026"));
  EXPECT_TRUE(
      warned("Periodic update install failed (will retry on next interval): the "
             "update's signature does not match"));
  EXPECT_EQ(restarts, 0);

  // A signed one is installed by either check.
  route("/downloads/velmiros/latest.json", 200,
        feed("99.0.0", base() + "/pkg", keys.sign(package)));
  // Emptied so that the check for \"install failed\" further down sees only the runs that should
  // succeed.
  logs.clear();
  start_up();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_text(program), package);
  // The old program is put back, otherwise the periodic install would leave no visible change.
  test_support::write_file(program, "old program");
  run_periodic_update_check(context);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(read_text(program), package);
  // These words are part of both the start-up warning and the periodic one, so one test covers
  // both.
  EXPECT_FALSE(warned("install failed"));

  // Nothing newer: a line at start, silence every hour.
  route("/downloads/velmiros/latest.json", 200, feed(api::kApiVersion, "x", "y"));
  notices.clear();
  // The code-hosting path is still unrouted and answers 404, so neither source has anything newer.
  start_up();
  run_periodic_update_check(context);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "No updates available"));
  EXPECT_TRUE(notices.empty());

  // A newer tag only on the code-hosting site: the start names its page, the hourly check
  // announces each version once, across restarts too.
  const std::string page = base() + "/web/acme/tool/releases/1";
  // The feed keeps naming the running version, so the tag set here decides what is found. Such a
  // release has no signed package and can only be announced.
  const auto tag = [&](std::string_view version) {
    route("/api/repos/acme/tool/releases/latest", 200,
          json{{"tag_name", version}, {"html_url", page}, {"body", "b"}}.dump());
  };
  tag("v99.1.0");
  // The start announces 99.1.0 without marking it as told, so the first periodic check announces
  // it again and stores it. The second stays silent, and the new tag brings one more, which makes
  // three notices.
  start_up();
  run_periodic_update_check(context);
  run_periodic_update_check(context);
  tag("v99.2.0");
  run_periodic_update_check(context);
  const auto available = [&](std::string_view version) {
    return std::pair<std::string, std::string>(
        "VelmirOS Update Available",
        "v" + std::string(version) + " is available. Download: " + page);
  };
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{
                         available("99.1.0"), available("99.1.0"), available("99.2.0")}));
  // The last announced version is kept in a file and not in memory, which is why it holds across
  // restarts.
  EXPECT_EQ(load_periodic_update_notify_state(context), "99.2.0");
  // Still 2, from the signed release above: a release that is only announced does not lead to an
  // install.
  EXPECT_EQ(restarts, 2);
}

// The tray's check tells each outcome once; an install that went through is no failure.
TEST_F(UpdaterTest, TheTrayCheckReportsOnlyWhatFailed) {
  const fs::path program = dir.path() / "bin" / "velmiros-desktop";
  test_support::write_file(program, "old program");
  context.installed_program = program;
  int restarts = 0;
  context.restart = [&] { ++restarts; };
  const std::string package = "new program";
  route("/pkg", 200, package);
  using Notices = std::vector<std::pair<std::string, std::string>>;
  // Sent before the download starts, so it comes first both when the install works and when it
  // fails.
  const std::pair<std::string, std::string> installing = {
      "Installing Update...", "Downloading VelmirOS v99.0.0. App will restart shortly."};
  struct Case {
    std::string feed;
    Notices expected;
    std::string warning;
  };
  // With the second source failing throughout, the feed decides. A feed that says up to date still
  // gives the user that answer and the other failure goes to the log, while a feed that cannot be
  // read leaves no source and the whole check fails.
  const Case cases[] = {
      {feed("99.0.0", base() + "/pkg", keys.sign(package)), {installing}, ""},
      {feed("99.0.0", base() + "/pkg", keys.sign("something else")),
       {installing,
        {"Update Failed", "Could not install update: the update's signature does not match"}},
       "Manual update install failed: the update's signature does not match"},
      {feed(api::kApiVersion, "x", "y"),
       {{"Up to Date", "You're running the latest version of VelmirOS."}},
       "GitHub secondary update check failed (website reported up to date): "},
      {"not a feed",
       {{"Update Check Failed", "Could not check for updates. Try again later."}},
       "Tray update check failed: "},
  };
  for (const auto& c : cases) {
    route("/downloads/velmiros/latest.json", 200, c.feed);
    // The code-hosting site answers for a feed that fails; failing too, the check fails.
    route("/api/repos/acme/tool/releases/latest", 500, "{}");
    notices.clear();
    // A new capture for each case, so a warning from an earlier case cannot satisfy a later one.
    base::LogCapture logs;
    tray_update_check(context);
    EXPECT_EQ(notices, c.expected) << c.feed;
    if (c.warning.empty()) {
      EXPECT_FALSE(logs.contains(base::LogLevel::warn, "")) << c.feed;
    } else {
      EXPECT_TRUE(logs.contains(base::LogLevel::warn, c.warning)) << c.feed;
    }
  }
  // Of the four cases only the properly signed release gets as far as the restart.
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdaterTest, PeriodicNoticeStateIsReadLeniently) {
  // No file has been written yet, and that reads as no version announced, not as an error.
  EXPECT_FALSE(load_periodic_update_notify_state(context));
  ASSERT_TRUE(save_periodic_update_notify_state(context, "1.2.3"));
  // The text is fixed to the byte: two-space indentation and no line break at the end.
  EXPECT_EQ(read_text(periodic_update_state_path(context)),
            "{\n  \"last_notified_noninstallable_version\": \"1.2.3\"\n}");
  EXPECT_EQ(load_periodic_update_notify_state(context), "1.2.3");
  const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
      {"[\"2.0.0\"]", "2.0.0"},
      {"{\"other\": 1, \"last_notified_noninstallable_version\": \"3.0.0\"}", "3.0.0"},
      {"{\"last_notified_noninstallable_version\": null}", std::nullopt},
      {"{\"last_notified_noninstallable_version\": \"a\", "
       "\"last_notified_noninstallable_version\": \"b\"}",
       std::nullopt},
      {"not json", std::nullopt}};
  // The array form is read by position and unknown keys are ignored. A null, a key given twice and
  // text that is not JSON each count as nothing announced, so the next check may announce again.
  for (const auto& [text, expected] : files) {
    test_support::write_file(periodic_update_state_path(context), text);
    EXPECT_EQ(load_periodic_update_notify_state(context), expected) << text;
  }
}

// The sidecar program from the latest release: installed only when newer than the installed
// version and only with a verifying detached signature.
TEST_F(UpdaterTest, SidecarProgramIsInstalledFromANewerSignedRelease) {
  // The fixture leaves the home folder unset. The sidecar program and its version file live in the
  // bin folder under it.
  context.home = dir.path() / "home";
  const fs::path program = context.home / "bin" / "velmiros";
  const fs::path version_file = context.home / "bin" / "velmiros.version";
  const std::string asset = std::string(kSidecarAssetPart) + ".tar";
  const std::string bytes = "new sidecar program";
  // Publishes a release whose asset list has traps in it: a signature ahead of the program and a
  // zip for another platform. The program has to be picked by name, not by position.
  auto release = [&](std::string_view tag, bool with_signature) {
    json assets = json::array();
    // The signature comes first: it is never the program itself.
    if (with_signature) {
      assets.push_back({{"name", asset + ".sig"}, {"browser_download_url", base() + "/a/sig"}});
    }
    assets.push_back(
        {{"name", "velmiros-windows-x86_64.zip"}, {"browser_download_url", base() + "/a/other"}});
    assets.push_back({{"name", asset}, {"browser_download_url", base() + "/a/program"}});
    route("/api/repos/acme/tool/releases/latest", 200,
          json{{"tag_name", tag}, {"html_url", "x"}, {"assets", assets}}.dump());
  };
  route("/a/program", 200, bytes);
  route("/a/other", 200, "not ours");
  // The line break after the signature must not spoil it, as a signature file commonly ends in
  // one.
  route("/a/sig", 200, keys.sign(bytes) + "\n");

  struct Case {
    std::string tag;
    std::optional<std::string> installed;  // the version file's content; nullopt: no file
    bool installs;
  };
  // An equal or newer installed version stops the install. \"0.9.1\" with its line break is still
  // read as a version, otherwise it would be replaced like the unreadable one in the last row. A
  // pre-release counts as older than its release, and a missing or unreadable version file leads
  // to an install.
  const std::vector<Case> cases = {
      {"v0.9.0", "0.9.0", false},      {"v0.9.0", "0.9.1\n", false},
      {"v0.9.0", "0.9.0-rc.1", true},  {"v0.9.0", "0.8.1", true},
      {"vv0.9.0", std::nullopt, true}, {" v0.9.0 ", "not a version", true},
  };
  for (const auto& c : cases) {
    // Clears what the case before left behind, above all the version file, which would decide this
    // one.
    fs::remove_all(context.home);
    fs::create_directories(program.parent_path());
    test_support::write_file(program, "old program");
    if (c.installed) test_support::write_file(version_file, *c.installed);
    release(c.tag, true);
    auto checked = update_sidecar_cli(context);
    // Already being up to date is a success too, so the program's content has to tell whether an
    // install took place.
    ASSERT_TRUE(checked) << c.tag << ": " << checked.error().text();
    EXPECT_EQ(read_text(program), c.installs ? bytes : "old program") << c.tag;
    if (c.installs) {
      // The version file gets the bare version, without the tag's letters, its blanks or a line
      // break.
      EXPECT_EQ(read_text(version_file), "0.9.0");
      EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
      // The program is fetched under a name of its own, and that file must be gone once the
      // install is done.
      EXPECT_FALSE(fs::exists(context.home / "bin" / "velmiros.download"));
    }
  }
  // The fixture keeps the header of the latest request, so this is the one sent by the sidecar's
  // last download.
  EXPECT_EQ(user_agent, "VelmirOS-Sidecar-Updater");

  // Refusals leave the installed program alone.
  fs::remove(version_file);
  test_support::write_file(program, "old program");
  release("v1.0.0", false);
  auto unsigned_release = update_sidecar_cli(context);
  ASSERT_FALSE(unsigned_release);
  // The error names the signature file that the release would have needed.
  EXPECT_NE(unsigned_release.error().text().find(asset + ".sig"), std::string::npos);
  release("v1.0.0", true);
  // The signature is genuine but made over other bytes, and after it comes one that cannot be
  // fetched. Both have to stop the install.
  route("/a/sig", 200, keys.sign("other bytes"));
  EXPECT_FALSE(update_sidecar_cli(context));
  route("/a/sig", 404, "");
  EXPECT_FALSE(update_sidecar_cli(context));
  // Without a key nothing is downloaded at all.
  context.updater_public_key.clear();
  requests.clear();
  auto keyless = update_sidecar_cli(context);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(), "no update signing key is configured");
  // The release is looked up once, but neither the signature nor the program is asked for.
  EXPECT_EQ(requests, std::vector<std::string>{"/api/repos/acme/tool/releases/latest"});
  route("/api/repos/acme/tool/releases/latest", 200,
        json{{"tag_name", "latest"}, {"html_url", "x"}, {"assets", json::array()}}.dump());
  EXPECT_FALSE(update_sidecar_cli(context));
  route("/api/repos/acme/tool/releases/latest", 200,
        json{{"tag_name", "v2.0.0"}, {"html_url", "x"}, {"assets", json::array()}}.dump());
  auto no_asset = update_sidecar_cli(context);
  ASSERT_FALSE(no_asset);
  // The key is still missing, yet the asset is what is reported, so the asset is looked for before
  // the key is.
  EXPECT_EQ(no_asset.error().text(), "no matching CLI asset in latest GitHub release");
  EXPECT_EQ(read_text(program), "old program");
  EXPECT_FALSE(fs::exists(version_file));

  // The reply is read by the shared record rules: the array form, a key given twice, a missing
  // list, an asset without its address, a reply of another type.
  const struct {
    std::string body;
    std::string error;  // the beginning of the refusal
  } replies[] = {
      {R"(["v2.0.0",[]])", "no matching CLI asset in latest GitHub release"},
      {R"({"tag_name":"v2.0.0","tag_name":"v2.0.1","assets":[]})",
       "error decoding response body: duplicate field `tag_name`"},
      {R"({"tag_name":"v2.0.0"})", "error decoding response body: missing field `assets`"},
      {R"({"tag_name":"v2.0.0","assets":[{"name":"x"}]})",
       "error decoding response body: missing field `browser_download_url`"},
      {"5",
       "error decoding response body: invalid type: integer `5`, expected struct GithubRelease"},
  };
  for (const auto& r : replies) {
    route("/api/repos/acme/tool/releases/latest", 200, r.body);
    auto refused = update_sidecar_cli(context);
    ASSERT_FALSE(refused) << r.body;
    EXPECT_TRUE(refused.error().text().starts_with(r.error))
        << r.body << ": " << refused.error().text();
  }
}

}  // namespace
}  // namespace velmiros::desktop
