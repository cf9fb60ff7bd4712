// The URL safety gate for outbound requests to addresses that a user, a model or a peer chose:
// only http and https, the host resolved once, and every resolved address checked against the
// ranges that reach this machine, the local network or cloud metadata services. The checked
// addresses come back so that the HTTP client connects to exactly them (HttpRequest::resolve).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::base {

enum class AddressClass {
  public_address,
  loopback,         // 127.0.0.0/8, ::1
  private_network,  // 10/8, 172.16/12, 192.168/16, fec0::/10, 64:ff9b:1::/48
  link_local,       // 169.254/16, fe80::/10
  shared,           // 100.64/10 (carrier-grade NAT)
  unspecified,      // 0.0.0.0/8, ::
  multicast,        // 224/4, ff00::/8
  broadcast,        // 255.255.255.255
  unique_local,     // fc00::/7
  documentation,    // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32
  reserved,         // 240/4, 192.0.0/24, 198.18/15, 100::/64
  metadata,         // 169.254.169.254, 100.100.100.200, 192.0.0.192, fd00:ec2::254
};

// Lower-case name of a class, for messages: "loopback", "private network", ...
std::string_view address_class_name(AddressClass address_class);

// IPv6 addresses that carry an IPv4 address (mapped ::ffff:0:0/96, NAT64 64:ff9b::/96,
// compatible ::/96, 6to4 2002::/16) take the class of that IPv4 address.
AddressClass classify_ipv4(std::array<std::uint8_t, 4> address);
AddressClass classify_ipv6(const std::array<std::uint8_t, 16>& address);
// The class of an address literal ("10.0.0.1", "::ffff:127.0.0.1"); nullopt when not one.
std::optional<AddressClass> classify_address(std::string_view literal);

struct UrlGateOptions {
  // Admit loopback addresses; for tests that talk to a server on 127.0.0.1.
  bool allow_loopback = false;
  // Hosts the operator admits although they resolve into a refused class; a metadata address
  // is refused whatever the list says. Entries: a host name ("intranet.example", without regard
  // to letter case), a wildcard ("*.corp.example": the domain and every name below it), an
  // address literal ("10.0.0.5", "fd00::1") or a CIDR range ("10.0.0.0/8"). An entry of no such
  // form admits nothing.
  std::vector<std::string> allowed_hosts;
};

// Whether an allow-list entry admits the host by name (entry equal to the host, or a wildcard
// over it).
bool allow_entry_names_host(std::string_view entry, std::string_view host);
// Whether an allow-list entry (a literal or a CIDR range) admits the address literal.
bool allow_entry_admits_address(std::string_view entry, std::string_view address);

enum class UrlGateErrorKind {
  invalid_url,  // not an absolute URL, a bad port, a host that is not plain ASCII
  scheme,       // neither http nor https
  no_host,
  resolve_failed,   // the host has no address
  refused_address,  // an address of the host is in a refused class
};

struct UrlGateError {
  UrlGateErrorKind kind;
  std::string host;     // as it appears in the URL, lower case
  std::string address;  // refused_address: the address refused
  AddressClass address_class = AddressClass::public_address;
  std::string message;
};

struct CheckedUrl {
  std::string url;   // the URL as given; send exactly this
  std::string host;  // lower case; IPv6 literals without brackets
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // every address the host resolved to, all admitted
  bool host_is_literal = false;

  // The entries for HttpRequest::resolve that pin the connection to the checked addresses
  // ("host:port:a1,a2"); empty for an address literal, which needs no resolution.
  std::vector<std::string> resolve_entries() const;
};

// Checks the URL; blocks while the system resolver answers. Every address of the host must be
// admitted, so a name with one public and one private address is refused.
std::expected<CheckedUrl, UrlGateError> check_url(std::string_view url,
                                                  UrlGateOptions options = {});

}  // namespace velmiros::base
