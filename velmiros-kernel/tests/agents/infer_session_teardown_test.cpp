// The server-side sessions of the native inference server go when the stored sessions that
// point at them go: a session reset deletes the current one, an agent kill the rest, each on
// its own server; the configured key goes only to the configured server.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::kernel {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mutex;
  std::vector<std::string> requests;  // "<server> <method> <target> <authorization>"

  test_support::FakeHttpServer::Handler recorder(std::string server, int status) {
    return [this, server, status](const test_support::FakeHttpServer::Request& request,
                                  test_support::FakeHttpServer::Connection& connection) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(server + " " + request.method + " " + request.target + " " +
                           request.header("Authorization"));
      }
      connection.respond(status, "", "");
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (requests.size() >= count) return requests;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    return requests;
  }
};

memory::PersistedInferControlPlane plane(const std::string& base_url) {
  memory::PersistedInferControlPlane out;
  out.infer_session_id = base::new_uuid_v4();
  out.bundle_version = 1;
  out.bundle_content_hash = "h";
  out.static_fingerprint = "f";
  out.infer_base_url = base_url;
  return out;
}

TEST(InferSessionTeardown, ResetAndKillDeleteTheServerSessionsOfTheDiscardedSessions) {
  testing::TestHome home;
  base::process_env().set("VELMIR_NATIVE_INFER_API_KEY", " infer-key ");
  test_support::FakeProviderServer provider;
  Seen seen;
  // One server answers 404, the other 500: neither stops the teardown.
  test_support::FakeHttpServer first(seen.recorder("first", 404));
  test_support::FakeHttpServer second(seen.recorder("second", 500));
  // The first server is the configured one; the second is only named by a stored session.
  base::process_env().set("VELMIR_NATIVE_INFER_URL", first.url(""));
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, provider));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  auto entry = kernel->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(entry);

  const auto current = plane(first.url("//"));  // trailing slashes go
  const auto older = plane(second.url(""));
  const auto third = plane(first.url(""));
  const auto& sessions = kernel->memory()->sessions();
  memory::Session session;
  session.id = entry->session_id;
  session.agent_id = entry->id;
  session.infer_control_plane = current;
  ASSERT_TRUE(sessions.save_session(session));
  for (const auto& other : {older, third}) {
    memory::Session stored;
    stored.id = base::new_uuid_v4();
    stored.agent_id = entry->id;
    stored.infer_control_plane = other;
    ASSERT_TRUE(sessions.save_session(stored));
  }
  memory::Session without;  // a session that never used native inference
  without.id = base::new_uuid_v4();
  without.agent_id = entry->id;
  ASSERT_TRUE(sessions.save_session(without));

  ASSERT_TRUE(kernel->reset_agent_session(entry->id));
  auto requests = seen.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "first DELETE /velmir/v1/infer/session/" +
                             base::to_string(current.infer_session_id) + " Bearer infer-key");

  ASSERT_TRUE(kernel->agents().kill_agent(entry->id));
  requests = seen.wait_for(3);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> rest(requests.begin() + 1, requests.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"first DELETE /velmir/v1/infer/session/" +
                                                base::to_string(third.infer_session_id) +
                                                " Bearer infer-key",
                                            "second DELETE /velmir/v1/infer/session/" +
                                                base::to_string(older.infer_session_id) + " "}));
  kernel->shutdown();
  base::process_env().remove("VELMIR_NATIVE_INFER_URL");
  base::process_env().remove("VELMIR_NATIVE_INFER_API_KEY");
}

}  // namespace
}  // namespace velmiros::kernel
