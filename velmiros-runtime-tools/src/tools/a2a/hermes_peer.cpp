// Reading the local peer runtime's endpoint file, a2a.json.
#include "velmiros/runtime/tools/a2a/hermes_peer.hpp"

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/tools/a2a/a2a_tools.hpp"
#include "velmiros/runtime/web/url_safety.hpp"

#include <pwd.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/a2a/a2a_client.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::runtime::tools {
namespace {

// Finds the local Hermes peer through a2a.json and gives the status, discover and send tools for
// it. The loader turns the file into a checked origin plus a send binding, and discovery then
// fetches the peer's agent card from that origin. Sending picks between two routes: a JSON-RPC
// task to the card's own URL, when that shares the file's origin, and a message:send POST tried on
// several endpoints. The file is read again on each call and no state is kept between calls, so an
// edit takes effect on the next one.
constexpr std::string_view kHint =
    "Nous Hermes Agent does not ship an A2A listener yet (see hermes-agent issue #514). When you "
    "run an A2A-capable server, create a2a.json with base_url (+ optional send_binding: auto | "
    "velmiros_jsonrpc | a2a_http).";

// The user's home folder from the password database, not from the environment.
std::optional<std::filesystem::path> user_profile_dir() {
  // getpwuid returns a pointer into storage that later password lookups may overwrite, so the
  // folder is copied into a path at once.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path hermes_home_dir() {
  // A value that is blank or not UTF-8 counts as unset. Trimming serves that test alone: an
  // accepted value is used as written, blanks included.
  if (auto value = base::process_env().get("HERMES_HOME");
      value && text::is_valid_utf8(*value) && !text::trim_white_space(*value).empty()) {
    return std::filesystem::path(*value);
  }
  // With no password entry the result is the relative path ./.hermes, which depends on the working
  // directory.
  return user_profile_dir().value_or(std::filesystem::path(".")) / ".hermes";
}

std::filesystem::path hermes_a2a_config_path() {
  return hermes_home_dir() / "a2a.json";
}

// Blanks around the text and ASCII case are ignored, so " HTTP+JSON " gives A2aHttp. An absent or
// unknown name gives Auto instead of an error, so a misspelt binding does not stop the file from
// loading.
HermesSendBinding parse_hermes_send_binding(const std::optional<std::string>& given) {
  if (!given) return HermesSendBinding::Auto;
  const std::string text = text::to_ascii_lower(text::trim_white_space(*given));
  for (std::string_view name : {"jsonrpc", "velmiros", "tasks_send", "velmiros_jsonrpc"}) {
    if (text == name) return HermesSendBinding::VelmirosJsonrpc;
  }
  for (std::string_view name : {"http", "a2a_http", "http+json", "message_send"}) {
    if (text == name) return HermesSendBinding::A2aHttp;
  }
  return HermesSendBinding::Auto;
}

// Each name returned here reads back to the same binding through parse_hermes_send_binding; "auto"
// does so by matching neither list. Keep the two functions in step when adding a binding.
std::string_view hermes_send_binding_name(HermesSendBinding binding) {
  switch (binding) {
    case HermesSendBinding::VelmirosJsonrpc:
      return "velmiros_jsonrpc";
    case HermesSendBinding::A2aHttp:
      return "a2a_http";
    case HermesSendBinding::Auto:
      break;
  }
  return "auto";
}

namespace {

// The endpoint file as written: the peer's origin and, optionally, how tasks are sent to it.
struct HermesA2aFile {
  std::string base_url;
  std::optional<std::string> send_binding;
};
VELMIROS_RECORD(HermesA2aFile, base_url, send_binding)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const HermesA2aFile*) {
  return {.required = {"base_url"}};
}

}  // namespace

// Reads, parses, cleans and validates in that order, and the error kind tells the stages apart: an
// unreadable or non-UTF-8 file is NotFound, while bad JSON or a bad base_url is invalid input.
std::expected<HermesA2aConfig, ToolError> load_hermes_a2a_config_from(
    const std::filesystem::path& directory) {
  const auto path = directory / "a2a.json";
  const std::string shown = path.string();
  // Cleared so that the reason reported below cannot be a leftover from an earlier, unrelated
  // call.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream read;
  std::error_code kind;
  // Opening a directory for reading can succeed on POSIX systems, so the stream is failed by hand
  // to send that case down the not-found path.
  if (std::filesystem::is_directory(path, kind)) file.setstate(std::ios::failbit);
  // Copying an empty file sets the fail bit of `read`, not of `file`. An empty file therefore
  // passes the next check as empty text and is left to the JSON reader.
  if (file) read << file.rdbuf();
  const std::string text = read.str();
  if (!file || !text::is_valid_utf8(text)) {
    // Stream failures need not set errno; ENOENT stands in when it is still zero.
    const std::string reason = !file ? std::string(std::strerror(errno == 0 ? ENOENT : errno))
                                     : std::string("stream did not contain valid UTF-8");
    return std::unexpected(
        ToolError::of(ToolErrorKind::NotFound,
                      "Hermes A2A config not found at " + shown + ": " + reason +
                          ". Create this file with {\"base_url\":\"http://127.0.0.1:<port>\"} "
                          "(origin only, no path)."));
  }
  auto file_record = types::read_json_record_text<HermesA2aFile>(text);
  if (!file_record)
    return std::unexpected(
        ToolError::invalid_input("Invalid JSON in " + shown + ": " + file_record.error().text()));
  const std::string& base_url = file_record->base_url;
  const std::optional<std::string>& binding = file_record->send_binding;
  std::string cleaned(text::trim_white_space(base_url));
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty())
    return std::unexpected(ToolError::invalid_input(shown + ": missing or empty base_url"));
  // Validation sees the cleaned text, which is also the text stored in the result, so what was
  // checked is what later calls use.
  if (auto valid = web::validate_hermes_base_url(cleaned); !valid) {
    return std::unexpected(ToolError::invalid_input(valid.error().text()));
  }
  return HermesA2aConfig{cleaned, path, parse_hermes_send_binding(binding)};
}

std::expected<HermesA2aConfig, ToolError> load_hermes_a2a_config() {
  return load_hermes_a2a_config_from(hermes_home_dir());
}

// A missing or broken config is a successful result with "ok" false, so the caller can read the
// reason. The one error returned is a failure to write the JSON.
ToolResult hermes_a2a_status(const nlohmann::json&, const ToolContext&) {
  const auto root = hermes_home_dir();
  const auto path = root / "a2a.json";
  // The error_code overloads keep filesystem errors from throwing. A directory named a2a.json
  // counts as absent and so gets the hint, not a load error.
  std::error_code error;
  const bool exists =
      std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error);
  nlohmann::json status = {
      {"hermes_root", root.string()}, {"config_path", path.string()}, {"config_exists", exists}};
  if (!exists) {
    status["ok"] = false;
    status["hint"] = kHint;
  } else if (auto loaded = load_hermes_a2a_config_from(root); !loaded) {
    // The same root is passed to the loader, so the paths reported above and the file actually
    // read agree even if the environment changes in between.
    status["ok"] = false;
    status["error"] = loaded.error().text();
  } else {
    status["ok"] = true;
    status["base_url"] = loaded->base_url;
    status["send_binding"] = std::string(hermes_send_binding_name(loaded->send_binding));
  }
  try {
    // dump throws on a string that is not valid UTF-8, and a POSIX path may hold any bytes.
    return status.dump(2);
  } catch (const std::exception& failure) {
    return std::unexpected("Serialization error: " + std::string(failure.what()));
  }
}

ToolResult a2a_discover_hermes(const nlohmann::json&, const ToolContext& context) {
  auto config = load_hermes_a2a_config();
  if (!config) return std::unexpected(config.error().text());
  a2a::A2aClientOptions options;
  // The URL comes from the local a2a.json; the tool's input is ignored and cannot redirect the
  // request.
  options.operator_chosen = true;
  options.stop = context.stop;
  auto card = a2a::discover_a2a_agent(config->base_url, options);
  if (!card) return std::unexpected(card.error().text());
  return a2a::write_agent_card(*card);
}

}  // namespace velmiros::runtime::tools

namespace velmiros::runtime::tools {
namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// What two URLs are compared by. `port` holds the scheme's default when the URL gives none, and
// stays empty only for a scheme without a default known to origin_of.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

// Takes an absolute URI and drops its path and query. A relative reference or a URL with a
// fragment is a parse error here.
std::expected<Origin, std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) return std::unexpected(parsed.error().message());
  Origin out;
  out.scheme =
      text::to_ascii_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  // Two spellings of one address are one origin ("[0:0::1]" and "[::1]", "2130706433" and
  // "127.0.0.1"), and so are a host and its percent-escaped spelling, which the HTTP client
  // decodes.
  out.host = parsed->host_type() == boost::urls::host_type::ipv6
                 ? "[" + parsed->host_ipv6_address().to_string() + "]"
                 : web::url_host_form(parsed->host());
  if (parsed->has_port() && !parsed->port().empty()) {
    out.port = parsed->port_number();
  } else if (out.scheme == "http" || out.scheme == "ws") {
    out.port = 80;
  } else if (out.scheme == "https" || out.scheme == "wss") {
    out.port = 443;
  } else if (out.scheme == "ftp") {
    out.port = 21;
  }
  return out;
}

}  // namespace

std::expected<void, ToolError> check_card_same_origin(std::string_view base_url,
                                                      std::string_view card_url) {
  auto base = origin_of(without_trailing_slashes(std::string(base_url)));
  if (!base)
    return std::unexpected(
        ToolError::of(ToolErrorKind::Peer, "invalid hermes base_url: " + base.error()));
  auto card = origin_of(text::trim_white_space(card_url));
  if (!card)
    return std::unexpected(
        ToolError::of(ToolErrorKind::Peer, "invalid agent card url: " + card.error()));
  if (base->scheme != card->scheme) {
    return std::unexpected(ToolError::of(
        ToolErrorKind::Peer, std::string("Agent card url scheme must match Hermes base_url")));
  }
  if (base->host != card->host) {
    return std::unexpected(
        ToolError::of(ToolErrorKind::Peer, "Agent card url host Some(\"" + card->host +
                                               "\") must match Hermes base_url host Some(\"" +
                                               base->host + "\")"));
  }
  if (base->port != card->port) {
    return std::unexpected(ToolError::of(
        ToolErrorKind::Peer,
        std::string("Agent card url port must match Hermes base_url port (same-origin required)")));
  }
  return {};
}

std::vector<std::string> hermes_message_send_urls(std::string_view base_url,
                                                  const a2a::AgentCard& card) {
  std::vector<std::string> out{without_trailing_slashes(std::string(base_url)) + "/message:send"};
  for (const auto& interface : card.supportedInterfaces) {
    std::string endpoint = without_trailing_slashes(interface.url) + "/message:send";
    if (std::ranges::find(out, endpoint) == out.end()) out.push_back(std::move(endpoint));
  }
  return out;
}

namespace {

// One message:send POST to an endpoint (through the gate when the card put it on another
// origin); the reply's JSON pretty-printed, or why it failed.
std::expected<std::string, std::string> post_message_send(const std::string& endpoint,
                                                          const nlohmann::json& body,
                                                          const std::string& base_url,
                                                          std::stop_token stop) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/a2a+json"}, {"A2A-Version", "0.3"}};
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw, and no try block surrounds this call.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(30);
  request.stop = std::move(stop);
  request.max_body_bytes = a2a::kA2aMaxBodyBytes;
  // An endpoint the card names on another origin is the peer's choice: it passes the gate.
  if (!check_card_same_origin(base_url, endpoint)) {
    // An endpoint that does not parse also fails the origin test above, so it comes through this
    // check as well.
    auto checked = web::check_url_ssrf(endpoint, {});
    if (!checked) return std::unexpected("A2A message:send transport: " + checked.error().text());
    // Carries the resolve entries obtained by the check into the request, tying the connection to
    // what was checked.
    request.resolve = checked->resolve_entries();
  }
  auto response = base::http_request(std::move(request));
  if (!response) {
    return std::unexpected("A2A message:send transport: " + response.error().message);
  }
  // Made valid before it is cut or parsed, so the error text built from it is valid UTF-8 too.
  const std::string text = text::to_valid_utf8(response->body);
  // A redirect status that reaches this point counts as a failure, like 4xx and 5xx.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("A2A message:send HTTP " + std::to_string(response->status) + ": " +
                           std::string(text::utf8_prefix(text, 500)));
  }
  try {
    return base::parse_json_or_throw(text).dump(2, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return std::unexpected("A2A message:send invalid JSON: " + std::string(error.what()));
  }
}

}  // namespace

// VelmirosJsonrpc uses the card's URL or fails, A2aHttp goes straight to the message:send
// endpoints, and Auto tries the first route and falls back to the second. The card is fetched in
// every case, since both routes need it.
ToolResult a2a_send_hermes(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  if (!input.is_object() || !input.contains("message") || !input["message"].is_string()) {
    return std::unexpected(std::string("Missing 'message' parameter"));
  }
  const std::string message = input["message"].get<std::string>();
  auto config = load_hermes_a2a_config();
  if (!config) return std::unexpected(config.error().text());
  std::optional<std::string> session;
  // A session_id that is not a string is ignored, not refused. The session is passed to
  // send_a2a_task alone.
  if (input.contains("session_id") && input["session_id"].is_string()) {
    session = input["session_id"].get<std::string>();
  }
  a2a::A2aClientOptions options;
  options.operator_chosen = true;
  options.stop = context.stop;
  auto card = a2a::discover_a2a_agent(config->base_url, options);
  if (!card) return std::unexpected(card.error().text());

  std::string last_failure;
  if (config->send_binding != HermesSendBinding::A2aHttp) {
    auto same = check_card_same_origin(config->base_url, card->url);
    // Under Auto a card on another origin is no error: the JSON-RPC route is skipped and the POSTs
    // below take over.
    if (!same && config->send_binding == HermesSendBinding::VelmirosJsonrpc) {
      return std::unexpected(same.error().text());
    }
    if (same) {
      // The card's endpoint shares the file's origin, so it is as trusted as the file.
      auto task = a2a::send_a2a_task(card->url, message, session, options);
      if (task) {
        // Recorded only after a success, here and in the loop below, so failed attempts leave no
        // episode.
        record_a2a_delegation_episode(context, "a2a_send_hermes", "hermes-a2a:" + card->name);
        return a2a::write_a2a_task(*task);
      }
      if (config->send_binding == HermesSendBinding::VelmirosJsonrpc) {
        return std::unexpected(task.error().text());
      }
      // Reached under Auto only. The text is replaced if an endpoint below fails as well.
      last_failure = task.error().text();
    }
  }
  // For the message "hi" this is {"message":{"parts":[{"text":"hi"}],"role":"ROLE_USER"}}. The
  // explicit array() makes `parts` a list even with a single element.
  const nlohmann::json body = {
      {"message",
       {{"parts", nlohmann::json::array({{{"text", message}}})}, {"role", "ROLE_USER"}}}};
  // The first endpoint that answers with a 2xx status and valid JSON ends the loop; later ones are
  // not contacted.
  for (const auto& endpoint : hermes_message_send_urls(config->base_url, *card)) {
    auto answer = post_message_send(endpoint, body, config->base_url, context.stop);
    if (!answer) {
      last_failure = std::move(answer.error());
      continue;
    }
    record_a2a_delegation_episode(context, "a2a_send_hermes", "hermes-a2a:" + card->name);
    return std::move(*answer);
  }
  // The endpoint list is never empty, so this holds the failure of the last endpoint tried.
  return std::unexpected(last_failure);
}

}  // namespace velmiros::runtime::tools
