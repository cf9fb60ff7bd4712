// The people who may talk to the kernel through chat channels: the configured users with their
// roles, and which platform account belongs to whom. Built once at boot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/approvals/approval_manager.hpp"

namespace velmiros::types {
struct UserConfig;
}

namespace velmiros::kernel {

// Lowest first; a check passes when the user's role is at least the one required.
enum class UserRole : std::uint8_t { viewer, user, admin, owner };
std::string_view user_role_name(UserRole role);
// "viewer", "owner" or "admin" in any letter case (not trimmed); anything else is `user`.
UserRole parse_user_role(std::string_view text);

struct RegisteredUser {
  base::Uuid id;
  std::string name;
  UserRole role = UserRole::user;
};

class UserRegistry {
 public:
  // Every configured user under a fresh id, each binding under "<channel>:<account>" (a later
  // user claiming the same account takes it over).
  explicit UserRegistry(const std::vector<types::UserConfig>& users);

  // The user a platform account belongs to, when one is bound to it.
  std::optional<RegisteredUser> user_for(std::string_view channel, std::string_view account) const;
  std::size_t size() const { return users_.size(); }

 private:
  base::ConcurrentMap<base::Uuid, RegisteredUser> users_;
  base::ConcurrentMap<std::string, base::Uuid> channel_index_;
};

// An approval or rejection sent from a chat: only a bound user whose role is admin or owner may
// decide, and the record names that user ("channel:<name>"). Anyone else is refused with
// "Only an owner or admin may approve or reject requests." and the request stays pending.
std::expected<ApprovalResponse, ApprovalError> resolve_approval_from_channel(
    ApprovalManager& approvals, const UserRegistry& users, std::string_view channel,
    std::string_view account, const base::Uuid& request_id, ApprovalDecision decision);

}  // namespace velmiros::kernel
