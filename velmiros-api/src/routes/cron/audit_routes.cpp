// The audit trail's read routes: the newest entries with a text filter, the chain check, and
// the cron run history read from the same trail.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/cron/cron_route_helpers.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/routes/cron/cron_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

// "n": digits with at most one leading '+'; anything else takes the default.
std::size_t count_param(const Request& request, std::size_t fallback, std::size_t most) {
  auto text = query_param(request, "n");
  if (!text) return fallback;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  unsigned long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const unsigned long long next = value * 10 + static_cast<unsigned long long>(c - '0');
    if (next / 10 != value) return fallback;  // beyond 64 bits
    value = next;
  }
  return static_cast<std::size_t>(std::min<unsigned long long>(value, most));
}

std::string action_name(types::AuditAction action) {
  for (const auto& entry : types::EnumTraits<types::AuditAction>::entries) {
    if (entry.value == action) return std::string(entry.written);
  }
  return {};
}

Response answer(const Json& body) {
  return Response::json(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Json audit_entry_view(const memory::AuditEntry& e, bool with_hash) {
  Json out = {{"action", action_name(e.action)},
              {"agent_id", e.agent_id},
              {"detail", e.detail},
              {"outcome", e.outcome},
              {"seq", e.seq},
              {"timestamp", e.timestamp}};
  if (with_hash) out["hash"] = e.hash;
  return out;
}

namespace {

// Whether an entry passes the text filter of the recent list: no filter passes every entry;
// otherwise the lower-cased action name, detail, outcome and agent id, joined by single spaces,
// must contain the (already lower-cased) filter, which may so span two fields.
bool audit_entry_matches_filter(const std::optional<std::string>& filter,
                                const memory::AuditEntry& e) {
  if (!filter) return true;
  const std::string haystack = text::unicode_lower(action_name(e.action) + " " + e.detail + " " +
                                                   e.outcome + " " + e.agent_id);
  return haystack.find(*filter) != std::string::npos;
}

// One element of the recent list: the entry with its own chain hash, never its predecessor's.
Json recent_audit_item(const memory::AuditEntry& e) {
  return audit_entry_view(e, true);
}

}  // namespace

Response get_api_audit_recent(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, "/api/audit/recent", "Audit log unavailable");
  if (!core) return core.error();
  const auto& log = *(*core)->audit_log();
  const auto entries = log.audit_log_recent(count_param(request, 50, 1000));
  const std::string tip = log.audit_log_tip_hash();
  std::optional<std::string> filter;
  if (auto q = query_param(request, "q")) filter = text::unicode_lower(*q);
  Json list = Json::array();
  for (const auto& e : entries) {
    if (audit_entry_matches_filter(filter, e)) list.push_back(recent_audit_item(e));
  }
  return answer({{"entries", list}, {"tip_hash", tip}, {"total", log.size()}});
}

Response get_api_audit_verify(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, "/api/audit/verify", "Audit log unavailable");
  if (!core) return core.error();
  const auto& log = *(*core)->audit_log();
  const std::size_t count = log.size();
  if (auto checked = log.audit_log_verify(); !checked) {
    return answer({{"entries", count}, {"error", checked.error().message}, {"valid", false}});
  }
  Json body = {{"entries", count}, {"tip_hash", log.audit_log_tip_hash()}, {"valid", true}};
  if (count == 0) body["warning"] = "Audit log is empty — no events have been recorded yet";
  return answer(body);
}

Response get_api_cron_runs(const std::shared_ptr<AppState>& state, Request& request) {
  auto core = routes::cron_kernel(state, request, "/api/cron/runs", "Audit log unavailable");
  if (!core) return core.error();
  Json runs = Json::array();
  for (const auto& e : (*core)->audit_log()->audit_log_recent(count_param(request, 200, 2000))) {
    using A = types::AuditAction;
    if (e.action != A::CronJobRun && e.action != A::CronJobOutput &&
        e.action != A::CronJobFailure) {
      continue;
    }
    runs.push_back(audit_entry_view(e, false));
  }
  return answer({{"count", runs.size()}, {"runs", runs}});
}

}  // namespace velmiros::api
