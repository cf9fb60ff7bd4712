// The workspace action contract: the file `velmiros.toml` in a workspace root, which names
// reusable script runs (workspace actions). Loading, validating, saving, inserting or replacing
// and deleting actions; every operation works on the whole file and reports one error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/runtime/tools/health_check.hpp"

namespace velmiros::runtime::tools {

inline constexpr std::string_view kContractFileName = "velmiros.toml";

struct WorkspaceAction {
  std::optional<std::string> description;
  std::string script;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::string> language;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<WorkspaceActionHealthCheck> health_check;
  bool operator==(const WorkspaceAction&) const = default;
};

struct WorkspaceContract {
  std::map<std::string, WorkspaceAction> actions;  // by name, byte order
  bool operator==(const WorkspaceContract&) const = default;
};

struct WorkspaceActionSummary {
  std::string name;
  std::optional<std::string> description;
  std::string script;
  std::optional<std::string> mode;
  std::optional<std::string> language;
};

using ContractError = std::string;

std::filesystem::path contract_path(const std::filesystem::path& workspace_root);

std::expected<WorkspaceContract, ContractError> load_workspace_action_contract(
    const std::filesystem::path& workspace_root);
// An empty contract when there is no file; an unreadable or invalid file stays an error.
std::expected<WorkspaceContract, ContractError> load_workspace_action_contract_or_empty(
    const std::filesystem::path& workspace_root);

std::expected<void, ContractError> validate_workspace_contract(
    const WorkspaceContract& contract, const std::filesystem::path& contract_path);
std::expected<void, ContractError> validate_workspace_action(
    const std::string& name, const WorkspaceAction& action,
    const std::filesystem::path& contract_path);

// Writes the whole file atomically; a contract without actions is never written.
std::expected<void, ContractError> save_workspace_action_contract(
    const std::filesystem::path& workspace_root, const WorkspaceContract& contract);

// Load, change and save run under one lock per contract file, so that two concurrent edits of
// one workspace both land.
std::expected<WorkspaceContract, ContractError> upsert_workspace_action(
    const std::filesystem::path& workspace_root, const std::string& name, WorkspaceAction action);
// True when the last action went and the file was removed with it.
std::expected<bool, ContractError> delete_workspace_action(
    const std::filesystem::path& workspace_root, const std::string& name);

std::vector<WorkspaceActionSummary> summarize_workspace_actions(const WorkspaceContract& contract);

}  // namespace velmiros::runtime::tools
