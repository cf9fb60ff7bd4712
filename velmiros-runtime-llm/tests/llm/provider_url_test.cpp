// Provider URLs: the defaults, environment keys kept to their own endpoint, suffixes and hosts,
// Ollama cloud, and local provider URLs.
#include "velmiros/runtime/llm/provider_url.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"

namespace velmiros::runtime {
namespace {

// Lookup neither trims nor folds case, unlike the Ollama name checks further down, so callers must
// pass the id in its exact form.
TEST(ProviderDefaults, KnownIdsAreExact) {
  EXPECT_TRUE(provider_defaults("groq"));
  EXPECT_FALSE(provider_defaults("Groq"));
  EXPECT_FALSE(provider_defaults(" groq"));
  EXPECT_EQ(provider_defaults("groq")->base_url, "https://api.groq.com/openai/v1");
  // A known provider can have empty defaults, so a found entry does not mean there is a URL to
  // call.
  EXPECT_EQ(*provider_defaults("claude-code"), (ProviderDefaults{"", "", false}));
  for (std::string_view id : {"ollama", "lmstudio", "lemonade", "vllm", "claude-code", "vertex",
                              "vertex-ai", "google-vertex"}) {
    EXPECT_FALSE(provider_defaults(id)->key_required) << id;
  }
  for (std::string_view id : {"openai", "azure", "zai", "z.ai", "ollama-cloud", "replicate"}) {
    EXPECT_TRUE(provider_defaults(id)->key_required) << id;
  }
  // The variable's name is stored per provider and cannot be built from the id plus "_API_KEY".
  EXPECT_EQ(provider_defaults("replicate")->api_key_env, "REPLICATE_API_TOKEN");
}

TEST(ProviderDefaults, EffectiveBaseUrl) {
  const std::optional<std::string> none;
  const std::optional<std::string> given = std::string("http://x:1/v1");
  // Vertex ignores a given URL and always resolves to its marker, while the command-line providers
  // put their prefix before the given text, or return the prefix alone when nothing is given.
  EXPECT_EQ(resolve_provider_base_url("vertex-ai", given), "vertex-oauth");
  EXPECT_EQ(resolve_provider_base_url("claude-code", none), "cli:");
  EXPECT_EQ(resolve_provider_base_url("claude-code", given), "cli:http://x:1/v1");
  EXPECT_EQ(resolve_provider_base_url("qwen-code", std::string("/bin/qwen")), "qwen-cli:/bin/qwen");
  // An unknown id without a URL gives an empty string, the same answer as azure below, which is
  // known but has no default endpoint.
  EXPECT_EQ(resolve_provider_base_url("my-llm", none), "");
  EXPECT_EQ(resolve_provider_base_url("anthropic", none), endpoints::kAnthropic);
  EXPECT_EQ(resolve_provider_base_url("groq", given), "http://x:1/v1");
  EXPECT_EQ(resolve_provider_base_url("groq", none), "https://api.groq.com/openai/v1");
  EXPECT_EQ(resolve_provider_base_url("azure", none), "");
}

// Keys from the environment go to an operator's endpoint, to none given, and to one that is the
// provider's own but for trailing slashes; an endpoint that only starts or ends like the own
// one, a provider whose own endpoint is empty and a tool's path take none.
TEST(ProviderDefaults, EnvironmentKeysGoOnlyToTheOwnEndpoint) {
  // One row per configuration: "trusted" is copied to the config's flag for an operator's
  // endpoint, and "allowed" is the expected answer.
  struct Case {
    std::string_view provider;
    std::optional<std::string> base_url;
    bool trusted;
    bool allowed;
  };
  // The groq rows walk the edges of the comparison: "v1///" matches once its slashes are cut, but
  // "v", "v1/x" and "v1 " with a space do not. The vertex row shows that the own endpoint may be a
  // marker instead of a URL.
  const Case cases[] = {
      {"groq", std::nullopt, false, true},
      {"groq", "http://x:1/v1", true, true},
      {"groq", "http://x:1/v1", false, false},
      {"groq", "https://api.groq.com/openai/v1", false, true},
      {"groq", "https://api.groq.com/openai/v1///", false, true},
      {"groq", "https://api.groq.com/openai/v", false, false},
      {"groq", "https://api.groq.com/openai/v1/x", false, false},
      {"groq", "https://api.groq.com/openai/v1 ", false, false},
      {"openai", "https://api.openai.com/v1/", false, true},
      {"codex", "https://api.openai.com/v1", false, true},
      {"anthropic", "https://api.anthropic.com", false, true},
      {"gemini", "https://generativelanguage.googleapis.com/", false, true},
      {"kimi_coding", "https://api.kimi.com/coding", false, true},
      {"azure", "", false, false},
      {"azure", "https://r.openai.azure.com", false, false},
      {"my-llm", "http://x:1/v1", false, false},
      {"my-llm", "", false, false},
      {"claude-code", "/usr/bin/claude", false, false},
      {"vertex", "vertex-oauth", false, true},
      {"ollama", "http://localhost:11434/v1/", false, true},
  };
  // A fresh config for each row keeps one row's URL or flag from leaking into the next.
  for (const auto& c : cases) {
    DriverConfig config;
    config.provider = std::string(c.provider);
    config.base_url = c.base_url;
    config.base_url_trusted = c.trusted;
    EXPECT_EQ(environment_keys_allowed(config), c.allowed)
        << c.provider << " " << c.base_url.value_or("(none)") << (c.trusted ? " trusted" : "");
    // The own endpoint must stay equal to what resolving without a URL gives. If the two drifted
    // apart, a provider's default endpoint could lose its environment key.
    EXPECT_EQ(own_provider_base_url(c.provider),
              resolve_provider_base_url(c.provider, std::nullopt))
        << c.provider;
  }
}

// White space, trailing slashes and "/v1" segments are removed until none is left, so "/v1/v1/"
// vanishes completely. Only a whole segment counts, which is why "/v10" stays.
TEST(StripV1Suffix, Cases) {
  EXPECT_EQ(strip_v1_suffix(""), "");
  EXPECT_EQ(strip_v1_suffix("   "), "");
  EXPECT_EQ(strip_v1_suffix("///"), "");
  EXPECT_EQ(strip_v1_suffix(" http://127.0.0.1:8000/v1/ "), "http://127.0.0.1:8000");
  EXPECT_EQ(strip_v1_suffix("http://localhost:11434/v1/v1/"), "http://localhost:11434");
  EXPECT_EQ(strip_v1_suffix("http://localhost:8000/api"), "http://localhost:8000/api");
  EXPECT_EQ(strip_v1_suffix("http://h/v10"), "http://h/v10");
}

TEST(BaseUrlHost, Cases) {
  // The host comes back in lower case without user, port, path or IPv6 brackets. A missing scheme
  // is fine: in "localhost:11434/v1" the part before the colon is the host, not a scheme. An empty
  // host gives no value instead of an empty string.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"http://user@LocalHost:11434/v1", "localhost"},
      {"http://[::1]:11434", "::1"},
      {"http://[::1]", "::1"},
      {"10.0.0.5:8000", "10.0.0.5"},
      {"localhost:11434/v1", "localhost"},
      {"HTTP://LOCALHOST", "localhost"},
      {"http:///models", std::nullopt},
      {"http://:8080", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(base_url_host(url), host) << url;
}

TEST(IsOllamaCloud, ServiceHostAndSubdomainsOnly) {
  for (std::string_view url : {"https://ollama.com", "https://OLLAMA.COM/v1", "ollama.com",
                               "https://api.ollama.com:443/x", "eu.ollama.com/v1/"}) {
    EXPECT_TRUE(is_ollama_cloud(url)) << url;
  }
  // The match needs a dot before the service's name and nothing after it: the first URL merely
  // ends in the same letters, and the last one has the name at the front of another domain.
  for (std::string_view url : {"https://notollama.com", "http://localhost:11434",
                               "http://192.168.1.2:11434", "https://ollama.com.evil.net"}) {
    EXPECT_FALSE(is_ollama_cloud(url)) << url;
  }
}

// Hyphen and underscore spellings are both accepted, but the whole name must match. The cloud
// names also pass the general check, while plain "ollama" fails the cloud check.
TEST(OllamaProviderNames, TrimmedAndAsciiLowerCased) {
  EXPECT_TRUE(is_ollama_provider(" Ollama "));
  EXPECT_TRUE(is_ollama_provider("OLLAMA_CLOUD"));
  EXPECT_FALSE(is_ollama_provider("ollamas"));
  EXPECT_TRUE(is_ollama_cloud_provider("Ollama-Cloud"));
  EXPECT_FALSE(is_ollama_cloud_provider("ollama"));
}

TEST(IsLocalProviderUrl, Cases) {
  for (std::string_view url :
       {"", "http://localhost:11434/v1", "http://127.0.0.1:8000", "http://10.1.2.3",
        "http://172.31.0.1", "http://192.168.0.9:1234", "http://169.254.1.1", "http://[::1]:80",
        "http://[fe80::1]", "http://printer.local", "http://gpu-box:8000",
        "http://[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(is_local_provider_url(url)) << url;
  }
  for (std::string_view url :
       {"https://api.openai.com/v1", "http://172.32.0.1", "http://8.8.8.8", "https://ollama.com",
        "http://[2001:db8::1]:8080", "http://[2606:4700::1111]/v1"}) {
    EXPECT_FALSE(is_local_provider_url(url)) << url;
  }
}

// The result is a plain string, and each case without a key gives an empty one. Where the server
// is decides first, then the configured key, and only then the variable.
TEST(ResolveOllamaApiKey, KeyGoesOnlyWhereItBelongs) {
  const auto env = test_env({{"OLLAMA_API_KEY", "env-key"}});
  const std::optional<std::string> none;
  // A local server never gets a key.
  EXPECT_EQ(resolve_ollama_api_key("ollama", "http://localhost:11434/v1", none, env), "");
  // Even an explicitly configured key is dropped for a local server.
  EXPECT_EQ(resolve_ollama_api_key("ollama", "http://localhost:11434/v1", "mine", env), "");
  // The hosted service gets the variable when nothing is configured.
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", none, env), "env-key");
  // A configured key wins over the variable and is trimmed. The URL alone makes this the hosted
  // service, just as the provider id alone does when the URL is empty.
  EXPECT_EQ(resolve_ollama_api_key("ollama", "https://ollama.com", " mine ", env), "mine");
  // A remote server that is not the service: only its own configured key.
  EXPECT_EQ(resolve_ollama_api_key("ollama", "https://gpu.example.com", none, env), "");
  // The variable is still set in this environment, so the result shows that the configured key is
  // used here on its own account.
  EXPECT_EQ(resolve_ollama_api_key("ollama", "https://gpu.example.com", "own", env), "own");
  // The keyless marker, configured or in the variable.
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", "ollama-local", env), "");
  // The marker is checked after the variable has been read as well, so it is not sent as if it
  // were a real key.
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", none,
                                   test_env({{"OLLAMA_API_KEY", "ollama-local"}})),
            "");
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", none, test_env({})), "");
}

}  // namespace
}  // namespace velmiros::runtime
