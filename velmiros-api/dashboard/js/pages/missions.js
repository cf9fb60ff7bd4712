// Missions: an agent's missions with their state and progress, a new one created from an
// objective and its features, started, paused, resumed or cancelled, and one opened with its
// features and documents.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, button = App.button;
  var open = null;

  function agent() { return $('mission-agent').value; }
  function query() { return '?agent_id=' + encodeURIComponent(agent()); }
  function say(reply, route, okText) { App.said($('mission-result'), reply, route, okText); }
  // "id: description" a line; a line without an id gets one from its number.
  function features(text) {
    return String(text || '').split('\n').map(function (line) { return line.trim(); }).filter(Boolean)
      .map(function (line, index) {
        var at = line.indexOf(':');
        var id = at > 0 ? line.slice(0, at).trim() : '';
        var description = at > 0 ? line.slice(at + 1).trim() : line;
        if (!id || /\s/.test(id)) { id = 'feature-' + (index + 1); description = line; }
        return { feature_id: id, description: description };
      });
  }
  function progressText(p) {
    if (!p) return '–';
    return p.features_completed + ' of ' + p.features_total + ' features' +
      (p.assertions_total ? ', ' + p.assertions_passed + ' of ' + p.assertions_total + ' checks' : '') +
      ' (' + Math.round(p.outcome_pct || 0) + '%)';
  }
  function step(id, verb) {
    return function () {
      Api.post('/api/missions/' + encodeURIComponent(id) + '/' + verb + query()).then(function (r) {
        say(r, 'POST /api/missions/{id}/' + verb, 'Mission ' + (r.data && r.data.state ? 'is now ' + r.data.state : verb) + '.');
        list();
        if (open === id) detail(id);
      });
    };
  }
  function actions(m) {
    var state = m.state;
    var out = [button('Open', function () { detail(m.mission_id); })];
    if (state !== 'running' && state !== 'paused') out.push(button('Start', step(m.mission_id, 'start'), 'primary'));
    if (state === 'running') out.push(button('Pause', step(m.mission_id, 'pause')));
    if (state === 'paused') out.push(button('Resume', step(m.mission_id, 'resume'), 'primary'));
    out.push(button('Cancel', function () {
      if (confirm('Cancel this mission? It cannot be started again.')) step(m.mission_id, 'cancel')();
    }, 'danger'));
    return el('span', { className: 'actions', 'data-mission': m.mission_id }, out);
  }
  function list() {
    var box = $('missions-list');
    if (!agent()) { App.notice(box, 'Create an agent first: a mission belongs to one agent.', ''); return Promise.resolve(); }
    return App.load(box, '/api/missions' + query(), function (d) { return (d && d.missions) || []; }, function (rows) {
      App.table(box, ['Objective', 'State', 'Progress', 'Milestones', ''], rows.map(function (m) {
        return [m.objective_preview || m.mission_id, el('span', { className: 'pill', 'data-state': m.state, text: m.state }),
                progressText(m.progress), String(m.milestone_count || 0), actions(m)];
      }), 'This agent has no active mission. Create one on the left.');
    });
  }
  function document(id, name) {
    return button(name, function () {
      Api.get('/api/missions/' + encodeURIComponent(id) + '/' + name + query()).then(function (r) {
        var pre = $('mission-document');
        pre.hidden = false;
        pre.textContent = r.ok ? (typeof r.data === 'object' && r.data !== null ? JSON.stringify(r.data, null, 2) : r.text)
                               : App.describe(r, 'GET /api/missions/{id}/' + name);
      });
    });
  }
  function detail(id) {
    open = id;
    $('mission-detail-card').hidden = false;
    $('mission-detail-id').textContent = id;
    $('mission-document').hidden = true;
    Api.get('/api/missions/' + encodeURIComponent(id) + query()).then(function (r) {
      if (!r.ok) { App.notice($('mission-detail'), App.describe(r, 'GET /api/missions/{id}'), 'bad'); return; }
      var m = r.data.mission || {};
      var facts = el('dl', { className: 'facts' });
      [['State', m.state], ['Objective', m.objective_md], ['Progress', progressText(r.data.progress)],
       ['Created', m.created_at ? new Date(m.created_at).toLocaleString() : null]].forEach(function (f) {
        facts.appendChild(el('dt', { text: f[0] }));
        facts.appendChild(el('dd', { text: App.text(f[1]) }));
      });
      $('mission-detail').textContent = '';
      $('mission-detail').appendChild(facts);
      App.table($('mission-features-list'), ['Feature', 'Description', 'Milestone', 'State'],
        (r.data.features || []).map(function (f) { return [f.feature_id, f.description, f.milestone, f.status || f.state]; }),
        'This mission has no features.');
      var docs = $('mission-documents');
      docs.textContent = '';
      ['mission.md', 'features.json', 'validation-state.json', 'timeline', 'recap'].forEach(function (name) { docs.appendChild(document(id, name)); });
    });
  }
  function show() {
    var refreshed = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(refreshed).then(function () {
      var chosen = agent() || (App.store.selectedAgent && App.store.selectedAgent.id) || ((App.store.agents || [])[0] || {}).id;
      App.agentPicker($('mission-agent'), chosen);
      list();
    });
  }
  App.register('missions', {
    start: function () {
      $('mission-agent').addEventListener('change', function () { $('mission-detail-card').hidden = true; list(); });
      $('missions-refresh').addEventListener('click', list);
      $('mission-form').addEventListener('submit', function (event) {
        event.preventDefault();
        if (!agent()) { say({ ok: false, status: 400, data: { message: 'Choose the mission\u2019s agent.' } }, 'POST /api/missions'); return; }
        var body = { agent_id: agent(), objective_md: $('mission-objective').value,
                     features: features($('mission-features').value), auto_enable: $('mission-enable').checked };
        Api.post('/api/missions', body).then(function (r) {
          say(r, 'POST /api/missions', 'Mission created: start it from the list.');
          if (r.ok) { $('mission-objective').value = ''; $('mission-features').value = ''; }
          list();
        });
      });
    },
    show: show
  });
})();
