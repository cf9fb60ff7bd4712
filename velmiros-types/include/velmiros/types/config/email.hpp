// The `channels.email` section: one mailbox polled over IMAP for unseen mail, sending over SMTP.
// Credentials are named by the environment variable that holds them, never held here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct EmailConfig {
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  // The mailbox's login name, its address.
  std::string username;
  std::string password_env = "EMAIL_PASSWORD";
  std::uint64_t poll_interval_secs = 30;
  // Folders searched for unseen mail; the channel polls INBOX alone when this is empty.
  ConvertedTextList folders;
  ConvertedTextList allowed_senders;
  std::optional<std::string> default_agent;
  ChannelOverrides overrides;

  bool operator==(const EmailConfig&) const = default;
};
VELMIROS_RECORD(EmailConfig, imap_host, imap_port, smtp_host, smtp_port, username, password_env,
                poll_interval_secs, folders, allowed_senders, default_agent, overrides)
VELMIROS_RECORD_CODEC(EmailConfig)

std::expected<EmailConfig, ReadError> read_email_config(const Value& value);

}  // namespace velmiros::types
