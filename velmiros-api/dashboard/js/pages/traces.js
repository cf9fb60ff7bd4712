// Orchestration traces: the newest traces, and for a chosen one its delegation tree, its cost
// per agent, what it shows while it runs, and its events; and an agent's quotas with those of the
// sub-agents it spawned.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el;
  var chosen = null;

  function name(id) {
    var agent = (App.store.agents || []).filter(function (a) { return a.id === id; })[0];
    return agent ? agent.name : String(id || '–').slice(0, 8);
  }
  function tree(node) {
    if (!node || typeof node !== 'object') return null;
    return el('li', {}, [el('span', { text: name(node.agent_id) }),
      (node.children || []).length ? el('ul', {}, node.children.map(tree)) : null]);
  }
  function detail(id) {
    chosen = id;
    var base = '/api/orchestration/traces/' + encodeURIComponent(id);
    $('trace-title').textContent = id;
    $('trace-card').hidden = false;
    App.load($('trace-tree'), base + '/tree', null, function (root) {
      $('trace-tree').textContent = '';
      $('trace-tree').appendChild(el('ul', { className: 'tree' }, [tree(root)]));
    });
    App.load($('trace-cost'), base + '/cost', null, function (cost) {
      cost = cost || {};
      App.table($('trace-cost'), ['Agent', 'Tokens in', 'Tokens out', 'Cost (USD)', 'Time (ms)'], (cost.by_agent || []).map(function (a) {
        return [name(a.agent_id), a.tokens_in, a.tokens_out, window.VelmirosCharts.money(a.cost_usd), a.duration_ms];
      }).concat([['Total', '', String(cost.total_tokens || 0) + ' tokens', window.VelmirosCharts.money(cost.total_cost_usd), cost.total_duration_ms]]));
    });
    live(id);
    App.load($('trace-events'), base, function (d) { return Array.isArray(d) ? d : []; }, function (events) {
      App.table($('trace-events'), ['When', 'Agent', 'Event'], events.map(function (e) {
        var kind = e.event_type && typeof e.event_type === 'object' ? e.event_type.type : e.event_type;
        return [e.timestamp || '–', name(e.agent_id), String(kind || '–')];
      }), 'This trace has no events.');
    });
  }
  // ---- quotas: an agent's limits and use, with the sub-agents it spawned ----
  function quotaLine(q) {
    var parts = [];
    parts.push((q.used_llm_tokens || 0) + (q.max_llm_tokens_per_hour ? ' of ' + q.max_llm_tokens_per_hour : '') + ' tokens this hour');
    if (q.max_cost_per_hour_usd) parts.push('at most $' + q.max_cost_per_hour_usd + ' an hour');
    if (q.max_tool_calls_per_minute) parts.push(q.max_tool_calls_per_minute + ' tool calls a minute');
    parts.push((q.active_subagents || 0) + (q.max_subagents ? ' of ' + q.max_subagents : '') + ' sub-agents');
    if (q.max_spawn_depth) parts.push('depth ' + (q.spawn_subtree_height || 0) + ' of ' + q.max_spawn_depth);
    if (q.llm_token_billing_agent_id) parts.push('billed to ' + name(q.llm_token_billing_agent_id));
    return parts.join(' \u00b7 ');
  }
  function quotaNode(node) {
    return el('li', { 'data-agent': node.name }, [el('strong', { text: node.name }),
      el('span', { className: 'muted', text: ' ' + quotaLine(node.quota || {}) }),
      (node.children || []).length ? el('ul', {}, node.children.map(quotaNode)) : null]);
  }
  function quotas() {
    var id = $('quota-agent').value;
    var box = $('quota-tree');
    if (!id) { App.notice(box, 'No agents.', 'muted'); return; }
    App.load(box, '/api/orchestration/quota-tree/' + encodeURIComponent(id), null, function (root) {
      box.textContent = '';
      box.appendChild(el('ul', { className: 'tree' }, [quotaNode(root || {})]));
    });
  }
  // What a running orchestration shows now; a trace that has ended has no such view.
  function live(id) {
    var box = $('trace-live');
    Api.get('/api/orchestration/traces/' + encodeURIComponent(id) + '/live').then(function (r) {
      if (r.status === 404 && !App.missing(r)) { App.notice(box, 'Not running now.', 'muted'); return; }
      if (!r.ok) { App.notice(box, App.describe(r, 'GET /api/orchestration/traces/{trace_id}/live'), 'bad'); return; }
      box.textContent = '';
      box.appendChild(el('pre', { className: 'config', text: JSON.stringify(r.data, null, 2) }));
    });
  }
  function show() {
    Promise.resolve(window.VelmirosAgents ? window.VelmirosAgents() : null).then(function () {
      App.agentPicker($('quota-agent'), $('quota-agent').value || (App.store.selectedAgent && App.store.selectedAgent.id));
      quotas();
    });
    var box = $('traces-list');
    App.load(box, '/api/orchestration/traces', function (d) { return Array.isArray(d) ? d : (d && d.traces) || []; }, function (rows) {
      App.table(box, ['Trace', 'Orchestrator', 'Last event', 'Events', ''], rows.map(function (t) {
        return [t.trace_id, name(t.orchestrator_id), t.last_event_at, String(t.event_count),
          el('button', { type: 'button', className: 'secondary', text: 'Open', on: { click: function () { detail(t.trace_id); } } })];
      }), 'No orchestration traces yet: they appear when an agent delegates to another.');
      if (chosen) detail(chosen);
    });
  }
  App.register('traces', { show: show, start: function () { $('quota-agent').addEventListener('change', quotas); } });
})();
