// The vesk_authoring_cost_estimate tool: output tokens and their price for writing a program as
// assistant text, from the byte sizes of its VESK source and optional equivalents.
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/system/system_tools.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Estimates how many output tokens a program would take as assistant text and what they would
// cost. vesk_authoring_cost_estimate picks a pricing profile, takes the VESK source from the input
// or reads it from a file, and checks the sizes. Each language then goes through language_estimate
// with the same price, and the totals and ratios follow from the same token counts. A file path is
// resolved against the library or the workspace before it is opened. The result is one JSON
// report, and errors come back as text.
constexpr std::size_t kMaxSourceBytes = 2'000'000;
constexpr std::size_t kMaxSourceMb = kMaxSourceBytes / (1024 * 1024);
constexpr std::string_view kLibraryPrefix = "vesk-library";

constexpr std::string_view kMethodology =
    "Estimated OUTPUT tokens for emitting each artifact as assistant text: "
    "ceil(utf8_byte_length / 4). This matches common ~4 characters/token rules of thumb; "
    "Anthropic\u2019s tokenizer differs, and Opus 4.7\u2019s tokenizer may count up to ~35% more "
    "tokens for identical text vs older models. Costs use published Claude Opus **output** USD "
    "per million tokens for the selected pricing_profile (API list prices; excludes discounts, "
    "batch, cache, fast mode, taxes).";
constexpr std::string_view kPricingNote =
    "Override output $/MTok with VELMIROS_VESK_AUTHORING_OPUS_OUTPUT_USD_PER_MTOK "
    "(opus_4_5_family) or VELMIROS_VESK_AUTHORING_OPUS_LEGACY_OUTPUT_USD_PER_MTOK "
    "(opus_4_legacy).";
constexpr std::string_view kCrossLanguageHint =
    "To compare Python and TypeScript, pass the **equivalent** implementations in `python` and "
    "`typescript`. This tool does not translate VESK automatically.";

// A price list entry: the label shown in the report, the environment variable that can override
// the price, and the default in USD per million output tokens.
struct Profile {
  std::string_view label;
  std::string_view variable;
  double default_price;
};
constexpr Profile kCurrent{"opus_4_5_family", "VELMIROS_VESK_AUTHORING_OPUS_OUTPUT_USD_PER_MTOK",
                           25.0};
constexpr Profile kLegacy{"opus_4_legacy",
                          "VELMIROS_VESK_AUTHORING_OPUS_LEGACY_OUTPUT_USD_PER_MTOK", 75.0};

// Accepts several aliases per profile, ignoring ASCII case and outer white space, so " Current "
// selects kCurrent. The pointer refers to a constant and needs no release; null means an unknown
// name, which the caller turns into an error.
const Profile* parse_profile(std::string_view requested) {
  std::string name(text::trim_white_space(requested));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view n : {"opus_4_5_family", "opus_4_5", "opus_45", "current", "default"}) {
    if (name == n) return &kCurrent;
  }
  for (std::string_view n : {"opus_4_legacy", "opus_4", "opus_4_0", "opus_4_1"}) {
    if (name == n) return &kLegacy;
  }
  return nullptr;
}

// Uses the override when the whole trimmed value is a number, and the default otherwise: "30"
// counts, "30 USD" does not.
double price_of(const Profile& profile, const ToolContext& context) {
  auto value = context.env().get(std::string(profile.variable));
  if (!value) return profile.default_price;
  const std::string trimmed(text::trim_white_space(*value));
  char* end = nullptr;
  const double parsed = std::strtod(trimmed.c_str(), &end);
  // For empty text strtod leaves end at the start, which is also the end of the string, so
  // emptiness needs a test of its own.
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) return profile.default_price;
  return parsed;
}

// strtod also reads "inf" and "nan", for which JSON has no number form, so such values are
// reported as null.
ordered_json finite_or_null(double value) {
  return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

std::string six_decimals(double value) {
  char buffer[64];
  // snprintf stays within the buffer and cuts a longer number at 63 characters.
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

std::uint64_t tokens_of(std::size_t bytes) {
  // Adding 3 rounds the division up: 0 bytes give 0 tokens, 4 give 1 and 5 give 2.
  return (bytes + 3) / 4;
}

// For an absent text the entry holds just "present": false and the label, so readers must test
// "present" before using the numbers.
ordered_json language_estimate(std::string_view label, const std::optional<std::string>& text,
                               double price) {
  ordered_json out;
  out["present"] = text.has_value();
  out["label"] = label;
  if (!text) return out;
  const auto tokens = tokens_of(text->size());
  // 4000 bytes make 1000 tokens, which at a price of 25 cost 25 * 1000 / 1,000,000 = 0.025 USD.
  const double cost = price * static_cast<double>(tokens) / 1'000'000.0;
  out["utf8_bytes"] = text->size();
  out["estimated_output_tokens"] = tokens;
  out["estimated_output_cost_usd"] = six_decimals(cost);
  out["estimated_output_cost_usd_number"] = finite_or_null(cost);
  return out;
}

// Chooses the root by the first path component: "vesk-library" leads to the shared library, and
// everything else is read from the workspace. Either way the path is handed on together with its
// root, so that it can be held within it.
PathOutcome resolve_authoring_path(std::string_view requested, const ToolContext& context) {
  const std::string_view path = text::trim_white_space(requested);
  // The slash in the prefix test matters: "vesk-library2/a.vesk" stays a workspace path.
  if (path == kLibraryPrefix || path.starts_with(std::string(kLibraryPrefix) + "/")) {
    // Leading slashes are stripped because joining an absolute path to the root with "/" would
    // discard the root. "vesk-library//a.vesk" leaves "a.vesk".
    std::string_view rest = path.substr(kLibraryPrefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (has_parent_component(rest)) {
      return std::unexpected(
          ToolPathError::of(ToolPathErrorKind::Traversal,
                            "Path traversal denied: '..' not allowed in vesk-library paths"));
    }
    fs::path root;
    // A configured library directory comes before the one under the home directory. With neither,
    // root stays empty and is reported as unavailable below.
    if (context.library_dir) {
      root = *context.library_dir;
    } else if (context.home_dir) {
      root = *context.home_dir / kLibraryPrefix;
    }
    std::error_code ec;
    // canonical fails for a directory that does not exist; ec catches that instead of an
    // exception.
    const fs::path resolved_root = root.empty() ? root : fs::canonical(root, ec);
    if (root.empty() || ec) {
      return std::unexpected(
          ToolPathError::of(ToolPathErrorKind::RootUnavailable,
                            "VESK library directory not available: " + path_text(root) +
                                ". Sync or bootstrap the library (see VelmirOS VESK docs)."));
    }
    // Both arguments start from the canonical root, so a symbolic link in the root's own path does
    // not make them differ.
    return canonicalize_within_root(resolved_root / rest, resolved_root);
  }
  if (!context.workspace_root) {
    return std::unexpected(
        ToolPathError::of(ToolPathErrorKind::NoWorkspace,
                          "No workspace root for reading '" + std::string(path) + "'"));
  }
  return resolve_path_within_root(path, *context.workspace_root);
}

// Returns the file's bytes or an error text. The order matters: the path is resolved first, and
// the refusal test then judges the resolved path before the file is opened.
std::expected<std::string, std::string> read_source(const ToolContext& context,
                                                    const std::string& path) {
  auto resolved = resolve_authoring_path(path, context);
  if (!resolved) return std::unexpected(resolved.error().text());
  if (auto refused = protected_path_refusal(*resolved, context)) return std::unexpected(*refused);
  std::ifstream in(*resolved, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  // A file that cannot be opened sets the fail bit without the end-of-file bit, which is the case
  // reported here. An empty file passes and is turned away by the caller's blank check. The
  // messages name the path as requested, not as resolved.
  if (!in && !in.eof()) {
    return std::unexpected("Failed to read " + path + ": " +
                           std::error_code(errno, std::generic_category()).message());
  }
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected("Failed to read " + path + ": stream did not contain valid UTF-8");
  }
  return bytes;
}

// Treats blank text like a missing member, so that language is reported as not present and stays
// out of the totals.
std::optional<std::string> present_text(const nlohmann::json& input, const char* name) {
  auto value = string_member(input, name);
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

ToolResult vesk_authoring_cost_estimate(const nlohmann::json& input, const ToolContext& context) {
  const std::string requested = string_member(input, "pricing_profile").value_or("opus_4_5_family");
  // The profile is settled before a source is touched, so an unknown name fails without reading a
  // file.
  const Profile* profile = parse_profile(requested);
  if (!profile) {
    return std::unexpected("Unknown pricing_profile '" + requested +
                           "'. Use 'opus_4_5_family' or 'opus_4_legacy'.");
  }
  const double price = price_of(*profile, context);
  const auto vesk = string_member(input, "vesk");
  const auto path = string_member(input, "path");
  std::string source;
  // Non-blank inline text wins over a path. Blank inline text falls back to the path, and gets its
  // own error when there is none.
  if (vesk && !text::is_blank(*vesk)) {
    source = *vesk;
  } else if (path) {
    auto read = read_source(context, *path);
    if (!read) return std::unexpected(read.error());
    source = std::move(*read);
  } else if (vesk) {
    return std::unexpected(
        std::string("`vesk` is empty; provide non-empty `vesk` text or a `path` to a file."));
  } else {
    return std::unexpected(
        std::string("Provide `vesk` (string source) or `path` (workspace-relative .vesk file)."));
  }
  // Matters for file contents, since inline text was already found non-blank.
  if (text::is_blank(source)) return std::unexpected(std::string("VESK source is empty."));
  if (source.size() > kMaxSourceBytes) {
    return std::unexpected("VESK text too large (" + std::to_string(source.size()) +
                           " bytes; max " + std::to_string(kMaxSourceMb) + " MB).");
  }
  const auto python = present_text(input, "python");
  const auto typescript = present_text(input, "typescript");
  // The pairs hold pointers to the optionals, which avoids copying the texts: *text is the
  // optional, and (*text)->size() is the length of its string.
  for (const auto& [name, text] : {std::pair{"python", &python}, {"typescript", &typescript}}) {
    if (*text && (*text)->size() > kMaxSourceBytes) {
      return std::unexpected("`" + std::string(name) + "` exceeds max size (" +
                             std::to_string((*text)->size()) + " bytes; max " +
                             std::to_string(kMaxSourceMb) + " MB).");
    }
  }
  ordered_json report;
  report["ok"] = true;
  report["methodology"] = kMethodology;
  // Shows both the profile's own label and the name as requested, so an alias such as "current"
  // can be traced to "opus_4_5_family".
  report["pricing"] = {{"pricing_profile", profile->label},
                       {"requested_profile", requested},
                       {"opus_output_usd_per_million_tokens", finite_or_null(price)},
                       {"note", kPricingNote}};
  report["vesk"] = language_estimate("vesk", source, price);
  report["python"] = language_estimate("python", python, price);
  report["typescript"] = language_estimate("typescript", typescript, price);
  const auto vesk_tokens = tokens_of(source.size());
  // Adds counts that were each rounded up, so two texts of 5 bytes give 2 + 2 = 4 tokens, not the
  // 3 that 10 bytes together would give.
  std::uint64_t sum = vesk_tokens;
  ordered_json included = {"vesk"};
  ordered_json comparison = ordered_json::object();
  for (const auto& [name, text] : {std::pair{"python", &python}, {"typescript", &typescript}}) {
    if (!*text) continue;
    included.push_back(name);
    const auto tokens = tokens_of((*text)->size());
    sum += tokens;
    if (vesk_tokens != 0) {
      // Ratios above 1 mean the other language needs more tokens: 600 against 400 for VESK gives
      // 1.5.
      comparison[std::string(name) + "_vs_vesk_output_token_ratio"] =
          static_cast<double>(tokens) / static_cast<double>(vesk_tokens);
    }
  }
  const double total = static_cast<double>(sum) / 1'000'000.0 * price;
  report["totals"] = {{"languages_included", included},
                      {"estimated_output_tokens_sum_included_languages", sum},
                      {"estimated_output_cost_usd_sum", six_decimals(total)},
                      {"estimated_output_cost_usd_sum_number", finite_or_null(total)}};
  report["comparison"] = comparison;
  report["hints"] = {{"cross_language", kCrossLanguageHint}};
  // With the replace handler, invalid UTF-8 in a string is substituted in the output, where the
  // default handler would throw.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmiros::runtime::tools
