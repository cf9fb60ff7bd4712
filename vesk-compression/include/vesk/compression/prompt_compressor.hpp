// The prompt compressor: a deterministic shortening of a prompt text before it goes to a model.
// Fenced code passes through whole, prose keeps its most informative sentences within a token
// budget, filler phrases go, and the result is used only when it is really shorter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::compression {

// Stored and compared as one byte; any non-zero value other than Aggressive acts as Balanced.
enum class EfficientMode : std::uint8_t { Off = 0, Balanced = 1, Aggressive = 2 };

// "balanced" or "aggressive" as files and logs write them; the empty text for Off.
std::string_view efficient_mode_name(EfficientMode mode);

struct CompressedPrompt {
  std::string text;
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
};

// Log target of the compressor's events.
inline constexpr std::string_view kCompressionLogTarget = "vesk_compression";

// Texts shorter than this many bytes (an estimate below 80 tokens) are never compressed.
inline constexpr std::size_t kCompressionFloorBytes = 316;

CompressedPrompt prompt_compressor(std::string_view text, EfficientMode mode);

// True when the sentence must survive compression: it holds a preservation marker (an error,
// a URL, a path or graph syntax, ...), or, in Balanced mode, a technical marker.
bool is_must_keep_sentence(std::string_view sentence, EfficientMode mode);

// The lower-cased text holds a size, a duration, a heading or a product word.
bool has_technical_marker(std::string_view text);

}  // namespace vesk::compression
