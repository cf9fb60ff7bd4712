// The per-channel settings that every chat section carries under its key `overrides`: which
// direct and group messages are answered, a per-user rate limit, the reply format, typing
// indicators, progress reactions, the usage footer, threading and the tools of strangers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// Which direct messages a channel answers.
enum class DmPolicy { Respond, AllowedOnly, Ignore };

// Which group messages a channel answers.
enum class GroupPolicy { All, MentionOnly, CommandsOnly, Ignore };

// The notation into which reply text is converted for a channel.
enum class OutputFormat { Markdown, TelegramHtml, SlackMrkdwn, PlainText };

// The usage footer appended to replies (also the top-level `usage_footer`).
enum class UsageFooterMode { Off, Tokens, Cost, Full };

// When the typing indicator is shown.
enum class TypingMode { Instant, Message, Thinking, Never };

template <>
struct EnumTraits<DmPolicy> {
  static constexpr std::string_view name = "DmPolicy";
  static constexpr std::array<EnumEntry<DmPolicy>, 3> entries{{
      {DmPolicy::Respond, "respond", "Respond"},
      {DmPolicy::AllowedOnly, "allowed_only", "AllowedOnly"},
      {DmPolicy::Ignore, "ignore", "Ignore"},
  }};
};

template <>
struct EnumTraits<GroupPolicy> {
  static constexpr std::string_view name = "GroupPolicy";
  static constexpr std::array<EnumEntry<GroupPolicy>, 4> entries{{
      {GroupPolicy::All, "all", "All"},
      {GroupPolicy::MentionOnly, "mention_only", "MentionOnly"},
      {GroupPolicy::CommandsOnly, "commands_only", "CommandsOnly"},
      {GroupPolicy::Ignore, "ignore", "Ignore"},
  }};
};

template <>
struct EnumTraits<OutputFormat> {
  static constexpr std::string_view name = "OutputFormat";
  static constexpr std::array<EnumEntry<OutputFormat>, 4> entries{{
      {OutputFormat::Markdown, "markdown", "Markdown"},
      {OutputFormat::TelegramHtml, "telegram_html", "TelegramHtml"},
      {OutputFormat::SlackMrkdwn, "slack_mrkdwn", "SlackMrkdwn"},
      {OutputFormat::PlainText, "plain_text", "PlainText"},
  }};
};

template <>
struct EnumTraits<UsageFooterMode> {
  static constexpr std::string_view name = "UsageFooterMode";
  static constexpr std::array<EnumEntry<UsageFooterMode>, 4> entries{{
      {UsageFooterMode::Off, "off", "Off"},
      {UsageFooterMode::Tokens, "tokens", "Tokens"},
      {UsageFooterMode::Cost, "cost", "Cost"},
      {UsageFooterMode::Full, "full", "Full"},
  }};
};

template <>
struct EnumTraits<TypingMode> {
  static constexpr std::string_view name = "TypingMode";
  static constexpr std::array<EnumEntry<TypingMode>, 4> entries{{
      {TypingMode::Instant, "instant", "Instant"},
      {TypingMode::Message, "message", "Message"},
      {TypingMode::Thinking, "thinking", "Thinking"},
      {TypingMode::Never, "never", "Never"},
  }};
};

// Every field has its own default, so a chat section without `overrides` holds this record as
// written here. No value is clamped: any 32-bit `rate_limit_per_user` is taken (0: no limit).
struct ChannelOverrides {
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  DmPolicy dm_policy = DmPolicy::Respond;
  GroupPolicy group_policy = GroupPolicy::MentionOnly;
  std::uint32_t rate_limit_per_user = 0;  // messages per user per 60 seconds
  bool threading = false;
  std::optional<OutputFormat> output_format;
  std::optional<UsageFooterMode> usage_footer;
  std::optional<TypingMode> typing_mode;
  bool lifecycle_reactions = true;
  // Senders the operator has not allowed (not in the channel's allowed users, not bound to a
  // registered user) talk to the agent in sessions of their own with tools that act neither on
  // this computer nor on other agents; true gives them the agent's whole tool set.
  bool stranger_host_tools = false;

  bool operator==(const ChannelOverrides&) const = default;
};
VELMIROS_RECORD(ChannelOverrides, model, system_prompt, dm_policy, group_policy,
                rate_limit_per_user, threading, output_format, usage_footer, typing_mode,
                lifecycle_reactions, stranger_host_tools)
VELMIROS_RECORD_CODEC(ChannelOverrides)

// Reads the value of a chat section's `overrides` key (a table, or an array by position).
std::expected<ChannelOverrides, ReadError> read_channel_overrides(const Value& value);

}  // namespace velmiros::types
