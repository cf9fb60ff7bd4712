// Readiness of calendar and repository-intelligence MCP tools.
#include "velmiros/runtime/mcp/mcp_readiness.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmiros/text/ascii.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// The match is case-sensitive and finds the word inside longer words too, so callers lower-case
// the text first and pass lower-case words.
bool has(std::string_view haystack, std::string_view word) {
  return haystack.find(word) != std::string_view::npos;
}

bool has_any(std::string_view haystack, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return has(haystack, w); });
}

// Both in_any_class and detect_repo_intelligence_tools walk this array. A class added to the enum
// but not here would never be detected, and the array size has to grow with it.
constexpr std::array<RepoIntelClass, 5> kClasses{
    RepoIntelClass::Query, RepoIntelClass::Context, RepoIntelClass::Impact,
    RepoIntelClass::DetectChanges, RepoIntelClass::Cypher};

std::string_view class_wire(RepoIntelClass c) {
  switch (c) {
    case RepoIntelClass::Query:
      return "query";
    case RepoIntelClass::Context:
      return "context";
    case RepoIntelClass::Impact:
      return "impact";
    case RepoIntelClass::DetectChanges:
      return "detect_changes";
    case RepoIntelClass::Cypher:
      return "cypher";
  }
  // Reached only by a value outside the listed enumerators; the switch itself returns for each
  // known class.
  return "query";
}

// Serves as the sort key for classes_present, while the JSON output takes its strings from
// class_wire. Changing a name here can therefore reorder the list that callers see.
std::string_view class_display(RepoIntelClass c) {
  switch (c) {
    case RepoIntelClass::Query:
      return "Query";
    case RepoIntelClass::Context:
      return "Context";
    case RepoIntelClass::Impact:
      return "Impact";
    case RepoIntelClass::DetectChanges:
      return "DetectChanges";
    case RepoIntelClass::Cypher:
      return "Cypher";
  }
  return "Query";
}

std::string_view state_wire(RepoIntelState s) {
  switch (s) {
    case RepoIntelState::Ready:
      return "ready";
    case RepoIntelState::Degraded:
      return "degraded";
    case RepoIntelState::Absent:
      return "absent";
  }
  return "absent";
}

bool in_any_class(std::string_view tool, std::string_view description) {
  return std::ranges::any_of(
      kClasses, [&](RepoIntelClass c) { return classify_repo_intel_tool(tool, description, c); });
}

// std::unique removes only equal neighbours, so the sort has to come first.
void sort_unique(std::vector<std::string>& items) {
  std::ranges::sort(items);
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

json hints_json(const CalendarProviderHints& hints) {
  return {{"google_like_server_connected", hints.google_like_server_connected},
          {"apple_like_server_connected", hints.apple_like_server_connected},
          {"caldav_like_server_connected", hints.caldav_like_server_connected}};
}

// The label and missing_reason keys are left out when unset, rather than written as null, so
// readers must test for the key.
json check_json(const McpReadinessCheck& check) {
  json out = {{"id", check.id},
              {"ready", check.ready},
              {"severity", check.severity},
              {"matched_servers", check.matched_servers},
              {"matched_tools", check.matched_tools},
              {"provider_hints", hints_json(check.provider_hints)},
              {"remediation", check.remediation}};
  if (check.label) out["label"] = *check.label;
  if (check.missing_reason) out["missing_reason"] = *check.missing_reason;
  return out;
}

}  // namespace

// Name and description are joined with a space and lower-cased, so the words of one rule may come
// from either part. Each class is tested on its own, and one tool can belong to several.
bool classify_repo_intel_tool(std::string_view tool_name, std::string_view description,
                              RepoIntelClass repo_class) {
  const std::string hay =
      text::to_ascii_lower(std::string(tool_name) + " " + std::string(description));
  switch (repo_class) {
    case RepoIntelClass::Query:
      return (has(hay, "query") && has_any(hay, {"search", "hybrid", "bm25"})) ||
             (has(hay, "gitnexus") && has(hay, "query")) || hay.ends_with("query");
    case RepoIntelClass::Context:
      // The word "context" counts only together with "symbol", whereas "360", "callee" or "caller"
      // is enough alone.
      return (has(hay, "context") && has(hay, "symbol")) || has(hay, "360") || has(hay, "callee") ||
             has(hay, "caller");
    case RepoIntelClass::Impact:
      return has_any(hay, {"impact", "blast", "radius"});
    case RepoIntelClass::DetectChanges:
      // The second rule overlaps with Impact: a tool described as "diff impact" counts as both
      // DetectChanges and Impact, because Impact needs just the one word.
      return has_any(hay, {"detect_changes", "detectchanges"}) ||
             (has(hay, "diff") && has(hay, "impact"));
    case RepoIntelClass::Cypher:
      return has(hay, "cypher");
  }
  return false;
}

// Pools the classes found across all given rows, so the result describes the set of tools and not
// a single one. Pass the rows of one server to judge that server alone, as
// repo_intelligence_by_server does.
RepoIntelligenceProfile detect_repo_intelligence_tools(const std::vector<McpToolRow>& rows) {
  std::set<RepoIntelClass> found;
  for (const auto& row : rows) {
    for (RepoIntelClass c : kClasses) {
      if (classify_repo_intel_tool(row.tool_name, row.description, c)) found.insert(c);
    }
  }
  RepoIntelligenceProfile profile;
  profile.classes_present.assign(found.begin(), found.end());
  // The set yields enum order; this changes it to alphabetical order by display name: Context,
  // Cypher, DetectChanges, Impact, Query.
  std::ranges::sort(profile.classes_present, {}, class_display);
  const bool impact = found.contains(RepoIntelClass::Impact);
  // Ready takes Impact plus at least one of Query and Context. Impact with Cypher, or Query with
  // Context, gives Degraded, and no class at all gives Absent. The Ready branch sets no note; the
  // other two do, and mcp_readiness_snapshot uses that note as its missing reason.
  if (impact &&
      (found.contains(RepoIntelClass::Query) || found.contains(RepoIntelClass::Context))) {
    profile.state = RepoIntelState::Ready;
  } else if (!found.empty()) {
    profile.state = RepoIntelState::Degraded;
    profile.note =
        "Some repo-intelligence tools detected; prefer impact+context or impact+query for full "
        "workflow.";
  } else {
    profile.state = RepoIntelState::Absent;
    profile.note =
        "No repo-intelligence MCP tools detected (query/context/impact). Install a "
        "GitNexus-class indexer or similar.";
  }
  return profile;
}

// Judges each server by its own tools, so results can differ from the pooled view. If one server
// offers just an impact tool and another just a query tool, both are Degraded here, while
// detect_repo_intelligence_tools over all rows says Ready. The map returns the servers sorted by
// name.
std::vector<std::pair<std::string, RepoIntelligenceProfile>> repo_intelligence_by_server(
    const std::vector<McpToolRow>& rows) {
  std::map<std::string, std::vector<McpToolRow>> groups;
  for (const auto& row : rows) groups[row.server_name].push_back(row);
  std::vector<std::pair<std::string, RepoIntelligenceProfile>> out;
  for (const auto& [server, group] : groups) {
    out.emplace_back(server, detect_repo_intelligence_tools(group));
  }
  return out;
}

json repo_intelligence_json(const RepoIntelligenceProfile& profile) {
  json classes = json::array();
  for (auto c : profile.classes_present) classes.push_back(class_wire(c));
  json out = {{"schema_version", profile.schema_version},
              {"state", state_wire(profile.state)},
              {"classes_present", std::move(classes)}};
  if (profile.note) out["note"] = *profile.note;
  return out;
}

// Looks at the tool's name and description and not at the server name, so a server with a
// calendar-like name does not make its tools calendar tools.
bool is_calendar_tool(const McpToolRow& row) {
  auto calendar_word = [](const std::string& text) {
    return has_any(text, {"calendar", "event", "schedule", "caldav", "ical"});
  };
  return calendar_word(text::to_ascii_lower(row.tool_name)) ||
         calendar_word(text::to_ascii_lower(row.description));
}

// A tool can get both tags, one, or none. The server name fills the row but does not affect the
// result, since neither test reads it.
std::set<std::string> mcp_tool_tags(std::string_view server_name, std::string_view tool_name,
                                    std::string_view description) {
  std::set<std::string> tags;
  McpToolRow row{std::string(server_name), std::string(tool_name), std::string(description)};
  if (is_calendar_tool(row)) tags.insert("calendar");
  if (in_any_class(tool_name, description)) tags.insert("repo_intelligence");
  return tags;
}

// Builds the calendar and repo-intelligence checks from one list of tool rows, then copies the
// calendar outcome to the top level of the report. With no rows, both checks come out not ready
// with severity "warn".
McpReadinessReport mcp_readiness_snapshot(const std::vector<McpToolRow>& rows) {
  CalendarProviderHints hints;
  for (const auto& row : rows) {
    const std::string server = text::to_ascii_lower(row.server_name);
    // The flags add up over the rows, so one matching server name is enough. They come from rows,
    // so a server that contributed no row leaves no hint.
    hints.google_like_server_connected |= has_any(server, {"google", "gcal", "gmail"});
    hints.apple_like_server_connected |= has_any(server, {"apple", "icloud", "macos"});
    hints.caldav_like_server_connected |= has_any(server, {"caldav", "ical"});
  }
  McpReadinessCheck calendar;
  calendar.id = "calendar";
  calendar.label = "Calendar";
  for (const auto& row : rows) {
    if (!is_calendar_tool(row)) continue;
    calendar.matched_servers.push_back(row.server_name);
    calendar.matched_tools.push_back(row.tool_name);
  }
  // One server appears once per matching tool until this point. After sorting, the two lists no
  // longer run in parallel: the entry at an index in one does not belong to the same index in the
  // other.
  sort_unique(calendar.matched_servers);
  sort_unique(calendar.matched_tools);
  calendar.ready = !calendar.matched_tools.empty();
  calendar.severity = calendar.ready ? "ok" : "warn";
  calendar.provider_hints = hints;
  if (!calendar.ready) {
    calendar.missing_reason =
        "No connected MCP server exposed calendar/event tools. Configure Google Calendar, "
        "Apple/CalDAV, or another calendar MCP integration.";
    // A hint without calendar tools means a likely server is there but lists nothing usable, so
    // the advice is to check that server instead of adding one.
    const bool any_hint = hints.google_like_server_connected || hints.apple_like_server_connected ||
                          hints.caldav_like_server_connected;
    calendar.remediation =
        any_hint
            ? "A calendar-related MCP server appears connected, but no calendar/event tools were "
              "detected. Verify the server exposes tools/list entries for calendar or event "
              "operations."
            : "Add a calendar MCP server (Google Calendar or Apple/CalDAV) in "
              "~/.velmiros/config.toml, then reload integrations or restart the daemon. See "
              "docs/mcp-a2a.md (Calendar MCP).";
  }

  McpReadinessCheck repo;
  repo.id = "repo_intelligence";
  repo.label = "Repo intelligence";
  const auto profile = detect_repo_intelligence_tools(rows);
  for (const auto& row : rows) {
    // These lists are filled even if the check ends up not ready. A lone query tool is listed as
    // matched, yet the profile is only Degraded.
    if (!in_any_class(row.tool_name, row.description)) continue;
    repo.matched_servers.push_back(row.server_name);
    repo.matched_tools.push_back(row.tool_name);
  }
  sort_unique(repo.matched_servers);
  sort_unique(repo.matched_tools);
  // Unlike the calendar check, having matched tools is not enough here; the pooled profile must be
  // Ready.
  repo.ready = profile.state == RepoIntelState::Ready;
  repo.severity = repo.ready ? "ok" : "warn";
  if (!repo.ready) {
    repo.missing_reason = profile.note;
    repo.remediation =
        "Add an MCP server that exposes codebase analysis tools (e.g. `npx -y gitnexus@latest "
        "mcp`), run `gitnexus analyze` in the repo, then reload MCP integrations. See "
        "docs/mcp-a2a.md (Repo intelligence MCP).";
  }

  McpReadinessReport report;
  // The top-level flag follows the calendar check alone. Repo-intelligence readiness has to be
  // read from the snapshot's checks.
  report.ready = calendar.ready;
  // These copies must be made before the checks are moved into the snapshot below, since the
  // moved-from objects no longer hold dependable values.
  report.connected_servers_with_calendar_tools = calendar.matched_servers;
  report.calendar_tool_names = calendar.matched_tools;
  report.provider_hints = hints;
  report.missing_reason = calendar.missing_reason;
  report.snapshot.checks.emplace(calendar.id, std::move(calendar));
  report.snapshot.checks.emplace(repo.id, std::move(repo));
  return report;
}

// Gives an empty string for a snapshot without checks, so no header appears alone. Otherwise there
// is one line per check, with a shortened reason for those not ready. The budget counts bytes, not
// characters.
std::string render_mcp_readiness(const McpReadinessSnapshot& snapshot, std::size_t budget) {
  if (snapshot.checks.empty()) return {};
  std::string text = "## MCP tool readiness (host snapshot)\nSchema v" +
                     std::to_string(snapshot.version) +
                     " \u2014 use MCP tools only when the relevant check is ready; do not assume "
                     "OS-level calendar APIs.";
  for (const auto& [id, check] : snapshot.checks) {
    text += "\n- " + id + ": " + (check.ready ? "ready" : "not_ready");
    if (!check.ready && check.missing_reason) {
      // The first 160 characters of the reason.
      std::string_view reason = *check.missing_reason;
      std::size_t bytes = 0;
      // Each round takes one lead byte and then the continuation bytes after it, which have the
      // form 10xxxxxx. A two-byte "é" therefore counts as one character, and the cut never falls
      // inside one.
      for (std::size_t chars = 0; bytes < reason.size() && chars < 160; ++chars) {
        ++bytes;
        while (bytes < reason.size() &&
               (static_cast<unsigned char>(reason[bytes]) & 0xC0) == 0x80) {
          ++bytes;
        }
      }
      text += " \u2014 " + std::string(reason.substr(0, bytes));
    }
  }
  if (text.size() > budget) {
    // Steps back while the first dropped byte is a continuation byte. If the budget lands on the
    // third byte of the header's dash, the cut moves back two bytes and the whole dash goes. The
    // budget limits the kept text; the newline and ellipsis add four bytes after it.
    std::size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n\u2026";
  }
  return text;
}

json mcp_readiness_flags(const McpReadinessSnapshot& snapshot) {
  json checks = json::array();
  // Starting from an explicit object makes an empty snapshot give {} and not null.
  json ready = json::object();
  for (const auto& [id, check] : snapshot.checks) {
    checks.push_back(id);
    ready[id] = check.ready;
  }
  return {{"v", snapshot.version}, {"checks", std::move(checks)}, {"ready", std::move(ready)}};
}

json mcp_readiness_to_json(const McpReadinessSnapshot& snapshot) {
  json checks = json::object();
  for (const auto& [id, check] : snapshot.checks) checks[id] = check_json(check);
  return {{"version", snapshot.version}, {"checks", std::move(checks)}};
}

// Here a missing reason is written as null, so the key is present in each report, unlike in
// check_json, which drops it.
json mcp_readiness_report_json(const McpReadinessReport& report) {
  return {{"ready", report.ready},
          {"connected_servers_with_calendar_tools", report.connected_servers_with_calendar_tools},
          {"calendar_tool_names", report.calendar_tool_names},
          {"provider_hints", hints_json(report.provider_hints)},
          {"missing_reason", report.missing_reason ? json(*report.missing_reason) : json(nullptr)}};
}

}  // namespace velmiros::runtime
