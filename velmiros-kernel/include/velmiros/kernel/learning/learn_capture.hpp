// The [learn] capture of a chat exchange (the chat socket's and the message route's): a message
// that begins with "[learn]" has the exchange packed into a learning frame and written as a skill
// draft into the skills staging folder of the home directory, through the staging writer every
// learning frame goes through.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::types {
struct LearningFrameV1;  // velmiros/types/learning/learning_frame.hpp
}  // namespace velmiros::types

namespace velmiros::kernel {

inline constexpr std::size_t kEpisodeUserBytes = 12'000;
inline constexpr std::size_t kEpisodeAssistantBytes = 24'000;

// The frame of one exchange: a new "api-" run id, op skill_mint, tier assisted, the intent, the
// agent as scope, outcome partial when `partial` (a silent turn) else ok, an empty `extra`, and
// the episode "## User message" / "## Assistant" of the trimmed texts cut to their limits (the
// whole cut to types::MAX_EPISODE_BYTES), every cut on a character boundary.
types::LearningFrameV1 build_learning_frame(std::string intent, std::string_view user_text,
                                            std::string_view assistant_text, std::string agent_id,
                                            bool partial);

// Which entry captured a draft; its log events tell the chat socket's drafts apart.
enum class LearnCaptureSource { chat_socket, message_route };

// The whole capture of one turn: nothing when the message holds no directive
// (types::stage_user_skill_capture) or the draft could not be written (which is logged); else
// the draft's path.
std::optional<std::string> capture_learn_skill_draft(
    const std::filesystem::path& home, std::string_view user_text, std::string_view assistant_text,
    std::string_view agent_id, bool partial,
    LearnCaptureSource source = LearnCaptureSource::chat_socket);

}  // namespace velmiros::kernel
