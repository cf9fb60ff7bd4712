// Skills: the skills the agents use, built in or from the home's skills folder (reloaded, the
// folder's uninstalled, a new prompt skill made), which skills an agent may use (every one, or a chosen few), skills found, read and
// installed from the marketplaces, the home's VESK program library, and a draft kept from a run.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, text = App.text, button = App.button;

  function sourceText(source) {
    if (!source) return 'local';
    if (source.type === 'vondrel') return 'Vondrel ' + source.slug + ' ' + source.version;
    return source.type;
  }
  function installed() {
    var box = $('skills-list');
    App.load(box, '/api/skills', function (d) { return (d && d.skills) || []; }, function (rows) {
      rows.sort(function (a, b) { return a.name.localeCompare(b.name); });
      App.table(box, ['Skill', 'Version', 'Runtime', 'Source', 'Tools', ''], rows.map(function (s) {
        // A built-in skill has no folder to delete.
        var remove = s.source && s.source.type === 'bundled' ? el('span', { className: 'muted', text: 'built in' }) :
          button('Uninstall', function () {
            if (!confirm('Uninstall ' + s.name + '? Its folder is deleted.')) return;
            Api.post('/api/skills/uninstall', { name: s.name }).then(function (r) {
              App.said($('skills-result'), r, 'POST /api/skills/uninstall', 'Uninstalled ' + s.name + '.');
              installed();
              agentSkills();
            });
          }, 'danger');
        return [el('span', {}, [el('strong', { text: s.name }), el('div', { className: 'muted', text: s.description })]), s.version,
                s.runtime + (s.runtime_supported ? '' : ' (cannot run here)'), sourceText(s.source), String(s.tools_count),
                el('span', { className: 'actions', 'data-skill': s.name }, [remove])];
      }), 'No skill is loaded.');
    });
  }

  // ---- the skills one agent may use ----
  function agentSkills() {
    var box = $('skills-agent-list');
    var id = $('skills-agent').value;
    if (!id) { App.notice(box, 'No agents.', 'muted'); return; }
    var route = '/api/agents/' + id + '/skills';
    Api.get(route).then(function (r) {
      if (!r.ok) { App.notice(box, App.describe(r, 'GET /api/agents/{id}/skills'), 'bad'); return; }
      var data = r.data || {};
      var assigned = data.assigned || [];
      var names = (data.available || []).slice();
      assigned.forEach(function (n) { if (names.indexOf(n) < 0) names.push(n); });
      names.sort();
      var every = el('input', { type: 'checkbox', checked: data.mode === 'all', id: 'skills-every' });
      var list = el('div', { className: 'checks' }, names.map(function (n) {
        return el('label', { className: 'switch' }, [el('input', { type: 'checkbox', value: n, checked: assigned.indexOf(n) >= 0 }),
                                                      document.createTextNode(' ' + n)]);
      }));
      var result = el('p', { className: 'notice', hidden: true });
      function sync() { list.querySelectorAll('input').forEach(function (i) { i.disabled = every.checked; }); }
      every.addEventListener('change', sync);
      sync();
      var save = button('Save', function () {
        var chosen = Array.prototype.filter.call(list.querySelectorAll('input'), function (i) { return i.checked; })
          .map(function (i) { return i.value; });
        if (!every.checked && !chosen.length) {
          App.said(result, { ok: false, status: 400, data: { detail: 'choose at least one skill, or every skill' } }, 'Skills', '');
          return;
        }
        Api.put(route, { skills: every.checked ? [] : chosen }).then(function (reply) {
          App.said(result, reply, 'PUT /api/agents/{id}/skills', every.checked ? 'Saved: every skill.' : 'Saved: ' + chosen.length + ' skill(s).');
        });
      }, 'primary');
      box.textContent = '';
      box.appendChild(el('label', { className: 'switch' }, [every, document.createTextNode(' Every skill the daemon has (' + names.length + '), also those added later')]));
      box.appendChild(list);
      box.appendChild(save);
      box.appendChild(result);
    });
  }

  // ---- marketplaces ----
  function installFromOwn(name) {
    App.said($('skill-install-result'), { ok: true }, '', 'Installing ' + name + '\u2026');
    Api.post('/api/skills/install', { name: name }).then(function (r) {
      App.said($('skill-install-result'), r, 'POST /api/skills/install', 'Installed ' + name + ' ' + text(r.data && r.data.version) + '.');
      if (r.ok) { installed(); agentSkills(); }
    });
  }
  function installFromVondrel(slug) {
    App.said($('skill-install-result'), { ok: true }, '', 'Installing ' + slug + '\u2026');
    Api.post('/api/vondrel/install', { slug: slug }).then(function (r) {
      var data = r.data || {};
      var warnings = (data.warnings || []).map(function (w) { return w.severity + ': ' + w.message; });
      App.said($('skill-install-result'), r, 'POST /api/vondrel/install', 'Installed ' + text(data.name) + ' ' + text(data.version) +
        '.' + (warnings.length ? ' ' + warnings.join(' ') : ''));
      if (r.ok) { installed(); agentSkills(); search(); }
    });
  }
  // Tags come as a list of words or as a map of tag to version.
  function tagsText(tags) {
    if (Array.isArray(tags)) return tags.join(', ');
    if (tags && typeof tags === 'object') return Object.keys(tags).map(function (k) { return k + ' ' + text(tags[k]); }).join(', ');
    return '';
  }
  // A Vondrel skill's page and the file it would install, read before installing it.
  function readVondrel(slug) {
    var box = $('skill-detail');
    box.hidden = false;
    App.notice(box, 'Reading ' + slug + '\u2026', 'muted');
    var base = '/api/vondrel/skill/' + encodeURIComponent(slug);
    Promise.all([Api.get(base), Api.get(base + '/code')]).then(function (replies) {
      var detail = replies[0], code = replies[1];
      if (!detail.ok) { App.notice(box, App.describe(detail, 'GET /api/vondrel/skill/{slug}'), 'bad'); return; }
      var d = detail.data || {};
      box.textContent = '';
      box.appendChild(el('h3', { text: (d.name || slug) + ' ' + text(d.version) }));
      box.appendChild(el('p', { className: 'muted', text: [d.description, d.author ? 'by ' + (d.author_name || d.author) : '',
        text(d.downloads) + ' downloads', text(d.stars) + ' stars', tagsText(d.tags)].filter(Boolean).join(' \u00b7 ') }));
      if (!code.ok) { box.appendChild(el('p', { className: 'notice bad', text: App.describe(code, 'GET /api/vondrel/skill/{slug}/code') })); return; }
      box.appendChild(el('h3', { text: text(code.data && code.data.filename) }));
      box.appendChild(el('pre', { className: 'config', text: text(code.data && code.data.code) }));
    });
  }
  // A marketplace can take most of a minute to answer: the reader sees that the search runs and
  // for how long, and cannot start a second one meanwhile.
  function searching(box) {
    var started = Date.now();
    var note = el('p', { className: 'notice', 'data-searching': '1', text: 'Searching the marketplace\u2026' });
    box.textContent = '';
    box.appendChild(note);
    var submit = document.querySelector('#skill-search-form button[type=submit], #skill-search button[type=submit]');
    if (submit) submit.disabled = true;
    var timer = setInterval(function () {
      note.textContent = 'Searching the marketplace\u2026 ' + Math.round((Date.now() - started) / 1000) + ' s (a slow marketplace can take up to a minute)';
    }, 1000);
    return function () { clearInterval(timer); if (submit) submit.disabled = false; };
  }
  function search(event) {
    if (event) event.preventDefault();
    var box = $('skill-found');
    var q = $('skill-query').value.trim();
    if (q || $('skill-market').value !== 'own') {
      var done = searching(box);
      return searchNow(box, q).then(done, done);
    }
    return searchNow(box, q);
  }
  function searchNow(box, q) {
    if ($('skill-market').value === 'own') {
      if (!q) { App.notice(box, 'Give words to search for.', 'muted'); return Promise.resolve(); }
      var route = '/api/marketplace/search?q=' + encodeURIComponent(q);
      return App.load(box, route, function (d) { return (d && d.results) || []; }, function (rows) {
        App.table(box, ['Skill', 'Stars', ''], rows.map(function (s) {
          return [el('span', {}, [el('strong', { text: s.name }), el('div', { className: 'muted', text: s.description })]), String(s.stars),
                  button('Install', function () { installFromOwn(s.name); }, 'primary')];
        }), 'Nothing found.');
      }).then(function () { relabel(box, route, 'GET /api/marketplace/search'); });
    }
    var vroute = q ? '/api/vondrel/search?q=' + encodeURIComponent(q) : '/api/vondrel/browse?sort=trending';
    return App.load(box, vroute, null, function (data) {
      var rows = (data && data.items) || [];
      App.table(box, ['Skill', 'Version', '', ''], rows.map(function (s) {
        return [el('span', {}, [el('strong', { text: s.name || s.slug }), el('div', { className: 'muted', text: s.description })]), text(s.version),
                s.installed ? 'installed' : '',
                el('span', { className: 'actions', 'data-slug': s.slug }, [
                  s.installed ? null : button('Install', function () { installFromVondrel(s.slug); }, 'primary'),
                  button('Read first', function () { readVondrel(s.slug); })])];
      }), 'Nothing found.');
      if (data && data.error) box.insertBefore(el('p', { className: 'notice bad', text: 'The marketplace did not answer: ' + data.error }), box.firstChild);
    }).then(function () { relabel(box, vroute, q ? 'GET /api/vondrel/search' : 'GET /api/vondrel/browse'); });
  }
  // A refusal names the route without the search words.
  function relabel(box, route, name) {
    var p = box.querySelector('p.notice.bad');
    if (p) p.textContent = p.textContent.replace('GET ' + route, name);
  }

  // ---- the VESK program library of the home, its curated scheduled jobs, and the runtime ----
  function library() {
    var box = $('vesk-library');
    App.load(box, '/api/vesk/library', null, function (d) {
      d = d || {};
      box.textContent = '';
      if (!d.library_present) box.appendChild(el('p', { className: 'muted', text: 'No program library in ' + text(d.root) + ' yet.' }));
      (d.categories || []).forEach(function (c) {
        box.appendChild(el('h3', { text: c.label + ' (' + (c.programs || []).length + ')' }));
        var table = el('div');
        box.appendChild(table);
        App.table(table, ['Program', 'What it does'], (c.programs || []).map(function (p) {
          return [el('span', { 'data-program': p.path, text: p.name }), text(p.hint)];
        }));
      });
      if (d.library_present && !(d.categories || []).length) box.appendChild(el('p', { className: 'muted', text: 'The library holds no programs.' }));
    });
  }
  function wireLibrary() {
    $('vesk-register').addEventListener('click', function () {
      Api.post('/api/vesk/library/register-curated').then(function (r) {
        var d = r.data || {};
        App.said($('vesk-result'), r, 'POST /api/vesk/library/register-curated', 'Curated jobs: ' + text(d.registered) + ' added, ' +
          text(d.updated) + ' updated, ' + text(d.pruned) + ' removed.');
        library();
      });
    });
    $('vesk-runtime').addEventListener('click', function () {
      App.said($('vesk-result'), { ok: true }, '', 'Asking which runtime is installed\u2026');
      Api.get('/api/vesk/runtime-version').then(function (r) {
        var d = r.data || {};
        App.said($('vesk-result'), r, 'GET /api/vesk/runtime-version', 'Installed: ' + text(d.vesk_cli_line || d.pip_version) +
          '; newest published: ' + text(d.pypi_latest_version) + (d.pypi_error ? ' (' + d.pypi_error + ')' : '') + '.');
      });
    });
  }
  function show() {
    installed();
    library();
    var agentsRead = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(agentsRead).then(function () {
      App.agentPicker($('skills-agent'), $('skills-agent').value || (App.store.selectedAgent && App.store.selectedAgent.id));
      agentSkills();
    });
    if (!$('skill-found').children.length) App.notice($('skill-found'), 'Search the system\'s own marketplace or Vondrel; a skill installed there lands in the home\'s skills folder.', 'muted');
  }
  function start() {
    wireLibrary();
    $('skills-agent').addEventListener('change', agentSkills);
    $('skill-search-form').addEventListener('submit', search);
    $('skill-draft-form').addEventListener('submit', draft);
    $('skills-reload').addEventListener('click', function () {
      Api.post('/api/skills/reload').then(function (r) {
        App.said($('skills-result'), r, 'POST /api/skills/reload', 'Skills reloaded.');
        installed();
        agentSkills();
      });
    });
    $('skill-create-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var name = $('skill-name').value.trim();
      Api.post('/api/skills/create', { name: name, description: $('skill-description').value, runtime: 'prompt_only',
                                       prompt_context: $('skill-prompt').value }).then(function (r) {
        if (!r.ok) { App.said($('skill-create-result'), r, 'POST /api/skills/create', ''); return; }
        // The daemon loads a new skill on its next reload; do it now so that agents can use it.
        Api.post('/api/skills/reload').then(function (again) {
          App.said($('skill-create-result'), again, 'POST /api/skills/reload', 'Created ' + name + ' and reloaded the skills.');
          ['skill-name', 'skill-description', 'skill-prompt'].forEach(function (id) { $(id).value = ''; });
          installed();
          agentSkills();
        });
      });
    });
  }
  // A learning frame from the form, written by the daemon as a draft; the answer names its file.
  function draft(event) {
    event.preventDefault();
    var note = $('draft-note').value.trim();
    var tags = $('draft-tags').value.split(',').map(function (t) { return t.trim(); }).filter(Boolean);
    var frame = { frame_version: '1', op: 'capture', run_id: 'dashboard-' + Date.now(), intent: $('draft-intent').value.trim(),
                  outcome: $('draft-outcome').value, episode: $('draft-episode').value, tier: 'user', tags: tags };
    if (note) frame.user_note = note;
    Api.post('/api/learning/skill-draft', frame).then(function (r) {
      App.said($('skill-draft-result'), r, 'POST /api/learning/skill-draft', 'Draft kept in ' + text(r.data && r.data.path) + '.');
      if (r.ok) ['draft-intent', 'draft-episode', 'draft-note', 'draft-tags'].forEach(function (id) { $(id).value = ''; });
    });
  }
  App.register('skills', { start: start, show: show });
})();
