// The plain client's reading of an answer: the status line, header blocks (interim ones
// dropped), a body framed by chunks, by its length or by the close, the content decoders and
// the caller's body limits and stream. Each rule is libcurl 7.88.1's, down to its texts for
// malformed answers, so that a caller cannot tell the two clients apart.
#include "plain_http.hpp"

#include "velmiros/text/ascii.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmiros::base::plain {
namespace {

// libcurl's receive buffer, and so the largest piece of a body handed on at once.
constexpr std::size_t kReadSize = 16384;
// libcurl's limits on answers: the buffer of one header line (its last byte is kept for a NUL)
// and the header lines of one request's answers together.
constexpr std::size_t kMaxHeaderLine = 100 * 1024;
constexpr std::uint64_t kMaxHeaderBytes = 300 * 1024;

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && text::iequals_ascii(line.substr(0, prefix.size()), prefix);
}

// Whether the first bytes of a header block can still start "HTTP/" (letter case aside).
bool may_be_status_line(std::string_view start) {
  const std::size_t compared = std::min<std::size_t>(start.size(), 5);
  return text::iequals_ascii(start.substr(0, compared),
                             std::string_view("HTTP/").substr(0, compared));
}

// libcurl's curlx_strtoofft over the rest of a Content-Length line.
enum class Number { Ok, Overflow, Invalid };
Number parse_length(std::string_view rest, long long& value) {
  std::size_t at = 0;
  while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
  if (at == rest.size()) return Number::Invalid;
  const char first = rest[at];
  if (first == '-' || first == ' ' || (first >= '\t' && first <= '\r')) return Number::Invalid;
  const std::string digits(rest.substr(at));
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE) return Number::Overflow;
  if (end == digits.c_str()) return Number::Invalid;
  value = parsed;
  return Number::Ok;
}

// Whether a "Name: a, b" header line lists `token` (letter case aside).
bool lists_token(std::string_view line, std::string_view name, std::string_view token) {
  if (!starts_with_nocase(line, name)) return false;
  std::string_view rest = line.substr(name.size());
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t,\r\n");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t,\r\n"), rest.size());
    if (text::iequals_ascii(rest.substr(0, end), token)) return true;
    rest.remove_prefix(end);
  }
  return false;
}

class AnswerReader {
 public:
  AnswerReader(int fd, Waiter& waiter) : fd_(fd), waiter_(waiter), request_(waiter.request()) {
    // An answer has a few headers: room for them at once, not grown one by one.
    constexpr std::size_t kHeaders = 8;
    response_.headers.reserve(kHeaders);
  }

  Answer read() {
    if (auto failure = read_headers()) return fail(std::move(*failure));
    if (!ended_) {
      if (auto failure = read_body()) return fail(std::move(*failure));
    }
    return finish();
  }

 private:
  // 1. Header blocks until the final one ends (or the peer closes).
  std::optional<HttpError> read_headers() {
    bool first_line = true;
    while (true) {
      std::size_t line_end;
      while ((line_end = in_.find('\n', pos_)) == std::string::npos) {
        if (in_.size() - pos_ + 1 > kMaxHeaderLine) return curl_error(kOutOfMemory, "");
        if (first_line && pos_ < in_.size() &&
            !may_be_status_line(std::string_view(in_).substr(pos_))) {
          return curl_error(kUnsupportedProtocol, "Received HTTP/0.9 when not allowed");
        }
        if (auto failure = fill(kReadSize)) return failure;
        if (ended_) return std::nullopt;
      }
      if (line_end + 2 - pos_ > kMaxHeaderLine) return curl_error(kOutOfMemory, "");
      // A view of the line in what was read: nothing is read into it while the line is taken.
      const std::string_view line = std::string_view(in_).substr(pos_, line_end + 1 - pos_);
      pos_ = line_end + 1;
      header_bytes_ += line.size();
      if (first_line) {
        if (!may_be_status_line(line)) {
          return curl_error(kUnsupportedProtocol, "Received HTTP/0.9 when not allowed");
        }
        if (auto failure = status_line(std::string(line))) return failure;
        add_header(line);  // "HTTP/" starts a new block: interim answers are dropped
        if (auto failure = header_size_failure()) return failure;
        first_line = false;
        continue;
      }
      if (auto failure = header_size_failure()) {
        // Counted after the line was taken in; only a line that fails first wins.
        if (line[0] != '\r' && line[0] != '\n') {
          if (auto line_failure = header_line(line)) return line_failure;
        }
        return failure;
      }
      if (line[0] == '\r' || line[0] == '\n') {
        const bool interim = status_ >= 100 && status_ <= 199;
        deducted_ = interim ? header_bytes_ : 0;
        if (interim && status_ != 101) {
          first_line = true;
          continue;
        }
        in_.erase(0, pos_);
        pos_ = 0;
        if (request_.on_head && status_ >= 200) request_.on_head(status_, response_.headers);
        return std::nullopt;
      }
      if (auto failure = header_line(line)) return failure;
    }
  }

  std::optional<HttpError> header_size_failure() const {
    if (header_bytes_ <= kMaxHeaderBytes) return std::nullopt;
    char text[96];
    std::snprintf(text, sizeof text, "Too large response headers: %llu > %llu",
                  static_cast<unsigned long long>(header_bytes_),
                  static_cast<unsigned long long>(kMaxHeaderBytes));
    return curl_error(kRecvError, text);
  }

  // A status line as servers write it: "HTTP/", a digit, ".", a digit, a space and three
  // digits, then the end or any other byte (kept as `after`; 0 at the end).
  struct PlainStatus {
    int major = 0, minor = 0, code = 0;
    char after = 0;
  };
  static std::optional<PlainStatus> plain_status_line(std::string_view line) {
    const auto digit = [&](std::size_t at) { return line[at] >= '0' && line[at] <= '9'; };
    if (line.size() < 12 || !line.starts_with("HTTP/") || !digit(5) || line[6] != '.' ||
        !digit(7) || line[8] != ' ' || !digit(9) || !digit(10) || !digit(11)) {
      return std::nullopt;
    }
    PlainStatus status{.major = line[5] - '0',
                       .minor = line[7] - '0',
                       .code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0')};
    // A NUL after the code ends the text the pattern reads, as the end does.
    if (line.size() > 12) status.after = line[12];
    return status;
  }

  // The first line of a block, read with libcurl's own patterns.
  std::optional<HttpError> status_line(const std::string& line) {
    int major = 0, minor = 0, code = 0;
    char separator = 0, digit4 = 0;
    char two_or_three[2];
    int matched = 0;
    if (const auto plain = plain_status_line(line)) {
      // What the pattern below reads from such a line, without the scan.
      major = plain->major;
      minor = plain->minor;
      separator = ' ';
      code = plain->code;
      digit4 = plain->after;
      matched = plain->after != 0 ? 5 : 4;
    } else {
      matched = std::sscanf(line.c_str(), " HTTP/%1d.%1d%c%3d%c", &major, &minor, &separator, &code,
                            &digit4);
    }
    int version = 0;
    if (matched == 1 && major >= 2 &&
        std::sscanf(line.c_str(), " HTTP/%1[23] %d", two_or_three, &code) == 2) {
      matched = 4;
      separator = ' ';
      minor = 0;
    } else if ((digit4 >= '0' && digit4 <= '9') || (matched >= 4 && code < 100)) {
      return curl_error(kUnsupportedProtocol, "Unsupported response code in HTTP response");
    }
    if (matched >= 4 && separator == ' ') {
      version = minor + 10 * major;
      if (version != 10 && version != 11 && version != 20) {
        char text[64];
        std::snprintf(text, sizeof text, "Unsupported HTTP version (%d.%d) in response",
                      version / 10, version % 10);
        return curl_error(kUnsupportedProtocol, text);
      }
    } else if (matched == 0) {
      matched = std::sscanf(line.c_str(), " HTTP %3d", &code);
      version = 10;
      if (matched <= 0) code = 200;  // "HTTP/" in another letter case: taken as 200
    } else {
      return curl_error(kUnsupportedProtocol, "Unsupported HTTP version in response");
    }
    status_ = code;
    version_ = version;
    if (version == 10) keep_ = false;
    bodyless_ = code >= 100 && code < 200;
    if (code == 204 || code == 304) {
      size_ = 0;
      bodyless_ = true;
    }
    return std::nullopt;
  }

  std::optional<HttpError> header_line(std::string_view line) {
    // What libcurl makes of the header for the transfer.
    if (!bodyless_ && starts_with_nocase(line, "Content-Length:")) {
      long long length = 0;
      switch (parse_length(line.substr(15), length)) {
        case Number::Ok:
          size_ = length;
          break;
        case Number::Overflow:
          keep_ = false;
          break;
        case Number::Invalid:
          return curl_error(kWeirdServerReply, "Invalid Content-Length: value");
      }
    } else if (starts_with_nocase(line, "Transfer-Encoding:")) {
      if (auto failure = decoders_.add(line.substr(18), true, chunked_)) {
        return curl_error(failure->code, failure->message);
      }
    } else if (starts_with_nocase(line, "Content-Encoding:")) {
      bool ignored = false;
      if (auto failure = decoders_.add(line.substr(17), false, ignored)) {
        return curl_error(failure->code, failure->message);
      }
    } else if (version_ == 10 && lists_token(line, "Connection:", "keep-alive")) {
      keep_ = true;
    } else if (lists_token(line, "Connection:", "close")) {
      keep_ = false;
    }
    // libcurl's store of headers: a folded line continues the header before it, any other
    // line must name a header.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!had_header_) return curl_error(43, "");
    } else if (line.find(':') == std::string_view::npos) {
      return curl_error(kWeirdServerReply, "Header without colon");
    }
    had_header_ = true;
    add_header(line);
    return std::nullopt;
  }

  // The caller's view of a header line, as the libcurl path collects it.
  void add_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      response_.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      response_.headers.push_back({std::string(text::trim_ascii_blanks(line.substr(0, colon))),
                                   std::string(text::trim_ascii_blanks(line.substr(colon + 1)))});
    }
  }

  // 2. The body, by the framing the headers chose.
  std::optional<HttpError> read_body() {
    if (status_ == 204 || status_ == 304) return std::nullopt;
    if (chunked_) return read_chunks();
    if (size_ == 0) return std::nullopt;
    while (true) {
      if (!in_.empty()) {
        std::string_view piece(in_);
        if (size_ > 0) {
          const auto left = static_cast<std::size_t>(size_ - static_cast<long long>(bytecount_));
          if (piece.size() > left) {
            keep_ = false;  // bytes past the body: the connection is not reused
            piece = piece.substr(0, left);
          }
        }
        if (auto failure = body(piece)) return failure;
        in_.clear();
        if (size_ > 0 && static_cast<long long>(bytecount_) == size_) return std::nullopt;
      }
      std::size_t want = kReadSize;
      if (size_ > 0) {
        want = std::min<std::size_t>(want, static_cast<std::size_t>(size_) - bytecount_);
      }
      if (auto failure = fill(want)) return failure;
      if (ended_) return std::nullopt;
    }
  }

  // libcurl's chunk parser, state by state, with its texts for malformed chunks.
  std::optional<HttpError> read_chunks() {
    while (true) {
      std::string_view data(in_);
      if (auto failure = parse_chunks(data)) return failure;
      in_.clear();
      if (chunk_ == Chunk::Done) return std::nullopt;
      if (auto failure = fill(kReadSize)) return failure;
      if (ended_) return std::nullopt;
    }
  }

  std::optional<HttpError> chunk_failure(std::string_view what) {
    return curl_error(kRecvError, std::string(what) + " in chunked-encoding");
  }

  std::optional<HttpError> parse_chunks(std::string_view data) {
    // The longest chunk size libcurl reads: sixteen hex digits.
    constexpr std::size_t kMaxHexDigits = 16;
    while (!data.empty() && chunk_ != Chunk::Done) {
      const char c = data.front();
      switch (chunk_) {
        case Chunk::Hex:
          if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            if (hex_.size() >= kMaxHexDigits) return chunk_failure("Too long hexadecimal number");
            hex_ += c;
            data.remove_prefix(1);
          } else {
            if (hex_.empty()) return chunk_failure("Illegal or missing hexadecimal sequence");
            errno = 0;
            chunk_left_ = std::strtoull(hex_.c_str(), nullptr, 16);
            if (errno == ERANGE || chunk_left_ > static_cast<unsigned long long>(INT64_MAX)) {
              return chunk_failure("Illegal or missing hexadecimal sequence");
            }
            chunk_ = Chunk::LineFeed;
          }
          break;
        case Chunk::LineFeed:  // extensions after the size are skipped up to the line feed
          if (c == '\n') chunk_ = chunk_left_ == 0 ? Chunk::Trailer : Chunk::Data;
          data.remove_prefix(1);
          break;
        case Chunk::Data: {
          const auto piece =
              static_cast<std::size_t>(std::min<unsigned long long>(chunk_left_, data.size()));
          if (auto failure = body(data.substr(0, piece))) return failure;
          chunk_left_ -= piece;
          data.remove_prefix(piece);
          if (chunk_left_ == 0) chunk_ = Chunk::PostLineFeed;
          break;
        }
        case Chunk::PostLineFeed:
          if (c == '\n') {
            hex_.clear();
            chunk_ = Chunk::Hex;
          } else if (c != '\r') {
            return chunk_failure("Malformed encoding found");
          }
          data.remove_prefix(1);
          break;
        case Chunk::Trailer:
          if (c == '\r' || c == '\n') {
            if (trailer_.empty()) {
              chunk_ = Chunk::TrailerPostCr;
              break;  // the byte is read again there
            }
            trailer_ += "\r\n";
            add_header(trailer_);
            trailer_.clear();
            chunk_ = Chunk::TrailerCr;
            if (c == '\n') break;
          } else {
            trailer_ += c;
          }
          data.remove_prefix(1);
          break;
        case Chunk::TrailerCr:
          if (c != '\n') return chunk_failure("Malformed encoding found");
          chunk_ = Chunk::TrailerPostCr;
          data.remove_prefix(1);
          break;
        case Chunk::TrailerPostCr:
          if (c != '\r' && c != '\n') {
            chunk_ = Chunk::Trailer;  // another trailer line
            break;
          }
          if (c == '\r') data.remove_prefix(1);
          chunk_ = Chunk::Stop;
          break;
        case Chunk::Stop:
          if (c != '\n') return chunk_failure("Malformed encoding found");
          chunk_ = Chunk::Done;  // bytes after the last chunk are dropped, as libcurl does
          break;
        case Chunk::Done:
          break;
      }
    }
    return std::nullopt;
  }

  // A piece of the body as framed: counted, decoded and handed to the caller.
  std::optional<HttpError> body(std::string_view piece) {
    bytecount_ += piece.size();
    std::optional<Failure> failure;
    const BodySink sink = [this](std::string_view decoded) { return deliver(decoded); };
    if (decoders_.empty()) {
      if (!piece.empty() && !deliver(piece))
        failure = Failure{kWriteError, std::string(kSinkRefused)};
    } else {
      failure = decoders_.write(piece, sink);
    }
    if (!failure) return std::nullopt;
    if (too_large_) {
      HttpError error{HttpErrorKind::body_too_large,
                      "response body larger than the limit of " +
                          std::to_string(request_.max_body_bytes) + " bytes",
                      0};
      error.declared_length = declared_length_;
      return error;
    }
    if (aborted_) return HttpError{HttpErrorKind::aborted, "transfer aborted", 0};
    // A decoder's failure without a text of its own, met inside chunks, gets the chunk
    // reader's text.
    if (chunked_ && failure->message.empty()) {
      failure->message = "Failed reading the chunked-encoded stream";
    }
    return curl_error(failure->code, failure->message);
  }

  // The caller's limits and stream, as the libcurl path applies them to each piece.
  bool deliver(std::string_view data) {
    const std::size_t limit = request_.max_body_bytes;
    if (body_bytes_ == 0 && limit != 0 && !response_.header("Content-Encoding")) {
      if (auto declared = response_.header("Content-Length")) {
        std::uint64_t value = 0;
        auto [end, failure] =
            std::from_chars(declared->data(), declared->data() + declared->size(), value);
        if (failure == std::errc{} && end == declared->data() + declared->size() && value > limit) {
          declared_length_ = value;
          too_large_ = true;
          return false;
        }
      }
    }
    body_bytes_ += data.size();
    if (limit != 0 && body_bytes_ > limit) {
      too_large_ = true;
      return false;
    }
    const bool success = status_ >= 200 && status_ < 300;
    if (request_.on_body && (success || !request_.on_body_for_success_only)) {
      if (!request_.on_body(data)) {
        aborted_ = true;
        return false;
      }
    } else {
      response_.body.append(data);
    }
    return true;
  }

  // Reads what has arrived, at most `want` bytes; a close (or a reset) sets ended_.
  std::optional<HttpError> fill(std::size_t want) {
    switch (waiter_.wait(fd_, POLLIN)) {
      case Waiter::Outcome::TimedOut:
        return timeout_error();
      case Waiter::Outcome::Stopped:
        return cancelled_error();
      case Waiter::Outcome::Ready:
        break;
    }
    char buffer[kReadSize];
    const ssize_t got = ::recv(fd_, buffer, std::min(want, kReadSize), 0);
    if (got > 0) {
      in_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno == ECONNRESET) {
      ended_ = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return curl_error(kRecvError, std::string("Recv failure: ") + std::strerror(errno));
    }
    return std::nullopt;
  }

  HttpError timeout_error() const {
    char text[160];
    if (size_ != -1) {
      std::snprintf(text, sizeof text,
                    "Operation timed out after %lld milliseconds with %llu out of %lld bytes "
                    "received",
                    waiter_.elapsed_ms(), static_cast<unsigned long long>(bytecount_), size_);
    } else {
      std::snprintf(text, sizeof text,
                    "Operation timed out after %lld milliseconds with %llu bytes received",
                    waiter_.elapsed_ms(), static_cast<unsigned long long>(bytecount_));
    }
    return curl_error(kOperationTimedOut, text);
  }

  Answer fail(HttpError error) { return Answer{std::unexpected(std::move(error)), false, false}; }

  // 3. The end: libcurl's checks of a transfer the peer closed, then the answer.
  Answer finish() {
    if (ended_) {
      if (size_ != -1 && !chunked_ && static_cast<long long>(bytecount_) != size_) {
        char text[96];
        std::snprintf(text, sizeof text, "transfer closed with %lld bytes remaining to read",
                      size_ - static_cast<long long>(bytecount_));
        return fail(curl_error(kPartialFile, text));
      }
      if (chunked_ && chunk_ != Chunk::Done) {
        return fail(
            curl_error(kPartialFile, "transfer closed with outstanding read data remaining"));
      }
      if (header_bytes_ + bytecount_ == 0) {
        Answer nothing = fail(curl_error(kGotNothing, "Empty reply from server"));
        nothing.nothing_received = true;
        return nothing;
      }
      if (header_bytes_ - deducted_ + bytecount_ == 0) {
        return fail(curl_error(kGotNothing, "Empty reply from server"));
      }
    }
    response_.status = status_;
    response_.url = request_.url;
    const bool framed = chunked_ || size_ >= 0;
    return Answer{std::move(response_), false, keep_ && !ended_ && framed && in_.empty(),
                  version_ == 10};
  }

  enum class Chunk {
    Hex,
    LineFeed,
    Data,
    PostLineFeed,
    Trailer,
    TrailerCr,
    TrailerPostCr,
    Stop,
    Done
  };

  int fd_;
  Waiter& waiter_;
  const HttpRequest& request_;
  std::string in_;
  std::size_t pos_ = 0;
  bool ended_ = false;  // the peer closed the connection
  HttpResponse response_;
  int status_ = 0;
  int version_ = 11;
  bool keep_ = true;
  bool bodyless_ = false;
  bool had_header_ = false;
  long long size_ = -1;  // the declared length, -1 when none
  bool chunked_ = false;
  Decoders decoders_;
  std::uint64_t header_bytes_ = 0;  // of complete header lines, as libcurl counts them
  std::uint64_t deducted_ = 0;      // of interim blocks, not counted as an answer
  std::uint64_t bytecount_ = 0;     // body bytes as framed, before decoding
  Chunk chunk_ = Chunk::Hex;
  std::string hex_;
  unsigned long long chunk_left_ = 0;
  std::string trailer_;
  std::size_t body_bytes_ = 0;  // decoded, as the caller's limit counts them
  bool too_large_ = false;
  std::uint64_t declared_length_ = 0;
  bool aborted_ = false;
};

}  // namespace

Answer read_answer(int fd, Waiter& waiter) {
  return AnswerReader(fd, waiter).read();
}

}  // namespace velmiros::base::plain
