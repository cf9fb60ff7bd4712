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
    refresh();
    setInterval(refresh, 5000);
  } };
})());
