// A released MCP client (the official TypeScript SDK) drives the relay over
// stdio: discovery from the manifest while the application is closed, a tool
// call relayed to the fake application, calls cancelled by the client, answers
// written just before the application drops the link, a call written just
// before the client closes, and a tool call that starts it.
//
//   node sdk_client.mjs <zelvo-studio-mcp> <mcp_fake_app>

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';

const [relay, fakeApp] = process.argv.slice(2);
if (!relay || !fakeApp) {
  console.error('usage: node sdk_client.mjs <zelvo-studio-mcp> <mcp_fake_app>');
  process.exit(2);
}

const NOT_RUNNING = "Zelvo Studio isn't running — start it and retry.";
const CLOSED = 'Zelvo Studio closed while handling this request — reopen it and retry.';
const token = 'tok-sdk-5d1e-SECRET';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-sdk-'));
const files = {
  config: path.join(dir, 'mcp.json'),
  manifest: path.join(dir, 'mcp-manifest.json'),
  socket: path.join(dir, 'app.sock'),
  log: path.join(dir, 'app.log'),
};
const children = [];

const writeJson = (file, value) => fs.writeFileSync(file, JSON.stringify(value));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

writeJson(files.manifest, {
  legacy: {
    initialize: {
      capabilities: { tools: { listChanged: true } },
      legacyVersions: SUPPORTED_PROTOCOL_VERSIONS,
      protocolVersion: '2025-06-18',
      serverInfo: { name: 'Zelvo Studio', version: '0.9.0' },
    },
    'tools/list': {
      tools: [{ name: 'offline_tool', description: 'From the manifest', inputSchema: { type: 'object' } }],
    },
  },
  modern: {},
});

async function connect(extraArgs = []) {
  const transport = new StdioClientTransport({
    command: relay,
    args: ['--config', files.config, '--client', 'sdk-test', ...extraArgs],
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'zelvo-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    async close() {
      await client.close();
      // The hello and the token never reach a diagnostic.
      assert.ok(!stderr.includes(token), `token in the relay's diagnostics:\n${stderr}`);
      return stderr;
    },
  };
}

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function applicationClosed() {
  writeJson(files.config, { pipe: files.socket, token });
  const { client, close } = await connect(['--no-launch']);
  assert.equal(client.getServerVersion().name, 'Zelvo Studio');
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((t) => t.name), ['offline_tool']);
  const call = await client.callTool({ name: 'offline_tool', arguments: {} });
  assert.equal(call.isError, true);
  assert.deepEqual(call.content, [{ type: 'text', text: NOT_RUNNING }]);
  // A string cut mid-emoji goes out as half a surrogate pair ("\ud83c"):
  // still a request with an id, answered like the call above.
  const half = await client.callTool({ name: 'offline_tool', arguments: { text: 'la \ud83c' } }, undefined, {
    timeout: 5000,
  });
  assert.equal(half.isError, true);
  assert.deepEqual(half.content, [{ type: 'text', text: NOT_RUNNING }]);
  await client.ping();
  const stderr = await close();
  assert.match(stderr, /answering discovery offline until a tool needs it/);
}

// The fake application, listening where the relay's configuration says.
function startApp() {
  writeJson(files.config, { pipe: files.socket, token });
  const app = spawn(fakeApp, ['--socket', files.socket, '--token', token, '--max-life-ms', '30000'], {
    stdio: 'ignore',
  });
  children.push(app);
  return app;
}

async function applicationListening() {
  const app = startApp();
  await waitFor(() => fs.existsSync(files.socket), 10000, 'the fake application to listen');
  const { client, close } = await connect(['--no-launch']);
  assert.equal(client.getServerVersion().name, 'fake-app', 'initialize is answered by the application');
  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((t) => t.name), ['echo']);
  const call = await client.callTool({ name: 'echo', arguments: { text: 'hello through the relay' } });
  assert.deepEqual(call.content, [{ type: 'text', text: 'hello through the relay' }]);
  assert.equal(call.isError, false);
  const stderr = await close();
  assert.match(stderr, /connected to Zelvo Studio/);
  app.kill('SIGKILL');
  fs.rmSync(files.socket, { force: true });
}

// Calls the client gave up on, by its own timeout or by an abort, are never
// answered, even when the application answers them anyway: when the link
// later drops, only the call still awaited hears of it.
async function cancelledCalls() {
  const app = startApp();
  try {
    await waitFor(() => fs.existsSync(files.socket), 10000, 'the fake application to listen');
    const { client, close } = await connect(['--no-launch']);
    const errors = [];
    client.onerror = (e) => errors.push(String(e));
    const slow = { name: 'slow', arguments: { ms: 60000 } };
    // With answer_on_cancel the application ignores each cancel and answers as it arrives.
    const ignored = { name: 'slow', arguments: { ms: 60000, answer_on_cancel: true } };
    for (const call of [slow, ignored]) {
      for (let i = 0; i < 3; i++) {
        await assert.rejects(client.callTool(call, undefined, { timeout: 100 }), /timed out/);
      }
      const abort = new AbortController();
      const aborted = client.callTool(call, undefined, { signal: abort.signal });
      setTimeout(() => abort.abort('changed my mind'), 100);
      await assert.rejects(aborted, /changed my mind/);
    }
    // Answered after those answers, had they been passed on.
    await client.ping();
    assert.deepEqual(errors, [], 'no answer for a cancelled call');
    // The application drops the link while this call is awaited.
    const dropped = await client.callTool({ name: 'close', arguments: {} });
    assert.deepEqual(dropped.content, [{ type: 'text', text: CLOSED }]);
    assert.equal(dropped.isError, true);
    // Answered offline, after everything the relay wrote before it.
    await client.ping();
    const stderr = await close();
    assert.deepEqual(errors, [], 'no answer for a cancelled call');
    assert.match(stderr, /disconnected from Zelvo Studio/);
  } finally {
    app.kill('SIGKILL');
    fs.rmSync(files.socket, { force: true });
  }
}

// The application answers a call and drops the link while the relay is still
// writing a long call to it: the answer reaches the client, only the call it
// never answered fails, and the long call goes out again on a new link.
async function answersBeforeTheLinkEnds() {
  const app = startApp();
  try {
    await waitFor(() => fs.existsSync(files.socket), 10000, 'the fake application to listen');
    const { client, close } = await connect(['--no-launch']);
    const errors = [];
    client.onerror = (e) => errors.push(String(e));
    const answered = client.callTool({ name: 'answer_then_close', arguments: { text: 'it ran', unread: 32768 } });
    const waiting = client.callTool({ name: 'slow', arguments: { ms: 60000 } });
    const long = 'x'.repeat(1 << 20);
    const written = client.callTool({ name: 'echo', arguments: { text: long } });
    const [a, w, l] = await Promise.all([answered, waiting, written]);
    assert.deepEqual(a.content, [{ type: 'text', text: 'it ran' }], 'the answer written before the close');
    assert.equal(a.isError, false);
    assert.deepEqual(w.content, [{ type: 'text', text: CLOSED }]);
    assert.equal(w.isError, true);
    assert.equal(l.content[0].text, long);
    const stderr = await close();
    assert.deepEqual(errors, []);
    assert.match(stderr, /disconnected from Zelvo Studio \(write failed\)/);
  } finally {
    app.kill('SIGKILL');
    fs.rmSync(files.socket, { force: true });
  }
}

// A call written and the client closed at once, while the application takes
// a moment to welcome the link: the call still reaches it.
async function callThenClose() {
  writeJson(files.config, { pipe: files.socket, token });
  const log = path.join(dir, 'slow-welcome.log');
  const { client, close } = await connect(['--no-launch']);
  const app = spawn(fakeApp, ['--socket', files.socket, '--token', token, '--welcome-delay-ms', '600',
                              '--max-life-ms', '30000', '--log', log], { stdio: 'ignore' });
  children.push(app);
  try {
    await waitFor(() => fs.existsSync(files.socket), 10000, 'the fake application to listen');
    // Nobody awaits its answer: the client is gone by then.
    client.callTool({ name: 'echo', arguments: { text: 'written before the close' } }).catch(() => {});
    await close();
    const arrived = () => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('written before the close');
    await waitFor(arrived, 10000, 'the call to reach the application');
  } finally {
    app.kill('SIGKILL');
    fs.rmSync(files.socket, { force: true });
  }
}

async function applicationLaunched() {
  writeJson(files.config, {
    pipe: files.socket,
    token,
    appExePath: fakeApp,
    appArgs: ['--socket', files.socket, '--token', token, '--listen-delay-ms', '2000', '--exit-when-closed',
              '--max-life-ms', '30000', '--log', files.log],
  });
  const { client, close } = await connect();
  assert.equal(client.getServerVersion().name, 'Zelvo Studio', 'answered offline');
  const progress = [];
  const call = await client.callTool({ name: 'echo', arguments: { text: 'started for me' } }, undefined, {
    onprogress: (p) => progress.push(p),
  });
  assert.deepEqual(call.content, [{ type: 'text', text: 'started for me' }]);
  assert.ok(progress.length >= 1, 'progress while the application starts');
  for (let i = 0; i < progress.length; i++) {
    assert.equal(progress[i].total, 20);
    assert.equal(progress[i].message, 'Starting Zelvo Studio…');
    if (i > 0) assert.ok(progress[i].progress > progress[i - 1].progress, 'progress grows');
  }
  const stderr = await close();
  assert.match(stderr, /launched /);
  const started = fs.readFileSync(files.log, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
    .filter((e) => e.event === 'started');
  assert.equal(started.length, 1);
  assert.equal(started[0].argv.at(-1), '--launched-by-agent=sdk-test');
  // The application ends with its last agent.
  await waitFor(() => fs.readFileSync(files.log, 'utf8').includes('"event":"exit"'), 10000, 'the application to quit');
}

let failed = false;
for (const scenario of [applicationClosed, applicationListening, cancelledCalls, answersBeforeTheLinkEnds,
                        callThenClose, applicationLaunched]) {
  try {
    await scenario();
    console.log(`ok ${scenario.name}`);
  } catch (e) {
    failed = true;
    console.log(`FAILED ${scenario.name}: ${e.stack ?? e}`);
  }
}
for (const c of children) c.kill('SIGKILL');
if (fs.existsSync(files.log)) {
  for (const line of fs.readFileSync(files.log, 'utf8').trim().split('\n')) {
    const e = JSON.parse(line);
    if (e.event === 'started') {
      try {
        process.kill(e.pid, 'SIGKILL');
      } catch {}
    }
  }
}
fs.rmSync(dir, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
