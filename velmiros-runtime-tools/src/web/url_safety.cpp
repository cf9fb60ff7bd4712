// The web tools' URL safety gate: the base gate with their texts, the allow list and the fixed
// name list.
#include "velmiros/runtime/web/url_safety.hpp"

#include <arpa/inet.h>

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::web {
namespace {

// Decides whether the web tools may use a URL, by two separate routes. Tool URLs go through the
// base gate, and its outcome is combined with a fixed list of restricted names and turned into a
// web error. The Hermes base URL is only parsed and its host compared with the metadata lists,
// without the base gate. Both routes share the lists below, whose entries are matched as exact
// lower-case text, so a host has to be in its normal form before it is compared.
constexpr std::array<std::string_view, 4> kMetadataHostNames = {
    "metadata.google.internal", "metadata.aws.internal", "instance-data.ec2.internal",
    "instance-data"};
// Held in dotted decimal, so another numeric spelling of the same address matches only after
// conversion.
constexpr std::array<std::string_view, 3> kMetadataAddresses = {"169.254.169.254",
                                                                "100.100.100.200", "192.0.0.192"};

// The host as a URL reader writes it: IPv6 in brackets, a numeric IPv4 form ("2130706433",
// "0x7f.1") in dotted decimal.
std::string shown_host(const std::string& host) {
  // A colon can only mean an IPv6 address here, as the host comes without its port; "::1" is shown
  // as "[::1]".
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  in_addr address{};
  if (!host.empty() && ::inet_aton(host.c_str(), &address) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) return text;
  }
  return host;
}

}  // namespace

// Brings different spellings of a host to one text for comparison: "0X7F.1" becomes the dotted
// loopback address. Anything that is not a numeric IPv4 form is only lower-cased.
std::string url_host_form(std::string_view host) {
  std::string lower = text::to_ascii_lower(host);
  std::string numeric = lower;
  // The final dot is removed just for the numeric attempt, so a name keeps it in the result. A
  // lone "." is left alone.
  if (numeric.size() > 1 && numeric.ends_with('.')) numeric.pop_back();
  in_addr address{};
  if (!numeric.empty() && numeric.find(':') == std::string::npos &&
      ::inet_aton(numeric.c_str(), &address) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) return text;
  }
  return lower;
}

// The match is exact, with no change of case and no trimming of a final dot, so the caller must
// pass the host already normalised.
bool is_restricted_hostname(std::string_view host) {
  for (std::string_view name : {"localhost", "ip6-localhost", "0.0.0.0", "::1", "[::1]"}) {
    if (host == name) return true;
  }
  for (auto name : kMetadataAddresses) {
    if (host == name) return true;
  }
  for (auto name : kMetadataHostNames) {
    if (host == name) return true;
  }
  return false;
}

std::expected<base::CheckedUrl, WebError> check_url_ssrf(
    std::string_view url, const std::vector<std::string>& allowed_hosts) {
  auto refused = [](WebErrorKind kind, std::string message) {
    return std::unexpected(WebError::of(kind, std::move(message)));
  };
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return refused(WebErrorKind::InvalidUrl, "Only http:// and https:// URLs are allowed");
  }
  base::UrlGateOptions options;
  options.allowed_hosts = allowed_hosts;
  auto checked = base::check_url(url, options);
  // The host is taken from the success or from the error, so the name list is applied in both
  // cases. A restricted name is refused even when it is on the allow list, and this message takes
  // precedence over the gate's own error. The reference points into the result, which is why the
  // result is moved out only after this check.
  const std::string& host = checked ? checked->host : checked.error().host;
  if (!host.empty() && is_restricted_hostname(host)) {
    return refused(WebErrorKind::Blocked,
                   "SSRF blocked: " + shown_host(host) + " is a restricted hostname");
  }
  if (checked) return std::move(*checked);
  const auto& error = checked.error();
  // A failed lookup keeps its own error kind so that callers can tell it from a blocked address.
  // Metadata and private addresses share a kind and differ only in wording.
  switch (error.kind) {
    case base::UrlGateErrorKind::refused_address:
      if (error.address_class == base::AddressClass::metadata) {
        return refused(WebErrorKind::Blocked, "SSRF blocked: " + shown_host(error.host) +
                                                  " resolves to metadata IP " + error.address);
      }
      return refused(WebErrorKind::Blocked, "SSRF blocked: " + shown_host(error.host) +
                                                " resolves to private IP " + error.address);
    case base::UrlGateErrorKind::resolve_failed:
      return refused(WebErrorKind::Unresolvable, "SSRF blocked: " + error.message);
    default:
      return refused(WebErrorKind::InvalidUrl, "SSRF blocked: " + error.message);
  }
}

// Checks the text of the address without resolving the name. Loopback and private hosts pass,
// since only the metadata lists are compared.
std::expected<void, WebError> validate_hermes_base_url(std::string_view base_url) {
  auto invalid = [](std::string message) {
    return std::unexpected(WebError::of(WebErrorKind::InvalidUrl, std::move(message)));
  };
  const std::string_view trimmed = text::trim_white_space(base_url);
  // An absolute URI in this grammar needs a scheme and has no fragment, so "#part" at the end is a
  // parse error. The parsed result is a view into the caller's text, not a copy.
  auto parsed =
      boost::urls::parse_absolute_uri(boost::urls::string_view(trimmed.data(), trimmed.size()));
  if (!parsed) return invalid("invalid base_url: " + parsed.error().message());
  const std::string scheme =
      text::to_ascii_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") {
    return invalid("Hermes base_url must use http or https");
  }
  const auto encoded = parsed->encoded_host();
  // Covers both a URL with no authority at all and one whose authority has an empty host.
  if (parsed->host_type() == boost::urls::host_type::none || encoded.empty()) {
    return invalid("Hermes base_url must include a host");
  }
  // A numeric IPv4 form ("0xA9FEA9FE", "2852039166") reaches the same address as its dotted
  // decimal form, and a percent-escaped host the same host as its decoded letters (the HTTP
  // client decodes them), so the host is compared, and shown, decoded and in that form.
  std::string host = parsed->host();
  host = parsed->host_type() == boost::urls::host_type::ipv6 ? text::to_ascii_lower(host)
                                                             : url_host_form(host);
  // A name with its final dot is the same name to the resolver.
  const std::string_view name = host.size() > 1 && host.ends_with('.')
                                    ? std::string_view(host).substr(0, host.size() - 1)
                                    : std::string_view(host);
  bool refused = false;
  // Addresses are compared with the full host, because the conversion above has already removed a
  // final dot from numeric forms. Names still carry theirs, so they are compared with the
  // shortened view.
  for (auto metadata : kMetadataAddresses) refused = refused || host == metadata;
  for (auto metadata : kMetadataHostNames) refused = refused || name == metadata;
  if (refused) {
    return std::unexpected(
        WebError::of(WebErrorKind::Blocked, "Hermes base_url host " + host + " is not allowed"));
  }
  return {};
}

}  // namespace velmiros::runtime::web
