// Chat with one agent over its WebSocket; when the socket does not answer, the page says so.
window.VelmirosChat = (function () {
  var $ = window.VelmirosApp.$;
  var socket = null;
  var current = null;
  function setState(text) { $('chat-state').textContent = text; }
  function enable(on) { $('chat-input').disabled = !on; $('chat-send').disabled = !on; }
  function append(text, fromUser) {
    var line = document.createElement('div');
    line.className = 'message' + (fromUser ? ' from-user' : '');
    window.MarkdownLite.render(text, line);
    $('chat-log').appendChild(line);
    $('chat-log').scrollTop = $('chat-log').scrollHeight;
  }
  function open(agent) {
    if (socket) { try { socket.close(); } catch (e) {} }
    current = agent;
    $('chat-agent').textContent = '— ' + agent.name;
    $('chat-log').textContent = '';
    enable(false);
    setState('Connecting…');
    socket = window.VelmirosApi.openChat(agent.id, {
      open: function () { setState('Connected.'); enable(true); },
      message: function (data) {
        var text = data.content || data.text || data.message;
        if (text) append(text, false);
      },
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
      append(text, true);
      $('chat-input').value = '';
    });
  }
  window.VelmirosApp.register({ start: wire });
  return { open: open, current: function () { return current; } };
})();
