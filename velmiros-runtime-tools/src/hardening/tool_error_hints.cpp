// The failure notice of a tool batch and its breaker. The signature of a batch is independent
// of the order of its calls, so a model that reissues the same failing calls in another order
// still reaches the breaker on its second try.
#include "velmiros/runtime/hardening/tool_error_hints.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "text_match.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using std::string_view;

// The hosts are macros because adjacent string literals join at compile time, which lets the
// constant hints below embed them; a `string_view` constant could not be spliced in that way.
// `mentions_github` searches for the same three, so hints and test stay in step.
#define GH_WEB "github.com"
#define GH_RAW "raw.githubusercontent.com"
#define GH_API "api.github.com"

// Sent in place of the usual notice when the same batch signature comes up for the second time
// running.
constexpr string_view kBreakerNotice =
    "[System: The same tool error has occurred twice in a row. You are not making progress. Stop "
    "using the failing tool(s), recall your original goal, and switch to a completely different "
    "method to accomplish it.]";
// Takes the place of the general breaker text when the failing tools all have the `mcp_vesk_`
// prefix and at least one result is a registration error. It steers the model towards fixing the
// next call's configuration, where the general text would tell it to drop the tool.
constexpr string_view kAdapterBreakerNotice =
    "[System: The same VESK adapter-registration failure repeated. This is not a reason to switch "
    "to a totally different approach: copy `suggested_adapters` from the last MCP JSON into the "
    "next `mcp_vesk_vesk_run` call, fill host allowlists / sandbox roots, and re-run. Do not "
    "delete "
    "`fs`/`http`/`cache`/`sqlite` usage from the graph to \"pass\" unless the user explicitly "
    "changes requirements.]";

namespace hint {
// H1 to H4 answer the `web`, `http` and `mcp_http` tools. H1 applies to any host, the other three
// only when the result mentions GitHub.
constexpr string_view H1 =
    "the host is not on this agent's HTTP allowlist. Add it (e.g. `allow_hosts = [\"" GH_WEB
    "\", \"" GH_RAW "\", \"" GH_API "\"]`) or use a different already-allowed host.";
constexpr string_view H2 =
    "GitHub rate limit / 403. Authenticate with a token (`Authorization: Bearer $GITHUB_TOKEN`; "
    "store the PAT in Settings → Vault) — unauthenticated quota is ~60 req/h.";
constexpr string_view H3 =
    "GitHub returned 401. The token is missing, expired, or lacks scope. Ask the user for a fresh "
    "PAT with `repo` scope (or `public_repo` for public).";
constexpr string_view H4 =
    "GitHub 404. Either the path is wrong or the repo is private — for raw files use "
    "`https://" GH_RAW "/<owner>/<repo>/<branch>/<path>`; for private repos add a token.";
// H5 to H7 answer `web_fetch`, and only for results that mention GitHub; H7 is the fallback when
// neither a 403, a rate limit nor a 404 is found.
constexpr string_view H5 =
    "GitHub rate limit / 403 on web_fetch. Switch to the `github_subtree_download` tool (one call "
    "enumerates the whole subdir and returns a manifest), and pass `token` for higher quota.";
constexpr string_view H6 =
    "GitHub 404 on web_fetch. To pull a directory, do not loop web_fetch — call "
    "`github_subtree_download` with `repo` and `path`; it lists every file via the Trees API and "
    "returns a manifest of what was actually written.";
constexpr string_view H7 =
    "fetching GitHub via web_fetch is brittle — use `github_subtree_download` for whole "
    "subdirectories so the manifest tells you exactly which files landed and which did not.";
// H8 and H9 answer `file_read`: a missing path, then a path outside the root.
constexpr string_view H8 =
    "the path does not exist. Run file_list on the parent directory first to confirm the exact "
    "name (case-sensitive).";
constexpr string_view H9 =
    "the path escaped the workspace root. Use a relative path inside the agent workspace.";
// H10 to H12 answer `file_write`. H11 covers the same path errors as H9, worded for writing.
constexpr string_view H10 =
    "you wrote a placeholder like '... truncated for brevity ...' instead of the real content. "
    "Re-issue file_write with the FULL file body.";
constexpr string_view H11 =
    "the path escaped the workspace root. Use a path relative to the agent workspace (no absolute "
    "paths, no '..').";
constexpr string_view H12 =
    "file_write needs both `path` and `content`. An empty body is treated as an error — pass the "
    "actual file text.";
// H13 to H23 answer `shell_exec`, roughly from calls that were refused to commands that ran and
// failed.
constexpr string_view H13 =
    "shell_exec requires a single string `command` field — do not pass an empty object or a list "
    "of arguments.";
constexpr string_view H14 =
    "the binary is not in the agent's shell allowlist. Either pick an already-allowed command "
    "(curl, ls, jq, …) or surface this to the user.";
constexpr string_view H15 =
    "the command failed because a TCP listen port is already in use (or the runtime preflight "
    "detected it). Before starting another dev server, pick a free port, stop the existing "
    "listener, or probe with `lsof -nP -iTCP:<port> -sTCP:LISTEN` (macOS/Linux). Do not "
    "auto-start servers that bind ports unless the user asked.";
constexpr string_view H16 =
    "the shell rejected the command (often `&` / `nohup` under `sh -c` in Full mode). Prefer "
    "`process_start` with `command` + `args` + optional `cwd` for daemons; in Allowlist mode use "
    "a single argv-safe command without shell list operators.";
constexpr string_view H17 =
    "git refused over SSH (publickey). Switch the URL to HTTPS (https://" GH_WEB
    "/<owner>/<repo>.git) or surface the missing key to the user.";
constexpr string_view H18 =
    "GitHub returned 'Repository not found'. The repo may be private or the URL is wrong — verify "
    "the slug and, if private, ask the user for a token (Settings → Vault: GITHUB_TOKEN / "
    "GH_TOKEN, or `gh auth login`).";
constexpr string_view H19 =
    "DNS / network failure reaching the host. Re-check the URL spelling and confirm the agent has "
    "outbound network for that domain.";
constexpr string_view H20 =
    "you ran a git command outside of a clone. cd into (or pass `-C`) the cloned directory, or "
    "`git clone` the repo first.";
constexpr string_view H21 =
    "GitHub auth failed for HTTPS. Use a token: `git -c http.extraheader=\"AUTHORIZATION: bearer "
    "$GITHUB_TOKEN\" clone …`, `gh auth login`, or store a PAT under Settings → Vault "
    "(GITHUB_TOKEN / GH_TOKEN).";
constexpr string_view H22 =
    "git rejected the subcommand. Use `git --help` to confirm the spelling (common typos: `git "
    "colne`, `git statuts`).";
constexpr string_view H23 =
    "HTTP fetch failed with an auth/not-found code. For GitHub raw files use `https://" GH_RAW
    "/<owner>/<repo>/<branch>/<path>` and add `-H \"Authorization: Bearer $GITHUB_TOKEN\"` for "
    "private repos (token in Settings → Vault).";
// H24 to H27 answer `github_subtree_download`, tested in this order: bad `repo`, 404, rate limit
// or 403, then 401.
constexpr string_view H24 =
    "`github_subtree_download` needs a real `repo` — `owner/name` or a " GH_WEB
    " URL. The optional `path` is the subdirectory inside the repo.";
constexpr string_view H25 =
    "GitHub returned 404 — usually a wrong branch (try `branch: \"master\"`), a private repo (add "
    "`token`), or a typo in the slug. The tool already falls back from `main` to `master` when no "
    "branch was specified.";
constexpr string_view H26 =
    "GitHub rate limit hit before the manifest finished. Pass `token` (a PAT with `public_repo` is "
    "enough for public repos) and re-run, or set GITHUB_TOKEN / GH_TOKEN in Settings → Vault so "
    "the tool can pick it up.";
constexpr string_view H27 =
    "GitHub returned 401 (bad credentials). If the tool input had `\"token\": \"\"` or a "
    "placeholder, **omit** `token` entirely — an empty string is not a valid PAT and makes GitHub "
    "reject the request. Public repos work unauthenticated. For private repos or higher rate "
    "limits, set a real GitHub PAT in Settings → Vault (this is **not** the chat LLM provider API "
    "key).";
// H28 to H31 answer tools with the `mcp_vesk_` prefix. H29 is for results that carry registration
// markers, H30 for a looser wording about an adapter.
constexpr string_view H28 =
    "an include directive points at a file that does not exist on disk. file_write the missing "
    "module first (or fix the include path), then re-run validate.";
constexpr string_view H29 =
    "this is an MCP runtime registration issue: copy `suggested_adapters` from the JSON (or build "
    "`adapters.enable` + per-adapter config) and pass it on the next `mcp_vesk_vesk_run` call. Do "
    "not delete `fs`/`http`/`cache`/`sqlite` lines from the source just to make validate pass — "
    "fix configuration instead.";
constexpr string_view H30 =
    "an adapter referenced in the IR is not registered. Pass the adapter set in the `adapters` "
    "argument of mcp_vesk_vesk_run (e.g. enable: [\"http\", \"fs\"]).";
constexpr string_view H31 =
    "validation failed under --strict. Fix the diagnostic instead of re-running with the same "
    "source; check the suggested_fix field on the first error.";
}  // namespace hint

using text_match::has;
using text_match::has_any;

// The host names are lower case, so the caller must pass lower-cased text. The raw host needs its
// own entry because "raw.githubusercontent.com" does not contain "github.com".
bool mentions_github(string_view text) {
  return has_any(text, {GH_WEB, GH_RAW, GH_API});
}

// The hint for one failing result; `lower` is its content lower-cased, `exact` as it stands.
// A tool's result is text, much of it a program's or a server's words: it is searched.
std::optional<string_view> hint_for(string_view tool, string_view lower, string_view exact) {
  using namespace hint;
  // The first match wins throughout this function, so the order of the tests decides which hint a
  // text with several symptoms gets. The allowlist test comes before the GitHub filter because a
  // refused host can be any host.
  if (tool == "web" || tool == "http" || tool == "mcp_http") {
    if (has_any(lower, {"not in allow_hosts", "host not allowed", "not in allowlist"})) return H1;
    if (!mentions_github(lower)) return std::nullopt;
    // The spaces keep the code from matching inside a longer number such as 14032, and `ends_with`
    // catches a text that closes with the code, as in "HTTP 403", where no space follows.
    if (has_any(lower, {"rate limit", " 403 "}) || lower.ends_with("403")) return H2;
    if (has(lower, " 401 ") || lower.ends_with("401") || has(lower, "bad credentials")) return H3;
    if (has(lower, " 404 ") || lower.ends_with("404")) return H4;
    return std::nullopt;
  }
  if (tool == "web_fetch") {
    if (!mentions_github(lower)) return std::nullopt;
    // Here the codes are matched anywhere in the text, without the surrounding spaces asked for in
    // the branch above.
    if (has_any(lower, {"403", "rate limit"})) return H5;
    if (has(lower, "404")) return H6;
    return H7;
  }
  if (tool == "file_read") {
    if (has_any(lower, {"no such file", "not found"})) return H8;
    if (has_any(lower, {"escapes allowed root", "path traversal"})) return H9;
    return std::nullopt;
  }
  if (tool == "file_write") {
    if (has_any(lower, {"placeholder/truncation", "truncated for brevity"})) return H10;
    if (has_any(lower, {"escapes allowed root", "path traversal"})) return H11;
    if (has_any(lower, {"missing 'content'", "'content' parameter"})) return H12;
    return std::nullopt;
  }
  if (tool == "shell_exec") {
    if (has_any(lower, {"missing 'command'", "'command' parameter"})) return H13;
    // "not allowed" is a broad phrase, so a result holding it gets the allowlist hint even if a
    // later symptom is present too.
    if (has_any(lower, {"not in allowlist", "not allowed"})) return H14;
    if (has_any(lower, {"address already in use", "eaddrinuse",
                        "only one usage of each socket address", "preflight bind check"})) {
      return H15;
    }
    // A bare "syntax error" is not enough: the text must also hold an ampersand, and must lack the
    // longer job-control wording, for which no hint is given here.
    if (!has(lower, "shell job-control or background syntax") && has(lower, "syntax error") &&
        has(lower, "&")) {
      return H16;
    }
    // Runs before the repository test, so a text with both wordings gets the SSH hint.
    if (has_any(lower,
                {"permission denied (publickey)", "could not read from remote repository"})) {
      return H17;
    }
    // The second form needs the "remote:" prefix that git puts on server messages, since "not
    // found" alone would also fit a missing command.
    if (has(lower, "repository not found") || (has(lower, "remote:") && has(lower, "not found"))) {
      return H18;
    }
    if (has_any(lower, {"could not resolve host", "name or service not known"})) return H19;
    if (has(lower, "fatal: not a git repository")) return H20;
    if (has(lower, "authentication failed") && has(lower, "github")) return H21;
    if (has(lower, "did you mean") && has(lower, "git")) return H22;
    // Both parts are needed: the tool's own message prefix shows that the fetch failed, and the
    // code shows that it was a matter of access or address.
    if (has_any(lower, {"curl:", "wget:"}) && has_any(lower, {"404", "403", "401"})) return H23;
    return std::nullopt;
  }
  if (tool == "github_subtree_download") {
    if (has_any(lower, {"could not parse", "missing `repo`"})) return H24;
    if (has_any(lower, {" 404 ", "returned 404"})) return H25;
    if (has_any(lower, {" 403 ", "rate limit"})) return H26;
    if (has_any(lower, {" 401 ", "401 unauthorized", "bad credentials"})) return H27;
    return std::nullopt;
  }
  if (tool.starts_with("mcp_vesk_")) {
    if (has(lower, "include") && has_any(lower, {"not found", "missing"})) return H28;
    // Gets the original text because the callee lower-cases for itself. It must precede the next
    // test, whose words can also occur in a marked registration error and would then give the less
    // specific hint.
    if (adapter_registration_error(exact)) return H29;
    // The two parts may stand apart, so "adapter fs is not registered" matches here although it
    // lacks the unbroken phrase sought above.
    if (has(lower, "adapter") && has(lower, "not registered")) return H30;
    if (has(lower, "strict") && has(lower, "validate")) return H31;
  }
  // Reached by tools without a branch of their own and by `mcp_vesk_` tools whose text matched
  // nothing; the notice then goes out without a hint.
  return std::nullopt;
}

// Works on the text as it stands, so case matters, which is why "required" is tried with both
// spellings of "missing". "Missing 'path' parameter" matches through its two outer pieces,
// whatever the name between them.
bool shows_missing_parameters(string_view content) {
  return (has(content, "Missing '") && has(content, "' parameter")) ||
         has(content, "Missing required") || has(content, "missing required");
}

}  // namespace

// Searches the text without parsing it, so a marker is also found in truncated JSON or in JSON
// wrapped in other words; hence the two spellings of `error_kind`, with and without a space after
// the colon. The plain phrase "adapter not registered" counts only beside one of the two companion
// keys. Both the hint choice and the breaker choice rely on this test.
bool adapter_registration_error(std::string_view text) {
  const std::string lower = text::to_ascii_lower(text);
  return has_any(lower, {"adapter_registration_error", "missing_mcp_configurable",
                         "\"error_kind\": \"adapter_registration\"",
                         "\"error_kind\":\"adapter_registration\""}) ||
         (has(lower, "adapter not registered") &&
          has_any(lower, {"suggested_adapters", "runtime_readiness"}));
}

// Builds at most one notice for a finished batch. It advances `state`, so it must be called once
// per batch and in order; a second call with the same blocks would count as a repeat. `denied` is
// the number of failures to leave out of the reported count.
std::optional<std::string> tool_error_recovery_hints(RepeatedToolErrorState& state,
                                                     const std::vector<types::ContentBlock>& blocks,
                                                     std::size_t denied) {
  std::vector<const types::ContentBlock::ToolResult*> failures;
  for (const auto& block : blocks) {
    const auto* result = std::get_if<types::ContentBlock::ToolResult>(&block.value);
    if (result != nullptr && result->is_error) failures.push_back(result);
  }
  // A batch without failures, an empty one included, ends the streak. The same error afterwards
  // starts again from one.
  if (failures.empty()) {
    state.last_signature.reset();
    state.repeat_count = 0;
    return std::nullopt;
  }

  std::vector<std::string> entries;
  entries.reserve(failures.size());
  for (const auto* failure : failures) {
    // Only the opening of the content goes in, so errors that differ further on, say in a trailing
    // id, still count as the same.
    entries.push_back(failure->tool_name + ":" + std::string(text::utf8_prefix(failure->content, 60)));
  }
  // Sorting is what makes the signature independent of call order: `web` failing with "timeout"
  // and `file_read` with "no such file" give "file_read:no such file|web:timeout" either way
  // round. Duplicates stay, so two equal failures differ from one.
  std::sort(entries.begin(), entries.end());
  std::string signature;
  for (const auto& entry : entries) {
    if (!signature.empty()) signature += '|';
    signature += entry;
  }
  // An empty `last_signature` equals no string, so the first failing batch takes the other branch
  // and starts at 1.
  if (state.last_signature == signature) {
    ++state.repeat_count;
  } else {
    state.last_signature = std::move(signature);
    state.repeat_count = 1;
  }

  // These results already carry their own explanation, so a batch made up wholly of them gets no
  // notice. The state was updated above, so the batch still extends or breaks the streak. One
  // ordinary failure among them is enough to go on.
  if (std::all_of(failures.begin(), failures.end(), [](const auto* failure) {
        return failure->content.starts_with("Blocked:") ||
               failure->content.starts_with("Circuit breaker:");
      })) {
    return std::nullopt;
  }
  // Besides silencing batches whose failures were all denied, this keeps the unsigned subtraction
  // below from wrapping. With 3 failures and 1 denied, 2 are reported.
  if (failures.size() <= denied) return std::nullopt;
  const std::size_t failed = failures.size() - denied;

  // Exactly two: the first batch gets the ordinary notice, the second the breaker.
  if (state.repeat_count == 2) {
    const bool all_vesk = std::all_of(failures.begin(), failures.end(), [](const auto* failure) {
      return failure->tool_name.starts_with("mcp_vesk_");
    });
    const bool registration = std::any_of(failures.begin(), failures.end(), [](const auto* f) {
      return adapter_registration_error(f->content);
    });
    return std::string(all_vesk && registration ? kAdapterBreakerNotice : kBreakerNotice);
  }
  // From the third repeat on nothing is added, until a different signature sets the count back to
  // 1 or a batch without failures clears it.
  if (state.repeat_count >= 3) return std::nullopt;

  std::string names;
  // The views point into the blocks, which outlive this function's locals. Names are listed once
  // each while `failed` counts calls, so three failed `web` calls read "3 tool call(s) failed
  // ([web])".
  std::set<std::string_view> seen;
  for (const auto* failure : failures) {
    if (!seen.insert(failure->tool_name).second) continue;
    if (!names.empty()) names += ", ";
    names += failure->tool_name;
  }

  // One such failure is enough to choose this text for the whole batch, and it replaces the
  // general notice together with its hint. The names listed are those of all failing tools.
  if (std::any_of(failures.begin(), failures.end(),
                  [](const auto* f) { return shows_missing_parameters(f->content); })) {
    return "[System: Tool call(s) to [" + names +
           "] are missing required parameters (received empty or incomplete input). Re-read the "
           "tool schema and supply all required fields — do not call tools with empty {} inputs.]";
  }

  std::string hint_part;
  // The first failure in batch order that has a hint supplies it, which keeps the notice to a
  // single piece of advice. The view found points at a constant, so it remains valid after the
  // lowered copy is gone.
  for (const auto* failure : failures) {
    if (auto found =
            hint_for(failure->tool_name, text::unicode_lower(failure->content), failure->content)) {
      hint_part = " Hint: " + std::string(*found);
      break;
    }
  }
  return "[System: " + std::to_string(failed) + " tool call(s) failed ([" + names +
         "]). Do not invent results from failed calls or take actions downstream of failed "
         "outputs. If the task is not finished, retry with different parameters, a different "
         "tool, or a different approach." +
         hint_part + "]";
}

}  // namespace velmiros::runtime
