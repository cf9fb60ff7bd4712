// Skill drafts from chat exchanges.
#include "velmiros/kernel/learning/learn_capture.hpp"

#include <nlohmann/json.hpp>

#include "request_loggers.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/skills_staging/skill_drafts.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::kernel {

namespace {

// Turns one chat exchange into a skill draft under the home directory. The capture first asks
// whether the user's text yields an intent and stops there if not; otherwise it builds a frame
// from both sides of the exchange, has it written, and logs the outcome to the socket's or the
// route's logger. Lengths are limited in bytes but cut back to a character boundary: with a limit
// of 5 and a three-byte character starting at offset 3, 3 bytes remain.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  return text.substr(0, text::floor_char_boundary(text, limit));
}

}  // namespace

types::LearningFrameV1 build_learning_frame(std::string intent, std::string_view user_text,
                                            std::string_view assistant_text, std::string agent_id,
                                            bool partial) {
  types::LearningFrameV1 frame;
  frame.op = types::LearningOp::skill_mint;
  // A new UUID each time, so capturing the same exchange twice gives two different run ids.
  frame.run_id = "api-" + base::to_string(base::new_uuid_v4());
  frame.intent = std::move(intent);
  frame.outcome = partial ? types::LearningOutcome::partial : types::LearningOutcome::ok;
  frame.tier = types::LearningTier::assisted;
  frame.scope = types::LearningScope{.agent_id = std::move(agent_id)};
  frame.extra = nlohmann::json::object();
  std::string note = "## User message\n\n";
  // Trimming comes before the cut, so outer white space uses up none of the allowance. Each side
  // has its own limit, which keeps a long user message from pushing out the reply.
  note += cut_bytes(text::trim_white_space(user_text), kEpisodeUserBytes);
  note += "\n\n## Assistant\n\n";
  note += cut_bytes(text::trim_white_space(assistant_text), kEpisodeAssistantBytes);
  // The headings come on top of the two limits, so the whole note is cut once more; what is lost
  // comes off the end, where the reply stands.
  frame.episode = std::string(cut_bytes(note, types::MAX_EPISODE_BYTES));
  return frame;
}

std::optional<std::string> capture_learn_skill_draft(const std::filesystem::path& home,
                                                     std::string_view user_text,
                                                     std::string_view assistant_text,
                                                     std::string_view agent_id, bool partial,
                                                     LearnCaptureSource source) {
  auto intent = types::stage_user_skill_capture(user_text);
  if (!intent) return std::nullopt;
  auto frame = build_learning_frame(std::move(*intent), user_text, assistant_text,
                                    std::string(agent_id), partial);
  auto written = capture_learning_frame(home, frame);
  const bool socket = source == LearnCaptureSource::chat_socket;
  const base::Logger& target = socket ? socket_logger() : route_logger();
  const std::string suffix = socket ? " (ws)" : "";
  if (!written) {
    target.warn("skill draft write failed" + suffix,
                {{"error", written.error().text()}, {"agent", std::string(agent_id)}});
    // The caller gets the same empty result as for a message without an intent; the log line alone
    // tells the two apart.
    return std::nullopt;
  }
  target.info("skill draft from [learn] message" + suffix,
              {{"path", written->string()}, {"agent", std::string(agent_id)}});
  return written->string();
}

}  // namespace velmiros::kernel
