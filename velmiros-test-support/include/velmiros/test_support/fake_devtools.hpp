// A Chromium-family browser's DevTools endpoint played on 127.0.0.1: the HTTP target list
// "/json/list" naming one page, whose WebSocket answers each command frame through the test's
// responder; and a stand-in browser program (a shell script) that prints the DevTools line
// naming this endpoint on standard error, records its arguments and environment, and waits.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_websocket_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

class FakeDevTools {
 public:
  // The reply's members besides "id" ({"result": ...} or {"error": ...}); none: no reply.
  using Responder = std::function<std::optional<nlohmann::json>(const nlohmann::json& frame)>;

  explicit FakeDevTools(Responder responder = {})
      : responder_(responder ? std::move(responder) : default_responder()),
        page_([this](FakeWebSocketServer::Connection& connection) { serve(connection); }),
        list_([this](const FakeHttpServer::Request&, FakeHttpServer::Connection& connection) {
          nlohmann::json targets =
              nlohmann::json::array({{{"type", "page"}, {"webSocketDebuggerUrl", page_url()}}});
          connection.respond(200, "Content-Type: application/json\r\n", targets.dump());
        }) {}

  static Responder default_responder() {
    return [](const nlohmann::json&) -> std::optional<nlohmann::json> {
      return nlohmann::json{{"result", nlohmann::json::object()}};
    };
  }

  // The target list's port, as a browser's debugging port.
  int port() const { return list_.port(); }
  std::string page_url() const { return page_.url("/devtools/page/FAKE"); }
  // Every command frame received, in order, over all connections.
  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& frame : frames()) out.push_back(frame.value("method", ""));
    return out;
  }
  std::size_t page_connections() const { return page_.targets().size(); }

  // An executable stand-in browser in `folder`: it writes its arguments one per line to
  // `args.txt` and its environment to `env.txt` beside itself, prints some lines and the
  // DevTools line on standard error, and then sleeps until it is ended.
  std::filesystem::path write_browser_script(const std::filesystem::path& folder) const {
    const auto script = folder / "fake-chromium";
    const std::string dir = folder.string();
    write_file(script,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                   dir +
                   "/args.txt'\n"
                   "env > '" +
                   dir +
                   "/env.txt'\n"
                   "echo 'starting up' >&2\n"
                   "echo 'DevTools listening on ws://127.0.0.1:" +
                   std::to_string(port()) +
                   "/devtools/browser/fake-id' >&2\n"
                   "exec sleep 60\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

 private:
  void serve(FakeWebSocketServer::Connection& connection) {
    while (auto text = connection.read_text(std::chrono::seconds(30))) {
      auto frame = nlohmann::json::parse(*text, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
      }
      auto reply = responder_(frame);
      if (!reply) continue;
      (*reply)["id"] = frame.value("id", 0);
      if (!connection.send_text(reply->dump())) return;
    }
  }

  Responder responder_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> frames_;
  FakeWebSocketServer page_;
  FakeHttpServer list_;
};

}  // namespace velmiros::test_support
