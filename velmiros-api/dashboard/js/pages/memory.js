// An agent's graph memory: its nodes and edges drawn as a graph (laid out by the bundled force
// simulation, zoomed and panned), a node's explanation on click, full-text search, the memory switches,
// remembering or forgetting a fact, what the agent remembers (facts, failures, procedures),
// the facts of a scope forgotten, the runs it recorded, failures found by words, every agent's
// node counts, snapshots (viewed, taken, rolled back to) and the reset, and the shared
// key-value memory.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, Charts = window.VelmirosCharts;
  var $ = App.$, el = App.el, button = App.button;

  function agentId() { return $('memory-agent').value; }
  function query(extra) { return '?agent_id=' + encodeURIComponent(agentId()) + (extra || ''); }
  function say(reply, route, okText) {
    App.notice($('memory-result'), reply.ok ? okText : App.describe(reply, route), reply.ok ? 'ok' : 'bad');
  }

  function explain(node) {
    var box = $('memory-node');
    var e = node.explain || {};
    box.textContent = '';
    box.appendChild(el('h3', { text: (node.label || node.id) }));
    box.appendChild(el('p', { className: 'muted', text: node.kind + ' · ' + node.id + (node.created_at ? ' · ' + node.created_at : '') }));
    if (e.what_happened) box.appendChild(el('p', { text: e.what_happened }));
    if (e.why_happened) box.appendChild(el('p', { className: 'muted', text: e.why_happened }));
    var relations = e.relations || [];
    if (relations.length) {
      box.appendChild(el('ul', {}, relations.map(function (r) {
        return el('li', { text: (r.direction === 'out' ? '\u2192 ' : '\u2190 ') + r.rel + ' ' + (r.peer_label || r.peer_id) });
      })));
    }
    box.appendChild(el('button', { type: 'button', className: 'danger', text: 'Delete this node', on: { click: function () {
      if (!confirm('Delete this memory node?')) return;
      Api.post('/api/graph-memory/delete-node', { agent_id: agentId(), node_id: node.id }).then(function (r) {
        say(r, 'POST /api/graph-memory/delete-node', 'Node deleted.');
        if (r.ok) graph();
      });
    } } }));
  }
  var drawn = null;
  function draw(data) {
    var box = $('memory-graph');
    var nodes = (data && data.nodes) || [], edges = (data && data.edges) || [];
    box.textContent = '';
    drawn = null;
    if (!nodes.length) { box.appendChild(el('p', { className: 'muted', text: 'This agent remembers nothing yet.' })); return; }
    box.appendChild(el('div', { className: 'graph-tools' }, [
      button('+', function () { if (drawn) drawn.zoomBy(1.5); }),
      button('−', function () { if (drawn) drawn.zoomBy(1 / 1.5); }),
      button('Whole graph', function () { if (drawn) drawn.reset(); }),
      el('span', { className: 'muted', text: 'Drag to move, scroll to zoom; zoom in to read more labels.' })]));
    drawn = Charts.graph(box, nodes, edges, { height: 520, click: explain });
    $('memory-counts').textContent = nodes.length + ' nodes, ' + edges.length + ' edges';
  }
  var GRAPH_LIMIT = 500;
  function graph() {
    if (!agentId()) return;
    App.load($('memory-graph'), '/api/graph-memory' + query('&limit=' + GRAPH_LIMIT), null, function (data) {
      draw(data);
      facts(data);
    }).then(function (data) {
      if (!data) App.notice($('memory-facts'), 'The facts could not be read with the graph above.', 'bad');
    });
  }
  // The facts the graph holds, newest first: those the agent's turns stored and those remembered
  // here, each with the scope it was remembered under, when it has one.
  var SCOPE_WORDS = { agent_private: 'private to the agent', workspace_shared: 'shared in the workspace', org_shared: 'shared in the organisation' };
  function scopeOf(tags) {
    var tag = (tags || []).filter(function (t) { return String(t).indexOf('scope:') === 0; })[0];
    if (!tag) return '\u2013';
    var name = tag.slice(6);
    return SCOPE_WORDS[name] || name.replace(/_/g, ' ');
  }
  function facts(data) {
    // Missions and features share the facts' category; only a fact carries the fact's text.
    var nodes = ((data && data.nodes) || []).filter(function (n) { return n.kind === 'semantic' && n.meta && typeof n.meta.fact === 'string'; });
    nodes.sort(function (a, b) { return (b.created_at || 0) - (a.created_at || 0); });
    var partial = ((data && data.nodes) || []).length >= GRAPH_LIMIT;
    App.table($('memory-facts'), ['Fact', 'Confidence', 'Scope'], nodes.map(function (n) {
      var meta = n.meta || {};
      return [meta.fact || n.label, meta.confidence == null ? '\u2013' : Math.round(meta.confidence * 100) + ' %', scopeOf(meta.tags)];
    }), 'No facts yet.');
    if (partial) $('memory-facts').appendChild(el('p', { className: 'muted', text: 'The facts among the newest ' + GRAPH_LIMIT + ' nodes of the graph.' }));
  }
  // A node of the graph in words: what it holds by its kind, never its stored record.
  var KIND_WORDS = { episode: 'turn', semantic: 'fact', procedural: 'procedure', persona: 'trait', runtime_state: 'runtime state',
                     trajectory: 'run', failure: 'failure', mission: 'mission', feature: 'feature', assertion: 'check',
                     handoff: 'hand-off', extension: 'extension' };
  function kindOf(node) {
    var kind = (node.node_type && node.node_type.type) || node.memory_category || '';
    return KIND_WORDS[kind] || String(kind || '\u2013').replace(/_/g, ' ');
  }
  function cut(text, length) {
    text = String(text).replace(/\s+/g, ' ').trim();
    return text.length > length ? text.slice(0, length - 1) + '\u2026' : text;
  }
  function quoted(text) { return '\u201c' + cut(text, 120) + '\u201d'; }
  function summaryOf(node) {
    var t = node.node_type || {};
    // Facts, turns, procedures, traits and extension records keep their fields beside the kind;
    // the other kinds keep them in a member named after the kind.
    var inner = t[t.type] && typeof t[t.type] === 'object' ? t[t.type] : {};
    switch (t.type) {
      case 'semantic': return t.fact ? cut(t.fact, 240) : 'A fact without text';
      case 'episode': {
        var parts = [];
        if (t.user_message) parts.push('Asked ' + quoted(t.user_message));
        if (t.assistant_response) parts.push((parts.length ? 'answered ' : 'Answered ') + quoted(t.assistant_response));
        if (t.delegation_to) parts.push('handed to ' + t.delegation_to);
        if ((t.tool_calls || []).length) parts.push((parts.length ? 'with ' : 'Used ') + t.tool_calls.join(', '));
        return parts.length ? parts.join(', ') : 'A turn';
      }
      case 'procedural': return (t.pattern_name || 'A procedure') + ((t.tool_sequence || []).length ? ': ' + t.tool_sequence.map(function (x) { return x.name || x; }).join(' \u2192 ') : '');
      case 'persona': return (t.trait_name || 'A trait') + (t.strength == null ? '' : ' (' + Number(t.strength).toFixed(2) + ')');
      case 'runtime_state': return 'The agent\u2019s state after ' + App.text(inner.turn_count) + ' turns';
      case 'trajectory': return 'A run: ' + String(inner.outcome || 'unknown').replace(/_/g, ' ') + ', ' + (inner.steps || []).length + ' steps';
      case 'failure': return (inner.source ? inner.source + ': ' : '') + cut(inner.message || 'no message', 240);
      case 'mission': return 'Mission: ' + cut(inner.objective_md || inner.mission_id || '', 160);
      case 'feature': return 'Feature: ' + cut(inner.description || inner.feature_id || '', 160);
      case 'assertion': return 'Check: ' + cut(inner.description || inner.assertion_id || '', 160);
      case 'handoff': return 'Hand-off of ' + (inner.feature_id || 'a feature');
      case 'extension': return 'A record of ' + (t.kind || 'an extension');
      default: return 'A ' + kindOf(node) + ' node';
    }
  }
  function search() {
    var q = $('memory-query').value.trim();
    var box = $('memory-found');
    if (!q || !agentId()) return;
    App.load(box, '/api/graph-memory/nodes/search' + query('&q=' + encodeURIComponent(q)), function (d) { return (d && d.nodes) || []; }, function (nodes) {
      App.table(box, ['Kind', 'What', 'Node'], nodes.map(function (n) {
        return [kindOf(n), summaryOf(n), String(n.id).slice(0, 8)];
      }), 'Nothing matches "' + q + '".');
    });
  }
  function controls() {
    if (!agentId()) return;
    var box = $('memory-controls');
    App.load(box, '/api/graph-memory/controls' + query(), function (d) { return (d && d.controls) || {}; }, function (values) {
      box.textContent = '';
      Object.keys(values).forEach(function (key) {
        var input = el('input', { type: 'checkbox', checked: !!values[key], 'data-control': key });
        input.addEventListener('change', function () {
          var body = { agent_id: agentId() };
          box.querySelectorAll('input[data-control]').forEach(function (c) { body[c.getAttribute('data-control')] = c.checked; });
          Api.put('/api/graph-memory/controls', body).then(function (r) { say(r, 'PUT /api/graph-memory/controls', 'Memory switches saved.'); controls(); });
        });
        box.appendChild(el('label', { className: 'switch' }, [input, document.createTextNode(' ' + key.replace(/_/g, ' '))]));
      });
    });
  }
  // ---- what the agent remembers: failures it recalls and procedures it learnt (its facts come
  // with the graph) ----
  function recall() {
    if (!agentId()) return;
    App.load($('memory-failures'), '/api/graph-memory/failures/recent' + query('&limit=20'), function (d) { return (d && d.failures) || []; }, function (rows) {
      App.table($('memory-failures'), ['Failure', 'When'], rows.map(function (n) {
        return [summaryOf(n), App.text(n.created_at || n.timestamp)];
      }), 'No failures recalled.');
    });
    App.load($('memory-procedures'), '/api/graph-memory/procedures' + query('&limit=20'), function (d) { return (d && d.procedures) || []; }, function (rows) {
      App.table($('memory-procedures'), ['Procedure', 'Tools'], rows.map(function (p) {
        var name = p.name || p.title || p.summary || p.description || JSON.stringify(p).slice(0, 120);
        var tools = p.tools || p.tool_sequence || p.tool_names;
        return [String(name), Array.isArray(tools) ? tools.map(function (t) { return t.name || t; }).join(' \u2192 ') : App.text(tools)];
      }), 'No procedures learnt yet.');
    });
  }

  // ---- snapshots: kept copies of the graph, rolled back to, and the reset ----
  function snapshots() {
    var box = $('memory-snapshots');
    if (!agentId()) return;
    memoryAudit();
    App.load(box, '/api/graph-memory/snapshots' + query(), function (d) { return (d && d.snapshots) || []; }, function (rows) {
      App.table(box, ['Snapshot', 'Taken', 'Size', ''], rows.map(function (snap) {
        return [snap.id, new Date(snap.created_ms).toISOString().replace('T', ' ').slice(0, 19), Charts.plain(snap.size_bytes) + ' B',
          el('span', { className: 'actions', 'data-snapshot': snap.id }, [button('Roll back to it', function () {
            if (!confirm('Replace the agent\u2019s graph memory with ' + snap.id + '? A copy of the current graph is kept first.')) return;
            Api.post('/api/graph-memory/rollback', { agent_id: agentId(), snapshot_id: snap.id, reason: 'dashboard' }).then(function (r) {
              say(r, 'POST /api/graph-memory/rollback', 'Rolled back to ' + snap.id + '.');
              graph();
              snapshots();
            });
          }), button('View', function () {
            App.load($('memory-graph'), '/api/graph-memory/snapshot-graph' + query('&limit=200&snapshot_id=' + encodeURIComponent(snap.id)), null, function (data) {
              draw(data);
              $('memory-counts').textContent += ' in the snapshot ' + snap.id;
            });
          }, 'secondary snapshot-view')])];
      }), 'No snapshots of this agent\u2019s graph yet.');
    });
  }
  // The trail of changes made to this agent's graph by hand: snapshots, roll-backs, resets,
  // deleted nodes.
  function memoryAudit() {
    var box = $('memory-audit');
    if (!agentId()) return;
    App.load(box, '/api/graph-memory/audit' + query('&limit=20'), function (d) { return (d && d.entries) || []; }, function (rows) {
      App.table(box, ['When', 'Change', 'Detail'], rows.map(function (e) {
        return [e.ts_ms ? new Date(e.ts_ms).toISOString().replace('T', ' ').slice(0, 19) : '\u2013', String(e.action).replace(/_/g, ' '),
                e.detail && typeof e.detail === 'object' ? Object.keys(e.detail).map(function (k) { return k + ': ' + App.text(e.detail[k]); }).join(', ') : App.text(e.detail)];
      }), 'No changes were made to this graph by hand.');
    });
  }
  function takeSnapshot(event) {
    event.preventDefault();
    var label = $('snapshot-label').value.trim();
    Api.post('/api/graph-memory/snapshot', label ? { agent_id: agentId(), label: label } : { agent_id: agentId() }).then(function (r) {
      say(r, 'POST /api/graph-memory/snapshot', 'Snapshot ' + (r.data && r.data.snapshot_id) + ' taken.');
      if (r.ok) $('snapshot-label').value = '';
      snapshots();
    });
  }
  function resetGraph() {
    if (!confirm('Empty this agent\u2019s graph memory? A snapshot is taken first.')) return;
    Api.post('/api/graph-memory/reset', { agent_id: agentId(), reason: 'dashboard', create_snapshot: true }).then(function (r) {
      say(r, 'POST /api/graph-memory/reset', 'The graph memory is empty; its snapshot is listed below.');
      graph();
      snapshots();
    });
  }

  // ---- the shared key-value memory ----
  // Every agent reads and writes the same store (hands record their metrics there); the route
  // names the selected agent.
  function kvBase() { return '/api/memory/agents/' + encodeURIComponent(agentId()) + '/kv'; }
  function keyValues() {
    var box = $('memory-kv');
    if (!agentId()) return;
    App.load(box, kvBase(), function (d) { return (d && d.kv_pairs) || []; }, function (pairs) {
      pairs.sort(function (a, b) { return String(a.key).localeCompare(String(b.key)); });
      App.table(box, ['Key', 'Value', ''], pairs.map(function (p) {
        return [p.key, el('code', { text: JSON.stringify(p.value) }), el('span', { className: 'actions', 'data-key': p.key }, [
          button('Edit', function () { $('kv-key').value = p.key; $('kv-value').value = JSON.stringify(p.value); }),
          button('Delete', function () {
            if (!confirm('Delete the key ' + p.key + '?')) return;
            Api.del(kvBase() + '/' + encodeURIComponent(p.key)).then(function (r) {
              App.said($('kv-result'), r, 'DELETE /api/memory/agents/{id}/kv/{key}', 'Deleted ' + p.key + '.');
              keyValues();
            });
          }, 'danger')])];
      }), 'The shared memory holds no keys.');
    });
  }
  function saveKeyValue(event) {
    event.preventDefault();
    var key = $('kv-key').value.trim(), raw = $('kv-value').value;
    if (!key) return;
    // A value that reads as JSON is stored as such; anything else as text.
    var value;
    try { value = JSON.parse(raw); } catch (e) { value = raw; }
    Api.put(kvBase() + '/' + encodeURIComponent(key), { value: value }).then(function (r) {
      App.said($('kv-result'), r, 'PUT /api/memory/agents/{id}/kv/{key}', 'Stored ' + key + '.');
      if (r.ok) { $('kv-key').value = ''; $('kv-value').value = ''; keyValues(); }
    });
  }
  // ---- runs it recorded (trajectories), failures found by words, and every agent's memory ----
  function when(seconds) { return seconds ? new Date(Number(seconds) * 1000).toISOString().slice(0, 19).replace('T', ' ') : '\u2013'; }
  function trajectories() {
    if (!agentId()) return;
    var box = $('memory-trajectories');
    App.load(box, '/api/trajectories' + query('&limit=20'), function (d) { return (d && d.trajectories) || []; }, function (rows) {
      App.table(box, ['When', 'Outcome', 'Steps', 'Took', 'Session'], rows.map(function (t) {
        var steps = t.steps || [];
        return [when(t.recorded_at), App.text(t.outcome), steps.length + (steps.length ? ': ' + steps.map(function (st) { return (st.adapter ? st.adapter + '.' : '') + (st.operation || '?') + (st.success === false ? ' \u2717' : ''); }).slice(0, 6).join(' \u2192 ') : ''),
                t.duration_ms == null ? '\u2013' : (Number(t.duration_ms) / 1000).toFixed(1) + ' s', String(t.session_id || '').slice(0, 8)];
      }), 'No run is recorded yet.');
    });
  }
  function findFailure() {
    var q = $('memory-failure-query').value.trim();
    var box = $('memory-failure-found');
    if (!q || !agentId()) return;
    App.load(box, '/api/graph-memory/failures/search' + query('&q=' + encodeURIComponent(q)), function (d) { return (d && d.failures) || []; }, function (rows) {
      App.table(box, ['Failure', 'When'], rows.map(function (n) {
        return [summaryOf(n), App.text(n.created_at || n.timestamp)];
      }), 'No failure matches "' + q + '".');
    });
  }
  function fleet() {
    var box = $('memory-fleet');
    App.load(box, '/api/graph-memory/fleet-node-counts', null, function (d) {
      d = d || {};
      var kinds = d.by_kind || {};
      box.textContent = '';
      box.appendChild(el('p', { className: 'muted', text: App.text(d.agents_with_db_opened) + ' of ' + App.text(d.agents_registered) + ' agents have a memory; ' + App.text(kinds.total) + ' nodes in all.' }));
      Charts.bars(box.appendChild(el('div')), Object.keys(kinds).filter(function (k) { return k !== 'total'; }).map(function (k) {
        return { label: k.replace(/_/g, ' '), value: kinds[k] };
      }), { empty: 'No agent remembers anything yet.' });
    });
  }
  function show() {
    var refreshed = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(refreshed).then(function () {
      App.agentPicker($('memory-agent'), $('memory-agent').value || (App.store.selectedAgent && App.store.selectedAgent.id));
      if (!agentId()) {
        ['memory-graph', 'memory-controls', 'memory-found', 'memory-kv', 'memory-snapshots', 'memory-facts', 'memory-failures',
         'memory-procedures', 'memory-audit', 'memory-trajectories', 'memory-fleet'].forEach(function (id) { App.notice($(id), 'No agents, so no memory to show.', 'muted'); });
        return;
      }
      graph();
      controls();
      keyValues();
      snapshots();
      recall();
      trajectories();
      fleet();
      if (!$('memory-found').children.length) App.notice($('memory-found'), 'Search the memory by words.', 'muted');
    });
  }
  function wire() {
    $('memory-agent').addEventListener('change', function () { $('memory-node').textContent = ''; graph(); controls(); snapshots(); recall(); trajectories(); });
    $('snapshot-form').addEventListener('submit', takeSnapshot);
    $('memory-reset').addEventListener('click', resetGraph);
    $('kv-form').addEventListener('submit', saveKeyValue);
    $('memory-search-form').addEventListener('submit', function (event) { event.preventDefault(); search(); });
    $('memory-scope-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var scope = $('memory-scope').value;
      if (!agentId() || !confirm('Forget every fact of the scope ' + scope + '?')) return;
      Api.post('/api/graph-memory/clear-scope', { agent_id: agentId(), scope: scope, reason: 'dashboard' }).then(function (r) {
        say(r, 'POST /api/graph-memory/clear-scope', 'Forgot ' + App.text(r.data && r.data.deleted) + ' fact(s) of ' + scope + '.');
        if (r.ok) { graph(); recall(); }
      });
    });
    $('memory-failure-form').addEventListener('submit', function (event) { event.preventDefault(); findFailure(); });
    $('memory-remember-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var fact = $('memory-fact').value.trim();
      if (!fact) return;
      Api.post('/api/graph-memory/remember', { agent_id: agentId(), fact: fact }).then(function (r) {
        say(r, 'POST /api/graph-memory/remember', 'Remembered.');
        if (r.ok) { $('memory-fact').value = ''; graph(); recall(); }
      });
    });
    $('memory-forget').addEventListener('click', function () {
      var fact = $('memory-fact').value.trim();
      if (!fact) return;
      Api.post('/api/graph-memory/forget', { agent_id: agentId(), fact: fact }).then(function (r) {
        say(r, 'POST /api/graph-memory/forget', 'Forgot ' + ((r.data && r.data.deleted) || 0) + ' fact(s).');
        if (r.ok) graph();
      });
    });
  }
  App.register('memory', { start: wire, show: show });
})();
