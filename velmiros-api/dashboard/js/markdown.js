// Renders a reply's Markdown (paragraphs, lists, code blocks, tables, links) with the bundled
// parser, and puts only what the bundled HTML sanitizer keeps into the page: a reply is outside
// input and may carry any markup. Links open in a new tab without access to this page.
window.VelmirosMarkdown = (function () {
  var ready = !!(window.marked && window.DOMPurify && window.DOMPurify.isSupported);
  if (ready) {
    window.DOMPurify.addHook('afterSanitizeAttributes', function (node) {
      if (node.tagName === 'A' && node.getAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
  }
  var OPTIONS = { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input', 'button', 'img'], RETURN_DOM_FRAGMENT: true };
  function render(text, target) {
    var source = String(text == null ? '' : text);
    if (!ready) { target.appendChild(document.createTextNode(source)); return target; }
    var html = window.marked.parse(source, { gfm: true, breaks: true, async: false });
    target.classList.add('markdown');
    target.appendChild(window.DOMPurify.sanitize(html, OPTIONS));
    return target;
  }
  return { render: render };
})();
