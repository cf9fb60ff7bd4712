// Live logs and events: the daemon's log, the audit trail and the kernel's event bus, each
// streamed while the page is open (with level and text filters where the route takes them),
// and stopped when the page is left.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el;
  var KEEP = 500;  // lines kept per view
  var stops = [];
  var generation = 0;  // a start or stop that came later makes an earlier start's callbacks void

  function stopAll() { generation += 1; stops.forEach(function (stop) { stop(); }); stops = []; }
  function view(id) {
    var box = $(id);
    box.textContent = '';
    var state = el('p', { className: 'muted stream-state', text: 'Connecting\u2026' });
    var lines = el('pre', { className: 'log-lines' });
    box.appendChild(state);
    box.appendChild(lines);
    return {
      state: function (text, kind) { state.textContent = text; state.className = 'stream-state ' + (kind ? 'notice ' + kind : 'muted'); },
      close: function () { if (!lines.childNodes.length) lines.hidden = true; },
      add: function (text, kind) {
        var stick = lines.scrollTop + lines.clientHeight >= lines.scrollHeight - 4;
        lines.appendChild(el('div', { className: 'log-line' + (kind ? ' level-' + kind : ''), text: text }));
        while (lines.childNodes.length > KEEP) lines.removeChild(lines.firstChild);
        if (stick) lines.scrollTop = lines.scrollHeight;
      }
    };
  }
  function levelOf(line) {
    var m = / (ERROR|WARN|INFO|DEBUG|TRACE) /.exec(' ' + line + ' ');
    return m ? m[1].toLowerCase() : '';
  }
  function follow(id, route, describe) {
    var target = view(id);
    var stop = Api.stream(route, {
      opened: function () { target.state('Live.', 'ok'); },
      event: function (data) {
        var line = describe(data);
        target.add(line, levelOf(line));
      },
      refused: function (reply) { target.state(App.describe(reply, 'GET ' + route.split('?')[0]), 'bad'); target.close(); },
      ended: function () { target.state('The stream closed.', 'bad'); }
    });
    stops.push(stop);
    return target;
  }
  function filters() {
    var level = $('logs-level').value, text = $('logs-filter').value.trim();
    return '?level=' + encodeURIComponent(level) + '&filter=' + encodeURIComponent(text);
  }
  function start() {
    stopAll();
    var mine = generation;
    var q = filters();
    // The daemon log streams its newest lines first; until a log file exists it says so.
    Api.get('/api/logs/daemon/recent?lines=1').then(function (reply) {
      if (mine !== generation) return;
      var daemon = follow('logs-daemon', '/api/logs/daemon/stream' + q, function (d) { return d && d.line != null ? String(d.line) : JSON.stringify(d); });
      if (reply.ok && reply.data && reply.data.path === null) {
        daemon.add('No daemon log file yet (logs/daemon.log in the home): lines appear here once it is written.', '');
      }
    });
    follow('logs-audit', '/api/logs/stream' + q, function (e) {
      if (!e || typeof e !== 'object') return String(e);
      return [e.timestamp, e.action, e.detail, e.outcome].filter(function (x) { return x != null && x !== ''; }).join('  ');
    });
    follow('logs-events', '/api/events/stream', function (e) {
      if (!e || typeof e !== 'object') return String(e);
      var payload = e.payload && typeof e.payload === 'object' ? e.payload : {};
      var data = payload.data === undefined ? '' : JSON.stringify(payload.data);
      return [e.timestamp, payload.type, data.length > 300 ? data.slice(0, 300) + '\u2026' : data].filter(function (x) { return x != null && x !== ''; }).join('  ');
    });
  }
  function wire() {
    $('logs-form').addEventListener('submit', function (event) { event.preventDefault(); start(); });
    $('logs-level').addEventListener('change', start);
  }
  App.register('logs', { start: wire, show: start, hide: stopAll });
})();
