// Executors that die, through the control server only: the detached
// executor of a consult_then_build execution is killed (SIGKILL) during its
// consultation, during its build and between the build's two tasks; each
// time `vorlane_operator_resume_execution` starts a new executor at once that
// carries the execution on to "succeeded". A fourth is killed while its
// worker writes without end; `vorlane_operator_cancel_execution` then ends it
// "cancelled" by itself, the busy worker interrupted, and nothing is written
// after. A fifth is stopped (SIGSTOP) while its worker writes: the cancel
// interrupts the worker at once, and past its bound ends the executor and
// the execution. Real parts only, as on the Operator road: a Git project
// with its gate, two stand-in clients as managed workers on a private tmux
// server, the stand-in model server for the synthesis and the real `vorlane`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connect, Sandbox, structured } from './harness.mjs';
import { killExecutors, sha256, startBuildWorkshop } from './operator_fixture.mjs';

const AGENTS = ['codex', 'zudar'];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Only a hung test waits this long.
const HUNG = 120000;

describe('an Operator execution whose executor died', () => {
  let sandbox;
  let repo;
  let prep;
  let control;
  const killed = new Set();
  const call = async (client, name, args = {}) => structured(await client.callTool({ name, arguments: args }));
  const screen = (session) => sandbox.tmux(['capture-pane', '-p', '-t', session]);
  const busy = (session) => screen(session).includes('esc to interrupt');
  const log = (agent) => path.join(sandbox.dir, `${agent}.log`);
  const prompts = (agent) => (fs.existsSync(log(agent)) ? fs.readFileSync(log(agent), 'utf8') : '');
  const view = (execution_id) => call(control, 'vorlane_operator_get_execution', { execution_id });

  const until = async (read, done, what, limitMs = HUNG) => {
    const deadline = Date.now() + limitMs;
    let value;
    while (Date.now() < deadline) {
      value = await read();
      if (done(value)) return value;
      await pause(100);
    }
    assert.fail(`${what}: ${JSON.stringify(value)}`);
  };

  // The pid in the owner file of the execution's executor lease, once an
  // executor holds it.
  const leaseOwner = (id) =>
    path.join(sandbox.root, 'operator/executions', `.run-${sha256(id).slice(0, 16)}.lease`, 'owner');
  const gone = (pid) => {
    try {
      return /^\d+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return true;
    }
  };
  const executorPid = async (id) => {
    const owner = await until(
      () => (fs.existsSync(leaseOwner(id)) ? fs.readFileSync(leaseOwner(id), 'utf8') : ''),
      (text) => text.split(':').length >= 3,
      'no executor holds the execution',
    );
    return Number(owner.split(':')[1]);
  };
  const killExecutor = async (id) => {
    const pid = await executorPid(id);
    killed.add(pid);
    process.kill(pid, 'SIGKILL');
    await until(() => gone(pid), (g) => g, 'the executor outlived SIGKILL');
  };

  // A fresh project tree, a prepared request, its GO through the server.
  const go = async (task) => {
    fs.rmSync(path.join(repo, 'src'), { recursive: true, force: true });
    await until(() => AGENTS.some(busy), (b) => !b, 'the workers stayed busy');
    const prepared = await call(prep, 'vorlane_operator_prepare_consultation', {
      project_id: 'app',
      task,
      agents: AGENTS,
      intent: 'consult_then_build',
    });
    const started = await call(control, 'vorlane_operator_go', {
      request_id: prepared.request.request_id,
      request_sha256: prepared.capability.request_sha256,
      confirmation: 'GO',
    });
    assert.equal(started.spawned, true);
    return started.execution.execution_id;
  };

  // The build's plan state as the orchestrator persists it: task id to status.
  const planTasks = (runId) => {
    const file = path.join(sandbox.root, 'pilot/plans', `${runId}.state`);
    if (!runId || !fs.existsSync(file)) return {};
    const tasks = {};
    for (const line of fs.readFileSync(file, 'utf8').split('\n'))
      if (line.startsWith('task=')) {
        const [id, , status] = line.slice(5).split('\t');
        tasks[id] = status;
      }
    return tasks;
  };
  const journey = (id) => JSON.parse(fs.readFileSync(path.join(sandbox.root, 'journeys', `${id}.state`), 'utf8'));

  // Resumes through the server and follows the execution to its end.
  const resumeToTheEnd = async (id) => {
    const resumed = await call(control, 'vorlane_operator_resume_execution', { execution_id: id });
    assert.equal(resumed.spawned, true, JSON.stringify(resumed.execution));
    assert.equal(resumed.execution.launch_attempts, 2);
    // A second resume while the new executor works starts nothing.
    const again = await call(control, 'vorlane_operator_resume_execution', { execution_id: id });
    assert.equal(again.spawned, false);
    return until(() => view(id), (v) => v.terminal || v.paused, 'the resumed execution never ended');
  };

  before(async () => {
    sandbox = new Sandbox();
    // Both clients run as managed workers of the project.
    repo = await startBuildWorkshop(sandbox, AGENTS);
    ({ client: prep } = await connect(sandbox, 'operator-mcp'));
    ({ client: control } = await connect(sandbox, 'operator-control-mcp'));
  });

  after(async () => {
    await prep?.close();
    await control?.close();
    if (sandbox) killExecutors(sandbox);
    sandbox?.dispose();
  });

  test('killed during its consultation, during its build and between tasks, it is resumed to green', async () => {
    // 1. During the consultation: the team's second line keeps codex busy.
    const consulting = await go('Ajoute le fichier de salutation «WRITE src/hello.txt consulte»\nSLEEP 8');
    await until(() => view(consulting), (v) => v.stage === 'consultation' && busy('codex'), 'the consultation never began');
    await killExecutor(consulting);
    // Dead, it reads as running until someone resumes or cancels it.
    assert.equal((await view(consulting)).status, 'running');
    const first = await resumeToTheEnd(consulting);
    assert.equal(first.status, 'succeeded', first.reason);
    assert.equal(fs.readFileSync(path.join(repo, 'src/hello.txt'), 'utf8'), 'consulte');
    assert.equal(journey(first.consultation_id).status, 'succeeded');

    // 2. During the build, while the implementer works on its turn.
    const pilotTurns = prompts('codex').split('[VORLANE PILOT').length;
    const building = await go('Ajoute le fichier de salutation «SLEEP 8 ;; WRITE src/hello.txt construit»');
    await until(
      () => view(building),
      (v) => v.stage === 'build_running' && prompts('codex').split('[VORLANE PILOT').length > pilotTurns && busy('codex'),
      'the build never began',
    );
    await killExecutor(building);
    const second = await resumeToTheEnd(building);
    assert.equal(second.status, 'succeeded', second.reason);
    assert.equal(fs.readFileSync(path.join(repo, 'src/hello.txt'), 'utf8'), 'construit');
    // The same build run, carried on from its plan state.
    assert.equal(planTasks(second.build_run_id).implementation, 'succeeded');
    assert.equal(planTasks(second.build_run_id).review, 'succeeded');
    assert.equal(journey(second.consultation_id).build_run_id, second.build_run_id);

    // 3. Between the two tasks: the implementation is green in the plan state.
    const between = await go('Ajoute le fichier de salutation «WRITE src/hello.txt entre»');
    const stopped = await until(
      () => view(between),
      (v) => planTasks(v.build_run_id).implementation === 'succeeded',
      'the implementation never turned green',
    );
    await killExecutor(between);
    const third = await resumeToTheEnd(between);
    assert.equal(third.status, 'succeeded', third.reason);
    assert.equal(third.build_run_id, stopped.build_run_id);
    assert.equal(journey(third.consultation_id).status, 'succeeded');

    const list = await call(control, 'vorlane_operator_list_executions');
    assert.deepEqual(list.summary, { running_or_active: 0, paused: 0, terminal: 3, by_status: { succeeded: 3 } });
  });

  test('killed while its worker writes, it is cancelled at once and the worker stops', async () => {
    const tick = path.join(repo, 'src/tick.log');
    const id = await go('Tiens le journal «RUN mkdir -p src; while :; do echo tic >> src/tick.log; sleep 0.05; done»');
    await until(
      async () => ({ writing: fs.existsSync(tick) && busy('codex'), view: await view(id), screen: screen('codex') }),
      (w) => w.writing,
      'the worker never began writing',
    );
    await killExecutor(id);
    const size = fs.statSync(tick).size;
    await until(() => fs.statSync(tick).size, (s) => s > size, 'the orphaned worker stopped by itself');

    const cancelled = await call(control, 'vorlane_operator_cancel_execution', { execution_id: id });
    assert.equal(cancelled.status, 'cancelled');
    assert.equal(cancelled.terminal, true);
    assert.equal(cancelled.reason, 'execution annulee');
    // Interrupted before the answer: its writing loop was killed with the turn.
    assert.ok(screen('codex').includes('■ Interrompu'), screen('codex'));
    assert.equal(busy('codex'), false);
    const after = fs.statSync(tick).size;
    assert.equal(journey(cancelled.consultation_id).status, 'cancelled');
    const reread = await view(id);
    assert.equal(reread.status, 'cancelled');
    assert.equal(fs.statSync(tick).size, after);
    // Cancelling again changes nothing; a resume starts nothing.
    assert.equal((await call(control, 'vorlane_operator_cancel_execution', { execution_id: id })).status, 'cancelled');
    assert.equal((await call(control, 'vorlane_operator_resume_execution', { execution_id: id })).spawned, false);
  });

  test('stopped while its worker writes, a cancel stops the writing at once and ends the executor past the bound', async () => {
    const tick = path.join(repo, 'src/tick.log');
    const id = await go('Tiens le journal «RUN mkdir -p src; while :; do echo tic >> src/tick.log; sleep 0.05; done»');
    await until(() => fs.existsSync(tick) && busy('codex'), (w) => w, 'the worker never began writing');
    // Alive, holding its lease, but it no longer moves.
    const pid = await executorPid(id);
    process.kill(pid, 'SIGSTOP');

    const answer = await call(control, 'vorlane_operator_cancel_execution', { execution_id: id });
    assert.equal(answer.status, 'cancelling');
    // The cancel interrupted the busy worker itself.
    await until(() => busy('codex'), (b) => !b, 'the worker kept writing', HUNG);
    const size = fs.statSync(tick).size;
    await pause(1000);
    assert.equal(fs.statSync(tick).size, size);

    // Past the bound the control server ends the executor, then the execution.
    const ended = await until(() => view(id), (v) => v.terminal, 'the cancelled execution never ended', 60000);
    assert.equal(ended.status, 'cancelled');
    assert.equal(ended.reason, 'execution annulee');
    await until(() => gone(pid), (g) => g, 'the stopped executor outlived the bound', 10000);
    assert.equal(journey(ended.consultation_id).status, 'cancelled');
    assert.equal(fs.statSync(tick).size, size);
  });
});
