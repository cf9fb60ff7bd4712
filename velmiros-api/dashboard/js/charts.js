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

  // One horizontal bar per point, longest first; `limit` draws a mark at the limit's place. With
  // `options.ofLimit` each bar is its value's share of its own limit, and a point without a
  // limit gets no bar (there is nothing it could fill) but its value and "no limit".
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
      if (options.ofLimit) w = finite(p.limit) > 0 ? span * Math.min(finite(p.value) / finite(p.limit), 1) : 0;
      var over = finite(p.limit) > 0 && finite(p.value) > finite(p.limit);
      root.appendChild(svg('text', { x: labelWidth - 8, y: y + 14, 'text-anchor': 'end', 'class': 'label' }, p.label));
      var rect = svg('rect', { x: labelWidth, y: y, width: options.ofLimit ? w : Math.max(w, 1), height: row - 8,
        'class': 'bar' + (over ? ' over' : ''), 'data-label': p.label });
      rect.appendChild(svg('title', {}, p.label + ': ' + format(p.value)));
      root.appendChild(rect);
      if (finite(p.limit) > 0) {
        var lx = labelWidth + (options.ofLimit ? span : span * finite(p.limit) / max);
        root.appendChild(svg('line', { x1: lx, x2: lx, y1: y - 2, y2: y + row - 6, 'class': 'limit' }));
      }
      root.appendChild(svg('text', { x: labelWidth + w + 6, y: y + 14, 'class': 'value' },
        format(p.value) + (finite(p.limit) > 0 ? ' / ' + format(p.limit) : (options.ofLimit ? ' (no limit)' : ''))));
    });
  }

  // Runs the bundled force simulation to rest: nodes repel each other, edges ({source, target}
  // ids) pull their ends together, and no two nodes come closer than their `radius(node, i)`.
  // The simulation starts from the same places and draws no random numbers, so the same graph is
  // laid out the same way each time. Positions in the simulation's own units.
  function simulate(nodes, edges, radius) {
    var index = {};
    var items = nodes.map(function (node, i) { index[node.id] = i; return { i: i }; });
    var links = edges.map(function (e) { return [index[e.source], index[e.target]]; })
      .filter(function (l) { return l[0] != null && l[1] != null && l[0] !== l[1]; });
    var d3 = window.d3;
    var simulation = d3.forceSimulation(items).stop()
      .force('charge', d3.forceManyBody().strength(-60).distanceMax(400))
      .force('link', d3.forceLink(links.map(function (l) { return { source: l[0], target: l[1] }; })).distance(40).strength(0.4))
      .force('x', d3.forceX(0).strength(0.04))
      .force('y', d3.forceY(0).strength(0.04))
      .force('collide', d3.forceCollide(function (d) { return radius(nodes[d.i], d.i); }).strength(1).iterations(3));
    var steps = Math.ceil(Math.log(simulation.alphaMin()) / Math.log(1 - simulation.alphaDecay()));
    for (var k = 0; k < steps; ++k) simulation.tick();
    return { pos: items.map(function (d) { return { x: d.x, y: d.y }; }), links: links };
  }
  // The extent of the points, with room around them.
  function extent(pos, margin) {
    var x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    pos.forEach(function (p) { x0 = Math.min(x0, p.x); y0 = Math.min(y0, p.y); x1 = Math.max(x1, p.x); y1 = Math.max(y1, p.y); });
    if (!pos.length) { x0 = y0 = 0; x1 = y1 = 1; }
    return { x: x0 - margin, y: y0 - margin, w: Math.max(x1 - x0, 1) + 2 * margin, h: Math.max(y1 - y0, 1) + 2 * margin };
  }

  // Positions for a small graph's nodes inside a width x height view (the agents of Comms):
  // laid out by the force simulation, then scaled into the view as a whole, so that no node is
  // pushed onto its edge.
  function forceLayout(nodes, edges, width, height) {
    if (!window.d3) return { pos: nodes.map(function (n, i) { return { x: 20 + (i % 10) * 60, y: 20 + Math.floor(i / 10) * 40 }; }), links: [] };
    var placed = simulate(nodes, edges, function () { return 40; });
    var box = extent(placed.pos, 0);
    var scale = Math.min((width - 80) / box.w, (height - 60) / box.h, 2);
    placed.pos = placed.pos.map(function (p) {
      return { x: width / 2 + (p.x - box.x - box.w / 2) * scale, y: height / 2 + (p.y - box.y - box.h / 2) * scale };
    });
    return placed;
  }

  // A graph drawn into `container` as an SVG that the reader zooms (wheel, pinch) and pans
  // (drag); nodes [{id, label, kind}], edges [{source, target}]. Labels keep their size on the
  // screen at every zoom, and a label that would cover one already shown is left out (its node
  // still names itself on hover) until zooming in makes room for it. `options.click(node)` runs
  // on a node's click; `options.height` is the drawing's height in pixels.
  function graph(container, nodes, edges, options) {
    options = options || {};
    var d3 = window.d3;
    // The drawing's units are the element's pixels, so that labels are FONT pixels high.
    var height = options.height || 480, width = Math.max(container.clientWidth || 0, 320);
    var FONT = 11, R = 6;
    function labelOf(node) { return String(node.label || node.id || '').slice(0, 32); }
    // Room for a node and a short part of its label, so the layout spreads what it can.
    var placed = simulate(nodes, edges, function (node) { return R + 4 + Math.min(labelOf(node).length, 12) * 2.2; });
    var svgRoot = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, width: '100%', height: height, 'class': 'graph', role: 'img',
      'aria-label': nodes.length + ' nodes, ' + edges.length + ' edges', preserveAspectRatio: 'xMidYMid meet' });
    var scene = svg('g', { 'class': 'scene' });
    svgRoot.appendChild(scene);
    placed.links.forEach(function (l) {
      var a = placed.pos[l[0]], b = placed.pos[l[1]];
      scene.appendChild(svg('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y, 'class': 'edge' }));
    });
    var groups = nodes.map(function (node, i) {
      var p = placed.pos[i];
      var group = svg('g', { 'class': 'node kind-' + String(node.kind).replace(/[^a-z_]/gi, ''), 'data-node': node.id,
        transform: 'translate(' + p.x.toFixed(1) + ',' + p.y.toFixed(1) + ')' });
      group.appendChild(svg('circle', { r: R }));
      group.appendChild(svg('text', { x: R + 3, y: 4, 'class': 'label' }, labelOf(node)));
      group.appendChild(svg('title', {}, (node.kind ? node.kind + ': ' : '') + (node.label || node.id)));
      if (options.click) group.addEventListener('click', function () { options.click(node); });
      scene.appendChild(group);
      return group;
    });
    container.appendChild(svgRoot);

    // Which labels show at zoom `k`: in order of the nodes' edges (the best connected first),
    // each one whose box, at the size it has on the screen, covers none shown before it.
    var degree = nodes.map(function () { return 0; });
    placed.links.forEach(function (l) { degree[l[0]]++; degree[l[1]]++; });
    var order = nodes.map(function (n, i) { return i; }).sort(function (a, b) { return degree[b] - degree[a] || a - b; });
    var widths = null;
    function measure() {
      // Widths at the base size, measured once; they scale with the font.
      widths = groups.map(function (g) {
        var text = g.querySelector('text');
        text.setAttribute('font-size', FONT);
        var w = 0;
        try { w = text.getComputedTextLength(); } catch (e) { w = 0; }
        return w || labelOf(nodes[groups.indexOf(g)]).length * FONT * 0.6;
      });
    }
    function labels(k) {
      if (!widths) measure();
      var size = FONT / k, shown = [];
      order.forEach(function (i) {
        var p = placed.pos[i];
        var box = { x: p.x + R + 3, y: p.y - size * 0.8, w: widths[i] / k, h: size * 1.1 };
        var text = groups[i].querySelector('text');
        text.setAttribute('font-size', size.toFixed(3));
        text.setAttribute('x', (R + 3).toFixed(2));
        var free = shown.every(function (o) { return box.x + box.w <= o.x || o.x + o.w <= box.x || box.y + box.h <= o.y || o.y + o.h <= box.y; });
        text.classList.toggle('hidden-label', !free);
        if (free) shown.push(box);
      });
      svgRoot.setAttribute('data-labels-shown', shown.length);
    }
    // The first view holds the whole graph.
    var box = extent(placed.pos, 40);
    var k0 = Math.min(width / box.w, height / box.h, 2.5);
    var start = d3.zoomIdentity.translate(width / 2 - (box.x + box.w / 2) * k0, height / 2 - (box.y + box.h / 2) * k0).scale(k0);
    var lastK = null;
    var zoom = d3.zoom().scaleExtent([k0 / 4, 12]).on('zoom', function (event) {
      scene.setAttribute('transform', event.transform.toString());
      // The view is scaled to the element's width: labels are measured in view units.
      var k = event.transform.k;
      if (lastK === null || Math.abs(k - lastK) / lastK > 0.05) { lastK = k; labels(k); }
    });
    var selection = d3.select(svgRoot);
    selection.call(zoom).call(zoom.transform, start);
    return { svg: svgRoot, zoomBy: function (factor) { selection.call(zoom.scaleBy, factor); },
             reset: function () { selection.call(zoom.transform, start); } };
  }
  return { columns: columns, bars: bars, svg: svg, plain: plain, money: money, forceLayout: forceLayout, graph: graph };
})();
