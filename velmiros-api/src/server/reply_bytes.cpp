// A reply's head and body as the connection writes them.
#include "server/reply_bytes.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/head_fields.hpp"

namespace velmiros::api {

namespace http = boost::beast::http;

http::response<http::string_body> reply_message(const Response& response, unsigned version,
                                                bool keep_alive, bool head) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  response.headers.for_each(
      [&](std::string_view name, std::string_view value) { message.insert(name, value); });
  message.keep_alive(keep_alive);
  if (head) {
    message.content_length(response.body.size());
  } else {
    message.body() = response.body;
    message.prepare_payload();
  }
  return message;
}

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

// The names the message manages are told apart by their lengths before their letters.
bool head_writes_as_given(std::string_view name, std::string_view value) {
  using boost::beast::iequals;
  switch (name.size()) {
    case 0:
      return false;
    case 10:
      if (iequals(name, "connection")) return false;
      break;
    case 14:
      if (iequals(name, "content-length")) return false;
      break;
    case 17:
      if (iequals(name, "transfer-encoding")) return false;
      break;
    default:
      break;
  }
  // The message keeps a field's name and value in 16 bits each.
  if (name.size() > 60000 || value.size() > 60000) return false;
  return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

namespace {

// A name's length with its first and last letters in lower case: two names that differ in it
// differ, so that only names that agree in it are compared letter by letter. For a name of
// at most 60000 letters.
std::uint32_t name_key(std::string_view name) {
  const auto lower = [](char c) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  };
  return static_cast<std::uint32_t>(name.size()) << 16 | lower(name.front()) << 8 |
         lower(name.back());
}

}  // namespace

std::optional<std::string> plain_reply_bytes(const Response& response, unsigned version,
                                             bool keep_alive, bool head) {
  std::string out;
  if (!plain_reply_bytes_into(out, response, version, keep_alive, head)) return std::nullopt;
  return out;
}

namespace {

// Copies the pieces of a head into place, the room for them made beforehand.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }

 private:
  char* at_;
};

// The head, in `out` made room for the head and `room` more bytes. It is sized first and its
// pieces copied into place: every reply of the network thread (the health check) makes one.
bool write_plain_head(std::string& out, const Response& response, unsigned version, bool keep_alive,
                      std::size_t room) {
  out.clear();
  const unsigned status = response.status;
  if (version != 11 || status < 200 || status > 599 || status == 204 || status == 304) {
    return false;
  }
  // Every field is written as given and named once: the names seen so far are kept here, a
  // fixed block's as the block (a head with more fields than that is left to the message). A
  // name's bit (header_name_bit) is taken in `taken`: the names seen are looked through only for
  // a name whose bit is taken already, which few of a reply's fields find. A fixed block checked
  // its own fields when it was made, and its names are looked for only when one of its bits is
  // taken already.
  struct Seen {
    std::uint32_t key;
    std::uint32_t size;
    const char* data;
  };
  constexpr std::size_t kMostFields = 64;
  std::array<Seen, kMostFields> seen;  // the first `count` are set
  std::size_t count = 0;
  std::array<const FixedFields*, kMostFields> blocks;  // the first `block_count` are set
  std::size_t block_count = 0;
  std::size_t field_count = 0;  // the fields seen, those of the blocks among them
  std::uint64_t taken = 0;
  std::size_t fields = 0;  // the bytes of the fields' lines
  const auto named_before = [&](std::string_view name, std::uint64_t bit) {
    if ((taken & bit) == 0) return false;
    const std::uint32_t key = name_key(name);
    for (std::size_t j = 0; j < count; ++j) {
      if (seen[j].key == key &&
          boost::beast::iequals(name, std::string_view(seen[j].data, seen[j].size))) {
        return true;
      }
    }
    for (std::size_t j = 0; j < block_count; ++j) {
      if ((blocks[j]->name_bits() & bit) == 0) continue;
      for (const auto& field : blocks[j]->fields()) {
        if (boost::beast::iequals(name, field.first)) return true;
      }
    }
    return false;
  };
  for (const auto& entry : response.headers.entries()) {
    if (entry.fixed == nullptr) {
      const std::string_view name = entry.field.first, value = entry.field.second;
      if (field_count == kMostFields || !head_writes_as_given(name, value)) return false;
      const std::uint64_t bit = header_name_bit(name);
      if (named_before(name, bit)) return false;
      taken |= bit;
      seen[count++] = Seen{name_key(name), static_cast<std::uint32_t>(name.size()), name.data()};
      ++field_count;
      fields += name.size() + value.size() + 4;
      continue;
    }
    const FixedFields& block = *entry.fixed;
    const auto block_fields = block.fields();
    if (!block.written_as_given() || block_count == blocks.size() ||
        block_fields.size() > kMostFields - field_count) {
      return false;
    }
    if ((taken & block.name_bits()) != 0) {
      const auto bits = block.name_bit_of_each();
      for (std::size_t i = 0; i < block_fields.size(); ++i) {
        if (named_before(block_fields[i].first, bits[i])) return false;
      }
    }
    taken |= block.name_bits();
    blocks[block_count++] = &block;
    field_count += block_fields.size();
    fields += block.bytes().size();
  }
  constexpr std::string_view kStatusLineStart = "HTTP/1.1 200 ";  // any status: three digits
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  char length[24];
  const auto length_end = std::to_chars(length, length + sizeof length, response.body.size()).ptr;
  const std::string_view length_text(length, static_cast<std::size_t>(length_end - length));
  const std::size_t size = kStatusLineStart.size() + reason.size() + 2 + fields +
                           (keep_alive ? 0 : kClose.size()) + kLength.size() + length_text.size() +
                           4;
  out.reserve(size + room);
  // The count written, not the size handed in: g++ 12's library hands in the capacity it made.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    HeadWriter to(data);
    to.put("HTTP/1.1 ");
    to.put(static_cast<char>('0' + status / 100));
    to.put(static_cast<char>('0' + status / 10 % 10));
    to.put(static_cast<char>('0' + status % 10));
    to.put(' ');
    to.put(std::string_view(reason.data(), reason.size()));
    to.put("\r\n");
    for (const auto& entry : response.headers.entries()) {
      if (entry.fixed != nullptr) {
        to.put(entry.fixed->bytes());
        continue;
      }
      to.put(entry.field.first);
      to.put(": ");
      to.put(entry.field.second);
      to.put("\r\n");
    }
    if (!keep_alive) to.put(kClose);
    to.put(kLength);
    to.put(length_text);
    to.put("\r\n\r\n");
    return size;
  });
  return true;
}

}  // namespace

bool plain_reply_bytes_into(std::string& out, const Response& response, unsigned version,
                            bool keep_alive, bool head) {
  const std::size_t body = head ? 0 : response.body.size();
  if (!write_plain_head(out, response, version, keep_alive, body)) return false;
  if (!head) out += response.body;
  return true;
}

bool plain_reply_head_into(std::string& out, const Response& response, unsigned version,
                           bool keep_alive) {
  return write_plain_head(out, response, version, keep_alive, 0);
}

}  // namespace velmiros::api
