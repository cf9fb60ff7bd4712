// The guarded environment map. The process environment is read once, at start; values loaded
// later (secrets files, vault entries, addresses of services started later) are kept here
// instead of being written with setenv, which races with getenv on other threads. Child
// processes get an environment built from this map explicitly.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmiros::base {

class EnvMap {
 public:
  using Values = std::map<std::string, std::string, std::less<>>;

  EnvMap() = default;
  explicit EnvMap(Values values) : values_(std::move(values)) {}

  // A map holding the entries of an `environ`-style array ("NAME=value" strings, null-ended).
  static EnvMap from_environ(char** environment);

  std::optional<std::string> get(std::string_view name) const;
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
};

// The process-wide map: a snapshot of the environment taken at its first use (call it once
// early in main, before threads start), plus everything set through it since.
EnvMap& process_env();

}  // namespace velmiros::base
