// The approval policy behind its lock.
#include "velmiros/kernel/approvals/approval_manager.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>

#include "velmiros/document/value.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

constexpr std::uint64_t kMinApprovalTimeoutSecs = 10;
constexpr std::uint64_t kMaxApprovalTimeoutSecs = 300;
constexpr std::size_t kMaxToolNameChars = 64;

bool is_name_char(char32_t c) {
  if (c == '_') return true;
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(code);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_tool_name(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    const text::Utf8Char c = text::decode_utf8(name, at);
    if (!c.valid || !is_name_char(c.code_point)) return false;
    at += c.length;
  }
  return true;
}

}  // namespace

std::optional<std::string> validate_approval_policy(const types::ApprovalPolicy& policy) {
  if (policy.timeout_secs < kMinApprovalTimeoutSecs) {
    return "timeout_secs too small (" + std::to_string(policy.timeout_secs) + ", min " +
           std::to_string(kMinApprovalTimeoutSecs) + ")";
  }
  if (policy.timeout_secs > kMaxApprovalTimeoutSecs) {
    return "timeout_secs too large (" + std::to_string(policy.timeout_secs) + ", max " +
           std::to_string(kMaxApprovalTimeoutSecs) + ")";
  }
  for (std::size_t i = 0; i < policy.require_approval.size(); ++i) {
    const std::string& name = policy.require_approval[i];
    const std::string at = "require_approval[" + std::to_string(i) + "]";
    if (name.empty()) return at + " must not be empty";
    // Counted in characters: a name of letters outside ASCII takes two or more bytes a letter.
    if (const std::size_t chars = text::utf8_length(name); chars > kMaxToolNameChars) {
      return at + " too long (" + std::to_string(chars) + " chars, max " +
             std::to_string(kMaxToolNameChars) + ")";
    }
    if (!is_tool_name(name)) {
      return at + " may only contain alphanumeric characters and underscores: " +
             document::quote_json_string(name);
    }
  }
  return std::nullopt;
}

bool ApprovalManager::requires_approval(std::string_view tool_name) const {
  if (exempt_ && exempt_(tool_name)) return false;
  std::shared_lock lock(mutex_);
  return std::ranges::find(policy_.require_approval, tool_name) != policy_.require_approval.end();
}

void ApprovalManager::update_policy(types::ApprovalPolicy policy) {
  std::unique_lock lock(mutex_);
  policy_ = std::move(policy);
}

types::ApprovalPolicy ApprovalManager::policy() const {
  std::shared_lock lock(mutex_);
  return policy_;
}

}  // namespace velmiros::kernel
