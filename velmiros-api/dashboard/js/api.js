// API client of the dashboard: JSON requests with the tab's session; uploads; downloads; event
// streams; and sockets, opened with a ticket of the session. The session's id is kept in this
// tab's storage, which is this origin's alone (port included), and goes in a header: a cookie
// would also go to every other server on 127.0.0.1, an agent's among them.
window.VelmirosApi = (function () {
  var SESSION_NAME = 'velmiros-session';
  var onUnauthorized = function () {};
  function session() {
    try { return sessionStorage.getItem(SESSION_NAME) || ''; } catch (e) { return ''; }
  }
  function keepSession(id) {
    try { if (id) sessionStorage.setItem(SESSION_NAME, id); else sessionStorage.removeItem(SESSION_NAME); } catch (e) {}
  }
  function headers(extra) {
    var h = extra || {};
    var id = session();
    if (id) h['authorization'] = 'Bearer ' + id;
    return h;
  }
  function settle(response) {
    return response.text().then(function (text) {
      var data = null;
      try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
      if (response.status === 401) onUnauthorized();
      return { ok: response.ok, status: response.status, data: data, text: text };
    });
  }
  function failed(error) {
    return { ok: false, status: 0, data: null, text: String(error) };
  }
  function request(method, path, body) {
    var options = { method: method, credentials: 'same-origin', headers: headers() };
    if (body !== undefined) {
      options.headers['content-type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(path, options).then(settle, failed);
  }
  function upload(path, file) {
    var form = new FormData();
    form.append('file', file, file.name);
    return fetch(path, { method: 'POST', credentials: 'same-origin', headers: headers(), body: form })
      .then(settle, failed);
  }
  // A multipart form of named parts (files or text) sent with the credential.
  function uploadForm(path, parts) {
    var form = new FormData();
    Object.keys(parts).forEach(function (name) {
      var part = parts[name];
      if (part == null) return;
      if (part instanceof Blob) form.append(name, part, part.name || name); else form.append(name, String(part));
    });
    return fetch(path, { method: 'POST', credentials: 'same-origin', headers: headers(), body: form }).then(settle, failed);
  }
  // A file route fetched with the credential and handed to the browser as a download; the
  // reply as `settle` reads it when the route refuses.
  function download(path, filename) {
    return fetch(path, { credentials: 'same-origin', headers: headers() }).then(function (response) {
      if (!response.ok) return settle(response);
      return response.blob().then(function (blob) {
        var url = URL.createObjectURL(blob);
        var link = document.createElement('a');
        link.href = url;
        link.download = filename;
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
        return { ok: true, status: response.status, data: { size: blob.size }, text: '' };
      });
    }, failed);
  }
  // A server-sent-event route read with fetch, so that it carries the same credential as every
  // other call. `handlers.event` gets each event's data (parsed as JSON when it is JSON);
  // `handlers.refused` gets the reply of a route that did not open; `handlers.ended` runs when
  // the stream closes by itself. The returned function stops the stream.
  function stream(path, handlers) {
    var abort = new AbortController();
    var stopped = false;
    function deliver(block) {
      var data = block.split('\n').filter(function (l) { return l.indexOf('data:') === 0; })
        .map(function (l) { return l.slice(5).replace(/^ /, ''); }).join('\n');
      if (!data) return;
      var value = data;
      try { value = JSON.parse(data); } catch (e) {}
      handlers.event(value);
    }
    fetch(path, { credentials: 'same-origin', headers: headers({ accept: 'text/event-stream' }), signal: abort.signal })
      .then(function (response) {
        if (!response.ok) return settle(response).then(handlers.refused);
        var reader = response.body.getReader(), decoder = new TextDecoder(), buffer = '';
        if (handlers.opened) handlers.opened();
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) { if (!stopped && handlers.ended) handlers.ended(); return; }
            buffer += decoder.decode(chunk.value, { stream: true }).replace(/\r\n/g, '\n');
            var at;
            while ((at = buffer.indexOf('\n\n')) >= 0) { deliver(buffer.slice(0, at)); buffer = buffer.slice(at + 2); }
            return pump();
          });
        }
        return pump();
      })
      .catch(function (error) { if (!stopped) handlers.refused(failed(error)); });
    return function () { stopped = true; abort.abort(); };
  }
  // The operator token or the API key traded for a session of this tab; true when the daemon
  // took it. The secret itself is kept nowhere.
  function signIn(secret) {
    var options = { method: 'POST', credentials: 'same-origin', headers: { authorization: 'Bearer ' + secret } };
    return fetch('/api/auth/session', options).then(function (response) {
      return response.json().then(function (data) {
        if (!response.ok || !data || !data.token) return false;
        keepSession(data.token);
        return true;
      }, function () { return false; });
    }, function () { return false; });
  }
  // A socket route of this daemon, opened with a ticket the session gets first (a socket
  // carries no header of the page's). What it returns stands for the socket at once: `send`,
  // `close`, `readyState` and the 'open', 'message' and 'close' events of the one it opens.
  function openSocket(path) {
    var listeners = { open: [], message: [], close: [] };
    var real = null, closed = false;
    var handle = {
      readyState: 0,
      addEventListener: function (type, fn) { if (listeners[type]) listeners[type].push(fn); },
      send: function (data) { if (real && handle.readyState === 1) real.send(data); },
      close: function () { closed = true; if (real) real.close(); else ended(); }
    };
    function fire(type, event) { listeners[type].forEach(function (fn) { fn(event); }); }
    // Told after the caller's own code has run, as a socket's events are.
    function ended() {
      if (handle.readyState === 3) return;
      handle.readyState = 3;
      setTimeout(function () { fire('close', {}); }, 0);
    }
    request('POST', '/api/auth/ticket').then(function (reply) {
      if (closed) return;
      if (!reply.ok || !reply.data || !reply.data.ticket) { ended(); return; }
      var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
      var url = scheme + location.host + path + (path.indexOf('?') >= 0 ? '&' : '?') +
        'ticket=' + encodeURIComponent(reply.data.ticket);
      try { real = new WebSocket(url); } catch (e) { ended(); return; }
      real.addEventListener('open', function () { handle.readyState = 1; fire('open', {}); });
      real.addEventListener('message', function (event) { fire('message', event); });
      real.addEventListener('close', function (event) { handle.readyState = 3; fire('close', event); });
    });
    return handle;
  }
  return {
    get: function (path) { return request('GET', path); },
    post: function (path, body) { return request('POST', path, body); },
    put: function (path, body) { return request('PUT', path, body); },
    patch: function (path, body) { return request('PATCH', path, body); },
    del: function (path) { return request('DELETE', path); },
    upload: upload,
    uploadForm: uploadForm,
    download: download,
    stream: stream,
    hasKey: function () { return !!session(); },
    socket: openSocket,
    signIn: signIn,
    keepSession: keepSession,
    // Ends the tab's session on the daemon as well as here.
    signOut: function () {
      var done = request('POST', '/api/auth/logout');
      return done.then(function () { keepSession(''); });
    },
    onUnauthorized: function (handler) { onUnauthorized = handler; },
    openChat: function (agentId, handlers) {
      var socket = openSocket('/api/agents/' + encodeURIComponent(agentId) + '/ws');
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
