// The [learn] capture of a chat exchange (the chat socket's and the message route's): a message
// that begins with "[learn]" has the exchange written as a skill draft into the skills staging
// folder of the home directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::kernel {

// The learning frame of one capture, as far as the chat fills it.
struct LearningFrame {
  std::string frame_version = "1";
  std::string op = "skill_mint";
  std::string run_id;
  std::string intent;
  std::string outcome = "ok";  // ok, fail or partial
  std::string tier = "assisted";
  std::optional<std::string> scope_agent_id;
  std::optional<std::string> episode;
};

inline constexpr std::size_t kLearnIntentBytes = 512;
inline constexpr std::size_t kEpisodeUserBytes = 12'000;
inline constexpr std::size_t kEpisodeAssistantBytes = 24'000;
inline constexpr std::size_t kEpisodeBytes = 32'768;
inline constexpr std::size_t kLearningFrameBytes = 64 * 1024;

// The intent of a leading "[learn]" directive (any letter case, after leading white space).
std::optional<std::string> parse_learn_directive(std::string_view message);

LearningFrame build_learning_frame(std::string intent, std::string_view user_text,
                                   std::string_view assistant_text, std::string agent_id,
                                   bool partial);

// Checks the frame and writes it as Markdown to `<home>/skills/staging/draft-<run id>-<unix
// seconds>.md`; the path, or the error's text.
std::expected<std::filesystem::path, std::string> capture_learning_frame(
    const std::filesystem::path& home, const LearningFrame& frame);

// Which entry captured a draft; its log events tell the chat socket's drafts apart.
enum class LearnCaptureSource { chat_socket, message_route };

// The whole capture of one turn: nothing when the message holds no directive or the draft
// could not be written (which is logged).
std::optional<std::string> capture_learn_skill_draft(
    const std::filesystem::path& home, std::string_view user_text, std::string_view assistant_text,
    std::string_view agent_id, bool partial,
    LearnCaptureSource source = LearnCaptureSource::chat_socket);

}  // namespace velmiros::kernel
