// Small SVG charts drawn from plain numbers: columns over time and horizontal bars for a
// breakdown, and the layout of a graph view. Labels are set as text nodes, never parsed as
// markup.
window.VelmirosCharts = (function () {
  var NS = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, text) {
    var node = document.createElementNS(NS, tag);
    Object.keys(attrs || {}).forEach(function (name) { node.setAttribute(name, attrs[name]); });
    if (text != null) node.textContent = text;
    return node;
  }
  function finite(value) { var n = Number(value); return isFinite(n) && n > 0 ? n : 0; }
  // A fraction with `places` decimals at least, and with two significant digits when it is
  // smaller than that shows (0.00042 is not "0.0000"); never in exponent form.
  function decimals(n, places) {
    var a = Math.abs(n);
    if (a > 0 && a < Math.pow(10, -places)) places = Math.min(20, Math.ceil(-Math.log10(a)) + 1);
    return n.toFixed(places);
  }
  function plain(value) {
    var n = Number(value) || 0;
    if (Math.abs(n) >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (Math.abs(n) >= 1e4) return (n / 1e3).toFixed(1) + 'k';
    return n % 1 ? decimals(n, 4).replace(/\.?0+$/, '') : String(n);
  }
  // An amount in US dollars: four decimals, more for a cost below a hundredth of a cent.
  function money(value) {
    if (value == null || value === '') return '\u2013';
    var n = Number(value);
    return isFinite(n) ? '$' + decimals(n, 4) : String(value);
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

  // Positions for a graph's nodes in a width x height view: repulsion between every pair,
  // springs along the edges ({source, target} ids), a pull to the middle; a fixed number of
  // steps, so the same graph is drawn the same way each time.
  function forceLayout(nodes, edges, width, height) {
    var n = nodes.length, index = {};
    var pos = nodes.map(function (node, i) {
      index[node.id] = i;
      var angle = 2 * Math.PI * i / Math.max(n, 1);
      return { x: width / 2 + 150 * Math.cos(angle), y: height / 2 + 120 * Math.sin(angle) };
    });
    var links = edges.map(function (e) { return [index[e.source], index[e.target]]; })
      .filter(function (l) { return l[0] != null && l[1] != null && l[0] !== l[1]; });
    var ideal = Math.sqrt(width * height / Math.max(n, 1)) * 0.6;
    for (var step = 0; step < 150; ++step) {
      var move = pos.map(function () { return { x: 0, y: 0 }; });
      for (var i = 0; i < n; ++i) {
        for (var j = i + 1; j < n; ++j) {
          var dx = pos[i].x - pos[j].x, dy = pos[i].y - pos[j].y;
          var d2 = Math.max(dx * dx + dy * dy, 1), f = ideal * ideal / d2;
          move[i].x += dx * f / 10; move[i].y += dy * f / 10;
          move[j].x -= dx * f / 10; move[j].y -= dy * f / 10;
        }
      }
      links.forEach(function (l) {
        var a = pos[l[0]], b = pos[l[1]];
        var dx = b.x - a.x, dy = b.y - a.y, d = Math.max(Math.sqrt(dx * dx + dy * dy), 1);
        var f = (d - ideal) / d / 4;
        move[l[0]].x += dx * f; move[l[0]].y += dy * f;
        move[l[1]].x -= dx * f; move[l[1]].y -= dy * f;
      });
      var heat = 10 * (1 - step / 150) + 0.5;
      pos.forEach(function (p, k) {
        var m = move[k];
        m.x += (width / 2 - p.x) * 0.01; m.y += (height / 2 - p.y) * 0.01;
        var len = Math.sqrt(m.x * m.x + m.y * m.y) || 1;
        p.x = Math.min(width - 20, Math.max(20, p.x + m.x / len * Math.min(len, heat)));
        p.y = Math.min(height - 20, Math.max(20, p.y + m.y / len * Math.min(len, heat)));
      });
    }
    return { pos: pos, links: links };
  }
  return { columns: columns, bars: bars, svg: svg, plain: plain, money: money, forceLayout: forceLayout };
})();
