// Canvas HTML: the refusals with their exact texts, and the allow-list pass as a table of
// fragments and what is left of them.
#include "velmiros/runtime/tools/media/canvas_html.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::tools {
namespace {

TEST(CanvasHtml, RefusalsComeInTheirOrderWithTheirTexts) {
  struct Case {
    std::string html;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "Empty HTML content"},
      {"   ", ""},
      {"<SCRIPT>x</SCRIPT>", "Forbidden HTML tag detected: <script"},
      {"text </script>", "Forbidden HTML tag detected: </script"},
      {"<embed-chart></embed-chart>", "Forbidden HTML tag detected: <embed"},
      {"<iframe onclick=1>", "Forbidden HTML tag detected: <iframe"},
      {"<p>one = 1</p>",
       "Forbidden event handler attribute detected (on* attributes are not "
       "allowed)"},
      {"<div data-onclick=x>",
       "Forbidden event handler attribute detected (on* attributes are "
       "not allowed)"},
      {"<button type=submit>on=</button>", ""},
      {"see javascript:alert(1)", "Forbidden URL scheme detected: javascript:"},
      {"data:text/html,hi", "Forbidden URL scheme detected: data:text/html"},
      {"javascript :x", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_canvas_html(c.html, kMaxCanvasHtmlBytes);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.html << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.html;
      EXPECT_EQ(checked.error().text(), c.error) << c.html;
      // Only empty content is wrong input; everything else is content the canvas forbids.
      EXPECT_EQ(checked.error().kind,
                c.html.empty() ? ToolErrorKind::InvalidInput : ToolErrorKind::Refused)
          << c.html;
    }
  }
  EXPECT_TRUE(check_canvas_html(std::string(kMaxCanvasHtmlBytes, 'a'), kMaxCanvasHtmlBytes));
  EXPECT_EQ(
      check_canvas_html(std::string(kMaxCanvasHtmlBytes + 1, 'a'), kMaxCanvasHtmlBytes).error(),
      ToolError::of(ToolErrorKind::TooLarge, "HTML too large: 524289 bytes (max 524288)"));
}

TEST(CanvasHtml, OnlyAllowedMarkupIsLeft) {
  struct Case {
    std::string html;
    std::string kept;
  } cases[] = {
      {"<h1 class=\"t\">Sales</h1><p>Up <b>5%</b></p>",
       "<h1 class=\"t\">Sales</h1><p>Up <b>5%</b></p>"},
      {"<table><tr><td colspan=2>a</td></tr></table>",
       "<table><tr><td colspan=\"2\">a</td></tr></table>"},
      {"<style>body{background:url(x)}</style><p>x</p>", "<p>x</p>"},
      {"<form action=\"https://evil\"><input name=p></form>ok", "ok"},
      {"<a href=\"jav&#x61;script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"https://example.org/a?b=1\" target=_blank>x</a>",
       "<a href=\"https://example.org/a?b=1\">x</a>"},
      {"<img src=\"data:image/svg+xml;base64,AAAA\" alt=a>", "<img alt=\"a\">"},
      {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
      {"<svg viewBox=\"0 0 10 10\"><rect x=1 y=2 width=3 height=4 fill=red /></svg>",
       "<svg viewbox=\"0 0 10 10\"><rect x=\"1\" y=\"2\" width=\"3\" height=\"4\" fill=\"red\" "
       "/></svg>"},
      {"<div style=\"width:10px;background:url(https://track)\">x</div>", "<div>x</div>"},
      {"<!-- note --><p title='a\"b'>x</p>", "<p title=\"a&quot;b\">x</p>"},
      {"<p title=\"Q&amp;A &#60;1&#x3e;\">x</p>", "<p title=\"Q&amp;A &lt;1&gt;\">x</p>"},
      {"<svg><foreignObject><math>x</math></foreignObject></svg>", "<svg>x</svg>"},
      {"1 < 2 and 3 > 2 &amp; done", "1 &lt; 2 and 3 &gt; 2 &amp; done"},
      {"<p>a<noscript><p>hidden</p></noscript>b</p>", "<p>ab</p>"},
      {"<p unterminated=\"x>", "&lt;p unterminated=\"x&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_canvas_html(c.html), c.kept) << c.html;
}

}  // namespace
}  // namespace velmiros::runtime::tools
