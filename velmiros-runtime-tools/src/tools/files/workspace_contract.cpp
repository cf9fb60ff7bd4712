// The contract file, read and written through the shared record reader and the TOML writer.
// Edits serialise per file inside the process: the daemon is the only writer of a workspace's
// contract, and without the lock two concurrent inserts would each save the file they loaded
// and one of the new actions would be lost.
#include "velmiros/runtime/tools/files/workspace_contract.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

// Loads, checks, edits and saves the TOML file that holds a workspace's named actions. Loading
// goes from text to TOML document to typed record to validation, and saving validates again before
// it writes. Upsert and delete hold the file's mutex from load to save, while plain loads take no
// lock and depend on the file being replaced atomically. A contract without actions is invalid, so
// a first insert starts from an empty value in memory and deleting the last action removes the
// file.
VELMIROS_RECORD(WorkspaceActionHealthCheck, url, timeout_seconds, expect_status)
inline document::RecordRules velmiros_record_rules(const WorkspaceActionHealthCheck*) {
  return {.required = {"url"}};
}

VELMIROS_RECORD(WorkspaceAction, description, script, args, env, cwd, language, mode,
                timeout_seconds, health_check)
inline document::RecordRules velmiros_record_rules(const WorkspaceAction*) {
  return {.required = {"script"}};
}

VELMIROS_RECORD(WorkspaceContract, actions)

namespace fs = std::filesystem;

namespace {

// A TOML integer cannot go past the signed 64-bit range.
constexpr std::uint64_t kTomlIntegerMax = 9223372036854775807ULL;

std::string shown(const fs::path& path) {
  return path_text(path);
}

// Drops the line feeds at the end of a parser message, so that it closes the surrounding error
// text cleanly; inner ones stay.
std::string without_final_line_feed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One mutex per contract file, kept for the life of the process (a few per workspace at most).
std::mutex& contract_lock(const fs::path& contract) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ignored;
  // Two spellings of one workspace path must lead to the same mutex, also before the contract
  // exists, which weakly_canonical allows. If it fails, the path as given is the key.
  fs::path key = fs::weakly_canonical(contract, ignored);
  if (key.empty()) key = contract;
  // This lock covers the table lookup alone and is released on return. The caller locks the
  // returned mutex, which stays valid because entries are not erased.
  std::lock_guard guard(table_mutex);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  std::error_code error;
  // Checked first because opening a directory as a stream can succeed on some platforms and fail
  // only on reading.
  if (fs::is_directory(path, error)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  // Checked before parsing, so that bad bytes are reported as an encoding problem and not as a
  // syntax error.
  if (!text::is_valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool out_of_toml_range(const std::optional<std::uint64_t>& value) {
  return value && *value > kTomlIntegerMax;
}

}  // namespace

fs::path contract_path(const fs::path& workspace_root) {
  return workspace_root / std::string(kContractFileName);
}

// Each stage has its own error and the first failure ends the load. Any failed read, a missing
// file included, is reported with its reason behind the same leading text.
std::expected<WorkspaceContract, ContractError> load_workspace_action_contract(
    const fs::path& workspace_root) {
  fs::path path = contract_path(workspace_root);
  auto text = read_text_file(path);
  if (!text) {
    return std::unexpected(
        fmt::format("workspace action contract not found at `{}`: {}", shown(path), text.error()));
  }
  auto document = document::parse_toml(*text);
  if (!document) {
    return std::unexpected(fmt::format("invalid `{}` TOML: {}", shown(path),
                                       without_final_line_feed(document.error().toml_text())));
  }
  auto contract = document::read_value<WorkspaceContract>(*document, document::kConfigReading);
  if (!contract) {
    document::ReadError error = contract.error();
    // The error gets the file's text before it is rendered, so that its message can refer to the
    // source.
    error.source = std::make_shared<const std::string>(*text);
    return std::unexpected(fmt::format("invalid `{}` TOML: {}", shown(path),
                                       without_final_line_feed(error.toml_text())));
  }
  // A file that parses can still be refused here, for example when it has no actions or an unknown
  // mode.
  if (auto valid = validate_workspace_contract(*contract, path); !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*contract);
}

// Lets an insert create the contract, since the plain load fails on a missing file. A file that is
// there but invalid still gives an error, which keeps an upsert from replacing it with a contract
// of one action.
std::expected<WorkspaceContract, ContractError> load_workspace_action_contract_or_empty(
    const fs::path& workspace_root) {
  std::error_code error;
  auto status = fs::status(contract_path(workspace_root), error);
  if (error || status.type() == fs::file_type::not_found) return WorkspaceContract{};
  return load_workspace_action_contract(workspace_root);
}

std::expected<void, ContractError> validate_workspace_contract(const WorkspaceContract& contract,
                                                               const fs::path& contract_path) {
  if (contract.actions.empty()) {
    return std::unexpected(
        fmt::format("`{}` has no [actions.<name>] entries", shown(contract_path)));
  }
  // Stops at the first invalid action, so one bad entry makes the whole contract unusable until it
  // is corrected.
  for (const auto& [name, action] : contract.actions) {
    if (auto valid = validate_workspace_action(name, action, contract_path); !valid) return valid;
  }
  return {};
}

std::expected<void, ContractError> validate_workspace_action(const std::string& name,
                                                             const WorkspaceAction& action,
                                                             const fs::path& contract_path) {
  std::string path = shown(contract_path);
  if (text::trim_white_space(name).empty()) {
    return std::unexpected(fmt::format("`{}` contains an empty action name", path));
  }
  if (text::trim_white_space(action.script).empty()) {
    return std::unexpected(fmt::format("action `{}` in `{}` must set `script`", name, path));
  }
  if (action.mode) {
    // Case and surrounding blanks do not matter for the check, so ` Daemon ` passes. Only a copy
    // is changed; the action keeps the mode as written.
    std::string mode = text::to_ascii_lower(text::trim_white_space(*action.mode));
    if (mode != "oneshot" && mode != "daemon") {
      return std::unexpected(
          fmt::format("action `{}` in `{}` has invalid mode `{}` (expected oneshot|daemon)", name,
                      path, *action.mode));
    }
  }
  if (action.health_check && text::trim_white_space(action.health_check->url).empty()) {
    return std::unexpected(
        fmt::format("action `{}` in `{}` has empty health_check.url", name, path));
  }
  return {};
}

// Takes no lock itself. A caller that loaded the contract in order to change it must hold
// contract_lock across both steps, as upsert and delete do.
std::expected<void, ContractError> save_workspace_action_contract(
    const fs::path& workspace_root, const WorkspaceContract& contract) {
  fs::path path = contract_path(workspace_root);
  if (auto valid = validate_workspace_contract(contract, path); !valid) return valid;
  for (const auto& [name, action] : contract.actions) {
    // The field is unsigned 64-bit but TOML integers are signed, so 9223372036854775807 is
    // accepted and 9223372036854775808 refused, with the action's name in the message.
    if (out_of_toml_range(action.timeout_seconds) ||
        (action.health_check && out_of_toml_range(action.health_check->timeout_seconds))) {
      return std::unexpected(fmt::format(
          "failed to serialize `{}`: action `{}` has a timeout_seconds above {}, which TOML "
          "cannot hold",
          shown(path), name, kTomlIntegerMax));
    }
  }
  auto text = document::write_toml_text(document::write_value(contract, document::kTomlWriting));
  if (!text)
    return std::unexpected(
        fmt::format("failed to serialize `{}`: {}", shown(path), text.error().text()));
  // The file is replaced as a whole, so a reader without the lock does not meet a half-written
  // contract.
  if (auto written = base::write_file_atomic(path, *text); !written) {
    return std::unexpected(
        fmt::format("failed to write `{}`: {}", shown(path), written.error().code.message()));
  }
  return {};
}

std::expected<WorkspaceContract, ContractError> upsert_workspace_action(
    const fs::path& workspace_root, const std::string& name, WorkspaceAction action) {
  // Held until return. The load has to happen under it, or an insert finished in between would be
  // overwritten.
  std::lock_guard guard(contract_lock(contract_path(workspace_root)));
  auto contract = load_workspace_action_contract_or_empty(workspace_root);
  if (!contract) return contract;
  // Checks the new action before it enters the map; the save then validates the contract as a
  // whole.
  if (auto valid = validate_workspace_action(name, action, contract_path(workspace_root)); !valid) {
    return std::unexpected(valid.error());
  }
  contract->actions.insert_or_assign(name, std::move(action));
  if (auto saved = save_workspace_action_contract(workspace_root, *contract); !saved) {
    return std::unexpected(saved.error());
  }
  return contract;
}

// Returns false when the contract remains with other actions and true when the file was removed.
// With `build` and `test` stored, deleting `build` gives false and then deleting `test` gives
// true.
std::expected<bool, ContractError> delete_workspace_action(const fs::path& workspace_root,
                                                           const std::string& name) {
  fs::path path = contract_path(workspace_root);
  std::lock_guard guard(contract_lock(path));
  auto contract = load_workspace_action_contract(workspace_root);
  if (!contract) return std::unexpected(contract.error());
  // An unknown name is an error, and the file is left as it was.
  if (contract->actions.erase(name) == 0) {
    return std::unexpected(
        fmt::format("workspace action `{}` not found in `{}`", name, shown(path)));
  }
  // An empty contract cannot be saved, because validation refuses it, so the last deletion goes on
  // to remove the file.
  if (!contract->actions.empty()) {
    if (auto saved = save_workspace_action_contract(workspace_root, *contract); !saved) {
      return std::unexpected(saved.error());
    }
    return false;
  }
  std::error_code error;
  fs::remove(path, error);
  if (error) {
    return std::unexpected(
        fmt::format("failed to remove empty contract `{}`: {}", shown(path), error.message()));
  }
  return true;
}

// Carries only what a listing shows; arguments, environment, working directory, timeout and health
// check are left out.
std::vector<WorkspaceActionSummary> summarize_workspace_actions(const WorkspaceContract& contract) {
  std::vector<WorkspaceActionSummary> summaries;
  for (const auto& [name, action] : contract.actions) {
    summaries.push_back({name, action.description, action.script, action.mode, action.language});
  }
  return summaries;
}

}  // namespace velmiros::runtime::tools
