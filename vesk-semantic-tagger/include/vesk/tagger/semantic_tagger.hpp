// The semantic tagger: what an exchange is about (topics), what the user asks of the assistant's
// style (preferences), whether the user corrects the assistant (corrections and unwanted
// behaviours), the register of a text (tone) and which tools took part (tools). Every operation
// is a pure function of its arguments and may be called from any thread.
//
//   auto tags = vesk::tagger::tag_tools({"web_search", "sh"});  // search_web, bash
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tagger {

enum class TagNamespace : std::uint8_t {
  Topic,
  Preference,
  Correction,
  Behavior,
  Task,
  Tone,
  Tool,
  Domain
};
// "topic", "preference", ... "domain".
std::string_view tag_namespace_name(TagNamespace ns);

struct SemanticTag {
  TagNamespace ns = TagNamespace::Topic;
  std::string value;
  float confidence = 0;
  bool operator==(const SemanticTag&) const = default;
};
// "topic:rust": the namespace's name, ":" and the value.
std::string tag_text(const SemanticTag& tag);

// Lower-cased, every character other than an ASCII letter or digit made "_", runs of "_" made
// one and "_" stripped at both ends; may be empty.
std::string slug(std::string_view text);

// One tag of the tool namespace for a name: its canonical family ("python_repl", "bash",
// "search_web", "web_fetch", "file_write", "file_read", "mcp", "cli"; confidence 0.85), else its
// slug, else "unknown" (0.5).
SemanticTag tag_tool_name(std::string_view name);
// One tag per name that is not blank once trimmed, duplicates kept.
std::vector<SemanticTag> tag_tools(const std::vector<std::string>& names);

// The topic tags of a text, at most one per topic, each with the best confidence among its
// matching keywords.
std::vector<SemanticTag> tag_topics(std::string_view text);

// The correction or behaviour a user asks for ("stop adding caveats"), or none.
std::optional<SemanticTag> tag_tone_phrases(std::string_view text);

// The preferences a text states: brevity, detail, examples, directness, in that order.
std::vector<SemanticTag> detect_preferences(std::string_view text);
// The "brevity" preference of detect_preferences, or none.
std::optional<SemanticTag> detect_brevity(std::string_view text);

// The register of a text: tone "informal" for a formality score of at most 0.38, "formal" from
// 0.62; none in between or for a text without words.
std::optional<SemanticTag> detect_tone(std::string_view text);
// The tags of one exchange: the topics of the user text and the assistant text together, the
// user's preferences, the tone of both, the corrections each side states and the tools; each
// namespace and value once, the first kept, in that order.
std::vector<SemanticTag> tag_correction(std::string_view user,
                                        std::optional<std::string_view> assistant,
                                        const std::vector<std::string>& tools);

// The formality score of a text with words (0 to 1); none without words.
std::optional<float> formality_score(std::string_view text);

}  // namespace vesk::tagger
