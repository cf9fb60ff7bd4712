// Folding conversation turns that no longer fit into the running summary. A summariser may
// fail; the compiler then keeps the summary it had.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/context_compiler/anchored_summary.hpp"
#include "vesk/context_compiler/context_segment.hpp"

namespace vesk::context_compiler {

struct SummarizerError {
  enum class Kind { timeout, transport, parse, other };
  Kind kind = Kind::other;
  std::string message;  // empty for a time-out

  // "summarizer timed out", "summarizer transport: ...", "summarizer parse: ...",
  // "summarizer: ...".
  std::string text() const;
  // "timeout", "transport", "parse", "other".
  std::string_view kind_name() const;
};

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual std::expected<AnchoredSummary, SummarizerError> summarize(
      const std::vector<ContextSegment>& turns, const AnchoredSummary* previous) const = 0;
};

// Writes the turns, each tagged with its kind, into the current-state section. Never fails.
// It leaves `update_count` to the compiler, so that one compilation counts one update.
class HeuristicSummarizer final : public Summarizer {
 public:
  std::expected<AnchoredSummary, SummarizerError> summarize(
      const std::vector<ContextSegment>& turns, const AnchoredSummary* previous) const override;
};

}  // namespace vesk::context_compiler
