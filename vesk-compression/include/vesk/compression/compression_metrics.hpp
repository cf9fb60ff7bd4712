// One compression with its figures: what the compressor returned, how many tokens and bytes it
// saved, how long it took, and how much of the input's vocabulary survived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/compression/prompt_compressor.hpp"

namespace vesk::compression {

struct CompressionMetrics {
  std::string text;
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  std::optional<float> semantic_preservation_score;
  std::uint64_t original_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t elapsed_ms = 0;
  float savings_pct = 0.0f;
  EfficientMode mode = EfficientMode::Off;
};

// Runs the compressor; the semantic score is `score_override` when given, else measured.
CompressionMetrics compress_prompt_text(std::string_view text, EfficientMode mode,
                                        std::optional<float> score_override = std::nullopt);

// The share (0 to 1) of the input's content terms (words of four bytes or more, ASCII letters
// lower-cased) that the output still holds; 1 when the input has none.
float semantic_preservation_score(std::string_view input, std::string_view output);

}  // namespace vesk::compression
