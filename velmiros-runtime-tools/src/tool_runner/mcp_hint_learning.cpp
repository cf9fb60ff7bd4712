// Facts learnt from the language MCP server's guidance: capabilities, recommended next tools and
// wizard state.
#include "velmiros/runtime/tool_runner/mcp_hint_learning.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_blocks.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"
#include "velmiros/runtime/key_digest.hpp"

namespace velmiros::runtime {

bool is_language_mcp_tool(std::string_view tool_name) {
  // The prefix is nine characters long, so a name made of the prefix alone counts as well.
  return tool_name.size() >= 9 && tool_name.starts_with("mcp_vesk_");
}

void learn_from_mcp_hints(GraphMemoryWriter* writer, bool learning_off, const base::Uuid& session,
                          std::string_view tool_name, std::string_view result) {
  if (!is_language_mcp_tool(tool_name)) return;
  // Runs before the learning switch and the writer are looked at, so the session's blocks see
  // every language tool result even when nothing is to be recorded.
  const VeskBlockChanges changed = vesk_mcp_state_blocks(session, tool_name, result);
  if (!changed.capabilities_changed && !changed.recommended_changed && !changed.wizard_changed) {
    return;
  }
  if (learning_off || writer == nullptr) return;
  const auto answer = base::parse_json_or_discarded(result);
  if (answer.is_discarded()) return;
  // The capabilities tag names the whole raw answer; the other two name their own text.
  if (changed.capabilities_changed && tool_name == "mcp_vesk_vesk_capabilities") {
    if (auto block = render_vesk_capabilities_block(answer)) {
      writer->record_hint_fact(*block, 0.95f, {"mcp:vesk:capabilities", "v:" + sha256_hex(result)});
    }
  }
  // Not tied to one tool name: any language tool may carry recommendations, so a capabilities
  // answer can record two facts.
  if (changed.recommended_changed && answer.is_object() &&
      answer.contains("recommended_next_tools")) {
    if (auto block = render_vesk_recommended_tools_block(answer)) {
      // Hashed into a local first, because the block is moved in the call below and the order in
      // which arguments are evaluated is not fixed. The tag follows the rendered text, so it
      // changes only when that text does.
      const std::string version = "v:" + sha256_hex(*block);
      writer->record_hint_fact(std::move(*block), 0.9f, {"mcp:vesk:recommended_next", version});
    }
  }
  // Both conditions are needed: a changed wizard state is recorded only from the answer of the
  // tool that starts the wizard.
  if (changed.wizard_changed && tool_name == "mcp_vesk_vesk_get_started") {
    if (auto block = render_vesk_wizard_block(answer)) {
      const std::string version = "v:" + sha256_hex(*block);
      writer->record_hint_fact(std::move(*block), 0.9f, {"mcp:vesk:wizard_state", version});
    }
  }
}

}  // namespace velmiros::runtime
