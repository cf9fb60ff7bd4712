// An agent's workspace folder: its standard sub-folders and AGENT.json marker, the identity
// files written into a new one, and the JSON-lines mirror of the agent's current session.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"
#include "velmiros/base/result.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::kernel {

// Creates data, output, sessions, skills, logs and memory (in that order) and rewrites
// AGENT.json; the first folder that cannot be made is an Internal error naming it.
KernelResult<void> prepare_agent_workspace(const std::filesystem::path& workspace);

// SOUL.md, USER.md, TOOLS.md, MEMORY.md, AGENTS.md, BOOTSTRAP.md, IDENTITY.md and, for an
// autonomous agent, HEARTBEAT.md; a file that exists is never touched, failures are skipped.
void write_identity_files(const std::filesystem::path& workspace,
                          const types::AgentManifest& manifest);

// `folder / name` as std::filesystem::path joins a relative `name` (a separator between them
// unless `folder` is empty or ends with one), made as a plain string: the notes a turn leaves
// are opened by such paths, and a path's list of components costs more than the text.
std::string workspace_path(std::string_view folder, std::string_view name);

// One line of the mirror for one message.
std::string session_jsonl_line(const types::Message& message, std::string_view timestamp);

// Rewrites `<sessions_dir>/<session id>.jsonl` with one line per message.
std::expected<void, base::IoError> write_session_jsonl(const memory::Session& session,
                                                       const std::filesystem::path& sessions_dir);
// The same for a folder named by its text (as workspace_path makes it).
std::expected<void, base::IoError> write_session_jsonl(const memory::Session& session,
                                                       const std::string& sessions_dir);

// "2026-01-02T03:04:05.120+00:00": UTC with 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_utc_offset(base::TimePoint time);

}  // namespace velmiros::kernel
