// The table of figures: kept in a deque, so that a figure's reference survives later ones.
#include "figure_table.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace velmiros::bench {
namespace {

std::deque<Figure>& table() {
  static std::deque<Figure> figures;
  return figures;
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f", value);
  return text;
}

}  // namespace

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting it leaves a figure's own runs in the order taken, which print_runs
// relies on.
double quantile(std::vector<double> values, double q) {
  // Also keeps size() - 1 below from wrapping round on an empty vector.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the cast rounds to the nearest index: four values at q 0.5 give 2.0, so the
  // upper of the middle two, not their mean.
  auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

Figure& figure(std::string what, std::string unit, double goal, bool at_most) {
  table().push_back({std::move(what), std::move(unit), goal, at_most, {}});
  return table().back();
}

// The ratio is the median over the goal for an upper bound and the goal over the median for a
// lower one: at most 1.00 meets the goal either way.
void print_table() {
  std::printf("| %-58s | %-12s | %-10s | %-10s | %-6s | %-4s |\n", "figure", "goal", "min",
              "median", "ratio", "met");
  // Each run of dashes is two longer than its column's width, for the spaces beside the text.
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(14, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(),
              std::string(8, '-').c_str(), std::string(6, '-').c_str());
  for (const auto& f : table()) {
    // With no runs there is no median to judge, so the line says "no" even for a figure without a
    // goal.
    if (f.runs.empty()) {
      std::printf("| %-58s | %-12s | %-10s | %-10s | %-6s | %-4s |\n", f.what.c_str(), "", "-", "-",
                  "", "no");
      continue;
    }
    const double low = quantile(f.runs, 0), middle = quantile(f.runs, 0.5);
    // For a lower bound the "min" column holds the largest run.
    const double best = f.at_most ? low : quantile(f.runs, 1);
    std::string goal, ratio, met;
    if (f.goal > 0) {
      goal = std::string(f.at_most ? "<= " : ">= ") + number(f.goal) + " " + f.unit;
      // A goal of at least 50 with a median of 40 gives 1.25; 99 avoids dividing by a zero median
      // and reads as not met.
      const double r = f.at_most ? middle / f.goal : (middle > 0 ? f.goal / middle : 99);
      ratio = number(r);
      // Judged before rounding: 1.004 prints as 1.00 but is not met.
      met = r <= 1.0 ? "yes" : "no";
    }
    std::printf("| %-58s | %-12s | %-10s | %-10s | %-6s | %-4s |\n",
                (f.what + " (" + std::to_string(f.runs.size()) + " runs)").c_str(), goal.c_str(),
                (number(best) + " " + f.unit).c_str(), (number(middle) + " " + f.unit).c_str(),
                ratio.c_str(), met.c_str());
  }
}

void print_runs() {
  std::printf("\nruns, in the order taken:\n");
  for (const auto& f : table()) {
    std::string runs;
    for (double run : f.runs) runs += (runs.empty() ? "" : ", ") + number(run);
    std::printf("%s: %s %s\n", f.what.c_str(), runs.c_str(), f.unit.c_str());
  }
}

}  // namespace velmiros::bench
