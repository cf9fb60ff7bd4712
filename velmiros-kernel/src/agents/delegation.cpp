// Choosing an agent for a delegated task, and the agent pools that grow workers on demand.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/thread_random.hpp"
#include "velmiros/kernel/agents/agent_model.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// What choosing among the candidates reads of an agent, taken while its entry is read in place.
// The model and the ranking text are kept only for the strategy and ranking that read them.
struct Candidate {
  AgentId id;
  std::uint64_t score = 0;
  base::TimePoint last_active;
  std::string model;
  std::string provider;
  std::string ranking_text;
};

// A requirement counts as met when at least one grant derived from the manifest covers it, and the
// agent must meet them all. With nothing required every agent qualifies, and the grants are not
// derived at all.
bool agent_has_capabilities(const AgentEntry& entry,
                            const std::vector<types::Capability>& required) {
  if (required.empty()) return true;
  const auto granted = derive_manifest_capabilities(entry.manifest);
  return std::ranges::all_of(required, [&](const types::Capability& r) {
    return std::ranges::any_of(
        granted, [&](const types::Capability& g) { return types::capability_covers(g, r); });
  });
}

// Counts entries of `preferred`, not tags of the agent: a preferred tag matching two of the
// agent's tags adds 1, while the same tag given twice in `preferred` adds 2. Case is ignored for
// ASCII letters.
std::uint64_t preferred_tag_matches(const AgentEntry& entry,
                                    const std::vector<std::string>& preferred) {
  std::uint64_t n = 0;
  for (const auto& tag : preferred) {
    if (std::ranges::any_of(entry.tags,
                            [&](const std::string& t) { return text::iequals_ascii(t, tag); })) {
      ++n;
    }
  }
  return n;
}

// Splits the text at whatever is not a word character, and also at '_' and '-', so "fix db-index
// in api_v2" gives "fix", "index" and "api". Repeated words stay in the list and are scored once
// per occurrence.
std::vector<std::string> task_words(std::string_view lower) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < lower.size();) {
    auto ch = text::decode_utf8(lower, i);
    // Letters by the Alphabetic property and numbers of every kind: "x\u00B2" is one word.
    if (ch.valid && ch.code_point != '_' && ch.code_point != '-' &&
        text::is_word_character(ch.code_point)) {
      current.append(lower.substr(i, ch.length));
    } else {
      // The length is in bytes, not characters: "db" is dropped, while a single character of three
      // UTF-8 bytes is kept.
      if (current.size() >= 3) words.push_back(current);
      current.clear();
    }
    i += ch.length;
  }
  // The text may end inside a word, which no separator has closed yet.
  if (current.size() >= 3) words.push_back(current);
  return words;
}

// `words`: the task's words, lower case (task_words).
std::uint64_t delegation_keyword_score(const AgentEntry& entry,
                                       const std::vector<std::string>& words,
                                       const std::vector<std::string>& preferred) {
  // The names, descriptions and tags are lowered the same way as the task's words, since the
  // searches below compare bytes.
  const std::string name = text::unicode_lower(entry.name);
  const std::string description = text::unicode_lower(entry.manifest.description);
  std::vector<std::string> tags;
  for (const auto& tag : entry.tags) tags.push_back(text::unicode_lower(tag));
  std::uint64_t score = 0;
  for (const auto& word : words) {
    // Words are sought as substrings, so "art" also scores on "smart". For the word "code", an
    // agent named "code-helper" with "code" in its description and one tag "code" gets 3 + 2 + 2 =
    // 7; if that tag is also preferred, the return below makes it 17.
    if (name.find(word) != std::string::npos) score += 3;
    if (description.find(word) != std::string::npos) score += 2;
    for (const auto& tag : tags) {
      if (tag.find(word) != std::string::npos) score += 2;
    }
  }
  return score + 10 * preferred_tag_matches(entry, preferred);
}

bool tool_passes_filters(const types::AgentManifest& manifest, const std::string& name) {
  // A copy, because the baseline tools are added to it and the manifest must stay as it is.
  auto allowlist = manifest.tool_allowlist;
  ensure_baseline_tools(allowlist);
  const auto matches = [&](const std::vector<std::string>& patterns) {
    return std::ranges::any_of(patterns,
                               [&](const std::string& p) { return tool_pattern_matches(p, name); });
  };
  // An allowlist still empty after the baseline step restricts nothing. The blocklist has the last
  // word: a tool matching both lists is refused.
  return (allowlist.empty() || matches(allowlist)) && !matches(manifest.tool_blocklist);
}

// When every requirement is a tool, an agent that lists a required tool among its own (and lets
// it through its filters) is preferred over one that only covers it by a wider grant: for each
// required tool some agent lists, only the agents listing it stay. A tool no agent lists narrows
// nothing.
class ListedToolFilter {
 public:
  // `counted`: the entries whose listings narrow the others.
  template <typename Counted>
  ListedToolFilter(const AgentRegistry& registry, const std::vector<types::Capability>& required,
                   Counted counted)
      : required_(required) {
    // A single requirement of another kind, or no requirement at all, leaves `listed_by_some_`
    // empty, and keeps() then accepts every entry.
    if (required.empty() || std::ranges::any_of(required, [](const types::Capability& c) {
          return c.kind != types::CapabilityKind::ToolInvoke;
        })) {
      return;
    }
    // The flags run parallel to `required_`. They need a full pass over the registry before
    // keeps() can judge an entry, which is why callers build the filter first and read their
    // candidates in a second pass.
    listed_by_some_.assign(required.size(), false);
    registry.read_each_entry([&](const AgentEntry& entry) {
      if (!counted(entry)) return;
      for (std::size_t i = 0; i < required_.size(); ++i) {
        if (!listed_by_some_[i] && lists(entry, i)) listed_by_some_[i] = true;
      }
    });
  }

  // Say the requirements are web_fetch and shell_exec, and some counted agent lists web_fetch but
  // none lists shell_exec. An agent not listing web_fetch is then dropped, and shell_exec is left
  // to the capability check that the callers run afterwards.
  bool keeps(const AgentEntry& entry) const {
    for (std::size_t i = 0; i < listed_by_some_.size(); ++i) {
      if (listed_by_some_[i] && !lists(entry, i)) return false;
    }
    return true;
  }

 private:
  // The name must equal an entry of the manifest's tools exactly; patterns are matched only in the
  // filters. A listed tool that the agent's own blocklist refuses does not count as listed.
  bool lists(const AgentEntry& entry, std::size_t i) const {
    const std::string& name = required_[i].text;
    return std::ranges::find(entry.manifest.capabilities.tools, name) !=
               entry.manifest.capabilities.tools.end() &&
           tool_passes_filters(entry.manifest, name);
  }

  // Held by reference: the caller's vector must outlive the filter.
  const std::vector<types::Capability>& required_;
  std::vector<bool> listed_by_some_;  // empty: nothing is narrowed
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Each call is to be paired with one end_in_flight for the same agent, or the agent keeps looking
// busy to delegate_task. The count is created at 0 first and then raised, so a first turn ends at
// 1.
void AgentTable::begin_in_flight(const AgentId& id) {
  in_flight_.get_or_insert_with(id, [] { return 0u; });
  in_flight_.update(id, [](std::uint32_t& n) { ++n; });
}

void AgentTable::end_in_flight(const AgentId& id) {
  bool zero = false;
  in_flight_.update(id, [&](std::uint32_t& n) {
    // The count is unsigned; without this test a surplus call would wrap 0 round to the largest
    // value.
    if (n > 0) --n;
    zero = n == 0;
  });
  // An idle agent keeps no entry, so a lookup finds nothing rather than 0. The readers of the
  // counts treat a missing entry as not busy.
  if (zero) in_flight_.remove(id);
}

std::vector<AgentInfo> AgentTable::delegation_candidates(
    const std::vector<types::Capability>& required, const std::vector<std::string>& preferred,
    const std::vector<AgentId>& exclude) const {
  // Every registered entry counts here whatever its state, whereas delegate_task leaves terminated
  // agents out.
  const ListedToolFilter listed(registry_, required, [](const AgentEntry&) { return true; });
  std::vector<AgentInfo> found;
  // (score, position in `found`): sorted instead of the records, which are large to move.
  std::vector<std::pair<std::uint64_t, std::size_t>> scored;
  registry_.read_each_entry([&](const AgentEntry& entry) {
    if (!listed.keeps(entry)) return;
    if (std::ranges::find(exclude, entry.id) != exclude.end()) return;
    if (!agent_has_capabilities(entry, required)) return;
    // Must come before the push_back: the size of `found` is then the position the record is about
    // to take.
    scored.emplace_back(preferred_tag_matches(entry, preferred), found.size());
    found.push_back(agent_info(entry));
  });
  // The order rests on preferred tags alone, without the keyword score. Being stable, the sort
  // leaves agents with equal matches in the order the registry was read.
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<AgentInfo> out;
  out.reserve(found.size());
  // Each position occurs once in `scored`, so no record is moved from twice.
  for (const auto& [score, at] : scored) out.push_back(std::move(found[at]));
  return out;
}

namespace {

using InFlight = std::function<std::optional<std::uint32_t>(const AgentId&)>;

struct CandidateReads {
  bool model = false;         // the cost strategy compares models
  bool ranking_text = false;  // the semantic ranking embeds a text of the agent
};

Candidate make_candidate(const AgentEntry& entry, const std::vector<std::string>& words,
                         const std::vector<std::string>& preferred, CandidateReads reads) {
  // Everything is copied out of the entry, so the candidate stays usable after the registry's read
  // is over.
  Candidate c{.id = entry.id,
              .score = delegation_keyword_score(entry, words, preferred),
              .last_active = entry.last_active.load()};
  if (reads.model) {
    c.model = entry.manifest.model.model;
    c.provider = entry.manifest.model.provider;
  }
  if (reads.ranking_text) {
    c.ranking_text = entry.name + " " + entry.manifest.description +
                     "\nTags: " + join(entry.tags, ", ") +
                     "\nTools: " + join(entry.manifest.capabilities.tools, ", ");
  }
  return c;
}

// Every candidate is busy at the pool's threshold: a new worker of the pool joins the
// candidates. A failed spawn leaves the busy candidates to choose from.
void add_pool_worker_when_busy(AgentTable& table, std::vector<Candidate>& candidates,
                               const DelegateOptions& options, const InFlight& in_flight,
                               const std::vector<std::string>& words,
                               const std::vector<std::string>& preferred, CandidateReads reads) {
  // An agent with no count is idle and makes this false. With a threshold of 2, counts of 2 and 3
  // mean all are busy, while 2 and no count do not. An empty list would pass as all busy, but
  // delegate_task has returned before that.
  const bool all_busy = std::ranges::all_of(candidates, [&](const Candidate& c) {
    auto n = in_flight(c.id);
    return n && *n >= options.auto_spawn_threshold;
  });
  if (!all_busy) return;
  logger().info("All matching agents busy, attempting auto-spawn from pool",
                {{"pool", *options.auto_spawn_pool},
                 {"threshold", options.auto_spawn_threshold},
                 {"candidates_count", candidates.size()}});
  auto spawned = table.spawn_pool_worker(*options.auto_spawn_pool, std::nullopt);
  if (!spawned) {
    logger().warn("Auto-spawn failed, proceeding with existing busy agents",
                  {{"pool", *options.auto_spawn_pool}, {"error", spawned.error().text()}});
  } else if (auto id = base::parse_uuid_any_form(spawned->first)) {
    // The spawn gives back only the id's text and the name, so the entry is read from the registry
    // to score the worker like the others.
    if (auto entry = table.registry().agent_entry_snapshot(*id)) {
      logger().info(
          "Auto-spawned pool worker for delegation",
          {{"agent", spawned->second}, {"id", spawned->first}, {"pool", *options.auto_spawn_pool}});
      // The worker is not chosen outright. It has to win by the strategy: least_busy_pick favours
      // it for having no turns in flight, whereas the best match still goes by score.
      candidates.push_back(make_candidate(*entry, words, preferred, reads));
    }
  }
}

// The cosine similarity of two vectors of one length, scaled to a score bonus; none when
// either vector has no length.
std::optional<std::uint64_t> similarity_bonus(const runtime::Embedding& t,
                                              const runtime::Embedding& c) {
  // The loop runs over the length of `t` and indexes `c` with it, so the caller must have checked
  // that the lengths agree.
  float dot = 0, nt = 0, nc = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    dot += t[k] * c[k];
    nt += t[k] * t[k];
    nc += c[k] * c[k];
  }
  nt = std::sqrt(nt);
  nc = std::sqrt(nc);
  // Guards the division below against a zero or nearly zero length.
  if (nt < 1e-12f || nc < 1e-12f) return std::nullopt;
  // For (1, 0) and (0.6, 0.8) the cosine is 0.6 and the bonus about 6000, far above a usual
  // keyword score, so with vectors at hand the keywords mostly decide between near equals. A
  // negative cosine gives a bonus of 0, not a penalty.
  const double bonus = static_cast<double>(dot / (nt * nc)) * 10000.0;
  std::uint64_t add = 0;
  if (bonus > 0 && !std::isnan(bonus)) {
    // Converting a double beyond the integer's range is undefined, hence the cap before the cast.
    add = bonus >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bonus);
  }
  return add;
}

// Raises each candidate's score by how close its description is to the task's. Without
// vectors the keyword scores stand alone.
void add_semantic_bonus(std::vector<Candidate>& candidates, const std::string& task,
                        const runtime::EmbeddingDriver& embeddings) {
  // The task goes first, so the vector at i + 1 belongs to candidate i.
  std::vector<std::string> texts{task};
  texts.reserve(candidates.size() + 1);
  for (const auto& c : candidates) texts.push_back(c.ranking_text);
  auto vectors = embeddings.embed(texts);
  if (!vectors) {
    logger().debug("delegate semantic ranking skipped", {{"error", vectors.error().text()}});
    return;
  }
  // With a different number of vectors than texts they cannot be matched to candidates, so nobody
  // gets a bonus.
  if (vectors->size() != texts.size() || vectors->front().empty()) return;
  const auto& t = vectors->front();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = (*vectors)[i + 1];
    // Only this candidate goes without a bonus; it keeps its keyword score and stays in the
    // running.
    if (c.size() != t.size()) continue;
    const auto add = similarity_bonus(t, c);
    if (!add) continue;
    auto& score = candidates[i].score;
    // Adds with a ceiling: a sum past the maximum stays there instead of wrapping round to a low
    // score.
    score = *add > UINT64_MAX - score ? UINT64_MAX : score + *add;
  }
}

// The candidate with the fewest turns in flight; the longest idle among equals.
std::size_t least_busy_pick(const std::vector<Candidate>& candidates, const InFlight& in_flight) {
  // Positions are sorted rather than candidates, since the caller needs an index into its own
  // list. That list must not be empty, or front() has nothing to return.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    auto na = in_flight(candidates[a].id).value_or(0);
    auto nb = in_flight(candidates[b].id).value_or(0);
    if (na != nb) return na < nb;
    // The earlier time wins, being the longer idle. If this ties too, the stable sort keeps the
    // caller's order, which puts the higher score first.
    return candidates[a].last_active < candidates[b].last_active;
  });
  return order.front();
}

// A model's price per million tokens in and out: the catalog's entry, else the median of its
// provider's models, else 1.
double model_cost(const runtime::ModelCatalog* catalog, const Candidate& c) {
  double cost = 1.0;
  // Without a catalog all candidates cost 1, and cheapest_pick ends up with the first one, the
  // best by score.
  if (!catalog) return cost;
  const runtime::ModelCatalogEntry* hit =
      find_catalog_model_for_provider(*catalog, c.model, c.provider);
  // The model under the candidate's own provider is preferred; only if that is missing does a
  // lookup by model alone decide.
  if (!hit) hit = runtime::find_catalog_model(*catalog, c.model);
  if (hit) return hit->input_cost_per_m + hit->output_cost_per_m;
  std::vector<double> costs;
  for (const auto& m : catalog->models) {
    if (m.provider == c.provider) costs.push_back(m.input_cost_per_m + m.output_cost_per_m);
  }
  if (!costs.empty()) {
    std::ranges::sort(costs);
    // For an even count this is the upper of the two middle values: 2, 4, 6 and 10 give 6, while
    // 2, 4 and 10 give 4.
    cost = costs[costs.size() / 2];
  }
  return cost;
}

// The first candidate of the lowest model cost.
std::size_t cheapest_pick(const std::vector<Candidate>& candidates,
                          const runtime::ModelCatalog* catalog) {
  std::size_t pick = 0;
  double best = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double cost = model_cost(catalog, candidates[i]);
    // Strictly less, so among equal prices the earlier candidate stays, which is the one with the
    // higher score.
    if (cost < best) {
      best = cost;
      pick = i;
    }
  }
  return pick;
}

}  // namespace

// Gathers the matching agents, may add a pool worker, ranks the list and lets the strategy pick a
// position in it. The chosen agent is set running if it was not, but its in-flight count is not
// raised here; that is left to begin_in_flight.
runtime::HandleResult<AgentId> AgentTable::delegate_task(
    const std::string& task, const std::vector<types::Capability>& required,
    const std::vector<std::string>& preferred, DelegationStrategy strategy,
    const DelegateOptions& options) {
  const auto live = [](const AgentEntry& e) { return e.state != types::AgentState::Terminated; };
  // Terminated agents must not count: one that lists a required tool would otherwise push out live
  // agents that merely cover it, though it cannot be chosen itself.
  const ListedToolFilter listed(registry_, required, live);
  const CandidateReads reads{strategy == DelegationStrategy::CostEfficient,
                             options.semantic_ranking && embeddings_ != nullptr};
  const std::vector<std::string> words = task_words(text::unicode_lower(task));
  std::vector<Candidate> candidates;
  registry_.read_each_entry([&](const AgentEntry& entry) {
    if (!live(entry) || !listed.keeps(entry)) return;
    if (!agent_has_capabilities(entry, required)) return;
    candidates.push_back(make_candidate(entry, words, preferred, reads));
  });
  // Checked before the pool is considered, so a pool grows only when matching agents exist but are
  // busy. Everything below relies on the list not being empty: the modulo, front() and size() - 1.
  if (candidates.empty()) {
    return std::unexpected(
        runtime::KernelHandleError::not_found("No agents found matching required capabilities"));
  }

  const InFlight in_flight = [&](const AgentId& id) { return in_flight_.get(id); };
  if (options.auto_spawn_pool) {
    add_pool_worker_when_busy(*this, candidates, options, in_flight, words, preferred, reads);
  }
  if (options.semantic_ranking && embeddings_) add_semantic_bonus(candidates, task, *embeddings_);
  // Sorted only after the pool worker and the semantic bonus are in. BestMatch takes position 0,
  // and the least busy and cheapest picks settle their ties by this order.
  std::ranges::stable_sort(
      candidates, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  std::size_t pick = 0;
  switch (strategy) {
    case DelegationStrategy::RoundRobin:
      // The counter is shared by all calls and strides over positions, not agents: a value of 7
      // with 3 candidates gives position 1, and who stands there depends on this task's ranking.
      pick = static_cast<std::size_t>(rr_counter_.fetch_add(1) % candidates.size());
      break;
    case DelegationStrategy::LeastBusy:
      pick = least_busy_pick(candidates, in_flight);
      break;
    case DelegationStrategy::CostEfficient:
      pick = read_model_catalog(
          [&](const runtime::ModelCatalog* catalog) { return cheapest_pick(candidates, catalog); });
      break;
    case DelegationStrategy::BestMatch:
      pick = 0;
      break;
    case DelegationStrategy::Random: {
      // The distribution includes both ends, hence the size less one.
      pick = std::uniform_int_distribution<std::size_t>(
          0, candidates.size() - 1)(base::thread_random());
      break;
    }
  }
  const AgentId chosen = candidates[pick].id;
  // The state is read afresh, as it may have changed since the candidates were gathered. If the
  // agent is gone by now, the start is skipped and its id is still returned.
  if (auto entry = registry_.agent_entry_snapshot(chosen);
      entry && entry->state != types::AgentState::Running) {
    logger().info("Auto-starting agent for orchestration delegation",
                  {{"agent", entry->name},
                   {"id", base::to_string(chosen)},
                   {"previous_state", std::string(document::printed_name(entry->state))}});
    // The registry refuses only an agent removed meanwhile, which then takes no delegation.
    (void)registry_.set_agent_state(chosen, types::AgentState::Running);
  }
  return chosen;
}

runtime::HandleResult<runtime::SpawnedAgent> AgentTable::spawn_pool_worker(
    const std::string& pool, std::optional<std::string> parent) {
  using runtime::KernelHandleError;
  auto it = std::ranges::find(config_.agent_pools, pool, &types::AgentPoolConfigEntry::name);
  if (it == config_.agent_pools.end()) {
    return std::unexpected(KernelHandleError::not_found("Unknown agent pool: " + pool));
  }
  // A relative manifest path is taken from the home directory, not from the process's working
  // directory.
  const auto path =
      it->manifest_path.is_absolute() ? it->manifest_path : config_.home_dir / it->manifest_path;
  {
    std::lock_guard lock(pool_mutex_);
    // Gives the pool an empty list on its first use, for the updates here and after the spawn to
    // work on.
    pool_workers_.get_or_insert_with(pool, [] { return std::vector<AgentId>{}; });
    std::size_t live = 0;
    pool_workers_.update(pool, [&](std::vector<AgentId>& ids) {
      // Workers no longer in the registry give their places back: with max_instances 3 and three
      // recorded ids, one of them removed, `live` is 2 and a spawn may go ahead. A worker still
      // registered holds its place whatever its state.
      std::erase_if(ids, [&](const AgentId& id) { return !registry_.agent_entry_snapshot(id); });
      live = ids.size();
    });
    if (live >= it->max_instances) {
      return std::unexpected(KernelHandleError::denied("Pool " + pool + " is at max_instances (" +
                                                       std::to_string(it->max_instances) + ")"));
    }
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(
        KernelHandleError::failed("read pool manifest " + path.string() + ": " +
                                  std::error_code(errno, std::generic_category()).message()));
  }
  std::stringstream text;
  text << file.rdbuf();
  auto spawned = spawn_agent_from_text(text.str(), std::move(parent));
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  // The spawn reports the id as text, while the pool's list holds parsed ids.
  auto id = base::parse_uuid_any_form(spawned->first);
  if (!id) return std::unexpected(KernelHandleError::failed("invalid agent id from spawn"));
  {
    std::lock_guard lock(pool_mutex_);
    // Recorded only after the spawn succeeded, so a failed one takes no place in the pool.
    pool_workers_.update(pool, [&](std::vector<AgentId>& ids) { ids.push_back(*id); });
  }
  return spawned;
}

std::vector<nlohmann::json> AgentTable::list_agent_pools() const {
  std::vector<nlohmann::json> out;
  for (const auto& pool : config_.agent_pools) {
    nlohmann::json ids = nlohmann::json::array();
    // A pool that has not spawned anything yet has no list and is reported with no ids.
    for (const auto& id : pool_workers_.get(pool.name).value_or(std::vector<AgentId>{})) {
      // Ids of removed agents are only left out of the answer; the recorded list is pruned at the
      // pool's next spawn.
      if (registry_.agent_entry_snapshot(id)) ids.push_back(base::to_string(id));
    }
    nlohmann::json item;
    item["name"] = pool.name;
    item["manifest_path"] = pool.manifest_path.string();
    item["max_instances"] = pool.max_instances;
    // Has to be read before `ids` is moved away on the next line. It counts the workers still
    // registered and does not look at their state.
    item["running"] = ids.size();
    item["agent_ids"] = std::move(ids);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace velmiros::kernel
