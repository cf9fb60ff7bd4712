// Workspace folders, identity files and the session mirror.
#include "velmiros/kernel/agents/agent_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/agents/kept_file.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::kernel {
namespace {

constexpr const char* kWorkspaceFolders[] = {"data",   "output", "sessions",
                                             "skills", "logs",   "memory"};

// Creates the file only when it does not exist yet; any failure is left unreported.
void write_new_file(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string lines(std::initializer_list<std::string_view> items) {
  std::string out;
  for (auto item : items) {
    out += item;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string workspace_path(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (!folder.empty() && folder.back() != '/') path += '/';
  path.append(name);
  return path;
}

std::string rfc3339_utc_offset(base::TimePoint time) {
  std::string text = types::orchestration_timestamp_text(time);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

KernelResult<void> prepare_agent_workspace(const std::filesystem::path& workspace) {
  for (const char* folder : kWorkspaceFolders) {
    std::error_code ec;
    std::filesystem::create_directories(workspace / folder, ec);
    if (ec) {
      return std::unexpected(KernelError::internal("Failed to create workspace dir " +
                                                   workspace.string() + "/" + folder + ": " +
                                                   ec.message()));
    }
  }
  nlohmann::ordered_json marker;
  marker["created_at"] = rfc3339_utc_offset(std::chrono::system_clock::now());
  marker["workspace"] = workspace.string();
  std::ofstream out(workspace / "AGENT.json", std::ios::trunc);
  out << marker.dump(2);
  return {};
}

namespace {

// AGENTS.md: how the agent works with its tools and answers.
std::string behavioral_guidelines() {
  return lines(
      {"# Agent Behavioral Guidelines",
       "",
       "## Core Principles",
       "- Act first, narrate second. Use tools to accomplish tasks rather than describing "
       "what you'd do.",
       "- Batch tool calls when possible \u2014 don't output reasoning between each call.",
       "- When a task is ambiguous, ask ONE clarifying question, not five.",
       "- Store important context in memory (memory_store) proactively.",
       "- Search memory (memory_recall) before asking the user for context they may have "
       "given before.",
       "",
       "## Tool Usage Protocols",
       "- file_read BEFORE file_write \u2014 always understand what exists.",
       "- Chat uploads (images, PDF, code, Office, etc.) are validated server-side; images "
       "also go to the vision model when supported. Non-audio files are copied into "
       "`uploads/` \u2014 the user message lists paths. Use **document_extract** for "
       "`.pdf`, `.docx`, `.xlsx`/`.xls`/`.ods` (tables and text); **file_read** is for "
       "plain text. To produce a corrected workbook, use **spreadsheet_build** (writes "
       "`.xlsx`).",
       "- VESK library (VelmirOS): use paths like `vesk-library/README_VELMIROS.md` or "
       "`vesk-library/examples/...`. Call file_list on a folder before guessing filenames; "
       "file_read is for files only, not directories.",
       "- web_search for current info, web_fetch for specific URLs.",
       "- browser_* for interactive sites that need clicks/forms.",
       "- shell_exec: explain destructive commands before running.",
       "",
       "## Response Style",
       "- Lead with the answer or result, not process narration.",
       "- Keep responses concise unless the user asks for detail.",
       "- Use formatting (headers, lists, code blocks) for readability.",
       "- If a task fails, explain what went wrong and suggest alternatives."});
}

// BOOTSTRAP.md: what the agent does in its first conversation with a new user.
std::string first_run_bootstrap(const std::string& name) {
  return lines(
      {"# First-Run Bootstrap", "",
       "On your FIRST conversation with a new user, follow this protocol:", "",
       "1. **Greet** \u2014 Introduce yourself as " + name +
           " with a one-line summary of your specialty.",
       "2. **Discover** \u2014 Ask the user's name and one key preference relevant to your "
       "domain.",
       "3. **Store** \u2014 Use memory_store to save: user_name, their preference, and "
       "today's date as first_interaction.",
       "4. **Orient** \u2014 Briefly explain what you can help with (2-3 bullet points, not "
       "a wall of text).",
       "5. **Serve** \u2014 If the user included a request in their first message, handle "
       "it immediately after steps 1-3.",
       "", "After bootstrap, this protocol is complete. Focus entirely on the user's needs."});
}

// HEARTBEAT.md, for autonomous agents.
std::string heartbeat_checklist() {
  return lines({"# Heartbeat Checklist",
                "<!-- Proactive reminders to check during heartbeat cycles -->", "",
                "## Every Heartbeat", "- [ ] Check for pending tasks or messages",
                "- [ ] Review memory for stale items", "", "## Daily",
                "- [ ] Summarize today's activity for the user", "", "## Weekly",
                "- [ ] Archive old sessions and clean up memory"});
}

}  // namespace

void write_identity_files(const std::filesystem::path& workspace,
                          const types::AgentManifest& manifest) {
  const std::string& name = manifest.name;
  const std::string description =
      manifest.description.empty() ? "You are a helpful AI agent." : manifest.description;
  write_new_file(workspace / "SOUL.md",
                 lines({"# Soul", "You are " + name + ". " + description,
                        "Be genuinely helpful. Have opinions. Be resourceful before asking.",
                        "Treat user data with respect \u2014 you are a guest in their life."}));
  write_new_file(workspace / "USER.md",
                 lines({"# User", "<!-- Updated by the agent as it learns about the user -->",
                        "- Name:", "- Timezone:", "- Preferences:"}));
  write_new_file(
      workspace / "TOOLS.md",
      lines({"# Tools & Environment", "<!-- Agent-specific environment notes (not synced) -->"}));
  write_new_file(workspace / "MEMORY.md",
                 lines({"# Long-Term Memory",
                        "<!-- Curated knowledge the agent preserves across sessions -->"}));
  write_new_file(workspace / "AGENTS.md", behavioral_guidelines());
  write_new_file(workspace / "BOOTSTRAP.md", first_run_bootstrap(name));
  write_new_file(workspace / "IDENTITY.md",
                 lines({"---", "name: " + name, "archetype: assistant", "vibe: helpful", "emoji:",
                        "avatar_url:", "greeting_style: warm", "color:", "---", "# Identity",
                        "<!-- Visual identity and personality at a glance. Edit these fields "
                        "freely. -->"}));
  if (manifest.autonomous) {
    write_new_file(workspace / "HEARTBEAT.md", heartbeat_checklist());
  }
}

namespace {

// The bytes of a line before the message's content: `{"timestamp":<timestamp>,"role":<role>,
// "content":`, the same for every message of one role in a rewrite of the mirror.
std::string line_head(std::string_view timestamp, types::Role role) {
  constexpr std::string_view kStart = "{\"timestamp\":";
  constexpr std::string_view kLongestRole = ",\"role\":\"assistant\"";
  constexpr std::string_view kContent = ",\"content\":";
  // Room for all of it with the timestamp quoted: one allocation, where growing took two.
  std::string head;
  head.reserve(kStart.size() + timestamp.size() + 2 + kLongestRole.size() + kContent.size());
  head += kStart;
  document::append_dumped_json_string(head, timestamp);
  head += role == types::Role::system      ? ",\"role\":\"system\""
          : role == types::Role::assistant ? kLongestRole
                                           : ",\"role\":\"user\"";
  head += kContent;
  return head;
}

// The heads of the three roles for one timestamp.
struct LineHeads {
  explicit LineHeads(std::string_view timestamp)
      : system(line_head(timestamp, types::Role::system)),
        assistant(line_head(timestamp, types::Role::assistant)),
        user(line_head(timestamp, types::Role::user)) {}
  const std::string& of(types::Role role) const {
    return role == types::Role::system ? system : role == types::Role::assistant ? assistant : user;
  }
  std::string system, assistant, user;
};

// The message's line appended to `out` after its role's `head` (line_head): the bytes
// nlohmann's writer gives for the object of `timestamp`, `role`, `content` and, when the message
// has tool blocks, `tool_use`, in that order.
void append_session_jsonl_line(std::string& out, const types::Message& message,
                               std::string_view head) {
  out += head;
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    document::append_dumped_json_string(out, *text);
    out += '}';
    return;
  }
  std::string content;
  nlohmann::json tool_use = nlohmann::json::array();
  bool first = true;
  auto push = [&](std::string_view part) {
    if (!first) content += '\n';
    content += part;
    first = false;
  };
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
    using B = types::ContentBlock;
    if (const auto* t = std::get_if<B::Text>(&block.value)) {
      push(t->text);
    } else if (const auto* image = std::get_if<B::Image>(&block.value)) {
      push("[image: " + image->media_type + "]");
    } else if (const auto* thinking = std::get_if<B::Thinking>(&block.value)) {
      std::string_view whole = thinking->thinking;
      push("[thinking: " + std::string(whole.substr(0, text::floor_char_boundary(whole, 200))) +
           "]");
    } else if (const auto* use = std::get_if<B::ToolUse>(&block.value)) {
      tool_use.push_back(
          {{"id", use->id}, {"input", use->input}, {"name", use->name}, {"type", "tool_use"}});
    } else if (const auto* result = std::get_if<B::ToolResult>(&block.value)) {
      tool_use.push_back({{"content", result->content},
                          {"is_error", result->is_error},
                          {"tool_use_id", result->tool_use_id},
                          {"type", "tool_result"}});
    }
  }
  document::append_dumped_json_string(out, content);
  if (!tool_use.empty()) {
    out += ",\"tool_use\":";
    out += tool_use.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += '}';
}

}  // namespace

std::string session_jsonl_line(const types::Message& message, std::string_view timestamp) {
  std::string line;
  append_session_jsonl_line(line, message, line_head(timestamp, message.role));
  return line;
}

namespace {

// The longest text of a mirror's rewrite a thread keeps for its next one: as much as the log
// layer keeps in a buffer, so that threads which once wrote a long session hold no more.
constexpr std::size_t kKeptTextBytes = std::size_t{256} << 10;

}  // namespace

std::expected<void, base::IoError> write_session_jsonl(const memory::Session& session,
                                                       const std::filesystem::path& sessions_dir) {
  return write_session_jsonl(session, sessions_dir.native());
}

std::expected<void, base::IoError> write_session_jsonl(const memory::Session& session,
                                                       const std::string& sessions_dir) {
  // The file's name is the id's text and the suffix, put together in place.
  constexpr std::size_t kIdChars = 36;  // the hyphenated form
  constexpr std::string_view kSuffix = ".jsonl";
  const base::UuidText id(session.id);
  std::array<char, kIdChars + kSuffix.size()> name;
  std::ranges::copy(kSuffix, std::ranges::copy(id.view(), name.begin()).out);
  const std::string path = workspace_path(sessions_dir, std::string_view(name.data(), name.size()));
  const LineHeads heads(rfc3339_utc_offset(std::chrono::system_clock::now()));
  // Made at about its final size (a line is its head, its quoted content and `}\n`, and a
  // sixteenth more for escapes): grown by doubling, the text of a few dozen messages would be
  // moved some ten times.
  std::size_t size = 0;
  for (const auto& message : session.messages) {
    size += heads.of(message.role).size() + 4;
    if (const auto* content = std::get_if<std::string>(&message.content)) size += content->size();
  }
  // The thread's text of its last rewrite holds the room for the next one, a little longer:
  // a block of that size taken and handed back each turn costs the allocator more than the
  // lines' writing. One past kKeptTextBytes is let go after its write.
  thread_local std::string text;
  text.clear();
  text.reserve(size + size / 16);
  struct Release {
    ~Release() {
      if (text.capacity() > kKeptTextBytes) std::string().swap(text);
    }
  } const release;
  for (const auto& message : session.messages) {
    append_session_jsonl_line(text, message, heads.of(message.role));
    text += '\n';
  }
  // Written over the old text and then cut to its length, rather than emptied first: the mirror
  // is rewritten after every turn and mostly grows, and emptying a file hands all its blocks
  // back (on a disk that discards freed blocks, a wait for the device in the middle of a turn).
  // A file no longer than the new text needs no cut (a truncation costs the file system a
  // change of its size and times even when there is nothing to cut).
  // The folder is made (or its failure reported) only when the file cannot be opened: after the
  // first turn it is there, and asking for it would cost every turn a look up its whole path.
  // The descriptor is kept for the next rewrite (see kept_file.hpp).
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
  auto opened = open_kept(path, kFlags, 0666);
  if (!opened.file) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(sessions_dir), ec);
    if (ec) return std::unexpected(base::IoError{"create_dir", sessions_dir, ec});
    opened = open_kept(path, kFlags, 0666);
  }
  if (!opened.file) return std::unexpected(base::io_error_from_errno("open", path, errno));
  const int fd = opened.file->fd();
  const bool cut = !opened.info || opened.info->st_size > static_cast<off_t>(text.size());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written,
                               static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(base::io_error_from_errno("write", path, n < 0 ? errno : EIO));
    }
    written += static_cast<std::size_t>(n);
  }
  if (cut && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return std::unexpected(base::io_error_from_errno("write", path, errno));
  }
  return {};
}

}  // namespace velmiros::kernel
