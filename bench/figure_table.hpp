// The table `make bench` prints: figures measured in several runs, each with its goal, shown
// with their minimum (or maximum) and median.
#pragma once

#include <chrono>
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

void print_table();
// Each figure's runs in the order they were taken, a line each, after the table: for figures
// that alternate with a library's, the rounds side by side.
void print_runs();

}  // namespace velmiros::bench
