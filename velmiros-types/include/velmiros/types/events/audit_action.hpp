// The kind of one entry of the audit trail. Its printed name is what the trail stores and
// hashes, so the names must stay exactly as they are for stored entries to verify again.
#pragma once

#include <array>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

enum class AuditAction {
  ToolInvoke,
  CapabilityCheck,
  AgentSpawn,
  AgentKill,
  AgentMessage,
  MemoryAccess,
  FileAccess,
  NetworkAccess,
  ShellExec,
  AuthAttempt,
  WireConnect,
  ConfigChange,
  CredentialChange,
  AgentManifestUpdate,
  CronJobRun,
  CronJobOutput,
  CronJobFailure,
  UpdateCheck,
  UpdateInstall,
};

template <>
struct EnumTraits<AuditAction> {
  using A = AuditAction;
  static constexpr std::string_view name = "AuditAction";
  static constexpr std::array<EnumEntry<A>, 19> entries{{
      {A::ToolInvoke, "ToolInvoke"},
      {A::CapabilityCheck, "CapabilityCheck"},
      {A::AgentSpawn, "AgentSpawn"},
      {A::AgentKill, "AgentKill"},
      {A::AgentMessage, "AgentMessage"},
      {A::MemoryAccess, "MemoryAccess"},
      {A::FileAccess, "FileAccess"},
      {A::NetworkAccess, "NetworkAccess"},
      {A::ShellExec, "ShellExec"},
      {A::AuthAttempt, "AuthAttempt"},
      {A::WireConnect, "WireConnect"},
      {A::ConfigChange, "ConfigChange"},
      {A::CredentialChange, "CredentialChange"},
      {A::AgentManifestUpdate, "AgentManifestUpdate"},
      {A::CronJobRun, "CronJobRun"},
      {A::CronJobOutput, "CronJobOutput"},
      {A::CronJobFailure, "CronJobFailure"},
      {A::UpdateCheck, "UpdateCheck"},
      {A::UpdateInstall, "UpdateInstall"},
  }};
};

}  // namespace velmiros::types
