// The daemon and agent-host resource samplers, reading processor time and memory from /proc.
#include "velmiros/api/routes/system/resource_samplers.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "velmiros/api/app_state.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api {

namespace {

// An empty optional becomes JSON null rather than a missing key, so the process rows keep the same
// set of fields whatever is known about a process.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A 32-bit figure in its own shortest text (0.7, not the 0.699999988079071 of the widened
// double); a figure that is not finite is written as null.
double figure(float f) {
  return document::detail::float_as_shortest_double(f);
}

// sysconf answers -1 when it cannot tell. Falling back to 1 keeps the result usable as a divisor,
// which is how the samplers use it.
std::uint32_t os_processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text. The default dump throws on invalid UTF-8, which cannot arise here as long as the
// values are numbers and a flag.
std::string to_json_text(const DaemonResourceSnapshot& s) {
  nlohmann::ordered_json j;
  j["cpu_percent"] = figure(s.cpu_percent);
  j["cpu_cores_equivalent"] = figure(s.cpu_cores_equivalent);
  j["logical_cpus"] = s.logical_cpus;
  j["memory_rss_bytes"] = s.memory_rss_bytes;
  j["memory_total_bytes"] = s.memory_total_bytes;
  j["memory_percent"] = figure(s.memory_percent);
  j["sampled_at_ms"] = s.sampled_at_ms;
  j["supported"] = s.supported;
  return j.dump();
}

nlohmann::ordered_json to_ordered_json(const AgentHostResourceRow& r) {
  nlohmann::ordered_json j;
  j["agent_id"] = r.agent_id;
  j["agent_name"] = r.agent_name;
  j["cpu_percent"] = figure(r.cpu_percent);
  j["memory_rss_bytes"] = r.memory_rss_bytes;
  j["process_count"] = r.process_count;
  j["resource_hot"] = r.resource_hot;
  return j;
}

nlohmann::ordered_json to_ordered_json(const AgentHostProcessRow& r) {
  nlohmann::ordered_json j;
  j["pid"] = r.pid;
  j["parent_pid"] = optional_json(r.parent_pid);
  j["name"] = r.name;
  j["agent_id"] = optional_json(r.agent_id);
  j["attribution_source"] = optional_json(r.attribution_source);
  j["is_registered_root"] = r.is_registered_root;
  j["cpu_percent"] = figure(r.cpu_percent);
  j["memory_rss_bytes"] = r.memory_rss_bytes;
  return j;
}

std::string to_json_text(const AgentHostResourcesSnapshot& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["sampled_at_ms"] = s.sampled_at_ms;
  j["logical_cpus"] = s.logical_cpus;
  j["memory_total_bytes"] = s.memory_total_bytes;
  // The array is created before the loop so that an empty list is written as [] and not as null;
  // the same holds for the processes below.
  j["agents"] = nlohmann::ordered_json::array();
  for (const auto& row : s.agents) j["agents"].push_back(to_ordered_json(row));
  j["processes"] = nlohmann::ordered_json::array();
  for (const auto& row : s.processes) j["processes"].push_back(to_ordered_json(row));
  // Executable names may hold bytes that are not UTF-8; they are replaced, never refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What one refresh leaves for the next. CPU use is a difference between two readings, so a single
// reading cannot give it and the tick counts must outlive the call.
struct ProcessTableReader::State {
  std::vector<ProcessSample> processes;
  // Processor time in clock ticks (user plus system) by pid, as read at the last refresh.
  std::unordered_map<std::uint32_t, std::uint64_t> last_ticks;
  // The default value, the clock's epoch, marks a reader that has not refreshed yet.
  std::chrono::steady_clock::time_point last_refresh{};
  std::uint32_t logical_cpus = 1;
  std::uint64_t memory_total = 0;
};

ProcessTableReader::ProcessTableReader() : state_(std::make_unique<State>()) {}
// Defined here and not in the class, because unique_ptr needs the complete State type to delete
// it.
ProcessTableReader::~ProcessTableReader() = default;

namespace {

// The raw units of the stat file: ticks are clock ticks since the process began and rss_pages
// counts memory pages. refresh() converts both.
struct StatLine {
  std::string name;
  std::uint32_t ppid = 0;
  std::uint64_t ticks = 0;
  std::uint64_t rss_pages = 0;
};

// Gives nothing when the file cannot be read or does not have the expected shape, which is also
// what happens when a process ends between the listing of /proc and this read.
std::optional<StatLine> read_stat(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
  // ')'. For "42 (a) b) S 1" the name is "a) b"; splitting the whole line on spaces would shift
  // every later field.
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine out;
  out.name = line.substr(open + 1, close - open - 1);
  // Skips the ')' and the space after it, so that f[0] is the state.
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  std::string word;
  while (fields >> word) f.push_back(word);
  // Fields after the name start at field 3 (state); utime is 14, stime 15, rss 24.
  if (f.size() < 22) return std::nullopt;
  try {
    // Field n of the file is f[n - 3]: the parent pid, field 4, is f[1], and the resident size,
    // field 24, is f[21].
    out.ppid = static_cast<std::uint32_t>(std::stoul(f[1]));
    out.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    out.rss_pages = std::stoull(f[21]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// Reads /proc/meminfo as groups of key, number and unit. The figure is in KiB, so 2048 becomes
// 2097152 bytes. Zero means the total is unknown, and the daemon sampler checks for it before
// dividing.
std::uint64_t read_mem_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return kib * 1024;
  }
  return 0;
}

}  // namespace

// Replaces the stored table with a new reading, of this process alone or of every numeric entry in
// /proc. CPU figures cover the time since the previous call, so a caller makes one call as a
// baseline and takes its figures from the later ones.
void ProcessTableReader::refresh(bool own_only) {
  auto now = std::chrono::steady_clock::now();
  // Zero seconds on the first call switches off the CPU calculation below. The steady clock keeps
  // a change of the system time from distorting the interval.
  double seconds = state_->last_refresh == std::chrono::steady_clock::time_point{}
                       ? 0
                       : std::chrono::duration<double>(now - state_->last_refresh).count();
  double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint32_t> pids;
  if (own_only) {
    pids.push_back(static_cast<std::uint32_t>(::getpid()));
  } else {
    // With an error code, a /proc that cannot be opened gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // /proc also holds entries such as "meminfo" and "self"; the process folders are the ones
      // named with digits alone.
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      try {
        pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<ProcessSample> processes;
  std::unordered_map<std::uint32_t, std::uint64_t> ticks;
  for (auto pid : pids) {
    auto stat = read_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) continue;  // ended meanwhile
    ProcessSample sample;
    sample.pid = pid;
    // The kernel reports parent 0 for a process without a visible parent. It is left unset so that
    // no row points at a pid 0.
    if (stat->ppid != 0) sample.parent_pid = stat->ppid;
    sample.name = stat->name;
    sample.memory_rss_bytes = stat->rss_pages * page;
    auto last = state_->last_ticks.find(pid);
    // A pid without an earlier reading has nothing to compare with. A tick count below the last
    // one means the pid now belongs to another process, and the unsigned subtraction would wrap,
    // so the figure stays at its default in both cases.
    if (last != state_->last_ticks.end() && seconds > 0 && stat->ticks >= last->second) {
      // With 100 ticks per second, 50 new ticks over 2 seconds are 0.5 s of processor time, or 25
      // percent of one processor. A process with several busy threads can go above 100.
      double used = static_cast<double>(stat->ticks - last->second) / ticks_per_second;
      sample.cpu_percent_of_one = static_cast<float>(used / seconds * 100.0);
    }
    ticks[pid] = stat->ticks;
    processes.push_back(std::move(sample));
  }
  // The new tables are stored after the loop, which still needs the old ticks. Replacing the map
  // whole also drops the pids that have ended.
  state_->processes = std::move(processes);
  state_->last_ticks = std::move(ticks);
  state_->last_refresh = now;
  state_->logical_cpus = os_processor_count();
  state_->memory_total = read_mem_total();
}

// Refers to the reader's own table, so the elements last until the next refresh() replaces them.
const std::vector<ProcessSample>& ProcessTableReader::processes() const {
  return state_->processes;
}
std::uint32_t ProcessTableReader::logical_cpus() const {
  return state_->logical_cpus;
}
std::uint64_t ProcessTableReader::memory_total_bytes() const {
  return state_->memory_total;
}

namespace {

// Larger memory first, then larger CPU. strong_order ranks every float value, NaN included, which
// keeps the comparison consistent as sorting requires.
bool sort_before(std::uint64_t mem_a, float cpu_a, std::uint64_t mem_b, float cpu_b) {
  if (mem_a != mem_b) return mem_a > mem_b;
  return std::strong_order(cpu_a, cpu_b) == std::strong_ordering::greater;
}

}  // namespace

// Assigns each sampled process to the agent whose registered process is its nearest ancestor or
// itself, then totals the figures per agent. It works from its arguments alone, so the same input
// gives the same result. Processes without such an ancestor are left out of both lists.
AgentHostResourcesSnapshot attribute_agent_processes(
    const std::vector<ProcessSample>& processes, std::uint32_t own_pid,
    const std::vector<HostRegistration>& registrations, const std::vector<AgentListing>& agents,
    std::uint32_t logical_cpus, std::uint64_t memory_total_bytes, std::int64_t now_ms) {
  if (logical_cpus == 0) logical_cpus = 1;
  // Both maps hold pointers into the arguments, which stay unchanged for the length of the call.
  std::unordered_map<std::uint32_t, const ProcessSample*> table;
  for (const auto& p : processes) table[p.pid] = &p;
  std::unordered_map<std::uint32_t, const HostRegistration*> roots;
  for (const auto& r : registrations) {
    // A registration whose process is not in this sample is ignored. If two name the same pid, the
    // later one counts.
    if (table.contains(r.pid)) roots[r.pid] = &r;
  }
  struct Totals {
    std::uint64_t memory = 0;
    float cpu = 0;
    std::uint32_t count = 0;
  };
  std::unordered_map<std::string, Totals> totals;
  // Agents in the order their first process was met: the rows are sorted afterwards, and ties
  // keep this order.
  std::vector<std::string> owners;
  AgentHostResourcesSnapshot out;
  for (const auto& p : processes) {
    const HostRegistration* root = nullptr;
    std::uint32_t id = p.pid;
    // The table is not read in one instant, so reused pids could make the parent links form a
    // circle; the limit ends such a walk.
    for (int examined = 0; examined < 512; ++examined) {
      // The walk stops at the daemon before looking for a registration. With daemon 100 and
      // registered root 200 beneath it, process 201 under 200 reaches its root, while process 150
      // directly under 100 ends here and is skipped.
      if (id == own_pid) break;
      if (auto it = roots.find(id); it != roots.end()) {
        root = it->second;
        break;
      }
      auto entry = table.find(id);
      if (entry == table.end() || !entry->second->parent_pid || *entry->second->parent_pid == 0)
        break;
      id = *entry->second->parent_pid;
    }
    if (!root) continue;
    // Turns a share of one processor into a share of the machine: 150 percent on 4 processors is
    // 37.5.
    float cpu = std::clamp(p.cpu_percent_of_one / static_cast<float>(logical_cpus), 0.0f, 100.0f);
    auto [slot, first_process] = totals.try_emplace(root->agent_id);
    if (first_process) owners.push_back(root->agent_id);
    auto& t = slot->second;
    t.memory += p.memory_rss_bytes;
    t.cpu += cpu;
    t.count += 1;
    out.processes.push_back(AgentHostProcessRow{.pid = p.pid,
                                                .parent_pid = p.parent_pid,
                                                .name = p.name,
                                                .agent_id = root->agent_id,
                                                .attribution_source = root->label,
                                                .is_registered_root = roots.contains(p.pid),
                                                .cpu_percent = cpu,
                                                .memory_rss_bytes = p.memory_rss_bytes});
  }
  // A row per agent that owns a sampled process; an idle agent has none.
  std::unordered_map<std::string_view, std::string_view> names;
  // The views point into the agents argument. For a repeated id the first name is kept, and an
  // owner that is not listed gets an empty name below.
  for (const auto& agent : agents) names.try_emplace(agent.id, agent.name);
  for (const auto& owner : owners) {
    const Totals& t = totals[owner];
    auto name = names.find(owner);
    // An agent is hot from 536870912 bytes (512 MiB) upwards, or from 25 percent of the whole
    // machine's processor time; either is enough.
    out.agents.push_back(AgentHostResourceRow{
        .agent_id = owner,
        .agent_name = name == names.end() ? std::string() : std::string(name->second),
        .cpu_percent = t.cpu,
        .memory_rss_bytes = t.memory,
        .process_count = t.count,
        .resource_hot = t.memory > 536'870'911 || t.cpu >= 25.0f});
  }
  std::stable_sort(out.agents.begin(), out.agents.end(), [](const auto& a, const auto& b) {
    return sort_before(a.memory_rss_bytes, a.cpu_percent, b.memory_rss_bytes, b.cpu_percent);
  });
  std::stable_sort(out.processes.begin(), out.processes.end(), [](const auto& a, const auto& b) {
    return sort_before(a.memory_rss_bytes, a.cpu_percent, b.memory_rss_bytes, b.cpu_percent);
  });
  // Cut after the sort, so the rows dropped are the ones using least memory. The agent totals were
  // summed before, so process_count may exceed the rows shown for an agent.
  if (out.processes.size() > 400) out.processes.resize(400);
  out.sampled_at_ms = now_ms;
  out.logical_cpus = logical_cpus;
  out.memory_total_bytes = memory_total_bytes;
  return out;
}

namespace {

// A sampler the system will not give a thread stops the router's assembly: the error names the
// sampler and carries the system's own reason.
template <class Body>
void start_sampler_thread(std::string_view what, Body body) {
  try {
    // Nobody joins a detached thread, so the body has to own what it uses and find its own moment
    // to end. Both samplers capture weak pointers by value for this.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string(what) + ": " + error.code().message());
  }
}

}  // namespace

DaemonResourcesHandle spawn_daemon_resource_sampler() {
  DaemonResourceSnapshot initial;
  // Readers may look at the handle before the first sample is stored, so the processor count is
  // filled in at once.
  initial.logical_cpus = os_processor_count();
  auto handle = std::make_shared<SharedSnapshot<DaemonResourceSnapshot>>(initial);
  // The thread holds a weak pointer, since a shared one would keep the snapshot alive forever.
  // Once the last handle is released, the loop ends at its next wake-up.
  std::weak_ptr<SharedSnapshot<DaemonResourceSnapshot>> weak = handle;
  start_sampler_thread("spawn velmiros daemon resource collector", [weak] {
    // Linux keeps 15 bytes of a thread name: velmiros-daemon-resources.
    pthread_setname_np(pthread_self(), "velmiros-daemon");
    ProcessTableReader reader;
    // The baseline reading. The first stored figure covers the 200 ms and 1200 ms waits that
    // follow, about 1.4 s.
    reader.refresh(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      auto snapshot = weak.lock();
      if (!snapshot) return;
      reader.refresh(true);
      DaemonResourceSnapshot s;
      s.logical_cpus = reader.logical_cpus();
      // refresh(true) yields at most one row, this process, and none if its stat file could not be
      // read; the figures are then zero.
      float usage = reader.processes().empty() ? 0 : reader.processes().front().cpu_percent_of_one;
      s.memory_rss_bytes =
          reader.processes().empty() ? 0 : reader.processes().front().memory_rss_bytes;
      s.memory_total_bytes = reader.memory_total_bytes();
      // The same usage in two scales: 150 percent of one processor on a 4-processor machine is
      // 37.5 percent of the machine and 1.5 cores.
      s.cpu_percent = std::clamp(usage / static_cast<float>(s.logical_cpus), 0.0f, 100.0f);
      s.cpu_cores_equivalent = std::clamp(usage / 100.0f, 0.0f, static_cast<float>(s.logical_cpus));
      s.memory_percent = s.memory_total_bytes == 0
                             ? 0
                             : static_cast<float>(std::min(
                                   100.0, static_cast<double>(s.memory_rss_bytes) /
                                              static_cast<double>(s.memory_total_bytes) * 100.0));
      s.sampled_at_ms = base::now_unix_millis();
      snapshot->store(s);
    }
  });
  return handle;
}

// Stores a new agent snapshot about every 2.2 seconds until the handle or the kernel is gone.
// Until the first one, readers see the empty snapshot made here.
AgentHostResourcesHandle spawn_agent_host_resource_sampler(std::weak_ptr<ApiKernel> kernel) {
  auto handle =
      std::make_shared<SharedSnapshot<AgentHostResourcesSnapshot>>(AgentHostResourcesSnapshot{});
  std::weak_ptr<SharedSnapshot<AgentHostResourcesSnapshot>> weak = handle;
  start_sampler_thread("spawn velmiros agent host resources collector", [weak, kernel] {
    // Linux keeps 15 bytes of a thread name: velmiros-agent-host-resources.
    pthread_setname_np(pthread_self(), "velmiros-agents");
    ProcessTableReader reader;
    // The first snapshot measures from the reading 200 ms after the start, as before, but
    // nothing reads the process table while the daemon is still starting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.refresh(false);
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
      // Both are locked anew on each pass, after the sleep, so the waiting thread does not delay
      // the release of either.
      auto snapshot = weak.lock();
      auto services = kernel.lock();
      if (!snapshot || !services) return;
      reader.refresh(false);
      // Registrations are fetched after the process table was read. One added in between names a
      // pid missing from the table, and attribution leaves it out until the next pass.
      std::vector<HostRegistration> registrations;
      if (services->host_processes) registrations = services->host_processes->registrations();
      std::vector<AgentListing> agents;
      if (services->agents) agents = services->agents->list_agents();
      snapshot->store(attribute_agent_processes(
          reader.processes(), static_cast<std::uint32_t>(::getpid()), registrations, agents,
          reader.logical_cpus(), reader.memory_total_bytes(), base::now_unix_millis()));
    }
  });
  return handle;
}

}  // namespace velmiros::api
