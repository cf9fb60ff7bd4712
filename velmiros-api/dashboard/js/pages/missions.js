// Missions: an agent's missions with their state and progress, a new one created from an
// objective and its features, started, paused, resumed or cancelled, and one opened with its
// features and documents. A mission's state is named in words, only the moves its state allows
// are offered, and the list is read again every few seconds, since the daemon moves missions
// on its own (the stall guard hands a stalled one back to its orchestrator).
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, button = App.button;
  var open = null, openState = null, timer = null;
  // Each state in words, with what it means for the reader.
  var STATES = {
    awaiting_input: ['awaiting input', 'Created; start it when its objective and features are ready.'],
    initializing: ['initializing', 'Being set up; start it to run.'],
    running: ['running', 'The agent works on it.'],
    paused: ['paused', 'Stopped for now; resume it to go on.'],
    orchestrator_turn: ['orchestrator\u2019s turn', 'It made no progress for a while and went back to its orchestrator; resume it to run again.'],
    completed: ['completed', 'Done.'],
    cancelled: ['cancelled', 'Stopped for good.']
  };
  function stateWords(state) { return (STATES[state] || [String(state || 'unknown').replace(/_/g, ' ')])[0]; }
  function statePill(state) {
    return el('span', { className: 'pill', 'data-state': state, text: stateWords(state), title: (STATES[state] || [])[1] || '' });
  }
  // The moves each state allows, as the mission routes accept them: a mission awaiting input or
  // initializing starts, a running one pauses, a paused one or one in the orchestrator's turn
  // resumes, and every one that has not ended can be cancelled.
  var MOVES = {
    awaiting_input: ['start', 'cancel'],
    initializing: ['start', 'cancel'],
    running: ['pause', 'cancel'],
    paused: ['resume', 'cancel'],
    orchestrator_turn: ['resume', 'cancel']
  };
  var MOVE_LABEL = { start: 'Start', pause: 'Pause', resume: 'Resume', cancel: 'Cancel' };
  var MOVE_DONE = { start: 'started', pause: 'paused', resume: 'resumed', cancel: 'cancelled' };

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
  // What a refused move means: the mission is gone, or its state no longer allows the move
  // (the page may have shown an older state); the state it is in now is read to say which.
  function refused(id, verb, reply) {
    var code = reply.data && reply.data.error;
    if (reply.status === 404 && (code === 'mission_not_found' || !code)) {
      return Promise.resolve('The mission was not ' + MOVE_DONE[verb] + ': it no longer exists.');
    }
    if (code !== 'invalid_transition') return Promise.resolve(App.describe(reply, 'POST /api/missions/{id}/' + verb));
    return Api.get('/api/missions/' + encodeURIComponent(id) + query()).then(function (r) {
      var state = r.ok && r.data && r.data.mission && r.data.mission.state;
      return 'The mission was not ' + MOVE_DONE[verb] + (state ? ': it is ' + (state === 'orchestrator_turn' ? 'in the ' : '') + stateWords(state) + ' now.' : '.');
    });
  }
  function step(id, verb) {
    return function () {
      Api.post('/api/missions/' + encodeURIComponent(id) + '/' + verb + query()).then(function (r) {
        var told = r.ok ? Promise.resolve('The mission is ' + stateWords(r.data && r.data.state) + '.') : refused(id, verb, r);
        told.then(function (text) {
          var box = $('mission-result');
          App.said(box, r, 'POST /api/missions/{id}/' + verb, text);
          if (!r.ok) box.textContent = text;
        });
        list();
        if (open === id) detail(id);
      });
    };
  }
  function moves(m) {
    return (MOVES[m.state] || []).map(function (verb) {
      if (verb !== 'cancel') return button(MOVE_LABEL[verb], step(m.mission_id, verb), verb === 'pause' ? 'secondary' : 'primary');
      return button(MOVE_LABEL[verb], function () {
        if (confirm('Cancel this mission? It cannot be started again.')) step(m.mission_id, 'cancel')();
      }, 'danger');
    });
  }
  function actions(m) {
    var out = [button('Open', function () { detail(m.mission_id); })].concat(moves(m));
    return el('span', { className: 'actions', 'data-mission': m.mission_id }, out);
  }
  function list() {
    var box = $('missions-list');
    if (!agent()) { App.notice(box, 'Create an agent first: a mission belongs to one agent.', ''); return Promise.resolve(); }
    return App.load(box, '/api/missions' + query(), function (d) { return (d && d.missions) || []; }, function (rows) {
      App.table(box, ['Objective', 'State', 'Progress', 'Milestones', ''], rows.map(function (m) {
        return [m.objective_preview || m.mission_id, statePill(m.state),
                progressText(m.progress), String(m.milestone_count || 0), actions(m)];
      }), 'This agent has no active mission. Create one on the left.');
      // The open mission's card follows a change of its state, or its leaving the list.
      if (open) {
        var now = rows.filter(function (m) { return m.mission_id === open; })[0];
        if (!now || now.state !== openState) detail(open);
      }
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
      openState = m.state;
      var facts = el('dl', { className: 'facts' });
      [['State', statePill(m.state)], ['Objective', m.objective_md], ['Progress', progressText(r.data.progress)],
       ['Created', m.created_at ? new Date(m.created_at).toLocaleString() : null]].forEach(function (f) {
        facts.appendChild(el('dt', { text: f[0] }));
        facts.appendChild(f[1] instanceof Node ? el('dd', {}, [f[1]]) : el('dd', { text: App.text(f[1]) }));
      });
      $('mission-detail').textContent = '';
      $('mission-detail').appendChild(facts);
      var allowed = moves({ mission_id: id, state: m.state });
      if (allowed.length) $('mission-detail').appendChild(el('div', { className: 'actions' }, allowed));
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
    clearInterval(timer);
    timer = setInterval(list, 5000);
  }
  App.register('missions', {
    start: function () {
      $('mission-agent').addEventListener('change', function () { $('mission-detail-card').hidden = true; open = null; list(); });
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
    show: show,
    hide: function () { clearInterval(timer); timer = null; }
  });
})();
