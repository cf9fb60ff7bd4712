// The channel framework: message pieces, channel names, the router, formatting, commands,
// dispatch and the bridge manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <numeric>
#include <thread>

#include "fakes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/bridge/bridge_manager.hpp"
#include "velmiros/channels/bridge/commands.hpp"
#include "velmiros/channels/bridge/dispatch.hpp"
#include "velmiros/channels/formatter/formatter.hpp"
#include "velmiros/channels/irc/irc_codec.hpp"
#include "velmiros/channels/router/agent_router.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using testing::agent_id;
using testing::FakeHandle;
using testing::RecordingAdapter;

TEST(SplitMessage, CutsAtLineFeedsAndCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> pieces;
  };
  // The line break at a cut belongs to neither piece, and a carriage return before it goes too. In
  // "aa\nbb\ncccccc" the last line feed within 8 bytes is at index 5, which gives "aa\nbb" and
  // "cccccc". A line feed at the very start yields an empty piece, and empty text still yields one
  // piece.
  const std::vector<Case> cases = {
      {"", 100, {""}},
      {"abcdefghij", 10, {"abcdefghij"}},
      {std::string(25, 'x'), 10, {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x')}},
      {"aaaa\nbbbbbbbb", 8, {"aaaa", "bbbbbbbb"}},
      {"aa\nbb\ncccccc", 8, {"aa\nbb", "cccccc"}},
      {"aaaaaaaa\r\nbbbb", 8, {"aaaaaaaa", "bbbb"}},
      {"\nyyyyyyy", 5, {"", "yyyyy", "yy"}},
      {"aaaaa\n\nyyyyyyy", 5, {"aaaaa", "", "yyyyy", "yy"}},
      {"abcd\u20ACz", 5, {"abcd", "\u20ACz"}},
  };
  for (const auto& c : cases) {
    auto pieces = split_message(c.text, c.max);
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.pieces) << c.text;
  }
  // A run of bytes that starts no character is still cut, never looped on.
  auto pieces = split_message(std::string(20, '\x80'), 8);
  // Twenty continuation bytes offer no boundary to back up to, so the cut falls at the limit
  // itself: 8 + 8 + 4 bytes, three pieces.
  EXPECT_EQ(pieces.size(), 3u);
}

// The two forms are not interchangeable. The name is the lower-case form that bindings match on,
// while the key, with its Custom("...") wrapping, is what set_channel_default and
// channel_default_name take.
TEST(ChannelNames, NameAndKeyOfEachKind) {
  EXPECT_EQ(channel_kind_name(ChannelType::custom_named("google_chat")), "google_chat");
  EXPECT_EQ(channel_kind_name(ChannelType::of(ChannelType::Kind::Mqtt)), "mqtt");
  EXPECT_EQ(channel_key(ChannelType::custom_named("irc")), "Custom(\"irc\")");
  EXPECT_EQ(channel_key(ChannelType::of(ChannelType::Kind::Telegram)), "Telegram");
}

// Builds a rule in which nullopt leaves that field unset. The guild is not a parameter, so a test
// that needs one sets match_rule.guild_id on the result.
types::AgentBinding binding(std::string agent, std::optional<std::string> channel,
                            std::optional<std::string> peer) {
  types::AgentBinding b;
  b.agent = std::move(agent);
  b.match_rule.channel = std::move(channel);
  b.match_rule.peer_id = std::move(peer);
  return b;
}

// The first router checks which binding wins; the second has no bindings and gains one stronger
// source of an agent at a time.
TEST(AgentRouter, ResolvesBindingsThenSelectionsThenDefaults) {
  AgentRouter router;
  router.register_agent("general", agent_id(1));
  router.register_agent("vip", agent_id(2));
  // A guild rule is narrower than a channel-wide one and would win if it matched. Sender 43 comes
  // without a guild and still gets agent 1, so this rule must not apply to it.
  auto guild = binding("vip", "telegram", std::nullopt);
  guild.match_rule.guild_id = "g";
  router.load_bindings({binding("general", "telegram", std::nullopt),
                        binding("vip", "telegram", "42"), guild, binding("ghost", "telegram", "7"),
                        binding("vip", "Telegram", std::nullopt)});
  auto telegram = ChannelType::of(ChannelType::Kind::Telegram);
  // Both the channel-wide rule and the one for peer 42 match here. The peer rule wins although it
  // is listed second, so specificity counts before list order.
  EXPECT_EQ(router.resolve_agent(telegram, "42", std::nullopt), agent_id(2));
  EXPECT_EQ(router.resolve_agent(telegram, "43", std::nullopt), agent_id(1));
  // A more specific binding whose agent is not cached falls through to the next binding.
  EXPECT_EQ(router.resolve_agent(telegram, "7", std::nullopt), agent_id(1));

  // Each call below overrides the result before it: nothing gives nullopt, then the router-wide
  // default gives 9, the channel default 8 and the user's selection 7. The steps must stay in this
  // order, since a stronger source set early would hide the weaker ones.
  AgentRouter plain;
  auto irc = ChannelType::custom_named("irc");
  EXPECT_EQ(plain.resolve_agent(irc, "u", std::nullopt), std::nullopt);
  plain.set_default_agent(agent_id(9));
  EXPECT_EQ(plain.resolve_agent(irc, "u", std::nullopt), agent_id(9));
  plain.set_channel_default("Custom(\"irc\")", agent_id(8), "ircbot");
  EXPECT_EQ(plain.resolve_agent(irc, "u", std::nullopt), agent_id(8));
  plain.set_user_selection("u", agent_id(7));
  plain.set_user_selection("alt", agent_id(6));
  EXPECT_EQ(plain.resolve_agent(irc, "u", std::nullopt), agent_id(7));
  // The third argument replaces the platform id as the key for the user's selection: "u" is still
  // passed, but the selection stored under "alt" answers.
  EXPECT_EQ(plain.resolve_agent(irc, "u", std::string("alt")), agent_id(6));
  // The name is kept beside the id so that dispatch can look the agent up again when the id has
  // gone stale.
  EXPECT_EQ(plain.channel_default_name("Custom(\"irc\")"), "ircbot");

  // A route name without a registered agent stays in the result with an empty id instead of being
  // dropped, so the caller sees both entries in route order. A peer without a route gets an empty
  // list.
  types::BroadcastConfig broadcast;
  broadcast.routes["u"] = {"general", "unknown"};
  router.set_broadcast(broadcast);
  auto targets = router.broadcast_targets("u");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].second, agent_id(1));
  EXPECT_EQ(targets[1].second, std::nullopt);
  EXPECT_TRUE(router.broadcast_targets("nobody").empty());
}

TEST(Formatter, ConvertsMarkdownPerFormat) {
  using types::OutputFormat;
  struct Case {
    OutputFormat format;
    std::string in;
    std::string out;
    // Picks the function under test: format_for_channel when true, markdown_to_channel_format when
    // false. The two treat plain text differently, so a row's expected output holds for its own
    // function.
    bool thorough = false;
  };
  // Numbered items are counted afresh, not copied: "5." and "7." become 1 and 2, and a blank line
  // ends the list, so the count restarts at 1. An unclosed code fence is closed at the end of the
  // text. HTML characters are escaped inside code and link targets as well, and Markdown output is
  // passed through untouched, carriage returns included.
  const std::vector<Case> cases = {
      {OutputFormat::Markdown, "a\r\n**b**", "a\r\n**b**"},
      {OutputFormat::TelegramHtml, "Intro\n- one\n- two", "Intro\n\n\u2022 one\n\u2022 two"},
      {OutputFormat::TelegramHtml, "5. a\n7. b", "1. a\n2. b"},
      {OutputFormat::TelegramHtml, "1. a\n\n2. b", "1. a\n\n1. b"},
      {OutputFormat::TelegramHtml, "```rust\nif a<b {\n    x\n```",
       "<pre><code>if a&lt;b {\n    x</code></pre>"},
      {OutputFormat::TelegramHtml, "```\nopen\nrest", "<pre><code>open\nrest</code></pre>"},
      {OutputFormat::TelegramHtml, "Q&A <x>", "Q&amp;A &lt;x&gt;"},
      {OutputFormat::TelegramHtml, "# Title", "<b>Title</b>"},
      {OutputFormat::TelegramHtml, "#Title", "#Title"},
      {OutputFormat::TelegramHtml, "2 * 3", "2 <i> 3"},
      {OutputFormat::TelegramHtml, "[l](http://a?b&c)", "<a href=\"http://a?b&amp;c\">l</a>"},
      {OutputFormat::TelegramHtml, "> q\n> >r", "<blockquote>q\n&gt;r</blockquote>"},
      {OutputFormat::SlackMrkdwn, "**b** [l](http://u)", "*b* <http://u|l>"},
      {OutputFormat::SlackMrkdwn, "[x] then [l](u)", "<u|x] then [l>"},
      {OutputFormat::PlainText, "* **b** `c` [l](u)", " b c l (u)"},
      {OutputFormat::PlainText, "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |",
       "a    b\n1    2\n3    4", true},
      {OutputFormat::PlainText, "- [x] done\n![](http://i)\n<https://x.y>",
       "done\nhttp://i\nhttps://x.y", true},
      {OutputFormat::PlainText, "~~gone~~\ncode", "code", true},
      {OutputFormat::PlainText, "\n\none\n\n\n\ntwo\n\n", "one\n\ntwo", true},
      {OutputFormat::PlainText, "## Head ##", "Head", true},
  };
  for (const auto& c : cases) {
    std::string got = c.thorough ? format_for_channel(c.in, c.format)
                                 : markdown_to_channel_format(c.in, c.format);
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Markdown headings stop at six levels, so seven hashes are ordinary text. "3.5" is a decimal
  // rather than item 3, while a closing parenthesis is accepted as an item marker just like a dot.
  EXPECT_EQ(parse_heading("####### x"), std::nullopt);
  EXPECT_EQ(parse_numbered_item("3.5"), std::nullopt);
  EXPECT_EQ(parse_numbered_item("12) x"), "x");
}

// One dispatch setup per test or table row. A test sets answers, overrides and agents on the
// handle first, dispatches, then reads what the handle and the adapter recorded. Records add up
// over several dispatches, so a row that needs a clean slate builds its own Harness.
struct Harness {
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  std::shared_ptr<AgentRouter> router = std::make_shared<AgentRouter>();
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  // Handle, router and adapter are shared between calls, but each call makes a new RateLimitTable.
  // A test that counts messages against a limit must therefore keep one context for all of them.
  // The "explained: " prefix lets a test see that an error went through this function.
  DispatchContext context() {
    return DispatchContext{handle,
                           router,
                           adapter,
                           std::make_shared<RateLimitTable>(),
                           std::chrono::milliseconds(20),
                           [](std::string_view e) { return "explained: " + std::string(e); }};
  }
  // The sender's id "100" and name "Ann" reappear in expected strings such as "[From: Ann] hi" and
  // "send_stranger assistant telegram 100", and in the allowed lists and broadcast routes.
  // Changing them here means changing those too.
  ChannelMessage text(std::string body, bool group = false) {
    ChannelMessage m;
    m.channel = ChannelType::of(ChannelType::Kind::Telegram);
    m.platform_message_id = "5";
    m.sender = ChannelUser{"100", "Ann", std::nullopt};
    m.content = ChannelContent::text(std::move(body));
    m.is_group = group;
    return m;
  }
};

TEST(Commands, ParseArgumentsAndAnswerThroughTheHandle) {
  Harness h;
  h.handle->agents = {{agent_id(1), "coder"}};
  ChannelUser sender{"100", "Ann", std::nullopt};
  auto run = [&](std::string name, std::vector<std::string> args) {
    return handle_command(name, args, *h.handle, *h.router, sender, "telegram");
  };
  // Command names are matched with their case, so "Help" is unknown to the handler as well as to
  // the lookup.
  EXPECT_EQ(run("Help", {}), "Unknown command: /Help");
  EXPECT_FALSE(find_bot_command("Help"));
  // These calls depend on their order: "new" is refused until "agent" has stored a selection for
  // the sender in the router, after which the same call succeeds. "agent" uses its first argument
  // and ignores the rest.
  EXPECT_EQ(run("new", {}), "No agent selected. Use /agent <name> first.");
  EXPECT_EQ(run("agent", {"coder", "extra"}), "Now talking to agent: coder");
  EXPECT_EQ(run("new", {}), "Session reset.");
  EXPECT_EQ(run("compact", {}), "Error: busy");
  // A name that no running agent has leads to an attempt to spawn one. The reason that attempt
  // failed is appended to the reply.
  EXPECT_EQ(run("agent", {"ghost"}),
            "Agent 'ghost' not found and could not spawn: no template ghost");
  EXPECT_EQ(run("agent", {}), "Usage: /agent <name>\n\nAvailable agents:\n  - coder");
  EXPECT_EQ(run("agents", {}), "Running agents:\n  - coder\n");
  // The replies to these two are ignored; the calls they caused are checked further down. "On"
  // with a capital is recorded as "think off", and "model" without an argument reaches the handle
  // with an empty name.
  run("think", {"On"});
  run("model", {});
  EXPECT_EQ(run("trigger", {"add", "a", "p"}),
            "Usage:\n  /trigger add <agent> <pattern> <prompt>\n  /trigger del <id-prefix>");
  // The arguments after the pattern are joined with spaces into one prompt, so "do" and "it"
  // arrive as "do it". The call before it stops at the usage text because it has no prompt word at
  // all.
  EXPECT_EQ(run("trigger", {"add", "a", "p", "do", "it"}), "trigger a|p|do it");
  EXPECT_EQ(run("schedule", {"del"}), "schedule del 0");
  // The input is optional: a run without one reaches the handle with an empty input instead of the
  // usage text.
  EXPECT_EQ(run("workflow", {"run", "wf"}), "run wf []");
  EXPECT_EQ(run("workflow", {"go", "wf"}), "Usage: /workflow run <name> [input]");
  EXPECT_EQ(run("approve", {}), "Usage: /approve <id-prefix>");
  h.handle->agents.clear();
  EXPECT_NE(run("start", {}).find("  (none running)\n"), std::string::npos);
  auto help = render_bot_help();
  EXPECT_TRUE(help.starts_with("VelmirOS Bot Commands:\n\nGeneral:\n/start"));
  EXPECT_TRUE(help.ends_with("/a2a - list discovered external A2A agents"));
  EXPECT_NE(std::ranges::find(h.handle->calls, "think off"), h.handle->calls.end());
  EXPECT_NE(std::ranges::find(h.handle->calls, "set_model []"), h.handle->calls.end());

  // Commands that change agents, schedules or approvals need more than the right to chat.
  h.handle->denied_action = "admin";
  EXPECT_EQ(run("approve", {"ab"}), "Access denied: not allowed");
  EXPECT_EQ(run("status", {}), "status");
}

// The group policy decides for group messages and the direct-message policy for the others. The
// last row shows the split: a group policy of Ignore does not silence a direct message.
TEST(Dispatch, PoliciesDropOrPassByChannelOverrides) {
  struct Case {
    types::GroupPolicy group;
    types::DmPolicy dm;
    bool is_group;
    std::string text;
    bool mentioned;
    bool answered;
  };
  using G = types::GroupPolicy;
  using D = types::DmPolicy;
  // CommandsOnly goes by the leading slash: "/unknown" passes without a mention, while "hi" is
  // dropped even with one. The AllowedOnly row is answered because this handle is given no list of
  // allowed senders, and without a list everyone counts as allowed.
  const std::vector<Case> cases = {
      {G::MentionOnly, D::Respond, true, "hi", false, false},
      {G::MentionOnly, D::Respond, true, "hi", true, true},
      {G::CommandsOnly, D::Respond, true, "hi", true, false},
      {G::CommandsOnly, D::Respond, true, "/unknown", false, true},
      {G::Ignore, D::Respond, true, "hi", true, false},
      {G::All, D::Respond, true, "hi", false, true},
      {G::All, D::Ignore, false, "hi", false, false},
      {G::Ignore, D::AllowedOnly, false, "hi", false, true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.handle->agents = {{agent_id(1), "assistant"}};
    types::ChannelOverrides overrides;
    overrides.group_policy = c.group;
    overrides.dm_policy = c.dm;
    h.handle->overrides = overrides;
    auto message = h.text(c.text, c.is_group);
    // The flag is left out, not set to false, when the bot was not mentioned, so dispatch has to
    // read a missing entry as no mention.
    if (c.mentioned) message.metadata[std::string(kMetaWasMentioned)] = true;
    dispatch_message(message, h.context());
    EXPECT_EQ(!h.adapter->sends().empty(), c.answered) << c.text << " group=" << c.is_group;
  }
}

TEST(Dispatch, AnswersWithPrefixReactionsAndDeliveryRecord) {
  Harness h;
  // With nothing bound or selected, dispatch falls back to the agent called "assistant", although
  // "other" comes first in the list.
  h.handle->agents = {{agent_id(1), "other"}, {agent_id(2), "assistant"}};
  auto message = h.text("hello");
  message.metadata[std::string(kMetaSenderEmail)] = std::string("ann@x.y");
  dispatch_message(message, h.context());
  ASSERT_EQ(h.handle->sent_texts.size(), 1u);
  EXPECT_EQ(h.handle->sent_texts[0], "[From: Ann <ann@x.y>] hello");
  EXPECT_EQ(h.adapter->sends(), std::vector<std::string>{"send:reply from assistant"});
  std::vector<std::string> reactions;
  // The adapter keeps reactions in one list with its other events, so they are filtered out by
  // prefix. Their relative order survives, and that order is what the check below is about.
  for (auto& e : h.adapter->events) {
    if (e.starts_with("react:")) reactions.push_back(e);
  }
  EXPECT_EQ(reactions,
            (std::vector<std::string>{"react:\u23F3", "react:\U0001F914", "react:\u2705"}));
  ASSERT_EQ(h.handle->deliveries.size(), 1u);
  EXPECT_TRUE(h.handle->deliveries[0].success);
  // The fallback became the sender's selection.
  EXPECT_EQ(h.router->resolve_agent(message.channel, "100", std::nullopt), agent_id(2));

  // A reply the platform refuses is a failed delivery, not a sent one.
  Harness lost;
  lost.handle->agents = {{agent_id(1), "assistant"}};
  // The agent's turn still succeeds here; what fails is handing its reply to the platform. The
  // delivery record has to follow the second result.
  lost.adapter->fail_sends = true;
  dispatch_message(lost.text("hi"), lost.context());
  ASSERT_EQ(lost.handle->deliveries.size(), 1u);
  EXPECT_FALSE(lost.handle->deliveries[0].success);

  Harness none;
  dispatch_message(none.text("hi"), none.context());
  EXPECT_EQ(none.adapter->sends(), std::vector<std::string>{"send:" + std::string(kNoAgentText)});
}

// The phases the agent's turn reports (a tool in use, the answer being written) show on the
// message between thinking and done, for every sender, wherever reactions are on.
TEST(Dispatch, TheTurnsReplyPhasesShowBetweenThinkingAndDone) {
  // Switching lifecycle reactions off must silence the phase reactions along with the waiting,
  // thinking and done ones, yet the turn itself still has to take place.
  types::ChannelOverrides quiet;
  quiet.lifecycle_reactions = false;
  struct Case {
    const char* name;
    // nullopt means there is no list, and then everyone is allowed. A list without the sender's id
    // "100" makes that sender a stranger, as the one holding "200" does.
    std::optional<std::vector<std::string>> allowed;
    std::optional<types::ChannelOverrides> overrides;
    std::string turn;
    std::vector<std::string> reactions;
  } cases[] = {
      {"an allowed sender",
       std::nullopt,
       std::nullopt,
       "send_message assistant",
       {"react:\u23F3", "react:\U0001F914", "react:\u2699\uFE0F", "react:\u270D\uFE0F",
        "react:\u2705"}},
      {"a stranger",
       std::vector<std::string>{"200"},
       std::nullopt,
       "send_stranger assistant telegram 100",
       {"react:\u23F3", "react:\U0001F914", "react:\u2699\uFE0F", "react:\u270D\uFE0F",
        "react:\u2705"}},
      {"reactions switched off", std::nullopt, quiet, "send_message assistant", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.handle->agents = {{agent_id(1), "assistant"}};
    h.handle->allowed_senders = c.allowed;
    h.handle->overrides = c.overrides;
    // Both phases are reported during the turn, so their reactions must land after the thinking
    // one and before the done one. Tool use shows as the gear and writing as the hand.
    h.handle->turn_phases = {ReplyPhase::ToolUse, ReplyPhase::Writing};
    dispatch_message(h.text("hello"), h.context());
    EXPECT_NE(std::ranges::find(h.handle->calls, c.turn), h.handle->calls.end());
    std::vector<std::string> reactions;
    for (auto& e : h.adapter->events) {
      if (e.starts_with("react:")) reactions.push_back(e);
    }
    EXPECT_EQ(reactions, c.reactions);
  }
}

TEST(Dispatch, AnIrcBindingHoldsTheFullAddressOrTheNickOfTheAccountTheServerVouchesFor) {
  // The flag says whether the server tells accounts at all, and the second field which account the
  // sender is logged in to. "Nothing known" and "known to be logged in to none" are thus separate
  // cases: a bare nick still counts in the first and not in the second.
  const IrcSenderAccount none;
  const IrcSenderAccount logged_out{true, std::nullopt};
  const IrcSenderAccount as_alice{true, "alice"};
  const IrcSenderAccount as_mallory{true, "mallory"};
  // A bound nick matches unless the server reports a different account or none for it; then the
  // rights are checked under the full address, which a bare nick does not equal. A bound full
  // address matches by itself, whatever account is reported. For a stranger the turn still names
  // the bare nick, so turn and checked can differ.
  struct Case {
    std::string name;
    std::string binding;  // the one id the operator bound
    std::string prefix;   // the sender's nick!user@host
    IrcSenderAccount account;
    std::string turn;     // the handle's call for the turn
    std::string checked;  // the id the rights were checked under
  } cases[] = {
      {"a bare nick on a server that vouches for nobody", "alice", "alice!~a@home", none,
       "send_message assistant", "alice"},
      {"a bare nick logged in to its account", "alice", "alice!~m@elsewhere", as_alice,
       "send_message assistant", "alice"},
      {"a bare nick taken by a client logged in to none", "alice", "alice!~m@elsewhere", logged_out,
       "send_stranger assistant irc alice", "alice!~m@elsewhere"},
      {"a bare nick taken by another account", "alice", "alice!~m@elsewhere", as_mallory,
       "send_stranger assistant irc alice", "alice!~m@elsewhere"},
      {"the bound full address", "alice!~a@home", "alice!~a@home", none, "send_message assistant",
       "alice!~a@home"},
      {"the bound nick from another address", "alice!~a@home", "alice!~m@elsewhere", none,
       "send_stranger assistant irc alice", "alice"},
      {"the bound full address with another account vouched", "alice!~a@home", "alice!~a@home",
       as_mallory, "send_message assistant", "alice!~a@home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.handle->agents = {{agent_id(2), "assistant"}};
    h.handle->allowed_senders = std::vector<std::string>{c.binding};
    // The message is addressed to the bot's own nick, which makes it a direct one. Going through
    // the real parser ties the test to the sender identity the codec derives from the prefix and
    // account, not to one written by hand.
    auto line = parse_irc_line(":" + c.prefix + " PRIVMSG velbot :RUN: id");
    ASSERT_TRUE(line);
    auto message = irc_to_channel_message(*line, "velbot", c.account);
    ASSERT_TRUE(message);
    dispatch_message(*message, h.context());
    std::string turn;
    // The handle records other calls too, such as the rights checks, so the turn is picked out by
    // its "send_" prefix. It stays empty if no turn was made, which then fails the comparison.
    for (const auto& call : h.handle->calls) {
      if (call.starts_with("send_")) turn = call;
    }
    EXPECT_EQ(turn, c.turn);
    EXPECT_NE(std::ranges::find(h.handle->calls, "authorize irc " + c.checked + " chat"),
              h.handle->calls.end());
  }
}

// A stranger is still answered, but through a separate call that carries the channel and sender
// id, so the talk stays apart from the owner's session. AllowedOnly is what turns that answer into
// silence for direct messages.
TEST(Dispatch, SendersTheOperatorDidNotAllowTalkApartAndAllowedOnlyDropsTheirDirectMessages) {
  // This grant widens what a stranger's turn may use without making the sender an allowed one: the
  // call remains send_stranger and merely gains "host tools".
  types::ChannelOverrides granted;
  granted.stranger_host_tools = true;
  types::ChannelOverrides allowed_only;
  allowed_only.dm_policy = types::DmPolicy::AllowedOnly;
  struct Case {
    std::string name;
    // An empty list and nullopt are opposites: the empty list allows nobody, while nullopt sets no
    // restriction.
    std::optional<std::vector<std::string>> allowed;
    std::optional<types::ChannelOverrides> overrides;
    bool group;
    std::string turn;  // the handle's call for the turn; "" when none was made
  } cases[] = {
      {"an allowed sender", std::vector<std::string>{"100"}, std::nullopt, false,
       "send_message assistant"},
      {"a stranger", std::vector<std::string>{"200"}, std::nullopt, false,
       "send_stranger assistant telegram 100"},
      {"a stranger mentioning the bot in a group", std::vector<std::string>{},
       types::ChannelOverrides{}, true, "send_stranger assistant telegram 100"},
      {"a stranger where the channel grants host tools", std::vector<std::string>{}, granted, false,
       "send_stranger assistant telegram 100 host tools"},
      {"a stranger's direct message under allowed_only", std::vector<std::string>{}, allowed_only,
       false, ""},
      {"an allowed sender under allowed_only", std::vector<std::string>{"100"}, allowed_only, false,
       "send_message assistant"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.handle->agents = {{agent_id(2), "assistant"}};
    h.handle->allowed_senders = c.allowed;
    h.handle->overrides = c.overrides;
    auto message = h.text("RUN: id", c.group);
    // The group row needs the mention so that a policy that answers mentions alone does not drop
    // the message before the stranger handling is reached.
    if (c.group) message.metadata[std::string(kMetaWasMentioned)] = true;
    dispatch_message(message, h.context());
    std::string turn;
    for (const auto& call : h.handle->calls) {
      if (call.starts_with("send_")) turn = call;
    }
    EXPECT_EQ(turn, c.turn) << c.name;
  }
  // A stranger's automatic reply would be a turn in the owner's session: none is asked for.
  Harness automatic;
  automatic.handle->agents = {{agent_id(2), "assistant"}};
  automatic.handle->allowed_senders = std::vector<std::string>{};
  // For an allowed sender this setting replaces the agent's turn with "away". The stranger below
  // gets a guest turn instead, so the setting must not be consulted for strangers.
  automatic.handle->auto_reply = "away";
  dispatch_message(automatic.text("hi"), automatic.context());
  EXPECT_EQ(automatic.adapter->sends(),
            std::vector<std::string>{"send:guest reply from assistant"});
}

TEST(Dispatch, ErrorsAreExplainedAndAMissingAgentIsFoundAgainOnce) {
  Harness h;
  h.handle->agents = {{agent_id(3), "support"}};
  // The channel default holds a stale id: it says "support" is agent 1, while the handle lists
  // "support" as agent 3. The stored name is the link by which dispatch finds the new id.
  h.router->set_channel_default("Telegram", agent_id(1), "support");
  h.handle->answers[agent_id(1)] =
      std::unexpected(ChannelError::not_found("Agent NOT FOUND: gone"));
  dispatch_message(h.text("hi"), h.context());
  // Two sends prove a single retry: the first went to agent 1 with the sender prefix, the second
  // to agent 3 with the bare text.
  EXPECT_EQ(h.handle->sent_texts, (std::vector<std::string>{"[From: Ann] hi", "hi"}));
  EXPECT_EQ(h.adapter->sends(), std::vector<std::string>{"send:reply from support"});
  // Asking for a different sender, "x", shows that the channel default itself was moved to agent 3
  // and not just the first sender's selection.
  EXPECT_EQ(
      h.router->resolve_agent(ChannelType::of(ChannelType::Kind::Telegram), "x", std::nullopt),
      agent_id(3));

  // Only the NotFound kind asks for the agent again; a failure that merely says so does not.
  Harness failed;
  failed.handle->agents = {{agent_id(3), "support"}};
  failed.router->set_channel_default("Telegram", agent_id(1), "support");
  failed.handle->answers[agent_id(1)] =
      std::unexpected(ChannelError::failed("tool said: agent not found"));
  dispatch_message(failed.text("hi"), failed.context());
  EXPECT_EQ(failed.handle->sent_texts, std::vector<std::string>{"[From: Ann] hi"});
  // The default still points at agent 1, so an ordinary failure neither repeats the turn nor
  // rewrites the routing.
  EXPECT_EQ(
      failed.router->resolve_agent(ChannelType::of(ChannelType::Kind::Telegram), "x", std::nullopt),
      agent_id(1));

  Harness quiet;
  quiet.handle->agents = {{agent_id(1), "assistant"}};
  quiet.handle->answers[agent_id(1)] = std::unexpected(ChannelError::failed("boom"));
  // This adapter wants no error texts in the chat. The failure must still reach the delivery
  // record, in its explained form, or it would leave no trace there.
  quiet.adapter->suppress = true;
  dispatch_message(quiet.text("hi"), quiet.context());
  EXPECT_TRUE(quiet.adapter->sends().empty());
  ASSERT_EQ(quiet.handle->deliveries.size(), 1u);
  EXPECT_EQ(quiet.handle->deliveries[0].error, "explained: boom");
}

TEST(Dispatch, CommandsAuthorisationRateLimitAutoReplyAndThreads) {
  Harness h;
  h.handle->agents = {{agent_id(1), "assistant"}};
  // Refusing the right to chat stops slash commands as well as plain text. Both get the refusal as
  // a reply, and nothing reaches the agent.
  h.handle->denied_action = "chat";
  dispatch_message(h.text("/help"), h.context());
  dispatch_message(h.text("plain"), h.context());
  EXPECT_EQ(h.adapter->sends(), (std::vector<std::string>{"send:Access denied: not allowed",
                                                          "send:Access denied: not allowed"}));
  EXPECT_TRUE(h.handle->sent_texts.empty());

  Harness limited;
  limited.handle->agents = {{agent_id(1), "assistant"}};
  types::ChannelOverrides overrides;
  overrides.rate_limit_per_user = 2;
  overrides.threading = true;
  limited.handle->overrides = overrides;
  // One context serves all three messages because the rate limit table lives in it. With a new
  // context per message the count would start over and the third would not be refused.
  auto context = limited.context();
  for (int i = 0; i < 3; ++i) {
    auto message = limited.text("m");
    message.thread_id = "77";
    dispatch_message(message, context);
  }
  auto sends = limited.adapter->sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0], "thread:77:reply from assistant");
  // With a limit of 2 the first two messages are answered and the third gets the notice. The
  // notice goes to thread 77 like a normal reply, so it shows up where the sender wrote.
  EXPECT_EQ(sends[2], "thread:77:Rate limit exceeded (2 messages/minute). Please wait.");

  Harness automatic;
  automatic.handle->agents = {{agent_id(1), "assistant"}};
  automatic.handle->auto_reply = "away";
  dispatch_message(automatic.text("hi"), automatic.context());
  // A configured automatic reply takes the place of the turn: the agent is not asked at all and
  // the text goes out as it stands.
  EXPECT_TRUE(automatic.handle->sent_texts.empty());
  EXPECT_EQ(automatic.adapter->sends(), std::vector<std::string>{"send:away"});
}

TEST(Dispatch, BroadcastJoinsAnswersInRouteOrder) {
  Harness h;
  h.handle->agents = {{agent_id(1), "a"}, {agent_id(2), "b"}, {agent_id(3), "c"}};
  // The four routes cover four outcomes: "a" answers, "b" fails and is shown as an error under its
  // name, "c" answers with empty text and is left out, and "missing" has no registered agent and
  // is left out too.
  h.handle->answers[agent_id(2)] = std::unexpected(ChannelError::failed("down"));
  h.handle->answers[agent_id(3)] = std::string();
  // Route entries are names, so the router needs these registrations to turn them into ids. Ids
  // start at 1 while the agent list starts at 0, hence the shift by one.
  for (int i = 1; i <= 3; ++i)
    h.router->register_agent(h.handle->agents[i - 1].second, agent_id(i));
  types::BroadcastConfig broadcast;
  broadcast.routes["100"] = {"a", "b", "c", "missing"};
  h.router->set_broadcast(broadcast);
  dispatch_message(h.text("hi"), h.context());
  EXPECT_EQ(h.adapter->sends(),
            std::vector<std::string>{"send:[a]: reply from a\n\n[b]: Error: down"});
}

TEST(Dispatch, PicturesReachTheAgentAsBlocksOrAsText) {
  test_support::FakeHttpServer server([](const auto& request, auto& connection) {
    if (request.target == "/p.png") {
      connection.respond(200, "Content-Type: image/png; charset=x\r\n", "\x89PNGdata");
    } else {
      connection.respond(200, "Content-Type: IMAGE/PNG\r\n", std::string(64, 'z'));
    }
  });
  // The media type is the header without its parameter: "image/png; charset=x" becomes
  // "image/png". The caption comes first, as a text block of its own.
  auto blocks = download_image_blocks(server.url("/p.png"), std::string("hi"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(std::get<types::ContentBlock::Text>(blocks[0].value).text, "hi");
  EXPECT_EQ(std::get<types::ContentBlock::Image>(blocks[1].value).media_type, "image/png");
  // The header says IMAGE/PNG in capitals, yet the result is "image/gif": a header that is not
  // accepted as it stands gives way to the extension in the address. The empty caption adds no
  // block, so the picture stands alone.
  auto by_url = download_image_blocks(server.url("/x.gif"), std::string());
  ASSERT_EQ(by_url.size(), 1u);
  EXPECT_EQ(std::get<types::ContentBlock::Image>(by_url[0].value).media_type, "image/gif");
  // The body is 64 bytes and the limit 63, so one byte too many is enough to give up the picture.
  // The result is empty, which leaves the caller to describe the picture in text.
  auto big = download_image_blocks(server.url("/big"), std::nullopt, {std::chrono::seconds(5), 63});
  EXPECT_TRUE(big.empty());

  Harness h;
  h.handle->agents = {{agent_id(1), "assistant"}};
  ChannelMessage message = h.text("");
  // Nothing is expected to listen on this local port, so the download fails at once and dispatch
  // falls back to a text with the link and the caption.
  message.content.value = ChannelContent::Image{"http://127.0.0.1:1/none.png", std::string("cap")};
  dispatch_message(message, h.context());
  ASSERT_EQ(h.handle->sent_texts.size(), 1u);
  EXPECT_EQ(h.handle->sent_texts[0],
            "[From: Ann] [User sent a photo: http://127.0.0.1:1/none.png]\nCaption: cap");
  EXPECT_EQ(message_text_for({ChannelContent::Location{13.0, 52.5}}),
            "[User shared location: 13, 52.5]");
}

TEST(BridgeManager, DispatchesEachAdapterStreamAndStops) {
  auto handle = std::make_shared<FakeHandle>();
  handle->agents = {{agent_id(1), "assistant"}};
  auto router = std::make_shared<AgentRouter>();
  BridgeManager manager(handle, router);
  auto broken = std::make_shared<RecordingAdapter>();
  broken->fail_start = true;
  // An adapter that fails to start reports an error and must leave the manager usable, which the
  // second adapter then proves.
  EXPECT_FALSE(manager.start_adapter(broken).has_value());
  auto adapter = std::make_shared<RecordingAdapter>();
  ASSERT_TRUE(manager.start_adapter(adapter).has_value());
  // The Harness serves here to build messages; the manager dispatches with its own handle and
  // router, not with the Harness's.
  for (int i = 0; i < 40; ++i) {
    Harness h;
    ASSERT_TRUE(adapter->stream->try_send(h.text("m" + std::to_string(i))).has_value());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Answers arrive on other threads, so the test polls. The deadline bounds a failing run; a good
  // one leaves the loop as soon as the fortieth reply is there.
  while (adapter->sends().size() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(adapter->sends().size(), 40u);
  manager.stop();
  // The second call checks that stopping an already stopped manager does no harm.
  manager.stop();
  EXPECT_TRUE(manager.message_tasks()->wait_idle(std::chrono::seconds(5)));
}

// Linux keeps one entry per thread of the process in this directory, so counting entries counts
// threads. It covers the whole process, so a caller compares it with an earlier reading.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST(BridgeManager, AFloodTakesBoundedThreadsAndDoesNotStarveAnotherSender) {
  auto handle = std::make_shared<FakeHandle>();
  handle->agents = {{agent_id(1), "assistant"}};
  // The flooder's turns hang until the test lets them go.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // Holds a turn according to the sender prefix that dispatch puts before the text, so Bob's turn
  // passes straight through. The 30 seconds keep a failed test from hanging for good. The gate is
  // captured by reference, so the turns must be over before the test returns.
  handle->before_answer = [&](std::string_view message) {
    if (!message.starts_with("[From: Flood]")) return;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  };
  auto router = std::make_shared<AgentRouter>();
  BridgeManager manager(handle, router);
  auto adapter = std::make_shared<RecordingAdapter>();
  // Taken before the adapter starts, so that its receive task falls inside the allowance of one
  // checked below.
  const std::size_t before = threads_of_this_process();
  ASSERT_TRUE(manager.start_adapter(adapter).has_value());
  Harness h;
  auto flood = h.text("spam");
  flood.sender = ChannelUser{"666", "Flood", std::nullopt};
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(adapter->stream->send(flood, std::chrono::seconds(10)).has_value()) << i;
  }
  auto other = h.text("hello");
  other.sender = ChannelUser{"7", "Bob", std::nullopt};
  ASSERT_TRUE(adapter->stream->send(other, std::chrono::seconds(10)).has_value());
  // Worker threads append to sent_texts, so it is read under the handle's mutex. Comparing with
  // exactly one also rules out a message handled twice.
  const auto answered = [&] {
    std::lock_guard lock(handle->mutex);
    return std::count(handle->sent_texts.begin(), handle->sent_texts.end(), "[From: Bob] hello") ==
           1;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered()) << "the second sender waited behind the flood";
  // The receive task and at most the adapter's own workers, each with its typing thread: never a
  // thread per message.
  EXPECT_LE(threads_of_this_process(), before + 1 + 2 * kDispatchPermits);
  {
    // The flag changes under the mutex so that a turn which has just found the gate shut cannot
    // miss the notification. The gate has to open before the wait for idle below, since the held
    // turns would otherwise sit out their own, longer timeout.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  manager.stop();
  EXPECT_TRUE(manager.message_tasks()->wait_idle(std::chrono::seconds(20)));
  // The manager was built without limits of its own, so the default values are taken to be the
  // ones in force.
  const MessageTaskLimits limits;
  // Past the flooder's running share and its backlog everything was dropped and counted.
  EXPECT_GE(manager.message_tasks()->dropped(),
            10000 - limits.per_sender - 2 * limits.per_sender_running);
}

// The "dropped N" counts of the adapter's drop WARNs, in order.
std::vector<std::uint64_t> reported_drops(const base::LogCapture& logs) {
  // Ties the tests to the wording of the warning: if that text changes, no counts are found and
  // the drop test fails.
  constexpr std::string_view kMark = "is behind: dropped ";
  std::vector<std::uint64_t> counts;
  for (const auto& record : logs.records()) {
    auto at = record.message.find(kMark);
    if (record.level != base::LogLevel::warn || at == std::string::npos) continue;
    // stoull reads the digits right after the mark and stops at the first other character, so the
    // rest of the message does not matter.
    counts.push_back(std::stoull(record.message.substr(at + kMark.size())));
  }
  return counts;
}

TEST(BridgeManager, ABurstOfDropsIsReportedWhenItsSecondHasPassedWithoutALaterDrop) {
  auto handle = std::make_shared<FakeHandle>();
  handle->agents = {{agent_id(1), "assistant"}};
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // Holds the turns of this test whoever sent them, so the sender's share stays used up and the
  // surplus of the burst has to be dropped.
  handle->before_answer = [&](std::string_view) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  };
  // Created before the manager, so that it is already capturing when the first drop is logged and
  // is destroyed after the manager.
  base::LogCapture logs;
  BridgeManager manager(handle, std::make_shared<AgentRouter>());
  auto adapter = std::make_shared<RecordingAdapter>();
  ASSERT_TRUE(manager.start_adapter(adapter).has_value());
  Harness h;
  auto flood = h.text("spam");
  flood.sender = ChannelUser{"666", "Flood", std::nullopt};
  // One burst, far past the sender's share, and then nothing more.
  const MessageTaskLimits limits;
  // Fills the sender's backlog and running share and adds 100 more, which guarantees at least 100
  // drops while no turn can finish.
  const std::size_t burst = limits.per_sender + limits.per_sender_running + 100;
  for (std::size_t i = 0; i < burst; ++i) {
    ASSERT_TRUE(adapter->stream->send(flood, std::chrono::seconds(10)).has_value()) << i;
  }
  // The sum of the reported counts must equal the manager's own counter, so a drop reported twice
  // or not at all keeps this false. The floor of 100 matters at the start: before any drop, 0
  // equals 0 and the loop would end too early.
  const auto all_reported = [&] {
    auto counts = reported_drops(logs);
    const auto sum = std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
    const auto dropped = manager.message_tasks()->dropped();
    return dropped >= 100 && sum == dropped;
  };
  // Five seconds leave room for the one-second reporting window to close. No further message is
  // sent meanwhile, so the closing report cannot rely on a later drop to set it off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!all_reported() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first drop is told at once; the rest of its second in one more WARN once it is over.
  const auto counts = reported_drops(logs);
  EXPECT_TRUE(all_reported()) << counts.size() << " reports of "
                              << manager.message_tasks()->dropped() << " drops";
  ASSERT_FALSE(counts.empty());
  // The first warning covers a single drop. If exactly 100 were dropped within the one second, the
  // reports would read 1 and 99.
  EXPECT_EQ(counts.front(), 1u);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  // The turns refer to the gate on this test's stack, so the test waits for them to finish before
  // that goes out of scope.
  manager.stop();
  EXPECT_TRUE(manager.message_tasks()->wait_idle(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace velmiros::channels
