// The health check's readers and JSON forms, shared by workspace actions and script_run.
#include "velmiros/runtime/tools/health_check.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tool_input.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::runtime::tools {

using nlohmann::json;

namespace {

using Read = std::expected<WorkspaceActionHealthCheck, ToolError>;

// Converts health checks between JSON and their typed form, and probe results to JSON. There are
// two readers: the strict one reports the first thing wrong, while the lenient one drops what it
// cannot use and gives no reason. The strict reader takes an object or an array and passes both to
// one field reader, with an order that decides which error comes first. The writers put null for
// absent values, which the strict reader takes back as absent for the timeout and the status.
std::unexpected<ToolError> refused(std::string message) {
  return std::unexpected(ToolError::invalid_input(std::move(message)));
}

std::string found(const json& value) {
  return document::describe_found(document::from_json(value));
}

// An unsigned integer member of at most `max`, named by its type in the errors ("u64", "u16");
// null or absent gives none.
std::expected<std::optional<std::uint64_t>, ToolError> unsigned_field(const json* value,
                                                                      std::uint64_t max,
                                                                      std::string_view type) {
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  // True for signed and unsigned integers alike, so 5.0 is refused as a wrong type even though its
  // value is whole.
  if (!value->is_number_integer()) {
    return refused("invalid type: " + found(*value) + ", expected " + std::string(type));
  }
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= max) {
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  }
  // nlohmann parses 5 as unsigned, but a value built from a C++ int is stored as signed. This
  // branch accepts the latter when it is not negative.
  if (!value->is_number_unsigned() && value->get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value->get<std::int64_t>()) <= max) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
  }
  // Reached by integers outside the range, such as -1, or 70000 where the type is `u16`.
  return refused("invalid value: integer `" + compact_json(*value) + "`, expected " +
                 std::string(type));
}

// The three members, each converted in the order the form gives them: a value tree's object
// keeps its keys sorted (`expect_status`, `timeout_seconds`, `url`), the array its declared
// order.
enum class MemberOrder { Sorted, Declared };

// A null pointer means that the member is absent. The order has no effect on a valid check; it
// only settles which of several errors is reported.
Read read_fields(const json* url, const json* timeout, const json* status, MemberOrder order) {
  WorkspaceActionHealthCheck check;
  const auto read_url = [&]() -> std::expected<void, ToolError> {
    // An absent url is left for the end, so that a wrong timeout or status is reported before it.
    // A url of JSON null is present and fails as a wrong type.
    if (!url) return {};
    if (!url->is_string()) return refused("invalid type: " + found(*url) + ", expected a string");
    check.url = url->get<std::string>();
    return {};
  };
  const auto read_timeout = [&]() -> std::expected<void, ToolError> {
    auto seconds = unsigned_field(timeout, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!seconds) return std::unexpected(seconds.error());
    check.timeout_seconds = *seconds;
    return {};
  };
  const auto read_status = [&]() -> std::expected<void, ToolError> {
    auto code = unsigned_field(status, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!code) return std::unexpected(code.error());
    // The cast loses nothing, because unsigned_field has already refused values above 65535.
    if (*code) check.expect_status = static_cast<std::uint16_t>(**code);
    return {};
  };
  std::expected<void, ToolError> step;
  if (order == MemberOrder::Declared) {
    if (!(step = read_url())) return std::unexpected(step.error());
    if (!(step = read_timeout())) return std::unexpected(step.error());
    if (!(step = read_status())) return std::unexpected(step.error());
  } else {
    // For an object whose `expect_status` and `url` are both wrong, the error names the status, as
    // its key sorts first.
    if (!(step = read_status())) return std::unexpected(step.error());
    if (!(step = read_timeout())) return std::unexpected(step.error());
    if (!(step = read_url())) return std::unexpected(step.error());
  }
  if (!url) return refused("missing field `url`");
  return check;
}

}  // namespace

std::expected<WorkspaceActionHealthCheck, ToolError> deserialize_health_check(const json& value) {
  if (value.is_object()) {
    const auto member = [&](const char* name) -> const json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    return read_fields(member("url"), member("timeout_seconds"), member("expect_status"),
                       MemberOrder::Sorted);
  }
  if (value.is_array()) {
    if (value.size() > 3) {
      return refused(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    const auto element = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    // The elements there are read first; a short array then fails on its length.
    auto read = read_fields(element(0), element(1), element(2), MemberOrder::Declared);
    // `["u", 5]` reads well and then fails on length 2. `[5]` keeps its type error for the url.
    // `[]` would report a missing url, but reports length 0 instead.
    if (value.size() < 3 && (read || value.empty())) {
      return refused(fmt::format(
          "invalid length {}, expected struct WorkspaceActionHealthCheck with 3 elements",
          value.size()));
    }
    return read;
  }
  return refused("invalid type: " + found(value) + ", expected struct WorkspaceActionHealthCheck");
}

// Without an object that has a string `url` there is no check at all, and the caller is not told
// why. An unusable timeout or status only leaves that field unset.
std::optional<WorkspaceActionHealthCheck> read_health_check_leniently(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  WorkspaceActionHealthCheck check;
  check.url = url->get<std::string>();
  check.timeout_seconds = non_negative_member(value, "timeout_seconds");
  // A status past 16 bits is taken by its low 16 bits, as the probe compares them.
  if (auto code = non_negative_member(value, "expect_status")) {
    // 65736 is 65536 + 200, so it is kept as 200.
    check.expect_status = static_cast<std::uint16_t>(*code & 0xFFFF);
  }
  return check;
}

json health_check_to_json(const WorkspaceActionHealthCheck& check) {
  return {{"url", check.url},
          {"timeout_seconds", check.timeout_seconds ? json(*check.timeout_seconds) : json()},
          {"expect_status", check.expect_status ? json(*check.expect_status) : json()}};
}

// The last status and error are null when the probe recorded none, so the keys are present in each
// result.
json health_probe_to_json(const HealthProbeResult& result) {
  return {{"url", result.url},
          {"ready", result.ready},
          {"attempts", result.attempts},
          {"elapsed_ms", result.elapsed_ms},
          {"last_status", result.last_status ? json(*result.last_status) : json()},
          {"last_error", result.last_error ? json(*result.last_error) : json()}};
}

}  // namespace velmiros::runtime::tools
