// Chat channels: every channel the daemon can set up with its state, a channel's set-up form
// (its secrets go to secrets.env, never shown back), the credential test, the QR link of
// WhatsApp, reloading the adapters; the bindings that route a channel's messages to an agent;
// and the paired mobile devices.
(function () {
  var App = window.VelmirosApp, Api = window.VelmirosApi, $ = App.$, el = App.el, text = App.text, button = App.button;
  var channels = [];
  var chosen = null;
  var qrTimer = null;

  // ---- the channel list ----
  function stateOf(c) {
    if (c.configured && c.has_token) return el('span', { className: 'pill ok', text: 'configured' });
    if (c.configured) return el('span', { className: 'pill bad', text: 'configured, credentials missing' });
    return el('span', { className: 'pill', text: 'not set up' });
  }
  function render() {
    var box = $('channels-list');
    var words = $('channels-filter').value.trim().toLowerCase();
    var category = $('channels-category').value;
    var shown = channels.filter(function (c) {
      if (category && c.category !== category) return false;
      if (!words) return true;
      return (c.name + ' ' + c.display_name + ' ' + c.description).toLowerCase().indexOf(words) >= 0;
    });
    // Configured channels first, then the catalog's order.
    shown.sort(function (a, b) { return (b.configured ? 1 : 0) - (a.configured ? 1 : 0); });
    App.table(box, ['Channel', 'Category', 'Set-up', 'State', ''], shown.map(function (c) {
      var actions = [button('Set up', function () { open(c.name); }, c.configured ? 'secondary' : 'primary')];
      if (c.configured) {
        actions.push(button('Remove', function () {
          if (!confirm('Remove ' + c.display_name + '? Its section leaves config.toml and its secrets leave secrets.env.')) return;
          var route = '/api/channels/' + encodeURIComponent(c.name) + '/configure';
          Api.del(route).then(function (r) {
            App.said($('channels-result'), r, 'DELETE /api/channels/{name}/configure', r.data && r.data.note || 'Removed.');
            refresh();
          });
        }, 'danger'));
      }
      return [el('span', {}, [el('span', { className: 'badge', text: c.icon }), el('strong', { text: ' ' + c.display_name }),
                              el('div', { className: 'muted', text: c.description })]),
              c.category, c.difficulty + ' \u00b7 ' + c.setup_time, stateOf(c),
              el('span', { className: 'actions', 'data-channel': c.name }, actions)];
    }), 'No channel matches.');
  }
  function refresh() {
    return App.load($('channels-list'), '/api/channels', null, function (data) {
      channels = (data && data.channels) || [];
      $('channels-count').textContent = (data ? data.configured_count : 0) + ' of ' + channels.length + ' configured';
      var select = $('channels-category');
      if (select.options.length <= 1) {
        var seen = {};
        channels.forEach(function (c) {
          if (seen[c.category]) return;
          seen[c.category] = true;
          select.appendChild(el('option', { value: c.category, text: c.category }));
        });
      }
      render();
      bindingChannels();
      if (chosen) {
        var again = channels.filter(function (c) { return c.name === chosen; })[0];
        if (again) setupState(again);
      }
    });
  }

  // ---- one channel's set-up ----
  function fieldRow(field) {
    var input;
    if (field.type === 'boolean') {
      var on = field.value === true || field.value === 'true';
      input = el('input', { type: 'checkbox', 'data-field': field.key, checked: on });
      input.setAttribute('data-was', on ? 'true' : 'false');
      return el('label', { className: 'switch' }, [input, document.createTextNode(' ' + field.label)]);
    }
    if (field.type === 'secret' || field.env_var) {
      input = el('input', { type: field.type === 'secret' ? 'password' : 'text', autocomplete: 'off', 'data-field': field.key,
        placeholder: field.has_value ? 'set \u2014 type to replace' : (field.placeholder || field.env_var || '') });
    } else {
      input = el('input', { type: field.type === 'number' ? 'number' : 'text', 'data-field': field.key, placeholder: field.placeholder || '' });
      if (field.value != null && typeof field.value !== 'object') input.value = String(field.value);
      else if (field.value != null) input.value = JSON.stringify(field.value);
    }
    var what = field.label + (field.required ? ' *' : '');
    var where = field.env_var ? 'kept in secrets.env as ' + field.env_var : (field.type === 'list' ? 'comma separated' : '');
    return el('label', {}, [document.createTextNode(what), input, where ? el('span', { className: 'muted', text: where }) : null]);
  }
  function setupState(c) {
    $('channel-setup-state').textContent = '';
    $('channel-setup-state').appendChild(stateOf(c));
  }
  function open(name) {
    var c = channels.filter(function (x) { return x.name === name; })[0];
    if (!c) return;
    chosen = name;
    stopQr();
    var card = $('channel-setup-card');
    card.hidden = false;
    card.setAttribute('data-channel', name);
    $('channel-setup-name').textContent = c.display_name;
    setupState(c);
    $('channel-setup-quick').textContent = c.quick_setup;
    var steps = $('channel-setup-steps');
    steps.textContent = '';
    (c.setup_steps || []).forEach(function (s) { steps.appendChild(el('li', { text: s })); });
    fill(c);
    $('channel-setup-template').textContent = c.config_template || '';
    $('channel-setup-result').hidden = true;
    $('channel-test-result').hidden = true;
    $('channel-qr').hidden = c.setup_type !== 'qr';
    $('channel-qr-box').textContent = '';
    card.scrollIntoView({ block: 'nearest' });
  }
  // The form of a channel's fields, as the daemon now holds them.
  function fill(c) {
    var fields = $('channel-setup-fields');
    fields.textContent = '';
    var basic = (c.fields || []).filter(function (f) { return !f.advanced; });
    var advanced = (c.fields || []).filter(function (f) { return f.advanced; });
    basic.forEach(function (f) { fields.appendChild(fieldRow(f)); });
    if (advanced.length) {
      fields.appendChild(el('details', {}, [el('summary', { className: 'muted', text: 'Advanced settings' })].concat(advanced.map(fieldRow))));
    }
  }
  function save(event) {
    event.preventDefault();
    if (!chosen) return;
    var given = {};
    $('channel-setup-fields').querySelectorAll('input[data-field]').forEach(function (input) {
      if (input.type === 'checkbox') {
        // A switch is sent when it changed, so that saving leaves an untouched one unwritten.
        var now = input.checked ? 'true' : 'false';
        if (now !== input.getAttribute('data-was')) given[input.getAttribute('data-field')] = now;
        return;
      }
      if (input.value !== '') given[input.getAttribute('data-field')] = input.value;
    });
    var route = '/api/channels/' + encodeURIComponent(chosen) + '/configure';
    Api.post(route, { fields: given }).then(function (r) {
      var data = r.data || {};
      var node = $('channel-setup-result');
      App.said(node, r, 'POST /api/channels/{name}/configure', text(data.note));
      if (r.ok && !data.activated) node.className = 'notice bad';
      refresh().then(function () {
        var saved = channels.filter(function (c) { return c.name === chosen; })[0];
        if (saved) fill(saved);
      });
    });
  }
  function test() {
    if (!chosen) return;
    var target = $('channel-test-target').value.trim();
    var route = '/api/channels/' + encodeURIComponent(chosen) + '/test';
    Api.post(route, target ? { chat_id: target } : {}).then(function (r) {
      var data = r.data || {};
      var node = $('channel-test-result');
      if (App.missing(r)) { App.said(node, r, 'POST /api/channels/{name}/test', ''); return; }
      node.hidden = false;
      node.textContent = data.message || App.describe(r, 'POST /api/channels/{name}/test');
      node.className = 'notice ' + (data.status === 'ok' ? 'ok' : 'bad');
    });
  }

  // ---- WhatsApp Web: the QR code of the gateway, then its status until linked ----
  function stopQr() { if (qrTimer) { clearTimeout(qrTimer); qrTimer = null; } }
  function qrStart() {
    stopQr();
    var box = $('channel-qr-box');
    App.notice(box, 'Asking the WhatsApp Web gateway for a code\u2026', 'muted');
    Api.post('/api/channels/whatsapp/qr/start').then(function (r) {
      if (!r.ok) { App.notice(box, App.describe(r, 'POST /api/channels/whatsapp/qr/start'), 'bad'); return; }
      var data = r.data || {};
      box.textContent = '';
      if (!data.available) {
        box.appendChild(el('p', { className: 'notice bad', text: text(data.message) }));
        if (data.help) box.appendChild(el('p', { className: 'muted', text: data.help }));
        return;
      }
      box.appendChild(el('p', { className: 'notice ' + (data.connected ? 'ok' : ''), text: text(data.message) }));
      if (data.qr_data_url && /^data:image\//.test(data.qr_data_url)) {
        box.appendChild(el('img', { src: data.qr_data_url, alt: 'QR code to scan with WhatsApp', className: 'qr' }));
      }
      if (!data.connected) poll(data.session_id || '', Date.now() + 120000);
    });
  }
  function poll(session, until) {
    qrTimer = setTimeout(function () {
      Api.get('/api/channels/whatsapp/qr/status?session_id=' + encodeURIComponent(session)).then(function (r) {
        var data = r.data || {};
        var line = $('channel-qr-box').querySelector('p');
        if (!line) return;
        if (!r.ok) { line.textContent = App.describe(r, 'GET /api/channels/whatsapp/qr/status'); line.className = 'notice bad'; return; }
        line.textContent = text(data.message);
        line.className = 'notice ' + (data.connected ? 'ok' : data.expired ? 'bad' : '');
        if (data.connected) { refresh(); return; }
        if (data.expired) { line.textContent += ' The code expired: ask for a new one.'; return; }
        if (Date.now() < until) poll(session, until);
      });
    }, 3000);
  }

  // ---- bindings ----
  function bindingChannels() {
    var select = $('binding-channel');
    var current = select.value;
    select.textContent = '';
    select.appendChild(el('option', { value: '', text: 'any channel' }));
    channels.forEach(function (c) { select.appendChild(el('option', { value: c.name, text: c.display_name, selected: c.name === current })); });
  }
  function ruleText(rule) {
    var parts = [];
    if (rule.channel != null) parts.push('channel ' + rule.channel);
    if (rule.account_id != null) parts.push('account ' + rule.account_id);
    if (rule.peer_id != null) parts.push('peer ' + rule.peer_id);
    if (rule.guild_id != null) parts.push('guild ' + rule.guild_id);
    if (rule.roles && rule.roles.length) parts.push('roles ' + rule.roles.join(', '));
    return parts.join(' \u00b7 ') || 'every message';
  }
  function reloaded(data) {
    if (!data) return '';
    if (data.channels_reloaded) return ' Channels running: ' + ((data.channels_started || []).join(', ') || 'none') + '.';
    return ' The channels did not reload: ' + text(data.reload_error);
  }
  function bindings() {
    var box = $('bindings-list');
    var names = {};
    (App.store.agents || []).forEach(function (a) { names[a.id] = a.name; });
    App.load(box, '/api/bindings', function (d) { return (d && d.bindings) || []; }, function (rows) {
      App.table(box, ['#', 'Agent', 'Catches', ''], rows.map(function (b, index) {
        var remove = button('Remove', function () {
          Api.del('/api/bindings/' + index).then(function (r) {
            App.said($('binding-result'), r, 'DELETE /api/bindings/{index}', 'Binding removed.' + reloaded(r.data));
            bindings();
          });
        }, 'danger');
        return [String(index), names[b.agent] || b.agent, ruleText(b.match_rule || {}), remove];
      }), 'No bindings: messages reach the default agent.');
    });
  }
  function addBinding(event) {
    event.preventDefault();
    var optional = function (id) { var v = $(id).value.trim(); return v ? v : null; };
    var rule = { channel: optional('binding-channel'), account_id: optional('binding-account'), peer_id: optional('binding-peer'),
      guild_id: optional('binding-guild'), roles: $('binding-roles').value.split(',').map(function (s) { return s.trim(); }).filter(Boolean) };
    var agent = $('binding-agent').value;
    var picked = (App.store.agents || []).filter(function (a) { return a.id === agent; })[0];
    Api.post('/api/bindings', { agent: picked ? picked.name : agent, match_rule: rule }).then(function (r) {
      App.said($('binding-result'), r, 'POST /api/bindings', 'Binding added.' + reloaded(r.data));
      if (r.ok) ['binding-account', 'binding-peer', 'binding-guild', 'binding-roles'].forEach(function (id) { $(id).value = ''; });
      bindings();
    });
  }

  // ---- paired devices ----
  // Pairing switched off in the configuration is a setting, not a fault: the card says so and
  // offers nothing that would only be refused. With pairing off every pairing route answers 404,
  // which the browser reports as an error of the page, so a visit does not ask: the first answer
  // comes when the user shows the devices or pairs one, and it holds until the page is loaded
  // again (the switch changes only with a restart of the daemon).
  var pairing = null;  // 'on' or 'off' once a pairing route answered
  function pairingOff(reply) {
    return reply.status === 404 && reply.data && reply.data.error === 'Pairing not enabled';
  }
  function showPairingOff(detail) {
    pairing = 'off';
    ['pairing-show', 'pairing-request', 'pairing-notify-form'].forEach(function (id) { $(id).hidden = true; });
    $('pairing-link').textContent = '';
    App.notice($('pairing-devices'), 'Pairing is off. ' + text(detail || 'Enable pairing in config and restart.'), 'muted');
  }
  function devices(asked) {
    var box = $('pairing-devices');
    if (pairing === 'off') { showPairingOff(); return; }
    $('pairing-show').hidden = pairing === 'on';
    if (pairing !== 'on' && !asked) {
      App.notice(box, 'A paired phone or tablet receives this daemon\u2019s notifications.', 'muted');
      return;
    }
    Api.get('/api/pairing/devices').then(function (reply) {
      if (pairingOff(reply)) { showPairingOff(reply.data.detail); return; }
      if (!reply.ok) { App.notice(box, App.describe(reply, 'GET /api/pairing/devices'), 'bad'); return; }
      pairing = 'on';
      $('pairing-show').hidden = true;
      var rows = (reply.data && reply.data.devices) || [];
      App.table(box, ['Device', 'Platform', 'Paired', 'Last seen', ''], rows.map(function (d) {
        return [d.display_name, d.platform, text(d.paired_at), text(d.last_seen), button('Unpair', function () {
          if (!confirm('Unpair ' + d.display_name + '?')) return;
          Api.del('/api/pairing/devices/' + encodeURIComponent(d.device_id)).then(function (r) {
            App.said($('pairing-result'), r, 'DELETE /api/pairing/devices/{id}', 'Unpaired ' + d.display_name + '.');
            devices();
          });
        }, 'danger')];
      }), 'No device is paired.');
    });
  }
  // The pairing link as a QR code, drawn by the packaged encoder when the daemon has it.
  function qrImage(link) {
    if (typeof window.qrcode !== 'function' || !link) return null;
    try {
      var code = window.qrcode(0, 'M');
      code.addData(link);
      code.make();
      return el('img', { src: code.createDataURL(4, 4), alt: 'QR code of the pairing link', className: 'qr', 'data-qr': '1' });
    } catch (e) {
      return null;
    }
  }
  function pair() {
    Api.post('/api/pairing/request').then(function (r) {
      var box = $('pairing-link');
      if (pairingOff(r)) { showPairingOff(r.data.detail); return; }
      if (!r.ok) { App.notice(box, App.describe(r, 'POST /api/pairing/request'), 'bad'); return; }
      if (pairing !== 'on') { pairing = 'on'; devices(); }
      var data = r.data || {};
      box.textContent = '';
      box.appendChild(el('p', { className: 'muted', text: 'Scan this code with the device, or open the link on it, before ' + text(data.expires_at) + ':' }));
      var image = qrImage(data.qr_uri);
      if (image) box.appendChild(image);
      box.appendChild(el('pre', { className: 'config link', text: text(data.qr_uri) }));
    });
  }
  function notify() {
    var message = $('pairing-message').value;
    Api.post('/api/pairing/notify', { title: 'VelmirOS', message: message }).then(function (r) {
      if (pairingOff(r)) { showPairingOff(r.data.detail); return; }
      App.said($('pairing-result'), r, 'POST /api/pairing/notify', 'Sent to the push service; ' + text(r.data && r.data.notified) + ' paired device(s).');
    });
  }

  function show() {
    var agentsRead = window.VelmirosAgents ? window.VelmirosAgents() : Promise.resolve();
    Promise.resolve(agentsRead).then(function () {
      App.agentPicker($('binding-agent'), $('binding-agent').value);
      bindings();
    });
    refresh();
    devices();
  }
  function start() {
    $('channels-filter').addEventListener('input', render);
    $('channels-category').addEventListener('change', render);
    $('channels-reload').addEventListener('click', function () {
      Api.post('/api/channels/reload').then(function (r) {
        var data = r.data || {};
        var failed = (data.errors || []).map(function (e) { return e.channel + ': ' + e.error; });
        App.said($('channels-result'), r, 'POST /api/channels/reload', 'Reloaded. Running: ' +
          ((data.started || []).join(', ') || 'none') + '.' + (failed.length ? ' Failed: ' + failed.join('; ') : ''));
        refresh();
      });
    });
    $('channel-setup-form').addEventListener('submit', save);
    $('channel-test').addEventListener('click', test);
    $('channel-qr-start').addEventListener('click', qrStart);
    $('channel-setup-close').addEventListener('click', function () { $('channel-setup-card').hidden = true; chosen = null; stopQr(); });
    $('binding-form').addEventListener('submit', addBinding);
    $('pairing-request').addEventListener('click', pair);
    $('pairing-show').addEventListener('click', function () { devices(true); });
    $('pairing-notify-form').addEventListener('submit', function (event) { event.preventDefault(); notify(); });
  }
  App.register('channels', { start: start, show: show, hide: stopQr });
})();
