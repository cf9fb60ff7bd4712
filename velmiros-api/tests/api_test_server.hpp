// A real API server on 127.0.0.1 port 0 with a configurable kernel view, and a small curl
// client for the tests. The fixtures' calls carry the server's operator token, as the dashboard
// and the desktop window do, unless a call names its own credentials or asks for none
// (`anonymous`): a test of what a caller without credentials gets says so.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/api/server/server.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api::testing {

struct HttpReply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.contains(name); }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  bool has_body = false;
  long timeout_ms = 20000;
  std::string source_ip;   // a loopback address of its own: the rate limiter counts it apart
  std::string hang_up_at;  // non-empty: the client hangs up once the body holds this text
  bool anonymous = false;  // the fixtures add no operator token
};

// Whether the headers carry credentials of their own (a key, a token or a session cookie).
inline bool names_credentials(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    std::string name = h.substr(0, h.find(':'));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization" || name == "x-api-key" || name == "cookie") return true;
  }
  return false;
}

// `call` as the operator makes it: with the operator token, unless it names its own
// credentials or is anonymous.
inline HttpCall as_operator(HttpCall call, const std::string& operator_token) {
  if (!call.anonymous && !operator_token.empty() && !names_credentials(call.headers)) {
    call.headers.push_back("Authorization: Bearer " + operator_token);
  }
  return call;
}

// The operator token the server over `home` made at its start.
inline std::string operator_token_of(const std::filesystem::path& home) {
  return read_operator_token(home).value_or("");
}

inline HttpReply http(const std::string& base_url, const HttpCall& call) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  std::string url = base_url + call.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const std::string source = "host!" + call.source_ip;
  if (!call.source_ip.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.has_body || !call.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_slist* list = nullptr;
  bool asks_to_continue = false;
  for (const auto& h : call.headers) asks_to_continue |= h.starts_with("Expect:");
  if (!asks_to_continue) list = curl_slist_append(list, "Expect:");
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  struct BodySink {
    std::string& body;
    const std::string& hang_up_at;
  } sink{reply.body, call.hang_up_at};
  auto on_body = +[](char* data, size_t size, size_t n, void* out) {
    auto& to = *static_cast<BodySink*>(out);
    to.body.append(data, size * n);
    // Taking nothing makes curl abort the transfer and close the connection.
    if (!to.hang_up_at.empty() && to.body.find(to.hang_up_at) != std::string::npos)
      return size_t{0};
    return size * n;
  };
  auto on_header = +[](char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode done = curl_easy_perform(curl);
  if (done == CURLE_OK || (done == CURLE_WRITE_ERROR && !call.hang_up_at.empty())) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

class FakeAgents : public AgentDirectory {
 public:
  std::vector<AgentListing> agents;
  std::vector<AgentListing> list_agents() const override { return agents; }
};

class FakeAudit : public AuditTrail {
 public:
  struct Entry {
    std::string agent_id;
    types::AuditAction action;
    std::string detail;
    std::string outcome;
  };
  std::string insert_audit_entry(std::string_view agent_id, types::AuditAction action,
                                 std::string_view detail, std::string_view outcome) override {
    std::lock_guard lock(mutex);
    entries.push_back({std::string(agent_id), action, std::string(detail), std::string(outcome)});
    return "hash";
  }
  std::vector<Entry> taken() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<Entry> entries;
};

class ApiTestServer {
 public:
  explicit ApiTestServer(types::KernelConfig config = {}, ServerLimits limits = {}) {
    config.home_dir = home_.path();
    kernel_ = std::make_shared<ApiKernel>();
    kernel_->config = std::make_shared<const types::KernelConfig>(std::move(config));
    kernel_->agents = agents;
    kernel_->audit = audit;
    kernel_->database_ping = [] { return true; };
    auto bound = ApiServer::bind(*PeerAddress::parse("127.0.0.1"), limits);
    if (!bound) throw std::runtime_error(bound.error().text());
    server_ = std::move(*bound);
    auto [router, state] = build_router(kernel_, server_->local_address());
    state_ = state;
    operator_token_ = operator_token_of(home_.path());
    server_->start(router);
  }
  ~ApiTestServer() { server_->stop(); }

  std::uint16_t port() const { return server_->local_address().ip.port; }
  std::size_t max_connections() const { return server_->max_connections(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  HttpReply call(HttpCall c) const {
    return http(url(), as_operator(std::move(c), operator_token_));
  }
  HttpReply get(const std::string& target, std::vector<std::string> headers = {}) const {
    return call({.method = "GET", .target = target, .headers = std::move(headers)});
  }
  // The call of a caller without credentials (a tool child, another program of the machine).
  HttpReply anonymous(HttpCall c) const {
    c.anonymous = true;
    return http(url(), c);
  }
  const std::string& operator_token() const { return operator_token_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::shared_ptr<AppState>& state() const { return state_; }

  std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
  std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>();

 private:
  test_support::TestDir home_;
  std::shared_ptr<ApiKernel> kernel_;
  std::unique_ptr<ApiServer> server_;
  std::shared_ptr<AppState> state_;
  std::string operator_token_;
};

}  // namespace velmiros::api::testing
