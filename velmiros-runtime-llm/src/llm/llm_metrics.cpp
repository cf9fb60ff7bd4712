// The per-provider LLM call counters and their plain-text rendering.
#include "velmiros/runtime/llm/llm_metrics.hpp"

#include <fmt/format.h>

namespace velmiros::runtime {
namespace {

// Keeps one set of call counters for each provider and renders them all as text in the Prometheus
// exposition format. Callers obtain a provider's counters from the registry through entry() and
// update them in place. render_llm_metrics writes the headers from the series table, then takes a
// snapshot of the registry and prints five lines for each provider, with its name made fit for a
// label.
struct Series {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// The names are written again in the format strings of render_llm_metrics, so a renamed series
// must be changed in both places.
constexpr Series kSeries[] = {
    {"llm_requests_total", "counter", "Total LLM HTTP requests started."},
    {"llm_errors_total", "counter", "Total LLM HTTP requests that ended in error."},
    {"llm_in_flight", "gauge", "In-flight LLM HTTP requests."},
    {"llm_latency_seconds_sum", "counter", "Sum of LLM request wall times (seconds)."},
    {"llm_latency_seconds_count", "counter", "LLM requests with recorded latency."},
};

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Backslash and double quote escaped, the label's safe characters kept, all else "_".
std::string escape_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(is_label_char(c) ? c : '_');
    }
  }
  return out;
}

}  // namespace

// Creates the counters on first use; later calls share the same object through the pointer.
std::shared_ptr<ProviderLlmCounters> LlmMetricsRegistry::entry(std::string_view provider) {
  return counters_.get_or_insert_with(std::string(provider),
                                      [] { return std::make_shared<ProviderLlmCounters>(); });
}

std::vector<std::pair<std::string, std::shared_ptr<ProviderLlmCounters>>>
LlmMetricsRegistry::entries() const {
  return counters_.snapshot();
}

std::string render_llm_metrics(const LlmMetricsRegistry& registry) {
  std::string out;
  // The headers are written even when no provider has been counted yet.
  for (const Series& s : kSeries) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", s.name, s.help, s.name, s.type);
  }
  for (const auto& [provider, counters] : registry.entries()) {
    const std::string label = escape_label(provider);
    // Kept as whole nanoseconds and divided only here: 1500000000 is printed as 1.500000000.
    const double seconds = static_cast<double>(counters->latency_ns_sum.load()) / 1e9;
    // Each counter is loaded on its own, so figures of calls still running may differ by a moment.
    out += fmt::format("llm_requests_total{{provider=\"{}\"}} {}\n", label,
                       counters->requests_total.load());
    out += fmt::format("llm_errors_total{{provider=\"{}\"}} {}\n", label,
                       counters->errors_total.load());
    out += fmt::format("llm_in_flight{{provider=\"{}\"}} {}\n", label, counters->in_flight.load());
    out += fmt::format("llm_latency_seconds_sum{{provider=\"{}\"}} {:.9f}\n", label, seconds);
    out += fmt::format("llm_latency_seconds_count{{provider=\"{}\"}} {}\n", label,
                       counters->latency_count.load());
  }
  out += "\n";
  return out;
}

// Unlike escape_label, this turns backslash and quote into "_" as well, so the length stays the
// same. The caller must have lowered the name already.
std::string llm_metrics_label(std::string_view lower_provider) {
  std::string out(lower_provider);
  for (char& c : out) {
    if (!is_label_char(c)) c = '_';
  }
  return out;
}

}  // namespace velmiros::runtime
