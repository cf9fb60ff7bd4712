// The page scripts: fixed texts, and the templates whose arguments are declared as constants
// at the head of the expression, each a JSON string literal or a decimal integer.
#include "velmiros/runtime/browser/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime::browser {
namespace {

// The value setter of the element's own interface, so that page frameworks that intercept
// `value` (React) see the change; a textarea through the input setter would throw.
constexpr std::string_view kSetValue = R"JS(
  const setValue = (el, v) => {
    const proto = el instanceof HTMLInputElement ? HTMLInputElement.prototype
      : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : null;
    const desc = proto ? Object.getOwnPropertyDescriptor(proto, 'value') : null;
    if (desc && desc.set) { desc.set.call(el, v); } else { el.value = v; }
    for (const name of ['input', 'change', 'blur']) {
      el.dispatchEvent(new Event(name, {bubbles: true}));
    }
  };
)JS";

// Lists elements a user could act on, as a JSON string. Elements without an offsetParent are left
// out as not rendered, but inputs are kept regardless. selectorHint takes the first of id, name,
// data-testid and aria-label: an input with id "go" and name "q" gives "#go", and one with none of
// them gives an empty hint. elementCount is taken before the cut to 100, so 250 matches report 250
// with 100 listed, which shows the caller that the list is partial. checked and disabled vanish
// from the JSON where an element has no such property.
constexpr std::string_view kSnapshotScript = R"JS((() => {
  const sel = 'a, button, input, textarea, select, [role="button"], [role="tab"], [role="menuitem"], [role="link"], [role="checkbox"], [role="radio"], [role="switch"], [role="combobox"], [role="listbox"], [role="option"], [tabindex], label, summary, details';
  const items = [];
  for (const el of document.querySelectorAll(sel)) {
    if (el.offsetParent === null && el.tagName !== 'INPUT' && el.getAttribute('type') !== 'hidden') continue;
    const tag = el.tagName.toLowerCase();
    const id = el.id || '';
    const name = el.name || '';
    const testId = el.getAttribute('data-testid') || '';
    const ariaLabel = el.getAttribute('aria-label') || '';
    let hint = '';
    if (id) hint = '#' + id;
    else if (name) hint = tag + '[name="' + name + '"]';
    else if (testId) hint = '[data-testid="' + testId + '"]';
    else if (ariaLabel) hint = '[aria-label="' + ariaLabel + '"]';
    const isField = tag === 'input' || tag === 'textarea' || tag === 'select';
    items.push({
      tag: tag,
      role: el.getAttribute('role') || '',
      type: el.type || '',
      name: name,
      id: id,
      ariaLabel: ariaLabel,
      placeholder: el.placeholder || '',
      text: (el.textContent || '').trim().substring(0, 80),
      value: isField ? String(el.value || '').substring(0, 60) : '',
      checked: el.checked,
      disabled: el.disabled,
      href: String(el.href || '').substring(0, 120),
      testId: testId,
      selectorHint: hint
    });
  }
  return JSON.stringify({url: location.href, title: document.title, readyState: document.readyState,
    elementCount: items.length, elements: items.slice(0, 100)});
})())JS";

// Turns the page body into Markdown-like text. It works on a clone because it removes scripts,
// navigation and similar parts, which must stay in the live page. The root is the first match in
// document order, not in the order of the selector list. Headings, links and list items emit their
// whole text and are not descended into, so a link inside a list item loses its address. An h2
// "Setup" becomes "## Setup". Blocks add empty lines around their children, and runs of three or
// more newlines shrink to two before the 50000 character cut. Text hidden by styles is still
// included.
constexpr std::string_view kReadPageScript = R"JS((() => {
  const title = document.title || '';
  const url = location.href || '';
  if (!document.body) return JSON.stringify({title: title, url: url, content: ''});
  const clone = document.body.cloneNode(true);
  for (const el of clone.querySelectorAll('script, style, nav, footer, header, aside, iframe, noscript, svg, canvas')) el.remove();
  const root = clone.querySelector('main, article, [role="main"], .content, #content') || clone;
  const lines = [];
  const walk = (node) => {
    if (node.nodeType === 3) {
      const t = node.textContent.trim();
      if (t) lines.push(t);
      return;
    }
    if (node.nodeType !== 1) return;
    const tag = node.tagName.toLowerCase();
    const text = () => (node.textContent || '').trim();
    if (/^h[1-6]$/.test(tag)) { lines.push('\n' + '#'.repeat(Number(tag[1])) + ' ' + text()); return; }
    if (tag === 'a' && node.href && text()) { lines.push('[' + text() + '](' + node.href + ')'); return; }
    if (tag === 'li') { lines.push('- ' + text()); return; }
    if (tag === 'br') { lines.push(''); return; }
    const block = tag === 'p' || tag === 'div' || tag === 'section' || tag === 'tr';
    if (block) lines.push('');
    for (const child of node.childNodes) walk(child);
    if (block) lines.push('');
  };
  walk(root);
  let content = lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  if (content.length > 50000) content = content.substring(0, 50000) + '\n... (truncated)';
  return JSON.stringify({title: title, url: url, content: content});
})())JS";

// The failing answer of the text lookups lists what could have been meant.
constexpr std::string_view kClickTextBody = R"JS(
  const target = T.toLowerCase();
  const candidates = document.querySelectorAll('a, button, [role="button"], [role="tab"], [role="menuitem"], [role="link"], input[type="submit"], input[type="button"], label, summary, [onclick], [tabindex]');
  let best = null;
  let bestLength = Infinity;
  for (const el of candidates) {
    const strings = [(el.textContent || '').trim().toLowerCase(), (el.getAttribute('aria-label') || '').toLowerCase(),
      (el.getAttribute('title') || '').toLowerCase(), String(el.value || '').toLowerCase()];
    for (const s of strings) {
      if (s && s.includes(target) && s.length < bestLength) { best = el; bestLength = s.length; }
    }
  }
  if (!best) {
    return JSON.stringify({success: false, error: 'No clickable element with text: ' + T, url: location.href,
      readyState: document.readyState,
      availableClickable: Array.from(candidates).slice(0, 20).map(el => (el.textContent || '').trim().substring(0, 60))});
  }
  best.scrollIntoView({block: 'center', behavior: 'instant'});
  best.click();
  return JSON.stringify({success: true, tag: best.tagName, text: (best.textContent || '').substring(0, 100).trim(),
    role: best.getAttribute('role') || ''});
})())JS";

// Tries S as a CSS selector and, when nothing matches, as visible text. "Submit" is a valid
// selector for a tag that does not exist, so it falls through to the text search. That search
// takes the first element in document order whose text, aria-label or title contains S, unlike
// kClickTextBody, which looks for the shortest match. Only the first CSS match is clicked, but
// matchCount reports how many there were, so a 3 tells the caller that the selector was ambiguous.
// The closing brackets at the end belong to the function opened in with_constants.
constexpr std::string_view kClickBody = R"JS(
  let el = document.querySelector(S);
  let matchCount = document.querySelectorAll(S).length;
  let strategy = 'css';
  if (!el) {
    strategy = 'text_fallback';
    matchCount = 0;
    const lower = S.toLowerCase();
    for (const c of document.querySelectorAll('a, button, [role="button"], [role="tab"], [role="menuitem"], input[type="submit"], input[type="button"], [onclick], [tabindex]')) {
      const texts = [(c.textContent || '').trim().toLowerCase(), (c.getAttribute('aria-label') || '').toLowerCase(),
        (c.getAttribute('title') || '').toLowerCase()];
      if (texts.some(t => t.includes(lower))) { el = c; matchCount = 1; break; }
    }
  }
  if (!el) {
    const n = document.querySelectorAll('a, button, input, select, textarea, [role="button"], [role="tab"]').length;
    return JSON.stringify({success: false, error: 'Element not found: ' + S, url: location.href,
      readyState: document.readyState, matchCount: 0, interactiveElements: n,
      hint: n === 0 ? 'Page may still be loading (0 interactive elements found). Try browser_wait first.'
        : 'Found ' + n + ' interactive elements but none matched. Try browser_snapshot to see available elements, or browser_click_text with visible text.'});
  }
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  el.click();
  return JSON.stringify({success: true, tag: el.tagName, text: (el.textContent || '').substring(0, 100).trim(),
    strategy: strategy, matchCount: matchCount});
})())JS";

// Looks for the input from the most exact reading of S to the loosest: selector, name, part of a
// placeholder, part of a label's text. Each step runs only while el is still null, and strategy
// names the step that found it. A label leads to its field through its for attribute or, without
// one, through a field nested inside it. The answer gives the length of the typed text and not the
// text itself. The element is focused first because setValue ends with a blur event, as if a user
// had entered and left the field.
constexpr std::string_view kTypeBody = R"JS(
  const lower = S.toLowerCase();
  let el = document.querySelector(S);
  let strategy = 'css';
  if (!el) {
    el = document.querySelector('input[name="' + S + '"], textarea[name="' + S + '"]');
    strategy = 'name';
  }
  if (!el) {
    el = Array.from(document.querySelectorAll('input, textarea')).find(e => (e.placeholder || '').toLowerCase().includes(lower)) || null;
    strategy = 'placeholder';
  }
  if (!el) {
    strategy = 'label';
    for (const label of document.querySelectorAll('label')) {
      if (!(label.textContent || '').trim().toLowerCase().includes(lower)) continue;
      const forId = label.getAttribute('for');
      if (forId) { el = document.getElementById(forId); break; }
      const inner = label.querySelector('input, textarea, select');
      if (inner) { el = inner; break; }
    }
  }
  if (!el) {
    const n = document.querySelectorAll('input, textarea, select').length;
    return JSON.stringify({success: false, error: 'Input not found: ' + S, url: location.href,
      readyState: document.readyState, inputCount: n,
      hint: n === 0 ? 'No input elements on page. Page may still be loading or this is not a form page.'
        : 'Found ' + n + ' input elements but none matched selector "' + S + '". Try browser_fill with field name/label, or browser_snapshot to see available fields.'});
  }
  el.focus();
  setValue(el, X);
  return JSON.stringify({success: true, selector: S, strategy: strategy, typed: X.length + ' chars'});
})())JS";

// Like kTypeBody, but meant for a field name, so it also tries data-testid, id and aria-label, and
// accepts select elements. The first step sits in a try because a name such as "Card (last 4)" is
// not a valid selector and makes querySelector throw; the search then goes on with the name
// attribute. A label that leads to no field is passed over for the next one. On failure the answer
// describes up to 15 fields, with placeholder and aria-label cut to 40 characters, so that the
// caller can choose a better name.
constexpr std::string_view kFillBody = R"JS(
  const lower = F.toLowerCase();
  let el = null;
  let strategy = '';
  try { el = document.querySelector(F); strategy = 'css'; } catch (e) { el = null; }
  if (!el) { el = document.querySelector('input[name="' + F + '"], textarea[name="' + F + '"], select[name="' + F + '"]'); strategy = 'name'; }
  if (!el) { el = document.querySelector('[data-testid="' + F + '"]'); strategy = 'testid'; }
  if (!el) { el = document.getElementById(F); strategy = 'id'; }
  if (!el) {
    el = Array.from(document.querySelectorAll('input, textarea, select')).find(e => (e.getAttribute('aria-label') || '').toLowerCase().includes(lower)) || null;
    strategy = 'aria-label';
  }
  if (!el) {
    el = Array.from(document.querySelectorAll('input, textarea')).find(e => (e.placeholder || '').toLowerCase().includes(lower)) || null;
    strategy = 'placeholder';
  }
  if (!el) {
    strategy = 'label';
    for (const label of document.querySelectorAll('label')) {
      if (!(label.textContent || '').trim().toLowerCase().includes(lower)) continue;
      const forId = label.getAttribute('for');
      const found = (forId && document.getElementById(forId)) || label.querySelector('input, textarea, select');
      if (found) { el = found; break; }
    }
  }
  if (!el) {
    const fields = Array.from(document.querySelectorAll('input, textarea, select')).slice(0, 15).map(e => ({
      tag: e.tagName.toLowerCase(), type: e.type || '', name: e.name || '', id: e.id || '',
      placeholder: (e.placeholder || '').substring(0, 40), ariaLabel: (e.getAttribute('aria-label') || '').substring(0, 40)}));
    return JSON.stringify({success: false, error: 'Field not found: ' + F, url: location.href, availableFields: fields,
      hint: 'Use one of the name/id/placeholder/aria-label values above, or browser_snapshot for a full page map.'});
  }
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  el.focus();
  setValue(el, V);
  return JSON.stringify({success: true, field: F, strategy: strategy, tag: el.tagName, name: el.name || '',
    filled: V.length + ' chars'});
})())JS";

// Opens an arrow function, declares the arguments as constants and appends the body, which must
// close and call the function itself. For click_script("#go") the script starts with (() => {
// const S = "#go"; and kClickBody follows. Values are escaped, but names are inserted as they are,
// so they must be JavaScript identifiers and match those the body uses. The function scope keeps
// the constants out of the page's globals, where a second run would fail on redeclaring them.
std::string with_constants(
    std::initializer_list<std::pair<std::string_view, std::string_view>> args,
    std::string_view body, bool sets_values) {
  std::string script = "(() => {\n";
  for (const auto& [name, value] : args) {
    script += "  const " + std::string(name) + " = " + js_string_literal(value) + ";\n";
  }
  // Has to come before the body, which calls setValue: a const cannot be used before its
  // declaration has run. Bodies that do not set values are sent without it.
  if (sets_values) script += kSetValue;
  script += body;
  return script;
}

}  // namespace

// Returns the text with its surrounding quotes, so callers must not add their own: say "hi"
// becomes "say \"hi\"". The replace handler swaps invalid UTF-8 for U+FFFD, where the library's
// default would throw. Other non-ASCII characters stay unescaped.
std::string js_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The view points at a constant with static storage, so it stays valid after the call; scripts
// with arguments are built anew and returned as strings.
std::string_view snapshot_script() {
  return kSnapshotScript;
}
std::string_view read_page_script() {
  return kReadPageScript;
}

// Gives null while nothing matches and a JSON string once something does, so a caller can tell a
// missing element from one that is present but not visible. Inputs count as visible even without
// an offsetParent, the same exception the snapshot makes.
std::string wait_probe_script(std::string_view selector) {
  return "(() => { const el = document.querySelector(" + js_string_literal(selector) +
         "); if (!el) return null; return JSON.stringify({found: true, tag: el.tagName, "
         "visible: el.offsetParent !== null || el.tagName === 'INPUT'}); })()";
}

// Here a selector without matches is no failure but a selectorMatchCount of 0. The other counts
// help to tell a wrong selector from a page that has hardly any content yet.
std::string page_state_script(std::string_view selector) {
  return "JSON.stringify({url: location.href, readyState: document.readyState, title: "
         "document.title, selectorMatchCount: document.querySelectorAll(" +
         js_string_literal(selector) +
         ").length, totalElements: document.querySelectorAll('*').length, interactiveElements: "
         "document.querySelectorAll('input, button, a, select, textarea, [role=\"button\"], "
         "[role=\"tab\"]').length})";
}

// Two statements, where the value of the script is that of the last one: the position after the
// scroll. The browser limits scrolling to the page, so asking for 5000 where only 800 remain
// reports the position actually reached. The integers need no quoting, and negative ones scroll
// left or up.
std::string scroll_script(std::int32_t dx, std::int32_t dy) {
  return "window.scrollBy(" + std::to_string(dx) + ", " + std::to_string(dy) +
         "); JSON.stringify({scrollX: window.scrollX, scrollY: window.scrollY})";
}

// Case is ignored, and the shortest text, aria-label, title or value containing T wins: "save"
// picks "Save" (4 characters) over "Save as draft" (13). This also favours a button over a larger
// clickable container around it, whose text is longer. On a tie the earlier element stays.
std::string click_text_script(std::string_view text) {
  return with_constants({{"T", text}}, kClickTextBody, false);
}
std::string click_script(std::string_view selector) {
  return with_constants({{"S", selector}}, kClickBody, false);
}
// The names S and X are the ones kTypeBody reads, so a rename has to be made in both places. The
// last argument adds setValue, without which the body would stop with a ReferenceError.
std::string type_script(std::string_view selector, std::string_view text) {
  return with_constants({{"S", selector}, {"X", text}}, kTypeBody, true);
}
std::string fill_script(std::string_view field, std::string_view value) {
  return with_constants({{"F", field}, {"V", value}}, kFillBody, true);
}

}  // namespace velmiros::runtime::browser
