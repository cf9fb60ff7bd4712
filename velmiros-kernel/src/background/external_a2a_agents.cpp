// The list of discovered agents of other systems, and the start-up discovery that fills it
// from the configured addresses.
#include "velmiros/kernel/background/external_a2a_agents.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/a2a/a2a_client.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::a2a");
  return instance;
}

}  // namespace

// Copies the list under the lock, so a caller can walk the result without holding mutex_, and a
// later replace or upsert does not show in it.
std::vector<ExternalA2aAgent> ExternalA2aAgents::snapshot() const {
  std::lock_guard lock(mutex_);
  return agents_;
}

void ExternalA2aAgents::replace(std::vector<ExternalA2aAgent> agents) {
  std::lock_guard lock(mutex_);
  agents_ = std::move(agents);
}

// Keys are compared exactly here, while url_for compares them lowered: "Foo" and "foo" become two
// entries, and url_for answers with the one stored first. A known key keeps its place in the list
// and only its card changes.
void ExternalA2aAgents::upsert(std::string key, runtime::a2a::AgentCard card) {
  std::lock_guard lock(mutex_);
  for (auto& [existing, stored] : agents_) {
    if (existing == key) {
      stored = std::move(card);
      return;
    }
  }
  agents_.emplace_back(std::move(key), std::move(card));
}

// Two passes, so that a key match anywhere in the list wins over a card name match: if the first
// entry's card is named "bob" and the second entry's key is "Bob", asking for "BOB" gives the
// second entry's URL.
std::optional<std::string> ExternalA2aAgents::url_for(const std::string& name) const {
  const std::string wanted = text::unicode_lower(name);
  std::lock_guard lock(mutex_);
  for (const auto& [key, card] : agents_) {
    if (text::unicode_lower(key) == wanted) return card.url;
  }
  for (const auto& [key, card] : agents_) {
    if (text::unicode_lower(card.name) == wanted) return card.url;
  }
  return std::nullopt;
}

// Asks the addresses one after another and keeps their configured order. An agent that fails is
// logged and left out; a stop request ends the loop, and what was found so far is returned.
std::vector<ExternalA2aAgent> discover_external_a2a_agents(
    const std::vector<types::ExternalAgent>& agents, const std::vector<std::string>& allowed_hosts,
    std::stop_token stop) {
  runtime::a2a::A2aClientOptions options;
  options.allowed_hosts = allowed_hosts;
  options.stop = stop;
  std::vector<ExternalA2aAgent> found;
  for (const auto& agent : agents) {
    if (stop.stop_requested()) break;
    auto card = runtime::a2a::discover_a2a_agent(agent.url, options);
    if (!card) {
      logger().warn(
          "Failed to discover external A2A agent",
          {{"name", agent.name}, {"url", base::url_for_log(agent.url)}, {"error", card.error().text()}});
      continue;
    }
    logger().info("Discovered external A2A agent",
                  {{"name", agent.name},
                   {"url", base::url_for_log(agent.url)},
                   {"skills", std::to_string(card->skills.size())}});
    found.emplace_back(agent.name, std::move(*card));
  }
  if (!found.empty()) {
    logger().info("A2A: discovered " + std::to_string(found.size()) + " external agent(s)");
  }
  return found;
}

}  // namespace velmiros::kernel
