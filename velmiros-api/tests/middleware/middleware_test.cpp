// Request ids, security headers, CORS, compression and the Host and Origin guard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_server.hpp"
#include "velmiros/api/middleware/compression.hpp"
#include "velmiros/api/middleware/cors.hpp"
#include "velmiros/api/middleware/middleware.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::api {
namespace {

ListenAddress listen_on(const char* ip, std::uint16_t port) {
  auto peer = *PeerAddress::parse(ip);
  peer.port = port;
  return ListenAddress{peer};
}

// Address texts as a client's Host or a configured address gives them; the text is read as a
// C string would be, up to a NUL.
TEST(PeerAddress, ParsesIpv4AndIpv6TextsAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // nothing: no address
    bool v6;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"10.1.2.3\0junk"s, "10.1.2.3", false},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", "::ffff:255.255.255.255", true},
      {"", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"127.0.0.1:80", std::nullopt, false},
      {"1.2.3.4 ", std::nullopt, false},
      {std::string(70, '1'), std::nullopt, false},
      {"\0"s + "127.0.0.1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parsed = PeerAddress::parse(c.text, 9);
    ASSERT_EQ(parsed.has_value(), c.shown.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->ip_text(), *c.shown);
    EXPECT_EQ(parsed->is_v6, c.v6) << c.text;
    EXPECT_EQ(parsed->port, 9);
  }
}

TEST(CorsOrigins, FollowTheListenAddressAndTheKey) {
  using V = std::vector<std::string>;
  EXPECT_EQ(cors_allowed_origins("", listen_on("127.0.0.1", 50051)),
            (V{"http://127.0.0.1:50051", "http://localhost:50051", "http://127.0.0.1:3000",
               "http://localhost:3000", "http://127.0.0.1:8080", "http://localhost:8080"}));
  EXPECT_EQ(cors_allowed_origins("   ", listen_on("127.0.0.1", 8080)),
            (V{"http://127.0.0.1:8080", "http://localhost:8080", "http://127.0.0.1:3000",
               "http://localhost:3000"}));
  EXPECT_EQ(cors_allowed_origins("k", listen_on("127.0.0.1", 4200)),
            (V{"http://127.0.0.1:4200", "http://localhost:4200", "http://127.0.0.1:4200",
               "http://localhost:8080", "http://127.0.0.1:8080"}));
  EXPECT_EQ(cors_allowed_origins("k", listen_on("::1", 50051)).front(), "http://[::1]:50051");
  EXPECT_EQ(cors_allowed_origins("k", listen_on("::1", 50051)).back(), "http://127.0.0.1:50051");
}

TEST(SecurityHeaders, ReplaceCacheControlAndKeepAnOwnPolicy) {
  Request r;
  auto own = security_headers_middleware(r, [](Request&) {
    Response x;
    x.headers.set("cache-control", "max-age=3600");
    x.headers.set("content-security-policy", "default-src 'self'");
    return x;
  });
  EXPECT_EQ(own.headers.first("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(own.headers.first("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(own.headers.first("strict-transport-security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(own.headers.first("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(own.headers.first("x-xss-protection"), "1; mode=block");
}

// The reply's fields come out in the order and with the values that setting each security
// field in turn gave: the reply's own of those names dropped wherever they stood (in any case,
// given twice), the rest kept in place, an own policy kept where it is.
TEST(SecurityHeaders, GiveTheFieldsInTheOrderSettingEachInTurnGave) {
  using Fields = std::vector<Headers::Field>;
  const std::vector<Fields> own = {
      {},
      {{"content-type", "application/json"}},
      {{"Cache-Control", "max-age=3600"},
       {"content-type", "text/html"},
       {"cache-control", "private"}},
      {{"X-Frame-Options", "SAMEORIGIN"},
       {"content-security-policy", "default-src 'self'"},
       {"etag", "\"1\""},
       {"STRICT-TRANSPORT-SECURITY", "max-age=1"}},
      {{"referrer-policy", "no-referrer"},
       {"x-xss-protection", "0"},
       {"x-content-type-options", "other"},
       {"vary", "origin"}},
  };
  for (const Fields& fields : own) {
    Headers expected;
    for (const auto& [name, value] : fields) expected.add(name, value);
    expected.set("x-content-type-options", "nosniff");
    expected.set("x-frame-options", "DENY");
    expected.set("x-xss-protection", "1; mode=block");
    if (!expected.contains("content-security-policy")) {
      expected.set("content-security-policy", std::string(kDefaultContentSecurityPolicy));
    }
    expected.set("referrer-policy", "strict-origin-when-cross-origin");
    expected.set("cache-control", "no-store, no-cache, must-revalidate");
    expected.set("strict-transport-security", "max-age=63072000; includeSubDomains");
    Request r;
    auto reply = security_headers_middleware(r, [&](Request&) {
      Response x;
      for (const auto& [name, value] : fields) x.headers.add(name, value);
      return x;
    });
    EXPECT_EQ(reply.headers.fields(), expected.fields()) << fields.size();
  }
}

// A handler that throws gets the plain 500 reply; its failure is logged once, as the request's,
// and the reply made for it is not traced again as a failed response.
TEST(RequestTracing, AThrowingHandlerGetsTheServerErrorLoggedOnce) {
  base::LogCapture capture;
  Request request;
  auto response = tracing_middleware(
      request, [](Request&) -> Response { throw std::runtime_error("handler broke"); });
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Internal Server Error");
  EXPECT_EQ(response.headers.first("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(capture.contains(base::LogLevel::error, "request failed"));
  EXPECT_FALSE(capture.contains(base::LogLevel::error, "response failed"));
  EXPECT_FALSE(capture.contains(base::LogLevel::debug, "finished processing request"));
}

// A streamed body's end is traced once it has been written, after the reply's head.
TEST(RequestTracing, TheEndOfAStreamedBodyIsToldAfterItsLastBytes) {
  base::LogCapture capture;
  Request request;
  std::string written;
  auto response = tracing_middleware(request, [&](Request&) {
    Response r;
    r.stream = [&](BodyStream& out, std::stop_token) {
      EXPECT_FALSE(capture.contains(base::LogLevel::debug, "end of response body stream"));
      out.write("data: one\n\n");
    };
    return r;
  });
  EXPECT_TRUE(capture.contains(base::LogLevel::debug, "finished processing request"));
  EXPECT_FALSE(capture.contains(base::LogLevel::debug, "end of response body stream"));
  struct Sink final : BodyStream {
    std::string& bytes;
    explicit Sink(std::string& b) : bytes(b) {}
    bool write(std::string_view b) override {
      bytes += b;
      return true;
    }
    bool client_gone() override { return false; }
  } sink(written);
  ASSERT_TRUE(response.stream);
  response.stream(sink, {});
  EXPECT_EQ(written, "data: one\n\n");
  EXPECT_TRUE(capture.contains(base::LogLevel::debug, "end of response body stream"));
}

// The finishes of a deferred reply as each layer once added them: a sink of its own around the
// next one's, the reply moved through each.
Response nested_finish_later(Response response, std::function<void(Response&)> finish) {
  DeferredReply inner = std::move(response.deferred);
  return Response::later(
      [inner = std::move(inner), finish = std::move(finish)](ReplySink sink) mutable {
        inner([finish = std::move(finish), sink = std::move(sink)](Response done) {
          finish(done);
          sink(std::move(done));
        });
      });
}

using FinishLater = Response (*)(Response, std::function<void(Response&)>);

struct FinishCase {
  std::string name;
  int finishes = 0;
  int own_wrap_after = -1;  // a layer wraps the deferred reply itself after this many finishes
  int throw_at = -1;        // the finish that throws
  int replies = 1;          // how often the handler hands its reply to the sink
};

// What the handler, the finishes and the outer sink saw, in order.
std::vector<std::string> run_finishes(const FinishCase& c, FinishLater finish_later) {
  std::vector<std::string> events;
  Response reply = Response::later([&events, c](ReplySink sink) {
    for (int i = 0; i < c.replies; ++i) {
      try {
        sink(Response::text(200, "reply " + std::to_string(i)));
      } catch (const std::runtime_error& e) {
        events.push_back(std::string("handler caught: ") + e.what());
      }
    }
  });
  for (int i = 0; i < c.finishes; ++i) {
    if (i == c.own_wrap_after) {
      reply.deferred = [inner = std::move(reply.deferred), &events](ReplySink sink) {
        events.push_back("own wrap started");
        inner([sink = std::move(sink), &events](Response done) {
          events.push_back("own wrap saw " + done.body);
          done.body += "+own";
          sink(std::move(done));
        });
      };
    }
    reply = finish_later(std::move(reply), [i, &events, c](Response& r) {
      events.push_back("finish " + std::to_string(i) + " saw " + r.body);
      if (i == c.throw_at) throw std::runtime_error("finish " + std::to_string(i));
      r.headers.add("x-finish", std::to_string(i));
      r.body += "+" + std::to_string(i);
    });
  }
  if (!reply.deferred) return {"not deferred"};
  reply.deferred([&events](Response r) {
    std::string sent = "sent " + std::to_string(r.status) + " " + r.body;
    for (const auto& [name, value] : r.headers.fields()) sent += " " + name + "=" + value;
    events.push_back(std::move(sent));
  });
  return events;
}

// A deferred reply's finishes run in the order, on the values and as often as the sinks that
// each layer once wrapped around the next ran them: the innermost first, once per reply the
// handler hands over, around a layer's own wrap, and up to a finish that throws.
TEST(FinishReply, ADeferredReplyIsFinishedAsTheNestedSinksFinishedIt) {
  const std::vector<FinishCase> cases = {
      {.name = "one layer", .finishes = 1},
      {.name = "the five layers of the server", .finishes = 5},
      {.name = "eight layers", .finishes = 8},
      {.name = "an own wrap between", .finishes = 5, .own_wrap_after = 2},
      {.name = "an own wrap first", .finishes = 3, .own_wrap_after = 0},
      {.name = "a finish throws", .finishes = 5, .throw_at = 3},
      {.name = "the first finish throws", .finishes = 5, .throw_at = 0},
      {.name = "two replies", .finishes = 5, .replies = 2},
      {.name = "two replies, a finish throws", .finishes = 4, .throw_at = 2, .replies = 2},
      {.name = "no reply", .finishes = 5, .replies = 0},
  };
  for (const auto& c : cases) {
    const auto nested = run_finishes(c, nested_finish_later);
    EXPECT_EQ(nested.empty(), c.replies == 0) << c.name;
    EXPECT_EQ(run_finishes(c, finish_later), nested) << c.name;
  }
}

// The server's layers around a handler: the reply handed over later comes out as the same reply
// handed over at once (the request id aside, fresh for each request).
TEST(FinishReply, TheLayersGiveADeferredReplyTheFieldsAndBodyOfAnImmediateOne) {
  struct Case {
    std::string name;
    std::vector<Headers::Field> request_fields;
    unsigned status;
    std::string body;
  } cases[] = {
      {"small reply", {}, 200, R"({"response":"ok"})"},
      {"allowed origin", {{"origin", "http://localhost:3000"}}, 200, R"({"response":"ok"})"},
      {"foreign origin", {{"origin", "http://elsewhere.test"}}, 404, R"({"error":"x"})"},
      {"compressed", {{"accept-encoding", "gzip"}}, 200, std::string(4000, 'a')},
      {"server error", {{"accept-encoding", "gzip"}}, 500, std::string(3000, 'b')},
  };
  const std::vector<std::string> origins = {"http://localhost:3000"};
  auto through_layers = [&origins](Request& request, const Next& handler) {
    return cors_middleware(origins, request, [&](Request& r1) {
      return tracing_middleware(r1, [&](Request& r2) {
        return compression_middleware(r2, [&](Request& r3) {
          return request_log_middleware(
              r3, [&](Request& r4) { return security_headers_middleware(r4, handler); });
        });
      });
    });
  };
  auto shown = [](const Response& r) {
    std::string text = std::to_string(r.status) + "\n";
    for (const auto& [name, value] : r.headers.fields()) {
      text += name + ": " + (name == "x-request-id" ? std::string("<id>") : value) + "\n";
    }
    return text + r.body;
  };
  for (const auto& c : cases) {
    auto made = [&c] { return Response::json(c.status, c.body); };
    Request at_once_request;
    Request later_request;
    for (const auto& [name, value] : c.request_fields) {
      at_once_request.headers.add(name, value);
      later_request.headers.add(name, value);
    }
    const Response at_once = through_layers(at_once_request, [&](Request&) { return made(); });
    Response later = through_layers(
        later_request, [&](Request&) { return Response::later([&](ReplySink s) { s(made()); }); });
    ASSERT_TRUE(later.deferred) << c.name;
    std::optional<Response> sent;
    later.deferred([&sent](Response r) { sent = std::move(r); });
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(shown(*sent), shown(at_once)) << c.name;
  }
}

TEST(RequestLogOverHttp, EveryReplyGetsAFreshIdThatTheLogLineCarries) {
  testing::ApiTestServer server;
  base::LogCapture capture;
  auto reply = server.get("/api/health", {"x-request-id: mine"});
  std::string id = reply.header("x-request-id");
  EXPECT_TRUE(base::is_valid_uuid_text(id)) << id;
  EXPECT_EQ(reply.header("x-frame-options"), "DENY");
  EXPECT_EQ(reply.header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'");
  bool found = false;
  for (const auto& rec : capture.records()) {
    if (rec.message != "API request") continue;
    ASSERT_EQ(rec.fields.size(), 5u);
    EXPECT_EQ(rec.target, "velmiros_api::middleware");
    if (std::get<std::string>(rec.fields[0].value) != id) continue;
    found = true;
    EXPECT_EQ(std::get<std::string>(rec.fields[1].value), "GET");
    EXPECT_EQ(std::get<std::string>(rec.fields[2].value), "/api/health");
    EXPECT_EQ(std::get<std::uint64_t>(rec.fields[3].value), 200u);
    EXPECT_EQ(rec.fields[4].key, "latency_ms");
  }
  EXPECT_TRUE(found);
}

// The dashboard's polling (the reads it repeats every few seconds) would make most of the
// daemon's log: answered, those reads are logged at debug level; every other request, and a
// polled read that failed, at info.
TEST(RequestLog, TheDashboardsPollingIsLoggedAtDebugLevel) {
  struct Case {
    std::string method, target;
    unsigned status;
    base::LogLevel level;
  } cases[] = {
      {"GET", "/api/health", 200, base::LogLevel::debug},
      {"GET", "/api/system/daemon-resources", 200, base::LogLevel::debug},
      {"GET", "/api/agents?x=1", 200, base::LogLevel::debug},
      {"GET", "/api/approvals", 200, base::LogLevel::debug},
      {"GET", "/api/agents", 429, base::LogLevel::info},
      {"GET", "/api/health", 503, base::LogLevel::info},
      {"POST", "/api/agents", 201, base::LogLevel::info},
      {"HEAD", "/api/health", 200, base::LogLevel::info},
      {"GET", "/api/agents/abc", 200, base::LogLevel::info},
      {"GET", "/api/status", 200, base::LogLevel::info},
  };
  for (const auto& c : cases) {
    base::LogCapture capture;
    Request request;
    request.method = c.method;
    request.target = c.target;
    request_log_middleware(request, [&](Request&) { return Response::json(c.status, "{}"); });
    std::vector<base::LogLevel> levels;
    for (const auto& record : capture.records()) {
      if (record.message == "API request") levels.push_back(record.level);
    }
    EXPECT_EQ(levels, std::vector{c.level}) << c.method << " " << c.target << " " << c.status;
  }
}

// The health check is answered, and its line logged, on a network thread, which writes its
// lines out after each turn of handlers: every request's line reaches the log file, whole,
// soon after its reply, without waiting for more requests.
TEST(RequestLogOverHttp, NetworkThreadLinesReachTheLogFileWholeSoonAfterTheirReplies) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmiros-request-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto path = folder / "daemon.log";
  // The health check, which the dashboard polls, is logged at debug level.
  base::install_log_settings(base::log_settings_from("info,velmiros_api::middleware=debug", "1"));
  ASSERT_TRUE(base::add_log_file(path, 1 << 20, 1));
  testing::ApiTestServer server;
  auto file_text = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The lines of one request at a time, then of several clients at once.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(server.get("/api/health").header("x-request-id"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (file_text().find(ids.back()) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(file_text().find(ids.back()), std::string::npos) << "request " << i;
  }
  std::mutex mutex;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto id = server.get("/api/health").header("x-request-id");
        std::lock_guard lock(mutex);
        ids.push_back(id);
      }
    });
  }
  for (auto& client : clients) client.join();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    text = file_text();
  } while (std::ranges::count(text, '\n') < std::ssize(ids) &&
           std::chrono::steady_clock::now() < deadline);
  for (const auto& id : ids) {
    const std::string line_body = "DEBUG velmiros_api::middleware: API request request_id=" + id +
                                  " method=GET path=/api/health status=200 latency_ms=";
    const auto at = text.find(line_body);
    ASSERT_NE(at, std::string::npos) << id << "\n" << text;
    EXPECT_EQ(text.find(line_body, at + 1), std::string::npos) << "once: " << id;
    EXPECT_TRUE(at == 28 || text[at - 29] == '\n') << "whole: " << id;
  }
  std::filesystem::remove_all(folder);
}

TEST(CorsOverHttp, PreflightEchoesOnlyAllowedOrigins) {
  types::KernelConfig config;
  config.api_key = "key";
  testing::ApiTestServer server(config);
  auto preflight = [&](std::string origin) {
    return server.call({.method = "OPTIONS",
                        .target = "/api/agents",
                        .headers = {"Origin: " + origin, "Access-Control-Request-Method: POST",
                                    "Access-Control-Request-Headers: authorization"}});
  };
  auto allowed = preflight("http://localhost:8080");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:8080");
  EXPECT_EQ(allowed.header("access-control-allow-methods"), "*");
  EXPECT_EQ(allowed.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(allowed.has_header("access-control-allow-credentials"));
  // Answered by the outermost layer: no request id, no security headers.
  EXPECT_FALSE(allowed.has_header("x-request-id"));

  for (std::string other :
       {"http://192.168.1.5:9000", "http://localhost:8080/", "HTTP://localhost:8080"}) {
    auto refused = preflight(other);
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(refused.has_header("access-control-allow-origin")) << other;
  }
  auto simple = server.get("/api/health", {"Origin: http://127.0.0.1:4200"});
  EXPECT_EQ(simple.header("access-control-allow-origin"), "http://127.0.0.1:4200");
}

TEST(Compression, ChoosesAnAcceptedEncodingAndRoundTrips) {
  EXPECT_EQ(choose_encoding("gzip, br"), ContentEncoding::brotli);
  EXPECT_EQ(choose_encoding("gzip, br;q=0"), ContentEncoding::gzip);
  EXPECT_EQ(choose_encoding("deflate"), ContentEncoding::deflate);
  EXPECT_EQ(choose_encoding("identity"), std::nullopt);
  EXPECT_EQ(choose_encoding("*"), ContentEncoding::brotli);
  EXPECT_EQ(choose_encoding("zstd"), ContentEncoding::zstd);
  EXPECT_EQ(choose_encoding("zstd, deflate"), ContentEncoding::deflate);
  std::string text(1000, 'x');
  for (auto e : {ContentEncoding::brotli, ContentEncoding::gzip, ContentEncoding::deflate,
                 ContentEncoding::zstd}) {
    auto packed = compress_body(text, e);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), text.size());
    EXPECT_EQ(decompress_body(*packed, e), text);
  }
}

TEST(Compression, SkipsSmallBodiesEventStreamsAndImages) {
  auto run = [](std::string type, std::size_t size) {
    Request r;
    r.headers.add("Accept-Encoding", "gzip");
    return compression_middleware(
        r, [&](Request&) { return Response::text(200, std::string(size, 'a'), type); });
  };
  EXPECT_FALSE(run("application/json", 20).headers.contains("content-encoding"));
  EXPECT_EQ(run("application/json", 32).headers.first("content-encoding"), "gzip");
  EXPECT_FALSE(run("text/event-stream", 500).headers.contains("content-encoding"));
  EXPECT_FALSE(run("image/png", 500).headers.contains("content-encoding"));
  EXPECT_EQ(run("image/svg+xml", 500).headers.first("content-encoding"), "gzip");
}

TEST(CompressionOverHttp, DashboardPageComesBackCompressed) {
  testing::ApiTestServer server;
  auto plain = server.get("/");
  ASSERT_EQ(plain.status, 200);
  for (auto [accept, encoding] :
       {std::pair{"br", ContentEncoding::brotli}, std::pair{"gzip", ContentEncoding::gzip},
        std::pair{"zstd", ContentEncoding::zstd}}) {
    auto packed = server.get("/", {std::string("Accept-Encoding: ") + accept});
    EXPECT_EQ(packed.header("content-encoding"), accept);
    auto unpacked = decompress_body(packed.body, encoding);
    ASSERT_TRUE(unpacked);
    // Each reply has its own nonce; everything else is the same page.
    EXPECT_EQ(unpacked->size(), plain.body.size());
  }
}

TEST(RequestGuardOverHttp, RefusesForeignHostsAndForeignOrigins) {
  types::KernelConfig config;
  config.api_key = "k";
  testing::ApiTestServer server(config);
  std::string port = std::to_string(server.port());
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/api/health", {"Host: attacker.example:" + port}, 403},
      {"GET", "/api/health", {"Host: 127.0.0.1:1"}, 403},
      {"GET", "/api/health", {"Host: 127.0.0.1"}, 403},
      {"GET", "/api/health", {"Host: 127.0.0.1.attacker.example:" + port}, 403},
      {"GET", "/api/health", {"Host: 127.0.0.1:" + port}, 200},
      {"GET", "/api/health", {"Host: 10.1.2.3:" + port}, 200},
      {"GET", "/api/health", {"Host: localhost:" + port}, 200},
      {"GET", "/api/health", {"Host: [::1]:" + port}, 200},
      {"GET", "/api/health", {"Host: LOCALHOST:" + port}, 200},
      // A state-changing request from a foreign page without credentials.
      {"POST", "/api/auth/logout", {"Origin: http://evil.example"}, 403},
      {"POST", "/api/auth/logout", {"Origin: http://localhost:" + port}, 200},
      {"POST", "/api/auth/logout", {"Origin: http://127.0.0.1:" + port}, 200},
      {"POST",
       "/api/auth/logout",
       {"Origin: http://10.1.2.3:" + port, "Host: 10.1.2.3:" + port},
       200},
      {"POST", "/api/auth/logout", {"Origin: http://10.1.2.3:" + port}, 403},
      {"POST", "/api/auth/logout", {"Origin: http://evil.example", "x-api-key: k"}, 200},
      {"POST", "/api/auth/logout", {"Origin: http://evil.example", "x-api-key: guess"}, 403},
      {"POST", "/api/auth/logout?token=guess", {"Origin: http://evil.example"}, 403},
      {"POST", "/api/auth/logout?token=k", {"Origin: http://evil.example"}, 200},
      // Reads from a foreign page are refused too, unless they carry the key; front-ends that
      // the CORS layer allows read, and a link from another site still opens the dashboard.
      {"GET", "/api/health", {"Origin: http://evil.example"}, 403},
      {"GET", "/api/health", {"Origin: http://evil.example", "x-api-key: k"}, 200},
      {"GET", "/api/health", {"Origin: http://localhost:8080"}, 200},
      {"GET",
       "/api/agents",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"},
       403},
      {"GET",
       "/",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       200},
      {"GET",
       "/",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: iframe"},
       403},
      {"GET", "/api/health", {"Sec-Fetch-Site: same-origin"}, 200},
      {"GET", "/api/health", {"Sec-Fetch-Site: none"}, 200},
      // Loopback-only operations and WebSocket upgrades always need an own origin (with the key
      // the stream opens; without a kernel behind it, it ends at once).
      {"GET", "/api/logs/stream", {"Origin: http://evil.example", "x-api-key: k"}, 200},
      {"GET", "/api/logs/stream", {"Origin: http://evil.example"}, 403},
      {"GET",
       "/api/agents/x/ws",
       {"Origin: http://evil.example", "Upgrade: websocket", "x-api-key: k"},
       403},
  };
  for (const auto& c : cases) {
    auto reply = server.call({.method = c.method, .target = c.target, .headers = c.headers});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.headers[0];
    if (reply.status == 403) {
      EXPECT_NE(reply.body.find(c.headers[0].starts_with("Host") ? "Host not allowed"
                                                                 : "Origin not allowed"),
                std::string::npos);
      EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
  }
}

// A page of another site that makes the browser send requests to the daemon spends nothing
// of the budget of the address it shares with the daemon's own page.
TEST(RequestGuardOverHttp, CrossSiteRequestsSpendNothingOfTheRateBudget) {
  testing::ApiTestServer server;
  // 10 units each: 50 of them spend a new address's whole budget.
  for (int i = 0; i < 51; ++i) {
    ASSERT_EQ(server.get("/api/marketplacex", {"Sec-Fetch-Site: cross-site"}).status, 403) << i;
  }
  EXPECT_EQ(server.get("/api/marketplacex", {"Sec-Fetch-Site: same-origin"}).status, 404);
}

}  // namespace
}  // namespace velmiros::api
