// Resolving a turn's graph-memory controls from the defaults, the manifest, the environment and
// the agent's controls file.
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"

#include "prompt/watched_stamps.hpp"

#include <bit>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& context_log() {
  static const base::Logger logger("velmiros_runtime::graph_memory_context");
  return logger;
}

// White space goes first, then ASCII letters are lowered, so " ON " compares as "on". Letters
// outside ASCII stay as they are.
std::string trimmed_lower(std::string_view text) {
  return text::to_ascii_lower(text::trim_white_space(text));
}

// Reads the file layer; nullopt when there is no file, it is too large or it does not read
// as a JSON object. `damaged` is set for a file that exists but holds no JSON object.
std::optional<nlohmann::json> read_controls_file(const std::filesystem::path& path, bool& damaged) {
  std::error_code ec;
  // With the error code passed in, a look that fails also answers false, so it is treated as no
  // file and not as a damaged one.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto bytes = read_file_capped(path, kControlsFileReadCap);
  if (!bytes) {
    // Only a refusal for size is logged. Any other read failure returns nullopt silently with
    // `damaged` unset, so the caller keeps what the earlier layers gave.
    if (const auto* large = std::get_if<FileTooLarge>(&bytes.error())) {
      context_log().warn("graph-memory controls.json exceeds read cap; ignoring overrides",
                         {{"path", large->path}, {"size", large->size}, {"max", large->cap}});
    }
    return std::nullopt;
  }
  // Bytes that are not UTF-8 never reach the parser: they become a discarded value and take the
  // same way out as text that is not JSON.
  auto parsed = text::is_valid_utf8(*bytes) ? base::parse_json_or_discarded(*bytes)
                                            : nlohmann::json(nlohmann::json::value_t::discarded);
  // Valid JSON of another kind, such as `[]` or `true`, is refused as well, since the caller looks
  // its switches up by key.
  if (parsed.is_discarded() || !parsed.is_object()) {
    damaged = true;
    context_log().warn(
        "graph-memory controls.json is not a JSON object; graph memory is off for this turn",
        {{"path", path.string()}});
    return std::nullopt;
  }
  return parsed;
}

// The controls file of each agent under each home, its path made once as text: every turn asks
// whether the file is there (it rarely is), and joining the path's five parts again each time
// cost more than the look.
class KeptControlsPaths {
 public:
  // Whether something is at the agent's controls path (stat following links, as
  // std::filesystem::exists answers).
  bool present(const std::filesystem::path& home, std::string_view agent_id) {
    {
      // The shared lock is held across the look at the file because `it` points into the map. The
      // home is compared too: the map is keyed by agent id alone, so the same id under another
      // home is a miss and its entry is replaced below.
      std::shared_lock lock(mutex_);
      if (auto it = by_agent_.find(agent_id);
          it != by_agent_.end() && it->second.home == home.native()) {
        return exists(it->second.path);
      }
    }
    // The path is made and looked at without the lock, so two threads may both do this for one
    // agent. That only costs double work: the later insert_or_assign replaces the earlier entry.
    Kept made{home.native(), graph_memory_controls_path(home, agent_id).native()};
    const bool there = exists(made.path);
    std::unique_lock lock(mutex_);
    // A full map is emptied whole instead of dropping one entry. An entry holds nothing but the
    // joined text, so a lost one is made again at the agent's next call.
    if (by_agent_.size() >= kCapacity) by_agent_.clear();
    by_agent_.insert_or_assign(std::string(agent_id), std::move(made));
    return there;
  }
  // An id that is not kept is no error. Only the remembered path goes; the file itself is not
  // touched.
  void forget(std::string_view agent_id) {
    std::unique_lock lock(mutex_);
    if (auto it = by_agent_.find(agent_id); it != by_agent_.end()) by_agent_.erase(it);
  }
  std::size_t count() {
    std::shared_lock lock(mutex_);
    return by_agent_.size();
  }

 private:
  static constexpr std::size_t kCapacity = 4096;
  // The home is kept beside the path so that present() can tell whether the path was made for the
  // home now asked about.
  struct Kept {
    std::string home;
    std::string path;
  };
  // The file is rarely there and its folder rarely changes: the look is answered from what
  // inotify reported since the last one where it can be.
  static bool exists(const std::string& path) {
    // The reported changes are taken in before the stamp is asked for, so that a controls file
    // added or removed since the last look is noticed in this one.
    catch_up_watched_stamps();
    return watched_file_stamp(path).has_value();
  }
  std::shared_mutex mutex_;
  // Guarded by mutex_. The transparent std::less<> lets find() take a string_view, so a hit makes
  // no string for the key.
  std::map<std::string, Kept, std::less<>> by_agent_;
};

KeptControlsPaths& kept_controls_paths() {
  static KeptControlsPaths paths;
  return paths;
}

}  // namespace

// Called when an agent's writer is released, so that ids no longer in use do not stay in the map
// until it fills. A later turn of the same id simply makes the path again.
void forget_kept_graph_memory_controls_path(std::string_view agent_id) {
  kept_controls_paths().forget(agent_id);
}

std::size_t kept_graph_memory_controls_paths_count() {
  return kept_controls_paths().count();
}

GraphMemoryControls default_graph_memory_controls() {
  return GraphMemoryControls{};
}

// A word in neither list, the empty one included, gives the fallback and is not read as off: " Yes
// " is true, "Off" is false, and "2" keeps whatever the caller passed.
bool parse_memory_switch(std::string_view value, bool fallback) {
  const auto word = trimmed_lower(value);
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return fallback;
}

// A flag may be a JSON boolean or a string holding a switch word. Other kinds give the fallback,
// so the string "1" turns a flag on while the number 1 changes nothing.
bool manifest_metadata_flag(const types::ManifestMetadata& metadata, std::string_view key,
                            bool fallback) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return fallback;
  if (it->second.is_boolean()) return it->second.get<bool>();
  if (it->second.is_string()) {
    return parse_memory_switch(it->second.get_ref<const std::string&>(), fallback);
  }
  return fallback;
}

std::filesystem::path graph_memory_side_dir(const std::filesystem::path& home,
                                            std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / ".graph-memory";
}

std::filesystem::path graph_memory_controls_path(const std::filesystem::path& home,
                                                 std::string_view agent_id) {
  return graph_memory_side_dir(home, agent_id) / "controls.json";
}

// Counts the refusals of read_file_capped for size, both the one before opening and the one after
// reading. Files that cannot be looked at, opened or read are not counted there.
std::atomic<std::uint64_t>& json_read_refusals_total() {
  static std::atomic<std::uint64_t> refusals{0};
  return refusals;
}

// Returns the whole file when it holds at most `cap` bytes, a file of exactly `cap` included. The
// error type separates a file that is too large from every other failure, which carries only a
// message.
std::expected<std::string, std::variant<FileTooLarge, std::string>> read_file_capped(
    const std::filesystem::path& path, std::uint64_t cap) {
  using Failure = std::variant<FileTooLarge, std::string>;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(Failure(ec.message()));
  // Refused by its size before it is opened, so a huge file costs neither a buffer nor a read.
  if (size > cap) {
    json_read_refusals_total().fetch_add(1);
    return std::unexpected(Failure(FileTooLarge{size, cap, path.string()}));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Failure(std::string("cannot open ") + path.string()));
  // One byte more than the cap is asked for, because the file may grow after its size was taken.
  // With a cap of 100 the buffer is 101 bytes: 100 read is accepted, 101 read proves the file is
  // over the cap.
  std::string bytes(static_cast<std::size_t>(cap) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the stream's eof and fail bits, which is the normal case
  // here, so only bad() counts as a failed read.
  if (in.bad()) return std::unexpected(Failure(std::string("cannot read ") + path.string()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The size reported from here is the number of bytes read, at most cap + 1, and not the file's
  // full length.
  if (bytes.size() > cap) {
    json_read_refusals_total().fetch_add(1);
    return std::unexpected(Failure(FileTooLarge{bytes.size(), cap, path.string()}));
  }
  return bytes;
}

// The layers are applied from weakest to strongest, each over the result of the one before:
// defaults, manifest, environment, controls file. With "memory_enabled" off in the manifest,
// VESK_MEMORY_ENABLED set to "1" and false in the file, memory ends up off. The line, character,
// window and confidence limits are set by no layer here and keep their defaults.
GraphMemoryControls resolve_graph_memory_controls(const types::AgentManifest& manifest,
                                                  const std::string& agent_id,
                                                  const std::filesystem::path& home,
                                                  const EnvLookup& env) {
  const auto& meta = manifest.metadata;
  auto c = default_graph_memory_controls();
  // The literal passed as fallback is what counts when the manifest lacks the key; it overwrites
  // the value the default controls came with.
  c.enabled = manifest_metadata_flag(meta, "memory_enabled", true);
  c.temporary_mode = manifest_metadata_flag(meta, "memory_temporary_mode", false);
  c.include_provenance = manifest_metadata_flag(meta, "memory_include_provenance", true);
  c.include_episodic_hints = manifest_metadata_flag(meta, "memory_include_episodic_hints", true);
  c.include_semantic_facts = manifest_metadata_flag(meta, "memory_include_semantic_facts", true);
  c.include_conflicts = manifest_metadata_flag(meta, "memory_include_conflicts", true);
  c.include_procedural_hints =
      manifest_metadata_flag(meta, "memory_include_procedural_hints", true);
  c.include_suggested_pattern_candidates =
      manifest_metadata_flag(meta, "memory_include_suggested_pattern_candidates", true);
  c.include_failure_recall = manifest_metadata_flag(meta, "memory_include_failure_recall", true);

  // The field's present value is the fallback, so an unset variable and one with an unknown word
  // both leave the manifest's answer in place.
  const auto from_env = [&env](std::string_view name, bool& field) {
    if (auto value = env(name)) field = parse_memory_switch(*value, field);
  };
  // include_provenance has no variable here and no key in the controls file: the manifest alone
  // decides it.
  from_env("VESK_MEMORY_ENABLED", c.enabled);
  from_env("VESK_MEMORY_TEMPORARY_MODE", c.temporary_mode);
  from_env("VESK_MEMORY_INCLUDE_PROCEDURAL_HINTS", c.include_procedural_hints);
  from_env("VESK_MEMORY_INCLUDE_SUGGESTED_PATTERN_CANDIDATES",
           c.include_suggested_pattern_candidates);
  from_env("VESK_MEMORY_INCLUDE_EPISODIC_HINTS", c.include_episodic_hints);
  from_env("VESK_MEMORY_INCLUDE_SEMANTIC_FACTS", c.include_semantic_facts);
  from_env("VESK_MEMORY_INCLUDE_CONFLICTS", c.include_conflicts);
  from_env("VESK_MEMORY_INCLUDE_FAILURE_RECALL", c.include_failure_recall);

  // A manifest value that is not a string counts as missing and gives "default". A variable that
  // is set replaces the manifest's text even when it is blank, which leaves an empty name. The
  // names are not checked against any list here.
  const auto group = [&](std::string_view key, std::string_view variable) {
    std::string value = "default";
    if (auto it = meta.find(std::string(key)); it != meta.end() && it->second.is_string()) {
      value = it->second.get<std::string>();
    }
    value = trimmed_lower(value);
    if (auto from = env(variable)) value = trimmed_lower(*from);
    return value;
  };
  c.ab_variant = group("memory_ab_variant", "VESK_MEMORY_AB_VARIANT");
  c.rollout_mode = group("memory_rollout", "VESK_MEMORY_ROLLOUT");
  // These two flags come from the manifest only; neither the environment nor the controls file can
  // change them.
  c.internal_agent = manifest_metadata_flag(meta, "memory_internal_agent", false);
  c.opt_in_agent = manifest_metadata_flag(meta, "memory_opt_in", false);

  // The cheap look spares most turns the read. Should the file vanish between the look and the
  // read, read_controls_file returns nullopt with `damaged` unset and nothing changes.
  if (kept_controls_paths().present(home, agent_id)) {
    bool damaged = false;
    if (auto file = read_controls_file(graph_memory_controls_path(home, agent_id), damaged)) {
      // The pairs hold pointers into `c`, so writing through a copied pair still changes the
      // controls. The file's keys are not the manifest's: "temporary_mode" here is
      // "memory_temporary_mode" there.
      for (auto [key, field] :
           {std::pair<const char*, bool*>{"memory_enabled", &c.enabled},
            {"temporary_mode", &c.temporary_mode},
            {"include_episodic_hints", &c.include_episodic_hints},
            {"include_semantic_facts", &c.include_semantic_facts},
            {"include_conflicts", &c.include_conflicts},
            {"include_procedural_hints", &c.include_procedural_hints},
            {"include_suggested_pattern_candidates", &c.include_suggested_pattern_candidates},
            {"include_failure_recall", &c.include_failure_recall}}) {
        // Stricter than the manifest: only a JSON boolean counts, and a string such as "off"
        // leaves the field alone.
        if (auto it = file->find(key); it != file->end() && it->is_boolean()) {
          *field = it->get<bool>();
        }
      }
    } else if (damaged) {
      // Reached only for content that is not a JSON object. A file over the read cap leaves the
      // earlier layers standing.
      c.enabled = false;
    }
  }
  return c;
}

namespace {

// T is deduced from the member pointer, so switches, numbers and texts can stand in one tuple and
// each is still handled by its own type at compile time.
template <typename T>
struct Field {
  const char* name;
  T GraphMemoryControls::*member;
};

// Every field the controls are serialized with, by its key: the JSON form and the comparison of
// two controls by that form are both made from this one list.
constexpr auto kSerializedFields = std::make_tuple(
    Field{"enabled", &GraphMemoryControls::enabled},
    Field{"temporary_mode", &GraphMemoryControls::temporary_mode},
    Field{"include_provenance", &GraphMemoryControls::include_provenance},
    Field{"include_episodic_hints", &GraphMemoryControls::include_episodic_hints},
    Field{"include_semantic_facts", &GraphMemoryControls::include_semantic_facts},
    Field{"include_conflicts", &GraphMemoryControls::include_conflicts},
    Field{"include_procedural_hints", &GraphMemoryControls::include_procedural_hints},
    Field{"include_suggested_pattern_candidates",
          &GraphMemoryControls::include_suggested_pattern_candidates},
    Field{"include_failure_recall", &GraphMemoryControls::include_failure_recall},
    Field{"max_episodic_lines", &GraphMemoryControls::max_episodic_lines},
    Field{"max_semantic_lines", &GraphMemoryControls::max_semantic_lines},
    Field{"max_conflict_lines", &GraphMemoryControls::max_conflict_lines},
    Field{"max_procedural_lines", &GraphMemoryControls::max_procedural_lines},
    Field{"max_pattern_candidate_lines", &GraphMemoryControls::max_pattern_candidate_lines},
    Field{"max_episodic_chars", &GraphMemoryControls::max_episodic_chars},
    Field{"max_semantic_chars", &GraphMemoryControls::max_semantic_chars},
    Field{"max_conflict_chars", &GraphMemoryControls::max_conflict_chars},
    Field{"max_procedural_chars", &GraphMemoryControls::max_procedural_chars},
    Field{"max_pattern_candidate_chars", &GraphMemoryControls::max_pattern_candidate_chars},
    Field{"max_failure_recall_lines", &GraphMemoryControls::max_failure_recall_lines},
    Field{"max_failure_recall_chars", &GraphMemoryControls::max_failure_recall_chars},
    Field{"recall_window_secs", &GraphMemoryControls::recall_window_secs},
    Field{"semantic_confidence_floor", &GraphMemoryControls::semantic_confidence_floor},
    Field{"contradiction_confidence_floor", &GraphMemoryControls::contradiction_confidence_floor},
    Field{"semantic_ttl_secs", &GraphMemoryControls::semantic_ttl_secs},
    Field{"ab_variant", &GraphMemoryControls::ab_variant},
    Field{"rollout_mode", &GraphMemoryControls::rollout_mode},
    Field{"internal_agent", &GraphMemoryControls::internal_agent},
    Field{"opt_in_agent", &GraphMemoryControls::opt_in_agent});

// A float is written as the double it converts to.
template <typename T>
nlohmann::json json_of(const T& value) {
  // Widening shows the float's exact value: 0.1f appears as about 0.10000000149.
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<double>(value);
  } else {
    return value;
  }
}

template <typename T>
bool same_field(const T& a, const T& b) {
  // Bits are compared instead of values: a NaN equals its own copy, so unchanged controls compare
  // as the same, while 0.0f and -0.0f differ, as they do when written out.
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  } else {
    return a == b;
  }
}

}  // namespace

nlohmann::json serialize_graph_memory_controls(const GraphMemoryControls& c) {
  nlohmann::json out = nlohmann::json::object();
  // The fold assigns one key per entry of kSerializedFields. The JSON object sorts its keys, so
  // the order of the list does not show in the output.
  std::apply([&](const auto&... field) { ((out[field.name] = json_of(c.*(field.member))), ...); },
             kSerializedFields);
  return out;
}

// Gives the comparison without building any JSON, and stops at the first field that differs. A
// field missing from kSerializedFields is ignored here and left out of the JSON alike.
bool same_serialized_controls(const GraphMemoryControls& a, const GraphMemoryControls& b) {
  return std::apply(
      [&](const auto&... field) {
        return (same_field(a.*(field.member), b.*(field.member)) && ...);
      },
      kSerializedFields);
}

// Here an unknown word means on, unlike in parse_memory_switch: "2" or "maybe" turns the switch
// on, while an unset or blank variable leaves it off.
bool env_switch_on_unless_off_word(const std::optional<std::string>& value) {
  if (!value) return false;
  const auto word = trimmed_lower(*value);
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

// Read straight from the environment and not part of GraphMemoryControls, so the manifest and the
// controls file have no say in it.
bool suggested_next_enabled(const EnvLookup& env) {
  return env_switch_on_unless_off_word(env("VESK_MEMORY_INCLUDE_SUGGESTED_NEXT"));
}

bool trajectory_recap_enabled(const EnvLookup& env) {
  return env_switch_on_unless_off_word(env("VESK_MEMORY_INCLUDE_TRAJECTORY_RECAP"));
}

}  // namespace velmiros::runtime
