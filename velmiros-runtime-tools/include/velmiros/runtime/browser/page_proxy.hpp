// The proxy a launched browser sends every connection through: a listener on loopback that
// lets a request reach only what the URL gate admits, at the very addresses the gate checked.
// The DevTools client pauses the page's HTTP requests for the gate, but not the WebSockets its
// scripts open; here those pass the gate like any request, as do a later DNS answer's
// addresses, which the browser never gets to resolve itself.
//
//   auto proxy = PageProxy::start(allowed_hosts);
//   args.push_back("--proxy-server=http://127.0.0.1:" + std::to_string((*proxy)->port()));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/runtime/browser/browser_error.hpp"

namespace velmiros::runtime::browser {

class PageProxy {
 public:
  // Listens on a free loopback port. `allowed_hosts`: the operator's exemptions
  // (`ssrf_allowed_hosts`), empty by default. Error: why no listener could be made.
  static BrowserResult<std::unique_ptr<PageProxy>> start(std::vector<std::string> allowed_hosts);
  // Stops listening and ends every connection, waiting for their threads to finish.
  ~PageProxy();
  PageProxy(const PageProxy&) = delete;
  PageProxy& operator=(const PageProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The browser's arguments that send it through this proxy, loopback included (which the
  // browser would otherwise reach directly).
  std::vector<std::string> browser_arguments() const;

  // The answer to one request head (CONNECT or an absolute-form request): what the gate says of
  // its URL. Exposed for the tests of the parsing.
  struct Target {
    std::string url;   // the URL the gate is asked about
    std::string host;  // host as written, brackets removed from IPv6
    std::uint16_t port = 0;
    bool tunnel = false;    // CONNECT: bytes pass unchanged after the reply
    std::string forwarded;  // the head sent to the server (origin form), for a request
  };
  static BrowserResult<Target> read_request_head(std::string_view head);

 private:
  PageProxy(int listener, std::uint16_t port, std::vector<std::string> allowed_hosts);
  void accept_loop();
  void serve(int client);

  int listener_;
  std::uint16_t port_;
  std::vector<std::string> allowed_hosts_;
  std::stop_source stop_;
  // Connection threads run detached; the destructor waits until none is left.
  std::mutex open_mutex_;
  std::condition_variable none_open_;
  int open_connections_ = 0;
  std::thread acceptor_;
};

}  // namespace velmiros::runtime::browser
