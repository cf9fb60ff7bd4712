// What the browser's proxy makes of a request head: the URL the gate is asked about, where it
// connects, and the head it passes on.
#include "velmiros/runtime/browser/page_proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmiros::runtime::browser {
namespace {

// Feeds raw request heads to `PageProxy::read_request_head` and compares the parsed target, or
// expects a refusal. The first test covers where a request goes and which URL is judged, the
// second the rewritten head that is sent on.
TEST(PageProxyTest, RequestHeadsAsTheGateSeesThem) {
  struct Case {
    std::string head;
    std::string url;  // empty: refused
    std::string host;
    std::uint16_t port;
    bool tunnel;
  };
  // CONNECT needs an explicit port, while plain http falls back to 80. The brackets of `[::1]` and
  // the `user:pw@` part stay in the URL but not in the host. 99999 does not fit a 16-bit port.
  const Case cases[] = {
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
       "https://example.org:443/", "example.org", 443, true},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", "https://[::1]:8443/", "::1", 8443, true},
      {"CONNECT example.org HTTP/1.1\r\n\r\n", "", "", 0, false},
      {"GET http://example.org/a?b=1 HTTP/1.1\r\n\r\n", "http://example.org/a?b=1", "example.org",
       80, false},
      {"GET http://user:pw@127.0.0.1:8080?x HTTP/1.1\r\n\r\n", "http://user:pw@127.0.0.1:8080?x",
       "127.0.0.1", 8080, false},
      {"GET /relative HTTP/1.1\r\n\r\n", "", "", 0, false},
      {"GET ftp://example.org/ HTTP/1.1\r\n\r\n", "", "", 0, false},
      {"GET http://example.org:99999/ HTTP/1.1\r\n\r\n", "", "", 0, false},
      {"GARBAGE\r\n\r\n", "", "", 0, false},
  };
  for (const auto& c : cases) {
    auto target = PageProxy::read_request_head(c.head);
    if (c.url.empty()) {
      EXPECT_FALSE(target) << c.head;
      continue;
    }
    ASSERT_TRUE(target) << c.head << ": " << target.error().text();
    EXPECT_EQ(target->url, c.url) << c.head;
    EXPECT_EQ(target->host, c.host) << c.head;
    EXPECT_EQ(target->port, c.port) << c.head;
    EXPECT_EQ(target->tunnel, c.tunnel) << c.head;
  }
}

TEST(PageProxyTest, ARequestIsPassedOnInOriginFormOnAConnectionOfItsOwn) {
  auto target = PageProxy::read_request_head(
      "POST http://example.org?q=1 HTTP/1.1\r\nHost: example.org\r\nProxy-Connection: "
      "keep-alive\r\nconnection: keep-alive\r\nProxy-Authorization: Basic eA==\r\nKeep-Alive: "
      "5\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(target) << target.error().text();
  // The target has a query but no path, so `/` is put before `?q=1`. The proxy and keep-alive
  // headers are dropped whatever their case, and a single `Connection: close` takes their place.
  EXPECT_EQ(target->forwarded,
            "POST /?q=1 HTTP/1.1\r\nHost: example.org\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n");
}

}  // namespace
}  // namespace velmiros::runtime::browser
