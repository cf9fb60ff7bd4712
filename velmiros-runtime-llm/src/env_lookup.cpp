// The environment lookup that driver creation, media selection and the catalog take.
#include "velmiros/runtime/env_lookup.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "velmiros/base/env/env_map.hpp"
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
// Room enough that a turn's forty-odd names all find a place: one left out is read from the map
// on every ask.
constexpr std::size_t kKeptAnswers = 128;
constexpr std::size_t kPlacesTried = 8;

// The hash that picks a name's first place. The names are a few dozen bytes of capitals and
// underscores, so they are mixed eight bytes at a time (the last eight read once more where
// the length is no multiple of eight) rather than byte by byte.
std::uint64_t place_hash(std::string_view name) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
  const auto mixed = [](std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * kOdd;
    return hash ^ (hash >> 32);
  };
  std::uint64_t hash = name.size() * kOdd;
  const char* bytes = name.data();
  const std::size_t size = name.size();
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    hash = mixed(hash, word);
  }
  if (at < size) {
    std::uint64_t word = 0;
    if (size >= 8) {
      std::memcpy(&word, bytes + size - 8, 8);
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
      }
    }
    hash = mixed(hash, word);
  }
  hash = (hash ^ (hash >> 29)) * kOdd;
  return hash >> 40;  // the best mixed bits
}

// The place of `name`, or null when every place tried holds another name. The places are made
// by a thread's first lookup: as a thread-local array they took 11 KiB of every thread's
// static room, which each thread's start clears, the daemon's many that never look a name up
// included.
KeptAnswer* kept_answer_of(std::string_view name) {
  thread_local std::unique_ptr<std::array<KeptAnswer, kKeptAnswers>> answers;
  if (!answers) answers = std::make_unique<std::array<KeptAnswer, kKeptAnswers>>();
  const std::uint64_t first = place_hash(name);
  for (std::size_t i = 0; i < kPlacesTried; ++i) {
    KeptAnswer& place = (*answers)[(first + i) % kKeptAnswers];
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
