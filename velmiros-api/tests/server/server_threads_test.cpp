// Connections spread over the network threads: replies completed on other threads reach their
// own connection, in each connection's order, and a stop writes the replies its work completes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "velmiros/api/server/server.hpp"

namespace velmiros::api {
namespace {

// The replies of the byte comparison below, by name.
Response named_reply(const std::string& name) {
  if (name == "json") {
    Response r = Response::json(200, R"({"reply":"pong","n":1})");
    r.headers.set("x-request-id", "6f1c");
    return r;
  }
  if (name == "refused") return Response::text(404, "Agent not found");
  if (name == "twice") {  // a field given twice: not written as a plain reply
    Response r = Response::text(200, "two");
    r.headers.add("x-seen", "1");
    r.headers.add("x-seen", "2");
    return r;
  }
  if (name == "empty") return Response::text(204, "");
  if (name == "large") return Response::text(200, std::string(std::size_t{8} << 20, 'z'));
  return Response::text(200, "for " + name);
}

// A server whose route GET /api/wait/{n} holds its reply until the test gives it, and whose
// route GET /api/now/{n} answers with named_reply(n) at once.
class HeldReplies {
 public:
  explicit HeldReplies(ServerLimits limits = {}) {
    RouteTable routes;
    auto hold = [this](const std::shared_ptr<AppState>&, Request& request) {
      const std::string n = request.path_params["n"];
      return Response::later([this, n, gone = request.client_gone](ReplySink sink) {
        std::lock_guard lock(mutex_);
        held_[n] = std::move(sink);
        gone_[n] = gone;
        changed_.notify_all();
      });
    };
    routes.add("GET", "/api/wait/{n}", hold);
    // An agent's message, whose body comes with its headers: held as /api/wait/{n} is.
    routes.add("POST", "/api/agents/{n}/message", hold);
    routes.add("GET", "/api/now/{n}", [](const std::shared_ptr<AppState>&, Request& request) {
      return named_reply(request.path_params["n"]);
    });
    // Answered on the network thread, which it holds up.
    routes.add("GET", "/api/health", [](const std::shared_ptr<AppState>&, Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Response::text(200, "slow");
    });
    server_ = *ApiServer::bind(*PeerAddress::parse("127.0.0.1"), limits);
    server_->start(std::make_shared<ApiRouter>(std::move(routes), std::vector<Layer>{}, nullptr));
  }
  ~HeldReplies() {
    for (int fd : sockets_) ::close(fd);
  }

  ApiServer& server() { return *server_; }
  // Ends the server: what its I/O contexts still held (a connection's watch) goes with them.
  void end() { server_.reset(); }

  // A connection that asks for /api/wait/<n>.
  int ask(const std::string& n, int fd = -1) {
    return send_request("GET /api/wait/" + n + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", fd);
  }

  // Sends `request` on `fd`, or on a new connection when fd < 0; returns the connection.
  int send_request(const std::string& request, int fd = -1) {
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server_->local_address().ip.port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      timeval tv{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockets_.push_back(fd);
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  }

  // Waits until `count` replies are held; false after 10 s.
  bool wait_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
  }

  // The held replies, taken.
  std::map<std::string, ReplySink> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }

  // Whether the client of the held request `n` was told gone.
  bool told_gone(const std::string& n) {
    std::lock_guard lock(mutex_);
    return gone_[n].stop_requested();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ReplySink> held_;
  std::map<std::string, std::stop_token> gone_;
  std::unique_ptr<ApiServer> server_;
  std::vector<int> sockets_;
};

// The body of one reply read from the socket (its Content-Length bytes); "closed" when the
// connection ends first.
std::string read_reply(int fd) {
  std::string in;
  char buffer[4096];
  while (true) {
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = in.find("Content-Length: ");
      if (at != std::string::npos && at < end) {
        const std::size_t length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) return in.substr(end + 4, length);
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "closed";
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

// Everything the connection receives until it ends or `idle` passes without a byte.
std::string read_until_idle(int fd,
                            std::chrono::milliseconds idle = std::chrono::milliseconds(300)) {
  timeval tv{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(idle.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return in;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

// A reply completed on another thread, which writes it itself when it can, reaches the client
// byte for byte as the same reply written by the connection's network thread: plain and not
// plain replies, a body larger than the socket takes at once, HTTP/1.0, a connection the
// client closes with its request, and a kept-alive connection that is served on afterwards.
TEST(ServerThreads, AReplyCompletedElsewhereHasTheBytesOfOneWrittenByTheNetworkThread) {
  struct Case {
    const char* reply;
    const char* version;
    const char* extra;  // request fields
  };
  const Case cases[] = {
      {"json", "HTTP/1.1", ""},  {"refused", "HTTP/1.1", ""},
      {"twice", "HTTP/1.1", ""}, {"empty", "HTTP/1.1", ""},
      {"large", "HTTP/1.1", ""}, {"json", "HTTP/1.1", "Connection: close\r\n"},
      {"json", "HTTP/1.0", ""},  {"json", "HTTP/1.0", "Connection: keep-alive\r\n"},
  };
  HeldReplies replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " " + c.version + " " + c.extra);
    const std::string tail =
        std::string(" ") + c.version + "\r\nHost: 127.0.0.1\r\n" + c.extra + "\r\n";
    const int now = replies.send_request("GET /api/now/" + std::string(c.reply) + tail);
    const std::string expected = read_until_idle(now);
    ASSERT_FALSE(expected.empty());

    const int held = replies.send_request("GET /api/wait/" + std::string(c.reply) + tail);
    ASSERT_TRUE(replies.wait_held(1));
    auto taken = replies.take();
    std::thread([&] { taken.begin()->second(named_reply(c.reply)); }).join();
    const std::string got = read_until_idle(held);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 300);

    // The kept-alive connections are served on, the others have ended.
    replies.send_request("GET /api/now/next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", held);
    replies.send_request("GET /api/now/next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", now);
    EXPECT_EQ(read_reply(held), read_reply(now));
  }
}

// A client that closes its connection once it has its reply is not told gone: the request was
// over when its reply went out. The one network thread is held up by a slow health check while
// the reply goes out from another thread and the client leaves, so that the connection sees
// the client's leaving before it hears of its reply.
TEST(ServerThreads, AClientLeavingAfterItsReplyIsNotToldGone) {
  HeldReplies replies(ServerLimits{.io_threads = 1});
  const int fd = replies.ask("n");
  ASSERT_TRUE(replies.wait_held(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int slow = replies.send_request("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto taken = replies.take();
  std::thread([&] { taken.begin()->second(Response::text(200, "for n")); }).join();
  EXPECT_EQ(read_reply(fd), "for n");
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_EQ(read_reply(slow), "slow");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replies.told_gone("n"));
}

// Whether the server has closed the connection within `wait` (true once recv sees its end).
bool closed_within(int fd, std::chrono::milliseconds wait) {
  timeval tv{.tv_sec = static_cast<time_t>(wait.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// A kept-alive connection is closed once it has been idle for the idle time-out after its
// reply, whether the network thread wrote the reply or the thread that completed it did, and
// however long the reply took; a connection used again within the time-out is served on.
TEST(ServerThreads, TheIdleTimeOutRunsFromTheReplyWhoeverWroteIt) {
  using std::chrono::milliseconds;
  constexpr milliseconds kIdle(400);
  struct Case {
    const char* name;
    bool elsewhere;        // the reply completed on another thread
    milliseconds held;     // how long the reply is held (longer than the idle time-out: 600)
    milliseconds used_at;  // the next request after the reply (0: none)
  };
  const Case cases[] = {
      {"network thread", false, milliseconds(0), milliseconds(0)},
      {"elsewhere at once", true, milliseconds(0), milliseconds(0)},
      {"elsewhere after a long turn", true, milliseconds(600), milliseconds(0)},
      {"network thread, used again", false, milliseconds(0), milliseconds(250)},
      {"elsewhere, used again", true, milliseconds(0), milliseconds(250)},
  };
  HeldReplies replies(ServerLimits{.read_timeout = milliseconds(30'000), .idle_timeout = kIdle});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    if (c.elsewhere) {
      fd = replies.ask("n");
      ASSERT_TRUE(replies.wait_held(1));
      std::this_thread::sleep_for(c.held);
      auto taken = replies.take();
      std::thread([&] { taken.begin()->second(Response::text(200, "for n")); }).join();
    } else {
      fd = replies.send_request("GET /api/now/n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_EQ(read_reply(fd), "for n");
    auto replied = std::chrono::steady_clock::now();
    if (c.used_at.count() > 0) {
      // Within the time-out: served, and the time-out runs again from that reply.
      std::this_thread::sleep_for(c.used_at);
      replies.send_request("GET /api/now/again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", fd);
      EXPECT_EQ(read_reply(fd), "for again");
      replied = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(closed_within(fd, milliseconds(5'000)));
    const auto idle = std::chrono::steady_clock::now() - replied;
    EXPECT_GE(idle, kIdle - milliseconds(50));
    EXPECT_LT(idle, kIdle + milliseconds(2'500));
  }
}

// A reply completed on another thread brings its connection up to date whatever the client
// did meanwhile: a request it pipelined behind the held one is answered after it, in order; a
// client gone before the reply is told gone and its connection ends; the body's bytes of an
// answered message go back to the in-flight cap at its reply, while its client stays idle.
TEST(ServerThreads, AReplyFromElsewhereFindsItsConnectionAsTheClientLeftIt) {
  for (bool with_its_headers : {true, false}) {
    // The pipelined request read with the held one's headers, or sent while it is held.
    SCOPED_TRACE(with_its_headers ? "pipelined, read with the headers" : "pipelined later");
    HeldReplies replies;
    const std::string a = "GET /api/wait/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string b = "GET /api/now/b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int fd = replies.send_request(with_its_headers ? a + b : a);
    ASSERT_TRUE(replies.wait_held(1));
    if (!with_its_headers) replies.send_request(b, fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto taken = replies.take();
    std::thread([&] { taken.begin()->second(Response::text(200, "for a")); }).join();
    const std::string both = read_until_idle(fd, std::chrono::milliseconds(2'000));
    const auto at_a = both.find("\r\n\r\nfor a");
    const auto at_b = both.find("\r\n\r\nfor b");
    EXPECT_NE(at_a, std::string::npos) << both;
    EXPECT_NE(at_b, std::string::npos) << both;
    EXPECT_LT(at_a, at_b) << both;
    replies.send_request("GET /api/now/c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", fd);
    EXPECT_EQ(read_reply(fd), "for c");
  }
  {
    SCOPED_TRACE("gone before the reply");
    HeldReplies replies;
    const int fd = replies.ask("n");
    ASSERT_TRUE(replies.wait_held(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 200 && !replies.told_gone("n"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(replies.told_gone("n"));
    auto taken = replies.take();
    std::thread([&] { taken.begin()->second(Response::text(200, "for n")); }).join();
    EXPECT_EQ(read_reply(fd), "for n");
    EXPECT_TRUE(closed_within(fd, std::chrono::milliseconds(5'000)));
  }
  {
    SCOPED_TRACE("body bytes");
    HeldReplies replies(ServerLimits{.max_inflight_body_bytes = 1000});
    const std::string message =
        "POST /api/agents/{n}/message HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 800\r\n\r\n" +
        std::string(800, 'x');
    auto for_agent = [&](const std::string& n) {
      std::string text = message;
      text.replace(text.find("{n}"), 3, n);
      return text;
    };
    const int first = replies.send_request(for_agent("a"));
    ASSERT_TRUE(replies.wait_held(1));
    auto taken = replies.take();
    std::thread([&] { taken.begin()->second(Response::text(200, "for a")); }).join();
    EXPECT_EQ(read_reply(first), "for a");
    // The first client says nothing more: its 800 bytes are free for the second message.
    const int second = replies.send_request(for_agent("b"));
    ASSERT_TRUE(replies.wait_held(1));
    taken = replies.take();
    std::thread([&] { taken.begin()->second(Response::text(200, "for b")); }).join();
    EXPECT_EQ(read_reply(second), "for b");
    replies.send_request(for_agent("c"), first);
    ASSERT_TRUE(replies.wait_held(1));
    taken = replies.take();
    std::thread([&] { taken.begin()->second(Response::text(200, "for c")); }).join();
    EXPECT_EQ(read_reply(first), "for c");
  }
}

// Replies completed from threads of their own, in an order unlike the connections', each reach
// the connection that asked, and the kept-alive connections go on being served after them.
TEST(ServerThreads, RepliesFromOtherThreadsReachTheirOwnConnections) {
  constexpr int kConnections = 9;  // more than the network threads, so that each serves several
  HeldReplies replies;
  std::vector<int> sockets;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int c = 0; c < kConnections; ++c) {
      const std::string n = std::to_string(round) + "-" + std::to_string(c);
      sockets.resize(kConnections, -1);
      sockets[c] = replies.ask(n, sockets[c]);
    }
    ASSERT_TRUE(replies.wait_held(kConnections));
    std::vector<std::thread> answering;
    auto held = replies.take();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      answering.emplace_back(
          [name = it->first, sink = it->second] { sink(Response::text(200, "for " + name)); });
    }
    for (auto& thread : answering) thread.join();
    for (int c = 0; c < kConnections; ++c) {
      EXPECT_EQ(read_reply(sockets[c]), "for " + std::to_string(round) + "-" + std::to_string(c));
    }
  }
}

// A stop whose work completes the waiting replies (as the kernel fails its turns) writes them on
// every connection before it returns; the connections end with the server, and a reply given
// after the stop goes nowhere.
TEST(ServerThreads, AStopWritesTheRepliesItsWorkCompletes) {
  struct Case {
    const char* name;
    bool completed_by_stop;  // false: the stop finds them still waiting, past its drain time
  };
  for (const Case& c : {Case{"completed", true}, Case{"still waiting", false}}) {
    SCOPED_TRACE(c.name);
    constexpr int kConnections = 6;
    HeldReplies replies(ServerLimits{.drain_timeout = std::chrono::milliseconds(300)});
    std::vector<int> sockets;
    for (int i = 0; i < kConnections; ++i) sockets.push_back(replies.ask(std::to_string(i)));
    ASSERT_TRUE(replies.wait_held(kConnections));
    auto held = replies.take();
    replies.server().stop([&] {
      if (!c.completed_by_stop) return;
      std::thread([&held] {
        for (auto& [name, sink] : held) sink(Response::text(503, "stopping " + name));
      }).join();
    });
    replies.end();
    for (int i = 0; i < kConnections; ++i) {
      EXPECT_EQ(read_reply(sockets[i]),
                c.completed_by_stop ? "stopping " + std::to_string(i) : std::string("closed"));
    }
    for (auto& [name, sink] : held) sink(Response::text(200, "too late"));
  }
}

}  // namespace
}  // namespace velmiros::api
