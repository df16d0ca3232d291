// Records of the Operator layer written the way their owner writes them, for
// the tests of the two Operator servers: a project file, request records with
// their digests, and a build-journey receipt.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startAgentClient, startModelServer } from './harness.mjs';

export const sha256 = (text) => createHash('sha256').update(text).digest('hex');
export const TASK = 'Explique comment le module de paiement valide les montants.';

// A configured project "id" whose folder is `dir` (created, with a ".git"
// folder unless `git` is false).
export function writeProject(sandbox, id, dir, { gates = 'make test', preferred = 'codex', git = true } = {}) {
  fs.mkdirSync(git ? path.join(dir, '.git') : dir, { recursive: true });
  sandbox.write(
    `projects/${id}.project`,
    [
      'schema=vorlane-project-v1',
      `id=${id}`,
      `name=Projet ${id}`,
      'kind=app',
      `local_path=${dir}`,
      'repository=',
      'remote_alias=',
      'remote_path=',
      'allowed_paths=src',
      `gates=${gates}`,
      `preferred_agents=${preferred}`,
      'notes=',
      '',
    ].join('\n'),
  );
}

// A valid request record; its two digests are computed as the store does.
// `token` is the plain revoke token whose digest the record keeps.
export function requestRecord({
  id,
  status = 'pending',
  created,
  expires,
  updated = created,
  project = 'app',
  intent = 'consult_only',
  agents = ['qwen'],
  task = TASK,
  token = `rv${'c'.repeat(64)}`,
}) {
  const taskSha = sha256(task);
  const revokeSha = sha256(token);
  const record = {
    schema: 'vorlane-operator-request-v1',
    request_id: id,
    project_id: project,
    intent,
    task,
    task_sha256: taskSha,
    selected_agents: agents,
    created_at: created,
    updated_at: updated,
    expires_at: expires,
    status,
    request_sha256: sha256(
      ['vorlane-operator-request-v1', id, project, intent, taskSha, agents.join(','), created, expires, revokeSha].join(
        '\n',
      ),
    ),
    dedupe_sha256: sha256(['operator-dedupe-v1', project, intent, taskSha, agents.join(',')].join('\n')),
    revoke_token_sha256: revokeSha,
    consultation_id: status === 'consulted' ? 'j1' : null,
    consultation_run_id: status === 'consulted' ? 'm1' : null,
    reason: null,
    task_stored_locally: true,
    raw_model_output_stored: false,
    tmux_target_stored: false,
    credential_stored: false,
  };
  return record;
}

export function writeRequest(sandbox, fields) {
  const record = requestRecord(fields);
  sandbox.write(`operator/requests/${record.request_id}.request`, JSON.stringify(record, null, 2));
  return record;
}

// The build-journey receipt "id" of a consultation, in `status`.
export function writeJourney(sandbox, id, { status, now, project = 'app', buildRun = null }) {
  const digest = 'f'.repeat(64);
  sandbox.write(
    `journeys/${id}.state`,
    JSON.stringify(
      {
        schema: 'vorlane-journey-state-v1',
        journey_id: id,
        project_id: project,
        consultation_run_id: 'm1',
        task_sha256: digest,
        spec_sha256: digest,
        team_sha256: digest,
        operator_request_id: null,
        operator_request_sha256: null,
        created_at: now - 100,
        updated_at: now - 50,
        expires_at: now + 900,
        status,
        build_run_id: buildRun,
        completed_tasks: 0,
        total_tasks: 2,
        gate_runs: 0,
        failed_task: null,
        reason: null,
        raw_content_stored: false,
        personal_paths_stored: false,
      },
      null,
      2,
    ),
  );
}

// A valid execution record of request `request` (its id and digest), as a GO
// and its executor would have left it.
export function executionRecord({
  id,
  request = { request_id: 'op1', request_sha256: 'a'.repeat(64) },
  status = 'authorized',
  stage = status,
  created,
  updated = created,
  expires = created + 900,
  reason = null,
  launches = 0,
  launched = null,
  consultation = null,
  buildRun = null,
}) {
  return {
    schema: 'vorlane-operator-execution-v1',
    execution_id: id,
    request_id: request.request_id,
    request_sha256: request.request_sha256,
    project_id: 'app',
    intent: 'consult_only',
    selected_agents: ['qwen'],
    task_sha256: sha256(TASK),
    project_contract_sha256: 'c'.repeat(64),
    target_bindings_sha256: 'd'.repeat(64),
    created_at: created,
    updated_at: updated,
    expires_at: expires,
    status,
    stage,
    reason,
    consultation_id: consultation,
    consultation_run_id: consultation ? 'm1' : null,
    build_run_id: buildRun,
    plan_file: null,
    launch_attempts: launches,
    launched_at: launched,
    started_at: status === 'authorized' ? null : created,
    finished_at: ['cancelled', 'succeeded', 'failed'].includes(status) ? updated : null,
    conversation_confirmation_declared: true,
    native_ui_required: false,
    desktop_required: false,
    one_shot: true,
    raw_task_stored: false,
    raw_model_output_stored: false,
    tmux_target_stored: false,
    credential_stored: false,
    personal_path_stored: false,
  };
}

export function writeExecution(sandbox, fields) {
  const record = executionRecord(fields);
  sandbox.write(`operator/executions/${record.execution_id}.execution`, JSON.stringify(record, null, 2));
  return record;
}

// The executor lease of execution `id` as a live executor holds it: its
// owner file names this test's own process, which stays alive.
export function holdExecutor(sandbox, id) {
  const now = Math.floor(Date.now() / 1000);
  sandbox.write(`operator/executions/.run-${sha256(id).slice(0, 16)}.lease/owner`, `${now}:${process.pid}:1`);
}

// A project "app" ready to be built for real: a Git repository with one
// commit, its gate `test -f src/hello.txt`, the stand-in model service, and
// codex and zudar running as its managed workers, each logging the prompts
// it received to `<sandbox.dir>/<agent>.log`. Returns the repository's path.
export async function startBuildWorkshop(sandbox, agents) {
  // The executor runs Git and the gate's shell.
  for (const program of ['git', 'sh']) {
    const found = spawnSync('which', [program], { encoding: 'utf8' }).stdout.trim();
    fs.symlinkSync(found, path.join(sandbox.bin, program));
  }
  const repo = path.join(sandbox.dir, 'app');
  fs.mkdirSync(repo);
  const git = (...args) => {
    const r = spawnSync('git', args, { cwd: repo, env: sandbox.env(), encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  };
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'Vorlane Test');
  git('config', 'user.email', 'test@vorlane.invalid');
  git('config', 'commit.gpgsign', 'false');
  fs.writeFileSync(path.join(repo, 'README.md'), 'projet de test\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'initial');
  writeProject(sandbox, 'app', repo, { gates: 'test -f src/hello.txt', preferred: agents.join('\x1f') });
  await startModelServer(sandbox);
  const log = (agent) => path.join(sandbox.dir, `${agent}.log`);
  await startAgentClient(sandbox, 'codex', 'codex',
    ['--ask-for-approval', 'never', '--sandbox', 'workspace-write', '--no-alt-screen', '--log', log('codex')], repo, '? for shortcuts');
  await startAgentClient(sandbox, 'zudar', 'zudar', ['--permission-mode', 'auto', '--log', log('zudar')], repo, 'auto mode on');
  for (const agent of agents) sandbox.tmux(['set-option', '-p', '-t', agent, '@vorlane_worker', `write:${agent}`]);
  return repo;
}

// Kills every executor still running in the sandbox, so that none outlives a
// test whatever happened in it: each holds a lease whose owner file names its pid.
export function killExecutors(sandbox) {
  const dir = path.join(sandbox.root, 'operator/executions');
  for (const entry of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    const owner = path.join(dir, entry, 'owner');
    if (!entry.startsWith('.run-') || !fs.existsSync(owner)) continue;
    try {
      process.kill(Number(fs.readFileSync(owner, 'utf8').split(':')[1]), 'SIGKILL');
    } catch {
      // already gone
    }
  }
}
