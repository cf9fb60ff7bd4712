// A driver's call against a fake loopback server: waits to retry, pauses ended by a stop or the
// time limit, the sent hook, secrets scrubbed from errors, and wiped texts.
#include "velmiros/runtime/drivers/driver_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime {
namespace {

using namespace std::chrono_literals;

// The error that ends a refused call carries the fixed hint, not the provider's hour.
TEST(WaitToRetry, TheLastRefusalCarriesTheFixedHintWhateverTheProviderAsks) {
  base::HttpResponse response;
  response.status = 429;
  response.headers.push_back({"Retry-After", "3600"});
  const base::Logger log("velmiros_runtime::drivers::test");
  DriverCall call(std::make_shared<const LlmHttpClient>());
  struct Case {
    bool overloaded;
    LlmError error;
  };
  for (const Case& c :
       {Case{false, LlmError::rate_limited(5000)}, Case{true, LlmError::overloaded(5000)}}) {
    auto last = wait_to_retry(call, response, kMaxRetries, c.overloaded, log, "retrying");
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error(), c.error) << c.overloaded;
  }
}

TEST(DriverCall, APauseEndsAtTheStopRequestOrTheTimeLimit) {
  auto client = std::make_shared<const LlmHttpClient>(HttpClientSettings{"", 200ms, 1s});
  {
    DriverCall call(client);
    EXPECT_TRUE(call.pause(10ms).has_value());
    auto started = std::chrono::steady_clock::now();
    auto expired = call.pause(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().text(),
              "HTTP error: no complete answer within the call's time limit of 200 ms");
  }
  std::stop_source stop;
  stop.request_stop();
  ScopedDriverStop scope(stop.get_token());
  DriverCall stopped(client);
  EXPECT_EQ(stopped.interruption(),
            LlmError::http("the call was stopped before the answer was complete"));
}

TEST(DriverCall, TheSentHookRunsOnceWhenTheFirstRequestGoesOutOrItsPostReturns) {
  // The server answers only once the hook ran (or after two seconds, saying it did not).
  std::atomic<bool> hooked = false;
  test_support::FakeHttpServer server([&](const auto&, auto& connection) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!hooked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    connection.respond(200, "", hooked ? "after the hook" : "before the hook");
  });
  int closed_port;
  {
    test_support::FakeHttpServer gone([](const auto&, auto&) {});
    closed_port = gone.port();
  }
  const std::string answering = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    const char* what;
    std::vector<std::string> posts;    // to these URLs, in one call under one scope
    std::vector<std::string> answers;  // each post's body, or "error"
  };
  const Case cases[] = {
      {"one post", {answering}, {"after the hook"}},
      {"two posts", {answering, answering}, {"after the hook", "after the hook"}},
      {"a refused post, then one answered", {refused, answering}, {"error", "after the hook"}},
  };
  auto client = std::make_shared<const LlmHttpClient>(HttpClientSettings{"", 5s, 1s});
  for (const auto& c : cases) {
    hooked = false;
    int calls = 0;
    std::vector<int> calls_after_each;
    const auto caller = std::this_thread::get_id();
    ScopedSentHook scope([&] {
      ++calls;
      EXPECT_EQ(std::this_thread::get_id(), caller) << c.what;
      hooked = true;
    });
    DriverCall call(client);
    std::vector<std::string> answers;
    for (const auto& url : c.posts) {
      auto answer = call.post(url, {}, "{}");
      answers.push_back(answer ? answer->body : "error");
      calls_after_each.push_back(calls);
    }
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(calls_after_each, std::vector<int>(c.posts.size(), 1)) << c.what;
  }
}

TEST(ScrubSecrets, EveryOccurrenceIsReplacedOnceEvenWhenTheSecretIsInTheMarker) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string scrubbed;
  };
  const Case cases[] = {
      {"key=e&x=e", {"e"}, "k[redacted]y=[redacted]&x=[redacted]"},
      {"a red car", {"a"}, "[redacted] red c[redacted]r"},
      {"red", {"red"}, "[redacted]"},
      {"redacted", {"red", "redacted"}, "[redacted]"},
      {"[redacted]", {"[redacted]"}, "[redacted]"},
      {"abcabc", {"", "bc"}, "a[redacted]a[redacted]"},
      {"no secret here", {"zzz"}, "no secret here"},
      {"", {"e"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_secrets(c.text, c.secrets), c.scrubbed) << c.text;
  }
}

TEST(ScrubSecrets, ATransportErrorWithAOneLetterKeyComesBack) {
  int closed_port;
  {
    test_support::FakeHttpServer gone([](const auto&, auto&) {});
    closed_port = gone.port();
  }
  auto client = std::make_shared<const LlmHttpClient>(HttpClientSettings{"", 5s, 1s});
  for (std::string key : {"e", "a", "red", "d]"}) {
    DriverCall call(client, {key});
    auto answer =
        call.post("http://127.0.0.1:" + std::to_string(closed_port) + "/?key=" + key, {}, "{}");
    ASSERT_FALSE(answer.has_value()) << key;
    EXPECT_LT(answer.error().text().size(), 4096u) << key;
  }
}

TEST(WipeText, ClearsTheWholeBuffer) {
  std::string secret = "sk-0123456789abcdefghijklmnop";
  secret.reserve(64);
  const char* data = secret.data();
  wipe_text(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), data);
  for (std::size_t i = 0; i < 29; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace velmiros::runtime
