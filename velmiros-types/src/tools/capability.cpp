// Capability payloads, printed forms, the glob match and the coverage test.
#include "velmiros/types/tools/capability.hpp"

#include <cmath>

#include "velmiros/document/printed_form.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

CapabilityPayload payload_of(CapabilityKind kind) {
  using K = CapabilityKind;
  switch (kind) {
    case K::ToolAll:
    case K::AgentSpawn:
    case K::KvnDiscover:
    case K::KvnAdvertise:
    case K::EconEarn:
      return CapabilityPayload::None;
    case K::NetListen:
      return CapabilityPayload::Port;
    case K::LlmMaxTokens:
      return CapabilityPayload::Count;
    case K::EconSpend:
      return CapabilityPayload::Amount;
    default:
      return CapabilityPayload::Text;
  }
}

std::string printed_capability(const Capability& capability) {
  std::string name(printed_name(capability.kind));
  switch (payload_of(capability.kind)) {
    case CapabilityPayload::None:
      return name;
    case CapabilityPayload::Text:
      return name + "(" + printed_text(capability.text) + ")";
    case CapabilityPayload::Port:
      return name + "(" + std::to_string(capability.port) + ")";
    case CapabilityPayload::Count:
      return name + "(" + std::to_string(capability.count) + ")";
    case CapabilityPayload::Amount:
      return name + "(" + printed_float(capability.amount) + ")";
  }
  return name;
}

std::string printed_capabilities(const std::vector<Capability>& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) out += ", ";
    out += printed_capability(capabilities[i]);
  }
  return out + "]";
}

bool capability_glob_matches(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  if (pattern == value) return true;
  if (pattern.starts_with('*')) return value.ends_with(pattern.substr(1));
  if (pattern.ends_with('*')) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return false;
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 1);
  return value.size() >= prefix.size() + suffix.size() && value.starts_with(prefix) &&
         value.ends_with(suffix);
}

bool capability_covers(const Capability& granted, const Capability& requested) {
  using K = CapabilityKind;
  if (granted.kind == K::ToolAll) return requested.kind == K::ToolInvoke;
  if (granted.kind != requested.kind) return false;
  switch (granted.kind) {
    case K::ToolInvoke:
      return granted.text == requested.text || granted.text == "*";
    case K::NetListen:
      return granted.port == requested.port;
    case K::LlmMaxTokens:
      return granted.count >= requested.count;
    case K::EconSpend:
      // A comparison with NaN is false, so a NaN on either side never covers.
      return granted.amount >= requested.amount;
    case K::AgentSpawn:
    case K::KvnDiscover:
    case K::KvnAdvertise:
    case K::EconEarn:
      return true;
    default:
      return capability_glob_matches(granted.text, requested.text);
  }
}

ManifestCapabilities clone_manifest_capabilities(const ManifestCapabilities& capabilities) {
  return capabilities;
}

std::vector<Capability> capabilities_of_table(const ManifestCapabilities& table) {
  using K = CapabilityKind;
  std::vector<Capability> out;
  auto add_each = [&](K kind, const std::vector<std::string>& texts) {
    for (const auto& text : texts) out.push_back(Capability::with_text(kind, text));
  };
  add_each(K::NetConnect, table.network);
  add_each(K::ToolInvoke, table.tools);
  add_each(K::MemoryRead, table.memory_read);
  add_each(K::MemoryWrite, table.memory_write);
  if (table.agent_spawn) out.push_back(Capability::of(K::AgentSpawn));
  add_each(K::AgentMessage, table.agent_message);
  add_each(K::ShellExec, table.shell);
  if (table.kvn_discover) out.push_back(Capability::of(K::KvnDiscover));
  add_each(K::KvnConnect, table.kvn_connect);
  return out;
}

VELMIROS_RECORD_CODEC_DEFINITION(ManifestCapabilities)

}  // namespace velmiros::types
