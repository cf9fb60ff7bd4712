// The guarded environment map and the process-wide instance.
#include "velmiros/base/env_map.hpp"

#include <mutex>

// Copies environment variables into a map guarded by a shared mutex: lookups and snapshots hold it
// shared, changes hold it exclusively. The process-wide instance is filled from environ on first
// use; after that, changes to the map do not reach environ, and changes to environ do not reach
// the map.
extern char** environ;

namespace velmiros::base {

EnvMap EnvMap::from_environ(char** environment) {
  Values values;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // Entries with no '=' or with an empty name are skipped. The split is at the first '=', so
    // "A=b=c" gives A the value "b=c".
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

bool EnvMap::has_value(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(name);
  return it != values_.end() && !it->second.empty();
}

void EnvMap::set(std::string name, std::string value) {
  std::unique_lock lock(mutex_);
  values_.insert_or_assign(std::move(name), std::move(value));
}

bool EnvMap::set_if_absent(std::string name, std::string value) {
  std::unique_lock lock(mutex_);
  return values_.try_emplace(std::move(name), std::move(value)).second;
}

void EnvMap::remove(std::string_view name) {
  std::unique_lock lock(mutex_);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
}

EnvMap::Values EnvMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return values_;
}

EnvMap& process_env() {
  // Never deleted, so references stay usable even while static destructors run at exit.
  static EnvMap* instance = new EnvMap(EnvMap::from_environ(environ));
  return *instance;
}

}  // namespace velmiros::base
