// The user registry and the role check of approvals decided from a chat.
#include "velmiros/kernel/auth/user_registry.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/users.hpp"

namespace velmiros::kernel {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::auth");
  return instance;
}

}  // namespace

std::string_view user_role_name(UserRole role) {
  switch (role) {
    case UserRole::viewer:
      return "viewer";
    case UserRole::user:
      return "user";
    case UserRole::admin:
      return "admin";
    case UserRole::owner:
      break;
  }
  return "owner";
}

UserRole parse_user_role(std::string_view text) {
  const std::string lower = text::unicode_lower(text);
  if (lower == "viewer") return UserRole::viewer;
  if (lower == "owner") return UserRole::owner;
  if (lower == "admin") return UserRole::admin;
  return UserRole::user;
}

UserRegistry::UserRegistry(const std::vector<types::UserConfig>& users) {
  for (const auto& config : users) {
    RegisteredUser user{base::new_uuid_v4(), config.name, parse_user_role(config.role)};
    users_.insert_or_assign(user.id, user);
    for (const auto& [channel, account] : config.channel_bindings) {
      channel_index_.insert_or_assign(channel + ":" + account, user.id);
    }
    logger().info("Registered user", {{"user", user.name},
                                      {"role", std::string(user_role_name(user.role))},
                                      {"bindings", config.channel_bindings.size()}});
  }
}

std::optional<RegisteredUser> UserRegistry::user_for(std::string_view channel,
                                                     std::string_view account) const {
  auto id = channel_index_.get(std::string(channel) + ":" + std::string(account));
  if (!id) return std::nullopt;
  return users_.get(*id);
}

std::expected<ApprovalResponse, ApprovalError> resolve_approval_from_channel(
    ApprovalManager& approvals, const UserRegistry& users, std::string_view channel,
    std::string_view account, const base::Uuid& request_id, ApprovalDecision decision) {
  auto user = users.user_for(channel, account);
  if (!user || user->role < UserRole::admin) {
    return std::unexpected(ApprovalError::of(
        ApprovalErrorKind::Refused, "Only an owner or admin may approve or reject requests."));
  }
  return approvals.resolve_approval(request_id, decision, std::nullopt, std::nullopt,
                                    "channel:" + user->name);
}

}  // namespace velmiros::kernel
