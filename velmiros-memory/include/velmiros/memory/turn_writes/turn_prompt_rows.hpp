// The main database's rows a turn's prompt reads, in one statement on one pooled connection:
// a pooled connection reads its pages again after every other connection's commit, and a turn
// commits each time, so three reads on their own paid for that three times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

// Each as the store's own read answers it (KvStore::kv_get, CanonicalSessionStore::
// canonical_summary, KvStore::kv_get_bytes); an error's text names the cell's place in the
// one statement. A failed statement is the error of each one asked for.
struct TurnPromptRows {
  MemoryResult<std::optional<nlohmann::json>> shared_entry;
  MemoryResult<std::optional<std::string>> summary;
  // None unless an agent key was asked for.
  MemoryResult<std::optional<std::string>> agent_entry_bytes;
};

// The entry `shared_key` of `shared_owner`, the canonical summary of `agent` and, when
// `agent_key` is given, the bytes of the agent's entry under it.
TurnPromptRows read_turn_prompt_rows(ConnectionPool& pool, const base::Uuid& shared_owner,
                                     std::string_view shared_key, const base::Uuid& agent,
                                     std::optional<std::string_view> agent_key);

}  // namespace velmiros::memory
