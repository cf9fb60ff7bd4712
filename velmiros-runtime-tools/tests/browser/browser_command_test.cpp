// The command executor over FakeDevTools' page (attach mode), whose evaluations answer what
// the test's page function gives for each expression: the failure texts built from the
// scripts' answers, the wait's probe count and budget, the scroll offsets, and the model's
// script wrapped as a value expression.
#include "velmiros/runtime/browser/browser_command.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/test_support/fake_devtools.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::browser {
namespace {

using nlohmann::json;
using test_support::FakeDevTools;
using test_support::TestDir;

// What the page answers an expression: a value, or the text of an exception thrown in it.
struct PageAnswer {
  // Sent as result.result.value of the reply, and ignored when thrown is set. Scripts that return
  // JSON are played by a string holding JSON text, not by a JSON object.
  json value;
  std::optional<std::string> thrown;
};
using Page = std::function<PageAnswer(const std::string& expression)>;

// Member order matters here. The handler inside devtools_ uses mutex_, page_ and expressions_, so
// these are declared before it and destroyed after it. manager_ comes last, so it goes away while
// the fake browser and the directory still exist.
class BrowserCommandTest : public ::testing::Test {
 protected:
  BrowserCommandTest()
      : devtools_([this](const json& frame) -> std::optional<json> {
          // Other protocol methods are acknowledged with an empty result and are not recorded, so
          // expressions_ holds evaluated scripts only.
          if (frame.value("method", "") != "Runtime.evaluate") {
            return json{{"result", json::object()}};
          }
          const std::string expression = frame["params"].value("expression", "");
          PageAnswer answer;
          {
            // The page function runs with mutex_ held, so it may change its own captured state
            // without a lock, but it must not call set_page() or expressions(), which take the
            // same non-recursive mutex.
            std::lock_guard lock(mutex_);
            expressions_.push_back(expression);
            answer = page_(expression);
          }
          if (answer.thrown) {
            return json{{"result", {{"exceptionDetails", {{"text", *answer.thrown}}}}}};
          }
          return json{{"result", {{"result", {{"value", answer.value}}}}}};
        }) {
    types::BrowserConfig config;
    config.attach_port = static_cast<std::uint16_t>(devtools_.port());
    config.default_mode = "attach";
    LaunchSettings settings;
    settings.env = empty_env();
    // Built in the constructor body because the configuration needs the port of the running fake.
    manager_ = std::make_unique<BrowserManager>(config, dir_.path(), settings);
  }

  void set_page(Page page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
  }
  // Returns a copy, so a test can search the list while the handler goes on appending to it.
  std::vector<std::string> expressions() {
    std::lock_guard lock(mutex_);
    return expressions_;
  }
  // Fails the test only when the call yields no response at all; a command that failed still
  // arrives as a response with success false, which the tests inspect. After such a failure a
  // default response is returned so that the test can go on. Every call uses the session
  // "agent-a".
  BrowserResponse call(BrowserCommand command) {
    auto response = manager_->browser_session_call("agent-a", std::move(command), std::nullopt);
    EXPECT_TRUE(response) << response.error().text();
    return response.value_or(BrowserResponse{});
  }

  std::mutex mutex_;
  Page page_ = [](const std::string&) { return PageAnswer{json(nullptr), std::nullopt}; };
  std::vector<std::string> expressions_;
  TestDir dir_;
  FakeDevTools devtools_;
  std::unique_ptr<BrowserManager> manager_;
};

std::size_t count_starting(const std::vector<std::string>& all, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.starts_with(prefix); }));
}

// The null answer to each probe means the element is not there, so every case runs until its
// budget is spent. The expected counts match one probe per whole 200 ms, with at least one: 0 and
// 399 give 1, 1000 gives 5.
TEST_F(BrowserCommandTest, WaitProbesWithinItsCappedBudgetAndNamesItWhenItTimesOut) {
  set_page([](const std::string& expression) {
    // This is the query for the page's state, told apart from the probes by its opening text. Its
    // answer must turn up unchanged after "Page state: " in the error.
    if (expression.starts_with("JSON.stringify({url:")) {
      return PageAnswer{json(R"({"readyState":"complete"})"), std::nullopt};
    }
    return PageAnswer{json(nullptr), std::nullopt};
  });
  struct Case {
    std::uint64_t timeout_ms;
    std::size_t probes;
    std::string budget;
  };
  for (const Case& c : {Case{0, 1, "0ms"}, Case{399, 1, "399ms"}, Case{1000, 5, "1000ms"}}) {
    // The recorded list grows over all cases, so each one is measured as a difference. The prefix
    // picks out the probes and leaves out the page state query.
    const auto before = count_starting(expressions(), "(() => { const el");
    auto response = call(WaitCommand{"#late \"x\"", c.timeout_ms});
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.error,
              "Timed out waiting for selector: #late \"x\" (" + c.budget +
                  ")\nPage state: {\"readyState\":\"complete\"}\nTip: use browser_snapshot to "
                  "see available elements, or try a different selector strategy (name, label, "
                  "data-testid).")
        << c.timeout_ms;
    EXPECT_EQ(count_starting(expressions(), "(() => { const el") - before, c.probes)
        << c.timeout_ms;
  }
  // The selector reached the page as a JSON string literal.
  EXPECT_NE(expressions().back().find(R"("#late \"x\"")"), std::string::npos);
}

TEST_F(BrowserCommandTest, WaitAnswersTheProbesRecordAndDropsProbesThatThrow) {
  int probes = 0;
  // The first two probes throw and the third answers, so success shows that an exception in a
  // probe means "try again" and does not end the wait. Expressions that are not probes are left
  // out of the count.
  set_page([&probes](const std::string& expression) {
    if (!expression.starts_with("(() => { const el")) return PageAnswer{json(nullptr), {}};
    if (++probes < 3) return PageAnswer{json(nullptr), std::string("Uncaught SyntaxError")};
    return PageAnswer{json(R"({"found":true,"tag":"DIV","visible":false})"), std::nullopt};
  });
  auto response = call(WaitCommand{"#late", 5000});
  ASSERT_TRUE(response.success) << response.error.value_or("");
  // The record comes back parsed: a plain string would dump with quotes and escapes around it. An
  // element that is present but not visible still ends the wait.
  EXPECT_EQ(response.data->dump(), R"({"found":true,"tag":"DIV","visible":false})");
}

TEST_F(BrowserCommandTest, ElementFailuresTellTheModelWhatIsOnThePage) {
  struct Case {
    BrowserCommand command;
    std::string answer;
    // The whole text is compared, so line breaks and omitted parts count too. A missing "error"
    // gives way to the command's own general text, such as "Click failed".
    std::string error;
  };
  // An empty hint still adds its line break, while an absent one adds nothing. In the long
  // clickable list the number 1 is dropped before the cut to ten entries: eleven strings remain,
  // so "10" is the last one shown and "11" is lost. A list holding only a number adds no line at
  // all, yet an empty field list still adds its heading. A field without a tag is shown as "?",
  // and its missing attributes as empty strings.
  const std::vector<Case> cases = {
      {ClickCommand{"#go"},
       R"({"success":false,"error":"Element not found: #go","hint":"H","url":"u"})",
       "Element not found: #go\nH\nPage: u (readyState: unknown)"},
      {ClickCommand{"#go"}, R"({"success":false,"hint":""})", "Click failed\n"},
      {ClickTextCommand{"x"},
       R"({"success":false,"error":"No clickable element with text: x","availableClickable":)"
       R"(["a\"b",1,"2","3","4","5","6","7","8","9","10","11"]})",
       "No clickable element with text: x\nAvailable clickable elements: [\"a\\\"b\", \"2\", "
       "\"3\", \"4\", \"5\", \"6\", \"7\", \"8\", \"9\", \"10\"]"},
      {ClickTextCommand{"x"}, R"({"success":false,"availableClickable":[1]})",
       "Click by text failed"},
      {TypeCommand{"q", "t"}, R"({"success":false,"error":"Input not found: q","hint":"Found 3"})",
       "Input not found: q\nFound 3"},
      {FillCommand{"f", "v"},
       R"({"success":false,"error":"Field not found: f","availableFields":[{"tag":"input",)"
       R"("name":"q","id":"","placeholder":"Search"},{"name":"n\"m"}]})",
       "Field not found: f\nFields on page: input[name=\"q\" id=\"\" placeholder=\"Search\"], "
       "?[name=\"n\\\"m\" id=\"\" placeholder=\"\"]"},
      {FillCommand{"f", "v"}, R"({"success":false,"availableFields":[]})",
       "Fill failed\nFields on page: "},
      // Only controls are escaped: a zero-width or no-break space is listed as it is, so that
      // the model can name the field by the text it reads.
      {FillCommand{"f", "v"},
       R"({"success":false,"availableFields":[{"tag":"input","name":"a\tb\u001b\u0085",)"
       R"("id":"x\u00a0y","placeholder":"Sea\u200brch"}]})",
       "Fill failed\nFields on page: input[name=\"a\\tb\\u{1b}\\u{85}\" id=\"x\u00a0y\" "
       "placeholder=\"Sea\u200brch\"]"},
      {ClickTextCommand{"x"}, R"({"success":false,"availableClickable":["Sign\u200bin\u0007"]})",
       "Click by text failed\nAvailable clickable elements: [\"Sign\u200bin\\u{7}\"]"},
  };
  for (const auto& c : cases) {
    // The same answer goes to every expression of the command, so it does not matter how many
    // scripts the command runs.
    set_page([&c](const std::string&) { return PageAnswer{json(c.answer), std::nullopt}; });
    auto response = call(c.command);
    EXPECT_FALSE(response.success) << c.answer;
    EXPECT_EQ(response.error.value_or(""), c.error) << c.answer;
  }
}

TEST_F(BrowserCommandTest, TypeAndFillAnswerTheScriptsAnswerAndAThrownScriptIsTheCdpError) {
  // An answer that does not parse as JSON is no failure for typing: the text itself becomes the
  // data.
  set_page([](const std::string&) { return PageAnswer{json("not json"), std::nullopt}; });
  auto typed = call(TypeCommand{"q", "t"});
  ASSERT_TRUE(typed.success);
  EXPECT_EQ(*typed.data, "not json");

  // The exception text is wrapped twice, first as "JS error: ..." and then in the command's own
  // opening and advice.
  set_page([](const std::string&) {
    return PageAnswer{json(nullptr), std::string("Uncaught SyntaxError: bad selector")};
  });
  EXPECT_EQ(call(FillCommand{"a\"b", "v"}).error,
            "Fill failed (CDP error): JS error: Uncaught SyntaxError: bad selector. Try "
            "browser_snapshot to see available fields.");
  // The return stands inside braces, so by the WrapJsExpression table below this script is sent
  // without a function around it. The note about value expressions is expected here, but not for
  // the plain "boom" further down. The bytes \xe2\x80\x94 are a dash in UTF-8.
  EXPECT_EQ(
      call(RunJsCommand{"if (x) { return 1 }"}).error,
      "JS execution failed: JS error: Uncaught SyntaxError: bad selector. Note: "
      "browser_run_js uses Runtime.evaluate which requires a value expression. Use "
      "(function() { ... })() syntax for multi-statement code with return values \xe2\x80\x94 "
      "top-level `return` is not valid here.");
  set_page([](const std::string&) { return PageAnswer{json(nullptr), std::string("boom")}; });
  EXPECT_EQ(call(RunJsCommand{"x"}).error, "JS execution failed: JS error: boom.");
}

TEST_F(BrowserCommandTest, ScrollTurnsDirectionAndAmountIntoOffsets) {
  set_page([](const std::string&) { return PageAnswer{json(R"({"scrollX":0,"scrollY":5})"), {}}; });
  struct Case {
    std::string direction;
    std::int32_t amount;
    std::string call;
  };
  // "up" and "left" negate the amount, so left with -100 moves by +100. Directions are
  // case-sensitive, and an unknown one scrolls down: "Up" with 300 gives +300, and "sideways" with
  // 9 gives (0, 9).
  for (const Case& c :
       {Case{"up", 300, "window.scrollBy(0, -300)"}, Case{"Up", 300, "window.scrollBy(0, 300)"},
        Case{"left", -100, "window.scrollBy(100, 0)"}, Case{"right", 7, "window.scrollBy(7, 0)"},
        Case{"sideways", 9, "window.scrollBy(0, 9)"}}) {
    auto response = call(ScrollCommand{c.direction, c.amount});
    EXPECT_TRUE(response.success);
    // Only the start is compared because the script continues after the scroll call. It must be
    // the last expression the command evaluates.
    EXPECT_TRUE(expressions().back().starts_with(c.call)) << c.direction << " " << c.amount;
  }
}

TEST(WrapJsExpression, OnlyATopLevelReturnMakesAFunction) {
  struct Case {
    std::string given;
    std::string wrapped;
  };
  // The input is trimmed first, so blanks alone become an empty string. The search goes by text
  // and brace depth: a return inside braces does not count, but one inside a quoted string does.
  // The word must be followed by a space, a semicolon or the end, so "return(1)" stays as it is.
  // Surplus closing braces, as in "}} return;", do not hide a later return.
  const std::vector<Case> cases = {
      {"  return 1 + 1  ", "(function() { return 1 + 1 })()"},
      {"document.title", "document.title"},
      {"(async () => 1)()", "(async () => 1)()"},
      {"if (a) { return 1 }", "if (a) { return 1 }"},
      {"const s = 'return '; s", "(function() { const s = 'return '; s })()"},
      {"x; return", "(function() { x; return })()"},
      {"return(1)", "return(1)"},
      {"\t\n ", ""},
      {"}} return;", "(function() { }} return; })()"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_js_expression(c.given), c.wrapped) << c.given;
}

}  // namespace
}  // namespace velmiros::runtime::browser
