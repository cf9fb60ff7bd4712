// The plain client against libcurl: every request goes out twice, once by the plain client and
// once by libcurl (an address pin sends a request to libcurl), to a scripted loopback peer that
// records the bytes it receives and answers with the bytes of the case. The two exchanges must
// be the same: the request's bytes, the response (status, headers in order, body, streamed
// chunks) and every error's kind, text and code. Also when the plain client's requests leave
// libcurl unopened: while the libcurl file the build read is the one the loader would open.
#include "velmiros/base/http/plain_http.hpp"

#include "http/plain_http.hpp"
#include "velmiros_built_libcurl.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

// One connection of the scripted peer: the bytes it read, and what the script does.
class Peer {
 public:
  // The peer borrows the descriptor. It never closes it, because serve() does that after the last
  // request.
  explicit Peer(int fd) : fd_(fd) {}
  // Reads one request (head and a Content-Length body); false when the client closed first.
  bool read_request() {
    std::size_t head_end;
    // The search runs before any read, because an earlier recv may already have brought in the
    // start, or all, of the next request. The loop ends with `head_end` at the blank line, so the
    // head is `head_end + 4` bytes long.
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = pending_.substr(0, head_end + 4);
    std::size_t length = 0;
    std::smatch found;
    static const std::regex kLength("\r\ncontent-length: *([0-9]+)", std::regex::icase);
    // The pattern starts with a line end, so it matches at the start of a header line and not
    // inside the request line. A request without the header, such as a plain GET, keeps length 0
    // and ends at its blank line.
    if (std::regex_search(head, found, kLength)) length = std::stoul(found[1]);
    while (pending_.size() < head_end + 4 + length) {
      if (!fill()) return false;
    }
    request_ = pending_.substr(0, head_end + 4 + length);
    // Only the bytes of this request are dropped. Whatever followed them stays in `pending_` for
    // the next call, so requests sent back to back are still recorded one by one.
    pending_.erase(0, head_end + 4 + length);
    return true;
  }
  const std::string& request() const { return request_; }
  // Loops because the kernel may take only part of a large answer at once. MSG_NOSIGNAL turns a
  // write to a connection the client has already closed into an error instead of a SIGPIPE that
  // would end the test program. The rest of the answer is then dropped without a word, which is
  // expected where a client gives up early.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }
  // Ends the connection with a reset instead of a close.
  void reset() {
    // Lingering switched on with a time of zero makes close() send a reset. Nothing happens at
    // this call itself: the reset goes out when the script returns false and serve() closes the
    // descriptor, so a script has to end right after calling this.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  // An idle connection is kept for a while (a loaded machine can be slow to send the next
  // request); the server's end shuts down the connections still open.
  bool fill() {
    // Waits up to ten seconds. A longer silence counts the same as a close by the client, and ends
    // the connection.
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return false;
    char buffer[16384];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero means the client closed its side, and a negative value that the read failed. Both end
    // the serving of this connection.
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  int fd_;
  // Bytes received but not yet handed out as a request. It can hold part of a request or the
  // beginning of the one after.
  std::string pending_;
  std::string request_;
};

// Answers the requests of a connection with `script` until it returns false or the client
// closes; records every request's bytes.
class ScriptedServer {
 public:
  using Script = std::function<bool(Peer&, int request_on_connection)>;
  // The thread is started in the body and not in the initializer list, because it uses members
  // declared after `acceptor_`, such as the mutex and the list of connections. By now all of them
  // exist, and the listener is already open, so a client may connect as soon as the constructor
  // returns.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = test_support::loopback_listener(port_, 16, SOCK_STREAM | SOCK_CLOEXEC);
    acceptor_ = std::thread([this] {
      // The poll gives up every 20 ms so that the loop looks at `stopping_` again. That bounds how
      // long the destructor waits for this thread when no client comes.
      while (!stopping_) {
        pollfd wait{listener_, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the connection is served, so a client that has received an answer can
        // rely on its connection being in accepted().
        ++accepted_;
        std::lock_guard lock(mutex_);
        // Each connection gets a thread of its own, so a script that sleeps on one does not hold
        // up a client that opens another. The thread object stays in the list after its connection
        // has ended, until the destructor joins it.
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // The order matters. The accepting thread is joined first, so no connection can be added
  // afterwards. Then the open sockets are shut down, which wakes the threads waiting in fill(),
  // and at the end those threads are joined. A script sleeping in pause() is not woken: the
  // destructor waits until it is done.
  ~ScriptedServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
      // Held while the sockets are shut down, because serve() takes a descriptor out of `open_`
      // under the same lock before closing it. Every number in the list therefore still belongs to
      // a connection of this server.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined after the lock is released. Joining under the lock
      // would hang, since serve() needs the mutex to finish.
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // An entry in libcurl's form of host, port and address, which maps the loopback address to
  // itself. The request goes where it would have gone anyway; the entry's whole effect is that
  // libcurl handles it.
  std::string pin() const { return "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1"; }
  // Returns a copy made under the lock, as connection threads may still be adding requests.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int accepted() const { return accepted_; }
  int port() const { return port_; }

 private:
  void serve(int fd) {
    {
      std::lock_guard lock(mutex_);
      // A connection accepted just before the stop may register only after the destructor has gone
      // through `open_`. The destructor sets `stopping_` before it takes the lock, so a connection
      // that registers too late sees the flag here and shuts itself down; otherwise its thread
      // would wait for a request until the poll ran out.
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
      open_.push_back(fd);
    }
    Peer peer(fd);
    // `n` counts the requests of this connection from 0 and starts again on a new connection.
    // Scripts use it to tell a first request from one on a kept connection.
    for (int n = 0; peer.read_request(); ++n) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before the script answers, so once a client has its response the request is
        // already in requests(). A request that the script leaves unanswered is recorded too.
        requests_.push_back(peer.request());
      }
      if (!script_(peer, n)) break;
    }
    // Held until the function returns, the close included. The destructor then sees the descriptor
    // either listed and open or not listed at all, and cannot shut down a number that has been
    // given to another socket meanwhile.
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the accepting thread reads it without the lock on each turn of its loop.
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards `requests_`, `connections_` and `open_`, which the accepting thread, the connection
  // threads and the test thread share. It is mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;  // the connections being served
};

// What one client made of an exchange, as one text to compare.
std::string outcome(const std::expected<HttpResponse, HttpError>& response,
                    const std::string& streamed) {
  // A failure is written out with its kind, code, declared length and message, and with what was
  // streamed before it. Two clients that fail in the same way but after handing over different
  // bytes therefore still compare as different.
  if (!response) {
    // Elapsed times differ from run to run; the rest of the text must not.
    static const std::regex kElapsed("after [0-9]+ m");
    // The pattern stops after the first letter of the unit, so "after 203 ms" becomes "after # ms"
    // and the wording that follows is still compared.
    return "error kind=" + std::to_string(static_cast<int>(response.error().kind)) +
           " code=" + std::to_string(response.error().curl_code) +
           " declared=" + std::to_string(response.error().declared_length) +
           " message=" + std::regex_replace(response.error().message, kElapsed, "after # m") +
           " streamed=" + streamed;
  }
  // Headers are written in the order received and with the spelling received, so a difference in
  // order, case or trimming shows up. The body and the streamed chunks are printed apart, which
  // shows by which of the two ways the bytes were delivered.
  std::string out = "status=" + std::to_string(response->status) + " url=" + response->url;
  for (const auto& header : response->headers) out += "\n" + header.name + "=" + header.value;
  return out + "\nbody=" + response->body + "\nstreamed=" + streamed;
}

// A script that answers every request with `bytes` and keeps the connection when `keep`.
ScriptedServer::Script answer(std::string bytes, bool keep = false) {
  // The script owns its copy of the bytes, so a temporary may be passed in. Returning false makes
  // the server close after the answer, and that close is what ends a body sent with neither a
  // length nor chunks. Returning true leaves the connection open for the next request.
  return [bytes = std::move(bytes), keep](Peer& peer, int) {
    peer.send(bytes);
    return keep;
  };
}

std::string gzip_of_hello() {
  static const unsigned char kGzip[] = {31,  139, 8,   0,   0,   0,   0,  0,   2,   3,
                                        203, 72,  205, 201, 201, 87,  72, 175, 202, 44,
                                        0,   0,   25,  106, 210, 223, 10, 0,   0,   0};
  // The size is passed because the data contains zero bytes. Built from the pointer alone, the
  // string would stop at the first of them.
  return std::string(reinterpret_cast<const char*>(kGzip), sizeof kGzip);  // "hello gzip"
}

// Takes unsigned values so that bytes above 127 can be written in a braced list, where a signed
// char would refuse them as narrowing. Zero bytes are kept, since the length comes from the list.
std::string bytes_of(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

// "hello deflate" in a zlib wrapper, the same as raw deflate, and "hello br", "hello zstd".
const std::string kZlibHello =
    bytes_of({0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x48, 0x49, 0x4d,
              0xcb, 0x49, 0x2c, 0x49, 0x05, 0x00, 0x23, 0x0c, 0x05, 0x0a});
const std::string kRawDeflateHello = bytes_of(
    {0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x48, 0x49, 0x4d, 0xcb, 0x49, 0x2c, 0x49, 0x05, 0x00});
const std::string kBrotliHello =
    bytes_of({0x8b, 0x03, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x62, 0x72, 0x03});
const std::string kZstdHello = bytes_of({0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x58, 0x51, 0x00, 0x00, 0x68,
                                         0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x7a, 0x73, 0x74, 0x64});

// `headers` must be empty or consist of whole lines that each end in a carriage return and line
// feed, because Content-Length follows directly. The length is counted from `body` as it goes over
// the wire, so for a compressed body it is the compressed size.
std::string plain_answer(std::string_view headers, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An answer whose header lines, the status line and the blank line included, take `total`
// bytes, with an empty body.
std::string headers_of_total(std::size_t total) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  // The two fixed lines take 36 bytes, and 2 are kept back for the blank line. For a total of
  // 307,200 the filler lines take 100,000, 100,000, 100,000 and 7,162 bytes, which gives 307,198
  // and then 307,200 with the blank line. Filler lines stay at or below 100,000 bytes so that the
  // limit on a single line is not what the case runs into.
  for (int i = 0; out.size() + 2 < total; ++i) {
    const std::size_t room = std::min<std::size_t>(100'000, total - 2 - out.size());
    const std::string name = "X-" + std::to_string(i) + ": ";
    // The filler makes name, value and line end together exactly `room` bytes. The subtraction is
    // unsigned, so `total` must leave the last line at least space for its name and line end, 7
    // bytes while the index has one digit.
    out += name + std::string(room - name.size() - 2, 'h') + "\r\n";
  }
  return out + "\r\n";
}

// What a case asks for, without an address, since each client gets a server of its own. The
// defaults form a complete JSON post, so a case sets just the fields it is about.
struct Ask {
  std::string method = "POST";
  std::string path = "/v1/chat/completions";
  std::vector<HttpHeader> headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer k1"}};
  std::string body = R"({"model":"m","messages":[]})";
  // Sent at `piece_at` of the body, from where it lies.
  std::shared_ptr<const std::string> piece;
  // A byte offset into `body`: 0 puts the piece before it, and the body's size puts it after.
  std::size_t piece_at = 0;
  bool label_form_body = true;
  bool streamed = false;
  bool streamed_success_only = false;
  bool abort_stream = false;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::chrono::milliseconds timeout{5000};
};

// What is compared between the two clients. The texts have their ports replaced before they are
// stored here.
struct Exchange {
  std::string requests;  // every request the peer read, in order
  std::string outcome;
  int connections = 0;
};

// Sends one request through one client to a fresh server and returns what both ends saw. The port
// appears in the Host header, the response's url and some error texts, so it is replaced by a
// fixed word at the end. The word boundary in that pattern keeps a port such as 4000 from matching
// the start of 40001.
Exchange exchange(const Ask& ask, const ScriptedServer::Script& script, bool by_libcurl) {
  ScriptedServer server(script);
  HttpRequest request;
  request.method = ask.method;
  request.url = server.url(ask.path);
  request.headers = ask.headers;
  request.body = ask.body;
  request.body_piece = ask.piece;
  request.body_piece_at = ask.piece_at;
  request.label_form_body = ask.label_form_body;
  request.max_body_bytes = ask.max_body_bytes;
  request.timeout = ask.timeout;
  // The pin is the one difference between the two requests. Everything else about them is the
  // same, so any difference in the result comes from the client.
  if (by_libcurl) request.resolve = {server.pin()};
  std::string streamed;
  if (ask.streamed) {
    request.on_body_for_success_only = ask.streamed_success_only;
    // Brackets around each chunk keep the boundaries visible: two chunks give "[data:1][data:2]",
    // one merged chunk gives "[data:1data:2]". With `abort_stream` the reader refuses at its first
    // chunk.
    request.on_body = [&streamed, abort = ask.abort_stream](std::string_view chunk) {
      streamed += "[" + std::string(chunk) + "]";
      return !abort;
    };
  }
  // Checks that the request really goes to the client the caller meant. If both runs went to
  // libcurl, every comparison would pass and prove nothing.
  EXPECT_EQ(plain_http_takes(request), !by_libcurl) << ask.path;
  auto response = http_request(request);
  Exchange out;
  for (const auto& seen : server.requests()) out.requests += seen + "\n----\n";
  out.outcome = outcome(response, streamed);
  // Read while the server is still alive. A client that tried the request again on a new
  // connection shows up here as a second connection.
  out.connections = server.accepted();
  // Each client has a server of its own, on a port of its own.
  for (std::string* text : {&out.requests, &out.outcome}) {
    *text =
        std::regex_replace(*text, std::regex(":" + std::to_string(server.port()) + "\\b"), ":PORT");
  }
  return out;
}

struct Case {
  std::string name;
  Ask ask;
  ScriptedServer::Script script;
};

// Whatever libcurl does is the expectation, so a case states no right answer of its own. A case
// that fails in both clients passes as long as the two failures are alike. The script is copied
// into each of the two servers.
void expect_same_exchanges(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Exchange by_curl = exchange(c.ask, c.script, true);
    const Exchange plain = exchange(c.ask, c.script, false);
    EXPECT_EQ(plain.requests, by_curl.requests) << c.name;
    EXPECT_EQ(plain.outcome, by_curl.outcome) << c.name;
    EXPECT_EQ(plain.connections, by_curl.connections) << c.name;
  }
}

// Spelt out, this is a 200 answer with the lines "X-A: 1" and "Content-Length: 2", a blank line
// and the body "ok".
const std::string kOk = plain_answer("X-A: 1\r\n", "ok");

TEST(PlainHttp, RequestsGoOutAsLibcurlSendsThem) {
  // Builds a request from scratch for the cases that must not inherit the default headers or the
  // default body.
  auto ask = [](std::string method, std::string path, std::vector<HttpHeader> headers,
                std::string body) {
    Ask out;
    out.method = std::move(method);
    out.path = std::move(path);
    out.headers = std::move(headers);
    out.body = std::move(body);
    return out;
  };
  // The sizes 65,536 and 196,608 are 64 KiB and 192 KiB. The second is the largest body the plain
  // client accepts; one byte more is left to libcurl, as the test of what it takes checks.
  const std::vector<Case> cases = {
      {"a model call", Ask{}, answer(kOk)},
      {"a post without a content type", ask("POST", "/p", {{"X-Key", "v"}}, "a=1"), answer(kOk)},
      {"an empty post", ask("POST", "/p", {}, ""), answer(kOk)},
      {"a raw post with no content type",
       [&] {
         // The counterpart of the post without a content type above it, with `label_form_body`
         // off. Together the two cases compare the request's headers with the flag on and off.
         Ask raw = ask("POST", "/p", {{"Title", "t"}}, "hello");
         raw.label_form_body = false;
         return raw;
       }(),
       answer(kOk)},
      {"a get", ask("GET", "/models?x=1&y=%20z", {}, ""), answer(kOk)},
      {"a put with an empty header",
       ask("PUT", "/items/7", {{"X-Empty", ""}, {"Content-Type", "text/plain"}}, "put body"),
       answer(kOk)},
      {"a delete", ask("DELETE", "/items/7", {}, ""), answer(kOk)},
      {"a delete with a body", ask("DELETE", "/items/7", {}, "why"), answer(kOk)},
      {"a get with a body", ask("GET", "/q", {}, "q"), answer(kOk)},
      {"a patch", ask("PATCH", "/p", {{"Content-Type", "application/json"}}, "{}"), answer(kOk)},
      {"a post past the buffers' first size",
       ask("POST", "/big", {{"Content-Type", "application/json"}}, std::string(65'536, 'p')),
       answer(kOk)},
      {"the longest post it takes",
       ask("POST", "/big", {{"Content-Type", "application/json"}}, std::string(196'608, 'p')),
       answer(kOk)},
      {"repeated names and spaces inside values",
       ask("POST", "/h", {{"User-Agent", "velmiros/1 (x)"}, {"X-M", "a"}, {"X-M", "b  c "}}, "b"),
       answer(kOk)},
      {"a path with every allowed sign", ask("GET", "/a-b_c.d~e/!$&'()*+,;=:@/f?g=/h?i", {}, ""),
       answer(kOk)},
  };
  expect_same_exchanges(cases);
}

TEST(PlainHttp, BodiesWithAPieceGoOutAsTheJoinedBody) {
  // A body with a piece held elsewhere goes out, from either client, as the body with the piece
  // put in its place would.
  struct Spliced {
    // A body, a piece and the byte offset `at` where the piece belongs. Offsets at the very start
    // and the very end are included because one of the two halves of the body is then empty.
    std::string name;
    std::string body;
    std::string piece;
    std::size_t at;
  };
  const std::string prompt = "\"" + std::string(30'000, 's') + "\"";
  // The last entry adds up to 96,608 + 100,000 = 196,608 bytes. The 192 KiB limit is therefore met
  // by the body and the piece together, not by either of them alone.
  const Spliced cases[] = {
      {"a piece inside", R"({"messages":[{"content":}]})", prompt, 26},
      {"a piece first", "]", "[" + prompt, 0},
      {"a piece last", "[", prompt + "]", 1},
      {"a piece alone", "", prompt, 0},
      {"an empty piece", "{}", "", 1},
      {"past the buffers' first size", std::string(40'000, 'b'), std::string(40'000, 'p'), 20'000},
      {"the longest post it takes", std::string(96'608, 'b'), std::string(100'000, 'p'), 5},
  };
  for (const auto& c : cases) {
    Ask joined;
    // The expected request is made by cutting the body at the offset and joining the parts in an
    // ordinary string, with no piece involved. Sent by libcurl, it is the reference for both
    // clients.
    joined.body = c.body.substr(0, c.at) + c.piece + c.body.substr(c.at);
    Ask spliced;
    spliced.body = c.body;
    // The request shares ownership of the piece, so no copy has to be made for the two exchanges
    // that use it.
    spliced.piece = std::make_shared<const std::string>(c.piece);
    spliced.piece_at = c.at;
    const Exchange expected = exchange(joined, answer(kOk), true);
    // libcurl is checked as well, because a request with a piece may go to either client and has
    // to look the same from both.
    for (const bool by_libcurl : {false, true}) {
      const Exchange sent = exchange(spliced, answer(kOk), by_libcurl);
      EXPECT_EQ(sent.requests, expected.requests) << c.name << " by libcurl " << by_libcurl;
      EXPECT_EQ(sent.outcome, expected.outcome) << c.name << " by libcurl " << by_libcurl;
    }
  }
}

TEST(PlainHttp, AnswersAreReadAsLibcurlReadsThem) {
  // Chunk sizes are hexadecimal: 5, 1 and A announce 5, 1 and 10 bytes and give "hello
  // 0123456789", while B announces the 11 bytes of "0123456789a". The server closes after every
  // answer here, which ends the bodies without a length and cuts off the headers left incomplete.
  // Odd input, such as a length with a sign or two different lengths, is here to pin down
  // libcurl's own reading of it.
  const std::vector<Case> cases = {
      {"plain", Ask{}, answer(kOk)},
      {"no reason phrase", Ask{}, answer("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")},
      {"an error status", Ask{},
       answer("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: 4\r\n\r\nslow")},
      {"chunked with extensions and trailers", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n")},
      {"chunked in upper case hex without carriage returns", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
              "B\n0123456789a\n0\n\n")},
      {"a body up to the close", Ask{}, answer("HTTP/1.1 200 OK\r\nX-B: 2\r\n\r\nuntil close")},
      {"http 1.0", Ask{}, answer("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold")},
      {"http 1.0 without a length", Ask{}, answer("HTTP/1.0 200 OK\r\n\r\nold, no length")},
      {"no content", Ask{}, answer("HTTP/1.1 204 No Content\r\nX-C: 3\r\n\r\n")},
      {"not modified", Ask{}, answer("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n")},
      {"an interim answer first", Ask{},
       answer("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
              "Link: </a>\r\n\r\n" +
              kOk)},
      {"header lines of every shape", Ask{},
       answer("HTTP/1.1 200 OK\nX-Lf: only\nX-Spaced  :   v a l  \r\nX-Empty:\r\n"
              "X-Colons: a:b:c\r\ncontent-length:2\r\n\r\nok")},
      {"a header line without a colon", Ask{},
       answer("HTTP/1.1 200 OK\r\nNoColon\r\nContent-Length: 2\r\n\r\nok")},
      {"a folded header line", Ask{},
       answer("HTTP/1.1 200 OK\r\nX-A: 1\r\n  more: of it\r\n\tand more\r\n"
              "Content-Length: 2\r\n\r\nok")},
      {"a folded first header line", Ask{},
       answer("HTTP/1.1 200 OK\r\n folded: first\r\nContent-Length: 2\r\n\r\nok")},
      {"a length among headers cut short", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n")},
      {"chunks announced among headers cut short", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B")},
      {"an interim answer alone", Ask{}, answer("HTTP/1.1 100 Continue\r\n\r\n")},
      {"an interim answer and part of the next", Ask{},
       answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")},
      {"lower case protocol", Ask{}, answer("http/1.1 201 Made\r\nContent-Length: 2\r\n\r\nok")},
      {"both a length and chunks", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n")},
      {"a transfer coding before chunks", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n")},
      {"a length with a sign", Ask{}, answer("HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok")},
      {"a length with text after it", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok")},
      {"two lengths", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nok")},
      {"version two", Ask{}, answer("HTTP/2 200\r\nContent-Length: 2\r\n\r\nok")},
      {"version two point zero", Ask{}, answer("HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok")},
      {"blanks around a length", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length:\t 2 \r\n\r\nok")},
      {"a blank before the colon of a length", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nokay")},
      {"an empty line first", Ask{}, answer("\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
      {"switching protocols", Ask{},
       answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw bytes")},
      {"not modified with bytes after it", Ask{}, answer("HTTP/1.1 304 Not Modified\r\n\r\nstray")},
      {"a reason with odd bytes", Ask{},
       answer("HTTP/1.1 200 \x01\xff\r\nContent-Length: 2\r\n\r\nok")},
      {"a status followed by a tab", Ask{},
       answer("HTTP/1.1 200\tOK\r\nContent-Length: 2\r\n\r\nok")},
      {"a status without a reason", Ask{}, answer("HTTP/1.1 204\r\n\r\n")},
      {"a status line with blanks first", Ask{},
       answer(" HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
      {"a length of zero", Ask{}, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
      {"more bytes than the length", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokay")},
  };
  expect_same_exchanges(cases);
}

TEST(PlainHttp, CompressedAnswersAreDecodedAsLibcurlDecodesThem) {
  // A complete gzip stream with other bytes behind it. Content-Length covers both, so the extra
  // bytes reach the decoder as part of the body.
  const std::string leaky_gzip = gzip_of_hello() + "trailing";
  // Codings are listed in the order they were applied, so for "gzip, br" decoding starts with
  // brotli, and gzip data fails at once. The gzip body is 30 bytes long: the chunked case sends it
  // as a (10) and 14 (20) in hexadecimal, split inside the compressed data. The cut case sends the
  // first 15 bytes with a length of 15, so the transfer itself is complete and only the decoder
  // can notice that something is lacking.
  const std::vector<Case> cases = {
      {"gzip", Ask{}, answer(plain_answer("Content-Encoding: gzip\r\n", gzip_of_hello()))},
      {"x-gzip", Ask{}, answer(plain_answer("Content-Encoding: x-gzip\r\n", gzip_of_hello()))},
      {"deflate", Ask{}, answer(plain_answer("Content-Encoding: deflate\r\n", kZlibHello))},
      {"raw deflate", Ask{},
       answer(plain_answer("Content-Encoding: deflate\r\n", kRawDeflateHello))},
      {"brotli", Ask{}, answer(plain_answer("Content-Encoding: br\r\n", kBrotliHello))},
      {"zstd", Ask{}, answer(plain_answer("Content-Encoding: zstd\r\n", kZstdHello))},
      {"identity in a list", Ask{},
       answer(plain_answer("Content-Encoding: identity, GZIP\r\n", gzip_of_hello()))},
      {"gzip then brotli of plain text is bad brotli", Ask{},
       answer(plain_answer("Content-Encoding: gzip, br\r\n", gzip_of_hello()))},
      {"an unknown coding", Ask{}, answer(plain_answer("Content-Encoding: compress\r\n", "xx"))},
      {"an unknown coding of nothing", Ask{},
       answer(plain_answer("Content-Encoding: compress\r\n", ""))},
      {"five codings", Ask{},
       answer(plain_answer("Content-Encoding: identity,identity,identity,identity,gzip\r\n",
                           gzip_of_hello()))},
      {"a coding named for the transfer and one for the content", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Encoding: gzip\r\n"
              "Content-Length: 30\r\n\r\n" +
              gzip_of_hello())},
      {"chunked bad zstd", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nTransfer-Encoding: chunked\r\n\r\n"
              "4\r\nnope\r\n0\r\n\r\n")},
      {"chunked bad gzip", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
              "4\r\nnope\r\n0\r\n\r\n")},
      {"chunked unknown coding", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Encoding: lzma\r\nTransfer-Encoding: chunked\r\n\r\n"
              "4\r\nnope\r\n0\r\n\r\n")},
      {"six codings", Ask{},
       answer(
           plain_answer("Content-Encoding: identity,identity,identity,identity,identity,gzip\r\n",
                        gzip_of_hello()))},
      {"bad gzip", Ask{}, answer(plain_answer("Content-Encoding: gzip\r\n", "not gzip at all"))},
      {"bad deflate", Ask{},
       answer(plain_answer("Content-Encoding: deflate\r\n", "\xff\xff\xff\xff"))},
      {"bad zstd", Ask{}, answer(plain_answer("Content-Encoding: zstd\r\n", "not zstd"))},
      {"gzip with bytes after its end", Ask{},
       answer(plain_answer("Content-Encoding: gzip\r\n", leaky_gzip))},
      {"cut gzip", Ask{},
       answer(plain_answer("Content-Encoding: gzip\r\n", gzip_of_hello().substr(0, 15)))},
      {"chunked gzip", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
              "a\r\n" +
              gzip_of_hello().substr(0, 10) + "\r\n14\r\n" + gzip_of_hello().substr(10) +
              "\r\n0\r\n\r\n")},
  };
  expect_same_exchanges(cases);
}

TEST(PlainHttp, FailuresCarryLibcurlsKindTextAndCode) {
  Ask small;
  // Four bytes is less than each body used with it. "too long" has 8 bytes; of the two chunks of
  // 3, the first fits and the second goes over, so the limit is also met in the middle of a body.
  small.max_body_bytes = 4;
  Ask quick;
  // Shorter than the 700 ms for which the scripts below stay silent, so the time-out is reached
  // before the peer closes the connection.
  quick.timeout = 300ms;
  // The line limit is tried from both sides. "X-Long: ", 102,389 letters and the line end make
  // 102,399 bytes, and one letter more makes 102,400, which is 100 KiB. The totals of 307,200 and
  // 307,201 do the same around 300 KiB. The chunk size that is too long has 17 digits but the
  // value 1, so it is the number of digits that is tried and not the amount of data.
  const std::vector<Case> cases = {
      {"an empty reply", Ask{}, answer("")},
      {"a reset", Ask{},
       [](Peer& peer, int) {
         // No byte of an answer has been sent, so the client meets the reset while it waits for
         // the status line.
         peer.reset();
         return false;
       }},
      {"a reset after part of the body", Ask{},
       [](Peer& peer, int) {
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart");
         // Gives the client time to read the four bytes before the reset arrives. Without the
         // pause the reset could overtake them, and the two clients might fail at different points
         // from one run to the next.
         peer.pause(50ms);
         peer.reset();
         return false;
       }},
      {"not http", Ask{}, answer("hello there\r\n\r\n")},
      {"a status line cut short", Ask{}, answer("HTTP/1.1 20")},
      {"headers cut short", Ask{}, answer("HTTP/1.1 200 OK\r\nX-A: 1\r\n")},
      {"a four digit status", Ask{}, answer("HTTP/1.1 2000 OK\r\n\r\n")},
      {"a status under 100", Ask{}, answer("HTTP/1.1 099 Low\r\n\r\n")},
      {"a status of letters", Ask{}, answer("HTTP/1.1 abc OK\r\n\r\n")},
      {"an unknown version", Ask{}, answer("HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n")},
      {"version three", Ask{}, answer("HTTP/3.0 200 OK\r\nContent-Length: 0\r\n\r\n")},
      {"a header line over 100 KiB", Ask{},
       answer("HTTP/1.1 200 OK\r\nX-Long: " + std::string(102'400, 'l') +
              "\r\nContent-Length: 2\r\n\r\nok")},
      {"a header line at the limit", Ask{},
       answer("HTTP/1.1 200 OK\r\nX-Long: " + std::string(102'389, 'l') +
              "\r\nContent-Length: 2\r\n\r\nok")},
      {"a header line one byte over the limit", Ask{},
       answer("HTTP/1.1 200 OK\r\nX-Long: " + std::string(102'390, 'l') +
              "\r\nContent-Length: 2\r\n\r\nok")},
      {"headers of exactly 300 KiB", Ask{}, answer(headers_of_total(307'200))},
      {"headers one byte over 300 KiB", Ask{}, answer(headers_of_total(307'201))},
      {"headers over 300 KiB", Ask{},
       answer("HTTP/1.1 200 OK\r\n" +
              [] {
                std::string lines;
                // Forty lines of a little over 8,000 bytes come to more than 320,000, beyond the
                // 307,200 allowed in total, while each line alone is far below the limit for one
                // line.
                for (int i = 0; i < 40; ++i)
                  lines += "X-" + std::to_string(i) + ": " + std::string(8'000, 'h') + "\r\n";
                return lines;
              }() +
              "Content-Length: 2\r\n\r\nok")},
      {"a bad length", Ask{}, answer("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok")},
      {"a negative length", Ask{}, answer("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok")},
      {"a huge length", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok")},
      {"closed inside the body", Ask{},
       answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")},
      {"closed inside the chunks", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")},
      {"closed before the last chunk", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")},
      {"a chunk size that is not hex", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")},
      {"a chunk without its line end", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n")},
      {"a chunk size too long", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\nh\r\n"
              "0\r\n\r\n")},
      {"a bad trailer end", Ask{},
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\rX")},
      {"a declared length over the limit", small, answer(plain_answer("", "too long"))},
      {"a body over the limit without a length", small,
       answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ntoo long")},
      {"chunks over the limit", small,
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n"
              "0\r\n\r\n")},
      {"a compressed body over the limit", small,
       answer(plain_answer("Content-Encoding: gzip\r\n", gzip_of_hello()))},
      {"a time-out inside the body", quick,
       [](Peer& peer, int) {
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         // The connection stays open and silent past the client's 300 ms. A close at this point
         // would be the other error, that of a body cut short.
         peer.pause(700ms);
         return false;
       }},
      {"a time-out inside chunks", quick,
       [](Peer& peer, int) {
         // The chunk is complete, so the client is waiting for the next size line, not for the
         // rest of announced data, when its time runs out.
         peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
         peer.pause(700ms);
         return false;
       }},
      {"a time-out before the answer", quick,
       [](Peer& peer, int) {
         peer.pause(700ms);
         return false;
       }},
      {"a time-out inside the headers", quick,
       [](Peer& peer, int) {
         // The header lines are whole but the blank line never comes, so the time-out falls
         // between the status line and the body.
         peer.send("HTTP/1.1 200 OK\r\nX-A: 1\r\n");
         peer.pause(700ms);
         return false;
       }},
  };
  expect_same_exchanges(cases);
}

TEST(PlainHttp, BodiesStreamAsWithLibcurl) {
  Ask streamed;
  streamed.streamed = true;
  Ask success_only = streamed;
  // The reader is meant for successful answers only. Paired with the 400 answer below, it shows
  // where an error body goes when the caller wants just good answers streamed.
  success_only.streamed_success_only = true;
  Ask aborting = streamed;
  aborting.abort_stream = true;
  // Two chunks of 6 bytes each, sent in one piece. How many calls of the reader they turn into is
  // part of what is compared.
  const std::string events =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\ndata:1\r\n6\r\ndata:2\r\n0\r\n\r\n";
  const std::string refused = "HTTP/1.1 400 Bad\r\nContent-Length: 3\r\n\r\nbad";
  const std::vector<Case> cases = {
      {"a stream", streamed, answer(events)},
      {"a stream of a success", success_only, answer(events)},
      {"an error answer streamed", streamed, answer(refused)},
      {"an error answer kept whole", success_only, answer(refused)},
      {"a stream ended by its reader", aborting, answer(events)},
      {"a body in paced pieces", streamed,
       [](Peer& peer, int) {
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
         // The pauses make each part arrive as a read of its own. Without them the kernel could
         // join the parts, and the chunks handed to the reader would depend on timing instead of
         // on the client.
         peer.pause(30ms);
         peer.send("def");
         peer.pause(30ms);
         peer.send("ghi");
         return false;
       }},
      {"chunks in paced pieces", streamed,
       [](Peer& peer, int) {
         // Announces 6 bytes and sends 2. The next part brings the other 4 and stops between the
         // carriage return and the line feed of the following size line, so the client has to
         // carry its parsing state from one read to the next in the data and in a line end alike.
         peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nab");
         peer.pause(30ms);
         peer.send("cdef\r\n3\r");
         peer.pause(30ms);
         peer.send("\nghi\r\n0\r\n\r\n");
         return false;
       }},
      {"a compressed stream", streamed,
       answer(plain_answer("Content-Encoding: gzip\r\n", gzip_of_hello()))},
  };
  expect_same_exchanges(cases);
}

// While alive, every request goes to libcurl, its kept connections included: any proxy
// variable in the environment leaves requests to it.
class LibcurlOnly {
 public:
  // The value names a host that no test asks for and sets no proxy, so libcurl still connects
  // directly. The variable's presence is enough to turn the plain client away.
  LibcurlOnly() { ::setenv("no_proxy", "none.invalid", 1); }
  // Removes the variable instead of restoring an earlier value, so the tests expect it to be unset
  // beforehand.
  ~LibcurlOnly() { ::unsetenv("no_proxy"); }
};

// Several requests in a row to one server, each client with a server of its own: what the
// servers saw, what the clients made of it and how many connections they opened.
void expect_same_sequences(const std::string& name, const std::vector<Ask>& asks,
                           const ScriptedServer::Script& script) {
  auto run = [&](bool by_libcurl) {
    // Lives until the run returns, so it covers every request of the sequence and is gone before
    // the plain client's run begins.
    std::optional<LibcurlOnly> libcurl;
    if (by_libcurl) libcurl.emplace();
    ScriptedServer server(script);
    std::string outcomes;
    for (const Ask& ask : asks) {
      HttpRequest request;
      request.method = ask.method;
      request.url = server.url(ask.path);
      request.headers = ask.headers;
      request.body = ask.body;
      request.timeout = ask.timeout;
      // Checked for each request of the sequence, since a single one sent by the other client
      // would split the kept connections between the two.
      EXPECT_EQ(plain_http_takes(request), !by_libcurl) << name;
      outcomes += outcome(http_request(request), "") + "\n";
      std::this_thread::sleep_for(20ms);  // a close by the peer arrives before the next
    }
    Exchange out;
    for (const auto& seen : server.requests()) out.requests += seen + "\n----\n";
    out.outcome = outcomes;
    // The number that tells reuse from reconnecting: three requests over one connection count 1,
    // and over a new one each time 3.
    out.connections = server.accepted();
    for (std::string* text : {&out.requests, &out.outcome}) {
      *text = std::regex_replace(*text, std::regex(":" + std::to_string(server.port()) + "\\b"),
                                 ":PORT");
    }
    return out;
  };
  const Exchange by_curl = run(true);
  const Exchange plain = run(false);
  EXPECT_EQ(plain.requests, by_curl.requests) << name;
  EXPECT_EQ(plain.outcome, by_curl.outcome) << name;
  EXPECT_EQ(plain.connections, by_curl.connections) << name;
}

TEST(PlainHttp, ConnectionsAreKeptAndRetriedAsLibcurlDoes) {
  // The three requests have different paths and bodies, so the server's record shows which of them
  // was sent a second time and in what order.
  Ask first;
  first.path = "/1";
  first.body = "one";
  Ask second = first;
  second.path = "/2";
  second.body = "two";
  Ask third = first;
  third.path = "/3";
  third.body = "three";
  const std::vector<Ask> asks = {first, second, third};
  // Makes a script that answers the first `answered` requests of each connection and drops the one
  // after. With 1, and a client that tries again on a new connection, the peer reads /1, /2, /2,
  // /3, /3 over three connections: every new connection starts counting at 0 and so answers the
  // repeated request. With 0 no request is answered at all.
  auto closing_after = [](int answered, bool reset) {
    return [answered, reset](Peer& peer, int n) {
      if (n >= answered) {
        // The reset has to be set up before the script returns, as serve() closes the connection
        // right after that.
        if (reset) peer.reset();
        return false;  // closes a kept connection with the request unanswered
      }
      peer.send(kOk);
      return true;
    };
  };
  expect_same_sequences("kept", asks, answer(kOk, true));
  expect_same_sequences("closed by the peer after each answer", asks, answer(kOk));
  expect_same_sequences("closed when the next request came", asks, closing_after(1, false));
  expect_same_sequences("reset when the next request came", asks, closing_after(1, true));
  expect_same_sequences("closed at every request", asks, closing_after(0, false));
  // From here on the peer would keep the connection in every case. If a new one is opened, the
  // client decided so from the answer: its version, its Connection header, stray bytes after the
  // body or a failure to read it.
  expect_same_sequences("http 1.0", asks,
                        answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true));
  expect_same_sequences(
      "http 1.0 kept alive", asks,
      answer("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true));
  expect_same_sequences(
      "told to close", asks,
      answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true));
  // Stray bytes would be taken for the start of the next answer if the connection were used again,
  // so this compares how both clients deal with them.
  expect_same_sequences("bytes after the body", asks,
                        answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", true));
  expect_same_sequences(
      "bytes after the last chunk", asks,
      answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nEXTRA",
             true));
  expect_same_sequences("no content", asks, answer("HTTP/1.1 204 No Content\r\n\r\n", true));
  expect_same_sequences("an error answer", asks,
                        answer("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", true));
  expect_same_sequences("a failed answer", asks,
                        answer("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nok", true));
}

// Each client keeps connections for a bounded number of origins. Origins met once and gone (a
// server stopped, a port used once) give their places to new ones instead of keeping every later
// origin from being kept.
TEST(PlainHttp, NewOriginsAreKeptAfterManyGoneOnes) {
  constexpr int kMoreOriginsThanKept = 70;  // a client keeps 64
  // Both clients go through the same steps and are held to the same fixed result, so here libcurl
  // is checked as well and not just used as the reference.
  for (const bool by_libcurl : {false, true}) {
    const char* client = by_libcurl ? "libcurl" : "plain";
    std::optional<LibcurlOnly> libcurl;
    if (by_libcurl) libcurl.emplace();
    auto ask = [&](const ScriptedServer& server) {
      HttpRequest request;
      request.method = "POST";
      request.url = server.url("/");
      request.body = "x";
      EXPECT_EQ(plain_http_takes(request), !by_libcurl);
      return outcome(http_request(request), "");
    };
    // Each turn starts a server, sends it one request and stops it, which leaves behind an origin
    // that will not be asked again. After 70 turns there have been more origins than places.
    for (int gone = 0; gone < kMoreOriginsThanKept; ++gone) {
      ScriptedServer server(answer(kOk));  // closes after its answer: it stops at once
      EXPECT_TRUE(ask(server).starts_with("status=200")) << client;
    }
    // This server keeps its connection open, so whether the connection is used again depends on
    // the client alone.
    ScriptedServer server(answer(kOk, true));
    const std::string first = ask(server);
    EXPECT_EQ(ask(server), first) << client;
    // One connection for two requests shows that the new origin was given a place. With all places
    // still held by the servers that are gone, the second request would have opened a second
    // connection.
    EXPECT_EQ(server.accepted(), 1) << client;
  }
}

TEST(PlainHttp, ConnectFailuresAndStopsAreLibcurls) {
  // Taken from a server that is stopped at the end of the block, so nothing listens on the port
  // any more and a connection to it is refused.
  int closed_port;
  {
    ScriptedServer gone(answer(kOk));
    closed_port = gone.port();
  }
  // Returns the outcome of a request that may fail, with both time limits and the stop token
  // chosen by the caller. The shorter of the two limits decides which time-out is tested.
  auto failure = [&](const std::string& url, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds connect_timeout, std::stop_token stop,
                     bool by_libcurl) {
    std::optional<LibcurlOnly> libcurl;
    if (by_libcurl) libcurl.emplace();
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = "x";
    request.timeout = timeout;
    request.connect_timeout = connect_timeout;
    request.stop = std::move(stop);
    EXPECT_EQ(plain_http_takes(request), !by_libcurl) << url;
    return outcome(http_request(request), "");
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  EXPECT_EQ(failure(refused, 5s, 5s, {}, false), failure(refused, 5s, 5s, {}, true));

  // A listener that never accepts: once its queue is full, connections are never answered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at bind; getsockname then reads it
  // back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // With a queue length of zero, these few connections are more than the listener can hold. Later
  // attempts get neither an acceptance nor a refusal, which is what a connect time-out needs.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    // Non-blocking: the connection only has to reach the backlog.
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Lets the fillers settle in the queue before the first measured attempt.
  std::this_thread::sleep_for(50ms);
  const std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // libcurl words the connect time-out in one of two ways, by which of its checks sees it
  // first (on a loaded machine its transfer loop can come before its connect step): the plain
  // client's outcome is libcurl's, or libcurl's with the transfer loop's wording.
  const std::string plain_connect = failure(stalled, 5s, 200ms, {}, false);
  const std::string curl_connect = failure(stalled, 5s, 200ms, {}, true);
  // Only the wording is given this leeway. The rest of the text, with the kind and the code, must
  // still match after the replacement, and the replacement is applied to the plain client's text
  // alone.
  if (plain_connect != curl_connect) {
    EXPECT_EQ(std::regex_replace(plain_connect,
                                 std::regex("Failed to connect to \\S+ port \\d+ after # ms: "
                                            "Timeout was reached"),
                                 "Connection timeout after # ms"),
              curl_connect)
        << "the connect time-out";
  }
  EXPECT_EQ(failure(stalled, 200ms, 5s, {}, false), failure(stalled, 200ms, 5s, {}, true))
      << "the whole time-out while connecting";
  // Stops the request from another thread after 100 ms, while it is still connecting and far from
  // its limits of 5 s. The stopper is declared after the stop source, so it is joined before the
  // source goes away.
  auto stopped = [&](bool by_libcurl) {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    return failure(stalled, 5s, 5s, stop.get_token(), by_libcurl);
  };
  EXPECT_EQ(stopped(false), stopped(true));
  // Closed only now, because the full queue is needed by all the connect cases above.
  for (int fd : fillers) ::close(fd);
  ::close(listener);

  // A stop while the answer is awaited, and one given before the request.
  ScriptedServer slow([](Peer& peer, int) {
    // Longer than the 900 ms allowed below, so a client that noticed the stop only once the peer
    // had closed would miss that bound.
    peer.pause(1s);
    return false;
  });
  auto stopped_waiting = [&](bool by_libcurl) {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = failure(slow.url("/"), 5s, 5s, stop.get_token(), by_libcurl);
    // Comparing the outcomes would not show a stop that takes effect late in both clients, so the
    // time is checked as well. The stop comes at 100 ms, which leaves plenty of room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    return out;
  };
  EXPECT_EQ(stopped_waiting(false), stopped_waiting(true));
  // A request stopped before it starts is not sent at all.
  std::stop_source early;
  early.request_stop();
  // The count before the two stopped requests. The requests of the runs above are already in it,
  // since the server records a request before its script starts to sleep.
  const std::size_t seen = slow.requests().size();
  EXPECT_EQ(failure(slow.url("/"), 5s, 5s, early.get_token(), false),
            failure(slow.url("/"), 5s, 5s, early.get_token(), true));
  // A request sent by mistake would need a moment to reach the server's record; without the wait
  // the check could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.requests().size(), seen);
}

// The request's on_sent hook: once per request, on the calling thread. The plain client runs
// it once the whole request is written and before it reads the answer (the peer here answers
// only after the hook ran), also when a kept connection the peer closed is tried again on a new
// one; libcurl's path runs it before anything is sent; a request the plain client could not
// write does not run it.
TEST(PlainHttp, TheSentHookRunsOnceBetweenTheWriteAndTheRead) {
  // The entries below are filled in by position, so the order of these fields matters. `calls` and
  // `peer_had_the_request_at_the_hook` are expected results; the others, apart from the name and
  // `answered`, set up the case.
  struct Check {
    std::string name;
    bool by_libcurl;
    bool peer_up = true;
    bool kept_connection_closed = false;  // the peer closes a kept one when the next request comes
    int calls;
    bool peer_had_the_request_at_the_hook;  // read by the peer while the hook ran
    bool answered = true;
  };
  const Check checks[] = {
      {"plain", false, true, false, 1, true},
      {"plain, again on a new connection", false, true, true, 1, true},
      {"plain, refused", false, false, false, 0, false, false},
      {"libcurl", true, true, false, 1, false},
      {"libcurl, refused", true, false, false, 1, false, false},
  };
  for (const auto& check : checks) {
    std::optional<LibcurlOnly> libcurl;
    if (check.by_libcurl) libcurl.emplace();
    // Set by the hook on the test's thread and awaited by the peer's script. It is declared before
    // the server, so it outlives the threads that read it.
    std::atomic<bool> hooked = false;
    // Held by pointer so that the refused cases can stop the server and still use its url.
    auto server = std::make_unique<ScriptedServer>([&](Peer& peer, int n) {
      // Closes without waiting for the hook. The repeated request arrives on a new connection with
      // `n` at 0 and goes on to the answer below.
      if (check.kept_connection_closed && n > 0) return false;
      // Bounded, so that a client that reads the answer before it runs the hook ends in a failed
      // check and not in a hang.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!hooked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      peer.send(hooked ? kOk : plain_answer("", "answered before the hook"));
      return true;
    });
    const std::string url = server->url("/");
    if (!check.peer_up) server.reset();
    auto ask = [&] {
      // Cleared for every request, otherwise the second one would find the flag still set by the
      // first and the peer would answer without waiting.
      hooked = false;
      HttpRequest request;
      request.method = "POST";
      request.url = url;
      request.body = "x";
      request.timeout = 5s;
      EXPECT_EQ(plain_http_takes(request), !check.by_libcurl) << check.name;
      int calls = 0;
      bool peer_had_it = false;
      const auto caller = std::this_thread::get_id();
      // Counted before the request goes out: the peer may read it before the hook runs.
      const std::size_t before = server ? server->requests().size() : 0;
      request.on_sent = [&] {
        ++calls;
        EXPECT_EQ(std::this_thread::get_id(), caller) << check.name;
        // Where the peer must have the request, a loaded machine may take a while to read it;
        // where it must not, a short look is enough to see one sent too early.
        const auto until = std::chrono::steady_clock::now() +
                           (check.peer_had_the_request_at_the_hook ? 3000ms : 300ms);
        while (server && server->requests().size() == before &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        // Compared with the count from before the request, because in the second call the server
        // already holds the first request.
        peer_had_it = server && server->requests().size() > before;
        // Set last, after the look at the server's record, because it releases the peer to answer.
        hooked = true;
      };
      auto response = http_request(request);
      // On the closed connection the request is written twice, yet one call is expected. The flag
      // stays set from the first write, so the peer can answer the second one.
      EXPECT_EQ(calls, check.calls) << check.name;
      EXPECT_EQ(peer_had_it, check.peer_had_the_request_at_the_hook) << check.name;
      EXPECT_EQ(response.has_value(), check.answered) << check.name;
      if (response) {
        // The peer sends a different body when its wait ran out, so this also fails if the answer
        // came without the hook.
        EXPECT_EQ(response->body, "ok") << check.name;
      }
    };
    ask();
    if (check.kept_connection_closed) {
      // Lets the first exchange settle, so that the second request finds the kept connection ready
      // for use.
      std::this_thread::sleep_for(20ms);
      ask();  // on the kept connection, which the peer closes: again on a new one
      // One connection for the first request and its repeated use, and one for the second attempt.
      // A count of 1 would mean that the peer's close was never met, and the case would not have
      // tested the retry.
      EXPECT_EQ(server->accepted(), 2) << check.name;
    }
  }
}

// Requests whose bytes or handling the plain client does not know are left to libcurl.
TEST(PlainHttp, TakesOnlyRequestsItSendsAsLibcurlDoes) {
  // A change to a request the plain client accepts, and whether it still accepts it afterwards.
  struct Check {
    std::string name;
    std::function<void(HttpRequest&)> change;
    bool taken;
  };
  // Each entry changes one thing, so a refusal can be put down to that change. The pair with a
  // piece stands on both sides of the size limit: 96,608 + 100,000 is 196,608 bytes, exactly 192
  // KiB, and is taken, while one byte more is not.
  const Check checks[] = {
      {"a model call", [](HttpRequest&) {}, true},
      {"a get", [](HttpRequest& r) { r.method = "GET"; }, true},
      {"a head", [](HttpRequest& r) { r.method = "HEAD"; }, false},
      {"another method", [](HttpRequest& r) { r.method = "OPTIONS"; }, false},
      {"https", [](HttpRequest& r) { r.url = "https://127.0.0.1:8443/v1"; }, false},
      {"a host name", [](HttpRequest& r) { r.url = "http://localhost:8080/v1"; }, false},
      {"an address libcurl rewrites", [](HttpRequest& r) { r.url = "http://127.1:8080/v1"; },
       false},
      {"a part with a leading zero", [](HttpRequest& r) { r.url = "http://127.0.0.01:8080/v1"; },
       false},
      {"ipv6", [](HttpRequest& r) { r.url = "http://[::1]:8080/v1"; }, false},
      {"the default port written out", [](HttpRequest& r) { r.url = "http://127.0.0.1:80/v1"; },
       false},
      {"the default port", [](HttpRequest& r) { r.url = "http://127.0.0.1/v1"; }, true},
      {"an empty port", [](HttpRequest& r) { r.url = "http://127.0.0.1:/v1"; }, false},
      {"no path", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080"; }, false},
      {"a query", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080/v1?a=b/../c"; }, true},
      {"a dot segment", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080/v1/../x"; }, false},
      {"a last dot segment", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080/v1/."; }, false},
      {"a fragment", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080/v1#f"; }, false},
      {"a space", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080/v 1"; }, false},
      {"a bad escape", [](HttpRequest& r) { r.url = "http://127.0.0.1:8080/v%1"; }, false},
      {"user info", [](HttpRequest& r) { r.url = "http://u:p@127.0.0.1:8080/v1"; }, false},
      {"upper case scheme", [](HttpRequest& r) { r.url = "HTTP://127.0.0.1:8080/v1"; }, false},
      {"a pinned address", [](HttpRequest& r) { r.resolve = {"x:1:127.0.0.1"}; }, false},
      {"redirects to follow", [](HttpRequest& r) { r.max_redirects = 1; }, false},
      {"a host header",
       [](HttpRequest& r) {
         r.headers.push_back({"host", "x"});
       },
       false},
      {"an accept header",
       [](HttpRequest& r) {
         r.headers.push_back({"Accept", "a/b"});
       },
       false},
      {"an expect header",
       [](HttpRequest& r) {
         r.headers.push_back({"Expect", "100"});
       },
       false},
      {"a length header",
       [](HttpRequest& r) {
         r.headers.push_back({"Content-Length", "1"});
       },
       false},
      {"an empty content type",
       [](HttpRequest& r) {
         r.headers.push_back({"Content-Type", ""});
       },
       false},
      {"a value of blanks",
       [](HttpRequest& r) {
         r.headers.push_back({"X-A", "  "});
       },
       false},
      {"an empty value",
       [](HttpRequest& r) {
         r.headers.push_back({"X-A", ""});
       },
       true},
      {"a body over 64 KiB", [](HttpRequest& r) { r.body.assign(65'537, 'b'); }, true},
      {"a body over 192 KiB", [](HttpRequest& r) { r.body.assign(196'609, 'b'); }, false},
      {"a body and its piece over 192 KiB together",
       [](HttpRequest& r) {
         r.body.assign(96'609, 'b');
         r.body_piece = std::make_shared<const std::string>(100'000, 'p');
       },
       false},
      {"a body and its piece of 192 KiB together",
       [](HttpRequest& r) {
         r.body.assign(96'608, 'b');
         r.body_piece = std::make_shared<const std::string>(100'000, 'p');
       },
       true},
      {"a header libcurl refuses",
       [](HttpRequest& r) {
         r.headers.push_back({"X-A", "a\nb"});
       },
       false},
  };
  for (const auto& check : checks) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:8080/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    // Applied to a request built anew in every turn, so no change leaks into the next case.
    check.change(request);
    EXPECT_EQ(plain_http_takes(request), check.taken) << check.name;
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:8080/v1";
  // The variables are set one at a time and removed again after the check, so each is shown to be
  // enough by itself.
  for (const char* variable :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::setenv(variable, "", 1);
    EXPECT_FALSE(plain_http_takes(request)) << variable;
    ::unsetenv(variable);
  }
  // Names that only begin, end or are spelt like one of them set no proxy.
  for (const char* variable : {"http_prox", "http_proxy_", "xhttp_proxy", "Http_Proxy", "NO_PROXYS",
                               "all_proxies", "HTTPS_PROXY_OFF"}) {
    ::setenv(variable, "127.0.0.1:9", 1);
    EXPECT_TRUE(plain_http_takes(request)) << variable;
    ::unsetenv(variable);
  }
  // Accepted again once the variables are gone. The environment is therefore looked at for every
  // request, not once per process, and LibcurlOnly depends on that to switch clients back and
  // forth.
  EXPECT_TRUE(plain_http_takes(request));
}

// Looks through the process's own memory map, which Linux lists in this file. The search text
// stops before the version suffix, so any version of the library counts. If the list cannot be
// opened, the result is false.
bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// A model call by the plain client, then the same call by libcurl; ends the process with what it
// saw: 1 when the first call mapped libcurl, 2 when the second did not, 4 when the two
// exchanges differ.
[[noreturn]] void call_plain_then_by_libcurl(const char* loader_path) {
  // Set before the first request of the process, so the client meets it on its very first
  // decision. The dynamic loader reads this variable at program start, so setting it now affects
  // what the client finds in the environment and not the libraries already loaded.
  if (loader_path != nullptr) ::setenv("LD_LIBRARY_PATH", loader_path, 1);
  const Exchange plain = exchange(Ask{}, answer(kOk, true), false);
  // Has to be looked up before the next exchange, because that one opens libcurl and the library
  // would then be mapped in any case.
  const bool mapped_by_plain = libcurl_mapped();
  const Exchange by_curl = exchange(Ask{}, answer(kOk, true), true);
  const bool same = plain.requests == by_curl.requests && plain.outcome == by_curl.outcome;
  // Without the exit handlers: the leak check of a sanitizer build would set a code of its own.
  std::_Exit((mapped_by_plain ? 1 : 0) | (libcurl_mapped() ? 0 : 2) | (same ? 0 : 4));
}

// Each case in a fresh process that has mapped nothing of libcurl (the death test runs the
// program again for it). With nothing in the environment to lead the loader elsewhere, the
// plain client's call is made without libcurl; with a library path set, libcurl is opened first
// and asked, as it must be when the build's file may not be the one loaded.
TEST(PlainHttpDeathTest, RequestsItTakesLeaveLibcurlUnopenedWhileTheBuiltFileIsTheOneLoaded) {
  // Without a record of the libcurl file there is nothing to compare the installed one with, so
  // the promise tested here does not apply.
  if (!plain::kBuiltLibcurlRead) GTEST_SKIP() << "the build read no libcurl file";
  // Either variable, inherited by the child processes, would change the first expected exit code.
  if (std::getenv("LD_LIBRARY_PATH") != nullptr || std::getenv("LD_PRELOAD") != nullptr) {
    GTEST_SKIP() << "the loader's environment is set";
  }
  // The style that starts the program anew. A plain fork would inherit a libcurl already opened by
  // the tests that ran earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 0 needs all three: the plain call left libcurl unmapped, the second call mapped it, and
  // the exchanges were equal. Code 1 in the next check means that libcurl was already open after
  // the first call, with the other two conditions still met.
  EXPECT_EXIT(call_plain_then_by_libcurl(nullptr), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(call_plain_then_by_libcurl("/nonexistent"), testing::ExitedWithCode(1), "");
}

// The record of a libcurl file against the file itself and the loader's variables.
TEST(PlainHttp, TheBuiltLibcurlFileCountsOnlyWhileUnchangedAndNotRedirected) {
  if (std::getenv("LD_LIBRARY_PATH") != nullptr || std::getenv("LD_PRELOAD") != nullptr) {
    GTEST_SKIP() << "the loader's environment is set";
  }
  test_support::TestDir dir;
  const std::string path = (dir.path() / "libcurl.so.4").string();
  // The content is no library and need not be one. Its size is taken from stat below, so the text
  // could be anything.
  test_support::write_file(path, "seven bytes");
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  // A record that matches the file just written. It borrows the path's characters, so `path` has
  // to stay alive and unchanged as long as the record and its copies are used.
  const plain::BuiltLibcurl read{path.c_str(),         file.st_size, file.st_mtim.tv_sec,
                                 file.st_mtim.tv_nsec, 0x075801,     0};
  struct Case {
    std::string name;
    std::function<void(plain::BuiltLibcurl&)> change;
    const char* variable;  // set to "/x" while the case is checked
    bool unchanged;
  };
  // Declared outside the case for the same reason: the record only points at the characters, and a
  // temporary would be gone by the time of the check.
  const std::string missing = path + ".old";
  // Each entry spoils one field or sets one variable. Flipping the lowest bit of the nanoseconds
  // always gives a different value, and for zero it gives 1, so the field cannot turn negative.
  const Case cases[] = {
      {"the same file", [](plain::BuiltLibcurl&) {}, nullptr, true},
      {"another size", [](plain::BuiltLibcurl& b) { ++b.size; }, nullptr, false},
      {"another second", [](plain::BuiltLibcurl& b) { --b.modified_seconds; }, nullptr, false},
      {"another nanosecond", [](plain::BuiltLibcurl& b) { b.modified_nanoseconds ^= 1; }, nullptr,
       false},
      {"no file", [&](plain::BuiltLibcurl& b) { b.path = missing.c_str(); }, nullptr, false},
      {"a library path", [](plain::BuiltLibcurl&) {}, "LD_LIBRARY_PATH", false},
      {"a preloaded library", [](plain::BuiltLibcurl&) {}, "LD_PRELOAD", false},
  };
  for (const auto& c : cases) {
    // Every case starts from a copy of the matching record, so changes do not add up.
    plain::BuiltLibcurl built = read;
    c.change(built);
    if (c.variable != nullptr) ::setenv(c.variable, "/x", 1);
    EXPECT_EQ(plain::libcurl_file_unchanged(built), c.unchanged) << c.name;
    // Removing the variable restores the earlier state, because the test is skipped at the top
    // when either of them was already set.
    if (c.variable != nullptr) ::unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace velmiros::base
