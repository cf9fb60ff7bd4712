// The browser command executor: each command's protocol calls, page scripts and pauses, and
// the failure texts that tell the model which tool to try next.
#include "velmiros/runtime/browser/browser_command.hpp"

#include <fmt/format.h>

#include "velmiros/runtime/browser/cdp_connection.hpp"
#include "velmiros/runtime/browser/chromium_launch.hpp"
#include "velmiros/runtime/browser/page_reading.hpp"
#include "velmiros/runtime/browser/page_scripts.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::browser {
namespace {

using Json = nlohmann::json;

// Slept by settle() after a click or a step back, before the load wait, so that a navigation set
// off by the page script has time to begin.
constexpr std::chrono::milliseconds kSettlePause{500};
// Also the divisor that turns a wait's time budget into a number of polls, so it must stay above
// zero.
constexpr std::chrono::milliseconds kWaitPollPause{200};
// Caps the timeout a wait command may ask for, which bounds its loop at 60000 / 200 = 300 polls.
constexpr std::uint64_t kMaxWaitMs = 60000;
constexpr std::size_t kListedClickables = 10;
constexpr std::size_t kListedFields = 8;
// Appended to a failed run only when the error text contains "Uncaught" or "SyntaxError"; other
// failures, such as a lost connection, would be misread with it.
constexpr std::string_view kRunJsNote =
    " Note: browser_run_js uses Runtime.evaluate which requires a value expression. Use "
    "(function() { ... })() syntax for multi-statement code with return values \xe2\x80\x94 "
    "top-level `return` is not valid here.";
constexpr std::string_view kWaitTip =
    "\nTip: use browser_snapshot to see available elements, or try a different selector "
    "strategy (name, label, data-testid).";

// Page scripts can answer with any JSON, so a non-object, a missing member and a member that is
// not a string all give nullopt instead of a throw. Callers choose their fallback with value_or or
// leave that part of the message out.
std::optional<std::string> member_text(const Json& answer, const char* name) {
  if (!answer.is_object()) return std::nullopt;
  auto found = answer.find(name);
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A page text listed for the model: between double quotes, with the quotes, backslashes and
// control characters backslash-escaped. Other characters stay as they are, invisible ones too:
// the model names a field by the text it reads, and "\u{200b}" matches no field.
std::string quoted_for_model(std::string_view text) {
  std::string out = "\"";
  // The index moves by the length of the decoded character, not by one byte, so a multi-byte
  // character is never split.
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::decode_utf8(text, i);
    // Bytes that do not decode are switched on as U+FFFD, which matches no case below; they reach
    // the default, where c.valid is false and they are copied unchanged.
    switch (c.valid ? c.code_point : U'\uFFFD') {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // The control characters: C0, DEL and C1.
        if (c.valid && (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        } else {
          out.append(text.substr(i, c.length));
        }
    }
    i += c.length;
  }
  return out + "\"";
}

// Only an explicit boolean false counts as failure. An answer without "success", one holding it as
// text, or one that is not an object is taken as success. A true result therefore also tells the
// caller that the answer is an object.
bool reports_failure(const Json& answer) {
  if (!answer.is_object()) return false;
  auto found = answer.find("success");
  return found != answer.end() && found->is_boolean() && !found->get<bool>();
}

// The visitor that std::visit applies to the command: one overload for each kind, so a new
// alternative in the variant does not compile until it has one here. Errors come back as failed
// responses worded for the model. It holds only references, so it must not outlive the call that
// builds it.
class Arms {
 public:
  Arms(BrowserSession& session, const std::stop_token& stop)
      : session_(session), cdp_(session.connection()), stop_(stop) {}

  BrowserResponse operator()(NavigateCommand& c) {
    auto sent = send_cdp_command(cdp_, "Page.navigate", Json{{"url", c.url}});
    if (!sent) return BrowserResponse::failed("Navigate failed: " + sent.error().text());
    wait_for_page_load(cdp_, stop_);
    // Checked after the load wait, when requests made during loading have had their chance to be
    // refused, and before the summary, so that a refused navigation is not reported as a page that
    // was read.
    if (auto refused = session_.take_refused_request()) {
      return BrowserResponse::failed("Navigate failed: " + *refused);
    }
    auto summary = page_summary(cdp_);
    if (!summary) {
      return BrowserResponse::failed("Navigate succeeded but page info failed: " +
                                     summary.error().text());
    }
    return BrowserResponse::succeeded(std::move(*summary));
  }

  BrowserResponse operator()(ClickCommand& c) {
    auto answer = evaluate_js(cdp_, click_script(c.selector));
    if (!answer) {
      // The script could not be evaluated at all, which is kept apart from a script that ran and
      // answered success: false below; only the latter can carry a hint and the page's address.
      return BrowserResponse::failed(
          "Click failed (CDP error): " + answer.error().text() +
          ". The page may be navigating or the session may have dropped. Try browser_read_page "
          "to check page state.");
    }
    Json decoded = decode_page_answer(std::move(*answer));
    if (reports_failure(decoded)) {
      std::string error = member_text(decoded, "error").value_or("Click failed");
      if (auto hint = member_text(decoded, "hint")) error += "\n" + *hint;
      if (auto url = member_text(decoded, "url")) {
        error += "\nPage: " + *url +
                 " (readyState: " + member_text(decoded, "readyState").value_or("unknown") + ")";
      }
      return BrowserResponse::failed(std::move(error));
    }
    return settled("Click failed: ", std::move(decoded));
  }

  BrowserResponse operator()(ClickTextCommand& c) {
    auto answer = evaluate_js(cdp_, click_text_script(c.text));
    if (!answer) {
      return BrowserResponse::failed("Click by text failed (CDP error): " + answer.error().text() +
                                     ". Try browser_read_page to check page state.");
    }
    Json decoded = decode_page_answer(std::move(*answer));
    if (reports_failure(decoded)) {
      std::string error = member_text(decoded, "error").value_or("Click by text failed");
      std::vector<std::string> texts;
      // Indexing is sound because reports_failure has already shown the answer to be an object,
      // and contains() keeps operator[] from inserting a null member.
      if (decoded.contains("availableClickable") && decoded["availableClickable"].is_array()) {
        for (const auto& item : decoded["availableClickable"]) {
          // The limit counts the texts kept, not the items looked at: entries that are not strings
          // are skipped without using up a place.
          if (texts.size() == kListedClickables) break;
          if (item.is_string()) texts.push_back(quoted_for_model(item.get<std::string>()));
        }
      }
      if (!texts.empty()) error += "\nAvailable clickable elements: [" + joined(texts) + "]";
      return BrowserResponse::failed(std::move(error));
    }
    return settled("Click by text failed: ", std::move(decoded));
  }

  BrowserResponse operator()(TypeCommand& c) {
    auto answer = evaluate_js(cdp_, type_script(c.selector, c.text));
    if (!answer) {
      return BrowserResponse::failed(
          "Type failed (CDP error): " + answer.error().text() +
          ". The page may be navigating. Try browser_read_page to check page state.");
    }
    Json decoded = decode_page_answer(std::move(*answer));
    if (reports_failure(decoded)) {
      std::string error = member_text(decoded, "error").value_or("Type failed");
      if (auto hint = member_text(decoded, "hint")) error += "\n" + *hint;
      return BrowserResponse::failed(std::move(error));
    }
    // Typing neither settles nor reads a page summary: the script's own decoded answer is the
    // response.
    return BrowserResponse::succeeded(std::move(decoded));
  }

  BrowserResponse operator()(FillCommand& c) {
    auto answer = evaluate_js(cdp_, fill_script(c.field, c.value));
    if (!answer) {
      return BrowserResponse::failed("Fill failed (CDP error): " + answer.error().text() +
                                     ". Try browser_snapshot to see available fields.");
    }
    Json decoded = decode_page_answer(std::move(*answer));
    if (reports_failure(decoded)) return BrowserResponse::failed(fill_failure(decoded));
    return BrowserResponse::succeeded(std::move(decoded));
  }

  BrowserResponse operator()(ScreenshotCommand&) {
    auto captured = send_cdp_command(cdp_, "Page.captureScreenshot", Json{{"format", "png"}});
    if (!captured) return BrowserResponse::failed("Screenshot failed: " + captured.error().text());
    std::string image = member_text(*captured, "data").value_or("");
    // The address is a courtesy of the answer: a page that cannot say it still gave its picture.
    auto href = evaluate_js(cdp_, kLocationScript);
    // A failed evaluation or an answer that is not a string leaves the address empty, and the
    // screenshot still succeeds.
    std::string url = href && href->is_string() ? href->get<std::string>() : std::string();
    return BrowserResponse::succeeded(
        Json{{"format", "png"}, {"image_base64", std::move(image)}, {"url", std::move(url)}});
  }

  BrowserResponse operator()(ReadPageCommand&) {
    auto answer = evaluate_js(cdp_, read_page_script());
    if (!answer) {
      return BrowserResponse::failed(
          "ReadPage failed: " + answer.error().text() +
          ". The page may be navigating or the browser session may have dropped. Try "
          "browser_session_status to check session state, or browser_navigate to re-open the "
          "page.");
    }
    return BrowserResponse::succeeded(decode_page_answer(std::move(*answer)));
  }

  BrowserResponse operator()(SnapshotCommand&) {
    auto answer = evaluate_js(cdp_, snapshot_script());
    if (!answer) {
      return BrowserResponse::failed("Snapshot failed: " + answer.error().text() +
                                     ". Try browser_read_page as a fallback.");
    }
    return BrowserResponse::succeeded(decode_page_answer(std::move(*answer)));
  }

  BrowserResponse operator()(ScrollCommand& c) {
    // Negated in 64 bits: the lowest amount has no 32-bit opposite and stays as it is.
    const auto opposite = static_cast<std::int32_t>(-static_cast<std::int64_t>(c.amount));
    // Down is the default: any direction other than up, left or right scrolls by the amount as
    // given. With an amount of 300, up gives (0, -300), left (-300, 0) and right (300, 0); a
    // negative amount reverses each of them.
    std::int32_t dx = 0;
    std::int32_t dy = c.amount;
    if (c.direction == "up") {
      dy = opposite;
    } else if (c.direction == "left") {
      dx = opposite;
      dy = 0;
    } else if (c.direction == "right") {
      dx = c.amount;
      dy = 0;
    }
    auto answer = evaluate_js(cdp_, scroll_script(dx, dy));
    if (!answer) return BrowserResponse::failed("Scroll failed: " + answer.error().text());
    return BrowserResponse::succeeded(decode_page_answer(std::move(*answer)));
  }

  BrowserResponse operator()(WaitCommand& c) {
    // The capped budget, not the timeout asked for, is what the failure text reports.
    const std::uint64_t budget = std::min(c.timeout_ms, kMaxWaitMs);
    // At least one probe is made even for a zero timeout. 1000 ms gives 5 polls, 250 ms gives 1,
    // and 90000 ms is first capped to 60000 and gives 300. Time spent in the probes themselves is
    // not counted, so a wait can last longer than its budget.
    const std::uint64_t polls = std::max<std::uint64_t>(1, budget / kWaitPollPause.count());
    const std::string probe = wait_probe_script(c.selector);
    for (std::uint64_t poll = 0; poll < polls; ++poll) {
      // Probing comes before pausing, so an element already on the page is answered without delay.
      if (auto found = probe_found(probe, c.selector)) return BrowserResponse::succeeded(*found);
      // A stop request ends the loop early and leads to the same failure text as a timeout.
      if (!pause_for(kWaitPollPause, stop_)) break;
    }
    std::string error =
        "Timed out waiting for selector: " + c.selector + " (" + std::to_string(budget) + "ms)";
    // Best effort: when the state script fails or answers with nothing, the failure text goes out
    // without that line.
    auto state = evaluate_js(cdp_, page_state_script(c.selector));
    if (state && state->is_string() && !state->get_ref<const std::string&>().empty()) {
      error += "\nPage state: " + state->get<std::string>();
    }
    error += kWaitTip;
    return BrowserResponse::failed(std::move(error));
  }

  BrowserResponse operator()(RunJsCommand& c) {
    auto value = evaluate_js(cdp_, wrap_js_expression(c.expression));
    if (!value) {
      std::string error = "JS execution failed: " + value.error().text() + ".";
      // Only the browser's own exception text tells a script's fault from others: it is searched.
      if (value.error().text().find("Uncaught") != std::string::npos ||
          value.error().text().find("SyntaxError") != std::string::npos) {
        error += kRunJsNote;
      }
      return BrowserResponse::failed(std::move(error));
    }
    // A script can return a value normally although a request it set off was refused, so the
    // refusal is looked for even after a successful evaluation.
    if (auto refused = session_.take_refused_request()) {
      return BrowserResponse::failed("JS execution failed: " + *refused);
    }
    // The value is passed on as evaluated, without decode_page_answer, so a script that returns
    // JSON text gives the model that text and not an object.
    return BrowserResponse::succeeded(Json{{"result", std::move(*value)}});
  }

  BrowserResponse operator()(BackCommand&) {
    auto back = evaluate_js(cdp_, kHistoryBackScript);
    if (!back) return BrowserResponse::failed("Back failed: " + back.error().text());
    // A stop here is a failure, unlike in settled(), which still has the click script's answer to
    // return.
    if (!settle()) return BrowserResponse::failed("Back failed: stopped");
    if (auto refused = session_.take_refused_request()) {
      return BrowserResponse::failed("Back failed: " + *refused);
    }
    auto summary = page_summary(cdp_);
    if (!summary) {
      return BrowserResponse::failed("Back succeeded but page info failed: " +
                                     summary.error().text());
    }
    return BrowserResponse::succeeded(std::move(*summary));
  }

 private:
  // The separator depends on the output so far being non-empty, so an empty first item would lose
  // its comma. Both callers pass items that hold at least quotes or brackets.
  static std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  }

  // Called only once reports_failure is true, so the answer is an object and find() can be used on
  // it. A listed field reads like input[name="email" id="" placeholder="Your email"]; a missing
  // tag shows as ?, other missing members as empty quotes.
  static std::string fill_failure(const Json& decoded) {
    std::string error = member_text(decoded, "error").value_or("Fill failed");
    if (auto hint = member_text(decoded, "hint")) error += "\n" + *hint;
    auto fields = decoded.find("availableFields");
    if (fields == decoded.end() || !fields->is_array()) return error;
    // Quoted, so that an empty or spaced name still reads as one value.
    auto quoted = [](const Json& field, const char* name) {
      return quoted_for_model(member_text(field, name).value_or(""));
    };
    std::vector<std::string> listed;
    for (const auto& field : *fields) {
      if (listed.size() == kListedFields) break;
      listed.push_back(member_text(field, "tag").value_or("?") + "[name=" + quoted(field, "name") +
                       " id=" + quoted(field, "id") +
                       " placeholder=" + quoted(field, "placeholder") + "]");
    }
    return error + "\nFields on page: " + joined(listed);
  }

  // The probe's answer when it found the element.
  std::optional<Json> probe_found(const std::string& probe, const std::string& selector) {
    auto value = evaluate_js(cdp_, probe);
    if (!value) return std::nullopt;  // an invalid selector or a navigating page: a miss
    // The probe may answer with an object or with JSON as text, and both are accepted. In an
    // object, "found" must be the boolean true.
    if (value->is_object()) {
      auto found = value->find("found");
      if (found != value->end() && found->is_boolean() && found->get<bool>()) return *value;
      return std::nullopt;
    }
    if (!value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // A cheap text search comes before any parsing, so a miss, the usual result while polling,
    // costs no decoding. Both spacings of the member are accepted.
    if (text.find("\"found\":true") == std::string::npos &&
        text.find("\"found\": true") == std::string::npos) {
      return std::nullopt;
    }
    Json parsed = decode_page_answer(*value);
    // The text says found but decoding left it a string, so a minimal answer is built from the
    // selector instead of handing raw text to the model.
    if (parsed.is_string()) return Json{{"found", true}, {"selector", selector}};
    return parsed;
  }

  // The pause after an action that may load a page, and the load wait; false when stopped.
  bool settle() {
    // Only a stop during this pause gives false; the outcome of the load wait that follows is not
    // looked at.
    if (!pause_for(kSettlePause, stop_)) return false;
    wait_for_page_load(cdp_, stop_);
    return true;
  }

  // Click and click by text: the page summary after the settle, else the script's answer.
  BrowserResponse settled(std::string_view refused_prefix, Json answer) {
    // Kept in a variable because the refusal check must come first: a click whose request was
    // refused fails even when the settle was cut short.
    const bool settled_fully = settle();
    if (auto refused = session_.take_refused_request()) {
      return BrowserResponse::failed(std::string(refused_prefix) + *refused);
    }
    if (!settled_fully) return BrowserResponse::succeeded(std::move(answer));
    auto summary = page_summary(cdp_);
    // The click itself has been done by now, so a page that cannot be summarised does not turn it
    // into a failure; the script's answer stands in.
    if (!summary) return BrowserResponse::succeeded(std::move(answer));
    return BrowserResponse::succeeded(std::move(*summary));
  }

  BrowserSession& session_;
  CdpConnection& cdp_;
  // Refers to the by-value parameter of execute_browser_command, which lives until the visit has
  // returned.
  const std::stop_token& stop_;
};

// The keyword must be followed by a space or a semicolon, or end the text, so that a name such as
// returned does not count.
bool starts_return_at(std::string_view rest) {
  return rest.starts_with("return ") || rest.starts_with("return;") || rest == "return";
}

}  // namespace

// Text that already opens as a function or async wrapper is only trimmed. Otherwise a return
// outside all braces gets the text wrapped in a function that is called at once: "const a = 2;
// return a;" becomes "(function() { const a = 2; return a; })()". Anything else is evaluated as it
// stands, since wrapping it would lose the value of its last expression.
std::string wrap_js_expression(std::string_view expression) {
  const std::string_view trimmed = text::trim_white_space(expression);
  if (trimmed.starts_with("(function") || trimmed.starts_with("(() =>") ||
      trimmed.starts_with("(async ")) {
    return std::string(trimmed);
  }
  // Open braces at the current position. In "const f = () => { return 1; }; f()" the return is met
  // at depth 1, belongs to the inner function and causes no wrapping.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // An unmatched closing brace leaves the depth at zero; the count is unsigned and would
      // otherwise wrap round to a huge value, hiding every later return.
      if (depth > 0) --depth;
    } else if (c == 'r' && depth == 0 && starts_return_at(trimmed.substr(i))) {
      return "(function() { " + std::string(trimmed) + " })()";
    }
  }
  return std::string(trimmed);
}

// The entry point for every command. The refused request kept by the session is cleared before the
// visit, because the arms treat whatever they take from it as caused by their own command.
BrowserResponse execute_browser_command(BrowserSession& session, BrowserCommand command,
                                        std::stop_token stop) {
  session.touch();
  // A request refused before this command belongs to none of its answers.
  (void)session.take_refused_request();
  Arms arms(session, stop);
  // The command is passed as an lvalue because the overloads take their alternatives by non-const
  // reference.
  return std::visit(arms, command);
}

}  // namespace velmiros::runtime::browser
