// Response compression with zlib, brotli and zstd.
#include "velmiros/api/middleware/compression.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <charconv>
#include <vector>

#include "velmiros/text/ascii.hpp"

namespace velmiros::api {

namespace {

// Compresses reply bodies in an encoding the client accepts, and offers the matching
// decompression. The middleware picks the encoding from the request, lets the next handler run,
// then replaces the body if its size, type and headers allow it. Compression and decompression
// work on whole bodies in memory and report failure as nullopt, in which case the middleware
// leaves the reply as it was. The limit here is inclusive: 32 bytes are compressed, 31 are not.
constexpr std::size_t kMinimumCompressedSize = 32;

// Matches prefixes, so parameters such as a charset do not matter. Event streams are left out
// because their events should arrive as they are sent, and images because most formats are already
// compressed; SVG is text and stays in.
bool compressible_type(std::string_view content_type) {
  std::string type = text::to_ascii_lower(content_type);
  if (type.starts_with("application/grpc") || type.starts_with("text/event-stream")) return false;
  if (type.starts_with("image/")) return type.starts_with("image/svg+xml");
  return true;
}

std::string_view encoding_token(ContentEncoding e) {
  switch (e) {
    case ContentEncoding::brotli:
      return "br";
    case ContentEncoding::gzip:
      return "gzip";
    case ContentEncoding::deflate:
      return "deflate";
    case ContentEncoding::zstd:
      return "zstd";
  }
  return "identity";
}

// `window_bits` also selects the wrapper: 15 gives the zlib format, which is what HTTP calls
// deflate, and adding 16 gives gzip.
std::optional<std::string> zlib_deflate(std::string_view body, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // deflateBound is the worst case for this stream, so a single deflate call with Z_FINISH can
  // complete; any result but Z_STREAM_END is treated as failure.
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> zlib_inflate(std::string_view body, int window_bits) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Each pass yields at most 16 KiB. Z_OK means there may be more to do, and any other code ends
  // the loop.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  // Only a stream that reached its end mark counts. Cut-off input is reported as failure, not as a
  // partial body.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// Collects what the client accepts, then picks by a fixed server order. Weights other than zero do
// not rank anything: "gzip;q=0.9, br;q=0.1" gives brotli, and "gzip;q=0, zstd" gives zstd.
std::optional<ContentEncoding> choose_encoding(std::string_view accept_encoding) {
  bool accepts[4] = {false, false, false, false};
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = text::trim_ascii_blanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semicolon = item.find(';');
    std::string token = text::to_ascii_lower(text::trim_ascii_blanks(item.substr(0, semicolon)));
    bool refused = false;
    if (semicolon != std::string_view::npos) {
      std::string params = text::to_ascii_lower(item.substr(semicolon + 1));
      auto q = params.find("q=");
      if (q != std::string::npos) {
        // A value made only of zeros and dots refuses, so "0.000" does and "0.5" does not, because
        // of its 5. An empty value is not a refusal.
        std::string_view value = text::trim_ascii_blanks(std::string_view(params).substr(q + 2));
        // q=0, q=0.0, q=0.000 refuse; anything else accepts.
        refused = !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (refused) continue;
    if (token == "br") accepts[0] = true;
    if (token == "gzip" || token == "x-gzip") accepts[1] = true;
    if (token == "deflate") accepts[2] = true;
    if (token == "zstd") accepts[3] = true;
    if (token == "*") accepts[0] = accepts[1] = accepts[2] = accepts[3] = true;
  }
  if (accepts[0]) return ContentEncoding::brotli;
  if (accepts[1]) return ContentEncoding::gzip;
  if (accepts[2]) return ContentEncoding::deflate;
  if (accepts[3]) return ContentEncoding::zstd;
  return std::nullopt;
}

std::optional<std::string> compress_body(std::string_view body, ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::gzip:
      return zlib_deflate(body, 15 + 16);
    case ContentEncoding::deflate:
      return zlib_deflate(body, 15);
    case ContentEncoding::brotli: {
      std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
      // The bound is 0 when it cannot be expressed in size_t, so a buffer somewhat larger than the
      // input is tried instead.
      if (out.empty()) out.resize(body.size() + 1024);
      // Passed in as the capacity and handed back as the compressed length.
      std::size_t size = out.size();
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                 body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
      out.resize(size);
      return out;
    }
    case ContentEncoding::zstd: {
      std::string out(ZSTD_compressBound(body.size()), '\0');
      std::size_t size =
          ZSTD_compress(out.data(), out.size(), body.data(), body.size(), ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(size)) return std::nullopt;
      out.resize(size);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> decompress_body(std::string_view body, ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::gzip:
      return zlib_inflate(body, 15 + 16);
    case ContentEncoding::deflate:
      return zlib_inflate(body, 15);
    case ContentEncoding::brotli: {
      BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (!state) return std::nullopt;
      std::string out;
      const uint8_t* next_in = reinterpret_cast<const uint8_t*>(body.data());
      std::size_t available_in = body.size();
      BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
      // The decoder advances next_in and available_in itself, so each pass only supplies a fresh
      // output buffer. A request for more input also ends the loop, and counts as failure because
      // the whole body was given at the start.
      while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[16384];
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
      }
      BrotliDecoderDestroyInstance(state);
      if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
      return out;
    }
    case ContentEncoding::zstd: {
      ZSTD_DStream* stream = ZSTD_createDStream();
      if (!stream) return std::nullopt;
      std::string out;
      ZSTD_inBuffer in{body.data(), body.size(), 0};
      // ZSTD_decompressStream returns 0 once a frame is complete. Starting at 1 makes an empty
      // body, for which the loop never runs, a failure.
      std::size_t left = 1;
      while (in.pos < in.size) {
        char buffer[16384];
        ZSTD_outBuffer chunk{buffer, sizeof buffer, 0};
        left = ZSTD_decompressStream(stream, &chunk, &in);
        // An error code is not a byte count, so leave before appending; the stream is still freed
        // below.
        if (ZSTD_isError(left)) break;
        out.append(buffer, chunk.pos);
        if (left == 0 && in.pos == in.size) break;
      }
      ZSTD_freeDStream(stream);
      if (ZSTD_isError(left) || left != 0) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

Response compression_middleware(Request& request, const Next& next) {
  auto accept = request.headers.first("accept-encoding");
  std::optional<ContentEncoding> encoding;
  // Chosen before the handler runs and captured by value, so the finishing step does not need the
  // request.
  if (accept) encoding = choose_encoding(*accept);
  Response reply = next(request);
  finish_reply(reply, [encoding](Response& response) {
    if (!encoding || response.body.size() < kMinimumCompressedSize) return;
    // A body that already carries an encoding must not be encoded a second time.
    if (response.headers.contains("content-encoding")) return;
    auto type = response.headers.first("content-type");
    // A reply without a content type is still compressed.
    if (type && !compressible_type(*type)) return;
    auto compressed = compress_body(response.body, *encoding);
    if (!compressed) return;
    response.body = std::move(*compressed);
    response.headers.set("content-encoding", std::string(encoding_token(*encoding)));
    // Added rather than set, so Vary fields from the handler stay. Caches need it to keep the
    // variants apart.
    response.headers.add("vary", "accept-encoding");
  });
  return reply;
}

}  // namespace velmiros::api
