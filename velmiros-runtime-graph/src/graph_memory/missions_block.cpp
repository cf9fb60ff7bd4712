// The session goal and missions in the prompt: mission-intent detection, goal upkeep and their
// blocks.
#include "velmiros/runtime/graph_memory/missions_block.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <sqlite3.h>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/small_talk/conversation_turn.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/session_goal.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// The logger is a function-local static, so it is built on the first call and that one instance is
// shared by later calls.
const base::Logger& context_log() {
  static const base::Logger logger("velmiros_runtime::graph_memory_context");
  return logger;
}

// This is a plain, case-sensitive substring test with no word boundaries. The phrase tables are
// lower case, so the text has to be lowered first, and spaces inside a phrase are the means of
// marking a word edge.
bool has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return has(text, phrase); });
}

// Most openers end in a space so that a longer word does not match: "define " leaves "defined"
// alone. "tell me about " and the rest are tried at the start of the text and after a space.
constexpr std::array<std::string_view, 9> kQuestionOpeners{
    "what is ",  "what's ", "how does ",      "how do ", "explain ",
    "why does ", "why do ", "tell me about ", "define "};
constexpr std::array<std::string_view, 9> kOpinionRequests{
    "what do you think", "what would you", "should we do next", "we should do next", "do next?",
    "do you recommend",  "your opinion",   "what's your take",  "what is your take"};
// These phrases carry the most weight. One of them is enough for intent at any length, and it also
// lets a question or a request for an opinion through the gates in detect_mission_intent.
constexpr std::array<std::string_view, 21> kMultiStepScope{
    "end to end",         "end-to-end",        "e2e",          "multi-step",     "multistep",
    "multi phase",        "multiphase",        "from scratch", "whole codebase", "entire codebase",
    "full refactor",      "complete refactor", "rewrite the",  "rebuild the",    "migrate the",
    "ship the",           "roadmap",           "milestone",    "milestones",     "across the repo",
    "across the codebase"};
// Weaker evidence than the scope phrases: a hit counts from 12 words up. The leading space in "
// report" keeps it from matching inside a longer word, and the trailing one in "cargo " asks for
// something to follow it.
constexpr std::array<std::string_view, 54> kSubstantialWork{
    ".vesk",          "codebase",      "refactor",         "implement",     "debug",
    "compile",        "unit test",     "integration test", "pull request",  "repository",
    "cargo ",         "npm ",          "typescript",       "python script", "rust crate",
    "fix the bug",    "add tests",     "research",         "investigate",   "analyze",
    "comparison",     "survey",        "look up",          "find sources",  "browser",
    "navigate to",    "web search",    "playwright",       "scrape",        "scraping",
    "fetch url",      "headless",      "selenium",         "write a ",      "draft a ",
    "long-form",      "whitepaper",    "documentation",    "write up",      "blog post",
    "report on",      " report",       "orchestrate",      "coordinate",    "multi-agent",
    "delegate",       "batch process", "pipeline",         "enrich",        "enrichment",
    "validate batch", "mcp_vesk",      "shell script",     "process_start"};

void notify_session_goal_write(const AgentGraphMemoryWriter& writer, std::string summary) {
  GraphMemoryWriteProvenance provenance;
  provenance.node_kind = "session_goal";
  provenance.reason = "session_goal";
  provenance.summary = std::move(summary);
  writer.notify("session_goal", std::move(provenance));
}

// The goal as a read now gives it: the one the turn's recall read in its snapshot while that
// read stands (recall_read_stands), else read.
vm::StoreResult<std::optional<std::string>> goal_now(AgentGraphMemoryWriter& writer,
                                                     vm::GraphMemoryStore& store) {
  // The recalled value may itself be an empty optional, meaning that the recall found no goal.
  // That is a valid answer and is returned as such, without a second read.
  if (auto recalled = writer.take_recalled_goal();
      recalled && recall_read_stands(recalled->mark, store)) {
    return std::move(recalled->goal);
  }
  return vm::read_session_goal_node(store, writer.agent_id());
}

// Three layers collapse into one optional here: store access, the read, and whether a goal exists.
// A failure in either of the first two looks the same to the caller as having no goal.
std::optional<std::string> read_goal(AgentGraphMemoryWriter& writer) {
  auto goal =
      writer.with_store([&](vm::GraphMemoryStore& store) { return goal_now(writer, store); });
  if (!goal || !*goal) return std::nullopt;
  return **goal;
}

}  // namespace

// Reads the goal and leaves it with the writer together with a read mark, which goal_now later
// checks before reusing the value. An absent goal is kept too; a failed read keeps nothing, so
// goal_now goes to the store.
void recall_session_goal(AgentGraphMemoryWriter& writer, vm::GraphMemoryStore& store,
                         bool in_open_transaction) {
  auto goal = vm::read_session_goal_node(store, writer.agent_id());
  if (!goal) return;  // the block reads it itself
  writer.keep_recalled_goal({recall_read_mark(store, in_open_transaction), std::move(*goal)});
}

// An unset variable leaves detection on. The switch also stops the goal writes in this namespace's
// turn functions, while a goal already stored is still shown in the prompt.
bool mission_intent_detection_disabled(const EnvLookup& env) {
  auto value = env("VELMIR_DISABLE_MISSION_INTENT_DETECTION");
  return value && base::is_switch_on(*value);
}

// Unset and unparsable values both fall back to 900 seconds. A value that parses to 0 is passed
// on, and recent_tool_use reads it as no cooldown window at all.
std::uint64_t tool_capability_cooldown_secs(const EnvLookup& env) {
  auto value = env("VELMIR_TOOL_CAPABILITY_COOLDOWN_SEC");
  if (!value) return 900;
  return parse_plain_unsigned(text::trim_white_space(*value)).value_or(900);
}

// Expects lowered text. The questions are ruled out first because they contain the words looked
// for below: "what is a mission" would otherwise be accepted by the last line.
bool mentions_mission_objective(std::string_view t) {
  static constexpr std::array<std::string_view, 15> questions{
      "what is a mission", "what is a goal",        "what are missions",  "what are goals",
      "explain mission",   "explain goal",          "how do missions",    "how does mission",
      "how do goals",      "tell me about mission", "tell me about goal", "define mission",
      "define goal",       "how missions work",     "how goals work"};
  if (has_any(t, questions)) return false;
  static constexpr std::array<std::string_view, 12> objectives{
      "my mission", "this mission", "the mission", "our mission",  "my goal",      "this goal",
      "the goal",   "our goal",     "set a goal",  "set the goal", "session goal", "objective:"};
  if (has_any(t, objectives) || t.starts_with("objective ")) return true;
  // The bare word is the weakest test, so a text containing "submission" or "impossible" is
  // refused here. Such a text can still have been accepted above through a phrase like "my
  // mission".
  return has(t, "mission") && !has(t, "submission") && !has(t, "impossible");
}

bool mentions_multi_step_scope(std::string_view t) {
  static constexpr std::array<std::string_view, 6> more{"phase ",    "step ",    "part 1",
                                                        "multiple ", "several ", "all the "};
  if (has_any(t, kMultiStepScope) || has_any(t, more)) return true;
  // A building verb needs a sign of more than one part. "build a parser, a lexer" passes through
  // its comma, and "implement login and logout" through " and ", while "build a parser" does not.
  if (has(t, "implement ") || has(t, "build ") || has(t, "ship ")) {
    return has(t, " and ") || has(t, ",");
  }
  return false;
}

bool mentions_step_sequence(std::string_view t) {
  if (has(t, "and then do") || has(t, "and then ")) return true;
  if (t.starts_with("do this") && has(t, " and ")) return true;
  // An opening step counts once a later one is named: "first fix the tests then deploy" passes,
  // while "start with the tests" alone does not.
  if (has(t, "first ") || has(t, "start with")) return has(t, " then ");
  return false;
}

// Naming the scraping work is not enough by itself. The text must also chain it to something, so
// "scrape the site" fails and "scrape the site and enrich the rows" passes.
bool mentions_scrape_pipeline(std::string_view t) {
  static constexpr std::array<std::string_view, 7> words{
      "scrape", "scraping", "scraper", "enrich", "enrichment", "re-scrape", "rescrape"};
  if (!has_any(t, words)) return false;
  return mentions_step_sequence(t) || has(t, " and ") || has(t, " then ") ||
         has(t, "priority order") || has(t, "both in sequence");
}

// One verb and one noun must both occur, in any order and at any distance. That loose match is why
// the caller asks for 24 words before relying on it.
bool mentions_system_build(std::string_view t) {
  static constexpr std::array<std::string_view, 7> verbs{
      "build ", "implement ", "develop ", "design ", "architect ", "create a ", "add a "};
  static constexpr std::array<std::string_view, 13> nouns{
      "system",       "platform", "service",  "module",      "feature",  "features", "subsystem",
      "architecture", "pipeline", "workflow", "integration", "refactor", "migration"};
  return has_any(t, verbs) && has_any(t, nouns);
}

// Catches brief requests that the longer word minimums would miss. "scrape 20 more leads from page
// two" has 7 words, a verb and "lead", so it passes; "fetch leads" is under 4 words and does not.
// The bounds 4 and 22 are both included.
bool is_short_data_gathering_request(std::string_view t, std::size_t words) {
  if (words < 4 || words > 22) return false;
  static constexpr std::array<std::string_view, 7> verbs{
      "scrape", "scraping", "enrich", "enrichment", "fetch", "collect", "gather"};
  if (!has_any(t, verbs) && !t.starts_with("run ")) return false;
  static constexpr std::array<std::string_view, 11> nouns{
      "lead",  "lien", "record",    "prospect", "row", "dataset",
      "batch", "file", "some more", "more new", "new "};
  return has_any(t, nouns);
}

// Two items suffice, and they need not be adjacent or of the same kind. Each line is trimmed
// first, so indented items count, but a lone dash loses its trailing space and does not.
bool has_list_structure(std::string_view trimmed) {
  int items = 0;
  while (true) {
    const auto end = trimmed.find('\n');
    auto line = trimmed.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (!line.empty()) {
      // A line is numbered when it opens with a digit and has a dot anywhere in it, so "1. parse"
      // and "12. test" both qualify.
      const bool numbered = line.front() >= '0' && line.front() <= '9' && has(line, ".");
      if (numbered || line.starts_with("- ") || line.starts_with("* ")) {
        if (++items >= 2) return true;
      }
    }
    // No further newline means this was the last line. The test comes after the line is examined,
    // so a final item without a line break is still counted.
    if (end == std::string_view::npos) return false;
    trimmed.remove_prefix(end + 1);
  }
}

// Gates run first and can reject, then the tests for intent run from strong phrases to weaker ones
// that need a minimum word count. Keep that order: a question or opinion request that reached the
// later tests could be accepted on a single word such as "refactor".
bool detect_mission_intent(std::string_view message, const EnvLookup& env) {
  if (mission_intent_detection_disabled(env)) return false;
  const auto trimmed = text::trim_white_space(message);
  if (trimmed.empty()) return false;
  if (!looks_like_work_request(trimmed)) return false;
  const auto lowered = text::to_ascii_lower(trimmed);
  const bool question =
      std::any_of(kQuestionOpeners.begin(), kQuestionOpeners.end(), [&](std::string_view opener) {
        return lowered.starts_with(opener) || has(lowered, " " + std::string(opener));
      });
  if (question && !mentions_multi_step_scope(lowered)) return false;
  // Opinion requests have more ways through than questions: scope, a step sequence or a named
  // objective each let the text continue to the tests below.
  if (has_any(lowered, kOpinionRequests) && !mentions_multi_step_scope(lowered) &&
      !mentions_step_sequence(lowered) && !mentions_mission_objective(lowered)) {
    return false;
  }
  const auto words = text::split_white_space(trimmed).size();
  if (mentions_mission_objective(lowered) || mentions_multi_step_scope(lowered) ||
      mentions_step_sequence(lowered) || mentions_scrape_pipeline(lowered)) {
    return true;
  }
  // The list test gets the original trimmed text, since its line markers do not depend on case.
  // Two bullets in a message of under 12 words are not enough.
  if (words >= 12 && has_list_structure(trimmed)) return true;
  if (words >= 24 && mentions_system_build(lowered)) return true;
  if (words >= 12 && has_any(lowered, kSubstantialWork)) return true;
  return is_short_data_gathering_request(lowered, words);
}

// Tools used in the last turn decide at once, whatever the cooldown. Otherwise the last activity
// must lie strictly inside the window: with 900 seconds, 899999 ms is recent and 900000 ms is not.
bool recent_tool_use(const SessionToolUse& use, const EnvLookup& env) {
  if (use.last_turn_used_tools) return true;
  if (!use.last_tool_activity_ms) return false;
  const auto cooldown = tool_capability_cooldown_secs(env);
  if (cooldown == 0) return false;
  const auto now = base::now_unix_millis();
  // If the clock stands at or behind the recorded activity, elapsed becomes 0 instead of wrapping
  // to a huge unsigned number, so the activity counts as recent.
  const std::uint64_t elapsed = now > *use.last_tool_activity_ms && now > 0
                                    ? static_cast<std::uint64_t>(now - *use.last_tool_activity_ms)
                                    : 0;
  // The conversion to milliseconds saturates at the maximum, because a very large cooldown would
  // otherwise wrap around to a small limit.
  const std::uint64_t limit = cooldown > std::numeric_limits<std::uint64_t>::max() / 1000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : cooldown * 1000;
  return elapsed < limit;
}

// The current message wins if it shows intent. The latest user text is a fallback used after
// recent tool activity, and its test is looser: a work request that is not a thank-you is enough.
std::optional<std::string> session_goal_candidate(
    std::string_view message, const std::optional<std::string>& latest_user_text, bool recent,
    const EnvLookup& env) {
  const auto trimmed = text::trim_white_space(message);
  if (!trimmed.empty() && detect_mission_intent(trimmed, env)) return std::string(trimmed);
  if (recent && latest_user_text) {
    const auto latest = text::trim_white_space(*latest_user_text);
    if (!latest.empty() && (detect_mission_intent(latest, env) ||
                            (looks_like_work_request(latest) && !is_thanks_message(latest)))) {
      return std::string(latest);
    }
  }
  return std::nullopt;
}

// Works in two stages: first the stored goal is created, replaced or touched, then the prompt is
// extended from what is stored. The goal section precedes the missions section and does not depend
// on mission_enabled.
void build_active_missions_block(AgentGraphMemoryWriter& writer, std::string_view message,
                                 const std::optional<SessionToolUse>& tool_use, std::string& prompt,
                                 bool mission_enabled, bool writes_allowed) {
  const auto& env = writer.env();
  const bool recent = tool_use && recent_tool_use(*tool_use, env);
  const auto trimmed = text::trim_white_space(message);
  const bool intent = detect_mission_intent(trimmed, env);
  // The goal as read below when nothing was written to it after: the block shows that one.
  std::optional<std::optional<std::string>> unchanged_goal;
  if (writes_allowed && !mission_intent_detection_disabled(env)) {
    bool notify = false;
    // A store busy past the lock wait is skipped; the block is built without it.
    (void)writer.with_store([&](vm::GraphMemoryStore& store) {
      const auto& agent = writer.agent_id();
      auto goal = goal_now(writer, store);
      // False both for an absent goal and for a failed read, so a candidate may still be written
      // after a failed read.
      const bool has_goal = goal && *goal;
      const auto candidate = session_goal_candidate(
          message, tool_use ? tool_use->latest_user_text : std::nullopt, recent, env);
      bool written = true;
      if (!candidate) {
        if (has_goal && recent && !intent) {
          notify = vm::touch_session_goal(store, agent).has_value();
        } else {
          written = false;
        }
      } else if (has_goal && !intent) {
        if (recent) {
          notify = vm::touch_session_goal(store, agent).has_value();
        } else {
          written = false;
        }
      } else if (vm::refresh_session_goal(store, agent, *candidate)) {
        notify = true;
      } else {
        context_log().debug("session goal upsert skipped", {{"agent_id", agent}});
      }
      // The outer optional says the goal is known, the inner one whether there is one, so a known
      // absence also saves a read. After an attempted write, even a failed one, it stays unset and
      // the goal is read again.
      if (!written && goal) unchanged_goal = std::move(*goal);
      return true;
    });
    // The flag carries the result out of the store callback, so the notice goes out once
    // with_store has returned.
    if (notify) notify_session_goal_write(writer, "Session goal updated");
  }
  const auto current_goal = [&] { return unchanged_goal ? *unchanged_goal : read_goal(writer); };
  // Latched means the message itself shows no intent, tools were used recently and a goal exists.
  // A reply such as "ok" then keeps the agent on that goal.
  const bool latched = recent && !intent && current_goal().has_value();
  // The mission tools and routes the texts name are offered only once their handlers are built.
  const bool missions_served = !tool_awaits_handler("mission_dispatch");
  if (auto goal = current_goal()) {
    prompt += "\n\n## SessionGoal\n- " + *goal;
    if (latched) {
      prompt +=
          "\n- _(Post-tool continuity: latest user follow-up is conversational — keep pursuing "
          "the session goal above.)_";
    }
    prompt += "\nTrack progress toward this objective in the current conversation.";
    if (missions_served) {
      prompt +=
          " For multi-feature work with milestones, suggest promoting to a graph mission "
          "(`vesk_mission_plan` → `vesk_mission_validate` → `POST /api/missions`) after user "
          "confirmation.";
    }
  }
  if (!mission_enabled) return;
  const auto load = [&] {
    return writer.with_store([&](vm::GraphMemoryStore& store) {
      return vm::load_active_missions(store, writer.agent_id());
    });
  };
  if (auto missions = load(); missions && *missions && !(**missions).empty()) {
    const auto& list = **missions;
    std::string block = "\n\n## ActiveMissions";
    // At most 8 missions are listed, which bounds the prompt. With 11 active, 8 lines are followed
    // by "… and 3 more active missions".
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
      block += "\n- `" + list[i].mission_id +
               "` state=" + std::string(vm::mission_state_display(list[i].state)) +
               " milestones=" + std::to_string(list[i].milestone_count) + " — " +
               list[i].objective_preview;
    }
    if (list.size() > 8) {
      block += "\n- … and " + std::to_string(list.size() - 8) + " more active missions";
    }
    if (missions_served) {
      block +=
          "\nUse mission_dispatch / mission_handoff_record / mission_assertion_check when "
          "advancing work.";
    }
    prompt += block;
  }
  if (intent && missions_served) {
    // The promotion text needs a successful load that returned an empty list. A failed load is not
    // taken as proof that no mission is active, so it adds nothing.
    if (auto missions = load(); missions && *missions && (**missions).empty()) {
      prompt += kMissionPromotionBlock;
    }
  }
}

// Adds this turn's tool calls to the goal. A notice is sent when the store was reached, the call
// succeeded and its result is itself truthy.
void build_session_goal_line(AgentGraphMemoryWriter& writer, std::uint32_t tool_calls) {
  if (mission_intent_detection_disabled(writer.env()) || tool_calls == 0) return;
  auto counted = writer.with_store([&](vm::GraphMemoryStore& store) {
    return vm::record_session_goal_tool_calls(store, writer.agent_id(), tool_calls);
  });
  if (counted && *counted && **counted) {
    notify_session_goal_write(writer,
                              "Session goal progress: +" + std::to_string(tool_calls) + " tool(s)");
  }
}

// Closes a turn that used tools. With no goal found it may create one from the message, judged by
// how much tool work was done; otherwise it records the assistant turn on the existing goal.
void finalize_session_goal_turn(AgentGraphMemoryWriter& writer, std::string_view message,
                                std::uint32_t tool_calls) {
  const auto& env = writer.env();
  if (mission_intent_detection_disabled(env) || tool_calls == 0) return;
  bool notify = false;
  bool stopped = false;
  // A store busy past the lock wait is skipped; the block is built without it.
  (void)writer.with_store([&](vm::GraphMemoryStore& store) {
    const auto& agent = writer.agent_id();
    auto goal = vm::read_session_goal_node(store, agent);
    if (!goal || !*goal) {
      // Fewer than 6 calls never create a goal. With 6 or 7 the message must show mission intent,
      // and from 8 a work request that is not a thank-you is also enough.
      if (tool_calls < 6) return false;
      bool intent = detect_mission_intent(message, env);
      if (tool_calls >= 8 && looks_like_work_request(message) && !is_thanks_message(message)) {
        intent = true;
      }
      if (!intent) return false;
      if (!vm::refresh_session_goal(store, agent, message)) {
        context_log().debug("session goal backfill skipped", {{"agent_id", agent}});
        stopped = true;
        return false;
      }
      // The calls are counted here just for a goal created in this pass. For a goal that already
      // existed, this function records the assistant turn and leaves the call count alone.
      if (vm::record_session_goal_tool_calls(store, agent, tool_calls)) notify = true;
    }
    if (vm::record_session_goal_assistant_turn(store, agent)) notify = true;
    return true;
  });
  if (notify && !stopped) notify_session_goal_write(writer, "Session goal turn finalized");
}

}  // namespace velmiros::runtime
