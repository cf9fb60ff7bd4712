// How the shell commands of an agent are run: whether at all, which programs, the time and
// output limits, and the modes of the shell path and PID guards. The same record is the
// `exec_policy` section of config.toml and the optional `exec_policy` of an agent manifest, where
// it may also be written as one word ("allowlist", "deny", "full" ...).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/config/shell_guard_modes.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/shared_strings.hpp"

namespace velmiros::types {

enum class ExecSecurityMode : std::uint8_t { Deny, Allowlist, Full };
template <>
struct EnumTraits<ExecSecurityMode> {
  using M = ExecSecurityMode;
  static constexpr std::string_view name = "ExecSecurityMode";
  static constexpr std::array<EnumEntry<M>, 3> entries{{{M::Deny, "deny", "Deny"},
                                                        {M::Allowlist, "allowlist", "Allowlist"},
                                                        {M::Full, "full", "Full"}}};
};

// Reads a mode by any of its accepted names, matched exactly: deny, disabled or none; allowlist
// or restricted; all, allow, full or unrestricted. "allow" means full.
std::expected<ExecSecurityMode, ReadError> read_exec_security_mode(std::string_view text);

// The mode's several accepted names need a reading of their own; it is written as its one name.
template <>
struct ValueCodec<ExecSecurityMode> {
  static std::expected<ExecSecurityMode, ReadError> read(const Value& v, const ReadOptions& o);
  static Value write(ExecSecurityMode mode, const WriteOptions&) {
    return Value(written_name(mode));
  }
};

// Programs that allowlist mode lets run besides `allowed_commands`.
inline constexpr std::array<std::string_view, 51> kDefaultSafeBins{
    "sleep",    "true",  "false",    "cat",      "sort",   "uniq",     "cut",     "tr",    "head",
    "tail",     "wc",    "date",     "echo",     "printf", "basename", "dirname", "pwd",   "env",
    "ls",       "find",  "grep",     "rg",       "which",  "whereis",  "type",    "stat",  "file",
    "diff",     "cmp",   "od",       "xxd",      "ps",     "df",       "du",      "uname", "arch",
    "hostname", "id",    "whoami",   "lsof",     "lscpu",  "uptime",   "lsblk",   "awk",   "sed",
    "jq",       "xargs", "realpath", "readlink", "tee",    "mktemp"};

// kDefaultSafeBins as one list that every policy holding it shares.
const SharedStrings& default_safe_bin_list();

struct ExecPolicy {
  // deny: no shell commands; allowlist: only programs named in `allowed_commands` or
  // `safe_bins`; full: no program list.
  ExecSecurityMode mode = ExecSecurityMode::Full;
  // Every agent's manifest carries a policy: the default list is shared, not copied per agent.
  SharedStrings safe_bins = default_safe_bin_list();
  std::vector<std::string> allowed_commands;
  std::uint64_t timeout_secs = 60;
  std::uint64_t max_output_bytes = 524288;  // 512 KiB
  std::uint64_t no_output_timeout_secs = 30;
  ShellPathGuardMode shell_path_guard = ShellPathGuardMode::Enforce;
  ShellPidGuardMode shell_pid_guard = ShellPidGuardMode::Enforce;
  // Path roots that commands may name besides the guard's built-in ones.
  std::vector<std::string> extra_allowed_path_prefixes;

  bool operator==(const ExecPolicy&) const = default;
};
VELMIROS_RECORD(ExecPolicy, mode, safe_bins, allowed_commands, timeout_secs, max_output_bytes,
                no_output_timeout_secs, shell_path_guard, shell_pid_guard,
                extra_allowed_path_prefixes)
inline RecordRules velmiros_record_rules(const ExecPolicy*) {
  return {.usize_fields = {"max_output_bytes"}};
}

// The record at its defaults; both readers take missing keys from it.
ExecPolicy default_safe_bins();
ExecPolicy default_exec_policy();

// A table (or, in configuration documents, the positional array), or the one-word shorthand,
// matched after lower-casing: the default policy with that mode.
template <>
struct ValueCodec<ExecPolicy> {
  static std::expected<ExecPolicy, ReadError> read(const Value& v, const ReadOptions& o);
  static Value write(const ExecPolicy& policy, const WriteOptions& o) {
    return write_record(policy, o);
  }
};

// What a manifest's exec policy of another kind than a text or a table is refused for expecting,
// in agent.toml and in the stored blob alike.
inline constexpr std::string_view kExecPolicyShorthandExpectation =
    "a string shorthand (\"allow\", \"deny\", \"full\", \"allowlist\") or an ExecPolicy table";

// The `exec_policy` value of an agent manifest, and the `exec_policy` section of config.toml.
std::expected<ExecPolicy, ReadError> read_exec_policy_manifest(const Value& value);
std::expected<ExecPolicy, ReadError> read_exec_policy(const Value& value);

}  // namespace velmiros::types
