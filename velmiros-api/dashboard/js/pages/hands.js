// Hands: the hands the daemon knows with their requirements, one hand opened (its
// requirements checked or installed, its settings chosen, activated), the running hands with
// their state, metrics, statistics and browser (paused, resumed, stopped), and a hand installed
// from its HAND.toml.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, Charts = window.VelmirosCharts, $ = App.$, el = App.el, text = App.text, button = App.button;
  var opened = null;

  function requirementsText(list) {
    var missing = (list || []).filter(function (r) { return !r.satisfied && !r.optional; });
    if (!(list || []).length) return 'none';
    return missing.length ? 'missing: ' + missing.map(function (r) { return r.label; }).join(', ') : 'all met';
  }
  function catalogue() {
    var box = $('hands-list');
    App.load(box, '/api/hands', function (d) { return (d && d.hands) || []; }, function (rows) {
      App.table(box, ['Hand', 'Category', 'Requirements', 'State', ''], rows.map(function (h) {
        var state = h.active ? el('span', { className: 'pill ok', text: 'active' })
          : el('span', { className: 'pill' + (h.requirements_met ? '' : ' bad'), text: h.requirements_met ? 'ready' : 'needs set-up' });
        return [el('span', {}, [el('strong', { text: (h.icon ? h.icon + ' ' : '') + h.name }), el('div', { className: 'muted', text: h.description })]),
                h.category, requirementsText(h.requirements), state,
                el('span', { className: 'actions', 'data-hand': h.id }, [button('Open', function () { open(h.id); }, 'primary')])];
      }), 'No hands are known.');
    });
  }

  // ---- one hand ----
  function requirements(list) {
    var box = $('hand-requirements');
    App.table(box, ['Requirement', 'Kind', 'State'], (list || []).map(function (r) {
      var state = r.satisfied ? 'found' : (r.optional ? 'missing (optional)' : 'missing');
      var hint = !r.satisfied && r.install ? (r.install.linux_apt || r.install.pip || r.install.linux_dnf || r.install.linux_pacman) : null;
      return [el('span', {}, [document.createTextNode(r.label), r.description ? el('div', { className: 'muted', text: r.description }) : null]),
              text(r.type) + (r.check_value ? ' ' + r.check_value : ''), hint ? state + ' \u2014 ' + hint : state];
    }), 'This hand needs nothing of the machine.');
    var lacking = (list || []).some(function (r) { return !r.satisfied; });
    if (lacking) {
      box.appendChild(el('span', { className: 'actions' }, [
        button('Check again', function () { check(opened); }),
        button('Install what is missing', function () { installDeps(opened); })]));
    }
  }
  function settingInput(s, current) {
    var value = current != null ? String(current) : s['default'];
    if (s.setting_type === 'toggle') {
      return el('input', { type: 'checkbox', checked: value === 'true' || value === '1', 'data-setting': s.key, 'data-kind': 'toggle' });
    }
    if (s.setting_type === 'select') {
      return el('select', { 'data-setting': s.key }, (s.options || []).map(function (o) {
        return el('option', { value: o.value, selected: o.value === value,
          text: o.label + (o.available === false ? ' (not available here)' : '') });
      }));
    }
    return el('input', { 'data-setting': s.key, value: value || '' });
  }
  function settingsForm(settings, values) {
    var box = $('hand-settings');
    box.textContent = '';
    if (!settings.length) { box.appendChild(el('p', { className: 'muted', text: 'This hand has no settings.' })); return; }
    settings.forEach(function (s) {
      box.appendChild(el('label', {}, [document.createTextNode(s.label + ' '), settingInput(s, values[s.key]),
                                      s.description ? el('span', { className: 'muted', text: ' ' + s.description }) : null]));
    });
  }
  function chosenSettings() {
    var config = {};
    $('hand-settings').querySelectorAll('[data-setting]').forEach(function (input) {
      config[input.getAttribute('data-setting')] = input.getAttribute('data-kind') === 'toggle' ? (input.checked ? 'true' : 'false') : input.value;
    });
    return config;
  }
  function open(id) {
    opened = id;
    var card = $('hand-card');
    $('hand-form-result').hidden = true;
    Promise.all([Api.get('/api/hands/' + encodeURIComponent(id)), Api.get('/api/hands/' + encodeURIComponent(id) + '/settings')])
      .then(function (replies) {
        var r = replies[0];
        if (!r.ok) { App.said($('hands-result'), r, 'GET /api/hands/{hand_id}', ''); return; }
        var d = r.data || {};
        card.hidden = false;
        card.setAttribute('data-hand', id);
        $('hand-name').textContent = d.name;
        $('hand-description').textContent = d.description + ' Its agent: ' + text(d.agent && d.agent.name) + ' on ' +
          text(d.agent && d.agent.provider) + ' / ' + text(d.agent && d.agent.model) + '.';
        requirements(d.requirements);
        var values = replies[1].ok && replies[1].data ? replies[1].data.current_values || {} : {};
        settingsForm(d.settings || [], values);
        $('hand-activate').textContent = d.active ? 'Activate again' : 'Activate';
        $('hand-save-settings').hidden = !d.active;
        card.scrollIntoView({ block: 'nearest' });
      });
  }
  function check(id) {
    Api.post('/api/hands/' + encodeURIComponent(id) + '/check-deps').then(function (r) {
      if (!r.ok) { App.said($('hand-form-result'), r, 'POST /api/hands/{hand_id}/check-deps', ''); return; }
      requirements(r.data.requirements);
      App.said($('hand-form-result'), r, '', r.data.requirements_met ? 'Every requirement is met.' : 'Some requirements are still missing.');
    });
  }
  function installDeps(id) {
    if (!confirm('Run the install commands of the missing requirements on the daemon\'s machine?')) return;
    App.said($('hand-form-result'), { ok: true }, '', 'Installing\u2026');
    Api.post('/api/hands/' + encodeURIComponent(id) + '/install-deps').then(function (r) {
      var data = r.data || {};
      var lines = (data.results || []).map(function (x) { return x.key + ': ' + x.message; });
      App.said($('hand-form-result'), r, 'POST /api/hands/{hand_id}/install-deps', lines.join(' \u00b7 ') || 'Nothing to install.');
      check(id);
      catalogue();
    });
  }

  // ---- running hands ----
  function metrics(instance, cell) {
    Api.get('/api/hands/instances/' + instance.instance_id + '/stats').then(function (r) {
      cell.textContent = '';
      if (!r.ok) { cell.appendChild(el('span', { className: 'muted', text: App.describe(r, 'GET /api/hands/instances/{id}/stats') })); return; }
      var found = (r.data && r.data.metrics) || {};
      var names = Object.keys(found);
      cell.textContent = names.length ? names.map(function (n) { return n + ': ' + text(found[n].value); }).join(' \u00b7 ') : 'no metrics';
    });
  }
  // A metric's value as its format reads: a plain number, a percentage, seconds as a duration,
  // or text.
  function metricText(metric) {
    var value = metric ? metric.value : null;
    if (value == null) return 'not recorded yet';
    var n = Number(value);
    if (metric.format === 'percentage' && isFinite(n)) return (Math.round(n * 100) / 100) + ' %';
    if (metric.format === 'duration' && isFinite(n)) {
      var s = Math.round(n), h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60);
      return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + (s % 60) + ' s';
    }
    if (metric.format === 'number' && isFinite(n) && typeof value !== 'boolean') return n.toLocaleString('en');
    return text(value);
  }
  // The statistics of one running hand: every metric its definition names, with the value its
  // agent (or the shared memory) recorded, and the numeric ones drawn as bars.
  function statistics(instance) {
    var box = $('hand-stats');
    box.hidden = false;
    box.setAttribute('data-instance', instance.hand_id);
    App.notice(box, 'Reading the statistics of ' + instance.hand_id + '\u2026', 'muted');
    Api.get('/api/hands/instances/' + instance.instance_id + '/stats').then(function (r) {
      if (!r.ok) { App.notice(box, App.describe(r, 'GET /api/hands/instances/{id}/stats'), 'bad'); return; }
      var d = r.data || {};
      var found = d.metrics || {};
      var names = Object.keys(found).sort();
      box.textContent = '';
      box.appendChild(el('h3', { text: 'Statistics of ' + instance.hand_id + (d.status ? ' \u00b7 ' + d.status : '') }));
      var table = el('div');
      box.appendChild(table);
      App.table(table, ['Metric', 'Value', 'Kind'], names.map(function (n) {
        return [n, el('span', { text: metricText(found[n]), 'data-metric': n }), text(found[n].format)];
      }), d.agent_id ? 'This hand\u2019s definition names no metrics.' : 'This hand has no agent, so nothing is recorded.');
      var numeric = names.filter(function (n) {
        var m = found[n];
        return m.value != null && m.format !== 'text' && typeof m.value !== 'boolean' && isFinite(Number(m.value));
      });
      if (numeric.length) {
        var chart = el('div', { className: 'hand-stats-chart' });
        box.appendChild(chart);
        Charts.bars(chart, numeric.map(function (n) { return { label: n, value: Number(found[n].value) }; }),
                    { title: 'Metrics of ' + instance.hand_id });
      }
      box.appendChild(el('span', { className: 'actions' }, [
        button('Refresh', function () { statistics(instance); }),
        button('Close', function () { box.hidden = true; box.textContent = ''; })]));
    });
  }
  // What the instance's agent has open in its browser: address, title, page text, screenshot.
  function browserView(instance) {
    var box = $('hand-browser');
    box.hidden = false;
    App.notice(box, 'Reading ' + instance.hand_id + '\u2019s browser\u2026', 'muted');
    Api.get('/api/hands/instances/' + instance.instance_id + '/browser').then(function (r) {
      if (!r.ok) { App.notice(box, App.describe(r, 'GET /api/hands/instances/{id}/browser'), 'bad'); return; }
      var d = r.data || {};
      if (!d.active) { App.notice(box, instance.hand_id + ' has no browser open.', 'muted'); return; }
      box.textContent = '';
      box.appendChild(el('h3', { text: (d.title || 'Untitled page') + ' \u2014 ' + (d.url || '') }));
      if (d.screenshot_base64) box.appendChild(el('img', { className: 'screenshot', alt: 'Screenshot of the page', src: 'data:image/png;base64,' + d.screenshot_base64 }));
      if (d.content) box.appendChild(el('pre', { className: 'config', text: d.content }));
    });
  }
  function active() {
    var box = $('hands-active');
    App.load(box, '/api/hands/active', function (d) { return (d && d.instances) || []; }, function (rows) {
      App.table(box, ['Hand', 'Agent', 'State', 'Since', 'Metrics', ''], rows.map(function (i) {
        var base = '/api/hands/instances/' + i.instance_id;
        var act = function (route, verb, label) {
          return button(label, function () {
            var call = verb === 'delete' ? Api.del(base) : Api.post(base + '/' + verb);
            call.then(function (r) {
              App.said($('hands-result'), r, route, i.hand_id + ': ' + text(r.data && r.data.status) + '.');
              active();
              catalogue();
            });
          }, verb === 'delete' ? 'danger' : 'secondary');
        };
        var paused = /^Paused/.test(i.status);
        var cell = el('span', { className: 'muted', text: '\u2026' });
        metrics(i, cell);
        return [i.hand_id, i.agent_name || text(i.agent_id), i.status, text(i.activated_at), cell,
                el('span', { className: 'actions', 'data-instance': i.hand_id }, [
                  paused ? act('POST /api/hands/instances/{id}/resume', 'resume', 'Resume') : act('POST /api/hands/instances/{id}/pause', 'pause', 'Pause'),
                  button('Statistics', function () { statistics(i); }),
                  button('Browser', function () { browserView(i); }),
                  act('DELETE /api/hands/instances/{id}', 'delete', 'Stop')])];
      }), 'No hand is running.');
    });
  }

  function show() { catalogue(); active(); }
  function start() {
    $('hand-close').addEventListener('click', function () { $('hand-card').hidden = true; opened = null; });
    $('hand-form').addEventListener('submit', function (event) {
      event.preventDefault();
      if (!opened) return;
      var id = opened;
      Api.post('/api/hands/' + encodeURIComponent(id) + '/activate', { config: chosenSettings() }).then(function (r) {
        App.said($('hand-form-result'), r, 'POST /api/hands/{hand_id}/activate', 'Activated: its agent is ' + text(r.data && r.data.agent_name) + '.');
        if (r.ok) { $('hand-save-settings').hidden = false; show(); if (window.VelmirosAgents) window.VelmirosAgents(); }
      });
    });
    $('hand-save-settings').addEventListener('click', function () {
      if (!opened) return;
      Api.put('/api/hands/' + encodeURIComponent(opened) + '/settings', chosenSettings()).then(function (r) {
        App.said($('hand-form-result'), r, 'PUT /api/hands/{hand_id}/settings', 'Settings saved for the running hand.');
      });
    });
    $('hand-install-form').addEventListener('submit', function (event) {
      event.preventDefault();
      // Replacing installs over a hand of the same id; a plain install refuses it.
      var replace = $('hand-replace').checked;
      var route = replace ? '/api/hands/upsert' : '/api/hands/install';
      Api.post(route, { toml_content: $('hand-toml').value, skill_content: $('hand-skill').value }).then(function (r) {
        App.said($('hand-install-result'), r, 'POST ' + route, (replace ? 'Installed or replaced ' : 'Installed ') + text(r.data && r.data.name) + '.');
        if (r.ok) { $('hand-toml').value = ''; $('hand-skill').value = ''; catalogue(); }
      });
    });
  }
  App.register('hands', { start: start, show: show });
})();
