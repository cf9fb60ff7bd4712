// What the dashboard's pages show a user in a real headless Chromium, against a booted kernel
// whose API asks for a key: the key prompt without the navigation, lists that stay inside their
// cards, the cron runs with their jobs, the agent rows left in place between readings, costs
// below a cent, the outcome of an integration's install, and the channels page of a daemon whose
// pairing is off. The fake provider answers the turns; the integration's server is /bin/false.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard_browser_fixture.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using testing::Browser;
using testing::DashboardInBrowserTest;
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
      " return Array.from(r.cells).map(function (c) { return c.textContent; }); });");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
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
  open_page(browser, "channels");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#pairing-devices p')", 20));
  EXPECT_EQ(text_of(browser, "pairing-devices"),
            "Pairing is off. Enable pairing in config and restart.");
  EXPECT_EQ(browser.script("return document.querySelector('#pairing-devices p').className;"),
            "notice muted");
  for (const char* id : {"pairing-request", "pairing-notify-form"}) {
    EXPECT_EQ(browser.script(std::string("return getComputedStyle(document.getElementById('") + id +
                             "')).display;"),
              "none")
        << id;
  }
  keep_screenshot(browser);
}

}  // namespace
}  // namespace velmiros::api
