// The per-agent key-value store: one JSON value per (agent, key), stored as the bytes of its
// compact JSON text with a version that counts the writes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

using KvEntry = std::pair<std::string, nlohmann::json>;

// The one namespace the agents' memory tools and the key-value routes share, whichever agent
// calls: the id whose sixteen bytes are zero but the last, which is 1.
inline base::Uuid shared_memory_agent_id() {
  base::Uuid id{};
  id.bytes[15] = 1;
  return id;
}

class KvStore {
 public:
  explicit KvStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Inserts the entry with version 1, or replaces its value and raises its version by one.
  MemoryResult<void> kv_set(const base::Uuid& agent_id, std::string_view key,
                            const nlohmann::json& value) const;
  // Nothing when the agent has no entry under the key; a stored value that is not JSON is a
  // Serialization error.
  MemoryResult<std::optional<nlohmann::json>> kv_get(const base::Uuid& agent_id,
                                                     std::string_view key) const;
  // The stored bytes of the entry as they are, not parsed (a stored value of another storage
  // class than a blob is the error kv_get gives for it).
  MemoryResult<std::optional<std::string>> kv_get_bytes(const base::Uuid& agent_id,
                                                        std::string_view key) const;
  // Succeeds whether or not the entry existed.
  MemoryResult<void> kv_delete(const base::Uuid& agent_id, std::string_view key) const;
  // The agent's entries in byte order of their keys. A stored value that is not JSON is shown
  // as a JSON string of its text, or as null when it is not even UTF-8.
  MemoryResult<std::vector<KvEntry>> kv_list(const base::Uuid& agent_id) const;

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmiros::memory
