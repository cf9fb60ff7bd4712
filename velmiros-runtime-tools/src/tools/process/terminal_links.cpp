// Link detection in terminal output.
#include "velmiros/runtime/tools/process/terminal_links.hpp"

#include <algorithm>

#include "velmiros/runtime/tools/process/pattern.hpp"

namespace velmiros::runtime::tools {

// Joins the lines into one text and runs three patterns over it in turn: plain URLs, URLs
// announced by a server message, and local hosts with a port. Links come out in that order, not in
// their order of appearance, and exact duplicates are dropped.
std::vector<std::string> detect_terminal_links(const std::vector<std::string>& lines) {
  static const Pattern kUrl(R"(https?://[^\s\]'")>\]]+)");
  static const Pattern kAnnounced(
      R"((?i)(?:listening on|available at|started server).{0,40}(https?://[^\s]+))");
  static const Pattern kPort(R"((?i)(?:localhost|127\.0\.0\.1|0\.0\.0\.0):(\d{2,5})\b)");
  constexpr std::size_t kMaxLinks = 8;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  std::vector<std::string> links;
  auto add = [&](std::string link) {
    if (link.empty() || std::ranges::find(links, link) != links.end()) return;
    links.push_back(std::move(link));
  };
  for (const auto& m : kUrl.find_all(text)) {
    std::string link = text.substr(m.begin, m.end - m.begin);
    while (!link.empty() && std::string_view(",.;)>]").find(link.back()) != std::string_view::npos)
      link.pop_back();
    add(std::move(link));
  }
  for (const auto& m : kAnnounced.find_all(text)) {
    if (m.group) add(*m.group);
  }
  for (const auto& m : kPort.find_all(text)) {
    if (m.group) add("http://127.0.0.1:" + *m.group);
  }
  // The cut comes last, so port links go before plain URLs do.
  if (links.size() > kMaxLinks) links.resize(kMaxLinks);
  return links;
}

}  // namespace velmiros::runtime::tools
