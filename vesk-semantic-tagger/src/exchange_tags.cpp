// The tags of one whole exchange: topics, preferences, tone, corrections of both sides and the
// tools, each pair of namespace and value once.
#include <set>
#include <utility>

#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::tagger {

std::vector<SemanticTag> tag_correction(std::string_view user,
                                        std::optional<std::string_view> assistant,
                                        const std::vector<std::string>& tools) {
  std::string combined(user);
  if (assistant) {
    if (!user.empty() && !assistant->empty()) combined += ' ';
    combined += *assistant;
  }
  std::vector<SemanticTag> tags = tag_topics(combined);
  for (auto& tag : detect_preferences(user)) tags.push_back(std::move(tag));
  if (auto tone = detect_tone(combined)) tags.push_back(std::move(*tone));
  if (auto correction = tag_tone_phrases(user)) tags.push_back(std::move(*correction));
  if (assistant) {
    if (auto correction = tag_tone_phrases(*assistant)) tags.push_back(std::move(*correction));
  }
  for (auto& tag : tag_tools(tools)) tags.push_back(std::move(tag));
  // The first of each namespace and value stays, with its own confidence and place.
  std::set<std::pair<TagNamespace, std::string>> seen;
  std::vector<SemanticTag> out;
  for (auto& tag : tags) {
    if (seen.emplace(tag.ns, tag.value).second) out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace vesk::tagger
