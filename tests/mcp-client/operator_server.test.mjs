// `vorlane operator-mcp` driven by the official MCP TypeScript SDK client:
// the catalogue without resources, a preflight, a request prepared (its
// revoke token handed out once), deduplicated, read, listed and revoked, the
// views of stored requests in every state, and every tool's refusals.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connect, rawSession, rejection, Sandbox, startModelServer, structured } from './harness.mjs';
import { TASK, writeJourney, writeProject, writeRequest } from './operator_fixture.mjs';

const NOW = Math.floor(Date.now() / 1000);
const TOKEN = `rv${'c'.repeat(64)}`;

describe('vorlane operator-mcp through the SDK client', () => {
  let sandbox;
  let client;
  const call = async (name, args = {}) => structured(await client.callTool({ name, arguments: args }));
  const refused = (name, args) => rejection(client.callTool({ name, arguments: args }));

  before(async () => {
    sandbox = new Sandbox();
    writeProject(sandbox, 'app', path.join(sandbox.dir, 'app'));
    // A project folder found under the project roots, without a project file.
    fs.mkdirSync(path.join(sandbox.projectRoots, 'found', '.git'), { recursive: true });
    await startModelServer(sandbox);
    ({ client } = await connect(sandbox, 'operator-mcp'));
  });

  after(async () => {
    await client?.close();
    sandbox?.dispose();
  });

  test('serves five tools and no resources', async () => {
    assert.deepEqual(client.getServerVersion(), {
      name: 'Vorlane Operator',
      version: '0.1.0',
      description: 'Preparation locale d\'une mission Vorlane, sans approbation ni execution',
    });
    assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^Ce serveur peut uniquement preparer, lire et revoquer/);
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => [t.name, t.annotations.readOnlyHint, t.annotations.destructiveHint, t.annotations.idempotentHint]),
      [
        ['vorlane_operator_preflight', true, false, true],
        ['vorlane_operator_prepare_consultation', false, false, true],
        ['vorlane_operator_get_request', true, false, true],
        ['vorlane_operator_list_requests', true, false, true],
        ['vorlane_operator_revoke_pending', false, true, false],
      ],
    );
    assert.ok(tools.every((t) => t.annotations.openWorldHint === false));
    assert.deepEqual((await client.listResources()).resources, []);
    assert.deepEqual(await rejection(client.readResource({ uri: 'vorlane://x' })), {
      code: -32601,
      message: 'Method not found: resources/read',
    });
    await client.ping();
  });

  test('the preflight sees the project and the ready local model, and never a path', async () => {
    const view = await call('vorlane_operator_preflight', { project_id: ' app ', agents: [' QWEN'], intent: 'consult_only' });
    assert.equal(view.schema, 'vorlane.operator.preflight.v4');
    assert.equal(view.ready, true);
    assert.deepEqual(view.exact_eligibility.selected_agents, ['qwen']);
    assert.deepEqual(view.exact_eligibility.blocker_codes, []);
    assert.deepEqual(view.usable_agents, ['qwen']);
    assert.equal(view.next_hint, 'Preflight consultation VERT (sessions manuelles CLI) — prepare_consultation possible.');
    // Only the configured project; the discovered folder is not in the matrix.
    assert.deepEqual(view.eligibility_matrix.map((e) => e.project_id), ['app']);
    assert.equal(view.cloud_session_probe_available, true);
    assert.ok(!JSON.stringify(view).includes(sandbox.dir));

    const all = await call('vorlane_operator_preflight');
    assert.equal(all.single_authorization_covers_build, true);
    assert.equal(all.exact_eligibility, null);
    assert.equal(all.ready, false);
    assert.deepEqual(all.eligibility_matrix[0].build_blocker_codes.includes('two_cloud_agents_required'), true);
  });

  test('a prepared request hands out its revoke token once and is revoked with it', async () => {
    const args = { project_id: 'app', task: `  ${TASK}\n`, agents: ['qwen'], intent: 'consult_only' };
    const first = await call('vorlane_operator_prepare_consultation', args);
    assert.equal(first.schema, 'vorlane.operator.prepare-result.v1');
    assert.equal(first.deduplicated, false);
    assert.match(first.capability.revoke_token, /^rv[0-9a-f]{64}$/);
    assert.equal(first.capability.returned_once, true);
    assert.match(first.capability.request_sha256, /^[0-9a-f]{64}$/);
    assert.match(first.next, /^Affiche la mission, le projet, l'equipe et les gates/);
    const request = first.request;
    assert.equal(request.status, 'pending');
    assert.equal(request.effective_status, 'pending');
    assert.equal(request.expires_at - request.created_at, 900);
    assert.ok(!JSON.stringify(first.request).includes('paiement'));
    assert.ok(!('request_sha256' in request) && !('task' in request));

    const again = await call('vorlane_operator_prepare_consultation', args);
    assert.equal(again.deduplicated, true);
    assert.equal(again.request.request_id, request.request_id);
    assert.deepEqual(again.capability, {
      request_sha256: first.capability.request_sha256,
      revoke_token: null,
      returned_once: false,
    });

    assert.deepEqual(await call('vorlane_operator_get_request', { request_id: request.request_id }), request);
    const listed = await call('vorlane_operator_list_requests');
    assert.equal(listed.schema, 'vorlane.operator.request-list.v1');
    assert.deepEqual(listed.requests, [request]);

    const revoke = (token, digest = first.capability.request_sha256) =>
      refused('vorlane_operator_revoke_pending', { request_id: request.request_id, request_sha256: digest, revoke_token: token });
    assert.deepEqual(await revoke(`rv${'0'.repeat(64)}`), { code: -32010, message: 'jeton de revocation Operator different' });
    assert.deepEqual(await revoke(first.capability.revoke_token, 'e'.repeat(64)), {
      code: -32010,
      message: 'empreinte Operator differente',
    });
    const revoked = await call('vorlane_operator_revoke_pending', {
      request_id: request.request_id,
      request_sha256: first.capability.request_sha256.toUpperCase(),
      revoke_token: first.capability.revoke_token,
    });
    assert.equal(revoked.status, 'revoked');
    assert.equal(revoked.effective_status, 'revoked');
    assert.equal(revoked.reason, 'revoquee par le client MCP avant prise en charge');
    assert.deepEqual(await revoke(first.capability.revoke_token), {
      code: -32010,
      message: 'seule une demande encore en attente peut etre revoquee par MCP',
    });
  });

  test('the time to live is brought into one to fifteen minutes', async () => {
    for (const [ttl, lifetime] of [
      [5, 60],
      [3600, 900],
    ]) {
      const prepared = await call('vorlane_operator_prepare_consultation', {
        project_id: 'app',
        task: `${TASK} (${ttl})`,
        agents: ['qwen'],
        intent: 'consult_only',
        ttl_seconds: ttl,
      });
      assert.equal(prepared.request.expires_at - prepared.request.created_at, lifetime);
    }
  });

  test('stored requests show their effective status', async () => {
    writeRequest(sandbox, { id: 'op-expired', created: NOW - 2000, expires: NOW - 1000 });
    writeRequest(sandbox, { id: 'op-claimed', status: 'claimed', created: NOW - 2000, expires: NOW - 1000 });
    writeRequest(sandbox, { id: 'op-consulted', status: 'consulted', created: NOW - 2000, expires: NOW - 1000 });
    writeJourney(sandbox, 'j1', { status: 'building', now: NOW, buildRun: 'build-1' });
    const get = (id) => call('vorlane_operator_get_request', { request_id: id });
    assert.deepEqual(
      [await get('op-expired'), await get('op-claimed'), await get('op-consulted')].map((v) => [
        v.status,
        v.effective_status,
        v.expired,
        v.journey_status,
      ]),
      [
        ['pending', 'expired', true, null],
        ['claimed', 'expired', true, null],
        ['consulted', 'building', false, 'building'],
      ],
    );
    const one = await call('vorlane_operator_list_requests', { limit: 0 });
    assert.equal(one.count, 1);
    assert.equal(one.requests.length, 1);
    // Three prepared above, three stored here.
    assert.equal((await call('vorlane_operator_list_requests', { limit: 500 })).count, 6);
  });

  test('every tool refuses what it must, with its code and exact message', async () => {
    const stored = writeRequest(sandbox, { id: 'op-live', created: NOW - 10, expires: NOW + 800, token: TOKEN });
    const cases = [
      ['Vorlane_operator_preflight', {}, -32602, 'Unknown preparation-only tool: Vorlane_operator_preflight'],
      ['vorlane_operator_preflight', { zeta: 1, alpha: 2 }, -32602, 'Unknown argument: alpha'],
      ['vorlane_operator_preflight', { intent: 'build' }, -32602, 'Unknown Operator intent'],
      ['vorlane_operator_preflight', { agents: ['codex', ' Codex'] }, -32602, 'Invalid or duplicate Operator agent'],
      ['vorlane_operator_preflight', { agents: Array(7).fill('qwen') }, -32602, 'agents has too many items'],
      ['vorlane_operator_preflight', { project_id: 'found' }, -32010, 'Configured Operator project not found'],
      ['vorlane_operator_preflight', { project_id: 'nowhere' }, -32010, 'Configured Operator project not found'],
      ['vorlane_operator_prepare_consultation', { task: TASK }, -32602, 'project_id string required'],
      ['vorlane_operator_prepare_consultation', { project_id: 'app', task: 'x'.repeat(12001) }, -32602, 'task length invalid'],
      ['vorlane_operator_prepare_consultation', { project_id: 'app', task: TASK, ttl_seconds: 60.5 }, -32602, 'ttl_seconds integer required'],
      ['vorlane_operator_prepare_consultation', { project_id: 'app', task: '1234567' }, -32010, 'mission Operator attendue entre 8 et 12000 caracteres'],
      ['vorlane_operator_prepare_consultation', { project_id: 'nowhere', task: TASK }, -32010, 'projet Operator inconnu'],
      ['vorlane_operator_prepare_consultation', { project_id: 'found', task: TASK }, -32010, 'le MCP Operator exige un projet explicitement configure'],
      ['vorlane_operator_prepare_consultation', { project_id: 'app', task: TASK, intent: 'build' }, -32010, 'intention attendue: consult_only ou consult_then_build'],
      ['vorlane_operator_prepare_consultation', { project_id: 'app', task: TASK, agents: ['qwen', 'QWEN'] }, -32010, 'un agent Operator ne peut apparaitre qu\'une fois'],
      ['vorlane_operator_prepare_consultation', { project_id: 'app', task: TASK, agents: ['codex', 'qwen'], intent: 'consult_only' }, -32010,
        'configuration Operator non eligible: agent_manual_session_required:codex,agent_not_consult_ready:codex'],
      ['vorlane_operator_get_request', { request_id: 'x'.repeat(121) }, -32602, 'request_id length invalid'],
      ['vorlane_operator_get_request', { request_id: 12 }, -32602, 'request_id string required'],
      ['vorlane_operator_get_request', { request_id: '../op-live' }, -32004, 'Operator request not found'],
      ['vorlane_operator_get_request', { request_id: 'op-none' }, -32004, 'Operator request not found'],
      ['vorlane_operator_list_requests', { limit: '10' }, -32602, 'limit integer required'],
      ['vorlane_operator_list_requests', { limit: -1 }, -32602, 'limit integer required'],
      ['vorlane_operator_list_requests', { status: 'pending' }, -32602, 'Unknown argument: status'],
      ['vorlane_operator_revoke_pending', { request_id: 'op-live', revoke_token: TOKEN }, -32602, 'request_sha256 string required'],
      ['vorlane_operator_revoke_pending', { request_id: 'op-live', request_sha256: stored.request_sha256, revoke_token: 'rv' }, -32010,
        'jeton de revocation Operator invalide'],
      ['vorlane_operator_revoke_pending', { request_id: 'op-none', request_sha256: stored.request_sha256, revoke_token: TOKEN }, -32010,
        'demande Operator introuvable'],
      ['vorlane_operator_revoke_pending', { request_id: 'op-expired', request_sha256: stored.request_sha256, revoke_token: TOKEN }, -32010,
        'empreinte Operator differente'],
    ];
    for (const [name, args, code, message] of cases)
      assert.deepEqual(await refused(name, args), { code, message }, `${name} ${JSON.stringify(args)}`);
    // Nothing refused above changed the live request.
    assert.equal((await call('vorlane_operator_get_request', { request_id: 'op-live' })).status, 'pending');
  });

  test('arguments that are not an object count as none, and a bad line does not stop the server', async () => {
    const { status, lines, stderr } = await rawSession(
      sandbox,
      ['operator-mcp', 'extra'],
      [
        '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vorlane_operator_get_request","arguments":["op-live"]}}',
        '{not json',
        '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorlane_operator_list_requests"}}',
        '{"jsonrpc":"2.0","id":2,"method":"resources/list"}',
        '',
      ].join('\n'),
    );
    assert.equal(status, 0);
    assert.deepEqual(lines.map((l) => JSON.parse(l)), [
      { error: { code: -32602, message: 'request_id string required' }, id: 1, jsonrpc: '2.0' },
      { error: { code: -32700, message: 'Parse error' }, id: null, jsonrpc: '2.0' },
      { id: 2, jsonrpc: '2.0', result: { resources: [] } },
    ]);
    assert.equal(stderr, 'Vorlane MCP Operator 0.1.0 · stdio · preparation seulement\n');
  });
});
