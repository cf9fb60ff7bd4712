// Chat with one agent over its WebSocket: streamed reply text, the final reply, typing state and
// errors; when the socket does not answer, the page says so.
window.VelmirosChat = (function () {
  var $ = window.VelmirosApp.$;
  var socket = null;
  var current = null;
  function setState(text) { $('chat-state').textContent = text; }
  function enable(on) { $('chat-input').disabled = !on; $('chat-send').disabled = !on; }
  var live = null;  // the reply being streamed, until its summary frame arrives
  function line(kind) {
    var el = document.createElement('div');
    el.className = 'message' + (kind ? ' ' + kind : '');
    $('chat-log').appendChild(el);
    return el;
  }
  function scroll() { $('chat-log').scrollTop = $('chat-log').scrollHeight; }
  function append(text, kind) {
    window.MarkdownLite.render(text, line(kind));
    scroll();
  }
  function streamed(text) {
    if (!live) { live = line('from-agent streaming'); live.textContent = ''; }
    live.textContent += text;
    scroll();
  }
  function finish(text) {
    var el = live || line('from-agent');
    live = null;
    el.className = 'message from-agent';
    el.textContent = '';
    window.MarkdownLite.render(text, el);
    scroll();
  }
  function frame(data) {
    switch (data.type) {
      case 'text_delta': if (data.content) streamed(data.content); break;
      case 'response': finish(data.content || ''); setState('Connected.'); break;
      case 'silent_complete':
        if (live) { live.remove(); live = null; }
        setState('Connected.');
        break;
      case 'typing':
        setState(data.state === 'stop' ? 'Connected.' :
                 data.state === 'tool' ? 'Using ' + (data.tool || 'a tool') + '\u2026' : 'Typing\u2026');
        break;
      case 'error': append(data.content || 'Something went wrong.', 'error'); break;
      case 'command_result': if (data.message) append(data.message, 'from-agent'); break;
      default: break;
    }
  }
  function open(agent) {
    if (socket) { try { socket.close(); } catch (e) {} }
    current = agent;
    $('chat-agent').textContent = '— ' + agent.name;
    $('chat-log').textContent = '';
    live = null;
    enable(false);
    setState('Connecting…');
    socket = window.VelmirosApi.openChat(agent.id, {
      open: function () { setState('Connected.'); enable(true); },
      message: frame,
      closed: function () { setState('The chat connection closed.'); enable(false); },
      unavailable: function () {
        setState('Chat is unavailable: the agent\u2019s chat socket did not answer.');
        enable(false);
      }
    });
  }
  function wire() {
    $('chat-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var text = $('chat-input').value.trim();
      if (!text || !socket || socket.readyState !== 1) return;
      socket.send(JSON.stringify({ type: 'message', content: text }));
      append(text, 'from-user');
      $('chat-input').value = '';
    });
  }
  window.VelmirosApp.register({ start: wire });
  return { open: open, current: function () { return current; } };
})();
