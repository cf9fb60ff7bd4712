// Folding turns that no longer fit into the anchored summary.
#include "vesk/context_compiler/summarizer.hpp"

#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace vesk::context_compiler {

// A timeout drops its message. Kind::other leaves the switch, so the last return also serves a
// value outside the enum.
std::string SummarizerError::text() const {
  switch (kind) {
    case Kind::timeout:
      return "summarizer timed out";
    case Kind::transport:
      return "summarizer transport: " + message;
    case Kind::parse:
      return "summarizer parse: " + message;
    case Kind::other:
      break;
  }
  return "summarizer: " + message;
}

std::string_view SummarizerError::kind_name() const {
  switch (kind) {
    case Kind::timeout:
      return "timeout";
    case Kind::transport:
      return "transport";
    case Kind::parse:
      return "parse";
    case Kind::other:
      break;
  }
  return "other";
}

// Works on a copy of the previous summary, or on the default one when the pointer is null. The
// turns replace the body of current_state, while the other sections and update_count carry over.
std::expected<AnchoredSummary, SummarizerError> HeuristicSummarizer::summarize(
    const std::vector<ContextSegment>& turns, const AnchoredSummary* previous) const {
  AnchoredSummary summary = previous != nullptr ? *previous : default_anchored_summary();
  std::string described;
  for (const auto& turn : turns) {
    if (!described.empty()) described += "\n\n";
    described += "[" + std::string(snake_name(turn.kind)) + "] " + turn.text;
  }
  for (auto& section : summary.sections) {
    if (section.id == "current_state") {
      // The move empties the joined turns, so the loop must stop at this section.
      section.body = std::move(described);
      break;
    }
  }
  // Estimated last, because the rendered text includes the body just written.
  summary.token_estimate = compression::estimate_tokens(render_summary(summary));
  return summary;
}

}  // namespace vesk::context_compiler
