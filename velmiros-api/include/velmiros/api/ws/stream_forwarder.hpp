// The relay of one streamed chat turn: the kernel's turn events become frames for the client
// while the turn runs (reply text batched, tool traffic cut to the connection's verbosity),
// and what the turn's summary frame needs is gathered on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/api/ws/ws_sender.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"

namespace velmiros::api {

struct WsTurnSummary {
  std::string reply_text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint8_t compression_savings_pct = 0;
  std::optional<std::string> compressed_input;
  std::optional<double> compression_semantic_score;  // a 32-bit float on the stream
  std::optional<double> adaptive_confidence;
  std::optional<nlohmann::json> eco_counterfactual;  // already in its wire form
  std::optional<nlohmann::json> prompt_receipt;
  std::optional<std::string> adaptive_eco_effective_mode;
  std::optional<std::string> adaptive_eco_recommended_mode;
  std::optional<std::vector<std::string>> adaptive_eco_reason_codes;
  // How many events arrived, phase notices not counted.
  std::uint64_t events = 0;
};

inline constexpr std::chrono::milliseconds kTextFlushDelay{100};
inline constexpr std::size_t kTextFlushBytes = 200;
// Pending reply text is held for at most this long after the first piece of a batch; an idle
// timer never fires.
inline constexpr std::chrono::hours kForwarderIdle{24};

// The frame of one event at this verbosity level (0 off, 1 on, anything else full), or nothing:
// reply and reasoning text, usage and turn metadata have no frame of their own here.
std::optional<nlohmann::json> ws_stream_event_json(const runtime::StreamEvent& event,
                                                   std::uint8_t level);

// Relays the events until the channel closes (or `stop` is raised), then returns the summary.
// A failed send loses that frame only; the turn's text and totals are still gathered.
WsTurnSummary ws_stream_forwarder(runtime::StreamEventReceiver& events, const WsSender& sender,
                                  const WsVerbosity& verbosity, std::stop_token stop = {});

}  // namespace velmiros::api
