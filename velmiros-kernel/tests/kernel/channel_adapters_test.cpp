// Sending a text on a registered adapter: what reaches the adapter and what the caller is told.
#include "velmiros/kernel/kernel/channel_adapters.hpp"

#include <gtest/gtest.h>

#include "velmiros/channels/formatter/formatter.hpp"

namespace velmiros::kernel {
namespace {

// An adapter that keeps what it is given. `to` grows on each send, failed ones included, while
// `sent` grows only when the send succeeds.
class RecordingAdapter : public channels::ChannelAdapter {
 public:
  RecordingAdapter(std::string name, bool fails) : name_(std::move(name)), fails_(fails) {}
  std::string name() const override { return name_; }
  channels::ChannelType channel_type() const override {
    return channels::ChannelType::custom_named(name_);
  }
  channels::ChannelResult<channels::SharedMessageStream> start() override {
    // Starting fails on purpose: the test sends without starting its adapters, so no message
    // stream is needed.
    return std::unexpected(channels::ChannelError{channels::ChannelErrorKind::Failed, "no"});
  }
  channels::AdapterResult send(const channels::ChannelUser& user,
                               channels::ChannelContent content) override {
    // Noted before the failure check, so a refused send still shows whom it was meant for.
    to.push_back(user.platform_id + " / " + user.display_name);
    if (fails_) {
      return std::unexpected(
          channels::ChannelError{channels::ChannelErrorKind::Peer, "chat is gone"});
    }
    // std::get throws if the content is anything but text, so a message wrapped as another kind
    // can't pass unnoticed.
    sent.push_back(std::get<channels::ChannelContent::Text>(content.value).text);
    return {};
  }
  channels::AdapterResult stop() override { return {}; }

  std::vector<std::string> sent;
  std::vector<std::string> to;  // "platform id / display name" of each send

 private:
  std::string name_;
  bool fails_;
};

TEST(SendOnChannel, WeComGetsItsFormatAndFailuresSayWhatFailed) {
  const std::string text = "**Done** — see [the notes](https://example.test/n)";
  // Were plain text the same as the source, a formatted message couldn't be told from an untouched
  // one, and the wecom and slack cases would prove nothing.
  ASSERT_NE(channels::format_for_channel(text, types::OutputFormat::PlainText), text);
  types::ChannelsConfig config;
  // The section must exist, as the loop writes each case's format through it.
  config.wecom.emplace();
  struct Case {
    const char* channel;
    std::optional<types::OutputFormat> wecom_format;
    std::string delivered;  // empty: the send fails
    // The whole confirmation for a send that succeeds, but just the beginning of the error for one
    // that fails; the list of channels after "[" is left unchecked.
    std::string result;
  };
  // Without a format of its own, wecom gets plain text; with Markdown set, it gets that format.
  // The slack case sets wecom's format to plain text and still expects the source text, asterisks
  // and link included, so the setting must not leak to other channels.
  const std::vector<Case> cases = {
      {"wecom", std::nullopt, channels::format_for_channel(text, types::OutputFormat::PlainText),
       "Message sent to u1 via wecom"},
      {"wecom", types::OutputFormat::Markdown,
       channels::format_for_channel(text, types::OutputFormat::Markdown),
       "Message sent to u1 via wecom"},
      {"slack", types::OutputFormat::PlainText, text, "Message sent to u1 via slack"},
      {"broken", std::nullopt, "", "Channel send failed: chat is gone"},
      {"absent", std::nullopt, "", "Channel 'absent' not found. Available channels: ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    ChannelAdapterMap adapters;
    // Shares the adapters with the map under test, so their records can be read after the send.
    std::map<std::string, std::shared_ptr<RecordingAdapter>> made;
    for (const char* name : {"broken", "slack", "wecom"}) {
      // The string_view makes this a comparison of characters; two `const char*` would be compared
      // by address.
      made[name] = std::make_shared<RecordingAdapter>(name, std::string_view(name) == "broken");
      adapters.insert(name, made[name]);
    }
    // Written in every case, nullopt included, because `config` outlives the loop and would
    // otherwise carry the previous format along.
    config.wecom->overrides.output_format = c.wecom_format;
    auto sent = send_on_channel(adapters, config, c.channel, "u1", text, std::nullopt);
    if (c.delivered.empty()) {
      ASSERT_FALSE(sent);
      EXPECT_TRUE(sent.error().text().starts_with(c.result)) << sent.error().text();
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, c.result);
    // The adapters are new in each case, so exactly one message is expected; a second send would
    // fail here as well.
    EXPECT_EQ(made[c.channel]->sent, std::vector<std::string>{c.delivered});
    // The recipient is the user's platform id and display name alike.
    EXPECT_EQ(made[c.channel]->to, std::vector<std::string>{"u1 / u1"});
  }
}

}  // namespace
}  // namespace velmiros::kernel
