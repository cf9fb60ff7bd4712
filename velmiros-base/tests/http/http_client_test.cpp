// The HTTP client wrapper against loopback fake servers: requests and answers, streaming, body
// limits, time-outs and stops, redirects and their hook, kept connections, and the log lines held
// back during an exchange.
#include "velmiros/base/http/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;
using Request = test_support::FakeHttpServer::Request;
using Connection = test_support::FakeHttpServer::Connection;

// Frames one part for chunked transfer encoding: the length in hexadecimal, then the data, each
// ended by CR LF. "second " has 7 characters and becomes "7\r\nsecond \r\n".
std::string fmt_chunk(std::string_view part) {
  char size[24];  // up to 16 hex digits, CR, LF and the end
  std::snprintf(size, sizeof size, "%zx\r\n", part.size());
  return size + std::string(part) + "\r\n";
}

// Whether the log file at `path` holds `text` within `wait`.
bool logged_within(const std::filesystem::path& path, std::string_view text,
                   std::chrono::milliseconds wait) {
  // The file is opened and read afresh every 5 ms, so a file that does not exist yet just counts
  // as not holding the text. The loop tests its condition last, so there is at least one look even
  // with no wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The lines a thread holds back in its log batch are handed to the log's writer during an
// exchange, not kept until the batch ends: the server sees the line written before it answers,
// and a request that fails at once hands them over too.
TEST(HttpClient, TheLinesHeldBackOnTheThreadAreHandedOverDuringTheExchange) {
  // The process id keeps test processes running side by side out of each other's log.
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmiros-http-log-" + std::to_string(::getpid()));
  // A log left by an earlier process with the same id could already hold the lines looked for
  // below.
  std::filesystem::remove_all(folder);
  const auto path = folder / "daemon.log";
  ASSERT_TRUE(add_log_file(path, 1 << 20, 2));
  install_log_settings(log_settings_from("info", "1"));
  // The handler runs while the client is still waiting, so "seen" in the answer proves that the
  // line reached the file during the exchange and not after it.
  test_support::FakeHttpServer server([&](const Request&, Connection& out) {
    const bool seen = logged_within(path, "held before the answer", 5s);
    out.respond(200, "", seen ? "seen" : "not seen");
  });
  {
    // The batch outlives both requests and their checks, so whatever its end writes cannot be
    // mistaken for the handover under test.
    LogBatch batch;
    log(LogLevel::info, "velmiros_test::http", "held before the answer");
    HttpRequest request;
    request.url = server.url("/a");
    auto answer = http_request(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "seen");

    log(LogLevel::info, "velmiros_test::http", "held before a refused connection");
    // Nothing is expected to listen on port 1, so this exchange ends at the connect and no server
    // handler takes part.
    request.url = "http://127.0.0.1:1/refused";
    EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::connect);
    EXPECT_TRUE(logged_within(path, "held before a refused connection", 5s));
  }
  std::filesystem::remove_all(folder);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  // The method and body are echoed so that the client's view can be checked, and X-Multi is sent
  // twice to show which value a lookup returns.
  test_support::FakeHttpServer server([](const Request& request, Connection& out) {
    out.respond(201, "X-Echo-Method: " + request.method + "\r\nX-Multi: a\r\nX-Multi: b\r\n",
                "got " + request.body);
  });
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/items/7?x=1");
  request.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  request.body = R"({"a":1})";
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"(got {"a":1})");
  // Lookups ignore case, and for a repeated header they give the first value, here "a" of "a" and
  // "b".
  EXPECT_EQ(response->header("x-echo-method"), "PUT");
  EXPECT_EQ(response->header("X-MULTI"), "a");
  EXPECT_EQ(response->url, request.url);

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/items/7?x=1");
  EXPECT_EQ(seen.header("x-token"), "abc");
  EXPECT_EQ(seen.header("Expect"), "");

  // A line break inside a value would end the header and turn the rest into one of its own, as
  // with "Injected: yes". The NUL value passes its length 3, or it would be cut to a plain "a".
  for (const std::string& bad : {std::string("a\r\nInjected: yes"), std::string("a\nb"),
                                 std::string("a\rb"), std::string("a\0b", 3), std::string("\n")}) {
    request.headers = {{"X-Bad", bad}};
    EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::invalid_request) << bad;
  }
  // The last bad header has to go, or the next request would be refused because of it and the
  // method would not be tested.
  request.headers.clear();
  // A space in the method would shift the request line, so that "/evil" would be read as the
  // target.
  request.method = "GET /evil";
  EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::invalid_request);
}

TEST(HttpClient, StreamsChunksAsTheyArriveAndDecompresses) {
  test_support::FakeHttpServer server([](const Request& request, Connection& out) {
    if (request.target == "/gzip") {
      static const unsigned char kGzip[] = {31,  139, 8,   0,   0,   0,   0,  0,   2,   3,
                                            203, 72,  205, 201, 201, 87,  72, 175, 202, 44,
                                            0,   0,   25,  106, 210, 223, 10, 0,   0,   0};
      // The size is passed because the table contains zero bytes, at which a C string would end.
      out.respond(200, "Content-Encoding: gzip\r\n",
                  std::string_view(reinterpret_cast<const char*>(kGzip), sizeof kGzip));
      return;
    }
    if (request.target == "/refused") {
      out.respond(429, "", "slow down");
      return;
    }
    // The head is sent raw because this answer needs chunked framing and pauses between its parts.
    out.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (std::string_view part : {"first ", "second ", "third"}) {
      out.send(fmt_chunk(part));
      // The pause keeps the parts from arriving together, which is what lets the test expect one
      // callback per part.
      out.pause(30ms);
    }
    // A chunk of length zero ends the body.
    out.send("0\r\n\r\n");
  });
  std::vector<std::string> chunks;
  int heads = 0;
  HttpRequest request;
  // The callbacks capture this object by reference and it is reused to the end of the test, so
  // each step below has to undo the settings of the one before.
  request.url = server.url("/stream");
  // The head of a 2xx answer is told before any of its body.
  request.on_head = [&](int status, const std::vector<base::HttpHeader>&) {
    ++heads;
    const bool refused = request.url.ends_with("/refused");
    EXPECT_EQ(status, refused ? 429 : 200);
    EXPECT_EQ(chunks.size(), refused ? 3u : 0u);  // before the body of its own answer
  };
  request.on_body = [&](std::string_view chunk) {
    chunks.emplace_back(chunk);
    return true;
  };
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  // A body handed to on_body is not collected in the response as well.
  EXPECT_EQ(response->body, "");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1], "second ");
  EXPECT_EQ(heads, 1);

  // An error answer can be kept whole while successful bodies stream; its head is told too.
  request.on_body_for_success_only = true;
  request.url = server.url("/refused");
  auto refused = http_request(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "slow down");
  // Still the three chunks of the first answer: the 429 body went into the response and not to the
  // callback.
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_EQ(heads, 2);
  // The callback expects no chunks yet on "/stream", but the list still holds three, so it would
  // fail on the requests that follow.
  request.on_head = nullptr;
  request.url = server.url("/stream");
  request.on_body_for_success_only = false;

  // Returning false from the body callback ends the transfer, which is reported as an abort and
  // not as a success cut short.
  request.on_body = [](std::string_view) { return false; };
  EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::aborted);

  request.on_body = nullptr;
  // "first " brings 6 bytes and fits; "second " brings the total to 13, over the limit of 10.
  // Chunked answers state no total length, so the limit has to be applied while the body arrives.
  request.max_body_bytes = 10;
  auto too_large = http_request(request);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(too_large.error().message, "response body larger than the limit of 10 bytes");

  // Zero means no limit, and it replaces the 10 set above.
  request.max_body_bytes = 0;
  request.url = server.url("/gzip");
  auto gzip = http_request(request);
  ASSERT_TRUE(gzip);
  EXPECT_EQ(gzip->body, "hello gzip");
  // The client has to offer gzip itself; the test sets no Accept-Encoding header.
  EXPECT_NE(server.requests().back().header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(HttpClient, EveryRequestHasABodyLimitUnlessItSetsNone) {
  // One byte over the default is the smallest body that the default has to refuse.
  const std::string huge(kDefaultMaxBodyBytes + 1, 'x');
  test_support::FakeHttpServer server(
      [&](const Request&, Connection& out) { out.respond(200, "", huge); });
  struct Case {
    std::string name;
    // An absent value leaves the request's own default in place, while 0 is written to the field
    // and turns the limit off.
    std::optional<std::size_t> limit;  // none: the default
    bool streamed;
    bool refused;
  };
  const Case cases[] = {
      {"the default limit", std::nullopt, false, true},
      {"the default limit on a stream", std::nullopt, true, true},
      {"a limit chosen for the purpose", kDefaultMaxBodyBytes * 2, false, false},
      {"no limit", 0, true, false},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = server.url("/");
    if (c.limit) request.max_body_bytes = *c.limit;
    std::size_t streamed = 0;
    if (c.streamed) {
      request.on_body = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    auto response = http_request(request);
    // Both refused cases run under the default limit, which is why the message below can be
    // checked against kDefaultMaxBodyBytes.
    EXPECT_EQ(!response, c.refused) << c.name;
    if (!response) {
      EXPECT_EQ(response.error().kind, HttpErrorKind::body_too_large) << c.name;
      EXPECT_EQ(response.error().message, "response body larger than the limit of " +
                                              std::to_string(kDefaultMaxBodyBytes) + " bytes")
          << c.name;
      // A streaming caller may have received part of the body before the refusal, but no byte past
      // the limit.
      EXPECT_LE(streamed, kDefaultMaxBodyBytes) << c.name;
    }
  }
}

TEST(HttpClient, StopTokenAndTimeOutsEndAStalledTransfer) {
  test_support::FakeHttpServer server([](const Request&, Connection& out) {
    // The head promises 100 bytes and 7 are sent, so the client has to go on waiting after a valid
    // start. The 10 s pause is far longer than the bounds checked below.
    out.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    out.pause(10s);
  });
  std::stop_source stop;
  HttpRequest request;
  request.url = server.url("/slow");
  request.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto stopped = http_request(request);
  // The stop comes after about 100 ms, which leaves some 800 ms for the client to notice it while
  // no data arrives.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::cancelled);

  // A new request is needed because the first one's stop token has already been triggered.
  HttpRequest timed;
  timed.url = server.url("/slow");
  timed.timeout = 200ms;
  started = std::chrono::steady_clock::now();
  auto expired = http_request(timed);
  // The bound is loose for a 200 ms time-out on a busy machine, yet well short of the server's 10
  // s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, HttpErrorKind::timeout);
}

TEST(HttpClient, ConnectFailureAndPinnedAddress) {
  // A server is started just to learn a port and is gone again before the request, so that nothing
  // should be listening there.
  int closed_port;
  {
    test_support::FakeHttpServer gone([](const Request&, Connection&) {});
    closed_port = gone.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::connect);

  // Another scheme is rejected as a bad request and not reported as a failed connection.
  request.url = "ftp://127.0.0.1/";
  EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::invalid_request);

  // The name is never looked up: the pinned address is the one contacted.
  test_support::FakeHttpServer server(
      [](const Request& r, Connection& out) { out.respond(200, "", r.header("Host")); });
  std::string port = std::to_string(server.port());
  // The top-level name "invalid" is reserved and does not resolve, so an answer can come only by
  // way of the pin, written as host:port:address.
  request.url = "http://pinned.invalid:" + port + "/";
  request.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  // The pin changes where the client connects but not what it asks for: the Host header still
  // carries the name and port from the URL.
  EXPECT_EQ(response->body, "pinned.invalid:" + port);
}

// One server plays every hop, and its last branch echoes the method, target, Authorization header
// and body, so the final answer shows what survived the redirects. The handler refers to server_
// itself, which works because it runs when a request arrives, after construction.
class RedirectTest : public ::testing::Test {
 protected:
  // /a -> 302 /b -> 303 /c (absolute) -> 200; /loop redirects to itself.
  test_support::FakeHttpServer server_{[this](const Request& request, Connection& out) {
    if (request.target == "/a") {
      out.respond(302, "Location: /b\r\n", "moved");
    } else if (request.target == "/b") {
      out.respond(303, "Location: " + server_url("/c") + "\r\n", "");
    } else if (request.target == "/elsewhere") {
      // The other host keeps this server's port, so pinning that name to loopback leads back here
      // while still counting as a different origin.
      out.respond(
          308, "Location: http://other.invalid:" + std::to_string(server_.port()) + "/c\r\n", "");
    } else if (request.target == "/loop") {
      out.respond(307, "Location: /loop\r\n", "");
    } else {
      out.respond(200, "",
                  request.method + " " + request.target +
                      " auth=" + request.header("Authorization") + " body=" + request.body);
    }
  }};
  std::string server_url(std::string_view path) { return server_.url(path); }
};

TEST_F(RedirectTest, NotFollowedByDefault) {
  HttpRequest request;
  request.url = server_.url("/a");
  auto response = http_request(request);
  ASSERT_TRUE(response);
  // A redirect that is not followed is a normal answer, with its status, headers and body intact.
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), "/b");
  EXPECT_EQ(response->body, "moved");
}

TEST_F(RedirectTest, EachHopIsOfferedToTheHookWhichMayRefuse) {
  std::vector<HttpRedirect> hops;
  HttpRequest request;
  request.method = "POST";
  request.body = "payload";
  request.headers = {{"Authorization", "Bearer t"}};
  request.url = server_.url("/a");
  // The route from /a takes two hops, well within this limit; the /loop request below keeps the
  // same value and runs into it.
  request.max_redirects = 5;
  request.on_redirect = [&](const HttpRedirect& hop,
                            HttpRequest&) -> std::expected<void, HttpError> {
    hops.push_back(hop);
    return {};
  };
  std::vector<int> heads;  // only the final answer's head is told
  request.on_head = [&](int status, const std::vector<base::HttpHeader>&) {
    heads.push_back(status);
  };
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // The 302 and 303 on the way are reported to on_redirect, not to on_head.
  EXPECT_EQ(heads, std::vector<int>{200});
  request.on_head = nullptr;
  // 302 after POST and 303 both continue as GET without the body; same origin keeps the header.
  EXPECT_EQ(response->body, "GET /c auth=Bearer t body=");
  EXPECT_EQ(response->url, server_.url("/c"));
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[0].from_url, server_.url("/a"));
  // The server sent just "/b"; the hook gets it resolved against the URL it came from, so it can
  // judge a full address.
  EXPECT_EQ(hops[0].location, server_.url("/b"));
  // Hops are counted from 1, so the second entry carries 2.
  EXPECT_EQ(hops[1].hop, 2);

  request.on_redirect = [](const HttpRedirect& hop,
                           HttpRequest&) -> std::expected<void, HttpError> {
    // The hop to /b passes and the one to /c is refused, which shows that the hook is asked again
    // at each hop. Its own message reaches the caller unchanged.
    if (hop.location.ends_with("/c"))
      return std::unexpected(HttpError::redirect_refusal("blocked: " + hop.location));
    return {};
  };
  auto refused = http_request(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::redirect_refused);
  EXPECT_EQ(refused.error().message, "blocked: " + server_.url("/c"));

  request.on_redirect = nullptr;
  // With no hook to refuse, the limit on redirects is what ends the loop.
  request.url = server_.url("/loop");
  EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::too_many_redirects);
}

TEST_F(RedirectTest, HookPinsTheNewHostAndCredentialsStayWithTheirOrigin) {
  HttpRequest request;
  request.method = "POST";
  request.body = "payload";
  request.headers = {{"Authorization", "Bearer t"}};
  request.url = server_.url("/elsewhere");
  request.max_redirects = 1;
  // The hook may change the next request before it is sent. Without the pin set here the name
  // could not be resolved and the hop would fail.
  request.on_redirect = [&](const HttpRedirect&,
                            HttpRequest& next) -> std::expected<void, HttpError> {
    next.resolve = {"other.invalid:" + std::to_string(server_.port()) + ":127.0.0.1"};
    return {};
  };
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  // 308 keeps the method and body; the token is not sent to the other host.
  EXPECT_EQ(response->body, "POST /c auth= body=payload");
}

// A keep-alive server on plain sockets that counts the connections it accepts and answers every
// request on them with "ok".
class KeepAliveServer {
 public:
  KeepAliveServer() {
    // The call fills in port_ and has to come before the thread starts, which accepts on listener_
    // straight away.
    listener_ = test_support::loopback_listener(port_);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // The destructor shuts the listener down, which makes accept fail and ends this thread.
        if (fd < 0) return;
        // Counted before the connection is served, so a client that has its answer finds its
        // connection already in accepted().
        ++accepted_;
        connections_.emplace_back([fd] {
          // A request head may arrive in pieces, or several in one read, so bytes are gathered
          // here until a blank line completes a head.
          std::string pending;
          char buffer[4096];
          while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            while (pending.find("\r\n\r\n") != std::string::npos) {
              // Drops the head and the 4 bytes of the blank line, keeping what follows. Bodies are
              // not parsed, so this server suits requests without one.
              pending.erase(0, pending.find("\r\n\r\n") + 4);
              const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
              // A client that hung up misses the answer; the test looks at what it received.
              (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
          }
          ::close(fd);
        });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The acceptor adds to connections_, so it has to be finished before the loop below walks that
    // list.
    acceptor_.join();
    // A client that keeps its connection open would leave the thread blocked in recv, and a join
    // could wait without end. Detaching works because these threads use their own copy of fd and
    // no member of the server.
    for (auto& connection : connections_) connection.detach();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the acceptor thread writes it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

TEST(HttpClient, RequestsToOneOriginShareTheirConnectionUnlessPinned) {
  KeepAliveServer server;
  HttpRequest request;
  request.url = server.url();
  for (int i = 0; i < 3; ++i) {
    auto answer = http_request(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
  // The three requests arrived over a single connection.
  EXPECT_EQ(server.accepted(), 1);
  // A request that failed leaves its connection and transfer out of the pool: the next one
  // opens a new connection, which is kept again.
  request.max_body_bytes = 1;
  // The answer "ok" has 2 bytes, one more than the limit just set.
  EXPECT_EQ(http_request(request).error().kind, HttpErrorKind::body_too_large);
  request.max_body_bytes = kDefaultMaxBodyBytes;
  for (int i = 0; i < 2; ++i) {
    auto answer = http_request(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
  // One connection from before the failure and one new one that served both later requests; a
  // count of 3 would mean the new one was not kept.
  EXPECT_EQ(server.accepted(), 2);
  // A request that pins an address never takes a kept connection (which was found by name).
  request.resolve = {"127.0.0.1:" + std::to_string(server.port()) + ":127.0.0.1"};
  ASSERT_TRUE(http_request(request));
  // The pin names the very address already in use, so the extra connection comes from pinning
  // alone and not from a change of server.
  EXPECT_EQ(server.accepted(), 3);
}

// What the server saw of a request and what the client made of the answer.
struct Exchange {
  std::string seen;  // request line, headers and body as received, or nothing
  std::string answer;
  bool operator==(const Exchange&) const = default;
};

// Lets a failed comparison print both exchanges as readable text.
std::ostream& operator<<(std::ostream& out, const Exchange& exchange) {
  return out << exchange.seen << " => " << exchange.answer;
}

// A pooled request takes the transfer its origin's last request left (its easy handle reset
// and its header list, when the headers are the same): every request in a row of different
// kinds must go out and come back as it does on a fresh transfer, which a request that pins
// its address always gets.
TEST(HttpClient, AKeptTransferSendsAndReadsWhatAFreshOneDoes) {
  // Each target provokes a different ending: an error status, a body that can exceed a limit, a
  // stall, a redirect left unfollowed, and a plain echo of the request.
  test_support::FakeHttpServer server([](const Request& request, Connection& out) {
    if (request.target == "/missing") {
      out.respond(404, "X-Reason: gone\r\n", "not here");
    } else if (request.target == "/big") {
      out.respond(200, "", std::string(100, 'b'));
    } else if (request.target == "/slow") {
      out.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
      out.pause(5s);
    } else if (request.target == "/moved") {
      out.respond(302, "Location: /elsewhere\r\n", "moved");
    } else {
      out.respond(200, "X-Method: " + request.method + "\r\n",
                  request.method + " " + request.target + " " + request.body);
    }
  });
  // The defaults let a row name just the fields up to the last one it changes.
  struct Step {
    std::string method;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string body;
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    bool streamed = false;
    bool abort = false;
    std::chrono::milliseconds timeout{5000};
  };
  const std::vector<HttpHeader> json_headers = {{"Content-Type", "application/json"},
                                                {"Authorization", "Bearer k1"}};
  // The order matters, since each row runs on what the row before left behind. The first two share
  // their headers and the third changes only the token, so a stale header list would send "Bearer
  // k1" again. Rows that end in a limit, an abort, a time-out or a refused header are each
  // followed by an ordinary request.
  const Step steps[] = {
      {"POST", "/a", json_headers, R"({"n":1})"},
      {"POST", "/a", json_headers, R"({"n":2})"},
      {"POST", "/a", {{"Content-Type", "application/json"}, {"Authorization", "Bearer k2"}}, "x"},
      {"GET", "/b", {}, ""},
      {"HEAD", "/c", {{"X-Only", "here"}}, ""},
      {"PUT", "/d", {{"X-Empty", ""}}, "put body"},
      {"DELETE", "/e", {}, ""},
      {"GET", "/f", {{"Expect", "100-continue"}}, ""},
      {"POST", "/g", json_headers, std::string(200'000, 'p')},
      {"POST", "/h", json_headers, ""},
      {"GET", "/missing", json_headers, ""},
      {"GET", "/moved", {}, ""},
      {"GET", "/big", {}, "", 10},
      {"GET", "/i", {}, ""},
      {"GET", "/big", {}, "", kDefaultMaxBodyBytes, true},
      {"GET", "/big", {}, "", kDefaultMaxBodyBytes, true, true},
      {"POST", "/j", json_headers, "after an abort"},
      {"GET", "/slow", {}, "", kDefaultMaxBodyBytes, false, false, 200ms},
      {"POST", "/k", json_headers, "after a time-out"},
      {"POST", "/l", {{"X-Bad", "a\r\nInjected: yes"}}, ""},
      {"POST", "/m", json_headers, "after a refused header"},
  };
  auto run = [&](const Step& step, bool pinned) {
    // Some steps are refused before anything is sent. Comparing counts tells them apart; otherwise
    // the last entry would be the previous step's request.
    const std::size_t before = server.requests().size();
    HttpRequest request;
    request.method = step.method;
    request.url = server.url(step.target);
    request.headers = step.headers;
    request.body = step.body;
    request.max_body_bytes = step.max_body_bytes;
    request.timeout = step.timeout;
    std::string streamed;
    if (step.streamed) {
      // The flag is copied into the callback, while the text it collects is captured by reference
      // and read after the request ends.
      request.on_body = [&, abort = step.abort](std::string_view chunk) {
        streamed += chunk;
        return !abort;
      };
    }
    // The pin names the server's real address, so both runs reach the same server and differ just
    // in whether a kept transfer may be used.
    if (pinned) request.resolve = {"127.0.0.1:" + std::to_string(server.port()) + ":127.0.0.1"};
    auto response = http_request(request);
    Exchange out;
    const auto requests = server.requests();
    if (requests.size() > before) {
      const auto& seen = requests.back();
      // The whole head is compared, so a header or method left over from an earlier step shows up
      // as a difference.
      out.seen = seen.head + "|" + seen.body;
    }
    if (!response) {
      // A failed exchange is compared by its kind alone, without message or partial data.
      out.answer = "error " + std::to_string(static_cast<int>(response.error().kind));
    } else {
      out.answer = std::to_string(response->status) + " " + response->body + " " + streamed;
      for (const auto& header : response->headers) {
        out.answer += "|" + header.name + "=" + header.value;
      }
    }
    return out;
  };
  // In the first round the first step has no earlier unpinned request to this server behind it. In
  // the second it follows the last row, so it too is tried after another request.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      // The pinned run supplies the expected result, so no step needs a written one. The unpinned
      // run comes right after it and has to match it in what was sent as well as in what was read.
      const Exchange fresh = run(steps[i], true);
      const Exchange kept = run(steps[i], false);
      EXPECT_EQ(kept, fresh) << "step " << i << " of round " << round;
    }
  }
}

}  // namespace
}  // namespace velmiros::base
