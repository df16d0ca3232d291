// `vorlane operator-control-mcp` driven by the official MCP TypeScript SDK
// client over stored records: the catalogue without resources, the views of
// executions in every state, and every tool's refusals, among them the GOs
// that must start nothing and write no execution.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connect, fingerprint, rawSession, rejection, Sandbox, startModelServer, structured } from './harness.mjs';
import { holdExecutor, writeExecution, writeProject, writeRequest } from './operator_fixture.mjs';

const NOW = Math.floor(Date.now() / 1000);

describe('vorlane operator-control-mcp through the SDK client', () => {
  let sandbox;
  let client;
  const call = async (name, args = {}) => structured(await client.callTool({ name, arguments: args }));
  const refused = (name, args) => rejection(client.callTool({ name, arguments: args }));
  const executionFiles = () =>
    fs.existsSync(path.join(sandbox.root, 'operator/executions'))
      ? fs.readdirSync(path.join(sandbox.root, 'operator/executions')).filter((f) => f.endsWith('.execution'))
      : [];

  before(async () => {
    sandbox = new Sandbox();
    writeProject(sandbox, 'app', path.join(sandbox.dir, 'app'));
    // The GO probes the local workers: they reach the stand-in, never a real server.
    await startModelServer(sandbox);
    ({ client } = await connect(sandbox, 'operator-control-mcp'));
  });

  after(async () => {
    await client?.close();
    sandbox?.dispose();
  });

  test('serves five tools and no resources', async () => {
    assert.deepEqual(client.getServerVersion(), {
      name: 'Vorlane Operator Control',
      version: '0.1.0',
      description: 'GO conversationnel one-shot et execution par le moteur Vorlane headless',
    });
    assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^N'appelle vorlane_operator_go qu'apres avoir affiche la demande exacte/);
    assert.match(client.getInstructions(), /Aucune WebView ni clic desktop n'est requis\.$/);
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => [t.name, t.title, t.annotations.readOnlyHint, t.annotations.destructiveHint, t.annotations.idempotentHint]),
      [
        ['vorlane_operator_go', 'GO conversationnel', false, true, false],
        ['vorlane_operator_get_execution', 'Lire une execution', true, false, true],
        ['vorlane_operator_list_executions', 'Lister les executions', true, false, true],
        ['vorlane_operator_resume_execution', 'Reprendre une execution', false, false, true],
        ['vorlane_operator_cancel_execution', 'Annuler une execution', false, true, true],
      ],
    );
    assert.ok(tools.every((t) => t.annotations.openWorldHint === false && t.annotations.title === t.title));
    assert.equal(
      tools[0].description,
      'Consomme une seule fois la demande exacte et lance le moteur Vorlane headless. Appelle cet outil uniquement ' +
        "apres un GO explicite de l'utilisateur dans la conversation courante; aucun clic desktop ne suivra.",
    );
    assert.deepEqual(tools[0].inputSchema, {
      type: 'object',
      additionalProperties: false,
      properties: {
        confirmation: { type: 'string', const: 'GO' },
        request_id: { type: 'string', minLength: 1, maxLength: 120 },
        request_sha256: { type: 'string', minLength: 64, maxLength: 64 },
      },
      required: ['request_id', 'request_sha256', 'confirmation'],
    });
    assert.ok(!('required' in tools[1].inputSchema));
    assert.deepEqual(tools[3].inputSchema.required, ['execution_id']);
    assert.deepEqual((await client.listResources()).resources, []);
    assert.deepEqual(await rejection(client.readResource({ uri: 'vorlane://x' })), {
      code: -32601,
      message: 'Method not found: resources/read',
    });
  });

  test('reading in an empty workspace names no recent execution', async () => {
    for (const args of [{}, { execution_id: 'ox1', request_id: 'op1' }])
      assert.deepEqual(await refused('vorlane_operator_get_execution', args), {
        code: -32602,
        message: 'Provide exactly one of execution_id or request_id. Recent execution_id: (none)',
      });
    const empty = await call('vorlane_operator_list_executions');
    assert.deepEqual(empty, {
      schema: 'vorlane.operator.execution-list.v2',
      count: 0,
      summary: { running_or_active: 0, paused: 0, terminal: 0, by_status: {} },
      executions: [],
      raw_task_included: false,
      raw_model_output_included: false,
      tmux_target_included: false,
      personal_path_included: false,
      credential_included: false,
    });
  });

  test('a GO refused by the server or the Operator layer starts nothing and writes no execution', async () => {
    const live = writeRequest(sandbox, { id: 'op-live', created: NOW - 10, expires: NOW + 800 });
    const old = writeRequest(sandbox, { id: 'op-old', created: NOW - 2000, expires: NOW - 1000 });
    const go = (fields) => ({ request_id: 'op-live', request_sha256: live.request_sha256, confirmation: 'GO', ...fields });
    const requestsBefore = fingerprint(path.join(sandbox.root, 'operator/requests'));
    const cases = [
      ['Vorlane_operator_go', go({}), -32602, 'Unknown Operator control tool: Vorlane_operator_go'],
      ['vorlane_operator_go', go({ zeta: 1, alpha: 2 }), -32602, 'Unknown argument: alpha'],
      ['vorlane_operator_go', go({ request_id: undefined }), -32602, 'request_id string required'],
      ['vorlane_operator_go', go({ request_id: 'x'.repeat(121) }), -32602, 'request_id length invalid'],
      ['vorlane_operator_go', go({ request_sha256: null }), -32602, 'request_sha256 string required'],
      ['vorlane_operator_go', go({ request_sha256: `${live.request_sha256}0` }), -32602, 'request_sha256 length invalid'],
      ['vorlane_operator_go', go({ confirmation: ' GO' }), -32602, 'confirmation length invalid'],
      ['vorlane_operator_go', go({ confirmation: '  ' }), -32602, 'confirmation length invalid'],
      ['vorlane_operator_go', go({ confirmation: true }), -32602, 'confirmation string required'],
      ['vorlane_operator_go', go({ confirmation: 'go' }), -32020, 'confirmation conversationnelle attendue: GO'],
      ['vorlane_operator_go', go({ confirmation: 'OK' }), -32020, 'confirmation conversationnelle attendue: GO'],
      ['vorlane_operator_go', go({ request_id: 'op-none' }), -32020, 'demande Operator introuvable'],
      ['vorlane_operator_go', go({ request_sha256: 'z'.repeat(64) }), -32020, 'empreinte SHA-256 invalide'],
      ['vorlane_operator_go', go({ request_sha256: 'e'.repeat(64) }), -32020, 'empreinte Operator differente'],
      ['vorlane_operator_go', go({ request_id: 'op-old', request_sha256: old.request_sha256 }), -32020, 'demande Operator expiree'],
    ];
    for (const [name, args, code, message] of cases)
      assert.deepEqual(await refused(name, args), { code, message }, `${name} ${JSON.stringify(args)}`);
    assert.deepEqual(executionFiles(), []);
    assert.deepEqual(fingerprint(path.join(sandbox.root, 'operator/requests')), requestsBefore);
  });

  test('views show the progress of every state and never the stored contract', async () => {
    const request = writeRequest(sandbox, { id: 'op-claimed', status: 'claimed', created: NOW - 100, expires: NOW + 800 });
    const at = (age) => ({ created: NOW - 500, updated: NOW - age });
    writeExecution(sandbox, { id: 'ox-running', request, status: 'running', stage: 'consulting', ...at(40) });
    writeExecution(sandbox, { id: 'ox-paused', status: 'paused', stage: 'build_interrupted', ...at(30) });
    writeExecution(sandbox, { id: 'ox-stage', status: 'building', stage: 'build_paused', reason: 'construction suspendue avant gate vert', ...at(20) });
    writeExecution(sandbox, { id: 'ox-consulted', status: 'consulted', stage: 'consulted', ...at(10) });
    writeExecution(sandbox, { id: 'ox-done', status: 'succeeded', ...at(5) });
    const get = (args) => call('vorlane_operator_get_execution', args);

    const running = await get({ execution_id: ' ox-running ' });
    assert.equal(running.schema, 'vorlane.operator.execution-view.v2');
    assert.equal(running.request_sha256, request.request_sha256);
    assert.equal(running.terminal, false);
    assert.equal(running.progress.running, true);
    assert.ok(running.progress.age_secs >= 40);
    assert.equal(running.progress.hint, `en cours · stage=consulting · updated_il_y_a_${running.progress.age_secs}s`);
    assert.deepEqual(running.control, {
      conversation_confirmation_declared: true,
      human_only_attested: false,
      one_shot: true,
      desktop_required: false,
      native_ui_required: false,
    });
    assert.ok(Object.values(running.privacy).every((flag) => flag === false));
    for (const hidden of ['project_contract_sha256', 'target_bindings_sha256', 'plan_file', 'launched_at', 'raw_task_stored'])
      assert.ok(!(hidden in running), hidden);
    // Found by the request it serves as well.
    const byRequest = await get({ request_id: 'op-claimed' });
    assert.deepEqual({ ...byRequest, progress: null }, { ...running, progress: null });

    const hints = [];
    for (const id of ['ox-paused', 'ox-stage', 'ox-consulted', 'ox-done']) {
      const v = await get({ execution_id: id });
      hints.push([id, v.terminal, v.progress.running, v.progress.paused, v.progress.hint]);
    }
    assert.deepEqual(hints, [
      ['ox-paused', false, false, true, 'en pause · reason=? · resume_execution possible si retryable'],
      ['ox-stage', false, false, true,
        'en pause · reason=construction suspendue avant gate vert · resume_execution possible si retryable'],
      ['ox-consulted', false, false, false, 'status=consulted · stage=consulted'],
      ['ox-done', true, false, false, 'terminé · status=succeeded · stage=succeeded'],
    ]);

    const list = await call('vorlane_operator_list_executions');
    assert.deepEqual(
      list.executions.map((v) => v.execution_id),
      ['ox-done', 'ox-consulted', 'ox-stage', 'ox-paused', 'ox-running'],
    );
    // A consulted execution counts as active here though its view is not running.
    assert.deepEqual(list.summary, {
      running_or_active: 2,
      paused: 2,
      terminal: 1,
      by_status: { building: 1, consulted: 1, paused: 1, running: 1, succeeded: 1 },
    });
    assert.equal((await call('vorlane_operator_list_executions', { limit: 0 })).count, 1);
    assert.equal((await call('vorlane_operator_list_executions', { limit: 500 })).count, 5);

    const recent = 'Recent execution_id: ox-done, ox-consulted, ox-stage, ox-paused, ox-running';
    const cases = [
      [{ execution_id: 'ox-done', request_id: 'op-claimed' }, -32602, `Provide exactly one of execution_id or request_id. ${recent}`],
      [{ execution_id: 'x'.repeat(121) }, -32602, 'execution_id string invalid'],
      [{ execution_id: '   ' }, -32602, 'execution_id string invalid'],
      [{ request_id: 7 }, -32602, 'request_id string invalid'],
      [{ execution_id: '../ox-done' }, -32004, `Operator execution not found. ${recent}`],
      [{ execution_id: 'ox-none' }, -32004, `Operator execution not found. ${recent}`],
      [{ request_id: 'op-live' }, -32004, `Operator execution not found. ${recent}`],
      [{ id: 'ox-done' }, -32602, 'Unknown argument: id'],
    ];
    for (const [args, code, message] of cases)
      assert.deepEqual(await refused('vorlane_operator_get_execution', args), { code, message }, JSON.stringify(args));
    for (const limit of ['3', -1, true, null])
      assert.deepEqual(await refused('vorlane_operator_list_executions', { limit }), {
        code: -32602,
        message: 'limit integer required',
      });
  });

  test('resume launches only what may be launched', async () => {
    writeExecution(sandbox, { id: 'ox-budget', status: 'paused', created: NOW - 600, launches: 4, launched: NOW - 300 });
    // Started moments ago by the clock of now, not of the file's load: the
    // tests before this one may take longer than the relaunch guard.
    const now = Math.floor(Date.now() / 1000);
    writeExecution(sandbox, { id: 'ox-recent', status: 'authorized', created: now - 60, launches: 1, launched: now - 5 });
    const resume = (execution_id) => call('vorlane_operator_resume_execution', { execution_id });
    const refusedResume = (args) => refused('vorlane_operator_resume_execution', args);

    // Held back: finished, or started a few seconds ago.
    for (const id of ['ox-done', 'ox-recent']) {
      const before = await call('vorlane_operator_get_execution', { execution_id: id });
      const result = await resume(id);
      assert.equal(result.schema, 'vorlane.operator.resume-result.v1');
      assert.equal(result.spawned, false);
      assert.equal(result.original_go_reused, true);
      assert.equal(result.new_confirmation_required, false);
      assert.deepEqual({ ...result.execution, progress: null }, { ...before, progress: null });
    }
    // A sealed consultation whose executor lives is not for a resume.
    holdExecutor(sandbox, 'ox-consulted');
    const cases = [
      [{}, -32602, 'execution_id string required'],
      [{ execution_id: 'x'.repeat(121) }, -32602, 'execution_id length invalid'],
      [{ execution_id: 'ox/1' }, -32020, 'identifiant execution invalide'],
      [{ execution_id: 'ox-none' }, -32020, 'execution Operator introuvable'],
      [{ execution_id: 'ox-consulted' }, -32020, 'execution non lancable depuis consulted'],
      [{ execution_id: 'ox-budget' }, -32020, 'budget de relance Operator atteint'],
    ];
    for (const [args, code, message] of cases) assert.deepEqual(await refusedResume(args), { code, message }, JSON.stringify(args));
    assert.equal((await call('vorlane_operator_get_execution', { execution_id: 'ox-budget' })).launch_attempts, 4);
  });

  test('cancel ends an execution that never started and leaves a finished one as it is', async () => {
    const request = writeRequest(sandbox, { id: 'op-go', status: 'claimed', created: NOW - 100, expires: NOW + 800 });
    writeExecution(sandbox, { id: 'ox-never', request, status: 'authorized', created: NOW - 50 });
    writeExecution(sandbox, { id: 'ox-gone', status: 'cancelled', reason: 'execution annulee', created: NOW - 900 });
    const cancel = (execution_id) => call('vorlane_operator_cancel_execution', { execution_id });

    const never = await cancel('ox-never');
    assert.equal(never.schema, 'vorlane.operator.execution-view.v2');
    assert.equal(never.status, 'cancelled');
    assert.equal(never.reason, 'execution annulee');
    assert.equal(never.terminal, true);
    const declined = JSON.parse(fs.readFileSync(path.join(sandbox.root, 'operator/requests/op-go.request'), 'utf8'));
    assert.equal(declined.status, 'declined');
    assert.equal(declined.reason, 'execution annulee avant lancement');

    const before = fs.readFileSync(path.join(sandbox.root, 'operator/executions/ox-gone.execution'), 'utf8');
    const gone = await cancel('ox-gone');
    assert.equal(gone.status, 'cancelled');
    assert.equal(fs.readFileSync(path.join(sandbox.root, 'operator/executions/ox-gone.execution'), 'utf8'), before);

    for (const [args, code, message] of [
      [{ execution_id: 5 }, -32602, 'execution_id string required'],
      [{ execution_id: 'ox-none' }, -32020, 'execution Operator introuvable'],
      [{ execution_id: 'ox-gone', force: true }, -32602, 'Unknown argument: force'],
    ])
      assert.deepEqual(await refused('vorlane_operator_cancel_execution', args), { code, message }, JSON.stringify(args));
  });

  test('arguments that are not an object count as none; notifications are neither answered nor run', async () => {
    const { status, lines, stderr } = await rawSession(
      sandbox,
      ['operator-control-mcp', 'extra'],
      [
        '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vorlane_operator_go","arguments":["op-live"]}}',
        '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorlane_operator_go","arguments":"GO"}}',
        '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorlane_operator_cancel_execution","arguments":{"execution_id":"ox-running"}}}',
        '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vorlane_operator_list_executions","arguments":{"limit":5.0}}}',
        '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"vorlane_operator_list_executions","arguments":{"limit":18446744073709551615}}}',
        '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}}',
        '',
      ].join('\n'),
    );
    assert.equal(status, 0);
    const replies = lines.map((l) => JSON.parse(l));
    assert.deepEqual(replies.slice(0, 3), [
      { error: { code: -32602, message: 'request_id string required' }, id: 1, jsonrpc: '2.0' },
      { error: { code: -32602, message: 'request_id string required' }, id: 2, jsonrpc: '2.0' },
      { error: { code: -32602, message: 'limit integer required' }, id: 3, jsonrpc: '2.0' },
    ]);
    assert.equal(replies[3].id, 4);
    assert.ok(replies[3].result.structuredContent.count > 1);
    assert.deepEqual(replies[4], { error: { code: -32602, message: 'tools/call name required' }, id: 5, jsonrpc: '2.0' });
    assert.equal(replies.length, 5);
    assert.equal(stderr, 'Vorlane MCP Operator Control 0.1.0 · stdio · GO conversationnel\n');
    // A notification is not run either: the execution was not cancelled.
    const kept = JSON.parse(fs.readFileSync(path.join(sandbox.root, 'operator/executions/ox-running.execution'), 'utf8'));
    assert.equal(kept.status, 'running');
    assert.ok(!fs.existsSync(path.join(sandbox.root, 'operator/executions/ox-running.stop')));
  });
});
