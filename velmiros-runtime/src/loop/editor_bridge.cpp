// The editor's last posted context, put in front of the turn's last user message when switched on.
#include "velmiros/runtime/loop/editor_bridge.hpp"

#include <charconv>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using Json = nlohmann::json;

// A missing key and a value that is not a string both come back as an empty string, so callers
// need a single empty() test to leave a line out.
std::string text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts an integer that fits std::int64_t. A missing key, a float, a string or a larger unsigned
// number gives nullopt, which the callers take as "age unknown": no expiry test and no age line.
std::optional<std::int64_t> received_at(const Json& o) {
  auto it = o.find("received_at_ms");
  if (it == o.end()) return std::nullopt;
  // The JSON library also answers true to is_number_integer() for unsigned values, so those are
  // kept out here and get the range check below before they are narrowed.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

// The result is nullopt when no limit applies: the variable is unset, empty, zero, out of range or
// not wholly a number. "+30" and "30" give 30, while "30s", "-5" and "0" give nullopt.
std::optional<std::uint64_t> max_age(const EnvLookup& env) {
  auto value = env("VELMIROS_EDITOR_BRIDGE_MAX_AGE_SEC");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // std::from_chars does not take a leading plus sign, so one is removed first.
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

// Whole seconds, with the fraction dropped: 1999 ms gives 1. A received time ahead of the clock
// gives zero or a negative age, which is not above a small limit and so does not expire.
std::int64_t age_seconds(std::int64_t received) {
  return (std::max<std::int64_t>(base::now_unix_millis(), 0) - received) / 1000;
}

}  // namespace

void inject_editor_bridge_context(std::vector<types::Message>& messages,
                                  const std::shared_ptr<KernelHandle>& kernel,
                                  const std::string& agent_id, const EnvLookup& env) {
  if (!base::is_switch_on(env("VELMIROS_EDITOR_BRIDGE_INJECT").value_or(""))) return;
  if (!kernel) return;
  const std::string key = "velmiros:editor_bridge:" + agent_id;
  auto stored = kernel->memory_recall(key);
  if (!stored || !*stored) return;
  const Json payload = std::move(**stored);
  if (auto limit = max_age(env); limit && payload.is_object()) {
    // The comparison is strict and works on whole seconds: with a limit of 60, an age of 60999 ms
    // counts as 60 and is still used, and 61000 ms is expired.
    if (auto received = received_at(payload);
        received && age_seconds(*received) > static_cast<std::int64_t>(*limit)) {
      // Best effort: a marker not cleared is found expired again next time.
      (void)kernel->memory_store(key, Json::object());
      return;
    }
  }
  // Best effort: a marker not cleared is found expired again next time.
  (void)kernel->memory_store(key, Json::object());

  // The stored value has been replaced with an empty object by now, so a payload that yields no
  // block below is used up as well. On the next read that empty object has neither address nor
  // selection and ends in a plain return.
  std::string block;
  if (payload.is_object()) {
    // The presence of active_uri decides, not its type: when it is there but is not a string, the
    // address stays empty and uri is not consulted.
    const std::string address = payload.contains("active_uri") ? text_member(payload, "active_uri")
                                                               : text_member(payload, "uri");
    const std::string selection = text_member(payload, "selection");
    if (address.empty() && selection.empty()) return;
    block = "[Editor bridge \u2014 one-shot context from external IDE]\n";
    if (auto received = received_at(payload)) {
      block += "Payload age: " + std::to_string(age_seconds(*received)) +
               "s (received_at_ms=" + std::to_string(*received) + ")\n";
    }
    if (auto root = text_member(payload, "workspace_root"); !root.empty()) {
      block += "Workspace root: " + root + "\n";
    }
    if (!address.empty()) block += "Active URI: " + address + "\n";
    if (!selection.empty()) {
      block += "Selection:\n" + std::string(text::utf8_prefix(selection, 8000)) + "\n";
    }
  } else if (payload.is_string()) {
    const auto text = payload.get<std::string>();
    if (text.empty()) return;
    block = "[Editor bridge]\n" + text + "\n";
  } else {
    return;
  }
  // Searches from the back and stops at the newest user message. String content gets the block in
  // front of its text; block content gets a new text block at index 0, which leaves the existing
  // blocks in their order.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != types::Role::user) continue;
    if (auto* text = std::get_if<std::string>(&it->content)) {
      *text = block + "\n" + *text;
    } else {
      auto& blocks = std::get<std::vector<types::ContentBlock>>(it->content);
      blocks.insert(blocks.begin(),
                    types::ContentBlock{types::ContentBlock::Text{block, std::nullopt}});
    }
    return;
  }
}

}  // namespace velmiros::runtime
