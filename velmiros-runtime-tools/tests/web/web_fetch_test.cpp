// The URL-safety gate's refusals and the fetch engine against a fake loopback site: HTML
// converted and cached, methods and headers, refused redirects and bodies, and truncation.
#include "velmiros/runtime/web/web_fetch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/runtime/web/web_content.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime::web {
namespace {

using test_support::FakeHttpServer;

TEST(UrlSafetyGate, RefusesHostileUrlsWithTheToolsTexts) {
  struct Case {
    std::string url;
    // Entries may be host names or address ranges.
    std::vector<std::string> allowed;
    std::string error;
  };
  const Case cases[] = {
      {"", {}, "Only http:// and https:// URLs are allowed"},
      {"HTTP://example.com/", {}, "Only http:// and https:// URLs are allowed"},
      {" http://example.com/", {}, "Only http:// and https:// URLs are allowed"},
      {"ftp://example.com/", {}, "Only http:// and https:// URLs are allowed"},
      {"http://localhost:8080/x",
       {"localhost"},
       "SSRF blocked: localhost is a restricted hostname"},
      {"http://[::1]/", {}, "SSRF blocked: [::1] is a restricted hostname"},
      {"http://169.254.169.254/latest",
       {"169.254.0.0/16"},
       "SSRF blocked: 169.254.169.254 is a restricted hostname"},
      {"http://metadata.google.internal/",
       {},
       "SSRF blocked: metadata.google.internal is a restricted hostname"},
      {"http://metadata.aws.internal/latest/meta-data/",
       {"metadata.aws.internal"},
       "SSRF blocked: metadata.aws.internal is a restricted hostname"},
      {"http://127.0.0.1/", {}, "SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1"},
      {"http://user:pw@127.0.0.1/", {}, "SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1"},
      {"http://127.0.0.1?x", {}, "SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1"},
      {"http://2130706433/", {}, "SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1"},
      {"http://10.1.2.3/",
       {"192.168.0.0/16"},
       "SSRF blocked: 10.1.2.3 resolves to private IP 10.1.2.3"},
      {"http://100.64.0.1/", {}, "SSRF blocked: 100.64.0.1 resolves to private IP 100.64.0.1"},
      {"http://[::ffff:127.0.0.1]/",
       {},
       "SSRF blocked: [::ffff:127.0.0.1] resolves to private IP ::ffff:127.0.0.1"},
      {"http://[fe80::1]/", {}, "SSRF blocked: [fe80::1] resolves to private IP fe80::1"},
      {"http://[::ffff:169.254.169.254]/",
       {"0.0.0.0/0"},
       "SSRF blocked: [::ffff:169.254.169.254] resolves to metadata IP ::ffff:169.254.169.254"},
      {"http://name.invalid/", {}, "SSRF blocked: cannot resolve host name.invalid"},
      {"http://127.0.0.1.nip.io/", {}, "SSRF blocked: invalid URL: malformed authority"},
  };
  for (const auto& c : cases) {
    auto checked = check_url_ssrf(c.url, c.allowed);
    // Stops the test if a URL is accepted, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(checked) << c.url;
    EXPECT_EQ(checked.error().text(), c.error) << c.url;
  }
  // A caller tells a refused address from a URL that is not one and a host without an address.
  EXPECT_EQ(check_url_ssrf("ftp://host/", {}).error().kind, WebErrorKind::InvalidUrl);
  EXPECT_EQ(check_url_ssrf("http://127.0.0.1.nip.io/", {}).error().kind, WebErrorKind::InvalidUrl);
  EXPECT_EQ(check_url_ssrf("http://10.1.2.3/", {}).error().kind, WebErrorKind::Blocked);
  EXPECT_EQ(check_url_ssrf("http://name.invalid/", {}).error().kind, WebErrorKind::Unresolvable);
  EXPECT_TRUE(check_url_ssrf("http://127.0.0.1:9/", {"127.0.0.1"}));
  EXPECT_TRUE(check_url_ssrf("http://10.1.2.3/", {"10.0.0.0/8"}));
}

TEST(UrlSafetyGate, PeerBaseUrlCheck) {
  // Unlike the fetch gate, this check accepts loopback without an allow list, trims surrounding
  // blanks and takes the scheme in either case.
  EXPECT_TRUE(validate_hermes_base_url("  http://127.0.0.1:8642  "));
  EXPECT_TRUE(validate_hermes_base_url("HTTP://LOCALHOST:1/"));
  EXPECT_EQ(validate_hermes_base_url("ftp://host/").error().text(),
            "Hermes base_url must use http or https");
  // One address in six spellings. 0xA9FEA9FE and 2852039166 are the same 32-bit number; in
  // 0251.254.43518 the octal 0251 is 169, and 43518 is 169 times 256 plus 254. A trailing dot and
  // percent escapes must not hide it either, and the error names the plain form.
  for (std::string_view metadata :
       {"http://169.254.169.254/", "http://0xA9FEA9FE", "http://2852039166:80",
        "http://0251.254.43518", "http://169.254.169.254./", "http://%31%36%39.254.169.254/"}) {
    ASSERT_FALSE(validate_hermes_base_url(metadata)) << metadata;
    EXPECT_EQ(validate_hermes_base_url(metadata).error().text(),
              "Hermes base_url host 169.254.169.254 is not allowed")
        << metadata;
  }
  // The name is lowered before it is compared, and its trailing dot does not get it past the
  // check, though the message keeps the dot.
  EXPECT_EQ(validate_hermes_base_url("http://Metadata.Google.Internal./").error().text(),
            "Hermes base_url host metadata.google.internal. is not allowed");
  // The escape %6D is the letter m, so the host has to be decoded before it is compared.
  EXPECT_EQ(validate_hermes_base_url("http://%6Detadata.google.internal/").error().text(),
            "Hermes base_url host metadata.google.internal is not allowed");
  EXPECT_TRUE(validate_hermes_base_url("http://[::1]:8642"));
  // Only the prefix is compared, since the rest is the URL parser's own wording.
  EXPECT_TRUE(
      validate_hermes_base_url("not a url").error().text().starts_with("invalid base_url: "));
}

// A fake site whose handler picks the answer by request path. The handler captures this, and the
// atomic member keeps a Site from being copied or moved, so that pointer stays valid. Members are
// built in their declared order: the counter exists before the server can call the handler, and
// the port is read from the finished server.
struct Site {
  // Atomic, so the count stays right even when the handler and the test run on different threads.
  std::atomic<int> hits{0};
  FakeHttpServer server{[this](const FakeHttpServer::Request& request,
                               FakeHttpServer::Connection& out) {
    ++hits;
    if (request.target == "/page") {
      out.respond(200, "Content-Type: text/html\r\n",
                  "<html><body><nav>menu</nav><main><h1>Hi</h1><p>Body</p></main></body></html>");
    } else if (request.target == "/scripts") {
      out.respond(200, "Content-Type: text/html\r\n", "<script>x()</script>");
    } else if (request.target == "/echo") {
      out.respond(404, "Content-Type: text/plain\r\n",
                  request.method + " " + request.header("Content-Type") + " " +
                      request.header("X-Token") + " " + request.body);
    } else if (request.target == "/to-loopback") {
      // Leads back to the same server, but under a name the gate refuses even when the first
      // address was allowed.
      out.respond(302, "Location: http://localhost:" + std::to_string(port) + "/page\r\n", "");
    } else if (request.target == "/huge") {
      // The announced length is one byte over the limit of 2000 used in the test, so the refusal
      // can name the exact size.
      out.send("HTTP/1.1 200 OK\r\nContent-Length: 2001\r\nConnection: close\r\n\r\n" +
               std::string(2001, 'x'));
    } else if (request.target == "/cut") {
      // Announces 100 bytes and sends 7, so the connection ends in the middle of the body.
      out.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
    } else if (request.target == "/cut-error") {
      out.send("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\nConnection: close\r\n\r\ngone");
    } else if (request.target == "/stream") {
      // Without a length the body ends when the connection closes. The client learns of the excess
      // only while reading and can report no exact size.
      out.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3000, 'y'));
    } else {
      // Any other path, such as /latin, lands here. The last character is the single byte E9,
      // which is not valid UTF-8 by itself and shows whether the charset was honoured.
      out.respond(200, "Content-Type: text/plain; charset=iso-8859-1\r\n", "caf\xe9");
    }
  }};
  int port = server.port();
};

// Each call builds its own cache, so no test can be served a result stored by another. The default
// byte limit is 10 MiB.
WebFetchEngine fetch_engine(std::uint64_t max_bytes = 10485760, std::uint64_t max_chars = 50000) {
  types::WebFetchConfig config;
  // Without this entry the gate would refuse the fake site, as the strict engine below shows.
  config.ssrf_allowed_hosts = {"127.0.0.1"};
  config.max_response_bytes = max_bytes;
  config.max_chars = max_chars;
  return WebFetchEngine(config, std::make_shared<WebCache>(std::chrono::minutes(15)));
}

TEST(WebFetchEngine, ConvertsHtmlWrapsAndCachesGets) {
  Site site;
  auto engine = fetch_engine();
  const std::string url = site.server.url("/page");
  auto first = engine.fetch_url(url, "get", nullptr, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  // The status line stands outside the envelope. Inside it only the converted main element
  // remains, so the menu is gone.
  EXPECT_EQ(*first, "HTTP 200 OK\n\n" + wrap_external_content(url, "# Hi\n\n\nBody"));
  // The first call wrote the method in lower case. Both spellings must lead to the same entry for
  // the count below to stay at 1.
  EXPECT_EQ(engine.fetch_url(url, "GET", nullptr, std::nullopt), first);
  EXPECT_EQ(site.hits, 1);  // the second GET came from the cache

  // HEAD sends a GET, is not cached and not converted.
  auto head = engine.fetch_url(url, "HEAD", nullptr, std::nullopt);
  ASSERT_TRUE(head);
  // The menu is still there because the page was not converted.
  EXPECT_NE(head->find("<nav>"), std::string::npos);
  EXPECT_EQ(site.hits, 2);

  // A page of scripts only converts to nothing: the raw HTML goes back.
  auto scripts = engine.fetch_url(site.server.url("/scripts"), "GET", nullptr, std::nullopt);
  EXPECT_NE(scripts->find("<script>x()</script>"), std::string::npos);

  // The declared charset decodes the body.
  auto latin = engine.fetch_url(site.server.url("/latin"), "GET", nullptr, std::nullopt);
  // After decoding, the character is compared in its two-byte UTF-8 form.
  EXPECT_NE(latin->find("caf\u00e9"), std::string::npos);
}

TEST(WebFetchEngine, SendsMethodHeadersAndBodyAndNeverSharesCallerHeaderResults) {
  Site site;
  auto engine = fetch_engine();
  const std::string url = site.server.url("/echo");
  // A list of pairs that each begin with a string becomes a JSON object, here one member per
  // header.
  nlohmann::json headers = {{"X-Token", "secret-of-a"}, {"X-Number", 5}};
  auto post = engine.fetch_url(url, "post", &headers, std::string("  {\"a\":1}"));
  ASSERT_TRUE(post) << post.error().text();
  // An answer with an error status is still a result: the caller gets the status line and the
  // body.
  EXPECT_TRUE(post->starts_with("HTTP 404 Not Found\n\n"));
  // The site echoes method, content type, token and body. The three blanks are one separator and
  // the two that begin the body, which shows that the body is sent untrimmed. The caller set no
  // content type, yet JSON was declared.
  EXPECT_NE(post->find("POST application/json secret-of-a   {\"a\":1}"), std::string::npos);

  // A GET with the caller's credentials is not stored, so another caller cannot be served it.
  auto with_token = engine.fetch_url(url, "GET", &headers, std::nullopt);
  ASSERT_NE(with_token->find("secret-of-a"), std::string::npos);
  auto without = engine.fetch_url(url, "GET", nullptr, std::nullopt);
  EXPECT_EQ(without->find("secret-of-a"), std::string::npos);
  // The POST and both GETs reached the site, so none of them was answered from the cache.
  EXPECT_EQ(site.hits, 3);

  // Written out as it is, this value would start a header line of its own, so the call must end in
  // an error.
  nlohmann::json bad = {{"X-Evil", "a\r\nInjected: 1"}};
  EXPECT_TRUE(engine.fetch_url(url, "GET", &bad, std::nullopt)
                  .error()
                  .text()
                  .starts_with("HTTP request failed: "));
}

TEST(WebFetchEngine, RefusesRedirectsIntoRefusedAddressesAndOversizedBodies) {
  Site site;
  auto engine = fetch_engine(2000, 50000);
  // The gate's own text comes back, which shows that the redirect target went through the same
  // check as the first URL.
  EXPECT_EQ(engine.fetch_url(site.server.url("/to-loopback"), "GET", nullptr, std::nullopt)
                .error()
                .text(),
            "SSRF blocked: localhost is a restricted hostname");
  EXPECT_EQ(engine.fetch_url(site.server.url("/huge"), "GET", nullptr, std::nullopt).error().text(),
            "Response too large: 2001 bytes (max 2000)");
  EXPECT_EQ(
      engine.fetch_url(site.server.url("/stream"), "GET", nullptr, std::nullopt).error().text(),
      "Response too large: more than 2000 bytes (max 2000)");
  // A body that breaks off after its head failed to be read, whatever the status; the request
  // itself was answered.
  for (const char* path : {"/cut", "/cut-error"}) {
    EXPECT_TRUE(engine.fetch_url(site.server.url(path), "GET", nullptr, std::nullopt)
                    .error()
                    .text()
                    .starts_with("Failed to read response body: "))
        << path;
  }
  // Refusals are not cached: the gate refuses again.
  WebFetchEngine strict(types::WebFetchConfig{},
                        std::make_shared<WebCache>(std::chrono::minutes(1)));
  // Two rounds with one engine and one cache: the second must give the same refusal.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        strict.fetch_url(site.server.url("/page"), "GET", nullptr, std::nullopt).error().text(),
        "SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1");
  }
}

TEST(WebFetchEngine, TruncatesAtACharacterBoundary) {
  Site site;
  auto engine = fetch_engine(10485760, 3);
  // The body is four bytes on the wire and five once decoded to UTF-8; the limit applies to the
  // decoded text.
  auto result = engine.fetch_url(site.server.url("/latin"), "GET", nullptr, std::nullopt);
  ASSERT_TRUE(result);
  // "café" is five bytes; the cut at 3 keeps "caf".
  EXPECT_NE(result->find("caf... [truncated, 5 total chars]"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::runtime::web
