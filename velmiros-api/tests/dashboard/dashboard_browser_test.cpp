// The dashboard in a real headless Chromium against a booted kernel whose API asks for a key:
// the sign-in by the printed address, every page rendering (or saying what it lacks), agents,
// chat and its history after a restart, and each page's forms changing what the API then
// reports (channels, skills and hands included). The pages' tests
// are split so that each runs within the rate limiter's allowance for one address.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "dashboard_browser_fixture.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/memory/kv/kv_store.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/skills/install_safety.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using testing::Browser;
using testing::DashboardInBrowserTest;
using testing::kAnswerDialogs;
using testing::kKey;

// The printed sign-in address, then every page: each shows its lists or says which route it
// lacks.
TEST_F(DashboardInBrowserTest, AUserSignsInByThePrintedAddressAndSeesEveryPage) {
  // The profile directory is declared before the session and is therefore destroyed after it, so
  // the browser does not lose its profile while the session object still exists. The other tests
  // keep the same order.
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  // A machine without the browser skips the test instead of failing it. GTEST_SKIP returns from
  // the test body, so the dereference on the next line only happens with a session present.
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;

  // The sign-in address, then the agents page, whose status card tells more when opened.
  ASSERT_TRUE(sign_in(browser));
  // The card is opened by clicking its summary, as a user would. The text looked for next,
  // 'Databaseconnected', is a label and its value run together, because textContent puts no space
  // between neighbouring elements.
  browser.script("document.querySelector('#status-more summary').click();");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('status-detail').textContent.indexOf('Databaseconnected') >= 0", 20))
      << text_of(browser, "status-detail");

  // Every page shows its lists, or says which route it lacks; none stays blank.
  for (const char* page : {"schedules", "approvals", "usage", "settings", "channels", "skills",
                           "hands", "integrations", "comms"}) {
    // Changing only the hash moves between pages without loading the document again, so the
    // sign-in and whatever a script has put on window survive the whole loop.
    browser.script(std::string("location.hash = '#") + page + "';");
    // A page passes when its section is visible and each div with an id directly inside a card has
    // at least one child element. A table satisfies this and so does a note about a lacking route,
    // while a div left empty, or holding bare text only, does not. The failure message is the
    // page's name.
    EXPECT_TRUE(browser.wait_for(std::string("(function () { var s = document.querySelector("
                                             "'section[data-page=\"") +
                                     page +
                                     "\"]'); return !s.hidden && Array.from(s.querySelectorAll("
                                     "'.card > div[id]')).every(function (d) { return "
                                     "d.children.length > 0; }); })()",
                                 20))
        << page;
  }
  // A failing ASSERT returns from the test before this line, so the picture is taken only when the
  // steps were gone through to the end.
  keep_screenshot(browser);
}

// An agent made from a manifest and its mode changed; a chat with a file attached, a tool call
// folded and the reply; and the history shown again after a restart of the daemon.
TEST_F(DashboardInBrowserTest, AUserMakesAnAgentAndChatsWithHistoryAfterARestart) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));

  // A new agent from a manifest, then its mode changed from the list.
  browser.script("location.hash = '#agents';");
  // The manifest is typed as a user would type it, line breaks included. Its name, drafter, is
  // what the row in the agents list is looked up by below.
  browser.type(browser.element("#agent-toml"),
               "name = \"drafter\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\n");
  browser.click(browser.element("#agent-create-form button[type=submit]"));
  // This wait is an ASSERT because the next script dereferences the new row. When the row does not
  // appear, the form's own result text is printed, which tells a refused manifest from a slow
  // page.
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"drafter\"]')", 30))
      << text_of(browser, "agent-create-result");
  // Setting a select's value from a script fires no event, so the change event is dispatched by
  // hand. Without it the page would show 'observe' and send nothing to the daemon.
  browser.script(
      "var s = document.querySelector('#agents-list tr[data-agent=\"drafter\"] select');"
      "s.value = 'observe'; s.dispatchEvent(new Event('change'));");
  bool observed = false;
  // Up to 50 looks with a pause of 100 ms after each failed one, so the mode has about five
  // seconds to arrive, plus the time of the requests. The loop ends as soon as it is seen.
  for (int i = 0; i < 50 && !observed; ++i) {
    // The flag is only ever raised: an agent listed after drafter cannot clear it again, so the
    // order of the list does not matter.
    for (const auto& agent : agents()) {
      observed = observed || (agent["name"] == "drafter" && agent["mode"] == "observe");
    }
    if (!observed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(observed) << "the mode change did not reach the agent";

  // A chat with scribe: a file attached, a tool call and its result folded, the reply.
  std::ofstream(profile.path() / "notes.txt") << "meeting at noon\n";
  // One chat turn takes two model calls here. The first scripted reply asks for the file_list
  // tool, the second, queued on the next statement, is the text given once the tool's result is
  // back. Both are queued before the message is sent, so neither call finds the queue empty.
  provider_.enqueue(
      ScriptedReply::of_tool_calls({ScriptedToolCall{"call-1", "file_list", {{"path", "."}}}}));
  provider_.enqueue(ScriptedReply::of_text("Your notes are filed."));
  // The first button in the row opens the chat with that agent. The input stays disabled until the
  // chat is ready, so the wait below keeps the typing from going into a field that takes nothing.
  browser.script(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button').click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30))
      << text_of(browser, "chat-state");
  // WebDriver attaches a file by typing its path into the file input, so no file dialog opens. The
  // path points into the test's own profile directory, where the file was written a few lines
  // above.
  browser.type(browser.element("#chat-file"), (profile.path() / "notes.txt").string());
  // The message must not be sent before the attachment is listed, or the turn could go out without
  // it and the check on the model's request would fail.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('chat-attachments').textContent.indexOf('notes.txt') >= 0", 30))
      << text_of(browser, "chat-log");
  browser.type(browser.element("#chat-input"), "File my notes please.\n");  // Enter sends
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('Your notes are filed.') >= 0", 40))
      << text_of(browser, "chat-log");
  // The summary has to name the tool while the details element is closed: this is what folded
  // means here, the call being visible without its arguments and result spread over the chat.
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#chat-log details.tool summary') && "
                       "document.querySelector('#chat-log details.tool "
                       "summary').textContent.indexOf('file_list') >= 0 && "
                       "!document.querySelector('#chat-log details.tool').open",
                       10));
  // The request at index 0 is the turn's first model call, made before the tool ran, so it has to
  // carry the user's words. Waiting for one request first keeps the index from reaching past the
  // end.
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_NE(provider_.requests()[0].body.find("File my notes please."), std::string::npos);
  const std::string asked = provider_.requests()[0].body;  // requests() returns a copy
  // Either the file's name or its contents in the request will do: the test asks that the model
  // learns of the attachment, not in which form it is passed on.
  EXPECT_TRUE(asked.find("notes.txt") != std::string::npos ||
              asked.find("meeting at noon") != std::string::npos)
      << "the attachment did not reach the model";

  // After a restart the page shows the session's history again, tool call included.
  server_->stop();
  // The server is stopped and released before the kernel is shut down, so no request is served by
  // a kernel on its way out. With both pointers reset before booting again, the history looked for
  // below has to come from what was stored, not from these objects.
  server_.reset();
  kernel_->shutdown();
  kernel_.reset();
  boot_kernel(with_key);
  serve();
  browser.go(url_ + "/");
  // The reloaded page may ask for the key again or may still hold it, so either the key card or
  // the agents list ends the wait. The script after it enters the key only when the card is
  // showing.
  ASSERT_TRUE(
      browser.wait_for("!document.getElementById('key-card').hidden || "
                       "document.querySelector('#agents-list tr[data-agent=\"scribe\"]')",
                       30));
  browser.script(
      "if (!document.getElementById('key-card').hidden) {"
      " document.getElementById('key-input').value = '" +
      std::string(kKey) +
      "';"
      " document.querySelector('#key-form button').click(); }");
  // Both ways in meet here: signed in again or still signed in, the agents list has to offer
  // scribe's button before it is clicked.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button')", 30));
  browser.script(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button').click();");
  // No new reply has been queued since the restart, so the answer, the user's message and the tool
  // call can only be the stored turn drawn again. The three are joined, so losing any one of them
  // fails the check.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('Your notes are filed.') >= 0 && "
      "document.getElementById('chat-log').textContent.indexOf('File my notes please.') >= 0 && "
      "document.querySelector('#chat-log details.tool')",
      30))
      << text_of(browser, "chat-log");
  keep_screenshot(browser);
}

// An agent made from the home's template; a job, a trigger and a workflow made on the schedules
// page (each checked over the API), the job's last outcome shown, the workflow's run listed and
// the workflow edited. The usage and traces of a run are the next test's: together they would
// pass one address's rate allowance.
TEST_F(DashboardInBrowserTest, TheSchedulesPageMakesJobsTriggersAndWorkflows) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  // The template is written before the sign-in, so that the page's first reading of the templates
  // already finds it.
  std::filesystem::create_directories(home_.path() / "agents" / "analyst");
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // flushed and closed by the time the daemon reads it.
  std::ofstream(home_.path() / "agents" / "analyst" / "agent.toml")
      << "name = \"analyst\"\ndescription = \"Reads figures\"\n[model]\nprovider = "
         "\"openai\"\nmodel = \"gpt-4o-mini\"\n";
  ASSERT_TRUE(sign_in(browser));

  // The home's template is offered, and an agent is made from it.
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#agent-templates option[value=\"analyst\"]')", 20))
      << text_of(browser, "agent-templates-note");
  // The templates offered are options of #agent-templates, while the chosen name is typed into
  // #agent-template. The manifest field stays empty, so the same form button makes the agent from
  // the template alone.
  browser.type(browser.element("#agent-template"), "analyst");
  browser.click(browser.element("#agent-create-form button[type=submit]"));
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"analyst\"]')", 30))
      << text_of(browser, "agent-create-result");

  // The answers to the page's dialogs are put in place before a button can open one, as nobody is
  // there to answer it. They live in the page, so changing the hash keeps them and loading the
  // document again drops them.
  browser.script(kAnswerDialogs);

  // Schedules: a job and a trigger made from their forms, a workflow from its definition, and
  // the workflow's run listed after it ran.
  open_page(browser, "schedules");
  // The select must have its options first: giving it a value that matches no option would leave
  // nothing chosen, and the job would be sent without its agent.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#cron-agent option')", 20));
  browser.script("document.getElementById('cron-agent').value = '" + agent_ + "';");
  browser.type(browser.element("#cron-name"), "morning");
  browser.type(browser.element("#cron-when"), "every 3600");
  browser.type(browser.element("#cron-message"), "Plan the day");
  browser.click(browser.element("#cron-form button"));
  // The page is only the way in: what counts is what the API reports. The typed 'every 3600' must
  // come back as every_secs 3600, and the size of 1 shows that the click made a single job.
  EXPECT_TRUE(eventually([&] {
    auto jobs = api_get("/api/cron/jobs")["jobs"];
    return jobs.size() == 1 && jobs[0]["name"] == "morning" &&
           jobs[0]["schedule"]["every_secs"] == 3600 && jobs[0]["agent_id"] == agent_;
  })) << text_of(browser, "cron-result");
  // The interval is an hour, so the job cannot have come due while the test runs and its status
  // has to read 'not run yet'. The schedule is checked as the page words it, with the unit added.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('cron-jobs').textContent.indexOf('every 3600 s') >= 0 && "
      "document.querySelector('#cron-jobs [data-job-status]').textContent === 'not run yet'",
      10))
      << text_of(browser, "cron-jobs");
  browser.script(
      "document.getElementById('trigger-kind').value = 'content_match';"
      "document.getElementById('trigger-value').value = 'deploy';"
      "document.querySelector('#trigger-form button').click();");
  // The kind and the value become one nested object: content_match with the value deploy is stored
  // as a pattern whose content_match.substring is "deploy". A single trigger is expected in this
  // home.
  EXPECT_TRUE(eventually([&] {
    auto triggers = api_get("/api/triggers");
    return triggers.size() == 1 && triggers[0]["pattern"]["content_match"]["substring"] == "deploy";
  })) << text_of(browser, "trigger-result");
  // The definition is built in the page with JSON.stringify, which spares a second layer of
  // quoting. It names its step's fields agent_name and prompt, whereas the API later gives them
  // back as agent and prompt_template.
  browser.script(
      "document.getElementById('workflow-json').value = JSON.stringify({name: 'digest', "
      "description: '', steps: [{name: 'draft', agent_name: 'scribe', prompt: '{{input}}'}]});"
      "document.querySelector('#workflow-form button').click();");
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('workflows').textContent.indexOf('digest') >= 0", 20))
      << text_of(browser, "workflow-result");
  // The workflow has one step, so one scripted reply is enough for its run. It is queued before
  // the button is clicked, since the run calls the model straight away.
  provider_.enqueue(ScriptedReply::of_text("Digest drafted."));
  // The dialogs' answers are set in the same script as the click, so they are in force when the
  // button's handler runs. The first button in the list is the one that runs the workflow.
  browser.script(std::string(kAnswerDialogs) +
                 "document.querySelector('#workflows button').click();");
  // The workflow's name and the word 'completed' both have to be there: the name alone would also
  // be satisfied by a run that is still going or has failed.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('workflow-runs').textContent.indexOf('digest') >= 0 && "
      "document.getElementById('workflow-runs').textContent.indexOf('completed') >= 0",
      40))
      << text_of(browser, "workflow-runs");
  // The workflow's definition loaded into its form, given a description and saved.
  browser.script(
      "Array.from(document.querySelectorAll('#workflows button')).filter(function (b) {"
      " return b.textContent === 'Edit'; })[0].click();");
  // Two things must hold before the form is changed. The data-editing attribute says that saving
  // will replace this workflow and not add another, and the single step shows that the definition
  // has arrived in the text field.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('workflow-form').getAttribute('data-editing') && "
      "JSON.parse(document.getElementById('workflow-json').value).steps.length === 1",
      20))
      << text_of(browser, "workflow-result");
  // The definition is parsed, given its description and written back whole, so the fields the test
  // does not touch are sent back as the page loaded them. The checks on the steps further down
  // rely on this.
  browser.script(
      "var d = JSON.parse(document.getElementById('workflow-json').value);"
      "d.description = 'The daily digest';"
      "document.getElementById('workflow-json').value = JSON.stringify(d);"
      "document.querySelector('#workflow-form button').click();");
  std::string workflow_id;
  // The size of 1 together with the new description shows that the save changed the workflow in
  // place. The id is copied out only once both hold, for the reading of the single workflow below.
  EXPECT_TRUE(eventually([&] {
    auto flows = api_get("/api/workflows");
    // A reply that is not an array, such as an error object, counts as not there yet and is polled
    // again; the index is used only after the size has been checked.
    if (!flows.is_array() || flows.size() != 1 || flows[0]["description"] != "The daily digest")
      return false;
    workflow_id = flows[0]["id"];
    return true;
  })) << text_of(browser, "workflow-result");
  // Nothing but the description changed.
  auto edited = api_get("/api/workflows/" + workflow_id)["steps"];
  // The size is asserted because the next lines index the first step, and the steps themselves are
  // printed when there are more or fewer.
  ASSERT_EQ(edited.size(), 1u) << edited;
  EXPECT_EQ(edited[0]["agent"], (nlohmann::json{{"name", "scribe"}}));
  EXPECT_EQ(edited[0]["prompt_template"], "{{input}}");
  // The definition typed above gave neither a mode nor an error mode. The values sequential and
  // fail are the ones filled in for it, and they must survive the trip through the edit form.
  EXPECT_EQ(edited[0]["mode"], "sequential");
  EXPECT_EQ(edited[0]["error_mode"], "fail");
  keep_screenshot(browser);
}

// A workflow's run drawn in every usage chart with the savings and today's spend, the budget
// saved, and the run's orchestration trace opened with its live view.
TEST_F(DashboardInBrowserTest, AWorkflowRunShowsInUsageAndTraces) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  // The workflow is made over the API with the key in the request's header, so it exists before
  // the page is opened. The innermost pairs make one step and the braces around them make the
  // list: with one level fewer, nlohmann would build steps as an object instead of an array.
  auto made =
      call("POST", "/api/workflows",
           nlohmann::json{
               {"name", "digest"},
               {"description", ""},
               {"steps", {{{"name", "draft"}, {"agent_name", "scribe"}, {"prompt", "{{input}}"}}}}}
               .dump(),
           {std::string("Authorization: Bearer ") + kKey, "Content-Type: application/json"});
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_TRUE(sign_in(browser));
  open_page(browser, "schedules");
  // The list has to be drawn before its first button, the one that runs the workflow, can be
  // clicked.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#workflows button')", 20))
      << text_of(browser, "workflows");
  provider_.enqueue(ScriptedReply::of_text("Digest drafted."));
  browser.script(std::string(kAnswerDialogs) +
                 "document.querySelector('#workflows button').click();");
  // The run has to be completed before the usage page is opened, because the charts and the trace
  // below are about the model call it makes.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('workflow-runs').textContent.indexOf('completed') >= 0", 40))
      << text_of(browser, "workflow-runs");

  // Usage: the workflow's call drawn over the days, per agent, per model and in the last hour;
  // a daily limit saved reaches the budget.
  open_page(browser, "usage");
  // The charts are switched to counting calls, so that the one call of the run gives a bar
  // whatever its price. As elsewhere, the change event has to be sent by hand after a script sets
  // the value.
  browser.script(
      "var m = document.getElementById('usage-measure'); m.value = 'calls';"
      "m.dispatchEvent(new Event('change'));");
  // The five charts are waited for together, so a single one left undrawn fails the check. The
  // bars are found by their data-label: the agent's name in one chart, the model's name in two
  // others.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#usage-daily svg.chart rect.bar') && "
      "document.querySelector('#usage-agents-chart svg.chart rect[data-label=\"scribe\"]') && "
      "document.querySelector('#usage-models-chart svg.chart rect[data-label=\"gpt-4o-mini\"]') "
      "&& document.querySelector('#usage-recent-models svg.chart "
      "rect[data-label=\"gpt-4o-mini\"]') "
      "&& document.querySelector('#usage-budget svg.chart')",
      20))
      << text_of(browser, "usage-daily") << " | " << text_of(browser, "usage-models-chart");
  // The savings of compression and the cache are read out, with today's metered spend.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#usage-savings [data-saving=\"Saved in all (estimate)\"]') && "
      "document.getElementById('usage-reconciliation').textContent.indexOf('over 1 call') >= 0",
      20))
      << text_of(browser, "usage-savings") << " | " << text_of(browser, "usage-reconciliation");
  browser.script(
      "var f = document.getElementById('budget-form'); f.elements.max_daily_usd.value = '7.5';"
      "f.querySelector('button').click();");
  // 7.5 has an exact binary form, so comparing the number from the JSON with == is sound here. A
  // limit such as 0.1 would hold only if both sides rounded alike.
  EXPECT_TRUE(eventually([&] { return api_get("/api/budget")["daily_limit"] == 7.5; }));
  // The saved limit has to reach the page as well, where amounts have four decimals: 7.5 is shown
  // as $7.5000.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('usage-budget').textContent.indexOf('$7.5000') >= 0", 10))
      << text_of(browser, "usage-budget");

  // Traces: the workflow's run left a trace; opened, it names scribe in its tree and its events.
  open_page(browser, "traces");
  // The workflow ran once, so the first trace in the list is taken to be that run's.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#traces-list button')", 20))
      << text_of(browser, "traces-list");
  browser.script("document.querySelector('#traces-list button').click();");
  // The tree must name the agent that did the step and the events table must have at least one
  // row. For the live view only some text is asked for, since what it says depends on whether the
  // stream is still open.
  EXPECT_TRUE(browser.wait_for(
      "!document.getElementById('trace-card').hidden && "
      "document.getElementById('trace-tree').textContent.indexOf('scribe') >= 0 && "
      "document.querySelectorAll('#trace-events tbody tr').length > 0 && "
      "document.getElementById('trace-live').textContent.length > 0",
      20))
      << text_of(browser, "trace-tree") << text_of(browser, "trace-events");

  keep_screenshot(browser);
}

// Settings (a provider key, a configuration value, the security report), sessions (labelled,
// deleted), the memory graph (a fact remembered, drawn and found), a refused MCP server, and the
// daemon log, audit trail and event bus followed live. Each page's change is checked over the API.
TEST_F(DashboardInBrowserTest, SettingsSessionsMemoryAndLogsChangeAndFollowTheDaemon) {
  // The key saved below goes into this process's environment: the tests after this one in the
  // same process must not find it there.
  struct KeepProviderKey {
    // The value is taken when the object is made, before anything below can change it. An empty
    // optional means the variable was not set at all, which is not the same as set to an empty
    // text.
    std::optional<std::string> before = base::process_env().get("OPENAI_API_KEY");
    // The destructor does the restoring because a failed ASSERT and GTEST_SKIP both return from
    // the middle of the test. Being declared first, the object is destroyed last, after the
    // browser session has ended.
    ~KeepProviderKey() {
      if (before) {
        base::process_env().set("OPENAI_API_KEY", *before);
      } else {
        // A variable that was absent is removed, not set to an empty value, so that a later look
        // finds it missing as before.
        base::process_env().remove("OPENAI_API_KEY");
      }
    }
  } keep_provider_key;
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  // Settings: a key for a provider that lacks one, and a configuration value written to
  // config.toml and applied.
  open_page(browser, "settings");
  // Both parts of the page are needed below, the list of providers and the row for log_level, and
  // they may be filled at different moments. One wait covers the two.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelectorAll('#provider-name option').length > 0 && "
      "document.querySelector('#settings-config-form tr[data-config=\"log_level\"] input')",
      20));
  // The fake provider stands behind "openai", whose key this home does not hold yet; the
  // endpoint the configuration gives it already counts it as configured.
  const std::string provider = "openai";
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('[data-provider=\"openai\"]').parentNode.parentNode.textContent"
      ".indexOf('configured') >= 0",
      10));
  browser.script("document.getElementById('provider-name').value = '" + provider + "';");
  browser.type(browser.element("#provider-key"), "sk-test-provider-key");
  browser.click(browser.element("#provider-form button"));
  // The first entry with the provider's id decides the outcome of a look, and a list without it
  // counts as not yet. As the endpoint already makes this provider configured, the 'Saved' text
  // waited for next is what tells that the key went through.
  EXPECT_TRUE(eventually([&] {
    const auto listed = api_get("/api/providers");
    for (const auto& p : listed["providers"]) {
      if (p["id"] == provider) return p["auth_status"] == "configured";
    }
    return false;
  })) << text_of(browser, "provider-result");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('provider-result').textContent.indexOf('Saved') >= 0", 10));
  // The provider's test now reaches it with that key.
  provider_.enqueue(ScriptedReply::of_text("ok"));
  // The button in the provider's row sends one real request through the driver, which the single
  // reply queued just above answers.
  ASSERT_TRUE(browser.wait_for("document.querySelector('[data-provider=\"openai\"] button')", 10));
  browser.script("document.querySelector('[data-provider=\"openai\"] button').click();");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('provider-result').textContent.indexOf('OpenAI answered') >= 0", 20))
      << text_of(browser, "provider-result");
  // The row's own button saves only that value, so the input and the button are both looked up
  // inside the log_level row.
  browser.script(
      "var i = document.querySelector('#settings-config-form tr[data-config=\"log_level\"] "
      "input'); i.value = 'debug';"
      "document.querySelector('#settings-config-form tr[data-config=\"log_level\"] "
      "button').click();");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('config-result').textContent.indexOf('log_level: Saved') >= 0", 10))
      << text_of(browser, "config-result");
  // The file is opened only after the page has said 'log_level: Saved', so that the reading does
  // not race with the writing.
  std::ifstream toml(home_.path() / "config.toml");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named written and not read the file into a string.
  std::string written((std::istreambuf_iterator<char>(toml)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("log_level = \"debug\""), std::string::npos) << written;
  // For the API key the report gives the bare word 'set' and nothing of the key itself. The rate
  // limit is compared at the start of the text only, so more may follow it.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#settings-security [data-fact=\"API key\"]').textContent === "
      "'set' && document.querySelector('#settings-security [data-fact=\"Rate "
      "limit\"]').textContent.indexOf('500 per minute') === 0",
      10))
      << text_of(browser, "settings-security");

  // Sessions: scribe's session labelled, then deleted.
  open_page(browser, "sessions");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#sessions-list [data-session]')", 20))
      << text_of(browser, "sessions-list");
  // The second button of the session's row asks for a label, and the dialog's scripted answer,
  // planning, is the label then expected from the API.
  browser.script(std::string(kAnswerDialogs) +
                 "document.querySelector('#sessions-list [data-session] button:nth-child(2)')"
                 ".click();");
  // The list is checked for being empty before its first entry is read, since indexing an empty
  // array would be undefined.
  EXPECT_TRUE(eventually([&] {
    auto sessions = api_get("/api/sessions")["sessions"];
    return !sessions.empty() && sessions[0]["label"] == "planning";
  }));
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('sessions-list').textContent.indexOf('planning') >= 0", 10));
  // The count is taken right before the deletion, so the comparison is about this click alone.
  const std::size_t before = api_get("/api/sessions")["sessions"].size();
  browser.script(std::string(kAnswerDialogs) +
                 "document.querySelector('#sessions-list [data-session] button.danger').click();");
  // Exactly one session has to go. The one is added to the new size instead of taken from the old,
  // because the sizes are unsigned and 0 - 1 would wrap round to a huge number.
  EXPECT_TRUE(
      eventually([&] { return api_get("/api/sessions")["sessions"].size() + 1 == before; }));

  // Memory: a remembered fact becomes a node of the graph and is found by search.
  open_page(browser, "memory");
  ASSERT_TRUE(
      browser.wait_for("document.querySelectorAll('#memory-controls input').length > 0", 20))
      << text_of(browser, "memory-controls");
  browser.type(browser.element("#memory-fact"), "The launch is on Friday");
  browser.click(browser.element("#memory-remember-form button[type=submit]"));
  EXPECT_TRUE(browser.wait_for("document.querySelector('#memory-graph svg.graph g.node')", 20))
      << text_of(browser, "memory-graph") << text_of(browser, "memory-result");
  // The query is 'launch' while the check looks for 'Friday': the second word stands only in the
  // remembered fact, so the page cannot pass by echoing the query.
  browser.type(browser.element("#memory-query"), "launch");
  browser.click(browser.element("#memory-search-form button"));
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('memory-found').textContent.indexOf('Friday') >= 0", 20))
      << text_of(browser, "memory-found");

  // Integrations: a server the host does not configure is refused with the kernel's words, and
  // scribe keeps every server.
  open_page(browser, "integrations");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#mcp-agents tr[data-agent=\"scribe\"] input')", 20))
      << text_of(browser, "mcp-agents");
  // No server called calendar is configured in this home. The name is typed into scribe's own row,
  // whose button sends the list of servers for this agent.
  browser.script(
      "var row = document.querySelector('#mcp-agents tr[data-agent=\"scribe\"]');"
      "row.querySelector('input').value = 'calendar'; row.querySelector('button').click();");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('mcp-agents').textContent.indexOf('Unknown MCP server: calendar') "
      ">= 0",
      20))
      << text_of(browser, "mcp-agents");
  // The refused name must not have been stored in part: the agent's assignment is as empty as
  // before, and an empty one stands for no restriction.
  EXPECT_TRUE(api_get("/api/agents/" + agent_ + "/mcp_servers")["assigned"].empty());

  // Logs: lines written to the daemon log appear while the page is open, old and new ones.
  std::filesystem::create_directories(home_.path() / "logs");
  // This line is in the file before the page is opened, so it can only be shown if the page also
  // reads what was logged earlier.
  std::ofstream(home_.path() / "logs" / "daemon.log") << "2026-01-01 INFO first line\n";
  open_page(browser, "logs");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('logs-daemon').textContent.indexOf('first line') >= 0", 20))
      << text_of(browser, "logs-daemon");
  // The file is opened for appending. Without std::ios::app it would be cut to nothing first, and
  // the page would meet a log that got shorter instead of one that grew.
  std::ofstream(home_.path() / "logs" / "daemon.log", std::ios::app)
      << "2026-01-01 ERROR second line\n";
  // The word ERROR in the line has to come out as the class level-error, so both the new line's
  // arrival and the reading of its level are checked.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#logs-daemon .log-line.level-error') && "
      "document.getElementById('logs-daemon').textContent.indexOf('second line') >= 0",
      20))
      << text_of(browser, "logs-daemon");
  // The audit trail and the event bus stream as well: the configuration change made above, and
  // the bus's recent events.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('logs-audit').textContent.indexOf('config set: log_level') >= 0",
      20))
      << text_of(browser, "logs-audit");
  // The event goes straight onto the kernel's bus while the page is open, so no tool has to be run
  // for it. The text dashboard-probe is used nowhere else in this test, so finding it in the list
  // can only mean that this event arrived.
  kernel_->event_bus()->publish(kernel::new_event(
      base::new_uuid_v4(), kernel::EventTarget::broadcast(),
      types::ToolResultPayload{.tool_id = "dashboard-probe", .execution_time_ms = 7}));
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('logs-events').textContent.indexOf('dashboard-probe') >= 0", 20))
      << text_of(browser, "logs-events");
  keep_screenshot(browser);
}

// Channels: a channel set up from its form (the secret reaches secrets.env, never config.toml),
// its credential test answered or said to be missing, and the channel removed; a binding added
// and removed; a device paired with the page's link, listed and unpaired.
TEST_F(DashboardInBrowserTest, TheChannelsPageSetsUpAChannelBindsItAndPairsADevice) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  open_page(browser, "channels");
  // The wait is for mastodon's own row, since the rest of the test opens, counts and removes this
  // one channel.
  ASSERT_TRUE(browser.wait_for("document.querySelector('[data-channel=\"mastodon\"] button')", 20))
      << text_of(browser, "channels-list");
  browser.script("document.querySelector('[data-channel=\"mastodon\"] button').click();");
  ASSERT_TRUE(browser.wait_for(
      "!document.getElementById('channel-setup-card').hidden && "
      "document.querySelector('#channel-setup-fields input[data-field=\"access_token_env\"]')",
      10));
  // The field is named after a variable but takes the secret itself, so it has to be a password
  // field, which hides what is typed.
  EXPECT_EQ(browser.script("return document.querySelector('#channel-setup-fields "
                           "input[data-field=\"access_token_env\"]').type;"),
            "password");
  // Both fields are filled in and the form submitted in a single script. The instance address is a
  // port on the local machine, so saving the channel reaches out to no public server.
  browser.script(
      "document.querySelector('#channel-setup-fields input[data-field=\"access_token_env\"]')"
      ".value = 'mast-secret-1';"
      "document.querySelector('#channel-setup-fields input[data-field=\"instance_url\"]').value "
      "= 'http://127.0.0.1:1';"
      "document.querySelector('#channel-setup-form button[type=submit]').click();");
  // The count's text starts with the number of channels set up, so '1 of' at position 0 means that
  // exactly one is. A plain search would also match a text such as '11 of'.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('channel-setup-result').textContent.length > 0 && "
      "document.getElementById('channels-count').textContent.indexOf('1 of') === 0",
      20))
      << text_of(browser, "channel-setup-result");
  // The secret is stored under MASTODON_ACCESS_TOKEN, a name the test did not type, so it is the
  // one given to the field when none is chosen.
  EXPECT_NE(home_file("secrets.env").find("MASTODON_ACCESS_TOKEN=mast-secret-1"),
            std::string::npos);
  const std::string toml = home_file("config.toml");
  EXPECT_NE(toml.find("[channels.mastodon]"), std::string::npos) << toml;
  // The configuration may hold the section and the name of the variable, but not the value. The
  // file is printed on failure to show where the value got in.
  EXPECT_EQ(toml.find("mast-secret-1"), std::string::npos) << toml;
  // The secret is never shown back: the field stays empty and says it is set.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#channel-setup-fields input[data-field=\"access_token_env\"]')"
      ".value === '' && document.querySelector('#channel-setup-fields "
      "input[data-field=\"access_token_env\"]').placeholder.indexOf('set') === 0",
      10));
  // The credential test answers with the channel's name, or names the route it lacks.
  browser.script("document.getElementById('channel-test').click();");
  // It is enough that the answer names the channel, so the check does not depend on a login at the
  // local address succeeding. An empty result, the state before the click has been answered,
  // satisfies neither half.
  EXPECT_TRUE(browser.wait_for(
      "(function () { var t = document.getElementById('channel-test-result').textContent;"
      " return t.indexOf('Mastodon') >= 0 || t.indexOf('POST /api/channels/{name}/test') >= 0; "
      "})()",
      20))
      << text_of(browser, "channel-test-result");

  // A binding of scribe to the channel's peer 42, then removed.
  browser.script("document.getElementById('binding-agent').value = '" + agent_ +
                 "';"
                 "document.getElementById('binding-channel').value = 'mastodon';"
                 "document.getElementById('binding-peer').value = '42';"
                 "document.querySelector('#binding-form button').click();");
  // The form sends the agent's id, yet the stored binding names the agent: agent_ goes in and
  // "scribe" comes out. The peer is compared as text, "42", and the list is read from the channels
  // object itself rather than over the API.
  EXPECT_TRUE(eventually([&] {
    auto listed = state_->channels->list_bindings();
    return listed.size() == 1 && listed[0].agent == "scribe" &&
           listed[0].match_rule.channel == "mastodon" && listed[0].match_rule.peer_id == "42";
  })) << text_of(browser, "binding-result");
  // The row must be drawn before its button is clicked; the check above only says that the daemon
  // holds the binding.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('bindings-list').textContent.indexOf('peer 42') >= 0", 10))
      << text_of(browser, "bindings-list");
  browser.script("document.querySelector('#bindings-list button.danger').click();");
  EXPECT_TRUE(eventually([&] { return state_->channels->list_bindings().empty(); }));

  // Pairing: the page's link, drawn as a QR code too, carries the token a device completes the
  // pairing with.
  browser.script("document.getElementById('pairing-request').click();");
  // Both the scheme and the start of the token parameter are waited for. The token is cut out of
  // this same text further down, which relies on the marker being there.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('pairing-link').textContent.indexOf('marlquin://pair?token=') >= 0",
      10))
      << text_of(browser, "pairing-link");
  // A broken image counts as complete too, but its natural width is 0. Asking for more than 100
  // pixels thus shows that the code was really decoded and drawn.
  EXPECT_TRUE(browser.wait_for(
      "(function () { var i = document.querySelector('#pairing-link img[data-qr]');"
      " return i && i.complete && i.naturalWidth > 100; })()",
      10))
      << "the pairing link has no QR code (node-qrcode-generator, scripts/setup)";
  const std::string link = text_of(browser, "pairing-link");
  // The 6 is the length of "token=", so the position is that of the token's first character. The
  // ASSERT above has made sure that the marker is present; without it find would return npos and
  // the sum would wrap.
  const auto at = link.find("token=") + 6;
  // The token is 64 characters long, and the fixed length cuts off whatever the element shows
  // after the link.
  const std::string token = link.substr(at, 64);
  // This request plays the device's part: it hands back the token from the link along with the
  // name it wants to be listed under.
  auto paired =
      call("POST", "/api/pairing/complete",
           nlohmann::json{{"token", token}, {"display_name", "Pocket"}}.dump(),
           {std::string("Authorization: Bearer ") + kKey, "Content-Type: application/json"});
  ASSERT_EQ(paired.status, 200) << paired.body;
  // The pairing was completed outside the page. Going to another page and back makes this one read
  // its list of devices again.
  open_page(browser, "agents");
  open_page(browser, "channels");
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('pairing-devices').textContent.indexOf('Pocket') >= 0", 20))
      << text_of(browser, "pairing-devices");
  browser.script("document.querySelector('#pairing-devices button.danger').click();");
  // The unpairing is checked in the kernel, where an empty list shows that the device is gone and
  // not merely hidden from the page.
  EXPECT_TRUE(eventually([&] { return kernel_->pairing().paired_devices().empty(); }));

  // The channel removed: its section and its secret go.
  browser.script("document.querySelector('[data-channel=\"mastodon\"] button.danger').click();");
  // Once the count is back at '0 of' the removal has been carried out, so the two files can be
  // read right after it without polling.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('channels-count').textContent.indexOf('0 of') === 0", 20))
      << text_of(browser, "channels-result");
  EXPECT_EQ(home_file("config.toml").find("[channels.mastodon]"), std::string::npos);
  // The variable's name is searched for and not only its value, so a line left behind with an
  // empty value would fail as well.
  EXPECT_EQ(home_file("secrets.env").find("MASTODON_ACCESS_TOKEN"), std::string::npos);
  keep_screenshot(browser);
}

// Skills: a prompt skill made from the form is listed and loaded, scribe is limited to it and
// back to every skill, and it is uninstalled; the program library's curated jobs registered.
// Hands: a hand opened, activated with a chosen setting, paused from the running list and
// stopped.
TEST_F(DashboardInBrowserTest, SkillsAndHandsAreMadeAssignedActivatedAndStopped) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  open_page(browser, "skills");
  // The box for every skill is part of the agent's card, so its presence tells that the card has
  // been drawn.
  ASSERT_TRUE(browser.wait_for("document.getElementById('skills-every')", 20))
      << text_of(browser, "skills-agent-list");
  browser.type(browser.element("#skill-name"), "meeting-notes");
  // The quotation marks in the description are there on purpose: they have to be escaped on their
  // way into the skill's TOML file, or the skill could not be loaded and would not turn up in the
  // list below.
  browser.type(browser.element("#skill-description"), "Takes \"notes\"");
  browser.type(browser.element("#skill-prompt"), "Write notes as bullets.");
  browser.click(browser.element("#skill-create-form button"));
  // The skill has to appear in two places, in the list of installed skills and as a box in the
  // agent's card, since the following steps use both.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#skills-list [data-skill=\"meeting-notes\"]') && "
      "document.querySelector('#skills-agent-list input[value=\"meeting-notes\"]')",
      20))
      << text_of(browser, "skill-create-result");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "skills" / "meeting-notes" / "skill.toml"));
  // Only the new skill for scribe, then every skill again.
  browser.script("var s = document.getElementById('skills-agent'); s.value = '" + agent_ +
                 "'; document.querySelector('#skills-agent-list').textContent = '';"
                 "s.dispatchEvent(new Event('change'));");
  // The script before this emptied the list and then sent the change event. A box found now
  // belongs to the list drawn for scribe; without the emptying, the wait could end at once on the
  // old list.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#skills-agent-list input[value=\"meeting-notes\"]')", 20));
  // The order counts: first the box for every skill is cleared, then the one skill is ticked, then
  // the card is saved. The clicks toggle, so they rely on the freshly drawn card having every
  // skill allowed.
  browser.script(
      "document.getElementById('skills-every').click();"
      "document.querySelector('#skills-agent-list input[value=\"meeting-notes\"]').click();"
      "document.querySelector('#skills-agent-list button').click();");
  // The manifest held by the kernel is compared as a whole list, so a second skill slipping in
  // would be noticed.
  EXPECT_TRUE(eventually([&] {
    return entry(agent_).manifest.skills == std::vector<std::string>{"meeting-notes"};
  })) << text_of(browser, "skills-agent-list");
  // The page's notice is awaited before the next save, so the two saves do not overlap and the
  // card is back in a settled state.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#skills-agent-list p.notice').textContent.indexOf('Saved: 1') === 0",
      10));
  browser.script(
      "document.getElementById('skills-every').click();"
      "document.querySelector('#skills-agent-list button').click();");
  // An empty list is how the manifest says that the agent may use every skill. It does not mean
  // that the agent has none.
  EXPECT_TRUE(eventually([&] { return entry(agent_).manifest.skills.empty(); }));
  browser.script("document.querySelector('[data-skill=\"meeting-notes\"] button').click();");
  // Uninstalling has to remove the skill's directory as well, not only its entry in the list.
  EXPECT_TRUE(eventually([&] {
    return !std::filesystem::exists(home_.path() / "skills" / "meeting-notes");
  })) << text_of(browser, "skills-result");
  // The curated jobs of the program library registered from the page.
  browser.script("document.getElementById('vesk-register').click();");
  // How many jobs are added, updated or removed depends on the library, so the pattern takes any
  // numbers. The second condition sees to it that the library's card shows no error notice beside
  // the result.
  EXPECT_TRUE(
      browser.wait_for("/^Curated jobs: [0-9]+ added, [0-9]+ updated, [0-9]+ removed\\.$/.test("
                       "document.getElementById('vesk-result').textContent) && "
                       "!document.querySelector('#vesk-library p.notice.bad')",
                       20))
      << text_of(browser, "vesk-result") << " | " << text_of(browser, "vesk-library");

  // Hands: the researcher activated with a deeper research setting.
  open_page(browser, "hands");
  // The first button of the hand's entry opens its card. Nothing is activated until the card's own
  // button is clicked below.
  ASSERT_TRUE(browser.wait_for("document.querySelector('[data-hand=\"researcher\"] button')", 20))
      << text_of(browser, "hands-list");
  browser.script("document.querySelector('[data-hand=\"researcher\"] button').click();");
  // The setting's select has to be in the card before its value is set; the card being visible
  // does not by itself mean that the settings are drawn.
  ASSERT_TRUE(browser.wait_for(
      "!document.getElementById('hand-card').hidden && "
      "document.querySelector('#hand-settings select[data-setting=\"research_depth\"]')",
      20))
      << text_of(browser, "hand-settings");
  browser.script(
      "document.querySelector('#hand-settings select[data-setting=\"research_depth\"]').value = "
      "'exhaustive';"
      "document.getElementById('hand-activate').click();");
  std::string instance_config;
  // The poll ends only when there is a single instance and it is the researcher's. The
  // configuration is copied out at that moment, as the list of instances is a local of the lambda.
  EXPECT_TRUE(eventually([&] {
    auto instances = kernel_->hands().registry().list_instances();
    if (instances.size() != 1 || instances[0].hand_id != "researcher") return false;
    instance_config = instances[0].config_json;
    return true;
  })) << text_of(browser, "hand-form-result");
  // The chosen setting is looked for as compact JSON, without a space after the colon, which is
  // how the stored configuration is written.
  EXPECT_NE(instance_config.find("\"research_depth\":\"exhaustive\""), std::string::npos)
      << instance_config;
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#hands-active [data-instance=\"researcher\"] button')", 20))
      << text_of(browser, "hands-active");
  browser.script(
      "document.querySelector('#hands-active [data-instance=\"researcher\"] button').click();");
  // Pausing must keep the instance: the list still has one entry and only its status changes.
  // Stopping, further down, is what empties it.
  EXPECT_TRUE(eventually([&] {
    auto instances = kernel_->hands().registry().list_instances();
    return instances.size() == 1 && instances[0].status.text() == "Paused";
  })) << text_of(browser, "hands-result");
  // The page has to show the pause before the next click, so that the stop button belongs to the
  // list as drawn after the change.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('hands-active').textContent.indexOf('Paused') >= 0", 20));
  browser.script(
      "document.querySelector('#hands-active [data-instance=\"researcher\"] "
      "button.danger').click();");
  EXPECT_TRUE(eventually([&] { return kernel_->hands().registry().list_instances().empty(); }))
      << text_of(browser, "hands-result");
  keep_screenshot(browser);
}

// Comms: both agents drawn in the graph, a message sent from scribe to analyst answered and its
// turn arriving in the live feed, and a task posted for analyst reaching the shared queue.
TEST_F(DashboardInBrowserTest, TheCommsPageCarriesAMessageBetweenAgentsAndPostsATask) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  // The second agent is made before the sign-in, so the page's first reading of the agents has
  // both of them.
  const std::string analyst = spawn("analyst");
  ASSERT_TRUE(sign_in(browser));

  open_page(browser, "comms");
  // A node is found by the agent's name, while the options of the form below carry ids. The graph
  // must hold both agents before a message between them makes sense.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#comms-topology svg.graph g.node[data-agent=\"scribe\"]') && "
      "document.querySelector('#comms-topology svg.graph g.node[data-agent=\"analyst\"]')",
      20))
      << text_of(browser, "comms-topology");
  // The feed must say 'live' before the message is sent, otherwise its turn could be over before
  // the stream is open. The options are waited for too, since a select ignores a value it has no
  // option for.
  ASSERT_TRUE(
      browser.wait_for("document.getElementById('comms-live').textContent === 'live' && "
                       "document.querySelector('#comms-from option[value=\"" +
                           analyst + "\"]')",
                       20))
      << text_of(browser, "comms-live") << " | " << text_of(browser, "comms-events");

  // Only the receiving agent calls the model: the message from scribe starts one turn at analyst,
  // and this reply is its answer.
  provider_.enqueue(ScriptedReply::of_text("Analyst read the figures."));
  browser.script("document.getElementById('comms-from').value = '" + agent_ +
                 "'; document.getElementById('comms-to').value = '" + analyst +
                 "'; document.getElementById('comms-message').value = 'Check the figures';"
                 "document.querySelector('#comms-send-form button').click();");
  // The form shows the receiver's answer itself, so this covers the way there and back, where a
  // mere note that the message was sent would not.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('comms-send-result').textContent.indexOf('Analyst read the "
      "figures.') >= 0",
      40))
      << text_of(browser, "comms-send-result");
  // The model's request has to contain the words typed into the form, which shows that the answer
  // came from a turn on this message.
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_NE(provider_.requests()[0].body.find("Check the figures"), std::string::npos);
  // The feed was read before the message; its turn comes in over the stream.
  EXPECT_TRUE(browser.wait_for(
      "Array.from(document.querySelectorAll('#comms-events tr')).some(function (r) {"
      " return r.querySelector('[data-kind=\"agent_message\"]') &&"
      " r.textContent.indexOf('analyst') >= 0 && r.textContent.indexOf(' out tokens') >= 0; })",
      20))
      << text_of(browser, "comms-events");

  browser.script(
      "document.getElementById('comms-task-title').value = 'Collect receipts';"
      "document.getElementById('comms-task-description').value = 'From March';"
      "document.getElementById('comms-task-agent').value = '" +
      analyst +
      "'; document.getElementById('comms-task-priority').value = '2';"
      "document.querySelector('#comms-task-form button').click();");
  // The text must start with 'Posted task', so a refusal that only mentions the task would not
  // pass. Once it is shown the task is stored, and the queue can be read without polling.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('comms-task-result').textContent.indexOf('Posted task') === 0", 20))
      << text_of(browser, "comms-task-result");
  auto tasks = kernel_->memory()->tasks().list_tasks(std::nullopt);
  // The call returns a result that may be an error, so it is asserted before it is dereferenced;
  // the size is asserted before the first element is read.
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0]["title"], "Collect receipts");
  // The task carries the agent's id, which is the value of the chosen option, and not the name
  // shown in the form.
  EXPECT_EQ((*tasks)[0]["assigned_to"], analyst);

  // A daemon without these routes (a bare 404, a 501) gets a page that says so, list by list.
  browser.script(
      "var real = window.fetch; window.fetch = function (url) { var u = String(url);"
      " if (u.indexOf('/api/comms/topology') === 0) return Promise.resolve(new Response('', "
      "{status: 404}));"
      " if (u.indexOf('/api/comms/events') === 0 || u.indexOf('/api/a2a/') === 0) return "
      "Promise.resolve(new Response('{\"error\":\"Not implemented\"}', {status: 501, "
      "headers: {'content-type': 'application/json'}}));"
      " return real.apply(this, arguments); };");
  // The replaced fetch stays in place because only the hash changes. Leaving the page and
  // returning makes it ask its routes again, now with the changed answers. The prefix
  // '/api/comms/events' also covers the stream below it, so the live feed is turned down as well.
  open_page(browser, "agents");
  open_page(browser, "comms");
  // The two kinds of refusal are worded differently: the bare 404 gives only the sentence about
  // the route, while the 501 has its error text added in brackets. The list of events also names
  // the stream, and the live mark has to say 'not live'.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('comms-topology').textContent === 'Not available: this daemon "
      "does not serve GET /api/comms/topology yet.' && "
      "document.getElementById('comms-events').textContent.indexOf('Not available: this daemon "
      "does not serve GET /api/comms/events yet. (Not implemented)') >= 0 && "
      "document.getElementById('comms-events').textContent.indexOf('GET "
      "/api/comms/events/stream yet.') >= 0 && "
      "document.getElementById('comms-live').textContent === 'not live' && "
      "document.getElementById('a2a-agents').textContent.indexOf('GET /api/a2a/agents yet.') > 0",
      20))
      << text_of(browser, "comms-topology") << " | " << text_of(browser, "comms-events") << " | "
      << text_of(browser, "a2a-agents");
  keep_screenshot(browser);
}

// A 1x1 PNG, as a gateway hands out its QR code.
constexpr const char* kQrImage =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// Skills found on a marketplace and installed from the page; a running hand's statistics read
// from its agent's memory; and WhatsApp linked by the gateway's QR code, the page asking for
// the link's state until the gateway says it is linked.
TEST_F(DashboardInBrowserTest, MarketplaceInstallHandStatisticsAndWhatsAppQrLink) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  // This one text is the whole skill. It is served by the fake marketplace, hashed for its listing
  // and looked for in the page, so changing it here changes all three together.
  const std::string skill_md =
      "---\nname: page-reader\ndescription: Reads pages\n---\nRead the page the user names.\n";
  // The handler holds references to the test's locals. The skill's text is declared before the
  // server and is destroyed after it, so the handler does not outlive what it reads.
  test_support::FakeHttpServer market([&](const test_support::FakeHttpServer::Request& r,
                                          test_support::FakeHttpServer::Connection& c) {
    // Whatever is searched for, the same single result comes back. Its slug, page-reader, is what
    // the other routes are asked with afterwards.
    if (r.target.starts_with("/api/v1/search")) {
      c.respond(200, "",
                R"({"results":[{"slug":"page-reader","displayName":"Page reader",)"
                R"("summary":"Reads pages","score":1.5,"updatedAt":7}]})");
    } else if (r.target.starts_with("/api/v1/download?slug=page-reader") ||
               r.target == "/api/v1/skills/page-reader/file?path=SKILL.md") {
      // The download and the reading of the single file are matched before the shorter prefix in
      // the next branch, which would otherwise take the file's address too and answer it with the
      // skill's details.
      c.respond(200, "", skill_md);
    } else if (r.target.starts_with("/api/v1/skills/page-reader")) {
      // The digest is computed from the very text that is served, so comparing the download with
      // the listing succeeds. A fixed digest would break as soon as the text above is edited.
      c.respond(200, "",
                R"({"skill":{"slug":"page-reader","displayName":"Page reader"},)"
                R"("latestVersion":{"version":"1.0.0","sha256":")" +
                    skills::sha256_hex(skill_md) + "\"}}");
    } else {
      // Any other address gets a 404, so a request to a route the fake does not know shows up as a
      // failure in the page.
      c.respond(404, "", "");
    }
  });
  // The counter is raised in the server's handler and read by the test, possibly on different
  // threads, hence the atomic. It is declared before the gateway so that it outlives the handler
  // using it.
  std::atomic<int> polls{0};
  test_support::FakeHttpServer gateway([&](const test_support::FakeHttpServer::Request& r,
                                           test_support::FakeHttpServer::Connection& c) {
    if (r.target.starts_with("/login/start")) {
      c.respond(200, "",
                nlohmann::json{{"qr_data_url", kQrImage},
                               {"session_id", "s-1"},
                               {"message", "Scan me"},
                               {"connected", false}}
                    .dump());
    } else if (r.target == "/login/status?session_id=s-1") {
      // The first question raises the counter to 1 and is told to wait, the second raises it to 2
      // and is told that the phone is linked. The page therefore has to ask again by itself to get
      // there.
      const bool linked = ++polls >= 2;
      c.respond(200, "",
                nlohmann::json{{"connected", linked},
                               {"message", linked ? "Linked to +49 151" : "Waiting for scan..."}}
                    .dump());
    } else {
      c.respond(404, "", "");
    }
  });
  // The marketplace's address is replaced before the page searches, so the requests end at the
  // fake server.
  state_->vondrel_api_base = market.url("/api/v1");
  base::process_env().set("WHATSAPP_WEB_GATEWAY_URL", gateway.url(""));
  struct Unset {
    // The variable is removed by a destructor so that an early return does not leave it to the
    // tests after this one. The object is declared after the gateway and goes first, so the
    // variable does not outlast the server it points to.
    ~Unset() { base::process_env().remove("WHATSAPP_WEB_GATEWAY_URL"); }
  } unset;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  // Skills: found on Vondrel, read, installed, then listed as installed in the home.
  open_page(browser, "skills");
  browser.script(
      "document.getElementById('skill-market').value = 'vondrel';"
      "document.getElementById('skill-query').value = 'page';"
      "document.querySelector('#skill-search-form button').click();");
  // The name shown is the result's displayName, 'Page reader', while the install below reports the
  // slug. The button is waited for because the next scripts click it.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('skill-found').textContent.indexOf('Page reader') >= 0 && "
      "document.querySelector('#skill-found button')",
      20))
      << text_of(browser, "skill-found");
  // Its file read before installing it.
  browser.script(
      "Array.from(document.querySelectorAll('#skill-found button')).filter(function (b) {"
      " return b.textContent === 'Read first'; })[0].click();");
  // The text comes from the SKILL.md file served by the fake marketplace. Nothing has been
  // installed at this point, so the page must have asked for the file itself.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('skill-detail').textContent.indexOf('SKILL.md') >= 0 && "
      "document.querySelector('#skill-detail pre').textContent.indexOf('Read the page the user "
      "names.') >= 0",
      20))
      << text_of(browser, "skill-detail");
  // The result's first button installs, whereas the one for reading was found by its caption.
  browser.script("document.querySelector('#skill-found button').click();");
  // The result must begin with 'Installed page-reader' and the skill must be in the list of
  // installed ones, so the page has read its list again after the installation.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('skill-install-result').textContent.indexOf('Installed "
      "page-reader') "
      "=== 0 && document.querySelector('#skills-list [data-skill=\"page-reader\"]')",
      30))
      << text_of(browser, "skill-install-result");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "skills" / "page-reader"));

  // Hands: one with metrics installed from its HAND.toml, activated, and its statistics read
  // after its agent recorded two of its three metrics.
  open_page(browser, "hands");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#hands-list [data-hand]')", 20))
      << text_of(browser, "hands-list");
  // The doubled backslashes are for two readers: C++ turns \\n into \n, and the page's script
  // turns that into a line break. A raw line break inside the script's quoted string would be a
  // syntax error.
  browser.script(
      "document.getElementById('hand-toml').value = 'id = \"meter\"\\nname = \"Meter\"\\n"
      "description = \"Counts\"\\ncategory = \"data\"\\n[agent]\\nname = \"meter-hand\"\\n"
      "description = \"a\"\\nsystem_prompt = \"Count.\"\\n[dashboard]\\n"
      "[[dashboard.metrics]]\\nlabel = \"Seen\"\\nmemory_key = \"meter_seen\"\\n"
      "format = \"number\"\\n[[dashboard.metrics]]\\nlabel = \"Uptime\"\\n"
      "memory_key = \"meter_uptime\"\\nformat = \"duration\"\\n[[dashboard.metrics]]\\n"
      "label = \"Hit rate\"\\nmemory_key = \"meter_rate\"\\nformat = \"percentage\"\\n';"
      "document.querySelector('#hand-install-form button').click();");
  // The new hand turns up in the same list as the others. If it does not, the form's result tells
  // what was wrong with the definition.
  ASSERT_TRUE(browser.wait_for("document.querySelector('[data-hand=\"meter\"] button')", 20))
      << text_of(browser, "hand-install-result");
  browser.script("document.querySelector('[data-hand=\"meter\"] button').click();");
  // The card's title is checked as well as its visibility, so that the activation below is for
  // Meter and not for a hand whose card was open before.
  ASSERT_TRUE(
      browser.wait_for("!document.getElementById('hand-card').hidden && "
                       "document.getElementById('hand-name').textContent === 'Meter'",
                       20));
  browser.script("document.getElementById('hand-activate').click();");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#hands-active [data-instance=\"meter\"]')", 20))
      << text_of(browser, "hand-form-result");
  auto instances = kernel_->hands().registry().list_instances();
  ASSERT_EQ(instances.size(), 1u);
  // The agent's id is optional in an instance, and the lines below dereference it, so its presence
  // is asserted first.
  ASSERT_TRUE(instances[0].agent_id);
  const auto& kv = kernel_->memory()->kv();
  // The values are written under the hand's own agent and the keys its metrics name. meter_rate is
  // left out on purpose, to see how a metric without a value is shown.
  ASSERT_TRUE(kv.kv_set(*instances[0].agent_id, "meter_seen", nlohmann::json(12345)));
  // A duration is given in seconds: 3725 is 3600 + 120 + 5, which the page has to word as '1 h 2
  // min 5 s'.
  ASSERT_TRUE(kv.kv_set(*instances[0].agent_id, "meter_uptime", nlohmann::json(3725)));
  browser.script(
      "Array.from(document.querySelectorAll('#hands-active [data-instance=\"meter\"] button'))"
      ".filter(function (b) { return b.textContent === 'Statistics'; })[0].click();");
  // Each format shows in its own way: 12345 gets a thousands separator, the seconds become hours
  // and minutes, and the missing rate reads 'not recorded yet' rather than 0. The helper gives an
  // empty text for a metric not drawn yet, so the wait goes on.
  EXPECT_TRUE(browser.wait_for(
      "(function () { var v = function (n) { var s = document.querySelector('#hand-stats "
      "[data-metric=\"' + n + '\"]'); return s ? s.textContent : ''; };"
      " return v('Seen') === '12,345' && v('Uptime') === '1 h 2 min 5 s' &&"
      " v('Hit rate') === 'not recorded yet' &&"
      " !!document.querySelector('#hand-stats svg.chart rect[data-label=\"Seen\"]'); })()",
      20))
      << text_of(browser, "hand-stats");

  // WhatsApp: the gateway's code shown, then the link's state asked until it is linked.
  open_page(browser, "channels");
  ASSERT_TRUE(browser.wait_for("document.querySelector('[data-channel=\"whatsapp\"] button')", 20))
      << text_of(browser, "channels-list");
  browser.script("document.querySelector('[data-channel=\"whatsapp\"] button').click();");
  // The part for linking by code is hidden until the channel's form has been opened and is found
  // to offer it.
  ASSERT_TRUE(browser.wait_for("!document.getElementById('channel-qr').hidden", 10));
  browser.script("document.getElementById('channel-qr-start').click();");
  // The image is a single pixel, so a natural width of 1 shows that the data from the gateway was
  // decoded; an image that could not be read would report 0.
  EXPECT_TRUE(
      browser.wait_for("(function () { var i = document.querySelector('#channel-qr-box img.qr');"
                       " return i && i.src.indexOf('data:image/png;base64,') === 0 && i.complete &&"
                       " i.naturalWidth === 1; })()",
                       20))
      << text_of(browser, "channel-qr-box");
  // The test does not click again: this text is only sent from the second question on, so reaching
  // it means that the page kept asking.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('channel-qr-box').textContent.indexOf('Linked to +49 151') >= 0",
      20))
      << text_of(browser, "channel-qr-box");
  // The count confirms from the gateway's side that the page went through the waiting answer
  // before the linked one.
  EXPECT_GE(polls.load(), 2);
  keep_screenshot(browser);
}

// Settings: a custom model added to the catalogue and removed, a secret saved and removed, the
// audit chain verified, a diagnostics bundle made and fetched, and a file of the home read.
TEST_F(DashboardInBrowserTest, ModelsSecretsTheAuditChainDiagnosticsAndHomeFiles) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);
  // The lambda finds a model by its id and then compares what the form sent with it. The context
  // typed as the text '32000' has to come back as a number.
  auto has_model = [&](const std::string& id) {
    const auto listed = api_get("/api/models");
    for (const auto& m : listed["models"]) {
      if (m["id"] == id) return m["context_window"] == 32000 && m["provider"] == "openai";
    }
    return false;
  };

  open_page(browser, "settings");
  // The catalogue has to be drawn before a model is added, so that the new row appears by a redraw
  // and not by the first loading.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#settings-models [data-model]')", 20))
      << text_of(browser, "settings-models");
  browser.script(
      "document.getElementById('model-id').value = 'acme/tiny-7b';"
      "document.getElementById('model-provider').value = 'openai';"
      "document.getElementById('model-context').value = '32000';"
      "document.querySelector('#model-form button').click();");
  EXPECT_TRUE(eventually([&] { return has_model("acme/tiny-7b"); }))
      << text_of(browser, "model-result");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#settings-models [data-model=\"acme/tiny-7b\"]')", 20))
      << text_of(browser, "model-result");
  // The element with the model's id is not the button's parent, so the script climbs to the table
  // row and looks for the delete button inside it.
  browser.script(
      "document.querySelector('#settings-models [data-model=\"acme/tiny-7b\"]').closest('tr')"
      ".querySelector('button.danger').click();");
  EXPECT_TRUE(eventually([&] { return !has_model("acme/tiny-7b"); }))
      << text_of(browser, "model-result");
  // The message and the vanished row are waited for together: the row alone would also be missing
  // for a moment while the list is drawn again.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('model-result').textContent === 'Removed acme/tiny-7b.' && "
      "!document.querySelector('#settings-models [data-model=\"acme/tiny-7b\"]')",
      10));

  browser.type(browser.element("#secret-key"), "GITHUB_TOKEN");
  browser.type(browser.element("#secret-value"), "ghp-dash-secret");
  browser.click(browser.element("#secret-form button"));
  // The secrets file is read from the disk on each look, and the name and the value have to stand
  // in it as one pair.
  EXPECT_TRUE(eventually([&] {
    return home_file("secrets.env").find("GITHUB_TOKEN=ghp-dash-secret") != std::string::npos;
  })) << text_of(browser, "secret-result");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#settings-secrets [data-secret=\"GITHUB_TOKEN\"] "
                       "button.danger')",
                       20))
      << text_of(browser, "settings-secrets");
  // Only the name of a secret may be shown. The wait above made sure that its row is drawn, so the
  // value is not absent merely because the list is still empty.
  EXPECT_EQ(text_of(browser, "settings-secrets").find("ghp-dash-secret"), std::string::npos);
  browser.script(
      "document.querySelector('#settings-secrets [data-secret=\"GITHUB_TOKEN\"] "
      "button.danger').click();");
  // Searching for the bare name makes sure that the whole line is gone from the file.
  EXPECT_TRUE(eventually([&] {
    return home_file("secrets.env").find("GITHUB_TOKEN") == std::string::npos;
  })) << text_of(browser, "secret-result");

  browser.script("document.getElementById('audit-verify').click();");
  // The number of entries depends on what the test has done so far, so the pattern leaves it open
  // and insists on the word intact.
  EXPECT_TRUE(
      browser.wait_for("/^The chain of [0-9]+ entries is intact/.test(document.getElementById("
                       "'audit-verify-result').textContent)",
                       20))
      << text_of(browser, "audit-verify-result");

  // A diagnostics bundle made in the home, and fetched with the page's key.
  browser.script("document.getElementById('diagnostics-make').click();");
  // The download button is hidden until there is a bundle. Waiting for it as well guarantees that
  // the name read from it next is there.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('support-result').textContent.indexOf('Bundle "
      "velmiros-diagnostics-') === 0 && !document.getElementById('diagnostics-download').hidden",
      30))
      << text_of(browser, "support-result");
  // The name is made by the daemon, so it is read from the button's attribute and used for the
  // file on the disk and for the download alike.
  const std::string bundle = browser
                                 .script(
                                     "return document.getElementById('diagnostics-download')"
                                     ".getAttribute('data-name');")
                                 .get<std::string>();
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.path() / "support" / bundle)) << bundle;
  // The download runs on after the script has returned, so its outcome is left on window for the
  // next wait. A failure is stored as -1, which no file size can equal.
  browser.script(
      "window.VelmirosApi.download('/api/support/diagnostics/download?name=' + "
      "encodeURIComponent('" +
      bundle +
      "'), 'b.zip').then(function (r) { window.fetchedBundle = r.ok ? r.data.size : -1; });");
  // Until the promise settles the variable is undefined and the strict comparison is false.
  // Afterwards the size received has to match the file on the disk byte for byte.
  EXPECT_TRUE(browser.wait_for(
      "window.fetchedBundle === " +
          std::to_string(std::filesystem::file_size(home_.path() / "support" / bundle)),
      20));

  // The home's files: a folder opened and a file in it read.
  std::filesystem::create_directories(home_.path() / "notes");
  // The folder and its file are made after the settings page was first read, which is why the page
  // is left and opened again below.
  std::ofstream(home_.path() / "notes" / "plan.txt") << "Ship on Friday.\n";
  open_page(browser, "agents");
  open_page(browser, "settings");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#home-files [data-home-entry=\"notes\"]')", 20))
      << text_of(browser, "home-files");
  browser.script(
      "document.querySelector('#home-files [data-home-entry=\"notes\"]').closest('tr')"
      ".querySelector('button').click();");
  // The path shown is relative to the home, which stands as '/'. Waiting for it as well as for the
  // file makes sure that the list is the folder's and not the one above it.
  ASSERT_TRUE(
      browser.wait_for("document.getElementById('home-path').textContent === '/notes' && "
                       "document.querySelector('#home-files [data-home-entry=\"plan.txt\"]')",
                       20))
      << text_of(browser, "home-files");
  browser.script(
      "document.querySelector('#home-files [data-home-entry=\"plan.txt\"]').closest('tr')"
      ".querySelector('button').click();");
  // The content is compared exactly, with the line break at its end, so a reading that trims the
  // text would fail.
  EXPECT_TRUE(browser.wait_for(
      "!document.getElementById('home-file-form').hidden && "
      "document.getElementById('home-file-content').value === 'Ship on Friday.\\n'",
      20))
      << text_of(browser, "home-result");

  keep_screenshot(browser);
}

// Memory: a remembered fact shown, kept in a snapshot (the change listed), the graph reset and
// the snapshot rolled back; and a key of the shared memory stored and deleted.
TEST_F(DashboardInBrowserTest, MemorySnapshotsRollBackAndSharedKeysFromThePage) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  open_page(browser, "memory");
  // Either a paragraph or a table will do: a paragraph is what an empty store shows, a table a
  // filled one, and both mean that the card has been read.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#memory-kv p, #memory-kv table')", 20))
      << text_of(browser, "memory-kv");
  browser.type(browser.element("#memory-fact"), "The launch is on Friday");
  browser.click(browser.element("#memory-remember-form button[type=submit]"));
  // The snapshot below is only worth rolling back to if it holds something, so the fact must be in
  // the graph before the snapshot is made.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#memory-graph svg.graph g.node')", 20))
      << text_of(browser, "memory-result");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('memory-facts').textContent.indexOf('The launch is on Friday') >= "
      "0 && document.querySelector('#memory-failures p, #memory-failures table') && "
      "document.querySelector('#memory-procedures p, #memory-procedures table')",
      20))
      << text_of(browser, "memory-facts") << " | " << text_of(browser, "memory-failures") << " | "
      << text_of(browser, "memory-procedures");
  browser.type(browser.element("#snapshot-label"), "before");
  browser.click(browser.element("#snapshot-form button[type=submit]"));
  // The label ends up in the snapshot's file name, so its row is found by the ending
  // '__before.db'; what comes before that is not known to the test.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#memory-snapshots [data-snapshot$=\"__before.db\"] button')", 20))
      << text_of(browser, "memory-result") << " | " << text_of(browser, "memory-snapshots");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('memory-audit').textContent.indexOf('snapshot created') >= 0", 20))
      << text_of(browser, "memory-audit");
  // Resetting asks for a confirmation, so the dialogs' answers are set again in the same script as
  // the click.
  browser.script(std::string(kAnswerDialogs) + "document.getElementById('memory-reset').click();");
  // The missing nodes alone could be a graph in the middle of being redrawn. The text 'remembers
  // nothing' shows that the empty state was really read back.
  ASSERT_TRUE(browser.wait_for(
      "!document.querySelector('#memory-graph svg.graph g.node') && "
      "document.getElementById('memory-graph').textContent.indexOf('remembers nothing') >= 0",
      20))
      << text_of(browser, "memory-result");
  browser.script(
      "document.querySelector('#memory-snapshots [data-snapshot$=\"__before.db\"] "
      "button').click();");
  // The nodes were gone a moment ago, so seeing one again means that the graph was restored. The
  // message is checked at its start, as the snapshot's name follows it.
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#memory-graph svg.graph g.node') && "
                       "document.getElementById('memory-result').textContent.indexOf("
                       "'Rolled back to') === 0",
                       20))
      << text_of(browser, "memory-result");

  browser.type(browser.element("#kv-key"), "launch_day");
  // The value is typed as JSON, and it has to be stored as an object with a field, not as the text
  // that was typed.
  browser.type(browser.element("#kv-value"), "{\"day\": \"Friday\"}");
  browser.click(browser.element("#kv-form button"));
  const auto& kv = kernel_->memory()->kv();
  EXPECT_TRUE(eventually([&] {
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the key has a value. Both are checked before the value itself is compared.
    auto got = kv.kv_get(memory::shared_memory_agent_id(), "launch_day");
    return got && *got && **got == nlohmann::json{{"day", "Friday"}};
  })) << text_of(browser, "kv-result");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#memory-kv [data-key=\"launch_day\"]')", 20))
      << text_of(browser, "memory-kv");
  browser.script(
      "document.querySelector('#memory-kv [data-key=\"launch_day\"] button.danger').click();");
  EXPECT_TRUE(eventually([&] {
    auto got = kv.kv_get(memory::shared_memory_agent_id(), "launch_day");
    // Deleted means a read that worked and found nothing. A read that failed does not count, so an
    // error in the store cannot pass for a deletion.
    return got && !*got;
  })) << text_of(browser, "kv-result");
  keep_screenshot(browser);
}

// The agent editor: scribe's session and deliveries shown, a tool kept from it and an identity
// file written, each checked over the API; its quotas showing the tokens of a chat message; and
// its session started over.
TEST_F(DashboardInBrowserTest, TheAgentEditorSetsToolsAndFilesAndTheChatResetsItsSession) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  // The edit button is found by its caption, because the first button in the row opens the chat.
  browser.script(
      "Array.from(document.querySelectorAll('#agents-list tr[data-agent=\"scribe\"] button'))"
      ".filter(function (b) { return b.textContent === 'Edit'; })[0].click();");
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('agent-edit-tools').textContent.indexOf('the model is offered') >= "
      "0 && document.querySelector('#agent-files [data-file] button')",
      20))
      << text_of(browser, "agent-edit-tools") << " | " << text_of(browser, "agent-files");
  // Nothing has been asked of scribe yet, so its session has to end in ' idle' and its deliveries
  // have to say that there are none.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#agent-overview [data-fact=\"Session\"]') && "
      "/ idle$/.test(document.querySelector('#agent-overview [data-fact=\"Session\"]')"
      ".textContent) && document.getElementById('agent-overview').textContent.indexOf("
      "'Nothing delivered to a channel yet.') >= 0",
      20))
      << text_of(browser, "agent-overview");
  // A tool profile fills the allow list; it is emptied again before saving.
  ASSERT_TRUE(
      browser.wait_for("document.querySelectorAll('#agent-profile option').length > 1", 20));
  // The second option is picked by its position, so the test needs no profile's name; the wait
  // above made sure that there are at least two.
  browser.script(
      "var p = document.getElementById('agent-profile'); p.selectedIndex = 1;"
      "p.dispatchEvent(new Event('change'));");
  EXPECT_TRUE(browser.wait_for("document.getElementById('agent-allow').value.length > 0", 10));
  // The list is emptied by script before the form is sent, so the profile tried above does not
  // become part of what is saved.
  browser.script("document.getElementById('agent-allow').value = '';");
  // The names are typed with a comma and a space between them, and have to be stored as two
  // entries without the space.
  browser.type(browser.element("#agent-block"), "shell_exec, web_fetch");
  browser.click(browser.element("#agent-tools-form button"));
  EXPECT_TRUE(eventually([&] {
    return entry(agent_).manifest.tool_blocklist ==
           std::vector<std::string>{"shell_exec", "web_fetch"};
  })) << text_of(browser, "agent-tools-result");
  // The file's name is taken from the first one listed, so the test does not depend on which
  // identity files an agent has.
  const std::string file = browser
                               .script(
                                   "return document.querySelector('#agent-files [data-file]')"
                                   ".getAttribute('data-file');")
                               .get<std::string>();
  browser.script("document.querySelector('#agent-files [data-file] button').click();");
  // The form has to report this very file as loaded before its content is replaced. Otherwise the
  // loading could finish later and overwrite the new text.
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('agent-file-form').getAttribute('data-loaded') === '" + file + "'",
      10));
  browser.script(
      "document.getElementById('agent-file-content').value = 'Speaks in short sentences.';"
      "document.querySelector('#agent-file-form button').click();");
  EXPECT_TRUE(eventually([&] {
    return api_get("/api/agents/" + agent_ + "/files/" + file)["content"] ==
           "Speaks in short sentences.";
  })) << text_of(browser, "agent-file-result");

  // The reply carries token counts of its own, 12 and 6, so that the quota card below has a usage
  // above zero to show.
  provider_.enqueue(ScriptedReply::of_text("Hello back.", test_support::ScriptedUsage{12, 6}));
  browser.script(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button').click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30))
      << text_of(browser, "chat-state");
  browser.type(browser.element("#chat-input"), "Hello\n");
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('Hello back.') >= 0", 30))
      << text_of(browser, "chat-log");
  // The reply's text is streamed before the turn's rows are committed: the session holds the
  // turn a moment later.
  ASSERT_TRUE(eventually(
      [&] { return !api_get("/api/agents/" + agent_ + "/session")["messages"].empty(); }));
  // The traces page shows scribe's quotas with the tokens its chat used this hour.
  open_page(browser, "traces");
  // The card shows the agent chosen in its select, so scribe is picked by its id and the change
  // announced by hand.
  browser.script("var q = document.getElementById('quota-agent'); q.value = '" + agent_ +
                 "'; q.dispatchEvent(new Event('change'));");
  // The pattern's first digit runs from 1 to 9, so '0 tokens this hour' does not pass: the chat's
  // usage must have been counted. The exact number is left open.
  EXPECT_TRUE(browser.wait_for(
      "(function () { var n = document.querySelector('#quota-tree li[data-agent=\"scribe\"]');"
      " return n && /^ [1-9][0-9]* tokens this hour/.test(n.querySelector('.muted').textContent); "
      "})()",
      20))
      << text_of(browser, "quota-tree");

  open_page(browser, "chat");
  // The chat has to be ready again after coming back to its page, as the reset works on the agent
  // it has open.
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30));
  browser.script("document.getElementById('chat-reset-session').click();");
  // Above, the session was seen to hold messages, so finding it empty now is the work of the
  // reset.
  EXPECT_TRUE(eventually([&] {
    return api_get("/api/agents/" + agent_ + "/session")["messages"].empty();
  })) << text_of(browser, "chat-state");
  // The reply must have left the page too. The state's text is waited for as well, since a log
  // that is just being cleared would also lack the reply.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('Hello back.') < 0 && "
      "document.getElementById('chat-state').textContent.indexOf('no messages') >= 0",
      20))
      << text_of(browser, "chat-state") << " | " << text_of(browser, "chat-log");

  keep_screenshot(browser);
}

// The local voice: a voice model of one's own added from its file, chosen (config.toml names it)
// and deleted.
TEST_F(DashboardInBrowserTest, AVoiceOfOnesOwnIsAddedChosenAndDeleted) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  // Binary mode keeps the bytes as they are written. The stream is a temporary, so the file is
  // closed at the end of the statement, before its path is given to the page.
  std::ofstream(profile.path() / "calm.onnx", std::ios::binary)
      << std::string("\x08\x07") + "onnx-graph-of-a-calm-voice";
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);

  open_page(browser, "settings");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#settings-voice [data-voice-fact]')", 20))
      << text_of(browser, "settings-voice");
  // The form has only the file to go by: the voice is listed as calm, which is the file's name
  // without .onnx.
  browser.type(browser.element("#voice-model"), (profile.path() / "calm.onnx").string());
  browser.click(browser.element("#voice-form button"));
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#settings-voice [data-voice=\"calm\"]')", 20))
      << text_of(browser, "voice-result");
  // The first button of the voice's row chooses it, and the one marked danger, used further down,
  // deletes it.
  browser.script("document.querySelector('#settings-voice [data-voice=\"calm\"] button').click();");
  EXPECT_TRUE(eventually([&] {
    return home_file("config.toml").find("custom_piper_voice = \"calm\"") != std::string::npos;
  })) << text_of(browser, "voice-result")
      << home_file("config.toml");
  // The page has to name the chosen voice too, which shows that it read its facts again after the
  // choice was saved.
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#settings-voice [data-voice-fact=\"Chosen voice\"]').textContent"
      ".indexOf('calm') >= 0",
      20))
      << text_of(browser, "settings-voice");
  browser.script(
      "document.querySelector('#settings-voice [data-voice=\"calm\"] button.danger').click();");
  // The deletion is finished when the message names the voice and its row is gone, so a message
  // over a list not yet refreshed is not enough.
  EXPECT_TRUE(
      browser.wait_for("document.getElementById('voice-result').textContent === 'Deleted calm.' && "
                       "!document.querySelector('#settings-voice [data-voice=\"calm\"]')",
                       20))
      << text_of(browser, "voice-result");
  keep_screenshot(browser);
}

// The cards that read what the daemon holds now: its snapshot and the agents' processes in the
// status detail, the catalogue's short names and what needs which secret in settings, every
// agent's memory counts, its recorded runs, a snapshot's graph, a scope forgotten and a failure
// search, the memory per hour, the latest turns, the switching's figures and the compression
// profiles in usage; and a skill draft kept from the skills page.
TEST_F(DashboardInBrowserTest, TheDaemonNowCardsFillAndASkillDraftIsKept) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));

  // The details element is opened through its property, and the test then waits for the snapshot
  // inside it to be filled.
  browser.script("var d = document.getElementById('status-more'); d.open = true;");
  // Labels and values run together in textContent, hence 'Approvals waiting0'. The number of
  // running agents is left open, but the total after 'of' must start with a digit from 1 to 9.
  EXPECT_TRUE(browser.wait_for(
      "/Agents running[0-9]+ of "
      "[1-9]/.test(document.getElementById('status-snapshot').textContent) && "
      "document.getElementById('status-snapshot').textContent.indexOf('Approvals waiting0') >= 0",
      20))
      << text_of(browser, "status-snapshot");
  // Whether an agent has a process at this moment is not settled by the test, so a table and the
  // muted note are equally good. Only an empty card fails.
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#status-host table, #status-host p.muted')", 20))
      << text_of(browser, "status-host");

  open_page(browser, "settings");
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#settings-aliases table, #settings-aliases p.muted')", 20))
      << text_of(browser, "settings-aliases");
  const auto aliases = api_get("/api/models/aliases")["aliases"];
  // The list of short names may be empty, in which case there is nothing to compare. Otherwise the
  // first one from the API must be found in the page's card.
  if (!aliases.empty()) {
    EXPECT_NE(text_of(browser, "settings-aliases").find(aliases[0]["alias"].get<std::string>()),
              std::string::npos);
  }
  // One need can be met by either of two variables, and the card has to name both with 'or'
  // between them.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('settings-secret-needs').textContent.indexOf('GITHUB_TOKEN or "
      "GH_TOKEN') >= 0",
      20))
      << text_of(browser, "settings-secret-needs");

  open_page(browser, "memory");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#memory-kv p, #memory-kv table')", 20));
  browser.type(browser.element("#memory-fact"), "The review is on Monday");
  browser.click(browser.element("#memory-remember-form button[type=submit]"));
  // The fact has to be stored before going on: the fleet's counts, the snapshot and the forgetting
  // below all work on it.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#memory-graph svg.graph g.node')", 20))
      << text_of(browser, "memory-result");
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#memory-trajectories p, #memory-trajectories table')", 20))
      << text_of(browser, "memory-trajectories");
  // The counts are read again when the page is opened again.
  open_page(browser, "usage");
  open_page(browser, "memory");
  // Only scribe was given a fact, so one agent is counted as having a memory. The number of nodes
  // must be above zero, and the chart must be drawn along with the sentence.
  EXPECT_TRUE(browser.wait_for(
      "/1 of [0-9]+ agents have a memory; [1-9][0-9]* nodes in all/.test(document.getElementById("
      "'memory-fleet').textContent) && document.querySelector('#memory-fleet svg')",
      20))
      << text_of(browser, "memory-fleet");
  // A snapshot's graph is drawn in place of the live one; a scope's facts are forgotten.
  browser.script(std::string(kAnswerDialogs) +
                 "document.getElementById('snapshot-form')"
                 ".querySelector('button[type=submit]').click();");
  // This snapshot is made without a label and is the only one in the home, so its row is matched
  // by the attribute alone.
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#memory-snapshots [data-snapshot] button.snapshot-view')", 20))
      << text_of(browser, "memory-result") << " | " << text_of(browser, "memory-snapshots");
  browser.script(
      "document.querySelector('#memory-snapshots [data-snapshot] button.snapshot-view').click();");
  // The text ' in the snapshot ' must stand after something else, the counts, so its position has
  // to be above 0. The nodes drawn with it are the snapshot's.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('memory-counts').textContent.indexOf(' in the snapshot ') > 0 && "
      "document.querySelector('#memory-graph svg.graph g.node')",
      20))
      << text_of(browser, "memory-counts") << " | " << text_of(browser, "memory-graph");
  // The form is sent untouched, and the scope it starts with is agent_private, as the message
  // below names it.
  browser.script("document.querySelector('#memory-scope-form button').click();");
  EXPECT_TRUE(
      browser.wait_for("/^Forgot [0-9]+ fact\\(s\\) of agent_private\\.$/.test("
                       "document.getElementById('memory-result').textContent)",
                       20))
      << text_of(browser, "memory-result");
  browser.type(browser.element("#memory-failure-query"), "timeout");
  browser.click(browser.element("#memory-failure-form button"));
  // No failure has been recorded in this home, so the search has to end in a plain sentence that
  // repeats the query, not in an empty card.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('memory-failure-found').textContent === 'No failure matches "
      "\"timeout\".'",
      20))
      << text_of(browser, "memory-failure-found");

  open_page(browser, "usage");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('usage-memory-hourly').textContent.indexOf('memory') >= 0", 20))
      << text_of(browser, "usage-memory-hourly");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('usage-profiles').textContent.indexOf('No project has a profile "
      "yet') === 0",
      20))
      << text_of(browser, "usage-profiles");
  // Both outcomes are accepted, the sentence that no turn took memory and a table of turns,
  // because the figures depend on what the process did meanwhile.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('usage-memory-recent').textContent.indexOf('No turn took memory') "
      "=== 0 || document.querySelector('#usage-memory-recent table')",
      20))
      << text_of(browser, "usage-memory-recent");
  // The replay figures sit in a details element, which is opened by script before they are waited
  // for.
  browser.script("document.getElementById('usage-replay-more').open = true;");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('usage-adaptive-replay').textContent.indexOf('shadow mismatch "
      "rate') >= 0",
      20))
      << text_of(browser, "usage-adaptive-replay");

  open_page(browser, "skills");
  browser.type(browser.element("#draft-intent"), "Summarise the weekly report");
  browser.type(browser.element("#draft-episode"), "Read the report, wrote five lines.");
  browser.type(browser.element("#draft-tags"), "reports, weekly");
  browser.click(browser.element("#skill-draft-form button"));
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('skill-draft-result').textContent.indexOf('Draft kept in ') === 0",
      20))
      << text_of(browser, "skill-draft-result");
  const std::string result = text_of(browser, "skill-draft-result");
  // 'Draft kept in ' is 14 characters long and one character closes the sentence, so 15 are taken
  // off the length. A result of 50 characters gives a path of 35, starting at index 14.
  const std::string path = result.substr(14, result.size() - 15);
  std::ifstream in(path);
  const std::string draft((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If the path was cut out wrongly the file does not open, the draft is empty and this check
  // fails, with the path printed to show why.
  EXPECT_NE(draft.find("Summarise the weekly report"), std::string::npos) << path;
  // Going up three times from the file must lead to the home, so the draft lies two directories
  // below it: home, directory, directory, file.
  EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path().parent_path(), home_.path())
      << path;
  keep_screenshot(browser);
}

// The chat opens a session by its label, and a file it sent opens from the message, fetched
// with the page's key.
TEST_F(DashboardInBrowserTest, TheChatOpensASessionByLabelAndASentFileFromItsMessage) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  browser.script(kAnswerDialogs);  // the label asked for is "planning"
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  // The id is taken from the API's list by the agent's name, and the requests below are addressed
  // with it.
  std::string scribe;
  for (const auto& agent : agents()) {
    if (agent["name"] == "scribe") scribe = agent["id"].get<std::string>();
  }
  ASSERT_FALSE(scribe.empty());
  // A session labelled "planning", then another one that becomes the agent's session.
  auto made =
      call("POST", "/api/agents/" + scribe + "/sessions",
           nlohmann::json{{"label", "planning"}}.dump(), {auth, "Content-Type: application/json"});
  ASSERT_EQ(made.status, 200) << made.body;
  // If the reply had no session_id the value would be an empty string, and the comparison with the
  // active session further down would not hold for a real one.
  const std::string planning = nlohmann::json::parse(made.body).value("session_id", std::string());
  // The second session is made after the labelled one and without a label. As it becomes the
  // active one, opening 'planning' has to change something.
  auto other = call("POST", "/api/agents/" + scribe + "/sessions", "{}",
                    {auth, "Content-Type: application/json"});
  ASSERT_EQ(other.status, 200) << other.body;

  std::ofstream(profile.path() / "agenda.txt") << "budget first\n";
  provider_.enqueue(ScriptedReply::of_text("Noted."));
  browser.script(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button').click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30))
      << text_of(browser, "chat-state");
  browser.script("document.getElementById('chat-find-session').click();");
  // The whole sentence is compared, curly quotation marks included. The count of 0 fits the
  // labelled session, which was made over the API and has had no turn.
  ASSERT_TRUE(
      browser.wait_for("document.getElementById('chat-state').textContent === 'Opened the session "
                       "\u201cplanning\u201d "
                       "(0 messages).'",
                       20))
      << text_of(browser, "chat-state") << " | " << text_of(browser, "chat-log");
  // The first session marked active decides the look. Opening by label must have moved the mark in
  // the daemon and not only changed what the page shows.
  EXPECT_TRUE(eventually([&] {
    const auto listed = api_get("/api/agents/" + scribe + "/sessions");
    for (const auto& s : listed["sessions"]) {
      if (s.value("active", false)) return s.value("session_id", std::string()) == planning;
    }
    return false;
  }));

  browser.type(browser.element("#chat-file"), (profile.path() / "agenda.txt").string());
  // The data-upload attribute is waited for, and not just the file's name, since the message
  // refers to the file by it.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#chat-attachments [data-upload]')", 30))
      << text_of(browser, "chat-log");
  browser.type(browser.element("#chat-input"), "Here is the agenda.\n");
  // The reply ends the turn, and the message in the log has to keep its attachment as an element
  // that can be clicked.
  ASSERT_TRUE(
      browser.wait_for("document.getElementById('chat-log').textContent.indexOf('Noted.') >= 0 && "
                       "document.querySelector('#chat-log .attachments [data-upload]')",
                       40))
      << text_of(browser, "chat-log");
  // The download is watched, not saved: its reply says what the route gave.
  browser.script(
      "var real = window.VelmirosApi.download; window.fetchedUpload = null;"
      "window.VelmirosApi.download = function (path, name) { return real(path, name).then("
      "function (r) { window.fetchedUpload = { ok: r.ok, size: r.data && r.data.size, path: path,"
      " name: name }; return r; }); };"
      "document.querySelector('#chat-log .attachments [data-upload]').click();");
  // The variable was set to null before the click and is filled only when the download has been
  // answered, so the wait ends with a reply in hand, good or bad.
  ASSERT_TRUE(browser.wait_for("window.fetchedUpload", 20));
  const auto fetched = browser.script("return window.fetchedUpload;");
  EXPECT_EQ(fetched["ok"], true) << fetched.dump();
  // 13 is the size of the file sent: 'budget first' has 12 characters and the line break is the
  // thirteenth.
  EXPECT_EQ(fetched["size"], 13) << fetched.dump();
  EXPECT_EQ(fetched["name"], "agenda.txt") << fetched.dump();

  // A label no session has is the route's own refusal.
  browser.script(
      "window.prompt = function () { return 'nothing-like-it'; };"
      "document.getElementById('chat-find-session').click();");
  // The scripted prompt was replaced just before, so the page now asks for a label that neither
  // session has. The refusal must appear in the log in the route's words, with the label repeated
  // in it.
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf(\"No session with label "
      "'nothing-like-it' for this agent.\") >= 0",
      20))
      << text_of(browser, "chat-log");
  keep_screenshot(browser);
}

}  // namespace
}  // namespace velmiros::api
