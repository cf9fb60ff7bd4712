// MCP servers and integrations: the servers the daemon is set up for and those it is connected
// to with their tools; the installed integrations with their health (reconnected, removed,
// reloaded); adding one from its template or a preset, a custom MCP server, the Google
// Workspace OAuth application; which MCP servers each agent may use; and whether this machine
// can start the usual kinds of server.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, text = App.text, button = App.button;
  var templates = [];

  function facts(pairs) {
    var list = el('dl', { className: 'facts' });
    pairs.forEach(function (pair) {
      list.appendChild(el('dt', { text: pair[0] }));
      list.appendChild(el('dd', { text: pair[1] }));
    });
    return list;
  }
  function transportText(t) {
    if (!t) return '\u2013';
    if (t.type === 'stdio') return 'stdio: ' + [t.command].concat(t.args || []).join(' ');
    return t.type + ': ' + t.url;
  }

  // ---- MCP servers ----
  function servers() {
    var box = $('mcp-servers');
    App.load(box, '/api/mcp/servers', null, function (data) {
      data = data || {};
      box.textContent = '';
      var configured = el('div'), connected = el('div');
      App.table(configured, ['Server', 'Transport', 'Time-out', 'Variables'], (data.configured || []).map(function (s) {
        return [s.name, transportText(s.transport), s.timeout_secs + ' s', (s.env || []).join(', ') || '\u2013'];
      }), 'No MCP server is set up.');
      App.table(connected, ['Server', 'Tools', 'Calendar', 'Repository intelligence'], (data.connected || []).map(function (s) {
        var tools = el('details', { className: 'tool' }, [el('summary', { text: s.tools_count + ' tools' }),
          el('ul', {}, (s.tools || []).map(function (t) { return el('li', { text: t.name + ' \u2014 ' + t.description }); }))]);
        return [s.name, tools, s.calendar_capable ? 'yes' : 'no', s.repo_intelligence_profile ? s.repo_intelligence_profile.state : '\u2013'];
      }), 'No MCP server is connected.');
      var profile = (data.repo_intelligence && data.repo_intelligence.workspace_profile) || {};
      box.appendChild(el('h3', { text: 'Set up (' + text(data.total_configured) + ')' }));
      box.appendChild(configured);
      box.appendChild(el('h3', { text: 'Connected (' + text(data.total_connected) + ')' }));
      box.appendChild(connected);
      box.appendChild(facts([
        ['Calendar tools', data.calendar_readiness && data.calendar_readiness.ready ? 'ready' : text(data.calendar_readiness && data.calendar_readiness.missing_reason)],
        ['Repository intelligence', text(profile.state) + (profile.note ? ' \u2014 ' + profile.note : '')]]));
    });
  }

  // ---- installed integrations ----
  function installed() {
    var box = $('integrations-list');
    Promise.all([Api.get('/api/integrations'), Api.get('/api/integrations/health')]).then(function (replies) {
      var list = replies[0], health = {};
      if (!list.ok) { App.notice(box, App.describe(list, 'GET /api/integrations'), 'bad'); return; }
      ((replies[1].ok && replies[1].data && replies[1].data.health) || []).forEach(function (h) { health[h.id] = h; });
      App.table(box, ['Integration', 'Category', 'State', 'Tools', 'Health', ''], ((list.data && list.data.installed) || []).map(function (i) {
        var h = health[i.id];
        var pill = el('span', { className: 'pill ' + (i.status === 'ready' ? 'ok' : i.status === 'error' ? 'bad' : ''), text: i.status });
        var base = '/api/integrations/' + encodeURIComponent(i.id);
        return [(i.icon ? i.icon + ' ' : '') + i.name, i.category, pill, String(i.tool_count),
                h ? h.status + (h.last_error ? ' \u2014 ' + h.last_error : '') : (replies[1].ok ? '\u2013' : App.describe(replies[1], 'GET /api/integrations/health')),
                el('span', { className: 'actions', 'data-integration': i.id }, [
                  button('Reconnect', function () {
                    Api.post(base + '/reconnect').then(function (r) {
                      App.said($('integrations-result'), r, 'POST /api/integrations/{id}/reconnect', i.name + ' connected with ' + text(r.data && r.data.tool_count) + ' tools.');
                      refresh();
                    });
                  }),
                  button('Remove', function () {
                    if (!confirm('Remove ' + i.name + '? Its MCP server is disconnected.')) return;
                    Api.del(base).then(function (r) {
                      App.said($('integrations-result'), r, 'DELETE /api/integrations/{id}', i.name + ' removed.');
                      refresh();
                    });
                  }, 'danger')])];
      }), 'No integration is installed.');
    });
  }

  // ---- adding an integration from a template ----
  function presets() {
    var box = $('integration-presets');
    Api.get('/api/integrations/mcp-presets').then(function (r) {
      box.textContent = '';
      if (!r.ok) return;  // the template picker below still offers every template
      ((r.data && r.data.presets) || []).forEach(function (p) {
        box.appendChild(button(p.title, function () { $('integration-template').value = p.integration_id; chooseTemplate(); }));
      });
    });
  }
  function available() {
    var box = $('integration-add');
    App.load(box, '/api/integrations/available', function (d) { return (d && d.integrations) || []; }, function (rows) {
      templates = rows;
      box.textContent = '';
      var select = $('integration-template');
      var current = select.value;
      select.textContent = '';
      select.appendChild(el('option', { value: '', text: 'Choose an integration' }));
      rows.forEach(function (t) {
        select.appendChild(el('option', { value: t.id, selected: t.id === current, disabled: t.installed,
          text: t.name + ' (' + t.category + ')' + (t.installed ? ', installed' : '') }));
      });
      $('integration-form').hidden = false;
      box.appendChild(el('p', { className: 'muted', text: rows.length + ' integrations can be added.' }));
      templateForm();
    });
  }
  function templateForm() {
    var t = templates.filter(function (x) { return x.id === $('integration-template').value; })[0];
    var box = $('integration-fields');
    box.textContent = '';
    if (!t) return;
    box.appendChild(el('p', { className: 'muted', text: t.description + (t.setup_instructions ? ' ' + t.setup_instructions : '') }));
    var vars = (t.required_env || []).slice();
    if (t.id === 'filesystem') vars.push({ name: 'allowed_paths', label: 'Allowed directories', help: 'Absolute paths, comma separated.', is_secret: false });
    vars.forEach(function (v) {
      box.appendChild(el('label', {}, [document.createTextNode(v.label + ' (' + v.name + ')'),
        el('input', { type: v.is_secret ? 'password' : 'text', autocomplete: 'off', 'data-env': v.name }),
        el('span', { className: 'muted', text: (v.help || '') + (v.get_url ? ' ' + v.get_url : '') })]));
    });
    if (!vars.length) box.appendChild(el('p', { className: 'muted', text: 'It needs no settings.' }));
  }
  // Another template chosen: what was said of the last one no longer applies. A refresh of the
  // list keeps the notice, so that the outcome of an install stays readable.
  function chooseTemplate() {
    $('integration-result').hidden = true;
    templateForm();
  }
  function templateBody() {
    var env = {};
    $('integration-fields').querySelectorAll('input[data-env]').forEach(function (i) {
      if (i.value.trim()) env[i.getAttribute('data-env')] = i.value;
    });
    return { id: $('integration-template').value, env: env };
  }
  function fieldErrors(errors) {
    return Object.keys(errors || {}).map(function (k) { return k + ': ' + errors[k]; }).join(' \u00b7 ');
  }

  // ---- a custom MCP server ----
  function customBody() {
    var type = $('custom-type').value;
    var transport = { type: type };
    if (type === 'stdio') {
      transport.command = $('custom-command').value.trim();
      transport.args = $('custom-args').value.split('\n').map(function (s) { return s.trim(); }).filter(Boolean);
    } else {
      transport.url = $('custom-url').value.trim();
    }
    var secret = $('custom-secret').checked;
    var env = $('custom-env').value.split('\n').map(function (line) { return line.trim(); }).filter(Boolean).map(function (line) {
      var at = line.indexOf('=');
      var name = at < 0 ? line : line.slice(0, at).trim();
      return { name: name, label: name, help: '', is_secret: secret, value: at < 0 ? '' : line.slice(at + 1) };
    });
    var body = { id: $('custom-id').value.trim(), name: $('custom-name').value.trim(), transport: transport, env: env };
    var timeout = Number($('custom-timeout').value);
    if ($('custom-timeout').value && isFinite(timeout)) body.timeout_secs = timeout;
    return body;
  }
  function customTransport() {
    var stdio = $('custom-type').value === 'stdio';
    $('custom-command').hidden = !stdio;
    $('custom-args').hidden = !stdio;
    $('custom-url').hidden = stdio;
  }

  // ---- per agent and this machine ----
  function readiness() {
    App.load($('mcp-readiness'), '/api/system/mcp-host-readiness', null, function (data) {
      $('mcp-readiness').textContent = '';
      $('mcp-readiness').appendChild(facts([['uvx_available', 'uvx found'], ['npx_on_path', 'npx found'],
        ['google_oauth_client_id_set', 'Google OAuth client set'], ['auto_install_uv_configured', 'uv installs itself']].map(function (pair) {
        return [pair[1], data && data[pair[0]] ? 'yes' : 'no'];
      })));
    });
  }
  function agentRow(agent) {
    var route = '/api/agents/' + agent.id + '/mcp_servers';
    return Api.get(route).then(function (reply) {
      if (!reply.ok) return el('tr', {}, [el('td', { text: agent.name }), el('td', { colSpan: 2, className: 'error', text: App.describe(reply, 'GET /api/agents/{id}/mcp_servers') })]);
      var data = reply.data || {};
      var names = (data.available || []).slice();
      (data.assigned || []).forEach(function (n) { if (names.indexOf(n) < 0) names.push(n); });
      var input = el('input', { value: (data.assigned || []).join(', '), placeholder: names.length ? names.join(', ') : 'server names, comma separated',
        'aria-label': 'MCP servers of ' + agent.name });
      var result = el('span', { className: 'muted', text: data.mode === 'all' ? 'uses every server' : 'uses only these' });
      var save = button('Save', function () {
        var list = input.value.split(',').map(function (s) { return s.trim(); }).filter(Boolean);
        Api.put(route, { mcp_servers: list }).then(function (r) {
          result.textContent = r.ok ? (list.length ? 'Saved: only these.' : 'Saved: every server.') : App.describe(r, 'PUT /api/agents/{id}/mcp_servers');
          result.className = r.ok ? 'notice ok' : 'notice bad';
        });
      });
      return el('tr', { 'data-agent': agent.name }, [el('td', { text: agent.name }), el('td', {}, [input]), el('td', {}, [save, document.createTextNode(' '), result])]);
    });
  }
  function assignments() {
    var box = $('mcp-agents');
    var refreshed = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(refreshed).then(function () {
      var agents = App.store.agents || [];
      if (!agents.length) { App.notice(box, 'No agents.', 'muted'); return; }
      Promise.all(agents.map(agentRow)).then(function (rows) {
        box.textContent = '';
        box.appendChild(el('p', { className: 'muted', text: 'Leave the list empty to let an agent use every connected server.' }));
        box.appendChild(el('table', { className: 'grid' }, [
          el('thead', {}, [el('tr', {}, ['Agent', 'MCP servers', ''].map(function (h) { return el('th', { text: h }); }))]),
          el('tbody', {}, rows)]));
      });
    });
  }

  // A validate route's answer: 200 with `ok` false lists what is wrong, field by field.
  function check(route, body, resultId, okText) {
    Api.post(route, body).then(function (r) {
      var data = r.data || {};
      var shown = r.ok && !data.ok ? { ok: false, status: 400, data: { detail: fieldErrors(data.field_errors) } } : r;
      App.said($(resultId), shown, 'POST ' + route, okText);
    });
  }

  function refresh() { servers(); installed(); available(); }
  function start() {
    $('integration-template').addEventListener('change', chooseTemplate);
    $('integration-check').addEventListener('click', function () {
      check('/api/integrations/validate', templateBody(), 'integration-result', 'Everything it needs is given.');
    });
    $('integration-form').addEventListener('submit', function (event) {
      event.preventDefault();
      if (!$('integration-template').value) return;
      Api.post('/api/integrations/add', templateBody()).then(function (r) {
        App.said($('integration-result'), r, 'POST /api/integrations/add', text(r.data && r.data.message) +
          (r.data && r.data.connected ? ' Connected.' : ''));
        if (r.ok) refresh();
      });
    });
    $('custom-type').addEventListener('change', customTransport);
    customTransport();
    $('custom-check').addEventListener('click', function () {
      check('/api/integrations/custom/validate', customBody(), 'custom-result', 'The server\'s settings are complete.');
    });
    $('custom-form').addEventListener('submit', function (event) {
      event.preventDefault();
      Api.post('/api/integrations/custom/add', customBody()).then(function (r) {
        var data = r.data || {};
        var refused = !r.ok && data.field_errors ? { ok: false, status: r.status, data: { detail: data.error + ': ' + fieldErrors(data.field_errors) } } : r;
        App.said($('custom-result'), refused, 'POST /api/integrations/custom/add', text(data.message) + (data.connected ? ' Connected.' : ''));
        if (r.ok) refresh();
      });
    });
    $('google-oauth-form').addEventListener('submit', function (event) {
      event.preventDefault();
      Api.post('/api/integrations/google-workspace/oauth', { client_id: $('google-client-id').value, client_secret: $('google-client-secret').value })
        .then(function (r) {
          App.said($('google-oauth-result'), r, 'POST /api/integrations/google-workspace/oauth', text(r.data && r.data.message));
          $('google-client-secret').value = '';
          readiness();
        });
    });
    $('integrations-reload').addEventListener('click', function () {
      Api.post('/api/integrations/reload').then(function (r) {
        App.said($('integrations-result'), r, 'POST /api/integrations/reload', 'Reloaded: ' + text(r.data && r.data.new_connections) + ' new connection(s).');
        refresh();
      });
    });
  }
  App.register('integrations', { start: start, show: function () { refresh(); presets(); readiness(); assignments(); } });
})();
