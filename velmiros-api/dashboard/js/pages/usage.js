// Usage and budget: the spend of the last days as columns, the totals per agent and per model as
// bars (cost, tokens or calls), today's use per agent and the last hour's per model, the global
// budget's spend against its limits with a form to change them, each agent's spend of today
// against its daily limit, what compression and the prompt cache saved, the model tier's own
// switching (every figure of it on request), the memory taken into prompts (in all, per hour,
// the latest turns), and each agent's compression profiles per project.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, Charts = window.VelmirosCharts;
  var $ = App.$, el = App.el;
  var MEASURES = {
    cost: { label: 'Cost (USD)', daily: 'cost_usd', agent: 'cost_usd', model: 'total_cost_usd' },
    tokens: { label: 'Tokens', daily: 'tokens', agent: 'total_tokens', model: null },
    calls: { label: 'Calls', daily: 'calls', agent: 'call_count', model: 'call_count' }
  };
  var LIMITS = [['hourly', 'This hour'], ['daily', 'Today'], ['monthly', 'This month']];

  function measure() { return MEASURES[$('usage-measure').value] || MEASURES.cost; }
  var money = Charts.money;
  function formatOf(m) { return m === MEASURES.cost ? money : Charts.plain; }
  function modelValue(row, m) {
    if (m.model) return row[m.model];
    return (row.total_input_tokens || 0) + (row.total_output_tokens || 0);
  }
  function facts(container, data) {
    var list = el('dl', { className: 'facts' });
    Object.keys(data || {}).forEach(function (key) {
      var value = data[key];
      if (value !== null && typeof value === 'object') return;
      list.appendChild(el('dt', { text: key.replace(/_/g, ' ') }));
      list.appendChild(el('dd', { text: /_usd$/.test(key) ? money(value) : value == null ? '–' : String(value) }));
    });
    container.textContent = '';
    container.appendChild(list);
  }

  function daily() {
    var m = measure();
    App.load($('usage-daily'), '/api/usage/daily', null, function (data) {
      var days = ((data && data.days) || []).slice().sort(function (a, b) { return a.date < b.date ? -1 : 1; });
      Charts.columns($('usage-daily'), days.map(function (d) {
        return { label: String(d.date).slice(5), value: d[m.daily] };
      }), { title: m.label + ' per day', format: formatOf(m), empty: 'No usage recorded in the last days.' });
    });
  }
  function agents() {
    var m = measure();
    App.load($('usage-agents'), '/api/usage', function (data) { return (data && data.agents) || []; }, function (rows) {
      Charts.bars($('usage-agents-chart'), rows.map(function (r) {
        return { label: r.name || r.agent_id, value: r[m.agent] };
      }), { title: m.label + ' per agent', format: formatOf(m), empty: 'No agents.' });
      App.table($('usage-agents'), ['Agent', 'Tokens in', 'Tokens out', 'Cost', 'Calls', 'Tool calls'], rows.map(function (r) {
        return [r.name || r.agent_id, r.input_tokens, r.output_tokens, money(r.cost_usd), r.call_count, r.tool_calls];
      }), 'No usage recorded yet.');
    });
  }
  function models() {
    var m = measure();
    App.load($('usage-models'), '/api/usage/by-model', function (data) { return (data && data.models) || []; }, function (rows) {
      Charts.bars($('usage-models-chart'), rows.map(function (r) {
        return { label: r.model, value: modelValue(r, m) };
      }), { title: m.label + ' per model', format: formatOf(m), empty: 'No model has been called yet.' });
      App.table($('usage-models'), ['Model', 'Tokens in', 'Tokens out', 'Cost', 'Calls'], rows.map(function (r) {
        return [r.model, r.total_input_tokens, r.total_output_tokens, money(r.total_cost_usd), r.call_count];
      }), 'No usage recorded yet.');
    });
  }
  function budget() {
    App.load($('usage-budget'), '/api/budget', null, function (data) {
      data = data || {};
      Charts.bars($('usage-budget'), LIMITS.map(function (pair) {
        return { label: pair[1], value: data[pair[0] + '_spend'] || 0, limit: data[pair[0] + '_limit'] || 0 };
      }), { title: 'Spend against the budget', format: money, ofLimit: true });
      var form = $('budget-form');
      LIMITS.forEach(function (pair) {
        var input = form.elements['max_' + pair[0] + '_usd'];
        if (document.activeElement !== input) input.value = data[pair[0] + '_limit'] || 0;
      });
      if (document.activeElement !== form.elements.alert_threshold) form.elements.alert_threshold.value = data.alert_threshold == null ? '' : data.alert_threshold;
    });
    App.load($('usage-budget-agents'), '/api/budget/agents', function (data) { return (data && data.agents) || []; }, function (rows) {
      Charts.bars($('usage-budget-agents'), rows.map(function (r) {
        return { label: r.name || r.agent_id, value: r.daily_cost_usd || 0, limit: r.daily_limit || 0 };
      }), { title: 'Spend of today per agent', format: money, empty: 'No agents.', ofLimit: true });
    });
  }
  function summary() {
    App.load($('usage-summary'), '/api/usage/summary', null, function (data) { facts($('usage-summary'), data); });
  }
  // The fleet's recent slices: each agent's calls and cost of today, each model's of the last hour.
  function recent() {
    var m = measure();
    App.load($('usage-recent-agents'), '/api/usage/fleet-insights', null, function (data) {
      data = data || {};
      var names = {};
      (App.store.agents || []).forEach(function (a) { names[a.id] = a.name; });
      var agentValue = m === MEASURES.cost ? 'cost_usd' : m === MEASURES.calls ? 'llm_calls' : null;
      var modelValue = m === MEASURES.cost ? 'cost_usd' : m === MEASURES.calls ? 'calls' : 'tokens';
      if (agentValue) {
        Charts.bars($('usage-recent-agents'), (data.today_by_agent || []).map(function (r) {
          return { label: names[r.agent_id] || String(r.agent_id).slice(0, 8), value: r[agentValue] };
        }), { title: m.label + ' of today per agent', format: formatOf(m), empty: 'No agent has worked today.' });
      } else {
        App.notice($('usage-recent-agents'), 'Tokens of today are not counted per agent; pick cost or calls.', 'muted');
      }
      Charts.bars($('usage-recent-models'), (data.last_hour_usage_models || []).map(function (r) {
        return { label: r.model, value: r[modelValue] };
      }), { title: m.label + ' of the last hour per model', format: formatOf(m), empty: 'No model was called in the last hour.' });
    });
  }
  // What compression and the prompt cache saved: the estimates of the chosen window, the tokens
  // saved per hour of the last two days, and today's metered spend beside those estimates.
  function savings() {
    var box = $('usage-savings');
    var window_ = $('savings-window').value;
    Api.get('/api/usage/compression?window=' + window_).then(function (r) {
      if (!r.ok) { App.notice(box, App.describe(r, 'GET /api/usage/compression'), 'bad'); return; }
      var d = r.data || {};
      var list = el('dl', { className: 'facts' });
      [['Input tokens saved by compression', Charts.plain(d.estimated_compression_tokens_saved)],
       ['Input tokens read from the prompt cache', Charts.plain(d.cache_read_input_tokens)],
       ['Input tokens saved in all', Charts.plain(d.estimated_total_input_tokens_saved)],
       ['Saved by compression (estimate)', money(d.estimated_compression_cost_saved_usd)],
       ['Saved by the cache (estimate)', money(d.estimated_cache_cost_saved_usd)],
       ['Saved in all (estimate)', money(d.estimated_total_cost_saved_usd)]].forEach(function (row) {
        list.appendChild(el('dt', { text: row[0] }));
        list.appendChild(el('dd', { text: row[1], 'data-saving': row[0] }));
      });
      box.textContent = '';
      box.appendChild(list);
      if (d.compression_summary_error) box.appendChild(el('p', { className: 'muted', text: 'The compression records could not be read; only the switching counts are shown.' }));
    });
    App.load($('usage-savings-hourly'), '/api/usage/compression-hourly?hours=48', function (d) { return (d && d.buckets) || []; }, function (buckets) {
      Charts.columns($('usage-savings-hourly'), buckets.map(function (b) {
        return { label: String(b.hour).slice(11, 13) + 'h', value: b.input_tokens_saved };
      }), { title: 'Input tokens saved per hour', empty: 'Compression saved nothing in the last two days.' });
    });
    App.load($('usage-reconciliation'), '/api/usage/reconciliation', null, function (d) {
      var spend = (d && d.metered_spend) || {}, guesses = (d && d.lev_estimates_today_usd) || {};
      var list = el('dl', { className: 'facts' });
      var calls = function (n) { return Charts.plain(n) + (Number(n) === 1 ? ' call' : ' calls'); };
      [['Metered spend today', money(spend.cost_usd) + ' over ' + calls(spend.calls)],
       ['Estimated savings today', money(guesses.combined_estimates)],
       ['Free routes today', calls(d && d.free_routes_today && d.free_routes_today.calls)]].forEach(function (row) {
        list.appendChild(el('dt', { text: row[0] }));
        list.appendChild(el('dd', { text: row[1] }));
      });
      $('usage-reconciliation').textContent = '';
      $('usage-reconciliation').appendChild(list);
    });
  }
  // How often the model tier switched itself down and back (adaptive eco), and what the
  // memory the turns took into their prompts came to, in the savings card's window.
  function switching() {
    var window_ = $('savings-window').value;
    App.load($('usage-adaptive'), '/api/usage/adaptive-eco?window=' + window_, null, function (d) {
      facts($('usage-adaptive'), d);
    });
    if ($('usage-replay-more').open) replay();
    var days = { all: 30, '30d': 30, '7d': 7, '1d': 1 }[window_] || 30;
    App.load($('usage-memory-prompts'), '/api/graph-memory/accounting/summary?window_days=' + days, function (d) { return d && d.summary; }, function (summary) {
      if (!summary || typeof summary !== 'object') { App.notice($('usage-memory-prompts'), 'No memory went into prompts yet.', 'muted'); return; }
      facts($('usage-memory-prompts'), summary);
    });
    App.load($('usage-memory-recent'), '/api/graph-memory/accounting/recent?limit=10', function (d) { return (d && d.rows) || []; }, function (rows) {
      var names = {};
      (App.store.agents || []).forEach(function (a) { names[a.id] = a.name; });
      App.table($('usage-memory-recent'), ['When', 'Agent', 'Model', 'Tokens memory added'], rows.map(function (r) {
        return [String(r.timestamp || '').slice(0, 19).replace('T', ' '), names[r.agent_id] || String(r.agent_id || '').slice(0, 8), r.model,
                Charts.plain(r.tokens_added_by_memory_o200k_est)];
      }), 'No turn took memory into its prompt yet.');
    });
    App.load($('usage-memory-hourly'), '/api/usage/graph-memory-hourly?window_days=' + Math.min(days, 7), function (d) { return (d && d.hourly) || []; }, function (hours) {
      Charts.columns($('usage-memory-hourly'), hours.slice(-48).map(function (h) {
        return { label: String(h.hour).slice(11, 13) + 'h', value: h.tokens_added_by_memory_o200k_est };
      }), { title: 'Prompt tokens memory added per hour (estimate)', empty: 'No turn took memory into its prompt in this window.' });
    });
  }
  // Every figure the switching recorded in the window, read when the reader opens it.
  function replay() {
    App.load($('usage-adaptive-replay'), '/api/usage/adaptive-eco/replay?window=' + $('savings-window').value, null, function (d) {
      facts($('usage-adaptive-replay'), d);
    });
  }
  // The agent's compression profiles per project, as the daemon reads them from its home.
  function profiles() {
    var box = $('usage-profiles'), select = $('usage-profile-agent');
    App.agentPicker(select, select.value || (App.store.agents && App.store.agents[0] && App.store.agents[0].id));
    if (!select.value) { App.notice(box, 'No agent yet.', 'muted'); return; }
    App.load(box, '/api/compression/project-profiles?agent_id=' + encodeURIComponent(select.value), null, function (d) {
      d = d || {};
      if (!d.ok) { App.notice(box, 'The profiles could not be read: ' + App.text(d.error) + (d.path ? ' (' + d.path + ')' : ''), 'bad'); return; }
      var projects = (d.profiles && d.profiles.projects) || {};
      var pct = function (v) { return v == null ? '\u2013' : Math.round(Number(v) * 100) + ' %'; };
      App.table(box, ['Project', 'Tokens saved (average)', 'Meaning kept (average)', 'Compressions', 'Last mode', 'Updated'],
        Object.keys(projects).map(function (name) {
          var e = projects[name] || {};
          return [name, pct(e.savings_ema), pct(e.semantic_ema), App.text(e.observations), e.last_applied_mode || '\u2013',
                  e.updated_at_unix ? new Date(e.updated_at_unix * 1000).toISOString().slice(0, 16).replace('T', ' ') : '\u2013'];
        }), 'No project has a profile yet (' + d.path + ').');
    });
  }
  function charts() { daily(); agents(); models(); recent(); }
  function show() { charts(); summary(); budget(); savings(); switching(); profiles(); }

  function wire() {
    $('usage-measure').addEventListener('change', charts);
    $('savings-window').addEventListener('change', function () { savings(); switching(); });
    $('usage-profile-agent').addEventListener('change', profiles);
    $('usage-replay-more').addEventListener('toggle', function () { if ($('usage-replay-more').open) replay(); });
    $('budget-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var form = $('budget-form'), body = {};
      ['max_hourly_usd', 'max_daily_usd', 'max_monthly_usd', 'alert_threshold'].forEach(function (name) {
        var text = form.elements[name].value.trim();
        if (text !== '') body[name] = Number(text);
      });
      Api.put('/api/budget', body).then(function (reply) {
        var result = $('budget-result');
        result.hidden = false;
        result.textContent = reply.ok ? 'Budget saved.' : App.describe(reply, 'PUT /api/budget');
        result.className = 'notice ' + (reply.ok ? 'ok' : 'bad');
        if (reply.ok) budget();
      });
    });
  }

  App.register('usage', { start: wire, show: show });
})();
