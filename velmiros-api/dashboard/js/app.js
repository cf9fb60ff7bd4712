// Application start-up: the shared store, page registration and the sign-in gate.
window.VelmirosApp = (function () {
  var pages = [];
  var store = { authenticated: false, mode: 'none', selectedAgent: null };
  function $(id) { return document.getElementById(id); }
  function showLogin(show) {
    $('login-card').hidden = !show;
    $('status-card').hidden = show;
    $('agents-card').hidden = show;
    $('chat-card').hidden = show;
  }
  function startPages() { pages.forEach(function (page) { page.start(store); }); }
  // The service worker script needs the same credentials as the API, so it is registered only
  // once the page is signed in.
  function registerWorker() {
    if (!('serviceWorker' in navigator)) return;
    navigator.serviceWorker.register('/sw.js').catch(function () {});
  }
  function checkSession() {
    return window.VelmirosApi.get('/api/auth/check').then(function (reply) {
      var data = reply.data || {};
      store.authenticated = !!data.authenticated;
      store.mode = data.mode || 'none';
      $('logout-button').hidden = store.mode !== 'session' || !store.authenticated;
      showLogin(!store.authenticated);
      if (store.authenticated) { startPages(); registerWorker(); }
    });
  }
  function wireLogin() {
    $('login-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var body = { username: $('login-user').value, password: $('login-password').value };
      window.VelmirosApi.post('/api/auth/login', body).then(function (reply) {
        if (reply.ok) { $('login-error').hidden = true; checkSession(); return; }
        $('login-error').textContent = (reply.data && reply.data.detail) || 'Sign-in failed.';
        $('login-error').hidden = false;
      });
    });
    $('logout-button').addEventListener('click', function () {
      window.VelmirosApi.post('/api/auth/logout').then(function () { location.reload(); });
    });
  }
  return {
    $: $,
    store: store,
    register: function (page) { pages.push(page); },
    start: function () {
      wireLogin();
      checkSession().then(function () { document.body.setAttribute('data-ready', '1'); });
    }
  };
})();
