// The answer of a finished turn and its outcome name.
#include "velmiros/kernel/turns/turn_answer.hpp"

namespace velmiros::kernel {

// Only these six ASCII characters count as blank, so empty text gives false and a no-break space
// counts as visible.
bool has_visible_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

// Copies what lies outside the blocks: "a<think>b</think>c" gives "ac". Blocks do not nest, since
// the first closing tag ends one, and a closing tag with no opening before it stays in the text.
std::string strip_think_tags(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto open = text.find("<think>", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    auto close = text.find("</think>", open);
    // An unclosed block is reasoning to the end of the text.
    if (close == std::string_view::npos) return out;
    at = close + std::string_view("</think>").size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// The order decides: silence wins over any wording, then a provider phrase anywhere in the answer,
// then an opening at its very start.
std::string_view classify_placeholder_reply(std::string_view answer, bool silent) {
  if (silent) return "user_silent";
  static constexpr std::string_view kProviderFailures[] = {
      "inference backend returned empty responses repeatedly", "No assistant text (0 tokens)",
      "model call did not complete"};
  for (auto phrase : kProviderFailures) {
    if (answer.find(phrase) != std::string_view::npos) return "provider_error";
  }
  // Openings whose bracket is left unclosed match whatever follows, such as the token counts
  // answer_text puts in.
  static constexpr std::string_view kEmptyModelOpenings[] = {
      "[Task completed — the agent executed tools but did not produce a text summary.]",
      "[The model returned an empty response.",
      "[Partial response — token limit reached with no text output.]",
      "[The agent completed processing but returned no text response."};
  for (auto opening : kEmptyModelOpenings) {
    if (answer.starts_with(opening)) return "empty_model";
  }
  return "completed";
}

std::string answer_text(std::string_view reply, bool silent, std::uint64_t input_tokens,
                        std::uint64_t output_tokens, std::uint32_t iterations) {
  if (silent) return {};
  std::string stripped = strip_think_tags(reply);
  // The stripped reply is returned untrimmed; the blank test only chooses the fallback.
  if (has_visible_text(stripped)) return stripped;
  if (input_tokens != 0 || output_tokens != 0) {
    // With 120, 0 and 2 this ends "(120 in / 0 out | 2 iter)]". classify_placeholder_reply matches
    // its opening as "empty_model", so change both together.
    return "[The agent completed processing but returned no text response. (" +
           std::to_string(input_tokens) + " in / " + std::to_string(output_tokens) + " out | " +
           std::to_string(iterations) + " iter)]";
  }
  // Reached only when both counts are zero; its "No assistant text (0 tokens)" is what yields
  // "provider_error".
  return "[No assistant text (0 tokens). The model call did not complete — usually a missing or "
         "invalid provider API key. For OpenRouter: Settings → Providers, or set "
         "OPENROUTER_API_KEY for the daemon. If an error line appears below, that is the real "
         "cause.]";
}

}  // namespace velmiros::kernel
