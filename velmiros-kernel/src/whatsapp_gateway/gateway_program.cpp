// The WhatsApp Web gateway program and its manifest, written into the gateway folder.
#include "velmiros/kernel/whatsapp_gateway/gateway_setup.hpp"

namespace velmiros::kernel {

std::string_view whatsapp_gateway_program() {
  static constexpr std::string_view kProgram = R"JS(// WhatsApp Web gateway for VelmirOS: links to the user's own WhatsApp account as a device (QR
// login), forwards incoming messages to an agent over the daemon's HTTP API, sends the agent's
// answers back, and offers a small HTTP interface on 127.0.0.1 for the daemon.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import baileys, {
  useMultiFileAuthState,
  DisconnectReason,
  fetchLatestBaileysVersion,
} from '@whiskeysockets/baileys';
import { toDataURL } from 'qrcode';
import pino from 'pino';

// The library is a compiled CommonJS module: imported from here, its default export is the
// module object, whose own `default` is the socket factory.
const makeWASocket = typeof baileys === 'function' ? baileys : baileys.default;

const here = path.dirname(fileURLToPath(import.meta.url));
const authDir = path.join(here, 'auth_store');

const setting = (name, fallback) => {
  const value = process.env[name];
  return value === undefined || value === '' ? fallback : value;
};
const PORT = parseInt(setting('WHATSAPP_GATEWAY_PORT', '3009'), 10);
const API_URL = setting('MARLQUIN_URL', 'http://127.0.0.1:4200').replace(/\/+$/, '');
const DEFAULT_AGENT = setting('MARLQUIN_DEFAULT_AGENT', 'assistant');

const BACKOFF_CAP_MS = 60000;
const QR_WAIT_MS = 15000;
const QR_STEP_MS = 300;
const API_TIMEOUT_MS = 120000;

let sock = null;
let sessionId = '';
let qrDataUrl = '';
let connStatus = 'disconnected';
let qrExpired = false;
let statusMessage = 'Not started';
let reconnectAttempt = 0;

const out = (...parts) => console.log('[gateway]', ...parts);
const err = (...parts) => console.error('[gateway]', ...parts);

async function startConnection() {
  const logger = pino({ level: 'warn' });
  const { state, saveCreds } = await useMultiFileAuthState(authDir);
  const { version } = await fetchLatestBaileysVersion();
  sessionId = randomUUID();
  qrDataUrl = '';
  qrExpired = false;
  connStatus = 'disconnected';
  statusMessage = 'Connecting...';
  const socket = makeWASocket({
    version,
    auth: state,
    logger,
    printQRInTerminal: true,
    browser: ['VelmirOS', 'Desktop', '1.0.0'],
  });
  sock = socket;
  socket.ev.on('creds.update', saveCreds);
  socket.ev.on('connection.update', (update) => onConnectionUpdate(update));
  socket.ev.on('messages.upsert', (batch) => onMessages(batch));
}

async function onConnectionUpdate(update) {
  const { connection, lastDisconnect, qr } = update;
  if (qr) {
    try {
      qrDataUrl = await toDataURL(qr, { width: 256, margin: 2 });
      connStatus = 'qr_ready';
      qrExpired = false;
      statusMessage = 'Scan this QR code with WhatsApp → Linked Devices';
      out('QR code ready — waiting for scan');
    } catch (e) {
      err('QR generation failed:', e.message);
    }
  }
  if (connection === 'close') {
    const error = lastDisconnect && lastDisconnect.error;
    const code = error && error.output ? error.output.statusCode : undefined;
    const reason = (error && error.message) || 'unknown';
    out(`Connection closed: ${reason} (${code})`);
    if (code === DisconnectReason.loggedOut) {
      connStatus = 'disconnected';
      statusMessage = 'Logged out. Generate a new QR code to reconnect.';
      qrDataUrl = '';
      sock = null;
      reconnectAttempt = 0;
      if (fs.existsSync(authDir)) fs.rmSync(authDir, { recursive: true, force: true });
    } else {
      reconnectAttempt += 1;
      const delay = Math.min(1000 * 2 ** (reconnectAttempt - 1), BACKOFF_CAP_MS);
      out(`Reconnecting in ${delay}ms (attempt ${reconnectAttempt})...`);
      statusMessage = `Reconnecting (attempt ${reconnectAttempt})...`;
      connStatus = 'disconnected';
      setTimeout(() => {
        startConnection().catch((e) => err('Reconnect failed:', e.message));
      }, delay);
    }
  }
  if (connection === 'open') {
    connStatus = 'connected';
    qrExpired = false;
    qrDataUrl = '';
    reconnectAttempt = 0;
    statusMessage = 'Connected to WhatsApp';
    out('Connected to WhatsApp!');
  }
}

function messageText(message) {
  const m = message.message || {};
  const text =
    m.conversation ||
    (m.extendedTextMessage && m.extendedTextMessage.text) ||
    (m.imageMessage && m.imageMessage.caption) ||
    '';
  if (text) return text;
  if (m.imageMessage) return '[Image received]';
  if (m.audioMessage) return '[Voice note received]';
  if (m.videoMessage) {
    const caption = m.videoMessage.caption;
    return caption ? `[Video received]: ${caption}` : '[Video received]';
  }
  if (m.documentMessage) return `[Document received: ${m.documentMessage.fileName || 'file'}]`;
  if (m.stickerMessage) return '[Sticker received]';
  return null;
}

async function onMessages(batch) {
  if (batch.type !== 'notify') return;
  for (const message of batch.messages) {
    try {
      const key = message.key || {};
      if (key.fromMe) continue;
      const chat = key.remoteJid || '';
      if (chat === 'status@broadcast') continue;
      const isGroup = chat.endsWith('@g.us');
      const text = messageText(message);
      if (text === null) continue;
      const senderJid = isGroup ? key.participant || '' : chat;
      const number = '+' + senderJid.split('@')[0];
      const name = message.pushName || number;
      const metadata = { channel: 'whatsapp', sender: number, sender_name: name };
      if (isGroup) {
        metadata.group_jid = chat;
        metadata.is_group = true;
        out(`Group msg from ${name} (${number}) in ${chat}: ${text.slice(0, 80)}`);
      } else {
        out(`Incoming from ${name} (${number}): ${text.slice(0, 80)}`);
      }
      const answer = await forwardToApi(text, metadata);
      if (answer && sock) {
        const to = isGroup ? chat : senderJid.split('@')[0] + '@s.whatsapp.net';
        await sock.sendMessage(to, { text: answer });
        out(`Replied to ${name}` + (isGroup ? ` in group ${chat}` : ''));
      }
    } catch (e) {
      err('Forward/reply failed:', e.message);
    }
  }
}

// One plain HTTP request to the daemon; the answer's status and body.
function apiRequest(method, target, body) {
  const url = new URL(API_URL);
  const prefix = url.pathname.replace(/\/+$/, '');
  const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: url.hostname,
        port: url.port || 4200,
        path: prefix + target,
        method,
        headers: payload
          ? { 'Content-Type': 'application/json', 'Content-Length': payload.length }
          : {},
      },
      (response) => {
        const chunks = [];
        response.on('data', (c) => chunks.push(c));
        response.on('end', () =>
          resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }),
        );
        response.on('error', reject);
      },
    );
    request.setTimeout(API_TIMEOUT_MS, () => {
      request.destroy(new Error('VelmirOS API timeout'));
    });
    request.on('error', reject);
    if (payload) request.write(payload);
    request.end();
  });
}

// The API's message route takes an agent id; a name is looked up in the agent list first.
async function agentPathSegment() {
  if (/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(DEFAULT_AGENT)) {
    return encodeURIComponent(DEFAULT_AGENT);
  }
  try {
    const listed = await apiRequest('GET', '/api/agents');
    const parsed = JSON.parse(listed.body);
    const agents = Array.isArray(parsed) ? parsed : parsed.agents || parsed.items || [];
    const found = agents.find((a) => a && a.name === DEFAULT_AGENT);
    if (found && found.id) return encodeURIComponent(found.id);
  } catch (e) {
    // The name itself is sent.
  }
  return encodeURIComponent(DEFAULT_AGENT);
}

async function forwardToApi(text, metadata) {
  const agent = await agentPathSegment();
  const answer = await apiRequest('POST', `/api/agents/${agent}/message`, {
    message: text,
    metadata,
  });
  try {
    const parsed = JSON.parse(answer.body);
    return (parsed && (parsed.response || parsed.message || parsed.text)) || '';
  } catch (e) {
    return answer.body.trim();
  }
}

async function sendText(to, text) {
  if (!sock || connStatus !== 'connected') throw new Error('WhatsApp not connected');
  const address = to.includes('@') ? to : to.replace(/^\+/, '') + '@s.whatsapp.net';
  await sock.sendMessage(address, { text });
}

function reply(response, status, body) {
  const bytes = Buffer.from(JSON.stringify(body));
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
  response.end(bytes);
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = http.createServer(async (request, response) => {
  const route = new URL(request.url, 'http://127.0.0.1').pathname;
  try {
    if (request.method === 'POST' && route === '/login/start') {
      if (connStatus === 'connected') {
        return reply(response, 200, {
          qr_data_url: '',
          session_id: sessionId,
          message: 'Already connected to WhatsApp',
          connected: true,
        });
      }
      await startConnection();
      for (let waited = 0; waited < QR_WAIT_MS; waited += QR_STEP_MS) {
        if (qrDataUrl || connStatus === 'connected') break;
        await sleep(QR_STEP_MS);
      }
      return reply(response, 200, {
        qr_data_url: qrDataUrl,
        session_id: sessionId,
        message: statusMessage,
        connected: connStatus === 'connected',
      });
    }
    if (request.method === 'GET' && route === '/login/status') {
      return reply(response, 200, {
        connected: connStatus === 'connected',
        message: statusMessage,
        expired: qrExpired,
      });
    }
    if (request.method === 'POST' && route === '/message/send') {
      const raw = await readBody(request);
      let body;
      try {
        body = raw.trim() === '' ? {} : JSON.parse(raw);
      } catch (e) {
        throw new Error('Invalid JSON');
      }
      const { to, text } = body || {};
      if (!to || !text) return reply(response, 400, { error: 'Missing "to" or "text" field' });
      await sendText(String(to), String(text));
      return reply(response, 200, { success: true, message: 'Sent' });
    }
    if (request.method === 'GET' && route === '/health') {
      return reply(response, 200, {
        status: 'ok',
        connected: connStatus === 'connected',
        session_id: sessionId || null,
      });
    }
    return reply(response, 404, { error: 'Not found' });
  } catch (e) {
    err(`${request.method} ${route} error:`, e.message);
    return reply(response, 500, { error: e.message });
  }
});

server.listen(PORT, '127.0.0.1', () => {
  out(`WhatsApp Web gateway listening on http://127.0.0.1:${PORT}`);
  out(`VelmirOS API URL: ${API_URL}`);
  out(`Default agent: ${DEFAULT_AGENT}`);
  if (fs.existsSync(path.join(authDir, 'creds.json'))) {
    out('Found existing credentials — auto-connecting...');
    startConnection().catch((e) => {
      err('Auto-connect failed:', e.message);
      statusMessage = 'Auto-connect failed. Use POST /login/start to retry.';
    });
  } else {
    out('No credentials found. Waiting for POST /login/start to begin QR flow...');
  }
});
server.on('error', (e) => {
  err('Server error:', e.message);
  process.exit(1);
});

function shutdown(announce) {
  if (announce) console.log('\n[gateway] Shutting down...');
  if (sock) sock.end(undefined);
  server.close(() => process.exit(0));
}
process.on('SIGINT', () => shutdown(true));
process.on('SIGTERM', () => shutdown(false));
)JS";
  return kProgram;
}

std::string_view whatsapp_gateway_manifest() {
  static constexpr std::string_view kManifest = R"JS({
  "name": "@marlquin/whatsapp-gateway",
  "version": "0.1.0",
  "description": "WhatsApp Web gateway for VelmirOS — QR code login, bidirectional messaging via Baileys",
  "bin": {
    "marlquin-whatsapp-gateway": "./index.js"
  },
  "type": "module",
  "main": "index.js",
  "scripts": {
    "start": "node index.js"
  },
  "dependencies": {
    "@whiskeysockets/baileys": "^6",
    "qrcode": "^1.5",
    "pino": "^9"
  },
  "engines": {
    "node": ">=18"
  },
  "license": "MIT"
}
)JS";
  return kManifest;
}

}  // namespace velmiros::kernel
