// The agent security model: one permission (`Capability`), the `capabilities` table of a
// manifest that grants them, the glob match applied to their texts, and the coverage test that
// decides whether a granted capability covers a requested one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

enum class CapabilityKind : std::uint8_t {
  FileRead,
  FileWrite,
  NetConnect,
  NetListen,   // a port
  ToolInvoke,  // a tool name, or "*" for every tool
  ToolAll,     // no payload
  LlmQuery,
  LlmMaxTokens,  // a token count
  AgentSpawn,    // no payload
  AgentMessage,
  AgentKill,
  MemoryRead,
  MemoryWrite,
  ShellExec,
  EnvRead,
  KvnDiscover,  // no payload
  KvnConnect,
  KvnAdvertise,  // no payload
  EconSpend,     // an amount
  EconEarn,      // no payload
  EconTransfer,
};

// A capability has no stored or wire form; these names are its printed form.
template <>
struct EnumTraits<CapabilityKind> {
  using K = CapabilityKind;
  static constexpr std::string_view name = "Capability";
  static constexpr std::array<EnumEntry<K>, 21> entries{{
      {K::FileRead, "FileRead"},         {K::FileWrite, "FileWrite"},
      {K::NetConnect, "NetConnect"},     {K::NetListen, "NetListen"},
      {K::ToolInvoke, "ToolInvoke"},     {K::ToolAll, "ToolAll"},
      {K::LlmQuery, "LlmQuery"},         {K::LlmMaxTokens, "LlmMaxTokens"},
      {K::AgentSpawn, "AgentSpawn"},     {K::AgentMessage, "AgentMessage"},
      {K::AgentKill, "AgentKill"},       {K::MemoryRead, "MemoryRead"},
      {K::MemoryWrite, "MemoryWrite"},   {K::ShellExec, "ShellExec"},
      {K::EnvRead, "EnvRead"},           {K::KvnDiscover, "KvnDiscover"},
      {K::KvnConnect, "KvnConnect"},     {K::KvnAdvertise, "KvnAdvertise"},
      {K::EconSpend, "EconSpend"},       {K::EconEarn, "EconEarn"},
      {K::EconTransfer, "EconTransfer"},
  }};
};

// What a capability carries besides its kind.
enum class CapabilityPayload : std::uint8_t { None, Text, Port, Count, Amount };
CapabilityPayload payload_of(CapabilityKind kind);

// One permission. On the side of a grant its text is a glob pattern (capability_glob_matches);
// on the side of a request it is the value asked for. Only the field of the kind's payload is
// meaningful.
struct Capability {
  CapabilityKind kind = CapabilityKind::ToolAll;
  std::string text;         // the kinds with a text payload
  std::uint16_t port = 0;   // NetListen
  std::uint64_t count = 0;  // LlmMaxTokens
  double amount = 0.0;      // EconSpend

  static Capability of(CapabilityKind kind) { return Capability{kind}; }
  static Capability with_text(CapabilityKind kind, std::string text) {
    return Capability{kind, std::move(text)};
  }
  static Capability net_listen(std::uint16_t port) {
    return Capability{CapabilityKind::NetListen, {}, port};
  }
  static Capability llm_max_tokens(std::uint64_t count) {
    return Capability{CapabilityKind::LlmMaxTokens, {}, 0, count};
  }
  static Capability econ_spend(double amount) {
    return Capability{CapabilityKind::EconSpend, {}, 0, 0, amount};
  }

  bool operator==(const Capability&) const = default;
};

// The printed form: `ToolAll`, `ToolInvoke("file_read")`, `NetListen(8080)`, `EconSpend(1.5)`.
std::string printed_capability(const Capability& capability);
// A list prints as its elements separated by ", " between square brackets.
std::string printed_capabilities(const std::vector<Capability>& capabilities);

// The case-sensitive glob of capability texts. Only one star takes effect: "*" matches
// everything, "*x" a suffix, "x*" a prefix, "a*b" a prefix and a suffix that do not overlap;
// further stars are ordinary characters.
bool capability_glob_matches(std::string_view pattern, std::string_view value);

// Whether a granted capability covers a requested one. Kinds must be equal, except that a
// granted ToolAll covers any requested ToolInvoke. ToolInvoke grants match the same name or "*"
// only; NetListen needs the same port; LlmMaxTokens and EconSpend grants must be at least the
// request; the other text kinds match with capability_glob_matches.
bool capability_covers(const Capability& granted, const Capability& requested);

// The `capabilities` table of a manifest. Each list entry grants one capability of its kind.
struct ManifestCapabilities {
  std::vector<std::string> network;        // NetConnect
  std::vector<std::string> tools;          // ToolInvoke
  std::vector<std::string> memory_read;    // MemoryRead
  std::vector<std::string> memory_write;   // MemoryWrite
  bool agent_spawn = false;                // AgentSpawn
  std::vector<std::string> agent_message;  // AgentMessage
  std::vector<std::string> shell;          // ShellExec
  bool kvn_discover = false;               // KvnDiscover
  std::vector<std::string> kvn_connect;    // KvnConnect

  bool operator==(const ManifestCapabilities&) const = default;
};
VELMIROS_RECORD(ManifestCapabilities, network, tools, memory_read, memory_write, agent_spawn,
                agent_message, shell, kvn_discover, kvn_connect)
VELMIROS_RECORD_CODEC(ManifestCapabilities)

ManifestCapabilities clone_manifest_capabilities(const ManifestCapabilities& capabilities);

// The capabilities a table grants, in the order of its keys, entries of one key in their order.
std::vector<Capability> capabilities_of_table(const ManifestCapabilities& table);

}  // namespace velmiros::types
