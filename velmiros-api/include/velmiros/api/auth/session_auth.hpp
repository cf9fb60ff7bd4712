// Dashboard sessions, kept on the server: a page signs in once (the operator token, the API key
// or the login's user name and password) and from then on sends the session's id in a header;
// its sockets open with a single-use ticket of a few seconds. No cookie is a credential: a
// browser hands the cookies of 127.0.0.1 to a server on any other port of it.
//
//   auto id = sessions.open("operator", std::chrono::hours(168));
//   sessions.user_of(id);                    // "operator" until it ends
//   auto ticket = sessions.issue_ticket(*sessions.user_of(id));
//   sessions.redeem_ticket(ticket);          // "operator" once, then nothing
//   sessions.close(id);                      // logout: the id opens nothing from now on
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::api {

// The name of the cookie that earlier builds signed the dashboard in with. It opens nothing;
// logout still clears it from the browser.
inline constexpr std::string_view kSessionCookieName = "marlquin_session";
// How long a socket ticket opens a socket after it was issued.
inline constexpr std::chrono::seconds kSocketTicketLifetime{10};
// Open sessions and unredeemed tickets kept at most; past that the one nearest its end goes.
inline constexpr std::size_t kMaxDashboardSessions = 256;
inline constexpr std::size_t kMaxSocketTickets = 256;

class DashboardSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DashboardSessions(Clock clock = std::chrono::steady_clock::now);

  // A new session of `user`: its id, 64 random hexadecimal digits.
  std::string open(std::string user, std::chrono::seconds lifetime);
  // The user of an open, unexpired session.
  std::optional<std::string> user_of(std::string_view id) const;
  // Ends the session; an unknown id changes nothing.
  void close(std::string_view id);

  // A ticket that opens one socket for `user` within kSocketTicketLifetime.
  std::string issue_ticket(std::string user);
  // The user of an unexpired ticket, which is spent by this call whatever it answers.
  std::optional<std::string> redeem_ticket(std::string_view ticket);

 private:
  struct Entry {
    std::string user;
    std::chrono::steady_clock::time_point ends;
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  std::string add(Table& table, std::size_t cap, std::string user,
                  std::chrono::steady_clock::duration lifetime);

  Clock clock_;
  mutable std::mutex mutex_;
  // Keyed by the SHA-256 of the id, so that a lookup's time tells nothing of the ids held.
  Table sessions_;
  Table tickets_;
};

}  // namespace velmiros::api
