// Helpers of the webhook adapters' tests: waiting for an adapter's listener to bind and sending
// one request to it on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/base/http/http_client.hpp"

namespace velmiros::channels::testing {

// The port the adapter's listener bound, waiting up to ten seconds for it (0 when it never did).
template <class Adapter>
std::uint16_t wait_bound(const Adapter& adapter) {
  for (int i = 0; i < 1000; ++i) {
    if (auto port = adapter.bound_port()) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

struct Answer {
  long status = 0;
  std::string body;
};

// The error text of a result, "ok" for a success.
template <class Result>
std::string error_of(const Result& result) {
  return result ? std::string("ok") : result.error().text();
}

inline Answer call(std::uint16_t port, std::string method, std::string target, std::string body,
                   std::vector<base::HttpHeader> headers = {}) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(port) + target;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(20);
  auto response = base::http_request(std::move(request));
  if (!response) return Answer{-1, response.error().message};
  return Answer{response->status, response->body};
}

}  // namespace velmiros::channels::testing
