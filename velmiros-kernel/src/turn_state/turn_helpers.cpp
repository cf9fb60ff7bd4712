// The kernel operations of an agent turn and the efficient-mode resolution of each turn.
#include "velmiros/kernel/turn_state/turn_helpers.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/runtime/tool_runner/capability_gate.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::kernel {
namespace {

// Scores and routes completion requests, holds what is carried between an agent's turns, and
// settles the efficient mode a turn runs with. Routing goes from request_complexity_score to
// route_model, which picks one of three configured models. TurnTables keeps pending contexts,
// in-flight trace ids, tool grants and a byte-limited store of session messages behind one mutex.
// EfficientModeState::resolve_efficient_mode takes the requested mode, lets recent scores lower it
// through the circuit breaker, asks for a recommendation and, when enforcement is on, passes it
// through enforce_eco_mode. The mode and its decision record end up in the manifest's metadata.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// The result is a view into the caller's text, so it must not outlive it. The cast to unsigned
// char matters because isspace is undefined for negative char values.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Plain string content is returned as it is. For block content the text blocks are joined with
// nothing between them and other kinds are skipped, so a message without text blocks gives an
// empty string.
std::string content_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(content)) {
    if (const auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) out += t->text;
  }
  return out;
}

// Gives modes an order so that a raise can be told from a lowering. Whatever does not parse to
// "aggressive" or "balanced" ranks 0.
int mode_rank(std::string_view mode) {
  const auto parsed = parse_efficient_mode(mode);
  if (parsed == "aggressive") return 2;
  if (parsed == "balanced") return 1;
  return 0;
}

bool cache_capable(std::string_view capability) {
  return capability == "implicit_automatic" || capability == "routed_provider_dependent" ||
         capability == "explicit_prompt_cache";
}

// The decision record of an adaptive turn. `base_before_circuit`: the mode the circuit breaker
// replaced, when it tripped.
types::AdaptiveEcoTurnSnapshot eco_turn_snapshot(const EcoRecommendation& rec,
                                                 const types::AdaptiveEcoConfig& adaptive,
                                                 const std::string& final_mode,
                                                 const std::string* base_before_circuit,
                                                 bool hysteresis,
                                                 std::vector<std::string> reasons) {
  types::AdaptiveEcoTurnSnapshot snapshot;
  snapshot.effective_mode = final_mode;
  snapshot.recommended_mode = rec.recommended_mode;
  // A null pointer means the breaker did not trip: the base mode stays absent and the tripped flag
  // below is false.
  if (base_before_circuit) snapshot.base_mode_before_circuit = *base_before_circuit;
  snapshot.circuit_breaker_tripped = base_before_circuit != nullptr;
  snapshot.hysteresis_blocked = hysteresis;
  snapshot.reason_codes = std::move(reasons);
  snapshot.provider = rec.provider;
  snapshot.model = rec.model;
  snapshot.cache_capability = rec.cache_capability;
  snapshot.input_price_per_million = rec.input_price_per_million;
  snapshot.shadow_only = !adaptive.enforce;
  snapshot.enforce = adaptive.enforce;
  snapshot.content_recommendation = rec.content_recommendation;
  if (rec.content_recommendation)
    snapshot.content_recommendation_confidence = rec.content_confidence;
  snapshot.compression_profile_id = rec.compression_profile;
  snapshot.cache_effective_ttl_secs = rec.cache_effective_ttl_secs;
  if (rec.cache_prompt_streak != 0) snapshot.cache_prompt_streak = rec.cache_prompt_streak;
  return snapshot;
}

}  // namespace

// Adds up points for tools, code in the last message, estimated tokens, message count and a long
// system prompt. Two tools (40), two code patterns (60), 12 messages (30) and a 1,500-byte system
// prompt (100) make 230, plus one point per estimated token.
std::uint64_t request_complexity_score(const runtime::CompletionRequest& request) {
  const std::uint64_t n = request.messages.size();
  std::uint64_t score = request.tools.size() * 20;
  if (n > 0) {
    std::uint64_t length = 0;
    for (const auto& m : request.messages) length += types::message_text_len(m.content);
    // Length is counted over the whole conversation, but code patterns are looked for in the last
    // message alone. It is lowercased first because the patterns are lowercase.
    const std::string last = lower_ascii(content_text(request.messages.back().content));
    static constexpr std::string_view kPatterns[] = {"```",     "fn ",       "def ",   "class ",
                                                     "import ", "function ", "async ", "await ",
                                                     "struct ", "impl ",     "return "};
    std::uint64_t hits = 0;
    // A pattern counts once however often it occurs, so three code fences still add 30 points.
    for (auto p : kPatterns) hits += last.find(p) != std::string::npos ? 1 : 0;
    // One point per estimated token of the conversation.
    score += hits * 30 + vesk::compression::tokens_of_bytes(length);
  }
  // Equals 15 points for each message past the tenth: 11 messages give 15, 12 give 30. The guard
  // also keeps the unsigned subtraction from wrapping on short conversations.
  if (n >= 11) score += 15 * n - 150;
  if (request.system && request.system->size() > 500) score += (request.system->size() - 500) / 10;
  return score;
}

std::pair<types::TaskComplexity, std::string> route_model(
    const types::ModelRoutingConfig& routing, const runtime::CompletionRequest& request) {
  // Clamped before narrowing, since a score past 32 bits would otherwise wrap round and could land
  // in the simple tier.
  const auto score = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(request_complexity_score(request), UINT32_MAX));
  using types::TaskComplexity;
  // The thresholds are exclusive upper bounds: a score equal to simple_threshold is already past
  // Simple. If complex_threshold is not above simple_threshold, no score reaches Medium.
  if (score < routing.simple_threshold) return {TaskComplexity::Simple, routing.simple_model};
  if (score < routing.complex_threshold) return {TaskComplexity::Medium, routing.medium_model};
  return {TaskComplexity::Complex, routing.complex_model};
}

// Rewrites the three model names in place. The lookup key is lowercased, so an alias matches only
// if the catalog holds it in lowercase. One step is taken: a target that is itself an alias is not
// followed, and a name without an alias stays as written.
void resolve_routing_aliases(types::ModelRoutingConfig& routing,
                             const runtime::ModelCatalog& catalog) {
  for (auto* name : {&routing.simple_model, &routing.medium_model, &routing.complex_model}) {
    if (auto it = catalog.aliases.find(lower_ascii(*name)); it != catalog.aliases.end()) {
      *name = it->second;
    }
  }
}

// Guesses by substring, and the order of the tests decides when several match:
// "openrouter/anthropic/claude" is openrouter, not anthropic. An ollama-cloud name is kept out of
// local_http and ends as "other" unless another test matches. An empty name gives "unset".
std::string_view infer_provider_from_model(std::string_view name) {
  const std::string lower = lower_ascii(name);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("openrouter")) return "openrouter";
  if (has("anthropic") || has("claude")) return "anthropic";
  if (has("openai") || has("gpt")) return "openai";
  if (has("groq")) return "groq";
  if (has("google") || has("gemini")) return "google";
  if (has("mistral")) return "mistral";
  if (has("cohere")) return "cohere";
  if ((has("ollama") && !has("ollama-cloud") && !has("ollama_cloud")) || has("lmstudio") ||
      has("vllm")) {
    return "local_http";
  }
  return lower.empty() ? "unset" : "other";
}

std::filesystem::path effective_workspaces_dir(const types::KernelConfig& config) {
  return config.workspaces_dir.value_or(config.home_dir / "workspaces");
}

KernelResult<void> append_canonical_session(const memory::MemorySubstrate& memory,
                                            const base::Uuid& agent,
                                            const std::vector<types::Message>& messages,
                                            std::optional<std::size_t> window) {
  auto appended =
      memory.canonical_sessions().append_canonical_session(agent, messages, window.value_or(100));
  if (!appended) return std::unexpected(from_memory_error(appended.error()));
  return {};
}

memory::Session new_session(const base::Uuid& session_id, const base::Uuid& agent) {
  memory::Session session;
  session.id = session_id;
  session.agent_id = agent;
  return session;
}

// The session is handed back only after it has been saved, so a caller never gets an id whose save
// reported an error.
KernelResult<memory::Session> create_session_record(const memory::MemorySubstrate& memory,
                                                    const base::Uuid& agent,
                                                    std::optional<std::string> label) {
  auto session = new_session(base::new_uuid_v4(), agent);
  session.label = std::move(label);
  if (auto saved = memory.sessions().save_session(session); !saved) {
    return std::unexpected(from_memory_error(saved.error()));
  }
  return session;
}

void TurnTables::set_pending_orchestration_context(const base::Uuid& agent,
                                                   types::OrchestrationContext context) {
  // A second context for the same agent replaces the first; they do not queue up. Taking it
  // removes it, so a context serves one taker.
  pending_.insert_or_assign(agent, std::move(context));
}
std::optional<types::OrchestrationContext> TurnTables::take_pending_orchestration_context(
    const base::Uuid& agent) {
  return pending_.remove(agent);
}
void TurnTables::in_flight_insert(std::string trace_id) {
  in_flight_.insert_or_assign(std::move(trace_id), true);
}
bool TurnTables::in_flight_contains(const std::string& trace_id) const {
  return in_flight_.contains(trace_id);
}
std::optional<std::string> TurnTables::in_flight_remove(const std::string& trace_id) {
  // The id comes back only if it was still in the table, which tells the caller whether this call
  // was the one that removed it.
  if (!in_flight_.remove(trace_id)) return std::nullopt;
  return trace_id;
}

// Keeps a session's messages within a byte budget shared by all kept sessions. kept_mutex_ guards
// kept_ and kept_bytes_ together: the sum must equal the blob sizes in the map, so whatever adds
// or erases an entry must adjust it under the same lock. The paired prefix is not counted.
void TurnTables::keep_session_messages(const base::Uuid& session, memory::KnownMessages known,
                                       runtime::PairedPrefix paired) {
  if (!known.blob) return;
  std::lock_guard lock(kept_mutex_);
  // The old entry goes before the budget is checked. Its bytes are then free for the new one, and
  // if the new one does not fit, the session is left with no entry rather than the earlier
  // messages.
  if (auto old = kept_.find(session); old != kept_.end()) {
    kept_bytes_ -= old->second.known.blob->size();
    kept_.erase(old);
  }
  // Other sessions are not evicted to make room; the new entry is simply not kept.
  if (kept_bytes_ + known.blob->size() > kKeptSessionBytes) return;
  kept_bytes_ += known.blob->size();
  kept_.emplace(session, KeptSession{std::move(known), std::move(paired)});
}

// Moves the entry out, so a second take finds nothing until the messages are kept again. On a miss
// the result is empty and `paired` is left untouched.
memory::KnownMessages TurnTables::take_session_messages(const base::Uuid& session,
                                                        runtime::PairedPrefix* paired) {
  std::lock_guard lock(kept_mutex_);
  auto found = kept_.find(session);
  if (found == kept_.end()) return {};
  memory::KnownMessages known = std::move(found->second.known);
  if (paired != nullptr) *paired = std::move(found->second.paired);
  // Read from `known`, as the entry's own copy has been moved from. The blob is not null here
  // because keep_session_messages refuses entries without one.
  kept_bytes_ -= known.blob->size();
  kept_.erase(found);
  return known;
}

void TurnTables::forget_session_messages(const base::Uuid& session) {
  std::lock_guard lock(kept_mutex_);
  auto found = kept_.find(session);
  if (found == kept_.end()) return;
  kept_bytes_ -= found->second.known.blob->size();
  kept_.erase(found);
}

std::size_t TurnTables::kept_sessions() const {
  std::lock_guard lock(kept_mutex_);
  return kept_.size();
}

std::shared_ptr<runtime::ToolGrantStore> TurnTables::session_tool_grants(
    const base::Uuid& session) {
  return tool_grants_.get_or_insert_with(
      session, [] { return std::make_shared<runtime::ToolGrantStore>(); });
}

void TurnTables::forget_session_tool_grants(const base::Uuid& session) {
  // A turn still running keeps its own reference to the store.
  (void)tool_grants_.remove(session);
}

// Returns up to `limit` scores, newest first. A failed checkout or prepare gives an empty list, so
// callers cannot tell a failure from an agent without scores.
std::vector<float> recent_semantic_scores(const memory::ConnectionPool& pool,
                                          const base::Uuid& agent, std::size_t limit) {
  std::vector<float> out;
  auto connection = memory::checkout(const_cast<memory::ConnectionPool&>(pool));
  if (!connection) return out;
  auto statement = connection->db().prepare(
      "SELECT semantic_preservation_score FROM eco_compression_events WHERE agent_id = ?1 AND "
      "semantic_preservation_score IS NOT NULL ORDER BY timestamp DESC LIMIT ?2");
  if (!statement) return out;
  // Binding a text and an integer to the statement's two parameters fails only when SQLite runs
  // out of memory; the step then fails too and ends the read below.
  (void)statement->bind_text(1, base::to_string(agent));
  // As above.
  (void)statement->bind_int64(2,
                              static_cast<std::int64_t>(std::min<std::size_t>(limit, INT32_MAX)));
  while (true) {
    auto row = statement->step();
    // An error and the end of the rows both stop the read; scores already collected are still
    // returned.
    if (!row || !*row) break;
    out.push_back(static_cast<float>(statement->column_double(0)));
  }
  return out;
}

EfficientModeState::EfficientModeState(ScoreSource scores, std::function<Clock::time_point()> now)
    : scores_(std::move(scores)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// Passes the recommendation through a streak gate and three time checks, where `post` is the mode
// left by the circuit breaker. Each check works on the mode the one before it left. The first two
// can only fall back to `post`, while the cooldown can go below it. A reason code is added for
// each time check that steps in.
EfficientModeState::EnforcedEcoMode EfficientModeState::enforce_eco_mode(
    const types::AdaptiveEcoConfig& adaptive, const base::Uuid& agent, const std::string& post,
    const EcoRecommendation& rec, Clock::time_point now, std::vector<std::string>& reasons) {
  auto gated =
      streaks_.gate(agent, post, rec.recommended_mode, adaptive.enforce_min_consecutive_turns);
  std::string final_mode = gated.mode;
  bool hysteresis = gated.blocked;
  // Counts whole seconds, rounded down, and dereferences `at`, so callers test it first.
  const auto since = [&](const std::optional<Clock::time_point>& at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  };
  if (adaptive.min_secs_between_enforced_changes > 0 && final_mode != post) {
    // With a minimum of 60, a change made at second 0 holds back another at second 59 and lets one
    // through at second 60.
    if (auto last = last_change_.get(agent);
        last &&
        since(last) < static_cast<std::int64_t>(adaptive.min_secs_between_enforced_changes)) {
      final_mode = post;
      reasons.emplace_back("policy:min_secs_between_enforced_changes");
      hysteresis = true;
    }
  }
  // Concerns raises alone, on providers with a prompt cache; a lowering passes at once.
  if (adaptive.cache_ttl_dampens_raises && cache_capable(rec.cache_capability) &&
      mode_rank(final_mode) > mode_rank(post)) {
    const auto ttl = static_cast<std::int64_t>(
        std::max<std::uint64_t>(adaptive.provider_prompt_cache_ttl_secs, 1));
    // The TTL is at least one second, even when configured as 0. A last raise that lies after
    // `now` also holds the mode back.
    if (auto last = last_raise_.get(agent); last && (*last > now || since(last) < ttl)) {
      final_mode = post;
      reasons.emplace_back("cache_ttl:dampen_raise");
      hysteresis = true;
    }
  }
  if (adaptive.post_circuit_cooldown_secs > 0) {
    if (auto trip = trips_.get(agent)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - trip->first).count();
      // Within the cooldown the mode may not rank above the one stored at the trip. If "off" was
      // stored and `post` is now "aggressive", the turn runs with "off".
      if (age < static_cast<std::int64_t>(adaptive.post_circuit_cooldown_secs) &&
          mode_rank(final_mode) > mode_rank(trip->second)) {
        final_mode = trip->second;
        reasons.emplace_back("policy:post_circuit_cooldown");
        hysteresis = true;
      }
    }
  }
  // Stamped only when the final mode differs from `post`, so a turn that was held back at `post`
  // does not lengthen the wait.
  if (final_mode != post) last_change_.insert_or_assign(agent, now);
  if (mode_rank(final_mode) > mode_rank(post)) last_raise_.insert_or_assign(agent, now);
  return {std::move(final_mode), hysteresis};
}

void EfficientModeState::resolve_efficient_mode(
    const types::KernelConfig& config, const types::AdaptiveEcoConfig& adaptive_config,
    const runtime::ModelCatalog* catalog, types::AgentManifest& manifest, std::string_view message,
    const std::optional<types::OrchestrationContext>& context, const base::Uuid& agent) {
  auto& metadata = manifest.metadata;
  // A mode already in the manifest wins, then the orchestration context's, then the kernel's
  // configured one.
  if (!metadata.contains("efficient_mode")) {
    metadata["efficient_mode"] =
        context && context->efficient_mode ? *context->efficient_mode : config.efficient_mode;
  }
  const auto& stored = metadata["efficient_mode"];
  // Copied out because the metadata entry is overwritten further down. A value that is not a
  // string counts as "off".
  const std::string requested = stored.is_string() ? stored.get<std::string>() : "off";
  const bool adaptive_requested = lower_ascii(requested) == "adaptive";
  types::AdaptiveEcoConfig adaptive = adaptive_config;
  // Without adaptive mode the metadata keeps the mode chosen above and gets no adaptive_eco
  // record. Asking for "adaptive" switches it on for this turn even if the configuration has it
  // disabled.
  if (!adaptive.enabled && !adaptive_requested) return;
  adaptive.enabled = true;

  // "adaptive" is a request, not a mode to run with, so the breaker starts from "balanced".
  const std::string base = adaptive_requested ? "balanced" : requested;
  const std::string capability = provider_cache_capability(trim_ascii(manifest.model.provider));
  const std::size_t extra =
      cache_capable(capability) ? adaptive.circuit_breaker_extra_window_when_prompt_cache : 0;
  std::string post = base;
  bool tripped = false;
  if (adaptive.circuit_breaker_enabled && scores_) {
    // At least one score is asked for. A window of 0 with 3 extra asks for 4 on a cache-capable
    // provider and for 1 on others.
    const std::size_t limit = std::max<std::uint32_t>(adaptive.circuit_breaker_window, 1) + extra;
    auto decision = eco_circuit_breaker(base, adaptive, scores_(agent, limit));
    post = decision.mode;
    tripped = decision.tripped;
  }
  // Stored before recommend_eco_mode gets the manifest, which then carries the mode after the
  // breaker instead of the requested one.
  metadata["efficient_mode"] = post;

  const bool adaptive_compression = [] {
    auto value = base::process_env().get("VESK_ADAPTIVE_COMPRESSION");
    return value && base::is_switch_on(*value);
  }();
  auto rec = recommend_eco_mode(adaptive, manifest, message, catalog, adaptive_compression);
  auto reasons = rec.reason_codes;
  if (adaptive_requested) reasons.emplace_back("user_mode:efficient_mode_adaptive");
  if (tripped) reasons.emplace_back("circuit_breaker:semantic_floor");
  const auto now = now_();
  // Recorded before enforcement, so the cooldown already applies to the turn that tripped: its age
  // is 0, and no recommendation can rank above `post`.
  if (tripped && adaptive.post_circuit_cooldown_secs > 0)
    trips_.insert_or_assign(agent, {now, post});

  // Without enforcement the turn runs with `post`, and the recommendation is merely recorded in
  // the snapshot.
  EnforcedEcoMode enforced{post, false};
  if (adaptive.enforce) enforced = enforce_eco_mode(adaptive, agent, post, rec, now, reasons);
  const std::string& final_mode = enforced.mode;
  metadata["efficient_mode"] = final_mode;

  auto snapshot = eco_turn_snapshot(rec, adaptive, final_mode, tripped ? &base : nullptr,
                                    enforced.hysteresis_blocked, std::move(reasons));
  // Absent members are left out of the record rather than written as null.
  metadata["adaptive_eco"] =
      document::to_json(document::write_value(snapshot, document::kTomlWriting));
}

}  // namespace velmiros::kernel
