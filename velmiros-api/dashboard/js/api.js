// API client of the dashboard: JSON requests with the session cookie and, when the daemon asks
// for one, its API key; uploads; downloads; event streams; and the agent chat socket, which
// carries the same credential.
window.VelmirosApi = (function () {
  var KEY_NAME = 'velmiros-api-key';
  var onUnauthorized = function () {};
  function apiKey() {
    try { return sessionStorage.getItem(KEY_NAME) || ''; } catch (e) { return ''; }
  }
  function headers(extra) {
    var h = extra || {};
    var key = apiKey();
    if (key) h['authorization'] = 'Bearer ' + key;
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
  // The socket route compares its `token` parameter byte for byte, undecoded, so the key goes
  // into the query as it is: "+", "/", "=" and "%" stay themselves. What a query cannot carry
  // unchanged (blanks, quotes, "#", "&", "<", ">", non-ASCII) is escaped, and such a key is
  // refused by the route whatever the page does.
  function queryToken(key) {
    return key.replace(/[^!$%(-;=?-~]/gu, encodeURIComponent);
  }
  // A socket route of this daemon with the credential: the session cookie goes by itself, the
  // API key in the query.
  function socketPath(path) {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var url = scheme + location.host + path;
    var key = apiKey();
    return key ? url + (path.indexOf('?') >= 0 ? '&' : '?') + 'token=' + queryToken(key) : url;
  }
  function socketUrl(agentId) {
    return socketPath('/api/agents/' + encodeURIComponent(agentId) + '/ws');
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
    hasKey: function () { return !!apiKey(); },
    socketPath: socketPath,
    setKey: function (key) {
      try { if (key) sessionStorage.setItem(KEY_NAME, key); else sessionStorage.removeItem(KEY_NAME); } catch (e) {}
    },
    onUnauthorized: function (handler) { onUnauthorized = handler; },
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
