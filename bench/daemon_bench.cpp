// `make bench`: every goal of the daemon's performance in one table, each figure measured in
// several runs (minimum and median shown). The daemon is measured as a user meets it: cold start
// of `velmiros start` to its first healthy answer, resident memory once idle, the kernel's cost
// of a turn over the fake provider's own round trip, turns per second with 100 agents, and
// health-check throughput next to a bare Beast server answering the same bytes to the same
// client in the same run. Sessions and recall are measured on the memory layer in this process,
// and the pieces written here in place of a library against that library (own_code_figures.hpp).
// Every client gets its own loopback address, as the daemon's rate limiter budgets per address.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_server.hpp"
#include "figure_table.hpp"
#include "loopback_http.hpp"
#include "memory_fixtures.hpp"
#include "own_code_figures.hpp"
#include "velmiros/memory/semantic/semantic.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/test_support/scripted_reply.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/persona/persona_pass.hpp"
#include "websocket_chats.hpp"

namespace velmiros::bench {
namespace {

using test_support::FakeProviderServer;
using test_support::ScriptedReply;
using test_support::ScriptedUsage;

// Requests of one client address stay inside the limiter's budget of 500 units: a health check
// costs 1, a message 30.
constexpr int kHealthPerAddress = 480;
constexpr int kTurnsPerAddress = 15;

struct Summary {
  double p50 = 0, p99 = 0, per_second = 0;
  int failures = 0;
};

// A home whose default assistant talks to the fake provider. Its key sits in a variable of the
// bench's own: under OPENAI_API_KEY the daemon would also ask the provider's address (the fake,
// which plays no embeddings service) for the embeddings of memory twice a turn, which is no
// part of the kernel's cost.
void write_home(const std::filesystem::path& home, const std::string& provider_url) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "[default_model]\nprovider = \"openai\"\n"
                                         "model = \"gpt-4o-mini\"\n"
                                         "api_key_env = \"BENCH_PROVIDER_KEY\"\nbase_url = \""
                                      << provider_url << "/v1\"\n";
  std::ofstream(home / "secrets.env") << "BENCH_PROVIDER_KEY=bench-key\n";
  std::ofstream(home / "operator.token") << kBenchOperatorToken << "\n";
}

// Gives every file and folder under the home's agent workspaces a modification time a minute
// back, as the workspace of an agent made before today's session has. The daemon trusts what
// it read from a prompt file only once the file's time stamp is a few seconds old (a file
// written within the same tick of the file system's clock could change unseen), so on a home
// made seconds ago it would read them again for every turn, which a running home never does.
void age_workspaces(const std::filesystem::path& home) {
  std::error_code error;
  const auto root = home / "workspaces";
  const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) std::filesystem::last_write_time(it->path(), then, ignored);
  }
  std::filesystem::last_write_time(root, then, error);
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

// The process's threads, from /proc.
int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// The CPU time the process has used (its own threads, not its children), in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (name) state ...": utime and stime are the 12th and 13th fields after the name.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of the process's live threads in milliseconds, from each thread's
// scheduler statistics (nanoseconds, where cpu_ms counts ticks of 10 ms); threads that ended
// are not in it.
double live_threads_cpu_ms(pid_t pid) {
  std::error_code error;
  double ns = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream stat(it->path() / "schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
}

// Waits, at most `limit`, until the process's threads use less than 2 % of a processor over
// 100 ms: work that earlier requests started in the background has ended.
void wait_quiet(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = Clock::now() + limit;
  double before = live_threads_cpu_ms(pid);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = live_threads_cpu_ms(pid);
    if (now - before < 2.0) return;
    before = now;
  }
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

// POST /api/agents with a minimal manifest on the default model; the new agent's id.
std::string create_agent(std::uint16_t port, const std::string& name,
                         const std::string& more_manifest = "") {
  LoopbackConnection connection;
  connection.open(port, next_source_address());
  const nlohmann::json body = {{"manifest_toml", "name = \"" + name + "\"\n" + more_manifest}};
  auto answer = connection.exchange(post_json_request(port, "/api/agents", body.dump()),
                                    std::chrono::seconds(30));
  auto reply = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status / 100 != 2 || !reply.is_object()) {
    std::fprintf(stderr, "creating an agent failed (%d): %.300s\n", answer.status,
                 answer.body.c_str());
    return "";
  }
  for (const char* key : {"agent_id", "id"}) {
    if (reply.contains(key) && reply[key].is_string()) return reply[key].get<std::string>();
  }
  return "";
}

std::string message_request(std::uint16_t port, const std::string& agent) {
  return post_json_request(port, "/api/agents/" + agent + "/message", R"({"message":"ping"})");
}

// Two answers for each turn: a turn may ask the model twice (the reply and a follow-up call).
void enqueue_pongs(FakeProviderServer& provider, int count) {
  for (int i = 0; i < 2 * count; ++i) {
    provider.enqueue(ScriptedReply::of_text("pong", ScriptedUsage{20, 2}));
  }
}

// The fake provider alone, asked `count` times by one client with the last request the daemon
// sent it, a request begun every `pace` (none: each as soon as the one before is answered), the
// client busy in between as the turn's thread is between two of its model calls: the p50 of
// its round trip.
double provider_p50(FakeProviderServer& provider, int count,
                    std::chrono::microseconds pace = std::chrono::microseconds(0)) {
  auto sent = provider.requests();
  if (sent.empty()) return 0;
  enqueue_pongs(provider, count);
  const std::string request =
      post_json_request(provider.port(), sent.back().target, sent.back().body);
  LoopbackConnection connection;
  std::vector<double> times;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (Clock::now() < next) {
    }
    if (!connection.is_open()) connection.open(provider.port(), next_source_address());
    const auto start = Clock::now();
    next = start + pace;
    if (connection.exchange(request, std::chrono::seconds(60)).status == 200) {
      times.push_back(ms_since(start));
    }
  }
  return quantile(times, 0.5);
}

// Milliseconds, p50, of a round trip between two threads of this process that sleep between
// trips: one wakes the other through a condition variable and sleeps until it answers, at
// `pace`. Two wake-ups of a sleeping thread, which a turn and the provider's own round trip
// both pay several of; on a virtual machine whose idle processors halt each costs far more than
// on bare metal.
double wake_round_trip_p50(int count, std::chrono::microseconds pace) {
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  int answered = 0;
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return stop || asked > answered; });
      if (stop) return;
      if (asked > answered) {
        answered = asked;
        changed.notify_all();
      }
    }
  });
  std::vector<double> times;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (Clock::now() < next) {
    }
    const auto start = Clock::now();
    next = start + pace;
    std::unique_lock lock(mutex);
    ++asked;
    changed.notify_all();
    if (changed.wait_for(lock, std::chrono::seconds(5), [&] { return answered == asked; })) {
      times.push_back(ms_since(start));
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  partner.join();
  return quantile(times, 0.5);
}

constexpr int kRuns = 3;

// The sections named on the command line (all when none is): start, idle, health, turns, long,
// recall, graph, agents, tools, chats, throughput, store, graph_pass, and the pieces of our own
// against their libraries: sha256, journal, json.
std::vector<std::string>& sections() {
  static std::vector<std::string> names;
  return names;
}

bool wanted(std::string_view section) {
  return sections().empty() ||
         std::find(sections().begin(), sections().end(), section) != sections().end();
}

// The whole HTTP answer of an embedding service: one vector of the default model's 1,536
// dimensions, whatever was asked.
std::string embedding_answer() {
  std::string body = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)";
  for (int i = 0; i < 1536; ++i) {
    if (i > 0) body += ',';
    body += std::to_string((i % 17) / 17.0).substr(0, 5);
  }
  body += R"(]}],"model":"text-embedding-3-small"})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The provider keeps its connections open, as providers' servers do, so that a turn's figure
// holds no connection set-up that a running daemon, whose model connections are pooled, would
// not make. Each section that asks the model has a provider of its own, ended with the section:
// the server keeps every request it receives, and one provider for the whole run would hold
// thousands of them (hundreds of MiB of this process's heap) while the later sections, the
// store's included, run.
constexpr auto kProviderConnections = FakeProviderServer::Connections::keep_alive;

// One agent's turns, one client, against a daemon on a home of its own over a fake provider of
// its own. `warm_up` waits for the daemon and takes a few untimed turns: the first turns of a
// fresh daemon still grow its heap and caches (about 40 page faults a turn over its first 20
// turns, 3-8 after five), which later turns would not meet.
struct TurnRig {
  explicit TurnRig(const std::filesystem::path& at) : home(at) {
    write_home(home, provider.base_url());
    daemon.emplace(home);
  }
  bool warm_up() {
    if (!daemon->wait_healthy()) return false;
    message = message_request(daemon->port(), agent_id(daemon->port()));
    age_workspaces(home);
    turns(5);
    return true;
  }
  Summary turns(int count) {
    enqueue_pongs(provider, count);
    return load(daemon->port(), 1, count, kTurnsPerAddress, [&](int) { return message; });
  }
  FakeProviderServer provider{kProviderConnections};
  std::filesystem::path home;
  std::optional<Daemon> daemon;
  std::string message;
};

// The daemon's processor time of a plain turn, of a fact remembered through the API, and of a
// turn after such a remember (from turns each after a remember, less the remembers' time), in
// blocks of each taken in turn, `rounds` of `block` each: the background work of a large graph
// (its exports, the post-turn passes, the full-text merges) comes in bursts that fall on
// whichever block runs then, and the blocks share them. `remembered` numbers the facts across
// calls, so that each is new.
struct RememberedTurns {
  double plain_cpu_ms = 0;
  double turn_cpu_ms = 0;
  double remember_cpu_ms = 0;
};
RememberedTurns remembered_turns_cpu(TurnRig& rig, const std::string& agent, int rounds, int block,
                                     int& remembered) {
  const auto port = rig.daemon->port();
  const auto pid = rig.daemon->pid();
  const auto remember = [&] {
    const nlohmann::json body = {
        {"agent_id", agent},
        {"fact", "The build server number " + std::to_string(++remembered) + " moved racks"}};
    const auto request = post_json_request(port, "/api/graph-memory/remember", body.dump());
    if (load(port, 1, 1, kTurnsPerAddress, [&](int) { return request; }).failures > 0) {
      std::fprintf(stderr, "a remember failed\n");
    }
  };
  const auto timed = [&](const auto& work) {
    const double before = live_threads_cpu_ms(pid);
    for (int i = 0; i < block; ++i) work();
    return live_threads_cpu_ms(pid) - before;
  };
  double plain = 0, remembers = 0, both = 0;
  wait_quiet(pid);
  for (int round = 0; round < rounds; ++round) {
    plain += timed([&] { rig.turns(1); });
    remembers += timed(remember);
    both += timed([&] {
      remember();
      rig.turns(1);
    });
  }
  const double count = rounds * block;
  return {plain / count, (both - remembers) / count, remembers / count};
}

int measure_daemon(test_support::TestDir& dir) {
  // Cold start: a home set up by an earlier run, and a first run on an empty home. The daemons
  // of these sections and of the idle and health ones never ask the model.
  FakeProviderServer home_provider(kProviderConnections);
  const auto home = dir.path() / "home";
  write_home(home, home_provider.base_url());
  {
    Daemon first(home);
    if (!first.wait_healthy()) {
      std::fprintf(stderr, "the daemon did not become healthy:\n%s\n",
                   test_support::file_text(home.string() + ".log").c_str());
      return 1;
    }
  }
  if (wanted("start")) {
    auto& cold = figure("cold start to the first 200 on /api/health", "ms", 30);
    for (int i = 0; i < 10; ++i) {
      Daemon daemon(home);
      if (auto ms = daemon.wait_healthy()) cold.runs.push_back(*ms);
    }
    auto& first_start = figure("  the same, first start on an empty home", "ms");
    for (int i = 0; i < kRuns; ++i) {
      const auto fresh = dir.path() / ("fresh" + std::to_string(i));
      write_home(fresh, home_provider.base_url());
      Daemon daemon(fresh);
      if (auto ms = daemon.wait_healthy()) first_start.runs.push_back(*ms);
      daemon.stop();
      std::filesystem::remove_all(fresh);
    }
  }

  // Idle memory, each run a daemon of its own 3 s after start-up.
  if (wanted("idle")) {
    auto& rss = figure("idle resident memory (RSS), 3 s after start-up", "MiB", 15);
    auto& anonymous = figure("  of which anonymous (heap, stacks)", "MiB");
    for (int i = 0; i < kRuns; ++i) {
      Daemon daemon(home);
      if (!daemon.wait_healthy()) return 1;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      rss.runs.push_back(memory_mib(daemon.pid(), "Rss"));
      anonymous.runs.push_back(memory_mib(daemon.pid(), "Anonymous"));
    }
    // The dashboard's first update check runs 15 s after start-up; an idle daemon's memory
    // after it, once.
    auto& later = figure("  the same, 20 s after start-up (after the first update check)", "MiB");
    Daemon daemon(home);
    if (!daemon.wait_healthy()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(20));
    later.runs.push_back(memory_mib(daemon.pid(), "Rss"));
  }

  // Health throughput, the daemon and the bare server taking turns with the same client.
  if (wanted("health")) {
    Daemon daemon(home);
    if (!daemon.wait_healthy()) return 1;
    LoopbackConnection probe;
    probe.open(daemon.port(), next_source_address());
    const auto sample = probe.exchange(get_request(daemon.port(), "/api/health"));
    BareServer bare(sample.raw, 2);
    const int clients = 16;
    auto& ours = figure("GET /api/health, 16 keep-alive clients", "req/s");
    auto& theirs = figure("  bare Beast server, same client, same answer bytes", "req/s");
    auto& ratio = figure("  daemon / bare server", "x", 0.8, false);
    throughput(daemon.port(), clients, 0.5);  // warm-up
    throughput(bare.port(), clients, 0.5);
    for (int i = 0; i < kRuns; ++i) {
      const double a = throughput(daemon.port(), clients, 1.5).per_second;
      const double b = throughput(bare.port(), clients, 1.5).per_second;
      ours.runs.push_back(a);
      theirs.runs.push_back(b);
      ratio.runs.push_back(b > 0 ? a / b : 0);
    }
  }

  // Kernel overhead of a turn over the provider's own round trip, one client. The provider
  // alone is asked at the pace the turns asked it, one request per turn's latency: asked back
  // to back, its thread idles less between requests and answers faster (0.32-0.38 ms against
  // 0.40-0.44 at the turns' pace on the machine of the earlier figures), and the difference
  // counted as the kernel's. The figure over the provider asked back to back is shown below it.
  if (wanted("turns")) {
    TurnRig rig(dir.path() / "turns1");
    if (!rig.warm_up()) return 1;
    FakeProviderServer& provider = rig.provider;
    auto& overhead = figure("kernel overhead per turn, instant fake provider, p50", "ms", 1);
    auto& back_to_back = figure("  the same over the provider asked back to back", "ms");
    auto& latency = figure("  turn latency, one client, p50", "ms");
    auto& wakes = figure("  two threads' wake-up round trip at that pace, p50", "ms");
    for (int i = 0; i < kRuns; ++i) {
      auto turns = rig.turns(100);
      const auto pace = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::duration<double, std::milli>(turns.p50));
      const double alone = provider_p50(provider, 100, pace);
      latency.runs.push_back(turns.p50);
      overhead.runs.push_back(turns.p50 - alone);
      back_to_back.runs.push_back(turns.p50 - provider_p50(provider, 100));
      wakes.runs.push_back(wake_round_trip_p50(200, pace));
    }
  }

  // Growth with the conversation's length: the turn's latency and the RSS once about 10, 100,
  // 1,000 and 10,000 messages have been exchanged (two per turn), the 20 timed turns of each
  // point following that many. A turn compacts a session of more than 30 messages first (and
  // the full history folds its older part into a summary), so the session a turn reads stays
  // short; what grows is every row a turn adds (episodes, memories, usage, audit). Save and load
  // of long sessions are measured by `store`. Each run is a daemon and home of its own, as in
  // `agents`: the p50 of 20 turns at one point varies by 0.2-0.3 ms from run to run, as much as
  // the points differ. The first point's turns follow the rig's five untimed ones, which also
  // make its 10 messages.
  if (wanted("long")) {
    const int points[] = {10, 100, 1000, 10000};
    struct AtPoint {
      Figure& latency;
      Figure& rss;
    };
    std::vector<AtPoint> figures;
    for (int messages : points) {
      const std::string n = std::to_string(messages);
      figures.push_back({figure("  turn latency p50, after " + n + " messages", "ms"),
                         figure("  RSS, after " + n + " messages", "MiB")});
    }
    for (int run = 0; run < kRuns; ++run) {
      TurnRig rig(dir.path() / ("long" + std::to_string(run)));
      if (!rig.warm_up()) return 1;
      int stored = 10;
      for (std::size_t at = 0; at < figures.size(); ++at) {
        const int more = std::max(0, (points[at] - stored) / 2);
        if (more > 0) rig.turns(more);
        auto turns = rig.turns(20);
        stored += 2 * (more + 20);
        figures[at].latency.runs.push_back(turns.p50);
        figures[at].rss.runs.push_back(memory_mib(rig.daemon->pid(), "Rss"));
      }
      rig.daemon->stop();
      std::filesystem::remove_all(rig.home);
    }
  }

  // Growth with the memories the agent has stored: a turn's latency at 0, 10,000 and 100,000
  // of them, with messages that match none (each differs from every message before it, so no
  // stored memory holds it), while the memories share most of their words with the messages.
  // The memories are the agent's own, stored beside the running daemon as its turns store
  // theirs. Each point is a daemon and home of its own with the same turns before the timed
  // ones, so that only the stored memories differ (a conversation's own growth is `long`'s). A
  // message that matches at once, as the other sections' "ping" does, would show nothing of
  // what a turn reads to find no match.
  if (wanted("recall")) {
    const std::size_t counts[] = {0, 10000, 100000};
    std::vector<Figure*> figures;
    for (std::size_t count : counts) {
      figures.push_back(&figure(
          "  turn latency p50, no match among " + std::to_string(count) + " memories", "ms"));
    }
    auto& added = figure("turn over 100000 memories less a turn over none, no match, p50", "ms", 1);
    int asked = 0;
    for (int run = 0; run < kRuns; ++run) {
      double over_none = 0;
      for (std::size_t at = 0; at < std::size(counts); ++at) {
        TurnRig rig(dir.path() / ("recall" + std::to_string(run) + "-" + std::to_string(at)));
        if (!rig.warm_up()) return 1;
        const auto port = rig.daemon->port();
        const auto agent = agent_id(port);
        const auto turn = [&] {
          enqueue_pongs(rig.provider, 1);
          const nlohmann::json body = {
              {"message", "please tell me what we decided about the release of build " +
                              std::to_string(++asked) + "?"}};
          const auto request =
              post_json_request(port, "/api/agents/" + agent + "/message", body.dump());
          return load(port, 1, 1, kTurnsPerAddress, [&](int) { return request; });
        };
        store_turn_memories(rig.home / "data" / "marlquin.db", agent, 0, counts[at]);
        for (int i = 0; i < 3; ++i) turn();
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
          auto one = turn();
          if (one.failures == 0) times.push_back(one.p50);
        }
        const double p50 = quantile(times, 0.5);
        figures[at]->runs.push_back(p50);
        if (at == 0) over_none = p50;
        if (at + 1 == std::size(counts)) added.runs.push_back(std::max(0.0, p50 - over_none));
        rig.daemon->stop();
        std::filesystem::remove_all(rig.home);
      }
    }
  }

  // Growth with the agent's memory graph: the kernel's cost of a turn once its graph holds
  // about 0, 1,000 and 10,000 nodes (episodes, facts with topics, procedures, stored beside the
  // running daemon as its turns store theirs), one daemon and home per run, the graph growing
  // from one point to the next. The daemon reads the stored batch once (another connection
  // wrote it) in the untimed turns after it; the timed ones then meet only what each turn
  // changed. Every turn starts the post-turn pass over the graph in the background: the p99
  // beside the p50 shows whether a turn waits for the previous turn's pass. At the largest graph
  // the same turns follow each a fact remembered through the API (the dashboard's memory page),
  // whose rows the turn's graph index reads as the rows it changed: the daemon's processor time
  // of such a turn against that of a plain turn taken in turn with it, and of the remember
  // itself.
  if (wanted("graph")) {
    const std::size_t counts[] = {0, 1000, 10000};
    struct AtCount {
      Figure& overhead;
      Figure& latency;
      Figure& tail;
      Figure& cpu;
    };
    std::vector<AtCount> figures;
    for (std::size_t nodes : counts) {
      const std::string n = std::to_string(nodes);
      figures.push_back(
          {figure("kernel overhead per turn, p50, agent graph of " + n + " nodes", "ms", 1),
           figure("  turn latency p50, " + n + " graph nodes", "ms"),
           figure("  turn latency p99, " + n + " graph nodes", "ms"),
           figure("  daemon CPU per turn, its post-turn pass included, " + n + " graph nodes",
                  "CPU-ms")});
    }
    const std::string largest = std::to_string(counts[std::size(counts) - 1]);
    auto& remembered_ratio =
        figure("turns after API remembers / plain turns, daemon CPU, " + largest + " graph nodes",
               "x", 1.5);
    auto& remembered = figure("  daemon CPU per turn after a POST /api/graph-memory/remember, " +
                                  largest + " graph nodes",
                              "CPU-ms");
    auto& remember = figure(
        "  daemon CPU per POST /api/graph-memory/remember, " + largest + " graph nodes", "CPU-ms");
    int remembers = 0;
    for (int run = 0; run < kRuns; ++run) {
      TurnRig rig(dir.path() / ("graph" + std::to_string(run)));
      if (!rig.warm_up()) return 1;
      const auto agent = agent_id(rig.daemon->port());
      const auto graph = vesk::memory::graph_database_path(rig.home, agent);
      std::size_t stored = 0;
      for (std::size_t at = 0; at < std::size(counts); ++at) {
        store_graph_nodes(graph, agent, stored, counts[at] - stored);
        stored = counts[at];
        rig.turns(5);
        // Those turns start the background work that reads what the other connection stored
        // (the post-turn pass's index, the export), a read a running agent never makes again:
        // the timed turns come once it has ended.
        wait_quiet(rig.daemon->pid());
        // The processor time is less moved by what else the machine runs than the latency is.
        const double cpu_before = live_threads_cpu_ms(rig.daemon->pid());
        auto turns = rig.turns(60);
        figures[at].cpu.runs.push_back((live_threads_cpu_ms(rig.daemon->pid()) - cpu_before) / 60);
        const auto pace = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double, std::milli>(turns.p50));
        figures[at].overhead.runs.push_back(turns.p50 - provider_p50(rig.provider, 60, pace));
        figures[at].latency.runs.push_back(turns.p50);
        figures[at].tail.runs.push_back(turns.p99);
        if (at + 1 == std::size(counts)) {
          const auto after = remembered_turns_cpu(rig, agent, 10, 10, remembers);
          remembered.runs.push_back(after.turn_cpu_ms);
          remember.runs.push_back(after.remember_cpu_ms);
          remembered_ratio.runs.push_back(
              after.plain_cpu_ms > 0 ? after.turn_cpu_ms / after.plain_cpu_ms : 0);
        }
      }
      rig.daemon->stop();
      std::filesystem::remove_all(rig.home);
    }
  }

  // Growth with the number of agents: the same at 1, 10, 100 and 1,000 agents. Each run is a
  // daemon and home of its own: the p50 of 20 turns at one count varies by about 0.15 ms from
  // run to run, as much as the counts' figures differ. The first count's turns come after the
  // rig's untimed ones, as in `turns`.
  if (wanted("agents")) {
    const int counts[] = {1, 10, 100, 1000};
    struct AtCount {
      Figure& latency;
      Figure& overhead;
      Figure& rss;
    };
    std::vector<AtCount> figures;
    for (int agents : counts) {
      const std::string n = std::to_string(agents);
      figures.push_back({figure("  turn latency p50, " + n + " agents", "ms"),
                         figure("  kernel overhead per turn, " + n + " agents", "ms"),
                         figure("  RSS, " + n + " agents", "MiB")});
    }
    for (int run = 0; run < kRuns; ++run) {
      TurnRig rig(dir.path() / ("agents" + std::to_string(run)));
      if (!rig.warm_up()) return 1;
      Daemon& daemon = *rig.daemon;
      int count = 1;
      for (std::size_t at = 0; at < figures.size(); ++at) {
        while (count < counts[at] &&
               !create_agent(daemon.port(), "many-" + std::to_string(count)).empty())
          ++count;
        if (count < counts[at]) break;  // a refused agent (create_agent printed the answer)
        age_workspaces(rig.home);
        auto turns = rig.turns(20);
        figures[at].latency.runs.push_back(turns.p50);
        // The prompt lists every other agent, so the fake provider reads a longer request as
        // the agents grow; its own round trip on the same request, asked at the turns' pace, is
        // taken off to show what the daemon's share does.
        const auto pace = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double, std::milli>(turns.p50));
        figures[at].overhead.runs.push_back(turns.p50 - provider_p50(rig.provider, 20, pace));
        figures[at].rss.runs.push_back(memory_mib(daemon.pid(), "Rss"));
      }
      daemon.stop();
      std::filesystem::remove_all(rig.home);
    }
  }

  // The JSON writers and readers on a request the daemon sent after its warm-up turns and the
  // reply those turns got.
  if (wanted("json")) {
    TurnRig rig(dir.path() / "json");
    if (!rig.warm_up()) return 1;
    const auto sent = rig.provider.requests();
    if (sent.empty()) return 1;
    measure_json(sent.back().body,
                 test_support::render_reply_json(
                     test_support::ProviderWire::OpenAi,
                     ScriptedReply::of_text("pong", ScriptedUsage{20, 2}), "gpt-4o-mini"));
  }

  // A tool round: the daemon's own CPU time (its threads, not the child's) for a turn whose
  // model asks for one shell_exec of `true` and then answers, less a plain turn's, each the
  // mean over 100 turns of a fresh agent (the kernel counts CPU time in ticks of 10 ms).
  if (wanted("tools")) {
    TurnRig rig(dir.path() / "tools");
    if (!rig.warm_up()) return 1;
    const auto port = rig.daemon->port();
    int agents_made = 0;
    // Each measure on an agent of its own: a turn's cost grows with its agent's memory.
    const auto mean_cpu_ms = [&](bool with_tool) {
      const auto agent = create_agent(port, "bench-tools-" + std::to_string(++agents_made),
                                      "[capabilities]\ntools = [\"shell_exec\"]\n"
                                      "shell = [\"*\"]\n");
      if (agent.empty()) return -1.0;
      // A request for work (small talk is answered without tools), and the session started
      // anew every five turns, so that no compaction's model call comes between the answers.
      const auto message = post_json_request(port, "/api/agents/" + agent + "/message",
                                             R"({"message":"run true in the shell, please"})");
      const auto reset = post_json_request(port, "/api/agents/" + agent + "/session/reset", "{}");
      // Answers left over from the rig's warm-up would go to the wrong requests: the default
      // agent's turns take them first.
      for (int i = 0; i < 20 && rig.provider.pending_replies() > 0; ++i) {
        (void)load(port, 1, 1, kTurnsPerAddress, [&](int) { return rig.message; });
      }
      int failures = 0;
      const double before = cpu_ms(rig.daemon->pid());
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
          if (with_tool) {
            rig.provider.enqueue(ScriptedReply::of_tool_calls(
                {{"call-" + std::to_string(i), "shell_exec", {{"command", "true"}}}},
                ScriptedUsage{20, 2}));
          }
          rig.provider.enqueue(ScriptedReply::of_text("done", ScriptedUsage{20, 2}));
        }
        failures += load(port, 1, 5, kTurnsPerAddress, [&](int) { return message; }).failures;
        failures += load(port, 1, 1, kTurnsPerAddress, [&](int) { return reset; }).failures;
      }
      const double used = cpu_ms(rig.daemon->pid()) - before;
      if (failures > 0 || rig.provider.pending_replies() > 0) {
        std::fprintf(stderr, "tools: %d failed requests, %zu replies left\n", failures,
                     rig.provider.pending_replies());
        return -1.0;
      }
      return used / 100;
    };
    (void)mean_cpu_ms(true);  // the first children warm the daemon's paths
    auto& beyond =
        figure("tool round (shell_exec of true), daemon CPU beyond a plain turn", "CPU-ms", 2);
    auto& plain = figure("  daemon CPU of a plain turn", "CPU-ms");
    for (int i = 0; i < kRuns; ++i) {
      // Taking turns at going first, so that the machine's drift falls on both alike.
      const double first = mean_cpu_ms(i % 2 == 0);
      const double second = mean_cpu_ms(i % 2 != 0);
      const double with_tool = i % 2 == 0 ? first : second;
      const double without = i % 2 == 0 ? second : first;
      if (with_tool < 0 || without < 0) continue;
      beyond.runs.push_back(std::max(0.0, with_tool - without));
      plain.runs.push_back(without);
    }
  }

  // 1,000 chats over WebSockets at once, four on each of 250 agents (an agent's turns run one
  // after the other), five messages each two seconds apart: the reply's p99 from the
  // message's send, and the daemon's threads while the chats are open and talking against the
  // idle daemon's (a chat holds no thread of its own).
  if (wanted("chats")) {
    FakeProviderServer provider(kProviderConnections);
    const auto chat_home = dir.path() / "chats";
    write_home(chat_home, provider.base_url());
    // The model's key names OpenAI, so each turn embeds what it remembers and recalls there;
    // off this machine that is a name look-up which, with a thousand chats asking at once, the
    // resolver answers after seconds or not at all, and the figure would time the network. An
    // embedding service on the loopback answers at once, as the fake model does.
    BareServer embeddings(embedding_answer(), 2);
    std::ofstream(chat_home / "config.toml", std::ios::app)
        << "\n[provider_urls]\nopenai = \"http://127.0.0.1:" << embeddings.port() << "/v1\"\n";
    Daemon daemon(chat_home);
    if (!daemon.wait_healthy()) return 1;
    std::vector<std::string> agents;
    constexpr std::size_t kChatAgents = 250;
    for (std::size_t i = 0; i < kChatAgents; ++i) {
      auto id = create_agent(daemon.port(), "chat-" + std::to_string(i));
      if (id.empty()) break;
      agents.push_back(std::move(id));
    }
    age_workspaces(chat_home);
    auto& p99 = figure("1,000 WebSocket chats, 5 messages each 2 s apart: reply p99", "ms", 100);
    auto& p50 = figure("  the same, reply p50", "ms");
    auto& lost = figure("  messages without their reply", "msgs");
    auto& open_threads =
        figure("  daemon threads beyond the idle daemon's, the chats open", "threads", 32);
    auto& peak_threads = figure("  the same, most while they talk", "threads", 32);
    for (int run = 0; run < kRuns && agents.size() == kChatAgents; ++run) {
      const int idle = thread_count(daemon.pid());
      enqueue_pongs(provider, 1000 * 5);
      std::atomic<bool> talking{false};
      std::atomic<int> most{0};
      std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (talking.load()) most.store(std::max(most.load(), thread_count(daemon.pid())));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      int when_open = 0;
      auto chats = run_chats(daemon.port(), agents, 1000, 5, std::chrono::seconds(2), [&] {
        when_open = thread_count(daemon.pid());
        talking.store(true);
      });
      sampler.request_stop();
      sampler.join();
      if (chats.connected < 1000) {
        std::fprintf(stderr, "only %d of 1000 chats connected\n", chats.connected);
      }
      p99.runs.push_back(quantile(chats.reply_ms, 0.99));
      p50.runs.push_back(quantile(chats.reply_ms, 0.5));
      lost.runs.push_back(chats.failures);
      open_threads.runs.push_back(when_open - idle);
      peak_threads.runs.push_back(most.load() - idle);
      // The chats' connections close before the next round opens its own.
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }

  // Throughput: 100 agents, one client each, each client on its own agent.
  if (wanted("throughput")) {
    FakeProviderServer provider(kProviderConnections);
    const auto many_home = dir.path() / "turns100";
    write_home(many_home, provider.base_url());
    Daemon daemon(many_home);
    if (!daemon.wait_healthy()) return 1;
    std::vector<std::string> agents;
    for (int i = 0; i < 100; ++i) {
      auto id = create_agent(daemon.port(), "bench-" + std::to_string(i));
      if (id.empty()) break;
      agents.push_back(std::move(id));
    }
    age_workspaces(many_home);
    auto& rate = figure("turns per second, 100 agents, one client each", "turns/s", 2000, false);
    // The daemon's processor time per turn of those rounds, the work each turn leaves behind
    // (its post-turn pass, the exports) included: what bounds the rate where the daemon has
    // few cores.
    auto& per_turn = figure("  daemon CPU per turn, 100 agents", "CPU-ms");
    if (agents.size() == 100) {
      wait_quiet(daemon.pid());
      for (int i = 0; i < kRuns; ++i) {
        const int per_client = 10;
        enqueue_pongs(provider, 100 * per_client + 50);
        const double cpu_before = cpu_ms(daemon.pid());
        auto turns = load(daemon.port(), 100, per_client, kTurnsPerAddress,
                          [&](int c) { return message_request(daemon.port(), agents[c]); });
        wait_quiet(daemon.pid());
        if (turns.failures == 0) {
          rate.runs.push_back(turns.per_second);
          per_turn.runs.push_back((cpu_ms(daemon.pid()) - cpu_before) / (100.0 * per_client));
        }
      }
    }
    auto& busy = figure("  RSS after those turns", "MiB");
    busy.runs.push_back(memory_mib(daemon.pid(), "Rss"));
  }
  return 0;
}

// Milliseconds of one call of `work`.
// A figure of calls that failed would measure nothing: the bench stops at the first one.
template <typename Result>
void must_succeed(const Result& result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + " failed");
}

template <typename Work>
double timed_ms(Work&& work) {
  const auto start = Clock::now();
  work();
  return ms_since(start);
}

// The memory layer in this process, on a database file of its own: session save and load by
// length, and recall over 100,000 memories.
void measure_memory() {
  constexpr int kWarmUpRounds = 3;
  for (std::size_t length : {10u, 100u, 1000u, 10000u}) {
    TempHome home;
    auto substrate = open_substrate(home);
    memory::Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
    session.messages = conversation(length);
    // Untimed rounds first: the first loads of a session this size grow the heap and raise
    // the allocator's mmap threshold past the blob's and the list's sizes (each such load
    // faults in megabytes afresh), and how many of them there are depends on what the earlier
    // sections left in this process's heap; the runs below measure the loads that follow.
    for (int i = 0; i < kWarmUpRounds; ++i) {
      must_succeed(substrate->sessions().save_session(session), "session save");
      must_succeed(substrate->sessions().get_session(session.id), "session load");
    }
    const bool goal = length == 10000;
    const std::string n = std::to_string(length);
    auto& save = figure((goal ? "session save, " : "  session save, ") + n + " messages", "ms",
                        goal ? 5 : 0);
    auto& load_figure = figure((goal ? "session load, " : "  session load, ") + n + " messages",
                               "ms", goal ? 5 : 0);
    for (int i = 0; i < 5; ++i) {
      save.runs.push_back(timed_ms(
          [&] { must_succeed(substrate->sessions().save_session(session), "session save"); }));
      load_figure.runs.push_back(timed_ms(
          [&] { must_succeed(substrate->sessions().get_session(session.id), "session load"); }));
    }
  }
  RecallFixture fixture;
  struct Recall {
    const char* what;
    std::function<void()> run;
  };
  const Recall recalls[] = {
      {"recall over 100,000 memories, text, p50",
       [&] {
         must_succeed(fixture.substrate().semantic().recall_memories(
                          "topic 42", 10, memory::MemoryFilter{.agent_id = fixture.agent()}),
                      "recall");
       }},
      {"recall over 100,000 memories, text matching none, p50",
       [&] {
         must_succeed(
             fixture.substrate().semantic().recall_memories(
                 "topic 42 and the release", 10, memory::MemoryFilter{.agent_id = fixture.agent()}),
             "recall");
       }},
      {"recall over 100,000 memories, vector, p50",
       [&] {
         must_succeed(
             fixture.substrate().semantic().recall_memories(
                 "", 10, memory::MemoryFilter{.agent_id = fixture.agent()}, fixture.query()),
             "recall");
       }},
      {"recall over 100,000 memories, vector, all agents, p50",
       [&] {
         must_succeed(
             fixture.substrate().semantic().recall_memories("", 10, std::nullopt, fixture.query()),
             "recall");
       }},
  };
  for (const auto& recall : recalls) {
    auto& f = figure(recall.what, "ms", 5);
    recall.run();  // warm-up
    for (int r = 0; r < kRuns; ++r) {
      std::vector<double> times;
      for (int i = 0; i < 20; ++i) times.push_back(timed_ms(recall.run));
      f.runs.push_back(quantile(times, 0.5));
    }
  }
}

// The post-turn pass's graph-extractor step in this process over an agent's graph of 10,000
// nodes, after each turn's writes (three nodes): what every turn starts in the background. The
// first pass reads the graph once; the timed ones read the rows each turn changed. The same
// pass reading the whole graph, as it did before, is shown below it.
void measure_graph_pass() {
  namespace vm = vesk::memory;
  namespace vr = vesk::runtime;
  TempHome home;
  const std::string agent = base::to_string(base::new_uuid_v4());
  auto store = vm::open_graph_memory_store(home.db().parent_path() / "vesk_memory.db");
  must_succeed(store, "graph open");
  must_succeed(store->database().exec("BEGIN IMMEDIATE"), "begin");
  std::size_t nodes = 10000;
  add_graph_nodes(*store, agent, 0, nodes);
  must_succeed(store->database().exec("COMMIT"), "commit");
  auto first = vr::restore_persona_snapshot(agent);
  (void)vr::persona_turn_evolution(first, *store);
  auto& pass = figure("post-turn graph pass over 10,000 nodes after a turn's writes, p50", "ms");
  auto& full = figure("  the same pass reading the whole graph", "ms");
  for (int r = 0; r < kRuns; ++r) {
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      add_graph_nodes(*store, agent, nodes, 3);
      nodes += 3;
      auto task = vr::restore_persona_snapshot(agent);
      times.push_back(timed_ms([&] { (void)vr::persona_turn_evolution(task, *store); }));
    }
    pass.runs.push_back(quantile(times, 0.5));
    auto task = vr::restore_persona_snapshot(agent);
    full.runs.push_back(timed_ms([&] { (void)vr::persona_turn_evolution_full(task, *store); }));
  }
}

// Arguments: section names, and --runs to list every figure's runs after the table.
int run(int argc, char** argv) {
  bool list_runs = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs") {
      list_runs = true;
    } else {
      sections().emplace_back(argv[i]);
    }
  }
  test_support::TestDir dir;
  std::printf(
      "VelmirOS benchmarks: release build, %u hardware threads, loopback; min and median "
      "of the runs\n\n",
      std::thread::hardware_concurrency());
  const int failed = measure_daemon(dir);
  if (wanted("store")) measure_memory();
  if (wanted("graph_pass")) measure_graph_pass();
  if (wanted("sha256")) measure_sha256();
  if (wanted("journal")) measure_statement_journals(dir.path());
  print_table();
  if (list_runs) print_runs();
  return failed;
}

}  // namespace
}  // namespace velmiros::bench

int main(int argc, char** argv) {
  return velmiros::bench::run(argc, argv);
}
