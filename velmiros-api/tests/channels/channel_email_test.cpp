// E-mail on the daemon's path: a configured `channels.email` section starts its adapter with the
// API, a message dropped into a real dovecot's mailbox reaches the agent and its reply goes out
// through a real aiosmtpd (STARTTLS, a checked login), threaded to the message; the password
// reaches neither a log line nor the model.
#include <gtest/gtest.h>

#include "booted_api.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/dovecot_server.hpp"
#include "velmiros/test_support/smtp_server.hpp"
#include "velmiros/types/config/email.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;

class ChannelEmailTest : public testing::BootedApiTest {
 protected:
  static constexpr const char* kVariables[] = {"VELMIROS_TEST_EMAIL", "VELMIROS_EMAIL_CA_FILE"};
  void SetUp() override {
    for (const char* name : kVariables) base::process_env().remove(name);
  }
  void TearDown() override {
    if (state_ && state_->channels) state_->channels->stop();
    for (const char* name : kVariables) base::process_env().remove(name);
    testing::BootedApiTest::TearDown();
  }
};

TEST_F(ChannelEmailTest, AMailReachesTheAgentAndTheReplyIsSentThreadedToIt) {
  if (!test_support::DovecotServer::available() || !test_support::SmtpServer::available()) {
    GTEST_SKIP() << "dovecot or Python's aiosmtpd is not installed (scripts/setup installs "
                    "dovecot-imapd and python3-aiosmtpd)";
  }
  constexpr const char* kPassword = "mail-s3cret";
  test_support::DovecotServer imap("bot@test.local", kPassword);
  test_support::SmtpServer smtp(test_support::SmtpServer::Tls::StartTls, "bot@test.local",
                                kPassword);
  ASSERT_TRUE(imap.certified() && smtp.certified());
  test_support::TestDir authorities;
  test_support::write_file(
      authorities.path() / "both.pem",
      test_support::file_text(imap.ca_file()) + test_support::file_text(smtp.ca_file()));
  base::process_env().set("VELMIROS_TEST_EMAIL", kPassword);
  base::process_env().set("VELMIROS_EMAIL_CA_FILE", (authorities.path() / "both.pem").string());
  imap.deliver(
      "From: Alice <alice@example.org>\r\nSubject: [help] printer\r\nMessage-ID: "
      "<q1@example.org>\r\n\r\nThe printer is out of paper.\r\n");
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  base::LogCapture logs;
  boot([&](types::KernelConfig& config) {
    types::EmailConfig section;
    section.imap_host = "localhost";
    section.imap_port = imap.port();
    section.smtp_host = "localhost";
    section.smtp_port = smtp.port();
    section.username = "bot@test.local";
    section.password_env = "VELMIROS_TEST_EMAIL";
    section.poll_interval_secs = 1;
    section.default_agent = "scribe";
    config.channels.email = section;
  });
  auto messages = smtp.wait_messages(1);
  for (int i = 0; i < 30 && messages.empty(); ++i) messages = smtp.wait_messages(1);
  ASSERT_EQ(messages.size(), 1u) << smtp.log();
  EXPECT_TRUE(messages[0].starts_with("from bot@test.local\nto alice@example.org\n\n"));
  EXPECT_NE(messages[0].find("Subject: Re: [help] printer\r\n"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("In-Reply-To: <q1@example.org>\r\n"), std::string::npos);
  EXPECT_NE(messages[0].find(base::base64_encode("hello from the agent")), std::string::npos);
  ASSERT_FALSE(provider_.requests().empty());
  const std::string asked = provider_.requests().back().body;
  EXPECT_NE(asked.find("Subject: printer"), std::string::npos);
  EXPECT_NE(asked.find("The printer is out of paper."), std::string::npos);
  EXPECT_EQ(asked.find(kPassword), std::string::npos);
  EXPECT_EQ(imap.seen_count(), 1u);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace velmiros::api
