// Token counts of prompt texts under the o200k and cl100k byte-pair vocabularies: the text is
// split by the vocabulary's own pre-tokenizing pattern and every piece is merged pair by pair in
// rank order. Special-token markers are counted as ordinary text. Each tokenizer is built once
// per process on first use and shared by all threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmiros::runtime {

// Nothing when the vocabularies were not built into this program.
std::optional<std::uint64_t> count_tokens_o200k(std::string_view text);
std::optional<std::uint64_t> count_tokens_cl100k(std::string_view text);

// Names the counter and the vocabularies it was built with.
inline constexpr std::string_view kTokenizerVersion = "velmiros-bpe/1 (o200k_base, cl100k_base)";

}  // namespace velmiros::runtime
