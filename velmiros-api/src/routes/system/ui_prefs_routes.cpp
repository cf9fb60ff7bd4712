// The dashboard's two server-side documents in the home directory: its UI preferences and its
// slash-command templates. Both are stored whole, replaced by each accepted PUT.
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "routes/agent_request_records.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;

Response error_reply(unsigned status, std::string error) {
  return json_reply(status, Json{{"error", std::move(error)}});
}

// One JSON value from the text, or the reader's description of the fault with its place
// ("... at line L column C").
std::expected<Json, std::string> parse_document(std::string_view text) {
  auto value = document::parse_json(text);
  if (!value) return std::unexpected(value.error().json_text());
  return document::to_json(*value);
}

// The whole file as text, or the system's message for why it cannot be read.
std::expected<std::string, std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::generic_category().message(errno));
  std::error_code ec;
  // A folder opens but cannot be read.
  if (fs::is_directory(file, ec)) return std::unexpected(std::generic_category().message(EISDIR));
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(std::generic_category().message(EIO));
  return bytes.str();
}

// The stored document, or the default: a missing, invalid or too deep file reads as the
// default; a file that cannot be read is an error.
Response read_document(const fs::path& file, const std::string& name, Json fallback,
                       bool limit_nesting) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return json_reply(200, fallback);
  auto text = read_text(file);
  if (text && !text::is_valid_utf8(*text)) {
    text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  if (!text) {
    logger().warn("Failed to read " + name + ": " + text.error());
    return error_reply(500, text.error());
  }
  if (limit_nesting && json_max_nesting_depth(*text) > kJsonNestingLimit) {
    logger().warn(name + " exceeds max JSON nesting (" + std::to_string(kJsonNestingLimit) +
                  "); returning {}");
    return json_reply(200, fallback);
  }
  auto value = parse_document(*text);
  if (!value) {
    logger().warn(name + " is invalid JSON: " + value.error());
    return json_reply(200, fallback);
  }
  return json_reply(200, *value);
}

// Written through a sibling of its own for each write, so that two PUTs at once never share a
// temporary file; the failure is told by the step that failed, the write or the rename.
Response write_document(const fs::path& file, const std::string& name, const Json& value) {
  const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (auto written = base::write_file_atomic(file, text); !written) {
    const base::IoError& error = written.error();
    const std::string reason = error.code ? error.code.message() : error.text();
    const char* step = error.operation == "rename" ? "Failed to rename " : "Failed to write ";
    logger().warn(step + name + ".tmp: " + reason);
    return error_reply(500, reason);
  }
  return json_reply(200, Json{{"status", "ok"}});
}

fs::path home_of(const AppState& state) {
  return state.kernel->config->home_dir;
}

}  // namespace

Response get_api_ui_prefs(const std::shared_ptr<AppState>& state, Request&) {
  return read_document(home_of(*state) / "ui-prefs.json", "ui-prefs.json", Json::object(), true);
}

Response put_api_ui_prefs(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& text = request.body;
  if (!text::is_valid_utf8(text)) return error_reply(400, "body must be valid UTF-8");
  if (json_max_nesting_depth(text) > kJsonNestingLimit) {
    return error_reply(400,
                       "JSON nesting exceeds " + std::to_string(kJsonNestingLimit) + " levels");
  }
  auto parsed = parse_document(text);
  if (!parsed) return error_reply(400, parsed.error());
  Json value = std::move(*parsed);
  if (!value.is_object()) return error_reply(400, "body must be a JSON object");
  return write_document(home_of(*state) / "ui-prefs.json", "ui-prefs.json", value);
}

Response get_api_slash_templates(const std::shared_ptr<AppState>& state, Request&) {
  return read_document(home_of(*state) / "slash-templates.json", "slash-templates.json",
                       Json{{"templates", Json::array()}}, false);
}

Response put_api_slash_templates(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  if (!body->is_object() || !body->contains("templates") || !(*body)["templates"].is_array()) {
    return error_reply(400, R"(body must be {"templates":[...]})");
  }
  return write_document(home_of(*state) / "slash-templates.json", "slash-templates.json", *body);
}

}  // namespace velmiros::api

namespace velmiros::api {

void trim_jsonl_to_tail(const std::filesystem::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= limit) return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) return;
  const std::string all = bytes.str();
  std::string_view window = std::string_view(all).substr(all.size() - limit);
  auto nl = window.find('\n');
  if (nl == std::string_view::npos) return;
  // A failed trim leaves the whole file in place; the next append tries again.
  (void)base::write_file_atomic(path, window.substr(nl + 1));
}

Response post_api_telemetry_wizard_step(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<WizardStepBody>(request);
  if (!body) return std::move(body.error());
  const unsigned value = body->step;
  if (value == 0 || value > 32) return Response{.status = 400};
  const auto folder = state->kernel->config->home_dir / "product_telemetry";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Response{.status = 500};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  const std::string line =
      "{\"day\":\"" + std::string(day) + "\",\"step\":" + std::to_string(value) + ",\"v\":1}\n";
  // The trim reads the file and puts a shorter copy in its place: a step appended between the two
  // would be lost, so appends and trims take turns.
  static std::mutex file_turn;
  std::lock_guard lock(file_turn);
  {
    std::ofstream out(folder / "wizard_steps.jsonl", std::ios::binary | std::ios::app);
    out << line;
    if (!out) return Response{.status = 500};
  }
  trim_jsonl_to_tail(folder / "wizard_steps.jsonl", 262144);
  return Response{.status = 204};
}

}  // namespace velmiros::api
