// The agent-language tool guards of the agent loop, and the repair of planner plans whose
// language steps name no source.
#include "velmiros/runtime/loop/vesk_tool_guards.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/hardening/tool_error_hints.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::plan_executor");
  return log;
}

// Text from this marker on is cut off by result_json() before parsing, because words after the
// JSON object would make the whole result unparsable.
constexpr std::string_view kLoopGuardNote = "\n\n[LOOP GUARD]";
constexpr std::size_t kFailureChars = 1200;
constexpr std::size_t kShortId = 12;

std::string_view activity_word(std::string_view tool) {
  if (tool == kVeskRunTool) return "execution";
  if (tool == kVeskCompileTool) return "compilation";
  if (tool == kVeskValidateTool) return "validation";
  return "authoring";
}

// Turns a tool's text into a JSON object, or nothing. The last argument of parse turns exceptions
// off, so broken text gives a discarded value; arrays, numbers and strings are rejected too, which
// lets callers look up keys directly. When there is no loop guard note, `cut` is npos and substr
// keeps the whole text.
std::optional<json> result_json(std::string_view content) {
  const auto cut = content.find(kLoopGuardNote);
  const auto text = text::trim_white_space(content.substr(0, cut));
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The pointer refers into batch.inputs, so it is valid only while the batch lives. Null means that
// no call with this id is known: find_vesk_tool_failure() then leaves the identity empty, and the
// functions that look for successes skip the result.
const json* input_of(const VeskToolBatch& batch, const std::string& id) {
  auto it = batch.inputs.find(id);
  return it == batch.inputs.end() ? nullptr : &it->second;
}

// Success needs three things: no error flag, a guarded tool, and a JSON body with `ok: true`. A
// result that is not flagged as an error but says `ok: false`, or holds plain text, proves
// nothing.
bool proven(const types::ContentBlock::ToolResult& result) {
  return !result.is_error && is_guarded_vesk_tool(result.tool_name) &&
         tool_result_ok(result.content);
}

std::string short_text(const std::string& text) {
  return std::string(text::utf8_prefix(text, kShortId));
}

ProvenCategory category_of(std::string_view tool, const VeskCallIdentity& identity) {
  if (tool == kVeskRunTool) {
    return identity.path ? ProvenCategory::RunCompletedRealFile
                         : ProvenCategory::RunCompletedMockOnly;
  }
  // `strict` is optional, and an empty optional is unequal to false, so an omitted flag counts as
  // strict. With a path and no flag the result is StrictValidRealFile; `strict: false` without a
  // path gives MockValidOnly.
  const bool strict = identity.strict != false;
  if (identity.path) {
    return strict ? ProvenCategory::StrictValidRealFile : ProvenCategory::NonStrictValidRealFile;
  }
  return strict ? ProvenCategory::MockValidOnlyStrict : ProvenCategory::MockValidOnly;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// A word of the user's message that names a program file.
std::optional<std::string> path_in_message(std::string_view message) {
  // Quotes, brackets and commas are peeled from both ends of a word, so "(`flows/a.vesk`),"
  // becomes flows/a.vesk. The first word that then qualifies is the answer.
  constexpr std::string_view kStrip = "!\"'(),;?[]`{}";
  for (auto word : text::split_white_space(message)) {
    while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos) {
      word.remove_prefix(1);
    }
    while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
    }
    if (text::utf8_length(word) > 4 && word.ends_with(".vesk") &&
        word.find('\\') == std::string_view::npos) {
      return std::string(word);
    }
  }
  return std::nullopt;
}

// A number or an object under the key counts as present, so patch_infer_plan_code_path() leaves a
// step with such a value alone.
bool blank_or_missing(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  return it->is_string() && text::is_blank(it->get_ref<const std::string&>());
}

}  // namespace

bool is_guarded_vesk_tool(std::string_view tool) {
  return tool == kVeskRunTool || tool == kVeskCompileTool || tool == kVeskValidateTool;
}

std::string_view proven_category_name(ProvenCategory category) {
  switch (category) {
    case ProvenCategory::StrictValidRealFile:
      return "strict_valid_real_file";
    case ProvenCategory::MockValidOnlyStrict:
      return "mock_valid_only_strict";
    case ProvenCategory::NonStrictValidRealFile:
      return "non_strict_valid_real_file";
    case ProvenCategory::MockValidOnly:
      return "mock_valid_only";
    case ProvenCategory::RunCompletedRealFile:
      return "run_completed_real_file";
    case ProvenCategory::RunCompletedMockOnly:
      return "run_completed_mock_only";
  }
  return "mock_valid_only";
}

bool tool_result_ok(std::string_view content) {
  auto value = result_json(content);
  if (!value) return false;
  auto ok = value->find("ok");
  return ok != value->end() && ok->is_boolean() && ok->get<bool>();
}

// Builds the key by which calls are compared. The path is trimmed and uses forward slashes, so "
// flows\a.vesk" and "flows/a.vesk" match; the code is hashed byte for byte, so even one changed
// space gives another identity. Fields of the wrong JSON type stay empty, as if they had not been
// given.
VeskCallIdentity vesk_call_identity(const json& input) {
  VeskCallIdentity identity;
  if (!input.is_object()) return identity;
  if (auto it = input.find("path"); it != input.end() && it->is_string()) {
    std::string path(text::trim_white_space(it->get_ref<const std::string&>()));
    std::replace(path.begin(), path.end(), '\\', '/');
    identity.path = std::move(path);
  }
  if (auto it = input.find("code"); it != input.end() && it->is_string()) {
    identity.code_sha256 = sha256_hex(it->get_ref<const std::string&>());
  }
  if (auto it = input.find("strict"); it != input.end() && it->is_boolean()) {
    identity.strict = it->get<bool>();
  }
  return identity;
}

// Returns the first failure in result order that counts, not the last. A result without a matching
// input still yields a failure, only with an empty identity.
std::optional<VeskFailure> find_vesk_tool_failure(const VeskToolBatch& batch) {
  for (const auto& result : batch.results) {
    if (!result.is_error || !is_guarded_vesk_tool(result.tool_name)) continue;
    // Some malformed calls open no failure: those whose body has `tool_call_error: true` or
    // exactly this missing-argument message. Error text that does not parse as an object skips
    // both tests and does count.
    if (auto value = result_json(result.content)) {
      if (value->value("tool_call_error", json()) == json(true)) continue;
      if (value->value("error", json()) == json("missing required argument: code")) continue;
    }
    VeskFailure failure;
    failure.tool = result.tool_name;
    failure.error = std::string(text::utf8_prefix(result.content, kFailureChars));
    failure.tool_use_id = result.tool_use_id;
    if (const auto* input = input_of(batch, result.tool_use_id)) {
      failure.identity = vesk_call_identity(*input);
    }
    return failure;
  }
  return std::nullopt;
}

// A pending failure is cleared by a proven result of the same tool that agrees with the identity
// fields the failed call had. A failed validate of a.vesk is cleared neither by a validate of
// b.vesk nor by a compile of a.vesk. With nothing pending, any proven result gives true.
bool failure_cleared_by(const VeskToolBatch& batch, const std::optional<VeskFailure>& pending,
                        bool non_strict) {
  for (const auto& result : batch.results) {
    if (!proven(result)) continue;
    if (!pending) return true;
    if (result.tool_name != pending->tool) continue;
    const auto& want = pending->identity;
    if (!want.path && !want.code_sha256 && !want.strict) return true;
    const auto* input = input_of(batch, result.tool_use_id);
    if (!input) continue;
    const auto got = vesk_call_identity(*input);
    const bool path_ok = !want.path || want.path == got.path;
    const bool code_ok = !want.code_sha256 || want.code_sha256 == got.code_sha256;
    // When the failed call set `strict`, the success must have set the same value itself; an
    // omitted flag does not match. If the user asked for non-strict work, the flag is not
    // compared.
    const bool strict_ok = non_strict || !want.strict || (got.strict && got.strict == want.strict);
    if (path_ok && code_ok && strict_ok) return true;
  }
  return false;
}

// Path and hash are overwritten separately. After a strict validate of a.vesk by path and another
// of inline code, mcp_run_requires_validate() accepts a run of either; of two validated paths only
// the later one is kept. An omitted `strict` is not recorded.
void note_strict_validations(StrictValidation& record, const VeskToolBatch& batch) {
  for (const auto& result : batch.results) {
    if (result.tool_name != kVeskValidateTool || !proven(result)) continue;
    const auto* input = input_of(batch, result.tool_use_id);
    if (!input) continue;
    const auto identity = vesk_call_identity(*input);
    if (identity.strict != true) continue;
    if (identity.code_sha256) record.code_sha256 = identity.code_sha256;
    if (identity.path) record.path = identity.path;
  }
}

std::optional<VeskProvenance> latest_vesk_provenance(const VeskToolBatch& batch) {
  // Walks backwards so that the latest proven result of the batch wins. A result whose call is
  // unknown is skipped in favour of an earlier one.
  for (auto it = batch.results.rbegin(); it != batch.results.rend(); ++it) {
    if (!proven(*it)) continue;
    const auto* input = input_of(batch, it->tool_use_id);
    if (!input) continue;
    VeskProvenance provenance;
    provenance.tool = it->tool_name;
    provenance.tool_use_id = it->tool_use_id;
    provenance.identity = vesk_call_identity(*input);
    provenance.category = category_of(it->tool_name, provenance.identity);
    return provenance;
  }
  return std::nullopt;
}

// Returns the refusal text for a run call, or nothing when the call may go ahead. Other tools,
// non-strict work asked for by the user, and calls with neither path nor code are not refused.
std::optional<std::string> mcp_run_requires_validate(std::string_view tool, const json& input,
                                                     const std::optional<StrictValidation>& record,
                                                     bool non_strict) {
  if (tool != kVeskRunTool || non_strict) return std::nullopt;
  const auto identity = vesk_call_identity(input);
  if (!identity.path && !identity.code_sha256) return std::nullopt;
  if (!record || record->empty()) {
    return "Blocked: `mcp_vesk_vesk_run` requires a successful strict validate first. Call "
           "`mcp_vesk_vesk_validate` with `{path: <file>}` or `{code: <full source>, strict: "
           "true}` and only then re-run with the same `path` or `code`.";
  }
  // One matching field is enough. The presence tests matter because two empty optionals compare
  // equal: without them, a run of b.vesk after a validate of a.vesk would pass, since neither has
  // a code hash.
  if ((identity.path && identity.path == record->path) ||
      (identity.code_sha256 && identity.code_sha256 == record->code_sha256)) {
    return std::nullopt;
  }
  return "Blocked: `mcp_vesk_vesk_run` requires a successful strict validate of the same `path` "
         "or `code` first. Call `mcp_vesk_vesk_validate` on the file (or inline source with "
         "`strict: true`), then re-run with the matching `path` or unchanged `code`.";
}

// The target part lists only what the failed call had, for example " (target: path=a.vesk,
// strict=true)". Ids and hashes are shortened for display alone; failure_cleared_by() compares the
// full hashes.
std::string language_tool_hint(const VeskFailure& failure) {
  std::vector<std::string> parts;
  if (failure.tool_use_id) parts.push_back("tool_use_id=" + short_text(*failure.tool_use_id));
  if (failure.identity.path) parts.push_back("path=" + *failure.identity.path);
  if (failure.identity.code_sha256) {
    parts.push_back("code_sha256=" + short_text(*failure.identity.code_sha256));
  }
  if (failure.identity.strict) {
    parts.push_back(std::string("strict=") + (*failure.identity.strict ? "true" : "false"));
  }
  const std::string target = parts.empty() ? "" : " (target: " + joined(parts) + ")";
  std::string supplement;
  if (failure.tool == kVeskRunTool && adapter_registration_error(failure.error)) {
    supplement =
        "\n\nSupplement: If the JSON mentions `suggested_adapters` / "
        "`adapter_registration_error`, this is a **host configuration** gap, not an VESK syntax "
        "bug. Retry `mcp_vesk_vesk_run` with the same `code` and pass the suggested `adapters` "
        "object (fill in absolute `fs.root`, `http.allow_hosts`, etc.). Do not strip "
        "`fs`/`http`/`cache`/`sqlite` usage from the program just to obtain `ok:true` unless the "
        "user explicitly narrows the task.";
  }
  const std::string activity(activity_word(failure.tool));
  return "[System: `" + failure.tool + "` reported an VESK " + activity + " failure" + target +
         ". You may not claim the workflow is fixed, ready, executed, scheduled, or successful "
         "yet. Do not downgrade to strict=false or call the strict failure \"non-blocking\". You "
         "must use file_read/file_write/apply_patch as needed to fix the diagnostic, then call `" +
         failure.tool +
         "` again with the updated source/arguments. Continue this repair \u2192 "
         "retry loop until `" +
         failure.tool + "` returns `ok: true`.\n\nLast VESK " + activity + " failure:\n" +
         failure.error + supplement + "]";
}

std::string vesk_failure_summary(const VeskFailure& failure,
                                 const std::optional<VeskProvenance>& provenance) {
  std::string identity_note;
  if (!failure.identity.path && !failure.identity.code_sha256) {
    identity_note =
        "\n\nNote: the failing tool call did not include a resolvable `path` or `code` identity "
        "\u2014 a later `ok:true` on a different snippet does **not** clear this obligation until "
        "you re-run the same tool with the real file source in `code`.\n";
  }
  std::string mock_note;
  // Added when the last proven result was a strict check without a path but the failed compile or
  // validate has one: a success on inline code says nothing about the file.
  if (provenance && provenance->category == ProvenCategory::MockValidOnlyStrict &&
      failure.identity.path &&
      (failure.tool == kVeskCompileTool || failure.tool == kVeskValidateTool)) {
    mock_note =
        "\n\nThe last successful strict check was **mock-only** (no `path` on that "
        "validate/compile call) while this failure targets a **real file** \u2014 treat that as "
        "**not** satisfying repair for the on-disk workflow.\n";
  }
  std::string proven;
  if (provenance) {
    std::vector<std::string> parts{"tool=" + provenance->tool,
                                   "tool_use_id=" + short_text(provenance->tool_use_id),
                                   "path=" + provenance->identity.path.value_or("<none>")};
    if (provenance->identity.code_sha256) {
      parts.push_back("code_sha256=" + short_text(*provenance->identity.code_sha256));
    }
    if (provenance->identity.strict) {
      parts.push_back(std::string("strict=") + (*provenance->identity.strict ? "true" : "false"));
    }
    parts.push_back("category=" + std::string(proven_category_name(provenance->category)));
    proven = "\n\nLast proven VESK status (provenance):\n" + joined(parts);
  }
  const std::string activity(activity_word(failure.tool));
  return "I could not complete the task because `" + failure.tool + "` still reports an VESK " +
         activity +
         " failure. I will not claim it ran successfully until that tool returns `ok: "
         "true`.\n\nLast VESK " +
         activity + " failure:\n" + failure.error + identity_note + mock_note + proven;
}

// Works on its own copy of the plan and returns it unchanged when no program file can be found.
// The first `.vesk` path of a file_read step, wherever it stands in the plan, goes before a file
// named in the message.
DeterministicPlan patch_infer_plan_code_path(DeterministicPlan plan,
                                             std::string_view user_message) {
  std::optional<std::string> candidate;
  for (const auto& step : plan.steps) {
    if (step.tool != "file_read" || !step.args.is_object()) continue;
    auto it = step.args.find("path");
    if (it != step.args.end() && it->is_string() &&
        it->get_ref<const std::string&>().ends_with(".vesk")) {
      candidate = it->get<std::string>();
      break;
    }
  }
  if (!candidate) candidate = path_in_message(user_message);
  if (!candidate) return plan;
  for (auto& step : plan.steps) {
    if (!is_guarded_vesk_tool(step.tool)) continue;
    // Arguments that are not an object are replaced whole, with strict turned on. An object that
    // lacks both code and path only gains the path, and its other keys stay as they were. A step
    // that has either one is left alone and not logged.
    if (!step.args.is_object()) {
      step.args = json{{"path", *candidate}, {"strict", true}};
    } else if (blank_or_missing(step.args, "code") && blank_or_missing(step.args, "path")) {
      step.args["path"] = *candidate;
    } else {
      continue;
    }
    logger().debug("patched infer plan: empty mcp_vesk code \u2192 path",
                   {{"step_id", step.id}, {"tool", step.tool}, {"path", *candidate}});
  }
  return plan;
}

}  // namespace velmiros::runtime
