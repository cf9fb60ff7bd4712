// The chat load of `make bench`: Beast WebSocket clients on a few threads, one strand each.
#include "websocket_chats.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "figure_table.hpp"
#include "loopback_http.hpp"

namespace velmiros::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Drives a set of WebSocket clients from one io_context served by a few threads, and collects
// their reply times and failures. The calling thread opens the chats, waits on a shared tally
// until they are connected or broken, staggers their first messages, then waits again until they
// are done. Each chat is a chain of callbacks: connect, handshake, a read loop, and a timer that
// triggers the next send after a reply. Chats report only through the tally, whose mutex guards
// it, while their own fields rely on their strand.
constexpr int kChatsPerAddress = 4;
constexpr int kClientThreads = 4;
constexpr auto kConnectTime = std::chrono::seconds(60);
constexpr auto kReplyTime = std::chrono::seconds(30);
constexpr std::string_view kMessage = R"({"type":"message","content":"ping"})";

// What all chats share: the counts the waiting thread watches and the reply times.
struct Tally {
  // Guards the counters and reply_ms, which client threads change while the calling thread waits
  // on them.
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  int finished = 0;  // chats done with their messages, or broken
  int failures = 0;
  std::vector<double> reply_ms;

  // Runs the change under the lock and notifies after releasing it, so a woken waiter need not
  // block on a mutex still held here.
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// One client connection. Its stream and timer share a strand, so handlers never run concurrently
// and the fields below need no lock. Each pending callback holds a shared_ptr to the chat, which
// keeps the buffer and stream alive until it has run.
class Chat : public std::enable_shared_from_this<Chat> {
 public:
  Chat(net::io_context& io, Tally& tally, std::uint16_t port, std::string source, std::string path,
       int messages, std::chrono::milliseconds gap)
      : ws_(net::make_strand(io)),
        timer_(ws_.get_executor()),
        tally_(tally),
        port_(port),
        source_(std::move(source)),
        path_(std::move(path)),
        messages_(messages),
        gap_(gap) {}

  void connect() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    // Port 0 lets the system pick the port; only the source address matters. Binding has to come
    // before connecting, hence the explicit open.
    if (!ec) socket.bind(tcp::endpoint(net::ip::make_address(source_), 0), ec);
    if (ec) return broken();
    // The chat upgrade asks for the operator's credentials, as every API route does.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::authorization, "Bearer " + std::string(kBenchOperatorToken));
    }));
    const tcp::endpoint daemon(net::ip::make_address("127.0.0.1"), port_);
    beast::get_lowest_layer(ws_).async_connect(
        daemon, [self = shared_from_this()](beast::error_code error) {
          if (error) return self->broken();
          self->ws_.async_handshake("127.0.0.1:" + std::to_string(self->port_), self->path_,
                                    [self](beast::error_code handshake) {
                                      if (handshake) return self->broken();
                                      self->read();
                                    });
        });
  }

  // The first message after `offset`, on the chat's strand.
  void begin(std::chrono::milliseconds offset) {
    net::post(ws_.get_executor(), [self = shared_from_this(), offset] {
      if (self->done_) return;
      self->timer_.expires_after(offset);
      self->timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->send();
      });
    });
  }

  // Posted to the strand, because the stream and timer must not be touched from the calling thread
  // while handlers may be using them. Closing the socket ends a pending read with an error.
  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->timer_.cancel();
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->broken();
      const std::string frame = beast::buffers_to_string(self->buffer_.data());
      // Without this the next frame would be appended to the one already handled.
      self->buffer_.consume(self->buffer_.size());
      self->on_frame(frame);
      if (!self->done_) self->read();
    });
  }

  void on_frame(std::string_view frame) {
    if (!connected_ && frame.find(R"("type":"connected")") != std::string_view::npos) {
      connected_ = true;
      tally_.update([&] { ++tally_.connected; });
      return;
    }
    const bool reply = frame.find(R"("type":"response")") != std::string_view::npos;
    const bool error = frame.find(R"("type":"error")") != std::string_view::npos;
    // Other frame kinds are skipped, as is a reply or error that arrives with no message
    // outstanding.
    if (!waiting_ || (!reply && !error)) return;
    waiting_ = false;
    const double ms = ms_since(sent_at_);
    tally_.update([&] {
      if (reply) {
        tally_.reply_ms.push_back(ms);
      } else {
        ++tally_.failures;
      }
    });
    if (sent_ >= messages_) return finish();
    // The gap runs from send to send, not from the reply. With a 1000 ms gap, a reply after 300 ms
    // leaves 700 ms to wait; one after 1500 ms puts the expiry in the past, so the next message
    // goes out at once.
    timer_.expires_at(sent_at_ + gap_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->send();
    });
  }

  void send() {
    if (done_) return;
    sent_at_ = Clock::now();
    waiting_ = true;
    ++sent_;
    ws_.text(true);
    ws_.async_write(net::buffer(kMessage),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) self->broken();
                    });
  }

  void finish() {
    if (done_) return;
    done_ = true;
    tally_.update([&] { ++tally_.finished; });
  }

  // The chat cannot go on: its unanswered messages count as failures.
  void broken() {
    if (done_) return;
    // Unsent messages plus the one in flight. With 5 messages, 3 sent and the third unanswered, 2
    // + 1 = 3 are lost; a chat that fails to connect loses all 5.
    const int lost = messages_ - sent_ + (waiting_ ? 1 : 0);
    tally_.update([&] { tally_.failures += lost; });
    finish();
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  Tally& tally_;
  std::uint16_t port_;
  std::string source_;
  std::string path_;
  int messages_;
  std::chrono::milliseconds gap_;
  bool connected_ = false;
  bool waiting_ = false;
  bool done_ = false;
  int sent_ = 0;
  Clock::time_point sent_at_;
};

}  // namespace

ChatLoad run_chats(std::uint16_t port, const std::vector<std::string>& agents, int chats,
                   int messages, std::chrono::milliseconds gap,
                   const std::function<void()>& all_open) {
  ChatLoad load;
  if (agents.empty() || chats <= 0) return load;
  net::io_context io;
  // Keeps run() from returning in the threads started below before any chat has queued work.
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
  Tally tally;
  std::vector<std::shared_ptr<Chat>> all;
  std::string source;
  for (int i = 0; i < chats; ++i) {
    if (i % kChatsPerAddress == 0) source = next_source_address();
    const std::string path = "/api/agents/" + agents[i % agents.size()] + "/ws";
    all.push_back(std::make_shared<Chat>(io, tally, port, source, path, messages, gap));
    all.back()->connect();
  }
  {
    std::unique_lock lock(tally.mutex);
    tally.changed.wait_for(lock, kConnectTime,
                           [&] { return tally.connected + tally.finished >= chats; });
    load.connected = tally.connected;
  }
  if (all_open) all_open();
  for (int i = 0; i < chats; ++i) {
    // With a 1000 ms gap and 4 chats the offsets are 0, 250, 500 and 750 ms.
    all[i]->begin(std::chrono::milliseconds(gap.count() * i / chats));
  }
  {
    std::unique_lock lock(tally.mutex);
    tally.changed.wait_for(lock, gap * messages + kReplyTime,
                           [&] { return tally.finished >= chats; });
    // Copied under the lock before the chats are closed, so errors caused by closing do not enter
    // the result.
    load.reply_ms = tally.reply_ms;
    // A chat still waiting when the time is over has lost what it did not get.
    load.failures = tally.failures + (chats - tally.finished);
  }
  for (auto& chat : all) chat->close();
  work.reset();
  // The handlers refer to tally and io, both locals here, so the threads must end before this
  // function returns.
  for (auto& t : threads) t.join();
  return load;
}

}  // namespace velmiros::bench
