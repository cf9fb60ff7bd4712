// The dashboard's sessions and socket tickets, held in memory: logout ends a session at once,
// and a restart (the only way to a new operator token or API key) ends them all.
#include "velmiros/api/auth/session_auth.hpp"

#include <algorithm>

#include "velmiros/api/auth/secret_bytes.hpp"

namespace velmiros::api {

namespace {

constexpr std::size_t kIdBytes = 32;

// The tables are keyed by the SHA-256 of an id, so they do not hold the id itself. Lookups must
// hash what the caller presents in the same way.
std::string key_of(std::string_view id) {
  base::Sha256 hash;
  hash.update(id);
  return hash.finish_hex();
}

}  // namespace

DashboardSessions::DashboardSessions(Clock clock) : clock_(std::move(clock)) {}

// Shared by sessions and tickets. It takes no lock, so the caller must already hold mutex_.
std::string DashboardSessions::add(Table& table, std::size_t cap, std::string user,
                                   std::chrono::steady_clock::duration lifetime) {
  const auto now = clock_();
  // Ended entries go first, so that they do not push out a live one at the cap below.
  std::erase_if(table, [&](const auto& item) { return item.second.ends < now; });
  if (table.size() >= cap) {
    // At the cap, the entry that would end soonest makes room; its owner has to sign in or ask for
    // a ticket again.
    auto nearest = std::ranges::min_element(
        table, [](const auto& a, const auto& b) { return a.second.ends < b.second.ends; });
    table.erase(nearest);
  }
  std::string id = to_lower_hex(random_bytes(kIdBytes));
  table[key_of(id)] = Entry{.user = std::move(user), .ends = now + lifetime};
  return id;
}

std::string DashboardSessions::open(std::string user, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  return add(sessions_, kMaxDashboardSessions, std::move(user), lifetime);
}

std::optional<std::string> DashboardSessions::user_of(std::string_view id) const {
  // Hashed before the lock is taken, which keeps the time under the mutex short.
  const std::string key = key_of(id);
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  // An entry still counts at the exact moment of `ends`. One found ended here stays in the table
  // until the next add removes it.
  if (found == sessions_.end() || found->second.ends < clock_()) return std::nullopt;
  return found->second.user;
}

void DashboardSessions::close(std::string_view id) {
  const std::string key = key_of(id);
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

std::string DashboardSessions::issue_ticket(std::string user) {
  std::lock_guard lock(mutex_);
  return add(tickets_, kMaxSocketTickets, std::move(user), kSocketTicketLifetime);
}

std::optional<std::string> DashboardSessions::redeem_ticket(std::string_view ticket) {
  const std::string key = key_of(ticket);
  std::lock_guard lock(mutex_);
  auto found = tickets_.find(key);
  if (found == tickets_.end()) return std::nullopt;
  Entry entry = std::move(found->second);
  // Erased before its end is checked, under the same lock, so of two callers with one ticket just
  // one can succeed.
  tickets_.erase(found);
  if (entry.ends < clock_()) return std::nullopt;
  return std::move(entry.user);
}

}  // namespace velmiros::api
