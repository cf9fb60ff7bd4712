// The Feishu long-connection frame codec and its helpers.
#include "velmiros/channels/feishu/feishu_frame.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/text/form_decode.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

enum class Wire : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5
};

std::string_view wire_name(Wire wire) {
  static constexpr std::string_view kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[static_cast<int>(wire)];
}

constexpr int kRecursionLimit = 100;

// ---- encoding ----

std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void put_key(std::string& out, std::uint32_t field, Wire wire) {
  put_varint(out, (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(wire));
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  put_key(out, field, Wire::LengthDelimited);
  put_varint(out, bytes.size());
  out += bytes;
}

// int32 values are sign-extended to 64 bits, so a negative one takes ten bytes.
std::uint64_t widen(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::string encode_header(const FeishuWsHeader& header) {
  std::string out;
  if (!header.key.empty()) put_bytes(out, 1, header.key);
  if (!header.value.empty()) put_bytes(out, 2, header.value);
  return out;
}

// ---- decoding ----

struct DecodeFailure {
  std::vector<std::string> context;  // innermost first
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  bool at_end(std::size_t end) const { return pos_ >= end; }
  std::size_t size() const { return bytes_.size(); }

  std::expected<std::uint64_t, std::string> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return std::unexpected(std::string("invalid varint"));
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      // The tenth byte may carry only the 64th bit.
      if (i == 9 && byte > 1) return std::unexpected(std::string("invalid varint"));
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) return value;
    }
    return std::unexpected(std::string("invalid varint"));
  }

  std::expected<std::string_view, std::string> delimited() {
    auto length = varint();
    if (!length) return std::unexpected(length.error());
    if (*length > bytes_.size() - pos_) return std::unexpected(std::string("buffer underflow"));
    std::string_view out = bytes_.substr(pos_, static_cast<std::size_t>(*length));
    pos_ += static_cast<std::size_t>(*length);
    return out;
  }

  std::expected<void, std::string> skip(std::size_t count) {
    if (count > bytes_.size() - pos_) return std::unexpected(std::string("buffer underflow"));
    pos_ += count;
    return {};
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Key {
  std::uint32_t field;
  Wire wire;
};

std::expected<Key, std::string> read_key(Reader& in) {
  auto key = in.varint();
  if (!key) return std::unexpected(key.error());
  if (*key > 0xFFFFFFFFu) return std::unexpected("invalid key value: " + std::to_string(*key));
  const auto wire = *key & 7;
  if (wire > 5) return std::unexpected("invalid wire type value: " + std::to_string(wire));
  const auto field = static_cast<std::uint32_t>(*key >> 3);
  if (field == 0) return std::unexpected(std::string("invalid tag value: 0"));
  return Key{field, static_cast<Wire>(wire)};
}

std::expected<void, std::string> skip_field(Reader& in, Key key, int depth) {
  switch (key.wire) {
    case Wire::Varint:
      if (auto v = in.varint(); !v) return std::unexpected(v.error());
      return {};
    case Wire::SixtyFourBit:
      return in.skip(8);
    case Wire::ThirtyTwoBit:
      return in.skip(4);
    case Wire::LengthDelimited:
      if (auto v = in.delimited(); !v) return std::unexpected(v.error());
      return {};
    case Wire::EndGroup:
      return std::unexpected(std::string("unexpected end group tag"));
    case Wire::StartGroup:
      if (depth <= 0) return std::unexpected(std::string("recursion limit reached"));
      while (true) {
        auto inner = read_key(in);
        if (!inner) return std::unexpected(inner.error());
        if (inner->wire == Wire::EndGroup) {
          if (inner->field != key.field) {
            return std::unexpected(std::string("unexpected end group tag"));
          }
          return {};
        }
        if (auto skipped = skip_field(in, *inner, depth - 1); !skipped) return skipped;
      }
  }
  return {};
}

std::string wire_mismatch(Wire found, Wire expected) {
  return "invalid wire type: " + std::string(wire_name(found)) + " (expected " +
         std::string(wire_name(expected)) + ")";
}

std::expected<std::string, std::string> utf8_text(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(std::string("invalid string value: data is not UTF-8 encoded"));
  }
  return std::string(bytes);
}

std::expected<void, DecodeFailure> decode_header(Reader& in, std::size_t end, int depth,
                                                 FeishuWsHeader& header) {
  auto fail = [](std::string field, std::string text) {
    return std::unexpected(DecodeFailure{
        {field.empty() ? std::string() : "FeishuWsHeader." + field}, std::move(text)});
  };
  while (!in.at_end(end)) {
    auto key = read_key(in);
    if (!key) return fail("", key.error());
    if (key->field == 1 || key->field == 2) {
      const std::string name = key->field == 1 ? "key" : "value";
      if (key->wire != Wire::LengthDelimited) {
        return fail(name, wire_mismatch(key->wire, Wire::LengthDelimited));
      }
      auto bytes = in.delimited();
      if (!bytes) return fail(name, bytes.error());
      auto text = utf8_text(*bytes);
      if (!text) return fail(name, text.error());
      (key->field == 1 ? header.key : header.value) = std::move(*text);
    } else if (auto skipped = skip_field(in, *key, depth); !skipped) {
      return fail("", skipped.error());
    }
    if (in.pos() > end) return fail("", "delimited length exceeded");
  }
  return {};
}

std::expected<void, DecodeFailure> decode_frame_field(Reader& in, Key key, FeishuWsFrame& frame) {
  struct Field {
    std::string_view name;
    Wire wire;
  };
  static constexpr Field kFields[] = {
      {"seq_id", Wire::Varint},
      {"log_id", Wire::Varint},
      {"service", Wire::Varint},
      {"method", Wire::Varint},
      {"headers", Wire::LengthDelimited},
      {"payload_encoding", Wire::LengthDelimited},
      {"payload_type", Wire::LengthDelimited},
      {"payload", Wire::LengthDelimited},
      {"log_id_new", Wire::LengthDelimited},
  };
  const Field& field = kFields[key.field - 1];
  auto fail = [&](std::string text) {
    return std::unexpected(
        DecodeFailure{{"FeishuWsFrame." + std::string(field.name)}, std::move(text)});
  };
  if (key.wire != field.wire) return fail(wire_mismatch(key.wire, field.wire));
  if (field.wire == Wire::Varint) {
    auto value = in.varint();
    if (!value) return fail(value.error());
    switch (key.field) {
      case 1:
        frame.seq_id = *value;
        break;
      case 2:
        frame.log_id = *value;
        break;
      case 3:
        frame.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
        break;
      default:
        frame.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
        break;
    }
    return {};
  }
  if (key.field == 5) {
    auto length = in.varint();
    if (!length) return fail(length.error());
    if (*length > in.size() - in.pos()) return fail("buffer underflow");
    FeishuWsHeader header;
    auto decoded = decode_header(in, in.pos() + static_cast<std::size_t>(*length),
                                 kRecursionLimit - 1, header);
    if (!decoded) {
      DecodeFailure failure = std::move(decoded.error());
      std::erase(failure.context, std::string());
      failure.context.push_back("FeishuWsFrame.headers");
      return std::unexpected(std::move(failure));
    }
    frame.headers.push_back(std::move(header));
    return {};
  }
  auto bytes = in.delimited();
  if (!bytes) return fail(bytes.error());
  if (key.field == 8) {
    frame.payload = std::string(*bytes);
    return {};
  }
  auto text = utf8_text(*bytes);
  if (!text) return fail(text.error());
  (key.field == 6   ? frame.payload_encoding
   : key.field == 7 ? frame.payload_type
                    : frame.log_id_new) = std::move(*text);
  return {};
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string encode_feishu_frame(const FeishuWsFrame& frame) {
  std::vector<std::string> headers;
  headers.reserve(frame.headers.size());
  std::size_t length = 0;
  if (frame.seq_id) length += 1 + varint_size(frame.seq_id);
  if (frame.log_id) length += 1 + varint_size(frame.log_id);
  if (frame.service) length += 1 + varint_size(widen(frame.service));
  if (frame.method) length += 1 + varint_size(widen(frame.method));
  for (const auto& header : frame.headers) {
    headers.push_back(encode_header(header));
    length += 1 + varint_size(headers.back().size()) + headers.back().size();
  }
  for (const auto* field :
       {&frame.payload_encoding, &frame.payload_type, &frame.payload, &frame.log_id_new}) {
    if (*field) length += 1 + varint_size((*field)->size()) + (*field)->size();
  }
  std::string out;
  out.reserve(length);
  if (frame.seq_id) put_key(out, 1, Wire::Varint), put_varint(out, frame.seq_id);
  if (frame.log_id) put_key(out, 2, Wire::Varint), put_varint(out, frame.log_id);
  if (frame.service) put_key(out, 3, Wire::Varint), put_varint(out, widen(frame.service));
  if (frame.method) put_key(out, 4, Wire::Varint), put_varint(out, widen(frame.method));
  for (const auto& header : headers) put_bytes(out, 5, header);
  if (frame.payload_encoding) put_bytes(out, 6, *frame.payload_encoding);
  if (frame.payload_type) put_bytes(out, 7, *frame.payload_type);
  if (frame.payload) put_bytes(out, 8, *frame.payload);
  if (frame.log_id_new) put_bytes(out, 9, *frame.log_id_new);
  return out;
}

std::expected<FeishuWsFrame, ChannelError> decode_feishu_frame(std::string_view bytes) {
  Reader in(bytes);
  FeishuWsFrame frame;
  auto failed = [](const DecodeFailure& failure) {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& step : failure.context) {
      if (!step.empty()) out += step + ": ";
    }
    return std::unexpected(ChannelError::malformed(out + failure.text));
  };
  while (!in.at_end(bytes.size())) {
    auto key = read_key(in);
    if (!key) return failed({{}, key.error()});
    if (key->field >= 1 && key->field <= 9) {
      if (auto decoded = decode_frame_field(in, *key, frame); !decoded) {
        return failed(decoded.error());
      }
    } else if (auto skipped = skip_field(in, *key, kRecursionLimit); !skipped) {
      return failed({{}, skipped.error()});
    }
  }
  return frame;
}

std::optional<std::string> frame_header_value(const std::vector<FeishuWsHeader>& headers,
                                              std::string_view key) {
  for (const auto& header : headers) {
    if (header.key == key) return header.value;
  }
  return std::nullopt;
}

FeishuWsFrame build_ping_frame(std::int32_t service_id) {
  FeishuWsFrame frame;
  frame.service = service_id;
  frame.method = kFeishuControlFrame;
  frame.headers = {{"type", "ping"}};
  return frame;
}

FeishuWsFrame build_ws_ack_frame(const FeishuWsFrame& received, std::uint16_t code) {
  FeishuWsFrame frame;
  frame.seq_id = received.seq_id;
  frame.log_id = received.log_id;
  frame.service = received.service;
  frame.method = received.method;
  frame.headers = received.headers;
  frame.log_id_new = received.log_id_new;
  // Sorted by name, compact: {"code":200,"data":[],"headers":{}}.
  json payload = {{"code", code}, {"headers", json::object()}, {"data", json::array()}};
  frame.payload = payload.dump();
  return frame;
}

std::optional<std::uint64_t> parse_pong_interval(const FeishuWsFrame& frame) {
  if (frame_header_value(frame.headers, "type") != "pong" || !frame.payload) return std::nullopt;
  json payload = base::parse_json_or_discarded(*frame.payload);
  if (payload.is_discarded()) return std::nullopt;
  const json* interval = json_member(payload, "ping_interval");
  if (!interval) interval = json_member(payload, "PingInterval");
  return json_unsigned(interval);
}

std::int32_t parse_service_id(std::string_view url) {
  // Only an absolute address ("scheme://...") is read.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return 0;
  auto mark = url.find('?');
  if (mark == std::string_view::npos) return 0;
  std::string_view query = url.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  // Query pairs are form-decoded: "%2B" is a plus sign, a bare "+" a space.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (text::form_decode(pair.substr(0, eq)) != "service_id") continue;
    const std::string decoded =
        eq == std::string_view::npos ? std::string() : text::form_decode(pair.substr(eq + 1));
    std::string_view value = decoded;
    if (value.starts_with('+')) value.remove_prefix(1);
    std::int32_t id = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) return 0;
    return id;
  }
  return 0;
}

void FeishuFragmentCache::forget(const std::string& id) {
  auto it = slots_.find(id);
  if (it != slots_.end()) {
    for (const auto& part : it->second) bytes_ -= part ? part->size() : 0;
    slots_.erase(it);
  }
  std::erase(order_, id);
}

std::optional<std::string> FeishuFragmentCache::reassemble(
    const std::vector<FeishuWsHeader>& headers, std::string payload) {
  auto sum_text = frame_header_value(headers, "sum");
  auto sum = sum_text ? unsigned_decimal(*sum_text) : std::nullopt;
  if (!sum || *sum < 2) return payload;
  auto seq_text = frame_header_value(headers, "seq");
  const std::uint64_t seq = seq_text ? unsigned_decimal(*seq_text).value_or(0) : 0;
  auto id = frame_header_value(headers, "message_id");
  if (!id || seq >= *sum || *sum > kMaxParts) return std::nullopt;
  auto it = slots_.find(*id);
  if (it == slots_.end() || it->second.size() != *sum) {
    forget(*id);
    // Bounded: the oldest pending events make room for a new one.
    while (slots_.size() >= kMaxPending && !order_.empty()) forget(order_.front());
    it = slots_.emplace(*id, std::vector<std::optional<std::string>>(*sum)).first;
    order_.push_back(*id);
  }
  auto& slot = it->second[seq];
  if (slot) bytes_ -= slot->size();
  bytes_ += payload.size();
  slot = std::move(payload);
  const bool complete =
      std::ranges::all_of(it->second, [](const auto& part) { return part.has_value(); });
  if (!complete) {
    while (bytes_ > kMaxBytes && order_.size() > 1 && order_.front() != *id) forget(order_.front());
    if (bytes_ > kMaxBytes) forget(*id);
    return std::nullopt;
  }
  std::string whole;
  for (const auto& part : it->second) whole += *part;
  forget(*id);
  return whole;
}

}  // namespace velmiros::channels
