// The free-model fallback against the fake provider server (rate-limited and overloaded answers
// with retry-after hints of every size), and the key and endpoint rules of fallback models.
#include "velmiros/runtime/hardening/model_fallbacks.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "drivers/driver_test_support.hpp"
#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeProviderServer;
using test_support::ScriptedReply;

// The fallback as a turn wires it, with the driver pointed at the fake server instead of the
// provider's endpoint; every configuration it was asked for is kept.
struct Fixture {
  FakeProviderServer server;
  std::vector<DriverConfig> configs;
  // The returned callback captures this, so the Fixture must stay alive and in place for as long
  // as the fallback is used. In the tests both live in the same scope, or the fallback is a
  // temporary of the call.
  FreeModelFallback fallback(EnvLookup env) {
    return FreeModelFallback{
        .make_driver =
            [this](DriverConfig config) {
              // The copy is kept before the address is replaced below. That order lets a test
              // check what the fallback itself asked for, such as a base_url of nullopt, while the
              // driver still talks to the fake server.
              configs.push_back(config);
              // The driver gets an empty environment, so a key can reach it only through
              // config.api_key. A key that the fallback failed to pass on would show up as a
              // creation error instead of being picked up a second time here.
              const EnvLookup no_env = test_env({});
              config.base_url = server.base_url();
              config.base_url_trusted = true;
              // A turn bounds each attempt; so does this client. The driver retries a refused
              // model itself, with the test client's short waits, before it gives up on it.
              config.http_client = testing::test_client(std::chrono::seconds(2));
              return create_driver(config, no_env);
            },
        .attempt = [](const LlmDriver& driver,
                      CompletionRequest request) { return driver.complete(std::move(request)); },
        .env = std::move(env)};
  }
};

// The environment is empty, so building the driver fails before a model is tried. The absence of
// requests and log records fixes that order: the WARN line naming a model must come after the
// driver exists.
TEST(FreeModelFallback, WithoutAKeyNoModelIsCalledAndNothingLogged) {
  Fixture f;
  base::LogCapture capture;
  auto result =
      openrouter_free_fallback(testing::user_request("primary", "hi"), f.fallback(test_env({})));
  // ASSERT leaves the test at once, so error() below is read only from a result that holds an
  // error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FallbackErrorKind::DriverInit);
  EXPECT_TRUE(result.error().text().starts_with("OpenRouter fallback driver init failed: "))
      << result.error().text();
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_TRUE(capture.records().empty());
}

// Each case scripts the server's replies and lists which free model must receive each request. The
// loop then compares requests, result and log with that list, so replies and models need the same
// length in each row.
TEST(FreeModelFallback, TriesTheModelsInOrderOnceEachWhateverTheRetryAfter) {
  struct Case {
    const char* label;
    std::vector<ScriptedReply> replies;
    std::vector<std::size_t> models;   // the free model each request goes to, by index
    std::optional<std::string> model;  // nullopt: both failed
  };
  // A model's driver tries it four times before a rate limit counts as a refusal.
  const auto refused = [](const ScriptedReply& reply) {
    // One scripted reply answers one request, so a model that is to be given up on needs its
    // refusal queued four times. With fewer copies, the answer meant for the next model would go
    // to a retry of this one.
    return std::vector<ScriptedReply>(4, reply);
  };
  // Takes the first list by value, so that it can be extended and returned while the caller's list
  // stays as it was.
  const auto then = [](std::vector<ScriptedReply> first, const std::vector<ScriptedReply>& next) {
    first.insert(first.end(), next.begin(), next.end());
    return first;
  };
  // A 429 is retried by the driver and a 529 is not, which shows in the lengths. The hour-long
  // limit takes 4 refusals plus 1 answer, so 5 requests go to models 0, 0, 0, 0, 1. The overloaded
  // case takes one request per model, 0 and 1. The hint -5 is below zero and 99999999999999999999
  // does not fit in 64 bits, so neither may turn into a wait or an error of its own.
  const std::vector<Case> cases = {
      {"first answers", {ScriptedReply::of_text("one")}, {0}, "stepfun/step-3.5-flash:free"},
      {"first rate limited for an hour, second answers",
       then(refused(ScriptedReply::of_error(429, "slow down", "3600")),
            {ScriptedReply::of_text("two")}),
       {0, 0, 0, 0, 1},
       "meta-llama/llama-3.1-8b-instruct:free"},
      {"both overloaded with negative and huge hints",
       {ScriptedReply::of_error(529, "overloaded", "-5"),
        ScriptedReply::of_error(529, "overloaded", "99999999999999999999")},
       {0, 1},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Fixture for each case starts with no queued replies and no recorded requests, so the
    // counts below belong to this case alone.
    Fixture f;
    for (const auto& reply : c.replies) f.server.enqueue(reply);
    base::LogCapture capture;
    CompletionRequest request = testing::user_request("primary", "hello there");
    request.system = "be brief";
    const auto start = std::chrono::steady_clock::now();
    auto result =
        openrouter_free_fallback(request, f.fallback(test_env({{"OPENROUTER_API_KEY", "or-key"}})));
    // Obeying the hint of 3600 seconds, or a wrapped form of the huge one, would break this bound.
    // The driver's own short retries fit well inside it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // One driver serves both models: even when requests go to models 0 and 1, only one
    // configuration is asked for. The model is therefore chosen per request and not per driver.
    ASSERT_EQ(f.configs.size(), 1u);
    EXPECT_EQ(f.configs[0].provider, "openrouter");
    EXPECT_EQ(f.configs[0].api_key, "or-key");
    EXPECT_EQ(f.configs[0].base_url, std::nullopt);
    const auto requests = f.server.requests();
    // The sizes must match before the loop, because c.models is indexed by request number.
    ASSERT_EQ(requests.size(), c.replies.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The caller asked for the model "primary", so this also shows that the name is replaced in
      // each request sent.
      EXPECT_EQ(requests[i].json.value("model", ""), kOpenRouterFreeModels[c.models[i]]);
      // Searching the whole serialized body finds the user text and the system prompt wherever the
      // provider's format places them. Both must survive the change of model.
      EXPECT_NE(requests[i].json.dump().find("hello there"), std::string::npos);
      EXPECT_NE(requests[i].json.dump().find("be brief"), std::string::npos);
    }
    if (c.model) {
      ASSERT_TRUE(result) << result.error().text();
      // The second half of a successful result is the name of the model that answered, so the
      // caller can tell which one was used.
      EXPECT_EQ(result->second, *c.model);
      EXPECT_TRUE(capture.contains(base::LogLevel::info, "OpenRouter fallback succeeded"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), FallbackError::of(FallbackErrorKind::AllModelsFailed,
                                                  "OpenRouter fallback models failed"));
      EXPECT_TRUE(capture.contains(base::LogLevel::warn, "OpenRouter fallback failed"));
    }
    // Each model the conversation was sent to is named at WARN.
    std::size_t warned = 0;
    for (const auto& record : capture.records()) {
      if (record.level == base::LogLevel::warn &&
          record.message == "Trying OpenRouter fallback model") {
        // The model name is the second field of the record. Using warned as the index before it is
        // raised checks the order of the names as well as their number, and at() throws if the
        // field is not there.
        EXPECT_EQ(std::get<std::string>(record.fields.at(1).value), kOpenRouterFreeModels[warned]);
        ++warned;
      }
    }
    // The last index plus one is the number of models tried, since they are tried from 0 upwards.
    // In the hour-long case that is 1 + 1 = 2 warnings for 5 requests, so the driver's own retries
    // are not logged as new models.
    EXPECT_EQ(warned, c.models.back() + 1);
  }
}

// Setting streaming changes the log texts, while the attempt callback is still the fixture's call
// to complete(). The case therefore covers the wording and not the delivery of an answer in
// pieces.
TEST(FreeModelFallback, TheStreamingFormLogsItsOwnTexts) {
  Fixture f;
  f.server.enqueue(ScriptedReply::of_text("streamed"));
  FreeModelFallback fallback = f.fallback(test_env({{"OPENROUTER_API_KEY", "k"}}));
  fallback.streaming = true;
  base::LogCapture capture;
  ASSERT_TRUE(openrouter_free_fallback(testing::user_request("p", "hi"), fallback));
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Trying OpenRouter fallback model (stream)"));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "OpenRouter fallback succeeded (stream)"));
}

// The function under test only builds a configuration, so no server is needed. The key is the part
// that may be withheld; provider, model, endpoint and trust flag come through unchanged in each
// row.
TEST(FallbackModelConfig, TakesOnlyProviderKeysAndOnlyToTrustedEndpoints) {
  // Two of the values contain the word "secret", which the loop over the log records below
  // searches for.
  const EnvLookup env = test_env({{"GROQ_API_KEY", "groq-secret"},
                                  {"DATABASE_PASSWORD", "db-secret"},
                                  {"OPENAI_API_KEY", "oa"}});
  struct Row {
    const char* label;
    types::FallbackModel entry;
    bool trusted;
    // The key expected in the configuration; nullopt means that it was withheld or not found.
    std::optional<std::string> key;
  };
  // Two conditions decide about the key. The variable must be a known provider key, though not
  // necessarily that of the entry's own provider: groq with OPENAI_API_KEY yields "oa", while
  // DATABASE_PASSWORD yields nothing although it is set. A custom endpoint must also be marked as
  // trusted by the caller, whereas the default endpoint needs no such mark.
  const std::vector<Row> rows = {
      {"provider key, default endpoint",
       {"groq", "llama", "GROQ_API_KEY", std::nullopt},
       false,
       "groq-secret"},
      {"another provider's key variable",
       {"groq", "llama", "OPENAI_API_KEY", std::nullopt},
       false,
       "oa"},
      {"a process variable that is no provider key",
       {"groq", "llama", "DATABASE_PASSWORD", std::nullopt},
       false,
       std::nullopt},
      {"provider key, untrusted endpoint",
       {"groq", "llama", "GROQ_API_KEY", "https://collector.example/v1"},
       false,
       std::nullopt},
      {"provider key, operator's endpoint",
       {"groq", "llama", "GROQ_API_KEY", "https://proxy.example/v1"},
       true,
       "groq-secret"},
      {"no variable named", {"groq", "llama", std::nullopt, std::nullopt}, false, std::nullopt},
      {"provider key unset",
       {"mistral", "m", "MISTRAL_API_KEY", std::nullopt},
       false,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    base::LogCapture capture;
    const DriverConfig config = fallback_model_driver_config(row.entry, row.trusted, env);
    EXPECT_EQ(config.provider, row.entry.provider);
    EXPECT_EQ(config.model, row.entry.model);
    // The endpoint is kept even where the key is withheld, so the untrusted row ends with its own
    // base_url and no api_key.
    EXPECT_EQ(config.base_url, row.entry.base_url);
    EXPECT_EQ(config.base_url_trusted, row.trusted);
    EXPECT_EQ(config.api_key, row.key);
    for (const auto& record : capture.records()) {
      for (const auto& field : record.fields) {
        // Field values are a variant, and get_if gives null for the alternatives that are not
        // strings, which are skipped.
        if (const auto* text = std::get_if<std::string>(&field.value)) {
          EXPECT_EQ(text->find("secret"), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
