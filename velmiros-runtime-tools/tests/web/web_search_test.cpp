// Web search against fake loopback providers: the DuckDuckGo page, each provider's parameters,
// bodies and error texts, and the auto chain with its fallback and cache.
#include "velmiros/runtime/web/web_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/runtime/web/web_content.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime::web {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// Runs the search engine against one local server that plays the providers, each under its own
// path prefix. A test sets the answers, builds an engine with a chosen provider and keys,
// searches, and then compares the result text and the requests the server recorded. This first
// helper writes one DuckDuckGo result block, used both for the parser alone and for the fallback
// chain. A new engine brings a new cache, so repeated searches share results only within one
// engine.
std::string ddg_result(const std::string& title, const std::string& target,
                       const std::string& snippet) {
  return R"(<div><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=)" + target +
         R"(&amp;rut=abc">)" + title + R"(</a><a class="result__snippet" href="x">)" + snippet +
         "</a></div>";
}

TEST(DuckDuckGoPage, ReadsResultsInPageOrder) {
  struct Case {
    const char* name;
    std::string page;
    std::size_t max;
    std::vector<DdgResult> results;
  };
  // In the first row the target is cut at the raw separator before it is decoded, so the escaped
  // %26 stays part of the address and %C3%A9 becomes one accented letter. A page without the
  // result marker counts as a single piece. An empty target drops its piece, while a link without
  // the redirect parameter is kept as written, entities included.
  const Case cases[] = {
      {"decoded redirect target and stripped title",
       ddg_result("<b>Rust</b> &amp; Co", "https%3A%2F%2Fa.example%2F%C3%A9%26x", "Snip <b>b</b>"),
       5,
       {{"Rust & Co", "https://a.example/\u00e9&x", "Snip b"}}},
      {"limit",
       ddg_result("A", "u1", "") + ddg_result("B", "u2", "") + ddg_result("C", "u3", ""),
       2,
       {{"A", "u1", ""}, {"B", "u2", ""}}},
      {"zero", ddg_result("A", "u1", ""), 0, {}},
      {"no marker: one piece", R"(<a href="x">T</a>)", 5, {{"T", "x", ""}}},
      {"empty redirect value drops the piece",
       R"(<a class="result__a" href="/l/?uddg=&rut=1">T</a>)",
       5,
       {}},
      {"link without uddg is taken unchanged",
       R"(<a class="result__a" href="/p?a=1&amp;b">T</a>)",
       5,
       {{"T", "/p?a=1&amp;b", ""}}},
      {"snippet ends at the first end tag without a later </a>",
       R"(<a class="result__a" href="u">T</a><div class="result__snippet">one <b>two</b> three</div>)",
       5,
       {{"T", "u", "one two"}}},
      {"entities", R"(<a href="u">&amp;lt; &nbsp;&#8212;</a>)", 5, {{"< \u0020&#8212;", "u", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ddg_results(c.page, c.max), c.results) << c.name;

  // An empty snippet still leaves its line of three blanks, so each entry keeps the same shape.
  EXPECT_EQ(format_ddg_listing("it's", {{"T", "u", ""}, {"T2", "u2", "s"}}),
            "Search results for 'it's':\n\n1. T\n   URL: u\n   \n\n2. T2\n   URL: u2\n   s\n\n");
  // A plus becomes a blank, and an escape cut short at the end stays as it is.
  EXPECT_EQ(url_decode("a+b%2"), "a b%2");
  // Letters that are no hex digits leave the percent sign in place, and decoding goes on behind
  // it: %41 still becomes A.
  EXPECT_EQ(url_decode("%zz%41"), "%zzA");
}

// The statuses that make the fake break its answer off after a 200 or a 503 head.
constexpr int kCutOff = -1;
// Both constants are negative, so neither can be mistaken for a real status.
constexpr int kCutOffError = -2;

// One fake server plays every provider; each test enqueues what each path answers.
struct Providers {
  // Searched in key order, and the first prefix that fits wins. A prefix that begins another one
  // sorts before it and would hide it, so the paths in use must not begin one another.
  std::map<std::string, std::pair<int, std::string>> answers;  // path prefix -> status, body
  // Guards the answers, which a test may replace while the server is running.
  std::mutex mutex;
  // Declared last, so the answers and the mutex exist before the handler can run and are destroyed
  // only after the server.
  FakeHttpServer server{
      [this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
        std::lock_guard lock(mutex);
        for (const auto& [prefix, answer] : answers) {
          if (request.target.starts_with(prefix)) {
            if (answer.first == kCutOff || answer.first == kCutOffError) {
              // A head that announces more than it sends before the connection closes.
              out.send(std::string(answer.first == kCutOff ? "HTTP/1.1 200 OK"
                                                           : "HTTP/1.1 503 Service Unavailable") +
                       "\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{");
              // Returns after the raw send, since a regular answer would complete the body that is
              // meant to break off.
              return;
            }
            out.respond(answer.first, "Content-Type: application/json\r\n", answer.second);
            return;
          }
        }
        // A path without a prepared answer gives 404, so a request the test did not expect shows
        // up as a failure of that provider.
        out.respond(404, "", "");
      }};
  void answer(const std::string& prefix, int status, std::string body) {
    std::lock_guard lock(mutex);
    // Replaces an earlier answer for the same prefix, which lets a test change the reply between
    // two searches.
    answers[prefix] = {status, std::move(body)};
  }
  WebSearchEndpoints endpoints() const {
    const std::string base = server.url("");
    // Positional: the order must match the fields of the endpoints type.
    return {base + "/ddg", base + "/brave", base + "/tavily", base + "/pplx"};
  }
  // Compares the start of the target, so the query string does not matter. The result is a copy
  // and stays valid when more requests arrive.
  std::vector<FakeHttpServer::Request> requests_to(const std::string& prefix) const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& request : server.requests()) {
      if (request.target.starts_with(prefix)) out.push_back(request);
    }
    return out;
  }
};

// The configuration is taken by value, so setting the provider does not touch the caller's copy.
// The engine points at the fake's addresses, so the fake must stay alive while searches run.
WebSearchEngine engine(Providers& fake, types::WebSearchProvider provider,
                       std::map<std::string, std::string, std::less<>> env = {},
                       types::WebConfig config = {}) {
  config.search_provider = provider;
  return WebSearchEngine(config, std::make_shared<WebCache>(std::chrono::minutes(15)),
                         fake.endpoints(), test_env(std::move(env)));
}

TEST(WebSearchProviders, BraveSendsItsParametersAndWrapsItsResults) {
  Providers fake;
  types::WebConfig config;
  config.brave.country = "de";
  config.brave.freshness = "pw";
  // The second result has a number for its title and nothing else: its fields come out empty, but
  // it keeps its place in the numbering. The third is beyond the requested count of 2.
  fake.answer("/brave", 200,
              R"({"web":{"results":[{"title":"A","url":"https://a","description":"d"},)"
              R"({"title":7},{"title":"C","url":"c","description":"e"}]}})");
  auto search = engine(fake, types::WebSearchProvider::Brave, {{"BRAVE_API_KEY", "k1"}}, config);
  auto result = search.search("a b&c", 2);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, wrap_external_content("brave-search",
                                           "Search results for 'a b&c' (Brave):\n\n1. A\n   URL: "
                                           "https://a\n   d\n\n2. \n   URL: \n   \n\n"));
  auto sent = fake.requests_to("/brave");
  // Stops here if nothing was sent, because the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  // In the query the blank becomes a plus and the ampersand %26, so it cannot start a parameter of
  // its own.
  EXPECT_EQ(sent[0].target, "/brave/res/v1/web/search?q=a+b%26c&count=2&country=de&freshness=pw");
  EXPECT_EQ(sent[0].header("X-Subscription-Token"), "k1");
}

TEST(WebSearchProviders, ErrorTextsNameTheProvider) {
  struct Case {
    types::WebSearchProvider provider;
    std::string path;
    int status;
    std::string body;
    std::string error;
  };
  // Brave's results must sit under the web member; a list at the top level counts as none found.
  // Status 299 is still a success, so Perplexity's body is parsed and fails there. DuckDuckGo's
  // status is not looked at: its 503 page is read and simply holds no results.
  const Case cases[] = {
      {types::WebSearchProvider::Brave, "/brave", 429, "{}",
       "Brave API returned 429 Too Many Requests"},
      {types::WebSearchProvider::Brave, "/brave", 200, R"({"results":[{}]})",
       "No results found for 'q' (Brave)."},
      {types::WebSearchProvider::Tavily, "/tavily", 401, "",
       "Tavily API returned 401 Unauthorized"},
      {types::WebSearchProvider::Tavily, "/tavily", 200, R"({"answer":null,"results":[]})",
       "No results found for 'q' (Tavily)."},
      {types::WebSearchProvider::Perplexity, "/pplx", 299, "not json",
       "Perplexity JSON parse failed: "},
      {types::WebSearchProvider::Perplexity, "/pplx", 500, "",
       "Perplexity API returned 500 Internal Server Error"},
      {types::WebSearchProvider::DuckDuckGo, "/ddg", 503, "<html>busy</html>",
       "No results found for 'q'."},
      // The head came and the body broke off: a failed read of the answer, not of the request.
      {types::WebSearchProvider::Brave, "/brave", kCutOff, "", "Brave JSON parse failed: "},
      {types::WebSearchProvider::Tavily, "/tavily", kCutOff, "", "Tavily JSON parse failed: "},
      {types::WebSearchProvider::DuckDuckGo, "/ddg", kCutOff, "", "Failed to read DDG response: "},
      // An error head is the answer whose body is not read; DuckDuckGo reads every body.
      {types::WebSearchProvider::Brave, "/brave", kCutOffError, "",
       "Brave API returned 503 Service Unavailable"},
      {types::WebSearchProvider::DuckDuckGo, "/ddg", kCutOffError, "",
       "Failed to read DDG response: "},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps answers and requests from carrying over.
    Providers fake;
    fake.answer(c.path, c.status, c.body);
    auto search =
        engine(fake, c.provider,
               {{"BRAVE_API_KEY", "k"}, {"TAVILY_API_KEY", "k"}, {"PERPLEXITY_API_KEY", "k"}});
    auto result = search.search("q", 5);
    ASSERT_FALSE(result) << c.error;
    // Only the start is compared, because parse and read errors end in wording from the library.
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
  }
  // A key variable that is empty counts as unset, and nothing is sent.
  Providers fake;
  // The first pair is spelled out to give the list its element type; the others are converted to
  // it.
  for (auto [provider, text] :
       {std::pair{types::WebSearchProvider::Brave, "Brave API key not set"},
        {types::WebSearchProvider::Tavily, "Tavily API key not set"},
        {types::WebSearchProvider::Perplexity, "Perplexity API key not set"}}) {
    // Covers both forms of a missing key: Brave's is empty, the other two are absent.
    auto search = engine(fake, provider, {{"BRAVE_API_KEY", ""}});
    EXPECT_EQ(search.search("q", 5).error().text(), text);
  }
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST(WebSearchProviders, TavilyAndPerplexityBodiesAndTexts) {
  Providers fake;
  // The second result lies beyond the count of 1 asked for below and must not appear.
  fake.answer(
      "/tavily", 200,
      R"({"answer":"Sum","results":[{"title":"T","url":"u","content":"c"},{"title":"T2"}]})");
  fake.answer("/pplx", 200,
              R"({"choices":[{"message":{"content":"Answer"}}],"citations":["s1",3,"s3"]})");
  auto env = std::map<std::string, std::string, std::less<>>{{"TAVILY_API_KEY", "tk"},
                                                             {"PERPLEXITY_API_KEY", "pk"}};
  auto tavily = engine(fake, types::WebSearchProvider::Tavily, env).search("q", 1);
  ASSERT_TRUE(tavily) << tavily.error().text();
  EXPECT_EQ(
      *tavily,
      wrap_external_content(
          "tavily-search",
          "Search results for 'q' (Tavily):\n\nAI Summary: Sum\n\n1. T\n   URL: u\n   c\n\n"));
  // Tavily receives its key inside the body, and the requested count as max_results.
  EXPECT_EQ(
      fake.requests_to("/tavily").at(0).body,
      R"({"api_key":"tk","include_answer":true,"max_results":1,"query":"q","search_depth":"basic"})");

  auto pplx = engine(fake, types::WebSearchProvider::Perplexity, env).search("it's", 5);
  ASSERT_TRUE(pplx) << pplx.error().text();
  // The second citation is a number and is left out, but the others keep their positions, so the
  // list goes from 1 to 3 and still fits references in the answer.
  EXPECT_EQ(*pplx, wrap_external_content("perplexity-search",
                                         "Search results for 'it's' (Perplexity AI):\n\nAnswer\n"
                                         "\nSources:\n  1. s1\n  3. s3\n"));
  auto sent = fake.requests_to("/pplx").at(0);
  EXPECT_EQ(sent.body, R"({"messages":[{"content":"it's","role":"user"}],"model":"sonar"})");
  // Perplexity's key travels in a header, so the body above does not contain it.
  EXPECT_EQ(sent.header("Authorization"), "Bearer pk");

  fake.answer("/pplx", 200, R"({"choices":[]})");
  // An answer without choices is a success with a plain text, not an error, and it is not wrapped.
  EXPECT_EQ(engine(fake, types::WebSearchProvider::Perplexity, env).search("z", 5),
            "No answer for 'z' (Perplexity).");
}

TEST(WebSearchProviders, SearxngChecksTheCategoryAndWritesItsDocument) {
  Providers fake;
  types::WebConfig config;
  // The extra slashes at the end must be trimmed, or the requests would miss the two paths
  // answered below.
  config.searxng.url = fake.server.url("/sx///");
  fake.answer("/sx/config", 200, R"({"categories":["general","images"]})");
  // Three results for a requested count of 2. The first has a null content, which is written as an
  // empty text, and a pubdate, which comes out as published_date.
  fake.answer(
      "/sx/search", 200,
      R"({"query":"echo","results":[{"url":"u1","title":"t1","content":null,"pubdate":"d"},)"
      R"({"url":"u2","title":"t2","content":"c2"},{"url":"u3","title":"t3"}]})");
  auto search = engine(fake, types::WebSearchProvider::Searxng, {}, config);
  auto result = search.search("a b", 2);
  ASSERT_TRUE(result) << result.error().text();
  // The query in the document is the one the server echoed, not the text searched for. The date
  // member is left out when a result has none.
  EXPECT_EQ(
      *result,
      wrap_external_content(
          "searxng-search",
          R"({"query":"echo","results":[{"title":"t1","url":"u1","content":"","published_date":"d"},)"
          R"({"title":"t2","url":"u2","content":"c2"}]})"));
  // The request carries no count, so the limit is applied to the results that come back.
  EXPECT_EQ(fake.requests_to("/sx/search").at(0).target,
            "/sx/search?q=a+b&format=json&categories=general&page=1");

  fake.answer("/sx/config", 200, R"({"categories":["images","news"]})");
  // A new query is used here and below, because the stored success for the first one would be
  // returned without asking the server.
  EXPECT_EQ(search.search("other", 2).error().text(),
            "Invalid SearXNG category 'general'. Available: images, news");

  // A configuration that cannot be read only skips the check.
  fake.answer("/sx/config", 404, "");
  // A title of the wrong type fails the whole document here, whereas Brave's parser only leaves
  // the field empty.
  fake.answer("/sx/search", 200, R"({"query":"q","results":[{"url":"u","title":7}]})");
  EXPECT_TRUE(search.search("third", 2).error().text().starts_with("SearXNG JSON parse failed: "));
  fake.answer("/sx/search", 503, "");
  EXPECT_EQ(search.search("fourth", 2).error().text(),
            "SearXNG API returned 503 Service Unavailable");

  // A member of the documents' records given twice makes the document unreadable; a repeated
  // member they do not name is passed over like any other.
  fake.answer("/sx/config", 200, R"({"categories":["general"],"categories":["images"]})");
  fake.answer("/sx/search", 200,
              R"({"query":"q","x":1,"x":2,"results":[{"url":"u","title":"t","y":0,"y":0}]})");
  // The repeated member makes the configuration unreadable, so the check is skipped. Had its last
  // list been used, the category would have been refused.
  EXPECT_TRUE(search.search("fifth", 2)) << "a repeated configuration is no refused category";
  fake.answer("/sx/config", 200, R"({"categories":["general"]})");
  const struct {
    const char* body;
    const char* error;
  } repeated[] = {
      {R"({"query":"q","results":[],"query":"again"})", "duplicate field `query`"},
      {R"({"query":"q","results":[{"url":"u","title":"t","title":"t2"}]})",
       "duplicate field `title`"},
  };
  for (const auto& c : repeated) {
    fake.answer("/sx/search", 200, c.body);
    // The body doubles as the query, which makes each search distinct without another column.
    const auto failed = search.search(c.body, 2);
    ASSERT_FALSE(failed) << c.body;
    // Here the full text is compared, including the name of the repeated member.
    EXPECT_EQ(failed.error().text(), std::string("SearXNG JSON parse failed: ") + c.error)
        << c.body;
  }

  // A default configuration has no address, and the search ends with an error that says so.
  types::WebConfig unset;
  EXPECT_EQ(
      engine(fake, types::WebSearchProvider::Searxng, {}, unset).search("q", 1).error().text(),
      "SearXNG URL is not configured");
}

TEST(WebSearchEngine, AutoChainSkipsUnkeyedProvidersFallsBackAndCachesSuccessOnly) {
  Providers fake;
  fake.answer("/tavily", 500, "");
  fake.answer("/pplx", 401, "");
  fake.answer("/ddg", 200, ddg_result("A", "u1", "s"));
  // Tavily and Perplexity keyed (both fail), Brave unset: Brave is never asked.
  auto search = engine(fake, types::WebSearchProvider::Auto,
                       {{"TAVILY_API_KEY", "t"}, {"PERPLEXITY_API_KEY", " "}});
  // The chain asks Tavily and gets 500, asks Perplexity and gets 401, and ends at DuckDuckGo,
  // which needs no key. Perplexity's key is a single blank, which still counts as set; only an
  // empty one does not.
  auto first = search.search("q", 5);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, wrap_external_content("duckduckgo-search",
                                          "Search results for 'q':\n\n1. A\n   URL: u1\n   s\n\n"));
  EXPECT_EQ(fake.requests_to("/tavily").size(), 1u);
  EXPECT_EQ(fake.requests_to("/pplx").size(), 1u);
  // Had Brave been asked, the fake would have recorded a request answered with 404.
  EXPECT_TRUE(fake.requests_to("/brave").empty());

  EXPECT_EQ(search.search("q", 5), first);  // from the cache: nothing more is sent
  EXPECT_EQ(fake.requests_to("/ddg").size(), 1u);
  EXPECT_TRUE(search.search("q", 6));  // another count is another entry
  EXPECT_EQ(fake.requests_to("/ddg").size(), 2u);

  // A page without any link, so the last provider in the chain finds nothing either.
  fake.answer("/ddg", 200, "no results");
  EXPECT_EQ(search.search("none", 5).error().text(), "No results found for 'none'.");
  EXPECT_EQ(search.search("none", 5).error().text(), "No results found for 'none'.");
  // One request for the first search, one for the count of 6 and one for each of the two failed
  // searches.
  EXPECT_EQ(fake.requests_to("/ddg").size(), 4u);  // failures are not cached
}

}  // namespace
}  // namespace velmiros::runtime::web
