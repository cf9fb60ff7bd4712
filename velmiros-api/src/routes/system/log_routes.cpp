// The daemon log's newest lines and its live stream, and the live streams of the audit trail and
// of the kernel's event bus, as the dashboard's log viewer reads them.
#include <fstream>
#include <thread>

#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"
#include "velmiros/base/env/env_u64.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uintmax_t kTailBytes = 512 * 1024;
constexpr auto kPollEvery = std::chrono::seconds(1);
constexpr auto kKeepAlive = std::chrono::seconds(15);

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// logs/daemon.log of the home, else tui.log in the home itself.
std::optional<fs::path> resolve_daemon_log_path(const fs::path& home) {
  for (fs::path candidate : {home / "logs" / "daemon.log", home / "tui.log"}) {
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Lines at line feeds, a carriage return before one dropped; a last line without one counts.
std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> read_bytes(const fs::path& path, std::uintmax_t from,
                                      std::uintmax_t to) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::optional<std::string> read_range(const fs::path& path, std::uintmax_t from,
                                      std::uintmax_t to) {
  auto bytes = read_bytes(path, from, to);
  if (!bytes) return std::nullopt;
  return text::to_valid_utf8(*bytes);
}

// The length of a character cut off at the end of the bytes, as a writer still busy with a
// line leaves it; 0 when the bytes end on a character boundary or with bytes that can never
// begin one.
std::size_t cut_character_length(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t wanted = byte >= 0xF0 && byte < 0xF5   ? 4
                               : byte >= 0xE0 && byte < 0xF0 ? 3
                               : byte >= 0xC2 && byte < 0xE0 ? 2
                                                             : 1;
    return wanted > back ? back : 0;
  }
  return 0;
}

// "lines": digits with an optional leading '+'; 0 becomes 1, above 2000 is 2000, anything
// else is 200.
std::size_t requested_lines(const Request& request) {
  auto text = query_param(request, "lines");
  if (!text) return 200;
  auto parsed = base::parse_decimal_u64(*text);
  if (!parsed || *parsed > static_cast<std::uint64_t>(INT64_MAX)) return 200;
  const std::uint64_t value = *parsed;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, 2000));
}

// The level and filter texts, lower-cased by the Unicode rules so that a filter such as
// "échec" finds "ÉCHEC" in a line.
std::string lower_param(const Request& request, std::string_view name) {
  return text::unicode_lower(query_param(request, name).value_or(""));
}

std::string sse_event(const Json& payload) {
  return "data: " + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

Response event_stream(StreamedBody body) {
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "text/event-stream");
  reply.headers.set("cache-control", "no-cache");
  reply.stream = std::move(body);
  return reply;
}

// Waits one poll period, sending the keep-alive comment when nothing went out for 15 seconds.
// False when the stream must end (the client left, the server stops).
bool pause_between_passes(BodyStream& out, const std::stop_token& stop,
                          std::chrono::steady_clock::time_point& last_write) {
  const auto until = std::chrono::steady_clock::now() + kPollEvery;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested() || out.client_gone()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
    if (!out.write(": ping\n\n")) return false;
    last_write = std::chrono::steady_clock::now();
  }
  return true;
}

// The severity of an audit entry from its action text: "error", "warn" or "info".
std::string_view audit_level(std::string_view action) {
  const std::string lower = text::to_ascii_lower(action);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("error") || has("fail") || has("crash") || has("denied")) return "error";
  if (has("warn") || has("block") || has("kill")) return "warn";
  return "info";
}

constexpr std::size_t kAuditBatch = 200;
constexpr std::size_t kEventReplay = 100;
constexpr auto kEventWait = std::chrono::milliseconds(250);

}  // namespace

int log_line_rank(std::string_view line) {
  if (line.find(" ERROR ") != std::string_view::npos) return 5;
  if (line.find(" WARN ") != std::string_view::npos) return 4;
  if (line.find(" INFO ") != std::string_view::npos) return 3;
  if (line.find("DEBUG") != std::string_view::npos) return 2;
  if (line.find("TRACE") != std::string_view::npos) return 1;
  return 3;
}

bool log_line_matches(std::string_view line, std::string_view level, std::string_view filter) {
  if (!filter.empty() && text::unicode_lower(line).find(filter) == std::string::npos) return false;
  if (level.empty()) return true;
  const int rank = log_line_rank(line);
  if (level == "error") return rank == 5;
  if (level == "warn") return rank >= 4;
  if (level == "info") return rank >= 3;
  if (level == "debug") return rank >= 2;
  return true;
}

std::vector<std::string> read_log_tail(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const std::uintmax_t from = size > kTailBytes ? size - kTailBytes : 0;
  auto text = read_range(path, from, size);
  if (!text) return {};
  std::string_view view = *text;
  // The first line read from inside a large file was cut; a tail without any line feed is
  // one line, shown as it stands.
  if (from > 0) {
    auto nl = view.find('\n');
    if (nl != std::string_view::npos) view.remove_prefix(nl + 1);
  }
  auto lines = split_log_lines(view);
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<long>(limit));
  return lines;
}

Response get_api_logs_daemon_recent(const std::shared_ptr<AppState>& state, Request& request) {
  const fs::path home = state->kernel->config->home_dir;
  const std::size_t wanted = requested_lines(request);
  const std::string level = lower_param(request, "level");
  const std::string filter = lower_param(request, "filter");
  auto path = resolve_daemon_log_path(home);
  if (!path) return json_reply(200, Json{{"lines", Json::array()}, {"path", nullptr}});
  std::vector<std::string> kept;
  for (auto& line : read_log_tail(*path, 8000)) {
    if (log_line_matches(line, level, filter)) kept.push_back(std::move(line));
  }
  if (kept.size() > wanted) kept.erase(kept.begin(), kept.end() - static_cast<long>(wanted));
  return json_reply(200,
                    Json{{"lines", kept},
                         {"path", text::to_valid_utf8(path->lexically_relative(home).string())}});
}

Response get_api_logs_daemon_stream(const std::shared_ptr<AppState>& state, Request& request) {
  const fs::path home = state->kernel->config->home_dir;
  const std::string level = lower_param(request, "level");
  const std::string filter = lower_param(request, "filter");
  return event_stream([home, level, filter](BodyStream& out, std::stop_token stop) {
    auto send = [&](const std::string& line) {
      if (!log_line_matches(line, level, filter)) return true;
      return out.write(sse_event(Json{{"line", line}}));
    };
    auto last_write = std::chrono::steady_clock::now();
    std::optional<std::uintmax_t> offset;
    while (pause_between_passes(out, stop, last_write)) {
      auto path = resolve_daemon_log_path(home);
      if (!path) continue;
      std::error_code ec;
      if (!offset) {
        for (const auto& line : read_log_tail(*path, 300)) {
          if (!send(line)) return;
          last_write = std::chrono::steady_clock::now();
        }
        const auto size = fs::file_size(*path, ec);
        offset = ec ? 0 : size;
        continue;
      }
      const auto size = fs::file_size(*path, ec);
      if (ec) continue;
      if (size < *offset) offset = 0;
      if (size <= *offset) continue;
      auto bytes = read_bytes(*path, *offset, size);
      if (!bytes) continue;
      // A character still being written is left for a later pass to read whole; other bad
      // bytes go out replaced, so that one of them cannot hold back every line after it.
      bytes->resize(bytes->size() - cut_character_length(*bytes));
      if (bytes->empty()) continue;
      offset = *offset + bytes->size();
      for (const auto& line : split_log_lines(text::to_valid_utf8(*bytes))) {
        if (!send(line)) return;
        last_write = std::chrono::steady_clock::now();
      }
    }
  });
}

Response get_api_logs_stream(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string level = query_param(request, "level").value_or("");
  const std::string filter = text::unicode_lower(query_param(request, "filter").value_or(""));
  std::weak_ptr<kernel::Kernel> weak = state->kernel->core;
  return event_stream([weak, level, filter](BodyStream& out, std::stop_token stop) {
    auto last_write = std::chrono::steady_clock::now();
    std::uint64_t last_seq = 0;
    bool first_pass = true;
    while (pause_between_passes(out, stop, last_write)) {
      auto core = weak.lock();
      if (!core) return;
      const auto batch = core->audit_log()->audit_log_recent(kAuditBatch);
      core.reset();
      for (const auto& entry : batch) {
        if (!first_pass && entry.seq <= last_seq) continue;
        Json view = audit_entry_view(entry, true);
        const std::string action = view["action"].get<std::string>();
        if (!level.empty() && audit_level(action) != level) continue;
        if (!filter.empty() &&
            text::unicode_lower(action + " " + entry.detail + " " + entry.agent_id).find(filter) ==
                std::string::npos) {
          continue;
        }
        if (!out.write(sse_event(view))) return;
        last_write = std::chrono::steady_clock::now();
      }
      if (!batch.empty()) {
        last_seq = batch.back().seq;
        first_pass = false;
      }
    }
  });
}

Response get_api_events_stream(const std::shared_ptr<AppState>& state, Request&) {
  auto core = state->kernel->core.lock();
  if (!core) return event_stream([](BodyStream&, std::stop_token) {});
  auto history = core->event_bus()->recent_events(kEventReplay);
  std::ranges::reverse(history);
  auto receiver = std::make_shared<kernel::EventReceiver>(core->event_bus()->subscribe_all());
  return event_stream(
      [history = std::move(history), receiver](BodyStream& out, std::stop_token stop) {
        auto send = [&](const kernel::Event& event) {
          return out.write("data: " + kernel::event_json(event) + "\n\n");
        };
        for (const auto& event : history) {
          if (!send(event)) return;
        }
        auto last_write = std::chrono::steady_clock::now();
        while (!stop.stop_requested() && !out.client_gone()) {
          auto next = receiver->recv(kEventWait, stop);
          if (next) {
            if (!send(*next)) return;
            last_write = std::chrono::steady_clock::now();
            continue;
          }
          // Events a slow reader missed are skipped; a closed bus ends the stream.
          if (next.error().kind == base::WaitError::closed) return;
          if (std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
            if (!out.write(": ping\n\n")) return;
            last_write = std::chrono::steady_clock::now();
          }
        }
      });
}

}  // namespace velmiros::api
