// How confident a model was while it wrote one response, from the log-probabilities of its
// tokens. A driver fills it; everything between the driver and the agent loop passes it on.
#pragma once

#include <cstdint>
#include <string>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

enum class VitalsGate : std::uint8_t { Pass, Warn, Fail };

template <>
struct EnumTraits<VitalsGate> {
  static constexpr std::string_view name = "VitalsGate";
  static constexpr std::array<EnumEntry<VitalsGate>, 3> entries{{
      {VitalsGate::Pass, "pass"},
      {VitalsGate::Warn, "warn"},
      {VitalsGate::Fail, "fail"},
  }};
};

struct CognitiveVitals {
  VitalsGate gate = VitalsGate::Pass;
  std::string phase;  // "reasoning:0.82" and the like, as the producer writes it
  float trust = 0;
  float mean_logprob = 0;
  float entropy = 0;
  std::uint32_t sample_tokens = 0;

  friend bool operator==(const CognitiveVitals&, const CognitiveVitals&) = default;
};
VELMIROS_RECORD(CognitiveVitals, gate, phase, trust, mean_logprob, entropy, sample_tokens)
inline RecordRules velmiros_record_rules(const CognitiveVitals*) {
  return {.required = {"gate", "phase", "trust", "mean_logprob", "entropy", "sample_tokens"}};
}

}  // namespace velmiros::types
