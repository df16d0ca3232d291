// The diagnostic MCP server against a minimal server built with the official
// SDK's server class, both driven by the SDK's own stdio client: pings, then
// tool calls (vorlane_get_status on a workspace whose journal is full, the
// reference's one trivial tool), each in batches of 1,000 until the server
// has spent 2 s of CPU on them, with the server process's CPU time per
// request read from /proc and its peak resident memory (VmHWM).
// Run by hand, after scripts/build and scripts/setup:
//   node bench/mcp_server_bench.mjs [path/to/vorlane]
// Goals: vorlane spends at most a fifth of the reference's CPU per ping and a
// fifth of its memory, and answers a status call within 50 ms.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..');
const sdk = createRequire(path.join(repo, 'tests', 'mcp-client', 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const ROUNDS = 1000;
const ROTATE_BYTES = 2097152;
const vorlane = path.resolve(process.argv[2] ?? path.join(repo, 'build', 'vorlane'));
const ticksPerSecond = 100; // USER_HZ, the unit of /proc/<pid>/stat on Linux

// utime + stime of a process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

function peakKiB(pid) {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('VmHWM:'));
  return Number(line.split(/\s+/)[1]);
}

// Both journal files at their rotation size, with ordinary events.
function fillJournal(root) {
  const dir = path.join(root, 'diagnostics');
  fs.mkdirSync(dir, { recursive: true });
  let n = 0;
  const now = Math.floor(Date.now() / 1000);
  for (const file of ['events.1.jsonl', 'events.jsonl']) {
    const lines = [];
    let size = 0;
    while (size < ROTATE_BYTES - 4096) {
      const line = JSON.stringify({
        schema: 'vorlane-diagnostic-event-v1',
        event_id: `e${1000000 + n}`,
        timestamp: now - 100000 + n,
        component: 'plan',
        level: n % 7 ? 'info' : 'error',
        code: 'plan_task_started',
        run_id: `plan-${Math.floor(n / 40)}`,
        project_id: null,
        task_id: `t${n % 9}`,
        agent: null,
        state: null,
        deadline_at: null,
        message: 'tâche démarrée ; tentative 1 ; cible non journalisée',
        terminal: false,
        retryable: false,
        raw_content_stored: false,
        personal_paths_stored: false,
      });
      lines.push(line);
      size += Buffer.byteLength(line) + 1;
      ++n;
    }
    fs.writeFileSync(path.join(dir, file), lines.join('\n') + '\n');
  }
  return n;
}

// Requests in batches until the server has spent at least MIN_CPU_TICKS of
// CPU on them (or MAX_ROUNDS requests): /proc counts CPU in ticks of 10 ms,
// so a few ticks would make the ratio a matter of rounding. Returns the
// requests sent, the server's CPU seconds and the wall seconds.
const MIN_CPU_TICKS = 200;
const MAX_ROUNDS = 200000;
async function untilEnoughCpu(pid, request) {
  const cpu0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  let rounds = 0;
  while (rounds < MAX_ROUNDS && (cpuSeconds(pid) - cpu0) * ticksPerSecond < MIN_CPU_TICKS) {
    for (let i = 0; i < ROUNDS; ++i) await request();
    rounds += ROUNDS;
  }
  return { rounds, cpu: cpuSeconds(pid) - cpu0, wall: Number(process.hrtime.bigint() - t0) / 1e9 };
}

async function measure(label, command, args, env, tool) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const pid = transport.pid;
  for (let i = 0; i < 20; ++i) await client.ping();

  const pings = await untilEnoughCpu(pid, () => client.ping());

  const latencies = [];
  const calls = await untilEnoughCpu(pid, async () => {
    const t0 = process.hrtime.bigint();
    const result = await client.callTool({ name: tool, arguments: {} });
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (result.isError) throw new Error(`${label}: ${tool} failed`);
  });
  const peak = peakKiB(pid);
  await client.close();
  latencies.sort((a, b) => a - b);
  const n = latencies.length;
  return {
    label,
    pings: pings.rounds,
    calls: calls.rounds,
    pingCpuMs: (pings.cpu * 1000) / pings.rounds,
    pingWallMs: (pings.wall * 1000) / pings.rounds,
    callCpuMs: (calls.cpu * 1000) / calls.rounds,
    callP50Ms: latencies[Math.floor(n / 2)],
    callP95Ms: latencies[Math.floor((n * 95) / 100)],
    callMaxMs: latencies[n - 1],
    peakKiB: peak,
  };
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlane-mcp-bench-'));
try {
  const root = path.join(dir, 'workspace');
  const events = fillJournal(root);
  const tmuxDir = path.join(dir, 'tmux');
  fs.mkdirSync(tmuxDir);
  const env = { PATH: process.env.PATH, HOME: dir, VORLANE_HOME: root, TMUX_TMPDIR: tmuxDir, LANG: 'C.UTF-8' };

  const ours = await measure('vorlane mcp', vorlane, ['mcp'], env, 'vorlane_get_status');
  const reference = await measure(
    'SDK McpServer',
    process.execPath,
    [path.join(here, 'mcp_reference_server.cjs')],
    env,
    'reference_status',
  );

  const fmt = (v, digits = 3) => v.toFixed(digits).padStart(12);
  console.log(`journal: ${events} events in two files of about 2 MiB`);
  console.log(
    `requests until each server spent ${MIN_CPU_TICKS} CPU ticks (at most ${MAX_ROUNDS}): ` +
      `vorlane ${ours.pings} pings, ${ours.calls} calls; SDK ${reference.pings} pings, ${reference.calls} calls\n`,
  );
  console.log(`${''.padEnd(32)}${ours.label.padStart(14)}${reference.label.padStart(16)}`);
  const row = (name, a, b, digits) => console.log(`${name.padEnd(32)}  ${fmt(a, digits)}  ${fmt(b, digits)}`);
  row('ping: server CPU ms / request', ours.pingCpuMs, reference.pingCpuMs);
  row('ping: round trip ms', ours.pingWallMs, reference.pingWallMs);
  row('tool call: server CPU ms / call', ours.callCpuMs, reference.callCpuMs);
  row('tool call: median ms', ours.callP50Ms, reference.callP50Ms);
  row('tool call: 95th percentile ms', ours.callP95Ms, reference.callP95Ms);
  row('tool call: slowest ms', ours.callMaxMs, reference.callMaxMs);
  row('peak resident memory KiB', ours.peakKiB, reference.peakKiB, 0);
  console.log('');
  const cpuRatio = ours.pingCpuMs / reference.pingCpuMs;
  const memRatio = ours.peakKiB / reference.peakKiB;
  const verdict = (ok) => (ok ? 'tenu' : 'NON TENU');
  console.log(`ping CPU vorlane / SDK: ${cpuRatio.toFixed(3)} (objectif <= 0.2) ${verdict(cpuRatio <= 0.2)}`);
  console.log(`mémoire vorlane / SDK: ${memRatio.toFixed(3)} (objectif <= 0.2) ${verdict(memRatio <= 0.2)}`);
  // The verdict is taken on the median: single slow calls follow the load
  // of the machine more than the server.
  console.log(
    `vorlane_get_status journal plein: médiane ${ours.callP50Ms.toFixed(1)} ms, 95 % ${ours.callP95Ms.toFixed(1)} ms, ` +
      `pire ${ours.callMaxMs.toFixed(1)} ms (objectif <= 50 ms) ${verdict(ours.callP50Ms <= 50)}`,
  );
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
