// The Feishu adapter, for Feishu and its international edition Lark. It receives either over
// the platform's long connection (protobuf frames on a WebSocket whose address the open API
// hands out) or through a callback server of its own that the platform posts events to, plain
// or AES-encrypted; replies go to the chat through the message API with a cached tenant token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/seen_id_set.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kFeishuPublicApi = "https://open.feishu.cn";
inline constexpr std::string_view kLarkPublicApi = "https://open.larksuite.com";

struct FeishuSettings {
  // The open API base; empty: the public base of the edition.
  std::string api_base;
  // The callback server takes only local connections (a reverse proxy in front) unless told
  // otherwise.
  std::string listen_host = "127.0.0.1";
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The first wait between long connections; it doubles up to 60 of these.
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // How far a signed callback's timestamp may lie from now.
  std::chrono::seconds replay_window{300};
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

// What callback mode needs beside the credentials.
struct FeishuCallbackConfig {
  std::uint16_t port = 8453;
  bool is_lark = false;
  std::optional<std::string> webhook_path;
  std::optional<extensions::SecretText> verification_token;
  std::optional<extensions::SecretText> encrypt_key;
  std::vector<std::string> bot_names;
};

// "international", "intl" and "lark" in any letter case select Lark.
bool is_lark_region(std::string_view region);

// The event of an encrypted callback body: Base64 of a 16-byte IV and the AES-256-CBC
// ciphertext under SHA-256 of the key, PKCS#7 padded.
std::expected<nlohmann::json, ChannelError> decrypt_callback_payload(std::string_view encrypted,
                                                                     std::string_view encrypt_key);

// The long-connection address and ping period in seconds (30 when the reply names none) of an
// endpoint reply.
std::expected<std::pair<std::string, std::uint64_t>, ChannelError> parse_ws_endpoint(
    const nlohmann::json& reply);

class FeishuAdapter final : public ChannelAdapter {
 public:
  // Long-connection mode: always the Feishu edition.
  FeishuAdapter(std::string app_id, extensions::SecretText app_secret,
                FeishuSettings settings = {});
  // Callback mode.
  FeishuAdapter(std::string app_id, extensions::SecretText app_secret,
                FeishuCallbackConfig callback, FeishuSettings settings = {});
  ~FeishuAdapter() override;

  std::string name() const override { return channel_name(); }
  ChannelType channel_type() const override { return ChannelType::custom_named(channel_name()); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // The port the callback server bound; 0 before it did (and in long-connection mode).
  std::uint16_t bound_port() const;

  std::string channel_name() const { return is_lark_ ? "lark" : "feishu"; }
  std::string platform_label() const { return is_lark_ ? "Lark" : "Feishu"; }
  const std::string& api_base() const { return api_base_; }

  ChannelResult<std::string> get_tenant_token();
  AdapterResult send_text_message(const std::string& receive_id, std::string_view receive_id_type,
                                  std::string_view text);

  struct Shared;

 private:
  void spawn(std::function<void(std::stop_token)> task);

  std::string app_id_;
  extensions::SecretText app_secret_;
  bool use_websocket_ = true;
  bool is_lark_ = false;
  FeishuCallbackConfig callback_;
  FeishuSettings settings_;
  std::string api_base_;
  std::shared_ptr<Shared> shared_;
  std::mutex token_mutex_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> token_cache_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
