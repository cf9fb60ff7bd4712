// The URL-safety gate: address classes of both families, refused schemes and internal addresses,
// translated forms, the addresses carried by an admitted URL, and the allow list.
#include "velmiros/base/http/url_gate.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::base {
namespace {

TEST(AddressClass, RangesOfBothFamilies) {
  struct Case {
    std::string_view address;
    AddressClass expected;
  };
  const Case cases[] = {
      {"8.8.8.8", AddressClass::public_address},
      {"172.32.0.1", AddressClass::public_address},
      {"100.63.255.255", AddressClass::public_address},
      {"0.1.2.3", AddressClass::unspecified},
      {"127.10.0.1", AddressClass::loopback},
      {"10.255.0.1", AddressClass::private_network},
      {"172.31.255.255", AddressClass::private_network},
      {"192.168.1.1", AddressClass::private_network},
      {"169.254.10.1", AddressClass::link_local},
      {"169.254.169.254", AddressClass::metadata},
      {"100.100.100.200", AddressClass::metadata},
      {"100.64.0.1", AddressClass::shared},
      {"224.0.0.1", AddressClass::multicast},
      {"255.255.255.255", AddressClass::broadcast},
      {"240.0.0.1", AddressClass::reserved},
      {"198.51.100.7", AddressClass::documentation},
      {"2606:4700:4700::1111", AddressClass::public_address},
      {"::", AddressClass::unspecified},
      {"::1", AddressClass::loopback},
      {"fd12:3456::1", AddressClass::unique_local},
      {"fe80::1", AddressClass::link_local},
      {"ff02::1", AddressClass::multicast},
      {"2001:db8::1", AddressClass::documentation},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"::ffff:10.0.0.1", AddressClass::private_network},
      {"::ffff:8.8.8.8", AddressClass::public_address},
      {"64:ff9b::a9fe:a9fe", AddressClass::metadata},  // 169.254.169.254 through NAT64
      {"64:ff9b::808:808", AddressClass::public_address},
      {"2002:c0a8:0101::1", AddressClass::private_network},  // 6to4 of 192.168.1.1
      {"::7f00:1", AddressClass::loopback},                  // IPv4-compatible 127.0.0.1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_address(c.address), c.expected) << c.address;
  }
  // A host name has no class of its own, so the result is empty and differs from every class in
  // the table.
  EXPECT_EQ(classify_address("example.com"), std::nullopt);
}

TEST(UrlGate, RefusesSchemesMalformedUrlsAndInternalAddresses) {
  struct Case {
    std::string_view url;
    UrlGateErrorKind kind;
  };
  // Each row fixes which check answers first. Port 99999 is above 65535, so the URL is invalid
  // before any lookup. The percent-encoded host spells localhost but is rejected as malformed, not
  // decoded and looked up. The upper-case HTTP row must pass the scheme check to reach the address
  // refusal. The number 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1.
  const Case cases[] = {
      {"ftp://example.com/", UrlGateErrorKind::scheme},
      {"file:///etc/passwd", UrlGateErrorKind::scheme},
      {"not a url", UrlGateErrorKind::invalid_url},
      {"/relative/path", UrlGateErrorKind::invalid_url},
      {"http://example.com:99999/", UrlGateErrorKind::invalid_url},
      {"http://%6c%6fcalhost/", UrlGateErrorKind::invalid_url},
      {"http:///path", UrlGateErrorKind::no_host},
      {"http://127.0.0.1:8080/", UrlGateErrorKind::refused_address},
      {"HTTP://[::1]/", UrlGateErrorKind::refused_address},
      {"http://[::ffff:169.254.169.254]/latest", UrlGateErrorKind::refused_address},
      {"https://user:pw@10.0.0.5/", UrlGateErrorKind::refused_address},
      {"http://localhost/", UrlGateErrorKind::refused_address},
      {"http://2130706433/", UrlGateErrorKind::refused_address},  // 127.0.0.1 as one number
      {"http://name.invalid/", UrlGateErrorKind::resolve_failed},
      // A name that begins like an address literal is not that literal.
      {"http://93.184.216.34.attacker.example/x", UrlGateErrorKind::invalid_url},
      {"http://127.0.0.1.nip.io/", UrlGateErrorKind::invalid_url},
  };
  for (const auto& c : cases) {
    auto checked = check_url(c.url);
    // This has to be fatal because the next line reads the error, which exists only for a refused
    // URL. One admitted URL therefore ends the test and the later rows do not run.
    ASSERT_FALSE(checked) << c.url;
    EXPECT_EQ(checked.error().kind, c.kind) << c.url << ": " << checked.error().message;
  }
  // The whole message is compared, so rewording it or the class label breaks this test. For a
  // literal host, the host and the resolved address are the same text.
  auto metadata = check_url("http://169.254.169.254/latest/meta-data");
  EXPECT_EQ(metadata.error().address_class, AddressClass::metadata);
  EXPECT_EQ(metadata.error().message,
            "host 169.254.169.254 resolves to refused address 169.254.169.254 (cloud metadata)");
}

TEST(UrlGate, TranslatedAndTeredoFormsAreClassifiedByTheIpv4AddressTheyCarry) {
  struct Case {
    std::string_view host;
    AddressClass address_class;
  };
  const Case cases[] = {
      {"::ffff:0:127.0.0.1", AddressClass::loopback},
      {"::ffff:0:7f00:1", AddressClass::loopback},
      {"::ffff:0:10.1.2.3", AddressClass::private_network},
      {"::ffff:0:169.254.169.254", AddressClass::metadata},
      {"::ffff:0:8.8.8.8", AddressClass::public_address},
      // Teredo: the client's address is carried inverted (80ff:fffe is 127.0.0.1).
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", AddressClass::loopback},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", AddressClass::private_network},
      {"2001:0:4136:e378:8000:63bf:3f57:fefd", AddressClass::private_network},  // 192.168.1.2
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", AddressClass::private_network},      // its server
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", AddressClass::public_address},   // 8.8.8.8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_address(c.host), c.address_class) << c.host;
    // An IPv6 literal needs square brackets in a URL, or its colons would be confused with the
    // port separator.
    auto checked = check_url("http://[" + std::string(c.host) + "]/");
    // Public rows check the classification alone; whether the gate admits them is not asserted
    // here.
    if (c.address_class == AddressClass::public_address) continue;
    ASSERT_FALSE(checked) << c.host;
    EXPECT_EQ(checked.error().kind, UrlGateErrorKind::refused_address) << c.host;
    EXPECT_EQ(checked.error().address_class, c.address_class) << c.host;
  }
}

TEST(UrlGate, AdmittedUrlCarriesTheAddressesThatWereChecked) {
  auto literal = check_url("https://93.184.216.34/page?q=1");
  ASSERT_TRUE(literal) << literal.error().message;
  // The URL names no port, so 443 comes from the https scheme.
  EXPECT_EQ(literal->port, 443);
  EXPECT_EQ(literal->addresses, std::vector<std::string>{"93.184.216.34"});
  // A literal address needs no name lookup, so there is nothing to pin.
  EXPECT_TRUE(literal->resolve_entries().empty());

  // With loopback allowed, a name is resolved once and the client is pinned to the result.
  test_support::FakeHttpServer server(
      [](const test_support::FakeHttpServer::Request&,
         test_support::FakeHttpServer::Connection& out) { out.respond(200, "", "pinned"); });
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  // Without this option the same host is refused, as the localhost row of the earlier table shows.
  auto checked = check_url(url, {.allow_loopback = true});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->host, "localhost");
  ASSERT_FALSE(checked->addresses.empty());
  // One entry is expected for the host and port however many addresses were found. Only the
  // "localhost:port:" prefix is compared, since the addresses after it depend on the machine.
  ASSERT_EQ(checked->resolve_entries().size(), 1u);
  EXPECT_TRUE(checked->resolve_entries()[0].starts_with(
      "localhost:" + std::to_string(server.port()) + ":"));

  HttpRequest request;
  request.url = checked->url;
  // Only the IPv4 loopback listens; pin to it alone, as a caller may choose one address.
  request.resolve = {"localhost:" + std::to_string(server.port()) + ":127.0.0.1"};
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "pinned");
}

TEST(UrlGate, AllowListAdmitsNamedHostsAndRangesButNeverMetadata) {
  struct Case {
    std::string_view entry;
    std::string_view url;
    bool admitted;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.1.2.3/8", "http://10.200.0.1/", true},  // bits past the prefix do not matter
      {"+8", "http://10.1.2.3/", false},
      {"10.0.0.0/8", "http://192.168.1.1/", false},
      {"10.0.0.0/33", "http://10.1.2.3/", false},
      {"fd00::/8", "http://10.1.2.3/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"0.0.0.0/0", "http://172.31.255.255/", true},
      {"0.0.0.0/0", "http://169.254.169.254/", false},  // metadata stays refused
      {"0.0.0.0/0", "http://[fe80::1]/", false},        // an IPv4 range admits no IPv6 address
      {"127.0.0.1", "http://127.0.0.1:9/", true},
      {"127.0.0.1:9", "http://127.0.0.1:9/", false},  // an entry with a port fits no form
      {"10.0.0.0/x", "http://10.1.2.3/", false},
      {"*.example", "http://10.1.2.3/", false},
  };
  for (const auto& c : cases) {
    auto checked = check_url(c.url, {.allowed_hosts = {std::string(c.entry)}});
    // Only admission is compared, not the kind of error.
    EXPECT_EQ(checked.has_value(), c.admitted) << c.entry << " " << c.url;
  }
  // Matching ignores case, and the wildcard covers subdomains at several depths as well as the
  // bare domain. The dot must be part of the match: evilcorp.example ends in corp.example but has
  // no dot before it, so it is not a subdomain.
  EXPECT_TRUE(allow_entry_names_host("*.Corp.Example", "a.b.corp.example"));
  EXPECT_TRUE(allow_entry_names_host("*.corp.example", "corp.example"));
  EXPECT_FALSE(allow_entry_names_host("*.corp.example", "evilcorp.example"));
  EXPECT_TRUE(allow_entry_names_host("LocalHost", "localhost"));
}
}  // namespace
}  // namespace velmiros::base
