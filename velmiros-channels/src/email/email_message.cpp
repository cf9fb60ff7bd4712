// The e-mail adapter's message texts: reading a fetched message (headers with encoded words,
// the body part, transfer encodings and the common character sets), the sender filter, the
// text the agent receives, and the reply's subject, headers and body.
#include <algorithm>
#include <ctime>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/channels/email/email_adapter.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

struct MimePart {
  std::vector<std::pair<std::string, std::string>> headers;  // unfolded, raw values
  std::string_view body;
};

// The header block and the body, split at the first empty line.
MimePart split_part(std::string_view text) {
  MimePart part;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      part.body = text.substr(next);
      return part;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
      part.headers.back().second += " " + std::string(text::trim_ascii_blanks(line));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      part.headers.emplace_back(std::string(text::trim_ascii_blanks(line.substr(0, colon))),
                                std::string(text::trim_ascii_blanks(line.substr(colon + 1))));
    }
    at = next;
  }
  return part;
}

std::optional<std::string> header(const MimePart& part, std::string_view name) {
  for (const auto& [key, value] : part.headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

// A parameter of a structured header value (`boundary`, `charset`), quotes removed.
std::string header_parameter(std::string_view value, std::string_view name) {
  std::string lower = text::to_ascii_lower(value);
  std::string key = text::to_ascii_lower(name) + "=";
  for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    if (at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t') continue;
    std::string_view rest = value.substr(at + key.size());
    if (rest.starts_with('"')) {
      std::size_t close = rest.find('"', 1);
      return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    return std::string(text::trim_ascii_blanks(rest.substr(0, rest.find(';'))));
  }
  return {};
}

std::string media_type(const MimePart& part) {
  auto type = header(part, "Content-Type").value_or("text/plain");
  return text::to_ascii_lower(
      text::trim_ascii_blanks(std::string_view(type).substr(0, type.find(';'))));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable; `in_header` also reads "_" as a blank (the Q encoding of encoded words).
std::string decode_quoted_printable(std::string_view text, bool in_header) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_' && in_header) {
      out += ' ';
    } else if (c == '=' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      i += text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n' ? 2 : 1;
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> decode_base64_loose(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
  }
  return base::base64_decode_canonical(compact);
}

// The bytes of a character set as UTF-8: UTF-8 and ASCII as they are, Latin-1 mapped; any other
// set keeps what is valid UTF-8 and replaces the rest.
std::string to_utf8(std::string_view bytes, std::string_view charset) {
  std::string set = text::to_ascii_lower(charset);
  if (set == "iso-8859-1" || set == "latin1" || set == "iso8859-1" || set == "windows-1252") {
    std::string out;
    for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::to_valid_utf8(bytes);
}

// A header value with its encoded words (=?charset?B|Q?text?=) decoded; blanks between two
// encoded words go.
std::string decode_header_value(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  bool last_was_word = false;
  while (at < value.size()) {
    std::size_t start = value.find("=?", at);
    if (start == std::string_view::npos) {
      out += to_utf8(value.substr(at), "utf-8");
      break;
    }
    std::size_t q1 = value.find('?', start + 2);
    std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
    std::size_t end = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
    if (end == std::string_view::npos) {
      out += to_utf8(value.substr(at), "utf-8");
      break;
    }
    std::string_view between = value.substr(at, start - at);
    if (!(last_was_word && text::trim_ascii_blanks(between).empty())) {
      out += to_utf8(between, "utf-8");
    }
    std::string_view charset = value.substr(start + 2, q1 - start - 2);
    char encoding = static_cast<char>(text::to_ascii_lower(value.substr(q1 + 1, 1))[0]);
    std::string_view payload = value.substr(q2 + 1, end - q2 - 1);
    std::optional<std::string> bytes;
    if (encoding == 'b') bytes = decode_base64_loose(payload);
    if (encoding == 'q') bytes = decode_quoted_printable(payload, true);
    if (bytes) {
      out += to_utf8(*bytes, charset);
      last_was_word = true;
    } else {
      out += std::string(value.substr(start, end + 2 - start));
      last_was_word = false;
    }
    at = end + 2;
  }
  return out;
}

// A part's body with its transfer encoding and character set undone; nothing when it cannot be.
std::optional<std::string> decode_body(const MimePart& part) {
  std::string encoding = text::to_ascii_lower(
      text::trim_ascii_blanks(header(part, "Content-Transfer-Encoding").value_or("")));
  std::optional<std::string> bytes;
  if (encoding == "base64") {
    bytes = decode_base64_loose(part.body);
  } else if (encoding == "quoted-printable") {
    bytes = decode_quoted_printable(part.body, false);
  } else {
    bytes = std::string(part.body);
  }
  if (!bytes) return std::nullopt;
  std::string charset = header_parameter(header(part, "Content-Type").value_or(""), "charset");
  return to_utf8(*bytes, charset.empty() ? "utf-8" : charset);
}

// The direct subparts of a multipart body.
std::vector<std::string_view> subparts(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    std::size_t line_end = body.find('\n', at);
    if (body.compare(at + delimiter.size(), 2, "--") == 0 || line_end == std::string_view::npos) {
      break;
    }
    std::size_t next = body.find("\n" + delimiter, line_end);
    std::size_t stop = next == std::string_view::npos ? body.size() : next;
    std::string_view part = body.substr(line_end + 1, stop - line_end - 1);
    if (part.ends_with('\r')) part.remove_suffix(1);
    parts.push_back(part);
    at = next == std::string_view::npos ? next : next + 1;
  }
  return parts;
}

std::string body_of(const MimePart& message) {
  std::string type = media_type(message);
  std::string boundary = header_parameter(header(message, "Content-Type").value_or(""), "boundary");
  if (!type.starts_with("multipart/") || boundary.empty()) {
    return decode_body(message).value_or("");
  }
  auto parts = subparts(message.body, boundary);
  if (parts.empty()) return {};
  for (auto text : parts) {
    MimePart part = split_part(text);
    if (media_type(part) == "text/plain") return decode_body(part).value_or("");
  }
  MimePart first = split_part(parts.front());
  // A nested multipart is not looked into: its raw content is the body.
  if (media_type(first).starts_with("multipart/")) return std::string(first.body);
  return decode_body(first).value_or("");
}

bool is_mailbox_character(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return false;
  return std::string_view("<>()[],;:\\\"").find(c) == std::string_view::npos;
}

// A header value that holds only printable ASCII on one line, else an encoded word.
std::string header_text(std::string_view value) {
  std::string line;
  for (char c : value) line += (c == '\r' || c == '\n') ? ' ' : c;
  bool plain = std::all_of(line.begin(), line.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
  if (plain && line.find("=?") == std::string::npos) return line;
  return "=?UTF-8?B?" + base::base64_encode(line) + "?=";
}

std::string rfc2822_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return buffer;
}

}  // namespace

std::string extract_email_address(std::string_view text) {
  std::string_view trimmed = text::trim_white_space(text);
  std::size_t open = trimmed.find('<');
  std::size_t close = trimmed.find('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return std::string(text::trim_white_space(trimmed.substr(open + 1, close - open - 1)));
  }
  return std::string(trimmed);
}

std::string strip_subject_tag(std::string_view subject) {
  std::string_view trimmed = text::trim_white_space(subject);
  if (trimmed.starts_with('[')) {
    std::size_t close = trimmed.find(']');
    if (close != std::string_view::npos) {
      return std::string(text::trim_white_space(trimmed.substr(close + 1)));
    }
  }
  return std::string(trimmed);
}

bool email_sender_allowed(std::string_view from_addr, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  std::string address = text::to_ascii_lower(from_addr);
  std::size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  std::string_view domain = std::string_view(address).substr(at + 1);
  for (const auto& entry : allowed) {
    std::string wanted = text::to_ascii_lower(text::trim_white_space(entry));
    if (wanted.empty()) continue;
    if (wanted.starts_with('@')) wanted.erase(0, 1);
    if (wanted.find('@') != std::string::npos ? wanted == address : wanted == domain) return true;
  }
  return false;
}

std::string email_content_text(const FetchedEmail& email) {
  std::string subject = strip_subject_tag(email.subject);
  std::string body(text::trim_white_space(email.body));
  if (subject.empty()) return body;
  return "Subject: " + subject + "\n\n" + body;
}

std::expected<FetchedEmail, ChannelError> parse_email(std::string_view message) {
  MimePart part = split_part(message);
  if (part.headers.empty()) {
    return std::unexpected(ChannelError::malformed("no header found in the message"));
  }
  FetchedEmail email;
  email.from_addr = extract_email_address(decode_header_value(header(part, "From").value_or("")));
  email.subject = decode_header_value(header(part, "Subject").value_or(""));
  email.message_id = header(part, "Message-ID").value_or("");
  email.body = body_of(part);
  return email;
}

std::optional<std::string> mailbox_error(std::string_view address) {
  if (address.empty()) return "Missing domain or user";
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return "Missing domain or user";
  }
  for (char c : address.substr(0, at)) {
    if (!is_mailbox_character(c)) return "Invalid character in the user part";
  }
  for (char c : address.substr(at + 1)) {
    if (!is_mailbox_character(c) || c == '@') return "Invalid character in the domain part";
  }
  return std::nullopt;
}

ReplyParts email_reply_parts(std::string_view text,
                             const std::optional<std::string>& stored_subject) {
  constexpr std::string_view kSubjectLine = "Subject: ";
  if (text.starts_with(kSubjectLine)) {
    std::size_t gap = text.find("\n\n");
    if (gap == std::string_view::npos) {
      return {std::string(kEmailDefaultSubject), std::string(text)};
    }
    auto subject =
        text::trim_white_space(text.substr(kSubjectLine.size(), gap - kSubjectLine.size()));
    return {std::string(subject), std::string(text.substr(gap + 2))};
  }
  if (stored_subject) return {"Re: " + *stored_subject, std::string(text)};
  return {std::string(kEmailDefaultSubject), std::string(text)};
}

std::string build_reply_message(std::string_view from, std::string_view to,
                                std::string_view subject,
                                const std::optional<std::string>& in_reply_to,
                                std::string_view body) {
  std::string domain(from.substr(from.rfind('@') + 1));
  std::string message = "From: " + std::string(from) + "\r\nTo: " + std::string(to) +
                        "\r\nSubject: " + header_text(subject) + "\r\nDate: " + rfc2822_date() +
                        "\r\nMessage-ID: <" + base::to_string(base::new_uuid_v4()) + "@" + domain +
                        ">\r\n";
  if (in_reply_to && !in_reply_to->empty()) {
    message += "In-Reply-To: " + header_text(*in_reply_to) + "\r\n";
  }
  message +=
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string encoded = base::base64_encode(body);
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    message += encoded.substr(at, 76) + "\r\n";
  }
  return message;
}

}  // namespace velmiros::channels
