// Skill drafts from chat exchanges.
#include "velmiros/kernel/learning/learn_capture.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/atomic_file.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {

namespace {

std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  return text.substr(0, text::floor_char_boundary(text, limit));
}

std::string frame_json(const LearningFrame& frame) {
  nlohmann::ordered_json scope = nlohmann::ordered_json::object();
  if (frame.scope_agent_id) scope["agent_id"] = *frame.scope_agent_id;
  nlohmann::ordered_json out = {{"frame_version", frame.frame_version},
                                {"op", frame.op},
                                {"run_id", frame.run_id},
                                {"intent", frame.intent},
                                {"outcome", frame.outcome},
                                {"tier", frame.tier},
                                {"scope", scope},
                                {"episode", frame.episode ? nlohmann::ordered_json(*frame.episode)
                                                          : nlohmann::ordered_json(nullptr)},
                                {"extra", nlohmann::ordered_json::object()}};
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string file_safe(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    const bool keep =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_learn_directive(std::string_view message) {
  // Leading white space of any kind goes; the directive itself is seven ASCII bytes.
  std::string_view trimmed = text::trim_white_space(message);
  std::string_view rest = message.substr(static_cast<std::size_t>(trimmed.data() - message.data()));
  if (trimmed.empty()) return std::nullopt;
  if (rest.size() < 7 || !text::iequals_ascii(rest.substr(0, 7), "[learn]")) return std::nullopt;
  std::string_view intent = text::trim_white_space(rest.substr(7));
  if (intent.empty()) return std::string("User-requested skill capture");
  return std::string(cut_bytes(intent, kLearnIntentBytes));
}

LearningFrame build_learning_frame(std::string intent, std::string_view user_text,
                                   std::string_view assistant_text, std::string agent_id,
                                   bool partial) {
  LearningFrame frame;
  frame.run_id = "api-" + base::to_string(base::new_uuid_v4());
  frame.intent = std::move(intent);
  frame.outcome = partial ? "partial" : "ok";
  frame.scope_agent_id = std::move(agent_id);
  std::string note = "## User message\n\n";
  note += cut_bytes(text::trim_white_space(user_text), kEpisodeUserBytes);
  note += "\n\n## Assistant\n\n";
  note += cut_bytes(text::trim_white_space(assistant_text), kEpisodeAssistantBytes);
  frame.episode = std::string(cut_bytes(note, kEpisodeBytes));
  return frame;
}

std::expected<std::filesystem::path, std::string> capture_learning_frame(
    const std::filesystem::path& home, const LearningFrame& frame) {
  if (frame.frame_version != "1")
    return std::unexpected(std::string("frame_version must be \"1\""));
  if (frame.run_id.empty()) return std::unexpected(std::string("run_id must not be empty"));
  if (frame.intent.empty()) return std::unexpected(std::string("intent must not be empty"));
  if (frame.episode && frame.episode->size() > kEpisodeBytes) {
    return std::unexpected("episode exceeds " + std::to_string(kEpisodeBytes) + " bytes");
  }
  const std::string serialized = frame_json(frame);
  if (serialized.size() > kLearningFrameBytes) {
    return std::unexpected("learning frame exceeds " + std::to_string(kLearningFrameBytes) +
                           " bytes");
  }
  const auto folder = home / "skills" / "staging";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("create skills staging: " + ec.message());
  const auto path = folder / ("draft-" + file_safe(frame.run_id) + "-" +
                              std::to_string(base::now_unix_seconds()) + ".md");
  std::string markdown =
      "# Skill draft: " + frame.intent + "\n\n```json\n" + serialized + "\n```\n";
  if (frame.episode) markdown += "\n" + *frame.episode + "\n";
  if (auto written = base::write_file_atomic(path, markdown); !written) {
    return std::unexpected("write skill draft: " + written.error().text());
  }
  return path;
}

std::optional<std::string> capture_learn_skill_draft(const std::filesystem::path& home,
                                                     std::string_view user_text,
                                                     std::string_view assistant_text,
                                                     std::string_view agent_id, bool partial,
                                                     LearnCaptureSource source) {
  auto intent = parse_learn_directive(user_text);
  if (!intent) return std::nullopt;
  auto frame = build_learning_frame(std::move(*intent), user_text, assistant_text,
                                    std::string(agent_id), partial);
  auto written = capture_learning_frame(home, frame);
  const bool socket = source == LearnCaptureSource::chat_socket;
  const std::string_view target = socket ? "velmiros_api::ws" : "velmiros_api::routes";
  const std::string suffix = socket ? " (ws)" : "";
  if (!written) {
    base::log(base::LogLevel::warn, target, "skill draft write failed" + suffix,
              {{"error", written.error()}, {"agent", std::string(agent_id)}});
    return std::nullopt;
  }
  base::log(base::LogLevel::info, target, "skill draft from [learn] message" + suffix,
            {{"path", written->string()}, {"agent", std::string(agent_id)}});
  return written->string();
}

}  // namespace velmiros::kernel
