// One chat turn over the agent WebSocket, driven by the `ws` package so that the daemon's frames
// are read by a client nobody here wrote: connect, send one message, collect every frame until
// the turn's "response" (or an "error"), close, print them as one JSON array and exit 0. Exit 1
// when the connection fails, a frame is not JSON, no answer comes within the time limit, or the
// closing handshake is not finished.
//
//   node chat_turn.mjs <ws url> <message> [time limit in ms]
import WebSocket from 'ws';

const [url, message, limitText] = process.argv.slice(2);
if (!url || message === undefined) {
  console.error('usage: node chat_turn.mjs <ws url> <message> [time limit in ms]');
  process.exit(2);
}
const frames = [];
const fail = (why) => {
  console.error(why);
  console.log(JSON.stringify(frames));
  process.exit(1);
};
const timer = setTimeout(() => fail('no answer in time'), Number(limitText ?? 30000));

// The daemon wants its operator token from every client; the test hands it over here.
const authorization = process.env.VELMIROS_TEST_AUTHORIZATION;
const socket = new WebSocket(url, authorization ? {headers: {Authorization: authorization}} : {});
socket.on('error', (error) => fail(`connection failed: ${error.message}`));
socket.on('close', (code) => fail(`closed by the server (${code}) before the answer`));
socket.on('message', (data, isBinary) => {
  if (isBinary) fail('a binary frame');
  let frame;
  try {
    frame = JSON.parse(data.toString('utf8'));
  } catch {
    fail(`a frame that is not JSON: ${data}`);
  }
  frames.push(frame);
  if (frame.type === 'connected') socket.send(JSON.stringify({type: 'message', content: message}));
  if (frame.type === 'response' || frame.type === 'error') {
    clearTimeout(timer);
    socket.removeAllListeners('close');
    setTimeout(() => fail('the server did not finish the closing handshake'), 5000);
    socket.on('close', () => {
      console.log(JSON.stringify(frames));
      process.exit(0);
    });
    socket.close(1000);
  }
});
