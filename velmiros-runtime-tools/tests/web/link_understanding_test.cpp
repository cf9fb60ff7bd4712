// Link understanding: distinct public URLs without trailing punctuation, and the block listing
// them with the fetch hint.
#include "velmiros/runtime/web/link_understanding.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::web {
namespace {

using Links = std::vector<std::string>;

// Runs the link extractor over message texts and checks which URLs come back, in what order and
// how many, then checks the text block built from such a list. The extractor's result has the same
// form as the block's input, so the two are tested separately with plain string lists.
TEST(LinkUnderstanding, ExtractsDistinctPublicUrlsWithoutTrailingPunctuation) {
  struct Case {
    std::string text;
    std::size_t max_links;
    Links links;
  };
  const Case cases[] = {
      {"no links here, HTTPS://CAPS.example too", 3, {}},
      {"see https://a.example/x, https://a.example/x and https://a.example/x.",
       3,
       {"https://a.example/x"}},
      {"end https://a.example/p.,;:!?-) (http://b.example/q) <https://c.example> "
       "\"https://d.example/r\" [https://e.example/s]",
       10,
       {"https://a.example/p", "http://b.example/q", "https://c.example", "https://d.example/r",
        "https://e.example/s"}},
      {"http://x is too short, http://xy is not", 3, {"http://xy"}},
      {"https://1.example https://2.example https://3.example https://4.example",
       3,
       {"https://1.example", "https://2.example", "https://3.example"}},
      {"http://localhost/a http://10.0.0.1/ https://p1.example https://p2.example "
       "https://p3.example",
       3,
       {"https://p1.example", "https://p2.example", "https://p3.example"}},
      {"http://127.0.0.1:8080/x http://LOCALHOST/ http://[::1]:9/ http://169.254.169.254/m "
       "http://172.16.0.1/ http://172.31.255.255/ http://172.016.0.1/ http://a.local/ "
       "http://b.internal/",
       10,
       {}},
      {"http://172.32.0.1/ http://172.15.0.1/ http://172.256.0.1/",
       10,
       {"http://172.32.0.1/", "http://172.15.0.1/", "http://172.256.0.1/"}},
      {"http://localhost?q=1", 3, {"http://localhost?q=1"}},
      {"https://a.example https://b.example", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_link_context(c.text, c.max_links), c.links) << c.text;
  }
}

TEST(LinkUnderstanding, BlockListsTheUrlsWithTheFetchHint) {
  // An empty list gives an empty text without heading or hint, so a message without links gains
  // nothing.
  EXPECT_EQ(link_context_block({}), "");
  EXPECT_EQ(link_context_block({"https://a.example", "https://b.example"}),
            "\n\n[Link Context - URLs detected in message]\n- https://a.example\n- "
            "https://b.example\nUse web_fetch to retrieve content from these URLs if relevant to "
            "the user's request.\n");
}

}  // namespace
}  // namespace velmiros::runtime::web
