// daemon.json: its reading, its atomic writing, the liveness check and the waiting loop.
#include "velmiros/kernel/boot/daemon_info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;
using namespace std::chrono_literals;

// Builds the JSON by hand so that bad values can be put in. The pid is inserted without quotes,
// which lets a caller pass -1 or a quoted string, and extra must bring its own leading comma.
std::string record(std::string_view pid, std::string_view listen_addr = "127.0.0.1:50051",
                   std::string_view extra = "") {
  return std::string("{\"pid\":") + std::string(pid) + ",\"listen_addr\":\"" +
         std::string(listen_addr) +
         "\",\"started_at\":\"then\",\"version\":\"v\",\"platform\":\"p\"" + std::string(extra) +
         "}";
}

std::uint32_t ended_process() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffers copied from the parent, so no test output is printed
  // twice. The waitpid below reaps the child; an unreaped one would still count as an existing
  // process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(DaemonInfo, ReadsTheFiveKeysAndRefusesWhatDoesNotFit) {
  // Surrounding white space and an unknown key are accepted.
  auto info = parse_daemon_info("  " + record("4242", "127.0.0.1:50051", ",\"extra\":1") + "\n");
  ASSERT_TRUE(info) << info.error().json_text();
  EXPECT_EQ(info->pid, 4242u);
  EXPECT_EQ(socket_address_port(info->listen_addr), 50051);

  // In order: a missing key, a negative pid, one past the 32-bit maximum of 4294967295, a quoted
  // pid, a repeated key, trailing text and a wrong top-level type. The first entry is used again
  // below by its index.
  const std::vector<std::string> refused = {
      "{\"pid\":1,\"listen_addr\":\"a\",\"started_at\":\"s\",\"platform\":\"p\"}",
      record("-1"),
      record("4294967296"),
      record("\"4242\""),
      record("1", "127.0.0.1:1", ",\"pid\":2"),
      record("1") + "x",
      "[]",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_daemon_info(text)) << text;
  EXPECT_NE(parse_daemon_info("[]").error().message.find("struct DaemonInfo"), std::string::npos);
  EXPECT_EQ(parse_daemon_info(refused[0]).error().message, "missing field `version`");
}

TEST(DaemonInfo, SocketAddressesNeedAnIpAndAPort) {
  EXPECT_EQ(socket_address_port("[::1]:8080"), 8080);
  // A host name, a missing or empty port, one above 65535, a sign, IPv6 without brackets and a
  // trailing space are all refused.
  for (std::string_view bad : {"localhost:50051", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000",
                               "127.0.0.1:+1", "::1:80", "127.0.0.1:1 "}) {
    EXPECT_FALSE(socket_address_port(bad)) << bad;
  }
}

TEST(DaemonInfo, WrittenAtomicallyAndTrustedOnlyWhileItsProcessLives) {
  TestHome home;
  const DaemonInfo mine = current_daemon_info("127.0.0.1:4100");
  ASSERT_TRUE(write_daemon_info(home.path(), mine));
  // Only the final file may remain, so a temporary file left by the write would fail here.
  EXPECT_EQ(home.entries(), std::vector<std::string>{"daemon.json"});
  EXPECT_EQ(read_live_daemon_info(home.path()), mine);
  EXPECT_EQ(wait_for_daemon_port(home.path()), 4100);

  DaemonInfo stale = mine;
  stale.pid = ended_process();
  ASSERT_TRUE(write_daemon_info(home.path(), stale));
  EXPECT_EQ(read_live_daemon_info(home.path()).error().kind, DaemonInfoErrorKind::NotRunning);
  // A dead process's record does not end the wait early; the loop keeps polling until the limit.
  EXPECT_EQ(wait_for_daemon_port(home.path(), {}, 300ms, 50ms).error().text(), kDaemonWaitTimedOut);
}

TEST(DaemonInfo, WaitingPicksUpALateFileAndEndsOnTimeOutOrStop) {
  TestHome home;
  std::jthread writer([&] {
    std::this_thread::sleep_for(200ms);
    // The record carries the test's own pid because the waiting loop accepts only a live process.
    home.write("daemon.json", record(std::to_string(::getpid()), "127.0.0.1:50999"));
  });
  EXPECT_EQ(wait_for_daemon_port(home.path(), {}, 5s, 20ms), 50999);
  writer.join();

  home.write("daemon.json", record(std::to_string(::getpid()), "localhost:50051"));
  EXPECT_EQ(wait_for_daemon_port(home.path(), {}, 300ms, 50ms).error().text(), kDaemonWaitTimedOut);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The stop comes after 100 ms but the next poll would be 10 seconds away. Ending within 5
  // seconds proves that a stop interrupts the pause itself.
  EXPECT_EQ(wait_for_daemon_port(home.path(), stop.get_token(), 30s, 10s).error().text(),
            "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace velmiros::kernel
