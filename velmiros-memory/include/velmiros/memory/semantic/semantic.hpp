// Semantic memories: short texts an agent keeps across conversations, with their origin, a
// scope label, a confidence, metadata and an optional embedding. Stored in the `memories`
// table, or first in the remote memory service when one is configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/memory/semantic/memory_api_client.hpp"

namespace velmiros::memory {

enum class MemorySource { Conversation, Document, Observation, Inference, UserProvided, System };

// "conversation", ..., "user_provided", "system": the stored word.
std::string_view memory_source_word(MemorySource source);
// The stored form: the word as a JSON string, quotes included.
std::string memory_source_json(MemorySource source);
// The form the remote service gets: the variant name in lower case ("userprovided").
std::string_view memory_source_remote_name(MemorySource source);
// Reads the stored form; nothing for any other text.
std::optional<MemorySource> parse_memory_source_json(std::string_view text);

using JsonMap = nlohmann::json::object_t;

struct MemoryFragment {
  base::Uuid id;
  base::Uuid agent_id;
  std::string content;
  MemorySource source = MemorySource::System;
  std::string scope;
  float confidence = 1.0f;
  JsonMap metadata;
  base::TimePoint created_at;
  base::TimePoint accessed_at;
  std::uint64_t access_count = 0;
  std::optional<std::vector<float>> embedding;
};

// What a recall is restricted to; an absent field restricts nothing.
struct MemoryFilter {
  std::optional<base::Uuid> agent_id;
  std::optional<std::string> scope;
  std::optional<float> min_confidence;
  std::optional<MemorySource> source;
};

// The accesses recall records, written in the background (see SemanticStore).
class AccessLog;
// The runs of three characters a recall found common in the text index (see SemanticStore).
class CommonRuns;

class SemanticStore {
 public:
  SemanticStore(std::shared_ptr<ConnectionPool> pool,
                std::shared_ptr<const MemoryApiClient> remote = nullptr);

  // Stores one memory, in the remote service when there is one (falling back to the local
  // table without the embedding when it fails), and returns its id.
  MemoryResult<base::Uuid> remember_memory(const base::Uuid& agent_id, std::string_view content,
                                           MemorySource source, std::string_view scope,
                                           JsonMap metadata,
                                           std::optional<std::vector<float>> embedding) const;
  // The local table alone.
  MemoryResult<base::Uuid> insert_memory_row(
      const base::Uuid& agent_id, std::string_view content, MemorySource source,
      std::string_view scope, const JsonMap& metadata,
      const std::optional<std::vector<float>>& embedding) const;
  // Best first. Remote first when configured; locally: filtered in SQL, by recency of access,
  // re-ranked by similarity when a query embedding is given (the query text is then unused),
  // and every returned memory's access is recorded. A recall writes nothing itself: the
  // accesses are written in one transaction by a background thread a moment later (at the
  // latest when the store goes), so reads never wait on the write lock or a commit.
  MemoryResult<std::vector<MemoryFragment>> recall_memories(
      std::string_view query, std::size_t limit, const std::optional<MemoryFilter>& filter,
      const std::optional<std::vector<float>>& query_embedding = std::nullopt) const;

  // The contents of the memories recall_memories answers for a text query, in its order, with
  // their accesses recorded the same; locally each row is checked as a recall checks it but the
  // rest of the memory is not decoded.
  MemoryResult<std::vector<std::string>> recall_memory_contents(
      std::string_view query, std::size_t limit, const std::optional<MemoryFilter>& filter) const;

  const std::shared_ptr<const MemoryApiClient>& remote() const { return remote_; }

  // Writes the accesses recorded so far now, before returning.
  void flush_accesses() const;

 private:
  // With `contents`, the rows' contents go there and no fragment is made.
  MemoryResult<std::vector<MemoryFragment>> recall_local(
      std::string_view query, std::size_t limit, const std::optional<MemoryFilter>& filter,
      const std::optional<std::vector<float>>& query_embedding,
      std::vector<std::string>* contents = nullptr) const;

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<const MemoryApiClient> remote_;
  std::shared_ptr<AccessLog> accesses_;
  std::shared_ptr<CommonRuns> common_runs_;
};

// The ranking score of a fragment: -1 without an embedding, 0 for another length or an empty
// query, else the cosine of the two vectors (0 when their norms are nearly zero).
float cosine_similarity(std::span<const float> query, const MemoryFragment& fragment);
// A stable sort by score, best first. Scores that are not numbers (vectors holding NaN or
// infinities) sort after every other fragment.
void rank_memories_by_similarity(std::vector<MemoryFragment>& fragments,
                                 std::span<const float> query);
// One remote search result as a fragment, labelled with the filter's agent.
MemoryFragment search_result_to_fragment(const SearchResult& result,
                                         const std::optional<MemoryFilter>& filter);

// The stored form of an embedding: each float's 4 bytes, little-endian, in order; and back
// (whole 4-byte groups only).
std::string encode_embedding(std::span<const float> embedding);
std::vector<float> decode_embedding(std::string_view bytes);

}  // namespace velmiros::memory
