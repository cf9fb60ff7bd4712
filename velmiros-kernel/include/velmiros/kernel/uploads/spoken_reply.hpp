// The spoken form of a chat reply: the answer spoken by the local engine and stored as an
// upload, or why there is none.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmiros::types {
struct LocalVoiceConfig;
}

namespace velmiros::kernel {

struct UploadRegistry;

// What a reply says of its spoken form: the stored audio's download path and its engine, or
// why there is none. Never fails the reply.
struct SpokenReplyFields {
  std::optional<std::string> audio_url;
  std::optional<std::string> provider;
  std::optional<std::string> error;
};

// Which entry asked; its warnings are logged under its own target and wording.
enum class SpokenReplySource { chat_socket, message_route };

// The answer spoken with the local engine and stored as an upload ("voice_reply.wav").
SpokenReplyFields spoken_reply_fields(UploadRegistry* uploads, std::string_view answer,
                                      const types::LocalVoiceConfig& config,
                                      SpokenReplySource source, std::stop_token stop = {});

}  // namespace velmiros::kernel
