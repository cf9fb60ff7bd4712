// The Mumble frame and payload codec, and a received text as a chat message.
#include "velmiros/channels/mumble/mumble_codec.hpp"

#include "velmiros/base/time.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

// Translates between Mumble's framed, protobuf-style messages and the channel types. Outgoing
// payloads are built field by field from tags and varints, then mumble_encode_frame puts the type
// and length in front. Incoming bytes gather in MumbleFrameReader, whose next() cuts out one frame
// at a time and keeps its place between calls. A text payload is then decoded into its fields,
// stripped of HTML and turned into a ChannelMessage.
constexpr std::size_t kMaxVarintBytes = 10;

enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Delimited = 2, Fixed32 = 5 };

// The field number sits above the three wire-type bits: field 5 with Delimited gives 5 * 8 + 2 =
// 42. One byte is enough for field numbers up to 15, and the encoders here use 1 to 5.
constexpr std::uint8_t tag(std::uint8_t field, WireType wire) {
  return static_cast<std::uint8_t>(field << 3 | wire);
}

void put_delimited(std::uint8_t field, std::string_view bytes, std::string& out) {
  out.push_back(static_cast<char>(tag(field, Delimited)));
  mumble_encode_varint(bytes.size(), out);
  out.append(bytes);
}

void put_varint(std::uint8_t field, std::uint64_t value, std::string& out) {
  out.push_back(static_cast<char>(tag(field, Varint)));
  mumble_encode_varint(value, out);
}

// Skips one field's value of `wire` type at `pos`; false when the payload ends first or the
// wire type cannot occur here.
bool skip_value(std::string_view payload, std::size_t& pos, std::uint8_t wire) {
  std::size_t left = payload.size() - pos;
  switch (wire) {
    case Varint:
      pos += mumble_decode_varint(payload.substr(pos)).second;
      return true;
    case Fixed64:
      if (left < 8) return false;
      pos += 8;
      return true;
    case Fixed32:
      if (left < 4) return false;
      pos += 4;
      return true;
    case Delimited: {
      auto [length, used] = mumble_decode_varint(payload.substr(pos));
      pos += used;
      // Comparing with the bytes left, rather than adding length to pos, keeps a huge length from
      // wrapping around. pos cannot exceed the size here, because the varint decoder never reports
      // more bytes than it was given.
      if (length > payload.size() - pos) return false;
      pos += length;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last byte.
// For 300, the low bits 44 become 0xAC and the remaining 2 is written as 0x02. Zero still takes
// one byte.
void mumble_encode_varint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::pair<std::uint64_t, std::size_t> mumble_decode_varint(std::string_view bytes) {
  std::uint64_t value = 0;
  std::size_t limit = std::min(bytes.size(), kMaxVarintBytes);
  for (std::size_t k = 0; k < limit; ++k) {
    auto byte = static_cast<std::uint8_t>(bytes[k]);
    // The tenth byte's shift keeps only its lowest bit: bits beyond 63 are dropped.
    value |= std::uint64_t{byte & 0x7Fu} << (7 * k);
    if ((byte & 0x80) == 0) return {value, k + 1};
  }
  // The input ended inside the varint, or its tenth byte still continues: the caller's position
  // moves to the end of what it has.
  return {value, bytes.size()};
}

std::string mumble_encode_frame(MumbleType type, std::string_view payload) {
  auto kind = static_cast<std::uint16_t>(type);
  auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kMumbleHeaderBytes + payload.size());
  // The header is big-endian: two bytes of type, then four of length, the order in which next()
  // reads them back.
  frame.push_back(static_cast<char>(kind >> 8));
  frame.push_back(static_cast<char>(kind & 0xFF));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

// Returns a default MumbleRead while bytes are missing and leaves a partial frame in the buffer,
// so the caller can add input and call again. One call yields at most one frame, though more may
// already be buffered.
MumbleRead MumbleFrameReader::next() {
  // The rest of an oversized payload is dropped before any header is read, or its bytes would be
  // taken for one. With 5000 bytes to drop and 2000 buffered, 3000 remain for later calls.
  if (discard_left_ > 0) {
    std::size_t dropped = std::min(discard_left_, buffer_.size());
    buffer_.erase(0, dropped);
    discard_left_ -= dropped;
    if (discard_left_ > 0) return {};
  }
  if (buffer_.size() < kMumbleHeaderBytes) return {};
  auto byte = [&](std::size_t i) {
    // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended and
    // spoiling the combined value.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i]));
  };
  auto type = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
  // Length bytes 00 00 01 2C give 256 + 44 = 300.
  std::uint32_t length = byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
  // The length is checked before waiting for the payload, so an oversized one is reported at once
  // and never collected whole. Only the header is removed here; discard_left_ carries the payload
  // over to the next calls.
  if (length > kMumbleMaxPayloadBytes) {
    buffer_.erase(0, kMumbleHeaderBytes);
    discard_left_ = length;
    return MumbleRead{MumbleRead::Kind::Oversized, type, {}, length};
  }
  if (buffer_.size() < kMumbleHeaderBytes + length) return {};
  MumbleRead frame{MumbleRead::Kind::Frame, type, buffer_.substr(kMumbleHeaderBytes, length),
                   length};
  buffer_.erase(0, kMumbleHeaderBytes + length);
  return frame;
}

// Tells whether input has stopped after a full header, once next() has nothing more to give. A
// header that is itself incomplete does not count.
bool MumbleFrameReader::inside_payload() const {
  return discard_left_ > 0 || buffer_.size() >= kMumbleHeaderBytes;
}

std::string mumble_encode_version() {
  // 1.5.0 in the legacy encoding major * 65536 + minor * 256 + patch.
  constexpr std::uint64_t kVersion = 0x00010500;
  std::string out;
  put_varint(1, kVersion, out);
  put_delimited(2, "VelmirOS", out);
  put_delimited(3, "windows", out);
  return out;
}

std::string mumble_encode_authenticate(std::string_view username, std::string_view password) {
  std::string out;
  put_delimited(1, username, out);
  // An empty password leaves the field out altogether instead of sending it with length zero.
  if (!password.empty()) put_delimited(2, password, out);
  return out;
}

std::string mumble_encode_ping(std::chrono::system_clock::time_point now) {
  std::string out;
  // A clock set before 1970 is sent as 0, since a negative value cast to unsigned would become a
  // huge number.
  put_varint(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_seconds(now))),
             out);
  return out;
}

std::string mumble_encode_text_message(std::string_view text) {
  std::string out;
  put_varint(3, 0, out);  // the root channel
  put_delimited(5, text, out);
  return out;
}

// Reads fields in whatever order they come. A repeated actor or message replaces the earlier one,
// while session, channel and tree ids accumulate. Unknown fields are skipped, and on a truncated
// one the loop ends and returns what was read so far.
MumbleTextMessage mumble_decode_text_message(std::string_view payload) {
  MumbleTextMessage out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto t = static_cast<std::uint8_t>(payload[pos++]);
    std::uint8_t field = t >> 3;
    std::uint8_t wire = t & 7;
    // Fields 1 to 4 with another wire type fall through to skip_value, so they are passed over by
    // their actual size.
    if (field >= 1 && field <= 4 && wire == Varint) {
      auto [value, used] = mumble_decode_varint(payload.substr(pos));
      pos += used;
      auto low = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
      if (field == 1) out.actor = low;
      if (field == 2) out.session.push_back(low);
      if (field == 3) out.channel_id.push_back(low);
      if (field == 4) out.tree_id.push_back(low);
      continue;
    }
    if (field == 5 && wire == Delimited) {
      auto [length, used] = mumble_decode_varint(payload.substr(pos));
      pos += used;
      if (length > payload.size() - pos) break;
      out.message = text::to_valid_utf8(payload.substr(pos, length));
      pos += length;
      continue;
    }
    if (!skip_value(payload, pos, wire)) break;
  }
  return out;
}

std::string mumble_html_to_text(std::string_view html) {
  std::string text(html);
  // Line breaks are converted before the markup is stripped, as the loop below would remove the
  // tags and join the lines. "Hi<br>all <b>x</b>" becomes "Hi", a newline, then "all x".
  for (std::string_view tag_text : {"<br>", "<br/>", "<br />"}) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(tag_text, from)) != std::string::npos;) {
      replaced.append(text, from, at - from).push_back('\n');
      from = at + tag_text.size();
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  std::string out;
  bool in_markup = false;
  for (char c : text) {
    if (c == '<')
      in_markup = true;
    else if (c == '>')
      in_markup = false;
    else if (!in_markup)
      out.push_back(c);
  }
  return out;
}

std::optional<ChannelMessage> mumble_to_channel_message(const MumbleTextMessage& received,
                                                        std::string_view channel,
                                                        base::TimePoint now) {
  std::string text = mumble_html_to_text(received.message);
  // Checked after stripping, so a message made only of tags yields no channel message.
  if (text.empty()) return std::nullopt;
  std::string actor = std::to_string(received.actor);
  ChannelMessage message;
  message.channel = ChannelType::custom_named("mumble");
  message.platform_message_id = "mumble-" + actor + "-" + std::to_string(base::unix_millis(now));
  message.sender = ChannelUser{"session-" + actor, "user-" + actor, std::nullopt};
  // The slash is looked for in the stripped text, so a command wrapped in markup, such as
  // "<p>/help</p>", is still recognised.
  message.content = text.starts_with('/') ? ChannelContent{parse_slash_command(text)}
                                          : ChannelContent::text(std::move(text));
  message.timestamp = now;
  message.is_group = false;
  // This is the channel name passed in by the caller; the channel ids in the received message are
  // not used.
  message.metadata["channel"] = std::string(channel);
  message.metadata["actor"] = static_cast<std::int64_t>(received.actor);
  message.metadata[std::string(kMetaSenderUserId)] = "session-" + actor;
  return message;
}

}  // namespace velmiros::channels
