// vorlane-desktop at rest: the CPU its whole process tree (the program, its
// WebKit processes, the tmux calls it makes) and the private tmux server it
// asks spend while the window sits open with no build running, against a
// bare WebKit window (WebKit's own MiniBrowser) showing the same page in the
// same run, both under a private Xvfb.
//
// The desktop sees what a user's desktop sees: the first workshop made, two
// stand-in agent clients (codex and zudar) open in it in a private tmux
// server, a temporary HOME, a local model server that answers every
// generation with an error (or, while a run is meant to stay pending, never
// answers). The page polls as it always does (the Operator lane every 2 s,
// the readiness at most every 3.5 s, the recovery every 5 s). It is driven as
// a person would, through WebKitWebDriver, and measured in each state:
//   1. at rest in the Atelier view, before any run;
//   2. at rest after an Atelier run that failed (the model server's error);
//   3. at rest after a consultation of the local qwen alone that failed;
//   4. while an Atelier run is pending (the model server holds its answer),
//      then stopped;
//   5. while a consultation is pending, then stopped, and at rest after it.
// A waiting look that outlives its run, or an animation that repaints the
// window at every frame, shows in these figures.
//
// Run by hand, after scripts/build vorlane-desktop:
//   node bench/desktop_idle_bench.mjs [seconds measured, default 60]
// Goals: at most 1.5 % of one core for the desktop at rest (before any run
// and after one), at most 5 % while a run is pending.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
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
const restGoal = 1.5;
const pendingGoal = 5;

const webDriver = ['/usr/bin/WebKitWebDriver', '/usr/libexec/webkit2gtk-4.1/WebKitWebDriver'].find((p) => fs.existsSync(p));
const harness = path.join(build, 'desktop', 'desktop-harness');
for (const [what, file] of [['vorlane-desktop', desktop], ['desktop-harness', harness], ['la page assemblée', page], ['MiniBrowser', miniBrowser],
  ['WebKitWebDriver', webDriver]]) {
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

// Percent of one core spent by the trees of `roots` over `seconds`, after `settle` seconds.
async function idlePercent(roots, seconds, alone = [], settle = warmUp) {
  await sleep(settle * 1000);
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

// The local model server: every request fails with its error, or, in
// "hold", a generation waits unanswered until released while the model
// descriptions are answered at once, as a model server busy generating does.
const models = {
  mode: 'fail',
  held: [],
  release() {
    for (const res of models.held.splice(0)) res.destroy();
  },
};
const modelServer = http.createServer((req, res) => {
  req.resume();
  if (models.mode === 'hold' && req.url === '/api/generate') {
    models.held.push(res);
    return;
  }
  if (models.mode === 'hold') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end('{"modelfile":"FROM local","details":{"family":"bench"}}');
    return;
  }
  res.writeHead(500, { 'content-type': 'application/json' });
  res.end('{"error":"modèle indisponible"}');
});
await new Promise((resolve) => modelServer.listen(0, '127.0.0.1', resolve));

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
  OLLAMA_HOST: `127.0.0.1:${modelServer.address().port}`,
};
delete env.TMUX;
delete env.VORLANE_HOME;
delete env.WAYLAND_DISPLAY;
fs.mkdirSync(env.TMUX_TMPDIR, { recursive: true });

const children = [];
let desktopPid = 0;
const stopAll = () => {
  if (desktopPid) try { process.kill(desktopPid, 'SIGKILL'); } catch { /* gone */ }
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

// The desktop, with two agent clients open in its first workshop, started by
// WebKitWebDriver through a shell that writes its pid and becomes it.
// The workshop is made by vorlane's own first use (a folder made by hand at
// its path would be a person's, never taken for the workshop).
const workbench = path.join(home, 'projects', 'vorlane-workbench');
const made = spawnSync(harness, ['project_list', '{}'], { env });
if (!fs.existsSync(path.join(workbench, '.git'))) {
  throw new Error(`l'atelier n'a pas été créé : ${made.stdout}${made.stderr}`);
}
const client = path.join(repo, 'tests', 'fixtures', 'agent_client.py');
// The interpreter itself, not a wrapper script that would take the client's name.
const python = spawnSync('python3', ['-c', 'import sys; print(sys.executable)']).stdout.toString().trim();
for (const agent of ['codex', 'zudar']) {
  const command = `cd '${workbench}' && exec bash -c 'exec -a "$0" "$@"' ${agent} '${python}' '${client}'`;
  spawnSync('tmux', ['new-session', '-d', '-s', agent, '-x', '200', '-y', '50', command], { env });
}
const tmuxPid = Number(spawnSync('tmux', ['display-message', '-p', '#{pid}'], { env }).stdout.toString().trim());
const alone = tmuxPid > 0 ? [tmuxPid] : [];

const driverPort = await new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
launch([webDriver, `--port=${driverPort}`, '--host=127.0.0.1']);
const driverUrl = `http://127.0.0.1:${driverPort}`;
async function driverCall(method, route, body) {
  const reply = await fetch(`${driverUrl}${route}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(90_000),
  }).catch((error) => {
    throw new Error(`la page ne répond pas à WebDriver en 90 s (${route}) : ${error.message}`);
  });
  return (await reply.json()).value;
}
for (let i = 0; ; ++i) {
  try {
    await fetch(`${driverUrl}/status`);
    break;
  } catch {
    if (i > 200) throw new Error('WebKitWebDriver ne répond pas');
    await sleep(100);
  }
}
const pidFile = path.join(tmp, 'desktop.pid');
const session = await driverCall('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {
  binary: '/bin/sh', args: ['-c', 'echo $$ >"$1"; exec "$0"', desktop, pidFile],
} } } });
if (!session?.sessionId) throw new Error(`pas de session WebDriver : ${JSON.stringify(session)}`);
desktopPid = Number(fs.readFileSync(pidFile, 'utf8').trim());

// Runs `body` in the page (a function body: `return` gives the value).
const inPage = (body) => driverCall('POST', `/session/${session.sessionId}/execute/sync`, { script: body, args: [] });
// Waits until `expression` is truthy in the page; its value.
async function until(what, expression, limitSeconds = 120) {
  const end = Date.now() + limitSeconds * 1000;
  for (;;) {
    const value = await inPage(`try { return (${expression}); } catch (e) { return null; }`);
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} : jamais atteint`);
    await sleep(250);
  }
}
// What the page still animates and still shows as waiting, for the report.
const leftovers = () => inPage(`return {
  animations: document.getAnimations().filter((a) => a.playState === 'running').length,
  waiting: document.querySelectorAll('.waiting, .placeholder').length,
  working: document.body.classList.contains('working') };`);
const openView = (key) => inPage(`document.querySelector(".tab[data-view='${key}']").click();`);
const measure = (settle) => idlePercent(() => [desktopPid], measured, alone, settle);

const fmt = (v) => v.toFixed(2).replace('.', ',');
const width = 48;
console.log(`desktop_idle_bench · ${measured} s mesurées (après ${warmUp} s au repos, 5 s pendant un run)`);
console.log(`  ${'fenêtre WebKit nue (même page)'.padEnd(width)} : ${fmt(referencePercent)} % d'un cœur`);
console.log(`    dont : ${referenceParts.join(' · ')}`);
let met = true;
// Prints one measured state against its goal as soon as it is known.
function keep(label, goal, { percent, parts }, left) {
  const ok = percent <= goal;
  met &&= ok;
  console.log(`  ${label.padEnd(width)} : ${fmt(percent)} % d'un cœur · objectif ≤ ${fmt(goal)} % → ${ok ? 'atteint' : 'NON atteint'}`);
  console.log(`    dont : ${parts.join(' · ') || 'rien'}`);
  console.log(`    animations en cours ${left.animations} · éléments en attente ${left.waiting} · mode travail ${left.working ? 'oui' : 'non'}`);
}

await until('la page', "document.querySelectorAll('#orch-cards .card').length > 0");
await openView('coop');
keep('au repos, vue Atelier, avant tout run', restGoal, await measure(), await leftovers());

// An Atelier run that fails: the model server answers with an error.
await inPage(`const task = document.getElementById('coop-task'); task.value = 'Propose un nom.';
  document.getElementById('coop-run').click();`);
await until("l'Atelier en échec", "!document.getElementById('coop-error').hidden && !document.getElementById('coop-run').disabled");
keep('au repos après un Atelier en échec', restGoal, await measure(), await leftovers());

// A consultation of the local qwen alone that fails the same way.
await openView('orch');
await until('les cartes', "document.querySelector('#orch-cards .card[data-agent=qwen]')");
await inPage(`for (const card of [...document.querySelectorAll('#orch-cards .card')].map((c) => c.dataset.agent)) {
    const box = document.querySelector('#orch-cards .card[data-agent="' + card + '"] input[type=checkbox]');
    if (box && box.checked !== (card === 'qwen')) box.click();
  }
  const task = document.getElementById('orch-task'); task.value = 'Propose un nom.';
  task.dispatchEvent(new Event('input'));`);
await until('le préflight', "!document.getElementById('orch-primary').disabled");
await inPage("document.getElementById('orch-primary').click();");
await until('la consultation en échec', `document.getElementById('orch-banner').hidden
  && !document.getElementById('orch-primary').disabled && document.querySelector('#orch-log .log-card.failed')`);
keep('au repos après une consultation en échec', restGoal, await measure(), await leftovers());

// The same two runs left pending: the model server holds its answers. Each
// is measured once it shows its waiting look, then stopped.
models.mode = 'hold';
await openView('coop');
await inPage("document.getElementById('coop-run').click();");
await until("l'Atelier en attente", "document.getElementById('coop-phase').textContent.startsWith('proposition')");
keep("pendant un Atelier en attente d'un modèle", pendingGoal, await measure(5), await leftovers());
await inPage("document.getElementById('coop-stop').click();");
models.mode = 'fail';
models.release();
await until("l'Atelier arrêté", "!document.getElementById('coop-run').disabled");

await openView('orch');
await until('le bouton', "!document.getElementById('orch-primary').disabled");
models.mode = 'hold';
await inPage("document.getElementById('orch-primary').click();");
await until('la consultation en attente', "!document.getElementById('orch-banner').hidden && document.querySelector('#orch-log .placeholder')");
keep("pendant une consultation en attente d'un modèle", pendingGoal, await measure(5), await leftovers());
await inPage("document.getElementById('orch-stop').click();");
models.mode = 'fail';
models.release();
await until('la consultation arrêtée', "document.getElementById('orch-banner').hidden");
keep('au repos après une consultation arrêtée', restGoal, await measure(), await leftovers());

await driverCall('DELETE', `/session/${session.sessionId}`).catch(() => {});
console.log(`  objectifs : ${met ? 'tous atteints' : 'NON atteints'}`);
process.exit(0);
