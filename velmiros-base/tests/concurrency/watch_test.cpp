// The watch: a reader sees the latest value after a change, and a stop or close ends its wait.
#include "velmiros/base/concurrency/watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReaderSeesTheLatestValueAfterAChange) {
  Watch<std::string> status("starting");
  auto seen = status.get();
  EXPECT_EQ(seen.value, "starting");
  EXPECT_EQ(status.wait_changed(seen.version, 10ms).error(), WaitError::timed_out);

  std::jthread writer([&] {
    std::this_thread::sleep_for(20ms);
    status.set("loading");
    status.set("running");
  });
  writer.join();
  auto changed = status.wait_changed(seen.version, 1s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value, "running");  // intermediate values may be skipped
  EXPECT_EQ(status.wait_changed(changed->version, 10ms).error(), WaitError::timed_out);

  status.modify([](std::string&) { return false; });
  EXPECT_EQ(status.get().version, changed->version);
  status.modify([](std::string& v) {
    v += "!";
    return true;
  });
  EXPECT_EQ(status.wait_changed(changed->version, 1s)->value, "running!");
}

TEST(Watch, StopAndCloseEndTheWait) {
  Watch<int> watch(0);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(watch.wait_changed(0, kWaitForever, stop.get_token()).error(), WaitError::stopped);
  watch.set(1);
  watch.close();
  EXPECT_EQ(watch.wait_changed(0, 1s)->value, 1);  // a newer value still comes first
  EXPECT_EQ(watch.wait_changed(1, 1s).error(), WaitError::closed);
}

}  // namespace
}  // namespace velmiros::base
