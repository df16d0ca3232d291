// The Operator road through both servers, with real parts only: a Git
// project with its project file and gate, two stand-in agent clients as
// managed workers on a private tmux server, the stand-in local model server
// for the synthesis, and the real `vorlane` as the detached executor that the
// GO starts. A first request is prepared, given its GO and followed to green;
// a second is revoked with its token; a third is cancelled during its
// consultation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connect, rejection, Sandbox, structured } from './harness.mjs';
import { killExecutors, startBuildWorkshop } from './operator_fixture.mjs';

const AGENTS = ['codex', 'zudar'];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('the Operator road through the SDK client', () => {
  let sandbox;
  let repo;
  let prep;
  let control;
  const call = async (client, name, args = {}) => structured(await client.callTool({ name, arguments: args }));
  const busy = (session) => sandbox.tmux(['capture-pane', '-p', '-t', session]).includes('esc to interrupt');

  // Polls until `done` holds of the value `read` returns.
  const until = async (read, done, what, limitMs = 90000) => {
    const deadline = Date.now() + limitMs;
    let value;
    while (Date.now() < deadline) {
      value = await read();
      if (done(value)) return value;
      await pause(100);
    }
    assert.fail(`${what}: ${JSON.stringify(value)}`);
  };
  const execution = (execution_id) => call(control, 'vorlane_operator_get_execution', { execution_id });
  const settled = (view) => view.terminal;

  const prepare = (task) =>
    call(prep, 'vorlane_operator_prepare_consultation', { project_id: 'app', task, agents: AGENTS, intent: 'consult_then_build' });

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

  test('preflight, prepare, GO and follow to green; revoke a second request; cancel a third', async () => {
    // 1. Ready, prepared, given its GO, followed until it succeeds.
    const preflight = await call(prep, 'vorlane_operator_preflight', { project_id: 'app', agents: AGENTS, intent: 'consult_then_build' });
    assert.equal(preflight.ready, true, JSON.stringify(preflight.exact_eligibility));
    assert.deepEqual(preflight.exact_eligibility.blocker_codes, []);

    const first = await prepare('Ajoute le fichier de salutation «WRITE src/hello.txt bonjour»');
    const request = first.request;
    const go = (fields = {}) =>
      call(control, 'vorlane_operator_go', {
        request_id: request.request_id,
        request_sha256: first.capability.request_sha256,
        confirmation: 'GO',
        ...fields,
      });
    const started = await go();
    assert.equal(started.schema, 'vorlane.operator.go-result.v1');
    assert.equal(started.deduplicated, false);
    assert.equal(started.spawned, true);
    assert.deepEqual(started.authorization, {
      source: 'client_declared_explicit_user_go',
      human_only_attested: false,
      one_shot: true,
      desktop_required: false,
      native_ui_required: false,
    });
    assert.equal(started.next, 'Suis cette execution avec vorlane_operator_get_execution. Aucun clic desktop n\'est attendu.');
    const id = started.execution.execution_id;
    assert.match(id, /^ox\d+$/);
    assert.equal(started.execution.request_id, request.request_id);
    assert.equal(started.execution.launch_attempts, 1);

    const done = await until(() => execution(id), settled, 'the first execution never ended');
    assert.equal(done.status, 'succeeded', done.reason);
    assert.equal(done.progress.hint, 'terminé · status=succeeded · stage=succeeded');
    assert.ok(done.consultation_id && done.build_run_id);
    assert.equal(fs.readFileSync(path.join(repo, 'src/hello.txt'), 'utf8'), 'bonjour');
    const byRequest = await call(control, 'vorlane_operator_get_execution', { request_id: request.request_id });
    assert.deepEqual({ ...byRequest, progress: null }, { ...done, progress: null });
    assert.equal((await call(prep, 'vorlane_operator_get_request', { request_id: request.request_id })).status, 'consulted');

    // The same GO again, its digest in upper case, once the workers are idle
    // again (the GO checks that they are ready): the same execution, no
    // second executor.
    await until(() => AGENTS.some(busy), (b) => !b, 'the workers stayed busy', 120000);
    const again = await go({ request_sha256: first.capability.request_sha256.toUpperCase() });
    assert.equal(again.deduplicated, true);
    assert.equal(again.spawned, false);
    assert.equal(again.execution.execution_id, id);
    assert.equal(again.execution.status, 'succeeded');
    assert.equal(again.execution.launch_attempts, 1);

    // 2. A second request revoked with the token handed out once; its GO then starts nothing.
    const second = await prepare('Ajoute un second fichier «WRITE src/other.txt non»');
    const revoked = await call(prep, 'vorlane_operator_revoke_pending', {
      request_id: second.request.request_id,
      request_sha256: second.capability.request_sha256,
      revoke_token: second.capability.revoke_token,
    });
    assert.equal(revoked.status, 'revoked');
    assert.deepEqual(
      await rejection(
        control.callTool({
          name: 'vorlane_operator_go',
          arguments: { request_id: second.request.request_id, request_sha256: second.capability.request_sha256, confirmation: 'GO' },
        }),
      ),
      { code: -32020, message: 'la demande n\'attend plus de GO conversationnel' },
    );
    assert.equal((await call(control, 'vorlane_operator_list_executions')).count, 1);
    assert.ok(!fs.existsSync(path.join(repo, 'src/other.txt')));

    // 3. A third execution cancelled while its team is consulted.
    const third = await prepare('SLEEP 30 ;; SAY consultation longue avant toute construction');
    const go3 = await call(control, 'vorlane_operator_go', {
      request_id: third.request.request_id,
      request_sha256: third.capability.request_sha256,
      confirmation: 'GO',
    });
    const id3 = go3.execution.execution_id;
    await until(() => busy('codex'), (b) => b, 'the consultation never began', 120000);
    const cancelling = await call(control, 'vorlane_operator_cancel_execution', { execution_id: id3 });
    assert.equal(cancelling.status, 'cancelling');
    assert.equal(cancelling.reason, 'annulation demandee');
    assert.equal(cancelling.progress.hint, 'status=cancelling · stage=cancelling');
    const cancelled = await until(() => execution(id3), settled, 'the cancelled execution never ended', 120000);
    assert.equal(cancelled.status, 'cancelled');
    assert.equal(cancelled.build_run_id, null);
    // The executor declines the request right after it ends the execution.
    await until(
      () => call(prep, 'vorlane_operator_get_request', { request_id: third.request.request_id }),
      (r) => r.status === 'declined',
      'the cancelled request was never declined',
      120000,
    );

    const list = await call(control, 'vorlane_operator_list_executions');
    assert.deepEqual(list.executions.map((v) => v.execution_id), [id3, id]);
    assert.deepEqual(list.summary, { running_or_active: 0, paused: 0, terminal: 2, by_status: { cancelled: 1, succeeded: 1 } });
  });
});
