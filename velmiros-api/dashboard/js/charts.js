// Small SVG charts drawn from plain numbers: columns over time and horizontal bars for a
// breakdown. Labels are set as text nodes, never parsed as markup.
window.VelmirosCharts = (function () {
  var NS = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, text) {
    var node = document.createElementNS(NS, tag);
    Object.keys(attrs || {}).forEach(function (name) { node.setAttribute(name, attrs[name]); });
    if (text != null) node.textContent = text;
    return node;
  }
  function finite(value) { var n = Number(value); return isFinite(n) && n > 0 ? n : 0; }
  function plain(value) {
    var n = Number(value) || 0;
    if (Math.abs(n) >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (Math.abs(n) >= 1e4) return (n / 1e3).toFixed(1) + 'k';
    return n % 1 ? n.toFixed(4).replace(/0+$/, '') : String(n);
  }
  function frame(container, width, height, title) {
    container.textContent = '';
    var root = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, width: '100%', role: 'img',
      'class': 'chart', 'aria-label': title || 'chart' });
    container.appendChild(root);
    return root;
  }
  function empty(container, text) {
    container.textContent = '';
    var p = document.createElement('p');
    p.className = 'muted';
    p.textContent = text || 'Nothing recorded yet.';
    container.appendChild(p);
  }

  // One column per point, in order (oldest first for a time line).
  function columns(container, points, options) {
    options = options || {};
    var format = options.format || plain;
    if (!points.length) { empty(container, options.empty); return; }
    var width = 560, height = 200, left = 8, bottom = 28, top = 18;
    var max = Math.max.apply(null, points.map(function (p) { return finite(p.value); })) || 1;
    var root = frame(container, width, height, options.title);
    var slot = (width - left * 2) / points.length;
    var bar = Math.max(4, Math.min(48, slot * 0.7));
    root.appendChild(svg('line', { x1: left, x2: width - left, y1: height - bottom, y2: height - bottom, 'class': 'axis' }));
    points.forEach(function (p, i) {
      var h = (height - bottom - top) * finite(p.value) / max;
      var x = left + slot * i + (slot - bar) / 2;
      var rect = svg('rect', { x: x, y: height - bottom - h, width: bar, height: Math.max(h, 0), 'class': 'bar', 'data-label': p.label });
      rect.appendChild(svg('title', {}, p.label + ': ' + format(p.value)));
      root.appendChild(rect);
      root.appendChild(svg('text', { x: x + bar / 2, y: height - bottom - h - 4, 'text-anchor': 'middle', 'class': 'value' }, format(p.value)));
      root.appendChild(svg('text', { x: x + bar / 2, y: height - 10, 'text-anchor': 'middle', 'class': 'label' }, p.label));
    });
  }

  // One horizontal bar per point, longest first; `limit` draws a mark at the limit's place.
  function bars(container, points, options) {
    options = options || {};
    var format = options.format || plain;
    var rows = points.slice().sort(function (a, b) { return finite(b.value) - finite(a.value); });
    if (!rows.length) { empty(container, options.empty); return; }
    var width = 380, row = 22, labelWidth = 120, valueWidth = 110;
    var height = rows.length * row + 6;
    var max = Math.max.apply(null, rows.map(function (p) { return Math.max(finite(p.value), finite(p.limit)); })) || 1;
    var span = width - labelWidth - valueWidth;
    var root = frame(container, width, height, options.title);
    rows.forEach(function (p, i) {
      var y = i * row + 4;
      var w = span * finite(p.value) / max;
      var over = finite(p.limit) > 0 && finite(p.value) > finite(p.limit);
      root.appendChild(svg('text', { x: labelWidth - 8, y: y + 14, 'text-anchor': 'end', 'class': 'label' }, p.label));
      var rect = svg('rect', { x: labelWidth, y: y, width: Math.max(w, 1), height: row - 8,
        'class': 'bar' + (over ? ' over' : ''), 'data-label': p.label });
      rect.appendChild(svg('title', {}, p.label + ': ' + format(p.value)));
      root.appendChild(rect);
      if (finite(p.limit) > 0) {
        var lx = labelWidth + span * finite(p.limit) / max;
        root.appendChild(svg('line', { x1: lx, x2: lx, y1: y - 2, y2: y + row - 6, 'class': 'limit' }));
      }
      root.appendChild(svg('text', { x: labelWidth + w + 6, y: y + 14, 'class': 'value' },
        format(p.value) + (finite(p.limit) > 0 ? ' / ' + format(p.limit) : '')));
    });
  }

  return { columns: columns, bars: bars, svg: svg, plain: plain };
})();
