// Reading schedules written in plain words or as cron expressions, and naming jobs from their
// descriptions.
#include "velmiros/runtime/tools/schedule/schedule_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

// A decimal unsigned 32-bit number, white space around it allowed, an optional "+".
std::optional<std::uint32_t> read_number(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" or blank text holds no digits and counts as no number rather than as zero.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string general_error(std::string_view s) {
  return "Could not parse schedule '" + std::string(s) +
         "'. Try: 'every 5 minutes', 'daily at 9am', 'weekdays at 6pm', or a cron expression "
         "like '0 */5 * * *'";
}

// Judges by shape alone: five pieces made of digits and "*,-/". Field ranges are not checked here,
// and names such as "mon" do not fit.
bool is_cron_expression(std::string_view s) {
  const auto pieces = text::split_white_space(s);
  if (pieces.size() != 5) return false;
  for (auto piece : pieces) {
    for (char c : piece) {
      const bool fits = (c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/';
      if (!fits) return false;
    }
  }
  return true;
}

}  // namespace

// Tries the 12-hour form first, then a 24-hour clock. The text is trimmed and lower-cased, so "9
// AM" reads as 9:00. The 12-hour form takes whole hours, so "9:30am" is an error.
std::expected<TimeOfDay, ToolError> parse_time_of_day(std::string_view given) {
  const std::string t = text::unicode_lower(text::trim_white_space(given));
  const std::string_view view = t;
  for (const auto& [suffix, pm] : {std::pair{std::string_view("am"), false}, {"pm", true}}) {
    if (!view.ends_with(suffix)) continue;
    auto number = read_number(view.substr(0, view.size() - 2));
    if (!number) return std::unexpected(ToolError::invalid_input("Invalid time: " + t));
    if (*number < 1 || *number > 12)
      return std::unexpected(ToolError::invalid_input("Invalid hour: " + std::to_string(*number)));
    // The remainder turns 12 into 0 before the afternoon offset is added: 12am gives 0, 12pm gives
    // 12 and 6pm gives 18.
    const unsigned hour = *number % 12 + (pm ? 12 : 0);
    return TimeOfDay{hour, 0};
  }
  const auto colon = view.find(':');
  // Without a colon the position is npos and substr takes the whole text, so "21" means 21:00.
  auto number = read_number(view.substr(0, colon));
  if (!number) return std::unexpected(ToolError::invalid_input("Invalid time: " + t));
  if (*number > 23)
    return std::unexpected(
        ToolError::invalid_input("Hour must be 0-23, got " + std::to_string(*number)));
  TimeOfDay out{*number, 0};
  if (colon != std::string_view::npos) {
    // The minutes of "21:45"; a suffix that is not two digits of a minute is not read.
    const std::string_view rest = view.substr(colon + 1);
    // Limiting the first digit to 5 keeps the minute within 0-59; "45" gives 4 * 10 + 5.
    if (rest.size() == 2 && rest[0] >= '0' && rest[0] <= '5' && rest[1] >= '0' && rest[1] <= '9') {
      out.minute = static_cast<unsigned>((rest[0] - '0') * 10 + (rest[1] - '0'));
    }
  }
  return out;
}

// Turns the text into a five-field cron expression, trying the forms from the most exact to the
// loosest. Matching works on the trimmed, lower-cased copy, and that copy is also what the error
// messages quote.
std::expected<std::string, ToolError> parse_schedule_text(std::string_view text) {
  const std::string s = text::unicode_lower(text::trim_white_space(text));
  const std::string_view view = s;
  if (is_cron_expression(view)) return s;
  if (view.starts_with("every ")) {
    const std::string_view r = view.substr(6);
    if (r == "minute" || r == "1 minute") return std::string("* * * * *");
    if (r == "hour" || r == "1 hour") return std::string("0 * * * *");
    if (r == "day" || r == "1 day") return std::string("0 0 * * *");
    if (r == "week" || r == "1 week") return std::string("0 0 * * 0");
    if (r.size() >= 8 && r.ends_with(" minutes")) {
      auto n = read_number(r.substr(0, r.size() - 8));
      if (!n) return std::unexpected(ToolError::invalid_input("Invalid number in '" + s + "'"));
      if (*n < 1 || *n > 59)
        return std::unexpected(
            ToolError::invalid_input("Minutes must be 1-59, got " + std::to_string(*n)));
      return "*/" + std::to_string(*n) + " * * * *";
    }
    if (r.size() >= 6 && r.ends_with(" hours")) {
      auto n = read_number(r.substr(0, r.size() - 6));
      if (!n) return std::unexpected(ToolError::invalid_input("Invalid number in '" + s + "'"));
      if (*n < 1 || *n > 23)
        return std::unexpected(
            ToolError::invalid_input("Hours must be 1-23, got " + std::to_string(*n)));
      return "0 */" + std::to_string(*n) + " * * *";
    }
    // Text that starts with "every " ends here at the latest and never reaches the forms below.
    return std::unexpected(ToolError::invalid_input(general_error(s)));
  }
  // The second member is the cron day-of-week field, where 0 is Sunday: 1-5 is Monday to Friday,
  // and 0,6 is the weekend.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAt = {{
      {"daily at ", "*"},
      {"weekdays at ", "1-5"},
      {"weekends at ", "0,6"},
  }};
  for (const auto& [prefix, days] : kAt) {
    if (!view.starts_with(prefix)) continue;
    auto time = parse_time_of_day(view.substr(prefix.size()));
    if (!time) return std::unexpected(time.error());
    // Cron puts the minute before the hour, so "weekdays at 6pm" becomes "0 18 * * 1-5".
    return std::to_string(time->minute) + " " + std::to_string(time->hour) + " * * " +
           std::string(days);
  }
  if (view == "daily") return std::string("0 0 * * *");
  if (view == "hourly") return std::string("0 * * * *");
  if (view == "weekly") return std::string("0 0 * * 0");
  if (view == "monthly") return std::string("0 0 1 * *");
  return std::unexpected(ToolError::invalid_input(general_error(s)));
}

// Works in two passes: the first replaces characters that are not allowed with "_", the second
// joins the space-separated parts with "-". "Check mail, daily" becomes "Check-mail_-daily".
std::string sanitize_job_name(std::string_view description) {
  std::string mapped;
  mapped.reserve(description.size());
  for (std::size_t at = 0; at < description.size();) {
    const std::size_t length = text::utf8_sequence_length(description, at);
    // A length of 0 is taken as one byte, so that the loop still moves forward on a malformed
    // sequence.
    const std::string_view piece = description.substr(at, length == 0 ? 1 : length);
    at += piece.size();
    // The sentinel is negative, so a piece that is not valid UTF-8 fails both property tests below
    // and turns into "_".
    UChar32 code_point = U_SENTINEL;
    if (text::is_valid_utf8(piece)) {
      std::int32_t offset = 0;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(piece.data()), offset,
              static_cast<std::int32_t>(piece.size()), code_point);
    }
    if (piece == " " || piece == "-" || piece == "_" ||
        (code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) ||
        (code_point >= 0 && u_getIntPropertyValue(code_point, UCHAR_NUMERIC_TYPE) != U_NT_NONE)) {
      mapped += piece;
    } else {
      mapped += '_';
    }
  }
  std::string out;
  std::size_t start = 0;
  while (start < mapped.size()) {
    const auto space = mapped.find(' ', start);
    const auto end = space == std::string::npos ? mapped.size() : space;
    // Empty parts are skipped, which folds runs of spaces into one "-" and drops leading and
    // trailing ones.
    if (end > start) {
      if (!out.empty()) out += '-';
      out.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  if (out.empty()) return "scheduled-job";
  // The limit is in bytes; cutting at a character boundary keeps a multi-byte character from being
  // split.
  if (out.size() > 120) out.resize(text::floor_char_boundary(out, 120));
  return out;
}

// Asks the sources in order: the TZ variable, /etc/timezone, the target of the /etc/localtime
// link, and finally "UTC". A source that gives no usable name passes on to the next.
std::string local_time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    // ":Europe/Paris" yields "Europe/Paris", while an absolute file path is no zone name and falls
    // through.
    if (!name.empty() && !name.starts_with('/')) return std::string(name);
  }
  if (std::ifstream file("/etc/timezone"); file) {
    std::string name;
    std::getline(file, name);
    const auto trimmed = text::trim_white_space(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::error_code error;
  // The error_code overload keeps a missing file or one that is no link from throwing.
  const auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) {
    const std::string path = target.string();
    // Skips the nine characters of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" gives
    // "Europe/Paris".
    if (auto at = path.find("zoneinfo/"); at != std::string::npos) return path.substr(at + 9);
  }
  return "UTC";
}

}  // namespace velmiros::runtime::tools
