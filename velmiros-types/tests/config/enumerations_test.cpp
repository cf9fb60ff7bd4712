// The enumerations of the configuration: the text each variant is written as (and read from,
// exactly), the name it is printed with, and the order in which errors list the choices.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmiros/types/config/broadcast.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/config/docker_sandbox.hpp"
#include "velmiros/types/config/exec_policy.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/reload.hpp"
#include "velmiros/types/config/shell_guard_modes.hpp"
#include "velmiros/types/config/web.hpp"

namespace velmiros::types {
namespace {

// One expected row: an enumerator, the text it has in a document and the text it is printed with.
// The two views own nothing, so the rows are built from string literals, which outlive the call.
template <typename E>
struct Form {
  E value;
  std::string_view written;
  std::string_view printed;
};

// Takes one row per variant and checks it in both directions: value to text, then text back to
// value. Callers must name E themselves, because a nested braced list gives the compiler nothing
// to deduce it from. At least one row is needed, since the refusal check below dereferences the
// first one.
template <typename E>
void expect_forms(std::initializer_list<Form<E>> forms) {
  // The calls share these assertions, so a failure's line number alone would not tell which
  // enumeration broke; the trace adds its name.
  SCOPED_TRACE(std::string(EnumTraits<E>::name));
  std::vector<std::string_view> choices;
  for (const auto& form : forms) {
    EXPECT_EQ(written_name(form.value), form.written);
    EXPECT_EQ(printed_name(form.value), form.printed);
    auto read = read_value<E>(Value(form.written), kConfigReading);
    // A failed ASSERT returns from this helper alone. It guards the dereference that follows,
    // while the calling test still goes on to its next enumeration.
    ASSERT_TRUE(read) << form.written;
    EXPECT_EQ(*read, form.value);
    choices.push_back(form.written);
  }
  // Compares whole lists, so a variant missing from the rows fails here, and so do two swapped
  // rows. For DmPolicy the list must be exactly `respond`, `allowed_only`, `ignore`.
  EXPECT_EQ(written_names<E>(), choices);
  // The printed name is not a written form: texts are matched exactly.
  const auto& first = *forms.begin();
  // For BroadcastStrategy this reads "Parallel", which must fail although "parallel" was accepted
  // above. The first row therefore needs a printed name that differs from its written one.
  auto refused = read_value<E>(Value(first.printed), kConfigReading);
  ASSERT_FALSE(refused);
  // Refusals come in two wordings, and the enumeration's own names_listed setting selects the one
  // to expect. Both are built from the collected choices, so the message must also name them in
  // row order.
  const auto expected = velmiros::document::detail::names_listed<E>()
                            ? read_errors::unknown_variant_of_list(first.printed, choices)
                            : read_errors::unknown_variant(first.printed, choices);
  EXPECT_EQ(refused.error().message, expected.message);
}

// The order of the rows is part of the expectation. A new variant needs a row at the place where
// written_names lists it, or the comparison in expect_forms fails.
TEST(ConfigEnumerations, WrittenAndPrintedForms) {
  expect_forms<BroadcastStrategy>({{BroadcastStrategy::Parallel, "parallel", "Parallel"},
                                   {BroadcastStrategy::Sequential, "sequential", "Sequential"}});
  expect_forms<DmPolicy>({{DmPolicy::Respond, "respond", "Respond"},
                          {DmPolicy::AllowedOnly, "allowed_only", "AllowedOnly"},
                          {DmPolicy::Ignore, "ignore", "Ignore"}});
  expect_forms<GroupPolicy>({{GroupPolicy::All, "all", "All"},
                             {GroupPolicy::MentionOnly, "mention_only", "MentionOnly"},
                             {GroupPolicy::CommandsOnly, "commands_only", "CommandsOnly"},
                             {GroupPolicy::Ignore, "ignore", "Ignore"}});
  // Inner capitals become underscores in the written form: TelegramHtml is written
  // "telegram_html".
  expect_forms<OutputFormat>({{OutputFormat::Markdown, "markdown", "Markdown"},
                              {OutputFormat::TelegramHtml, "telegram_html", "TelegramHtml"},
                              {OutputFormat::SlackMrkdwn, "slack_mrkdwn", "SlackMrkdwn"},
                              {OutputFormat::PlainText, "plain_text", "PlainText"}});
  expect_forms<UsageFooterMode>({{UsageFooterMode::Off, "off", "Off"},
                                 {UsageFooterMode::Tokens, "tokens", "Tokens"},
                                 {UsageFooterMode::Cost, "cost", "Cost"},
                                 {UsageFooterMode::Full, "full", "Full"}});
  expect_forms<TypingMode>({{TypingMode::Instant, "instant", "Instant"},
                            {TypingMode::Message, "message", "Message"},
                            {TypingMode::Thinking, "thinking", "Thinking"},
                            {TypingMode::Never, "never", "Never"}});
  // Websocket has no inner capital, so its written form stays one word.
  expect_forms<FeishuConnectionMode>({{FeishuConnectionMode::Webhook, "webhook", "Webhook"},
                                      {FeishuConnectionMode::Websocket, "websocket", "Websocket"}});
  expect_forms<ShellPathGuardMode>({{ShellPathGuardMode::Off, "off", "Off"},
                                    {ShellPathGuardMode::Warn, "warn", "Warn"},
                                    {ShellPathGuardMode::Enforce, "enforce", "Enforce"}});
  expect_forms<ShellPidGuardMode>(
      {{ShellPidGuardMode::Off, "off", "Off"}, {ShellPidGuardMode::Enforce, "enforce", "Enforce"}});
  // DuckDuckGo has two inner capitals and so becomes "duck_duck_go"; "duckduckgo" is not among the
  // listed choices.
  expect_forms<WebSearchProvider>({{WebSearchProvider::Brave, "brave", "Brave"},
                                   {WebSearchProvider::Tavily, "tavily", "Tavily"},
                                   {WebSearchProvider::Perplexity, "perplexity", "Perplexity"},
                                   {WebSearchProvider::DuckDuckGo, "duck_duck_go", "DuckDuckGo"},
                                   {WebSearchProvider::Searxng, "searxng", "Searxng"},
                                   {WebSearchProvider::Auto, "auto", "Auto"}});
  expect_forms<DockerSandboxMode>({{DockerSandboxMode::Off, "off", "Off"},
                                   {DockerSandboxMode::NonMain, "non_main", "NonMain"},
                                   {DockerSandboxMode::All, "all", "All"}});
  expect_forms<DockerSandboxScope>({{DockerSandboxScope::Session, "session", "Session"},
                                    {DockerSandboxScope::Agent, "agent", "Agent"},
                                    {DockerSandboxScope::Shared, "shared", "Shared"}});
  expect_forms<ReloadMode>({{ReloadMode::Off, "off", "Off"},
                            {ReloadMode::Restart, "restart", "Restart"},
                            {ReloadMode::Hot, "hot", "Hot"},
                            {ReloadMode::Hybrid, "hybrid", "Hybrid"}});
}

// The exec mode is read from several texts but always written with its own.
TEST(ConfigEnumerations, ExecModeAcceptsItsFurtherTexts) {
  // Nine texts lead to three modes: three to Deny, two to Allowlist and four to Full. expect_forms
  // pairs each variant with a single text, so this mode is checked by hand.
  const std::pair<std::string_view, ExecSecurityMode> accepted[] = {
      {"deny", ExecSecurityMode::Deny},
      {"disabled", ExecSecurityMode::Deny},
      {"none", ExecSecurityMode::Deny},
      {"allowlist", ExecSecurityMode::Allowlist},
      {"restricted", ExecSecurityMode::Allowlist},
      {"all", ExecSecurityMode::Full},
      {"allow", ExecSecurityMode::Full},
      {"full", ExecSecurityMode::Full},
      {"unrestricted", ExecSecurityMode::Full},
  };
  for (const auto& [text, mode] : accepted) {
    auto read = read_value<ExecSecurityMode>(Value(text), kConfigReading);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, mode) << text;
  }
  // Reading and then writing settles on one text per mode: "none" is read as Deny and comes back
  // as "deny", "unrestricted" comes back as "full".
  EXPECT_EQ(written_name(ExecSecurityMode::Deny), "deny");
  EXPECT_EQ(written_name(ExecSecurityMode::Allowlist), "allowlist");
  EXPECT_EQ(written_name(ExecSecurityMode::Full), "full");
  // Neither case nor surrounding space is forgiven here. The message quotes the text as it was
  // given, trailing space included, and lists the nine accepted texts in the order of the table
  // above.
  for (std::string_view refused : {"Full", "FULL", "full "}) {
    auto read = read_value<ExecSecurityMode>(Value(refused), kConfigReading);
    ASSERT_FALSE(read) << refused;
    EXPECT_EQ(read.error().message,
              "unknown variant `" + std::string(refused) +
                  "`, expected one of `deny`, `disabled`, `none`, `allowlist`, `restricted`, "
                  "`all`, `allow`, `full`, `unrestricted`");
  }
}

// The PID guard has no warn mode; the path guard has.
TEST(ConfigEnumerations, PidGuardRefusesWarn) {
  // With two choices the message reads "expected `off` or `enforce`", without the "one of" that
  // the longer lists get.
  auto pid = read_value<ShellPidGuardMode>(Value("warn"), kConfigReading);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message, "unknown variant `warn`, expected `off` or `enforce`");
  // The same text with the same options is accepted here, so the refusal above comes from the
  // enumeration and not from the reading rules.
  EXPECT_TRUE(read_value<ShellPathGuardMode>(Value("warn"), kConfigReading));
}

}  // namespace
}  // namespace velmiros::types
