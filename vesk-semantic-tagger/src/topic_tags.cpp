// The topic tagger: a keyword table of ten topics matched against the lower-cased text.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::tagger {

namespace {

// Finds the subjects of a text by keyword. The text is lower-cased once and also split into a set
// of words; each keyword is then looked up as a whole word or as a substring, and a topic keeps
// the best score it reaches. Topics that match nothing are left out, and the tags follow the order
// of the table. The lowered form of the table is built on first use and shared by later calls.
constexpr float kWholeWord = 0.85f;
constexpr float kInsideWord = 0.7f;

struct Topic {
  std::string_view name;
  std::initializer_list<std::string_view> keywords;
};

// A keyword may serve several topics: "memory" raises both ai_agents and memory, so one word can
// give two tags.
const std::array<Topic, 10>& topics() {
  static const std::array<Topic, 10> kTopics{{
      {"rust",
       {"rust", "cargo", "crate", "borrow checker", "tokio", "async fn", "trait", "lifetime",
        "rustc", "clippy", "serde"}},
      {"trading",
       {"trading", "backtest", "strategy", "alpha", "equity", "futures", "options", "portfolio",
        "candle", "orderbook", "bid", "ask", "market data", "gru", "lstm", "quant"}},
      {"ai_agents",
       {"agent", "vesk", "velmiros", "llm", "prompt", "orchestration", "delegation", "tool call",
        "memory", "persona"}},
      {"graph",
       {"graph", "node", "edge", "graph store", "sqlite", "episodic", "semantic node", "procedural",
        "persona node"}},
      {"debugging",
       {"debug", "panic", "error", "stack trace", "breakpoint", "reproduce", "minimal example",
        "repro"}},
      {"infrastructure",
       {"docker", "kubernetes", "k8s", "cloudflare", "workers", "aws", "deploy", "ci",
        "github actions", "pipeline"}},
      {"gaming",
       {"minecraft", "roblox", "starfield", "no man's sky", "server", "plugin", "papermc", "mod",
        "game"}},
      {"personalization",
       {"persona", "personalization", "user preference", "adapt", "behavior", "remember",
        "tailor"}},
      {"tooling",
       {"cli", "shell", "bash", "python", "repl", "script", "automation", "mcp", "tool"}},
      {"memory",
       {"memory", "recall", "retrieval", "store", "persist", "graph memory", "vesk-memory"}},
  }};
  return kTopics;
}

bool is_letter_or_digit(const velmiros::text::Utf8Char& c) {
  // Underscore and hyphen separate words here, so "vesk-memory" in a text yields the words "vesk"
  // and "memory".
  return c.valid && c.code_point != U'_' && c.code_point != U'-' &&
         velmiros::text::is_word_character(c.code_point);
}

// The words of the text: the runs of letters and digits of any script.
std::set<std::string, std::less<>> words_of(std::string_view text) {
  std::set<std::string, std::less<>> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = velmiros::text::decode_utf8(text, at);
    if (!is_letter_or_digit(c)) {
      // The run is empty when two separators follow each other or the text begins with one.
      if (at > start) words.emplace(text.substr(start, at - start));
      // The next word can begin only after the whole separator, which may be several bytes long.
      start = at + c.length;
    }
    at += c.length;
  }
  // A word that reaches the end of the text has no separator after it to close it.
  if (at > start) words.emplace(text.substr(start, at - start));
  return words;
}

bool holds_white_space(std::string_view text) {
  // White space inside gives more than one piece; white space only at the ends still gives one,
  // which the length comparison catches.
  return velmiros::text::split_white_space(text).size() != 1 ||
         velmiros::text::trim_white_space(text).size() != text.size();
}

// A topic's keywords as the matching reads them: lower-cased, and whether each holds white space.
struct LoweredKeyword {
  std::string text;
  bool white_space = false;
};

struct LoweredTopic {
  std::string_view name;
  std::vector<LoweredKeyword> keywords;
};

// Made once: the table is constant, and every text tagged read all of it again.
const std::vector<LoweredTopic>& lowered_topics() {
  // Allocated once and never deleted, so the reference stays valid even for calls made while
  // static objects are being destroyed at exit.
  static const auto* kLowered = [] {
    auto* lowered = new std::vector<LoweredTopic>;
    for (const auto& topic : topics()) {
      LoweredTopic entry{.name = topic.name, .keywords = {}};
      for (const auto keyword_text : topic.keywords) {
        auto keyword = velmiros::text::unicode_lower(keyword_text);
        // An empty keyword would be found in every text and give its topic a tag each time.
        if (keyword.empty()) continue;
        // Worked out before the next line moves the keyword away.
        const bool white_space = holds_white_space(keyword);
        entry.keywords.push_back({std::move(keyword), white_space});
      }
      lowered->push_back(std::move(entry));
    }
    return lowered;
  }();
  return *kLowered;
}

}  // namespace

// "agent" gives ai_agents 0.85 as a whole word, while "agents" gives 0.7 because the keyword is
// only part of the word.
std::vector<SemanticTag> tag_topics(std::string_view text) {
  const auto lowered = velmiros::text::unicode_lower(text);
  const auto words = words_of(lowered);
  std::vector<SemanticTag> tags;
  for (const auto& topic : lowered_topics()) {
    float best = 0;
    for (const auto& [keyword, white_space] : topic.keywords) {
      const bool inside = lowered.find(keyword) != std::string::npos;
      float found = 0;
      // A keyword with a space can never be in the word set, so being found in the text is enough
      // for the full score; "tool calls" therefore scores 0.85 for "tool call".
      if (white_space) {
        if (inside) found = kWholeWord;
      } else if (words.contains(keyword)) {
        found = kWholeWord;
      } else if (inside) {
        // Reached when the keyword is only part of a longer word, or holds a hyphen and so is
        // never a single word in the set.
        found = kInsideWord;
      }
      // The maximum, not a sum: "rustc crates" has "rustc" at 0.85 and "crate" at 0.7, and the
      // topic stays at 0.85.
      best = std::max(best, found);
    }
    if (best > 0) tags.push_back({TagNamespace::Topic, std::string(topic.name), best});
  }
  return tags;
}

}  // namespace vesk::tagger
