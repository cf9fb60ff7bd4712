// The Discourse adapter's receive task: the forum's latest posts.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/discourse/discourse_adapter.hpp"

namespace velmiros::channels {

struct DiscoursePollTask {
  std::shared_ptr<const DiscourseForum> forum;
  std::vector<std::string> categories;
  std::string bot_name;
  std::stop_token shutdown;
  std::shared_ptr<std::atomic<std::uint64_t>> last_post_id;
  SharedMessageStream messages;
};

// Polls until a stop or until the bridge closes the stream; closes it then.
void run_discourse_poll(DiscoursePollTask task);

}  // namespace velmiros::channels
