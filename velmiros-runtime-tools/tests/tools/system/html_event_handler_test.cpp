// Event-handler attributes found anywhere in an HTML text.
#include "velmiros/runtime/tools/system/html_event_handler.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::tools {
namespace {

TEST(HtmlEventHandler, FindsOnAttributesAnywhereInTheText) {
  const std::pair<std::string_view, bool> cases[] = {
      {"<img src=x onerror=alert(1)>", true},
      {"<div ONCLICK = \"x\">", true},
      {"<a\tonmouseover\n=1>", true},
      {"text about onions = tasty", true},  // no HTML parse: any place counts
      {"<p>on=</p>", false},                // "on" needs at least one more letter
      {"<p data-onclick=1>", true},         // "-" is no word character
      {"<p dataonclick=1>", false},         // no boundary inside a word
      {"<p _onclick=1>", false},
      {"<p \u00e9onclick=1>", true},   // a non-ASCII character is no word character
      {"<p onclick\u00a0=1>", false},  // a no-break space is no white space
      {"<p onclick>", false},
      {"", false},
  };
  for (const auto& [html, found] : cases) EXPECT_EQ(has_html_event_handler(html), found) << html;
}

}  // namespace
}  // namespace velmiros::runtime::tools
