// Argument rewriting and result judging for the VESK MCP server's tools.
#include "velmiros/runtime/tool_runner/vesk_mcp_results.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

constexpr std::string_view kVeskPrefix = "mcp_vesk_";
constexpr std::string_view kRun = "mcp_vesk_vesk_run";
constexpr std::string_view kCapabilities = "mcp_vesk_vesk_capabilities";
constexpr std::size_t kPreviewChars = 800;
constexpr std::size_t kDiagnosticChars = 600;
constexpr std::size_t kMaxTextChars = 4000;
constexpr std::size_t kListItems = 20;
constexpr std::size_t kRepairItems = 10;

std::string_view headline(std::string_view tool) {
  if (tool == kRun) return "vesk_run failed before execution (compile/policy/runtime error)";
  if (tool == "mcp_vesk_vesk_compile") return "vesk_compile failed to compile the VESK source";
  if (tool == "mcp_vesk_vesk_validate") return "vesk_validate reports the VESK source is INVALID";
  if (tool == "mcp_vesk_vesk_security_report") {
    return "vesk_security_report failed (invalid VESK source)";
  }
  if (tool == "mcp_vesk_vesk_ptc_signature_check") {
    return "vesk_ptc_signature_check failed (invalid source)";
  }
  if (tool == "mcp_vesk_vesk_ir_diff") return "vesk_ir_diff failed (one or both files have errors)";
  return "VESK MCP tool reported ok: false";
}

bool rewrites_source(std::string_view tool) {
  return tool == kRun || tool == "mcp_vesk_vesk_compile" || tool == "mcp_vesk_vesk_validate" ||
         tool == "mcp_vesk_vesk_security_report" || tool == "mcp_vesk_vesk_ptc_signature_check";
}

bool non_empty_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void append_numbered_list(std::string& out, std::string_view heading, const json* value,
                          std::size_t max) {
  if (!value || !value->is_array() || value->empty()) return;
  out += std::string(heading) + ":\n";
  std::size_t n = 0;
  for (const auto& item : *value) {
    if (n == max) break;
    ++n;
    out += "  " + std::to_string(n) + ". " +
           (item.is_string() ? item.get<std::string>() : compact(item)) + "\n";
  }
  if (value->size() > max) out += "  \u2026 (+" + std::to_string(value->size() - max) + " more)\n";
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string error_text(const json& result) {
  const json* error = member(result, "error");
  return error && error->is_string() ? error->get<std::string>() : std::string();
}

// The results are the MCP server's replies: where they carry no code or kind, the words of their
// error are all there is to go by.
std::string max_adapter_calls_supplement(const json& result) {
  const json* structured = member(result, "error_structured");
  const bool coded = structured && structured->is_object() &&
                     structured->value("code", json()) == "RUNTIME_MAX_ADAPTER_CALLS";
  if (lower(error_text(result)).find("max_adapter_calls") == std::string::npos && !coded) return "";
  return "\nSupplement: `max_adapter_calls` \u2014 the graph exceeded the per-run adapter budget. "
         "Each `R http.*` / `R cache.*` / `R fs.*` line counts. For large batches use "
         "`enrich_one.py` / `script_run` / CLI `vesk run`, split input JSON into chunks of "
         "~10\u201315 records, or raise limits via workspace `vesk_mcp_limits.json` + `limits` on "
         "the run.\n";
}

std::string adapter_registration_supplement(const json& result) {
  if (result.value("error_kind", json()) == "adapter_registration") {
    return "\nSupplement: `error_kind` is `adapter_registration` \u2014 this is a **host** MCP "
           "`adapters` configuration gap, not a syntax edit loop. Merge `suggested_adapters` into "
           "the next run.\n";
  }
  if (lower(error_text(result)).find("adapter not registered") != std::string::npos) {
    return "\nSupplement: an adapter in the IR is not registered for this `vesk_run` call \u2014 "
           "add it via `adapters` (see `suggested_adapters` / `adapter_registration_error` when "
           "present).\n";
  }
  return "";
}

std::string failure_text(std::string_view tool, const json& result) {
  std::string out = std::string(headline(tool)) +
                    ". You MUST fix the VESK source and call vesk_validate again until ok: true "
                    "before claiming the workflow ran or any other follow-up. Do NOT report "
                    "success on top of these errors.\n";
  if (const json* error = member(result, "error"); error && error->is_string()) {
    out += "error: " + error->get<std::string>() + "\n";
  }
  if (const json* details = member(result, "details"); details && details->is_string()) {
    out += "details: " + details->get<std::string>() + "\n";
  }
  for (const char* list : {"errors", "policy_errors", "file1_errors", "file2_errors"}) {
    append_numbered_list(out, list, member(result, list), kListItems);
  }
  if (const json* diagnostic = member(result, "primary_diagnostic")) {
    const std::string text = compact(*diagnostic);
    out += "primary_diagnostic: ";
    out += text.size() <= kDiagnosticChars
               ? text
               : std::string(text::utf8_prefix(text, kDiagnosticChars)) + "\u2026";
    out += "\n";
  }
  append_numbered_list(out, "agent_repair_steps", member(result, "agent_repair_steps"),
                       kRepairItems);
  if (tool == kRun) {
    out += adapter_registration_supplement(result);
    out += max_adapter_calls_supplement(result);
  }
  if (tool == kRun && result.value("error_kind", json()) == "adapter_registration") {
    out +=
        "\nNext step: retry `mcp_vesk_vesk_run` with the same `code` and pass the "
        "`suggested_adapters` payload (fill absolute paths / allowlists). Do not strip "
        "`http`/`fs`/`cache`/`sqlite` lines from the program to get `ok: true` unless the user "
        "explicitly narrows the task.\n";
  } else if (tool == kRun && error_text(result).find("max_adapter_calls") != std::string::npos) {
    out +=
        "\nNext step: batch the workflow (\u226415 records per run), pass `limits: "
        "{max_adapter_calls: N}` on `mcp_vesk_vesk_run`, add `vesk_mcp_limits.json` under the "
        "workspace fs root, or run `vesk run <file.vesk>` / `script_run` via CLI for large jobs "
        "(no MCP adapter-call ceiling).\n";
  } else {
    out +=
        "\nNext step: edit the VESK source to address the errors above, then re-run "
        "vesk_validate. Only after vesk_validate returns ok: true may you proceed to "
        "vesk_compile / vesk_run.";
  }
  if (out.size() > kMaxTextChars && text::utf8_length(out) > kMaxTextChars) {
    out = std::string(text::utf8_prefix(out, kMaxTextChars)) + "\u2026";
  }
  return out;
}

}  // namespace

void normalize_vesk_mcp_args(std::string_view tool, json& arguments) {
  if (!tool.starts_with(kVeskPrefix) || !arguments.is_object()) return;
  if (rewrites_source(tool)) {
    if (!non_empty_string(arguments, "code") && non_empty_string(arguments, "source")) {
      arguments["code"] = arguments["source"];
    }
    arguments.erase("source");
  }
  if (tool == kRun) {
    auto frame = arguments.find("frame");
    auto input = arguments.find("input");
    if ((frame == arguments.end() || !frame->is_object()) && input != arguments.end() &&
        input->is_object()) {
      arguments["frame"] = *input;
    }
    arguments.erase("input");
  }
}

std::optional<std::string> vesk_mcp_failure_text(std::string_view tool,
                                                 std::string_view result_text) {
  if (!tool.starts_with(kVeskPrefix)) return std::nullopt;
  const json result = json::parse(result_text, nullptr, false);
  if (result.is_discarded()) {
    if (tool == kCapabilities) return std::nullopt;
    return "VESK MCP tool `" + std::string(tool) +
           "` returned a non-JSON body, so the runtime cannot prove the operation succeeded. "
           "Treat this as a tool failure; do not claim success.\nbody_preview: " +
           std::string(text::utf8_prefix(text::to_valid_utf8(result_text), kPreviewChars)) +
           "\n\nNext step: retry the VESK MCP call or fix the source/tool arguments, then "
           "continue only after the tool returns a valid `ok: true` JSON envelope.";
  }
  if (result.is_object() && result.contains("ok") && result["ok"].is_boolean()) {
    if (result["ok"].get<bool>()) return std::nullopt;
    return failure_text(tool, result);
  }
  if (tool == kCapabilities) return std::nullopt;
  return "VESK MCP tool `" + std::string(tool) +
         "` returned JSON without a boolean `ok` field, so the runtime cannot prove the "
         "operation succeeded. Treat this as a tool failure; do not claim success.\n"
         "body_preview: " +
         std::string(text::utf8_prefix(compact(result), kPreviewChars)) +
         "\n\nNext step: retry the VESK MCP call or fix the source/tool arguments, then continue "
         "only after the tool returns `ok: true`.";
}

}  // namespace velmiros::runtime
