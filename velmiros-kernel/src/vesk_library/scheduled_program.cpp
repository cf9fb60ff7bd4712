// Running a library program for an agent: set-up, the child's environment, the run under its
// time limit and the output text.
#include "velmiros/kernel/vesk_library/scheduled_program.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fstream>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/vesk_library/library_paths.hpp"
#include "velmiros/runtime/vesk_bundle/bundle_job.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStdoutKept = 1'572'864;
constexpr std::size_t kStderrKept = 524'288;
constexpr std::uint64_t kDefaultLimitSecs = 300;
constexpr std::uint64_t kLeastLimitSecs = 10;
constexpr std::uint64_t kMostLimitSecs = 3600;
constexpr std::string_view kTruncatedLine =
    "\n... [cron vesk stdout/stderr truncated per resource limits]";
// What a run from the home browser keeps of each stream; it answers with the output whole, so
// only a runaway program reaches this.
constexpr std::size_t kHomeStreamKept = 16 * 1024 * 1024;
constexpr std::string_view kHomeTruncatedLine = "\n... [vesk output truncated at 16 MiB]";
constexpr std::string_view kInstallHint =
    " \u2014 Install VESK or set VELMIROS_VESK_BIN to the full path to the `vesk` executable.";
constexpr std::string_view kDefaultAllowlist =
    "core,ext,http,bridge,sqlite,postgres,mysql,redis,dynamodb,airtable,supabase,fs,tools,db,api,"
    "cache,queue,txn,auth,wasm,memory,vector_memory,embedding_memory,code_context,tool_registry,"
    "langchain_tool,llm,llm_query,fanout,web,tiktok";

constexpr std::array<std::string_view, 51> kCredentialNames = {
    "OPENROUTER_API_KEY",
    "GROQ_API_KEY",
    "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",
    "COHERE_API_KEY",
    "MISTRAL_API_KEY",
    "GOOGLE_API_KEY",
    "GEMINI_API_KEY",
    "XAI_API_KEY",
    "PERPLEXITY_API_KEY",
    "VESK_WEB_MODEL",
    "DUNMARRO_BIN",
    "DUNMARRO_TARGET",
    "DUNMARRO_NOTIFY_CHANNEL",
    "DUNMARRO_WORKSPACE",
    "VELMIROS_SKILLS_WORKSPACE",
    "DUNMARRO_CONFIG",
    "DUNMARRO_BOOTSTRAP_PREFER_SESSION_CONTEXT",
    "VESK_FS_ROOT",
    "VESK_MEMORY_DB",
    "MARLQUIN_MEMORY_DB",
    "VELMIROS_MEMORY_DB",
    "VELMIROS_MEMORY_DIR",
    "VELMIROS_DAILY_MEMORY_DIR",
    "VELMIROS_WORKSPACE",
    "MONITOR_CACHE_JSON",
    "VESK_CACHE_JSON",
    "VESK_SOLANA_RPC_URL",
    "VESK_PYTH_HERMES_URL",
    "VESK_SOLANA_KEYPAIR_JSON",
    "VESK_POSTGRES_URL",
    "VESK_POSTGRES_PASSWORD",
    "VESK_MYSQL_URL",
    "VESK_MYSQL_PASSWORD",
    "VESK_REDIS_URL",
    "VESK_REDIS_PASSWORD",
    "VESK_DYNAMODB_URL",
    "VESK_AIRTABLE_API_KEY",
    "VESK_AIRTABLE_BASE_ID",
    "VESK_SUPABASE_URL",
    "VESK_SUPABASE_ANON_KEY",
    "VESK_SUPABASE_SERVICE_ROLE_KEY",
    "VESK_SUPABASE_DB_URL",
    "VESK_SESSION_KEY",
    "VESK_VECTOR_MEMORY_PATH",
    "VESK_CODE_CONTEXT_STORE",
    "VELMIROS_TOKEN_AUDIT",
    "MARLQUIN_TOKEN_AUDIT",
    "BRAVE_API_KEY",
    "SERPER_API_KEY",
    "TAVILY_API_KEY"};
constexpr std::array<std::string_view, 4> kExtensionNames = {"SOCIAL_MONITOR_QUERY", "LEADS_CSV",
                                                             "CRM_API_BASE", "CRM_DB_PATH"};

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::vesk_cron_env");
  return instance;
}

}  // namespace

std::optional<AdapterAllowlist> scheduled_vesk_adapter_allowlist(
    const types::AgentManifest& manifest) {
  if (auto found = manifest.metadata.find("vesk_host_adapter_allowlist");
      found != manifest.metadata.end() && found->second.is_string()) {
    const auto value = found->second.get<std::string>();
    const auto trimmed = text::trim_white_space(value);
    if (trimmed.empty() || trimmed == "-" || text::iequals_ascii(trimmed, "off"))
      return std::nullopt;
    return AdapterAllowlist{AdapterAllowlist::Source::Metadata, value};
  }
  const auto& caps = manifest.capabilities;
  if (!caps.network.empty() || !caps.tools.empty() || !caps.shell.empty() || caps.agent_spawn ||
      !caps.kvn_connect.empty()) {
    return AdapterAllowlist{AdapterAllowlist::Source::Default, std::string(kDefaultAllowlist)};
  }
  return std::nullopt;
}

bool vesk_ir_declared_adapters_allowed(const types::AgentManifest& manifest) {
  const auto found = manifest.metadata.find("vesk_allow_ir_declared_adapters");
  if (found == manifest.metadata.end()) return true;
  if (found->second.is_boolean()) return found->second.get<bool>();
  if (found->second.is_string()) {
    const auto word =
        text::to_ascii_lower(text::trim_white_space(found->second.get<std::string>()));
    return !(word == "0" || word == "no" || word == "off" || word == "false");
  }
  return true;
}

nlohmann::json scheduled_vesk_adapter_policy(const types::AgentManifest& manifest) {
  constexpr std::size_t kPreviewBytes = 93;
  nlohmann::json policy = {
      {"vesk_allow_ir_declared_adapters", vesk_ir_declared_adapters_allowed(manifest) ? "1" : "0"}};
  const auto allowlist = scheduled_vesk_adapter_allowlist(manifest);
  if (!allowlist) {
    policy["source"] = "none";
    policy["summary"] =
        "No host-adapter allowlist env for scheduled VESK (offline-style agent or metadata off). "
        "IR/graph limits still apply.";
  } else if (allowlist->source == AdapterAllowlist::Source::Metadata) {
    std::string preview = allowlist->list;
    if (preview.size() > kPreviewBytes) {
      std::size_t cut = kPreviewBytes;
      while (cut > 0 && (static_cast<unsigned char>(preview[cut]) & 0xC0) == 0x80) --cut;
      preview = preview.substr(0, cut) + "\u2026";
    }
    policy["source"] = "metadata";
    policy["summary"] = "Custom list from manifest metadata: " + preview + ".";
    policy["allowlist"] = allowlist->list;
  } else {
    std::size_t count = 0;
    std::string_view rest = allowlist->list;
    while (true) {
      const auto comma = rest.find(',');
      if (!rest.substr(0, comma).empty()) ++count;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    policy["source"] = "default_online";
    policy["summary"] =
        "Default full host-adapter allowlist (agent has network, tools, shell, spawn, or KVN).";
    policy["adapter_count"] = count;
  }
  return policy;
}

namespace {

std::string daemon_base_url(std::string_view listen) {
  std::string address(text::trim_white_space(listen));
  if (address.size() >= 8 && address.starts_with("0.0.0.0:")) {
    address = "127.0.0.1:" + address.substr(8);
  } else if (address.size() >= 5 && address.starts_with("[::]:")) {
    address = "127.0.0.1:" + address.substr(5);
  }
  return "http://" + address;
}

// The output text of an exited child from its two streams.
std::string program_output(const base::ChildResult& child, bool json_output) {
  const bool truncated = child.stdout_total_bytes > kStdoutKept ||
                         child.stderr_total_bytes > kStderrKept || child.stdout_truncated;
  const auto out = text::to_valid_utf8(std::string_view(child.stdout_text).substr(0, kStdoutKept));
  const auto err = text::to_valid_utf8(std::string_view(child.stderr_text).substr(0, kStderrKept));
  std::string body;
  std::optional<nlohmann::json> parsed;
  if (json_output) {
    parsed = nlohmann::json::parse(text::trim_white_space(out), nullptr, false);
    if (parsed->is_discarded()) parsed.reset();
  }
  if (parsed) {
    body = parsed->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (text::trim_white_space(err).empty()) {
    body = out;
  } else {
    body = out + "\n--- stderr ---\n" + err;
  }
  if (truncated) body += kTruncatedLine;
  return body;
}

std::string exit_status_text(int code) {
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

// The frame file, removed when the run ends whatever its outcome.
class FrameFile {
 public:
  ~FrameFile() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  std::expected<void, std::string> write(std::string_view text) {
    path_ = fs::temp_directory_path() /
            fmt::format("velmiros-vesk-frame-{}.json", base::to_string(base::new_uuid_v4()));
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected(fmt::format("vesk frame temp file: {}", std::strerror(errno)));
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::chrono::seconds scheduled_program_time_limit(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return std::chrono::seconds(kDefaultLimitSecs);
  return std::chrono::seconds(std::clamp(*timeout_secs, kLeastLimitSecs, kMostLimitSecs));
}

base::EnvMap::Values inject_scheduled_vesk_env(const ScheduledProgram& program) {
  // The daemon's environment without its credentials: a program is given only those it may use.
  base::EnvMap::Values env;
  for (auto& [name, value] : base::process_env().snapshot()) {
    if (!base::names_a_credential(name)) env.emplace(name, std::move(value));
  }
  const auto label = program.agent_id.empty() ? std::string("dashboard") : program.agent_id;
  std::vector<std::string> injected;
  std::vector<std::string> extension;
  if (program.resolve_credential) {
    for (const auto name : kCredentialNames) {
      if (auto value = program.resolve_credential(name)) {
        env[std::string(name)] = std::move(*value);
        injected.emplace_back(name);
      }
    }
    for (const auto name : kExtensionNames) {
      if (auto value = program.resolve_credential(name)) {
        env[std::string(name)] = std::move(*value);
        injected.emplace_back(name);
        extension.emplace_back(name);
        logger().trace("scheduled vesk: extension-tier env key resolved (values not logged)",
                       {{"agent", label}, {"key", name}});
      }
    }
  }
  logger().debug("vesk cron: injected credential env keys for subprocess (values not logged)",
                 {{"agent", label},
                  {"injected_env_key_count", injected.size()},
                  {"keys", nlohmann::json(injected).dump()},
                  {"extension_resolved_keys", nlohmann::json(extension).dump()}});
  env.erase("VESK_HOST_ADAPTER_ALLOWLIST");
  bool ir_allowed = true;
  if (program.manifest) {
    if (auto allowlist = scheduled_vesk_adapter_allowlist(*program.manifest)) {
      env["VESK_HOST_ADAPTER_ALLOWLIST"] = std::move(allowlist->list);
      logger().debug("vesk cron: set VESK_HOST_ADAPTER_ALLOWLIST for subprocess",
                     {{"agent", label}});
    }
    ir_allowed = vesk_ir_declared_adapters_allowed(*program.manifest);
  }
  env["VESK_ALLOW_IR_DECLARED_ADAPTERS"] = ir_allowed ? "1" : "0";
  const auto base_url = daemon_base_url(program.api_listen);
  env["VELMIROS_DAEMON_BASE_URL"] = base_url;
  env["MARLQUIN_DAEMON_BASE_URL"] = base_url;
  return env;
}

bool is_builtin_monitor_job(std::string_view job_name, std::string_view program_path) {
  if (job_name.size() >= 10 && job_name.starts_with("test-vesk-")) return true;
  for (const auto name : {"velmiros-vesk-health-weekly", "velmiros-daily-budget-digest",
                          "velmiros-agent-health-monitor", "velmiros-system-health-monitor",
                          "velmiros-budget-threshold-alert"}) {
    if (job_name == name) return true;
  }
  std::string path(program_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  for (const auto part : {"agent_health_monitor", "system_health_monitor", "daily_budget_digest",
                          "budget_threshold_alert", "velmiros_health_ping"}) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string scheduled_output_message(std::string_view job_id, std::string_view job_name,
                                     std::string_view program_path, bool json_output,
                                     std::string_view output, std::string_view ran_at) {
  constexpr std::size_t kMaxOutput = 20000;
  // Keys in ascending order, as readers of these messages expect them.
  const nlohmann::json meta = {{"job_id", job_id},
                               {"job_name", job_name},
                               {"output_mode", json_output ? "json" : "markdown"},
                               {"program", program_path},
                               {"ran_at", ran_at},
                               {"v", 2}};
  const auto cut = output.substr(0, text::floor_char_boundary(output, kMaxOutput));
  return fmt::format("<<<VELMIROS_SCHEDULER_V2>>>\n{}\n<<<SCHEDULER_OUTPUT>>>\n{}",
                     meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), cut);
}

namespace {

std::string spawn_failure(const std::string& program, const std::error_code& code) {
  std::string message = fmt::format("failed to spawn vesk ({}): {}", program, code.message());
  if (code == std::errc::no_such_file_or_directory) message += kInstallHint;
  return message;
}

std::string kept_stream(std::string_view bytes, bool truncated) {
  std::string text = text::to_valid_utf8(bytes);
  if (truncated) text += kHomeTruncatedLine;
  return text;
}

}  // namespace

std::expected<HomeProgramOutput, VeskLibraryError> run_home_program(const ScheduledProgram& program,
                                                                    const fs::path& target) {
  using Kind = VeskLibraryErrorKind;
  const auto limit = scheduled_program_time_limit(program.timeout_secs);
  base::ChildOptions child;
  child.program = locate_vesk_cli(program.home, std::nullopt);
  child.args = {"run", "--enable-adapter", "http", target.string()};
  child.working_directory = target.parent_path();
  child.environment = inject_scheduled_vesk_env(program);
  // Without an agent there is no bundle: `agents/` itself is no agent's folder.
  if (!program.agent_id.empty()) {
    runtime::preseed_graph_store_from_bundle(child.environment, program.home, program.agent_id);
  }
  child.max_output_bytes = kHomeStreamKept;
  child.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  child.stop = program.stop;
  auto ran = base::run_child(child);
  if (!ran) {
    return std::unexpected(
        VeskLibraryError::of(Kind::NotStarted, spawn_failure(child.program, ran.error().code)));
  }
  if (ran->timed_out) {
    return std::unexpected(VeskLibraryError::of(
        Kind::TimedOut, fmt::format("vesk run timed out after {}s", limit.count())));
  }
  if (ran->stopped) return std::unexpected(VeskLibraryError::of(Kind::Stopped, "vesk run stopped"));
  return HomeProgramOutput{ran->exit_code, kept_stream(ran->stdout_text, ran->stdout_truncated),
                           kept_stream(ran->stderr_text, ran->stderr_truncated)};
}

std::expected<std::string, ProgramRunError> run_scheduled_program(const ScheduledProgram& program) {
  const auto limit = scheduled_program_time_limit(program.timeout_secs);
  auto resolved = resolve_library_program(program.home, program.program_path);
  if (!resolved) return std::unexpected(ProgramRunError{true, resolved.error().text()});
  auto cwd = resolve_library_cwd(program.home, program.cwd);
  if (!cwd) return std::unexpected(ProgramRunError{true, cwd.error().text()});
  base::ChildOptions child;
  child.program = locate_vesk_cli(program.home, program.vesk_binary);
  child.args = {"run", "--enable-adapter", "http"};
  if (program.json_output) child.args.emplace_back("--json");
  FrameFile frame;
  if (program.frame_json) {
    if (auto written = frame.write(*program.frame_json); !written) {
      return std::unexpected(ProgramRunError{true, std::move(written.error())});
    }
    child.args.emplace_back("--frame-json");
    child.args.push_back("@" + frame.path().string());
  }
  child.args.push_back(strip_verbatim_prefix(*resolved));
  child.working_directory = *cwd;
  child.environment = inject_scheduled_vesk_env(program);
  runtime::preseed_graph_store_from_bundle(child.environment, program.home, program.agent_id);
  child.max_output_bytes = kStdoutKept + 1;
  child.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  child.stop = program.stop;
  auto ran = base::run_child(child);
  if (!ran)
    return std::unexpected(ProgramRunError{false, spawn_failure(child.program, ran.error().code)});
  if (ran->timed_out) {
    return std::unexpected(
        ProgramRunError{false, fmt::format("vesk run timed out after {}s", limit.count())});
  }
  const auto output = program_output(*ran, program.json_output);
  if (!ran->success()) {
    const int code = ran->exit_code.value_or(-1);
    return std::unexpected(
        ProgramRunError{false, fmt::format("vesk exited with {}: {}", exit_status_text(code),
                                           text::trim_white_space(output))});
  }
  return output;
}

}  // namespace velmiros::kernel
