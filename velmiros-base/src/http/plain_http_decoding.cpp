// The plain client's content decoders: deflate and gzip (zlib), br and zstd, stacked in the
// order an answer names them, with libcurl's results for bad, cut and overlong streams. The
// libraries are opened at first use, as libcurl (which links them) is.
#include "plain_http.hpp"

#include "velmiros/text/ascii.hpp"

#include <brotli/decode.h>
#include <dlfcn.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <type_traits>

namespace velmiros::base::plain {
namespace {

// The output buffer of one decoding step, libcurl's size.
constexpr std::size_t kDecodeChunk = 16384;
// libcurl refuses an answer with more decoders than this.
constexpr std::size_t kMaxDecoders = 5;

// The type of each pointer is taken from the library's own header, so a call through it is checked
// like a direct one. zlib's two init entries are the functions behind its inflateInit macros,
// which is why callers pass ZLIB_VERSION and the stream size themselves.
struct DecoderLibraries {
  decltype(&inflateInit_) inflate_init;
  decltype(&inflateInit2_) inflate_init2;
  decltype(&::inflate) inflate_step;
  decltype(&inflateEnd) inflate_end;
  decltype(&BrotliDecoderCreateInstance) brotli_create;
  decltype(&BrotliDecoderDecompressStream) brotli_decompress;
  decltype(&BrotliDecoderDestroyInstance) brotli_destroy;
  decltype(&BrotliDecoderGetErrorCode) brotli_error;
  decltype(&ZSTD_createDStream) zstd_create;
  decltype(&ZSTD_freeDStream) zstd_free;
  decltype(&ZSTD_decompressStream) zstd_decompress;
  decltype(&ZSTD_isError) zstd_is_error;
  // True only when all three libraries opened and every symbol was found. Otherwise some pointers
  // above may be null, and no decoder may be built.
  bool loaded = false;
};

// The function-local static runs the loading once, even with several threads at the first call. An
// incomplete result is kept too, so a failed load is not tried again.
const DecoderLibraries& libraries() {
  static const DecoderLibraries loaded = [] {
    DecoderLibraries out{};
    bool complete = true;
    auto open = [&](const char* name) {
      void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);  // kept open until exit
      complete = complete && library != nullptr;
      return library;
    };
    // The slot's own type selects the cast. After a failed open the slot keeps the null it got
    // from `out{}`, which clears `complete` while the remaining lookups still run.
    auto find = [&](void* library, const char* name, auto& slot) {
      if (library != nullptr) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      }
      complete = complete && slot != nullptr;
    };
    void* z = open("libz.so.1");
    find(z, "inflateInit_", out.inflate_init);
    find(z, "inflateInit2_", out.inflate_init2);
    find(z, "inflate", out.inflate_step);
    find(z, "inflateEnd", out.inflate_end);
    void* br = open("libbrotlidec.so.1");
    find(br, "BrotliDecoderCreateInstance", out.brotli_create);
    find(br, "BrotliDecoderDecompressStream", out.brotli_decompress);
    find(br, "BrotliDecoderDestroyInstance", out.brotli_destroy);
    find(br, "BrotliDecoderGetErrorCode", out.brotli_error);
    void* zs = open("libzstd.so.1");
    find(zs, "ZSTD_createDStream", out.zstd_create);
    find(zs, "ZSTD_freeDStream", out.zstd_free);
    find(zs, "ZSTD_decompressStream", out.zstd_decompress);
    find(zs, "ZSTD_isError", out.zstd_is_error);
    out.loaded = complete;
    return out;
  }();
  return loaded;
}

using Next = std::function<std::optional<Failure>(std::string_view)>;

}  // namespace

// One decoder of the chain. A write may call `next` many times or not at all, and the stage keeps
// its stream state between writes. A returned Failure, its own or one from `next`, ends the
// transfer.
struct Decoders::Stage {
  virtual ~Stage() = default;
  virtual std::optional<Failure> write(std::string_view data, const Next& next) = 0;
};

namespace {

// Passes the bytes on unchanged, but still takes one of the places counted against kMaxDecoders.
struct Identity final : Decoders::Stage {
  std::optional<Failure> write(std::string_view data, const Next& next) override {
    return next(data);
  }
};

// A coding libcurl does not know: its first body bytes end the transfer.
struct Unknown final : Decoders::Stage {
  std::optional<Failure> write(std::string_view, const Next&) override {
    return Failure{kBadContentEncoding,
                   "Unrecognized content encoding type. libcurl understands deflate, gzip, br, "
                   "zstd content encodings."};
  }
};

// deflate (a zlib stream, or a raw one from servers that send no zlib header) and gzip.
class Zlib final : public Decoders::Stage {
 public:
  enum class Format { Deflate, Gzip };
  explicit Zlib(Format format) : format_(format) {
    // Adding 32 to the window bits makes zlib detect a gzip or a zlib header by itself. The plain
    // init expects a zlib header, and a stream without one is dealt with in inflate_all.
    const int result =
        format == Format::Gzip
            ? libraries().inflate_init2(&z_, MAX_WBITS + 32, ZLIB_VERSION, sizeof(z_stream))
            : libraries().inflate_init(&z_, ZLIB_VERSION, sizeof(z_stream));
    // A failed init leaves Ended, so end() never releases a stream that was not set up, and the
    // first write reports a write error.
    state_ = result == Z_OK ? (format == Format::Gzip ? State::Gzip : State::Init) : State::Ended;
  }
  ~Zlib() override { end(); }

  std::optional<Failure> write(std::string_view data, const Next& next) override {
    // zlib's input pointer is not const, though inflate only reads through it. It points straight
    // into `data`, which therefore has to stay valid until this write returns.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    if (state_ == State::Trailer) return trailer();
    return inflate_all(next);
  }

 private:
  // Init: no output yet, a raw stream may still be tried. Trailer: a raw stream ended and up to
  // `trailer_left_` bytes after it are tolerated.
  enum class State { Init, Inflating, Gzip, Trailer, Ended };

  // Can be called repeatedly: the Ended state keeps the destructor from releasing a stream that an
  // error or the stream's end has already released.
  void end() {
    if (state_ != State::Ended) (void)libraries().inflate_end(&z_);  // nothing to report now
    state_ = State::Ended;
  }
  // The message is copied out of the stream before end() releases it.
  Failure zlib_failure() {
    Failure out{
        kBadContentEncoding,
        std::string("Error while processing content unencoding: ") +
            (z_.msg != nullptr ? z_.msg : "Unknown failure within decompression software.")};
    end();
    return out;
  }
  // Handles the bytes left after the end of the stream. With 4 tolerated, 3 bytes leave 1 and the
  // Trailer state; 2 more in the next write use that one up and the other is a write error. For
  // gzip and zlib streams the allowance is 0, so a single extra byte fails, and with none the
  // stream is closed at once.
  std::optional<Failure> trailer() {
    const uInt used = std::min(z_.avail_in, trailer_left_);
    trailer_left_ -= used;
    z_.avail_in -= used;
    if (z_.avail_in != 0) {
      end();
      return Failure{kWriteError, ""};
    }
    if (trailer_left_ == 0) {
      end();
    } else {
      state_ = State::Trailer;
    }
    return std::nullopt;
  }

  std::optional<Failure> inflate_all(const Next& next) {
    // The stream is already over, so further body bytes are an error and not the start of a second
    // stream.
    if (state_ == State::Ended || state_ == State::Trailer) {
      end();
      return Failure{kWriteError, ""};
    }
    const State started = format_ == Format::Gzip ? State::Gzip : State::Inflating;
    // Kept so that the whole piece can be fed again if the stream turns out to be raw: by then
    // inflate has moved its own pointers on.
    Bytef* const input = z_.next_in;
    const uInt input_size = z_.avail_in;
    std::array<char, kDecodeChunk> out;
    std::optional<Failure> failure;
    for (bool done = false; !done;) {
      done = true;
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = kDecodeChunk;
      // Z_BLOCK also makes inflate return at block boundaries, so Z_OK does not mean that the
      // output buffer is full or the input used up. The loop goes on until another status comes.
      const int status = libraries().inflate_step(&z_, Z_BLOCK);
      if (z_.avail_out != kDecodeChunk && (status == Z_OK || status == Z_STREAM_END)) {
        // Set before the bytes are handed on: once output has left this stage, starting again as a
        // raw stream would deliver it twice.
        state_ = started;
        failure = next(std::string_view(out.data(), kDecodeChunk - z_.avail_out));
        // This break leaves the loop, not the switch, so the failure from further down the chain
        // is returned as it is.
        if (failure) {
          end();
          break;
        }
      }
      switch (status) {
        case Z_OK:
          done = false;  // zlib may hold more output
          break;
        // No progress is possible without more input. That is the normal end of a write, not an
        // error; the stream waits for the next piece.
        case Z_BUF_ERROR:
          break;
        case Z_STREAM_END:
          // Whatever is still in avail_in lies behind the stream's end. The result may well be no
          // failure.
          failure = trailer();
          break;
        case Z_DATA_ERROR:
          // Init occurs only for deflate before any output and during the first piece, so the data
          // error can mean that there is no zlib header.
          if (state_ == State::Init) {
            (void)libraries().inflate_end(&z_);  // replaced by a raw stream at once
            // Negative window bits select a raw deflate stream, without header or checksum.
            if (libraries().inflate_init2(&z_, -MAX_WBITS, ZLIB_VERSION, sizeof(z_stream)) ==
                Z_OK) {
              z_.next_in = input;
              z_.avail_in = input_size;
              state_ = State::Inflating;
              trailer_left_ = 4;
              done = false;
              break;
            }
            // The old stream is released and no new one exists, so zlib_failure() below must not
            // release it again.
            state_ = State::Ended;
          }
          failure = zlib_failure();
          break;
        default:
          failure = zlib_failure();
          break;
      }
    }
    // Only the first piece can be replayed. After it, earlier input is gone, so a later data error
    // must count as a real failure even if no output has appeared yet.
    if (input_size != 0 && state_ == State::Init) state_ = started;
    return failure;
  }

  Format format_;
  // Zeroed because zlib reads the allocator fields during init; null there selects its default
  // allocation.
  z_stream z_{};
  State state_ = State::Ended;
  // Stays 0 unless the stream was restarted as raw.
  uInt trailer_left_ = 0;
};

// A null decoder_ stands for a stream that has ended or could not be created; both make a write
// fail.
class Brotli final : public Decoders::Stage {
 public:
  Brotli() : decoder_(libraries().brotli_create(nullptr, nullptr, nullptr)) {}
  ~Brotli() override {
    if (decoder_ != nullptr) libraries().brotli_destroy(decoder_);
  }
  std::optional<Failure> write(std::string_view data, const Next& next) override {
    if (decoder_ == nullptr) return Failure{kWriteError, ""};  // the stream has ended
    std::size_t left = data.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::array<char, kDecodeChunk> out;
    auto result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    // Runs on without input as long as the decoder still holds output. The start value of `result`
    // keeps an empty write from entering the loop.
    while (left != 0 || result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      auto* to = reinterpret_cast<std::uint8_t*>(out.data());
      std::size_t room = kDecodeChunk;
      result = libraries().brotli_decompress(decoder_, &left, &in, &room, &to, nullptr);
      // Output goes on before the result is looked at, so bytes decoded ahead of an error are
      // still delivered. An empty piece is dropped by Decoders::pass.
      if (auto failure = next(std::string_view(out.data(), kDecodeChunk - room))) return failure;
      switch (result) {
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          break;
        case BROTLI_DECODER_RESULT_SUCCESS:
          // Destroyed and nulled here so that the destructor does not do it again. Bytes behind
          // the end are a write error, with no tolerance.
          libraries().brotli_destroy(decoder_);
          decoder_ = nullptr;
          if (left != 0) return Failure{kWriteError, ""};
          break;
        default:
          return Failure{code_of(libraries().brotli_error(decoder_)), ""};
      }
    }
    return std::nullopt;
  }

 private:
  // libcurl's reading of the decoder's error codes: the stream's format errors are a bad
  // encoding, allocation errors are out of memory, the rest a write error.
  static int code_of(BrotliDecoderErrorCode error) {
    // Brotli's error codes are negative, so the first comparison of each range is the end nearest
    // zero.
    const int value = static_cast<int>(error);
    if ((value <= BROTLI_DECODER_ERROR_FORMAT_EXUBERANT_NIBBLE &&
         value >= BROTLI_DECODER_ERROR_FORMAT_PADDING_2) ||
        value == BROTLI_DECODER_ERROR_INVALID_ARGUMENTS) {
      return kBadContentEncoding;
    }
    if (value <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
        value >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
      return kOutOfMemory;
    }
    return kWriteError;
  }
  BrotliDecoderState* decoder_;
};

// Keeps no ended state: after a complete frame, zstd takes following bytes as the start of another
// one.
class Zstd final : public Decoders::Stage {
 public:
  Zstd() : stream_(libraries().zstd_create()) {}
  ~Zstd() override { libraries().zstd_free(stream_); }
  std::optional<Failure> write(std::string_view data, const Next& next) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::array<char, kDecodeChunk> out;
    while (true) {
      ZSTD_outBuffer to{out.data(), kDecodeChunk, 0};
      // Apart from errors, the result is only zstd's hint about the next input size, so it is not
      // used. `in.pos` advances with each call and carries the reading position through the loop.
      const std::size_t result = libraries().zstd_decompress(stream_, &to, &in);
      if (libraries().zstd_is_error(result) != 0) return Failure{kBadContentEncoding, ""};
      if (to.pos > 0) {
        if (auto failure = next(std::string_view(out.data(), to.pos))) return failure;
      }
      // A full output buffer can mean that zstd holds more, so the loop stops only when the input
      // is used up and room was left. If 40000 bytes come out as 16384, 16384 and 7232, the third
      // round ends it.
      if (in.pos == data.size() && to.pos < to.size) return std::nullopt;
    }
  }

 private:
  ZSTD_DStream* stream_;
};

// Never fails for a strange name: it gets an Unknown stage, so an answer without a body still
// succeeds.
std::unique_ptr<Decoders::Stage> stage_named(std::string_view name) {
  if (text::iequals_ascii(name, "identity") || text::iequals_ascii(name, "none")) {
    return std::make_unique<Identity>();
  }
  if (text::iequals_ascii(name, "deflate")) return std::make_unique<Zlib>(Zlib::Format::Deflate);
  if (text::iequals_ascii(name, "gzip") || text::iequals_ascii(name, "x-gzip")) {
    return std::make_unique<Zlib>(Zlib::Format::Gzip);
  }
  if (text::iequals_ascii(name, "br")) return std::make_unique<Brotli>();
  if (text::iequals_ascii(name, "zstd")) return std::make_unique<Zstd>();
  return std::make_unique<Unknown>();
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Has to be true before a coding is added, since the stages call the library pointers without
// testing them. The first call does the loading.
bool decoders_available() {
  return libraries().loaded;
}

Decoders::Decoders() = default;
Decoders::~Decoders() = default;

// Appends the codings of one comma-separated list. Calls add up, so the limit holds over all lists
// together. "chunked" in a transfer list only sets the flag and takes no stage; in a content list
// it is an unknown coding.
std::optional<Failure> Decoders::add(std::string_view list, bool transfer, bool& chunked) {
  std::size_t at = 0;
  do {
    while (at < list.size() && (is_blank(list[at]) || list[at] == ',')) ++at;
    const std::size_t start = at;
    std::size_t length = 0;
    for (; at < list.size() && list[at] != ','; ++at) {
      // Marks the end after the last non-space character, so "gzip  , br" yields "gzip" with
      // length 4. Spaces inside a name are kept.
      if (!is_space(list[at])) length = at - start + 1;
    }
    const std::string_view name = list.substr(start, length);
    if (transfer && text::iequals_ascii(name, "chunked")) {
      chunked = true;
    } else if (!name.empty()) {
      if (stages_.size() >= kMaxDecoders) {
        return Failure{kBadContentEncoding, "Reject response due to more than 5 content encodings"};
      }
      stages_.push_back(stage_named(name));
    }
  } while (at < list.size());
  return std::nullopt;
}

std::optional<Failure> Decoders::write(std::string_view data, const BodySink& sink) {
  // Codings are listed in the order they were applied, so decoding starts at the last. For
  // "deflate, gzip" level 2 is gzip, level 1 deflate and level 0 the sink.
  return pass(stages_.size(), data, sink);
}

std::optional<Failure> Decoders::pass(std::size_t level, std::string_view data,
                                      const BodySink& sink) {
  if (data.empty()) return std::nullopt;  // libcurl passes no empty writes on
  if (level == 0) {
    if (!sink(data)) return Failure{kWriteError, std::string(kSinkRefused)};
    return std::nullopt;
  }
  // The stage's output re-enters pass one level lower. Capturing by reference is enough because
  // the stages call `next` only during their write and do not store it.
  return stages_[level - 1]->write(
      data, [&](std::string_view out) { return pass(level - 1, out, sink); });
}

}  // namespace velmiros::base::plain
