// The facts and the tool pattern candidate distilled from a finished turn.
#include "velmiros/runtime/graph_memory/turn_fact_extraction.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/tools/process/pattern.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace velmiros::runtime {

namespace {

// Distils a finished turn into short facts with a confidence and, where the tools fit a known
// shape, one tool pattern candidate. The main path joins the texts and tool tags into one input,
// reads them back, asks the tagger, and runs the regular expressions only when the tagger gives
// nothing. With the environment switch off, the joining is skipped, but the heuristics still ask
// the tagger first. Tool tags feed the facts, while the tool sequence feeds the pattern alone. The
// logger and the patterns are built on first use and shared by later calls.
const base::Logger& bridge_log() {
  static const base::Logger logger("velmiros_runtime::vesk_graph_extractor_bridge");
  return logger;
}

// "my <thing> is" takes a thing of up to four words: with one word only, "my favourite colour
// is ..." was no statement, and what the user said of themself was lost with the conversation.
const tools::Pattern& user_statement_pattern() {
  static const tools::Pattern pattern(
      R"((?i)\b(i (?:work at|am a|am an|prefer|always|use|live in|am based in|my \w+ is|my name is)|my(?: \w+){1,4} is\b))");
  return pattern;
}
// The first group is a term of 3 to 31 characters, the second a definition of 10 to 100 that stops
// before a sentence end or line break. "The cache was a small local table." gives "The cache" and
// "a small local table".
const tools::Pattern& definition_pattern() {
  static const tools::Pattern pattern(
      R"((?i)\b(\w[\w\s]{2,30})\s+(?:is|was|are|were|means|refers to|stands for)\s+([^.!?\n]{10,100}))");
  return pattern;
}
const tools::Pattern& agent_action_pattern() {
  static const tools::Pattern pattern(
      R"((?i)(?:i(?:'ve| have) (?:created|saved|set|written|updated|configured|added|built|deployed)|completed:|done:|result:|output:)\s*([^.!?\n]{15,120}))");
  return pattern;
}
const tools::Pattern& finding_pattern() {
  static const tools::Pattern pattern(
      R"((?i)(?:found that|the result is|according to|retrieved:|search results show|the output is)\s*([^.!?\n]{15,120}))");
  return pattern;
}

bool has(const std::vector<std::string>& tools, std::string_view name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// The semantic tagger's tags of a turn, without tone and tool tags. The tagger belongs to
// procedure learning, which does not exist yet; until then it finds nothing and the regular
// expressions decide.
// One fact per tag of the exchange, "kind: value" with the tag's confidence; tone and tool tags
// say nothing about the user's world and give none.
std::vector<TurnFact> semantic_tag_facts(std::string_view user,
                                         std::optional<std::string_view> reply,
                                         const std::vector<std::string>& tools) {
  // No cap is applied here: heuristic_turn_facts cuts the list to six, the other callers pass on
  // whatever the tagger gave.
  std::vector<TurnFact> facts;
  for (const auto& tag : vesk::tagger::tag_correction(user, reply, tools)) {
    if (tag.ns == vesk::tagger::TagNamespace::Tone || tag.ns == vesk::tagger::TagNamespace::Tool) {
      continue;
    }
    facts.push_back(
        {std::string(vesk::tagger::tag_namespace_name(tag.ns)) + ": " + tag.value, tag.confidence});
  }
  return facts;
}

// Looks at the first two matches only, so a capture too short to keep still uses up one of the
// two. The list is shared with the earlier steps, and their facts count towards the limit of six.
void take_capture_facts(std::vector<TurnFact>& facts, const tools::Pattern& pattern,
                        tools::Pattern::Scratch& scratch, std::string_view reply,
                        std::string_view prefix, float confidence) {
  auto matches = pattern.find_all(reply, scratch);
  for (std::size_t i = 0; i < matches.size() && i < 2; ++i) {
    // Held in a named string because the trimmed view below points into it.
    const std::string captured = matches[i].group.value_or("");
    const auto capture = text::trim_white_space(captured);
    // The pattern wants 15 characters, but trailing spaces count among them: 12 letters and three
    // spaces match, trim to 12 and are dropped.
    if (capture.size() >= 13)
      facts.push_back({std::string(prefix) + std::string(capture), confidence});
    if (facts.size() >= 6) return;
  }
}

}  // namespace

// Unset, empty or unknown values leave the extractor on; " OFF " turns it off, since case and
// outer white space are ignored.
bool turn_extractor_enabled(const EnvLookup& env) {
  auto value = env("VESK_EXTRACTOR_ENABLED");
  if (!value) return true;
  const auto word = text::to_ascii_lower(text::trim_white_space(*value));
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

// Writes the layout that read_extractor_input takes apart, so the two must change together. The
// tools marker is left out when there are no tools.
std::string build_extractor_input_text(std::string_view user, std::string_view reply,
                                       const std::vector<std::string>& tools) {
  std::string out;
  out.reserve(user.size() + reply.size() + 16 * tools.size() + 32);
  out += user;
  out += kExtractorSeparator;
  out += reply;
  if (!tools.empty()) {
    out += kExtractorToolsMarker;
    for (const auto& tool : tools) {
      out += tool;
      out += '\n';
    }
  }
  return out;
}

namespace {

// The texts the tagger is asked about, read back out of an extractor input.
struct ExtractorInput {
  // The user and reply views point into the input text, which must outlive them; the tool names
  // are copies.
  std::string_view user;
  // Empty optional when the input has no separator; an empty view when the separator is there but
  // only white space follows.
  std::optional<std::string_view> reply;
  std::vector<std::string> tools;
};

ExtractorInput read_extractor_input(std::string_view input) {
  ExtractorInput out;
  std::string_view rest = input;
  // Searched from the end, since the tool list comes last and the texts before it may hold the
  // same marker.
  if (auto marker = input.rfind(kExtractorToolsMarker); marker != std::string_view::npos) {
    rest = input.substr(0, marker);
    auto lines = input.substr(marker + kExtractorToolsMarker.size());
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      auto line = lines.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = text::trim_white_space(line);
      if (!line.empty()) out.tools.emplace_back(line);
      // Needed for a last line without a line break: npos + 1 wraps to 0, nothing would be removed
      // and the loop would not end.
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
  }
  out.user = rest;
  if (auto separator = rest.find(kExtractorSeparator); separator != std::string_view::npos) {
    out.user = rest.substr(0, separator);
    while (!out.user.empty() &&
           text::trim_white_space(out.user.substr(out.user.size() - 1)).empty()) {
      out.user.remove_suffix(1);
    }
    auto after = rest.substr(separator + kExtractorSeparator.size());
    const auto trimmed = text::trim_white_space(after);
    // Only leading white space goes: "  ok\n" becomes "ok\n".
    out.reply = trimmed.empty() ? trimmed : after.substr(after.find(trimmed.front()));
  } else {
    out.user = text::trim_white_space(rest);
  }
  return out;
}

}  // namespace

std::vector<TurnFact> tag_extractor_input_text(std::string_view input) {
  const auto read = read_extractor_input(input);
  return semantic_tag_facts(read.user, read.reply, read.tools);
}

// The order of the steps decides which facts get the six places. Two user statements and three
// definitions make five, so one agent action fills the list and the findings are not searched.
std::vector<TurnFact> regex_turn_facts(std::string_view user, std::string_view reply) {
  std::vector<TurnFact> facts;
  // The four patterns' matches share their match memory.
  tools::Pattern::Scratch scratch;
  for (const auto& match : user_statement_pattern().find_all(user, scratch)) {
    // The window runs from the start of the match to at most 100 bytes past its end, then is cut
    // at the first sentence end.
    auto window = user.substr(match.begin, std::min(user.size(), match.end + 100) - match.begin);
    if (auto stop = window.find_first_of(".!?\n"); stop != std::string_view::npos) {
      window = window.substr(0, stop);
    }
    // The cut at 100 bytes can fall inside a multi-byte character, so the text is made valid
    // before it goes into a fact.
    const auto valid = text::to_valid_utf8(window);
    const auto sentence = text::trim_white_space(valid);
    if (sentence.size() >= 11) facts.push_back({"User said: " + std::string(sentence), 0.85f});
    if (facts.size() >= 2) break;
  }
  auto definitions = definition_pattern().find_all(reply, scratch);
  for (std::size_t i = 0; i < definitions.size() && i < 3; ++i) {
    const std::string term_text = definitions[i].group.value_or("");
    const std::string definition_text = definitions[i].group2.value_or("");
    const auto term = text::trim_white_space(term_text);
    const auto definition = text::trim_white_space(definition_text);
    // A term of six words or more is more likely a clause than a name, so it is passed over.
    if (definition.size() >= 9 && text::split_white_space(term).size() < 6) {
      // The verb found is not kept: "means" and "stands for" also come out as "is".
      facts.push_back({std::string(term) + " is " + std::string(definition), 0.65f});
    }
    if (facts.size() >= 5) break;
  }
  if (facts.size() < 6) {
    take_capture_facts(facts, agent_action_pattern(), scratch, reply, "Agent action: ", 0.72f);
  }
  if (facts.size() < 6) {
    take_capture_facts(facts, finding_pattern(), scratch, reply, "Finding: ", 0.6f);
  }
  if (facts.size() > 6) facts.resize(6);
  return facts;
}

// The two sources are not mixed: a single fact from the tagger keeps the regular expressions from
// running.
std::vector<TurnFact> heuristic_turn_facts(std::string_view user, std::string_view reply,
                                           const std::vector<std::string>& tools) {
  auto facts = semantic_tag_facts(user, reply, tools);
  if (facts.empty()) facts = regex_turn_facts(user, reply);
  if (facts.size() > 6) facts.resize(6);
  return facts;
}

// The first rule that fits wins, so order matters. Read, run and write must be tested before run
// and write, which would otherwise take those turns, and a web tool beside run and write gives
// "web_research".
std::optional<TurnPatternCandidate> heuristic_pattern_candidate(
    const std::vector<std::string>& tools) {
  if (tools.empty()) return std::nullopt;
  const auto make = [&](std::string name, float fitness) {
    return TurnPatternCandidate{std::move(name), tools, fitness};
  };
  if (has(tools, "a2a_send") || has(tools, "agent_send") || has(tools, "agent_spawn") ||
      has(tools, "agent_delegate")) {
    return make("agent_delegation", 0.9f);
  }
  if (has(tools, "file_read") && has(tools, "code_exec") && has(tools, "file_write")) {
    return make("data_pipeline", 0.85f);
  }
  if (has(tools, "web_search") || has(tools, "web_fetch")) return make("web_research", 0.75f);
  if (has(tools, "code_exec") && has(tools, "file_write")) return make("code_and_save", 0.8f);
  return std::nullopt;
}

std::optional<std::string> bridge_pattern_name(const std::vector<std::string>& tools) {
  const auto n = tools.size();
  if (n >= 4) {
    for (std::size_t k = 2; k <= n / 2; ++k) {
      // Compares the first k tools with the next k, shortest k first, and only from the start of
      // the list: a, b, a, b, c gives "repeated_2_tool_cycle", while x, a, b, a, b gives no cycle.
      // The bound n / 2 keeps the second block inside the list.
      if (std::equal(tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(k),
                     tools.begin() + static_cast<std::ptrdiff_t>(k))) {
        return "repeated_" + std::to_string(k) + "_tool_cycle";
      }
    }
  }
  if (auto candidate = heuristic_pattern_candidate(tools)) return candidate->name;
  return std::nullopt;
}

TurnFactExtraction extract_turn_facts(std::string_view user, std::string_view reply,
                                      const std::vector<std::string>& tool_tags,
                                      const std::vector<std::string>& tool_sequence,
                                      std::string_view agent_id, const EnvLookup& env) {
  TurnFactExtraction out;
  if (!turn_extractor_enabled(env)) {
    bridge_log().debug("graph_memory_turn_extraction: using regex heuristics",
                       {{"agent_id", agent_id},
                        {"extraction_path", "heuristic_fallback"},
                        {"reason", "env_opt_out"}});
    out.facts = heuristic_turn_facts(user, reply, tool_tags);
    // Cycles are not looked for on this path, only the fixed tool combinations.
    out.pattern = heuristic_pattern_candidate(tool_sequence);
    return out;
  }
  const auto input = build_extractor_input_text(user, reply, tool_tags);
  const auto read = read_extractor_input(input);
  out.facts = semantic_tag_facts(read.user, read.reply, read.tools);
  if (!out.facts.empty()) {
    bridge_log().debug("graph_memory_turn_extraction: crate tagger path produced facts",
                       {{"agent_id", agent_id},
                        {"extraction_path", "crate_primary"},
                        {"facts", out.facts.size()}});
  } else {
    bridge_log().debug("graph_memory_turn_extraction: falling back to regex heuristics",
                       {{"agent_id", agent_id},
                        {"extraction_path", "heuristic_fallback"},
                        {"reason", "crate_primary_yielded_no_candidates"}});
    // The heuristics ask the tagger first; asked about the very texts it just found nothing in,
    // it finds nothing again, and only the regular expressions are left to run.
    const bool tagged_the_same =
        read.user == user && read.reply && *read.reply == reply && read.tools == tool_tags;
    // Reading back trims the texts, so they can differ from the originals: a user text ending in a
    // line break comes back without it, and the tagger is then asked again about the untrimmed
    // one.
    out.facts = tagged_the_same ? regex_turn_facts(user, reply)
                                : heuristic_turn_facts(user, reply, tool_tags);
  }
  if (auto name = bridge_pattern_name(tool_sequence)) {
    auto candidate = heuristic_pattern_candidate(tool_sequence);
    // The names differ when a cycle was found, and the cycle wins: web_search, web_fetch,
    // web_search, web_fetch is recorded as "repeated_2_tool_cycle" at 0.78, not as "web_research"
    // at 0.75.
    if (candidate && candidate->name == *name) {
      out.pattern = std::move(candidate);
    } else {
      out.pattern = TurnPatternCandidate{*name, tool_sequence, 0.78f};
    }
  }
  return out;
}

}  // namespace velmiros::runtime
