// Round trips between the official MCP SDK client and a fake application,
// through zelvo-studio-mcp, against the same client talking to the same
// answering code directly over stdio. The difference of the medians is what
// the relay adds to a round trip (target: under 1 ms).
//
//   node mcp_relay.mjs <zelvo-studio-mcp> [round trips]
// Internal roles: --fake-app SOCKET TOKEN, --direct-server.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const self = new URL(import.meta.url).pathname;

// The answering code shared by both servers: one JSON-RPC line in, one out.
function answer(line) {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return null;
  }
  if (m.id === undefined || typeof m.method !== 'string') return null;
  let result;
  if (m.method === 'initialize') {
    result = {
      capabilities: { tools: {} },
      protocolVersion: m.params?.protocolVersion ?? '2025-06-18',
      serverInfo: { name: 'bench-app', version: '1.0.0' },
    };
  } else if (m.method === 'tools/call') {
    result = { content: [{ text: m.params?.arguments?.text ?? '', type: 'text' }], isError: false };
  } else {
    result = {};
  }
  return JSON.stringify({ id: m.id, jsonrpc: '2.0', result }) + '\n';
}

function fakeApp(socket, token) {
  const server = net.createServer((conn) => {
    conn.setNoDelay?.(true);
    const rl = readline.createInterface({ input: conn });
    let welcomed = false;
    rl.on('line', (line) => {
      if (!welcomed) {
        const hello = JSON.parse(line);
        welcomed = hello.zelvo === 'hello' && hello.token === token;
        conn.write(welcomed ? '{"zelvo":"welcome"}\n' : '{"code":"bad_token","zelvo":"error"}\n');
        return;
      }
      const out = answer(line);
      if (out) conn.write(out);
    });
    conn.on('error', () => {});
    conn.on('close', () => process.exit(0));
  });
  server.listen(socket, () => process.stdout.write('listening\n'));
}

function directServer() {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const out = answer(line);
    if (out) process.stdout.write(out);
  });
  rl.on('close', () => process.exit(0));
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p90: q(0.9), p99: q(0.99) };
}

async function measure(transport, count) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const call = () => client.callTool({ name: 'echo', arguments: { text: 'x' } });
  for (let i = 0; i < Math.min(500, count); i++) await call();

  const times = [];
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const a = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - a) / 1e6);
  }
  const sequentialSec = Number(process.hrtime.bigint() - t0) / 1e9;

  // Many requests outstanding at once: the relay's throughput.
  const window = 32;
  const t1 = process.hrtime.bigint();
  let sent = 0;
  await Promise.all(
    Array.from({ length: window }, async () => {
      while (sent < count) {
        sent++;
        await call();
      }
    }),
  );
  const pipelinedSec = Number(process.hrtime.bigint() - t1) / 1e9;
  await client.close();
  return { ...stats(times), perSecond: count / sequentialSec, pipelinedPerSecond: count / pipelinedSec };
}

async function main() {
  const [relay, countText] = process.argv.slice(2);
  const count = Number(countText ?? 5000);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-bench-'));
  const socket = path.join(dir, 'app.sock');
  const token = 'bench-token';
  fs.writeFileSync(path.join(dir, 'mcp.json'), JSON.stringify({ pipe: socket, token }));
  fs.writeFileSync(path.join(dir, 'mcp-manifest.json'), JSON.stringify({ legacy: {}, modern: {} }));

  const direct = await measure(
    new StdioClientTransport({ command: process.execPath, args: [self, '--direct-server'], stderr: 'ignore' }),
    count,
  );

  const app = spawn(process.execPath, [self, '--fake-app', socket, token], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => app.stdout.once('data', resolve));
  const relayed = await measure(
    new StdioClientTransport({
      command: relay,
      args: ['--config', path.join(dir, 'mcp.json'), '--no-launch'],
      stderr: 'ignore',
    }),
    count,
  );
  app.kill();
  fs.rmSync(dir, { recursive: true, force: true });

  const ms = (v) => `${v.toFixed(3)} ms`;
  const row = (name, r) =>
    console.log(
      `${name.padEnd(8)} median ${ms(r.median)}  p90 ${ms(r.p90)}  p99 ${ms(r.p99)}  ` +
        `${r.perSecond.toFixed(0)} round trips/s one at a time, ${r.pipelinedPerSecond.toFixed(0)}/s with 32 outstanding`,
    );
  console.log(`${count} tools/call round trips, SDK client over stdio`);
  row('direct', direct);
  row('relayed', relayed);
  const added = relayed.median - direct.median;
  console.log(`relay adds ${ms(added)} at the median (target < 1 ms): ${added < 1 ? 'met' : 'NOT met'}`);
}

const role = process.argv[2];
if (role === '--fake-app') fakeApp(process.argv[3], process.argv[4]);
else if (role === '--direct-server') directServer();
else await main();
