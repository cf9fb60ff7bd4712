// Types one line into an operator terminal over its WebSocket, driven by the `ws` package:
// connect, send the line as an "input" frame, collect the "output" frames until their text
// holds the marker, print that text and exit 0. Exit 1 when the connection fails or closes, a
// frame is not an output frame, or the marker does not come within the time limit.
//
//   node terminal_session.mjs <ws url> <line> <marker> [time limit in ms]
import WebSocket from 'ws';

const [url, line, marker, limitText] = process.argv.slice(2);
if (!url || line === undefined || !marker) {
  console.error('usage: node terminal_session.mjs <ws url> <line> <marker> [time limit in ms]');
  process.exit(2);
}
let seen = '';
const fail = (why) => {
  console.error(why);
  console.log(seen);
  process.exit(1);
};
const timer = setTimeout(() => fail('marker not seen in time'), Number(limitText ?? 20000));
// The daemon wants its operator token from every client; the test hands it over here.
const authorization = process.env.VELMIROS_TEST_AUTHORIZATION;
const socket = new WebSocket(url, authorization ? {headers: {Authorization: authorization}} : {});
socket.on('error', (error) => fail(`connection failed: ${error.message}`));
socket.on('close', (code) => fail(`closed by the server (${code})`));
socket.on('open', () => {
  socket.send(JSON.stringify({type: 'resize', cols: 100, rows: 30}));
  socket.send(JSON.stringify({type: 'input', data: line}));
});
socket.on('message', (data, isBinary) => {
  if (isBinary) fail('a binary frame');
  const frame = JSON.parse(data.toString('utf8'));
  if (frame.type !== 'output' || typeof frame.data !== 'string') fail(`unexpected frame ${data}`);
  seen += frame.data;
  if (seen.includes(marker)) {
    clearTimeout(timer);
    socket.removeAllListeners('close');
    console.log(seen);
    socket.close();
    process.exit(0);
  }
});
