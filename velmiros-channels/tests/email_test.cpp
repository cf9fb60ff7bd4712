// The e-mail adapter: addresses, subjects, the sender filter, message reading and reply texts
// as tables, and the adapter against a real dovecot (IMAP with TLS, a password file) and a real
// aiosmtpd (SMTP with STARTTLS or TLS from the first byte, a checked login) on loopback: mail
// in, marked seen only once delivered, in batches; replies out, threaded.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/email/email_adapter.hpp"
#include "velmiros/test_support/dovecot_server.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/listening_port.hpp"
#include "velmiros/test_support/smtp_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;

// Each input goes through both functions. An address is taken from angle brackets only when a ">"
// follows the "<": in "x > y <z" it comes too early, and the trimmed text is returned whole.
// "empty <>" gives an empty address. A tag is dropped only at the start and when closed, so "Re:
// [tag] x" stays as it is.
TEST(EmailText, AddressesAndSubjectTags) {
  struct Case {
    std::string in;
    std::string address;
    std::string untagged;
  } cases[] = {
      {"Alice <alice@example.org>", "alice@example.org", "Alice <alice@example.org>"},
      {"  bob@example.org ", "bob@example.org", "bob@example.org"},
      {"Broken <bob@example.org", "Broken <bob@example.org", "Broken <bob@example.org"},
      {"x > y <z", "x > y <z", "x > y <z"},
      {"empty <>", "", "empty <>"},
      {"[tag] hello", "[tag] hello", "hello"},
      {"  [tag]  ", "[tag]", ""},
      {"[no close", "[no close", "[no close"},
      {"Re: [tag] x", "Re: [tag] x", "Re: [tag] x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_email_address(c.in), c.address) << c.in;
    EXPECT_EQ(strip_subject_tag(c.in), c.untagged) << c.in;
  }
}

TEST(EmailText, TheSenderFilterComparesTheParsedAddressOrItsDomain) {
  struct Case {
    std::string from;
    std::vector<std::string> allowed;
    bool accepted;
  } cases[] = {
      {"alice@example.org", {}, true},
      {"", {}, true},
      {"alice@example.org", {"alice@example.org"}, true},
      {"Alice@Example.org", {"alice@example.org"}, true},
      {"alice@example.org", {"example.org"}, true},
      {"alice@example.org", {"@example.org"}, true},
      // A text merely contained in the address is no match.
      {"alice@example.org.evil.test", {"example.org"}, false},
      {"alice@example.org.evil.test", {"alice@example.org"}, false},
      {"mallory@evil.test", {"alice@example.org", "example.org"}, false},
      {"xalice@example.org", {"alice@example.org"}, false},
      {"", {"example.org"}, false},
      {"alice@example.org", {""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(email_sender_allowed(c.from, c.allowed), c.accepted) << c.from;
  }
}

// The bars make a missing header show as an empty gap between them.
std::string describe(const std::expected<FetchedEmail, ChannelError>& email) {
  if (!email) return "error";
  return email->from_addr + " | " + email->subject + " | " + email->message_id + " | " +
         email->body;
}

// The first of two equal headers wins, and a folded value is joined with one space. Two encoded
// words side by side are joined without the blank between them; the spaces in the result come from
// the underscores. In a quoted-printable body a "=" at the end of a line vanishes with the line
// break, joining both halves.
TEST(EmailText, FetchedMessagesGiveSenderSubjectIdAndTheBodyPart) {
  struct Case {
    std::string name;
    std::string message;
    std::string parsed;
  } cases[] = {
      {"plain",
       "From: Alice <alice@example.org>\r\nSubject: hi\r\nMessage-ID: <m1@x>\r\n\r\nbody\r\n",
       "alice@example.org | hi | <m1@x> | body\r\n"},
      {"no headers of interest", "X-Other: 1\r\n\r\nbody", " |  |  | body"},
      {"header names in any case, first occurrence, folded value",
       "FROM: a@x.org\r\nfrom: b@x.org\r\nsubject: one\r\n two\r\n\r\nb",
       "a@x.org | one two |  | b"},
      {"encoded words",
       "From: =?UTF-8?B?w4lsaXNl?= <e@x.org>\r\nSubject: =?utf-8?Q?caf=C3=A9_au?= "
       "=?ISO-8859-1?Q?_lait_=E9?=\r\n\r\nb",
       "e@x.org | caf\u00e9 au lait \u00e9 |  | b"},
      {"quoted-printable latin-1 body",
       "From: a@x.org\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nd=E9j=\r\n=E0 vu",
       "a@x.org |  |  | d\u00e9j\u00e0 vu"},
      {"html then plain",
       "From: a@x.org\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
       "--b1\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n"
       "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"
       "\r\naGVsbG8g\r\nd29ybGQ=\r\n--b1--\r\n",
       "a@x.org |  |  | hello world"},
      {"html only",
       "From: a@x.org\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
       "--b1\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--b1--\r\n",
       "a@x.org |  |  | <p>hi</p>"},
      {"plain text only inside a nested multipart",
       "From: a@x.org\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain"
       "\r\n\r\ninner\r\n--i--\r\n--o--\r\n",
       "a@x.org |  |  | --i\r\nContent-Type: text/plain\r\n\r\ninner\r\n--i--"},
      {"bad base64 body", "From: a@x.org\r\nContent-Transfer-Encoding: base64\r\n\r\n@@@",
       "a@x.org |  |  | "},
      {"no message at all", "", "error"},
  };
  // A plain part beats an html part that stands before it; html is taken when there is no plain
  // one. Only the outer level of parts is searched, so a nested multipart comes out as raw text. A
  // body that cannot be decoded becomes empty, whereas an empty message is an error.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_email(c.message)), c.parsed) << c.name;
}

// The subject line is written only if something is left once the tag is gone, so "[tag]" yields
// the body alone with no blank line before it.
TEST(EmailText, TheAgentGetsTheCleanSubjectAndTheTrimmedBody) {
  EXPECT_EQ(email_content_text({"a@x", "[tag] word", "", "\n  body  \n"}), "Subject: word\n\nbody");
  EXPECT_EQ(email_content_text({"a@x", "[tag]", "", " body "}), "body");
  EXPECT_EQ(email_content_text({"a@x", "", "", ""}), "");
  EXPECT_EQ(email_content_text({"a@x", "[open", "", "b"}), "Subject: [open\n\nb");
}

// A text can bring its own subject, but only as an exact "Subject: " at its start with "\n\n"
// after the line: lower case, a missing space, a single line break or CRLF leave the whole text as
// the body. A stored subject is put behind "Re: " unchanged, so an earlier "Re:" or a tag stays.
// The default appears only when nothing is stored; an empty stored subject gives "Re: ".
TEST(EmailText, ReplySubjectsAndBodies) {
  struct Case {
    std::string text;
    std::optional<std::string> stored;
    std::string subject;
    std::string body;
  } cases[] = {
      {"Subject: Status \n\nall good\n", std::nullopt, "Status", "all good\n"},
      {"Subject: Status\nno gap", std::nullopt, "VelmirOS Reply", "Subject: Status\nno gap"},
      {"Subject: Status\r\n\r\nbody", std::nullopt, "VelmirOS Reply",
       "Subject: Status\r\n\r\nbody"},
      {"subject: x\n\nb", "old", "Re: old", "subject: x\n\nb"},
      {"Subject:x\n\nb", std::nullopt, "VelmirOS Reply", "Subject:x\n\nb"},
      {"plain", "[tag] hello", "Re: [tag] hello", "plain"},
      {"plain", "", "Re: ", "plain"},
      {"plain", "Re: earlier", "Re: Re: earlier", "plain"},
      {"", std::nullopt, "VelmirOS Reply", ""},
  };
  for (const auto& c : cases) {
    auto parts = email_reply_parts(c.text, c.stored);
    EXPECT_EQ(parts.subject, c.subject) << c.text;
    EXPECT_EQ(parts.body, c.body) << c.text;
  }
  EXPECT_EQ(mailbox_error("a@example.org"), std::nullopt);
  EXPECT_EQ(mailbox_error("no-at"), "Missing domain or user");
  // The address is split at its last "@", so the user part is "a@b\r\nBcc: c". That is why the
  // error names the user part although the line break comes after the first "@".
  EXPECT_EQ(mailbox_error("a@b\r\nBcc: c@d"), "Invalid character in the user part");
  EXPECT_EQ(mailbox_error("a@b c.org"), "Invalid character in the domain part");
  // A subject line cannot add a header: its line breaks go into an encoded word.
  std::string message = build_reply_message("bot@x.org", "a@x.org", "hi\r\nBcc: evil@x.org",
                                            std::string("<m1@x>"), "body");
  EXPECT_EQ(message.find("\r\nBcc:"), std::string::npos) << message;
  EXPECT_NE(message.find("\r\nIn-Reply-To: <m1@x>\r\n"), std::string::npos) << message;
}

TEST(EmailText, ReplyContextsKeepTheLatestEntryPerSenderAndABoundedNumberOfSenders) {
  ReplyContexts contexts(2);
  contexts.put("a@x", {"one", "<1>"});
  contexts.put("a@x", {"two", "<2>"});
  contexts.put("b@x", {"b", "<b>"});
  // The second put for a@x replaced its entry, so two senders fill the limit of 2. This read comes
  // after b@x was stored, yet a@x is the next to go: reading an entry does not make its sender
  // recent.
  EXPECT_EQ(contexts.get("a@x")->subject, "two");
  contexts.put("c@x", {"c", "<c>"});
  EXPECT_FALSE(contexts.get("a@x"));  // the sender seen longest ago went
  EXPECT_EQ(contexts.get("c@x")->message_id, "<c>");
  EXPECT_FALSE(contexts.get("A@x"));
}

class EmailServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "bot@test.local";
  static constexpr const char* kPassword = "imap-s3cret";

  // A skip in SetUp keeps the test body from running, so the tests below start a DovecotServer
  // without asking again. Those that need SMTP check for it themselves.
  void SetUp() override {
    if (!test_support::DovecotServer::available()) {
      GTEST_SKIP() << "dovecot is not installed (scripts/setup installs dovecot-imapd)";
    }
  }

  // One file trusting both servers' own certificates.
  std::string authorities(const test_support::DovecotServer& imap,
                          const test_support::SmtpServer& smtp) {
    // The settings hold a single authority file for both connections, while each server has its
    // own certificate, so a test that polls and sends through one adapter needs the two joined.
    auto path = dir_.path() / "authorities.pem";
    test_support::write_file(
        path, test_support::file_text(imap.ca_file()) + test_support::file_text(smtp.ca_file()));
    return path.string();
  }

  // Without smtp_ca only the IMAP server's authority is set, so a test that sends must pass the
  // SMTP server's file or the joined one. An SMTP port equal to implicit gets TLS from the first
  // byte, another port STARTTLS. Tests that only poll pass port 1 for SMTP.
  std::unique_ptr<EmailAdapter> adapter(const test_support::DovecotServer& imap,
                                        std::uint16_t smtp_port,
                                        std::vector<std::string> allowed = {},
                                        std::string smtp_ca = {}, std::uint16_t implicit = 465,
                                        std::string password = kPassword) {
    EmailSettings settings;
    settings.io_timeout = 5s;
    settings.tls_ca_file = smtp_ca.empty() ? imap.ca_file() : smtp_ca;
    settings.smtp_implicit_tls_port = implicit;
    return std::make_unique<EmailAdapter>("localhost", imap.port(), "localhost", smtp_port, kUser,
                                          extensions::SecretText(password), 1,
                                          std::vector<std::string>{}, std::move(allowed), settings);
  }

  // Belongs to the fixture, so the joined authority file outlives the adapters local to a test
  // body.
  test_support::TestDir dir_;

  // The number goes into the subject, the id and the body, so each of them tells which mail
  // arrived. The tag is there to be dropped from the agent's text but kept in the subject of a
  // reply.
  static std::string mail(int n, std::string from = "Alice <alice@example.org>") {
    return "From: " + from + "\r\nSubject: [tag] hello " + std::to_string(n) +
           "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\n\r\nbody " +
           std::to_string(n) + "\r\n";
  }
};

TEST_F(EmailServerTest, UnseenMailFromAcceptedSendersArrivesAndIsThenMarkedSeen) {
  test_support::DovecotServer imap(kUser, kPassword);
  ASSERT_TRUE(imap.certified());
  imap.deliver(mail(1));
  imap.deliver(mail(2, "mallory@evil.test"));
  base::LogCapture logs;
  auto email = adapter(imap, 1, {"example.org"});
  auto stream = email->start();
  ASSERT_TRUE(stream);
  auto message = (*stream)->recv(20s);
  ASSERT_TRUE(message) << imap.log();
  EXPECT_EQ(content_debug_text(message->content), "Text(Subject: hello 1\n\nbody 1)");
  EXPECT_EQ(message->sender.platform_id, "alice@example.org");
  EXPECT_EQ(message->platform_message_id, "<m1@example.org>");
  EXPECT_FALSE(message->is_group);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Mail is marked after it was handed over, so a returned recv does not mean that the flag is
  // already set.
  while (imap.seen_count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The mail of the refused sender is marked too, so that later polls for unseen mail do not meet
  // it again.
  EXPECT_EQ(imap.seen_count(), 2u);
  // Timed out and not closed: the adapter is still running, and neither the refused mail nor a
  // second copy of the first came through.
  EXPECT_EQ((*stream)->recv(500ms).error(), base::WaitError::timed_out);
  ASSERT_TRUE(email->stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Email adapter shutting down"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
  }
}

TEST_F(EmailServerTest, MailThatDidNotReachTheBridgeStaysUnseen) {
  test_support::DovecotServer imap(kUser, kPassword);
  imap.deliver(mail(1));
  base::LogCapture logs;
  auto email = adapter(imap, 1);
  auto stream = email->start();
  ASSERT_TRUE(stream);
  (*stream)->close();  // the bridge is gone before the first poll
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Without this wait the count below could be 0 simply because no poll had run yet.
  while (!logs.contains(base::LogLevel::info, "Email channel receiver dropped, stopping poll") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Email channel receiver dropped, stopping poll"));
  EXPECT_EQ(imap.seen_count(), 0u);
}

TEST_F(EmailServerTest, APollTakesAtMostFiftyMessagesAndTheRestComeLater) {
  test_support::DovecotServer imap(kUser, kPassword);
  for (int n = 1; n <= 60; ++n) imap.deliver(mail(n));
  auto email = adapter(imap, 1);
  auto stream = email->start();
  ASSERT_TRUE(stream);
  // Sixty mails do not fit into one batch of fifty. Sixty receives with sixty different ids mean
  // that none was lost between batches and none came twice.
  std::set<std::string> ids;
  for (int n = 0; n < 60; ++n) {
    auto message = (*stream)->recv(20s);
    ASSERT_TRUE(message) << n;
    ids.insert(message->platform_message_id);
  }
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_EQ((*stream)->recv(500ms).error(), base::WaitError::timed_out);
}

TEST_F(EmailServerTest, AWrongPasswordIsALoginErrorAfterBothWays) {
  test_support::DovecotServer imap(kUser, kPassword);
  base::LogCapture logs;
  auto email = adapter(imap, 1, {}, {}, 465, "wrong-password");
  // The start succeeds even with a wrong password: the login belongs to the polling loop, and its
  // failure shows only in the log.
  ASSERT_TRUE(email->start());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!logs.contains(base::LogLevel::error, "IMAP poll error: IMAP login failed: ") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The leading semicolon marks this as the tail of a longer message: the error of the first login
  // comes before it, so both reasons can be read.
  EXPECT_TRUE(logs.contains(base::LogLevel::error, "; AUTH=PLAIN also failed: "));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("wrong-password"), std::string::npos) << record.message;
  }
}

TEST_F(EmailServerTest, RepliesGoOutOverStartTlsThreadedToTheSendersLastMessage) {
  if (!test_support::SmtpServer::available()) {
    GTEST_SKIP() << "Python's aiosmtpd is not installed (scripts/setup installs python3-aiosmtpd)";
  }
  test_support::DovecotServer imap(kUser, kPassword);
  imap.deliver(mail(7));
  test_support::SmtpServer smtp(test_support::SmtpServer::Tls::StartTls, kUser, kPassword);
  ASSERT_TRUE(smtp.certified());
  auto email = adapter(imap, smtp.port(), {}, authorities(imap, smtp));
  // Before any poll there is no context: the default subject and no In-Reply-To.
  auto first = email->send({"Alice <alice@example.org>", "", {}}, ChannelContent::text("first"));
  ASSERT_TRUE(first) << first.error().text() << smtp.log();
  auto stream = email->start();
  ASSERT_TRUE(stream);
  // Receiving the mail is what gives the adapter a subject and an id to answer to. The stop that
  // follows shows that sending needs no running poll and that the stored context outlasts it.
  ASSERT_TRUE((*stream)->recv(20s));
  ASSERT_TRUE(email->stop());
  auto threaded = email->send({"alice@example.org", "", {}}, ChannelContent::text("second"));
  ASSERT_TRUE(threaded) << threaded.error().text();
  // Only text goes out: an image is logged and dropped.
  EXPECT_TRUE(email->send({"alice@example.org", "", {}},
                          ChannelContent{ChannelContent::Image{"http://x/y.png", {}}}));
  auto messages = smtp.wait_messages(2);
  ASSERT_EQ(messages.size(), 2u) << smtp.log();
  EXPECT_TRUE(messages[0].starts_with("from bot@test.local\nto alice@example.org\n\n"))
      << messages[0];
  EXPECT_NE(messages[0].find("Subject: VelmirOS Reply\r\n"), std::string::npos);
  EXPECT_EQ(messages[0].find("In-Reply-To:"), std::string::npos);
  EXPECT_NE(messages[0].find("Zmlyc3Q="), std::string::npos);  // "first"
  EXPECT_NE(messages[1].find("Subject: Re: [tag] hello 7\r\n"), std::string::npos) << messages[1];
  EXPECT_NE(messages[1].find("In-Reply-To: <m7@example.org>\r\n"), std::string::npos);
  // Still two messages after three successful sends: the image produced none.
  EXPECT_EQ(smtp.messages().size(), 2u);
}

TEST_F(EmailServerTest, OnTheImplicitTlsPortTheReplyGoesOutOverTlsFromTheFirstByte) {
  if (!test_support::SmtpServer::available()) {
    GTEST_SKIP() << "Python's aiosmtpd is not installed (scripts/setup installs python3-aiosmtpd)";
  }
  test_support::DovecotServer imap(kUser, kPassword);
  test_support::SmtpServer smtp(test_support::SmtpServer::Tls::Implicit, kUser, kPassword);
  // The server's port is passed twice, as the SMTP port and as the implicit TLS port; their being
  // equal is what selects TLS from the first byte.
  auto email = adapter(imap, smtp.port(), {}, smtp.ca_file(), smtp.port());
  auto sent = email->send({"alice@example.org", "", {}}, ChannelContent::text("over tls"));
  ASSERT_TRUE(sent) << sent.error().text() << smtp.log();
  ASSERT_EQ(smtp.wait_messages(1).size(), 1u);
  // The same server on a STARTTLS port: the plain greeting never comes.
  auto plain = adapter(imap, smtp.port(), {}, smtp.ca_file());
  // The server waits for a TLS handshake while the client waits for a greeting, so the send ends
  // only when one side gives up.
  EXPECT_FALSE(plain->send({"alice@example.org", "", {}}, ChannelContent::text("x")));
}

TEST_F(EmailServerTest, ARefusedSmtpLoginAndABadRecipientAreErrorsWithTheirTexts) {
  if (!test_support::SmtpServer::available()) {
    GTEST_SKIP() << "Python's aiosmtpd is not installed (scripts/setup installs python3-aiosmtpd)";
  }
  test_support::DovecotServer imap(kUser, kPassword);
  // The server expects "other" while the adapter sends kPassword, so the connection and its TLS
  // work and just the login is refused.
  test_support::SmtpServer smtp(test_support::SmtpServer::Tls::StartTls, kUser, "other");
  auto email = adapter(imap, smtp.port(), {}, smtp.ca_file());
  auto refused = email->send({"alice@example.org", "", {}}, ChannelContent::text("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("SMTP send failed: authentication refused: 535"))
      << refused.error().text() << smtp.log();
  EXPECT_EQ(email->send({"nobody", "", {}}, ChannelContent::text("x")).error().text(),
            "Invalid recipient email 'nobody': Missing domain or user");
  EXPECT_TRUE(smtp.messages().empty());
}

// A server on loopback that answers the first command with a reply that never ends: SMTP
// continuation lines in plain text, or IMAP untagged answers with literals over TLS.
class EndlessServer {
 public:
  enum class Kind { Smtp, Imap };
  // Certificate and script must be on disk before the process starts. The wait for the port keeps
  // the first connection of a test from being refused because the script is still loading.
  explicit EndlessServer(Kind kind) : port_(test_support::free_port()) {
    test_support::make_localhost_certificate(dir_.path());
    test_support::write_file(dir_.path() / "server.py", kScript);
    pid_ = test_support::spawn(
        {"/usr/bin/python3", (dir_.path() / "server.py").string(), std::to_string(port_),
         kind == Kind::Imap ? "imap" : "smtp", (dir_.path() / "cert.pem").string(),
         (dir_.path() / "key.pem").string()},
        {}, (dir_.path() / "server.log").string());
    test_support::wait_port_listening(port_, 20s);
  }
  ~EndlessServer() {
    // A kill with 0 or -1 would signal a whole set of processes, so a pid that names no single
    // child must stop here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Comes before the members are destroyed, because the script reads the certificate from dir_
    // for each IMAP connection.
    test_support::wait_exit(pid_, 5s);
  }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }

 private:
  // Serves one connection at a time and sends until the client hangs up; the failing sendall ends
  // that connection and the next is accepted. The hyphen in "250-" tells an SMTP client that more
  // lines follow, so the reply has no end. One SMTP chunk is 206 bytes times 256, or 52,736, so
  // the second passes the bound of 65,536. An IMAP chunk carries a literal of 1,048,576 bytes, so
  // the bound of 134,217,728 takes about 128 of them.
  static constexpr const char* kScript = R"(
import socket, ssl, sys
port, mode, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(4)
while True:
    conn, _ = server.accept()
    try:
        if mode == "imap":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            conn = context.wrap_socket(conn, server_side=True)
            conn.sendall(b"* OK ready\r\n")
            conn.recv(4096)
            chunk = b"* 1 FETCH (BODY[] {1048576}\r\n" + b"x" * 1048576 + b")\r\n"
        else:
            conn.sendall(b"220 ready\r\n")
            conn.recv(4096)
            chunk = (b"250-" + b"x" * 200 + b"\r\n") * 256
        while True:
            conn.sendall(chunk)
    except Exception:
        pass
    finally:
        conn.close()
)";
  test_support::TestDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(EmailPeers, RepliesThatNeverEndAreCutAtTheirBoundAndTheConnectionDropped) {
  EndlessServer smtp(EndlessServer::Kind::Smtp);
  EndlessServer imap(EndlessServer::Kind::Imap);
  EmailSettings settings;
  settings.io_timeout = 5s;
  // The IMAP certificate is enough, since the SMTP side is cut off at the reply to its first
  // command, before TLS begins.
  settings.tls_ca_file = imap.ca_file();
  EmailAdapter email("localhost", imap.port(), "127.0.0.1", smtp.port(), "bot@test.local",
                     extensions::SecretText("pw"), 1, {}, {}, settings);
  auto sent = email.send({"alice@example.org", "", {}}, ChannelContent::text("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "SMTP send failed: SMTP reply longer than 65536 bytes");

  base::LogCapture logs;
  ASSERT_TRUE(email.start());
  // Longer than the other deadlines, since about 128 MiB must come through TLS before the bound is
  // reached.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logs.contains(base::LogLevel::error, "IMAP poll error: ") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::error, "IMAP answer longer than 134217728 bytes"));
  (void)email.stop();
}

TEST(EmailPeers, AnAuthorityThatCannotBeLoadedFailsThePollBeforeAnyConnection) {
  EmailSettings settings;
  settings.io_timeout = 5s;
  settings.tls_ca_file = "/nonexistent/authority.pem";
  // Nothing listens on the port: a poll that connected first would fail on the connection.
  EmailAdapter email("127.0.0.1", test_support::free_port(), "127.0.0.1", 1, "bot@test.local",
                     extensions::SecretText("pw"), 0, {}, {}, settings);
  base::LogCapture logs;
  ASSERT_TRUE(email.start());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!logs.contains(base::LogLevel::error, "IMAP poll error: ") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  (void)email.stop();
  // Holds the last error logged. It stays empty if none came in time, which fails the check of the
  // prefix as well.
  std::string polled;
  for (const auto& record : logs.records()) {
    if (record.level == base::LogLevel::error) polled = record.message;
  }
  EXPECT_TRUE(polled.starts_with("IMAP poll error: TLS connector error: ")) << polled;
}

TEST(EmailPeers, AnSmtpHostThatNamesNoServerFailsWithoutASendAttempt) {
  EmailSettings settings;
  settings.io_timeout = 5s;
  // Each host is wrong in one way: empty, with a space, with a leading hyphen, or with an empty
  // label between two dots.
  const struct {
    const char* host;
    const char* error;
  } cases[] = {
      {"", "invalid server name ''"},
      {"bad host", "invalid server name 'bad host'"},
      {"-relay.example", "invalid server name '-relay.example'"},
      {"a..b", "invalid server name 'a..b'"},
  };
  for (const auto& c : cases) {
    EmailAdapter email("127.0.0.1", 1, c.host, 587, "bot@test.local", extensions::SecretText("pw"),
                       30, {}, {}, settings);
    auto sent = email.send({"alice@example.org", "", {}}, ChannelContent::text("x"));
    ASSERT_FALSE(sent) << c.host;
    // The whole text is compared, and it lacks the "SMTP send failed: " that failures of a sending
    // attempt carry in the tests above.
    EXPECT_EQ(sent.error().text(), c.error) << c.host;
  }
}

}  // namespace
}  // namespace velmiros::channels
