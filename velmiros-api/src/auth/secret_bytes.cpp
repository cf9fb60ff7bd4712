// Constant-time comparison and hex. The sessions' ids are hashed with the base library's
// SHA-256, not the crypto library's: the server looks one up on each request, and through the
// crypto library that would open it (its configuration, providers and tables: some 3.5 MiB
// that an idle daemon then keeps resident).
#include "velmiros/api/auth/secret_bytes.hpp"

namespace velmiros::api {

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string to_lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace velmiros::api
