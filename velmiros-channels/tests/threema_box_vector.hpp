// A box from a sender's key to the gateway's, made by the reference implementation of the
// scheme: "hello from a phone" as a text message with three bytes of padding.
#pragma once

namespace velmiros::channels::threema_vector {

inline constexpr const char* kGatewayPrivateKey =
    "3d94eea49c580aef816935762be049559d6d1440dede12e6a125f1841fff8e6f";
inline constexpr const char* kSenderPublicKey =
    "5bccd484527714f28eb6b6fa9e43feabae73eab192aef1e7d59d2111343d7b70";
inline constexpr const char* kNonce = "000102030405060708090a0b0c0d0e0f1011121314151617";
inline constexpr const char* kBox =
    "6679df18c06b7a4e62110f1e8f4e423f0a8004253e0affe9eb8f15dec8f7854445fc5a878226";

}  // namespace velmiros::channels::threema_vector
