// The guarded environment map and the process-wide instance.
#include "velmiros/base/env/env_map.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// Holds environment variables in a map behind a reader-writer lock, with a version that rises when
// the map is changed. process_env() copies the C environment into one shared instance on its first
// call. The two sealing functions force that copy and then wipe values in the original strings, so
// the map still has what getenv no longer gives. They walk environ without a lock, so no other
// thread may be using the C environment meanwhile.
extern char** environ;

namespace velmiros::base {

EnvMap EnvMap::from_environ(char** environment) {
  Values values;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first "=" divides: "A=b=c" gives the name "A" and the value "b=c". Entries without
    // a name are skipped.
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // The first entry of a name wins, as getenv sees it.
    values.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return EnvMap(std::move(values));
}

std::optional<std::string> EnvMap::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

EnvMap::VersionedValue EnvMap::get_versioned(std::string_view name) const {
  std::shared_lock lock(mutex_);
  // Relaxed is enough: the version is raised under the exclusive lock, so the shared lock already
  // makes value and version belong together.
  VersionedValue read{.version = version_.load(std::memory_order_relaxed)};
  if (auto it = values_.find(name); it != values_.end()) read.value = it->second;
  return read;
}

bool EnvMap::has_value(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(name);
  return it != values_.end() && !it->second.empty();
}

void EnvMap::set(std::string name, std::string value) {
  std::unique_lock lock(mutex_);
  values_.insert_or_assign(std::move(name), std::move(value));
  // Raised even when the new value equals the old one.
  version_.fetch_add(1, std::memory_order_release);
}

bool EnvMap::set_if_absent(std::string name, std::string value) {
  std::unique_lock lock(mutex_);
  const bool added = values_.try_emplace(std::move(name), std::move(value)).second;
  if (added) version_.fetch_add(1, std::memory_order_release);
  return added;
}

void EnvMap::remove(std::string_view name) {
  std::unique_lock lock(mutex_);
  if (auto it = values_.find(name); it != values_.end()) {
    values_.erase(it);
    version_.fetch_add(1, std::memory_order_release);
  }
}

EnvMap::Values EnvMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return values_;
}

EnvMap& process_env() {
  // Never destroyed, so code that runs during exit can still use it.
  static EnvMap* instance = new EnvMap(EnvMap::from_environ(environ));
  return *instance;
}

bool names_a_credential(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A match anywhere in the name counts, so KEYBOARD_LAYOUT is taken for a credential too.
  for (std::string_view part : {"KEY", "TOKEN", "SECRET", "PASSW", "CREDENTIAL"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

void seal_environment_names(const std::vector<std::string>& names) {
  if (names.empty()) return;
  process_env();  // the copy is taken before anything is overwritten
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // Names must match exactly, case included. The entry itself stays in environ, with an empty
    // value.
    if (std::ranges::find(names, std::string_view(*entry, equals)) == names.end()) continue;
    ::explicit_bzero(equals + 1, std::strlen(equals + 1));
  }
}

void seal_process_environment() {
  process_env();  // the copy is taken before anything is removed
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* equals = std::strchr(*entry, '=');
    if (equals == nullptr || equals == *entry) continue;
    std::string name(*entry, equals);
    if (!names_a_credential(name)) continue;
    // The strings of the start-up environment lie in the block /proc/<pid>/environ reads;
    // removing the pointer alone would leave the value there.
    ::explicit_bzero(equals + 1, std::strlen(equals + 1));
    names.push_back(std::move(name));
  }
  // Done after the walk, because unsetenv shifts the entries of environ and the loop above would
  // skip some.
  for (const auto& name : names) ::unsetenv(name.c_str());
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace velmiros::base
