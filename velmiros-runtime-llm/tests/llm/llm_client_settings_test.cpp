// LLM client settings: limits and isolation, the HTTP client's time-outs and header checks, the
// driver cache key, and the metrics block.
#include "velmiros/runtime/llm/llm_client_settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmiros/runtime/llm/driver_cache_key.hpp"
#include "velmiros/runtime/llm/llm_metrics.hpp"

namespace velmiros::runtime {
namespace {

// Checks how an LLM configuration is normalised, how its time-outs reach the HTTP client, which
// headers that client refuses, when two driver configurations share a cache key, and how the
// metrics come out as text. normalized() takes its configuration by value, lets
// normalize_llm_config change that copy in place and returns it, so a test can set one field and
// read the result in one expression. The cache-key tests build their inputs with cfg() and compare
// whole keys, with and without a table of kept hashes.
types::LlmConfig normalized(types::LlmConfig config) {
  normalize_llm_config(config);
  return config;
}

TEST(NormalizeLlmConfig, LimitsAndIsolation) {
  struct Case {
    std::uint64_t in;
    std::uint64_t out;
  };
  // Zero stands for the default of 120000 ms, not for "no time-out", and a value above 600000 is
  // brought down to 600000. The limit itself and a value as small as 5 pass unchanged.
  for (const auto& [in, out] :
       {Case{0, 120000}, Case{600001, 600000}, Case{600000, 600000}, Case{5, 5}}) {
    EXPECT_EQ(normalized({.client_timeout_ms = in}).client_timeout_ms, out) << in;
  }
  // Same rule with other numbers: a connect time-out of 0 becomes 10000 and 120001 is cut to
  // 120000; a driver count of 0 becomes 64 and 5000 is cut to 4096.
  EXPECT_EQ(normalized({.connect_timeout_ms = 0}).connect_timeout_ms, 10000u);
  EXPECT_EQ(normalized({.connect_timeout_ms = 120001}).connect_timeout_ms, 120000u);
  EXPECT_EQ(normalized({.max_cached_drivers = 0}).max_cached_drivers, 64u);
  EXPECT_EQ(normalized({.max_cached_drivers = 5000}).max_cached_drivers, 4096u);

  // Blanks around the word and the case of its letters don't matter; the field itself is rewritten
  // to the plain lower-case word.
  for (std::string_view text : {" IsoLated\t", "isolated"}) {
    auto config = normalized({.driver_isolation = std::string(text)});
    EXPECT_EQ(config.driver_isolation, "isolated") << text;
    EXPECT_TRUE(is_driver_isolation_isolated(config));
  }
  // A misspelt or empty value gives sharing, not isolation, so a near miss such as "isolate"
  // doesn't have the effect its writer may expect.
  for (std::string_view text : {"", "isolate", "separate", "shared"}) {
    EXPECT_EQ(normalized({.driver_isolation = std::string(text)}).driver_isolation, "shared");
  }
}

TEST(BuildLlmHttpClient, CarriesTheSectionsTimeouts) {
  auto client = build_llm_http_client(normalized({.client_timeout_ms = 3000}));
  // The result is dereferenced twice below, once for the result and once for the client it holds,
  // so the test must stop here if there is none.
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->settings().timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ((*client)->settings().connect_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ((*client)->settings().user_agent, "marlquin/0.3.48");
}

// A header that could end its line early or begin another is refused before any socket is
// opened; one that only holds a colon or blanks in its value goes out (and finds nobody there).
TEST(LlmHttpClient, RefusesHeadersThatWouldBreakTheirLineBeforeSending) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    bool refused;
  };
  // The strings with a NUL are given their length of 3, because a plain literal would end at the
  // NUL and the case would only try "a" or "X".
  const std::vector<Case> cases = {
      {"CR in the value", "X-A", "a\rb", true},
      {"LF in the value", "X-A", "a\nb", true},
      {"NUL in the value", "X-A", std::string("a\0b", 3), true},
      {"line break at the value's end", "X-A", "a\r\n", true},
      {"CR in the name", "X\rA", "v", true},
      {"LF in the name", "X\nA", "v", true},
      {"NUL in the name", std::string("X\0A", 3), "v", true},
      {"colon in the name", "X:A", "v", true},
      {"blank in the name", "X A", "v", true},
      {"colon and blanks in the value", "X-A", "a: b c", false},
      {"empty value", "X-A", "", false},
  };
  const LlmHttpClient client;
  for (const auto& c : cases) {
    // Built afresh for each case, because send takes the request by move.
    base::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:1/v1/chat/completions";  // nothing listens there
    // The header under test comes second, so the check has to go on past a good first one.
    request.headers = {{"Content-Type", "application/json"}, {c.name, c.value}};
    const auto sent = client.send(std::move(request));
    ASSERT_FALSE(sent.has_value()) << c.what;
    if (c.refused) {
      EXPECT_EQ(sent.error().kind, base::HttpErrorKind::invalid_request) << c.what;
      // The text names the header but leaves out its value, so a key carried in a header doesn't
      // show up in the error.
      EXPECT_EQ(sent.error().message, "invalid HTTP header value for " + c.name) << c.what;
    } else {
      // Getting as far as a connect error shows that the headers passed the check.
      EXPECT_EQ(sent.error().kind, base::HttpErrorKind::connect) << c.what;
    }
  }
}

// Sets the model to "m" unless told otherwise and turns base_url_trusted on, so two calls differ
// only in what a test varies. The URL and the key are optional because an absent value and an
// empty one are both tried.
DriverConfig cfg(std::string provider, std::optional<std::string> base_url,
                 std::optional<std::string> key, std::optional<std::string> model = "m") {
  DriverConfig c;
  c.provider = std::move(provider);
  c.base_url = std::move(base_url);
  c.api_key = std::move(key);
  c.model = std::move(model);
  c.base_url_trusted = true;
  return c;
}

TEST(DriverCacheKey, WhatMakesTwoConfigurationsShareADriver) {
  // The provider's case and a slash at the end of the URL don't count here, while another model or
  // another API key gives another cache key.
  const auto a = driver_cache_key(cfg("Groq", "http://gw/v1", "k"));
  EXPECT_EQ(a, driver_cache_key(cfg("groq", "http://gw/v1/", "k")));
  EXPECT_NE(a, driver_cache_key(cfg("groq", "http://gw/v1", "k", "other")));
  EXPECT_NE(a, driver_cache_key(cfg("groq", "http://gw/v1", "k2")));
  // A 64-character hash stands in for the API key. The test key is the letter k, which is no
  // hexadecimal digit, so finding none shows that the key itself was not put in.
  EXPECT_EQ(a.api_key_hash.size(), 64u);
  EXPECT_EQ(a.api_key_hash.find('k'), std::string::npos);
  // Without a base URL an id unknown to the defaults has an empty endpoint; a known one not.
  EXPECT_NE(driver_cache_key(cfg("Groq", std::nullopt, "k")),
            driver_cache_key(cfg("groq", std::nullopt, "k")));
  EXPECT_EQ(driver_cache_key(cfg("p", "u", "")).api_key_hash, "none");
  EXPECT_EQ(driver_cache_key(cfg("p", "u", "")), driver_cache_key(cfg("p", "u", std::nullopt)));

  auto manifest = cfg("groq", "http://gw/v1", "k");
  // The flag is part of the cache key: with all else equal, a configuration that has it off
  // doesn't get the driver made for one that has it on.
  manifest.base_url_trusted = false;
  EXPECT_NE(driver_cache_key(manifest), a);
}

TEST(DriverCacheKey, KeptKeyHashesGiveTheKeyOfAFreshHash) {
  // Asked in this order through one table: repeats, keys differing in one byte, an empty key,
  // and more distinct keys than the table keeps (it starts again), then the first ones again.
  std::vector<DriverConfig> asked{
      cfg("groq", "http://gw/v1", "k"), cfg("groq", "http://gw/v1", "k"),
      cfg("openai", std::nullopt, "k"), cfg("groq", "http://gw/v1", "k2"),
      cfg("groq", "http://gw/v1", "K"), cfg("p", "u", ""),
      cfg("p", "u", std::nullopt),      cfg("groq", "http://gw/v1", std::string("k\0x", 3))};
  for (int i = 0; i < 150; ++i)
    asked.push_back(cfg("groq", "http://gw/v1", "key" + std::to_string(i)));
  // push_back may be given an element of the same vector; the standard library keeps this correct
  // even when the vector has to grow.
  for (int i = 0; i < 8; ++i) asked.push_back(asked[static_cast<std::size_t>(i)]);
  ApiKeyHashes hashes;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // A kept hash handed to the wrong API key would show here, for example the one of "k" given
    // for "K" or for "k" with a NUL and an x behind it.
    EXPECT_EQ(driver_cache_key(asked[i], hashes), driver_cache_key(asked[i])) << "request " << i;
  }
  // The table stays within 64 entries however many keys were asked, and the empty key is not
  // entered, as its hash field is the fixed word "none".
  EXPECT_LE(hashes.size(), 64u);
  EXPECT_EQ(hashes.count(""), 0u);
}

TEST(LlmMetrics, RenderedBlock) {
  LlmMetricsRegistry registry;
  const std::string headers =
      "# HELP llm_requests_total Total LLM HTTP requests started.\n"
      "# TYPE llm_requests_total counter\n"
      "# HELP llm_errors_total Total LLM HTTP requests that ended in error.\n"
      "# TYPE llm_errors_total counter\n"
      "# HELP llm_in_flight In-flight LLM HTTP requests.\n"
      "# TYPE llm_in_flight gauge\n"
      "# HELP llm_latency_seconds_sum Sum of LLM request wall times (seconds).\n"
      "# TYPE llm_latency_seconds_sum counter\n"
      "# HELP llm_latency_seconds_count LLM requests with recorded latency.\n"
      "# TYPE llm_latency_seconds_count counter\n";
  // With no provider entered, the HELP and TYPE lines still come out, followed by one blank line.
  EXPECT_EQ(render_llm_metrics(registry), headers + "\n");

  // The quote and the line break are there on purpose: in the label the quote gets a backslash and
  // the line break becomes an underscore, since either one left raw would break the line.
  auto counters = registry.entry("my\"prov\ny");
  counters->requests_total = 2;
  // The gauge is signed and is written as it stands, not raised to 0.
  counters->in_flight = -1;
  // 1500000000 ns come out as 1.500000000 seconds; nine decimals keep each nanosecond.
  counters->latency_ns_sum = 1'500'000'000;
  counters->latency_count = 1;
  EXPECT_EQ(render_llm_metrics(registry),
            headers +
                "llm_requests_total{provider=\"my\\\"prov_y\"} 2\n"
                "llm_errors_total{provider=\"my\\\"prov_y\"} 0\n"
                "llm_in_flight{provider=\"my\\\"prov_y\"} -1\n"
                "llm_latency_seconds_sum{provider=\"my\\\"prov_y\"} 1.500000000\n"
                "llm_latency_seconds_count{provider=\"my\\\"prov_y\"} 1\n\n");
  // Replacement goes byte by byte: the slash gives one underscore and the two bytes of é give two,
  // hence three at the end.
  EXPECT_EQ(llm_metrics_label("open ai/é"), "open_ai___");
}

}  // namespace
}  // namespace velmiros::runtime
