// Communication between agents: who talks to whom (the agents and their parent and peer links
// drawn as a graph), the feed of messages, spawns and tasks with new entries streamed live, a
// message sent from one agent to another, a task posted to the shared queue, and the external
// agents reached over the agent-to-agent protocol (discovered, sent a task, its state asked),
// and the peer network of daemons.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, Charts = window.VelmirosCharts;
  var $ = App.$, el = App.el, text = App.text, button = App.button;
  var WIDTH = 640, HEIGHT = 320, FEED = 100;
  var feed = [];
  var stopStream = null;
  var redraw = null;
  var sentTasks = [];

  var KINDS = {
    agent_message: 'message', agent_spawned: 'spawned', agent_terminated: 'stopped',
    task_posted: 'task posted', task_claimed: 'task claimed', task_completed: 'task done', agent_activity: 'activity'
  };

  // ---- topology ----
  function drawTopology(data) {
    var box = $('comms-topology');
    var nodes = (data && data.nodes) || [], edges = (data && data.edges) || [];
    box.textContent = '';
    $('comms-counts').textContent = nodes.length + ' agents, ' + edges.length + ' links';
    if (!nodes.length) { box.appendChild(el('p', { className: 'muted', text: 'No agents are running.' })); return; }
    var links = edges.map(function (e) { return { source: e.from, target: e.to, kind: e.kind }; });
    var placed = Charts.forceLayout(nodes, links, WIDTH, HEIGHT);
    var root = Charts.svg('svg', { viewBox: '0 0 ' + WIDTH + ' ' + HEIGHT, width: '100%', 'class': 'graph comms', role: 'img',
      'aria-label': nodes.length + ' agents, ' + edges.length + ' links' });
    var index = {};
    nodes.forEach(function (n, i) { index[n.id] = i; });
    links.forEach(function (l) {
      var a = placed.pos[index[l.source]], b = placed.pos[index[l.target]];
      if (!a || !b || a === b) return;
      var line = Charts.svg('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y, 'class': 'edge ' + (l.kind === 'parent_child' ? 'parent' : 'peer') });
      line.appendChild(Charts.svg('title', {}, l.kind === 'parent_child' ? 'spawned by' : 'talked with'));
      root.appendChild(line);
    });
    nodes.forEach(function (n, i) {
      var p = placed.pos[i];
      var group = Charts.svg('g', { 'class': 'node state-' + String(n.state).toLowerCase().replace(/[^a-z]/g, ''), 'data-agent': n.name,
        transform: 'translate(' + p.x.toFixed(1) + ',' + p.y.toFixed(1) + ')' });
      group.appendChild(Charts.svg('circle', { r: 9 }));
      var left = p.x > WIDTH / 2;
      group.appendChild(Charts.svg('text', { x: left ? -12 : 12, y: 4, 'text-anchor': left ? 'end' : 'start' }, String(n.name).slice(0, 28)));
      group.appendChild(Charts.svg('title', {}, n.name + ' \u00b7 ' + n.state + ' \u00b7 ' + n.model));
      root.appendChild(group);
    });
    box.appendChild(root);
    box.appendChild(el('p', { className: 'muted', text: 'Solid lines: an agent spawned the other. Dashed lines: agents that sent each other messages.' }));
  }
  function topology() {
    return App.load($('comms-topology'), '/api/comms/topology', null, drawTopology);
  }
  // Messages and spawns change the picture; the graph is drawn again a moment after them.
  function topologySoon() {
    if (redraw) return;
    redraw = setTimeout(function () { redraw = null; topology(); }, 1000);
  }

  // ---- the feed ----
  function renderFeed() {
    var box = $('comms-events');
    App.table(box, ['When', 'What', 'From', 'To', 'Detail'], feed.map(function (e) {
      return [text(e.timestamp), el('span', { className: 'pill', text: KINDS[e.kind] || text(e.kind), 'data-kind': e.kind }),
              text(e.source_name || e.source_id), text(e.target_name || e.target_id || null), text(e.detail)];
    }), 'No messages between agents yet.');
  }
  function remember(event) {
    if (!event || typeof event !== 'object' || !event.id) return false;
    if (feed.some(function (e) { return e.id === event.id; })) return false;
    feed.unshift(event);
    feed.sort(function (a, b) { return String(b.timestamp).localeCompare(String(a.timestamp)); });
    if (feed.length > FEED) feed.length = FEED;
    return true;
  }
  function live(state, kind) {
    var pill = $('comms-live');
    pill.textContent = state;
    pill.className = 'pill ' + (kind || '');
  }
  function openStream() {
    if (stopStream) stopStream();
    live('connecting\u2026');
    stopStream = Api.stream('/api/comms/events/stream', {
      opened: function () { live('live', 'ok'); },
      event: function (event) {
        if (remember(event)) { renderFeed(); topologySoon(); }
      },
      refused: function (reply) {
        live('not live', 'bad');
        $('comms-events').insertBefore(el('p', { className: 'notice bad', text: App.describe(reply, 'GET /api/comms/events/stream') }),
                                       $('comms-events').firstChild);
      },
      ended: function () { live('ended', 'bad'); }
    });
  }
  function loadFeed() {
    return App.load($('comms-events'), '/api/comms/events?limit=' + FEED, null, function (events) {
      feed = [];
      (Array.isArray(events) ? events : []).forEach(remember);
      renderFeed();
    });
  }

  // ---- sending ----
  function pickers() {
    var chosen = App.store.selectedAgent && App.store.selectedAgent.id;
    App.agentPicker($('comms-from'), $('comms-from').value || chosen);
    App.agentPicker($('comms-to'), $('comms-to').value);
    App.agentPicker($('comms-task-agent'), $('comms-task-agent').value, 'anyone who claims it');
  }
  function send(event) {
    event.preventDefault();
    var body = { from_agent_id: $('comms-from').value, to_agent_id: $('comms-to').value, message: $('comms-message').value };
    if (!body.message.trim()) return;
    var node = $('comms-send-result');
    App.said(node, { ok: true }, '', 'Sending\u2026 the receiving agent answers when its turn ends.');
    Api.post('/api/comms/send', body).then(function (r) {
      var data = r.data || {};
      App.said(node, r, 'POST /api/comms/send', 'Answer: ' + text(data.response) + ' (' + text(data.input_tokens) + ' in / ' +
        text(data.output_tokens) + ' out tokens)');
      if (r.ok) $('comms-message').value = '';
      topologySoon();
    });
  }
  function postTask(event) {
    event.preventDefault();
    var body = { title: $('comms-task-title').value.trim(), description: $('comms-task-description').value };
    if ($('comms-task-agent').value) body.assigned_to = $('comms-task-agent').value;
    var priority = $('comms-task-priority').value.trim();
    if (priority !== '') body.priority = Number(priority);
    Api.post('/api/comms/task', body).then(function (r) {
      App.said($('comms-task-result'), r, 'POST /api/comms/task', 'Posted task ' + text(r.data && r.data.task_id) +
        '; an agent takes it with its task tools.');
      if (r.ok) { $('comms-task-title').value = ''; $('comms-task-description').value = ''; }
    });
  }

  // ---- external agents ----
  function partsText(parts) {
    return (parts || []).map(function (p) { return p.text != null ? p.text : (p.name || p.type || ''); }).join(' ');
  }
  function stateOf(task) {
    var s = task && task.status;
    return typeof s === 'string' ? s : (s && s.state) || '\u2013';
  }
  function renderTasks() {
    var box = $('a2a-tasks');
    App.table(box, ['Task', 'Agent', 'State', 'Last message', ''], sentTasks.map(function (t) {
      var messages = t.task.messages || [];
      var last = messages.length ? messages[messages.length - 1] : null;
      var check = button('Ask its state', function () {
        Api.get('/api/a2a/tasks/' + encodeURIComponent(t.task.id) + '/status?url=' + encodeURIComponent(t.url)).then(function (r) {
          if (!r.ok) { App.said($('a2a-result'), r, 'GET /api/a2a/tasks/{id}/status', ''); return; }
          t.task = r.data || t.task;
          renderTasks();
        });
      });
      return [text(t.task.id), t.url, stateOf(t.task), last ? last.role + ': ' + partsText(last.parts) : '\u2013', check];
    }), 'No task was sent to an external agent from this page.');
  }
  function external() {
    var box = $('a2a-agents');
    App.load(box, '/api/a2a/agents', function (d) { return (d && d.agents) || []; }, function (agents) {
      var select = $('a2a-target');
      var current = select.value;
      select.textContent = '';
      agents.forEach(function (a) { select.appendChild(el('option', { value: a.url, text: a.name || a.url, selected: a.url === current })); });
      App.table(box, ['Agent', 'Address', 'Skills', 'Version'], agents.map(function (a) {
        return [el('span', {}, [el('strong', { text: a.name }), el('div', { className: 'muted', text: a.description })]), a.url,
                (a.skills || []).map(function (s) { return s.name || s.id; }).join(', ') || '\u2013', text(a.version)];
      }), 'No external agent is known: discover one by the address that serves its agent card.');
    });
  }

  // ---- the peer network ----
  function peers() {
    var box = $('comms-peers');
    Promise.all([Api.get('/api/network/status'), Api.get('/api/peers')]).then(function (replies) {
      var status = replies[0], list = replies[1];
      box.textContent = '';
      if (!status.ok) { App.notice(box, App.describe(status, 'GET /api/network/status'), 'bad'); return; }
      var d = status.data || {};
      var facts = el('dl', { className: 'facts' });
      [['Peer network', d.enabled ? 'on' : 'off (network_enabled and a shared secret in config.toml)'],
       ['This node', d.node_id || '\u2013'], ['Listening on', d.listen_address || '\u2013'],
       ['Peers', text(d.connected_peers) + ' connected of ' + text(d.total_peers)]].forEach(function (row) {
        facts.appendChild(el('dt', { text: row[0] }));
        facts.appendChild(el('dd', { text: row[1] }));
      });
      box.appendChild(facts);
      var table = el('div');
      box.appendChild(table);
      if (!list.ok) { App.notice(table, App.describe(list, 'GET /api/peers'), 'bad'); return; }
      App.table(table, ['Node', 'Address', 'State', 'Agents'], ((list.data && list.data.peers) || []).map(function (p) {
        return [text(p.node_name || p.node_id), text(p.address), text(p.state),
                (p.agents || []).map(function (a) { return a.name || a; }).join(', ') || '\u2013'];
      }), 'No peer node is connected.');
    });
  }

  function show() {
    var agentsRead = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(agentsRead).then(pickers);
    topology();
    loadFeed().then(openStream);
    external();
    renderTasks();
    peers();
  }
  function hide() {
    if (stopStream) { stopStream(); stopStream = null; }
    if (redraw) { clearTimeout(redraw); redraw = null; }
  }
  function start() {
    $('comms-send-form').addEventListener('submit', send);
    $('comms-task-form').addEventListener('submit', postTask);
    $('a2a-discover-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var url = $('a2a-url').value.trim();
      if (!url) return;
      Api.post('/api/a2a/discover', { url: url }).then(function (r) {
        App.said($('a2a-result'), r, 'POST /api/a2a/discover', 'Found ' + text(r.data && r.data.agent && r.data.agent.name) + '.');
        if (r.ok) { $('a2a-url').value = ''; external(); }
      });
    });
    $('a2a-send-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var url = $('a2a-target').value, message = $('a2a-message').value;
      if (!url || !message.trim()) {
        App.said($('a2a-result'), { ok: false, status: 400, data: { detail: 'pick a discovered agent and write a message' } }, 'A2A', '');
        return;
      }
      Api.post('/api/a2a/send', { url: url, message: message }).then(function (r) {
        App.said($('a2a-result'), r, 'POST /api/a2a/send', 'Sent: task ' + text(r.data && r.data.id) + ' is ' + stateOf(r.data) + '.');
        if (r.ok && r.data) { sentTasks.unshift({ url: url, task: r.data }); $('a2a-message').value = ''; renderTasks(); }
      });
    });
  }
  App.register('comms', { start: start, show: show, hide: hide });
})();
