// Header map, peer address and request path helpers.
#include "velmiros/api/server/http_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "server/head_fields.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

FixedFields::FixedFields(std::initializer_list<View> fields) {
  texts_.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    texts_.emplace_back(std::string(name), std::string(value));
    bytes_.append(name).append(": ").append(value).append("\r\n");
  }
  views_.reserve(texts_.size());
  bits_.reserve(texts_.size());
  for (const auto& [name, value] : texts_) {
    for (const auto& [earlier, ignored] : views_) {
      if (text::iequals_ascii(earlier, name)) written_as_given_ = false;
    }
    if (!head_writes_as_given(name, value)) written_as_given_ = false;
    bits_.push_back(header_name_bit(name));
    name_bits_ |= bits_.back();
    views_.emplace_back(name, value);
  }
}

const FixedFields& FixedFields::make(std::initializer_list<View> fields) {
  // Replies made while the program ends may still refer to it: it is never freed.
  return *new FixedFields(fields);
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  std::uint64_t bit = 0;  // the name's, once a block is met
  for (const Entry& entry : entries_) {
    if (entry.fixed == nullptr) {
      if (text::iequals_ascii(entry.field.first, name)) return std::string_view(entry.field.second);
      continue;
    }
    if (bit == 0) bit = header_name_bit(name);
    if ((entry.fixed->name_bits() & bit) == 0) continue;
    for (const auto& [field_name, value] : entry.fixed->fields()) {
      if (text::iequals_ascii(field_name, name)) return value;
    }
  }
  return std::nullopt;
}

std::vector<Headers::Field> Headers::fields() const {
  std::vector<Field> out;
  out.reserve(entries_.size());
  for_each([&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

template <class Match>
void Headers::own_fixed_fields_where(const Match& match) {
  auto names_one = [&](const Entry& entry) {
    if (entry.fixed == nullptr) return false;
    for (const auto& field : entry.fixed->fields()) {
      if (match(field.first)) return true;
    }
    return false;
  };
  if (std::ranges::none_of(entries_, names_one)) return;
  std::vector<Entry> owned;
  owned.reserve(entries_.size() + 8);
  for (Entry& entry : entries_) {
    if (!names_one(entry)) {
      owned.push_back(std::move(entry));
      continue;
    }
    for (const auto& [name, value] : entry.fixed->fields()) {
      owned.push_back(Entry{{std::string(name), std::string(value)}, nullptr});
    }
  }
  entries_ = std::move(owned);
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  entries_.push_back(Entry{{std::string(name), std::move(value)}, nullptr});
}

void Headers::add(std::string name, std::string value) {
  entries_.push_back(Entry{{std::move(name), std::move(value)}, nullptr});
}

void Headers::add_copy(std::string_view name, std::string_view value) {
  Entry& entry = entries_.emplace_back();
  entry.field.first.assign(name);
  entry.field.second.assign(value);
}

void Headers::add_fixed(const FixedFields& fields) {
  entries_.push_back(Entry{{}, &fields});
}

void Headers::remove(std::string_view name) {
  auto named = [&](std::string_view field_name) { return text::iequals_ascii(field_name, name); };
  own_fixed_fields_where(named);
  std::erase_if(entries_,
                [&](const Entry& e) { return e.fixed == nullptr && named(e.field.first); });
}

void Headers::remove_each(std::initializer_list<std::string_view> names) {
  auto named = [&](std::string_view field_name) {
    for (std::string_view name : names) {
      if (text::iequals_ascii(field_name, name)) return true;
    }
    return false;
  };
  own_fixed_fields_where(named);
  std::erase_if(entries_,
                [&](const Entry& e) { return e.fixed == nullptr && named(e.field.first); });
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view ip_text, std::uint16_t port) {
  // Read as a C string, up to a NUL if there is one; the longest address text is an IPv6 one
  // with an IPv4 tail (45 characters).
  ip_text = ip_text.substr(0, ip_text.find('\0'));
  char text[64];
  if (ip_text.size() >= sizeof text) return std::nullopt;
  ip_text.copy(text, ip_text.size());
  text[ip_text.size()] = '\0';
  PeerAddress out;
  out.port = port;
  if (::inet_pton(AF_INET, text, out.bytes.data()) == 1) return out;
  out.is_v6 = true;
  if (::inet_pton(AF_INET6, text, out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string PeerAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool PeerAddress::is_loopback() const {
  if (!is_v6) return bytes[0] == 127;
  // Only ::1 itself: a mapped ::ffff:127.0.0.1 is not the local machine's own IPv6 loopback.
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

Response Response::later(DeferredReply start) {
  Response r;
  r.deferred = std::move(start);
  return r;
}

namespace {

// The layers that finish a reply on its way out: the request log, the security block, the
// tracing, the compression and the CORS layer.
constexpr std::size_t kUsualFinishingLayers = 5;

// A deferred reply and the finishes of the layers it passed on its way out, in the order they
// were added (the innermost layer's first). The reply goes through one sink that runs them all
// in that order, as the sinks of a reply wrapped once per layer ran them, without a sink and a
// move of the reply for each layer.
struct FinishedLater {
  DeferredReply start;
  std::vector<std::function<void(Response&)>> finishes;

  void operator()(ReplySink sink) {
    // The reply is finished in the argument the sink was called with, not in a move of it.
    start([finishes = std::move(finishes), sink = std::move(sink)](Response&& done) {
      for (const auto& finish : finishes) finish(done);
      sink(std::move(done));
    });
  }
};

}  // namespace

Response finish_later(Response response, std::function<void(Response&)> finish) {
  finish_later_in_place(response, std::move(finish));
  return response;
}

void finish_later_in_place(Response& response, std::function<void(Response&)> finish) {
  if (auto* finished = response.deferred.target<FinishedLater>()) {
    finished->finishes.push_back(std::move(finish));
    return;
  }
  FinishedLater later{.start = std::move(response.deferred), .finishes = {}};
  // Room for the finishes of the usual layers.
  later.finishes.reserve(kUsualFinishingLayers);
  later.finishes.push_back(std::move(finish));
  response = Response::later(std::move(later));
}

std::string printable_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The usual path is ASCII, every byte a character of its own. The bytes' high bits are OR-ed
  // whole (a loop without an early exit, which the compiler widens) rather than tested one by one.
  unsigned char high = 0;
  for (const char c : path) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return std::string(path);
  std::string out;
  out.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t length = text::utf8_sequence_length(path, at);
    if (length == 0) {
      auto byte = static_cast<unsigned char>(path[at]);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
      ++at;
      continue;
    }
    out.append(path.substr(at, length));
    at += length;
  }
  return out;
}

std::string loggable_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return printable_path(target);
  return printable_path(target.substr(0, q + 1)) +
         base::query_for_log(target.substr(q + 1), [](std::string_view piece) {
           return piece.starts_with("token=") ? std::string("token=[redacted]")
                                              : printable_path(piece);
         });
}

Response Response::json(unsigned status, std::string body) {
  static const FixedFields& kJsonType = FixedFields::make({{"content-type", "application/json"}});
  Response r;
  r.status = status;
  // Room for the layers' fields too: the security block, the request id and the CORS field.
  r.headers.reserve(4);
  r.headers.add_fixed(kJsonType);
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace velmiros::api
