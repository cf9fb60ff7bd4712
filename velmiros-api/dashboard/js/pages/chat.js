// Chat with one agent over its WebSocket: the session's history loaded, streamed replies, tool
// calls and their results folded, attachments, stopping a running turn, and the agent's
// sessions listed, switched, found by label, created and labelled; uploaded files open from
// the message that carried them.
window.VelmirosChat = (function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el;
  var socket = null;
  var current = null;
  var live = null;       // the reply being streamed, until its final frame arrives
  var tools = {};        // tool calls of the running turn by id
  var pending = [];      // uploaded attachments waiting for the next message
  var busy = false;
  var CHOSEN = 'velmiros-chat-agent';

  function setState(text) { $('chat-state').textContent = text; }
  function enable(on) {
    ['chat-input', 'chat-send', 'chat-file'].forEach(function (id) { $(id).disabled = !on; });
  }
  function setBusy(on) {
    busy = on;
    ['chat-stop', 'chat-btw', 'chat-redirect'].forEach(function (id) { $(id).disabled = !on; });
  }
  function scroll() { $('chat-log').scrollTop = $('chat-log').scrollHeight; }
  function line(kind) {
    var node = el('div', { className: 'message' + (kind ? ' ' + kind : '') });
    $('chat-log').appendChild(node);
    return node;
  }
  // A reply is Markdown; what the user typed, the system's notes and errors are shown as typed.
  function append(text, kind) {
    var node = line(kind);
    if (kind === 'from-agent') window.VelmirosMarkdown.render(text, node); else node.textContent = String(text);
    scroll();
  }
  function toolBlock(name, input, result, isError) {
    var summary = el('summary', { text: (isError ? '\u26a0 ' : '\u2699 ') + name });
    var body = el('div', { className: 'tool-body' });
    var inputText = typeof input === 'string' ? input : JSON.stringify(input, null, 2);
    if (inputText) body.appendChild(el('pre', { className: 'tool-input', text: inputText }));
    var out = el('pre', { className: 'tool-result' + (isError ? ' error' : ''), text: result == null ? '' : String(result) });
    body.appendChild(out);
    var block = el('details', { className: 'tool' + (isError ? ' failed' : '') }, [summary, body]);
    $('chat-log').appendChild(block);
    scroll();
    return { block: block, summary: summary, out: out };
  }
  function resultText(result) {
    if (result == null) return '';
    if (typeof result === 'string') return result;
    if (Array.isArray(result)) {
      return result.map(function (part) { return part && part.text != null ? part.text : JSON.stringify(part); }).join('\n');
    }
    return JSON.stringify(result);
  }
  function showHistory(messages) {
    $('chat-log').textContent = '';
    (messages || []).forEach(function (message) {
      var role = message.role === 'user' ? 'from-user' : message.role === 'assistant' ? 'from-agent' : 'from-system';
      if (message.content) append(message.content, role);
      (message.tools || []).forEach(function (tool) {
        toolBlock(tool.name, tool.input, resultText(tool.result), !!tool.is_error);
      });
    });
    var connected = $('chat-state').textContent.indexOf('Connected') === 0;
    if (!messages || !messages.length) setState('Connected. This session has no messages yet.');
    else if (connected) setState('Connected.');
  }
  function loadHistory(agent) {
    return Api.get('/api/agents/' + agent.id + '/session').then(function (reply) {
      if (!reply.ok) { append(App.describe(reply, 'GET /api/agents/{id}/session'), 'error'); return; }
      showHistory(reply.data && reply.data.messages);
    });
  }
  function loadSessions(agent) {
    var select = $('chat-session-select');
    select.textContent = '';
    return Api.get('/api/agents/' + agent.id + '/sessions').then(function (reply) {
      if (!reply.ok) { select.appendChild(el('option', { text: 'sessions unavailable' })); return; }
      var sessions = (reply.data && reply.data.sessions) || [];
      sessions.forEach(function (s) {
        var id = s.session_id || s.id;
        var label = s.label || id.slice(0, 8);
        select.appendChild(el('option', { value: id, text: label + ' (' + (s.message_count || 0) + ')', selected: !!s.active }));
      });
    });
  }
  function streamed(text) {
    if (!live) { live = line('from-agent streaming'); live.textContent = ''; }
    live.textContent += text;
    scroll();
  }
  function finish(text) {
    var node = live || line('from-agent');
    live = null;
    node.className = 'message from-agent';
    node.textContent = '';
    window.VelmirosMarkdown.render(text, node);
    scroll();
  }
  function frame(data) {
    switch (data.type) {
      case 'text_delta':
        if (data.content) streamed(data.content);
        if ($('chat-state').textContent.indexOf('Using ') === 0) setState('Typing\u2026');
        break;
      case 'tool_start':
        live = null;
        tools[data.id] = toolBlock(data.tool || 'tool', '', 'running\u2026', false);
        break;
      case 'tool_end': {
        var t = tools[data.id];
        if (t && data.input) t.block.querySelector('.tool-body').insertBefore(
          el('pre', { className: 'tool-input', text: String(data.input) }), t.out);
        break;
      }
      case 'tool_result': {
        var r = tools[data.id] || toolBlock(data.tool || 'tool', '', '', false);
        r.out.textContent = data.result == null ? (data.is_error ? 'failed' : 'done') : String(data.result);
        if (data.is_error) { r.block.classList.add('failed'); r.out.classList.add('error'); }
        if (busy) setState('Thinking\u2026');
        break;
      }
      case 'response': finish(data.content || ''); setState('Connected.'); setBusy(false); loadSessions(current); break;
      case 'silent_complete':
        if (live) { live.remove(); live = null; }
        setState('Connected.');
        setBusy(false);
        break;
      case 'typing':
        if (data.state === 'stop') { setBusy(false); setState('Connected.'); }
        else { setBusy(true); setState(data.state === 'tool' ? 'Using ' + (data.tool || 'a tool') + '\u2026' : 'Typing\u2026'); }
        break;
      case 'error': append(data.content || 'Something went wrong.', 'error'); setBusy(false); break;
      case 'command_result': if (data.message) append(data.message, 'from-agent'); break;
      default: break;
    }
  }
  // An uploaded file, fetched with the page's credential when clicked.
  function uploadLink(file) {
    return el('button', { type: 'button', className: 'link', 'data-upload': file.file_id, text: file.filename, title: 'Download ' + file.filename, on: { click: function () {
      Api.download('/api/uploads/' + encodeURIComponent(file.file_id), file.filename).then(function (reply) {
        if (!reply.ok) append(App.describe(reply, 'GET /api/uploads/{file_id}'), 'error');
      });
    } } });
  }
  function renderAttachments() {
    var box = $('chat-attachments');
    box.textContent = '';
    pending.forEach(function (file, index) {
      box.appendChild(el('span', { className: 'pill' }, [
        uploadLink(file), document.createTextNode(' '),
        el('button', { type: 'button', className: 'link', text: '\u00d7', title: 'Remove', on: { click: function () {
          pending.splice(index, 1); renderAttachments(); } } })
      ]));
    });
  }
  function open(agent) {
    if (socket) { try { socket.close(); } catch (e) {} }
    current = agent;
    App.store.selectedAgent = agent;
    try { localStorage.setItem(CHOSEN, agent.id); } catch (e) {}
    $('chat-agent').textContent = '\u2014 ' + agent.name;
    $('chat-log').textContent = '';
    live = null;
    tools = {};
    pending = [];
    renderAttachments();
    enable(false);
    setBusy(false);
    setState('Connecting\u2026');
    if (agent.auth_status === 'missing') {
      append('This agent\u2019s provider key is missing: add it under Settings before sending a message.', 'error');
    }
    loadSessions(agent);
    loadHistory(agent);
    socket = Api.openChat(agent.id, {
      open: function () { setState('Connected.'); enable(true); },
      message: frame,
      closed: function () { setState('The chat connection closed.'); enable(false); setBusy(false); },
      unavailable: function () {
        setState('Chat is unavailable: the agent\u2019s chat socket did not answer.');
        enable(false);
      }
    });
  }
  function send() {
    var text = $('chat-input').value.trim();
    if (!text || !socket || socket.readyState !== 1) return;
    var message = { type: 'message', content: text };
    if (pending.length) message.attachments = pending.slice();
    socket.send(JSON.stringify(message));
    append(text, 'from-user');
    if (pending.length) {
      var files = line('from-user attachments');
      files.appendChild(document.createTextNode('\ud83d\udcce '));
      pending.forEach(function (f, i) { if (i) files.appendChild(document.createTextNode(', ')); files.appendChild(uploadLink(f)); });
    }
    pending = [];
    renderAttachments();
    $('chat-input').value = '';
    setBusy(true);
  }
  function fillAgents() {
    var select = $('chat-agent-select');
    var agents = App.store.agents || [];
    select.textContent = '';
    select.appendChild(el('option', { value: '', text: agents.length ? 'Choose an agent' : 'No agents' }));
    agents.forEach(function (agent) {
      select.appendChild(el('option', { value: agent.id, text: agent.name,
        selected: !!(current && current.id === agent.id) }));
    });
  }
  function wire() {
    $('chat-form').addEventListener('submit', function (event) { event.preventDefault(); send(); });
    $('chat-input').addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) { event.preventDefault(); send(); }
    });
    $('chat-stop').addEventListener('click', function () {
      if (!current) return;
      Api.post('/api/agents/' + current.id + '/stop').then(function (reply) {
        if (!reply.ok) append(App.describe(reply, 'POST /api/agents/{id}/stop'), 'error');
        else setState('Stopped.');
        setBusy(false);
      });
    });
    // While a turn runs, the message box's text reaches it as a side note or as a new direction.
    function inject(id, route, label) {
      $(id).addEventListener('click', function () {
        var text = $('chat-input').value.trim();
        if (!current || !text) { setState('Write the ' + label + ' in the message box first.'); return; }
        Api.post('/api/agents/' + current.id + '/' + route, { text: text }).then(function (reply) {
          if (!reply.ok) { append(App.describe(reply, 'POST /api/agents/{id}/' + route), 'error'); return; }
          append('(' + label + ') ' + text, 'from-user');
          $('chat-input').value = '';
        });
      });
    }
    inject('chat-btw', 'btw', 'note to the running turn');
    inject('chat-redirect', 'redirect', 'new direction');
    $('chat-file').addEventListener('change', function () {
      var files = Array.prototype.slice.call($('chat-file').files);
      $('chat-file').value = '';
      files.forEach(function (file) {
        setState('Uploading ' + file.name + '\u2026');
        Api.upload('/api/agents/' + current.id + '/upload', file).then(function (reply) {
          if (!reply.ok) { append(App.describe(reply, 'POST /api/agents/{id}/upload'), 'error'); return; }
          pending.push({ file_id: reply.data.file_id, filename: reply.data.filename, content_type: reply.data.content_type });
          renderAttachments();
          setState('Connected.');
        });
      });
    });
    $('chat-agent-select').addEventListener('change', function () {
      var agent = (App.store.agents || []).filter(function (a) { return a.id === $('chat-agent-select').value; })[0];
      if (agent) { App.store.selectedAgent = agent; open(agent); }
    });
    $('chat-session-select').addEventListener('change', function () {
      var id = $('chat-session-select').value;
      if (!current || !id) return;
      var path = '/api/agents/' + current.id + '/sessions/' + id + '/switch';
      Api.post(path).then(function (reply) {
        if (!reply.ok) { append(App.describe(reply, 'POST ' + path), 'error'); return; }
        loadHistory(current);
      });
    });
    $('chat-new-session').addEventListener('click', function () {
      if (!current) return;
      var label = prompt('Label of the new session (optional):', '');
      if (label === null) return;
      var body = label.trim() ? { label: label.trim() } : {};
      Api.post('/api/agents/' + current.id + '/sessions', body).then(function (reply) {
        if (!reply.ok) { append(App.describe(reply, 'POST /api/agents/{id}/sessions'), 'error'); return; }
        var id = reply.data && (reply.data.session_id || reply.data.id);
        var next = id ? Api.post('/api/agents/' + current.id + '/sessions/' + id + '/switch') : Promise.resolve();
        next.then(function () { loadSessions(current); loadHistory(current); });
      });
    });
    // Starting the session over, compacting it, or clearing every session of the agent; the
    // page reads the history again after each.
    function sessionAction(id, method, path, route, question, done) {
      $(id).addEventListener('click', function () {
        if (!current) return;
        if (question && !confirm(question.replace('{agent}', current.name))) return;
        var agent = current;
        setState(done.replace(/\.$/, '') + '\u2026');
        var call = method === 'DELETE' ? Api.del(path(agent)) : Api.post(path(agent));
        call.then(function (reply) {
          if (!reply.ok) { append(App.describe(reply, route), 'error'); setState('Connected.'); return; }
          setState(done + (reply.data && reply.data.message && reply.data.message !== done ? ' ' + reply.data.message : ''));
          loadSessions(agent);
          loadHistory(agent);
        });
      });
    }
    sessionAction('chat-reset-session', 'POST', function (a) { return '/api/agents/' + a.id + '/session/reset'; },
      'POST /api/agents/{id}/session/reset', 'Start {agent}\u2019s session over? Its messages are dropped.', 'Session reset.');
    sessionAction('chat-compact-session', 'POST', function (a) { return '/api/agents/' + a.id + '/session/compact'; },
      'POST /api/agents/{id}/session/compact', null, 'Session compacted.');
    sessionAction('chat-clear-history', 'DELETE', function (a) { return '/api/agents/' + a.id + '/history'; },
      'DELETE /api/agents/{id}/history', 'Clear every session of {agent}? This cannot be undone.', 'History cleared.');
    // A session found by its label becomes the agent's session.
    $('chat-find-session').addEventListener('click', function () {
      if (!current) return;
      var label = prompt('Label of the session to open:', '');
      if (!label || !label.trim()) return;
      var agent = current;
      Api.get('/api/agents/' + agent.id + '/sessions/by-label/' + encodeURIComponent(label.trim())).then(function (reply) {
        if (!reply.ok) { append(App.describe(reply, 'GET /api/agents/{id}/sessions/by-label/{label}'), 'error'); return; }
        var path = '/api/agents/' + agent.id + '/sessions/' + reply.data.session_id + '/switch';
        return Api.post(path).then(function (switched) {
          if (!switched.ok) { append(App.describe(switched, 'POST ' + path), 'error'); return; }
          loadSessions(agent);
          return loadHistory(agent).then(function () {
            setState('Opened the session \u201c' + reply.data.label + '\u201d (' + reply.data.message_count + ' messages).');
          });
        });
      });
    });
    $('chat-label-session').addEventListener('click', function () {
      var id = $('chat-session-select').value;
      if (!current || !id) return;
      var label = prompt('Label of this session:', '');
      if (!label) return;
      var path = '/api/sessions/' + id + '/label';
      Api.put(path, { label: label }).then(function (reply) {
        if (!reply.ok) { append(App.describe(reply, 'PUT ' + path), 'error'); return; }
        loadSessions(current);
      });
    });
  }
  window.VelmirosApp.register('chat', {
    start: wire,
    show: function (store) {
      var refreshed = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
      Promise.resolve(refreshed).then(function () {
        fillAgents();
        // The agent chosen last time (kept across reloads), else the only or first agent.
        var agents = store.agents || [];
        var wanted = store.selectedAgent;
        if (!wanted && !current) {
          var remembered = null;
          try { remembered = localStorage.getItem(CHOSEN); } catch (e) {}
          wanted = agents.filter(function (a) { return a.id === remembered; })[0] || agents[0] || null;
        }
        if (wanted && (!current || current.id !== wanted.id)) open(wanted);
        else if (!current && !wanted) setState('Create an agent to chat with.');
      });
    }
  });
  return { open: open, current: function () { return current; } };
})();
