// The LinkedIn adapter's start, replies, stop and the reading of one message element.
#include "velmiros/channels/linkedin/linkedin_adapter.hpp"

#include <nlohmann/json.hpp>

#include "linkedin/linkedin_poll.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::linkedin");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
// linkedin_organization_urn adds this prefix and start() takes it off again for the request path.
constexpr std::string_view kOrganizationPrefix = "urn:li:organization:";

}  // namespace

// Used by the start check, the replies and the poll loop, so a change here affects all three.
std::vector<base::HttpHeader> linkedin_headers(const std::string& access_token) {
  return {{"Authorization", "Bearer " + access_token},
          {"X-Restli-Protocol-Version", "2.0.0"},
          {"LinkedIn-Version", "202401"}};
}

// "1234" becomes "urn:li:organization:1234"; whatever already starts with "urn:" is kept
// unchanged, including a URN of another kind.
std::string linkedin_organization_urn(std::string_view organization_id) {
  if (organization_id.starts_with("urn:")) return std::string(organization_id);
  return std::string(kOrganizationPrefix) + std::string(organization_id);
}

// Returns nullopt without an id or a non-empty body text; the other fields have defaults.
// created_at stays 0 when no usable time is given, and the poll loop then drops the message, since
// 0 is never later than its watermark.
std::optional<LinkedInMessage> parse_linkedin_message(const nlohmann::json& element) {
  auto id = json_text(json_member(element, "id"));
  if (!id) return std::nullopt;
  auto text = json_text(json_member(json_member(element, "body"), "text"));
  if (!text || text->empty()) return std::nullopt;
  LinkedInMessage message{*id, *text, json_text(json_member(element, "from")).value_or("unknown"),
                          "LinkedIn User", 0};
  // fromName wins over senderName; the fixed name stays when neither is present.
  if (auto name = json_text(json_member(element, "fromName"))) {
    message.sender_name = *name;
  } else if (auto other = json_text(json_member(element, "senderName"))) {
    message.sender_name = *other;
  }
  const nlohmann::json* created = json_member(element, "createdAt");
  // The JSON library keeps non-negative numbers as unsigned. One above INT64_MAX would turn
  // negative in the conversion, so it is left at 0 instead.
  if (created && created->is_number_integer() &&
      !(created->is_number_unsigned() && created->get<std::uint64_t>() > INT64_MAX)) {
    message.created_at = created->get<std::int64_t>();
  }
  return message;
}

LinkedInAdapter::LinkedInAdapter(extensions::SecretText access_token, std::string organization_id,
                                 LinkedInSettings settings)
    : access_token_(std::move(access_token)),
      organization_urn_(linkedin_organization_urn(organization_id)),
      settings_(std::move(settings)) {}

// The stop request comes first because the poll loop watches shutdown_, not the jthread's own
// token. Without it the join would wait on a loop that keeps polling.
LinkedInAdapter::~LinkedInAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

// Reads the organisation with the access token, so that a refused token or an unknown id is
// reported to the caller before any thread starts.
ChannelResult<SharedMessageStream> LinkedInAdapter::start() {
  std::string_view id = organization_urn_;
  // "urn:li:organization:1234" is asked for as "1234"; another kind of URN goes into the path
  // whole.
  if (id.starts_with(kOrganizationPrefix)) id.remove_prefix(kOrganizationPrefix.size());
  auto response = http_json("GET", settings_.api_base + "/organizations/" + std::string(id), "",
                            settings_.request_timeout, linkedin_headers(access_token_.view()),
                            shutdown_.get_token());
  if (!response) return std::unexpected(http_channel_error(response.error(), access_token_.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("LinkedIn auth failed (HTTP " +
                                              status_with_reason(response->status) + ")"));
  }
  nlohmann::json organization;
  try {
    organization = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  logger().info("LinkedIn adapter authenticated for org: " +
                json_text(json_member(organization, "localizedName")).value_or("LinkedIn Org"));
  // Messages written before the start are never delivered: the watermark starts now.
  watermark_->store(base::unix_millis(std::chrono::system_clock::now()));
  // The task carries its own settings and shares the watermark and the stream, so the loop works
  // without reaching into the adapter.
  LinkedInPollTask task{access_token_, organization_urn_,
                        settings_,     shutdown_.get_token(),
                        watermark_,    std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Taken before the task is moved into the thread; afterwards `task` no longer holds the stream.
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  // The lambda is mutable so that the task can be moved on out of the capture.
  tasks_.emplace_back([task = std::move(task)]() mutable { run_linkedin_poll(std::move(task)); });
  return messages;
}

// Content other than text is replaced by a fixed notice. The call blocks through its requests and
// pauses, and it passes no stop token to them.
AdapterResult LinkedInAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* given = std::get_if<ChannelContent::Text>(&content.value);
  auto pieces =
      split_message(given ? std::string_view(given->text) : kUnsupported, kLinkedInSplitLimit);
  // The first failure ends the reply, and pieces sent before it stay delivered. Three pieces make
  // three pauses, the last one after the final piece; a single piece makes none.
  for (auto piece : pieces) {
    nlohmann::json body = {{"recipients", nlohmann::json::array({user.platform_id})},
                           {"organization", organization_urn_},
                           {"body", {{"text", piece}}},
                           {"messageType", "MEMBER_TO_MEMBER"}};
    auto response = http_json("POST", settings_.api_base + "/organizationMessages", body.dump(),
                              settings_.request_timeout, linkedin_headers(access_token_.view()));
    if (!response)
      return std::unexpected(http_channel_error(response.error(), access_token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("LinkedIn API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, access_token_.view())));
    }
    // The messaging API limits bursts: the pieces of a long reply go out apart.
    if (pieces.size() > 1) std::this_thread::sleep_for(settings_.piece_pause);
  }
  return {};
}

// Does not wait: the loop sees the request in its next wait or in a running poll, then closes the
// stream. The destructor does the joining.
AdapterResult LinkedInAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
