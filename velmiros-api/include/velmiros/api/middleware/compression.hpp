// Response compression: brotli, gzip, deflate or zstd when the client accepts one, for replies of
// at least 32 bytes that are not already compressed media or event streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

enum class ContentEncoding { brotli, gzip, deflate, zstd };

// The encoding to use for this `accept-encoding` value: brotli first, then gzip, then deflate,
// then zstd, leaving out those the client gives q=0.
std::optional<ContentEncoding> choose_encoding(std::string_view accept_encoding);

std::optional<std::string> compress_body(std::string_view body, ContentEncoding encoding);
// The inverse, for tests and for clients of our own.
std::optional<std::string> decompress_body(std::string_view body, ContentEncoding encoding);

Response compression_middleware(Request& request, const Next& next);

}  // namespace velmiros::api
