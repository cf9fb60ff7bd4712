// Reading of the exec policy, its mode names and its shorthand.
#include "velmiros/types/config/exec_policy.hpp"

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

struct ModeName {
  std::string_view name;
  ExecSecurityMode mode;
};

// In the order in which an error lists them.
constexpr std::array<ModeName, 9> kModeNames{{{"deny", ExecSecurityMode::Deny},
                                              {"disabled", ExecSecurityMode::Deny},
                                              {"none", ExecSecurityMode::Deny},
                                              {"allowlist", ExecSecurityMode::Allowlist},
                                              {"restricted", ExecSecurityMode::Allowlist},
                                              {"all", ExecSecurityMode::Full},
                                              {"allow", ExecSecurityMode::Full},
                                              {"full", ExecSecurityMode::Full},
                                              {"unrestricted", ExecSecurityMode::Full}}};

// The shorthand lists the same names in an order of its own.
const std::vector<std::string_view> kShorthandNames{
    "deny", "none", "disabled", "allowlist", "restricted", "full", "allow", "all", "unrestricted"};

std::optional<ExecSecurityMode> mode_named(std::string_view text) {
  for (const auto& entry : kModeNames) {
    if (entry.name == text) return entry.mode;
  }
  return std::nullopt;
}

std::expected<ExecPolicy, ReadError> read_shorthand(const Value& v) {
  // Full lower-casing, as the refusal quotes the lowered text: a dotted capital I becomes two
  // characters, a capital sigma at the end of a word its final form.
  std::string lowered = text::unicode_lower(v.as_string());
  if (auto mode = mode_named(lowered)) {
    ExecPolicy policy = default_exec_policy();
    policy.mode = *mode;
    return policy;
  }
  ReadError error = read_errors::unknown_variant(lowered, kShorthandNames);
  error.position = v.begin;
  error.end_position = v.end;
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<ExecSecurityMode, ReadError> read_exec_security_mode(std::string_view text) {
  if (auto mode = mode_named(text)) return *mode;
  std::vector<std::string_view> names;
  for (const auto& entry : kModeNames) names.push_back(entry.name);
  return std::unexpected(read_errors::unknown_variant(text, names));
}

std::expected<ExecSecurityMode, ReadError> ValueCodec<ExecSecurityMode>::read(
    const Value& v, const ReadOptions& o) {
  auto name = detail::read_variant_name(v, o.enum_form, EnumTraits<ExecSecurityMode>::name);
  if (!name) return std::unexpected(name.error());
  auto mode = read_exec_security_mode(*name);
  if (!mode) {
    mode.error().position = v.begin;
    mode.error().end_position = v.end;
  }
  return mode;
}

const SharedStrings& default_safe_bin_list() {
  static const SharedStrings list(
      std::vector<std::string>(kDefaultSafeBins.begin(), kDefaultSafeBins.end()));
  return list;
}

ExecPolicy default_safe_bins() {
  return ExecPolicy{};
}

ExecPolicy default_exec_policy() {
  return ExecPolicy{};
}

namespace {

// A policy read back from a written form (agent.toml, the stored manifest) spells the default
// list out; it takes the shared one again instead of a copy of its own.
std::expected<ExecPolicy, ReadError> read_policy_table(const Value& v, const ReadOptions& o) {
  auto policy = read_record<ExecPolicy>(v, o);
  if (policy && !policy->safe_bins.shares_list_with(default_safe_bin_list()) &&
      policy->safe_bins == default_safe_bin_list()) {
    policy->safe_bins = default_safe_bin_list();
  }
  return policy;
}

}  // namespace

std::expected<ExecPolicy, ReadError> ValueCodec<ExecPolicy>::read(const Value& v,
                                                                  const ReadOptions& o) {
  // config.toml has no shorthand: there the section is a table or a positional array, and
  // anything else is refused as the plain record.
  if (!o.shorthand_forms) {
    if (v.is_table() || v.is_array()) return read_policy_table(v, o);
    return std::unexpected(read_errors::invalid_type(v, "struct ExecPolicy"));
  }
  if (v.is_string()) return read_shorthand(v);
  if (v.is_table()) return read_policy_table(v, o);
  Value found = v;
  if (v.kind() == Value::Kind::DateTime) found = Value(v.as_datetime().text);
  found.begin = v.begin;
  found.end = v.end;
  return std::unexpected(read_errors::invalid_type(found, kExecPolicyShorthandExpectation));
}

std::expected<ExecPolicy, ReadError> read_exec_policy_manifest(const Value& value) {
  return read_value<ExecPolicy>(value, kManifestReading);
}

std::expected<ExecPolicy, ReadError> read_exec_policy(const Value& value) {
  return read_value<ExecPolicy>(value, kConfigReading);
}

}  // namespace velmiros::types
