// Learning frames: reading, the JSON forms, the check, and "[learn]" requests.
#include "velmiros/types/learning/learning_frame.hpp"

#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::types {
namespace {

using Ordered = nlohmann::ordered_json;

// The frame with `created_at` checked and brought to UTC.
std::expected<LearningFrameV1, LearningFrameReadError> checked(
    std::expected<LearningFrameV1, ReadError> read) {
  using Kind = LearningFrameReadError::Kind;
  // A failed read keeps its JSON error text under the Unreadable kind, so callers can tell it from
  // a frame that was read but holds a bad date.
  if (!read) {
    return std::unexpected(LearningFrameReadError{Kind::Unreadable, read.error().json_text()});
  }
  // A frame without `created_at` passes unchanged; no time is filled in.
  if (read->created_at) {
    auto at = base::parse_rfc3339(*read->created_at);
    if (!at) {
      return std::unexpected(LearningFrameReadError{
          Kind::InvalidCreatedAt,
          "invalid value: string \"" + *read->created_at + "\", expected an RFC 3339 date-time"});
    }
    read->created_at = base::format_rfc3339_exact(*at);
  }
  // The value is moved into a new expected, because the result has a different error type from
  // `read`.
  return std::move(*read);
}

template <class E>
std::string written(E value) {
  return std::string(written_name(value));
}

// An absent value leaves its key out altogether, rather than writing null.
void put_optional(Ordered& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

Ordered frame_json(const LearningFrameV1& f) {
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the fields in the text. Moving one changes the written form.
  Ordered out = Ordered::object();
  out["frame_version"] = f.frame_version;
  out["op"] = written(f.op);
  out["run_id"] = f.run_id;
  out["intent"] = f.intent;
  out["outcome"] = written(f.outcome);
  out["episode"] = f.episode;
  // A scope that is present but holds no ids is still written, as {}. Only an absent scope leaves
  // the key out, and `refs` follows the same rule.
  if (f.scope) {
    Ordered scope = Ordered::object();
    put_optional(scope, "hand_id", f.scope->hand_id);
    put_optional(scope, "agent_id", f.scope->agent_id);
    put_optional(scope, "channel", f.scope->channel);
    out["scope"] = std::move(scope);
  }
  out["tier"] = written(f.tier);
  put_optional(out, "user_note", f.user_note);
  if (f.refs) {
    Ordered refs = Ordered::object();
    put_optional(refs, "trace_uri", f.refs->trace_uri);
    put_optional(refs, "bundle_path", f.refs->bundle_path);
    put_optional(refs, "prior_skill_id", f.refs->prior_skill_id);
    out["refs"] = std::move(refs);
  }
  // Empty artifacts and tags are left out, not written as [], which also keeps them out of the
  // length that validate_learning_frame measures.
  if (!f.artifacts.empty()) {
    Ordered list = Ordered::array();
    for (const auto& a : f.artifacts) {
      // nlohmann::json turns a braced list of pairs that each begin with a string into an object,
      // so this is {"kind":…,"uri":…} and not an array of arrays.
      Ordered one = {{"kind", a.kind}, {"uri", a.uri}};
      put_optional(one, "label", a.label);
      list.push_back(std::move(one));
    }
    out["artifacts"] = std::move(list);
  }
  if (!f.tags.empty()) out["tags"] = f.tags;
  put_optional(out, "locale", f.locale);
  put_optional(out, "created_at", f.created_at);
  // Goes through text to turn the value into the ordered type. A null `extra` is left out.
  if (!f.extra.is_null()) out["extra"] = Ordered::parse(f.extra.dump());
  return out;
}

}  // namespace

std::string LearningFrameError::text() const {
  // The last branch takes whatever the tests above leave, so a new alternative needs its own
  // branch before it, or it will be reported as a serialized frame that is too long.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, UnsupportedVersion>) {
          return "frame_version must be \"1\", got " + quote_json_string(k.given);
        } else if constexpr (std::is_same_v<K, EmptyRunId>) {
          return "run_id must be non-empty";
        } else if constexpr (std::is_same_v<K, EmptyIntent>) {
          return "intent must be non-empty";
        } else if constexpr (std::is_same_v<K, EpisodeTooLong>) {
          return "episode exceeds max length (" + std::to_string(k.length) + " > " +
                 std::to_string(k.limit) + " bytes)";
        } else {
          return "serialized frame exceeds max length (" + std::to_string(k.length) + " > " +
                 std::to_string(k.limit) + " bytes)";
        }
      },
      kind);
}

std::expected<LearningFrameV1, LearningFrameReadError> read_learning_frame(const Value& value) {
  return checked(read_value<LearningFrameV1>(value, kTextReading));
}

std::expected<LearningFrameV1, LearningFrameReadError> read_learning_frame(
    const nlohmann::json& json) {
  // Converts to a Value first, so both overloads share the same reading and date check.
  return read_learning_frame(document::from_json(json));
}

std::expected<LearningFrameV1, LearningFrameReadError> read_learning_frame_text(
    std::string_view text) {
  return checked(read_json_text<LearningFrameV1>(text, kTextReading));
}

std::string learning_frame_json_text(const LearningFrameV1& frame) {
  return frame_json(frame).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

nlohmann::json learning_frame_to_json(const LearningFrameV1& frame) {
  // The default nlohmann::json object sorts its keys, so the result holds the same fields as the
  // text but not their written order.
  return nlohmann::json::parse(learning_frame_json_text(frame));
}

std::optional<LearningFrameError> validate_learning_frame(const LearningFrameV1& frame,
                                                          std::size_t max_episode_bytes,
                                                          std::size_t max_frame_json_bytes) {
  using E = LearningFrameError;
  // The first failure is the one returned. The cheap field checks come before the size check,
  // which has to serialize the whole frame.
  if (frame.frame_version != "1") return E{E::UnsupportedVersion{frame.frame_version}};
  if (text::trim_white_space(frame.run_id).empty()) return E{E::EmptyRunId{}};
  if (text::trim_white_space(frame.intent).empty()) return E{E::EmptyIntent{}};
  // Both limits are inclusive and count bytes, not characters: with a limit of 100, an episode of
  // 100 bytes passes and one of 101 is refused with "101 > 100".
  if (frame.episode.size() > max_episode_bytes) {
    return E{E::EpisodeTooLong{frame.episode.size(), max_episode_bytes}};
  }
  const std::size_t length = learning_frame_json_text(frame).size();
  if (length > max_frame_json_bytes) return E{E::SerializedTooLong{length, max_frame_json_bytes}};
  return std::nullopt;
}

std::optional<std::string> stage_user_skill_capture(std::string_view message) {
  const std::string_view trimmed = text::trim_white_space(message);
  if (trimmed.empty()) return std::nullopt;
  // Starts at the first character that is not white space but keeps any trailing white space. The
  // subtraction needs `trimmed` to be a view into `message`.
  const std::string_view rest =
      message.substr(static_cast<std::size_t>(trimmed.data() - message.data()));
  // Seven is the length of "[learn]". The boundary check after it makes sure that taking seven
  // bytes does not split a multi-byte character.
  if (rest.size() < 7) return std::nullopt;
  if (text::floor_char_boundary(rest, 7) != 7) return std::nullopt;
  if (!text::iequals_ascii(rest.substr(0, 7), "[learn]")) return std::nullopt;
  const std::string_view intent = text::trim_white_space(rest.substr(7));
  // A bare "[learn]" still counts as a request and gets a fixed intent. "[LEARN] tidy reports "
  // gives "tidy reports".
  if (intent.empty()) return std::string("User-requested skill capture");
  // The cut falls on a character boundary, so a long intent does not end in half a character.
  return std::string(intent.substr(0, text::floor_char_boundary(intent, kMaxCaptureIntentBytes)));
}

}  // namespace velmiros::types
