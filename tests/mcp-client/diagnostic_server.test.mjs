// `vorlane mcp` driven by the official MCP TypeScript SDK client: initialize,
// list the tools and resources, call every tool and read every resource on a
// fixture workspace, check the views' schemas and values, prove that nothing
// was written, and check the error envelopes of malformed lines.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  connect,
  fingerprint,
  FIXTURES,
  quote,
  rawSession,
  realPython,
  rejection,
  Sandbox,
  startAgentClient,
  structured,
} from './harness.mjs';

const SEAL = 'a'.repeat(64);
const DIGEST = 'b'.repeat(64);
const NOW = Math.floor(Date.now() / 1000);

const TOOLS = {
  vorlane_get_status: 'vorlane.mcp.status.v1',
  vorlane_list_projects: 'vorlane.mcp.projects.v1',
  vorlane_inspect_sessions: 'vorlane.mcp.sessions.v1',
  vorlane_list_runs: 'vorlane.mcp.runs.v1',
  vorlane_get_run: 'vorlane.mcp.run.v1',
  vorlane_get_recent_errors: 'vorlane.mcp.errors.v1',
  vorlane_get_incidents: 'vorlane.mcp.incidents.v1',
  vorlane_get_continuity: 'vorlane.mcp.continuity.v1',
  vorlane_get_economics: 'vorlane.mcp.economics.v1',
  vorlane_get_diagnostic_snapshot: 'vorlane.mcp.diagnostic_snapshot.v1',
};

const RESOURCES = {
  'vorlane://diagnostics/status': 'vorlane.mcp.status.v1',
  'vorlane://diagnostics/projects': 'vorlane.mcp.projects.v1',
  'vorlane://diagnostics/sessions': 'vorlane.mcp.sessions.v1',
  'vorlane://diagnostics/runs': 'vorlane.mcp.runs.v1',
  'vorlane://diagnostics/errors': 'vorlane.mcp.errors.v1',
  'vorlane://diagnostics/incidents': 'vorlane.mcp.incidents.v1',
  'vorlane://diagnostics/continuity': 'vorlane.mcp.continuity.v1',
  'vorlane://diagnostics/economics': 'vorlane.mcp.economics.v1',
};

function event(id, seconds, fields) {
  return JSON.stringify({
    schema: 'vorlane-diagnostic-event-v1',
    event_id: id,
    timestamp: seconds,
    component: 'plan',
    level: 'info',
    code: 'plan_task_started',
    run_id: null,
    project_id: 'app',
    task_id: null,
    agent: null,
    state: null,
    deadline_at: null,
    message: 'tâche démarrée',
    terminal: false,
    retryable: false,
    raw_content_stored: false,
    personal_paths_stored: false,
    ...fields,
  });
}

// One record of each kind the views read, written the way their owners write them.
function writeFixture(sandbox, projectDir) {
  sandbox.write(
    'projects/app.project',
    [
      'schema=vorlane-project-v1',
      'id=app',
      'name=Application témoin',
      'kind=app',
      `local_path=${projectDir}`,
      'repository=',
      'remote_alias=',
      'remote_path=',
      'allowed_paths=src',
      'gates=make test',
      'preferred_agents=codex',
      'notes=',
      '',
    ].join('\n'),
  );
  sandbox.write(
    'diagnostics/events.jsonl',
    [
      event('e1', NOW - 30, { run_id: 'plan-1', task_id: 't1', agent: 'codex', state: 'running' }),
      event('e2', NOW - 20, {
        run_id: 'plan-1',
        level: 'error',
        code: 'plan_task_failed',
        message: 'gate rouge',
        terminal: true,
      }),
      event('e3', NOW - 10, { run_id: 'r1', component: 'pilot', code: 'pilot_started', message: 'boucle démarrée' }),
    ].join('\n') + '\n',
  );
  sandbox.write(
    'pilot/plans/plan-1.state',
    [
      'schema=vorlane-plan-state-v3',
      'run_id=plan-1',
      'plan_digest=' + DIGEST,
      'project=app',
      'project_digest=fnv1a64:0123456789abcdef',
      'execution_policy_sha256=' + SEAL,
      `started_at=${NOW - 40}`,
      `updated_at=${NOW - 20}`,
      'completed=false',
      'task=t1\tcodex\tsucceeded\tgreen\t1\t2\t3\tcodex\topenai:codex:codex:gpt-5-codex:default',
      'task=t2\tcodex\tfailed\tmax_turns\t2\t8\t8\tcodex\topenai:codex:codex:gpt-5-codex:default',
      '',
    ].join('\n'),
  );
  sandbox.write(
    'pilot/receipts/r1.receipt',
    `run_id=r1\nagent=codex\nproject=app\nreason=green\nsuccess=true\nturns=2\ngate_runs=3\nfinished_at=${NOW - 5}\n`,
  );
  sandbox.write(
    'journeys/j1.state',
    JSON.stringify(
      {
        schema: 'vorlane-journey-state-v1',
        journey_id: 'j1',
        project_id: 'app',
        consultation_run_id: 'consult-1',
        task_sha256: DIGEST,
        spec_sha256: DIGEST,
        team_sha256: DIGEST,
        operator_request_id: null,
        operator_request_sha256: null,
        created_at: NOW - 100,
        updated_at: NOW - 50,
        expires_at: NOW + 900,
        status: 'building',
        build_run_id: 'build-1',
        completed_tasks: 1,
        total_tasks: 2,
        gate_runs: 3,
        failed_task: null,
        reason: null,
        raw_content_stored: false,
        personal_paths_stored: false,
      },
      null,
      2,
    ),
  );
  sandbox.write(
    'continuity/build-1.json',
    JSON.stringify(
      {
        schema: 'vorlane-continuity-state-v1',
        run_id: 'build-1',
        journey_id: 'j1',
        project_id: 'app',
        plan_file: 'generated-plans/build-1.toml',
        required_agents: ['codex'],
        execution_policy_sha256: SEAL,
        created_at: NOW - 100,
        updated_at: NOW - 50,
        status: 'waiting_resources',
        retry_count: 1,
        max_retries: 3,
        next_retry_at: NOW - 1,
        last_reason: 'quota_exhausted',
        human_go_recorded: true,
        raw_content_stored: false,
        personal_paths_stored: false,
      },
      null,
      2,
    ),
  );
}

describe('vorlane mcp through the SDK client', () => {
  let sandbox;
  let projectDir;
  let client;
  let transport;
  let before_tree;

  before(async () => {
    sandbox = new Sandbox();
    projectDir = path.join(sandbox.dir, 'app');
    fs.mkdirSync(projectDir);
    writeFixture(sandbox, projectDir);
    // A live client waiting on its quota dialog, inside the project.
    await startAgentClient(sandbox, 'vorlane-codex', 'codex', ['--dialog', 'quota'], projectDir, 'usage limit');
    before_tree = fingerprint(sandbox.root);
    ({ client, transport } = await connect(sandbox, 'mcp'));
  });

  after(async () => {
    await client?.close();
    sandbox?.dispose();
  });

  test('initialize describes the server', () => {
    assert.deepEqual(client.getServerVersion(), {
      name: 'Vorlane Diagnostic',
      version: '0.1.0',
      description: 'Observation locale read-only des états, runs et erreurs Vorlane',
    });
    assert.deepEqual(client.getServerCapabilities(), {
      logging: {},
      resources: { listChanged: false, subscribe: false },
      tools: { listChanged: false },
    });
    assert.match(client.getInstructions(), /^Serveur de diagnostic strictement en lecture seule\./);
  });

  test('lists every tool and resource in catalogue order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      Object.keys(TOOLS),
    );
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object');
      assert.equal(t.inputSchema.additionalProperties, false);
      assert.deepEqual(t.annotations, {
        title: t.title,
        readOnlyHint: true,
        destructiveHint: false,
        idempotentHint: true,
        openWorldHint: false,
      });
    }
    assert.deepEqual(tools.find((t) => t.name === 'vorlane_get_run').inputSchema.required, ['run_id']);
    const { resources } = await client.listResources();
    assert.deepEqual(
      resources.map((r) => r.uri),
      Object.keys(RESOURCES),
    );
    assert.deepEqual(resources[3], {
      uri: 'vorlane://diagnostics/runs',
      name: 'vorlane_runs',
      title: 'Vorlane · runs',
      description: 'Snapshot local read-only, borné et sans contenu brut.',
      mimeType: 'application/json',
    });
    assert.deepEqual((await client.listResourceTemplates()).resourceTemplates, []);
    assert.deepEqual(await client.ping(), {});
  });

  test('every tool answers its view on the fixture workspace', async () => {
    const views = {};
    const args = { vorlane_get_run: { run_id: 'plan-1' }, vorlane_get_incidents: { include_resolved: true } };
    for (const [name, schema] of Object.entries(TOOLS)) {
      views[name] = structured(await client.callTool({ name, arguments: args[name] ?? {} }));
      assert.equal(views[name].schema, schema, name);
    }

    const status = views.vorlane_get_status;
    assert.equal(status.workspace_ready, true);
    assert.deepEqual(status.persisted, {
      configured_projects: 1,
      continuity_state_files: 1,
      continuity_states: 1,
      journey_state_files: 1,
      journeys: 1,
      pilot_receipt_files: 1,
      pilot_receipts: 1,
      plan_state_files: 1,
      plan_states: 1,
      project_profile_files: 1,
      unreadable_continuity_states: 0,
      unreadable_journeys: 0,
      unreadable_pilot_receipts: 0,
      unreadable_plan_states: 0,
      unreadable_project_profiles: 0,
    });
    assert.equal(status.diagnostics.events_in_window, 3);
    assert.equal(status.diagnostics.error_events, 1);

    const projects = views.vorlane_list_projects;
    assert.equal(projects.count, 1);
    assert.deepEqual(projects.projects[0], {
      allowed_path_count: 1,
      configured: true,
      gate_count: 1,
      git_ready: false,
      id: 'app',
      kind: 'app',
      name: 'Application témoin',
      preferred_agents: ['codex'],
    });

    const sessions = views.vorlane_inspect_sessions;
    assert.equal(sessions.available, true);
    assert.equal(sessions.count, 1);
    assert.equal(sessions.sessions[0].provider, 'codex');
    assert.equal(sessions.sessions[0].state, 'quota_dialog');
    assert.equal(sessions.sessions[0].project_id, 'app');
    assert.match(sessions.sessions[0].session_ref, /^session-[0-9a-f]{16}$/);

    const runs = views.vorlane_list_runs;
    assert.deepEqual(
      runs.diagnostic_runs.map((r) => r.run_id),
      ['r1', 'plan-1'],
    );
    assert.equal(runs.pilot_receipts[0].run_id, 'r1');
    assert.deepEqual(
      runs.plan_states[0].tasks.map((t) => [t.id, t.status]),
      [
        ['t1', 'succeeded'],
        ['t2', 'failed'],
      ],
    );
    assert.equal(runs.journeys[0].build_run_id, 'build-1');

    const run = views.vorlane_get_run;
    assert.equal(run.found, true);
    assert.equal(run.events.length, 2);
    assert.equal(run.plan_state.tasks.length, 2);
    assert.equal(run.trace.schema, 'vorlane-diagnostic-trace-v1');

    assert.equal(views.vorlane_get_recent_errors.count, 1);
    assert.equal(views.vorlane_get_recent_errors.errors[0].code, 'plan_task_failed');

    const incidents = views.vorlane_get_incidents;
    assert.ok(incidents.incidents.some((i) => i.code === 'session_quota_dialog' && i.provider === 'codex'));
    assert.equal(incidents.include_resolved, true);

    const continuity = views.vorlane_get_continuity;
    assert.equal(continuity.count, 1);
    assert.equal(continuity.runs[0].retry_window_open, true);
    assert.equal(continuity.runs[0].journey_id, 'j1');
    assert.equal(continuity.execution_policy.schema, 'vorlane.execution-policy.v1');

    const economics = views.vorlane_get_economics;
    assert.equal(economics.subscription_error, 'aucun snapshot de forfait local');
    assert.equal(economics.autonomy.length, 0);
    assert.equal(economics.usage_ledger.count, 0);
    assert.equal(economics.cli_probe_only_when_refresh_true, true);

    const snapshot = views.vorlane_get_diagnostic_snapshot;
    assert.equal(snapshot.status.schema, 'vorlane.mcp.status.v1');
    assert.equal(snapshot.sessions.count, 1);
    assert.equal(snapshot.traces.schema, 'vorlane.mcp.traces.v1');

    // No path, tmux target or pane id leaves the server.
    const everything = JSON.stringify(views);
    assert.ok(!everything.includes(sandbox.dir), 'a local path was shown');
    assert.ok(!everything.includes('vorlane-codex:'), 'a tmux target was shown');
  });

  test('every resource reads its view', async () => {
    for (const [uri, schema] of Object.entries(RESOURCES)) {
      const { contents } = await client.readResource({ uri });
      assert.equal(contents.length, 1);
      assert.equal(contents[0].uri, uri);
      assert.equal(contents[0].mimeType, 'application/json');
      assert.equal(JSON.parse(contents[0].text).schema, schema, uri);
    }
    const { contents } = await client.readResource({ uri: 'vorlane://diagnostics/runs' });
    const tool = await client.callTool({ name: 'vorlane_list_runs', arguments: { limit: 20 } });
    assert.equal(contents[0].text, tool.content[0].text);
  });

  test('refusals come back as JSON-RPC errors', async () => {
    assert.deepEqual(await rejection(client.callTool({ name: 'vorlane_launch', arguments: {} })), {
      code: -32602,
      message: 'Unknown read-only tool: vorlane_launch',
    });
    // A tool named with a credential: the error never echoes it.
    assert.deepEqual(await rejection(client.callTool({ name: 'Bearer Zm9vYmFyYmF6', arguments: {} })), {
      code: -32602,
      message: 'Unknown read-only tool: <redacted> <redacted>',
    });
    assert.deepEqual(await rejection(client.callTool({ name: 'Authorization: Basic dXNlcjpwYXNz', arguments: {} })), {
      code: -32602,
      message: 'Unknown read-only tool: <redacted> <redacted> <redacted>',
    });
    assert.deepEqual(await rejection(client.callTool({ name: 'vorlane_list_runs', arguments: { limit: 51 } })), {
      code: -32602,
      message: 'limit must be between 1 and 50',
    });
    assert.deepEqual(await rejection(client.callTool({ name: 'vorlane_get_run', arguments: { run_id: 'a b' } })), {
      code: -32602,
      message: 'run_id is invalid. Utilise vorlane_list_runs d\'abord. run_id récents: plan-1, r1',
    });
    assert.deepEqual(await rejection(client.readResource({ uri: 'vorlane://diagnostics/run' })), {
      code: -32002,
      message: 'Resource not found: vorlane://diagnostics/run',
    });
  });

  test('no call wrote anything in the workspace', () => {
    assert.deepEqual(fingerprint(sandbox.root), before_tree);
  });

  test('only an economics refresh writes, and only the subscription snapshot', async () => {
    const economics = structured(await client.callTool({ name: 'vorlane_get_economics', arguments: { refresh: true } }));
    assert.equal(economics.subscription_error, null);
    assert.deepEqual(
      economics.subscriptions.map((s) => s.agent_id),
      ['zudar', 'codex', 'grok', 'kimi'],
    );
    // The detection pass stores its snapshot and, as every writer of the
    // workspace does, makes sure of the workspace's own folders.
    const changed = fingerprint(sandbox.root).filter((entry) => !before_tree.includes(entry));
    assert.deepEqual(
      changed.map((entry) => entry.split(' ')[0]),
      ['bus/', 'bus/global/', 'subscription-snapshot.json', 'vault/'],
    );
  });

  test('malformed lines get the error envelopes', async () => {
    const lines = [
      '{',
      '[]',
      '{"jsonrpc":"2.0","id":1,"method":"tools/delete"}',
      '{"jsonrpc":"2.0","method":"ping"}',
      '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorlane_get_incidents","arguments":{"include_resolved":"yes"}}}',
      '{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"file:///etc/passwd"}}',
      '{"id":4,"method":"ping"}',
      '',
    ];
    // Words after `mcp` are ignored.
    const session = await rawSession(sandbox, ['mcp', 'en', 'trop'], lines.join('\n'));
    assert.equal(session.status, 0);
    assert.deepEqual(session.lines, [
      '{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}',
      '{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}',
      '{"error":{"code":-32601,"message":"Method not found: tools/delete"},"id":1,"jsonrpc":"2.0"}',
      '{"error":{"code":-32602,"message":"include_resolved must be a boolean"},"id":2,"jsonrpc":"2.0"}',
      '{"error":{"code":-32002,"message":"Resource not found: <path>"},"id":3,"jsonrpc":"2.0"}',
      '{"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"}',
    ]);
    assert.equal(session.stderr, 'Vorlane MCP diagnostic read-only 0.1.0 · stdio · contenu brut exclu\n');
  });

  // A response the client sends and a method that is not text get no
  // answer from any of the three servers: the client would take one for the
  // reply to a call of its own. The ping after them is answered.
  test('messages without a method given as text get no answer, in every server', async () => {
    const lines = [
      '{"jsonrpc":"2.0","id":1,"result":{}}',
      '{"jsonrpc":"2.0","id":2,"method":5}',
      '{"jsonrpc":"2.0","id":3,"method":"ping"}',
      '',
    ];
    for (const word of ['mcp', 'operator-mcp', 'operator-control-mcp']) {
      const session = await rawSession(sandbox, word, lines.join('\n'));
      assert.equal(session.status, 0, word);
      assert.deepEqual(session.lines, ['{"id":3,"jsonrpc":"2.0","result":{}}'], word);
    }
  });

  // The SDK client cannot send such a number (JSON.stringify writes Infinity
  // as null and refuses a BigInt), so the lines go raw on the server's input;
  // the replies are compared as text, which JSON.parse would not keep.
  test('numbers past a double are answered with the id as written', async () => {
    const nines = '9'.repeat(309);
    const wide = `-${'7'.repeat(400)}`;
    const lines = [
      '{"jsonrpc":"2.0","id":1e400,"method":"ping"}',
      `{"jsonrpc":"2.0","id":${nines},"method":"tools/call","params":{"name":"vorlane_list_runs","arguments":{"limit":1e400}}}`,
      `{"jsonrpc":"2.0","id":-1e400,"method":"tools/call","params":{"name":"vorlane_get_run","arguments":{"run_id":${wide}}}}`,
      '{"jsonrpc":"2.0","id":1e-400,"method":"tools/call","params":{"name":"vorlane_list_runs","arguments":{},"_meta":{"progressToken":1e400}}}',
      '{"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":[1e400,-1e400]}}',
      '',
    ];
    const session = await rawSession(sandbox, 'mcp', lines.join('\n'));
    assert.equal(session.status, 0);
    assert.equal(session.lines.length, 5, session.stdout);
    assert.equal(session.lines[0], '{"id":1e400,"jsonrpc":"2.0","result":{}}');
    assert.equal(
      session.lines[1],
      `{"error":{"code":-32602,"message":"limit must be an integer"},"id":${nines},"jsonrpc":"2.0"}`,
    );
    assert.match(session.lines[2], /^\{"error":\{"code":-32602,"message":"run_id must be a string\. Utilise vorlane_list_runs/);
    assert.ok(session.lines[2].endsWith(`"id":-1e400,"jsonrpc":"2.0"}`), session.lines[2]);
    assert.ok(session.lines[3].startsWith('{"id":1e-400,"jsonrpc":"2.0","result":{"content":'), session.lines[3]);
    assert.equal(session.lines[4], '{"id":2,"jsonrpc":"2.0","result":{}}');
  });

  test('a line that is not UTF-8 ends the server cleanly', async () => {
    const input = Buffer.concat([
      Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}\n'),
      Buffer.from([0x7b, 0xff, 0x7d, 0x0a]),
      Buffer.from('{"jsonrpc":"2.0","id":2,"method":"ping"}\n'),
    ]);
    const session = await rawSession(sandbox, 'mcp', input);
    assert.equal(session.status, 0);
    assert.equal(session.stdout, '{"id":1,"jsonrpc":"2.0","result":{}}\n');
    assert.match(session.stderr, /\nlecture MCP interrompue : .+\n$/);
  });
});

// The subscription check opens codex in a hidden tmux session, which tmux
// keeps after the command that made it. The SDK client closing the server
// mid-call (its input closed, then SIGTERM) leaves neither behind.
describe('vorlane mcp closed by its client during an economics refresh', () => {
  test('the hidden codex session of the subscription check goes with the server', async () => {
    const sandbox = new Sandbox();
    try {
      // A codex whose diagnostic names no plan and that loads for longer
      // than the check waits for it.
      const run = `exec -a codex ${quote(realPython())} ${quote(path.join(FIXTURES, 'agent_client.py'))} --agent codex --work-seconds 0 --starting 600`;
      fs.writeFileSync(
        path.join(sandbox.bin, 'codex'),
        `#!/bin/sh\nif [ "$1" = doctor ]; then echo '{}'; exit 0; fi\nexec /bin/bash -c ${quote(`${run} "$@"`)} codex "$@"\n`,
        { mode: 0o755 },
      );
      sandbox.tmux(['new-session', '-d', '-s', 'holder', 'sleep 600']);
      const probes = () =>
        sandbox
          .tmux(['list-sessions', '-F', '#{session_name}'])
          .split('\n')
          .filter((name) => name.startsWith('vorlane-subscription-probe-'));

      const { client } = await connect(sandbox, 'mcp');
      let answered = false;
      const call = client
        .callTool({ name: 'vorlane_get_economics', arguments: { refresh: true } })
        .then(() => { answered = true; }, () => null);
      const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
      while (probes().length === 0 && !answered) await pause();
      assert.equal(answered, false, 'the refresh ended before its codex session was seen');
      await client.close();
      await call;
      // The server ends as its client asked; the session goes with it.
      const deadline = Date.now() + 60000;
      while (probes().length > 0 && Date.now() < deadline) await pause();
      assert.deepEqual(probes(), []);
    } finally {
      sandbox.dispose();
    }
  });
});
