// The daemon measured as a user meets it, printed as one table: cold start of `velmiros start`
// to its first healthy answer, resident memory once idle, the cost of a turn over the fake
// provider's own round trip at 1 and 16 clients, and health-check throughput next to a bare
// Beast server answering the same bytes. Every client gets its own loopback address, as the
// daemon's rate limiter budgets per address.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.hpp"
#include "loopback_http.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::FakeProviderServer;
using test_support::ScriptedReply;
using test_support::ScriptedUsage;

// Requests of one client address stay inside the limiter's budget of 500 units: a health check
// costs 1, a message 30.
constexpr int kHealthPerAddress = 480;
constexpr int kTurnsPerAddress = 15;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
  double p50 = 0, p99 = 0, per_second = 0;
  int failures = 0;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// A home whose default assistant talks to the fake provider.
void write_home(const std::filesystem::path& home, const std::string& provider_url) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "[default_model]\nprovider = \"openai\"\n"
                                         "model = \"gpt-4o-mini\"\n"
                                         "api_key_env = \"OPENAI_API_KEY\"\nbase_url = \""
                                      << provider_url << "/v1\"\n";
  std::ofstream(home / "secrets.env") << "OPENAI_API_KEY=bench-key\n";
}

class Daemon {
 public:
  // Starts the daemon on `home`; `started` is the instant just before the exec.
  explicit Daemon(const std::filesystem::path& home) : port_(free_port()), started_(Clock::now()) {
    pid_ = test_support::spawn(
        {test_support::test_path("daemon").string(), "start"},
        {"VELMIROS_HOME=" + home.string(), "MARLQUIN_LISTEN=127.0.0.1:" + std::to_string(port_),
         "OPENAI_API_KEY", "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"},
        (home.parent_path() / (home.filename().string() + ".log")).string());
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Milliseconds from the exec to the first 200 of GET /api/health; nullopt after 60 s.
  std::optional<double> wait_healthy() {
    const std::string request = get_request(port_, "/api/health");
    const std::string source = next_source_address();
    while (ms_since(started_) < 60'000 && pid_ > 0) {
      LoopbackConnection connection;
      if (connection.open(port_, source) &&
          connection.exchange(request, std::chrono::seconds(5)).status == 200) {
        return ms_since(started_);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    test_support::wait_exit(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  Clock::time_point started_;
  pid_t pid_ = -1;
};

// A line of /proc/<pid>/smaps_rollup ("Rss", "Pss", "Anonymous" ...) in MiB.
double memory_mib(pid_t pid, std::string_view key) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(rollup, line)) {
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

// `clients` threads each send `per_client` requests made by `request_for(client)`; the summary
// is of the latencies of the 200 answers. `per_address` requests share one client address.
template <typename MakeRequest>
Summary load(std::uint16_t port, int clients, int per_client, int per_address,
             MakeRequest request_for) {
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> own;
      LoopbackConnection connection;
      const std::string request = request_for(c);
      for (int i = 0; i < per_client; ++i) {
        if (i % per_address == 0 || !connection.is_open()) {
          if (i % per_address == 0) connection.close();
          connection.open(port, next_source_address());
        }
        const auto sent = Clock::now();
        auto answer = connection.exchange(request, std::chrono::seconds(60));
        if (answer.status == 200) {
          own.push_back(ms_since(sent));
        } else {
          if (failures++ == 0) {
            std::fprintf(stderr, "first failed answer (%d): %.300s\n", answer.status,
                         answer.body.c_str());
          }
        }
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = ms_since(start) / 1000.0;
  return {quantile(latencies, 0.5), quantile(latencies, 0.99),
          static_cast<double>(latencies.size()) / seconds, failures};
}

// Requests per second of 200 answers from `clients` keep-alive connections for `seconds`.
Summary throughput(std::uint16_t port, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  const std::string request = get_request(port, "/api/health");
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      LoopbackConnection connection;
      long own = 0;
      int on_address = 0;
      while (!stop) {
        if (on_address == kHealthPerAddress || !connection.is_open()) {
          connection.open(port, next_source_address());
          on_address = 0;
        }
        ++on_address;
        if (connection.exchange(request, std::chrono::seconds(10)).status == 200) {
          ++own;
        } else {
          ++failures;
        }
      }
      done += own;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return {0, 0, static_cast<double>(done) / (ms_since(start) / 1000.0), failures};
}

std::string agent_id(std::uint16_t port) {
  LoopbackConnection connection;
  connection.open(port, next_source_address());
  auto answer = connection.exchange(get_request(port, "/api/agents"));
  auto agents = nlohmann::json::parse(answer.body, nullptr, false);
  if (!agents.is_array() || agents.empty()) return "";
  return agents[0].value("id", "");
}

void row(const char* what, const std::string& result, const char* target = "") {
  std::printf("| %-44s | %-44s | %-10s |\n", what, result.c_str(), target);
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

int run() {
  FakeProviderServer provider;
  test_support::TestDir dir;
  std::printf("VelmirOS daemon benchmarks: release build, %u hardware threads, loopback\n\n",
              std::thread::hardware_concurrency());
  std::printf("| %-44s | %-44s | %-10s |\n", "measure", "result", "target");
  std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(46, '-').c_str(),
              std::string(12, '-').c_str());

  // Cold start: a home set up by an earlier run, and a first run on an empty home.
  const auto home = dir.path() / "home";
  write_home(home, provider.base_url());
  {
    Daemon first(home);
    if (!first.wait_healthy()) {
      std::fprintf(stderr, "the daemon did not become healthy:\n%s\n",
                   test_support::file_text(home.string() + ".log").c_str());
      return 1;
    }
  }
  std::vector<double> starts, first_starts;
  for (int i = 0; i < 20; ++i) {
    Daemon daemon(home);
    if (auto ms = daemon.wait_healthy()) starts.push_back(*ms);
  }
  for (int i = 0; i < 20; ++i) {
    const auto fresh = dir.path() / ("fresh" + std::to_string(i));
    write_home(fresh, provider.base_url());
    Daemon daemon(fresh);
    if (auto ms = daemon.wait_healthy()) first_starts.push_back(*ms);
    daemon.stop();
    std::filesystem::remove_all(fresh);
  }
  // Runs that never answered are counted apart, not folded into the times.
  auto start_times = [](const std::vector<double>& ms) {
    std::string text =
        fmt("%.1f ms (min %.1f, max %.1f)", quantile(ms, 0.5), quantile(ms, 0), quantile(ms, 1));
    if (ms.size() != 20) text += " " + std::to_string(20 - ms.size()) + " did not start";
    return text;
  };
  row("cold start to first health 200, median of 20", start_times(starts), "< 30 ms");
  row("  the same, first run on an empty home", start_times(first_starts));

  // Idle memory and health throughput on one running daemon.
  {
    Daemon daemon(home);
    if (!daemon.wait_healthy()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t pid = daemon.pid();
    row("idle resident memory, 3 s after start-up", fmt("%.1f MiB", memory_mib(pid, "Rss")),
        "< 15 MB");
    // Most of the resident set is pages of the program and its libraries, read from disk and
    // shared with other processes; the process's own memory is the anonymous part.
    row("  of which anonymous (heap, stacks)", fmt("%.1f MiB", memory_mib(pid, "Anonymous")));
    row("  proportional share (Pss)", fmt("%.1f MiB", memory_mib(pid, "Pss")));

    LoopbackConnection probe;
    probe.open(daemon.port(), next_source_address());
    const auto sample = probe.exchange(get_request(daemon.port(), "/api/health"));
    BareServer bare(sample.raw, 2);
    const int clients = 16;
    throughput(daemon.port(), clients, 0.5);  // warm-up
    auto ours = throughput(daemon.port(), clients, 3);
    throughput(bare.port(), clients, 0.5);
    auto theirs = throughput(bare.port(), clients, 3);
    row("GET /api/health, 16 keep-alive clients, 3 s",
        fmt("%.0f req/s (%.0f failed)", ours.per_second, ours.failures));
    row("  bare Beast server, same answer bytes", fmt("%.0f req/s", theirs.per_second));
    row("  daemon / bare", fmt("%.0f %%", 100.0 * ours.per_second / theirs.per_second), ">= 80 %");
  }

  // Turns: a fresh home per concurrency, so both start from an empty session.
  for (int clients : {1, 16}) {
    const int per_client = clients == 1 ? 100 : 12;
    const auto turn_home = dir.path() / ("turns" + std::to_string(clients));
    write_home(turn_home, provider.base_url());
    Daemon daemon(turn_home);
    if (!daemon.wait_healthy()) return 1;
    const std::string id = agent_id(daemon.port());
    const int turns = clients * per_client;
    for (int i = 0; i < 2 * turns + 50; ++i) {
      provider.enqueue(ScriptedReply::of_text("pong", ScriptedUsage{20, 2}));
    }
    const std::string message =
        post_json_request(daemon.port(), "/api/agents/" + id + "/message", R"({"message":"ping"})");
    load(daemon.port(), 1, 3, kTurnsPerAddress, [&](int) { return message; });  // warm-up
    const std::size_t before = provider.requests().size();
    auto ours =
        load(daemon.port(), clients, per_client, kTurnsPerAddress, [&](int) { return message; });
    // The provider alone, asked with the last request the daemon sent it.
    auto sent = provider.requests();
    const std::string provider_request =
        sent.size() > before
            ? post_json_request(provider.port(), sent.back().target, sent.back().body)
            : "";
    auto theirs = load(provider.port(), clients, per_client, per_client,
                       [&](int) { return provider_request; });
    const std::string label = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    row(("turn, " + label + ": POST message").c_str(),
        fmt("%.0f turns/s, p50 %.2f ms, p99 %.2f ms", ours.per_second, ours.p50, ours.p99) +
            (ours.failures ? " (" + std::to_string(ours.failures) + " failed)" : ""));
    row(("  fake provider alone, " + label).c_str(),
        fmt("%.0f calls/s, p50 %.2f ms, p99 %.2f ms", theirs.per_second, theirs.p50, theirs.p99));
    row(("  overhead per turn, " + label).c_str(),
        fmt("p50 %.2f ms, p99 %.2f ms", ours.p50 - theirs.p50, ours.p99 - theirs.p99),
        clients == 1 ? "< 1 ms p50" : "");
  }
  return 0;
}

}  // namespace
}  // namespace velmiros::bench

int main() {
  return velmiros::bench::run();
}
