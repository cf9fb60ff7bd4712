// The box of an end-to-end Threema message: a NaCl box (X25519, HSalsa20, XSalsa20-Poly1305)
// from the sender's public key to the gateway ID's private key, holding a message type byte,
// the message and random padding (N bytes of value N).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::channels {

// The plaintext of `box` (the 16-byte tag, then the ciphertext) under the 24-byte nonce, or
// none when the tag is not that of the two keys (32 bytes each).
std::optional<std::string> open_nacl_box(std::string_view box, std::string_view nonce,
                                         std::string_view sender_public_key,
                                         std::string_view own_private_key);

// The text of a decrypted text message (type 1), without its padding; none for any other
// type, a bad padding or text that is not UTF-8.
std::optional<std::string> threema_text_of(std::string_view plaintext);

}  // namespace velmiros::channels
