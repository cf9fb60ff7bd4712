// API client of the dashboard: JSON requests with the session cookie, and the agent chat socket.
window.VelmirosApi = (function () {
  function request(method, path, body) {
    var options = { method: method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      options.headers['content-type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(path, options).then(function (response) {
      return response.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        return { ok: response.ok, status: response.status, data: data };
      });
    });
  }
  function socketUrl(agentId) {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + location.host + '/api/agents/' + encodeURIComponent(agentId) + '/ws';
  }
  return {
    get: function (path) { return request('GET', path); },
    post: function (path, body) { return request('POST', path, body); },
    openChat: function (agentId, handlers) {
      var socket;
      try { socket = new WebSocket(socketUrl(agentId)); } catch (e) { handlers.unavailable(); return null; }
      var opened = false;
      socket.addEventListener('open', function () { opened = true; handlers.open(); });
      socket.addEventListener('message', function (event) {
        var data = null;
        try { data = JSON.parse(event.data); } catch (e) { data = { type: 'text', content: String(event.data) }; }
        handlers.message(data);
      });
      socket.addEventListener('close', function () { if (opened) handlers.closed(); else handlers.unavailable(); });
      return socket;
    }
  };
})();
