// The WhatsApp Web library as the gateway program loads it, with its network part played here:
// everything is the installed library's own except the socket (which would connect to
// WhatsApp's servers) and the lookup of the current protocol version (which asks them too). The
// socket announces a QR code as a fresh login does; a small control server on 127.0.0.1 at
// FAKE_WA_CONTROL_PORT lets the test emit the socket's events (POST /emit with {event, data})
// and read what was sent through it (GET /sent).
'use strict';
const http = require('node:http');
const { EventEmitter } = require('node:events');
const real = require('@whiskeysockets/baileys');

const sent = [];
let current = null;

function makeWASocket(options) {
  const ev = new EventEmitter();
  const socket = {
    ev,
    options,
    async sendMessage(jid, content) {
      sent.push({ jid, content });
      return { key: { id: String(sent.length), remoteJid: jid } };
    },
    end() {},
  };
  current = socket;
  setImmediate(() => ev.emit('connection.update', { qr: 'fake-link-code,1,2,3' }));
  return socket;
}

const control = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (c) => chunks.push(c));
  request.on('end', () => {
    if (request.method === 'GET' && request.url === '/sent') {
      response.end(JSON.stringify(sent));
      return;
    }
    if (request.method === 'POST' && request.url === '/emit' && current) {
      const { event, data } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      current.ev.emit(event, data);
      response.end('{}');
      return;
    }
    response.statusCode = 404;
    response.end('{}');
  });
});
control.listen(Number(process.env.FAKE_WA_CONTROL_PORT), '127.0.0.1');
control.unref();

// The library's own export shape: a compiled CommonJS module with a default and named exports.
Object.defineProperty(exports, '__esModule', { value: true });
exports.default = makeWASocket;
exports.makeWASocket = makeWASocket;
exports.useMultiFileAuthState = real.useMultiFileAuthState;
exports.DisconnectReason = real.DisconnectReason;
exports.fetchLatestBaileysVersion = async () => ({ version: [2, 3000, 1], isLatest: true });
