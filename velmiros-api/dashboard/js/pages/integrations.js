// MCP servers and integrations: the servers and integrations the daemon knows, which MCP
// servers each agent may use (all, or a chosen list), and whether this machine can start the
// usual kinds of server.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el;

  function text(value) {
    if (value == null) return '–';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }
  function rowsOf(data, keys) {
    if (Array.isArray(data)) return data;
    for (var i = 0; data && i < keys.length; ++i) if (Array.isArray(data[keys[i]])) return data[keys[i]];
    return [];
  }
  function catalog() {
    App.load($('mcp-servers'), '/api/mcp/servers', function (d) { return rowsOf(d, ['servers', 'configured']); }, function (rows) {
      App.table($('mcp-servers'), ['Server', 'Transport', 'Connected', 'Tools'], rows.map(function (s) {
        return [text(s.name || s.id), text(s.transport && (s.transport.type || s.transport)), s.connected ? 'yes' : 'no',
                text(Array.isArray(s.tools) ? s.tools.length : s.tool_count)];
      }), 'No MCP servers are configured.');
    });
    App.load($('integrations-list'), '/api/integrations', function (d) { return rowsOf(d, ['installed', 'integrations']); }, function (rows) {
      App.table($('integrations-list'), ['Integration', 'Status', 'Tools'], rows.map(function (i) {
        return [text(i.name || i.id), text(i.status), text(i.tool_count)];
      }), 'No integrations are installed.');
    });
  }
  function readiness() {
    App.load($('mcp-readiness'), '/api/system/mcp-host-readiness', null, function (data) {
      var facts = el('dl', { className: 'facts' });
      [['uvx_available', 'uvx found'], ['npx_on_path', 'npx found'], ['google_oauth_client_id_set', 'Google OAuth client set'],
       ['auto_install_uv_configured', 'uv installs itself']].forEach(function (pair) {
        facts.appendChild(el('dt', { text: pair[1] }));
        facts.appendChild(el('dd', { text: data && data[pair[0]] ? 'yes' : 'no' }));
      });
      $('mcp-readiness').textContent = '';
      $('mcp-readiness').appendChild(facts);
    });
  }
  function agentRow(agent, body) {
    var route = '/api/agents/' + agent.id + '/mcp_servers';
    return Api.get(route).then(function (reply) {
      if (!reply.ok) return el('tr', {}, [el('td', { text: agent.name }), el('td', { colSpan: 2, className: 'error', text: App.describe(reply, 'GET /api/agents/{id}/mcp_servers') })]);
      var data = reply.data || {};
      var names = (data.available || []).slice();
      (data.assigned || []).forEach(function (n) { if (names.indexOf(n) < 0) names.push(n); });
      var input = el('input', { value: (data.assigned || []).join(', '), placeholder: names.length ? names.join(', ') : 'server names, comma separated',
        'aria-label': 'MCP servers of ' + agent.name });
      var result = el('span', { className: 'muted', text: data.mode === 'all' ? 'uses every server' : 'uses only these' });
      var save = el('button', { type: 'button', className: 'secondary', text: 'Save', on: { click: function () {
        var list = input.value.split(',').map(function (s) { return s.trim(); }).filter(Boolean);
        Api.put(route, { mcp_servers: list }).then(function (r) {
          result.textContent = r.ok ? (list.length ? 'Saved: only these.' : 'Saved: every server.') : App.describe(r, 'PUT /api/agents/{id}/mcp_servers');
          result.className = r.ok ? 'notice ok' : 'notice bad';
        });
      } } });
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
  App.register('integrations', { show: function () { catalog(); readiness(); assignments(); } });
})();
