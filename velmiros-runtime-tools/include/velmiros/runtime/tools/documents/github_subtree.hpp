// `github_subtree_download`: one directory, one file or a whole branch of a GitHub repository
// copied into the agent's workspace in one call, answered with a manifest of what was written,
// skipped and failed. It talks only to GitHub: the addresses are fixed, and a stored token is
// sent nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

// Where the tool sends its requests: the public GitHub addresses, or a stand-in's in tests.
struct GithubEndpoints {
  std::string web_host = "github.com";
  std::string api_base = "https://api.github.com";
  std::string raw_base = "https://raw.githubusercontent.com";
};

ToolResult github_subtree_download(const nlohmann::json& input, const ToolContext& context);
ToolResult github_subtree_download_from(const nlohmann::json& input, const ToolContext& context,
                                        const GithubEndpoints& endpoints);

struct GithubRepo {
  std::string owner;
  std::string name;
};
// `owner/name`, a web address of the repository (any tail after the name ignored) or the ssh
// form; the web host is the one the texts name.
std::expected<GithubRepo, ToolError> parse_github_repo(std::string_view repo,
                                                       std::string_view web_host = "github.com");

struct TreeEntry {
  std::string path;
  std::string type;
  std::optional<std::uint64_t> size;
};
struct TreeResponse {
  std::vector<TreeEntry> tree;
  bool truncated = false;
};

// Why the tree could not be fetched: the request failed, GitHub answered with a status that is
// no success, or its listing could not be read. The kind chooses the hint and whether `master`
// is tried after a missing `main`.
struct GithubTreeError {
  enum class Kind { Request, NotFound, Unauthorized, RateLimited, OtherStatus, BadListing };
  Kind kind = Kind::Request;
  std::string message;  // the text the tool answers

  const std::string& text() const { return message; }
};

// One request to the recursive tree endpoint through the given headers (the caller's token
// among them), read into the listing.
std::expected<TreeResponse, GithubTreeError> github_fetch_tree(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view api_base,
    std::string_view owner, std::string_view repo, std::string_view branch);

// The error's text with the hint that fits its kind, when no token was found.
std::string github_error_hint(const GithubTreeError& error, bool token_found);

}  // namespace velmiros::runtime::tools
