// Semantic memories: remember and recall, locally and through the remote service.
#include "velmiros/memory/semantic/semantic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::memory {

// The runs of three characters a count in the text index found in many memories, kept for a
// while so that a recall counts only the runs it has not seen. A common run stays common as
// memories are added; one that no longer is only makes a recall pass it over for a while.
class CommonRuns {
 public:
  using Clock = std::chrono::steady_clock;

  bool common(const std::string& run, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto found = until_.find(run);
    return found != until_.end() && found->second > now;
  }

  void mark(std::string run, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (until_.size() >= kKept) until_.clear();
    until_.insert_or_assign(std::move(run), now + kFor);
  }

 private:
  static constexpr std::size_t kKept = 65536;
  static constexpr std::chrono::minutes kFor{10};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> until_;
};

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::semantic");
  return instance;
}

struct SourceNames {
  MemorySource source;
  std::string_view word;
  std::string_view remote;
};

constexpr std::array<SourceNames, 6> kSources{{
    {MemorySource::Conversation, "conversation", "conversation"},
    {MemorySource::Document, "document", "document"},
    {MemorySource::Observation, "observation", "observation"},
    {MemorySource::Inference, "inference", "inference"},
    {MemorySource::UserProvided, "user_provided", "userprovided"},
    {MemorySource::System, "system", "system"},
}};

const SourceNames& names_of(MemorySource source) {
  return kSources[static_cast<std::size_t>(source)];
}

// The remote importance: a JSON integer of zero or more, at most 10; anything else is 5.
std::uint8_t remote_importance(const JsonMap& metadata) {
  auto it = metadata.find("importance");
  if (it == metadata.end()) return 5;
  const auto& value = it->second;
  if (value.is_number_unsigned())
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 10));
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint8_t>(std::min<std::int64_t>(value.get<std::int64_t>(), 10));
  }
  return 5;
}

std::optional<std::vector<std::string>> remote_tags(const JsonMap& metadata) {
  auto it = metadata.find("tags");
  if (it == metadata.end() || !it->second.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& tag : it->second) {
    if (!tag.is_string()) return std::nullopt;
    tags.push_back(tag.get<std::string>());
  }
  return tags;
}

base::TimePoint time_or_now(const std::string& text) {
  if (auto parsed = base::parse_rfc3339(text)) return *parsed;
  return std::chrono::system_clock::now();
}

MemoryResult<MemoryFragment> fragment_from_row(const base::Statement& row) {
  MemoryFragment fragment;
  VELMIROS_TRY(auto id_text, cell_text(row, 0));
  VELMIROS_TRY(auto agent_text, cell_text(row, 1));
  VELMIROS_TRY(fragment.content, cell_text(row, 2));
  VELMIROS_TRY(auto source_text, cell_text(row, 3));
  VELMIROS_TRY(fragment.scope, cell_text(row, 4));
  VELMIROS_TRY(double confidence, cell_real(row, 5));
  VELMIROS_TRY(auto metadata_text, cell_text(row, 6));
  VELMIROS_TRY(auto created_text, cell_text(row, 7));
  VELMIROS_TRY(auto accessed_text, cell_text(row, 8));
  VELMIROS_TRY(std::int64_t access_count, cell_integer(row, 9));
  std::optional<std::string> embedding_bytes;
  if (row.column_type(10) != base::ColumnType::Null) {
    VELMIROS_TRY(embedding_bytes, cell_blob(row, 10));
  }

  auto id = parse_stored_uuid(id_text);
  if (!id) return std::unexpected(id.error());
  auto agent = parse_stored_uuid(agent_text);
  if (!agent) return std::unexpected(agent.error());
  fragment.id = *id;
  fragment.agent_id = *agent;
  fragment.source = parse_memory_source_json(source_text).value_or(MemorySource::System);
  fragment.confidence = static_cast<float>(confidence);
  if (auto metadata = parse_json_document(metadata_text); metadata && metadata->is_object()) {
    fragment.metadata = metadata->get<JsonMap>();
  }
  fragment.created_at = time_or_now(created_text);
  fragment.accessed_at = time_or_now(accessed_text);
  fragment.access_count = static_cast<std::uint64_t>(access_count);
  if (embedding_bytes) fragment.embedding = decode_embedding(*embedding_bytes);
  return fragment;
}

// The content of a row of the same columns, refused where fragment_from_row refuses it (a cell
// of another class, an id that is not a UUID, in its order), with nothing else decoded or
// copied; the row's id as stored goes to `id_text` for the access update. `matched_agent` is the
// agent id text the statement compared each row's with (`agent_id = ?`), or empty: a row's equal
// to it is the text of a UUID, read as one already.
MemoryResult<std::string> content_from_row(const base::Statement& row, std::string& id_text,
                                           std::string_view matched_agent) {
  VELMIROS_TRY(auto id_view, cell_text_view(row, 0));
  std::string id(id_view);
  // The view stays valid until the statement steps: only a conversion of its own cell, which
  // nothing below asks for, would move its bytes.
  VELMIROS_TRY(auto agent, cell_text_view(row, 1));
  VELMIROS_TRY(auto content, cell_text(row, 2));
  // The other cells are only told apart by class, their values left unread; a cell of another
  // class gets the error of the reader fragment_from_row gives it.
  using Type = base::ColumnType;
  for (int index : {3, 4}) {
    if (row.column_type(index) != Type::Text) return std::unexpected(cell_text(row, index).error());
  }
  if (const auto type = row.column_type(5); type != Type::Float && type != Type::Integer) {
    return std::unexpected(cell_real(row, 5).error());
  }
  for (int index : {6, 7, 8}) {
    if (row.column_type(index) != Type::Text) return std::unexpected(cell_text(row, index).error());
  }
  if (row.column_type(9) != Type::Integer) return std::unexpected(cell_integer(row, 9).error());
  if (const auto type = row.column_type(10); type != Type::Null && type != Type::Blob) {
    return std::unexpected(cell_blob(row, 10).error());
  }
  if (auto parsed = parse_stored_uuid(id); !parsed) return std::unexpected(parsed.error());
  if (matched_agent.empty() || agent != matched_agent) {
    if (auto parsed = parse_stored_uuid(agent); !parsed) return std::unexpected(parsed.error());
  }
  id_text = std::move(id);
  return content;
}

// Which conditions a local recall's statement holds besides `deleted = 0`, in their order.
struct RecallConditions {
  bool like = false;  // the content matches the query text
  bool agent = false;
  bool scope = false;
  bool confidence = false;
  bool source = false;
};

// How a local recall reads the table. All three answer the same rows in the same order; they
// differ in what they read to find them.
enum class RecallPlan {
  // The memories the conditions keep, newest access first, up to the limit: the whole table
  // when a text query matches fewer memories than the limit.
  Scan,
  // The same over the kRecentWindow most recently accessed memories only: a query that many
  // memories match (a message sent again and again) finds its rows there. The window's rows
  // are read in that order, each with whether the pattern matches it (in the column after the
  // rowid) and no row limit bound: the reader stops at the limit's match, so that no match is
  // read, copied and sorted past it.
  Recent,
  // The memories the trigram index finds for the query text, ordered: a query that matches few
  // or none reads only those.
  Indexed,
  // The memories holding the query's rarest runs of three characters (found in the index, with
  // the full match expression bound after the row limit), tested against the pattern: the
  // index then reads two short lists instead of every run's, which for a message of common
  // words are as long as the table.
  Rare,
};

// How many of the most recently accessed memories a recall looks through before it asks the
// index: matched at once, a query costs no more than before; matched nowhere, a few dozen
// microseconds.
constexpr std::size_t kRecentWindow = 256;

// The column of the local recall's statement holding the row's rowid, after those of a fragment.
constexpr int kRowidColumn = 11;

// Whether the trigram index narrows the query's LIKE pattern: it looks up the runs of three or
// more characters between the pattern's wildcards (characters counted as SQLite counts them,
// by their first bytes), and for a pattern without one it would read every memory.
bool index_narrows(std::string_view query) {
  std::size_t run = 0;
  for (const unsigned char c : query) {
    if (c == '%' || c == '_') {
      run = 0;
    } else if ((c & 0xC0) != 0x80 && ++run >= 3) {
      return true;
    }
  }
  return false;
}

// The local recall's statement for `conditions` and `plan`: fixed pieces, every value a bound
// parameter numbered in the order of its condition, the row limit last. Ties in access time
// and count come newest row first, in every plan. Each of the few texts is put together once.
const std::string& recall_statement(RecallConditions conditions, RecallPlan plan) {
  constexpr std::string_view kColumns =
      "id, agent_id, content, source, scope, confidence, metadata, created_at, accessed_at, "
      "access_count, embedding";
  constexpr std::string_view kJoinedColumns =
      "m.id, m.agent_id, m.content, m.source, m.scope, m.confidence, m.metadata, m.created_at, "
      "m.accessed_at, m.access_count, m.embedding";
  // The pattern is put together by SQLite: a bound pattern compared with LIKE makes it compile
  // the statement again at every bind, to see whether the pattern could use an index.
  constexpr std::string_view kLike = "content LIKE '%' || ?1 || '%'";
  const auto make = [&](unsigned shape, RecallPlan made) {
    const bool like = (shape & 1u) != 0;
    // The conditions on the row besides the pattern, numbered after it.
    const auto filters = [&](std::string_view prefix) {
      std::string out;
      int params = like ? 1 : 0;
      const auto add = [&](bool present, std::string_view text) {
        if (present) out += fmt::format(" AND {}{}{}", prefix, text, ++params);
      };
      add((shape & 2u) != 0, "agent_id = ?");
      add((shape & 4u) != 0, "scope = ?");
      add((shape & 8u) != 0, "confidence >= ?");
      add((shape & 16u) != 0, "source = ?");
      return std::pair{out, params + 1};
    };
    std::string sql;
    int limit = 0;
    if (made == RecallPlan::Scan) {
      auto [rest, last] = filters("");
      sql = fmt::format("SELECT {}, rowid\n             FROM memories WHERE deleted = 0{}{}",
                        kColumns, like ? fmt::format(" AND {}", kLike) : std::string(), rest);
      sql += " ORDER BY accessed_at DESC, access_count DESC, rowid DESC";
      limit = last;
    } else if (made == RecallPlan::Recent) {
      auto [rest, last] = filters("");
      return fmt::format(
          "SELECT {}, rowid, {} FROM memories WHERE deleted = 0{} ORDER BY accessed_at DESC, "
          "access_count DESC, rowid DESC LIMIT {}",
          kColumns, kLike, rest, kRecentWindow);
    } else if (made == RecallPlan::Indexed) {
      // The index leads: the memories it finds are looked up by their rowids.
      auto [rest, last] = filters("m.");
      sql = fmt::format(
          "SELECT {}, m.rowid FROM memory_texts CROSS JOIN memories AS m ON m.rowid = "
          "memory_texts.rowid WHERE memory_texts.{} AND m.deleted = 0{} ORDER BY "
          "m.accessed_at DESC, m.access_count DESC, m.rowid DESC",
          kJoinedColumns, kLike, rest);
      limit = last;
    } else {
      // The pattern is tested on the row, not given to the index: there it would be read as
      // every run of the pattern again.
      auto [rest, last] = filters("m.");
      sql = fmt::format(
          "SELECT {}, m.rowid FROM memory_texts CROSS JOIN memories AS m ON m.rowid = "
          "memory_texts.rowid WHERE memory_texts MATCH ?{} AND m.{} AND m.deleted = 0{} ORDER BY "
          "m.accessed_at DESC, m.access_count DESC, m.rowid DESC",
          kJoinedColumns, last + 1, kLike, rest);
      limit = last;
    }
    return sql + fmt::format(" LIMIT ?{}", limit);
  };
  static const auto texts = [&] {
    std::array<std::array<std::string, 32>, 4> out;
    for (unsigned shape = 0; shape < 32; ++shape) {
      out[0][shape] = make(shape, RecallPlan::Scan);
      // Only a text query is read another way.
      if (shape & 1u) {
        out[1][shape] = make(shape, RecallPlan::Recent);
        out[2][shape] = make(shape, RecallPlan::Indexed);
        out[3][shape] = make(shape, RecallPlan::Rare);
      }
    }
    return out;
  }();
  const unsigned shape = (conditions.like ? 1u : 0u) | (conditions.agent ? 2u : 0u) |
                         (conditions.scope ? 4u : 0u) | (conditions.confidence ? 8u : 0u) |
                         (conditions.source ? 16u : 0u);
  return texts[static_cast<std::size_t>(plan)][shape];
}

// How many rows of the index a run's count reads before it calls the run common.
constexpr std::int64_t kCommonRunRows = 256;
// A run in at most this many memories is rare enough that no other run is counted.
constexpr std::int64_t kRareRunRows = 16;
// How many runs one recall counts at most; the common ones are remembered.
constexpr std::size_t kRunsCounted = 48;

// The runs of three characters between the pattern's wildcards, each once, the likely rarer
// first: those holding a digit or a sign, then those without a space. Empty when the pattern
// is not valid UTF-8 or holds a NUL, where the index might count characters otherwise.
std::vector<std::string> pattern_runs(std::string_view pattern) {
  if (!text::is_valid_utf8(pattern) || pattern.find('\0') != std::string_view::npos) return {};
  std::vector<std::pair<int, std::string>> ranked;
  std::vector<std::size_t> starts;  // of the characters of the current run
  const auto rank = [](std::string_view run) {
    bool sign = false;
    bool space = false;
    for (const unsigned char c : run) {
      if (c == ' ') {
        space = true;
      } else if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        sign = true;
      }
    }
    return sign ? 0 : (space ? 2 : 1);
  };
  const auto close = [&](std::size_t end) {
    for (std::size_t i = 0; i + 3 <= starts.size(); ++i) {
      const std::size_t to = i + 3 < starts.size() ? starts[i + 3] : end;
      std::string run(pattern.substr(starts[i], to - starts[i]));
      ranked.emplace_back(rank(run), std::move(run));
    }
    starts.clear();
  };
  for (std::size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if (c == '%' || c == '_') {
      close(at);
      ++at;
      continue;
    }
    starts.push_back(at);
    at += text::utf8_sequence_length(pattern, at);
  }
  close(pattern.size());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> runs;
  std::unordered_set<std::string> seen;
  for (auto& [_, run] : ranked) {
    // The index folds case: "The" and "the" are one run.
    if (seen.insert(text::to_ascii_lower(run)).second) runs.push_back(std::move(run));
  }
  return runs;
}

// A run as a phrase of the index's query language.
std::string quoted_run(std::string_view run) {
  std::string out = "\"";
  for (const char c : run) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// The match expression of the pattern's one or two rarest runs, when the rarest is in fewer
// than kCommonRunRows memories; none when every run it counts is common (the whole pattern
// then goes to the index). Every memory the pattern matches holds each of its runs, so the
// expression finds them all, among others the pattern then rules out.
MemoryResult<std::optional<std::string>> rare_runs_match(base::Database& connection,
                                                         std::string_view pattern,
                                                         CommonRuns& common) {
  const auto runs = pattern_runs(pattern);
  if (runs.empty()) return std::nullopt;
  std::optional<base::Statement> count;
  const auto now = CommonRuns::Clock::now();
  std::vector<std::pair<std::int64_t, const std::string*>> rare;
  std::size_t counted = 0;
  for (const auto& run : runs) {
    const std::string key = text::to_ascii_lower(run);
    if (common.common(key, now)) continue;
    if (counted++ == kRunsCounted) break;
    if (!count) {
      auto prepared = connection.prepare(fmt::format(
          "SELECT count(*) FROM (SELECT 1 FROM memory_texts WHERE memory_texts MATCH ?1 LIMIT {})",
          kCommonRunRows));
      if (!prepared) return std::unexpected(sqlite_failure(prepared.error()));
      count.emplace(std::move(*prepared));
    } else {
      count->reset();
    }
    const std::string phrase = quoted_run(run);
    if (auto bound = count->bind_text_borrowed(1, phrase); !bound) {
      return std::unexpected(sqlite_failure(bound.error()));
    }
    VELMIROS_TRY(bool found, next_row(*count));
    const std::int64_t rows = found ? count->column_int64(0) : 0;
    if (rows >= kCommonRunRows) {
      common.mark(key, now);
      continue;
    }
    rare.emplace_back(rows, &run);
    if (rows <= kRareRunRows && rare.size() >= 2) break;
  }
  if (rare.empty()) return std::nullopt;
  std::stable_sort(rare.begin(), rare.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string match = quoted_run(*rare[0].second);
  if (rare.size() > 1) match += " AND " + quoted_run(*rare[1].second);
  return match;
}

// The indexes of the fragments, best score first; equal scores keep their order.
std::vector<std::size_t> ranking_order(const std::vector<MemoryFragment>& fragments,
                                       std::span<const float> query) {
  std::vector<float> scores;
  scores.reserve(fragments.size());
  for (const auto& fragment : fragments) {
    float score = cosine_similarity(query, fragment);
    // A NaN would break the ordering the sort relies on.
    scores.push_back(std::isnan(score) ? -std::numeric_limits<float>::infinity() : score);
  }
  std::vector<std::size_t> order(fragments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

}  // namespace

std::string_view memory_source_word(MemorySource source) {
  return names_of(source).word;
}

std::string memory_source_json(MemorySource source) {
  // The words are plain lower-case ASCII: quoted as they are.
  const std::string_view word = names_of(source).word;
  std::string out;
  out.reserve(word.size() + 2);
  out += '"';
  out += word;
  out += '"';
  return out;
}

std::string_view memory_source_remote_name(MemorySource source) {
  return names_of(source).remote;
}

std::optional<MemorySource> parse_memory_source_json(std::string_view text) {
  for (const auto& names : kSources) {
    if (text.size() == names.word.size() + 2 && text.front() == '"' && text.back() == '"' &&
        text.substr(1, names.word.size()) == names.word) {
      return names.source;
    }
  }
  return std::nullopt;
}

std::string encode_embedding(std::span<const float> embedding) {
  std::string bytes;
  bytes.reserve(embedding.size() * 4);
  for (float value : embedding) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
  }
  return bytes;
}

std::vector<float> decode_embedding(std::string_view bytes) {
  std::vector<float> embedding;
  embedding.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    }
    embedding.push_back(std::bit_cast<float>(bits));
  }
  return embedding;
}

float cosine_similarity(std::span<const float> query, const MemoryFragment& fragment) {
  if (!fragment.embedding) return -1.0f;
  const auto& vector = *fragment.embedding;
  if (vector.size() != query.size() || query.empty()) return 0.0f;
  float dot = 0.0f;
  float query_norm = 0.0f;
  float vector_norm = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    dot += query[i] * vector[i];
    query_norm += query[i] * query[i];
    vector_norm += vector[i] * vector[i];
  }
  float denominator = std::sqrt(query_norm) * std::sqrt(vector_norm);
  if (denominator < std::numeric_limits<float>::epsilon()) return 0.0f;
  return dot / denominator;
}

void rank_memories_by_similarity(std::vector<MemoryFragment>& fragments,
                                 std::span<const float> query) {
  std::vector<MemoryFragment> ranked;
  ranked.reserve(fragments.size());
  for (std::size_t index : ranking_order(fragments, query)) {
    ranked.push_back(std::move(fragments[index]));
  }
  fragments = std::move(ranked);
}

MemoryFragment search_result_to_fragment(const SearchResult& result,
                                         const std::optional<MemoryFilter>& filter) {
  MemoryFragment fragment;
  auto now = std::chrono::system_clock::now();
  fragment.id = base::new_uuid_v4();
  fragment.agent_id = filter && filter->agent_id ? *filter->agent_id : base::new_uuid_v4();
  fragment.content = result.content;
  fragment.source = MemorySource::System;
  fragment.scope = result.category.value_or("general");
  fragment.confidence = static_cast<float>(result.score);
  fragment.created_at = now;
  if (result.created_at) {
    double millis = std::trunc(*result.created_at);
    std::int64_t whole = 0;
    if (std::isnan(millis)) {
      whole = 0;
    } else if (millis >= 9.2233720368547758e18) {
      whole = std::numeric_limits<std::int64_t>::max();
    } else if (millis <= -9.2233720368547758e18) {
      whole = std::numeric_limits<std::int64_t>::min();
    } else {
      whole = static_cast<std::int64_t>(millis);
    }
    if (auto time = base::from_unix_millis(whole)) fragment.created_at = *time;
  }
  fragment.accessed_at = now;
  return fragment;
}

// Accesses recorded by recalls and not written yet, with the thread that writes them.
class AccessLog {
 public:
  explicit AccessLog(std::shared_ptr<ConnectionPool> pool);
  // Stops the writer and writes what is left.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // `rows[i]` is the rowid the recall read `ids[i]` at. An id not pending yet is moved into
  // the pending accesses.
  void record(std::vector<std::string>&& ids, const std::vector<std::int64_t>& rows,
              const std::string& when);
  // Writes what is pending now (a write waiting to ride along is hurried and written first).
  void flush();

 private:
  static constexpr std::chrono::milliseconds kGather{200};
  // How long the writer waits for a group of turns' rows (or the next small write) to take the
  // accesses along before it commits them itself: what a crash may lose of them.
  static constexpr std::chrono::seconds kRideWait{2};
  struct Access {
    std::int64_t count = 0;
    std::string when;      // of the latest access
    std::int64_t row = 0;  // the rowid the latest access read the memory at
  };
  void run(std::stop_token stop);
  // Writes the pending accesses; with `patience`, in the next group written on the pool.
  void write_pending(const std::stop_token* patience);

  std::shared_ptr<ConnectionPool> pool_;
  std::mutex flushing_;  // one flush at a time, so that counts are added in order
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::map<std::string, Access> pending_;  // by stored id
  std::stop_source* riding_ = nullptr;     // the writer's wait to ride along, while it lasts
  std::jthread writer_;                    // started by the first access
};

MemoryResult<base::Uuid> SemanticStore::remember_memory(
    const base::Uuid& agent_id, std::string_view content, MemorySource source,
    std::string_view scope, JsonMap metadata, std::optional<std::vector<float>> embedding) const {
  if (!remote_) return insert_memory_row(agent_id, content, source, scope, metadata, embedding);
  auto stored = remote_->store_memory({.content = std::string(content),
                                       .category = std::string(scope),
                                       .agent_id = base::to_string(agent_id),
                                       .source = std::string(memory_source_remote_name(source)),
                                       .importance = remote_importance(metadata),
                                       .tags = remote_tags(metadata)});
  if (stored) {
    logger().debug("Stored memory via HTTP backend", {{"id", stored->id.dump()}});
    return base::new_uuid_v4();
  }
  logger().warn("HTTP memory store failed, falling back to SQLite",
                {{"error", stored.error().text()}});
  return insert_memory_row(agent_id, content, source, scope, metadata, std::nullopt);
}

MemoryResult<base::Uuid> SemanticStore::insert_memory_row(
    const base::Uuid& agent_id, std::string_view content, MemorySource source,
    std::string_view scope, const JsonMap& metadata,
    const std::optional<std::vector<float>>& embedding) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto id = base::new_uuid_v7();
  auto now = now_db_timestamp();
  // Most memories (every turn's) carry none: the empty object's text without building a value.
  auto metadata_text =
      metadata.empty() ? MemoryResult<std::string>("{}") : compact_json(nlohmann::json(metadata));
  if (!metadata_text) return std::unexpected(metadata_text.error());
  std::string embedding_bytes;
  if (embedding) embedding_bytes = encode_embedding(*embedding);
  VELMIROS_TRY_STATUS(execute(
      connection.db(),
      "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
      "created_at, accessed_at, access_count, deleted, embedding)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, 1.0, ?6, ?7, ?7, 0, 0, ?8)",
      {base::UuidText(id), base::UuidText(agent_id), content, memory_source_json(source), scope,
       *metadata_text, now, embedding ? SqlParam(Blob{embedding_bytes}) : SqlParam(nullptr)}));
  return id;
}

MemoryResult<std::vector<MemoryFragment>> SemanticStore::recall_memories(
    std::string_view query, std::size_t limit, const std::optional<MemoryFilter>& filter,
    const std::optional<std::vector<float>>& query_embedding) const {
  if (remote_) {
    std::optional<std::string> category;
    std::optional<std::string> agent;
    if (filter) {
      category = filter->scope;
      if (filter->agent_id) agent = base::to_string(*filter->agent_id);
    }
    auto found = remote_->search_memories(query, limit, category, agent);
    if (found) {
      std::vector<MemoryFragment> fragments;
      for (const auto& result : *found) {
        // The service is asked for the agent's memories; one it labels with another agent does
        // not get into this agent's recall. An unlabelled one is the answer to that question
        // (a service that keeps no agents labels none).
        if (agent && result.agent_id && result.agent_id != agent) continue;
        fragments.push_back(search_result_to_fragment(result, filter));
      }
      logger().debug("Recalled memories via HTTP backend", {{"count", fragments.size()}});
      return fragments;
    }
    auto error = MemoryError::memory("HTTP search failed: " + found.error().text());
    logger().warn("HTTP memory search failed, falling back to SQLite", {{"error", error.text()}});
  }
  return recall_local(query, limit, filter, query_embedding);
}

MemoryResult<std::vector<std::string>> SemanticStore::recall_memory_contents(
    std::string_view query, std::size_t limit, const std::optional<MemoryFilter>& filter) const {
  if (remote_) {
    VELMIROS_TRY(auto fragments, recall_memories(query, limit, filter));
    std::vector<std::string> contents;
    contents.reserve(fragments.size());
    for (auto& fragment : fragments) contents.push_back(std::move(fragment.content));
    return contents;
  }
  std::vector<std::string> contents;
  VELMIROS_TRY_STATUS(recall_local(query, limit, filter, std::nullopt, &contents));
  return contents;
}

MemoryResult<std::vector<MemoryFragment>> SemanticStore::recall_local(
    std::string_view query, std::size_t limit, const std::optional<MemoryFilter>& filter,
    const std::optional<std::vector<float>>& query_embedding,
    std::vector<std::string>* contents) const {
  // Not on the writers' connection: a pattern the index cannot narrow, that few rows match,
  // reads every memory of the agent, and every writer would wait for it.
  VELMIROS_TRY(auto connection, checkout(*pool_));
  const std::uint64_t max_rows = std::numeric_limits<std::int64_t>::max();
  std::uint64_t candidates = limit;
  if (query_embedding) {
    candidates = limit > max_rows / 10 ? max_rows : std::max<std::uint64_t>(limit * 10, 100);
  }
  candidates = std::min(candidates, max_rows);

  const bool like = !query_embedding && !query.empty();
  const bool agent = filter && filter->agent_id;
  const bool scope = filter && filter->scope;
  const bool confidence = filter && filter->min_confidence;
  const bool source = filter && filter->source;
  std::optional<base::UuidText> agent_text;
  if (agent) agent_text.emplace(*filter->agent_id);
  const RecallConditions conditions{like, agent, scope, confidence, source};
  std::vector<MemoryFragment> fragments;
  std::vector<std::string> id_texts;  // as stored, for the access updates
  std::vector<std::int64_t> rows;     // their rowids
  // Binds the query and the conditions in the order of their numbers in the statement, then
  // `last` (none for the window's statement, which holds its own limit); the first failure
  // stops the rest. The texts that outlive the statement are bound without a copy.
  // The rare runs' match expression of RecallPlan::Rare, bound after the limit.
  std::optional<std::string> match;
  const auto bind = [&](base::Statement& statement, std::optional<std::uint64_t> last) {
    int index = 0;
    base::SqliteResult<void> bound;
    if (bound && like) bound = statement.bind_text_borrowed(++index, query);
    if (bound && agent) bound = statement.bind_text_borrowed(++index, agent_text->view());
    if (bound && scope) bound = statement.bind_text_borrowed(++index, *filter->scope);
    if (bound && confidence) {
      bound = statement.bind_double(++index, static_cast<double>(*filter->min_confidence));
    }
    if (bound && source) {
      bound = statement.bind_text(++index, memory_source_json(*filter->source));
    }
    if (bound && last) bound = statement.bind_int64(++index, static_cast<std::int64_t>(*last));
    if (bound && match) bound = statement.bind_text_borrowed(++index, *match);
    return bound;
  };
  // The rows RecallPlan::Recent's window held, when it was read to its end.
  std::uint64_t window_rows = 0;
  // Reads the rows `plan` finds into the lists above, which start empty.
  const auto read = [&](RecallPlan plan) -> MemoryResult<void> {
    fragments.clear();
    id_texts.clear();
    rows.clear();
    if (contents) contents->clear();
    const bool window = plan == RecallPlan::Recent;
    auto statement = connection->prepare(recall_statement(conditions, plan));
    if (!statement) return std::unexpected(sqlite_failure(statement.error()));
    if (auto bound = bind(*statement, window ? std::nullopt : std::optional(candidates)); !bound) {
      return std::unexpected(sqlite_failure(bound.error()));
    }
    // Room for the few rows a turn's recall asks for; a larger limit grows as rows come.
    constexpr std::uint64_t kRowsReserved = 16;
    id_texts.reserve(std::min(candidates, kRowsReserved));
    rows.reserve(std::min(candidates, kRowsReserved));
    if (contents) contents->reserve(std::min(candidates, kRowsReserved));
    // The window's reader stops at the limit's match.
    while (!window || rows.size() < candidates) {
      VELMIROS_TRY(bool found, next_row(*statement));
      if (!found) break;
      if (window) {
        ++window_rows;
        if (statement->column_int64(kRowidColumn + 1) == 0) continue;
      }
      if (contents) {
        std::string id_text;
        VELMIROS_TRY(auto content,
                     content_from_row(*statement, id_text,
                                      agent_text ? agent_text->view() : std::string_view()));
        contents->push_back(std::move(content));
        id_texts.push_back(std::move(id_text));
      } else {
        VELMIROS_TRY(auto fragment, fragment_from_row(*statement));
        fragments.push_back(std::move(fragment));
        id_texts.push_back(statement->column_text(0));
      }
      rows.push_back(statement->column_int64(kRowidColumn));
    }
    return {};
  };
  if (!like || !index_narrows(query)) {
    VELMIROS_TRY_STATUS(read(RecallPlan::Scan));
  } else {
    // The matches among the most recently accessed memories come before every other match:
    // when the window holds the limit of them, they are the answer. Otherwise the index finds
    // them all (the window's among them, in the same order).
    const bool windowed = candidates <= kRecentWindow;
    if (windowed) {
      VELMIROS_TRY_STATUS(read(RecallPlan::Recent));
    }
    // A window that held every memory the conditions keep found all their matches: the index,
    // which holds every agent's memories, is not asked (its cost grows with the whole store's
    // size, also for an agent of few memories). A window read short of the limit's match was
    // read to its end, and its rows tell.
    const bool complete =
        windowed && (id_texts.size() >= candidates || window_rows < kRecentWindow);
    if (!complete) {
      VELMIROS_TRY(match, rare_runs_match(connection.db(), query, *common_runs_));
      VELMIROS_TRY_STATUS(read(match ? RecallPlan::Rare : RecallPlan::Indexed));
    }
  }

  if (query_embedding && !contents) {
    auto order = ranking_order(fragments, *query_embedding);
    if (order.size() > limit) order.resize(limit);
    std::vector<MemoryFragment> ranked;
    std::vector<std::string> ranked_ids;
    std::vector<std::int64_t> ranked_rows;
    for (std::size_t index : order) {
      ranked.push_back(std::move(fragments[index]));
      ranked_ids.push_back(std::move(id_texts[index]));
      ranked_rows.push_back(rows[index]);
    }
    fragments = std::move(ranked);
    id_texts = std::move(ranked_ids);
    rows = std::move(ranked_rows);
    logger().debug(
        fmt::format("Vector recall: {} results from {} candidates", fragments.size(), candidates));
  }

  // Every recalled memory counts as accessed; the background writer records it.
  if (!id_texts.empty()) accesses_->record(std::move(id_texts), rows, now_db_timestamp());
  return fragments;
}

SemanticStore::SemanticStore(std::shared_ptr<ConnectionPool> pool,
                             std::shared_ptr<const MemoryApiClient> remote)
    : pool_(std::move(pool)),
      remote_(std::move(remote)),
      accesses_(std::make_shared<AccessLog>(pool_)),
      common_runs_(std::make_shared<CommonRuns>()) {}

void SemanticStore::flush_accesses() const {
  accesses_->flush();
}

AccessLog::AccessLog(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

AccessLog::~AccessLog() {
  if (writer_.joinable()) {
    writer_.request_stop();
    wake_.notify_all();
    writer_.join();
  }
  flush();
}

void AccessLog::record(std::vector<std::string>&& ids, const std::vector<std::int64_t>& rows,
                       const std::string& when) {
  std::lock_guard lock(mutex_);
  // The writer waits for the first access and then gathers the others: only an access that
  // finds none pending wakes it (a wake while it gathers only made it sleep again).
  const bool first = pending_.empty();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto& access = pending_.try_emplace(std::move(ids[i])).first->second;
    ++access.count;
    access.when = when;
    access.row = rows[i];
  }
  if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
  if (first) wake_.notify_all();
}

void AccessLog::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
      // A short pause gathers the accesses of the recalls around this one into one commit.
      (void)wake_.wait_for(lock, stop, kGather, [] { return false; });
    }
    // Stopping (the store goes) or a flush asked for hurries the wait to ride along.
    std::stop_source hurry;
    {
      std::lock_guard lock(mutex_);
      riding_ = &hurry;
    }
    {
      std::stop_callback stopping(stop, [&hurry] { hurry.request_stop(); });
      const std::stop_token patience = hurry.get_token();
      write_pending(&patience);
    }
    std::lock_guard lock(mutex_);
    riding_ = nullptr;
  }
}

void AccessLog::flush() {
  {
    std::lock_guard lock(mutex_);
    if (riding_) riding_->request_stop();
  }
  write_pending(nullptr);
}

void AccessLog::write_pending(const std::stop_token* patience) {
  // A flush asked for from inside a turn's open transaction on this pool writes in it: queued,
  // it would wait for the very group this thread is writing. It does not wait for a flush of
  // another thread either (that one may be queued behind this group); what it leaves is
  // written by the next.
  const bool in_transaction = pool_ && TurnWrites::current(*pool_) != nullptr;
  std::unique_lock writing(flushing_, std::defer_lock);
  if (!in_transaction) {
    writing.lock();
  } else if (!writing.try_lock()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty() || !pool_) return;
  }
  // Taken when the rows are written: a write that waited to ride along also takes the accesses
  // recorded while it waited.
  std::map<std::string, Access> taken;
  // A failed update loses only bookkeeping; the memories themselves are untouched.
  const auto update_all = [&](base::Database& db) {
    {
      std::lock_guard lock(mutex_);
      taken.swap(pending_);
    }
    if (taken.empty()) return;
    // Found by the rowid the recall read it at, the id checked on the row itself: the id
    // index is not searched. A memory no longer at that rowid is found by its id.
    auto at_row = db.prepare(
        "UPDATE memories SET access_count = access_count + ?1, accessed_at = ?2 WHERE rowid = ?3 "
        "AND id = ?4");
    auto by_id = db.prepare(
        "UPDATE memories SET access_count = access_count + ?1, accessed_at = ?2 WHERE id = ?3");
    if (!at_row || !by_id) return;
    // `taken` outlives each run: its texts are bound without a copy.
    for (const auto& [id, access] : taken) {
      at_row->reset();
      if (!at_row->bind_int64(1, access.count)) continue;
      if (!at_row->bind_text_borrowed(2, access.when)) continue;
      if (!at_row->bind_int64(3, access.row)) continue;
      if (!at_row->bind_text_borrowed(4, id)) continue;
      // Access times are a hint for ranking; one row that fails is left for the next recall.
      if (!at_row->run() || db.changes() != 0) continue;
      by_id->reset();
      if (!by_id->bind_int64(1, access.count)) continue;
      if (!by_id->bind_text_borrowed(2, access.when)) continue;
      if (!by_id->bind_text_borrowed(3, id)) continue;
      (void)by_id->run();  // a failed row waits for the next recall
    }
  };
  // Written with the turns' rows as a small write: a transaction of its own would take the
  // write lock between two of their groups, and the next group would wait for it.
  const auto rows = [&] {
    if (TurnWrites::current(*pool_)) {
      if (auto connection = checkout(*pool_)) update_all(connection->db());
      return true;
    }
    // No transaction could be begun for the queue: one of its own, as any store's.
    auto connection = pool_->acquire();
    if (!connection) return true;
    bool batched = connection->db().exec("BEGIN").has_value();
    update_all(connection->db());
    if (batched && !connection->db().exec("COMMIT")) {
      logger().warn("Could not commit the recall access times; rolling back");
      (void)connection->db().exec("ROLLBACK");  // SQLite has ended the transaction if this fails
    }
    return true;
  };
  if (in_transaction) {
    (void)rows();  // always true: a failed update is left for the next recall
    return;
  }
  // Waiting to ride along in the next group costs no commit of its own.
  auto written = patience ? TurnWrites(pool_).write_with_next_turns(
                                rows, std::chrono::steady_clock::now() + kRideWait, *patience)
                          : TurnWrites(pool_).write_with_turns(rows);
  if (!written) {
    logger().warn("Could not commit the recall access times: " + written.error().text());
  }
}

}  // namespace velmiros::memory
