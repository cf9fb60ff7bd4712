// Application start-up: the shared store, the pages and their navigation, the sign-in gate and
// the API-key prompt, and the small helpers every page builds its elements with.
window.VelmirosApp = (function () {
  var pages = {};
  var started = false;
  var store = { authenticated: false, mode: 'none', selectedAgent: null };
  var PROBE = '/api/audit/recent?limit=1';
  function $(id) { return document.getElementById(id); }

  // One element: el('td', {className: 'x', text: 'y'}, [children]).
  function el(tag, props, children) {
    var node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (name) {
      if (name === 'text') node.textContent = props[name];
      else if (name === 'on') Object.keys(props.on).forEach(function (e) { node.addEventListener(e, props.on[e]); });
      else if (name.indexOf('-') >= 0) node.setAttribute(name, props[name]);
      else node[name] = props[name];
    });
    (children || []).forEach(function (child) { if (child) node.appendChild(child); });
    return node;
  }
  // What a failed reply means for the reader: a route this daemon does not serve yet, or the
  // API's own error text.
  function describe(reply, route) {
    if (missing(reply)) {
      var why = reply.status === 501 && reply.data && typeof reply.data === 'object' ? (reply.data.detail || reply.data.error || reply.data.message) : null;
      return 'Not available: this daemon does not serve ' + route + ' yet.' + (why ? ' (' + (typeof why === 'object' ? JSON.stringify(why) : why) + ')' : '');
    }
    if (reply.status === 0) return 'The daemon did not answer ' + route + '.';
    var data = reply.data || {};
    var text = data.detail || data.error || data.message || reply.text || ('HTTP ' + reply.status);
    if (typeof text === 'object') text = JSON.stringify(text);
    return route + ': ' + text + (data.hint ? ' (' + data.hint + ')' : '');
  }
  // Whether a reply says its route is missing from this daemon (rather than refusing the call):
  // a bare 404, a 405, or a 501 (built as a route, but what it does is not).
  function missing(reply) {
    var own = reply.data && typeof reply.data === 'object' && (reply.data.detail || reply.data.error || reply.data.message);
    return (reply.status === 404 && !own) || reply.status === 405 || reply.status === 501;
  }
  // A value as the reader sees it: a dash for nothing, JSON for structures.
  function text(value) {
    if (value == null) return '\u2013';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }
  function button(label, handler, kind) {
    return el('button', { type: 'button', className: kind || 'secondary', text: label, on: { click: handler } });
  }
  // Shows in `node` what a reply means: `okText` when it succeeded, else the API's refusal.
  // Only the latest action's outcome stays: the notices of earlier actions on the same page go.
  function clearOtherNotices(node) {
    var page = node.closest ? node.closest('section.page') : null;
    if (!page) return;
    page.querySelectorAll('p.notice[id]').forEach(function (other) {
      if (other !== node && !other.contains(node) && other.id !== 'page-fault') other.hidden = true;
    });
  }
  function said(node, reply, route, okText) {
    clearOtherNotices(node);
    node.hidden = false;
    node.textContent = reply.ok ? okText : describe(reply, route);
    node.className = 'notice ' + (reply.ok ? 'ok' : 'bad');
  }
  function notice(container, text, kind) {
    container.textContent = '';
    container.appendChild(el('p', { className: 'notice ' + (kind || ''), text: text }));
  }
  // A word this long (an id, a path, a time stamp) may break anywhere in its cell.
  var LONG_WORD = /\S{16}/;
  // A time stamp as the API writes it (RFC 3339), shown in the reader's own locale and zone.
  var STAMP = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/;
  function when(value) {
    if (typeof value !== 'string' || !STAMP.test(value)) return null;
    var date = new Date(value);
    return isNaN(date.getTime()) ? null : date.toLocaleString();
  }
  // A table of rows, each an array of cells (text or elements); past `pageSize` rows it shows
  // one page at a time with a pager under it.
  function table(container, heads, rows, empty, pageSize) {
    container.textContent = '';
    if (!rows.length) { container.appendChild(el('p', { className: 'muted', text: empty || 'Nothing here yet.' })); return; }
    var size = pageSize || rows.length, page = 0;
    var body = el('tbody');
    var pager = el('div', { className: 'pager' });
    function draw() {
      body.textContent = '';
      rows.slice(page * size, page * size + size).forEach(function (row) {
        body.appendChild(el('tr', {}, row.map(function (cell) {
          if (cell instanceof Node) return el('td', {}, [cell]);
          var shown = cell == null ? '–' : String(cell);
          var local = when(shown);
          if (local) return el('td', { text: local, title: shown, className: 'stamp' });
          return el('td', { text: shown, className: LONG_WORD.test(shown) ? 'long' : '' });
        })));
      });
      pager.textContent = '';
      if (rows.length <= size) return;
      var last = Math.ceil(rows.length / size) - 1;
      pager.appendChild(button('Newer', function () { page = Math.max(0, page - 1); draw(); }));
      pager.appendChild(el('span', { className: 'muted', text: (page * size + 1) + '\u2013' + Math.min(rows.length, page * size + size) + ' of ' + rows.length }));
      pager.appendChild(button('Older', function () { page = Math.min(last, page + 1); draw(); }));
      pager.firstChild.disabled = page === 0;
      pager.lastChild.disabled = page === last;
    }
    draw();
    container.appendChild(el('table', { className: 'grid' }, [
      el('thead', {}, [el('tr', {}, heads.map(function (h) { return el('th', { text: h }); }))]), body]));
    container.appendChild(pager);
  }
  // Fills a picker with the known agents, keeping `chosen` selected; `first` is the text of a
  // leading option with an empty value, when given.
  function agentPicker(select, chosen, first) {
    select.textContent = '';
    if (first) select.appendChild(el('option', { value: '', text: first }));
    (store.agents || []).forEach(function (a) {
      select.appendChild(el('option', { value: a.id, text: a.name, selected: a.id === chosen }));
    });
  }
  // Loads a list route into a container, or says why it cannot (naming the route without its
  // query).
  function load(container, route, pick, render) {
    return window.VelmirosApi.get(route).then(function (reply) {
      if (!reply.ok) { notice(container, describe(reply, 'GET ' + route.split('?')[0]), 'bad'); return null; }
      var data = pick ? pick(reply.data) : reply.data;
      render(data);
      return data;
    });
  }

  var shown = null;
  function show(name) {
    if (!pages[name]) name = 'agents';
    if (shown && shown !== name && pages[shown].hide) pages[shown].hide(store);
    shown = name;
    document.querySelectorAll('section.page').forEach(function (section) {
      section.hidden = section.getAttribute('data-page') !== name;
    });
    document.querySelectorAll('#nav a').forEach(function (link) {
      link.classList.toggle('selected', link.getAttribute('data-page') === name);
    });
    if (pages[name].show) pages[name].show(store);
  }
  function route() { show((location.hash || '#agents').slice(1)); }
  function gate(which) {
    $('login-card').hidden = which !== 'login';
    $('key-card').hidden = which !== 'key';
    $('nav').hidden = which !== 'open';
    if (which !== 'open') document.querySelectorAll('section.page').forEach(function (s) { s.hidden = true; });
  }
  // A dashboard bundle installed after this page was loaded is offered as a reload; the page asks
  // when it starts and every hour.
  function watchBundle() {
    function ask() {
      window.VelmirosApi.get('/api/dashboard/sideload-status').then(function (reply) {
        $('bundle-reload').hidden = !(reply.ok && reply.data && reply.data.pending_reload);
      });
    }
    $('bundle-reload-button').addEventListener('click', function () {
      window.VelmirosApi.post('/api/dashboard/sideload-reload-ack').then(function () {
        location.reload();
      });
    });
    ask();
    setInterval(ask, 3600 * 1000);
  }
  function startPages() {
    gate('open');
    if (!started) {
      started = true;
      watchBundle();
      Object.keys(pages).forEach(function (name) { if (pages[name].start) pages[name].start(store); });
      window.addEventListener('hashchange', route);
    }
    route();
  }
  // The service worker is registered once the page is signed in.
  function registerWorker() {
    if (!('serviceWorker' in navigator)) return;
    navigator.serviceWorker.register('/sw.js').catch(function () {});
  }
  // The address `velmiros start` prints carries the operator token: it leaves the address bar
  // (and so the history) before anything else runs, and is traded for this tab's session.
  function signInByAddress() {
    // Read raw, as the daemon compares it: "+" stays "+" (a Base64 API key holds some).
    var pieces = location.search.replace(/^\?/, '').split('&').filter(function (p) { return p; });
    var token = null;
    var rest = pieces.filter(function (piece) {
      if (piece.indexOf('token=') !== 0) return true;
      if (token === null) token = piece.slice(6);
      return false;
    });
    if (token === null) return Promise.resolve();
    history.replaceState(null, '', location.pathname + (rest.length ? '?' + rest.join('&') : '') + location.hash);
    return window.VelmirosApi.signIn(token).then(function (signedIn) {
      if (signedIn) return;
      $('key-error').textContent = 'The daemon refused the token of this address.';
      $('key-error').hidden = false;
    });
  }
  // Signed in (or no sign-in asked), and the API answers (or asks for its key).
  function checkSession() {
    return window.VelmirosApi.get('/api/auth/check').then(function (reply) {
      var data = reply.data || {};
      store.authenticated = !!data.authenticated;
      store.mode = data.mode || 'none';
      // A tab signed in with the token or the key signs out too: that ends its session.
      $('logout-button').hidden = !window.VelmirosApi.hasKey() && (store.mode !== 'session' || !store.authenticated);
      if (!store.authenticated) { gate('login'); return; }
      // Most reading routes are open; a protected one tells whether the API wants its key.
      return window.VelmirosApi.get(PROBE).then(function (probe) {
        if (probe.status === 401) { gate('key'); return; }
        startPages();
        registerWorker();
      });
    });
  }
  function wireLogin() {
    $('login-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var body = { username: $('login-user').value, password: $('login-password').value };
      window.VelmirosApi.post('/api/auth/login', body).then(function (reply) {
        if (reply.ok && reply.data && reply.data.token) {
          window.VelmirosApi.keepSession(reply.data.token);
          $('login-error').hidden = true;
          checkSession();
          return;
        }
        $('login-error').textContent = (reply.data && reply.data.detail) || 'Sign-in failed.';
        $('login-error').hidden = false;
      });
    });
    $('key-form').addEventListener('submit', function (event) {
      event.preventDefault();
      window.VelmirosApi.signIn($('key-input').value.trim()).then(function (signedIn) {
        if (!signedIn) {
          $('key-error').textContent = 'The daemon refused this key.';
          $('key-error').hidden = false;
          return;
        }
        $('key-input').value = '';
        $('key-error').hidden = true;
        checkSession();
      });
    });
    $('logout-button').addEventListener('click', function () {
      window.VelmirosApi.signOut().then(function () { location.reload(); });
    });
    // A refused call later on (the key changed, or none was asked before) asks for the key.
    window.VelmirosApi.onUnauthorized(function () {
      if (store.mode === 'session' && !store.authenticated) return;
      window.VelmirosApi.keepSession('');
      $('key-error').textContent = 'The daemon refused a request: give its API key.';
      $('key-error').hidden = false;
      gate('key');
    });
  }
  return {
    $: $,
    el: el,
    describe: describe,
    missing: missing,
    text: text,
    button: button,
    said: said,
    notice: notice,
    table: table,
    when: when,
    load: load,
    agentPicker: agentPicker,
    store: store,
    go: function (name) { location.hash = '#' + name; },
    register: function (name, page) { pages[name] = page; },
    start: function () {
      // A fault of the page's own code says so at the top, rather than leaving a list half drawn.
      function fault(what) {
        var banner = $('page-fault');
        banner.textContent = 'This page hit a fault and may show less than the daemon holds: ' + what;
        banner.hidden = false;
      }
      window.addEventListener('error', function (event) { fault(String(event.message || event.error)); });
      window.addEventListener('unhandledrejection', function (event) {
        var reason = event.reason;
        fault(String(reason && reason.message ? reason.message : reason));
      });
      wireLogin();
      signInByAddress().then(checkSession).then(function () { document.body.setAttribute('data-ready', '1'); });
    }
  };
})();
