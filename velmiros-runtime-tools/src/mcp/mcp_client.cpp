// The two MCP transports and the JSON-RPC requests over them.
#include "mcp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::mcp_detail {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::mcp");
  return log;
}
const base::Logger& stderr_logger() {
  static const base::Logger log("marlquin.mcp.stderr");
  return log;
}
constexpr std::size_t kStderrLineCap = 4096;
// Output that is no message (log lines some servers print at start) is passed over up to this
// many bytes since the last message; a server past it is writing something else entirely.
constexpr std::size_t kMaxUnframedBytes = std::size_t{1} << 20;

McpClientError client_error(McpClientError::Kind kind, std::string text) {
  return {kind, std::move(text)};
}

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The outcome of a JSON-RPC answer: its result, or the server's error as its description.
std::expected<json, McpClientError> answer_outcome(json& message) {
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
  if (auto result = message.find("result"); result != message.end()) return std::move(*result);
  return std::unexpected(
      client_error(McpClientError::Kind::Unexpected, "Unexpected response type"));
}

bool is_answer(const json& message) {
  return message.is_object() && message.contains("id") &&
         (message.contains("result") || message.contains("error")) && !message.contains("method");
}

// Answers waited for by id; the reader delivers them, a closed transport fails them all.
class PendingAnswers {
 public:
  struct Slot {
    std::optional<json> answer;
    std::size_t text_cap = 0;
  };

  std::int64_t open(std::size_t text_cap) {
    std::lock_guard lock(mutex_);
    const std::int64_t id = next_id_++;
    slots_.emplace(id, Slot{std::nullopt, text_cap});
    return id;
  }

  // The cap an answer is read with: the largest of the waiting requests that have one (a cut
  // at it keeps at least as much as any of them keeps), 0 when none has one.
  std::size_t reading_cap() const {
    std::lock_guard lock(mutex_);
    std::size_t cap = 0;
    for (const auto& [id, slot] : slots_) cap = std::max(cap, slot.text_cap);
    return cap;
  }

  // The cap the reader cuts strings at as the bytes arrive: the largest of the waiting
  // requests' caps with room for the message reader's own cut, none while a request without a
  // cap waits (its answer is kept whole), and a fixed one while nothing waits (an abandoned
  // answer or a server's own message).
  std::size_t string_cap() const {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) return kMaxUnframedBytes;
    std::size_t cap = 0;
    for (const auto& [id, slot] : slots_) {
      if (slot.text_cap == 0) return 0;
      cap = std::max(cap, slot.text_cap);
    }
    return cap;
  }

  // False when the answer is for a request without a cap, which must get it uncut.
  bool takes_cut_answer(const json& message) const {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return true;
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id->get<std::int64_t>());
    return it == slots_.end() || it->second.text_cap != 0;
  }

  void deliver(json message) {
    if (!message["id"].is_number_integer()) return;
    const auto id = message["id"].get<std::int64_t>();
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;  // abandoned: its waiter has gone
    it->second.answer = std::move(message);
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
    auto slot = std::move(slots_[id]);
    slots_.erase(id);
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
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    reader_ = std::thread([this] { read_loop(); });
  }

  ~StdioClient() override {
    pending_.close();
    // A child that closed its output itself is on its way out, and its last words (a traceback
    // as it fails) come as it ends: it is given a moment to end by itself, since the signal
    // that ends the tree would cut them off.
    if (output_closed_.load()) {
      pollfd exited{child_->exit_fd(), POLLIN, 0};
      if (exited.fd >= 0) (void)::poll(&exited, 1, 2000);
    }
    // The tree is ended before the reader is woken, so that whatever the child wrote to its
    // standard error up to its end is still read and logged.
    child_->end_group(std::chrono::milliseconds(500));
    // A wake-up only: a full pipe already holds a pending wake-up.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<json, McpClientError> request(std::string_view method, json params,
                                              std::chrono::milliseconds timeout,
                                              std::stop_token stop, std::size_t text_cap) override {
    const auto deadline = Clock::now() + timeout;
    const std::int64_t id = pending_.open(text_cap);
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
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(write_mutex_);
    auto written = child_->write_stdin(line, limit);
    if (!written) {
      return std::unexpected(client_error(McpClientError::Kind::Send,
                                          "Transport send error: " + written.error().text()));
    }
    return {};
  }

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

  // One line of standard output; true when it was a JSON-RPC message (an answer, a request or
  // a notification), false for anything else, which is passed over.
  bool take_stdout_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return false;
    bool cut = false;
    json message = read_mcp_message(line, pending_.reading_cap(), cut);
    if (!message.is_object() || !(message.contains("method") || message.contains("id"))) {
      return false;
    }
    if (is_answer(message)) {
      if (cut && !pending_.takes_cut_answer(message)) message = read_mcp_message(line, 0, cut);
      pending_.deliver(std::move(message));
    } else if (message.contains("method") && message.contains("id")) {
      answer_server_request(message);
    }
    return true;
  }

  // The complete lines of `buffer` from `scanned` on, each taken as a message; what follows
  // the last line feed stays. False once too much output since the last message was none.
  bool take_stdout_lines(std::string& buffer, std::size_t& scanned, std::size_t& unframed) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;
         start = scanned = nl + 1) {
      const std::size_t length = nl + 1 - start;
      if (take_stdout_line(std::string_view(buffer).substr(start, nl - start))) {
        unframed = 0;
      } else {
        unframed += length;
      }
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // A line that has begun with anything but an object or a batch cannot become a message.
    const auto first = buffer.find_first_not_of(" \t\r");
    const bool partial_unframed =
        first != std::string::npos && buffer[first] != '{' && buffer[first] != '[';
    return unframed + (partial_unframed ? buffer.size() : 0) <= kMaxUnframedBytes;
  }

  // Gives the transport up: the server's process tree is ended, then every waiting request
  // fails and no further message is read or sent.
  void give_up(std::string_view why, std::size_t bytes) {
    logger().warn(std::string(why), {{"server", server_}, {"bytes", bytes}});
    child_->end_group(std::chrono::milliseconds(500));
    pending_.close();
  }

  // One read of standard error: passed through when inherited, else logged line by line.
  // False at the end of the stream (or a read error), which closes it.
  bool read_stderr(std::span<char> chunk) {
    const ssize_t got = ::read(child_->stderr_fd(), chunk.data(), chunk.size());
    if (got > 0 && stderr_inherit_) {
      // Passed through to the daemon's own standard error unchanged.
      (void)!::write(STDERR_FILENO, chunk.data(), static_cast<std::size_t>(got));
    } else if (got > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        if (chunk[i] == '\n') {
          if (!err_overlong_ || !err_buffer_.empty()) log_mcp_stderr_line(server_, err_buffer_);
          err_buffer_.clear();
          err_overlong_ = false;
        } else if (err_buffer_.size() < kStderrLineCap + 8) {
          err_buffer_.push_back(chunk[i]);
        } else {
          err_overlong_ = true;
        }
      }
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (!err_buffer_.empty()) log_mcp_stderr_line(server_, err_buffer_);
      err_buffer_.clear();
      child_->close_stderr();
      return false;
    }
    return got > 0;
  }

  void read_loop() {
    std::string out_buffer;
    StdoutKeeper out_keeper;
    std::size_t out_scanned = 0;  // bytes of out_buffer known to hold no line feed
    std::size_t unframed = 0;     // bytes of output since the last message that were none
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
      if (fds[2].revents) {
        // The client is gone and its child ended: what its standard error still holds.
        while (child_->stderr_fd() >= 0 && read_stderr(chunk)) {
        }
        break;
      }
      if (fds[0].fd >= 0 && fds[0].revents) {
        const ssize_t got = ::read(fds[0].fd, chunk, sizeof chunk);
        if (got > 0) {
          out_keeper.append(out_buffer, std::string_view(chunk, static_cast<std::size_t>(got)),
                            pending_.string_cap());
          if (!take_stdout_lines(out_buffer, out_scanned, unframed)) {
            give_up("MCP server output is not JSON-RPC messages; the server is disconnected",
                    unframed + out_buffer.size());
            break;
          }
          if (out_buffer.size() > kMaxMessageBytes) {
            give_up("MCP server message is longer than any allowed; the server is disconnected",
                    out_buffer.size());
            break;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          // No answer can come any more, but standard error is still read to its end: the
          // child's last words (why it stopped) often follow the close of its output.
          child_->close_stdout();
          output_closed_.store(true);
          pending_.close();
        }
      }
      if (fds[1].fd >= 0 && fds[1].revents) read_stderr(chunk);
    }
    pending_.close();
  }

  std::string server_;
  std::unique_ptr<base::RunningChild> child_;
  bool stderr_inherit_ = false;
  std::atomic<bool> output_closed_{false};
  std::string err_buffer_;     // the standard-error line being read (reader thread only)
  bool err_overlong_ = false;  // that line passed the cap
  PendingAnswers pending_;
  std::mutex write_mutex_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

// ---- streamable HTTP ----

// The JSON-RPC messages of an event stream's `data` fields.
std::vector<json> event_stream_messages(std::string_view body, std::size_t text_cap) {
  std::vector<json> out;
  std::string data;
  auto flush = [&] {
    if (data.empty()) return;
    bool cut = false;
    json message = read_mcp_message(data, text_cap, cut);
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
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (!data.empty()) data.push_back('\n');
      data.append(value);
    }
  }
  flush();
  return out;
}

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
                                              std::stop_token stop, std::size_t text_cap) override {
    const std::int64_t id = next_id_.fetch_add(1);
    auto answer =
        post(request_message(id, method, std::move(params)), timeout, std::move(stop), text_cap);
    if (!answer) return std::unexpected(answer.error());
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
    request.connect_timeout =
        std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
    request.max_body_bytes = kMaxMessageBytes;
    for (const auto& [name, value] : target_.headers) request.headers.push_back({name, value});
    std::lock_guard lock(mutex_);
    if (!session_.empty()) request.headers.push_back({"Mcp-Session-Id", session_});
    if (initialized_) request.headers.push_back({"MCP-Protocol-Version", "2025-06-18"});
    return request;
  }

  std::expected<std::vector<json>, McpClientError> post(const json& message,
                                                        std::chrono::milliseconds timeout,
                                                        std::stop_token stop,
                                                        std::size_t text_cap = 0) {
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
    const std::string type = text::to_ascii_lower(response->header("content-type").value_or(""));
    if (type.starts_with("text/event-stream")) {
      return event_stream_messages(response->body, text_cap);
    }
    bool cut = false;
    json body = read_mcp_message(response->body, text_cap, cut);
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

// Builds a message as the library's own reader does, cutting the overlong strings of a result's
// content items as they are read, so that the whole of such a string is never held twice.
class CappedMessageReader {
 public:
  CappedMessageReader(json& out, std::size_t text_cap) : dom_(out, false), text_cap_(text_cap) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) {
    if (in_content_item() && value.size() > text_cap_ + 1) {
      value.resize(text_cap_ + 1);
      cut_ = true;
    }
    return dom_.string(value);
  }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    open_.push_back({true, false});
    return open_.size() <= base::kJsonNestingLimit && dom_.start_object(size);
  }
  bool key(json::string_t& name) {
    const std::size_t level = open_.size();
    open_.back().on_path = (level == 1 && name == "result") || (level == 2 && name == "content");
    return dom_.key(name);
  }
  bool end_object() {
    open_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    open_.push_back({false, false});
    return open_.size() <= base::kJsonNestingLimit && dom_.start_array(size);
  }
  bool end_array() {
    open_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, last_token, error);
  }

  bool failed() const { return dom_.is_errored(); }
  bool cut() const { return cut_; }

 private:
  struct Level {
    bool object;
    bool on_path;  // the member being read is `result` (level 1) or `content` (level 2)
  };

  // Inside an element of `result.content`.
  bool in_content_item() const {
    return open_.size() >= 4 && open_[0].object && open_[0].on_path && open_[1].object &&
           open_[1].on_path && !open_[2].object;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t text_cap_;
  std::vector<Level> open_;
  bool cut_ = false;
};

}  // namespace

namespace {

// The length in UTF-8 of one \u escape's code unit; each half of a surrogate pair counts two.
std::size_t escaped_unit_length(unsigned unit) {
  if (unit < 0x80) return 1;
  if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF)) return 2;
  return 3;
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;  // not JSON: the message reader refuses the line anyway
}

}  // namespace

void StdoutKeeper::append(std::string& kept, std::string_view bytes, std::size_t string_cap) {
  for (const char c : bytes) {
    if (c == '\n') {
      *this = StdoutKeeper{};
      kept.push_back(c);
      continue;
    }
    if (!in_string_) {
      if (c == '"') {
        in_string_ = true;
        decoded_ = 0;
      }
      kept.push_back(c);
      continue;
    }
    // A string is cut only between characters, never inside an escape or a UTF-8 sequence;
    // past `cap + 1` bytes the message reader still sees that it was cut.
    const bool at_character_start =
        !escape_ && hex_digits_left_ == 0 && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (at_character_start && c != '"' && string_cap != 0 && decoded_ > string_cap + 1) {
      passing_over_ = true;
    }
    if (hex_digits_left_ > 0) {
      code_ = code_ * 16 + hex_value(c);
      if (--hex_digits_left_ == 0) decoded_ += escaped_unit_length(code_);
    } else if (escape_) {
      escape_ = false;
      if (c == 'u') {
        hex_digits_left_ = 4;
        code_ = 0;
      } else {
        ++decoded_;
      }
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
      passing_over_ = false;
    } else {
      ++decoded_;
    }
    if (!passing_over_) kept.push_back(c);
  }
}

json read_mcp_message(std::string_view text, std::size_t text_cap, bool& cut) {
  cut = false;
  if (text_cap == 0) return base::parse_json_or_discarded(text);
  json message;
  CappedMessageReader reader(message, text_cap);
  const bool read = json::sax_parse(text.begin(), text.end(), &reader);
  if (!read || reader.failed()) return json(json::value_t::discarded);
  cut = reader.cut();
  return message;
}

json mcp_client_info() {
  return {{"protocolVersion", "2025-06-18"},
          {"capabilities", json::object()},
          {"clientInfo", {{"name", "marlquin"}, {"version", "0.8.0"}}}};
}

std::expected<void, std::string> run_handshake(McpClient& client, std::chrono::milliseconds limit,
                                               std::stop_token stop) {
  auto result = client.request("initialize", mcp_client_info(), limit, std::move(stop));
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
  options.fence = std::move(launch.fence);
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
    std::size_t cut = kStderrLineCap;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    shown = text::to_valid_utf8(trimmed.substr(0, cut)) + "\u2026";
  } else {
    shown = text::to_valid_utf8(trimmed);
  }
  // The server's standard error is free text: its words alone say whether a line is a fault.
  const bool warn = shown.find("command not found") != std::string::npos ||
                    shown.find(": error:") != std::string::npos ||
                    shown.find("ERROR") != std::string::npos ||
                    shown.find("Traceback (most recent call last)") != std::string::npos;
  if (warn) {
    stderr_logger().warn(shown, {{"server", server}});
  } else {
    stderr_logger().debug(shown, {{"server", server}});
  }
}

}  // namespace velmiros::runtime::mcp_detail
