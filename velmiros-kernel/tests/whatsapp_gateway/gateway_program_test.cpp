// The WhatsApp Web gateway program run for real under Node.js with its npm packages (installed
// by scripts/setup into tests/data/whatsapp-gateway): only the library's network part is played
// there (fake-baileys.cjs: the socket and the protocol version lookup), with a control server
// through which the test emits the socket's events and reads what was sent. The daemon's API
// is a loopback fake that answers the forwarded messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/kernel/whatsapp_gateway/gateway_setup.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

struct Answer {
  long status = 0;
  json body;
};

Answer request(std::uint16_t port, std::string method, std::string target, std::string body = {}) {
  base::HttpRequest call;
  call.method = std::move(method);
  call.url = "http://127.0.0.1:" + std::to_string(port) + target;
  call.body = std::move(body);
  call.timeout = 20s;
  auto answer = base::http_request(std::move(call));
  if (!answer) return Answer{-1, json(answer.error().message)};
  return Answer{answer->status, json::parse(answer->body, nullptr, false)};
}

// Waits until `check` holds, up to `limit`.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(WhatsAppGatewayProgram, LogsInByQrForwardsMessagesToTheAgentAndSendsItsAnswers) {
  const auto packages = test_support::test_data_dir() / "whatsapp-gateway";
  if (!on_path("node")) GTEST_SKIP() << "Node.js is not installed (scripts/setup installs it)";
  if (!std::filesystem::exists(packages / "node_modules" / "@whiskeysockets" / "baileys")) {
    GTEST_SKIP() << "the gateway's npm packages are not installed (scripts/setup installs them)";
  }
  std::mutex mutex;
  std::vector<json> forwarded;
  // The daemon's API: the agent list that names the agent's id, and its message route.
  constexpr const char* kAgentId = "6f1c2a3b-0000-4000-8000-00000000beef";
  FakeHttpServer daemon([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.method == "GET" && r.target == "/api/agents") {
      c.respond(200, "", json::array({{{"id", kAgentId}, {"name", "scribe"}}}).dump());
      return;
    }
    {
      std::lock_guard lock(mutex);
      forwarded.push_back(json::parse(r.body, nullptr, false));
    }
    c.respond(r.target == std::string("/api/agents/") + kAgentId + "/message" ? 200 : 404, "",
              R"({"response":"","message":"agent says hi"})");
  });

  // The daemon's own installation, with npm played by a link to the installed packages.
  test_support::TestDir home;
  const auto npm = home.path() / "npm";
  std::ofstream(npm) << "#!/bin/sh\nln -s '" << (packages / "node_modules").string()
                     << "' node_modules\n";
  ::chmod(npm.c_str(), 0755);
  GatewayCommands commands;
  commands.npm = npm.string();
  auto dir = install_whatsapp_gateway(home.path(), commands);
  ASSERT_TRUE(dir) << dir.error().text();

  const auto port = test_support::free_port();
  const auto control = test_support::free_port();
  const std::string log = (home.path() / "gateway.log").string();
  const pid_t gateway = test_support::spawn(
      {"node", "--import", (packages / "stub-network.mjs").string(), (*dir / "index.js").string()},
      {"WHATSAPP_GATEWAY_PORT=" + std::to_string(port), "MARLQUIN_URL=" + daemon.url("/"),
       "MARLQUIN_DEFAULT_AGENT=scribe", "FAKE_WA_CONTROL_PORT=" + std::to_string(control)},
      log);
  ASSERT_GT(gateway, 0);
  ASSERT_TRUE(eventually([&] { return request(port, "GET", "/health").status == 200; }))
      << test_support::file_text(log);
  EXPECT_EQ(request(port, "GET", "/health").body,
            (json{{"status", "ok"}, {"connected", false}, {"session_id", nullptr}}));

  // The QR code of a fresh login, drawn by the real QR library.
  auto login = request(port, "POST", "/login/start");
  ASSERT_EQ(login.status, 200) << login.body.dump() << test_support::file_text(log);
  EXPECT_TRUE(login.body["qr_data_url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(login.body["message"], "Scan this QR code with WhatsApp \u2192 Linked Devices");
  EXPECT_EQ(login.body["connected"], false);
  auto emit = [&](const json& event) {
    return request(control, "POST", "/emit", event.dump()).status == 200;
  };
  const json opened = {{"event", "connection.update"}, {"data", {{"connection", "open"}}}};
  ASSERT_TRUE(emit(opened));
  EXPECT_EQ(request(port, "GET", "/login/status").body,
            (json{{"connected", true}, {"message", "Connected to WhatsApp"}, {"expired", false}}));
  EXPECT_TRUE(std::filesystem::is_directory(*dir / "auth_store"));

  // A direct message and a group message reach the agent; each answer goes back to its chat.
  const json batch = json::parse(R"({"type": "notify", "messages": [
      {"key": {"remoteJid": "4911@s.whatsapp.net", "fromMe": false}, "pushName": "Ann",
       "message": {"conversation": "hello"}},
      {"key": {"remoteJid": "4900@s.whatsapp.net", "fromMe": true},
       "message": {"conversation": "mine"}},
      {"key": {"remoteJid": "123@g.us", "participant": "4933@s.whatsapp.net", "fromMe": false},
       "message": {"imageMessage": {"caption": "look"}}}]})");
  ASSERT_TRUE(emit(json{{"event", "messages.upsert"}, {"data", batch}}));
  auto sent = [&] { return request(control, "GET", "/sent").body; };
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; })) << test_support::file_text(log);
  EXPECT_EQ(sent(),
            (json{{{"jid", "4911@s.whatsapp.net"}, {"content", {{"text", "agent says hi"}}}},
                  {{"jid", "123@g.us"}, {"content", {{"text", "agent says hi"}}}}}));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0],
              (json{{"message", "hello"},
                    {"metadata",
                     {{"channel", "whatsapp"}, {"sender", "+4911"}, {"sender_name", "Ann"}}}}));
    EXPECT_EQ(forwarded[1]["message"], "look");
    EXPECT_EQ(forwarded[1]["metadata"]["group_jid"], "123@g.us");
    EXPECT_EQ(forwarded[1]["metadata"]["sender"], "+4933");
  }

  // The daemon's own sends.
  EXPECT_EQ(request(port, "POST", "/message/send", R"({"to":"+4922","text":"hey"})").body,
            (json{{"success", true}, {"message", "Sent"}}));
  EXPECT_EQ(sent().back(), (json{{"jid", "4922@s.whatsapp.net"}, {"content", {{"text", "hey"}}}}));
  auto missing = request(port, "POST", "/message/send", R"({"to":"+4922"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "Missing \"to\" or \"text\" field");
  EXPECT_EQ(request(port, "POST", "/message/send", "{").body["error"], "Invalid JSON");
  EXPECT_EQ(request(port, "OPTIONS", "/health").status, 404);

  ::kill(gateway, SIGTERM);
  EXPECT_EQ(test_support::wait_exit(gateway, 10s), 0) << test_support::file_text(log);
  const std::string output = test_support::file_text(log);
  EXPECT_NE(output.find("[gateway] QR code ready \u2014 waiting for scan"), std::string::npos);
  EXPECT_NE(output.find("[gateway] Incoming from Ann (+4911): hello"), std::string::npos);
  EXPECT_NE(output.find("[gateway] Replied to +4933 in group 123@g.us"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::kernel
