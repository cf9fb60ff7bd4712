// Every stored session of every agent: labelled, opened in the chat, or deleted.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, button = App.button;
  function agentOf(id) { return (App.store.agents || []).filter(function (a) { return a.id === id; })[0]; }
  function done(reply, route) {
    if (!reply.ok) { App.notice($('sessions-result'), App.describe(reply, route), 'bad'); return; }
    $('sessions-result').textContent = '';
    show();
  }
  function show() {
    var refreshed = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(refreshed).then(function () {
      App.agentPicker($('sessions-agent'), $('sessions-agent').value, 'All agents');
      var only = $('sessions-agent').value;
      var box = $('sessions-list');
      App.load(box, '/api/sessions', function (d) { return (d && d.sessions) || []; }, function (rows) {
        rows = rows.filter(function (s) { return !only || s.agent_id === only; });
        App.table(box, ['Agent', 'Label', 'Messages', 'Created', 'Session', ''], rows.map(function (s) {
          var id = s.session_id;
          var agent = agentOf(s.agent_id);
          var open = agent ? button('Open', function () {
            Api.post('/api/agents/' + agent.id + '/sessions/' + id + '/switch').then(function (r) {
              if (!r.ok) { done(r, 'POST /api/agents/{id}/sessions/{session_id}/switch'); return; }
              App.store.selectedAgent = agent;
              if (window.VelmirosChat) window.VelmirosChat.open(agent);
              App.go('chat');
            });
          }, 'primary') : null;
          var label = button('Label', function () {
            var text = prompt('Label of this session:', s.label || '');
            if (text === null) return;
            Api.put('/api/sessions/' + id + '/label', { label: text }).then(function (r) { done(r, 'PUT /api/sessions/{id}/label'); });
          });
          var remove = button('Delete', function () {
            if (!confirm('Delete this session and its messages?')) return;
            Api.del('/api/sessions/' + id).then(function (r) { done(r, 'DELETE /api/sessions/{id}'); });
          }, 'danger');
          return [agent ? agent.name : String(s.agent_id || '–').slice(0, 8), s.label || '–', String(s.message_count || 0),
                  s.created_at || '–', id.slice(0, 8), el('span', { className: 'actions', 'data-session': id }, [open, label, remove])];
        }), 'No sessions are stored.');
      });
    });
  }
  App.register('sessions', {
    start: function () { $('sessions-agent').addEventListener('change', show); },
    show: show
  });
})();
