// The eco-mode savings report: per mode, agent and provider route, with the prompt-cache saving.
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "usage_rows.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {
namespace {

// The test subtracts from the maximum instead of adding first, because a + b could already have
// wrapped; max - a cannot. Token totals therefore stick at the maximum rather than restarting near
// zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Only A to Z change, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The savings vector gets one entry per turn, zeros included, but scores only gets the turns that
// carry one. The two can differ in length and must not be paired by index.
struct ModeTally {
  std::uint64_t turns = 0;
  std::uint64_t compressed_turns = 0;
  std::uint64_t original = 0;
  std::uint64_t compressed = 0;
  std::vector<std::uint8_t> savings;
  std::vector<double> scores;
};

// The two extra sums exist to form an average price weighted by saved tokens once all rows are in;
// they do not go into the report themselves.
struct RouteTally {
  ProviderModelSavings savings;
  double weighted_price = 0.0;
  double priced_tokens = 0.0;
};

// One event copied out of the statement, with the members in the order of the SELECT columns in
// compression_report. Only the score stays optional: a missing score must not count as 0 in the
// means and percentiles.
struct CompressionRow {
  std::string agent_id;
  std::string mode;
  std::uint64_t original = 0;
  std::uint64_t compressed = 0;
  std::uint8_t savings_pct = 0;
  std::optional<double> score;
  double est = 0.0;
  std::string provider;
  std::string model;
  std::uint64_t saved = 0;
  double price = 0.0;
  std::uint64_t billed = 0;
  double billed_cost = 0.0;
};

// The two percentages answer different questions. The mean weighs every turn alike, the token
// reduction weighs turns by size. With one turn of 1000 tokens cut to 500 (50%) and one of 100
// left at 100 (0%), the mean is 25% but the reduction is 100 - 600 * 100 / 1100, about 45.5%.
ModeCompressionStats mode_compression_stats(const ModeTally& tally) {
  ModeCompressionStats stats;
  stats.turns = tally.turns;
  stats.compressed_turns = tally.compressed_turns;
  stats.estimated_original_tokens = tally.original;
  stats.estimated_compressed_tokens = tally.compressed;
  stats.sample_count = tally.savings.size();
  stats.semantic_score_samples = tally.scores.size();
  std::uint64_t sum = 0;
  for (std::uint8_t pct : tally.savings) sum += pct;
  stats.savings_pct_mean = tally.savings.empty()
                               ? 0.0
                               : static_cast<double>(sum) / static_cast<double>(stats.sample_count);
  // The result is negative when the compressed total exceeds the original: 100 tokens grown to 120
  // give -20.
  stats.estimated_token_reduction_pct =
      tally.original == 0 ? 0.0
                          : 100.0 - static_cast<double>(tally.compressed) * 100.0 /
                                        static_cast<double>(tally.original);
  stats.compression_hit_rate_pct = tally.turns == 0 ? 0.0
                                                    : static_cast<double>(tally.compressed_turns) *
                                                          100.0 / static_cast<double>(tally.turns);
  // The guard is needed for the indexing as well as the division: percentile_rank returns 0 for an
  // empty set, which is no valid index there. Without scores the score fields keep their defaults.
  if (!tally.scores.empty()) {
    double total = 0.0;
    for (double score : tally.scores) total += score;
    stats.semantic_score_mean = total / static_cast<double>(tally.scores.size());
    std::vector<double> sorted = tally.scores;
    std::sort(sorted.begin(), sorted.end());
    stats.semantic_score_p50 = sorted[percentile_rank(0.5, sorted.size())];
    stats.semantic_score_p95 = sorted[percentile_rank(0.95, sorted.size())];
  }
  stats.savings_pct_p50 = savings_pct_percentile(tally.savings, 0.5);
  stats.savings_pct_p95 = savings_pct_percentile(tally.savings, 0.95);
  return stats;
}

// A turn with 0% saved still adds to turns and to the savings samples, so it lowers both the hit
// rate and the mean.
void add(ModeTally& tally, const CompressionRow& row) {
  tally.turns++;
  if (row.savings_pct > 0) tally.compressed_turns++;
  tally.original = saturating_add(tally.original, row.original);
  tally.compressed = saturating_add(tally.compressed, row.compressed);
  tally.savings.push_back(row.savings_pct);
  if (row.score) tally.scores.push_back(*row.score);
}

std::uint64_t as_tokens(std::int64_t value) {
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Takes the vector by value so that sorting leaves the caller's order alone. For {40, 10, 30, 20}
// and q = 0.5 the rank is floor(0.5 * 3 + 0.5) = 2, which picks 30 from the sorted values.
std::uint8_t savings_pct_percentile(std::vector<std::uint8_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[percentile_rank(q, values.size())];
}

// One pass over the compression events fills the totals and the groupings by mode, agent and
// route. A second query over usage_events then gives the cache saving and a fallback price, and
// the adaptive section is added last. A failure in either of the two main queries fails the whole
// report.
MemoryResult<CompressionReport> UsageStore::compression_report(
    std::optional<std::uint32_t> days) const {
  CompressionReport report;
  report.window = days ? fmt::format("{}d", *days) : "all";
  // The bound is computed once, so both queries below cover the same window. The text has a ?1
  // only when days is given, and prepare binds a value under the same condition; the two must stay
  // in step.
  std::string bound = days ? usage_rows::days_back_bound(now(), *days) : "";
  const std::string where = days ? " WHERE julianday(timestamp) > julianday(?1)" : "";
  {
    // The block ends the life of this connection and its statements before the adaptive-eco calls
    // further down ask for a connection of their own.
    auto connection = this->connection();
    if (!connection) return std::unexpected(connection.error());
    auto prepare = [&](const std::string& sql) {
      return days ? prepare_bound(connection->db(), sql, {bound})
                  : prepare_bound(connection->db(), sql);
    };
    auto statement = prepare(
        "SELECT agent_id, mode, original_tokens_est, compressed_tokens_est, savings_pct, "
        "semantic_preservation_score, COALESCE(est_input_cost_saved_usd, 0.0), "
        "COALESCE(provider, ''), COALESCE(model, ''), COALESCE(input_tokens_saved, 0), "
        "COALESCE(input_price_per_million_usd, 0.0), COALESCE(billed_input_tokens, 0), "
        "COALESCE(billed_input_cost_usd, 0.0) FROM eco_compression_events" +
        where);
    if (!statement) return std::unexpected(statement.error());
    auto rows = usage_rows::all_rows(*statement, [](RowReader& row) {
      CompressionRow r;
      r.agent_id = row.text(0);
      r.mode = row.text(1);
      r.original = as_tokens(row.integer(2));
      r.compressed = as_tokens(row.integer(3));
      r.savings_pct = static_cast<std::uint8_t>(row.integer(4) & 0xFF);
      r.score = row.optional_real(5);
      r.est = row.real(6);
      r.provider = row.text(7);
      r.model = row.text(8);
      r.saved = as_tokens(row.integer(9));
      r.price = row.real(10);
      r.billed = as_tokens(row.integer(11));
      r.billed_cost = row.real(12);
      return r;
    });
    if (!rows) return std::unexpected(rows.error());

    std::map<std::string, ModeTally> modes;
    std::map<std::string, std::map<std::string, ModeTally>> agent_modes;
    std::map<std::string, double> agent_dollars;
    std::map<std::pair<std::string, std::string>, RouteTally> routes;
    double total_est = 0.0;
    for (const CompressionRow& row : *rows) {
      agent_dollars[row.agent_id] += row.est;
      report.original_input_tokens_total =
          saturating_add(report.original_input_tokens_total, row.original);
      report.billed_input_tokens_total =
          saturating_add(report.billed_input_tokens_total, row.billed);
      // Tokens are unsigned, so a turn that grew must be skipped: 100 - 120 would wrap to a huge
      // number. Such a turn adds nothing here, though it still counts in the mode totals.
      if (row.original > row.compressed) {
        report.estimated_compression_tokens_saved = saturating_add(
            report.estimated_compression_tokens_saved, row.original - row.compressed);
      }
      // Folding the case puts rows that differ only in the spelling of the mode, such as "Eco" and
      // "eco", in one tally.
      std::string mode = ascii_lower(row.mode);
      add(modes[mode], row);
      add(agent_modes[row.agent_id][mode], row);
      RouteTally& route = routes[{ascii_lower(row.provider), ascii_lower(row.model)}];
      route.savings.turns++;
      route.savings.original_input_tokens =
          saturating_add(route.savings.original_input_tokens, row.original);
      route.savings.compressed_input_tokens =
          saturating_add(route.savings.compressed_input_tokens, row.compressed);
      route.savings.billed_input_tokens =
          saturating_add(route.savings.billed_input_tokens, row.billed);
      route.savings.input_tokens_saved =
          saturating_add(route.savings.input_tokens_saved, row.saved);
      route.savings.est_input_cost_saved_usd += row.est;
      route.savings.billed_input_cost_usd += row.billed_cost;
      // Rows without a saving or without a price stay out of the average; a missing price read as
      // 0.0 would otherwise pull the route's price down.
      if (row.saved > 0 && row.price > 0.0) {
        route.weighted_price += row.price * static_cast<double>(row.saved);
        route.priced_tokens += static_cast<double>(row.saved);
      }
      total_est += row.est;
      report.billed_input_cost_usd_total += row.billed_cost;
    }
    for (const auto& [mode, tally] : modes) report.modes[mode] = mode_compression_stats(tally);
    for (const auto& [agent, tallies] : agent_modes) {
      // The loop above writes agent_dollars and agent_modes for the same rows, so this lookup
      // always finds an existing entry. The map order makes the agents come out sorted by id.
      AgentCompressionSavings savings{agent, {}, agent_dollars[agent]};
      for (const auto& [mode, tally] : tallies) savings.modes[mode] = mode_compression_stats(tally);
      report.agents.push_back(std::move(savings));
    }

    auto cache_rows =
        prepare("SELECT model, input_tokens, cache_read_input_tokens FROM usage_events" + where);
    if (!cache_rows) return std::unexpected(cache_rows.error());
    auto usage = usage_rows::all_rows(*cache_rows, [](RowReader& row) {
      return std::tuple(row.text(0), as_tokens(row.integer(1)), as_tokens(row.integer(2)));
    });
    if (!usage) return std::unexpected(usage.error());
    // These two sums give the average input price per token over the window, weighted by how much
    // each model was used. It serves only if the events carry no cost estimate.
    std::uint64_t input_total = 0;
    double fallback_cost = 0.0;
    for (const auto& [model, input, cached] : *usage) {
      const double per_token = model_input_price_per_million(model) / 1'000'000.0;
      if (input != 0) {
        input_total = saturating_add(input_total, input);
        fallback_cost += static_cast<double>(input) * per_token;
      }
      // The saving is the part of the input price that a cached read avoids. For a Claude Sonnet
      // model, priced at 3.0 per million, 1,000,000 cached tokens save 3.0 * 0.9 = 2.70 dollars.
      if (cached != 0) {
        report.cache_read_input_tokens = saturating_add(report.cache_read_input_tokens, cached);
        report.estimated_cache_cost_saved_usd +=
            per_token * static_cast<double>(cached) * cache_read_discount_fraction(model);
      }
    }

    for (auto& [key, route] : routes) {
      route.savings.provider = key.first;
      route.savings.model = key.second;
      // With 1000 tokens saved at 3.0 and 3000 at 1.0 the price is 6000 / 4000 = 1.5. A route with
      // no priced savings shows 0.0 instead of dividing by zero.
      route.savings.input_price_per_million_usd =
          route.priced_tokens == 0.0 ? 0.0 : route.weighted_price / route.priced_tokens;
      report.by_provider_model.push_back(std::move(route.savings));
    }
    // Largest saving first. Provider and model settle equal amounts, and since that pair is the
    // unique key of the routes map, the order does not vary between runs.
    std::sort(report.by_provider_model.begin(), report.by_provider_model.end(),
              [](const ProviderModelSavings& a, const ProviderModelSavings& b) {
                if (a.est_input_cost_saved_usd != b.est_input_cost_saved_usd) {
                  return a.est_input_cost_saved_usd > b.est_input_cost_saved_usd;
                }
                return std::tie(a.provider, a.model) < std::tie(b.provider, b.model);
              });
    // The recorded estimates are used whenever they add up to more than a rounding trace; the
    // fallback replaces them as a whole and never fills in single rows. With 4.0 dollars over
    // 2,000,000 input tokens, 500,000 saved tokens are worth 0.000002 * 500,000 = 1.0 dollar.
    report.estimated_compression_cost_saved_usd =
        total_est > 1e-9
            ? total_est
            : (input_total == 0 ? 0.0 : fallback_cost / static_cast<double>(input_total)) *
                  static_cast<double>(report.estimated_compression_tokens_saved);
  }
  report.estimated_total_cost_saved_usd =
      report.estimated_compression_cost_saved_usd + report.estimated_cache_cost_saved_usd;
  report.estimated_total_input_tokens_saved =
      saturating_add(report.cache_read_input_tokens, report.estimated_compression_tokens_saved);

  // The adaptive-eco section is best effort: either report failing leaves it out.
  auto counts = adaptive_eco_counts(days);
  // The replay report is not attempted once the counts have failed; their error is only carried
  // along so that the test below sees two results.
  auto replay = counts ? adaptive_eco_report(days) : std::unexpected(counts.error());
  if (counts && replay) report.adaptive_eco = AdaptiveEcoSection{std::move(*replay), *counts};
  return report;
}

}  // namespace velmiros::memory
