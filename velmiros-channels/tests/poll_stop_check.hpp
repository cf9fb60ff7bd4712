// The check shared by the polling adapters' tests: a stop that lands while the fake holds a
// listing ends the loop with its two stop lines and without the failed-poll warning.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels::testing {

// `stream` is what the adapter's start gave; `name` begins its stop lines ("Reddit").
template <class Adapter, class Stream>
void expect_quiet_stop_during_listing(Adapter& adapter, Stream& stream,
                                      const std::atomic<int>& listings,
                                      const base::LogCapture& logs, std::string_view poll_error,
                                      std::string_view name) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (listings == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(listings.load(), 0);
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE(stream->recv(10s));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(poll_error), std::string::npos) << record.message;
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, std::string(name) + " adapter shutting down"));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, std::string(name) + " polling loop stopped"));
}

}  // namespace velmiros::channels::testing
