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
  return { start: function () { refresh(); setInterval(refresh, 5000); } };
})());
