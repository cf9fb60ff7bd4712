// The mode words, the "mode" member of a tool's input, and the configured default mode.
#include "velmiros/runtime/browser/browser_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::browser {
namespace {

using nlohmann::json;

TEST(BrowserMode, WordsParseWithBlanksAndCaseIgnored) {
  struct Case {
    std::string word;
    std::optional<BrowserMode> mode;
  };
  const Case cases[] = {
      {" HeadLess ", BrowserMode::Headless}, {"", BrowserMode::Headless},
      {"  ", BrowserMode::Headless},         {"GUI", BrowserMode::Headed},
      {"headful", BrowserMode::Headed},      {"Windowed", BrowserMode::Headed},
      {"User_Chrome", BrowserMode::Attach},  {"existing", BrowserMode::Attach},
      {"connect", BrowserMode::Attach},      {"tab", std::nullopt},
      {"head less", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_browser_mode(c.word), c.mode) << c.word;
}

TEST(BrowserMode, ToolInputModeIsOptionalAndAnUnknownWordIsRefusedQuoted) {
  struct Case {
    json input;
    std::optional<BrowserMode> mode;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), std::nullopt, ""},
      {{{"mode", "  "}}, std::nullopt, ""},
      {{{"mode", 3}}, std::nullopt, ""},
      {json::array(), std::nullopt, ""},
      {{{"mode", " Visible "}}, BrowserMode::Headed, ""},
      {{{"mode", "tab"}},
       std::nullopt,
       R"(Invalid browser mode: "tab". Use one of "headless", "headed", "attach".)"},
      {{{"mode", " a\"b\\\n"}},
       std::nullopt,
       R"(Invalid browser mode: " a\"b\\\n". Use one of "headless", "headed", "attach".)"},
  };
  for (const auto& c : cases) {
    auto outcome = browser_mode_arg(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.input.dump();
      EXPECT_EQ(*outcome, c.mode) << c.input.dump();
    } else {
      ASSERT_FALSE(outcome) << c.input.dump();
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
}

TEST(BrowserMode, DefaultModeFallsBackToTheHeadlessSwitchOnlyForAnUnknownWord) {
  struct Case {
    std::string default_mode;
    bool headless;
    BrowserMode mode;
  };
  const Case cases[] = {
      {"headed", true, BrowserMode::Headed},  {"tab", false, BrowserMode::Headed},
      {"tab", true, BrowserMode::Headless},   {"", false, BrowserMode::Headless},
      {"attach", false, BrowserMode::Attach},
  };
  for (const auto& c : cases) {
    types::BrowserConfig config;
    config.default_mode = c.default_mode;
    config.headless = c.headless;
    EXPECT_EQ(default_browser_mode(config), c.mode) << c.default_mode << " " << c.headless;
  }
}

}  // namespace
}  // namespace velmiros::runtime::browser
