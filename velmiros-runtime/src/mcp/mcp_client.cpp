// The two MCP transports and the JSON-RPC requests over them.
#include "mcp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velmiros/base/child_process.hpp"
#include "velmiros/base/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::mcp_detail {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const base::Logger kStderrLog{"marlquin.mcp.stderr"};
constexpr std::size_t kStderrLineCap = 4096;

McpClientError client_error(McpClientError::Kind kind, std::string text) {
  return {kind, std::move(text)};
}

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The outcome of a JSON-RPC answer: its result, or the server's error as its description.
std::expected<json, McpClientError> answer_outcome(const json& message) {
  // An error wins even when the message also has a result. `{"code": -32601, "message": "Method
  // not found"}` becomes "Mcp error: -32601: Method not found"; a missing code is shown as 0, and
  // `data` follows in parentheses.
  if (auto error = message.find("error"); error != message.end()) {
    std::string text = "Mcp error: ";
    const json* code = error->is_object() && error->contains("code") ? &(*error)["code"] : nullptr;
    text += code ? code->dump() : "0";
    text += ": ";
    if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
      text += (*error)["message"].get<std::string>();
    }
    if (error->is_object() && error->contains("data")) text += "(" + (*error)["data"].dump() + ")";
    return std::unexpected(client_error(McpClientError::Kind::Rpc, std::move(text)));
  }
  if (auto result = message.find("result"); result != message.end()) return *result;
  return std::unexpected(
      client_error(McpClientError::Kind::Unexpected, "Unexpected response type"));
}

// A message with `method` is a request or notification of the server even if it carries an id. It
// must not be delivered as an answer, because the server numbers its own requests and its id could
// equal one of ours.
bool is_answer(const json& message) {
  return message.is_object() && message.contains("id") &&
         (message.contains("result") || message.contains("error")) && !message.contains("method");
}

// Answers waited for by id; the reader delivers them, a closed transport fails them all.
class PendingAnswers {
 public:
  struct Slot {
    std::optional<json> answer;
  };

  // The slot must exist before the request is written; otherwise a fast answer could reach
  // deliver() first, find no slot and be dropped. Each open() has to be followed by wait() or
  // drop(), which remove the slot again.
  std::int64_t open() {
    std::lock_guard lock(mutex_);
    const std::int64_t id = next_id_++;
    slots_.emplace(id, Slot{});
    return id;
  }

  void deliver(json message) {
    if (!message["id"].is_number_integer()) return;
    const auto id = message["id"].get<std::int64_t>();
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;  // abandoned: its waiter has gone
    it->second.answer = std::move(message);
    // Waiters for different ids share one condition variable, so all are woken and each checks its
    // own slot. Waking just one could pick the wrong waiter.
    changed_.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::expected<json, McpClientError> wait(std::int64_t id, Clock::time_point deadline,
                                           std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const bool done = changed_.wait_until(lock, stop, deadline,
                                          [&] { return closed_ || slots_[id].answer.has_value(); });
    // The slot is taken out under the lock whatever ended the wait, so an answer that comes after
    // a timeout finds no entry and is discarded.
    auto slot = std::move(slots_[id]);
    slots_.erase(id);
    // The answer is looked at before `closed_`, so one that was delivered just before the
    // transport ended is still returned.
    if (slot.answer) return answer_outcome(*slot.answer);
    if (closed_)
      return std::unexpected(client_error(McpClientError::Kind::Closed, "Transport closed"));
    if (!done && stop.stop_requested()) {
      return std::unexpected(
          client_error(McpClientError::Kind::Cancelled, "task cancelled for reason <unknown>"));
    }
    return std::unexpected(client_error(McpClientError::Kind::Timeout,
                                        "request timeout after " + duration_text(limit)));
  }

  void drop(std::int64_t id) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::int64_t, Slot> slots_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
};

json request_message(std::int64_t id, std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json notification_message(std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

// ---- standard streams ----

class StdioClient final : public McpClient {
 public:
  StdioClient(std::string server, std::unique_ptr<base::RunningChild> child, bool stderr_inherit)
      : server_(std::move(server)), child_(std::move(child)), stderr_inherit_(stderr_inherit) {
    // Non-blocking, so that the write in the destructor cannot hang. If the pipe cannot be made,
    // both ends are -1, which poll() ignores and the destructor skips. The reader starts last
    // because it uses wake_ at once.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    reader_ = std::thread([this] { read_loop(); });
  }

  ~StdioClient() override {
    // The order matters. Waiters are failed first, then the reader is woken and the child ended.
    // The thread is joined before the wake pipe is closed, since it polls that descriptor and uses
    // the other members.
    pending_.close();
    // A wake-up only: a full pipe already holds a pending wake-up.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    child_->end_group(std::chrono::milliseconds(500));
    if (reader_.joinable()) reader_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<json, McpClientError> request(std::string_view method, json params,
                                              std::chrono::milliseconds timeout,
                                              std::stop_token stop) override {
    // Taken before sending, so that the time spent writing counts: with a timeout of 30 s and a
    // write of 2 s, 28 s remain for the answer.
    const auto deadline = Clock::now() + timeout;
    const std::int64_t id = pending_.open();
    if (auto sent = send(request_message(id, method, std::move(params)), timeout); !sent) {
      pending_.drop(id);
      return std::unexpected(sent.error());
    }
    return pending_.wait(id, deadline, timeout, std::move(stop));
  }

  std::expected<void, McpClientError> notify(std::string_view method, json params) override {
    return send(notification_message(method, std::move(params)), std::chrono::seconds(10));
  }

  std::optional<int> pid() const override { return child_->pid(); }

 private:
  std::expected<void, McpClientError> send(const json& message, std::chrono::milliseconds limit) {
    if (pending_.closed())
      return std::unexpected(client_error(McpClientError::Kind::Closed, "Transport closed"));
    // The peer reads one message per line. The compact dump escapes newlines inside strings, so
    // the one added here is the only one. The `replace` handler substitutes invalid UTF-8, where
    // the default handler would throw.
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Calling threads and the reader thread, which replies to the server's requests, both write
    // here; without the lock parts of two lines could mix.
    std::lock_guard lock(write_mutex_);
    auto written = child_->write_stdin(line, limit);
    if (!written) {
      return std::unexpected(client_error(McpClientError::Kind::Send,
                                          "Transport send error: " + written.error().text()));
    }
    return {};
  }

  // Runs on the reader thread, so no further output of the server is read until the reply has been
  // written or has failed. Work added here delays the answers others wait for.
  void answer_server_request(const json& message) {
    // A request of the server (a ping, or something this client does not offer).
    json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (message["method"] == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    // A reply that cannot be sent means the server is gone, which the reader reports.
    (void)send(reply, std::chrono::seconds(5));
  }

  // Lines that are blank or not JSON are ignored, so a server that prints plain text on its
  // standard output does not break the connection. Notifications, which have a method but no id,
  // match neither branch and are dropped.
  void take_stdout_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    json message = base::parse_json_or_discarded(line);
    if (message.is_discarded()) return;
    if (is_answer(message)) {
      pending_.deliver(std::move(message));
    } else if (message.is_object() && message.contains("method") && message.contains("id")) {
      answer_server_request(message);
    }
  }

  // The reader thread's body, the one place that reads the child's two streams. It runs until
  // stdout ends, a wake-up comes, poll() fails or a message grows too large.
  void read_loop() {
    std::string out_buffer;
    std::string err_buffer;
    bool err_overlong = false;
    char chunk[8192];
    while (true) {
      pollfd fds[3] = {{child_->stdout_fd(), POLLIN, 0},
                       {child_->stderr_fd(), POLLIN, 0},
                       {wake_[0], POLLIN, 0}};
      if (fds[0].fd < 0 && fds[1].fd < 0) break;
      if (::poll(fds, 3, 1000) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      // Any bit of `revents` counts, not just POLLIN. A hang-up or an error is then seen through
      // read(), which first hands out the bytes still in the pipe and then returns 0 or fails.
      if (fds[0].fd >= 0 && fds[0].revents) {
        const ssize_t got = ::read(fds[0].fd, chunk, sizeof chunk);
        if (got > 0) {
          out_buffer.append(chunk, static_cast<std::size_t>(got));
          std::size_t start = 0;
          // A chunk may hold several lines or only a part of one. Complete lines are handled and
          // erased, and the tail waits for the next read, so the size test below measures the
          // unfinished message alone.
          for (std::size_t nl; (nl = out_buffer.find('\n', start)) != std::string::npos;
               start = nl + 1) {
            std::string line = out_buffer.substr(start, nl - start);
            take_stdout_line(line);
          }
          out_buffer.erase(0, start);
          if (out_buffer.size() > kMaxMessageBytes) {
            // A message past every allowed size: the transport is given up.
            break;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          // The end of stdout, or a real read error, ends the loop even while stderr is open,
          // because no answer can come any more. EAGAIN and EINTR lead back to poll().
          child_->close_stdout();
          break;
        }
      }
      if (fds[1].fd >= 0 && fds[1].revents) {
        const ssize_t got = ::read(fds[1].fd, chunk, sizeof chunk);
        if (got > 0 && stderr_inherit_) {
          // Passed through to the daemon's own standard error unchanged.
          (void)!::write(STDERR_FILENO, chunk, static_cast<std::size_t>(got));
        } else if (got > 0) {
          for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
              if (!err_overlong || !err_buffer.empty()) log_mcp_stderr_line(server_, err_buffer);
              err_buffer.clear();
              err_overlong = false;
            } else if (err_buffer.size() < kStderrLineCap + 8) {
              err_buffer.push_back(chunk[i]);
            } else {
              err_overlong = true;
            }
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (!err_buffer.empty()) log_mcp_stderr_line(server_, err_buffer);
          err_buffer.clear();
          child_->close_stderr();
        }
      }
    }
    // Each way out of the loop passes here, so waiting requests fail with "Transport closed" at
    // once instead of at their deadline, and send() refuses new messages.
    pending_.close();
  }

  std::string server_;
  std::unique_ptr<base::RunningChild> child_;
  bool stderr_inherit_ = false;
  PendingAnswers pending_;
  std::mutex write_mutex_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

// ---- streamable HTTP ----

// The JSON-RPC messages of an event stream's `data` fields.
std::vector<json> event_stream_messages(std::string_view body) {
  std::vector<json> out;
  std::string data;
  // Ends one event, at a blank line or at the end of the body; the second case covers a stream
  // whose last event has no blank line after it. Data that is not JSON is dropped.
  auto flush = [&] {
    if (data.empty()) return;
    json message = base::parse_json_or_discarded(data);
    if (!message.is_discarded()) out.push_back(std::move(message));
    data.clear();
  };
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      // Only one space after the colon belongs to the format. Several `data` lines of one event
      // are joined by a newline, so `data: {"id":` followed by `data: 1}` is parsed as one object.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (!data.empty()) data.push_back('\n');
      data.append(value);
    }
  }
  flush();
  return out;
}

// Every message is a POST of its own, and its answer is looked for in that response. What lasts
// between calls is the session id and the initialized flag: post() records them and base_request()
// turns them into headers. The mutex guards these two, while the atomic counter gives concurrent
// requests distinct ids.
class HttpClient final : public McpClient {
 public:
  explicit HttpClient(HttpTarget target) : target_(std::move(target)) {}

  ~HttpClient() override {
    std::string session = session_id();
    if (session.empty()) return;
    base::HttpRequest request = base_request("DELETE", std::chrono::seconds(2));
    // Best effort: the session ends whether or not the server heard of it.
    (void)base::http_request(std::move(request));
  }

  std::expected<json, McpClientError> request(std::string_view method, json params,
                                              std::chrono::milliseconds timeout,
                                              std::stop_token stop) override {
    const std::int64_t id = next_id_.fetch_add(1);
    auto answer = post(request_message(id, method, std::move(params)), timeout, std::move(stop));
    if (!answer) return std::unexpected(answer.error());
    // The response may also carry notifications or requests of the server, which are passed over.
    // Only an answer with the id just sent ends the search.
    for (auto& message : *answer) {
      if (is_answer(message) && message["id"] == id) return answer_outcome(message);
    }
    return std::unexpected(
        client_error(McpClientError::Kind::Unexpected, "Unexpected response type"));
  }

  std::expected<void, McpClientError> notify(std::string_view method, json params) override {
    auto sent = post(notification_message(method, std::move(params)), std::chrono::seconds(10), {});
    if (!sent) return std::unexpected(sent.error());
    return {};
  }

 private:
  std::string session_id() const {
    std::lock_guard lock(mutex_);
    return session_;
  }

  base::HttpRequest base_request(std::string method, std::chrono::milliseconds timeout) const {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = target_.url;
    request.resolve = target_.resolve;
    request.timeout = timeout;
    // Connecting may take 10 s at most and no longer than the whole request: a timeout of 2 s
    // stays 2 s, one of 60 s gives 10 s.
    request.connect_timeout =
        std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
    request.max_body_bytes = kMaxMessageBytes;
    for (const auto& [name, value] : target_.headers) request.headers.push_back({name, value});
    std::lock_guard lock(mutex_);
    if (!session_.empty()) request.headers.push_back({"Mcp-Session-Id", session_});
    // Sent only once post() has delivered the initialized notification, since the version is
    // settled by the handshake. The value has to stay equal to the one in mcp_client_info().
    if (initialized_) request.headers.push_back({"MCP-Protocol-Version", "2025-06-18"});
    return request;
  }

  std::expected<std::vector<json>, McpClientError> post(const json& message,
                                                        std::chrono::milliseconds timeout,
                                                        std::stop_token stop) {
    base::HttpRequest request = base_request("POST", timeout);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    request.stop = std::move(stop);
    auto response = base::http_request(std::move(request));
    if (!response) {
      using K = base::HttpErrorKind;
      switch (response.error().kind) {
        case K::timeout:
          return std::unexpected(client_error(McpClientError::Kind::Timeout,
                                              "request timeout after " + duration_text(timeout)));
        case K::cancelled:
          return std::unexpected(
              client_error(McpClientError::Kind::Cancelled, "task cancelled for reason <unknown>"));
        default:
          return std::unexpected(client_error(McpClientError::Kind::Send,
                                              "Transport send error: " + response.error().message));
      }
    }
    if (auto session = response->header("mcp-session-id")) {
      std::lock_guard lock(mutex_);
      session_ = *session;
    }
    if (message.value("method", "") == "notifications/initialized") {
      std::lock_guard lock(mutex_);
      initialized_ = true;
    }
    // An empty list is enough for notify(), which does not look at it; request() finds no answer
    // in it and reports "Unexpected response type".
    if (response->status == 202 || (response->status == 200 && response->body.empty()))
      return std::vector<json>{};
    if (response->status < 200 || response->status >= 300) {
      return std::unexpected(
          client_error(McpClientError::Kind::Send,
                       "Transport send error: HTTP status " + std::to_string(response->status) +
                           (response->body.empty()
                                ? ""
                                : ": " + text::to_valid_utf8(response->body.substr(0, 300)))));
    }
    // Lower-casing and the prefix test let `Text/Event-Stream; charset=utf-8` be recognised. Any
    // other type, even a missing one, is parsed as JSON.
    const std::string type = text::to_ascii_lower(response->header("content-type").value_or(""));
    if (type.starts_with("text/event-stream")) return event_stream_messages(response->body);
    json body = base::parse_json_or_discarded(response->body);
    if (body.is_discarded()) {
      return std::unexpected(
          client_error(McpClientError::Kind::Unexpected, "Unexpected response type"));
    }
    if (body.is_array()) return std::vector<json>(body.begin(), body.end());
    return std::vector<json>{std::move(body)};
  }

  HttpTarget target_;
  mutable std::mutex mutex_;
  std::string session_;
  bool initialized_ = false;
  std::atomic<std::int64_t> next_id_{0};
};

}  // namespace

json mcp_client_info() {
  return {{"protocolVersion", "2025-06-18"},
          {"capabilities", json::object()},
          {"clientInfo", {{"name", "marlquin"}, {"version", "0.8.0"}}}};
}

// The protocol wants `initialize` answered before the notification is sent. Only the presence of
// `protocolVersion` is checked, and its value is not compared with ours. Over HTTP the
// notification also switches on the version header for later requests.
std::expected<void, std::string> run_handshake(McpClient& client, std::chrono::milliseconds limit) {
  auto result = client.request("initialize", mcp_client_info(), limit);
  if (!result) return std::unexpected(result.error().text);
  if (!result->is_object() || !result->contains("protocolVersion")) {
    return std::unexpected(std::string("Unexpected response type"));
  }
  if (auto sent = client.notify("notifications/initialized", nullptr); !sent) {
    return std::unexpected(sent.error().text);
  }
  return {};
}

std::expected<std::shared_ptr<McpClient>, std::string> start_stdio_client(StdioLaunch launch) {
  base::SpawnOptions options;
  options.program = launch.program;
  options.args = launch.args;
  for (auto& [name, value] : launch.environment) options.environment.emplace(name, value);
  if (launch.program.empty()) {
    return std::unexpected("Failed to spawn MCP server '': No such file or directory (os error 2)");
  }
  auto child = base::RunningChild::spawn(options);
  if (!child) {
    return std::unexpected("Failed to spawn MCP server '" + launch.program +
                           "': " + child.error().text());
  }
  return std::make_shared<StdioClient>(std::move(launch.server_name), std::move(*child),
                                       launch.stderr_inherit);
}

std::shared_ptr<McpClient> start_http_client(HttpTarget target) {
  return std::make_shared<HttpClient>(std::move(target));
}

void log_mcp_stderr_line(std::string_view server, std::string_view line) {
  std::string_view trimmed = text::trim_white_space(line);
  if (trimmed.empty()) return;
  std::string shown;
  if (trimmed.size() > kStderrLineCap) {
    // Moves the cut back to the start of a character, because a byte of the form 10xxxxxx
    // continues the one before it. If a three-byte character starts at 4095, the cut goes from
    // 4096 to 4095 and the character is left out whole.
    std::size_t cut = kStderrLineCap;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    shown = text::to_valid_utf8(trimmed.substr(0, cut)) + "\u2026";
  } else {
    shown = text::to_valid_utf8(trimmed);
  }
  // The level is guessed from the text, and case matters: "main.c:3: error: bad" is a warning,
  // while "error: bad" has no colon and space before the word and goes to debug.
  const bool warn = shown.find("command not found") != std::string::npos ||
                    shown.find(": error:") != std::string::npos ||
                    shown.find("ERROR") != std::string::npos ||
                    shown.find("Traceback (most recent call last)") != std::string::npos;
  if (warn) {
    kStderrLog.warn(shown, {{"server", server}});
  } else {
    kStderrLog.debug(shown, {{"server", server}});
  }
}

}  // namespace velmiros::runtime::mcp_detail
