// The IMAP client of the e-mail adapter: tagged commands, untagged answers with their literals.
#include "email/imap_session.hpp"

#include <optional>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {
namespace {

// The byte count of a literal that ends a line ("... {123}"), if it does.
std::optional<std::size_t> literal_size(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::size_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  return size;
}

// The number after "UID " in a FETCH answer.
std::optional<std::uint32_t> fetched_uid(std::string_view text) {
  std::size_t at = text.find("UID ");
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = text.substr(at + 4);
  std::uint64_t uid = 0;
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9' && uid <= 0xFFFFFFFFu) {
    uid = uid * 10 + static_cast<std::uint64_t>(digits[n] - '0');
    ++n;
  }
  if (n == 0 || uid > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

}  // namespace

std::optional<std::string> imap_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

ChannelResult<void> ImapSession::prepare_tls() {
  return link_.prepare_tls();
}

ChannelResult<void> ImapSession::connect(const std::string& host, std::uint16_t port) {
  if (auto connected = link_.connect(host, port, MailLink::Security::Tls); !connected) {
    return connected;
  }
  auto greeting = link_.read_line();
  if (!greeting) return std::unexpected(greeting.error());
  if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH")) {
    return std::unexpected(ChannelError::malformed("unexpected greeting: " + *greeting));
  }
  return {};
}

ChannelResult<ImapSession::Response> ImapSession::read_response(std::size_t& budget) {
  Response response;
  const auto spend = [&](std::size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };
  const auto too_long = [] {
    return std::unexpected(ChannelError::malformed("IMAP answer longer than " +
                                                   std::to_string(kImapMaxAnswerBytes) + " bytes"));
  };
  while (true) {
    auto line = link_.read_line();
    if (!line) return std::unexpected(line.error());
    if (!spend(line->size() + 2)) return too_long();
    auto size = literal_size(*line);
    if (!size) {
      response.text += *line;
      return response;
    }
    if (*size > kImapMaxMessageBytes) {
      return std::unexpected(ChannelError::malformed(
          "message larger than " + std::to_string(kImapMaxMessageBytes) + " bytes"));
    }
    // The literal counts against the answer before a byte of it is read.
    if (!spend(*size)) return too_long();
    response.text += line->substr(0, line->rfind('{')) + "{}";
    auto bytes = link_.read_bytes(*size);
    if (!bytes) return std::unexpected(bytes.error());
    response.literals.push_back(std::move(*bytes));
  }
}

ChannelResult<std::vector<ImapSession::Response>> ImapSession::command(std::string_view text) {
  std::string tag = "V" + std::to_string(next_tag_++);
  std::string line = tag + " " + std::string(text) + "\r\n";
  auto written = link_.write(line);
  // The command may hold a password: its copy is wiped before it goes.
  extensions::wipe_text(line);
  if (!written) return std::unexpected(written.error());
  std::vector<Response> untagged;
  std::size_t budget = kImapMaxAnswerBytes;
  while (true) {
    auto response = read_response(budget);
    if (!response) return std::unexpected(response.error());
    if (response->text.starts_with(tag + " ")) {
      std::string status = response->text.substr(tag.size() + 1);
      if (status.starts_with("OK")) return untagged;
      return std::unexpected(ChannelError::peer(std::move(status)));
    }
    if (response->text.starts_with("+")) {
      return std::unexpected(
          ChannelError::malformed("unexpected continuation request: " + response->text));
    }
    untagged.push_back(std::move(*response));
  }
}

ChannelResult<void> ImapSession::login(std::string_view username, std::string_view password) {
  auto user = imap_quoted(username);
  auto pass = imap_quoted(password);
  if (!user || !pass)
    return std::unexpected(
        ChannelError::invalid_input("credentials cannot be sent as quoted strings"));
  std::string text = "LOGIN " + *user + " " + *pass;
  auto done = command(text);
  extensions::wipe_text(text);
  extensions::wipe_text(*pass);
  if (!done) return std::unexpected(done.error());
  return {};
}

ChannelResult<void> ImapSession::authenticate_plain(std::string_view username,
                                                    std::string_view password) {
  std::string tag = "V" + std::to_string(next_tag_++);
  if (auto written = link_.write(tag + " AUTHENTICATE PLAIN\r\n"); !written) return written;
  // The server's challenge, whatever it holds, is answered with the credentials.
  std::size_t budget = kImapMaxAnswerBytes;
  auto challenge = read_response(budget);
  if (!challenge) return std::unexpected(challenge.error());
  if (challenge->text.starts_with(tag + " ")) {
    return std::unexpected(ChannelError::peer(challenge->text.substr(tag.size() + 1)));
  }
  std::string plain = std::string(1, '\0') + std::string(username) + '\0' + std::string(password);
  std::string answer = base::base64_encode(plain) + "\r\n";
  auto written = link_.write(answer);
  extensions::wipe_text(plain);
  extensions::wipe_text(answer);
  if (!written) return written;
  budget = kImapMaxAnswerBytes;
  while (true) {
    auto response = read_response(budget);
    if (!response) return std::unexpected(response.error());
    if (response->text.starts_with(tag + " ")) {
      std::string status = response->text.substr(tag.size() + 1);
      if (status.starts_with("OK")) return {};
      return std::unexpected(ChannelError::peer(std::move(status)));
    }
  }
}

ChannelResult<void> ImapSession::select(std::string_view folder) {
  auto name = imap_quoted(folder);
  if (!name)
    return std::unexpected(
        ChannelError::invalid_input("folder name cannot be sent as a quoted string"));
  auto done = command("SELECT " + *name);
  if (!done) return std::unexpected(done.error());
  return {};
}

ChannelResult<std::vector<std::uint32_t>> ImapSession::search_unseen() {
  auto answers = command("UID SEARCH UNSEEN");
  if (!answers) return std::unexpected(answers.error());
  std::vector<std::uint32_t> uids;
  for (const auto& answer : *answers) {
    std::string_view text = answer.text;
    if (!text.starts_with("* SEARCH")) continue;
    text.remove_prefix(8);
    while (!text.empty()) {
      while (text.starts_with(' ')) text.remove_prefix(1);
      std::size_t end = text.find(' ');
      auto word = text.substr(0, end);
      if (auto uid = parse_i64(word); uid && *uid > 0 && *uid <= 0xFFFFFFFFLL) {
        uids.push_back(static_cast<std::uint32_t>(*uid));
      }
      if (end == std::string_view::npos) break;
      text.remove_prefix(end);
    }
  }
  return uids;
}

ChannelResult<std::vector<ImapFetched>> ImapSession::fetch(std::string_view uid_set) {
  // BODY.PEEK leaves the seen flag alone: it is set once the message reached the agent.
  auto answers = command("UID FETCH " + std::string(uid_set) + " (UID BODY.PEEK[])");
  if (!answers) return std::unexpected(answers.error());
  std::vector<ImapFetched> fetched;
  for (auto& answer : *answers) {
    if (answer.text.find(" FETCH ") == std::string::npos) continue;
    auto uid = fetched_uid(answer.text);
    // An answer without the message (a flag update the server volunteers) is skipped.
    if (!uid || answer.literals.empty()) continue;
    fetched.push_back(ImapFetched{*uid, std::move(answer.literals.front())});
  }
  return fetched;
}

ChannelResult<void> ImapSession::store_seen(std::string_view uid_set) {
  auto done = command("UID STORE " + std::string(uid_set) + " +FLAGS (\\Seen)");
  if (!done) return std::unexpected(done.error());
  return {};
}

void ImapSession::logout() {
  // Its answer changes nothing: the poll is over either way.
  (void)command("LOGOUT");
  link_.close();
}

}  // namespace velmiros::channels
