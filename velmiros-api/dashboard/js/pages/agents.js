// The agents: each with its state, mode, model and readiness (a missing provider key shows here,
// before any message), and the actions on it; creating one from a template or a manifest, and
// editing one: what it may do, its session and deliveries, its manifest, the tools it may use,
// and its identity files.
window.VelmirosApp.register('agents', (function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, button = App.button;
  var agents = [];
  var editing = null;

  function say(id, text, kind) {
    var node = $(id);
    node.textContent = text;
    node.className = 'notice ' + (kind || '');
    node.hidden = !text;
  }
  // `told`, when given, turns a successful reply into the line the user reads.
  function act(reply, route, told) {
    if (reply.ok) { say('agents-notice', told ? told(reply.data || {}) : '', 'ok'); refresh(); return; }
    say('agents-notice', App.describe(reply, route), 'bad');
  }
  function readiness(agent) {
    if (agent.ready) return el('span', { className: 'pill ok', text: 'ready' });
    if (agent.auth_status === 'missing') {
      return el('span', { className: 'pill bad', text: 'provider key missing', title:
        'No key is set for ' + (agent.model_provider || 'its provider') + '. Add it under Settings.' });
    }
    return el('span', { className: 'pill', text: agent.state || 'not ready' });
  }
  function modeSelect(agent) {
    var select = el('select', { 'aria-label': 'Mode' }, ['observe', 'assist', 'full'].map(function (m) {
      return el('option', { value: m, text: m, selected: agent.mode === m });
    }));
    select.addEventListener('change', function () {
      var path = '/api/agents/' + agent.id + '/mode';
      Api.put(path, { mode: select.value }).then(function (r) { act(r, 'PUT ' + path); });
    });
    return select;
  }
  function actions(agent) {
    var base = '/api/agents/' + agent.id;
    return el('span', { className: 'actions' }, [
      button('Chat', function () { App.store.selectedAgent = agent; App.go('chat'); }, 'primary'),
      button('Model', function () {
        var model = prompt('Model for ' + agent.name + ' (provider/model or a model name):', agent.model_name || '');
        if (model) Api.put(base + '/model', { model: model }).then(function (r) {
          act(r, 'PUT ' + base + '/model', function () { return agent.name + ' now uses ' + model + '.'; });
        });
      }),
      button('Clone', function () {
        var name = prompt('Name of the copy of ' + agent.name + ':', agent.name + '-copy');
        if (name) Api.post(base + '/clone', { new_name: name }).then(function (r) {
          act(r, 'POST ' + base + '/clone', function () { return 'Cloned ' + agent.name + ' as ' + name + '.'; });
        });
      }),
      button('Edit', function () { edit(agent); }),
      button('Stop run', function () {
        Api.post(base + '/stop').then(function (r) {
          act(r, 'POST ' + base + '/stop', function (d) { return agent.name + ': ' + (d.message || 'stopped') + '.'; });
        });
      }),
      button('Restart', function () {
        Api.post(base + '/restart').then(function (r) {
          act(r, 'POST ' + base + '/restart', function (d) {
            return agent.name + ' restarted' + (d.task_cancelled ? '; its running task was cancelled.' : '.');
          });
        });
      }),
      button('Delete', function () {
        if (confirm('Delete ' + agent.name + '? Its sessions go with it.')) {
          Api.del(base).then(function (r) { act(r, 'DELETE ' + base, function () { return agent.name + ' deleted.'; }); });
        }
      }, 'danger')
    ]);
  }
  function row(agent) {
    var model = (agent.model_provider ? agent.model_provider + ' / ' : '') + (agent.model_name || '–');
    return el('tr', { 'data-agent': agent.name }, [
      el('td', {}, [el('strong', { text: agent.name }), el('span', { className: 'muted', text: ' ' + agent.id.slice(0, 8) })]),
      el('td', { text: agent.state || '–' }),
      el('td', {}, [modeSelect(agent)]),
      el('td', { text: model }),
      el('td', {}, [readiness(agent)]),
      el('td', {}, [actions(agent)])
    ]);
  }
  // The list is read again every few seconds: a row is made anew only when its agent changed, so
  // that the pointer, an open mode picker and the focus stay where the user left them. A row
  // whose mode picker has the focus waits for the next reading.
  function render() {
    var body = $('agents-list');
    $('agents-empty').hidden = agents.length > 0;
    $('agents-table').hidden = agents.length === 0;
    var old = {};
    Array.prototype.forEach.call(body.children, function (tr) { old[tr.getAttribute('data-id')] = tr; });
    agents.forEach(function (agent, index) {
      var shown = JSON.stringify(agent);
      var tr = old[agent.id];
      delete old[agent.id];
      var picking = tr && document.activeElement && document.activeElement.tagName === 'SELECT' && tr.contains(document.activeElement);
      if (!tr || (tr.getAttribute('data-shown') !== shown && !picking)) {
        var fresh = row(agent);
        fresh.setAttribute('data-id', agent.id);
        fresh.setAttribute('data-shown', shown);
        if (tr) body.replaceChild(fresh, tr);
        tr = fresh;
      }
      if (body.children[index] !== tr) body.insertBefore(tr, body.children[index] || null);
    });
    Object.keys(old).forEach(function (id) { body.removeChild(old[id]); });
  }
  function refresh() {
    return Api.get('/api/agents').then(function (reply) {
      if (!reply.ok) { say('agents-notice', App.describe(reply, 'GET /api/agents'), 'bad'); return; }
      agents = Array.isArray(reply.data) ? reply.data : (reply.data && reply.data.agents) || [];
      App.store.agents = agents;
      render();
    });
  }
  function edit(agent) {
    editing = agent;
    $('agent-edit-name').textContent = agent.name;
    $('agent-edit-card').hidden = false;
    say('agent-edit-result', '');
    $('agent-edit-toml').value = '';
    $('agent-file-form').hidden = true;
    say('agent-tools-result', '');
    overview(agent);
    profiles();
    tools(agent);
    files(agent);
    Api.get('/api/agents/' + agent.id).then(function (reply) {
      var data = reply.data || {};
      $('agent-edit-toml').value = data.manifest_toml || '';
      if (!data.manifest_toml) {
        say('agent-edit-result', 'The current manifest is not shown by this daemon; paste the whole new manifest.', 'muted');
      }
    });
  }
  // ---- the edited agent's tools and identity files ----
  function names(value) { return value.split(',').map(function (n) { return n.trim(); }).filter(Boolean); }
  function tools(agent) {
    var base = '/api/agents/' + agent.id;
    var box = $('agent-edit-tools');
    Promise.all([Api.get(base + '/tools'), Api.get(base + '/llm-tools')]).then(function (replies) {
      var lists = replies[0], offered = replies[1];
      if (!lists.ok) { App.notice(box, App.describe(lists, 'GET /api/agents/{id}/tools'), 'bad'); return; }
      $('agent-allow').value = ((lists.data && lists.data.tool_allowlist) || []).join(', ');
      $('agent-block').value = ((lists.data && lists.data.tool_blocklist) || []).join(', ');
      if (!offered.ok) { App.notice(box, App.describe(offered, 'GET /api/agents/{id}/llm-tools'), 'bad'); return; }
      var d = offered.data || {};
      box.textContent = '';
      box.appendChild(el('p', { className: 'muted', text: 'In ' + d.mode + ' mode the model is offered ' + d.tool_count + ' tools' + (d.hint ? ' (' + d.hint + ')' : '') + ':' }));
      box.appendChild(el('p', { className: 'tool-names', text: (d.tools || []).map(function (t) { return t.name; }).join(', ') || 'none' }));
    });
  }
  // What the agent may do, its session now, and the messages it delivered to channels.
  function overview(agent) {
    var base = '/api/agents/' + agent.id;
    var box = $('agent-overview');
    Promise.all([Api.get(base + '/capabilities'), Api.get(base + '/session/digest'), Api.get(base + '/deliveries')]).then(function (replies) {
      var caps = replies[0], digest = replies[1], sent = replies[2];
      box.textContent = '';
      var facts = el('dl', { className: 'facts' });
      function fact(name, value) { facts.appendChild(el('dt', { text: name })); facts.appendChild(el('dd', { text: value, 'data-fact': name })); }
      if (caps.ok) {
        var c = caps.data || {};
        fact('Mode', App.text(c.mode));
        // An empty list in the manifest limits nothing: the agent is offered every tool its mode
        // allows (listed under Tools below).
        fact('Network', (c.network || []).join(', ') || 'not limited by the manifest');
        var tools = c.tools || [];
        fact('Tool capabilities', tools.length && tools.indexOf('*') < 0 ? tools.join(', ') : 'not limited: every tool its mode offers');
        fact('Missions', c.mission && c.mission.enabled ? 'on' : 'off');
      }
      if (digest.ok) {
        var d = digest.data || {};
        fact('Session', App.text(d.message_count) + ' messages, ' + App.text(d.assistant_message_count) + ' replies; ' +
          (d.loop_active ? 'a turn is running' : 'idle'));
      }
      box.appendChild(facts);
      [[caps, 'GET /api/agents/{id}/capabilities'], [digest, 'GET /api/agents/{id}/session/digest']].forEach(function (pair) {
        if (!pair[0].ok) box.appendChild(el('p', { className: 'notice bad', text: App.describe(pair[0], pair[1]) }));
      });
      var table = el('div');
      box.appendChild(el('h3', { text: 'Deliveries to channels' }));
      box.appendChild(table);
      if (!sent.ok) { App.notice(table, App.describe(sent, 'GET /api/agents/{id}/deliveries'), 'bad'); return; }
      App.table(table, ['When', 'Channel', 'To', 'State'], ((sent.data && sent.data.receipts) || []).map(function (r) {
        return [r.timestamp, r.channel, r.recipient, r.status + (r.error ? ': ' + r.error : '')];
      }), 'Nothing delivered to a channel yet.');
    });
  }
  // The named tool profiles offered as a starting point of the allow list.
  function profiles() {
    var select = $('agent-profile');
    if (select.options.length > 1) return;
    Api.get('/api/profiles').then(function (r) {
      if (!r.ok || !Array.isArray(r.data)) { select.hidden = true; return; }
      r.data.forEach(function (p) {
        select.appendChild(el('option', { value: (p.tools || []).join(', '), text: p.name + ' (' + (p.tools || []).length + ' tools)' }));
      });
    });
  }
  function files(agent) {
    var box = $('agent-files');
    App.load(box, '/api/agents/' + agent.id + '/files', function (d) { return (d && d.files) || []; }, function (rows) {
      App.table(box, ['File', 'Size', ''], rows.map(function (f) {
        return [f.name, f.exists ? f.size_bytes + ' bytes' : 'not written yet',
          el('span', { className: 'actions', 'data-file': f.name }, [button(f.exists ? 'Open' : 'Write', function () { openFile(agent, f); })])];
      }), 'This agent has no identity files.');
    });
  }
  function openFile(agent, file) {
    var form = $('agent-file-form');
    form.hidden = false;
    form.setAttribute('data-file', file.name);
    $('agent-file-name').textContent = file.name;
    $('agent-file-content').value = '';
    say('agent-file-result', '');
    // The form says when it holds what the file holds.
    form.removeAttribute('data-loaded');
    if (!file.exists) { form.setAttribute('data-loaded', file.name); return; }
    Api.get('/api/agents/' + agent.id + '/files/' + encodeURIComponent(file.name)).then(function (r) {
      if (!r.ok) { say('agent-file-result', App.describe(r, 'GET /api/agents/{id}/files/{filename}'), 'bad'); return; }
      $('agent-file-content').value = (r.data && r.data.content) || '';
      form.setAttribute('data-loaded', file.name);
    });
  }
  // The home's agent templates offered as choices of the template field.
  function templates() {
    Api.get('/api/templates').then(function (reply) {
      var list = $('agent-templates'), note = $('agent-templates-note');
      list.textContent = '';
      if (!reply.ok) { note.textContent = App.describe(reply, 'GET /api/templates'); note.hidden = false; return; }
      var found = (reply.data && reply.data.templates) || [];
      found.forEach(function (t) {
        list.appendChild(el('option', { value: t.name, text: t.name + (t.description ? ' \u2014 ' + t.description : '') }));
      });
      note.textContent = found.length ? found.length + ' templates in the home: ' + found.map(function (t) { return t.name; }).join(', ')
        : 'The home has no agent templates (folders agents/<name>/agent.toml); give a manifest below.';
      note.hidden = false;
      // A fresh home has none: the field would only lead to "Template not found".
      var field = $('agent-template');
      field.disabled = !found.length;
      field.placeholder = found.length ? found[0].name : 'no templates in this home';
      if (!found.length) field.value = '';
    });
  }
  function wire() {
    $('agent-create-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var toml = $('agent-toml').value, template = $('agent-template').value.trim();
      var body = toml.trim() ? { manifest_toml: toml } : { template: template };
      if (!toml.trim() && !template) { say('agent-create-result', 'Give a template name or a manifest.', 'bad'); return; }
      Api.post('/api/agents', body).then(function (reply) {
        if (reply.ok) {
          say('agent-create-result', 'Created ' + ((reply.data && reply.data.name) || 'the agent') + '.', 'ok');
          $('agent-toml').value = '';
          $('agent-template').value = '';
          refresh();
        } else {
          say('agent-create-result', App.describe(reply, 'POST /api/agents'), 'bad');
        }
      });
    });
    $('agent-edit-form').addEventListener('submit', function (event) {
      event.preventDefault();
      if (!editing) return;
      var path = '/api/agents/' + editing.id + '/update';
      Api.put(path, { manifest_toml: $('agent-edit-toml').value }).then(function (reply) {
        if (reply.ok) { say('agent-edit-result', 'Saved.', 'ok'); refresh(); }
        else say('agent-edit-result', App.describe(reply, 'PUT ' + path), 'bad');
      });
    });
    $('agent-profile').addEventListener('change', function () {
      if ($('agent-profile').value) $('agent-allow').value = $('agent-profile').value;
    });
    $('agent-tools-form').addEventListener('submit', function (event) {
      event.preventDefault();
      if (!editing) return;
      var agent = editing;
      var body = { tool_allowlist: names($('agent-allow').value), tool_blocklist: names($('agent-block').value) };
      Api.put('/api/agents/' + agent.id + '/tools', body).then(function (reply) {
        if (reply.ok) { say('agent-tools-result', 'Tools saved for ' + agent.name + '.', 'ok'); tools(agent); }
        else say('agent-tools-result', App.describe(reply, 'PUT /api/agents/{id}/tools'), 'bad');
      });
    });
    $('agent-file-form').addEventListener('submit', function (event) {
      event.preventDefault();
      if (!editing) return;
      var agent = editing, name = $('agent-file-form').getAttribute('data-file');
      Api.put('/api/agents/' + agent.id + '/files/' + encodeURIComponent(name), { content: $('agent-file-content').value }).then(function (reply) {
        if (reply.ok) { say('agent-file-result', 'Saved ' + name + ' (' + reply.data.size_bytes + ' bytes).', 'ok'); files(agent); }
        else say('agent-file-result', App.describe(reply, 'PUT /api/agents/{id}/files/{filename}'), 'bad');
      });
    });
    $('agent-edit-cancel').addEventListener('click', function () { $('agent-edit-card').hidden = true; editing = null; });
  }
  window.VelmirosAgents = refresh;
  return {
    start: function () { wire(); refresh(); templates(); setInterval(refresh, 10000); },
    show: refresh,
    refresh: refresh
  };
})());
