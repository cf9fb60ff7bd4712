// The import from another agent runtime: its home detected (or a folder named), what it holds,
// the import run (first as a dry run) and its report.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el;

  function scanView(scan) {
    var box = $('import-scan');
    box.textContent = '';
    if (!scan) return;
    var facts = el('dl', { className: 'facts' });
    [['Folder', scan.path], ['Configuration', scan.has_config ? 'found' : 'none'],
     ['Agents', (scan.agents || []).length], ['Channels', (scan.channels || []).join(', ') || 'none'],
     ['Skills', (scan.skills || []).join(', ') || 'none'], ['Memory', scan.has_memory ? 'found' : 'none']].forEach(function (f) {
      facts.appendChild(el('dt', { text: f[0] }));
      facts.appendChild(el('dd', { text: App.text(f[1]) }));
    });
    box.appendChild(facts);
    var agents = el('div');
    App.table(agents, ['Agent', 'Model', 'Tools', 'Memory', 'Sessions'], (scan.agents || []).map(function (a) {
      return [a.name, (a.provider || '–') + ' / ' + (a.model || '–'), String(a.tool_count || 0),
              a.has_memory ? 'yes' : 'no', a.has_sessions ? 'yes' : 'no'];
    }), 'No agents were found in it.');
    box.appendChild(agents);
  }
  function state(text, kind) {
    var node = $('import-state');
    node.hidden = false;
    node.textContent = text;
    node.className = 'notice ' + (kind || '');
  }
  function detect() {
    state('Looking in your home folder\u2026');
    Api.get('/api/migrate/detect').then(function (r) {
      if (!r.ok) { state(App.describe(r, 'GET /api/migrate/detect'), 'bad'); return; }
      if (!r.data.detected) {
        state('No home of another agent system was found in your home folder. Name its folder below to scan it.', '');
        $('import-form').hidden = false;
        scanView(null);
        return;
      }
      state('Found a home at ' + r.data.path + '.', 'ok');
      $('import-source').value = r.data.path;
      $('import-form').hidden = false;
      scanView(r.data.scan);
    });
    Api.get('/api/config').then(function (r) {
      if (r.ok && r.data && r.data.home_dir && !$('import-target').value) $('import-target').value = r.data.home_dir;
    });
  }
  function report(data) {
    var box = $('import-report');
    box.textContent = '';
    var imported = el('div'), skipped = el('div');
    App.table(imported, ['Imported', 'Name', 'Into'], (data.imported || []).map(function (i) { return [i.kind, i.name, i.destination]; }), 'Nothing was imported.');
    App.table(skipped, ['Skipped', 'Name', 'Why'], (data.skipped || []).map(function (i) { return [i.kind, i.name, i.reason]; }), 'Nothing was skipped.');
    box.appendChild(imported);
    box.appendChild(skipped);
    // The keys of config.toml the import set, and those of the home's own file it kept.
    [['Set in config.toml', data.config_set], ['Kept as your config.toml had them', data.config_kept]].forEach(function (group) {
      if (!(group[1] || []).length) return;
      box.appendChild(el('p', { className: 'muted', text: group[0] + ': ' + group[1].join(', ') }));
    });
    (data.warnings || []).forEach(function (w) { box.appendChild(el('p', { className: 'notice bad', text: w })); });
    if (data.report_markdown) {
      var md = el('div', { className: 'report' });
      window.VelmirosMarkdown.render(data.report_markdown, md);
      box.appendChild(el('details', {}, [el('summary', { text: 'The full report' }), md]));
    }
  }
  App.register('import', {
    start: function () {
      $('import-detect').addEventListener('click', detect);
      $('import-source').addEventListener('change', function () {
        Api.post('/api/migrate/scan', { path: $('import-source').value }).then(function (r) {
          if (r.ok) scanView(r.data); else state(App.describe(r, 'POST /api/migrate/scan'), 'bad');
        });
      });
      $('import-form').addEventListener('submit', function (event) {
        event.preventDefault();
        var dry = $('import-dry').checked;
        if (!dry && !confirm('Import into ' + $('import-target').value + '? Its config.toml is backed up first.')) return;
        $('import-result').hidden = false;
        $('import-result').className = 'notice';
        $('import-result').textContent = dry ? 'Trying the import\u2026' : 'Importing\u2026';
        Api.post('/api/migrate', { source: 'dunmarro', source_dir: $('import-source').value,
                                   target_dir: $('import-target').value, dry_run: dry }).then(function (r) {
          App.said($('import-result'), r, 'POST /api/migrate', dry
            ? 'Dry run done: nothing was written. Untick "Dry run" to import.'
            : 'Imported ' + ((r.data && r.data.imported_count) || 0) + ' items. Restart the daemon to load the imported configuration.');
          if (r.ok) report(r.data);
        });
      });
    },
    show: function () { if ($('import-state').hidden) detect(); }
  });
})();
