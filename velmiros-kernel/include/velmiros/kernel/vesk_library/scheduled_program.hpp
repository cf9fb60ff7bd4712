// A program of the library run for an agent by the language's command-line program: the program
// and its folder confined to the library, the command line with its frame file, the child's
// environment (the credentials and settings a program may use, the agent's host-adapter
// allowlist, the daemon's address, the agent's bundle), and the output made into one text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/vesk_library/vesk_library_error.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::kernel {

struct ScheduledProgram {
  std::filesystem::path home;
  std::string program_path;
  std::optional<std::string> cwd;
  std::optional<std::string> vesk_binary;
  bool json_output = false;
  // The frame's JSON text, handed to the program through a temporary file.
  std::optional<std::string> frame_json;
  std::optional<std::uint64_t> timeout_secs;
  std::string agent_id;
  // The owner's manifest; none for an owner that is not registered.
  std::optional<types::AgentManifest> manifest;
  std::function<std::optional<std::string>(std::string_view)> resolve_credential;
  std::string api_listen;
  std::stop_token stop;
};

struct ProgramRunError {
  // A failure before the child started (the program, its folder, the frame file): reported
  // without an audit entry or event.
  bool setup = false;
  std::string message;
};

// The program's output text (untrimmed, with the truncation line when a stream was cut), or the
// error of the run.
std::expected<std::string, ProgramRunError> run_scheduled_program(const ScheduledProgram& program);

// A program run from the home browser: its exit code (none when a signal ended it) and its
// two streams as text, invalid UTF-8 replaced.
struct HomeProgramOutput {
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

// `target`, a program file the caller confined to the home, run with "run --enable-adapter
// http" in its own folder, with the environment a scheduled run of `program.agent_id` gets
// (the default policy when it is empty) and that agent's bundle. `program.program_path`,
// `cwd`, `json_output` and `frame_json` are not used; the limit is
// `scheduled_program_time_limit(program.timeout_secs)`. Errors: the start failure and the
// time-out texts of a scheduled run.
std::expected<HomeProgramOutput, VeskLibraryError> run_home_program(
    const ScheduledProgram& program, const std::filesystem::path& target);

// The seconds a run may take: 300 when unset, else the value within 10..3600.
std::chrono::seconds scheduled_program_time_limit(std::optional<std::uint64_t> timeout_secs);

// The child's environment: the daemon's own without its credentials, then the credentials and
// settings a program may use, the owner's allowlist and switch, and the daemon's address.
base::EnvMap::Values inject_scheduled_vesk_env(const ScheduledProgram& program);

// The host-adapter allowlist a scheduled run of the agent gets: the manifest's metadata names
// one (or switches it off), else an agent that may reach anything gets the full default list.
struct AdapterAllowlist {
  enum class Source { Metadata, Default };
  Source source = Source::Default;
  std::string list;  // adapter names, comma-separated
};
std::optional<AdapterAllowlist> scheduled_vesk_adapter_allowlist(
    const types::AgentManifest& manifest);
// Whether the program may use the adapters it declares itself (true unless switched off).
bool vesk_ir_declared_adapters_allowed(const types::AgentManifest& manifest);
// The allowlist decision as the agent's detail shows it: `source`, `summary`, the switch, and
// the list or its size.
nlohmann::json scheduled_vesk_adapter_policy(const types::AgentManifest& manifest);

// The built-in health, budget and test jobs, whose output is not kept in the agent's session.
bool is_builtin_monitor_job(std::string_view job_name, std::string_view program_path);

// The text of the assistant message a scheduled run leaves in its agent's session: the
// scheduler's markers, the run's metadata as compact JSON and the output, cut to 20,000 bytes
// on a character boundary. `ran_at` is the run's time in RFC 3339 form.
std::string scheduled_output_message(std::string_view job_id, std::string_view job_name,
                                     std::string_view program_path, bool json_output,
                                     std::string_view output, std::string_view ran_at);

}  // namespace velmiros::kernel
