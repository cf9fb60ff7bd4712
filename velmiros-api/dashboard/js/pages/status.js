// Daemon health, version and resource use, refreshed every few seconds.
window.VelmirosApp.register('status', (function () {
  var $ = window.VelmirosApp.$;
  function formatBytes(n) {
    if (!n) return '0 B';
    var units = ['B', 'KiB', 'MiB', 'GiB'];
    var i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
    return (n / Math.pow(1024, i)).toFixed(i ? 1 : 0) + ' ' + units[i];
  }
  function refresh() {
    window.VelmirosApi.get('/api/health').then(function (reply) {
      var data = reply.data || {};
      var state = $('daemon-state');
      state.textContent = data.status || 'unreachable';
      state.className = 'pill ' + (data.status === 'ok' ? 'ok' : 'bad');
      $('status-health').textContent = data.status || '–';
      $('status-version').textContent = data.version || '–';
    }).catch(function () { $('daemon-state').textContent = 'unreachable'; });
    window.VelmirosApi.get('/api/system/daemon-resources').then(function (reply) {
      var data = reply.data;
      if (!data) return;
      $('status-cpu').textContent = data.cpu_percent.toFixed(1) + ' % of ' + data.logical_cpus + ' CPUs';
      $('status-memory').textContent = formatBytes(data.memory_rss_bytes) + ' (' + data.memory_percent.toFixed(1) + ' %)';
    }).catch(function () {});
  }
  // The detailed health, read when the reader opens it: uptime, database, agents, restarts and
  // what the configuration check warns about.
  function detail() {
    var App = window.VelmirosApp, box = $('status-detail');
    window.VelmirosApi.get('/api/health/detail').then(function (reply) {
      if (!reply.ok) { App.notice(box, App.describe(reply, 'GET /api/health/detail'), 'bad'); return; }
      var d = reply.data || {};
      var warnings = d.config_warnings || [];
      var list = App.el('dl', { className: 'facts' });
      [['Up for', Math.round((d.uptime_seconds || 0) / 60) + ' min'], ['Database', App.text(d.database)],
       ['Agents', App.text(d.agent_count)], ['Restarts', App.text(d.restart_count)],
       ['Configuration', warnings.length ? warnings.length + ' warning(s)' : 'no warnings']].forEach(function (row) {
        list.appendChild(App.el('dt', { text: row[0] }));
        list.appendChild(App.el('dd', { text: row[1] }));
      });
      box.textContent = '';
      box.appendChild(list);
      if (warnings.length) box.appendChild(App.el('ul', {}, warnings.map(function (w) { return App.el('li', { className: 'bad', text: App.text(w) }); })));
    });
  }
  // What runs now (agents, approvals waiting, scheduled jobs, channels ready) and what the
  // agents' own processes take of the host, read when the reader opens the detail.
  function now() {
    var App = window.VelmirosApp;
    App.load($('status-snapshot'), '/api/observability/snapshot', null, function (d) {
      d = d || {};
      var list = App.el('dl', { className: 'facts' });
      [['Agents running', App.text(d.running_agents) + ' of ' + App.text(d.agent_count)],
       ['Approvals waiting', App.text(d.pending_approvals)],
       ['Scheduled jobs', App.text(d.cron_jobs_registered) + (d.last_cron_scheduler_tick ? ' (scheduler last ran ' + d.last_cron_scheduler_tick + ')' : '')],
       ['Channels ready', App.text(d.channels_ready) + ' of ' + App.text(d.channels_configured) + ' configured']].forEach(function (row) {
        list.appendChild(App.el('dt', { text: row[0] }));
        list.appendChild(App.el('dd', { text: row[1] }));
      });
      $('status-snapshot').textContent = '';
      $('status-snapshot').appendChild(list);
    });
    App.load($('status-host'), '/api/system/agent-host-resources', null, function (d) {
      d = d || {};
      if (d.supported === false) { App.notice($('status-host'), 'This host does not report processes per agent.', 'muted'); return; }
      App.table($('status-host'), ['Agent', 'CPU', 'Memory', 'Processes'], (d.agents || []).map(function (a) {
        return [(a.resource_hot ? '\u26a0 ' : '') + (a.agent_name || a.agent_id), Number(a.cpu_percent || 0).toFixed(1) + ' %',
                formatBytes(a.memory_rss_bytes), App.text(a.process_count)];
      }), 'No agent runs a process of its own now.');
    });
  }
  // The newest published release, asked for only when the reader wants to know.
  function checkRelease() {
    var App = window.VelmirosApp, node = $('status-release');
    App.said(node, { ok: true }, '', 'Asking for the newest release\u2026');
    window.VelmirosApi.get('/api/version/github-latest').then(function (reply) {
      var data = reply.data || {};
      var running = $('status-version').textContent;
      var newest = data.tag_name ? String(data.tag_name).replace(/^v/, '') : null;
      App.said(node, reply, 'GET /api/version/github-latest', !newest ? 'No release is published yet.'
        : newest === running ? 'This is the newest release (' + newest + ').'
        : 'Newest release: ' + newest + (data.published_at ? ' of ' + data.published_at : '') + (data.html_url ? ' \u2014 ' + data.html_url : '') + '.');
    });
  }
  return { start: function () {
    $('status-release-check').addEventListener('click', checkRelease);
    $('status-more').addEventListener('toggle', function () { if ($('status-more').open) { detail(); now(); } });
    refresh();
    setInterval(refresh, 5000);
    // A configuration that could not be used (and every other warning) is shown without asking.
    window.VelmirosApi.get('/api/health/detail').then(function (reply) {
      if (reply.ok && reply.data && (reply.data.config_warnings || []).length) $('status-more').open = true;
    });
  } };
})());
