// The SMTP client of the e-mail adapter: replies read with their continuation lines, the
// STARTTLS upgrade, the login, the envelope and the dot-stuffed message.
#include "email/smtp_client.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "email/mail_link.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/extensions/vault.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::channels {
namespace {

// One reply with all its continuation lines: an EHLO answer is a few hundred bytes; a server
// that never ends its reply is dropped past this.
constexpr std::size_t kMaxSmtpReplyBytes = 64 * 1024;

// A reply that spans several lines folds into one value: `lines` gets one entry per line read, an
// empty one where the line held nothing after its code, and `code` is that of the last line.
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code
  // Joins the code and the texts with spaces for error messages: code 550 with "no such" and
  // "user" gives "550 no such user".
  std::string text() const {
    std::string out = std::to_string(code);
    for (const auto& line : lines) out += " " + line;
    return out;
  }
};

// Borrows the link, which must outlive it; smtp_send declares the link first for that reason. The
// same object serves before and after STARTTLS, since the upgrade happens inside the link.
class SmtpConversation {
 public:
  explicit SmtpConversation(MailLink& link) : link_(link) {}

  // Reads lines until one has no hyphen after its code: "250-SIZE" asks for another line, "250 OK"
  // and a bare "250" end the reply.
  ChannelResult<SmtpReply> reply() {
    SmtpReply reply;
    std::size_t bytes = 0;
    while (true) {
      auto line = link_.read_line();
      if (!line) return std::unexpected(line.error());
      // The two extra bytes stand for the CR LF that read_line took off. The link caps a single
      // line; this sum caps a reply made of endless short ones.
      bytes += line->size() + 2;
      if (bytes > kMaxSmtpReplyBytes) {
        return std::unexpected(ChannelError::peer("SMTP reply longer than " +
                                                  std::to_string(kMaxSmtpReplyBytes) + " bytes"));
      }
      if (line->size() < 3)
        return std::unexpected(ChannelError::malformed("malformed reply: " + *line));
      // Text that does not start with a number gives 0, which equals none of the codes the callers
      // expect, so such a reply ends as a refusal.
      reply.code = std::atoi(line->substr(0, 3).c_str());
      // Position 4 is past the code and its separator: "250-SIZE 1000" leaves "SIZE 1000".
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      // The length is tested first because a bare code has no fourth character to look at.
      if (line->size() == 3 || (*line)[3] != '-') return reply;
    }
  }
  // Sends a line and reads the reply; a code other than `expected` is an error.
  ChannelResult<SmtpReply> exchange(std::string_view line, int expected, std::string_view step) {
    std::string bytes = std::string(line) + "\r\n";
    auto written = link_.write(bytes);
    // This copy can hold a credential, so it is wiped before the result of the write is looked at,
    // on failure as well. The caller's own text stays as it was; authenticate wipes its own.
    extensions::wipe_text(bytes);
    if (!written) return std::unexpected(written.error());
    auto answer = reply();
    if (!answer) return answer;
    if (answer->code != expected) {
      // The error carries the step and the server's answer, not the line sent, which may hold a
      // password.
      return std::unexpected(ChannelError::peer(std::string(step) + " refused: " + answer->text()));
    }
    return answer;
  }

 private:
  MailLink& link_;
};

// The mechanisms after "AUTH" in an EHLO reply, upper-cased.
std::vector<std::string> auth_mechanisms(const SmtpReply& ehlo) {
  std::vector<std::string> mechanisms;
  for (const auto& line : ehlo.lines) {
    std::string upper = text::ascii_upper(line);
    // Both spellings are taken, "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN"; each prefix is five
    // bytes long, so one substr serves both.
    if (!upper.starts_with("AUTH ") && !upper.starts_with("AUTH=")) continue;
    std::string_view rest = std::string_view(upper).substr(5);
    while (!rest.empty()) {
      std::size_t end = rest.find(' ');
      // An `end` of 0 is a leading or doubled space and adds no empty name; with no space left,
      // npos makes substr take the whole remainder.
      if (end != 0) mechanisms.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return mechanisms;
}

bool offers(const SmtpReply& ehlo, std::string_view keyword) {
  for (const auto& line : ehlo.lines) {
    // Only the first word counts, so "SIZE 1000" offers SIZE; a line without a space is compared
    // whole.
    if (text::iequals_ascii(line.substr(0, line.find(' ')), keyword)) return true;
  }
  return false;
}

// Tries one mechanism, PLAIN before LOGIN; a refused PLAIN is final and LOGIN is not tried after
// it. The reply passed in must be the one received under TLS, as credentials follow from it.
ChannelResult<void> authenticate(SmtpConversation& smtp, const SmtpReply& ehlo,
                                 const SmtpEnvelope& envelope) {
  auto mechanisms = auth_mechanisms(ehlo);
  auto has = [&](std::string_view name) {
    return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
  };
  if (has("PLAIN")) {
    // The layout is NUL, user name, NUL, password, with the identity before the first NUL left
    // empty. The count-and-character constructor is needed because a "\0" literal would convert to
    // an empty string. User "bob" with password "pw" makes 7 bytes.
    std::string plain =
        std::string(1, '\0') + envelope.username + '\0' + std::string(envelope.password);
    std::string line = "AUTH PLAIN " + base::base64_encode(plain);
    auto done = smtp.exchange(line, 235, "authentication");
    extensions::wipe_text(plain);
    extensions::wipe_text(line);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  if (has("LOGIN")) {
    // LOGIN asks twice with 334, for the user name and then the password; the prompt texts are not
    // examined.
    if (auto asked = smtp.exchange("AUTH LOGIN", 334, "authentication"); !asked) {
      return std::unexpected(asked.error());
    }
    if (auto asked = smtp.exchange(base::base64_encode(envelope.username), 334, "authentication");
        !asked) {
      return std::unexpected(asked.error());
    }
    std::string secret = base::base64_encode(envelope.password);
    auto done = smtp.exchange(secret, 235, "authentication");
    extensions::wipe_text(secret);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  // Mechanisms were offered but none can be used, which differs from an empty list, where the
  // login is skipped.
  if (!mechanisms.empty())
    return std::unexpected(ChannelError::peer("no supported authentication mechanism"));
  return {};  // the relay asks for no login
}

// Lines that begin with "." get a second one, and every line ends in CR LF.
std::string dot_stuffed(std::string_view message) {
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    // Splitting at LF and dropping a CR before it turns both kinds of line end into CR LF: "a\n.b"
    // becomes "a\r\n..b\r\n.".
    std::size_t end = message.find('\n', at);
    std::string_view line =
        message.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('.')) out += '.';
    out += std::string(line) + "\r\n";
    // A last line without a newline leaves here with its CR LF already added; a message ending in
    // a newline leaves by the loop condition, so no blank line is added.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // The final dot has no CR LF because exchange appends it, which completes the end-of-data mark.
  return out + ".";
}

}  // namespace

std::optional<std::string> smtp_server_name_error(std::string_view host) {
  const std::string invalid = "invalid server name '" + std::string(host) + "'";
  constexpr std::size_t kMaxNameBytes = 253;
  constexpr std::size_t kMaxLabelBytes = 63;
  if (host.empty() || host.size() > kMaxNameBytes) return invalid;
  // An IPv6 address: hexadecimal groups, colons and an IPv4 tail.
  if (host.find(':') != std::string_view::npos) {
    // A colon selects this branch, so a name with a port such as "mail:25" is refused at its "m".
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return invalid;
    }
    return std::nullopt;
  }
  std::string_view rest = host;
  if (rest.ends_with('.')) rest.remove_suffix(1);  // a fully qualified name
  // The condition is `<=` so that an empty last label is still seen: "a.." loses one dot, and the
  // turn that starts at the end of "a." finds the empty label and refuses it.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = std::min(rest.find('.', start), rest.size());
    std::string_view label = rest.substr(start, end - start);
    // Emptiness comes first, since front() and back() need at least one character.
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
        label.back() == '-') {
      return invalid;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return invalid;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Runs the dialogue in protocol order and returns at the first step that fails. The connection
// lives only for this call, so each message gets its own login.
ChannelResult<void> smtp_send(const SmtpEnvelope& envelope, std::string_view message) {
  MailLink link(envelope.timeout, envelope.ca_file);
  bool implicit = envelope.port == envelope.implicit_tls_port;
  if (auto connected = link.connect(envelope.host, envelope.port,
                                    implicit ? MailLink::Security::Tls : MailLink::Security::Plain);
      !connected) {
    return std::unexpected(ChannelError::connect("connection failed: " + connected.error().text()));
  }
  SmtpConversation smtp(link);
  // The server speaks first, so this reads a reply without sending a line.
  auto greeting = smtp.reply();
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220)
    return std::unexpected(ChannelError::peer("greeting refused: " + greeting->text()));
  auto ehlo = smtp.exchange("EHLO velmiros", 250, "EHLO");
  if (!ehlo) return std::unexpected(ehlo.error());
  if (!implicit) {
    // Nothing is sent in the clear: a relay that offers no STARTTLS gets no message.
    if (!offers(*ehlo, "STARTTLS"))
      return std::unexpected(ChannelError::connect("the server does not offer STARTTLS"));
    if (auto agreed = smtp.exchange("STARTTLS", 220, "STARTTLS"); !agreed) {
      return std::unexpected(agreed.error());
    }
    if (auto secured = link.start_tls(); !secured) return secured;
    // What the server said before TLS is not relied on: this second EHLO replaces the first
    // answer, and the login is chosen from it.
    ehlo = smtp.exchange("EHLO velmiros", 250, "EHLO");
    if (!ehlo) return std::unexpected(ehlo.error());
  }
  if (auto logged_in = authenticate(smtp, *ehlo, envelope); !logged_in) return logged_in;
  if (auto sent = smtp.exchange("MAIL FROM:<" + envelope.from + ">", 250, "MAIL FROM"); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto sent = smtp.exchange("RCPT TO:<" + envelope.to + ">", 250, "RCPT TO"); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto sent = smtp.exchange("DATA", 354, "DATA"); !sent) return std::unexpected(sent.error());
  // The whole message goes out as one exchange; 250 here means the server has taken it.
  if (auto sent = smtp.exchange(dot_stuffed(message), 250, "message"); !sent) {
    return std::unexpected(sent.error());
  }
  // The message was accepted; how QUIT goes changes nothing.
  (void)smtp.exchange("QUIT", 221, "QUIT");
  return {};
}

}  // namespace velmiros::channels
