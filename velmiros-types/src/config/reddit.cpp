// Reading of `channels.reddit`.
#include "velmiros/types/config/reddit.hpp"

namespace velmiros::types {

// Offers a RedditConfig either default-built or read from a document value under the
// kConfigReading options.
VELMIROS_RECORD_CODEC_DEFINITION(RedditConfig)

RedditConfig default_reddit_config() {
  return {};
}

std::expected<RedditConfig, ReadError> read_reddit_config(const Value& value) {
  return read_value<RedditConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
