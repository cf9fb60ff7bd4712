// The learning frame (version 1): one learning event (a chat turn the user asked to keep, a
// scheduled program run) as handed to skill pipelines and programs, with its reading from JSON,
// the check every frame passes before use, its JSON form, and the recognition of a "[learn]"
// request in a chat message.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

enum class LearningOp { capture, consolidate, skill_mint, promote, evolve };
enum class LearningOutcome { ok, fail, partial };
enum class LearningTier { unattended, assisted, user };

template <>
struct EnumTraits<LearningOp> {
  static constexpr std::string_view name = "LearningOp";
  static constexpr std::array<EnumEntry<LearningOp>, 5> entries{{
      {LearningOp::capture, "capture"},
      {LearningOp::consolidate, "consolidate"},
      {LearningOp::skill_mint, "skill_mint"},
      {LearningOp::promote, "promote"},
      {LearningOp::evolve, "evolve"},
  }};
};
template <>
struct EnumTraits<LearningOutcome> {
  static constexpr std::string_view name = "LearningOutcome";
  static constexpr std::array<EnumEntry<LearningOutcome>, 3> entries{{
      {LearningOutcome::ok, "ok"},
      {LearningOutcome::fail, "fail"},
      {LearningOutcome::partial, "partial"},
  }};
};
template <>
struct EnumTraits<LearningTier> {
  static constexpr std::string_view name = "LearningTier";
  static constexpr std::array<EnumEntry<LearningTier>, 3> entries{{
      {LearningTier::unattended, "unattended"},
      {LearningTier::assisted, "assisted"},
      {LearningTier::user, "user"},
  }};
};

struct LearningScope {
  std::optional<std::string> hand_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> channel;
  bool operator==(const LearningScope&) const = default;
};
VELMIROS_RECORD(LearningScope, hand_id, agent_id, channel)

struct LearningRefs {
  std::optional<std::string> trace_uri;
  std::optional<std::string> bundle_path;
  std::optional<std::string> prior_skill_id;
  bool operator==(const LearningRefs&) const = default;
};
VELMIROS_RECORD(LearningRefs, trace_uri, bundle_path, prior_skill_id)

struct LearningArtifact {
  std::string kind;
  std::string uri;
  std::optional<std::string> label;
  bool operator==(const LearningArtifact&) const = default;
};
VELMIROS_RECORD(LearningArtifact, kind, uri, label)
inline RecordRules velmiros_record_rules(const LearningArtifact*) {
  return {.required = {"kind", "uri"}};
}

struct LearningFrameV1 {
  std::string frame_version = "1";
  LearningOp op = LearningOp::capture;
  std::string run_id;
  std::string intent;
  LearningOutcome outcome = LearningOutcome::ok;
  std::string episode;
  std::optional<LearningScope> scope;
  LearningTier tier = LearningTier::assisted;
  std::optional<std::string> user_note;
  std::optional<LearningRefs> refs;
  std::vector<LearningArtifact> artifacts;
  std::vector<std::string> tags;
  std::optional<std::string> locale;
  // RFC 3339, held in UTC ("2026-01-02T03:04:05Z"); a reading in another offset is converted.
  std::optional<std::string> created_at;
  // Program-specific settings; null when absent.
  nlohmann::json extra;
  bool operator==(const LearningFrameV1&) const = default;
};
VELMIROS_RECORD(LearningFrameV1, frame_version, op, run_id, intent, outcome, episode, scope, tier,
                user_note, refs, artifacts, tags, locale, created_at, extra)
inline RecordRules velmiros_record_rules(const LearningFrameV1*) {
  return {.required = {"op", "run_id", "intent", "outcome", "episode"}};
}

inline constexpr std::size_t MAX_EPISODE_BYTES = 32'768;
inline constexpr std::size_t MAX_FRAME_JSON_BYTES = 262'144;

// Why a frame is refused; `text()` words it.
struct LearningFrameError {
  struct UnsupportedVersion {
    std::string given;
  };
  struct EmptyRunId {};
  struct EmptyIntent {};
  struct EpisodeTooLong {
    std::size_t length = 0;
    std::size_t limit = 0;
  };
  struct SerializedTooLong {
    std::size_t length = 0;
    std::size_t limit = 0;
  };
  std::variant<UnsupportedVersion, EmptyRunId, EmptyIntent, EpisodeTooLong, SerializedTooLong> kind;

  std::string text() const;
};

// Why a frame could not be read: the reader refused it (Unreadable), or its `created_at` is no
// RFC 3339 date-time (InvalidCreatedAt). The message is the reader's text.
struct LearningFrameReadError {
  enum class Kind { Unreadable, InvalidCreatedAt };
  Kind kind = Kind::Unreadable;
  std::string message;

  const std::string& text() const { return message; }
};

// Reads a frame from a document value or JSON text (an object by name, or an array by
// position).
std::expected<LearningFrameV1, LearningFrameReadError> read_learning_frame(const Value& value);
std::expected<LearningFrameV1, LearningFrameReadError> read_learning_frame(
    const nlohmann::json& json);
std::expected<LearningFrameV1, LearningFrameReadError> read_learning_frame_text(
    std::string_view text);

// The frame as compact JSON text: members in declaration order, absent optionals, empty lists
// and a null `extra` left out, `tier` always written.
std::string learning_frame_json_text(const LearningFrameV1& frame);

// The frame as a generic JSON object (members sorted by name), by the same rules.
nlohmann::json learning_frame_to_json(const LearningFrameV1& frame);

// The checks in order, the first failure reported: version exactly "1", `run_id` and then
// `intent` not blank, the episode's bytes and then the compact JSON's bytes within the limits
// (a length equal to a limit passes).
std::optional<LearningFrameError> validate_learning_frame(
    const LearningFrameV1& frame, std::size_t max_episode_bytes = MAX_EPISODE_BYTES,
    std::size_t max_frame_json_bytes = MAX_FRAME_JSON_BYTES);

inline constexpr std::size_t kMaxCaptureIntentBytes = 512;

// The intent of a chat message that begins (after white space) with "[learn]" in any letter
// case: the trimmed rest, "User-requested skill capture" when that is empty, cut to 512 bytes at
// a character boundary. Nothing for any other message.
std::optional<std::string> stage_user_skill_capture(std::string_view message);

}  // namespace velmiros::types
