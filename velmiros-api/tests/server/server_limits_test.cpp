// Connection bounds: body and header size limits and the time-out for slow clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api_test_server.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::api {
namespace {

// Sends raw bytes and reads until the server closes or `wait` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connect";
  timeval tv{.tv_sec = static_cast<long>(wait.count() / 1000),
             .tv_usec = static_cast<long>(wait.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && out.empty()) out = "timeout";
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ServerLimits, OversizedBodiesAndHeadersAreRefused) {
  testing::ApiTestServer server(types::KernelConfig{},
                                ServerLimits{.header_limit = 1024, .body_limit = 64});
  auto big_body = server.call({.method = "POST",
                               .target = "/api/auth/logout",
                               .body = std::string(65, 'x'),
                               .has_body = true});
  EXPECT_EQ(big_body.status, 413);
  EXPECT_TRUE(big_body.body.starts_with("Failed to buffer the request body: ")) << big_body.body;
  // A chunked body declares no length, so it is caught by the read limit instead of at the head.
  auto chunked = raw_exchange(
      server.port(),
      "POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
          "\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n",
      std::chrono::seconds(5));
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413")) << chunked;
  EXPECT_NE(chunked.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos)
      << chunked;
  auto fits = server.call({.method = "POST",
                           .target = "/api/auth/logout",
                           .body = std::string(64, 'x'),
                           .has_body = true});
  EXPECT_EQ(fits.status, 200);
  auto big_header = server.get("/api/health", {"X-Filler: " + std::string(2000, 'y')});
  EXPECT_EQ(big_header.status, 431);
  auto garbage = raw_exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n", std::chrono::seconds(5));
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
}

TEST(ServerLimits, ASlowClientIsCutOffAtTheReadTimeout) {
  testing::ApiTestServer server(types::KernelConfig{},
                                ServerLimits{.read_timeout = std::chrono::milliseconds(300),
                                             .idle_timeout = std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  // Half a request line, then silence: the server closes without answering.
  auto reply = raw_exchange(server.port(), "GET /api/heal", std::chrono::seconds(5));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // Kept-alive connections are answered, then closed once idle.
  auto kept = raw_exchange(
      server.port(),
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n",
      std::chrono::seconds(5));
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200")) << kept;
}

// A kept-alive connection is closed once it has been idle for the idle time-out after its
// reply, whether the time-out before it (the request's) was shorter or longer.
TEST(ServerLimits, AnIdleConnectionIsClosedAtItsOwnTimeOut) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds read, idle;
  };
  for (const Case& c : {Case{milliseconds(30'000), milliseconds(300)},
                        Case{milliseconds(200), milliseconds(900)}}) {
    SCOPED_TRACE(c.idle.count());
    testing::ApiTestServer server(types::KernelConfig{},
                                  ServerLimits{.read_timeout = c.read, .idle_timeout = c.idle});
    const auto start = std::chrono::steady_clock::now();
    auto kept = raw_exchange(
        server.port(),
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n",
        std::chrono::seconds(10));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(kept.starts_with("HTTP/1.1 200")) << kept;
    EXPECT_TRUE(kept.ends_with(R"({"status":"ok","version":"0.8.0"})")) << kept;
    EXPECT_GE(elapsed, c.idle - milliseconds(50));
    EXPECT_LT(elapsed, c.idle + milliseconds(2'500));
  }
}

TEST(ServerLimits, HeadRepliesCarryNoBody) {
  testing::ApiTestServer server;
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Two requests on one connection: the second reply must start right after the first one's
  // headers, since the HEAD reply has no body.
  auto replies = raw_exchange(
      server.port(),
      "HEAD /api/agents HTTP/1.1\r\n" + host + "Authorization: Bearer " + server.operator_token() +
          "\r\n\r\n" + "GET /api/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      std::chrono::seconds(5));
  auto second = replies.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << replies;
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 405")) << replies;
  EXPECT_EQ(replies.substr(second - 4, 4), "\r\n\r\n");
  EXPECT_TRUE(replies.ends_with(R"({"status":"ok","version":"0.8.0"})"));
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

// A connected socket that sends nothing yet; -1 when the connection failed.
int open_socket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on the socket until it closes or `wait` passes.
std::string read_all(int fd, std::chrono::milliseconds wait) {
  timeval tv{.tv_sec = static_cast<long>(wait.count() / 1000),
             .tv_usec = static_cast<long>(wait.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void send_text(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A client that asks before sending its body gets the interim reply, then the route's answer
// once the body has come.
TEST(ServerLimits, AClientWaitingForContinueGetsIt) {
  testing::ApiTestServer server;
  const std::string body(3 * 1024 * 1024 / 2, 'x');
  int fd = open_socket(server.port());
  ASSERT_GE(fd, 0);
  send_text(fd,
            "POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nExpect: 100-continue\r\n" + "Content-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n");
  // The interim reply comes before any of the body is sent.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string interim;
  char c;
  while (!interim.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) interim += c;
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_text(fd, body);
  auto reply = read_all(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
}

types::KernelConfig with_api_key(std::string key) {
  types::KernelConfig config;
  config.api_key = std::move(key);
  return config;
}

// Without credentials a request is refused on its headers: its body is never waited for, so
// a client that declares a large body and sends none gets the 401 at once.
TEST(ServerLimits, CredentialsAreCheckedBeforeTheBodyIsRead) {
  testing::ApiTestServer server(with_api_key("right-key"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  auto start = std::chrono::steady_clock::now();
  auto refused =
      raw_exchange(server.port(),
                   "POST /api/agents/" + std::string(36, 'a') + "/message HTTP/1.1\r\n" + host +
                       "Content-Type: application/json\r\n"
                       "Content-Length: 2000000\r\n\r\n",
                   std::chrono::seconds(5));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // With the key the body is read and the route answers.
  auto admitted = server.call({.method = "POST",
                               .target = "/api/auth/logout",
                               .headers = {"Authorization: Bearer right-key"},
                               .body = std::string(1000, 'x'),
                               .has_body = true});
  EXPECT_EQ(admitted.status, 200);
}

// Connections past the cap are answered 503 and closed; one that ends makes room.
// A layer that finishes a request on a thread of its own asks for the body from there: for an
// agent's message whose body came with its headers, the client's departure while the reply is
// pending is still seen, and the body is the one sent.
TEST(ServerLimits, AMessageTakenWithItsHeadersWatchesItsClientWhenALayerMovesItToAThread) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::stop_token> gone;
  std::string body_seen;
  ReplySink held;
  std::vector<std::thread> threads;
  RouteTable routes;
  routes.add("POST", "/api/agents/{id}/message",
             [&](const std::shared_ptr<AppState>&, Request& request) {
               std::lock_guard lock(mutex);
               body_seen = request.body;
               gone = request.client_gone;
               changed.notify_all();
               return Response::later([&](ReplySink sink) {
                 std::lock_guard lock(mutex);
                 held = std::move(sink);
               });
             });
  Layer elsewhere = [&](Request& request, const Next& next) {
    return Response::later([&, next](ReplySink sink) {
      std::lock_guard lock(mutex);
      threads.emplace_back([&request, next, sink] {
        // Later than the connection's own work after the handler's return.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Response response = next(request);
        if (response.deferred) return response.deferred(sink);
        sink(std::move(response));
      });
    });
  };
  auto server = *ApiServer::bind(*PeerAddress::parse("127.0.0.1"));
  server->start(
      std::make_shared<ApiRouter>(std::move(routes), std::vector<Layer>{elsewhere}, nullptr));
  const std::string body = R"({"message":"ping"})";
  const std::string port = std::to_string(server->local_address().ip.port);
  const std::string request =
      "POST /api/agents/" + std::string(36, 'a') + "/message HTTP/1.1\r\nHost: 127.0.0.1:" + port +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->local_address().ip.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return gone.has_value(); }));
  }
  EXPECT_EQ(body_seen, body);
  ::close(fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gone->stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone->stop_requested());
  {
    std::lock_guard lock(mutex);
    if (held) held(Response::text(200, "late"));
  }
  server->stop();
  for (auto& t : threads) t.join();
}

// A silent socket from a loopback address of its own (127.0.0.x): the server counts its
// connections apart from those of 127.0.0.1.
int open_socket_from(std::uint16_t port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed the socket without a reply (its end arrives within `wait`).
bool closed_silently(int fd, std::chrono::milliseconds wait) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Connections that only wait for a request head hold no place another client needs: past the
// cap, or past an address's share, the one that has waited longest is closed to make room, so
// a client that opens connections and sends nothing (or half a head) cannot keep the others
// out. Only where no connection waits is a new one refused.
TEST(ServerLimits, SilentConnectionsMakeRoomForTheNextClient) {
  testing::ApiTestServer server(
      types::KernelConfig{}, ServerLimits{.max_connections = 4, .max_connections_per_address = 2});
  const std::string half_head = "GET /api/heal";
  // One address past its share: its own oldest connections go, the newest two stay.
  std::vector<int> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(open_socket_from(server.port(), "127.0.0.2"));
    ASSERT_GE(flood.back(), 0);
    if (i % 2 == 1) send_text(flood.back(), half_head);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed_silently(flood[0], std::chrono::seconds(5)));
  EXPECT_TRUE(closed_silently(flood[1], std::chrono::seconds(5)));
  EXPECT_FALSE(closed_silently(flood[2], std::chrono::milliseconds(100)));
  EXPECT_FALSE(closed_silently(flood[3], std::chrono::milliseconds(100)));
  // The cap full of silent connections of two addresses: a health check gets its answer in the
  // place of the connection that waited longest.
  flood.push_back(open_socket_from(server.port(), "127.0.0.3"));
  flood.push_back(open_socket_from(server.port(), "127.0.0.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.get("/api/health").status, 200);
  EXPECT_TRUE(closed_silently(flood[2], std::chrono::seconds(5)));
  EXPECT_FALSE(closed_silently(flood[5], std::chrono::milliseconds(100)));
  for (int fd : flood) ::close(fd);
}

// A connection that sends nothing, or half a request head, is closed at the head time-out,
// long before the read time-out that a request whose head came has for its body.
TEST(ServerLimits, AConnectionWithoutARequestHeadIsClosedAtTheHeadTimeOut) {
  testing::ApiTestServer server(types::KernelConfig{},
                                ServerLimits{.read_timeout = std::chrono::milliseconds(30'000),
                                             .head_timeout = std::chrono::milliseconds(300)});
  for (std::string sent : {std::string(), std::string("GET /api/health HTTP/1.1\r\nHost: x")}) {
    SCOPED_TRACE(sent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(server.port(), sent, std::chrono::seconds(10)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// A connection whose reply streams, or that became a WebSocket, keeps its place under the cap
// until it ends: it still holds a descriptor (and a thread).
TEST(ServerLimits, StreamedRepliesKeepTheirPlaceUnderTheCap) {
  testing::ApiTestServer server(types::KernelConfig{}, ServerLimits{.max_connections = 2});
  const std::string request =
      "GET /api/logs/daemon/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nAuthorization: Bearer " + server.operator_token() + "\r\n\r\n";
  std::vector<int> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(open_socket(server.port()));
    send_text(streams.back(), request);
    char head[12] = {};
    ASSERT_EQ(::recv(streams.back(), head, sizeof head, MSG_WAITALL), 12);
    ASSERT_EQ(std::string(head, 12), "HTTP/1.1 200");
  }
  auto refused = server.anonymous({.target = "/api/health"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kTooManyConnections);
  for (int fd : streams) ::close(fd);
  // The streams notice the departure at their next pass and give their places back.
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = server.get("/api/health").status;
  }
  EXPECT_EQ(status, 200);
}

// Streams cannot be closed to make room: a local program that holds its address's share with
// them does not keep the owner out, whose requests present the key and are served from a few
// places kept for them. Without the key, or in a reserve that is full, a request is refused.
TEST(ServerLimits, RequestsWithTheKeyKeepPlacesOfTheirOwn) {
  types::KernelConfig config;
  config.api_key = "key-7731";
  testing::ApiTestServer server(config, ServerLimits{.max_connections = 8,
                                                     .max_connections_per_address = 2,
                                                     .credentialed_reserve = 1});
  auto open_stream = [&](const std::string& extra_header) {
    const int fd = open_socket(server.port());
    const std::string credential = extra_header.empty()
                                       ? "Authorization: Bearer " + server.operator_token() + "\r\n"
                                       : extra_header;
    send_text(fd, "GET /api/logs/daemon/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(server.port()) + "\r\n" + credential + "\r\n");
    char head[12] = {};
    const bool ok =
        ::recv(fd, head, sizeof head, MSG_WAITALL) == 12 && std::string(head, 12) == "HTTP/1.1 200";
    return std::pair{fd, ok};
  };
  std::vector<int> streams;
  for (int i = 0; i < 2; ++i) {
    auto [fd, ok] = open_stream("");
    streams.push_back(fd);
    ASSERT_TRUE(ok);
  }
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"no key", {}, 503},
      {"a wrong key", {"Authorization: Bearer key-0000"}, 503},
      {"the key", {"Authorization: Bearer key-7731"}, 200},
  };
  for (const auto& c : cases) {
    auto ask = [&] { return server.anonymous({.target = "/api/health", .headers = c.headers}); };
    auto reply = ask();
    // The refused request before this one may still hold its place for a moment.
    for (int i = 0; i < 100 && c.status == 200 && reply.status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = ask();
    }
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 503) {
      EXPECT_EQ(reply.body, kTooManyConnections) << c.what;
    }
  }
  // The place comes back when its connection ends (the server notices at once or soon).
  long again = 0;
  for (int i = 0; i < 100 && again != 200; ++i) {
    again = server.get("/api/health", {"X-API-Key: key-7731"}).status;
    if (again != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(again, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The reserve is bounded too: with its one place held, even the key waits.
  auto [held, ok] = open_stream("Authorization: Bearer key-7731\r\n");
  streams.push_back(held);
  ASSERT_TRUE(ok);
  EXPECT_EQ(server.get("/api/health", {"Authorization: Bearer key-7731"}).status, 503);
  for (int fd : streams) ::close(fd);
}

// Bodies being read count against one cap over all connections: a body that does not fit
// while another is held is answered 503 unread, and fits once the first is done.
TEST(ServerLimits, RequestBytesInFlightAreCapped) {
  testing::ApiTestServer server(types::KernelConfig{},
                                ServerLimits{.max_inflight_body_bytes = 1000});
  const std::string head =
      "POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nConnection: close\r\nContent-Length: 800\r\n\r\n";
  int held = open_socket(server.port());
  send_text(held, head + std::string(100, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = raw_exchange(server.port(), head + std::string(800, 'y'), std::chrono::seconds(5));
  EXPECT_TRUE(second.starts_with("HTTP/1.1 503")) << second;
  EXPECT_NE(second.find(kTooManyBytesInFlight), std::string::npos) << second;
  send_text(held, std::string(700, 'x'));
  EXPECT_TRUE(read_all(held, std::chrono::seconds(5)).starts_with("HTTP/1.1 200"));
  ::close(held);
  auto again = raw_exchange(server.port(), head + std::string(800, 'y'), std::chrono::seconds(5));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With every descriptor of the process taken, pending connections cannot be accepted: the
// accept loop pauses instead of spinning on the error, and serves them once descriptors are
// free again. The connection cap stays below the descriptor limit.
void exhaust_descriptors_and_accept() {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    testing::ApiTestServer server;
    EXPECT_LE(server.max_connections(), static_cast<std::size_t>(lowered.rlim_cur) - 64);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    std::vector<int> filler;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
      filler.push_back(fd);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) {
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double spent = process_cpu_seconds() - cpu_before;
    for (int fd : filler) ::close(fd);
    EXPECT_LT(spent, 0.3) << "the accept loop spun on the descriptor error";
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\nConnection: close\r\n\r\n";
    for (int fd : clients) {
      send_text(fd, request);
      EXPECT_TRUE(read_all(fd, std::chrono::seconds(5)).starts_with("HTTP/1.1 200"));
      ::close(fd);
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort() __attribute__((weak));

// The undefined-behaviour sanitizer opens a pipe for some of its own type checks and reports
// a false error while no descriptor is free, so this runs only in builds without it.
TEST(ServerLimits, RunningOutOfDescriptorsPausesTheAcceptLoop) {
  if (&__ubsan_handle_dynamic_type_cache_miss_abort != nullptr) {
    GTEST_SKIP() << "the sanitizer's type checks need free descriptors";
  }
  exhaust_descriptors_and_accept();
}

// A refusal names the request's path; bytes of it that are no UTF-8 are written %XX, and the
// refusal stays what it is.
TEST(ServerLimits, RefusalsOfPathsThatAreNoUtf8KeepTheirStatus) {
  testing::ApiTestServer server(with_api_key("right-key"));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    std::string origin;
    std::string status;
  };
  for (const Case& c :
       {Case{"127.0.0.1:" + port, "", "HTTP/1.1 401"},
        Case{"127.0.0.1:" + port, "Origin: http://evil.example\r\n", "HTTP/1.1 403"},
        Case{"rebound.example:" + port, "", "HTTP/1.1 403"}}) {
    auto reply = raw_exchange(server.port(),
                              "GET /api/agents/caf\xe9/\xff HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                                  c.origin + "Connection: close\r\n\r\n",
                              std::chrono::seconds(5));
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    EXPECT_NE(reply.find(R"("path":"/api/agents/caf%E9/%FF")"), std::string::npos) << reply;
  }
  // The rate limiter's refusal names the path in its detail too.
  std::string limited;
  for (int i = 0; i < 100 && !limited.starts_with("HTTP/1.1 429"); ++i) {
    limited =
        raw_exchange(server.port(),
                     "POST /api/agents/caf\xe9/\xff/message HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                     std::chrono::seconds(5));
  }
  EXPECT_TRUE(limited.starts_with("HTTP/1.1 429")) << limited;
  EXPECT_NE(limited.find("for POST /api/agents/caf%E9/%FF/message)"), std::string::npos) << limited;
}

// The API key of a `token` query parameter reaches no log line, whatever the level.
TEST(ServerLimits, QueryTokensNeverReachTheLog) {
  testing::ApiTestServer server(with_api_key("sekrit-key-4711"));
  base::LogCapture capture;
  for (const std::string target :
       {"/api/agents/x/session?token=sekrit-key-4711", "/api/agents?limit=2&token=sekrit-key-4711",
        "/api/agents/x/ws?token=sekrit-key-4711&token=other"}) {
    server.get(target);
  }
  auto records = capture.records();
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.message.find("sekrit"), std::string::npos) << record.message;
    for (const auto& field : record.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find("sekrit"), std::string::npos) << field.key << "=" << *text;
      }
    }
  }
}

}  // namespace
}  // namespace velmiros::api
