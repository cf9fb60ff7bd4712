// Settings: security (API key and dashboard login), providers with their keys and addresses,
// the model catalogue with its short names and custom models added and removed, the configuration shown and changed
// field by field, the files of the home, the local voice, secrets with what needs them, support (diagnostics, stopping
// the daemon), the switch of the anonymous usage reports, and the audit trail with its chain verified.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, Charts = window.VelmirosCharts, $ = App.$, el = App.el, text = App.text, button = App.button;
  var config = {};

  function say(id, reply, route, okText) { App.said($(id), reply, route, okText); }
  // What a saved configuration value means for the running daemon.
  function applied(status) {
    if (status === 'applied') return 'Saved and applied.';
    if (status === 'applied_partial') return 'Saved; part of it applies only after a restart of the daemon.';
    if (status === 'saved_reload_failed') return 'Saved to config.toml; the daemon could not reload it.';
    return 'Saved (' + text(status) + ').';
  }
  function secretField(name) { return /key|secret|password|token/i.test(name); }

  // ---- security ----
  // The protections the daemon reports it is built with, by name, switched on or not.
  function protections(data) {
    var on = [];
    Object.keys(data || {}).forEach(function (name) {
      var value = data[name];
      var enabled = value === true || (value && (value.enabled === true || value.available === true));
      if (enabled) on.push(name.replace(/_/g, ' '));
    });
    return on.join(', ') || '–';
  }
  function security() {
    var box = $('settings-security');
    Promise.all([Api.get('/api/auth/check'), Api.get('/api/security')]).then(function (replies) {
      var auth = replies[0].data || {};
      var report = replies[1].ok ? replies[1].data || {} : null;
      var configurable = (report && report.configurable) || {};
      var monitoring = (report && report.monitoring) || {};
      var rows = [
        ['API key', config.api_key === '***' ? 'set' : config.api_key === 'not set' ? 'not set' : 'unknown'],
        ['This tab sends a key', Api.hasKey() ? 'yes' : 'no'],
        ['Dashboard login', auth.mode === 'session' ? 'on' : 'off'],
        ['Signed in as', auth.username || '–']
      ];
      if (report) {
        var limiter = configurable.rate_limiter || {};
        var trail = monitoring.audit_trail || {};
        rows.push(['Who may call', (configurable.auth && configurable.auth.mode || '–').replace(/_/g, ' ')]);
        rows.push(['Rate limit', limiter.enabled ? limiter.tokens_per_minute + ' per minute (' + limiter.algorithm + ')' : 'off']);
        rows.push(['Audit trail', trail.enabled ? (trail.entry_count || 0) + ' entries, ' + trail.algorithm : 'off']);
        rows.push(['Protections', protections(report.core_protections)]);
        rows.push(['Watching', protections(monitoring)]);
      }
      var facts = el('dl', { className: 'facts' });
      rows.forEach(function (row) {
        facts.appendChild(el('dt', { text: row[0] }));
        facts.appendChild(el('dd', { text: row[1], 'data-fact': row[0] }));
      });
      box.textContent = '';
      box.appendChild(facts);
      if (!report) box.appendChild(el('p', { className: 'notice bad', text: App.describe(replies[1], 'GET /api/security') }));
      if (auth.mode !== 'session') {
        box.appendChild(el('p', { className: 'muted', text:
          'Dashboard login is off. It is turned on in config.toml ([auth] enabled, username and an Argon2id password_hash).' }));
      }
    });
  }

  // ---- providers ----
  function providers() {
    var box = $('settings-providers');
    App.load(box, '/api/providers', function (d) { return (d && d.providers) || []; }, function (rows) {
      var select = $('provider-name');
      var chosen = select.value;
      select.textContent = '';
      rows.forEach(function (p) { select.appendChild(el('option', { value: p.id, text: p.display_name || p.id, selected: p.id === chosen })); });
      var known = $('model-providers');
      known.textContent = '';
      rows.forEach(function (p) { known.appendChild(el('option', { value: p.id })); });
      App.table(box, ['Provider', 'Key', 'Key variable', 'Address', 'Models', ''], rows.map(function (p) {
        var base = '/api/providers/' + encodeURIComponent(p.id);
        var remove = p.auth_status === 'configured' || p.auth_status === 'set' ? button('Remove key', function () {
          if (!confirm('Remove the key of ' + (p.display_name || p.id) + '?')) return;
          Api.del(base + '/key').then(function (r) { say('provider-result', r, 'DELETE /api/providers/{name}/key', 'Key removed.'); providers(); });
        }, 'danger') : null;
        var test = p.auth_status !== 'missing' ? button('Test', function () {
          say('provider-result', { ok: true }, '', 'Testing ' + (p.display_name || p.id) + '\u2026');
          Api.post(base + '/test').then(function (r) {
            var data = r.data || {};
            var passed = r.ok && data.status === 'ok';
            say('provider-result', passed ? r : { ok: false, status: r.status, data: { detail: data.error || data.detail || r.text } },
              'POST /api/providers/{name}/test',
              (p.display_name || p.id) + ' answered' + (data.latency_ms != null ? ' in ' + data.latency_ms + ' ms' : '') + '.');
          });
        }) : null;
        var pill = el('span', { className: 'pill ' + (p.auth_status === 'missing' ? 'bad' : p.key_required ? 'ok' : ''), text: text(p.auth_status) });
        var login = p.id === 'github-copilot' ? button('Sign in with GitHub', copilotLogin) : null;
        return [p.display_name || p.id, pill, text(p.api_key_env), text(p.base_url), text(p.model_count),
                el('span', { className: 'actions', 'data-provider': p.id }, [test, login, remove])];
      }), 'No providers.');
    });
  }
  // GitHub's device login for Copilot: the code to enter on GitHub's page, then the login's state
  // asked at the interval GitHub gives until it completes, fails or expires.
  var copilotTimer = null;
  function copilotLogin() {
    clearTimeout(copilotTimer);
    Api.post('/api/providers/github-copilot/oauth/start').then(function (r) {
      if (!r.ok) { say('provider-result', r, 'POST /api/providers/github-copilot/oauth/start', ''); return; }
      var d = r.data || {};
      var node = $('provider-result');
      node.hidden = false;
      node.className = 'notice';
      node.textContent = '';
      node.appendChild(document.createTextNode('Open '));
      node.appendChild(el('a', { href: d.verification_uri, target: '_blank', rel: 'noopener noreferrer', text: d.verification_uri }));
      node.appendChild(document.createTextNode(' and enter the code '));
      node.appendChild(el('strong', { text: d.user_code, 'data-user-code': '1' }));
      node.appendChild(document.createTextNode('. Waiting for GitHub\u2026'));
      var interval = Math.max(1, Number(d.interval) || 5) * 1000;
      var until = Date.now() + (Number(d.expires_in) || 900) * 1000;
      function poll() {
        copilotTimer = setTimeout(function () {
          Api.get('/api/providers/github-copilot/oauth/poll/' + encodeURIComponent(d.poll_id)).then(function (p) {
            var state = p.data && p.data.status;
            if (!p.ok) { say('provider-result', p, 'GET /api/providers/github-copilot/oauth/poll/{poll_id}', ''); return; }
            if (state === 'complete') { say('provider-result', p, '', 'Signed in to GitHub Copilot.'); providers(); return; }
            if (state === 'pending' && Date.now() < until) {
              if (p.data.interval) interval = Math.max(1, Number(p.data.interval)) * 1000;
              poll();
              return;
            }
            say('provider-result', { ok: false, status: 200, data: { detail: state === 'error' ? text(p.data.error) : 'the login ' + (state || 'ended') } },
                'GitHub Copilot', '');
          });
        }, interval);
      }
      poll();
    });
  }
  function wireProviders() {
    $('provider-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var name = $('provider-name').value, key = $('provider-key').value.trim(), url = $('provider-url').value.trim();
      var base = '/api/providers/' + encodeURIComponent(name);
      if (!name || (!key && !url)) { say('provider-result', { ok: false, status: 400, data: { detail: 'Give a key or an address.' } }, 'Provider', ''); return; }
      var steps = [];
      if (key) steps.push(function () { return Api.post(base + '/key', { key: key }).then(function (r) { return [r, 'POST /api/providers/{name}/key']; }); });
      if (url) steps.push(function () { return Api.put(base + '/url', { base_url: url }).then(function (r) { return [r, 'PUT /api/providers/{name}/url']; }); });
      steps.reduce(function (chain, step) {
        return chain.then(function (failed) { return failed || step().then(function (pair) { return pair[0].ok ? null : pair; }); });
      }, Promise.resolve(null)).then(function (failed) {
        $('provider-key').value = '';
        if (failed) say('provider-result', failed[0], failed[1], '');
        else say('provider-result', { ok: true }, '', 'Saved for ' + name + '.');
        providers();
        if (window.VelmirosAgents) window.VelmirosAgents();
      });
    });
  }

  // ---- models ----
  var models = [];
  var MODEL_ROWS = 200;
  function costText(m) {
    if (m.input_cost_per_m == null && m.output_cost_per_m == null) return '\u2013';
    return '$' + text(m.input_cost_per_m) + ' / $' + text(m.output_cost_per_m);
  }
  function renderModels() {
    var box = $('settings-models');
    var words = $('models-filter').value.trim().toLowerCase();
    var onlyAvailable = $('models-available').checked;
    var shown = models.filter(function (m) {
      // Custom models stay listed, so that they can be removed whatever their provider's key.
      if (onlyAvailable && !m.available && m.tier !== 'custom') return false;
      return !words || (m.id + ' ' + m.display_name + ' ' + m.provider).toLowerCase().indexOf(words) >= 0;
    });
    // Custom models first, then the catalogue's order.
    shown.sort(function (a, b) { return (b.tier === 'custom' ? 1 : 0) - (a.tier === 'custom' ? 1 : 0); });
    App.table(box, ['Model', 'Provider', 'Tier', 'Context', 'Cost per M tokens (in / out)', 'Tools', ''], shown.slice(0, MODEL_ROWS).map(function (m) {
      var remove = m.tier === 'custom' ? button('Remove', function () {
        if (!confirm('Remove the custom model ' + m.id + '?')) return;
        Api.del('/api/models/custom/' + m.id.split('/').map(encodeURIComponent).join('/')).then(function (r) {
          say('model-result', r, 'DELETE /api/models/custom/{id}', 'Removed ' + m.id + '.');
          loadModels();
        });
      }, 'danger') : null;
      return [el('span', { 'data-model': m.id }, [el('strong', { text: m.display_name || m.id }), el('div', { className: 'muted', text: m.id })]),
              m.provider, text(m.tier), text(m.context_window), costText(m), m.supports_tools ? 'yes' : 'no', remove];
    }), onlyAvailable ? 'No model of a provider with a key matches.' : 'No model matches.');
    if (shown.length > MODEL_ROWS) box.appendChild(el('p', { className: 'muted', text: 'The first ' + MODEL_ROWS + ' of ' + shown.length + ' are shown; narrow the search.' }));
  }
  function loadModels() {
    return App.load($('settings-models'), '/api/models', function (d) { return (d && d.models) || []; }, function (rows) {
      models = rows;
      $('models-count').textContent = rows.filter(function (m) { return m.available; }).length + ' of ' + rows.length + ' usable';
      renderModels();
    }).then(aliases);
  }
  // The catalogue's short names, each with the model it stands for.
  function aliases() {
    return App.load($('settings-aliases'), '/api/models/aliases', function (d) { return (d && d.aliases) || []; }, function (rows) {
      App.table($('settings-aliases'), ['Short name', 'Model'], rows.map(function (a) { return [a.alias, a.model_id]; }), 'The catalogue names no short names.');
    });
  }
  function wireModels() {
    $('models-filter').addEventListener('input', renderModels);
    $('models-available').addEventListener('change', renderModels);
    $('model-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var body = { id: $('model-id').value.trim(), provider: $('model-provider').value.trim() || undefined,
                   display_name: $('model-name').value.trim() || undefined };
      var context = $('model-context').value.trim();
      if (context) body.context_window = Number(context);
      ['input', 'output'].forEach(function (side) {
        var v = $('model-' + side + '-cost').value.trim();
        if (v) body[side + '_cost_per_m'] = Number(v);
      });
      Api.post('/api/models/custom', body).then(function (r) {
        say('model-result', r, 'POST /api/models/custom', 'Added ' + body.id + ' for ' + text(r.data && r.data.provider) + '.');
        if (r.ok) { ['model-id', 'model-name', 'model-context', 'model-input-cost', 'model-output-cost'].forEach(function (id) { $(id).value = ''; }); loadModels(); }
      });
    });
  }

  // ---- local voice: speech in and out on this machine, and the voices it speaks with ----
  function voice() {
    var box = $('settings-voice');
    Promise.all([Api.get('/api/system/local-voice'), Api.get('/api/system/local-voice/voices')]).then(function (replies) {
      var state = replies[0], voices = replies[1];
      if (!state.ok) { App.notice(box, App.describe(state, 'GET /api/system/local-voice'), 'bad'); return; }
      var d = state.data || {};
      var facts = el('dl', { className: 'facts' });
      [['Local voice', d.enabled ? 'on' : 'off'],
       ['Speaking', d.tts_ready ? 'ready (' + text(d.tts_provider) + ')' : 'not ready' + (d.tts_error ? ': ' + d.tts_error : '')],
       ['Listening (speech to text)', d.whisper_ready ? 'ready' : 'not ready'],
       ['Chosen voice', text(d.custom_piper_voice)],
       ['Voices folder', text(d.custom_voices_dir)]].forEach(function (row) {
        facts.appendChild(el('dt', { text: row[0] }));
        facts.appendChild(el('dd', { text: row[1], 'data-voice-fact': row[0] }));
      });
      box.textContent = '';
      box.appendChild(facts);
      var list = el('div');
      box.appendChild(list);
      if (!voices.ok) { App.notice(list, App.describe(voices, 'GET /api/system/local-voice/voices'), 'bad'); return; }
      App.table(list, ['Voice', 'Size', 'Settings file', ''], ((voices.data && voices.data.voices) || []).map(function (v) {
        return [v.id, Charts.plain(v.size_bytes) + ' B', v.has_metadata ? 'yes' : 'no', el('span', { className: 'actions', 'data-voice': v.id }, [
          button('Use', function () {
            Api.put('/api/system/local-voice/preference', { custom_piper_voice: v.id }).then(function (r) {
              say('voice-result', r, 'PUT /api/system/local-voice/preference', 'The daemon now speaks with ' + v.id + '.');
              voice();
            });
          }),
          button('Delete', function () {
            if (!confirm('Delete the voice ' + v.id + '?')) return;
            Api.del('/api/system/local-voice/voices/' + encodeURIComponent(v.id)).then(function (r) {
              say('voice-result', r, 'DELETE /api/system/local-voice/voices/{id}', 'Deleted ' + v.id + '.');
              voice();
            });
          }, 'danger')])];
      }), 'No voices of your own; add a Piper voice (.onnx with its .onnx.json).');
    });
  }
  function wireVoice() {
    $('voice-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var model = $('voice-model').files[0];
      if (!model) return;
      Api.uploadForm('/api/system/local-voice/voices/upload', { voice: model, metadata: $('voice-metadata').files[0] || null,
                                                               id: $('voice-id').value.trim() || null }).then(function (r) {
        var data = r.data || {};
        if (!r.ok && data.error) r = { ok: false, status: r.status, data: { detail: data.error } };
        say('voice-result', r, 'POST /api/system/local-voice/voices/upload', 'Added the voice ' + text(data.id) + '.');
        if (r.ok) { $('voice-form').reset(); voice(); }
      });
    });
  }

  // ---- files of the home: browsed, read, downloaded, and (where config.toml allows) edited or
  // renamed ----
  var homePath = '';
  function joinPath(dir, name) { return dir ? dir + '/' + name : name; }
  function homeFiles(path) {
    if (path != null) homePath = path;
    var box = $('home-files');
    $('home-path').textContent = '/' + homePath;
    App.load(box, '/api/velmiros-home/list?path=' + encodeURIComponent(homePath), null, function (d) {
      d = d || {};
      var rows = (d.entries || []).slice().sort(function (a, b) {
        return (a.kind === 'dir' ? 0 : 1) - (b.kind === 'dir' ? 0 : 1) || String(a.name).localeCompare(String(b.name));
      });
      var up = homePath ? [[el('span', {}, [button('\u2191 up', function () { homeFiles(homePath.split('/').slice(0, -1).join('/')); })]), '', '', '', '']] : [];
      App.table(box, ['Name', 'Kind', 'Size', 'Changed', ''], up.concat(rows.map(function (e) {
        var rel = joinPath(homePath, e.name);
        var actions = e.kind === 'dir' ? [button('Open', function () { homeFiles(rel); })]
          : [button('Read', function () { readHomeFile(rel); }),
             button('Download', function () {
               Api.download('/api/velmiros-home/download?path=' + encodeURIComponent(rel), e.name).then(function (r) {
                 if (!r.ok) say('home-result', r, 'GET /api/velmiros-home/download', '');
               });
             })];
        if (e.editable) actions.push(button('Rename', function () {
          var to = prompt('New path of ' + rel + ' (relative to the home):', rel);
          if (!to || to === rel) return;
          Api.post('/api/velmiros-home/move', { from: rel, to: to }).then(function (r) {
            say('home-result', r, 'POST /api/velmiros-home/move', 'Moved to ' + to + '.');
            homeFiles();
          });
        }));
        return [el('span', { 'data-home-entry': e.name, text: e.name }), e.kind, e.size == null ? '\u2013' : Charts.plain(e.size) + ' B',
                e.mtime_ms ? new Date(e.mtime_ms).toISOString().replace('T', ' ').slice(0, 19) : '\u2013', el('span', { className: 'actions' }, actions)];
      })), 'This folder is empty.');
      var edit = d.home_edit || {};
      $('home-edit-note').textContent = edit.allowlist_enabled
        ? 'Files matching dashboard.home_editable_globs can be edited here' + (edit.backup ? ', with a backup of the old content.' : '.')
        : 'Editing is off: list the files it may change in dashboard.home_editable_globs of config.toml.';
      if (d.truncated) box.appendChild(el('p', { className: 'muted', text: 'The folder holds more entries than are listed.' }));
    });
  }
  function readHomeFile(rel) {
    var form = $('home-file-form');
    Api.get('/api/velmiros-home/read?path=' + encodeURIComponent(rel)).then(function (r) {
      if (!r.ok) { say('home-result', r, 'GET /api/velmiros-home/read', ''); form.hidden = true; return; }
      var d = r.data || {};
      form.hidden = false;
      form.setAttribute('data-path', rel);
      $('home-file-name').textContent = rel + (d.editable ? '' : ' (read only)');
      $('home-file-content').value = d.encoding === 'utf8' ? d.content : '(binary: ' + Charts.plain(d.size) + ' bytes; download it instead)';
      $('home-file-content').readOnly = !d.editable;
      $('home-file-save').hidden = !d.editable;
      $('home-result').hidden = true;
    });
  }
  function wireHomeFiles() {
    $('home-file-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var rel = $('home-file-form').getAttribute('data-path');
      Api.post('/api/velmiros-home/write', { path: rel, content: $('home-file-content').value }).then(function (r) {
        say('home-result', r, 'POST /api/velmiros-home/write', 'Saved ' + rel + ' (' + text(r.data && r.data.bytes_written) + ' bytes).');
        homeFiles();
      });
    });
  }

  // ---- configuration ----
  function valueAt(path) {
    return path.split('.').reduce(function (at, key) { return at && typeof at === 'object' ? at[key] : undefined; }, config);
  }
  function fieldInput(field, path) {
    var current = valueAt(path);
    if (field.type === 'boolean') {
      return el('input', { type: 'checkbox', checked: current === true, 'data-path': path });
    }
    if (field.type === 'select') {
      var select = el('select', { 'data-path': path }, [el('option', { value: '', text: '–' })]);
      (field.options || []).forEach(function (option) {
        var value = typeof option === 'object' ? (option.id || option.value || option.name) : option;
        var label = typeof option === 'object' ? (option.name || value) : option;
        select.appendChild(el('option', { value: value, text: label, selected: value === current }));
      });
      if (current && !select.querySelector('option[selected]')) select.appendChild(el('option', { value: current, text: current, selected: true }));
      return select;
    }
    var input = el('input', { type: field.type === 'number' ? 'number' : secretField(field.name) ? 'password' : 'text',
      step: 'any', autocomplete: 'off', 'data-path': path });
    if (!secretField(field.name) && current != null && typeof current !== 'object') input.value = current;
    if (secretField(field.name)) input.placeholder = current === '***' ? 'set (type a new value)' : 'not shown';
    return input;
  }
  function readInput(input, field) {
    if (field.type === 'boolean') return input.checked;
    if (field.type === 'number') return input.value.trim() === '' ? null : Number(input.value);
    return input.value;
  }
  function configForm(sections) {
    var box = $('settings-config-form');
    box.textContent = '';
    Object.keys(sections || {}).forEach(function (name) {
      var section = sections[name];
      var rows = [];
      (section.fields || []).forEach(function (field) {
        var path = section.root_level ? field.name : name + '.' + field.name;
        if (field.type === 'object') return;  // whole tables are edited in config.toml
        var input = fieldInput(field, path);
        var save = button('Save', function () {
          var value = readInput(input, field);
          if (value === null || (secretField(field.name) && value === '')) return;
          Api.post('/api/config/set', { path: path, value: value }).then(function (r) {
            say('config-result', r, 'POST /api/config/set', path + ': ' + applied(r.data && r.data.status));
            if (r.ok) { if (secretField(field.name)) input.value = ''; configView(); }
          });
        });
        rows.push(el('tr', { 'data-config': path }, [el('td', { text: field.label || field.name }), el('td', {}, [input]), el('td', {}, [save])]));
      });
      if (!rows.length) return;
      box.appendChild(el('h3', { text: name.replace(/_/g, ' ') + (section.hot_reloadable ? ' (applies at once)' : '') }));
      box.appendChild(el('table', { className: 'grid form-grid' }, [el('tbody', {}, rows)]));
    });
  }
  // What the configuration check warns about (a file that could not be used, sections and keys
  // that no setting reads, credentials a section names but the environment lacks).
  function configWarnings() {
    var card = $('settings-config-warnings'), list = card.querySelector('ul');
    Api.get('/api/health/detail').then(function (r) {
      var warnings = (r.ok && r.data && r.data.config_warnings) || [];
      list.textContent = '';
      warnings.forEach(function (w) { list.appendChild(el('li', { text: App.text(w) })); });
      card.hidden = !warnings.length;
    });
  }
  function configView() {
    return App.load($('settings-config'), '/api/config', null, function (data) {
      config = data || {};
      $('settings-config').textContent = '';
      $('settings-config').appendChild(el('pre', { className: 'config', text: JSON.stringify(data, null, 2) }));
    });
  }

  // ---- secrets and audit ----
  function secrets() {
    var box = $('settings-secrets');
    App.load(box, '/api/secrets/catalog', function (d) { return (d && d.rows) || []; }, function (rows) {
      App.table(box, ['Name', 'What', 'Used by', 'Set', 'Source', ''], rows.map(function (row) {
        var key = row.key;
        return [key, text(row.title), text((row.used_by || []).join(', ')), row.present ? 'yes' : 'no', text(row.source_layer),
          row.present ? el('span', { className: 'actions', 'data-secret': key }, [button('Test', function () {
            Api.post('/api/secrets/' + encodeURIComponent(key) + '/test').then(function (r) {
              App.notice(box, r.ok ? key + ': ' + text(r.data && (r.data.status || r.data.message)) : App.describe(r, 'POST /api/secrets/{key}/test'), r.ok ? 'ok' : 'bad');
            });
          }), button('Remove', function () {
            if (!confirm('Remove ' + key + ' from secrets.env?')) return;
            Api.del('/api/secrets/' + encodeURIComponent(key)).then(function (r) {
              say('secret-result', r, 'DELETE /api/secrets/{key}', 'Removed ' + key + '.');
              secrets();
            });
          }, 'danger')]) : null];
      }), 'No secrets are known.');
    });
    App.load($('settings-secret-needs'), '/api/secrets/dependencies', function (d) { return (d && d.items) || []; }, function (items) {
      App.table($('settings-secret-needs'), ['Feature', 'Secrets', 'Needed', 'Notes'], items.map(function (i) {
        return [i.feature, (i.keys || []).join(' or ') || '\u2013', i.optional ? 'optional' : 'yes', i.notes];
      }), 'No feature names a secret.');
    });
  }
  function audit() {
    var box = $('settings-audit');
    App.load(box, '/api/audit/recent', function (d) { return Array.isArray(d) ? d : (d && d.entries) || []; }, function (rows) {
      var names = {};
      (App.store.agents || []).forEach(function (a) { names[a.id] = a.name; });
      App.table(box, ['When', 'Agent', 'Action', 'Detail', 'Outcome'], rows.map(function (e) {
        return [text(e.timestamp), names[e.agent_id] || text(e.agent_id), text(e.action), text(e.detail), text(e.outcome)];
      }), 'The audit trail is empty.');
    });
  }

  // ---- usage reports ----
  function analytics() {
    Api.get('/api/analytics/consent').then(function (r) {
      if (!r.ok) { say('analytics-result', r, 'GET /api/analytics/consent', ''); return; }
      $('analytics-enabled').checked = !!(r.data && r.data.enabled === true);
    });
  }
  function wireAnalytics() {
    $('analytics-enabled').addEventListener('change', function () {
      var enabled = $('analytics-enabled').checked;
      Api.put('/api/analytics/consent', { enabled: enabled }).then(function (r) {
        say('analytics-result', r, 'PUT /api/analytics/consent', enabled ? 'Usage reports are on.' : 'Usage reports are off.');
        analytics();
      });
    });
  }

  function show() {
    configWarnings();
    configView().then(function () {
      security();
      App.load($('settings-config-form'), '/api/config/schema', function (d) { return (d && d.sections) || {}; }, configForm);
    });
    providers();
    loadModels();
    homeFiles();
    voice();
    secrets();
    analytics();
    audit();
  }
  function wire() {
    wireAnalytics();
    wireProviders();
    wireModels();
    wireHomeFiles();
    wireVoice();
    $('config-reload').addEventListener('click', function () {
      Api.post('/api/config/reload').then(function (r) {
        var data = r.data || {};
        say('config-result', r, 'POST /api/config/reload', 'Reloaded: ' + text(data.status) +
          (data.restart_required ? ' (a restart is needed for: ' + (data.restart_reasons || []).join(', ') + ')' : ''));
        configWarnings();
      });
    });
    $('secret-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var key = $('secret-key').value.trim();
      Api.post('/api/secrets', { key: key, value: $('secret-value').value }).then(function (r) {
        say('secret-result', r, 'POST /api/secrets', 'Saved ' + key + '.');
        $('secret-value').value = '';
        if (r.ok) secrets();
      });
    });
    $('diagnostics-make').addEventListener('click', function () {
      say('support-result', { ok: true }, '', 'Collecting the diagnostics\u2026');
      Api.post('/api/support/diagnostics').then(function (r) {
        var data = r.data || {};
        say('support-result', r, 'POST /api/support/diagnostics', 'Bundle ' + text(data.bundle_filename) + ' (' +
          (data.contents || []).length + ' files) is in ' + text(data.bundle_path) + '.');
        var get = $('diagnostics-download');
        get.hidden = !r.ok;
        get.setAttribute('data-name', data.bundle_filename || '');
      });
    });
    $('diagnostics-download').addEventListener('click', function () {
      var name = $('diagnostics-download').getAttribute('data-name');
      Api.download('/api/support/diagnostics/download?name=' + encodeURIComponent(name), name).then(function (r) {
        if (!r.ok) say('support-result', r, 'GET /api/support/diagnostics/download', '');
      });
    });
    $('daemon-shutdown').addEventListener('click', function () {
      if (!confirm('Stop the daemon? Every agent stops and this page loses its connection.')) return;
      Api.post('/api/shutdown').then(function (r) {
        say('support-result', r, 'POST /api/shutdown', 'The daemon is stopping; start it again with velmiros start.');
      });
    });
    $('audit-verify').addEventListener('click', function () {
      Api.get('/api/audit/verify').then(function (r) {
        var data = r.data || {};
        var intact = r.ok && data.valid === true;
        say('audit-verify-result', intact ? r : { ok: false, status: r.status, data: r.ok ? { detail: 'the chain is broken: ' + text(data.error) } : r.data, text: r.text },
          'GET /api/audit/verify', 'The chain of ' + text(data.entries) + ' entries is intact (last hash ' + String(data.tip_hash || '').slice(0, 16) + '\u2026).');
      });
    });
    $('security-key-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var key = $('security-key').value;
      if (!key.trim()) return;
      Api.post('/api/config/set', { path: 'api_key', value: key }).then(function (r) {
        $('security-key').value = '';
        say('security-result', r, 'POST /api/config/set', 'API key saved. ' +
          (r.data && r.data.status === 'applied' ? 'Use it from now on.' : 'The daemon uses it after a restart; this tab keeps sending the current key until then.'));
        configView().then(security);
      });
    });
  }

  App.register('settings', { start: wire, show: show });
})();
