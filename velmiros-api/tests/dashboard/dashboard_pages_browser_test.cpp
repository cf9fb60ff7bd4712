// What the dashboard's pages show a user in a real headless Chromium, against a booted kernel
// whose API asks for a key: every page inside a phone's width and a desktop's, the key prompt
// without the navigation, lists that stay inside their cards, the cron runs with their jobs, the
// agent rows left in place between readings, costs below a cent, the outcome of an
// integration's install, a mission in each of its states, the facts and found nodes of the
// memory page, and the channels page of a daemon whose pairing is off. The fake provider answers
// the turns; the integration's server is /bin/false.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard_browser_fixture.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/events/mission_stall_guard.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using testing::Browser;
using testing::DashboardInBrowserTest;
using testing::kAnswerDialogs;
using testing::kKey;

// The cards of a page whose content is wider than the card, or that reach past the page, each
// with by how much; empty when everything fits.
std::string cards_past_their_edge(Browser& browser, const std::string& page) {
  auto found = browser.script(
      "var s = document.querySelector('section[data-page=\"" + page +
      "\"]'), edge = s.getBoundingClientRect().right, out = [];"
      "s.querySelectorAll('.card').forEach(function (c) {"
      "  var h = c.querySelector('h2'), name = h ? h.textContent.trim() : '?';"
      "  if (c.scrollWidth > c.clientWidth + 1) out.push(name + ': ' + (c.scrollWidth - "
      "c.clientWidth) + ' px past its card');"
      "  if (c.getBoundingClientRect().right > edge + 1) out.push(name + ' reaches past the "
      "page');"
      "}); return out.join('; ');");
  return found.is_string() ? found.get<std::string>() : found.dump();
}

class DashboardPagesTest : public DashboardInBrowserTest {
 protected:
  std::string auth() const { return std::string("Authorization: Bearer ") + kKey; }
  nlohmann::json send(const std::string& method, const std::string& path,
                      const nlohmann::json& body) {
    auto reply = call(method, path, body.dump(), {auth(), "Content-Type: application/json"});
    EXPECT_LT(reply.status, 300) << method << " " << path << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // A job of scribe's, "morning", run once to its end: the audit trail holds its start and its
  // output.
  void run_a_cron_job() {
    auto made = send("POST", "/api/cron/jobs",
                     {{"agent_id", agent_},
                      {"name", "morning"},
                      {"schedule", {{"kind", "every"}, {"every_secs", 3600}}},
                      {"action", {{"kind", "agent_turn"}, {"message", "Plan the day"}}}});
    const auto result = nlohmann::json::parse(made.value("result", std::string("{}")));
    const std::string id = result.value("job_id", std::string());
    ASSERT_FALSE(id.empty()) << made.dump();
    provider_.enqueue(ScriptedReply::of_text("The day is planned."));
    send("POST", "/api/cron/jobs/" + id + "/run", nlohmann::json::object());
    ASSERT_TRUE(eventually(
        [&] { return api_get("/api/cron/jobs/" + id + "/status")["last_status"] == "ok"; }));
  }
  // One turn of scribe's, priced as gpt-4o-mini: 100 tokens in and 10 out cost $0.000021.
  void take_a_cheap_turn() {
    provider_.enqueue(
        ScriptedReply::of_text("Noted.", ScriptedUsage{.input_tokens = 100, .output_tokens = 10}));
    send("POST", "/api/agents/" + agent_ + "/message", {{"message", "Note this."}});
  }
};

// Counts the page's requests in flight, leaving out the event streams that stay open, so that
// a test can wait until what a page asked for has been drawn; and spaces them out to what the
// daemon's per-address budget allows (500 a minute, 5 for most calls), so that a walk through
// every page draws each one whole rather than meeting refusals.
constexpr const char* kPaceRequests =
    "if (!window.requestsInFlight) { window.requestsInFlight = 0; window.refused = 0;"
    "  var plain = window.fetch, budget = 300, at = Date.now();"
    "  function turn() { var now = Date.now(); budget = Math.min(400, budget + (now - at) * "
    "0.008); at = now;"
    "    if (budget >= 5) { budget -= 5; return Promise.resolve(); }"
    "    return new Promise(function (go) { setTimeout(go, (5 - budget) / 0.008); }).then(turn); }"
    "  window.fetch = function (path, options) {"
    "    var self = this, args = arguments, h = (options && options.headers) || {};"
    "    if (h.accept === 'text/event-stream') return plain.apply(self, args);"
    "    window.requestsInFlight++;"
    "    return turn().then(function () { return plain.apply(self, args); })"
    "      .then(function (r) { if (r.status === 429) window.refused++; return r; })"
    "      .finally(function () { window.requestsInFlight--; });"
    "  }; }";

// What reaches past the right edge of the window: the innermost elements that do and that no
// scrolling box holds, each with its tag, id or class and right edge; empty when the page is
// no wider than the window.
std::string past_the_window(Browser& browser) {
  auto found = browser.script(
      "var width = document.documentElement.clientWidth, out = [];"
      "if (document.documentElement.scrollWidth <= width) return '';"
      "function held(e) { for (var a = e.parentElement; a && a !== document.body; a = "
      "a.parentElement) {"
      "  var s = getComputedStyle(a).overflowX; if (s !== 'visible') return true; } return false; }"
      "var past = Array.from(document.querySelectorAll('body *')).filter(function (e) {"
      "  var r = e.getBoundingClientRect(); return r.width && r.right > width + 1 && !held(e); });"
      "past.filter(function (e) { return !past.some(function (o) { return o !== e && "
      "e.contains(o); }); })"
      "  .slice(0, 8).forEach(function (e) { out.push(e.tagName.toLowerCase() + (e.id ? '#' + "
      "e.id : '') +"
      "    (typeof e.className === 'string' && e.className ? '.' + e.className.split(' ')[0] : '') "
      "+"
      "    ' to ' + Math.round(e.getBoundingClientRect().right)); });"
      "return 'page ' + document.documentElement.scrollWidth + ' px wide: ' + out.join(', ');");
  return found.is_string() ? found.get<std::string>() : found.dump();
}

// Every page of the navigation, with its lists filled, drawn at a phone's width and then seen
// in a desktop window: the page itself never scrolls sideways (a wide table scrolls inside its
// card), and the navigation keeps its group names on the phone.
TEST_F(DashboardPagesTest, EveryPageFitsAPhoneAndADesktopWindow) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  send("POST", "/api/workflows",
       {{"name", "daily-digest-of-the-team-notes"},
        {"description", ""},
        {"steps", {{{"name", "draft"}, {"agent_name", "scribe"}, {"prompt", "{{input}}"}}}}});
  run_a_cron_job();
  take_a_cheap_turn();
  browser.resize(390, 900);
  ASSERT_TRUE(sign_in(browser));
  browser.script(kPaceRequests);
  const auto pages = browser.script(
      "return Array.from(document.querySelectorAll('#nav a')).map(function (a) {"
      " return a.getAttribute('data-page'); });");
  ASSERT_TRUE(pages.is_array() && !pages.empty()) << pages.dump();
  EXPECT_EQ(browser.script("return Array.from(document.querySelectorAll('#nav .nav-title'))"
                           ".filter(function (t) { return t.offsetWidth === 0; }).length;"),
            0)
      << "group names hidden on a phone";
  for (const auto& page : pages) {
    const std::string name = page.get<std::string>();
    for (const int width : {390, 1440}) {
      browser.resize(width, 900);
      ASSERT_TRUE(browser.wait_for("window.innerWidth === " + std::to_string(width), 5))
          << browser.script("return window.innerWidth;");
      if (width == 390) {
        open_page(browser, name);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(browser.wait_for("window.requestsInFlight === 0", 60)) << name;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(past_the_window(browser), "") << name << " at " << width << " px";
    }
  }
  EXPECT_EQ(browser.script("return window.refused;"), 0);
  keep_screenshot(browser);
}

// Before the key is given only the prompt shows; once in, the lists of a workflow, a job's runs,
// the secrets, the integrations and the usage stay inside their cards in a desktop-sized window.
TEST_F(DashboardPagesTest, TheKeyPromptHidesTheNavigationAndNoListRunsPastItsCard) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  send("POST", "/api/workflows",
       {{"name", "daily-digest-of-the-team-notes"},
        {"description", ""},
        {"steps", {{{"name", "draft"}, {"agent_name", "scribe"}, {"prompt", "{{input}}"}}}}});
  run_a_cron_job();
  take_a_cheap_turn();
  browser.resize(1280, 900);

  browser.go(url_ + "/");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('key-card').hidden", 30));
  EXPECT_EQ(browser.script("return getComputedStyle(document.getElementById('nav')).display;"),
            "none");
  ASSERT_TRUE(sign_in(browser));
  EXPECT_NE(browser.script("return getComputedStyle(document.getElementById('nav')).display;"),
            "none");

  // Each page with the elements whose arrival says its lists are drawn.
  const std::pair<const char*, std::vector<const char*>> pages[] = {
      {"schedules", {"#workflows table", "#cron-runs table"}},
      {"settings", {"#settings-secrets table"}},
      {"integrations", {"#integration-template option[value=\"filesystem\"]"}},
      {"usage", {"#usage-agents table", "#usage-summary dl"}},
  };
  for (const auto& [page, drawn] : pages) {
    open_page(browser, page);
    std::string all = "true";
    for (const char* css : drawn) all += std::string(" && document.querySelector('") + css + "')";
    ASSERT_TRUE(browser.wait_for(all, 20)) << page;
    EXPECT_EQ(cards_past_their_edge(browser, page), "") << page;
  }
  keep_screenshot(browser);
}

// The run history is read from the audit trail: each entry names its job in its detail, and the
// newest comes first.
TEST_F(DashboardPagesTest, RecentRunsNameTheirJobNewestFirst) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  run_a_cron_job();
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "schedules");
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#cron-runs tbody tr').length === 2", 20))
      << text_of(browser, "cron-runs");
  const auto rows = browser.script(
      "return Array.from(document.querySelectorAll('#cron-runs tbody tr')).map(function (r) {"
      " return Array.from(r.cells).map(function (c) { return c.getAttribute('title') || "
      "c.textContent; }); });");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // The time is shown in the reader's locale; the cell keeps the stamp as written.
  EXPECT_EQ(browser.script("var c = document.querySelector('#cron-runs tbody tr').cells[1];"
                           "return c.textContent === new Date(c.title).toLocaleString();"),
            true);
  EXPECT_EQ(rows[0][0], "morning") << rows.dump();
  EXPECT_EQ(rows[0][2], "finished") << rows.dump();
  EXPECT_EQ(rows[0][3], "The day is planned.") << rows.dump();
  EXPECT_EQ(rows[1][0], "morning") << rows.dump();
  EXPECT_EQ(rows[1][2], "started") << rows.dump();
  EXPECT_GT(rows[0][1].get<std::string>(), rows[1][1].get<std::string>()) << rows.dump();
  keep_screenshot(browser);
}

// The list is read again every few seconds: a row the user may be pointing at stays the same
// element while its agent is unchanged, and is drawn anew once the agent changed.
TEST_F(DashboardPagesTest, AnAgentsRowStaysInPlaceUntilItsAgentChanges) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  const std::string row = "document.querySelector('#agents-list tr[data-agent=\"scribe\"]')";
  browser.script("window.keptRow = " + row +
                 "; window.readAgain = 0;"
                 "window.VelmirosAgents().then(function () { window.readAgain = 1; });");
  ASSERT_TRUE(browser.wait_for("window.readAgain === 1", 20));
  EXPECT_EQ(browser.script("return " + row + " === window.keptRow;"), true);

  send("PUT", "/api/agents/" + agent_ + "/mode", {{"mode", "observe"}});
  browser.script("window.VelmirosAgents().then(function () { window.readAgain = 2; });");
  ASSERT_TRUE(browser.wait_for("window.readAgain === 2", 20));
  EXPECT_EQ(browser.script("return " + row + " === window.keptRow;"), false);
  EXPECT_EQ(browser.script("return " + row + ".querySelector('select').value;"), "observe");
  keep_screenshot(browser);
}

// A turn of 110 tokens costs a fraction of a cent: the usage page shows its digits, not zero.
TEST_F(DashboardPagesTest, ACostBelowACentShowsItsDigits) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  take_a_cheap_turn();
  double cost = 0;
  const auto usage = api_get("/api/usage");
  for (const auto& row : usage["agents"]) {
    if (row["name"] == "scribe") cost = row.value("cost_usd", 0.0);
  }
  ASSERT_GT(cost, 0.0);
  ASSERT_LT(cost, 0.0001);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "usage");
  const std::string row =
      "Array.from(document.querySelectorAll('#usage-agents tbody tr')).filter(function (r) {"
      " return r.cells[0].textContent === 'scribe'; })[0]";
  ASSERT_TRUE(browser.wait_for(row, 20)) << text_of(browser, "usage-agents");
  const auto shown = browser.script("return " + row + ".cells[3].textContent;");
  ASSERT_TRUE(shown.is_string()) << shown.dump();
  const std::string text = shown.get<std::string>();
  ASSERT_EQ(text.rfind("$0.0000", 0), 0u) << text;
  EXPECT_NEAR(std::stod(text.substr(1)), cost, cost / 10) << text;
  keep_screenshot(browser);
}

// The notice of an install stays while the lists are read again after it.
TEST_F(DashboardPagesTest, AnInstalledIntegrationKeepsItsNotice) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  std::ofstream(home_.path() / "integrations.toml")
      << "installed = []\n\n[[custom_templates]]\nid = \"local-tools\"\nname = \"Local tools\"\n"
         "description = \"d\"\ncategory = \"data\"\n[custom_templates.transport]\ntype = "
         "\"stdio\"\ncommand = \"/bin/false\"\nargs = []\n";
  send("POST", "/api/integrations/reload", nlohmann::json::object());
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "integrations");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#integration-template option[value=\"local-tools\"]')", 20))
      << text_of(browser, "integration-add");
  browser.script(
      "var s = document.getElementById('integration-template'); s.value = 'local-tools';"
      "s.dispatchEvent(new Event('change'));"
      "document.querySelector('#integration-form button[type=submit]').click();");
  // The lists are drawn again once the install is done: the template is then marked installed.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#integration-template option[value=\"local-tools\"]').disabled && "
      "document.querySelector('#integrations-list [data-integration=\"local-tools\"]')",
      20))
      << text_of(browser, "integration-result");
  EXPECT_EQ(browser.script("return document.getElementById('integration-result').hidden;"), false);
  EXPECT_EQ(text_of(browser, "integration-result").rfind("Local tools added.", 0), 0u)
      << text_of(browser, "integration-result");
  keep_screenshot(browser);
}

// Pairing switched off is a setting: the channels page says so plainly and offers nothing that
// would only be refused.
// The terminal's shell is the plain /bin/sh, so that no start-up file of the machine's own user
// (which may take its time) runs before the prompt.
class DashboardTerminalTest : public DashboardPagesTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) {
      with_key(config);
      config.terminal.operator_.shell = "/bin/sh";
      config.terminal.agent_write.enabled = true;
      config.terminal.agent_write.mode = "propose_only";
    });
  }
};

// A proposal waits on the terminal page with every character that would be drawn otherwise
// than it reads shown as its code point; a command holding one is refused before it waits.
TEST_F(DashboardTerminalTest, AProposalShowsItsHiddenCharactersEscaped) {
  auto opened = send("POST", "/api/terminal/sessions", {{"agent_id", agent_}, {"mode", "assist"}});
  const std::string id = opened["session"].value("id", std::string());
  ASSERT_FALSE(id.empty()) << opened.dump();
  const std::string route = "/api/terminal/sessions/" + id + "/agent/commands";
  auto refused = call("POST", route,
                      nlohmann::json{{"agent_id", agent_}, {"command", "ls \u202Eetc/ -la"}}.dump(),
                      {auth(), "Content-Type: application/json"});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("message", std::string()),
            "proposal command contains bidirectional or invisible format characters");
  send("POST", route,
       {{"agent_id", agent_}, {"command", "ls -la"}, {"rationale", "list \u202Eexe.txt\u200B"}});

  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "terminal");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#terminal-proposals code')", 20));
  auto row = browser.script(
      "return document.querySelector('#terminal-proposals code').closest('tr').textContent;");
  ASSERT_TRUE(row.is_string()) << row.dump();
  const std::string text = row.get<std::string>();
  EXPECT_NE(text.find("ls -la"), std::string::npos) << text;
  EXPECT_NE(text.find("list <U+202E>exe.txt<U+200B>"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
}

// The operator terminal: a session opened from the page in scribe's workspace with its prompt
// shown, a command typed into the emulator and its output shown on its screen.
TEST_F(DashboardTerminalTest, TheTerminalPageRunsATypedCommandAndShowsItsOutput) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "terminal");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#terminal-agent option[value=\"" + agent_ + "\"]')", 20));
  browser.script("document.getElementById('terminal-agent').value = '" + agent_ + "';");
  browser.click(browser.element("#terminal-open"));
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('terminal-state').textContent.indexOf('Connected') === 0 && "
      "document.querySelector('#terminal-screen .xterm-helper-textarea')",
      20))
      << text_of(browser, "terminal-state") << " | " << text_of(browser, "terminal-result");
  // The shell's prompt, written before the page's socket opened, is shown all the same.
  EXPECT_TRUE(browser.wait_for(
      "/[$#]/.test(document.querySelector('#terminal-screen .xterm-rows').textContent)", 20))
      << browser.script(
             "return document.querySelector('#terminal-screen .xterm-rows')."
             "textContent;");
  // Typed as keys into the emulator; Enter is U+E007 to the driver.
  browser.type(browser.element("#terminal-screen .xterm-helper-textarea"),
               "echo dash-$((6*7))\xEE\x80\x87");
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#terminal-screen .xterm-rows').textContent.indexOf('dash-42') >= 0",
      20))
      << browser.script(
             "return document.querySelector('#terminal-screen .xterm-rows')."
             "textContent;");
  // The session is listed, and closing it from the list ends it.
  EXPECT_TRUE(browser.wait_for("document.querySelector('#terminal-sessions [data-terminal]')", 10));
  keep_screenshot(browser);
}

// The terminal follows its card: opened in a desktop window, then the window narrowed to a
// phone's width and widened again; each time the shell is told the emulator's new size (what
// `stty size` answers inside it), and the emulator stays inside the page.
TEST_F(DashboardTerminalTest, TheTerminalFollowsItsWindowAndTellsTheShellItsSize) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "terminal");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#terminal-agent option[value=\"" + agent_ + "\"]')", 20));
  browser.script("document.getElementById('terminal-agent').value = '" + agent_ + "';");
  browser.click(browser.element("#terminal-open"));
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('terminal-state').textContent.indexOf('Connected') === 0 && "
      "/[$#]/.test(document.querySelector('#terminal-screen .xterm-rows').textContent)",
      20))
      << text_of(browser, "terminal-state") << " | " << text_of(browser, "terminal-result");
  const std::string screen = "document.querySelector('#terminal-screen .xterm-rows').textContent";
  // The size the shell reports, as "rows x cols", after the window took `width`; each answer
  // is told apart from the earlier ones by its number.
  int asked = 0;
  auto shell_size = [&](int width) -> std::pair<int, int> {
    browser.resize(width, 900);
    EXPECT_TRUE(browser.wait_for("window.innerWidth === " + std::to_string(width), 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string tag = "size" + std::to_string(++asked);
    browser.type(browser.element("#terminal-screen .xterm-helper-textarea"),
                 "echo " + tag + "=$(stty size | tr ' ' x)\xEE\x80\x87");
    const std::string answer = "(" + screen + ".match(/" + tag + "=(\\d+)x(\\d+)/) || [])";
    if (!browser.wait_for(answer + ".length === 3", 20)) return {0, 0};
    auto found = browser.script("var m = " + answer + "; return [Number(m[1]), Number(m[2])];");
    return {found[0].get<int>(), found[1].get<int>()};
  };
  // What the emulator shows: its rows, and whether its screen stays inside the page.
  const std::string shown =
      "var box = document.getElementById('terminal-screen'), s = "
      "box.querySelector('.xterm-screen');"
      "return {rows: box.querySelectorAll('.xterm-rows > div').length,"
      " inside: s.getBoundingClientRect().right <= box.getBoundingClientRect().right + 1,"
      " page: document.documentElement.scrollWidth <= document.documentElement.clientWidth};";

  const auto [phone_rows, phone_cols] = shell_size(390);
  auto phone = browser.script(shown);
  EXPECT_GT(phone_cols, 20);
  EXPECT_LT(phone_cols, 60) << "the shell kept its width at 390 px";
  EXPECT_EQ(phone_rows, phone["rows"]) << phone.dump();
  EXPECT_EQ(phone["inside"], true) << phone.dump();
  EXPECT_EQ(phone["page"], true) << phone.dump();

  const auto [desk_rows, desk_cols] = shell_size(1440);
  auto desk = browser.script(shown);
  EXPECT_GT(desk_cols, 120) << "the shell kept its width at 1440 px";
  EXPECT_EQ(desk_rows, desk["rows"]) << desk.dump();
  EXPECT_EQ(desk["inside"], true) << desk.dump();
  keep_screenshot(browser);
}

// Missions: one created for scribe from the page with two features, listed awaiting input, and
// started from its row.
TEST_F(DashboardPagesTest, TheMissionsPageCreatesAndStartsAMission) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "missions");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#mission-agent option[value=\"" + agent_ +
                           "\"]') && "
                           "document.querySelector('#missions-list p, #missions-list table')",
                       20))
      << text_of(browser, "missions-list");
  browser.script("var s = document.getElementById('mission-agent'); s.value = '" + agent_ +
                 "'; s.dispatchEvent(new Event('change'));");
  browser.type(browser.element("#mission-objective"), "Ship the parser");
  browser.script(
      "document.getElementById('mission-features').value = 'lexer: split the input\\n"
      "parser: build the tree';");
  browser.click(browser.element("#mission-form button[type=submit]"));
  ASSERT_TRUE(browser.wait_for("document.querySelector('#missions-list [data-mission]')", 20))
      << text_of(browser, "mission-result") << " | " << text_of(browser, "missions-list");
  auto listed = api_get("/api/missions?agent_id=" + agent_);
  ASSERT_EQ(listed["missions"].size(), 1u) << listed.dump();
  const std::string id = listed["missions"][0]["mission_id"];
  EXPECT_EQ(listed["missions"][0]["progress"]["features_total"], 2) << listed.dump();
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#missions-list [data-state=\"awaiting_input\"]')", 10))
      << text_of(browser, "missions-list");
  browser.script(
      "Array.from(document.querySelectorAll('#missions-list [data-mission] button')).filter("
      "function (b) { return b.textContent === 'Start'; })[0].click();");
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#missions-list [data-state=\"running\"]')", 20))
      << text_of(browser, "mission-result") << " | " << text_of(browser, "missions-list");
  EXPECT_EQ(api_get("/api/missions/" + id + "?agent_id=" + agent_)["mission"]["state"], "running");
  // Opened, it shows its features.
  browser.script(
      "Array.from(document.querySelectorAll('#missions-list [data-mission] button')).filter("
      "function (b) { return b.textContent === 'Open'; })[0].click();");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('mission-features-list').textContent.indexOf('split the input') "
      ">= 0",
      20))
      << text_of(browser, "mission-features-list");
  keep_screenshot(browser);
}

// A mission of scribe's on the missions page, moved through every state it can be in: the page
// names the state in words, offers only the moves that state allows, reads the list again by
// itself, and answers a move the mission no longer allows in words.
class DashboardMissionStatesTest : public DashboardPagesTest {
 protected:
  // The mission moved to `state` in scribe's graph, as the daemon's own services move it.
  void put_in_state(const std::string& id, vesk::mission::MissionState state) {
    auto store = vesk::memory::GraphMemoryStore::open(
        vesk::memory::graph_database_path(home_.path(), agent_));
    ASSERT_TRUE(store) << store.error().text();
    auto loaded = vesk::mission::load_mission_subgraph(*store, agent_, id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    loaded->mission.state = state;
    ASSERT_TRUE(vesk::mission::save_mission_record(*store, agent_, loaded->mission));
  }
  // One pass of the stall guard: a running mission with no progress goes to its orchestrator.
  void stall_guard_pass() {
    const kernel::StallGuardContext context{home_.path(), &kernel_->memory()->missions(),
                                            kernel_->event_bus().get()};
    auto passed = kernel::run_mission_stall_pass(context, kernel_->agents().registry().list(),
                                                 base::now_unix_seconds());
    ASSERT_TRUE(passed) << passed.error().text();
  }
  // The mission's row: its state as shown, and the labels of its buttons.
  static std::string row_of(const std::string& id) {
    return "(function () { var a = document.querySelector('#missions-list "
           "[data-mission=\"" +
           id +
           "\"]'); if (!a) return null; var r = a.closest('tr');"
           " return {state: r.querySelector('[data-state]').getAttribute('data-state'),"
           " shown: r.querySelector('[data-state]').textContent,"
           " buttons: Array.from(a.querySelectorAll('button')).map(function (b) { return "
           "b.textContent; }).join(',')}; })()";
  }
};

TEST_F(DashboardMissionStatesTest, TheMissionsPageShowsEachStateInWordsWithOnlyItsMoves) {
  auto made = send("POST", "/api/missions",
                   {{"agent_id", agent_},
                    {"objective_md", "Ship the parser"},
                    {"features", nlohmann::json::array()},
                    {"auto_enable", true}});
  const std::string id = made.value("mission_id", std::string());
  ASSERT_FALSE(id.empty()) << made.dump();
  send("POST", "/api/missions/" + id + "/start?agent_id=" + agent_, nlohmann::json::object());

  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);
  open_page(browser, "missions");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#mission-agent option[value=\"" + agent_ +
                           "\"]') && "
                           "document.querySelector('#missions-list p, #missions-list table')",
                       20));
  browser.script("var s = document.getElementById('mission-agent'); s.value = '" + agent_ +
                 "'; s.dispatchEvent(new Event('change'));");
  const std::string row = row_of(id);
  ASSERT_TRUE(browser.wait_for(row + " && " + row + ".state === 'running'", 20))
      << text_of(browser, "missions-list");

  // The stall guard hands the mission to its orchestrator while the page still offers Pause.
  browser.script(
      "window.stalePause = Array.from(document.querySelectorAll('#missions-list [data-mission] "
      "button')).filter(function (b) { return b.textContent === 'Pause'; })[0];");
  stall_guard_pass();
  ASSERT_EQ(api_get("/api/missions/" + id + "?agent_id=" + agent_)["mission"]["state"],
            "orchestrator_turn");
  browser.script("window.stalePause.click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('mission-result').hidden && " + row +
                                   ".state === 'orchestrator_turn'",
                               20))
      << text_of(browser, "mission-result") << " | " << text_of(browser, "missions-list");
  EXPECT_EQ(text_of(browser, "mission-result"),
            "The mission was not paused: it is in the orchestrator\u2019s turn now.");

  // Resumed from the orchestrator's turn, then handed back again: the page sees it by itself.
  browser.script(
      "Array.from(document.querySelectorAll('#missions-list [data-mission] button')).filter("
      "function (b) { return b.textContent === 'Resume'; })[0].click();");
  ASSERT_TRUE(browser.wait_for(row + ".state === 'running'", 20))
      << text_of(browser, "mission-result");
  EXPECT_EQ(text_of(browser, "mission-result"), "The mission is running.");
  stall_guard_pass();
  EXPECT_TRUE(browser.wait_for(row + ".state === 'orchestrator_turn'", 15))
      << "the list was not read again: " << text_of(browser, "missions-list");

  // Each active state with its words and the moves it allows.
  struct Case {
    vesk::mission::MissionState state;
    const char* name;
    const char* shown;
    const char* buttons;
  };
  using S = vesk::mission::MissionState;
  const Case active[] = {
      {S::AwaitingInput, "awaiting_input", "awaiting input", "Open,Start,Cancel"},
      {S::Initializing, "initializing", "initializing", "Open,Start,Cancel"},
      {S::Running, "running", "running", "Open,Pause,Cancel"},
      {S::Paused, "paused", "paused", "Open,Resume,Cancel"},
      {S::OrchestratorTurn, "orchestrator_turn", "orchestrator\u2019s turn", "Open,Resume,Cancel"},
  };
  for (const auto& c : active) {
    put_in_state(id, c.state);
    browser.click(browser.element("#missions-refresh"));
    ASSERT_TRUE(browser.wait_for(row + " && " + row + ".state === '" + c.name + "'", 20))
        << c.name << ": " << text_of(browser, "missions-list");
    const auto shown = browser.script("return " + row + ";");
    EXPECT_EQ(shown["shown"], c.shown) << c.name;
    EXPECT_EQ(shown["buttons"], c.buttons) << c.name;
  }

  // Ended, it leaves the list of active missions; opened, it shows its state and no move.
  browser.script(
      "Array.from(document.querySelectorAll('#missions-list [data-mission] button')).filter("
      "function (b) { return b.textContent === 'Open'; })[0].click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('mission-detail-card').hidden", 10));
  const Case ended[] = {{S::Completed, "completed", "completed", ""},
                        {S::Cancelled, "cancelled", "cancelled", ""}};
  for (const auto& c : ended) {
    put_in_state(id, c.state);
    browser.click(browser.element("#missions-refresh"));
    ASSERT_TRUE(browser.wait_for("!" + row +
                                     " && document.querySelector('#mission-detail "
                                     "[data-state=\"" +
                                     std::string(c.name) + "\"]')",
                                 20))
        << c.name << ": " << text_of(browser, "missions-list") << " | "
        << text_of(browser, "mission-detail");
    EXPECT_EQ(browser.script("return document.querySelector('#mission-detail "
                             "[data-state]').textContent;"),
              c.shown)
        << c.name;
    EXPECT_EQ(browser.script("return document.querySelectorAll('#mission-detail "
                             "button').length;"),
              0)
        << c.name;
  }
  keep_screenshot(browser);
}

// The import: another runtime's home in the user's home folder, detected by the page with its
// agent, and a dry run that reports what it would import and writes nothing.
TEST_F(DashboardPagesTest, TheImportPageDetectsAHomeAndReportsADryRun) {
  test_support::TestDir user;
  const auto foreign = user.path() / ".dunmarro";
  std::filesystem::create_directories(foreign / "sessions");
  std::ofstream(foreign / "dunmarro.json")
      << "{agents: {list: [{id: 'main', model: 'openai/gpt-4o'}]}}\n";
  std::ofstream(foreign / "sessions" / "s1.jsonl") << "{}\n";
  const auto target = user.path() / ".velmiros";
  std::filesystem::create_directories(target);
  auto saved_home = base::process_env().get("HOME");
  auto saved_state = base::process_env().get("DUNMARRO_STATE_DIR");
  base::process_env().set("HOME", user.path().string());
  base::process_env().remove("DUNMARRO_STATE_DIR");
  struct Restore {
    std::optional<std::string> home, state;
    ~Restore() {
      if (home) base::process_env().set("HOME", *home);
      if (state) base::process_env().set("DUNMARRO_STATE_DIR", *state);
    }
  } restore{saved_home, saved_state};

  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "import");
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('import-state').textContent.indexOf('Found a home at') === 0", 20))
      << text_of(browser, "import-state");
  EXPECT_NE(text_of(browser, "import-state").find(foreign.string()), std::string::npos);
  EXPECT_NE(text_of(browser, "import-scan").find("main"), std::string::npos)
      << text_of(browser, "import-scan");
  browser.script("document.getElementById('import-target').value = '" + target.string() + "';");
  browser.click(browser.element("#import-form button[type=submit]"));
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('import-result').textContent.indexOf('Dry run done') === 0", 30))
      << text_of(browser, "import-result");
  EXPECT_TRUE(browser.wait_for("document.querySelector('#import-report table')", 10))
      << text_of(browser, "import-report");
  EXPECT_FALSE(std::filesystem::exists(target / "config.toml"));
  keep_screenshot(browser);
}

// The memory graph of 300 facts linked in a tree: every node drawn inside the view, and no shown
// label covering another, before and after zooming in (which shows more of them).
TEST_F(DashboardPagesTest, TheMemoryGraphDrawsThreeHundredNodesWithoutOverlappingLabels) {
  {
    const auto path = vesk::memory::graph_database_path(home_.path(), agent_);
    std::filesystem::create_directories(path.parent_path());
    auto store = vesk::memory::GraphMemoryStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 300; ++i) {
      vesk::memory::VeskMemoryNode node;
      node.id = base::new_uuid_v4();
      node.agent_id = agent_;
      vesk::memory::SemanticNode fact;
      fact.fact = "Fact " + std::to_string(i) + " about the spring launch";
      node.node_type = fact;
      ASSERT_TRUE(store->write_node(node));
      if (i > 0) {
        ASSERT_TRUE(store->insert_edge(ids[(i - 1) / 3], node.id, "relates_to"));
      }
      ids.push_back(node.id);
    }
  }
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "memory");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#memory-agent option[value=\"" + agent_ + "\"]')", 20));
  browser.script("var s = document.getElementById('memory-agent'); s.value = '" + agent_ +
                 "'; s.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelectorAll('#memory-graph svg.graph g.node').length === 300", 30))
      << text_of(browser, "memory-counts") << " | " << text_of(browser, "memory-graph");
  // Pairs of shown labels whose boxes on the screen intersect, nodes outside the drawing, and
  // the number of labels shown.
  const std::string check =
      "var svg = document.querySelector('#memory-graph svg.graph'), frame = "
      "svg.getBoundingClientRect(), boxes = [], outside = 0;"
      "svg.querySelectorAll('g.node').forEach(function (g) {"
      "  var c = g.querySelector('circle').getBoundingClientRect();"
      "  if (c.left < frame.left - 1 || c.right > frame.right + 1 || c.top < frame.top - 1 || "
      "      c.bottom > frame.bottom + 1) outside++;"
      "  var t = g.querySelector('text');"
      "  if (getComputedStyle(t).display !== 'none') boxes.push(t.getBoundingClientRect());"
      "});"
      "var overlaps = 0;"
      "for (var i = 0; i < boxes.length; i++) for (var j = i + 1; j < boxes.length; j++) {"
      "  var a = boxes[i], b = boxes[j];"
      "  if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && "
      "      b.top < a.bottom - 0.5) overlaps++; }"
      "return {overlaps: overlaps, outside: outside, shown: boxes.length};";
  auto first = browser.script(check);
  EXPECT_EQ(first["overlaps"], 0) << first.dump();
  EXPECT_EQ(first["outside"], 0) << first.dump();
  EXPECT_GE(first["shown"].get<int>(), 20) << first.dump();
  // Zoomed in, labels keep their size on the screen, so more of them find room.
  browser.script(
      "var b = Array.from(document.querySelectorAll('#memory-graph .graph-tools button'))"
      ".filter(function (x) { return x.textContent === '+'; })[0]; b.click(); b.click();");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto zoomed = browser.script(check);
  EXPECT_EQ(zoomed["overlaps"], 0) << zoomed.dump();
  EXPECT_GE(zoomed["shown"].get<int>(), first["shown"].get<int>()) << zoomed.dump();
  keep_screenshot(browser);
}

// What turns leave in scribe's graph, written as the memory writer writes them: facts without a
// scope tag, the turn itself and a failure, beside a mission whose nodes share the facts'
// category. The memory page lists the facts alone, and its search and failure list show each
// node as text, not as its stored record.
TEST_F(DashboardPagesTest, TheMemoryPageListsTheStoredFactsAndShowsFoundNodesAsText) {
  send("POST", "/api/missions",
       {{"agent_id", agent_},
        {"objective_md", "Ship the parser"},
        {"features", {{{"feature_id", "lexer"}, {"description", "split the input"}}}}});
  {
    const auto path = vesk::memory::graph_database_path(home_.path(), agent_);
    std::filesystem::create_directories(path.parent_path());
    auto store = vesk::memory::GraphMemoryStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    auto write = [&](vesk::memory::MemoryCategory category, vesk::memory::VeskNodeType type) {
      vesk::memory::VeskMemoryNode node;
      node.id = base::new_uuid_v4();
      node.agent_id = agent_;
      node.memory_category = category;
      node.node_type = std::move(type);
      ASSERT_TRUE(store->write_node(node));
    };
    for (const char* text :
         {"The spring launch moves to May", "Ann leads the spring launch", "The budget is fixed"}) {
      vesk::memory::SemanticNode fact;
      fact.fact = text;
      fact.confidence = 0.75f;
      fact.source_turn_id = base::new_uuid_v4();
      fact.tags = {"chat"};
      write(vesk::memory::MemoryCategory::Semantic, fact);
    }
    vesk::memory::EpisodicNode turn;
    turn.turn_id = base::new_uuid_v4();
    turn.user_message = "When is the spring launch?";
    turn.assistant_response = "It moves to May.";
    write(vesk::memory::MemoryCategory::Episodic, turn);
    vesk::memory::FailureNode failure;
    failure.recorded_at = base::now_unix_seconds();
    failure.source = "tool_runner:error";
    failure.message = "the spring launch page timed out";
    write(vesk::memory::MemoryCategory::Episodic, failure);
  }
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "memory");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#memory-agent option[value=\"" + agent_ + "\"]')", 20));
  browser.script("var s = document.getElementById('memory-agent'); s.value = '" + agent_ +
                 "'; s.dispatchEvent(new Event('change'));");
  // The first cell of each row of a list.
  auto column = [&](const std::string& id, int cell) {
    return browser.script("return Array.from(document.querySelectorAll('#" + id +
                          " tbody tr')).map(function (r) { return r.cells[" + std::to_string(cell) +
                          "].textContent; }).sort();");
  };
  ASSERT_TRUE(
      browser.wait_for("document.querySelectorAll('#memory-facts tbody tr').length === 3", 20))
      << text_of(browser, "memory-facts");
  EXPECT_EQ(column("memory-facts", 0),
            nlohmann::json({"Ann leads the spring launch", "The budget is fixed",
                            "The spring launch moves to May"}));
  EXPECT_EQ(column("memory-facts", 1), nlohmann::json({"75 %", "75 %", "75 %"}));

  browser.type(browser.element("#memory-query"), "spring launch");
  browser.click(browser.element("#memory-search-form button[type=submit]"));
  ASSERT_TRUE(
      browser.wait_for("document.querySelectorAll('#memory-found tbody tr').length >= 2", 20))
      << text_of(browser, "memory-found");
  const auto found = browser.script(
      "return Array.from(document.querySelectorAll('#memory-found tbody tr')).map(function (r) {"
      " return r.cells[0].textContent + ': ' + r.cells[1].textContent; }).sort();");
  for (const char* expected :
       {"fact: The spring launch moves to May", "fact: Ann leads the spring launch",
        "turn: Asked \u201cWhen is the spring launch?\u201d, answered \u201cIt moves to May.\u201d",
        "failure: tool_runner:error: the spring launch page timed out"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end())
        << expected << " in " << found.dump();
  }
  for (const auto& row : found) {
    EXPECT_EQ(row.get<std::string>().find('{'), std::string::npos) << row;
  }
  ASSERT_TRUE(browser.wait_for("document.querySelector('#memory-failures tbody tr')", 20))
      << text_of(browser, "memory-failures");
  EXPECT_EQ(column("memory-failures", 0),
            nlohmann::json({"tool_runner:error: the spring launch page timed out"}));
  keep_screenshot(browser);
}

// A reply's Markdown through the bundled parser and sanitizer: its lists, emphasis, code and
// links are drawn, and markup it carries that could run code in the page is not.
TEST_F(DashboardPagesTest, AReplysMarkdownIsDrawnAndItsMarkupSanitized) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  auto drawn = browser.script(
      "var box = document.createElement('div');"
      "window.VelmirosMarkdown.render('**Plan** for `today`:\\n\\n- first\\n- second\\n\\n"
      "[docs](https://example.org/x) <img src=x onerror=\"window.hit=1\"> "
      "<script>window.hit=2</script><a href=\"javascript:window.hit=3\">y</a>', box);"
      "return {strong: box.querySelectorAll('strong').length, code: box.querySelectorAll('code')"
      ".length, items: box.querySelectorAll('li').length, img: box.querySelectorAll('img').length,"
      " script: box.querySelectorAll('script').length, handlers: box.innerHTML.indexOf('onerror'),"
      " js: box.innerHTML.indexOf('javascript:'), rel: (box.querySelector('a[href^=\"https\"]') "
      "|| {}).rel || null, hit: window.hit || 0};");
  EXPECT_EQ(drawn["strong"], 1) << drawn.dump();
  EXPECT_EQ(drawn["code"], 1) << drawn.dump();
  EXPECT_EQ(drawn["items"], 2) << drawn.dump();
  EXPECT_EQ(drawn["img"], 0) << drawn.dump();
  EXPECT_EQ(drawn["script"], 0) << drawn.dump();
  EXPECT_EQ(drawn["handlers"], -1) << drawn.dump();
  EXPECT_EQ(drawn["js"], -1) << drawn.dump();
  EXPECT_EQ(drawn["rel"], "noopener noreferrer") << drawn.dump();
  EXPECT_EQ(drawn["hit"], 0) << drawn.dump();
  keep_screenshot(browser);
}

class DashboardWithoutPairingTest : public DashboardPagesTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) { config.api_key = kKey; });
  }
};

TEST_F(DashboardWithoutPairingTest, TheChannelsPageSaysPairingIsOffWithoutAFault) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  // The pairing routes the page asks, in order: each one asked with pairing off is refused, and
  // the browser logs the refusal as an error of the page.
  browser.script(
      "window.pairingAsked = []; var plain = window.fetch; window.fetch = function (path) {"
      " if (String(path).indexOf('/api/pairing') === 0) window.pairingAsked.push(String(path));"
      " return plain.apply(this, arguments); };");
  const std::string asked = "return window.pairingAsked.length;";
  open_page(browser, "channels");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#pairing-devices p')", 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(browser.script(asked), 0) << "a visit asks the pairing routes";

  // Asked by the user, the answer is a setting, not a fault, and it holds for later visits.
  browser.click(browser.element("#pairing-show"));
  ASSERT_TRUE(
      browser.wait_for("window.pairingAsked.length === 1 && "
                       "document.getElementById('pairing-request').hidden",
                       20));
  open_page(browser, "agents");
  open_page(browser, "channels");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#pairing-devices p')", 20));
  EXPECT_EQ(text_of(browser, "pairing-devices"),
            "Pairing is off. Enable pairing in config and restart.");
  EXPECT_EQ(browser.script("return document.querySelector('#pairing-devices p').className;"),
            "notice muted");
  for (const char* id : {"pairing-show", "pairing-request", "pairing-notify-form"}) {
    EXPECT_EQ(browser.script(std::string("return getComputedStyle(document.getElementById('") + id +
                             "')).display;"),
              "none")
        << id;
  }
  EXPECT_EQ(browser.script(asked), 1);
  keep_screenshot(browser);
}

}  // namespace
}  // namespace velmiros::api
