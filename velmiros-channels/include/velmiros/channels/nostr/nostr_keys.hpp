// The Nostr identity: a secp256k1 private key read from its hexadecimal or "nsec" form, its
// x-only public key, BIP-340 signatures of event ids, and the NIP-01 check of a received event
// (its id is the hash of its serialized fields, its signature is valid for its public key).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

class NostrKeys {
 public:
  // 64 hexadecimal characters or a bech32 "nsec1..." text; an error says why not.
  static std::expected<NostrKeys, ChannelError> from_private_key(std::string_view text);
  ~NostrKeys();
  NostrKeys(NostrKeys&&) noexcept;
  NostrKeys& operator=(NostrKeys&&) noexcept;

  // 64 lowercase hexadecimal characters.
  const std::string& public_key() const { return public_key_; }
  // The BIP-340 signature of a 32-byte id, as 128 lowercase hexadecimal characters.
  std::string sign(const std::array<std::uint8_t, 32>& id) const;

 private:
  NostrKeys() = default;
  std::array<std::uint8_t, 32> secret_{};
  std::string public_key_;
};

// The id of an event: SHA-256 of [0, pubkey, created_at, kind, tags, content] without blanks.
std::array<std::uint8_t, 32> nostr_event_id(const nlohmann::json& event);
std::string lower_hex(const std::uint8_t* bytes, std::size_t size);
// Whether an event carries an id and a signature that are its own.
bool nostr_event_valid(const nlohmann::json& event);

}  // namespace velmiros::channels
