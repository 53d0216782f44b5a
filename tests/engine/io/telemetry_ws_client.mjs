// A released WebSocket client (the ws package) against the real engine: two
// clients connect with the token from "hello", receive frames with the
// spectrum on every second one, send a watch message and a binary message
// without upsetting anything, and one leaves while the other keeps
// receiving.
//
//   node telemetry_ws_client.mjs <zelvo-studio-engine>

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import readline from 'node:readline';

const require = createRequire(import.meta.url);
let WebSocket;
try {
  WebSocket = require('ws');
} catch {
  console.error("node's ws package is missing from node_modules: run scripts/install-deps");
  process.exit(1);
}

const [engine] = process.argv.slice(2);
if (!engine) {
  console.error('usage: node telemetry_ws_client.mjs <zelvo-studio-engine>');
  process.exit(2);
}

const proc = spawn(engine, ['--no-audio'], { stdio: ['pipe', 'pipe', 'pipe'] });
let stderr = '';
proc.stderr.on('data', (d) => { stderr += d; });
const lines = readline.createInterface({ input: proc.stdout });
const waiting = new Map();
lines.on('line', (line) => {
  const msg = JSON.parse(line);
  if (msg.id !== undefined && waiting.has(msg.id)) waiting.get(msg.id)(msg);
});
function request(req) {
  return new Promise((resolve) => {
    waiting.set(req.id, resolve);
    proc.stdin.write(JSON.stringify(req) + '\n');
  });
}

function connect(port, token) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?token=${token}`);
  ws.frames = [];
  ws.on('message', (data, isBinary) => {
    assert.equal(isBinary, false);
    ws.frames.push(data.toString());
  });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

const until = async (what, check, ms = 5000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

try {
  const hello = await request({ id: 1, cmd: 'hello', protocol: 1 });
  const { port, token } = hello.data.telemetry;
  assert.ok(port > 0);
  assert.match(token, /^[0-9a-f]{32}$/);

  const a = await connect(port, token);
  const b = await connect(port, token);
  await until('frames on both clients', () => a.frames.length >= 4 && b.frames.length >= 4);

  const frames = a.frames.slice(0, 4).map((t) => JSON.parse(t));
  for (const [i, f] of frames.entries()) {
    assert.deepEqual(Object.keys(f).slice(0, 10),
      ['t', 'playing', 'tick', 'sec', 'bpm', 'mode', 'patternId', 'clockMs', 'meters', 'channels'], a.frames[i]);
    assert.equal(f.t, 'frame');
    assert.equal(f.bpm, 140);
    assert.ok(a.frames[i].includes('"bpm":140.0'), a.frames[i]);
  }
  // The spectrum comes on every second frame, 64 bands.
  const withSpectrum = frames.map((f) => 'spectrum' in f);
  assert.notEqual(withSpectrum[0], withSpectrum[1]);
  assert.equal(withSpectrum[0], withSpectrum[2]);
  const spectrum = frames.find((f) => f.spectrum).spectrum;
  assert.equal(spectrum.length, 64);
  for (let i = 1; i < frames.length; ++i) assert.ok(frames[i].clockMs > frames[i - 1].clockMs);

  // A watch of a slot that does not exist, a foreign text and a binary
  // message change nothing; frames keep coming.
  a.send(JSON.stringify({ t: 'watch', slots: ['nothing/here'] }));
  a.send('{"t":"ping"}');
  a.send(Buffer.from([1, 2, 3]));
  const seen = a.frames.length;
  await until('more frames after the messages', () => a.frames.length >= seen + 5);
  assert.ok(a.frames.slice(seen).every((t) => !t.includes('"scopes"')));

  // One client leaves; the other keeps receiving.
  a.close();
  await new Promise((r) => a.once('close', r));
  const bSeen = b.frames.length;
  await until('frames after the other client left', () => b.frames.length >= bSeen + 5);
  b.terminate();

  await request({ id: 2, cmd: 'shutdown' });
  await new Promise((r) => proc.once('exit', r));
  assert.ok(!stderr.includes(token), 'standard error holds the token');
  console.log('ok: frames received by two ws clients');
} catch (e) {
  proc.kill('SIGKILL');
  console.error(e);
  console.error(stderr);
  process.exit(1);
}
