// The guarded environment map. The process environment is read once, at start; values loaded
// later (secrets files, vault entries, addresses of services started later) are kept here
// instead of being written with setenv, which races with getenv on other threads. Child
// processes get an environment built from this map explicitly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::base {

class EnvMap {
 public:
  using Values = std::map<std::string, std::string, std::less<>>;

  EnvMap() = default;
  explicit EnvMap(Values values) : values_(std::move(values)) {}

  // A map holding the entries of an `environ`-style array ("NAME=value" strings, null-ended).
  static EnvMap from_environ(char** environment);

  std::optional<std::string> get(std::string_view name) const;
  // A value with the map's version it was read at. The version changes with every change of
  // the map, so a reader may keep an answer for as long as version() still returns its version.
  struct VersionedValue {
    std::optional<std::string> value;
    std::uint64_t version = 0;
  };
  VersionedValue get_versioned(std::string_view name) const;
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // True when the name is present with a non-empty value.
  bool has_value(std::string_view name) const;
  void set(std::string name, std::string value);
  // Sets the value only when the name is absent, as files loaded at start do so that they
  // never override what the environment gave. True when it was set.
  bool set_if_absent(std::string name, std::string value);
  void remove(std::string_view name);
  Values snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  Values values_;
  // Raised under the lock by every writer, after its change.
  std::atomic<std::uint64_t> version_ = 0;
};

// The process-wide map: a snapshot of the environment taken at its first use (call it once
// early in main, before threads start), plus everything set through it since.
EnvMap& process_env();

// True for a variable name that reads as a credential: it holds KEY, TOKEN, SECRET, PASSW or
// CREDENTIAL (ASCII letter case ignored), as OPENAI_API_KEY or VAULT_TOKEN do.
bool names_a_credential(std::string_view name);

// Leaves no credential where a child or another process of the user can read it: every
// variable that names_a_credential is overwritten where the kernel shows it
// (/proc/<pid>/environ) and removed from the environment, process_env() keeping its copy; and
// the process's /proc entries and memory are closed to other processes of the same user
// (they stop being dumpable). Call once in main, after process_env() and before threads start.
void seal_process_environment();

// Overwrites, where the kernel shows it, the value of each named variable of the environment
// (for credentials that a configuration names, whatever their names), process_env() keeping
// its copy. The variables stay, empty, so that this may run while other threads read the
// environment.
void seal_environment_names(const std::vector<std::string>& names);

}  // namespace velmiros::base
