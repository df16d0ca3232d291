// What every test of vorlane's MCP servers through the official SDK client
// needs: a hermetic workspace (VORLANE_HOME, HOME and a private tmux server
// in a temporary folder), the server started over stdio by the SDK's own
// transport, a raw line session for malformed input, a fingerprint of the
// workspace tree to prove that nothing was written, the stand-in local model
// server, and the readers of tool results and errors.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

export const VORLANE_BIN = process.env.VORLANE_BIN;
export const FIXTURES = process.env.VORLANE_FIXTURES;
if (!VORLANE_BIN || !FIXTURES) throw new Error('VORLANE_BIN and VORLANE_FIXTURES must be set (ctest sets them)');

// A temporary folder holding the workspace, a home, a private tmux socket
// folder and an empty project root; removed by `dispose`.
export class Sandbox {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlane-mcp-'));
    this.root = path.join(this.dir, 'workspace');
    this.home = path.join(this.dir, 'home');
    this.tmuxDir = path.join(this.dir, 'tmux');
    this.projectRoots = path.join(this.dir, 'roots');
    this.bin = path.join(this.dir, 'bin');
    for (const d of [this.root, this.home, this.tmuxDir, this.projectRoots, this.bin]) fs.mkdirSync(d, { recursive: true });
    // Variables a test adds to the servers' environment (OLLAMA_HOST, …).
    this.serverExtra = {};
    this.children = [];
    // The servers find tmux and `which` and no agent client, so a probe of
    // the clients never reaches the real ones a developer may have installed.
    for (const program of ['tmux', 'which']) {
      const found = spawnSync('which', [program], { encoding: 'utf8' }).stdout.trim();
      if (found) fs.symlinkSync(found, path.join(this.bin, program));
    }
  }

  // The environment of the test's own tmux calls: nothing of the real user's
  // but the PATH.
  env(extra = {}) {
    return {
      PATH: process.env.PATH,
      HOME: this.home,
      VORLANE_HOME: this.root,
      VORLANE_PROJECT_ROOTS: this.projectRoots,
      TMUX_TMPDIR: this.tmuxDir,
      LANG: 'C.UTF-8',
      ...extra,
    };
  }

  // The environment of a server under test.
  serverEnv() {
    return this.env({ PATH: this.bin, ...this.serverExtra });
  }

  write(relative, content) {
    const file = path.join(this.root, relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
    return file;
  }

  tmux(args) {
    const r = spawnSync('tmux', args, { env: this.env(), encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`tmux ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  }

  dispose() {
    for (const child of this.children) child.kill('SIGKILL');
    spawnSync('tmux', ['kill-server'], { env: this.env() });
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A python3 that is the interpreter itself, not a wrapper script (a shim
// would start it again and lose the process name tmux reports).
export function realPython() {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const candidate = path.join(dir, 'python3');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      const head = Buffer.alloc(2);
      const fd = fs.openSync(candidate, 'r');
      fs.readSync(fd, head, 0, 2, 0);
      fs.closeSync(fd);
      if (head.toString() !== '#!') return candidate;
    } catch {
      // not there or not readable: try the next folder
    }
  }
  return 'python3';
}

// A word quoted for a POSIX shell.
export const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;

// Starts the stand-in agent client in its own tmux session under the client's
// name, in `cwd`, and waits until its screen shows `needle`.
export async function startAgentClient(sandbox, session, agent, args, cwd, needle) {
  const script = path.join(FIXTURES, 'agent_client.py');
  const command = `cd ${quote(cwd)} && exec -a ${quote(agent)} ${quote(realPython())} ${quote(script)} ${args
    .map(quote)
    .join(' ')}`;
  sandbox.tmux(['new-session', '-d', '-s', session, '-x', '160', '-y', '40', 'bash', '-c', command]);
  const deadline = Date.now() + 120000;
  let screen = '';
  while (Date.now() < deadline) {
    screen = sandbox.tmux(['capture-pane', '-p', '-t', session]);
    if (screen.includes(needle)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`the stand-in ${agent} never showed "${needle}":\n${screen}`);
}

// Starts the stand-in local model server (tests/fixtures/ollama_stub.py) on a
// free loopback port; the servers under test reach it through OLLAMA_HOST.
// `configure` replaces its reply rules (see the script).
export async function startModelServer(sandbox) {
  const config = path.join(sandbox.dir, 'model-server.json');
  fs.writeFileSync(config, '{}');
  const child = spawn(realPython(), [path.join(FIXTURES, 'ollama_stub.py'), '--config', config], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  sandbox.children.push(child);
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(Number(text.split('\n')[0]));
    });
    child.on('exit', (status) => reject(new Error(`the stand-in model server ended (${status})`)));
  });
  const host = `127.0.0.1:${port}`;
  sandbox.serverExtra.OLLAMA_HOST = host;
  return {
    host,
    configure(value) {
      fs.writeFileSync(`${config}.tmp`, JSON.stringify(value));
      fs.renameSync(`${config}.tmp`, config);
    },
  };
}

// The structured content of a successful tool result, checked against its text.
export function structured(result) {
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

// The code and message of a request the server refused.
export async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof McpError, String(e));
    return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
  }
  assert.fail('the request was expected to fail');
}

// The SDK client connected to `vorlane <word>` over stdio.
export async function connect(sandbox, word) {
  const transport = new StdioClientTransport({
    command: VORLANE_BIN,
    args: [word],
    env: sandbox.serverEnv(),
    stderr: 'pipe',
  });
  const client = new Client({ name: 'vorlane-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// Every entry under `root` with its kind, mode, size, modification time and
// content digest, sorted by path: two equal fingerprints mean nothing changed.
export function fingerprint(root) {
  const entries = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const st = fs.lstatSync(full);
      const rel = path.relative(root, full);
      if (st.isDirectory()) {
        entries.push(`${rel}/ ${st.mode}`);
        walk(full);
      } else {
        const digest = st.isFile() ? createHash('sha256').update(fs.readFileSync(full)).digest('hex') : '';
        entries.push(`${rel} ${st.mode} ${st.size} ${st.mtimeMs} ${digest}`);
      }
    }
  };
  walk(root);
  return entries;
}

// Sends raw bytes to `vorlane <words…>` and returns, once the server has
// ended, its standard output split into lines, its standard error and exit
// status. `words` is the command word or the whole argument list.
export function rawSession(sandbox, words, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(VORLANE_BIN, Array.isArray(words) ? words : [words], { env: sandbox.serverEnv(), stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('error', reject);
    child.on('close', (status) => {
      const text = Buffer.concat(out).toString('utf8');
      resolve({
        status,
        lines: text.split('\n').filter((l, i, all) => !(l === '' && i === all.length - 1)),
        stdout: text,
        stderr: Buffer.concat(err).toString('utf8'),
      });
    });
    child.stdin.end(input);
  });
}
