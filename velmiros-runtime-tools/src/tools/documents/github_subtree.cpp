// The repository download: list the branch once, pick the files under the asked path that pass
// the filters and caps, download them one after the other, write each under the workspace.
#include "velmiros/runtime/tools/documents/github_subtree.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

// The listing as read; declared for the record reader.
VELMIROS_RECORD(TreeEntry, path, type, size)
VELMIROS_RECORD(TreeResponse, tree, truncated)

inline document::RecordRules velmiros_record_rules(const TreeEntry*) {
  // An entry must carry its path and type, while `size` may be absent. An entry without a size
  // passes the cap in select_tree_entries and is measured by its body in download_entry.
  return {.required = {"path", "type"}};
}
// An answer without `tree` is refused as a bad listing; one that lacks `truncated` is still read.
inline document::RecordRules velmiros_record_rules(const TreeResponse*) {
  return {.required = {"tree"}};
}

namespace fs = std::filesystem;

namespace {

// The logger is built at the first call and shared by all later ones; the language makes that
// first construction thread-safe.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::github_subtree");
  return log;
}

// 10 MiB (10 * 1024 * 1024). A file of exactly this size still passes, as the checks below use a
// strict "greater than".
constexpr std::uint64_t kPerFileCap = 10'485'760;
// The defaults hold when the input names no limit. The hard limits clamp what the input asks for,
// so max_files 20000 becomes 5000 without a refusal.
constexpr std::uint64_t kDefaultMaxFiles = 500;
constexpr std::uint64_t kHardMaxFiles = 5000;
// 50 MiB by default and 200 MiB at most, summed over the file bodies written in one call.
constexpr std::uint64_t kDefaultMaxTotalBytes = 52'428'800;
constexpr std::uint64_t kHardMaxTotalBytes = 209'715'200;
// Applies to each request by itself, the listing included, so a call with many files may run far
// longer than this.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kExcerptBytes = 400;

// The checked input. `path` and `dest` have no slash at either end, an empty `path` stands for the
// whole repository, and the two limits are already clamped.
struct SubtreeArgs {
  GithubRepo repo;
  std::string branch = "main";
  std::string path;
  std::string dest;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude;
  std::optional<std::string> token;
  std::uint64_t max_files = kDefaultMaxFiles;
  std::uint64_t max_total_bytes = kDefaultMaxTotalBytes;
  // Kept apart from `branch`, because a "main" that was asked for and a "main" by default are
  // treated differently when the listing answers 404.
  bool branch_given = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// "//docs/api/" becomes "docs/api"; slashes inside stay. select_tree_entries and local_entry_path
// both append or skip exactly one slash after the path and rely on this form.
std::string strip_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Each "/"-separated piece percent-encoded, so that a name from the model cannot add a query, a
// fragment or a step up to the address.
std::string encode_path(std::string_view text) {
  // "a b/c?d" becomes "a%20b/c%3Fd". Slashes are kept as separators, so a branch such as
  // "feature/x" still spans two pieces of the address.
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    // Without a further slash the count is npos minus start, which substr cuts to the end of the
    // text. After a trailing slash start equals the size, which gives an empty piece and no
    // exception.
    std::string_view piece = text.substr(start, slash - start);
    // Dots are unreserved characters that the encoder would leave alone, so these two pieces are
    // spelled out by hand: ".." becomes "%2E%2E".
    if (piece == "." || piece == "..") {
      for (std::size_t i = 0; i < piece.size(); ++i) out += "%2E";
    } else {
      out += boost::urls::encode(piece, boost::urls::unreserved_chars);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// The last component of a path for the default destination: none after "..", "." ignored.
std::optional<std::string> last_component(std::string_view path) {
  // "docs/api" gives "api", "docs/." gives "docs", and both "" and "docs/.." give nothing,
  // whereupon the caller falls back to another name.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Tested on the last piece alone: "a/../b" still gives "b".
  if (pieces.empty() || pieces.back() == "..") return std::nullopt;
  return std::string(pieces.back());
}

// Turns the raw input into SubtreeArgs or a refusal text. It runs before any request and touches
// neither disk nor environment.
std::expected<SubtreeArgs, std::string> parse_subtree_args(const nlohmann::json& input,
                                                           const GithubEndpoints& endpoints) {
  // Tested ahead of everything else. Requests may carry a token in their headers, so the hosts
  // must come from `endpoints` and not from the model's input.
  if (input.is_object() && (input.contains("api_base") || input.contains("raw_base"))) {
    return std::unexpected(std::string(
        "`api_base` and `raw_base` cannot be set in a tool call: this tool only talks to "
        "GitHub's own addresses"));
  }
  auto repo = string_member(input, "repo");
  if (!repo) {
    return std::unexpected(fmt::format(
        "Missing `repo` (e.g. `owner/name` or `https://{}/owner/name`)", endpoints.web_host));
  }
  SubtreeArgs args;
  auto parsed = parse_github_repo(*repo, endpoints.web_host);
  if (!parsed) return std::unexpected(parsed.error().text());
  args.repo = std::move(*parsed);
  args.path = strip_slashes(string_member(input, "path").value_or(""));
  args.dest = strip_slashes(string_member(input, "dest").value_or(""));
  // Default folder: path "docs/api" gives "api". An empty path, or one ending in "..", gives the
  // repository's name, which parse_github_repo guarantees is not empty.
  if (args.dest.empty()) {
    auto last = args.path.empty() ? std::nullopt : last_component(args.path);
    args.dest = last.value_or(args.repo.name);
  }
  // Set by the mere presence of the key, whatever its type, and this alone switches off the
  // fallback to `master`.
  args.branch_given = input.is_object() && input.contains("branch");
  if (auto branch = string_member(input, "branch")) args.branch = *branch;
  if (auto token = string_member(input, "token")) {
    // A token of white space alone counts as not given, so that github_token_source goes on to the
    // environment.
    std::string trimmed(text::trim_white_space(*token));
    if (!trimmed.empty()) args.token = std::move(trimmed);
  }
  args.extensions = string_elements(input, "extensions");
  args.exclude = string_elements(input, "exclude");
  // Zero is accepted: every picked file then ends up in `skipped` with the max_files reason.
  if (auto value = non_negative_member(input, "max_files")) {
    args.max_files = std::min(*value, kHardMaxFiles);
  }
  // With zero here, the first check in download_entry skips each file before a request is made.
  if (auto value = non_negative_member(input, "max_total_bytes")) {
    args.max_total_bytes = std::min(*value, kHardMaxTotalBytes);
  }
  return args;
}

// The token and where it was found. The manifest shows `source` only, never the token's text.
struct TokenChoice {
  std::optional<std::string> token;
  std::string source = "none";
};

TokenChoice github_token_source(const std::optional<std::string>& given, const base::EnvMap& env) {
  // A token in the call wins over the environment, and GITHUB_TOKEN over GH_TOKEN. A variable that
  // is unset, blank or not valid UTF-8 is passed over and the next one tried.
  if (given) return {given, "tool_parameter"};
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    auto value = env.get(name);
    if (!value || !text::is_valid_utf8(*value)) continue;
    std::string trimmed(text::trim_white_space(*value));
    if (!trimmed.empty()) return {std::move(trimmed), std::string("env:") + name};
  }
  return {};
}

// The call's client: the headers every request of this call carries, the token's among them.
std::expected<Headers, std::string> build_github_client(const std::optional<std::string>& token) {
  Headers headers = {{"User-Agent", "marlquin-github-subtree/1.0"},
                     {"Accept", "application/vnd.github+json"},
                     {"x-github-api-version", "2022-11-28"}};
  if (token) {
    std::string value = "Bearer " + std::string(text::trim_white_space(*token));
    // Read as unsigned char, because a signed char would make bytes from 128 up negative and the
    // test below would refuse them as control characters.
    for (unsigned char c : value) {
      // A line break inside the token would end the header and start another one, so control bytes
      // are refused here. Tab is the one exception below 32.
      if ((c < 32 && c != '\t') || c == 127) {
        return std::unexpected(std::string("Invalid `token`: failed to parse header value"));
      }
    }
    headers.emplace_back("Authorization", std::move(value));
  }
  return headers;
}

base::HttpRequest github_request(const Headers& headers, std::string url) {
  // The common base of listing and file requests. Both callers adjust the result: the listing
  // raises the body limit, the file download adds the stop token.
  base::HttpRequest request;
  request.url = std::move(url);
  request.timeout = kRequestTimeout;
  request.max_body_bytes = kPerFileCap + 1;  // a larger body is cut and skipped by its size
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  return request;
}

std::string client_description(const base::HttpError& error, std::string_view url) {
  // A request that could not be built gets a text without the address; every other kind names the
  // URL.
  if (error.kind == base::HttpErrorKind::invalid_request) return "builder error";
  return fmt::format("error sending request for url ({})", url);
}

std::string status_text(long status) {
  return fmt::format("{} {}", status, http_reason_phrase(status));
}

// GitHub answers a missing or hidden repository 404, a token it refuses 401, and a spent
// quota 403 or 429.
GithubTreeError::Kind status_kind(long status) {
  using Kind = GithubTreeError::Kind;
  // The kind steers more than the hint: NotFound is also what lets fetch_tree_or_master try a
  // second branch. A new case here can therefore change which requests are sent.
  switch (status) {
    case 404:
      return Kind::NotFound;
    case 401:
      return Kind::Unauthorized;
    case 403:
    case 429:
      return Kind::RateLimited;
    default:
      return Kind::OtherStatus;
  }
}

// What happened to one entry: written, left out, or failed.
struct WrittenFile {
  std::string repo_path;
  // The resolved target as validate_tool_path returned it, not the path relative to `dest`.
  std::string local_path;
  std::uint64_t bytes = 0;
};
struct SkippedFile {
  std::string repo_path;
  // Plain text for the reader of the manifest. A skip leaves `ok` true, whereas an entry in
  // `errors` turns it false.
  std::string reason;
};
struct SubtreeFileError {
  std::string repo_path;
  std::string error;
};

// One element of the manifest's "errors".
nlohmann::ordered_json write_subtree_file_error(const SubtreeFileError& record) {
  // The ordered type keeps "repo_path" ahead of "error" in the printed text, where the plain json
  // type would sort the keys.
  return {{"repo_path", record.repo_path}, {"error", record.error}};
}

// The answer of a call that got as far as the listing.
struct SubtreeManifest {
  bool ok = true;
  std::string token_source;
  std::string repo;
  // The branch that was really read, which is "master" after the fallback even though the input
  // named none.
  std::string branch;
  std::string path;
  std::string dest;
  std::vector<WrittenFile> files_written;
  std::uint64_t total_bytes = 0;
  std::vector<SkippedFile> skipped;
  std::vector<SubtreeFileError> errors;

  std::string text() const {
    // Started as an explicit array so that a call without written files prints [] and not null.
    auto written = nlohmann::ordered_json::array();
    for (const auto& f : files_written) {
      written.push_back(
          {{"repo_path", f.repo_path}, {"local_path", f.local_path}, {"bytes", f.bytes}});
    }
    auto skips = nlohmann::ordered_json::array();
    for (const auto& f : skipped)
      skips.push_back({{"repo_path", f.repo_path}, {"reason", f.reason}});
    auto failures = nlohmann::ordered_json::array();
    for (const auto& f : errors) failures.push_back(write_subtree_file_error(f));
    const nlohmann::ordered_json manifest = {
        {"ok", ok},
        {"token_source", token_source},
        {"repo", repo},
        {"branch", branch},
        {"path", path},
        {"dest", dest},
        {"files_written", written},
        {"total_bytes", total_bytes},
        {"skipped", skips},
        {"errors", failures},
    };
    // Bytes that are not valid UTF-8, for instance from a system error text, are replaced. The
    // default handler would throw and lose the whole manifest.
    return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// Picks the file entries under the path that pass the filters; the rest become skips.
void select_tree_entries(const std::vector<TreeEntry>& entries, const SubtreeArgs& args,
                         std::vector<TreeEntry>& picked, std::vector<SkippedFile>& skipped) {
  // "md", ".md" and "..MD" all become ".md", so the input may name an extension with or without
  // its dot. "tar.gz" becomes ".tar.gz" and is matched as a whole.
  std::vector<std::string> suffixes;
  for (const auto& extension : args.extensions) {
    std::string_view bare = extension;
    while (bare.starts_with('.')) bare.remove_prefix(1);
    suffixes.push_back("." + text::unicode_lower(bare));
  }
  auto skip = [&skipped](const std::string& path, std::string reason) {
    skipped.push_back({path, std::move(reason)});
  };
  for (const auto& entry : entries) {
    // Folders ("tree") and submodules ("commit") are dropped here without a skip record, as are
    // entries outside the path just below. Skips cover only files that were in reach.
    if (entry.type != "blob") continue;
    // The added slash keeps "docs" from matching "docs2/a.md". Equality covers a path that names a
    // single file.
    if (!args.path.empty() && entry.path != args.path && !entry.path.starts_with(args.path + "/")) {
      continue;
    }
    // A case-sensitive substring test on the whole repository path: the token "test" also leaves
    // out "src/latest.md". Empty tokens are ignored, since an empty string is found in every path.
    auto excluded = std::find_if(args.exclude.begin(), args.exclude.end(), [&](const auto& token) {
      return !token.empty() && entry.path.find(token) != std::string::npos;
    });
    if (excluded != args.exclude.end()) {
      skip(entry.path, fmt::format("matched `exclude` token `{}`", *excluded));
      continue;
    }
    // No extensions means that every file passes. Otherwise the path is lowered like the suffixes,
    // so "README.MD" matches "md".
    if (!suffixes.empty()) {
      const std::string lower = text::unicode_lower(entry.path);
      bool matched = std::any_of(suffixes.begin(), suffixes.end(),
                                 [&lower](const std::string& s) { return lower.ends_with(s); });
      if (!matched) {
        skip(entry.path, "did not match `extensions` filter");
        continue;
      }
    }
    // Uses the size from the listing to save a download. An entry without one goes on and is
    // checked against its body later.
    if (entry.size && *entry.size > kPerFileCap) {
      skip(entry.path,
           fmt::format("blob is {} bytes (per-file cap {} bytes)", *entry.size, kPerFileCap));
      continue;
    }
    // The order of the listing is kept, and it decides which files survive the max_files cut.
    picked.push_back(entry);
  }
}

// Drops the asked path from the entry's path and puts the rest under `dest`. With path "docs" and
// dest "out", "docs/api/a.md" becomes "out/api/a.md".
fs::path local_entry_path(const std::string& entry_path, const SubtreeArgs& args) {
  std::string relative;
  if (args.path.empty()) {
    relative = entry_path;
  } else if (entry_path == args.path) {
    // The path names one file, so cutting it off would leave nothing; the file's own name is used
    // instead.
    relative = last_component(entry_path).value_or(entry_path);
  } else {
    // The extra one skips the slash. This relies on select_tree_entries having let through only
    // entries that start with the path and a slash.
    relative = entry_path.substr(args.path.size() + 1);
  }
  return args.dest.empty() ? fs::path(relative) : fs::path(args.dest) / relative;
}

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view body) {
  // An existing file at this place is emptied and replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::generic_category().message(errno));
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Closed before the last check because buffered bytes may reach the disk only now; a full disk
  // can show up first at this point.
  out.close();
  if (!out) return std::unexpected(std::generic_category().message(errno));
  return {};
}

}  // namespace

std::expected<GithubRepo, ToolError> parse_github_repo(std::string_view repo,
                                                       std::string_view web_host) {
  const std::string empty_text = fmt::format("`repo` must be `owner/name` or a {} URL", web_host);
  std::string_view rest = text::trim_white_space(repo);
  if (rest.empty()) return std::unexpected(ToolError::invalid_input(empty_text));
  const std::string ssh = fmt::format("git@{}:", web_host);
  while (rest.starts_with(ssh)) {
    rest = text::trim_white_space(rest.substr(ssh.size()));
    if (rest.empty()) return std::unexpected(ToolError::invalid_input(empty_text));
  }
  // What the refusals below quote: trimmed and without the ssh prefix, but with any web prefix
  // still in place.
  const std::string_view given = rest;
  bool removed = false;
  // At most one prefix is taken off. `removed` records it, so that the next check can tell
  // GitHub's address from a foreign one.
  for (const auto& prefix :
       {fmt::format("https://{}/", web_host), fmt::format("http://{}/", web_host),
        fmt::format("https://www.{}/", web_host), fmt::format("{}/", web_host)}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      removed = true;
      break;
    }
  }
  if (!removed && (rest.starts_with("http://") || rest.starts_with("https://"))) {
    return std::unexpected(ToolError::invalid_input(fmt::format(
        "`{}` is not a {} URL — this tool only mirrors GitHub repos", given, web_host)));
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(ToolError::invalid_input(fmt::format(
        "Could not parse `{}` as a repo — expected `owner/name` or a {} URL", given, web_host)));
  }
  std::string owner(rest.substr(0, slash));
  std::string_view after = rest.substr(slash + 1);
  std::string name(after.substr(0, after.find('/')));
  // Done before the emptiness check, so that the check sees the name as it will be used.
  text::remove_trailing_repeated(name, ".git");
  if (owner.empty() || name.empty()) {
    return std::unexpected(
        ToolError::invalid_input(fmt::format("Empty owner or name parsed from `{}`", given)));
  }
  return GithubRepo{std::move(owner), std::move(name)};
}

std::expected<TreeResponse, GithubTreeError> github_fetch_tree(const Headers& headers,
                                                               std::string_view api_base,
                                                               std::string_view owner,
                                                               std::string_view repo,
                                                               std::string_view branch) {
  using Kind = GithubTreeError::Kind;
  // With recursive=1 one answer lists the files of all folders, so no request per folder is
  // needed. Each part is encoded because owner, repository and branch come from the input.
  const std::string url = fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", api_base,
                                      encode_path(owner), encode_path(repo), encode_path(branch));
  logger().debug("github_subtree: fetching tree", {{"url", url}});
  auto request = github_request(headers, url);
  // Replaces the per-file limit from github_request with 268,435,456 bytes, since the whole
  // listing comes as one body.
  request.max_body_bytes = std::size_t{256} << 20;  // a listing of a large repository
  // An answer whose body breaks off is still judged by its status, with "<no body>" as its text.
  int head_status = 0;
  request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
    head_status = status;
  };
  auto response = base::http_request(std::move(request));
  // No head arrived, so there is no status to judge. Once a head was seen, the code goes on with
  // that status even though the body failed.
  if (!response && head_status == 0) {
    return std::unexpected(
        GithubTreeError{Kind::Request, fmt::format("GitHub API request failed for `{}`: {}", url,
                                                   client_description(response.error(), url))});
  }
  const long status = response ? response->status : head_status;
  // A 2xx head with a broken body goes on as "<no body>", which is not JSON and so ends as
  // BadListing below. Repairing the UTF-8 first lets the excerpt be cut between characters.
  const std::string body = response ? text::to_valid_utf8(response->body) : "<no body>";
  if (status < 200 || status > 299) {
    // Moves the cut back to a character boundary, so at most 400 bytes of the answer are quoted.
    std::string excerpt = body.substr(0, text::floor_char_boundary(body, kExcerptBytes));
    return std::unexpected(GithubTreeError{
        status_kind(status),
        fmt::format("GitHub API returned {} for {}: {}", status_text(status), url, excerpt)});
  }
  auto tree = document::read_json_text<TreeResponse>(body, document::kTextReading);
  if (!tree) {
    return std::unexpected(GithubTreeError{
        Kind::BadListing, "Failed to parse GitHub tree response: " + tree.error().json_text()});
  }
  return std::move(*tree);
}

std::string github_error_hint(const GithubTreeError& error, bool token_found) {
  using Kind = GithubTreeError::Kind;
  // The hints explain how to supply a token, so a call that already had one gets the bare message.
  if (token_found) return error.message;
  if (error.kind == Kind::NotFound) {
    return error.message +
           "\n\nHint: GitHub often returns **404** for **private** repos when no valid token is "
           "sent, and sometimes for a wrong `branch` / typo in `owner/name`. For public repos, "
           "verify the slug and branch. To authenticate, pass `token` in this call or set "
           "**`GITHUB_TOKEN`** (or `GH_TOKEN`) in the process environment (e.g. daemon "
           "`~/.velmiros/.env`) — the tool does not read `.env` from the workspace or `memory` "
           "automatically.";
  }
  if (error.kind == Kind::Unauthorized) {
    return error.message +
           "\n\nHint: **`token` in the tool call must be a real GitHub PAT** or be omitted. Empty "
           "strings are invalid. The chat LLM provider key is **not** a GitHub token. Check "
           "`GITHUB_TOKEN` / `GH_TOKEN` in the daemon environment if you expect automatic auth.";
  }
  if (error.kind == Kind::RateLimited) {
    return error.message +
           "\n\nHint: Unauthenticated GitHub API quota is low (~60 req/h). Set **`GITHUB_TOKEN`** "
           "or pass `token` to raise limits.";
  }
  return error.message;
}

namespace {

// The tree of the branch; when no branch was given and `main` is missing, that of `master`,
// which then becomes the branch.
std::expected<TreeResponse, GithubTreeError> fetch_tree_or_master(const Headers& headers,
                                                                  const GithubEndpoints& endpoints,
                                                                  const SubtreeArgs& args,
                                                                  std::string& branch) {
  // `branch` goes in as the wanted name and comes out as the one used. The caller needs that value
  // for the file addresses and the manifest.
  auto tree =
      github_fetch_tree(headers, endpoints.api_base, args.repo.owner, args.repo.name, branch);
  // Only a 404 leads to a second try; a refused token or a spent quota is returned at once. If
  // `master` is missing too, its error replaces the first one.
  if (!tree && !args.branch_given && tree.error().kind == GithubTreeError::Kind::NotFound) {
    logger().warn("github_subtree: trying `master` after `main` 404", {{"branch", branch}});
    branch = "master";
    tree = github_fetch_tree(headers, endpoints.api_base, args.repo.owner, args.repo.name, branch);
  }
  return tree;
}

// What a download did, file by file.
struct SubtreeReport {
  std::vector<WrittenFile> written;
  std::vector<SkippedFile> skipped;
  std::vector<SubtreeFileError> errors;
  // Bytes of files written so far. download_entry keeps it at or below max_total_bytes.
  std::uint64_t total = 0;

  void fail(const std::string& path, std::string error) {
    errors.push_back({path, std::move(error)});
  }
  void skip(const std::string& path, std::string reason) {
    skipped.push_back({path, std::move(reason)});
  }
};

// Writes the bytes under the sandboxed target, its folders first; the error text otherwise.
std::expected<void, std::string> save_entry(const fs::path& target, const std::string& body) {
  // Folders that already exist are no error for create_directories. The error_code form reports a
  // failure as a value, so that one bad file does not end the whole call with an exception.
  if (target.has_parent_path()) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected("create_dir_all failed: " + error.message());
  }
  if (auto saved = write_whole_file(target, body); !saved) {
    return std::unexpected("write failed: " + saved.error());
  }
  return {};
}

// One file of the tree: fetched raw within the per-file and total caps, then written.
void download_entry(const TreeEntry& entry, const SubtreeArgs& args, const std::string& branch,
                    const Headers& headers, const GithubEndpoints& endpoints,
                    const ToolContext& context, SubtreeReport& report) {
  // Once the total has reached the cap, the remaining files are skipped without a request.
  if (report.total >= args.max_total_bytes) {
    report.skip(entry.path, fmt::format("max_total_bytes cap ({} bytes) reached before this file",
                                        args.max_total_bytes));
    return;
  }
  const fs::path relative = local_entry_path(entry.path, args);
  // Checked before the download, so that a rejected path costs no request. The file is written to
  // the resolved `target`, not to `relative`.
  auto target = validate_tool_path(path_text(relative), context, "github_subtree_download");
  if (!target) {
    report.fail(entry.path, "path rejected by sandbox: " + target.error().text());
    return;
  }
  const std::string url =
      fmt::format("{}/{}/{}/{}/{}", endpoints.raw_base, encode_path(args.repo.owner),
                  encode_path(args.repo.name), encode_path(branch), encode_path(entry.path));
  auto request = github_request(headers, url);
  // The caller's loop looks at the stop token only between files; this hands it to the request as
  // well.
  request.stop = context.stop;
  // A failure after a 2xx head is a body that broke off, not a GET without an answer; after an
  // error head it is that error, whose body is not looked at.
  int head_status = 0;
  request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
    head_status = status;
  };
  auto response = base::http_request(std::move(request));
  // Must come before the size check below: an oversized error page is a failure of the request,
  // not a file that was too large.
  if (!response && head_status != 0 && (head_status < 200 || head_status > 299)) {
    report.fail(entry.path, fmt::format("Raw GET {} for {}", status_text(head_status), url));
    return;
  }
  // Too large is a skip, not an error, so it leaves `ok` true.
  if (!response && response.error().kind == base::HttpErrorKind::body_too_large) {
    report.skip(entry.path, fmt::format("blob body is more than {} bytes (per-file cap {} bytes)",
                                        kPerFileCap, kPerFileCap));
    return;
  }
  // Here the head was either a 2xx or never came, and the two texts tell these cases apart.
  if (!response) {
    const std::string description = client_description(response.error(), url);
    report.fail(entry.path, head_status != 0
                                ? fmt::format("Failed to read body for {}: {}", url, description)
                                : fmt::format("Raw GET failed for `{}`: {}", url, description));
    return;
  }
  if (response->status < 200 || response->status > 299) {
    report.fail(entry.path, fmt::format("Raw GET {} for {}", status_text(response->status), url));
    return;
  }
  const std::string& body = response->body;
  if (body.size() > kPerFileCap) {
    report.skip(entry.path, fmt::format("blob body is {} bytes (per-file cap {} bytes)",
                                        body.size(), kPerFileCap));
    return;
  }
  // With a cap of 52,428,800 and 50,000,000 written, a body of 3,000,000 is skipped, yet a later
  // one of 1,000,000 still fits. The hard limits keep the sum far from overflow.
  if (report.total + body.size() > args.max_total_bytes) {
    report.skip(entry.path,
                fmt::format("would exceed max_total_bytes cap ({} bytes)", args.max_total_bytes));
    return;
  }
  if (auto saved = save_entry(*target, body); !saved) {
    report.fail(entry.path, saved.error());
    return;
  }
  // Counted only after the write succeeded, so a failed file uses up none of the total.
  report.total += body.size();
  report.written.push_back({entry.path, path_text(*target), body.size()});
}

}  // namespace

ToolResult github_subtree_download_from(const nlohmann::json& input, const ToolContext& context,
                                        const GithubEndpoints& endpoints) {
  auto args = parse_subtree_args(input, endpoints);
  if (!args) return std::unexpected(args.error());
  // Checked before the token is looked up and before any request, since nothing could be stored
  // without a workspace.
  if (!context.workspace_root) {
    return std::unexpected(std::string(
        "github_subtree_download needs the agent's workspace to write into, and this agent has "
        "none"));
  }
  const TokenChoice token = github_token_source(args->token, context.env());
  auto headers = build_github_client(token.token);
  if (!headers) return std::unexpected(headers.error());

  // A copy, because the fallback may change it. From here on use `branch`, not args->branch.
  std::string branch = args->branch;
  auto tree = fetch_tree_or_master(*headers, endpoints, *args, branch);
  if (!tree) return std::unexpected(github_error_hint(tree.error(), token.token.has_value()));

  std::vector<TreeEntry> picked;
  SubtreeReport report;
  select_tree_entries(tree->tree, *args, picked, report.skipped);
  // With 620 files picked and a cap of 500, entries 500 to 619 are recorded as skips and then cut
  // off.
  if (picked.size() > args->max_files) {
    for (std::size_t i = args->max_files; i < picked.size(); ++i) {
      report.skip(picked[i].path, fmt::format("max_files cap ({}) reached", args->max_files));
    }
    picked.resize(args->max_files);
  }
  for (const auto& entry : picked) {
    if (context.stop.stop_requested()) break;
    download_entry(entry, *args, branch, *headers, endpoints, context, report);
  }
  // A notice in the form of a skip. Its path is a marker, not a file, and `ok` stays as it is.
  if (tree->truncated) {
    report.skip("<github-tree-truncated>",
                "GitHub reported the recursive tree was truncated; some files in deep paths may "
                "be missing from this manifest. Re-run with a narrower `path` to ensure full "
                "coverage.");
  }

  // Taken before the errors are moved into the manifest, after which report.errors can no longer
  // be relied on.
  const bool ok = report.errors.empty();
  const SubtreeManifest manifest{.ok = ok,
                                 .token_source = token.source,
                                 .repo = args->repo.owner + "/" + args->repo.name,
                                 .branch = branch,
                                 .path = args->path,
                                 .dest = args->dest,
                                 .files_written = std::move(report.written),
                                 .total_bytes = report.total,
                                 .skipped = std::move(report.skipped),
                                 .errors = std::move(report.errors)};
  std::string text = manifest.text();
  if (ok) return text;
  // One failed file makes the whole call an error, but its text is the same manifest. It still
  // lists the files written, and these stay on disk.
  return std::unexpected(std::move(text));
}

ToolResult github_subtree_download(const nlohmann::json& input, const ToolContext& context) {
  // Built once and shared by all calls. The work is in github_subtree_download_from, which takes
  // the endpoints as an argument.
  static const GithubEndpoints kGithub;
  return github_subtree_download_from(input, context, kGithub);
}

}  // namespace velmiros::runtime::tools
