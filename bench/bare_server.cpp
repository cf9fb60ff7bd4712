// The bare Beast server: accept, read a request, write the fixed bytes, read the next.
#include "bare_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

namespace velmiros::bench {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// One connection, kept alive by its own handlers: the pending operation holds a shared_ptr to it,
// and an error, the client's close included, starts no further one, which drops the last owner and
// closes the socket. It must be owned by a shared_ptr before read() is called, or shared_from_this
// throws.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& answer)
      : stream_(std::move(socket)), answer_(answer) {}

  void read() {
    // A fresh message keeps the last request's fields and body out of the next; buffer_ stays, as
    // it may already hold bytes of that next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->write();
                     });
  }

 private:
  void write() {
    net::async_write(stream_, net::buffer(answer_),
                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->read();
                     });
  }

  boost::beast::tcp_stream stream_;
  const std::string& answer_;
  boost::beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

// Member order matters: answer is declared before io and so outlives the sessions that refer to
// it.
struct BareServer::State {
  explicit State(std::string text, unsigned threads)
      : answer(std::move(text)),
        io(static_cast<int>(threads)),
        acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    // An accept must be pending before the workers start, as run() returns at once without work.
    accept();
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~State() {
    // An accept is always pending, so without stop() the joins would hang.
    io.stop();
    for (auto& worker : workers) worker.join();
  }

  void accept() {
    // A strand for each connection keeps its handlers from running on two threads at once.
    acceptor.async_accept(net::make_strand(io),
                          [this](boost::beast::error_code ec, tcp::socket socket) {
                            if (!ec) {
                              socket.set_option(tcp::no_delay(true));
                              std::make_shared<Session>(std::move(socket), answer)->read();
                            }
                            accept();
                          });
  }

  std::string answer;
  net::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::thread> workers;
};

BareServer::BareServer(std::string answer, unsigned threads)
    : state_(std::make_unique<State>(std::move(answer), threads)) {}

// Defined where State is complete, which unique_ptr needs to delete it.
BareServer::~BareServer() = default;

std::uint16_t BareServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

}  // namespace velmiros::bench
