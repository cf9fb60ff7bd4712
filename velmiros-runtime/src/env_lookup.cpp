#include "velmiros/runtime/env_lookup.hpp"

#include <array>
#include <cstdint>
#include <functional>

#include "velmiros/base/env_map.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

// The answers this thread read, kept while the map's version stays: a turn asks for a few dozen
// switches, each by the same few names every turn. A name is kept in the first of a few places
// from its hash that holds it or is free; a name finding all of them taken by others is read
// from the map each time.
struct KeptAnswer {
  std::string name;
  std::optional<std::string> value;
  std::uint64_t version = 0;
  bool kept = false;
};
constexpr std::size_t kKeptAnswers = 64;
constexpr std::size_t kPlacesTried = 4;

// The place of `name`, or null when every place tried holds another name.
KeptAnswer* kept_answer_of(std::string_view name) {
  thread_local std::array<KeptAnswer, kKeptAnswers> answers;
  const std::size_t first = std::hash<std::string_view>{}(name);
  for (std::size_t i = 0; i < kPlacesTried; ++i) {
    KeptAnswer& place = answers[(first + i) % kKeptAnswers];
    if (!place.kept || place.name == name) return &place;
  }
  return nullptr;
}

}  // namespace

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const base::EnvMap& env = base::process_env();
    KeptAnswer* kept = kept_answer_of(name);
    if (kept != nullptr && kept->kept && kept->version == env.version()) return kept->value;
    auto read = env.get_versioned(name);
    if (read.value && !text::is_valid_utf8(*read.value)) read.value.reset();
    if (kept != nullptr) {
      kept->name.assign(name);
      kept->value = read.value;
      kept->version = read.version;
      kept->kept = true;
    }
    return std::move(read.value);
  };
  return lookup;
}

const EnvLookup& empty_env() {
  static const EnvLookup lookup = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  return lookup;
}

}  // namespace velmiros::runtime
