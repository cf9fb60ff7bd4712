// A Nostr relay stand-in: NIP-01 over WebSocket on 127.0.0.1 and a free port (printed as
// "listening PORT"). REQ subscriptions with "#p" and "kinds" filters get every later EVENT that
// matches; EVENT is answered with OK and stored in events.jsonl (one event per line) when a
// folder is given, as REQ and CLOSE are (reqs.jsonl, closes.jsonl); CLOSE ends a subscription.
// Events are passed on unchecked, so a test can hand the adapter forged ones.
import { WebSocketServer } from 'ws';
import { appendFileSync } from 'node:fs';

const folder = process.argv[2];
const clients = new Set();
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

function matches(filter, event) {
  if (Array.isArray(filter.kinds) && !filter.kinds.includes(event.kind)) return false;
  if (Array.isArray(filter['#p'])) {
    const tagged = (event.tags || []).some((t) => t[0] === 'p' && filter['#p'].includes(t[1]));
    if (!tagged) return false;
  }
  return true;
}

server.on('connection', (socket) => {
  socket.subscriptions = new Map();
  clients.add(socket);
  socket.on('close', () => clients.delete(socket));
  socket.on('message', (data) => {
    let message;
    try { message = JSON.parse(data.toString()); } catch { return; }
    if (!Array.isArray(message)) return;
    if (message[0] === 'REQ') {
      socket.subscriptions.set(message[1], message[2] || {});
      socket.send(JSON.stringify(['EOSE', message[1]]));
      if (folder) appendFileSync(folder + '/reqs.jsonl', JSON.stringify(message) + '\n');
    } else if (message[0] === 'CLOSE') {
      socket.subscriptions.delete(message[1]);
      if (folder) appendFileSync(folder + '/closes.jsonl', JSON.stringify(message) + '\n');
    } else if (message[0] === 'EVENT') {
      const event = message[1];
      socket.send(JSON.stringify(['OK', event.id, true, '']));
      if (folder) appendFileSync(folder + '/events.jsonl', JSON.stringify(event) + '\n');
      for (const client of clients) {
        for (const [id, filter] of client.subscriptions) {
          if (matches(filter, event)) client.send(JSON.stringify(['EVENT', id, event]));
        }
      }
    }
  });
});

server.on('listening', () => console.log('listening ' + server.address().port));

