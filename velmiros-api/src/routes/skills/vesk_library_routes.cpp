// The curated catalog and skill-draft routes.
#include "velmiros/api/routes/skills/vesk_library_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/version.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/curated_catalog/curated_catalog.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills_staging/skill_drafts.hpp"
#include "velmiros/kernel/vesk_library/library_files.hpp"
#include "velmiros/runtime/host_vesk/host_vesk_facts.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/learning/learning_frame.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

const base::Logger& vesk_library_logger() {
  static const base::Logger instance("velmiros_kernel::vesk_library");
  return instance;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;

QueryMap query_map(const Request& request) {
  QueryMap out;
  for (auto& [k, v] : query_pairs(request.query().value_or(std::string_view()))) {
    out[std::move(k)] = std::move(v);
  }
  return out;
}

bool is_program_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == "vesk" || ext == "lang";
}

// Every program file below `dir`, subtrees holding `.vesk-library-skip` left out; the first
// folder or entry that cannot be read ends the walk.
std::expected<void, std::string> scan_vesk_library(const fs::path& dir, std::vector<fs::path>& out,
                                                   int depth = 0) {
  std::error_code ec;
  if (fs::symlink_status(dir / ".vesk-library-skip", ec).type() != fs::file_type::not_found &&
      !ec) {
    vesk_library_logger().debug("Skipping vesk-library subtree (.vesk-library-skip)",
                                {{"dir", dir.string()}});
    return {};
  }
  // Links may lead back up; a depth bound ends such a loop instead of recursing for ever.
  if (depth > 32) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("read_dir " + dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("read_dir entry: " + ec.message());
    const auto& entry = *it;
    std::error_code kind_ec;
    if (fs::is_directory(entry.path(), kind_ec)) {
      if (auto walked = scan_vesk_library(entry.path(), out, depth + 1); !walked) return walked;
    } else if (is_program_file(entry.path())) {
      out.push_back(entry.path());
    }
  }
  if (ec) return std::unexpected("read_dir entry: " + ec.message());
  return {};
}

std::optional<Json> read_library_manifest(const fs::path& home) {
  auto text = base::read_whole_file(home / "vesk-library" / ".velmiros-vesk-library.json");
  if (!text) return std::nullopt;
  auto value = base::parse_json_or_discarded(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> read_program_summary(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[2048];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return std::nullopt;
  const std::string_view head(buffer, static_cast<std::size_t>(got));
  if (!text::is_valid_utf8(head)) return std::nullopt;
  std::size_t start = 0;
  while (start <= head.size()) {
    auto end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.starts_with('#')) {
      auto rest = text::trim_white_space(line.substr(1));
      if (!rest.empty()) return std::string(text::utf8_prefix(rest, 200));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string band(std::size_t n) {
  if (n <= 1) return std::to_string(n);
  if (n <= 5) return "2_5";
  if (n <= 20) return "6_20";
  return "21_plus";
}

// Admits a call when the address had fewer than five accepted calls in the last minute.
bool admit(AddressHits& hits, const std::string& address) {
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(base::now_unix_millis(), 0));
  std::lock_guard lock(hits.mutex);
  auto& list = hits.hits[address];
  std::erase_if(list, [now](std::uint64_t t) { return (now > t ? now - t : 0) > 59'999; });
  if (list.size() >= 5) return false;
  list.push_back(now);
  return true;
}

// One program of the library: its path under the root (the full path when outside it), its
// category (the first folder) and its name.
Json library_entry(const fs::path& program, const fs::path& root) {
  const auto relative = program.lexically_relative(root);
  std::string path = relative.empty() || relative.native().starts_with("..") ? program.string()
                                                                             : relative.string();
  path = text::to_valid_utf8(path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string file_name = program.filename().string();
  std::string category = path.substr(0, path.find('/'));
  if (category.empty()) category = "other";
  return {{"absolute", program.string()},
          {"category", category},
          {"name", text::is_valid_utf8(file_name) ? file_name : path},
          {"path", path}};
}

// The known categories first, in their order and with their labels, then the others by name.
Json library_categories(std::map<std::string, Json>& by_category) {
  Json categories = Json::array();
  const std::vector<std::pair<std::string, std::string>> known = {
      {"velmiros-programs", "VelmirOS programs"},
      {"demo", "Demo"},
      {"examples", "Examples"},
      {"intelligence", "Intelligence"}};
  for (const auto& [id, label] : known) {
    auto it = by_category.find(id);
    if (it == by_category.end()) continue;
    categories.push_back({{"id", id}, {"label", label}, {"programs", std::move(it->second)}});
    by_category.erase(it);
  }
  for (auto& [id, members] : by_category) {
    categories.push_back({{"id", id}, {"label", id}, {"programs", std::move(members)}});
  }
  return categories;
}

// The package index's latest version of the package into `latest`, or why not into `error`.
void lookup_latest_release(const std::string& index_base, Json& latest, Json& error) {
  base::HttpRequest lookup;
  lookup.url = index_base + "/pypi/veskcode/json";
  lookup.headers = {{"User-Agent", "VelmirOS/" + std::string(base::kVersion) +
                                       " (daemon; +https://velmiros.dev)"}};
  lookup.timeout = std::chrono::seconds(20);
  auto answer = base::http_request(std::move(lookup));
  if (!answer) {
    error = "PyPI request: " + answer.error().message;
  } else if (answer->status < 200 || answer->status > 299) {
    error = "PyPI HTTP " + std::to_string(answer->status);
  } else {
    auto doc = base::parse_json_or_discarded(answer->body);
    if (doc.is_discarded()) {
      error = std::string("PyPI JSON: the body is not JSON");
    } else if (doc.is_object() && doc.contains("info") && doc["info"].is_object() &&
               doc["info"].contains("version") && doc["info"]["version"].is_string()) {
      latest = doc["info"]["version"];
    } else {
      error = std::string("PyPI response missing info.version");
    }
  }
}

}  // namespace

Response get_api_vesk_library(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/vesk/library";
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  const fs::path home = core->config().home_dir;
  const fs::path root = home / "vesk-library";
  const auto sync = read_library_manifest(home);
  const auto query = query_map(request);
  const bool hints = query_flag_hints(query);
  const auto max_hints = query_max_hints(query);
  std::vector<fs::path> programs;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    if (auto walked = scan_vesk_library(root, programs); !walked) {
      return api_error(500, request, std::string(kPath), "Library scan failed", walked.error());
    }
    std::sort(programs.begin(), programs.end());
  }
  const bool truncated = hints && max_hints < programs.size();
  Json list = Json::array();
  std::map<std::string, Json> by_category;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto& program = programs[i];
    Json entry = library_entry(program, root);
    const std::string category = entry["category"].get<std::string>();
    if (hints && i < max_hints) {
      if (auto hint = read_program_summary(program)) entry["hint"] = *hint;
    }
    auto& members = by_category[category];
    if (members.is_null()) members = Json::array();
    members.push_back(entry);
    list.push_back(std::move(entry));
  }
  Json categories = library_categories(by_category);
  std::error_code present_ec;
  const bool present = fs::is_directory(root, present_ec);
  const auto total = list.size();
  return Response::json(200, Json{{"categories", std::move(categories)},
                                  {"hints_enabled", hints},
                                  {"hints_truncated", truncated},
                                  {"library_present", present},
                                  {"max_hints_applied", hints ? Json(max_hints) : Json(nullptr)},
                                  {"programs", std::move(list)},
                                  {"root", root.string()},
                                  {"sync", sync ? *sync : Json(nullptr)},
                                  {"total", total}}
                                 .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response get_api_vesk_runtime_version(const std::shared_ptr<AppState>& state, Request&) {
  // Inside the desktop program the facts come from its venv's files; elsewhere from the
  // package manager and the command-line program, each run with a time limit.
  auto core = routes::kernel_of(state);
  const fs::path home = core ? core->config().home_dir : fs::path();
  const auto facts = runtime::gather_host_vesk_facts({runtime::process_env(), home});
  Json latest = nullptr;
  Json error = nullptr;
  lookup_latest_release(state->package_index_base, latest, error);
  return Response::json(
      200, Json{{"pip_excerpt", facts.pip_excerpt},
                {"pip_version", facts.pip_version ? Json(*facts.pip_version) : Json(nullptr)},
                {"pypi_error", error},
                {"pypi_latest_version", latest},
                {"vesk_cli_line", facts.vesk_cli_line}}
               .dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response get_api_vesk_library_curated(const std::shared_ptr<AppState>&, Request& request) {
  nlohmann::json catalog;
  try {
    catalog = nlohmann::json::parse(kernel::CURATED_VESK_CRON_JSON);
  } catch (const nlohmann::json::exception& e) {
    return api_error(500, request, "/api/vesk/library/curated", "Embedded catalog invalid",
                     std::string("embedded catalog: ") + e.what());
  }
  return Response::json(200, catalog.dump());
}

Response post_api_vesk_library_register_curated(const std::shared_ptr<AppState>& state,
                                                Request& request) {
  constexpr std::string_view kPath = "/api/vesk/library/register-curated";
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(503, request, std::string(kPath), "Registration failed",
                     "The kernel is not available.");
  }
  const auto telemetry = [&](Json record) {
    core->agents().append_product_telemetry("vesk_library_actions.jsonl", std::move(record));
  };
  const std::string address = request.peer ? request.peer->ip_text() : "unknown";
  if (!admit(*state->register_curated_hits, address)) {
    telemetry({{"action", "register_curated_rate_limit"}});
    return api_error(429, request, std::string(kPath), "Rate limited",
                     "Too many register-curated requests from this IP; try again in about a "
                     "minute.");
  }
  std::size_t written = 0;
  if (auto materialized = kernel::materialize_embedded_programs(core->config().home_dir);
      !materialized) {
    logger().warn("VESK embedded programs materialize (register-curated): " +
                  materialized.error().text());
  } else {
    written = *materialized;
  }
  if (auto pointers = kernel::write_library_pointer_files(core->config().home_dir); !pointers) {
    logger().warn("VESK library pointer files (register-curated): " + pointers.error().text());
  }
  auto registered = kernel::register_curated_vesk_cron(core->cron(), core->agents().registry(),
                                                       core->config().home_dir);
  if (!registered) {
    telemetry({{"action", "register_curated_err"}});
    return api_error(400, request, std::string(kPath), "Registration failed",
                     registered.error().text());
  }
  const auto& synced = registered->synced;
  const auto& reconciled = registered->reconciled;
  telemetry({{"action", "register_curated_ok"},
             {"added_band", band(synced.added)},
             {"updated_band", band(synced.updated)},
             {"pruned_band", band(synced.removed)}});
  if (registered->save_error) {
    logger().warn("Could not save the cron jobs: " + registered->save_error->text());
  }
  return Response::json(200, Json{{"cron_deduped", reconciled.deduped_names},
                                  {"cron_reassigned", reconciled.reassigned},
                                  {"cron_vesk_deduped", reconciled.deduped_vesk},
                                  {"embedded_programs_written", written},
                                  {"pruned", synced.removed},
                                  {"registered", synced.added},
                                  {"updated", synced.updated}}
                                 .dump());
}

Response post_api_learning_skill_draft(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/learning/skill-draft";
  // The frame is read from the parsed text itself, which keeps a key given twice for the
  // reader to refuse (the JSON library's value keeps only the last).
  auto content_type = request.headers.first("content-type");
  if (!content_type || !types::is_json_content_type(*content_type)) {
    auto rejection = types::json_content_type_rejection();
    return Response::text(rejection.status, rejection.text);
  }
  auto body = document::parse_json(request.body);
  if (!body) {
    auto rejection = types::json_syntax_rejection(body.error());
    return Response::text(rejection.status, rejection.text);
  }
  auto frame = types::read_learning_frame(*body);
  if (!frame) {
    // As the body extractor refuses any record: where in the body the fault lies goes in front
    // of the reader's message. A frame that reads whole was refused for its `created_at`.
    auto read = types::read_value<types::LearningFrameV1>(*body, types::kTextReading);
    if (!read) {
      auto rejection = types::json_data_rejection(std::move(read.error()));
      return Response::text(rejection.status, rejection.text);
    }
    return Response::text(422,
                          "Failed to deserialize the JSON body into the target type: created_at: " +
                              frame.error().message);
  }
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(503, request, std::string(kPath), "Draft write failed",
                     "The kernel is not available.");
  }
  // A frame that fails its check is the client's fault; a file that cannot be written is ours.
  if (auto refused = types::validate_learning_frame(*frame)) {
    return api_error(400, request, std::string(kPath), "Draft write failed", refused->text());
  }
  auto path = kernel::capture_learning_frame(core->config().home_dir, *frame);
  if (!path) {
    return api_error(500, request, std::string(kPath), "Draft write failed", path.error().text());
  }
  return Response::json(200, nlohmann::json{{"path", path->string()}}.dump());
}

}  // namespace velmiros::api
