// Short Markdown blocks made from the answers of the VESK tool server, shown to the model in
// later turns of a session: the authoring wizard's state, the adapters and verbs it may use,
// contract mismatches of the last validation, and the tools the server recommends next. Each
// block is bounded so that it can sit in every later prompt.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

std::optional<std::string> render_vesk_wizard_block(const nlohmann::json& answer);
std::optional<std::string> render_vesk_capabilities_block(const nlohmann::json& answer);
std::optional<std::string> render_vesk_contract_alignment_block(const nlohmann::json& answer);
std::optional<std::string> render_vesk_recommended_tools_block(const nlohmann::json& answer);

}  // namespace velmiros::runtime
