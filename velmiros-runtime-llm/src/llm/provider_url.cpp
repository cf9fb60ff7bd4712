// Reading a provider's base URL: its server, host, locality, and the Ollama key rule.
#include "velmiros/runtime/llm/provider_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "velmiros/runtime/llm/provider_defaults.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::runtime {
namespace {

// Takes base URLs apart to tell where a server is and which Ollama key, if any, it should receive.
// base_url_host strips the version suffix and extracts the lowercase host; the hosted service and
// locality checks build on that host and fall back to searching the text when none can be read.
// resolve_ollama_api_key combines both checks, testing for the hosted service before locality.
// Address literals are parsed with inet_pton and judged by range.
bool ipv4_in_local_range(std::string_view host) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  const std::uint32_t a = ntohl(address.s_addr);
  auto in = [a](std::uint32_t network, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == network;
  };
  return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0xA9FE0000, 16);
}

bool is_ipv4_address(std::string_view host) {
  in_addr address{};
  return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

bool is_ipv6_address(std::string_view host) {
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

bool ipv6_loopback_or_link_local(std::string_view host) {
  in6_addr address{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return false;
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(address.s6_addr, kLoopback.data(), 16) == 0) return true;
  // Tests the ten bits of fe80::/10: febf::1 passes, fec0::1 does not.
  return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

}  // namespace

std::string strip_v1_suffix(std::string_view url) {
  std::string out(text::trim_white_space(url));
  text::remove_trailing_repeated(out, "/");
  text::remove_trailing_repeated(out, "/v1");
  text::remove_trailing_repeated(out, "/v1/");
  return out;
}

std::optional<std::string> base_url_host(std::string_view url) {
  const std::string stripped = strip_v1_suffix(url);
  if (stripped.empty()) return std::nullopt;
  std::string_view rest = stripped;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    if (const auto next = rest.find("://"); next != std::string_view::npos) {
      rest = rest.substr(0, next);
    }
  }
  // The path is cut off before the search for "@", so an "@" in the path cannot be taken for the
  // end of the user information.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    // Brackets protect the colons of an IPv6 address: "[::1]:8080" has its "]" at index 4, so
    // three characters from index 1 give "::1". Without a closing bracket the whole remainder is
    // taken.
    host = authority.substr(1, authority.find(']') == std::string_view::npos
                                   ? std::string_view::npos
                                   : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return text::to_ascii_lower(host);
}

bool is_ollama_cloud(std::string_view url) {
  const std::string_view service = endpoints::kOllamaCloudHost;
  const auto host = base_url_host(url);
  if (!host) return strip_v1_suffix(url).find(service) != std::string::npos;
  if (*host == service) return true;
  // The dot before the suffix is required, so a subdomain of the service matches but a longer name
  // that merely ends in the same letters does not.
  return host->size() > service.size() + 1 && host->ends_with(service) &&
         (*host)[host->size() - service.size() - 1] == '.';
}

bool is_ollama_provider(std::string_view provider) {
  const std::string name = text::to_ascii_lower(text::trim_white_space(provider));
  return name == "ollama" || name == "ollama-cloud" || name == "ollama_cloud";
}

bool is_ollama_cloud_provider(std::string_view provider) {
  const std::string name = text::to_ascii_lower(text::trim_white_space(provider));
  return name == "ollama-cloud" || name == "ollama_cloud";
}

bool is_local_provider_url(std::string_view url) {
  const std::string stripped = strip_v1_suffix(url);
  // An empty URL counts as local, so resolve_ollama_api_key sends no key for it unless the
  // provider itself is a cloud one.
  if (stripped.empty()) return true;
  if (const auto host = base_url_host(url)) {
    if (*host == "localhost" || *host == "::1" || host->ends_with(".local")) return true;
    // An address literal is local only by its range; a public IPv6 address has no dot
    // but is no single-label name either.
    if (is_ipv4_address(*host)) return ipv4_in_local_range(*host);
    if (is_ipv6_address(*host)) return ipv6_loopback_or_link_local(*host);
    // A name without a dot, such as "gpu-box", is taken as a machine on the local network;
    // "example.com" is not.
    return host->find('.') == std::string::npos;
  }
  const std::string lower = text::to_ascii_lower(stripped);
  for (std::string_view marker : {"localhost", "127.0.0.1", "[::1]", ".local"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string resolve_ollama_api_key(std::string_view provider, std::string_view base_url,
                                   const std::optional<std::string>& configured_key,
                                   const EnvLookup& env) {
  // The configured key, trimmed, when there is one worth sending.
  std::optional<std::string> configured;
  if (configured_key) {
    std::string trimmed(text::trim_white_space(*configured_key));
    if (!trimmed.empty()) configured = std::move(trimmed);
  }
  std::string candidate;
  if (configured) {
    // A configured key hides the environment even when it is "ollama-local", which then ends in no
    // key.
    candidate = *configured;
  } else if (auto value = env("OLLAMA_API_KEY")) {
    candidate = std::move(*value);
  } else {
    return {};
  }
  if (candidate == "ollama-local") return {};
  if (is_ollama_cloud_provider(provider) || is_ollama_cloud(base_url)) return candidate;
  // A local server gets no key, not even a configured one. This has to follow the cloud check,
  // since a cloud provider id keeps its key whatever the URL is.
  if (is_local_provider_url(base_url)) return {};
  // A remote server that is not the hosted service never receives OLLAMA_API_KEY.
  if (configured && *configured != "ollama-local") return *configured;
  return {};
}

}  // namespace velmiros::runtime
