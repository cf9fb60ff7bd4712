// Renders the small subset of Markdown that chat replies use (`code` spans and **bold**) as DOM
// nodes; text is never parsed as HTML.
window.MarkdownLite = (function () {
  function appendInline(target, text) {
    var pattern = /(`[^`]+`|\*\*[^*]+\*\*)/g;
    var last = 0;
    var match;
    while ((match = pattern.exec(text)) !== null) {
      if (match.index > last) target.appendChild(document.createTextNode(text.slice(last, match.index)));
      var token = match[0];
      var el = document.createElement(token.charAt(0) === '`' ? 'code' : 'strong');
      el.textContent = token.charAt(0) === '`' ? token.slice(1, -1) : token.slice(2, -2);
      target.appendChild(el);
      last = match.index + token.length;
    }
    if (last < text.length) target.appendChild(document.createTextNode(text.slice(last)));
  }
  return { render: function (text, target) { appendInline(target, String(text)); return target; } };
})();
