// The VESK MCP state blocks. List lines go under a byte budget: the first line that would pass
// it is replaced by the list's overflow mark and the block ends there.
#include "velmiros/runtime/hardening/vesk_mcp_blocks.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// The pointer refers into `object` and is not owned, so it must not be used after that JSON value
// is changed or destroyed. A member of another type is treated like a missing one.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A null pointer means the key is absent or `object` is not an object. A member that holds JSON
// null still gives a valid pointer, so callers check the type themselves.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Appends `line` when the text stays within `budget`; else appends `mark` and answers false.
bool append_within(std::string& text, const std::string& line, std::size_t budget,
                   std::string_view mark) {
  // Sizes are in bytes, and landing exactly on the budget is allowed: with 1790 bytes and a budget
  // of 1800, a line of 10 fits and one of 11 does not. The mark is not counted, so the final text
  // can pass the budget by the mark's length.
  if (text.size() + line.size() > budget) {
    text += mark;
    return false;
  }
  text += line;
  return true;
}

}  // namespace

// Both the stage and the state must be present, but the state may be of any type: when it is not
// an object, its details are skipped and the action and session lines can still follow.
std::optional<std::string> render_vesk_wizard_block(const nlohmann::json& answer) {
  const std::string* stage = string_member(answer, "wizard_stage");
  const json* state = member(answer, "wizard_state");
  if (stage == nullptr || state == nullptr) return std::nullopt;
  std::string text = "**VESK wizard state** (from last `mcp_vesk_vesk_get_started`)\n";
  text += "Stage: `" + *stage + "`\n";
  if (state->is_object()) {
    if (const json* can = member(*state, "can_author_now"); can != nullptr && can->is_boolean()) {
      text += std::string("Can author now: ") +
              (can->get<bool>() ? "yes" : "no — complete blocking checkpoints first") + "\n";
    }
    if (const json* checkpoints = member(*state, "blocking_checkpoints");
        checkpoints != nullptr && checkpoints->is_array() && !checkpoints->empty()) {
      text += "Blocking checkpoints:\n";
      // The limit of five counts positions in the array, so an entry that is not a string uses up
      // a place without printing a line.
      for (std::size_t i = 0; i < checkpoints->size() && i < 5; ++i) {
        const json& entry = (*checkpoints)[i];
        if (!entry.is_string()) continue;
        // Running over the budget ends the whole block here, so the count of further checkpoints,
        // the next action and the session line are left out.
        if (!append_within(text, "- `" + entry.get<std::string>() + "`\n", 1500, "…\n")) {
          return text;
        }
      }
      // With 7 checkpoints this prints "(+2 more)".
      if (checkpoints->size() > 5) {
        text += "… (+" + std::to_string(checkpoints->size() - 5) + " more)\n";
      }
    }
  }
  if (const json* action = member(answer, "next_wizard_action"); action != nullptr) {
    if (const std::string* tool = string_member(*action, "tool")) {
      const std::string* reason = string_member(*action, "reason");
      text += "Next action: `" + *tool + "` — " + (reason ? *reason : "continue wizard") + "\n";
    }
  }
  if (const std::string* session = string_member(answer, "session_id")) {
    text += "Session: `" + *session + "`\n";
  }
  if (text.size() < 80) return std::nullopt;
  return text;
}

namespace {

// The session's strict summary: its note and the first twenty adapter keys with valid verbs.
std::string strict_summary_piece(const json& summary) {
  std::string piece;
  if (const std::string* note = string_member(summary, "note")) {
    piece += "**strict_summary** (note): " + std::string(text::utf8_prefix(*note, 200)) + "\n";
  }
  if (const json* verbs = member(summary, "strict_valid_verbs");
      verbs != nullptr && verbs->is_object()) {
    piece += "**strict_valid_verbs** (adapter keys): ";
    std::size_t index = 0;
    for (const auto& [key, value] : verbs->items()) {
      // Only the keys are printed, and the loop stops after twenty. With 23 keys the suffix below
      // reads "(+3 more)".
      if (index == 20) break;
      if (index++ > 0) piece += ", ";
      piece += key;
    }
    if (verbs->size() > 20) piece += " … (+" + std::to_string(verbs->size() - 20) + " more)";
    piece += "\n";
  }
  return piece;
}

// One adapter's line: its name, its strict-contract mark and its first eight verbs (or their
// count); nothing for an entry that is not an object.
std::optional<std::string> adapter_line(const std::string& name, const json& adapter) {
  if (!adapter.is_object()) return std::nullopt;
  const json* strict = member(adapter, "strict_contract");
  const std::string tag =
      strict != nullptr && strict->is_boolean() && strict->get<bool>() ? " [strict_contract]" : "";
  const json* verbs = member(adapter, "verbs");
  const std::size_t count = verbs != nullptr && verbs->is_array() ? verbs->size() : 0;
  std::string preview;
  std::size_t shown = 0;
  if (verbs != nullptr && verbs->is_array()) {
    for (const json& verb : *verbs) {
      if (shown == 8) break;
      // Entries that are not strings are passed over without using up one of the eight places.
      if (!verb.is_string()) continue;
      if (shown++ > 0) preview += ", ";
      preview += verb.get_ref<const std::string&>();
    }
  }
  // The count covers the whole array, including entries that are not strings. Ten string verbs
  // print eight names and " …", while an array without strings prints only its size, and a missing
  // array prints 0.
  return preview.empty()
             ? "- `" + name + "`" + tag + ": " + std::to_string(count) + " verbs\n"
             : "- `" + name + "`" + tag + ": " + preview + (count > 8 ? " …" : "") + "\n";
}

}  // namespace

// The parts share one running limit of 1800 bytes and are added in order of priority: summary,
// adapter names, adapter lines, resources. A part that runs over returns at once, so the later
// ones are dropped. Only an object under "adapters" is required.
std::optional<std::string> render_vesk_capabilities_block(const nlohmann::json& answer) {
  const json* adapters = member(answer, "adapters");
  if (adapters == nullptr || !adapters->is_object()) return std::nullopt;
  std::vector<std::string> names;  // the map keeps them in byte order
  for (const auto& [name, value] : adapters->items()) names.push_back(name);
  const json* resources = member(answer, "mcp_resources");
  // This local must live as long as resource_list, which may refer to it. Both arms of the choice
  // below are const lvalues of the same type, so a present array is referred to and not copied.
  const json empty = json::array();
  const json& resource_list = resources != nullptr && resources->is_array() ? *resources : empty;

  std::string text =
      "**VESK capabilities snapshot** (from last `mcp_vesk_vesk_capabilities` in this session)\n";
  if (const json* summary = member(answer, "strict_summary");
      summary != nullptr && summary->is_object()) {
    const std::string piece = strict_summary_piece(*summary);
    // The summary is taken whole or not at all. When it does not fit it is skipped, and the block
    // goes on with the adapters.
    if (!piece.empty() && text.size() + piece.size() <= 1800) text += piece;
  }

  text += "Adapters (for `R adapter.VERB` lines): ";
  for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
    if (i > 0) text += ", ";
    // The size is tested before the name is added, so the text can pass 1800 by one name before
    // the next round stops it. That stop ends the whole block, not just this list.
    if (text.size() > 1800) {
      text += "…";
      return text;
    }
    text += names[i];
  }
  if (names.size() > 32) text += " … (+" + std::to_string(names.size() - 32) + " more)";
  text += "\n";

  for (std::size_t i = 0; i < names.size() && i < 16; ++i) {
    // The lookup on a const object needs an existing key, which holds because the names were taken
    // from this same object. An adapter that is not an object still uses up one of the sixteen
    // places.
    const auto line = adapter_line(names[i], (*adapters)[names[i]]);
    if (!line) continue;
    if (!append_within(text, *line, 1800, "…\n")) return text;
  }

  if (!resource_list.empty()) {
    text += "MCP resource URIs (read via `mcp_resource_read`):\n";
    for (std::size_t i = 0; i < resource_list.size() && i < 12; ++i) {
      const json& entry = resource_list[i];
      const std::string* uri = string_member(entry, "uri");
      const std::string* title = string_member(entry, "title");
      // A missing uri shows as "?" and a missing title as nothing, so an incomplete entry still
      // gets its line.
      const std::string line = "- `" + (uri ? *uri : std::string("?")) + "` — " +
                               (title ? *title : std::string()) + "\n";
      if (!append_within(text, line, 1800, "…")) return text;
    }
  }
  return text;
}

// The block is made only for an answer whose "ok" is true, since it is a warning beside a
// successful result. A failed answer, or one with no mismatches, gives nothing.
std::optional<std::string> render_vesk_contract_alignment_block(const nlohmann::json& answer) {
  const json* ok = member(answer, "ok");
  const json* alignment = member(answer, "contract_alignment");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>() || alignment == nullptr ||
      !alignment->is_object()) {
    return std::nullopt;
  }
  const json* list = member(*alignment, "mismatched_calls");
  // The fallback key is tried only when "mismatched_calls" is absent. If that key is there but is
  // empty or not an array, "items" is not consulted and no block is made.
  if (list == nullptr) list = member(*alignment, "items");
  if (list == nullptr || !list->is_array() || list->empty()) return std::nullopt;

  std::string text =
      "**VESK contract alignment** (last validate/compile in this session)\nSome `http` / `fs` "
      "verb tokens are not in the `vesk_adapter_contract` bundle — confirm with "
      "`mcp_vesk_vesk_capabilities` + `mcp_vesk_vesk_adapter_contract` (warning only; compiler "
      "may still be ok):\n";
  for (std::size_t i = 0; i < list->size() && i < 12; ++i) {
    const json& entry = (*list)[i];
    const std::string* adapter = string_member(entry, "adapter");
    const std::string* verb = string_member(entry, "verb");
    const json* line_value = member(entry, "line");
    std::uint64_t line = 0;
    // The parser stores non-negative integers as unsigned, while values built in code may be
    // signed, so both forms are accepted. A missing, negative or fractional line is shown as 0.
    if (line_value != nullptr && line_value->is_number_unsigned()) {
      line = line_value->get<std::uint64_t>();
    } else if (line_value != nullptr && line_value->is_number_integer() &&
               line_value->get<std::int64_t>() >= 0) {
      line = static_cast<std::uint64_t>(line_value->get<std::int64_t>());
    }
    const std::string line_text = "- `" + (adapter ? *adapter : std::string("?")) + "." +
                                  (verb ? *verb : std::string("?")) + "` (line " +
                                  std::to_string(line) + ")\n";
    if (!append_within(text, line_text, 1200, "…")) return text;
  }
  // This is reached only when the shown lines fitted the budget. With 15 entries it prints "(+3
  // more)".
  if (list->size() > 12) text += "… (+" + std::to_string(list->size() - 12) + " more)\n";
  return text;
}

std::optional<std::string> render_vesk_recommended_tools_block(const nlohmann::json& answer) {
  const json* tools = member(answer, "recommended_next_tools");
  if (tools == nullptr) return std::nullopt;
  std::string pretty;
  // dump throws when a string in the value is not valid UTF-8, and that is turned into no block
  // instead of an error for the caller.
  try {
    pretty = tools->dump(2);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A dump of up to 900 bytes is shown whole, matching the limit passed to utf8_prefix below. A
  // longer one is cut there, so its fenced text need not parse as JSON.
  if (pretty.size() < 901) {
    return "**Last VESK MCP `recommended_next_tools` (this session)**\n```json\n" + pretty +
           "\n```";
  }
  return "**Last VESK MCP `recommended_next_tools` (this session, truncated)**\n```json\n" +
         std::string(text::utf8_prefix(pretty, 900)) + "…\n```";
}

}  // namespace velmiros::runtime
