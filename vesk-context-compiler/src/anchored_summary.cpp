// The anchored summary: its empty form, its text, and whether it holds anything.
#include "vesk/context_compiler/anchored_summary.hpp"

#include <algorithm>

#include "velmiros/text/unicode_text.hpp"

namespace vesk::context_compiler {

// Starts a conversation's summary as five titled sections with empty bodies, renders it as headed
// text, and tests whether a body holds text. compile() begins from the empty form when it gets no
// previous summary, and inserts the rendered text as a recall segment only when the test passes.
AnchoredSummary default_anchored_summary() {
  AnchoredSummary summary;
  summary.sections = {{"intent", "Intent", ""},
                      {"decisions", "Decisions", ""},
                      {"files_touched", "Files touched", ""},
                      {"pending_tasks", "Pending tasks", ""},
                      {"current_state", "Current state", ""}};
  return summary;
}

std::string render_summary(const AnchoredSummary& summary) {
  std::string out;
  for (const auto& section : summary.sections) {
    const auto body = velmiros::text::trim_white_space(section.body);
    if (body.empty()) continue;
    // The separator depends on what is already written, not on the section's position, so skipped
    // sections leave no stray blank lines.
    if (!out.empty()) out += "\n\n";
    out += "## " + section.heading + "\n";
    out += body;
  }
  return out;
}

bool has_content(const AnchoredSummary& summary) {
  return std::ranges::any_of(summary.sections,
                             [](const auto& s) { return !velmiros::text::is_blank(s.body); });
}

}  // namespace vesk::context_compiler
