// The error of every failing operation on skills: a kind, shown as its fixed text, and the
// detail that follows it.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::skills {

enum class SkillErrorKind {
  NotFound,
  InvalidManifest,
  AlreadyInstalled,
  RuntimeNotAvailable,
  ExecutionFailed,
  Io,
  Network,
  RateLimited,
  TomlParse,
  YamlParse,
  SecurityBlocked,
};

struct SkillError {
  SkillErrorKind kind = SkillErrorKind::Io;
  std::string detail;

  static SkillError not_found(std::string d) { return {SkillErrorKind::NotFound, std::move(d)}; }
  static SkillError invalid_manifest(std::string d) {
    return {SkillErrorKind::InvalidManifest, std::move(d)};
  }
  static SkillError already_installed(std::string d) {
    return {SkillErrorKind::AlreadyInstalled, std::move(d)};
  }
  static SkillError runtime_not_available(std::string d) {
    return {SkillErrorKind::RuntimeNotAvailable, std::move(d)};
  }
  static SkillError execution_failed(std::string d) {
    return {SkillErrorKind::ExecutionFailed, std::move(d)};
  }
  static SkillError io(std::string d) { return {SkillErrorKind::Io, std::move(d)}; }
  static SkillError network(std::string d) { return {SkillErrorKind::Network, std::move(d)}; }
  static SkillError rate_limited(std::string d) {
    return {SkillErrorKind::RateLimited, std::move(d)};
  }
  static SkillError toml(std::string d) { return {SkillErrorKind::TomlParse, std::move(d)}; }
  static SkillError yaml(std::string d) { return {SkillErrorKind::YamlParse, std::move(d)}; }
  static SkillError security_blocked(std::string d) {
    return {SkillErrorKind::SecurityBlocked, std::move(d)};
  }

  // The fixed text of the kind followed by the detail.
  std::string text() const;
};

std::string_view skill_error_prefix(SkillErrorKind kind);

}  // namespace velmiros::skills
