// The table `make bench` prints: figures measured in several runs, each with its goal, shown
// with their minimum (or maximum) and median.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmiros::bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);

// The value at `q` (0 to 1) of the sorted values; 0 when there are none.
double quantile(std::vector<double> values, double q);

// One line of the table: a figure measured in several runs, with its goal.
struct Figure {
  std::string what;
  std::string unit;
  double goal = 0;      // 0: shown without a goal
  bool at_most = true;  // the goal is an upper bound (false: a lower bound)
  std::vector<double> runs;
};

// A new line at the end of the table. The reference stays valid while later lines are added.
Figure& figure(std::string what, std::string unit, double goal = 0, bool at_most = true);

// A piece of our own measured against its library: `ours` and `theirs` each measure one round
// (nullopt when their work failed), the two taking turns at going first so that the machine's
// drift falls on both alike; each round adds both figures (times `scale`) and their ratio.
// False when a round failed; the rounds before it stay.
struct Comparison {
  Figure& ours;
  Figure& theirs;
  Figure& ratio;
};

template <typename Ours, typename Theirs>
bool compare_in_turns(const Comparison& lines, int rounds, Ours ours, Theirs theirs,
                      double scale = 1) {
  for (int r = 0; r < rounds; ++r) {
    std::optional<double> a, b;
    if (r % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    if (!a || !b) return false;
    lines.ours.runs.push_back(*a * scale);
    lines.theirs.runs.push_back(*b * scale);
    lines.ratio.runs.push_back(*b > 0 ? *a / *b : 0);
  }
  return true;
}

void print_table();
// Each figure's runs in the order they were taken, a line each, after the table: for figures
// that alternate with a library's, the rounds side by side.
void print_runs();

}  // namespace velmiros::bench
