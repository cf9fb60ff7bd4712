// The operator terminal: an agent's shell sessions listed, opened and closed, one of them shown
// in the bundled terminal emulator over its socket, and the commands agents propose for it,
// approved or rejected. The emulator takes the size of its box, and the shell is told each size
// it takes.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, button = App.button;
  var term = null, fit = null, socket = null, attached = null, timer = null;

  function say(reply, route, okText) { App.said($('terminal-result'), reply, route, okText); }
  function detach() {
    if (socket) { try { socket.close(); } catch (e) {} }
    socket = null;
    attached = null;
  }
  function screen() {
    if (term) return term;
    if (!window.Terminal) {
      $('terminal-state').textContent = 'The terminal emulator is not part of this build of the page.';
      return null;
    }
    term = new window.Terminal({ cols: 100, rows: 28, convertEol: false, cursorBlink: true,
      fontFamily: 'ui-monospace, monospace', fontSize: 13, scrollback: 5000 });
    term.open($('terminal-screen'));
    if (window.FitAddon) {
      fit = new window.FitAddon.FitAddon();
      term.loadAddon(fit);
      // A window resized or a phone turned changes the box; the emulator follows it.
      if (window.ResizeObserver) new ResizeObserver(refit).observe($('terminal-screen'));
    }
    term.onData(function (data) {
      if (socket && socket.readyState === 1) socket.send(JSON.stringify({ type: 'input', data: data }));
    });
    // Without this the shell keeps the size it was opened with: its lines wrap where the old
    // screen ended and full-screen programs draw past the new one.
    term.onResize(function (size) {
      if (socket && socket.readyState === 1) socket.send(JSON.stringify({ type: 'resize', cols: size.cols, rows: size.rows }));
    });
    return term;
  }
  // A hidden box has no size to fit; the emulator keeps its own until it is shown.
  function refit() {
    if (!fit || $('terminal-screen').hidden) return;
    try { fit.fit(); } catch (e) {}
  }
  function attach(session) {
    detach();
    var t = screen();
    if (!t) return;
    $('terminal-screen').hidden = false;
    refit();
    t.reset();
    attached = session.id;
    $('terminal-state').textContent = 'Connecting to ' + session.shell + ' in ' + session.cwd + '\u2026';
    var ws = Api.socket('/api/terminal/sessions/' + encodeURIComponent(session.id) + '/ws');
    socket = ws;
    var heard = false;
    ws.addEventListener('open', function () {
      $('terminal-state').textContent = 'Connected: ' + session.shell + ' in ' + session.cwd + ' (' + session.mode + ' mode).';
      ws.send(JSON.stringify({ type: 'resize', cols: t.cols, rows: t.rows }));
      t.focus();
      // The socket carries what the shell writes from now on; what it wrote before (its prompt,
      // the last commands of a session shown again) comes from the session's snapshot, unless
      // the shell has spoken since.
      Api.get('/api/terminal/sessions/' + encodeURIComponent(session.id) + '/snapshot').then(function (r) {
        var lines = r.ok && r.data && r.data.snapshot && r.data.snapshot.tail_lines;
        if (heard || socket !== ws || !lines || !lines.length) return;
        t.write(lines.join('\r\n'));
      });
    });
    ws.addEventListener('message', function (event) {
      var frame = null;
      try { frame = JSON.parse(event.data); } catch (e) { frame = { type: 'output', data: String(event.data) }; }
      if (frame && frame.type === 'output') { heard = true; t.write(frame.data); }
    });
    ws.addEventListener('close', function () {
      if (socket !== ws) return;
      $('terminal-state').textContent = 'The session\u2019s connection closed.';
      socket = null;
    });
  }
  function agentName(id) {
    var found = (App.store.agents || []).filter(function (a) { return a.id === id; })[0];
    return found ? found.name : String(id).slice(0, 8);
  }
  function sessions() {
    var agent = $('terminal-agent').value;
    var box = $('terminal-sessions');
    var route = '/api/terminal/sessions' + (agent ? '?agent_id=' + encodeURIComponent(agent) : '');
    return App.load(box, route, function (d) { return (d && d.sessions) || []; }, function (rows) {
      App.table(box, ['Agent', 'Shell', 'Folder', 'Mode', 'State', ''], rows.map(function (s) {
        var actions = [];
        if (s.alive) actions.push(button(attached === s.id ? 'Shown' : 'Show', function () { attach(s); sessions(); }, 'primary'));
        actions.push(button(s.mode === 'assist' ? 'Make private' : 'Let the agent assist', function () {
          Api.patch('/api/terminal/sessions/' + encodeURIComponent(s.id), { mode: s.mode === 'assist' ? 'private' : 'assist' })
            .then(function (r) { say(r, 'PATCH /api/terminal/sessions/{id}', 'Mode changed.'); sessions(); });
        }));
        actions.push(button(s.alive ? 'Close' : 'Delete', function () {
          Api.del('/api/terminal/sessions/' + encodeURIComponent(s.id)).then(function (r) {
            if (attached === s.id) { detach(); $('terminal-screen').hidden = true; $('terminal-state').textContent = ''; }
            say(r, 'DELETE /api/terminal/sessions/{id}', 'Session closed.');
            sessions();
          });
        }, 'danger'));
        return [agentName(s.agent_id), s.shell, s.cwd, s.mode, s.alive ? 'running' : (s.archived ? 'archived' : 'ended'),
                el('span', { className: 'actions', 'data-terminal': s.id }, actions)];
      }), 'No terminal is open. Open one above.');
    });
  }
  // Format characters (a right-to-left override, zero-width ones, the line separators) and the
  // C1 controls change how a text is drawn, not what it says: a row shows them as their code
  // points, so that the operator reads a command as the shell will run it.
  var HIDDEN = /[\p{Cf}\u0080-\u009F\u2028\u2029]/gu;
  function visible(text) {
    return String(text).replace(HIDDEN, function (c) {
      return '<U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '>';
    });
  }
  function proposals() {
    var box = $('terminal-proposals');
    return App.load(box, '/api/terminal/proposals', function (d) { return (d && d.proposals) || []; }, function (rows) {
      App.table(box, ['Agent', 'Command', 'Why', 'Risk', ''], rows.map(function (p) {
        function decide(verb, okText) {
          return function () {
            Api.post('/api/terminal/sessions/' + encodeURIComponent(p.session_id) + '/agent/commands/' + encodeURIComponent(p.id) + '/' + verb)
              .then(function (r) { say(r, 'POST \u2026/agent/commands/{id}/' + verb, okText); proposals(); });
          };
        }
        var risk = p.classification ? p.classification.risk + (p.classification.category ? ' (' + p.classification.category + ')' : '') : '–';
        return [visible(agentName(p.agent_id)), el('code', { text: visible(p.command) }), p.rationale ? visible(p.rationale) : '–', risk,
                el('span', { className: 'actions' }, [button('Approve and run', decide('approve', 'Approved.'), 'primary'),
                                                      button('Reject', decide('reject', 'Rejected.'), 'danger')])];
      }), 'No command waits for your approval.');
    });
  }
  function show() {
    var refreshed = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(refreshed).then(function () {
      var chosen = $('terminal-agent').value || (App.store.selectedAgent && App.store.selectedAgent.id) ||
        ((App.store.agents || [])[0] || {}).id;
      App.agentPicker($('terminal-agent'), chosen);
      sessions();
      proposals();
    });
    clearInterval(timer);
    timer = setInterval(proposals, 5000);
  }
  App.register('terminal', {
    start: function () {
      $('terminal-agent').addEventListener('change', sessions);
      $('terminal-open').addEventListener('click', function () {
        var agent = $('terminal-agent').value;
        if (!agent) { App.notice($('terminal-sessions'), 'Choose an agent first: the terminal opens in its workspace.', 'bad'); return; }
        var t = screen();
        // The shell starts at the size the emulator has in its box.
        var hidden = $('terminal-screen').hidden;
        $('terminal-screen').hidden = false;
        refit();
        Api.post('/api/terminal/sessions', { agent_id: agent, mode: $('terminal-mode').value,
                                             cols: t ? t.cols : 100, rows: t ? t.rows : 28 }).then(function (r) {
          say(r, 'POST /api/terminal/sessions', 'Terminal opened.');
          if (r.ok && r.data && r.data.session) attach(r.data.session);
          else $('terminal-screen').hidden = hidden;
          sessions();
        });
      });
    },
    show: show,
    hide: function () { clearInterval(timer); timer = null; }
  });
})();
