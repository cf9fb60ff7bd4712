// The boot back-fills of the compression rows.
#include <fmt/format.h>

#include "usage_rows.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {
namespace {

// Runs `body` inside BEGIN DEFERRED ... COMMIT; any failure rolls everything back.
template <class Body>
MemoryResult<std::int64_t> in_transaction(base::Database& db, Body&& body) {
  // DEFERRED takes no lock until the first statement that needs one. If BEGIN itself fails, the
  // body never runs and no ROLLBACK is sent.
  auto begun = execute(db, "BEGIN DEFERRED");
  if (!begun) return std::unexpected(begun.error());
  MemoryResult<std::int64_t> result = body();
  if (result) {
    auto committed = execute(db, "COMMIT");
    // A failed COMMIT replaces the count with its error, which also leads into the rollback below.
    if (!committed) result = std::unexpected(committed.error());
  }
  // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
  if (!result) (void)db.exec("ROLLBACK");
  return result;
}

// Filled by position from the SELECT in backfill_compression_pricing, so the field order must
// match the column order. COALESCE there turns NULL into an empty string or zero for the columns
// after the model.
struct PricingCandidate {
  std::string id;
  std::string model;
  std::string provider;
  std::int64_t saved_tokens = 0;
  std::int64_t billed_tokens = 0;
  double price = 0.0;
  double saving = 0.0;
  double billed_cost = 0.0;
};

}  // namespace

// Completes rows that lack a price, a saving, a billed cost or a provider, and returns how many
// were written. Values that are already positive are kept. Rows skipped for a free-tier model or a
// missing catalog entry stay unchanged, so a later run selects them again.
MemoryResult<std::int64_t> UsageStore::backfill_compression_pricing(
    const CatalogLookup& catalog) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  base::Database& db = connection->db();
  auto statement = prepare_bound(
      db,
      "SELECT id, model, COALESCE(provider, ''), COALESCE(input_tokens_saved, 0), "
      "COALESCE(billed_input_tokens, 0), COALESCE(input_price_per_million_usd, 0.0), "
      "COALESCE(est_input_cost_saved_usd, 0.0), COALESCE(billed_input_cost_usd, 0.0) FROM "
      "eco_compression_events WHERE COALESCE(input_price_per_million_usd, 0.0) <= 0.0 OR "
      "(COALESCE(input_tokens_saved, 0) > 0 AND COALESCE(est_input_cost_saved_usd, 0.0) <= 0.0) "
      "OR (COALESCE(billed_input_tokens, 0) > 0 AND COALESCE(billed_input_cost_usd, 0.0) <= 0.0) "
      "OR COALESCE(provider, '') = ''");
  if (!statement) return std::unexpected(statement.error());
  // All candidates are collected before the first UPDATE, so the writes cannot disturb the scan
  // that finds them.
  auto read = usage_rows::all_rows(*statement, [](RowReader& row) {
    return PricingCandidate{row.text(0),    row.text(1), row.text(2), row.integer(3),
                            row.integer(4), row.real(5), row.real(6), row.real(7)};
  });
  if (!read) return std::unexpected(read.error());
  std::vector<PricingCandidate>& candidates = *read;
  if (candidates.empty()) return 0;

  return in_transaction(db, [&]() -> MemoryResult<std::int64_t> {
    std::int64_t updated = 0;
    for (PricingCandidate& row : candidates) {
      if (is_free_tier_model(row.model)) continue;
      // An unset lookup is treated like a model the catalog does not know.
      const types::ModelCatalogEntry* entry = catalog ? catalog(row.model) : nullptr;
      if (entry == nullptr) continue;
      bool changed = false;
      // The price is settled first because both amounts below are computed from it. A row that
      // already has a price keeps it, even if the catalog now differs.
      if (row.price <= 0.0 && entry->input_cost_per_m > 0.0) {
        row.price = entry->input_cost_per_m;
        changed = true;
      }
      if (row.price > 0.0 && row.saved_tokens > 0 && row.saving <= 0.0) {
        // Prices are per million tokens: 250,000 saved tokens at 3.0 give 0.25 * 3.0 = 0.75.
        row.saving = static_cast<double>(row.saved_tokens) / 1'000'000.0 * row.price;
        changed = true;
      }
      if (row.price > 0.0 && row.billed_tokens > 0 && row.billed_cost <= 0.0) {
        row.billed_cost = static_cast<double>(row.billed_tokens) / 1'000'000.0 * row.price;
        changed = true;
      }
      std::string provider = row.provider.empty() ? entry->provider : row.provider;
      // A row can match the query and still gain nothing, for example when the catalog price is
      // zero too. It is then neither written nor counted.
      if (!changed && provider == row.provider) continue;
      auto written = execute(db,
                             "UPDATE eco_compression_events SET input_price_per_million_usd = ?1, "
                             "est_input_cost_saved_usd = ?2, billed_input_cost_usd = ?3, "
                             "provider = ?4 WHERE id = ?5",
                             {row.price, row.saving, row.billed_cost, provider, row.id});
      // Returning the error makes in_transaction undo the rows already updated in this run.
      if (!written) return std::unexpected(written.error());
      ++updated;
    }
    return updated;
  });
}

// Takes the missing token count of a compression row from the same agent's usage event nearest in
// time, then derives costs from it. Returns the number of rows given a token count.
MemoryResult<std::int64_t> UsageStore::backfill_billed_input_tokens() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  base::Database& db = connection->db();
  auto statement = prepare_bound(db,
                                 "SELECT id, agent_id, timestamp FROM eco_compression_events "
                                 "WHERE COALESCE(billed_input_tokens, 0) = 0");
  if (!statement) return std::unexpected(statement.error());
  struct Candidate {
    std::string id, agent_id, timestamp;
  };
  auto read = usage_rows::all_rows(*statement, [](RowReader& row) {
    return Candidate{row.text(0), row.text(1), row.text(2)};
  });
  if (!read) return std::unexpected(read.error());
  const std::vector<Candidate>& candidates = *read;
  // With no candidates the cost recomputation below does not run either.
  if (candidates.empty()) return 0;

  return in_transaction(db, [&]() -> MemoryResult<std::int64_t> {
    std::int64_t filled = 0;
    for (const Candidate& candidate : candidates) {
      // julianday() counts in days, so 60.0 / 86400.0 is one minute, and the match must be closer
      // than that on either side. Of events 10 seconds before and 40 seconds after, the first is
      // used.
      auto lookup = prepare_bound(
          db,
          "SELECT input_tokens FROM usage_events WHERE agent_id = ?1 AND "
          "ABS(julianday(timestamp) - julianday(?2)) < (60.0 / 86400.0) AND input_tokens > 0 "
          "ORDER BY ABS(julianday(timestamp) - julianday(?2)) LIMIT 1",
          {candidate.agent_id, candidate.timestamp});
      // A failed lookup is handled like no match and skips only this row, whereas a failed UPDATE
      // below abandons the whole run.
      if (!lookup || !next_row(*lookup).value_or(false)) continue;
      auto tokens = cell_integer(*lookup, 0);
      if (!tokens || *tokens <= 0) continue;
      auto written = execute(db,
                             "UPDATE eco_compression_events SET billed_input_tokens = ?1 WHERE id "
                             "= ?2",
                             {*tokens, candidate.id});
      if (!written) return std::unexpected(written.error());
      ++filled;
    }
    // Covers every row with tokens and a price but no positive cost, not just those filled above,
    // and does not add to the returned count. 200,000 tokens at 2.5 give 0.5. Rows still without a
    // price are left for backfill_compression_pricing.
    auto recomputed = execute(
        db,
        "UPDATE eco_compression_events SET billed_input_cost_usd = (CAST(billed_input_tokens AS "
        "REAL) / 1000000.0) * input_price_per_million_usd WHERE COALESCE(billed_input_tokens, 0) "
        "> 0 AND COALESCE(input_price_per_million_usd, 0.0) > 0.0 AND "
        "COALESCE(billed_input_cost_usd, 0.0) <= 0.0");
    if (!recomputed) return std::unexpected(recomputed.error());
    return filled;
  });
}

}  // namespace velmiros::memory
