// A turn's graph writes as data: built from the accepted answer, kept as JSON, and written again
// from it.
#include "velmiros/runtime/graph_memory/graph_turn_writes.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"

namespace velmiros::runtime {
namespace {

using namespace std::string_view_literals;

// Records a finished turn through a GraphMemoryWriter, and turns the same data into JSON text and
// back so that it can be written again. write_graph_turn records the episode first, because the
// facts and the trajectory carry the id it returns. graph_turn_journal_text writes the JSON
// straight into a string and falls back on graph_turn_to_json and the library's dump when a text
// is not UTF-8. graph_turn_from_json rebuilds the turn, leaving the journal's writer part unread.
// The direct writer, the tree builder and the reader each spell out the keys, so a new field has
// to be added to all three.
const base::Logger& loop_log() {
  // Allocated once and never deleted, so a log call made while statics are being destroyed still
  // finds a live logger.
  static const auto* logger = new base::Logger("velmiros_runtime::agent_loop");
  return *logger;
}

// An empty optional becomes an explicit null, so its key stays in the object. optional_of reads
// that null back as empty.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A missing key and a null both give an empty optional, which lets entries without the key still
// be read. A value of the wrong type throws from get, and graph_turn_from_json catches that.
template <class T>
std::optional<T> optional_of(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// The journal text's pieces, as the library's compact dump writes them. A text the dump refuses
// (not UTF-8) ends the direct writing: the dump itself then says so.
struct NotUtf8 {};

// When this throws, out already holds the journal's first part, so whoever catches NotUtf8 must
// drop the string and not go on with it.
void append_text(std::string& out, std::string_view text) {
  // One pass checks the text and writes it.
  if (!document::append_json_string_if_utf8(out, text)) throw NotUtf8{};
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null"sv;
  }
}

// The comma goes before each element but the first, so an empty list comes out as [] and no
// trailing comma is possible.
void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    append_text(out, texts[i]);
  }
  out += ']';
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so 24 are enough and the conversion cannot run out of room. to_chars adds no terminating
  // zero; written.ptr marks the end.
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

void append_float(std::string& out, double value) {
  document::append_dumped_json_double(out, value);
}

// A tree as its compact dump writes it: members in the tree's order (the byte order of their
// keys), numbers and texts by the writers above. A kind no turn's tree holds (bytes, a discarded
// value) is left to the dump itself.
void append_tree(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null"sv;
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true"sv : "false"sv;
      return;
    case Type::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the signed maximum do not fit it:
    // 18446744073709551615 read as std::int64_t would come out as -1.
    case Type::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Type::number_float:
      append_float(out, value.get<double>());
      return;
    case Type::string:
      // Taken by reference, so that a long text is not copied only to be escaped.
      append_text(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        // std::exchange returns the old flag and clears it. For [1,2] the first pass gets true and
        // writes no comma, the second gets false and writes one.
        if (!std::exchange(first, false)) out += ',';
        append_tree(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      // Explicit iterators are used because a range-for over a json object yields the values
      // without their keys.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!std::exchange(first, false)) out += ',';
        append_text(out, it.key());
        out += ':';
        append_tree(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

void append_json(std::string& out, const std::optional<nlohmann::json>& value) {
  if (value) {
    append_tree(out, *value);
  } else {
    out += "null"sv;
  }
}

// The keys are written by hand in byte order, the order in which the library's default object
// holds and dumps them, so this text and the fallback's dump agree. A new key must go in its
// sorted place: fact_tags comes before facts_user_message because '_' sorts below 's'. Optional
// fields are written as null, never left out.
void append_journal_text(std::string& out, const GraphTurnWrites& turn,
                         const GraphTurnWriterState& writer) {
  const auto& e = turn.episode;
  out += R"({"auto_submit_patterns":)"sv;
  if (turn.auto_submit_patterns) {
    out += *turn.auto_submit_patterns ? "true"sv : "false"sv;
  } else {
    out += "null"sv;
  }
  out += R"(,"episode":{"agent_id":)"sv;
  append_text(out, e.agent_id);
  out += R"(,"project_id":)"sv;
  append_optional_text(out, e.project_id);
  out += R"(,"response":)"sv;
  append_text(out, e.response);
  out += R"(,"session_id":)"sv;
  append_text(out, e.session_id);
  out += R"(,"tags":)"sv;
  append_texts(out, e.tags);
  out += R"(,"tools_used":)"sv;
  append_texts(out, e.tools_used);
  out += R"(,"trace_event":)"sv;
  append_json(out, e.trace_event);
  out += R"(,"trace_id":)"sv;
  append_optional_text(out, e.trace_id);
  out += R"(,"user_message":)"sv;
  append_text(out, e.user_message);
  out += R"(,"vitals_gate":)"sv;
  append_optional_text(out, e.vitals_gate);
  out += R"(,"vitals_phase":)"sv;
  append_optional_text(out, e.vitals_phase);
  out += R"(,"vitals_trust":)"sv;
  if (e.vitals_trust) {
    // The json tree holds a float as a double, so the value is widened here too and gets the same
    // digits: 0.1f is written as 0.10000000149011612, not 0.1. Narrowing it on reading gives back
    // the same float.
    append_float(out, static_cast<double>(*e.vitals_trust));
  } else {
    out += "null"sv;
  }
  out += R"(},"fact_tags":)"sv;
  append_texts(out, turn.fact_tags);
  out += R"(,"facts_user_message":)"sv;
  append_optional_text(out, turn.facts_user_message);
  out += R"(,"streaming":)"sv;
  out += turn.streaming ? "true"sv : "false"sv;
  out += R"(,"tool_calls":)"sv;
  append_integer(out, turn.tool_calls);
  out += R"(,"trajectory":)"sv;
  // The trajectory's episode_id is not written: it is known only once the episode is recorded, and
  // write_episode_lessons fills it in then.
  if (const auto& t = turn.trajectory) {
    out += R"({"duration_ms":)"sv;
    append_integer(out, t->duration_ms);
    out += R"(,"fitness_delta":)"sv;
    if (t->fitness_delta) {
      append_float(out, static_cast<double>(*t->fitness_delta));
    } else {
      out += "null"sv;
    }
    out += R"(,"frame_vars":)"sv;
    append_json(out, t->frame_vars);
    out += R"(,"outcome":)"sv;
    append_text(out, t->outcome);
    out += R"(,"project_id":)"sv;
    append_optional_text(out, t->project_id);
    out += R"(,"session_id":)"sv;
    append_text(out, t->session_id);
    out += R"(,"steps":[)"sv;
    for (std::size_t i = 0; i < t->steps.size(); ++i) {
      const auto& step = t->steps[i];
      if (i > 0) out += ',';
      out += R"({"duration_ms":)"sv;
      append_integer(out, step.duration_ms);
      out += R"(,"error":)"sv;
      append_optional_text(out, step.error);
      out += R"(,"step_id":)"sv;
      append_text(out, step.step_id);
      out += R"(,"success":)"sv;
      out += step.success ? "true"sv : "false"sv;
      out += R"(,"timestamp_ms":)"sv;
      append_integer(out, step.timestamp_ms);
      out += R"(,"tool":)"sv;
      append_text(out, step.tool);
      out += R"(,"tool_telemetry":)"sv;
      append_json(out, step.tool_telemetry);
      out += '}';
    }
    out += R"(],"vesk_source_hash":)"sv;
    append_optional_text(out, t->vesk_source_hash);
    out += '}';
  } else {
    out += "null"sv;
  }
  out += R"(,"writer":{"owed_references":[)"sv;
  for (std::size_t i = 0; i < writer.owed_references.size(); ++i) {
    if (i > 0) out += ',';
    // Quoted directly, without the UTF-8 check and escaping of append_text, so this relies on
    // to_string giving characters that need neither.
    out += '"';
    out += base::to_string(writer.owed_references[i]);
    out += '"';
  }
  out += R"(],"owed_references_at":)"sv;
  append_integer(out, writer.owed_references_at);
  out += R"(,"project_id":)"sv;
  append_optional_text(out, writer.project_id);
  out += R"(,"session_id":)"sv;
  append_optional_text(out, writer.session_id);
  out += R"(,"trace_id":)"sv;
  append_optional_text(out, writer.trace_id);
  // Closes the writer object and then the whole entry.
  out += "}}"sv;
}

// About the journal text's length, so that it is written into one allocation where doubling
// from empty took some ten: its texts, a sixteenth more for escapes, and room for its keys, a
// turn's trace event and the writer's ids.
std::size_t journal_text_size_hint(const GraphTurnWrites& turn,
                                   const GraphTurnWriterState& writer) {
  constexpr std::size_t kFixedBytes = 2048;
  constexpr std::size_t kPerTextBytes = 4;    // quotes and a comma
  constexpr std::size_t kPerIdBytes = 40;     // a quoted id and a comma
  constexpr std::size_t kPerStepBytes = 320;  // a trajectory step's keys and values
  const auto& e = turn.episode;
  // Only an estimate: step errors, telemetry and the trace event are not measured. Too low a
  // figure costs a reallocation, not a wrong text.
  std::size_t size = e.agent_id.size() + e.session_id.size() + e.user_message.size() +
                     e.response.size() + writer.owed_references.size() * kPerIdBytes;
  for (const auto* texts : {&e.tags, &e.tools_used, &turn.fact_tags}) {
    for (const auto& text : *texts) size += text.size() + kPerTextBytes;
  }
  if (turn.facts_user_message) size += turn.facts_user_message->size();
  if (const auto& t = turn.trajectory) {
    size += t->session_id.size() + t->outcome.size() + t->steps.size() * kPerStepBytes;
  }
  // With 1600 bytes counted this gives 1600 + 100 + 2048 = 3748.
  return size + size / 16 + kFixedBytes;
}

}  // namespace

namespace {

// What hangs on a written episode: its facts, the pattern, the trajectory, then the proposal
// of a pattern the turn promoted.
void write_episode_lessons(GraphMemoryWriter& writer, GraphTurnWrites& turn, const EnvLookup& env,
                           const std::string& episode_id) {
  const auto& episode = turn.episode;
  // Filled only when the facts are to be read from another message than the one the episode keeps.
  // The change is made on a copy, so turn.episode stays as it was recorded.
  std::optional<EpisodeRecord> facts_source;
  if (turn.facts_user_message) {
    facts_source = episode;
    facts_source->user_message = *turn.facts_user_message;
  }
  auto [facts, pattern] = writer.extract_turn_facts(facts_source ? *facts_source : episode);
  // A pattern the turn promotes is proposed once the turn's trajectory is written.
  writer.hold_pattern_proposals();
  // Each fact starts from its own copy of the turn's tags, and the topics found in its text are
  // added behind them, so one fact's topics do not reach the next. Duplicates between the two
  // lists are not removed here.
  for (const auto& fact : facts) {
    auto tags = turn.fact_tags;
    auto topics = text_topic_tags(fact.text, env);
    tags.insert(tags.end(), std::make_move_iterator(topics.begin()),
                std::make_move_iterator(topics.end()));
    writer.record_fact(fact, tags, episode_id);
  }
  // A turn whose vitals failed teaches no pattern.
  if (pattern && episode.vitals_gate == "fail") {
    // An empty vitals_gate compares unequal to "fail", so a turn without a verdict does not come
    // here and its pattern is recorded.
    loop_log().debug(turn.streaming ? "skipping record_pattern: vitals gate=fail (streaming)"
                                    : "skipping record_pattern: vitals gate=fail",
                     {{"agent_id", episode.agent_id}});
  } else if (pattern) {
    // False only for a pattern the writer already holds or does not keep; nothing to do then.
    const bool auto_submit = turn.auto_submit_patterns.value_or(
        improvement_proposals_enabled(env) && auto_submit_pattern_proposals_enabled(env));
    (void)writer.record_pattern(*pattern, auto_submit);
  }
  if (turn.trajectory) {
    // The id exists only now, which is why the turn is taken by non-const reference. A turn read
    // back from JSON gets the id of the episode just written for it.
    turn.trajectory->episode_id = episode_id;
    writer.record_trajectory(*turn.trajectory);
  }
  // Ends the hold begun by hold_pattern_proposals above. It is called whether or not a pattern or
  // a trajectory was recorded, so an early return added before it would leave held proposals
  // unsubmitted.
  writer.submit_held_pattern_proposals();
}

}  // namespace

// The result tells only whether the episode was written. On false the facts, pattern and
// trajectory were skipped, but the goal and post-turn calls have still been made. The turn is
// changed on success: its trajectory, if there is one, receives the episode's id.
bool write_graph_turn(GraphMemoryWriter& writer, GraphTurnWrites& turn, const EnvLookup& env) {
  const auto& episode = turn.episode;
  auto episode_id = writer.record_episode(episode);
  if (episode_id) {
    write_episode_lessons(writer, turn, env, *episode_id);
  } else {
    loop_log().warn(turn.streaming ? "VESK graph memory: episode write failed; skipping turn "
                                     "facts/patterns (streaming)"
                                   : "VESK graph memory: episode write failed; skipping turn "
                                     "facts/patterns",
                    {{"agent_id", episode.agent_id}});
  }
  // The session goal and the learning pass do not hang on the episode: a turn whose episode
  // was lost still counts toward the goal and is still learned from.
  writer.finalize_goal_turn(episode.user_message, turn.tool_calls);
  writer.start_post_turn_pass(turn.streaming, episode.tools_used);
  return episode_id.has_value();
}

// Each inner list is a pair that starts with a string, which is how the library knows to build an
// object and not an array. The order written here does not matter, since the default object sorts
// its keys.
nlohmann::json graph_turn_to_json(const GraphTurnWrites& turn) {
  const auto& e = turn.episode;
  nlohmann::json episode{{"agent_id", e.agent_id},
                         {"session_id", e.session_id},
                         {"user_message", e.user_message},
                         {"response", e.response},
                         {"tools_used", e.tools_used},
                         {"tags", e.tags},
                         {"trace_id", optional_json(e.trace_id)},
                         {"project_id", optional_json(e.project_id)},
                         {"trace_event", e.trace_event ? *e.trace_event : nlohmann::json()},
                         {"vitals_gate", optional_json(e.vitals_gate)},
                         {"vitals_phase", optional_json(e.vitals_phase)},
                         {"vitals_trust", optional_json(e.vitals_trust)}};
  // Stays null for a turn without a trajectory. The reader requires the key and takes the null to
  // mean none.
  nlohmann::json trajectory;
  if (const auto& t = turn.trajectory) {
    auto steps = nlohmann::json::array();
    for (const auto& step : t->steps) {
      steps.push_back({{"tool", step.tool},
                       {"duration_ms", step.duration_ms},
                       {"success", step.success},
                       {"error", optional_json(step.error)},
                       {"step_id", step.step_id},
                       {"timestamp_ms", step.timestamp_ms},
                       {"tool_telemetry", optional_json(step.tool_telemetry)}});
    }
    trajectory = {{"session_id", t->session_id},
                  {"steps", std::move(steps)},
                  {"duration_ms", t->duration_ms},
                  {"outcome", t->outcome},
                  {"frame_vars", t->frame_vars ? *t->frame_vars : nlohmann::json()},
                  {"project_id", optional_json(t->project_id)},
                  {"vesk_source_hash", optional_json(t->vesk_source_hash)},
                  {"fitness_delta", optional_json(t->fitness_delta)}};
  }
  return {{"auto_submit_patterns", optional_json(turn.auto_submit_patterns)},
          {"episode", std::move(episode)},
          {"fact_tags", turn.fact_tags},
          {"facts_user_message", optional_json(turn.facts_user_message)},
          {"tool_calls", turn.tool_calls},
          {"trajectory", std::move(trajectory)},
          {"streaming", turn.streaming}};
}

std::string graph_turn_journal_text(const GraphTurnWrites& turn,
                                    const GraphTurnWriterState& writer) {
  std::string out;
  out.reserve(journal_text_size_hint(turn, writer));
  try {
    append_journal_text(out, turn, writer);
    return out;
  } catch (const NotUtf8&) {
    // The tree's dump refuses the text as it always did.
  }
  // Reached only after NotUtf8; the partly written text in out is not used.
  auto owed_ids = nlohmann::json::array();
  for (const auto& id : writer.owed_references) owed_ids.push_back(base::to_string(id));
  nlohmann::json payload = graph_turn_to_json(turn);
  payload["writer"] = {{"session_id", optional_json(writer.session_id)},
                       {"project_id", optional_json(writer.project_id)},
                       {"trace_id", optional_json(writer.trace_id)},
                       {"owed_references", std::move(owed_ids)},
                       {"owed_references_at", writer.owed_references_at}};
  // By default dump throws on a string that is not UTF-8, so for such a turn the caller gets the
  // library's exception and no journal text.
  return payload.dump();
}

// Keys read with at are required, and those read with optional_of or find may be missing or null.
// A missing required key or a value of the wrong type throws a json exception, which ends in
// nullopt, so a half-filled turn is never returned. Exceptions of other kinds pass through to the
// caller.
std::optional<GraphTurnWrites> graph_turn_from_json(const nlohmann::json& json) {
  try {
    GraphTurnWrites turn;
    const auto& e = json.at("episode");
    auto& episode = turn.episode;
    episode.agent_id = e.at("agent_id").get<std::string>();
    episode.session_id = e.at("session_id").get<std::string>();
    episode.user_message = e.at("user_message").get<std::string>();
    episode.response = e.at("response").get<std::string>();
    episode.tools_used = e.at("tools_used").get<std::vector<std::string>>();
    episode.tags = e.at("tags").get<std::vector<std::string>>();
    episode.trace_id = optional_of<std::string>(e, "trace_id");
    episode.project_id = optional_of<std::string>(e, "project_id");
    // The writers put null for an absent trace event, so null is read as absent and not stored as
    // a json value. An event that was itself a json null therefore comes back empty.
    if (auto it = e.find("trace_event"); it != e.end() && !it->is_null()) {
      episode.trace_event = *it;
    }
    episode.vitals_gate = optional_of<std::string>(e, "vitals_gate");
    episode.vitals_phase = optional_of<std::string>(e, "vitals_phase");
    episode.vitals_trust = optional_of<float>(e, "vitals_trust");
    turn.fact_tags = json.at("fact_tags").get<std::vector<std::string>>();
    // Entries journalled before the key was kept read their facts from the episode's message.
    turn.facts_user_message = optional_of<std::string>(json, "facts_user_message");
    turn.tool_calls = json.at("tool_calls").get<std::uint32_t>();
    turn.streaming = json.at("streaming").get<bool>();
    // Entries journalled before the switch was kept are read without it.
    turn.auto_submit_patterns = optional_of<bool>(json, "auto_submit_patterns");
    // The key itself must be there: at throws without it and the whole entry is refused. Only a
    // null value means a turn without a trajectory.
    if (const auto& t = json.at("trajectory"); !t.is_null()) {
      TrajectoryRecord trajectory;
      trajectory.session_id = t.at("session_id").get<std::string>();
      for (const auto& s : t.at("steps")) {
        // Entries journalled before steps kept their id, time and telemetry read without them.
        trajectory.steps.push_back(TurnTrajectoryStep{
            .tool = s.at("tool").get<std::string>(),
            .duration_ms = s.at("duration_ms").get<std::uint64_t>(),
            .success = s.at("success").get<bool>(),
            .error = optional_of<std::string>(s, "error"),
            .step_id = optional_of<std::string>(s, "step_id").value_or(""),
            .timestamp_ms = optional_of<std::int64_t>(s, "timestamp_ms").value_or(0),
            .tool_telemetry = optional_of<nlohmann::json>(s, "tool_telemetry")});
      }
      trajectory.duration_ms = t.at("duration_ms").get<std::uint64_t>();
      trajectory.outcome = t.at("outcome").get<std::string>();
      if (auto it = t.find("frame_vars"); it != t.end() && !it->is_null()) {
        trajectory.frame_vars = *it;
      }
      // Entries journalled before these were kept are read without them.
      trajectory.project_id = optional_of<std::string>(t, "project_id");
      trajectory.vesk_source_hash = optional_of<std::string>(t, "vesk_source_hash");
      trajectory.fitness_delta = optional_of<float>(t, "fitness_delta");
      // episode_id is left unset here, as the JSON does not hold it.
      turn.trajectory = std::move(trajectory);
    }
    return turn;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmiros::runtime
