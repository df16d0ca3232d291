// vorlane-desktop at rest: the CPU its whole process tree (the program, its
// WebKit processes, the tmux calls it makes) and the private tmux server it
// asks spend while the window sits open with no build running, against a
// bare WebKit window (WebKit's own MiniBrowser) showing the same page in the
// same run, both under a private Xvfb.
//
// The desktop sees what a user's desktop sees: the first workshop made, two
// stand-in agent clients (codex and zudar) open in it in a private tmux
// server, a temporary HOME. The page polls as it always does (the Operator
// lane every 2 s, the readiness at most every 3.5 s, the recovery every 5 s).
//
// Run by hand, after scripts/build vorlane-desktop:
//   node bench/desktop_idle_bench.mjs [seconds measured, default 60]
// Goal: at most 1.5 % of one core for the desktop at rest.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..');
const build = process.env.VORLANE_BUILD_DIR ?? path.join(repo, 'build');
const desktop = path.join(build, 'desktop', 'vorlane-desktop');
const page = path.join(build, 'desktop', 'page', 'index.html');
const miniBrowser = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/libexec/webkit2gtk-4.1/MiniBrowser']
  .find((p) => fs.existsSync(p));
const measured = Number(process.argv[2] ?? 60);
const warmUp = 15;
const ticksPerSecond = 100; // USER_HZ, the unit of /proc/<pid>/stat on Linux
const goalPercent = 1.5;

for (const [what, file] of [['vorlane-desktop', desktop], ['la page assemblée', page], ['MiniBrowser', miniBrowser]]) {
  if (!file || !fs.existsSync(file)) {
    console.error(`desktop_idle_bench : ${what} introuvable (${file ?? 'aucun chemin'})`);
    process.exit(2);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// pid → [ppid, utime + stime + cutime + cstime in ticks] for every process.
function processTable() {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    // After the command: state, ppid, …; utime, stime, cutime, cstime are the
    // 14th to 17th fields of the line, the 12th to 15th after the command.
    table.set(Number(name), [Number(f[1]), Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]), comm]);
  }
  return table;
}

// The ticks of the processes rooted at `roots` (and their descendants), and
// of the processes `alone` (without theirs).
function treeTicks(roots, alone = []) {
  const table = processTable();
  const children = new Map();
  for (const [pid, [ppid]] of table) {
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(pid);
  }
  const seen = new Map();
  const stack = roots.filter((r) => table.has(r));
  while (stack.length) {
    const pid = stack.pop();
    if (seen.has(pid)) continue;
    seen.set(pid, [table.get(pid)[1], table.get(pid)[2]]);
    for (const c of children.get(pid) ?? []) stack.push(c);
  }
  for (const pid of alone) if (table.has(pid)) seen.set(pid, [table.get(pid)[1], table.get(pid)[2]]);
  return seen;
}

// Percent of one core spent by the trees of `roots` over `seconds`, after the warm-up.
async function idlePercent(roots, seconds, alone = []) {
  await sleep(warmUp * 1000);
  const before = treeTicks(roots(), alone);
  const start = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = treeTicks(roots(), alone);
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  let ticks = 0;
  const byName = new Map();
  for (const [pid, [t, comm]] of after) {
    const spent = t - (before.get(pid)?.[0] ?? 0);
    ticks += spent;
    byName.set(comm, (byName.get(comm) ?? 0) + spent);
  }
  const share = (t) => (100 * t) / ticksPerSecond / elapsed;
  const parts = [...byName].filter(([, t]) => t > 0).sort((a, b) => b[1] - a[1])
    .map(([comm, t]) => `${comm} ${share(t).toFixed(2).replace('.', ',')} %`);
  return { percent: share(ticks), parts };
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    x.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ x, display: `:${out.trim()}` });
    });
    x.on('exit', () => reject(new Error('Xvfb ne démarre pas')));
  });
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlane-idle-'));
const home = path.join(tmp, 'home');
const run = path.join(tmp, 'run');
fs.mkdirSync(home, { recursive: true });
fs.mkdirSync(run, { recursive: true, mode: 0o700 });
const { x, display } = await startXvfb();
const env = {
  ...process.env, DISPLAY: display, HOME: home, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
  XDG_RUNTIME_DIR: run, XDG_CACHE_HOME: path.join(tmp, 'cache'), XDG_DATA_HOME: path.join(tmp, 'data'),
  XDG_CONFIG_HOME: path.join(tmp, 'config'), TMUX_TMPDIR: path.join(tmp, 'tmux'),
  OLLAMA_HOST: '127.0.0.1:9',
};
delete env.TMUX;
delete env.VORLANE_HOME;
delete env.WAYLAND_DISPLAY;
fs.mkdirSync(env.TMUX_TMPDIR, { recursive: true });

const children = [];
const stopAll = () => {
  for (const c of children) try { process.kill(-c.pid, 'SIGKILL'); } catch { /* gone */ }
  spawnSync('tmux', ['kill-server'], { env });
  try { x.kill('SIGKILL'); } catch { /* gone */ }
  fs.rmSync(tmp, { recursive: true, force: true });
};
process.on('exit', stopAll);
process.on('SIGINT', () => process.exit(130));

function launch(argv) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: 'ignore', detached: true });
  children.push(child);
  return child;
}

// The reference: a bare WebKit window on the same page.
const reference = launch([miniBrowser, `file://${page}`]);
const { percent: referencePercent, parts: referenceParts } = await idlePercent(() => [reference.pid], measured);
process.kill(-reference.pid, 'SIGKILL');

// The desktop, with two agent clients open in its first workshop.
const workbench = path.join(home, 'projects', 'vorlane-workbench');
fs.mkdirSync(workbench, { recursive: true });
const client = path.join(repo, 'tests', 'fixtures', 'agent_client.py');
// The interpreter itself, not a wrapper script that would take the client's name.
const python = spawnSync('python3', ['-c', 'import sys; print(sys.executable)']).stdout.toString().trim();
for (const agent of ['codex', 'zudar']) {
  const command = `cd '${workbench}' && exec bash -c 'exec -a "$0" "$@"' ${agent} '${python}' '${client}'`;
  spawnSync('tmux', ['new-session', '-d', '-s', agent, '-x', '200', '-y', '50', command], { env });
}
const tmuxPid = Number(spawnSync('tmux', ['display-message', '-p', '#{pid}'], { env }).stdout.toString().trim());
const program = launch([desktop]);
// The tmux server answers the desktop's calls; the clients in its panes are
// the user's, not the desktop's.
const { percent: desktopPercent, parts: desktopParts } =
  await idlePercent(() => [program.pid], measured, tmuxPid > 0 ? [tmuxPid] : []);

const fmt = (v) => v.toFixed(2).replace('.', ',');
console.log(`desktop_idle_bench · ${measured} s mesurées après ${warmUp} s`);
console.log(`  fenêtre WebKit nue (même page)   : ${fmt(referencePercent)} % d'un cœur`);
console.log(`  vorlane-desktop au repos + tmux  : ${fmt(desktopPercent)} % d'un cœur`);
console.log(`    dont : ${referenceParts.join(' · ')}`);
console.log(`    dont : ${desktopParts.join(' · ')}`);
console.log(`  rapport                          : ${referencePercent > 0 ? fmt(desktopPercent / referencePercent) : '∞'} ×`);
console.log(`  objectif                         : ≤ ${fmt(goalPercent)} % → ${desktopPercent <= goalPercent ? 'atteint' : 'NON atteint'}`);
process.exit(0);
