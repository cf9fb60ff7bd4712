// Orchestration traces: the newest traces, and for a chosen one its delegation tree, its cost
// per agent and its events.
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
        return [name(a.agent_id), a.tokens_in, a.tokens_out, a.cost_usd, a.duration_ms];
      }).concat([['Total', '', String(cost.total_tokens || 0) + ' tokens', cost.total_cost_usd, cost.total_duration_ms]]));
    });
    App.load($('trace-events'), base, function (d) { return Array.isArray(d) ? d : []; }, function (events) {
      App.table($('trace-events'), ['When', 'Agent', 'Event'], events.map(function (e) {
        var kind = e.event_type && typeof e.event_type === 'object' ? e.event_type.type : e.event_type;
        return [e.timestamp || '–', name(e.agent_id), String(kind || '–')];
      }), 'This trace has no events.');
    });
  }
  function show() {
    var box = $('traces-list');
    App.load(box, '/api/orchestration/traces', function (d) { return Array.isArray(d) ? d : (d && d.traces) || []; }, function (rows) {
      App.table(box, ['Trace', 'Orchestrator', 'Last event', 'Events', ''], rows.map(function (t) {
        return [t.trace_id, name(t.orchestrator_id), t.last_event_at, String(t.event_count),
          el('button', { type: 'button', className: 'secondary', text: 'Open', on: { click: function () { detail(t.trace_id); } } })];
      }), 'No orchestration traces yet: they appear when an agent delegates to another.');
      if (chosen) detail(chosen);
    });
  }
  App.register('traces', { show: show });
})();
