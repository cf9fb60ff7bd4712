// Link understanding: the web addresses a user wrote into a message, listed for the turn so the
// model can fetch them; addresses of this machine, private networks, the metadata service and
// local or internal names are left out (and logged). Nothing is fetched here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::web {

// The distinct http and https URLs of the text in order of first appearance, at most
// `max_links`, without trailing punctuation.
std::vector<std::string> extract_link_context(std::string_view text, std::size_t max_links);

// Whether the URL's host (read from the text, never resolved) is internal.
bool is_internal_link_host(std::string_view url);

// The block appended to a user message listing the URLs; empty for an empty list.
std::string link_context_block(const std::vector<std::string>& urls);

}  // namespace velmiros::runtime::web
