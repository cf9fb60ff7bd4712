// Attribution of processes to agents and the snapshots of the two samplers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/routes/system/resource_samplers.hpp"

namespace velmiros::api {
namespace {

// Checks how a process table is divided among agents and what the two background samplers publish.
// proc() builds rows for attribute_agent_processes, which gets the table, registrations and agent
// list as arguments, so those results can be checked exactly. The sampler tests use real processes
// instead: they poll read() until sampled_at_ms leaves 0, which marks a snapshot without a sample.
// The JSON checks pin field order, nulls and the spelling of floats.
ProcessSample proc(std::uint32_t pid, std::optional<std::uint32_t> parent, std::uint64_t rss,
                   float cpu = 0) {
  return {.pid = pid,
          .parent_pid = parent,
          .name = "p" + std::to_string(pid),
          .cpu_percent_of_one = cpu,
          .memory_rss_bytes = rss};
}

TEST(AgentHostAttribution, RootsDescendantsAndTotals) {
  // 100 is the daemon; 200 a registered child with a child and grandchild; 300 an unregistered
  // child of the daemon; 400 a registration whose process has ended.
  std::vector<ProcessSample> table = {proc(1, std::nullopt, 10), proc(100, 1, 1000),
                                      proc(200, 100, 300, 50),   proc(201, 200, 200),
                                      proc(202, 201, 100),       proc(300, 100, 5000)};
  std::vector<HostRegistration> roots = {{200, "agent-a", "shell_exec"},
                                         {400, "agent-b", "process_start"}};
  // The listing puts agent-b first and gives each agent a display name, which is matched to a
  // registration by id and not by position.
  std::vector<AgentListing> agents = {{"agent-b", "idle"}, {"agent-a", "busy"}};
  auto s = attribute_agent_processes(table, 100, roots, agents, 4, 8000, 77);
  // Only 200 and its descendants count. 300 is the largest child of the daemon but has no
  // registration, so its 5000 bytes belong to nobody.
  ASSERT_EQ(s.processes.size(), 3u);
  EXPECT_EQ(s.processes[0].pid, 200u);
  EXPECT_TRUE(s.processes[0].is_registered_root);
  // The sample is in percent of one CPU and the row in percent of the machine: 50 over 4 CPUs is
  // 12.5.
  EXPECT_FLOAT_EQ(s.processes[0].cpu_percent, 12.5f);
  EXPECT_EQ(s.processes[1].pid, 201u);
  EXPECT_FALSE(s.processes[1].is_registered_root);
  // A descendant takes both agent and source from its registered ancestor; 202 reaches 200 by way
  // of 201.
  EXPECT_EQ(s.processes[2].attribution_source, "shell_exec");
  EXPECT_EQ(s.processes[2].agent_id, "agent-a");
  // agent-b's registered process has ended: it owns nothing sampled and gets no row.
  ASSERT_EQ(s.agents.size(), 1u);
  EXPECT_EQ(s.agents[0].agent_id, "agent-a");
  EXPECT_EQ(s.agents[0].agent_name, "busy");
  // 300 + 200 + 100 from the three processes.
  EXPECT_EQ(s.agents[0].memory_rss_bytes, 600u);
  EXPECT_EQ(s.agents[0].process_count, 3u);
  EXPECT_EQ(s.sampled_at_ms, 77);
  EXPECT_EQ(s.logical_cpus, 4u);
}

TEST(AgentHostAttribution, HotThresholdsAndTheCapOnListedProcesses) {
  // The agent owns a single process on a single CPU, so the arguments are also its totals.
  auto hot = [](std::uint64_t rss, float cpu) {
    auto s = attribute_agent_processes({proc(5, std::nullopt, rss, cpu)}, 1,
                                       {{5, "a", "shell_exec"}}, {{"a", "a"}}, 1, 0, 0);
    return s.agents.at(0).resource_hot;
  };
  // Either limit is enough, and both include their own value: 536870912 bytes (512 MiB) or 25
  // percent. The middle case stays just below both.
  EXPECT_TRUE(hot(536'870'912, 0));
  EXPECT_FALSE(hot(536'870'911, 24.9f));
  EXPECT_TRUE(hot(0, 25.0f));

  std::vector<ProcessSample> many;
  // Memory grows with the index, so the last row added, with 449 bytes, must come first in the
  // list.
  for (std::uint32_t i = 0; i < 450; ++i) many.push_back(proc(1000 + i, std::nullopt, i));
  std::vector<HostRegistration> roots;
  for (std::uint32_t i = 0; i < 450; ++i) roots.push_back({1000 + i, "a", "process_start"});
  auto s = attribute_agent_processes(many, 1, roots, {{"a", "a"}}, 1, 0, 0);
  EXPECT_EQ(s.processes.size(), 400u);
  EXPECT_EQ(s.processes.front().memory_rss_bytes, 449u);
  // The cap of 400 shortens only the list; the agent's total still counts all 450.
  EXPECT_EQ(s.agents[0].process_count, 450u);
}

// 7 and 8 name each other as parent and the registered pid 9 is not in the table, so no root ends
// the climb. It has to stop at a process already visited, or this test would hang.
TEST(AgentHostAttribution, CyclicParentChainsEndTheWalk) {
  auto s =
      attribute_agent_processes({proc(7, 8, 1), proc(8, 7, 1)}, 1, {{9, "a", "x"}}, {}, 1, 0, 0);
  EXPECT_TRUE(s.processes.empty());
}

TEST(ResourceSnapshots, InitialValuesAndJsonOrder) {
  auto daemon = spawn_daemon_resource_sampler();
  // Read at once, before the first sample can arrive; the CPU count is already filled in by then.
  auto first = daemon->read();
  EXPECT_EQ(first.sampled_at_ms, 0);
  EXPECT_EQ(first.logical_cpus, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // Sixteen characters end right after the 0, so the check covers the first field and not how the
  // number goes on.
  EXPECT_EQ(to_json_text(first).substr(0, 16), R"({"cpu_percent":0)");
  EXPECT_TRUE(to_json_text(first).ends_with(R"("sampled_at_ms":0,"supported":true})"));

  AgentHostResourcesSnapshot empty;
  EXPECT_EQ(
      to_json_text(empty),
      R"({"supported":true,"sampled_at_ms":0,"logical_cpus":1,"memory_total_bytes":0,"agents":[],"processes":[]})");
  // Unset optional fields are written as null, not left out.
  AgentHostProcessRow row{.pid = 3, .name = "sh"};
  EXPECT_EQ(
      to_ordered_json(row).dump(),
      R"({"pid":3,"parent_pid":null,"name":"sh","agent_id":null,"attribution_source":null,"is_registered_root":false,"cpu_percent":0.0,"memory_rss_bytes":0})");

  // The first real sample of the daemon's own process arrives after about 1.4 seconds.
  for (int i = 0; i < 60 && daemon->read().sampled_at_ms == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto sample = daemon->read();
  EXPECT_GT(sample.sampled_at_ms, 0);
  EXPECT_GT(sample.memory_rss_bytes, 0u);
  EXPECT_GT(sample.memory_total_bytes, sample.memory_rss_bytes);
}

// The 32-bit figures are written in their own shortest form: 0.7f as 0.7, never as the
// 0.699999988079071 of the same value widened to a double.
TEST(ResourceSnapshots, FloatFiguresInTheirShortestForm) {
  DaemonResourceSnapshot daemon{
      .cpu_percent = 0.7f, .cpu_cores_equivalent = 0.1f, .memory_percent = 0.12607148f};
  const std::string daemon_text = to_json_text(daemon);
  AgentHostResourceRow agent{.agent_id = "a", .agent_name = "n", .cpu_percent = 12.3f};
  AgentHostProcessRow process{.pid = 3, .name = "sh", .cpu_percent = 0.3f};
  const std::string agent_text = to_ordered_json(agent).dump();
  const std::string process_text = to_ordered_json(process).dump();
  struct Case {
    // A reference, so the texts have to outlive the loop; that is why they are named locals above.
    const std::string& text;
    // The trailing comma in each expected piece matters: without it 0.7 would also match the start
    // of a longer number.
    std::string_view want;
  };
  for (const Case& c :
       {Case{daemon_text, R"("cpu_percent":0.7,)"},
        Case{daemon_text, R"("cpu_cores_equivalent":0.1,)"},
        Case{daemon_text, R"("memory_percent":0.12607148,)"},
        Case{agent_text, R"("cpu_percent":12.3,)"}, Case{process_text, R"("cpu_percent":0.3,)"}}) {
    EXPECT_NE(c.text.find(c.want), std::string::npos) << c.text << " lacks " << c.want;
  }
}

TEST(ResourceSnapshots, AgentHostSamplerSeesARegisteredChild) {
  pid_t child = ::fork();
  // The child does nothing but exec. If that fails, _exit ends it without running the exit
  // handlers it inherited from the test program.
  if (child == 0) {
    ::execlp("sleep", "sleep", "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  struct Registry : HostProcessSource {
    std::uint32_t pid;
    std::vector<HostRegistration> registrations() const override {
      return {{pid, "agent-1", "shell_exec"}};
    }
  };
  struct Agents : AgentDirectory {
    std::vector<AgentListing> list_agents() const override { return {{"agent-1", "one"}}; }
  };
  auto registry = std::make_shared<Registry>();
  // Has to be set before the sampler starts, because the field has no initial value and
  // registrations() hands it out.
  registry->pid = static_cast<std::uint32_t>(child);
  auto kernel = std::make_shared<ApiKernel>();
  kernel->host_processes = registry;
  kernel->agents = std::make_shared<Agents>();
  auto handle = spawn_agent_host_resource_sampler(kernel);
  for (int i = 0; i < 80 && handle->read().sampled_at_ms == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The snapshot is taken while the child is alive. Killing and reaping come before the
  // assertions, so a failed one leaves no process behind.
  auto s = handle->read();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(s.agents.size(), 1u);
  EXPECT_EQ(s.agents[0].process_count, 1u);
  ASSERT_EQ(s.processes.size(), 1u);
  EXPECT_EQ(s.processes[0].pid, static_cast<std::uint32_t>(child));
  // The test forked the child itself, so it is the expected parent.
  EXPECT_EQ(s.processes[0].parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(s.processes[0].is_registered_root);
}

}  // namespace
}  // namespace velmiros::api
