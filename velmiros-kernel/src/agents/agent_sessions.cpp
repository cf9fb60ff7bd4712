// An agent's sessions: create, switch, reset with a saved summary, and clearing all history.
#include <algorithm>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_sessions.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// Gives the current UTC day as YYYY-MM-DD. Flooring the system clock to whole days needs no time
// zone, and the buffer has room for the ten characters and the terminator.
std::string utc_date() {
  auto now = std::chrono::system_clock::now();
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

}  // namespace

// Takes the first six words, joins them with hyphens, lower-cases them and drops what is not a
// letter, number or hyphen: "Fix the login_page, please!" becomes "fix-the-loginpage-please". A
// single word of punctuation gives an empty slug.
std::string session_summary_slug(std::string_view first_user_text) {
  auto words = text::split_white_space(first_user_text);
  if (words.size() > 6) words.resize(6);
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += "-";
    joined += words[i];
  }
  const std::string lower = text::unicode_lower(joined);
  std::string slug;
  std::size_t kept = 0;
  // The limit of 60 counts characters, not bytes, so a slug in a multi-byte script can be longer
  // than 60 bytes but is not cut inside a character.
  for (std::size_t i = 0; i < lower.size() && kept < 60;) {
    auto ch = text::decode_utf8(lower, i);
    // Letters by the Alphabetic property (vowel signs of Indic scripts included) and every kind
    // of number, not only decimal digits.
    if (ch.valid && (ch.code_point == '-' ||
                     (ch.code_point != '_' && text::is_word_character(ch.code_point)))) {
      slug.append(lower.substr(i, ch.length));
      ++kept;
    }
    i += ch.length;
  }
  return slug;
}

// Looks at the last ten messages whatever their role and keeps the user messages whose content is
// plain text. With 14 messages the scan starts at index 4. If none qualify the result is nullopt,
// and reset_session then saves no summary.
std::optional<SessionSummary> summarize_session(const std::vector<types::Message>& messages,
                                                std::string_view date) {
  const std::size_t from = messages.size() > 10 ? messages.size() - 10 : 0;
  std::vector<std::string_view> user_texts;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.role != types::Role::user) continue;
    if (const auto* text = std::get_if<std::string>(&m.content)) user_texts.push_back(*text);
  }
  if (user_texts.empty()) return std::nullopt;
  SessionSummary out;
  out.slug = session_summary_slug(user_texts.front());
  out.text = "Session on " + std::string(date) + ": " + out.slug + "\n\nKey exchanges:\n";
  // At most five texts are listed, each cut to 200 bytes or a little less, because
  // floor_char_boundary moves the cut back to where a UTF-8 character begins.
  for (std::size_t i = 0; i < user_texts.size() && i < 5; ++i) {
    auto text = user_texts[i];
    if (i) out.text += "\n";
    out.text += std::to_string(i + 1) + ". " +
                std::string(text.substr(0, text::floor_char_boundary(text, 200)));
  }
  return out;
}

namespace {
memory::Session empty_session(const AgentId& agent, std::optional<std::string> label = {}) {
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.agent_id = agent;
  session.label = std::move(label);
  return session;
}
}  // namespace

// The session row is saved first, the registry is pointed at it next, and the agent's entry is
// stored last. In this order the agent is not made to refer to a session that could not be saved.
KernelOpResult<base::Uuid> AgentTable::start_new_session(const AgentId& id,
                                                         std::optional<std::string> label) {
  auto session = empty_session(id, std::move(label));
  if (auto saved = memory_->sessions().save_session(session); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }
  if (auto set = registry_.set_agent_session(id, session.id); !set) {
    return std::unexpected(set.error());
  }
  if (auto stored = save_entry(id); !stored) return std::unexpected(stored.error());
  return session.id;
}

KernelOpResult<nlohmann::json> AgentTable::create_session(const AgentId& id,
                                                          std::optional<std::string> label) {
  if (!registry_.agent_entry_snapshot(id)) {
    return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  }
  // The label is passed as a copy because the log line and the reply still read it.
  auto session_id = start_new_session(id, label);
  if (!session_id) return std::unexpected(session_id.error());
  logger().info("Created new session",
                {{"agent_id", base::to_string(id)}, {"label", label.value_or("")}});
  nlohmann::json out;
  out["session_id"] = base::to_string(*session_id);
  out["label"] = label ? nlohmann::json(*label) : nlohmann::json(nullptr);
  return out;
}

KernelOpResult<void> AgentTable::switch_session(const AgentId& id, const base::Uuid& session_id) {
  if (!registry_.agent_entry_snapshot(id)) {
    return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  }
  auto session = memory_->sessions().get_session(session_id);
  if (!session) return std::unexpected(from_memory_error(session.error()));
  // An unreadable store and a store without this row are separate failures; this one is the
  // missing row.
  if (!*session) return std::unexpected(KernelError::internal("Session not found"));
  // Without the owner check an agent could be pointed at another agent's conversation.
  if ((*session)->agent_id != id) {
    return std::unexpected(KernelError::internal("Session belongs to a different agent"));
  }
  if (auto set = registry_.set_agent_session(id, session_id); !set) {
    return std::unexpected(set.error());
  }
  if (auto stored = save_entry(id); !stored) return stored;
  logger().info("Switched session",
                {{"agent_id", base::to_string(id)}, {"session_id", base::to_string(session_id)}});
  return {};
}

// The summary and the infer_control_plane both come from the old session, so they are dealt with
// before its row is deleted. A session of fewer than two messages gets no summary.
KernelOpResult<void> AgentTable::reset_session(const AgentId& id) {
  auto entry = registry_.agent_entry_snapshot(id);
  if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  const base::Uuid old = entry->session_id;
  if (auto session = memory_->sessions().get_session(old); session && *session) {
    if ((*session)->messages.size() >= 2) {
      const std::string date = utc_date();
      if (auto summary = summarize_session((*session)->messages, date)) {
        const std::string key = "session_" + date + "_" + summary->slug;
        // The summary is a courtesy copy: a reset goes on without it, and says nothing.
        (void)memory_->kv().kv_set(id, key, nlohmann::json(summary->text));
        if (entry->manifest.workspace) {
          // Opening a stream does not create folders, so a workspace without a memory folder gets
          // no file. A second reset with the same day and slug overwrites the first file.
          std::ofstream file(
              *entry->manifest.workspace / "memory" / (date + "-" + summary->slug + ".md"),
              std::ios::trunc | std::ios::binary);
          if (file) file << summary->text;
        }
        logger().debug("Saved session summary to memory before reset",
                       {{"agent_id", base::to_string(id)}, {"key", key}});
      }
    }
    if ((*session)->infer_control_plane && services_.teardown_infer_sessions) {
      services_.teardown_infer_sessions({*(*session)->infer_control_plane});
    }
  }
  // A row a failed delete leaves is no longer the agent's session once the new one is set.
  (void)memory_->sessions().delete_session(old);
  if (auto fresh = start_new_session(id, std::nullopt); !fresh) {
    return std::unexpected(fresh.error());
  }
  // Usage starts again from zero in a new window, while the limits in q.quota stay as they are.
  quotas_.update(id, [](AgentQuota& q) {
    q.tokens = 0;
    q.tool_calls = 0;
    q.window_start = std::chrono::steady_clock::now();
  });
  logger().info("Session reset (summary saved to memory)", {{"agent_id", base::to_string(id)}});
  return {};
}

// Reaches further than reset_session: it deletes the agent's sessions and its canonical session.
// It writes no summary and leaves the quota counts alone.
KernelOpResult<void> AgentTable::clear_agent_history(const AgentId& id) {
  if (!registry_.agent_entry_snapshot(id)) {
    return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  }
  // The planes come from the session store, so they are read before its rows are deleted.
  auto planes = memory_->sessions().load_infer_control_plane(id);
  if (planes && !planes->empty() && services_.teardown_infer_sessions) {
    services_.teardown_infer_sessions(std::move(*planes));
  }
  // Rows a failed delete leaves stay behind without a word; the fresh session replaces them.
  (void)memory_->sessions().delete_agent_sessions(id);
  (void)memory_->canonical_sessions().delete_canonical_session(id);
  if (auto fresh = start_new_session(id, std::nullopt); !fresh) {
    return std::unexpected(fresh.error());
  }
  logger().info("All agent history cleared", {{"agent_id", base::to_string(id)}});
  return {};
}

}  // namespace velmiros::kernel
