// The page tools: each checks its input, sends one command to the agent's session and turns
// the answer into the text the model reads. Page text reaches the model only inside the
// untrusted-content envelope.
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/runtime/tools/browser/browser_tools.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/runtime/web/web_content.hpp"
#include "velmiros/text/quoted.hpp"

namespace velmiros::runtime::tools {
namespace {

using Json = nlohmann::json;
using browser::BrowserCommand;
using browser::BrowserManager;

// Used when the amount is absent, is not an integer, or is too large for a signed 64-bit number.
constexpr std::int64_t kDefaultScrollAmount = 600;
constexpr std::uint64_t kDefaultWaitMs = 15000;
// A limit in bytes, not characters, and one for visible text alone: ARIA labels and placeholders
// are not cut.
constexpr std::size_t kSnapshotLabelBytes = 50;
// Added by browser_read_page when the browser reports a failure, to point the model to the tools
// that can recover.
constexpr std::string_view kReadPageHint =
    "The page may be mid-navigation or the browser session may have dropped. Try "
    "browser_session_status to check, or browser_navigate to re-open the page.";

BrowserManager& manager_of(const ToolContext& context) {
  if (!context.browser) throw std::logic_error("no browser manager");
  return *context.browser;
}

std::string missing(std::string_view name) {
  return "Missing '" + std::string(name) + "' parameter";
}

// The command's data when it succeeded, else the tool's error text.
std::expected<Json, std::string> run(const ToolContext& context, BrowserCommand command,
                                     std::string_view fallback,
                                     std::optional<browser::BrowserMode> mode = std::nullopt) {
  // Without a mode the choice is left to the manager; browser_navigate is the one caller here that
  // passes one on. Errors come in two layers: the call itself failed, or the browser answered
  // without success.
  auto response = manager_of(context).browser_session_call(context.owner(), std::move(command),
                                                           mode, context.stop);
  if (!response) return std::unexpected(response.error().text());
  if (!response->success) return std::unexpected(response->error.value_or(std::string(fallback)));
  // Success without data becomes null, which title_of, url_of and member_or_null all turn into
  // their fallbacks.
  return response->data.value_or(Json(nullptr));
}

std::string title_of(const Json& data) {
  return string_member(data, "title").value_or("(no title)");
}
std::string url_of(const Json& data) {
  return string_member(data, "url").value_or("");
}

// The first bytes of a UTF-8 text without splitting a character.
std::string utf8_prefix(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // The byte at end is the first one left out. If it continues a character, the cut moves back to
  // where that character starts. For "aé" (61 C3 A9) and a limit of 2, end is 2 and points at A9,
  // moves to 1 at C3 and stops, so the result is "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Treats an empty string as missing, so the snapshot shows no attribute without a value.
std::optional<std::string> non_empty_member(const Json& element, const char* name) {
  auto value = string_member(element, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Writes one element as one line and leaves out what it lacks. A submit button with the text Save
// starts as "- <button type=submit>", followed by its quoted label, and then by the value, the
// disabled mark and the selector hint if present.
std::string snapshot_line(const Json& element) {
  std::string line = "- <" + string_member(element, "tag").value_or("?");
  if (auto role = non_empty_member(element, "role")) line += " role=" + *role;
  if (auto type = non_empty_member(element, "type")) line += " type=" + *type;
  if (auto name = non_empty_member(element, "name")) line += " name=" + text::debug_quoted(*name);
  // The label is the first of these that isn't empty: the ARIA label, the visible text cut to 50
  // bytes, the placeholder. With none of them an empty label is still written, so the line keeps
  // its shape.
  std::string label;
  if (auto aria = non_empty_member(element, "ariaLabel")) {
    label = *aria;
  } else if (auto text = non_empty_member(element, "text")) {
    label = utf8_prefix(*text, kSnapshotLabelBytes);
  } else {
    label = string_member(element, "placeholder").value_or("");
  }
  line += "> " + text::debug_quoted(label);
  if (auto value = non_empty_member(element, "value"))
    line += " value=" + text::debug_quoted(*value);
  // Only the JSON boolean true counts; the text "true" or the number 1 does not. The contains
  // check is needed because indexing a const object by a missing key is undefined.
  if (element.is_object() && element.contains("disabled") && element["disabled"] == true) {
    line += " [disabled]";
  }
  if (auto hint = non_empty_member(element, "selectorHint")) line += "  \xe2\x86\x92 " + *hint;
  return line + "\n";
}

// Checks before indexing, as a const JSON object must not be indexed by a missing key. Other
// shapes of data, such as null, give null too.
Json member_or_null(const Json& data, const char* name) {
  if (!data.is_object() || !data.contains(name)) return Json(nullptr);
  return data[name];
}

}  // namespace

ToolResult browser_navigate(const Json& input, const ToolContext& context) {
  auto url = string_member(input, "url");
  if (!url) return std::unexpected(missing("url"));
  auto& manager = manager_of(context);
  // The same gate holds for every later request of the page (redirects, links, scripts).
  if (auto admitted = web::check_url_ssrf(*url, manager.allowed_hosts()); !admitted) {
    // A refused address ends the call before the mode is read and before a command goes to the
    // session.
    return std::unexpected(admitted.error().text());
  }
  auto mode = browser::browser_mode_arg(input);
  if (!mode) return std::unexpected(mode.error().text());
  auto data = run(context, browser::NavigateCommand{*url}, "Navigate failed", *mode);
  if (!data) return std::unexpected(std::move(data.error()));
  // The page may have ended up at another address than the one asked for, so the reported one is
  // preferred and the input is the fallback.
  const std::string page_url = string_member(*data, "url").value_or(*url);
  const std::string content = string_member(*data, "content").value_or("");
  // Asked after the navigation, so the reply names the mode the session has now and not the one
  // requested.
  auto now = manager.agent_session_mode(context.owner(), context.stop);
  const std::string word = now ? std::string(browser::browser_mode_word(*now)) : "(none)";
  // The envelope is given the same address that the first line shows.
  return "Navigated to: " + page_url + "\nTitle: " + title_of(*data) + "\nBrowser mode: " + word +
         "\n\n" + web::wrap_external_content(page_url, content);
}

ToolResult browser_click(const Json& input, const ToolContext& context) {
  auto selector = string_member(input, "selector");
  if (!selector) return std::unexpected(missing("selector"));
  auto data = run(context, browser::ClickCommand{*selector}, "Click failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // The title and URL come from the browser's answer to the click; the selector is repeated from
  // the input.
  return "Clicked: " + *selector + "\nPage: " + title_of(*data) + "\nURL: " + url_of(*data);
}

ToolResult browser_click_text(const Json& input, const ToolContext& context) {
  auto text = string_member(input, "text");
  if (!text) return std::unexpected(missing("text"));
  auto data = run(context, browser::ClickTextCommand{*text}, "Click by text failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // Repeats the text searched for, not the text of the element that was found.
  return "Clicked element with text: " + *text + "\nPage: " + title_of(*data) +
         "\nURL: " + url_of(*data);
}

ToolResult browser_type(const Json& input, const ToolContext& context) {
  auto selector = string_member(input, "selector");
  if (!selector) return std::unexpected(missing("selector"));
  auto text = string_member(input, "text");
  if (!text) return std::unexpected(missing("text"));
  auto data = run(context, browser::TypeCommand{*selector, *text}, "Type failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // Both parts are taken from the input; the browser's answer is used only to tell success from
  // failure.
  return "Typed into " + *selector + ": " + *text;
}

ToolResult browser_fill(const Json& input, const ToolContext& context) {
  auto field = string_member(input, "field");
  if (!field) {
    // Written out instead of using missing(), so that the model learns which forms a field may
    // take.
    return std::unexpected(std::string(
        "Missing 'field' parameter (name, label, placeholder, testId, or CSS selector)"));
  }
  auto value = string_member(input, "value");
  if (!value) return std::unexpected(missing("value"));
  auto data = run(context, browser::FillCommand{*field, *value}, "Fill failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // The strategy tells which way of matching the browser used for the field, and reads "unknown"
  // when the answer doesn't say.
  return "Filled field \"" + *field + "\" (matched by " +
         string_member(*data, "strategy").value_or("unknown") + "): " + *value;
}

ToolResult browser_read_page(const Json&, const ToolContext& context) {
  // Calls the session directly and not through run, because the hint belongs only to failures
  // reported by the browser; run would merge these with errors of the call itself.
  auto response = manager_of(context).browser_session_call(
      context.owner(), browser::ReadPageCommand{}, std::nullopt, context.stop);
  if (!response) return std::unexpected(response.error().text());
  if (!response->success) {
    return std::unexpected(response->error.value_or("ReadPage failed") + "\n" +
                           std::string(kReadPageHint));
  }
  const Json data = response->data.value_or(Json(nullptr));
  const std::string url = url_of(data);
  return "Page: " + title_of(data) + "\nURL: " + url + "\n\n" +
         web::wrap_external_content(url, string_member(data, "content").value_or(""));
}

ToolResult browser_snapshot(const Json&, const ToolContext& context) {
  auto data = run(context, browser::SnapshotCommand{}, "Snapshot failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // The count is the browser's own elementCount and not the number of lines below, so the two can
  // differ. A missing or unusable count shows as 0.
  std::uint64_t count = 0;
  if (data->is_object() && data->contains("elementCount")) {
    count = non_negative_integer((*data)["elementCount"]).value_or(0);
  }
  std::string out = "Page: " + title_of(*data) + "\nURL: " + url_of(*data) +
                    "\nInteractive elements: " + std::to_string(count) + "\n\n";
  // Without an elements array the reply is just the header, and the call still succeeds.
  if (data->is_object() && data->contains("elements") && (*data)["elements"].is_array()) {
    for (const auto& element : (*data)["elements"]) out += snapshot_line(element);
  }
  return out;
}

// Needs no input and sends no command through run; the manager closes the session of the calling
// agent.
ToolResult browser_close(const Json&, const ToolContext& context) {
  manager_of(context).close_browser_session(context.owner());
  return std::string("Browser session closed.");
}

ToolResult browser_scroll(const Json& input, const ToolContext& context) {
  // The direction is passed on as given, without a check here.
  const std::string direction = string_member(input, "direction").value_or("down");
  std::int64_t amount = kDefaultScrollAmount;
  if (input.is_object() && input.contains("amount")) {
    const Json& given = input["amount"];
    // The unsigned case is tested first because the library also counts unsigned numbers as
    // integers. A value above the signed maximum keeps the default of 600, as does a fraction or
    // text.
    if (given.is_number_unsigned()) {
      if (given.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        amount = static_cast<std::int64_t>(given.get<std::uint64_t>());
      }
    } else if (given.is_number_integer()) {
      amount = given.get<std::int64_t>();
    }
  }
  // Narrowed to its low 32 bits, as the page's scroll offsets are.
  const auto narrowed = static_cast<std::int32_t>(static_cast<std::uint32_t>(amount));
  // After the narrowing 4294967896, which is 2^32 + 600, scrolls by 600, while -200 stays -200.
  auto data = run(context, browser::ScrollCommand{direction, narrowed}, "Scroll failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // A position the answer lacks is printed as null.
  return "Scrolled. Position: scrollX=" + compact_json(member_or_null(*data, "scrollX")) +
         ", scrollY=" + compact_json(member_or_null(*data, "scrollY"));
}

ToolResult browser_wait(const Json& input, const ToolContext& context) {
  auto selector = string_member(input, "selector");
  if (!selector) return std::unexpected(missing("selector"));
  // In milliseconds, and not limited here. It travels inside the command, apart from the stop
  // signal that run passes along.
  const std::uint64_t timeout = non_negative_member(input, "timeout_ms").value_or(kDefaultWaitMs);
  // The time-out wording is the fallback for a failure without a message, so other failures show
  // their own text.
  auto data = run(context, browser::WaitCommand{*selector, timeout}, "Wait timed out");
  if (!data) return std::unexpected(std::move(data.error()));
  return "Element found: " + *selector;
}

ToolResult browser_run_js(const Json& input, const ToolContext& context) {
  auto expression = string_member(input, "expression");
  if (!expression) return std::unexpected(missing("expression"));
  auto data = run(context, browser::RunJsCommand{*expression}, "JS execution failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // An answer without a result prints as null. The replace handler swaps invalid UTF-8 for the
  // replacement character; the default handler would throw on such text from the page.
  return member_or_null(*data, "result").dump(2, ' ', false, Json::error_handler_t::replace);
}

ToolResult browser_back(const Json&, const ToolContext& context) {
  auto data = run(context, browser::BackCommand{}, "Back failed");
  if (!data) return std::unexpected(std::move(data.error()));
  // Title and URL are those the browser reports after the step back, with the usual fallbacks when
  // it sends none.
  return "Went back.\nPage: " + title_of(*data) + "\nURL: " + url_of(*data);
}

}  // namespace velmiros::runtime::tools
