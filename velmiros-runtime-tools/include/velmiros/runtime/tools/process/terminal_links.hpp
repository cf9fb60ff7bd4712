// The links a terminal's recent output names: URLs, servers announcing their address, and
// local ports (as links on 127.0.0.1).
#pragma once

#include <string>
#include <vector>

namespace velmiros::runtime::tools {

// At most 8 links, without repeats, in the order found: plain URLs first, then announced
// server URLs, then loopback ports.
std::vector<std::string> detect_terminal_links(const std::vector<std::string>& lines);

}  // namespace velmiros::runtime::tools
