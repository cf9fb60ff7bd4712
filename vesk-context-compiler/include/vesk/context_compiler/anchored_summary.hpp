// The running summary of a conversation that the context compiler keeps: five fixed sections
// (intent, decisions, files touched, pending tasks, current state) and how often it was updated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::context_compiler {

struct SummarySection {
  std::string id;
  std::string heading;
  std::string body;
};

struct AnchoredSummary {
  std::vector<SummarySection> sections;
  std::uint64_t token_estimate = 0;  // of the rendered text
  std::uint32_t schema_version = 1;
  std::uint32_t update_count = 0;
};

// The five sections with empty bodies.
AnchoredSummary default_anchored_summary();

// "## <heading>\n<trimmed body>" for every section whose body is not blank, separated by a
// blank line; the empty text when no section has a body.
std::string render_summary(const AnchoredSummary& summary);

// True when some section has a body that is not blank.
bool has_content(const AnchoredSummary& summary);

}  // namespace vesk::context_compiler
