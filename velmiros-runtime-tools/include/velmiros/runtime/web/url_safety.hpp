// The URL safety gate as the web tools, the browser tools and the agent-to-agent tools use it:
// the base gate (velmiros/base/http/url_gate.hpp, which resolves the host once and refuses
// loopback, private, link-local, shared, multicast, mapped and translated forms) with the tools'
// texts and the operator's allow list, and the name list no allow list lifts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/http/url_gate.hpp"
#include "velmiros/runtime/web/web_error.hpp"

namespace velmiros::runtime::web {

// Admits the URL, giving the addresses it was checked at (a request connects to exactly them:
// HttpRequest::resolve = checked.resolve_entries()), or refuses it with one of the texts
// "Only http:// and https:// URLs are allowed", "SSRF blocked: {host} is a restricted hostname",
// "SSRF blocked: {host} resolves to metadata IP {address}", "SSRF blocked: {host} resolves to
// private IP {address}", or "SSRF blocked: " and why the URL cannot be read or resolved.
std::expected<base::CheckedUrl, WebError> check_url_ssrf(
    std::string_view url, const std::vector<std::string>& allowed_hosts);

// The check of the base URL of the local peer named in its endpoint file: http or https with a
// host that is not a cloud metadata host; loopback and private hosts pass, nothing is resolved.
std::expected<void, WebError> validate_hermes_base_url(std::string_view base_url);

// A URL's host (not IPv6, percent-decoded) as an address reader takes it: lower case, and a numeric
// IPv4 form
// ("2130706433", "0x7f.1", also with one final dot) in dotted decimal, so that two spellings of
// one address compare equal.
std::string url_host_form(std::string_view host);

// Whether the host (lower case, IPv6 without brackets) names this machine or a metadata service.
bool is_restricted_hostname(std::string_view host);

}  // namespace velmiros::runtime::web
