// The first step of the post-turn graph pass: one graph-extractor run over the agent's graph
// (the agent-language runtime's pass: fact recurrences, persona signals, the axis snapshot),
// then, when it merged no signal, a correction tick that pulls the five axes towards neutral and
// stores them for an agent that already has persona nodes.
//
//   auto step = run_graph_extractor_step(writer, streaming);
//   if (step.failed) ...  // every error is logged already
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/runtime/persona/persona_pass.hpp"

namespace velmiros::runtime {

class AgentGraphMemoryWriter;

struct GraphExtractorStep {
  vesk::runtime::ExtractionReport report;
  // One of the report's three errors is present.
  bool failed = false;
};

// Runs the step under the writer's store (one commit for its writes), logs each error of the
// report, and announces the persona write unless the report holds a persona error.
GraphExtractorStep run_graph_extractor_step(AgentGraphMemoryWriter& writer, bool streaming);

// `error` as the target's text when it has none, else joined to it by "; correction write: ".
void append_correction_error(std::optional<std::string>& target, std::string_view error);

// The report as the pass's warning shows it: the type and every field in order.
std::string extraction_report_text(const vesk::runtime::ExtractionReport& report);

}  // namespace velmiros::runtime
