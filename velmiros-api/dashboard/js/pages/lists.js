// Pages made of lists from the API: schedules (jobs, runs, triggers, workflows and their runs)
// and approvals. Each list says plainly when the daemon does not serve its route yet.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, text = App.text, button = App.button;

  // The array a reply holds: itself, or its first array member among `keys`.
  function items(data, keys) {
    if (Array.isArray(data)) return data;
    for (var i = 0; data && i < keys.length; ++i) if (Array.isArray(data[keys[i]])) return data[keys[i]];
    return [];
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
  function after(reply, route, container, reload) {
    if (!reply.ok) App.notice(container, App.describe(reply, route), 'bad');
    else reload();
  }

  // How a job's schedule reads: its cron expression, its period or its one time.
  function when(schedule) {
    if (!schedule || typeof schedule !== 'object') return text(schedule);
    if (schedule.kind === 'cron') return schedule.expr + (schedule.tz ? ' (' + schedule.tz + ')' : '');
    if (schedule.kind === 'every') return 'every ' + schedule.every_secs + ' s';
    if (schedule.kind === 'at') return 'once at ' + schedule.at;
    return text(schedule);
  }
  // What the job form's "when" means: "every N" (seconds) or a cron expression.
  function scheduleOf(textValue) {
    var every = /^every\s+(\d+)\s*s?$/i.exec(textValue.trim());
    return every ? { kind: 'every', every_secs: Number(every[1]) } : { kind: 'cron', expr: textValue.trim() };
  }
  var FIELD_OF = { agent_spawned: 'name_pattern', system_keyword: 'keyword', memory_key_pattern: 'key_pattern', content_match: 'substring' };
  function patternOf(kind, value) {
    if (!FIELD_OF[kind]) return kind;
    var fields = {};
    fields[FIELD_OF[kind]] = value.trim() || (kind === 'agent_spawned' || kind === 'memory_key_pattern' ? '*' : '');
    var pattern = {};
    pattern[kind] = fields;
    return pattern;
  }
  function said(id, reply, route, okText) { App.said($(id), reply, route, okText); }
  function wireSchedules() {
    $('cron-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var body = { agent_id: $('cron-agent').value, name: $('cron-name').value.trim(),
        schedule: scheduleOf($('cron-when').value), action: { kind: 'agent_turn', message: $('cron-message').value } };
      Api.post('/api/cron/jobs', body).then(function (r) {
        said('cron-result', r, 'POST /api/cron/jobs', 'Scheduled ' + body.name + '.');
        if (r.ok) { $('cron-name').value = ''; $('cron-message').value = ''; schedules(); }
      });
    });
    $('trigger-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var body = { agent_id: $('trigger-agent').value, pattern: patternOf($('trigger-kind').value, $('trigger-value').value) };
      if ($('trigger-prompt').value.trim()) body.prompt_template = $('trigger-prompt').value;
      Api.post('/api/triggers', body).then(function (r) {
        said('trigger-result', r, 'POST /api/triggers', 'Trigger added.');
        if (r.ok) schedules();
      });
    });
    $('workflow-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var definition;
      try { definition = JSON.parse($('workflow-json').value); } catch (e) {
        said('workflow-result', { ok: false, status: 400, data: { detail: 'not JSON: ' + e.message } }, 'Workflow', '');
        return;
      }
      var editing = $('workflow-form').getAttribute('data-editing');
      var saved = editing ? Api.put('/api/workflows/' + editing, definition) : Api.post('/api/workflows', definition);
      saved.then(function (r) {
        said('workflow-result', r, editing ? 'PUT /api/workflows/{id}' : 'POST /api/workflows', editing ? 'Workflow saved.' : 'Workflow created.');
        if (r.ok) { $('workflow-json').value = ''; editWorkflow(null); schedules(); }
      });
    });
  }

  // A step as the workflow detail gives it (agent and mode as objects, the prompt as
  // prompt_template) in the flat form the create and update routes read.
  function editableStep(step) {
    var out = { name: step.name };
    var agent = step.agent || {};
    if (agent.id != null) out.agent_id = agent.id; else if (agent.name != null) out.agent_name = agent.name;
    out.prompt = step.prompt_template != null ? step.prompt_template : step.prompt;
    var mode = step.mode;
    if (typeof mode === 'string') out.mode = mode;
    else if (mode && typeof mode === 'object') {
      var kind = Object.keys(mode)[0];
      out.mode = kind;
      Object.keys(mode[kind] || {}).forEach(function (k) { if (mode[kind][k] != null) out[k] = mode[kind][k]; });
    }
    var errors = step.error_mode;
    if (typeof errors === 'string') out.error_mode = errors;
    else if (errors && errors.retry) { out.error_mode = 'retry'; out.max_retries = errors.retry.max_retries; }
    if (step.timeout_secs != null) out.timeout_secs = step.timeout_secs;
    if (step.output_var != null) out.output_var = step.output_var;
    if (step.collect_aggregation != null) out.collect_aggregation = step.collect_aggregation;
    return out;
  }
  // The workflow form edits the workflow `id` (its definition loaded into it), or makes a new
  // one when `id` is null.
  function editWorkflow(id) {
    var form = $('workflow-form');
    if (!id) {
      form.removeAttribute('data-editing');
      form.querySelector('button[type=submit]').textContent = 'Create workflow';
      return;
    }
    Api.get('/api/workflows/' + id).then(function (r) {
      if (!r.ok) { said('workflow-result', r, 'GET /api/workflows/{id}', ''); return; }
      var w = r.data || {};
      $('workflow-json').value = JSON.stringify({ name: w.name, description: w.description,
                                                   steps: (w.steps || []).map(editableStep) }, null, 2);
      form.setAttribute('data-editing', id);
      form.querySelector('button[type=submit]').textContent = 'Save workflow ' + (w.name || id);
      $('workflow-json').focus();
    });
  }

  // A job's last outcome and its failures in a row, read from its status route into its cell.
  function jobStatus(id) {
    var cell = el('span', { className: 'muted', text: '\u2026', 'data-job-status': id });
    Api.get('/api/cron/jobs/' + id + '/status').then(function (r) {
      if (!r.ok) { cell.textContent = App.describe(r, 'GET /api/cron/jobs/{id}/status'); return; }
      var d = r.data || {};
      var last = d.last_status == null ? 'not run yet' : text(d.last_status);
      cell.textContent = last + (d.consecutive_errors ? ' \u00b7 ' + d.consecutive_errors + ' failures in a row' : '') + (d.one_shot ? ' \u00b7 runs once' : '');
      cell.className = d.consecutive_errors ? 'bad' : '';
    });
    return cell;
  }

  // A cron run is an audit entry: its action says which step of the run it records, and its
  // detail names the job as "job=<name>, id=<uuid>" (a step of its own may follow).
  var RUN_STEP = { CronJobRun: 'started', CronJobOutput: 'finished', CronJobFailure: 'failed' };
  function runJob(detail) {
    var named = /^job=([\s\S]*), id=[0-9a-fA-F-]{36}(?:, [\s\S]*)?$/.exec(String(detail || ''));
    return named ? named[1] : text(detail);
  }

  // ---- schedules ----
  // The agent list is read first, so that pickers and rows name the agents.
  function schedules() {
    Promise.resolve(window.VelmirosAgents ? window.VelmirosAgents() : null).then(scheduleLists);
  }
  function scheduleLists() {
    var chosen = App.store.selectedAgent && App.store.selectedAgent.id;
    App.agentPicker($('cron-agent'), $('cron-agent').value || chosen);
    App.agentPicker($('trigger-agent'), $('trigger-agent').value || chosen);
    var jobs = $('cron-jobs');
    list(jobs, '/api/cron/jobs', ['jobs'], ['Name', 'Agent', 'Schedule', 'Enabled', 'Next run', 'Last outcome', ''],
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
        return [job.name || id, agentName(job.agent_id), when(job.schedule), job.enabled ? 'yes' : 'no',
                text(pick(job, ['next_run', 'next_run_at'])), jobStatus(id), el('span', { className: 'actions' }, [run, toggle, remove])];
      }, 'No scheduled jobs.');
    App.load($('cron-runs'), '/api/cron/runs', function (data) { return items(data, ['runs']); }, function (runs) {
      // The route lists the audit trail's entries oldest first; the newest is wanted on top.
      runs = runs.slice().sort(function (a, b) { return (Number(b.seq) || 0) - (Number(a.seq) || 0); });
      App.table($('cron-runs'), ['Job', 'When', 'Step', 'Outcome'], runs.map(function (run) {
        return [runJob(run.detail), text(run.timestamp), RUN_STEP[run.action] || text(run.action), text(run.outcome)];
      }), 'No runs yet.', 10);
    });
    var triggers = $('triggers');
    list(triggers, '/api/triggers', ['triggers'], ['Agent', 'Pattern', 'Prompt', 'Enabled', 'Fired', ''], function (t) {
      var path = '/api/triggers/' + t.id;
      var toggle = button(t.enabled ? 'Disable' : 'Enable', function () {
        Api.put(path, { enabled: !t.enabled }).then(function (r) { after(r, 'PUT /api/triggers/{id}', triggers, schedules); });
      });
      var remove = button('Delete', function () {
        if (confirm('Delete this trigger?')) Api.del(path).then(function (r) { after(r, 'DELETE /api/triggers/{id}', triggers, schedules); });
      }, 'danger');
      return [agentName(t.agent_id), text(t.pattern), text(t.prompt_template), t.enabled ? 'yes' : 'no', text(t.fire_count),
              el('span', { className: 'actions' }, [toggle, remove])];
    }, 'No triggers.');
    var flows = $('workflows');
    list(flows, '/api/workflows', ['workflows'], ['Name', 'Steps', 'Created', ''], function (w) {
      var id = w.id;
      return [w.name || id, text(w.steps != null ? (Array.isArray(w.steps) ? w.steps.length : w.steps) : null), text(w.created_at),
        el('span', { className: 'actions' }, [button('Run', function () {
          var input = prompt('Input of the run:', '');
          if (input === null) return;
          Api.post('/api/workflows/' + id + '/run', { input: input }).then(function (r) {
            workflowRuns(r.ok ? null : App.describe(r, 'POST /api/workflows/{id}/run'));
          });
        }), button('Edit', function () { editWorkflow(id); }), button('Delete', function () {
          if (!confirm('Delete the workflow ' + (w.name || id) + '?')) return;
          Api.del('/api/workflows/' + id).then(function (r) { after(r, 'DELETE /api/workflows/{id}', flows, schedules); });
        }, 'danger')])];
    }, 'No workflows.').then(function (found) { workflows = found || []; workflowRuns(); });
  }
  var workflows = [];
  // The runs of every workflow, newest first; `failure` tells why the last run did not start.
  function workflowRuns(failure) {
    var box = $('workflow-runs');
    if (!workflows.length) { App.notice(box, failure || 'No workflows, so no runs.', failure ? 'bad' : 'muted'); return; }
    Promise.all(workflows.map(function (w) { return Api.get('/api/workflows/' + w.id + '/runs'); })).then(function (replies) {
      var seen = {}, runs = [];
      var refused = replies.filter(function (r) { return !r.ok; })[0];
      if (refused) { App.notice(box, App.describe(refused, 'GET /api/workflows/{id}/runs'), 'bad'); return; }
      replies.forEach(function (r) {
        items(r.data, ['runs']).forEach(function (run) { if (!seen[run.id]) { seen[run.id] = true; runs.push(run); } });
      });
      runs.sort(function (a, b) { return String(b.started_at).localeCompare(String(a.started_at)); });
      App.table(box, ['Workflow', 'Started', 'State', 'Steps done', 'Finished'], runs.map(function (run) {
        return [text(run.workflow_name), text(run.started_at), text(run.state), text(run.steps_completed), text(run.completed_at)];
      }), 'No runs yet.', 10);
      if (failure) box.insertBefore(el('p', { className: 'notice bad', text: failure }), box.firstChild);
    });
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

  App.register('schedules', { start: wireSchedules, show: schedules });
  // While the page is open, new requests for a decision appear without a reload.
  var approvalTimer = null;
  App.register('approvals', {
    show: function () { approvals(); clearInterval(approvalTimer); approvalTimer = setInterval(approvals, 5000); },
    hide: function () { clearInterval(approvalTimer); approvalTimer = null; }
  });
})();
