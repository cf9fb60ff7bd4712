// A tiny HTTP/1.1 server on 127.0.0.1 and an ephemeral port, written on plain sockets, that
// hands each request to a test's handler. One thread per connection, released when the
// connection ends; every response closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/test_support/connection_threads.hpp"

namespace velmiros::test_support {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // request line and headers, as received
    std::string body;

    // The value of a header, searched without regard to letter case; empty when missing.
    std::string header(std::string_view name) const {
      std::string lower_head = lower(head);
      std::string needle = "\r\n" + lower(std::string(name)) + ":";
      auto at = lower_head.find(needle);
      if (at == std::string::npos) return "";
      auto start = at + needle.size();
      auto end = head.find("\r\n", start);
      std::string value = head.substr(start, end - start);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  };

  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }
    // A complete response with Content-Length; `headers` are "Name: value\r\n" lines.
    bool respond(int status, std::string_view headers, std::string_view body) {
      std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headers) +
                         "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + std::string(body);
      return send(text);
    }
    // Waits, returning early (false) when the server shuts down.
    bool pause(std::chrono::milliseconds duration) {
      auto until = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  using Handler = std::function<void(const Request&, Connection&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    workers_.join_all();
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connection threads not joined yet; finished ones are released as the server goes on.
  std::size_t connection_threads() const { return workers_.held(); }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void accept_loop() {
    while (!stopping_) {
      workers_.join_finished();
      pollfd waiting{listen_fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.launch([this, fd] { serve(fd); });
    }
  }

  // Reads one request with a short receive time-out, so a stuck client cannot hang the test.
  bool read_request(int fd, Request& request) {
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string data;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    request.head = data.substr(0, head_end + 2);
    auto space = request.head.find(' ');
    auto second = request.head.find(' ', space + 1);
    request.method = request.head.substr(0, space);
    request.target = request.head.substr(space + 1, second - space - 1);
    std::string length_text = request.header("Content-Length");
    std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  void serve(int fd) {
    Request request;
    if (read_request(fd, request)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      Connection connection(fd, stopping_);
      handler_(request, connection);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  ConnectionThreads workers_;  // last: joined before the members its threads use go
};

// The requests a fake server's handler saw, for a test that waits for the ones it expects.
class RequestLog {
 public:
  void add(const FakeHttpServer::Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // How many requests had this method and exactly this target.
  std::size_t count(std::string_view method, std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const auto& request : requests_) {
      if (request.method == method && request.target == target) ++found;
    }
    return found;
  }
  // The requests with this method whose target holds `part`, once there are `count` of them
  // or `wait` has passed.
  std::vector<FakeHttpServer::Request> wait(
      std::string_view method, std::string_view part, std::size_t count = 1,
      std::chrono::milliseconds wait = std::chrono::seconds(40)) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      std::vector<FakeHttpServer::Request> found;
      {
        std::lock_guard lock(mutex_);
        for (const auto& request : requests_) {
          if (request.method == method && request.target.find(part) != std::string::npos) {
            found.push_back(request);
          }
        }
      }
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Their bodies.
  std::vector<std::string> wait_bodies(
      std::string_view method, std::string_view part, std::size_t count = 1,
      std::chrono::milliseconds wait_for = std::chrono::seconds(40)) const {
    std::vector<std::string> bodies;
    for (auto& request : wait(method, part, count, wait_for)) {
      bodies.push_back(std::move(request.body));
    }
    return bodies;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FakeHttpServer::Request> requests_;
};

}  // namespace velmiros::test_support
