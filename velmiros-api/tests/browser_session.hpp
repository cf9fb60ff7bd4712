// A real headless Chromium driven over the WebDriver protocol by chromium-driver, for the
// tests of the web page: the few commands they need, each answered within the call's time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::api::testing {

inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

inline std::optional<std::filesystem::path> installed(const char* path) {
  return ::access(path, X_OK) == 0 ? std::optional<std::filesystem::path>(path) : std::nullopt;
}

using test_support::free_port;

// The few WebDriver commands the test needs, each answered within the call's time-out.
class Browser {
 public:
  Browser(const std::filesystem::path& driver, const std::filesystem::path& chromium,
          const std::filesystem::path& profile)
      : url_("http://127.0.0.1:" + std::to_string(free_port())) {
    base::SpawnOptions options;
    options.program = driver.string();
    options.args = {"--port=" + url_.substr(url_.rfind(':') + 1)};
    options.environment = {{"HOME", profile.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto child = base::RunningChild::spawn(options);
    if (!child) return;
    driver_ = std::move(*child);
    for (int i = 0; i < 100 && !ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + (profile / "chrome").string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    auto session =
        command("POST", "/session",
                {{"capabilities",
                  {{"alwaysMatch",
                    {{"goog:chromeOptions", {{"binary", chromium.string()}, {"args", args}}}}}}}});
    if (session.contains("sessionId"))
      session_ = "/session/" + session["sessionId"].get<std::string>();
  }
  ~Browser() {
    if (!session_.empty()) command("DELETE", session_, nullptr);
    if (driver_) driver_->end_group(std::chrono::seconds(2));
  }
  bool started() const { return !session_.empty(); }

  void go(const std::string& url) { command("POST", session_ + "/url", {{"url", url}}); }
  nlohmann::json script(const std::string& body) {
    return command("POST", session_ + "/execute/sync",
                   {{"script", body}, {"args", nlohmann::json::array()}});
  }
  // Waits until the script returns true, at most `seconds`.
  bool wait_for(const std::string& condition, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (script("return !!(" + condition + ");") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string element(const std::string& css) {
    auto found =
        command("POST", session_ + "/element", {{"using", "css selector"}, {"value", css}});
    return found.contains(kElementKey) ? found[kElementKey].get<std::string>() : std::string();
  }
  void type(const std::string& element, const std::string& text) {
    command("POST", session_ + "/element/" + element + "/value", {{"text", text}});
  }
  // The window's size in CSS pixels, for a page laid out as a desktop window shows it.
  void resize(int width, int height) {
    command("POST", session_ + "/window/rect", {{"width", width}, {"height", height}});
  }
  // The page as a PNG image (base64), for a failure's record.
  std::string screenshot() {
    auto shot = command("GET", session_ + "/screenshot", nullptr);
    return shot.is_string() ? shot.get<std::string>() : std::string();
  }
  // Every cookie the browser holds for the current page, HttpOnly ones too, as "name=value".
  std::vector<std::string> cookies() {
    std::vector<std::string> out;
    auto all = command("GET", session_ + "/cookie", nullptr);
    if (!all.is_array()) return out;
    for (const auto& c : all) {
      out.push_back(c.value("name", std::string()) + "=" + c.value("value", std::string()));
    }
    return out;
  }
  void click(const std::string& element) {
    command("POST", session_ + "/element/" + element + "/click", nlohmann::json::object());
  }

 private:
  bool ready() {
    auto reply = testing::http(url_, {.method = "GET", .target = "/status"});
    return reply.status == 200;
  }
  // The command's `value`, or null.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body) {
    testing::HttpCall call{.method = method, .target = path};
    if (!body.is_null()) {
      call.headers = {"Content-Type: application/json"};
      call.body = body.dump();
      call.has_body = true;
    }
    auto reply = testing::http(url_, call);
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value")) return nullptr;
    return parsed["value"];
  }

  std::string url_;
  std::unique_ptr<base::RunningChild> driver_;
  std::string session_;
};

}  // namespace velmiros::api::testing
