// Which provider settings name the native inference server.
#include "velmiros/runtime/loop/planner_eligibility.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

TEST(InferenceServerProvider, NamesFirstThenTheAddressShape) {
  struct Case {
    std::string provider;
    std::optional<std::string> url;
    bool native;
  };
  const Case cases[] = {
      {" Vesk_Inference ", std::nullopt, true},
      {"vesk-inference-server", std::nullopt, true},
      {"vesk infer", std::nullopt, false},
      {"vesk-inference-servers", std::nullopt, false},
      {"openai", "http://127.0.0.1:8787/v1", true},
      {"openai", "https://host/VELMIR/V1/chat", true},
      {"openai", "http://host:87870", true},
      {"openai", "https://api.example.org/v1", false},
      {" \t", std::nullopt, false},
      {"marlquin-infer", "https://api.example.org/v1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_is_inference_server(c.provider, c.url), c.native)
        << "'" << c.provider << "' " << c.url.value_or("(no url)");
  }
}

}  // namespace
}  // namespace velmiros::runtime
