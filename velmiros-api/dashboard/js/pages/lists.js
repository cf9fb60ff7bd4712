// Pages made of lists from the API: schedules (jobs, runs, triggers, workflows), approvals,
// usage and budget, and settings (providers, secrets, configuration, audit trail). Each list
// says plainly when the daemon does not serve its route yet.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el;

  // The array a reply holds: itself, or its first array member among `keys`.
  function items(data, keys) {
    if (Array.isArray(data)) return data;
    for (var i = 0; data && i < keys.length; ++i) if (Array.isArray(data[keys[i]])) return data[keys[i]];
    return [];
  }
  function text(value) {
    if (value == null) return '–';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }
  function pick(item, names) {
    for (var i = 0; i < names.length; ++i) if (item[names[i]] != null) return item[names[i]];
    return null;
  }
  function agentName(id) {
    var agent = (App.store.agents || []).filter(function (a) { return a.id === id; })[0];
    return agent ? agent.name : (id ? String(id).slice(0, 8) : '–');
  }
  function list(container, route, keys, heads, row, empty) {
    return App.load(container, route, function (data) { return items(data, keys); }, function (rows) {
      App.table(container, heads, rows.map(row), empty);
    });
  }
  function button(label, handler, kind) {
    return el('button', { type: 'button', className: kind || 'secondary', text: label, on: { click: handler } });
  }
  function after(reply, route, container, reload) {
    if (!reply.ok) App.notice(container, App.describe(reply, route), 'bad');
    else reload();
  }

  // ---- schedules ----
  function schedules() {
    var jobs = $('cron-jobs');
    list(jobs, '/api/cron/jobs', ['jobs'], ['Name', 'Agent', 'Schedule', 'Enabled', 'Next run', ''],
      function (job) {
        var id = job.id;
        var run = button('Run now', function () {
          Api.post('/api/cron/jobs/' + id + '/run').then(function (r) { after(r, 'POST /api/cron/jobs/{id}/run', jobs, schedules); });
        });
        var toggle = button(job.enabled ? 'Disable' : 'Enable', function () {
          Api.put('/api/cron/jobs/' + id + '/enable', { enabled: !job.enabled }).then(function (r) {
            after(r, 'PUT /api/cron/jobs/{id}/enable', jobs, schedules); });
        });
        var remove = button('Delete', function () {
          if (confirm('Delete the job ' + (job.name || id) + '?')) {
            Api.del('/api/cron/jobs/' + id).then(function (r) { after(r, 'DELETE /api/cron/jobs/{id}', jobs, schedules); });
          }
        }, 'danger');
        return [job.name || id, agentName(job.agent_id), text(job.schedule), job.enabled ? 'yes' : 'no',
                text(pick(job, ['next_run', 'next_run_at'])), el('span', { className: 'actions' }, [run, toggle, remove])];
      }, 'No scheduled jobs.');
    list($('cron-runs'), '/api/cron/runs', ['runs'], ['Job', 'Started', 'Outcome', 'Output'], function (run) {
      return [text(pick(run, ['job_name', 'job_id'])), text(pick(run, ['started_at', 'timestamp'])),
              text(pick(run, ['status', 'outcome'])), text(pick(run, ['output', 'error', 'detail']))];
    }, 'No runs yet.');
    list($('triggers'), '/api/triggers', ['triggers'], ['Agent', 'Pattern', 'Prompt', 'Enabled', 'Fired'], function (t) {
      return [agentName(t.agent_id), text(t.pattern), text(t.prompt_template), t.enabled ? 'yes' : 'no', text(t.fire_count)];
    }, 'No triggers.');
    var flows = $('workflows');
    list(flows, '/api/workflows', ['workflows'], ['Name', 'Steps', 'Created', ''], function (w) {
      var id = w.id;
      return [w.name || id, text(w.steps != null ? (Array.isArray(w.steps) ? w.steps.length : w.steps) : null), text(w.created_at),
        button('Run', function () {
          var input = prompt('Input of the run:', '');
          if (input === null) return;
          Api.post('/api/workflows/' + id + '/run', { input: input }).then(function (r) {
            App.notice(flows, r.ok ? 'Run finished: ' + text(r.data && (r.data.output || r.data.status)) : App.describe(r, 'POST /api/workflows/{id}/run'), r.ok ? 'ok' : 'bad');
          });
        })];
    }, 'No workflows.');
  }

  // ---- approvals ----
  function approvals() {
    var box = $('approvals-pending');
    App.load(box, '/api/approvals', function (data) { return data || {}; }, function (data) {
      var all = items(data, ['approvals']);
      var waiting = all.filter(function (a) { return !a.status || a.status === 'pending'; });
      var decided = all.filter(function (a) { return a.status && a.status !== 'pending'; });
      App.table(box, ['Agent', 'Tool', 'What', 'Asked', ''], waiting.map(function (a) {
        var decide = function (verb) {
          return function () {
            Api.post('/api/approvals/' + a.id + '/' + verb).then(function (r) { after(r, 'POST /api/approvals/{id}/' + verb, box, approvals); });
          };
        };
        return [text(pick(a, ['agent_name', 'agent_id'])), text(a.tool_name), text(pick(a, ['description', 'action_summary'])),
                text(pick(a, ['requested_at', 'created_at'])),
                el('span', { className: 'actions' }, [button('Approve', decide('approve'), 'primary'), button('Reject', decide('reject'), 'danger')])];
      }), 'Nothing is waiting for a decision.');
      App.table($('approvals-decided'), ['Agent', 'Tool', 'Decision', 'By', 'When'], decided.map(function (a) {
        return [text(pick(a, ['agent_name', 'agent_id'])), text(a.tool_name), text(a.status), text(a.decided_by), text(a.decided_at)];
      }), 'No decisions yet.');
    });
  }

  // ---- usage ----
  function usage() {
    App.load($('usage-summary'), '/api/usage/summary', null, function (data) {
      var facts = el('dl', { className: 'facts' });
      Object.keys(data || {}).forEach(function (key) {
        facts.appendChild(el('dt', { text: key.replace(/_/g, ' ') }));
        facts.appendChild(el('dd', { text: text(data[key]) }));
      });
      $('usage-summary').textContent = '';
      $('usage-summary').appendChild(facts);
    });
    list($('usage-agents'), '/api/usage', ['agents', 'usage'], ['Agent', 'Tokens in', 'Tokens out', 'Cost (USD)', 'Calls'], function (u) {
      return [text(pick(u, ['name', 'agent_name', 'agent_id'])), text(pick(u, ['input_tokens', 'total_input_tokens'])),
              text(pick(u, ['output_tokens', 'total_output_tokens'])), text(pick(u, ['cost_usd', 'total_cost_usd'])),
              text(pick(u, ['call_count', 'tool_calls']))];
    }, 'No usage recorded yet.');
    list($('usage-models'), '/api/usage/by-model', ['models'], ['Model', 'Tokens in', 'Tokens out', 'Cost (USD)', 'Calls'], function (m) {
      return [text(m.model), text(pick(m, ['input_tokens', 'total_input_tokens'])), text(pick(m, ['output_tokens', 'total_output_tokens'])),
              text(pick(m, ['cost_usd', 'total_cost_usd'])), text(pick(m, ['call_count', 'calls']))];
    }, 'No usage recorded yet.');
    App.load($('usage-budget'), '/api/budget', null, function (data) {
      var facts = el('dl', { className: 'facts' });
      Object.keys(data || {}).forEach(function (key) {
        facts.appendChild(el('dt', { text: key.replace(/_/g, ' ') }));
        facts.appendChild(el('dd', { text: text(data[key]) }));
      });
      $('usage-budget').textContent = '';
      $('usage-budget').appendChild(facts);
    });
  }

  // ---- settings ----
  function settings() {
    list($('settings-providers'), '/api/providers', ['providers'], ['Provider', 'Key', 'Models', 'Status'], function (p) {
      return [text(pick(p, ['display_name', 'id'])), text(pick(p, ['auth_status', 'key_status'])),
              text(pick(p, ['model_count'])), text(pick(p, ['health', 'status']))];
    }, 'No providers.');
    var secrets = $('settings-secrets');
    list(secrets, '/api/secrets/catalog', ['rows'], ['Name', 'What', 'Used by', 'Set', 'Source', ''], function (row) {
      var key = row.key;
      return [key, text(row.title), text((row.used_by || []).join(', ')), row.present ? 'yes' : 'no',
        text(row.source_layer),
        row.present ? button('Test', function () {
          Api.post('/api/secrets/' + encodeURIComponent(key) + '/test').then(function (r) {
            App.notice(secrets, r.ok ? key + ': ' + text(r.data && (r.data.status || r.data.message)) : App.describe(r, 'POST /api/secrets/{key}/test'), r.ok ? 'ok' : 'bad');
          });
        }) : null];
    }, 'No secrets are known.');
    App.load($('settings-config'), '/api/config', null, function (data) {
      $('settings-config').textContent = '';
      $('settings-config').appendChild(el('pre', { className: 'config', text: JSON.stringify(data, null, 2) }));
    });
    list($('settings-audit'), '/api/audit/recent', ['entries'], ['When', 'Agent', 'Action', 'Detail', 'Outcome'], function (e) {
      return [text(e.timestamp), agentName(e.agent_id), text(e.action), text(e.detail), text(e.outcome)];
    }, 'The audit trail is empty.');
  }
  function wireSettings() {
    $('secret-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var result = $('secret-result');
      Api.post('/api/secrets', { key: $('secret-key').value.trim(), value: $('secret-value').value }).then(function (r) {
        result.hidden = false;
        result.textContent = r.ok ? 'Saved ' + $('secret-key').value.trim() + '.' : App.describe(r, 'POST /api/secrets');
        result.className = 'notice ' + (r.ok ? 'ok' : 'bad');
        $('secret-value').value = '';
        if (r.ok) settings();
      });
    });
  }

  App.register('schedules', { show: schedules });
  App.register('approvals', { show: approvals });
  App.register('usage', { show: usage });
  App.register('settings', { start: wireSettings, show: settings });
})();
