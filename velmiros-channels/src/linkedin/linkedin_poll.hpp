// The LinkedIn adapter's receive task: the organisation's message list.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/channels/linkedin/linkedin_adapter.hpp"

namespace velmiros::channels {

struct LinkedInPollTask {
  extensions::SecretText access_token;
  std::string organization_urn;
  LinkedInSettings settings;
  std::stop_token shutdown;
  std::shared_ptr<std::atomic<std::int64_t>> watermark;
  SharedMessageStream messages;
};

// Polls until a stop or until the bridge closes the stream; closes it then.
void run_linkedin_poll(LinkedInPollTask task);

// The three headers of every request of the REST API.
std::vector<base::HttpHeader> linkedin_headers(const std::string& access_token);

}  // namespace velmiros::channels
