// The gateway's files, written only when they change.
#include "velmiros/kernel/whatsapp_gateway/gateway_files.hpp"

#include "text_file.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {

std::filesystem::path whatsapp_gateway_dir(const std::filesystem::path& home) {
  return home / "whatsapp-gateway";
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string content_hash_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t hash = fnv1a_64(bytes);
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    hash >>= 4;
  }
  return out;
}

std::filesystem::path hash_file_of(const std::filesystem::path& target) {
  auto out = target;
  out.replace_extension("hash");
  return out;
}

std::expected<bool, base::IoError> write_if_changed(const std::filesystem::path& target,
                                                    std::string_view content) {
  const std::string hash = content_hash_text(content);
  const auto hash_file = hash_file_of(target);
  if (auto stored = read_text_file(hash_file); stored && text::trim_white_space(*stored) == hash) {
    return false;
  }
  if (auto written = base::write_file_atomic(target, content); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = base::write_file_atomic(hash_file, hash); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace velmiros::kernel
