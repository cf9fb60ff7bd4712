// The URL safety gate: Boost.URL reads the URL, getaddrinfo resolves the host once, and each
// address is classified by the range tables below.
#include "velmiros/base/http/url_gate.hpp"

#include "velmiros/text/ascii.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace velmiros::base {
namespace {

// Decides whether a URL may be fetched, and at which addresses. check_url parses the text, tests
// scheme, authority, host and port, then collects the host's addresses and admits each by its
// class or by the caller's allow list; the first failed step returns a UrlGateError. Classes come
// from ordered range tables, and an IPv6 address that carries an IPv4 one is judged by the latter.
// The name is looked up once, and the CheckedUrl keeps the very addresses that were checked, so
// that resolve_entries can hand them to a client without a second lookup.
struct Ipv4Range {
  std::uint32_t base;
  int prefix;
  AddressClass address_class;
};

// Puts the first octet highest, so v4(10, 0, 0, 0) is 0x0A000000 and prefix masks work on plain
// numbers. Each octet is widened before its shift, since shifting a promoted int by 24 could
// overflow.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Checked in order; the first match decides, so exact addresses come before their ranges.
constexpr Ipv4Range kIpv4Ranges[] = {
    {v4(169, 254, 169, 254), 32, AddressClass::metadata},
    {v4(100, 100, 100, 200), 32, AddressClass::metadata},
    {v4(192, 0, 0, 192), 32, AddressClass::metadata},
    {v4(0, 0, 0, 0), 8, AddressClass::unspecified},
    {v4(127, 0, 0, 0), 8, AddressClass::loopback},
    {v4(10, 0, 0, 0), 8, AddressClass::private_network},
    {v4(172, 16, 0, 0), 12, AddressClass::private_network},
    {v4(192, 168, 0, 0), 16, AddressClass::private_network},
    {v4(169, 254, 0, 0), 16, AddressClass::link_local},
    {v4(100, 64, 0, 0), 10, AddressClass::shared},
    {v4(192, 0, 0, 0), 24, AddressClass::reserved},
    {v4(192, 0, 2, 0), 24, AddressClass::documentation},
    {v4(198, 51, 100, 0), 24, AddressClass::documentation},
    {v4(203, 0, 113, 0), 24, AddressClass::documentation},
    {v4(198, 18, 0, 0), 15, AddressClass::reserved},
    {v4(224, 0, 0, 0), 4, AddressClass::multicast},
    {v4(255, 255, 255, 255), 32, AddressClass::broadcast},
    {v4(240, 0, 0, 0), 4, AddressClass::reserved},
};

// The base is held in network byte order, as inet_pton writes addresses, so both can be compared
// byte by byte.
struct Ipv6Range {
  std::array<std::uint8_t, 16> base;
  int prefix;
  AddressClass address_class;
};

// Takes the groups as they are written in address text and leaves the rest zero: {0xfe80} gives fe
// 80 and fourteen zero bytes. At most eight groups fit.
constexpr std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint16_t> groups) {
  std::array<std::uint8_t, 16> out{};
  std::size_t i = 0;
  for (auto group : groups) {
    out[i++] = static_cast<std::uint8_t>(group >> 8);
    out[i++] = static_cast<std::uint8_t>(group & 0xFF);
  }
  return out;
}

const Ipv6Range kIpv6Ranges[] = {
    {v6({0xfd00, 0x0ec2, 0, 0, 0, 0, 0, 0x0254}), 128, AddressClass::metadata},
    {v6({0, 0, 0, 0, 0, 0, 0, 0}), 128, AddressClass::unspecified},
    {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128, AddressClass::loopback},
    {v6({0x64, 0xff9b, 1}), 48, AddressClass::private_network},
    {v6({0xfc00}), 7, AddressClass::unique_local},
    {v6({0xfe80}), 10, AddressClass::link_local},
    {v6({0xfec0}), 10, AddressClass::private_network},
    {v6({0xff00}), 8, AddressClass::multicast},
    {v6({0x2001, 0x0db8}), 32, AddressClass::documentation},
    {v6({0x0100, 0, 0, 0}), 64, AddressClass::reserved},
};

// Compares whole bytes first, then the leading bits of the next one. The prefix must not exceed
// the length of either address.
bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, int prefix) {
  int whole = prefix / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  int rest = prefix % 8;
  // Also keeps a full-length prefix from reading past the end: for 128 bits `whole` is 16, one
  // beyond the last byte.
  if (rest == 0) return true;
  // For prefix 10 one whole byte is compared and 2 bits remain, so the mask is 0xC0. The second
  // bytes 0x80 and 0xBF then agree, and 0xC0 does not.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::array<std::uint8_t, 4> embedded_ipv4(const std::uint8_t* at) {
  return {at[0], at[1], at[2], at[3]};
}

// Refuses spaces, control characters, bytes from 0x7F up and the percent sign. The cast matters
// where char is signed, since high bytes would be negative there. Empty text passes, so the caller
// has to rule it out first.
bool is_ascii_host_text(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '%';
  });
}

// For failures that concern no single address: the address stays empty and the class is only a
// filler. check_addresses builds its refusal itself because there both fields carry meaning.
UrlGateError gate_error(UrlGateErrorKind kind, std::string host, std::string message) {
  return UrlGateError{kind, std::move(host), "", AddressClass::public_address, std::move(message)};
}

// Without an entry in the allow list, a non-public class other than loopback is never admitted,
// and loopback only when the option is set.
bool is_admitted(AddressClass address_class, const UrlGateOptions& options) {
  return address_class == AddressClass::public_address ||
         (options.allow_loopback && address_class == AddressClass::loopback);
}

std::expected<std::vector<std::string>, UrlGateError> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, since getaddrinfo would otherwise repeat each address for every
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(
        gate_error(UrlGateErrorKind::resolve_failed, host, "cannot resolve host " + host));
  }
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    // Duplicates are dropped and the resolver's order is kept.
    if (std::ranges::find(addresses, text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  // Reached when the lookup succeeded but gave no usable IPv4 or IPv6 entry. An empty list must
  // not go on, as check_addresses would find nothing to refuse in it.
  if (addresses.empty()) {
    return std::unexpected(
        gate_error(UrlGateErrorKind::resolve_failed, host, "cannot resolve host " + host));
  }
  return addresses;
}

// An address literal as 4 or 16 bytes; empty when the text is neither form.
std::vector<std::uint8_t> address_bytes(std::string_view literal) {
  // inet_pton needs terminated text, which a string_view does not promise.
  std::string text(literal);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
    return {bytes.begin(), bytes.begin() + 4};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return {bytes.begin(), bytes.end()};
  return {};
}

}  // namespace

// Compares without regard to ASCII case. An entry "*.example.com" names example.com itself and
// every name below it, at any depth.
bool allow_entry_names_host(std::string_view entry, std::string_view host) {
  const std::string lower_entry = text::to_ascii_lower(entry);
  const std::string lower_host = text::to_ascii_lower(host);
  if (lower_entry == lower_host) return true;
  if (lower_entry.size() >= 2 && lower_entry.starts_with("*.")) {
    std::string_view domain = std::string_view(lower_entry).substr(2);
    // A bare "*." names nothing; it does not stand for all hosts.
    if (domain.empty()) return false;
    // The character before the matching end must be a dot, so "badexample.com" does not pass for
    // "*.example.com". The size test keeps that index inside the string.
    return lower_host == domain ||
           (lower_host.size() > domain.size() && lower_host.ends_with(domain) &&
            lower_host[lower_host.size() - domain.size() - 1] == '.');
  }
  return false;
}

// An entry is a single address or a base with a prefix length. Entries that are neither, such as
// host names, admit no address here.
bool allow_entry_admits_address(std::string_view entry, std::string_view address) {
  const auto target = address_bytes(address);
  if (target.empty()) return false;
  const auto slash = entry.find('/');
  // Comparing bytes makes different spellings of one address equal, such as ::1 and
  // 0:0:0:0:0:0:0:1. Text that is no address gives an empty vector, which never equals the target.
  if (slash == std::string_view::npos) return address_bytes(entry) == target;
  const auto base = address_bytes(entry.substr(0, slash));
  // Covers an unreadable base as well as mixed families: an IPv4 range does not admit an IPv6
  // address, not even one that carries an IPv4 address.
  if (base.size() != target.size()) return false;
  std::string_view length_text = entry.substr(slash + 1);
  if (length_text.starts_with('+')) length_text.remove_prefix(1);
  if (length_text.empty() ||
      !std::ranges::all_of(length_text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int prefix = 0;
  // Capped at 1000 in each step, so any number of digits stays clear of overflow: "99999" runs 9,
  // 99, 999, 1000, 1000 and is refused by the next test.
  for (char c : length_text) prefix = std::min(prefix * 10 + (c - '0'), 1000);
  if (prefix > static_cast<int>(base.size() * 8)) return false;
  return prefix_matches(base.data(), target.data(), prefix);
}

// These words end up in the refusal message of check_addresses. The switch has no default, so a
// compiler can warn when an enumerator has no case; the return behind it serves values outside the
// enumeration.
std::string_view address_class_name(AddressClass address_class) {
  switch (address_class) {
    case AddressClass::public_address:
      return "public";
    case AddressClass::loopback:
      return "loopback";
    case AddressClass::private_network:
      return "private network";
    case AddressClass::link_local:
      return "link-local";
    case AddressClass::shared:
      return "shared address space";
    case AddressClass::unspecified:
      return "unspecified";
    case AddressClass::multicast:
      return "multicast";
    case AddressClass::broadcast:
      return "broadcast";
    case AddressClass::unique_local:
      return "unique local";
    case AddressClass::documentation:
      return "documentation";
    case AddressClass::reserved:
      return "reserved";
    case AddressClass::metadata:
      return "cloud metadata";
  }
  return "unknown";
}

AddressClass classify_ipv4(std::array<std::uint8_t, 4> address) {
  std::uint32_t value = v4(address[0], address[1], address[2], address[3]);
  for (const auto& range : kIpv4Ranges) {
    std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    if ((value & mask) == (range.base & mask)) return range.address_class;
  }
  // An address outside every listed range counts as public, so a range missing from the table is
  // admitted by default.
  return AddressClass::public_address;
}

AddressClass classify_ipv6(const std::array<std::uint8_t, 16>& address) {
  for (const auto& range : kIpv6Ranges) {
    if (prefix_matches(address.data(), range.base.data(), range.prefix)) {
      return range.address_class;
    }
  }
  // Forms that carry an IPv4 address in their last 32 bits: mapped (::ffff:0:0/96),
  // translated (::ffff:0:0:0/96), NAT64 (64:ff9b::/96) and the old compatible form (::/96).
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<std::uint8_t, 12> kTranslated = {0, 0, 0,    0,    0, 0,
                                                               0, 0, 0xff, 0xff, 0, 0};
  // v6 returns 16 bytes, of which the loop below compares only the first 12.
  static constexpr auto kNat64 = v6({0x64, 0xff9b, 0, 0, 0, 0});
  static constexpr std::array<std::uint8_t, 12> kCompatible = {};
  for (const auto* prefix :
       {kMapped.data(), kTranslated.data(), kNat64.data(), kCompatible.data()}) {
    if (std::memcmp(address.data(), prefix, 12) == 0) {
      return classify_ipv4(embedded_ipv4(address.data() + 12));
    }
  }
  // 6to4 (2002::/16) carries the IPv4 address after the prefix.
  if (address[0] == 0x20 && address[1] == 0x02)
    return classify_ipv4(embedded_ipv4(address.data() + 2));
  // Teredo (2001::/32) carries its server's IPv4 address, and its client's with every bit
  // inverted in the last 32 bits; traffic ends at the client.
  if (address[0] == 0x20 && address[1] == 0x01 && address[2] == 0 && address[3] == 0) {
    std::array<std::uint8_t, 4> client = embedded_ipv4(address.data() + 12);
    for (auto& byte : client) byte = static_cast<std::uint8_t>(~byte);
    // Either address can make the whole non-public. The client comes first, so its class is the
    // one reported when both are.
    for (const auto& carried : {client, embedded_ipv4(address.data() + 4)}) {
      if (AddressClass found = classify_ipv4(carried); found != AddressClass::public_address) {
        return found;
      }
    }
  }
  return AddressClass::public_address;
}

// Takes IPv4 or IPv6 text without brackets. Anything else gives no class, which check_addresses
// treats as reserved and not as public.
std::optional<AddressClass> classify_address(std::string_view literal) {
  std::string text(literal);
  std::array<std::uint8_t, 4> v4_bytes;
  if (::inet_pton(AF_INET, text.c_str(), v4_bytes.data()) == 1) return classify_ipv4(v4_bytes);
  std::array<std::uint8_t, 16> v6_bytes;
  if (::inet_pton(AF_INET6, text.c_str(), v6_bytes.data()) == 1) return classify_ipv6(v6_bytes);
  return std::nullopt;
}

std::vector<std::string> CheckedUrl::resolve_entries() const {
  if (host_is_literal || addresses.empty()) return {};
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    // Only IPv6 text contains colons; the brackets keep them apart from the colons between the
    // entry's fields.
    bool is_v6 = addresses[i].find(':') != std::string::npos;
    entry += is_v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return {entry};
}

namespace {

// The authority must be exactly the text between "//" and the first "/", "?" or "#". The URL
// parser of Boost 1.81 reads "http://127.0.0.1.evil.com/" as the literal 127.0.0.1 followed by
// the path ".evil.com/", while every HTTP client connects to the whole name.
bool authority_as_written(std::string_view url, const boost::urls::url_view& view) {
  // Without "//" the sum wraps round to 1, and std::min keeps the start inside the string so that
  // substr cannot throw. The final test then returns false in that case.
  std::string_view rest = url.substr(std::min(url.size(), url.find("//") + 2));
  std::string_view raw_authority = rest.substr(0, rest.find_first_of("/?#"));
  auto authority = view.encoded_authority();
  return url.find("//") != std::string_view::npos &&
         raw_authority == std::string_view(authority.data(), authority.size());
}

// The port as written, else the scheme's.
std::expected<std::uint16_t, UrlGateError> url_port(const boost::urls::url_view& view,
                                                    const std::string& scheme,
                                                    const std::string& host) {
  if (!view.has_port() || view.port().empty()) return scheme == "https" ? 443 : 80;
  // Read here: the parser's own number silently keeps only the low 16 bits.
  std::uint32_t port = 0;
  // The URL grammar lets only digits through as a port, so the subtraction needs no test of its
  // own. Stopping above 65535 keeps the sum small for any length. 65616 is refused here, while its
  // low 16 bits alone would read as 80.
  for (char c : view.port()) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) break;
  }
  if (port == 0 || port > 65535) {
    return std::unexpected(
        gate_error(UrlGateErrorKind::invalid_url, host, "invalid URL: bad port"));
  }
  return static_cast<std::uint16_t>(port);
}

// The addresses of the host: the literal itself, or what a plainly written name resolves to.
std::expected<void, UrlGateError> find_addresses(const boost::urls::url_view& view,
                                                 CheckedUrl& checked) {
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: {
      checked.host_is_literal = true;
      if (view.host_type() == boost::urls::host_type::ipv6) {
        // Turns "[::1]" into "::1": inet_pton and the allow-list comparison both need the address
        // without brackets.
        checked.host = checked.host.substr(1, checked.host.size() - 2);
      }
      // The literal runs through the same check as resolved addresses, only without a lookup.
      checked.addresses = {checked.host};
      return {};
    }
    case boost::urls::host_type::name: {
      // Percent escapes and non-ASCII names could be read differently by the HTTP client; a
      // name must be written plainly (IDN names in their xn-- form).
      if (!is_ascii_host_text(checked.host)) {
        return std::unexpected(gate_error(UrlGateErrorKind::invalid_url, checked.host,
                                          "invalid URL: host must be plain ASCII"));
      }
      // The only lookup. Its results are both what gets checked and what the CheckedUrl carries.
      auto addresses = resolve(checked.host);
      if (!addresses) return std::unexpected(addresses.error());
      checked.addresses = std::move(*addresses);
      return {};
    }
    default:
      return std::unexpected(gate_error(UrlGateErrorKind::invalid_url, checked.host,
                                        "invalid URL: unsupported host form"));
  }
}

// Every address is admitted by its class or listed (by the host's name or the address; never a
// metadata address).
std::expected<void, UrlGateError> check_addresses(const CheckedUrl& checked,
                                                  const UrlGateOptions& options) {
  // Worked out once, since a match on the host's name covers all its addresses except metadata
  // ones.
  const bool named = std::ranges::any_of(options.allowed_hosts, [&](const std::string& entry) {
    return allow_entry_names_host(entry, checked.host);
  });
  for (const auto& address : checked.addresses) {
    // An address that cannot be classified is taken as reserved, so it is refused unless an entry
    // lists it.
    AddressClass address_class = classify_address(address).value_or(AddressClass::reserved);
    // Testing the class first means that neither a matching name nor a matching range can list a
    // metadata address; is_admitted does not let that class through either.
    const bool listed =
        address_class != AddressClass::metadata &&
        (named || std::ranges::any_of(options.allowed_hosts, [&](const std::string& entry) {
           return allow_entry_admits_address(entry, address);
         }));
    // One refused address refuses the whole URL, even when the others are public, because a client
    // could connect to any of them. The first one found is reported.
    if (!listed && !is_admitted(address_class, options)) {
      UrlGateError error{UrlGateErrorKind::refused_address, checked.host, address, address_class,
                         "host " + checked.host + " resolves to refused address " + address + " (" +
                             std::string(address_class_name(address_class)) + ")"};
      return std::unexpected(std::move(error));
    }
  }
  return {};
}

}  // namespace

std::expected<CheckedUrl, UrlGateError> check_url(std::string_view url, UrlGateOptions options) {
  // This grammar demands a scheme and allows no fragment, so a URL with "#" fails here. The view
  // points into `url` and copies nothing, so whatever is kept has to be copied out below.
  auto parsed = boost::urls::parse_absolute_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) {
    return std::unexpected(
        gate_error(UrlGateErrorKind::invalid_url, "", "invalid URL: " + parsed.error().message()));
  }
  const boost::urls::url_view& view = *parsed;
  std::string scheme =
      text::to_ascii_lower(std::string_view(view.scheme().data(), view.scheme().size()));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        gate_error(UrlGateErrorKind::scheme, "", "only http and https URLs are allowed"));
  }
  // Comes before host and port are read, since both are taken from the parser's view of the
  // authority.
  if (!authority_as_written(url, view)) {
    return std::unexpected(
        gate_error(UrlGateErrorKind::invalid_url, "", "invalid URL: malformed authority"));
  }

  CheckedUrl checked;
  checked.url = std::string(url);
  auto encoded_host = view.encoded_host();
  // The encoded form leaves percent escapes visible, so that find_addresses can refuse them; a
  // decoded host would hide them.
  checked.host = text::to_ascii_lower(std::string_view(encoded_host.data(), encoded_host.size()));
  if (view.host_type() == boost::urls::host_type::none || checked.host.empty()) {
    return std::unexpected(gate_error(UrlGateErrorKind::no_host, "", "URL has no host"));
  }
  auto port = url_port(view, scheme, checked.host);
  if (!port) return std::unexpected(std::move(port.error()));
  checked.port = *port;
  // Fills in the host without brackets, the literal flag and the addresses, so it has to run
  // before check_addresses, which reads the host and addresses.
  if (auto found = find_addresses(view, checked); !found) {
    return std::unexpected(std::move(found.error()));
  }
  if (auto admitted = check_addresses(checked, options); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return checked;
}

}  // namespace velmiros::base
