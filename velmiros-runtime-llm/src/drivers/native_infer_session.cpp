// The session bodies of the native inference server and the static fingerprint.
#include "velmiros/runtime/drivers/native_infer_session.hpp"

#include <cstdio>

#include "velmiros/runtime/drivers/wire_json.hpp"
#include "velmiros/runtime/key_digest.hpp"

namespace velmiros::runtime {
namespace {

using Ordered = nlohmann::ordered_json;

// The static members of a request, in the order the bundle lists them.
constexpr std::array<std::string_view, 13> kStaticFields{"tenant_id",
                                                         "session",
                                                         "model",
                                                         "graph_context",
                                                         "constraints",
                                                         "policy",
                                                         "backend_preference",
                                                         "agent_snapshot",
                                                         "repair_context",
                                                         "planner_context_hints",
                                                         "tool_surface",
                                                         "tool_patch_profiles",
                                                         "sticky_workflow"};

// Fetches one request member by name through the request's own writer and parses it into ordered
// JSON. When the writer has no text for the name, the result is null.
Ordered field(const InferRequest& request, std::string_view name) {
  auto text = infer_request_field_json(request, name);
  return text ? Ordered::parse(*text) : Ordered(nullptr);
}

Ordered messages_value(const std::vector<InferChatMessage>& messages) {
  Ordered list = Ordered::array();
  for (const auto& message : messages)
    list.push_back(Ordered::parse(infer_chat_message_json(message)));
  return list;
}

// Reuses the constraints writer to get the contracts in the same form they have inside a request.
// The holder carries nothing but the contracts, and just that one member is taken from the written
// object, so the holder's other default values don't reach the result.
Ordered contracts_value(const std::vector<InferToolContract>& contracts) {
  InferConstraints holder;
  holder.tool_contracts = contracts;
  return Ordered::parse(infer_constraints_json(holder))["tool_contracts"];
}

Ordered text_or_null(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

// The return after the switch covers a value outside the three enumerators, which is then named
// freestyle.
std::string_view mode_name(ToolPatchMode mode) {
  switch (mode) {
    case ToolPatchMode::Freestyle:
      return "freestyle";
    case ToolPatchMode::Deterministic:
      return "deterministic";
    case ToolPatchMode::Heuristic:
      return "heuristic";
  }
  return "freestyle";
}

// The mode key is written even when no mode is set, whereas the other three are left out. A patch
// with only the profile id "p1" gives {"mode":null,"profile_id":"p1"}.
Ordered tool_patch_value(const ToolPatch& patch) {
  Ordered out = Ordered::object();
  if (patch.infer_protocol_version) out["infer_protocol_version"] = *patch.infer_protocol_version;
  out["mode"] = patch.mode ? Ordered(std::string(mode_name(*patch.mode))) : Ordered(nullptr);
  if (patch.profile_id) out["profile_id"] = *patch.profile_id;
  if (patch.allowed_tools) out["allowed_tools"] = *patch.allowed_tools;
  return out;
}

// Compares the JSON values of one member, so two requests that both lack it count as the same.
bool same(const InferRequest& a, const InferRequest& b, std::string_view name) {
  return infer_request_field(a, name) == infer_request_field(b, name);
}

// A member whose JSON value is null counts as absent; the patch builder relies on this to choose
// between a new value and a clear flag.
bool present(const InferRequest& request, std::string_view name) {
  return !infer_request_field(request, name).is_null();
}

}  // namespace

// Hashes the thirteen static members and nothing else. Requests that differ just in their messages
// or request id get the same fingerprint, which is what lets a later turn reuse a stored session.
// Changing the field list or the text form changes the fingerprints, so stored ones would no
// longer match.
std::string infer_static_fingerprint(const InferRequest& request) {
  // nlohmann::json keeps object members in ascending byte order of their keys, at every depth.
  nlohmann::json object = nlohmann::json::object();
  for (std::string_view name : kStaticFields) {
    // An absent member goes in as null instead of being skipped, so the set of keys is the same
    // for each request.
    object[std::string(name)] = infer_request_field(request, name);
  }
  const std::uint64_t hash = hash_block_text(compact_json(object));
  // Sixteen hexadecimal digits and the closing zero byte. The format pads with zeros, so a hash of
  // 255 becomes 00000000000000ff.
  char digits[17];
  // The cast matches the %llx format, as std::uint64_t may be a different integer type on some
  // platforms.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

// Builds the bundle in the order of the static list and puts the messages and the request id
// beside it, outside the bundle.
std::string write_infer_session_create_body(const InferRequest& request) {
  Ordered bundle = Ordered::object();
  for (std::string_view name : kStaticFields) {
    if (name == "sticky_workflow") continue;
    if (name == "constraints") {
      Ordered constraints = field(request, name);
      // The contracts are taken out of the constraints so that they appear in one place. With two
      // contracts the body holds an empty tool_contracts array and a tool_registry of two; with
      // none it has the empty array and no tool_registry key.
      constraints["tool_contracts"] = Ordered::array();
      bundle["constraints"] = std::move(constraints);
      // The contracts live in the bundle's registry; the constraints keep schema and grammar.
      if (!request.constraints.tool_contracts.empty()) {
        bundle["tool_registry"] = contracts_value(request.constraints.tool_contracts);
      }
      // Without this the general copy at the end of the loop would overwrite the emptied
      // constraints with the full ones.
      continue;
    }
    // These two keys are dropped when absent. Other members that reach the copy below are written
    // as null in that case.
    if ((name == "tool_surface" || name == "tool_patch_profiles") && !present(request, name)) {
      continue;
    }
    bundle[std::string(name)] = field(request, name);
  }
  Ordered out = Ordered::object();
  out["static_bundle"] = std::move(bundle);
  out["messages"] = messages_value(request.messages);
  out["request_id"] = base::to_string(request.request_id);
  return compact_json(out);
}

// Unset members mostly become null, but tool_patch and mid_workflow are left out altogether when
// unset.
std::string write_infer_session_turn(const InferSessionTurnRequest& turn) {
  Ordered out = Ordered::object();
  out["tenant_id"] = text_or_null(turn.tenant_id);
  out["messages"] = turn.messages ? messages_value(*turn.messages) : Ordered(nullptr);
  out["request_id"] =
      turn.request_id ? Ordered(base::to_string(*turn.request_id)) : Ordered(nullptr);
  out["conversation_tail_hash"] = text_or_null(turn.conversation_tail_hash);
  out["expected_bundle_version"] =
      turn.expected_bundle_version ? Ordered(*turn.expected_bundle_version) : Ordered(nullptr);
  out["bundle_content_hash"] = text_or_null(turn.bundle_content_hash);
  if (turn.tool_patch) out["tool_patch"] = tool_patch_value(*turn.tool_patch);
  if (turn.mid_workflow) {
    std::string text;
    write_mid_workflow_context_json(*turn.mid_workflow, text);
    out["mid_workflow"] = Ordered::parse(text);
  }
  return compact_json(out);
}

std::string write_infer_session_patch(const InferSessionPatch& patch) {
  // The sections are written by the request's own writers, from a request that holds them.
  InferRequest holder;
  // Members the patch does not set keep the holder's defaults. Those defaults must not be sent as
  // if they were changes, which is why the section helper below asks for a flag for these three.
  if (patch.constraints) holder.constraints = *patch.constraints;
  if (patch.policy) holder.policy = *patch.policy;
  if (patch.model) holder.model = *patch.model;
  holder.graph_context = patch.graph_context;
  holder.agent_snapshot = patch.agent_snapshot;
  holder.repair_context = patch.repair_context;
  holder.planner_context_hints = patch.planner_context_hints;
  holder.tool_surface = patch.tool_surface;
  holder.tool_patch_profiles = patch.tool_patch_profiles;
  holder.sticky_workflow = patch.sticky_workflow;
  auto section = [&](bool set, std::string_view name) {
    return set ? field(holder, name) : Ordered(nullptr);
  };
  Ordered out = Ordered::object();
  out["previous_bundle_version"] = patch.previous_bundle_version;
  out["constraints"] = section(patch.constraints.has_value(), "constraints");
  out["tool_contracts"] =
      patch.tool_contracts ? contracts_value(*patch.tool_contracts) : Ordered(nullptr);
  out["policy"] = section(patch.policy.has_value(), "policy");
  out["model"] = section(patch.model.has_value(), "model");
  // No flag is needed from here on for the optional sections: the holder copies them as they are,
  // set or unset, so their own state decides what is written.
  out["graph_context"] = section(true, "graph_context");
  out["agent_snapshot"] = section(true, "agent_snapshot");
  out["repair_context"] = section(true, "repair_context");
  out["planner_context_hints"] = section(true, "planner_context_hints");
  out["tool_surface"] =
      patch.tool_surface ? Ordered::parse(patch.tool_surface->dump()) : Ordered(nullptr);
  out["tenant_id"] = text_or_null(patch.tenant_id);
  out["clear_graph_context"] = patch.clear_graph_context;
  out["clear_agent_snapshot"] = patch.clear_agent_snapshot;
  out["clear_repair_context"] = patch.clear_repair_context;
  out["clear_planner_context_hints"] = patch.clear_planner_context_hints;
  out["clear_tool_surface"] = patch.clear_tool_surface;
  // The value key appears only when the patch carries profiles, while the clear flag after it is
  // written every time. The sticky workflow follows the same pattern.
  if (patch.tool_patch_profiles) out["tool_patch_profiles"] = field(holder, "tool_patch_profiles");
  out["clear_tool_patch_profiles"] = patch.clear_tool_patch_profiles;
  if (patch.sticky_workflow) out["sticky_workflow"] = field(holder, "sticky_workflow");
  out["clear_sticky_workflow"] = patch.clear_sticky_workflow;
  return compact_json(out);
}

// Finds what changed between two requests, member by member. An empty result means either that the
// change cannot be expressed as a patch or that no compared section differs; patched treats both
// alike and reports false.
std::optional<InferSessionPatch> build_infer_session_patch(const InferRequest& baseline,
                                                           const InferRequest& current,
                                                           std::uint64_t previous_bundle_version) {
  // The patch body has no key for these two members, so a change in either rules out a patch.
  if (!same(baseline, current, "session") || !same(baseline, current, "backend_preference")) {
    return std::nullopt;
  }
  InferSessionPatch patch;
  patch.previous_bundle_version = previous_bundle_version;
  // The tenant goes along with the patch but is not compared, so a different tenant alone does not
  // set changed.
  patch.tenant_id = current.tenant_id;
  bool changed = false;
  // Sections that the current request always has: sent whole when they differ.
  if (!same(baseline, current, "constraints")) {
    changed = true;
    // Tests whether the contracts are the only difference: the baseline is copied, given the
    // current contracts and compared again. If a tool was added and the schema stayed the same,
    // the copy now equals the current request and just the contracts are sent. If the schema
    // changed too, the whole constraints go.
    InferRequest contracts_only = baseline;
    contracts_only.constraints.tool_contracts = current.constraints.tool_contracts;
    if (same(contracts_only, current, "constraints")) {
      patch.tool_contracts = current.constraints.tool_contracts;
    } else {
      patch.constraints = current.constraints;
    }
  }
  if (!same(baseline, current, "policy")) {
    changed = true;
    patch.policy = current.policy;
  }
  if (!same(baseline, current, "model")) {
    changed = true;
    patch.model = current.model;
  }
  // Optional sections: the new value when it differs, a clear flag when it went away.
  auto optional_section = [&](std::string_view name, bool& clear, auto take) {
    // Equal sections, including two absent ones, leave both the value and the clear flag
    // untouched, so a section never gets both.
    if (same(baseline, current, name)) return;
    changed = true;
    if (present(current, name)) {
      take();
    } else {
      clear = true;
    }
  };
  // The flag is passed by reference into the patch itself, and the copy of the value runs only if
  // the helper calls the lambda.
  optional_section("graph_context", patch.clear_graph_context,
                   [&] { patch.graph_context = current.graph_context; });
  optional_section("agent_snapshot", patch.clear_agent_snapshot,
                   [&] { patch.agent_snapshot = current.agent_snapshot; });
  optional_section("repair_context", patch.clear_repair_context,
                   [&] { patch.repair_context = current.repair_context; });
  optional_section("planner_context_hints", patch.clear_planner_context_hints,
                   [&] { patch.planner_context_hints = current.planner_context_hints; });
  optional_section("tool_surface", patch.clear_tool_surface,
                   [&] { patch.tool_surface = current.tool_surface; });
  optional_section("tool_patch_profiles", patch.clear_tool_patch_profiles,
                   [&] { patch.tool_patch_profiles = current.tool_patch_profiles; });
  optional_section("sticky_workflow", patch.clear_sticky_workflow,
                   [&] { patch.sticky_workflow = current.sticky_workflow; });
  if (!changed) return std::nullopt;
  return patch;
}

}  // namespace velmiros::runtime
