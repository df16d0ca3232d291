// The Pilote and Plans rules: requests and their checks, the plan's agent
// rows, log titles and states, declared costs, and the run the Plans view
// may resume.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, plain } from "./page.mjs";

const page = loadPage();

const pilotFields = {
  agent: "codex", target: "%1", project: " /srv/p ", objective: " Corrige ", allowedPaths: "src/, tests/\nCargo.toml,,",
  gateCommands: "cargo test\n\n  cargo fmt --check \n", maxTurns: "5", totalTimeoutSecs: "900", turnTimeoutSecs: "240", gateTimeoutSecs: "abc",
};

test("the Pilote request", () => {
  assert.deepEqual(plain(page.pilotRequest(pilotFields)), { request: {
    agent: "codex", target: "%1", project: "/srv/p", objective: "Corrige", allowedPaths: ["src/", "tests/", "Cargo.toml"],
    gateCommands: ["cargo test", "cargo fmt --check"], maxTurns: 5, totalTimeoutSecs: 900, turnTimeoutSecs: 240,
    gateTimeoutSecs: 120, settleSecs: 8,
  } });
  const cases = [
    [{ agent: "" }, "Sélectionne un agent."],
    [{ target: "" }, "Aucun panneau tmux sélectionné."],
    [{ project: "  " }, "Le dossier projet est obligatoire."],
    [{ objective: "" }, "L'objectif est obligatoire."],
    [{ allowedPaths: " , \n" }, "Ajoute au moins un chemin autorisé."],
    [{ gateCommands: "\n \n" }, "Ajoute au moins un gate objectif."],
    [{ maxTurns: "0" }, "Le nombre de tours doit être compris entre 1 et 20."],
    [{ maxTurns: "21" }, "Le nombre de tours doit être compris entre 1 et 20."],
    [{ totalTimeoutSecs: "29" }, "La durée totale doit être d'au moins 30 secondes."],
    [{ turnTimeoutSecs: "8" }, "Le timeout d'un tour doit dépasser 8 secondes."],
    [{ agent: "", target: "" }, "Sélectionne un agent."],
  ];
  for (const [change, message] of cases) assert.equal(page.pilotRequest({ ...pilotFields, ...change }).error, message, JSON.stringify(change));
  assert.equal(page.pilotRequest({ ...pilotFields, turnTimeoutSecs: "9" }).request.turnTimeoutSecs, 9);
  assert.equal(page.pilotRequest({ ...pilotFields, maxTurns: "x" }).request.maxTurns, 5);
});

test("the Pilote and Plans pane selectors", () => {
  const panes = [
    { target: "%1", agentId: "Codex", currentPath: "/srv/proj/sub", label: "c1", currentCommand: "codex", state: "idle" },
    { target: "%2", agentId: "codex", currentPath: "/srv/projet", label: "c2", currentCommand: "node", state: "busy" },
    { target: "%3", agentId: "zudar", currentPath: "/srv/proj", label: "z", currentCommand: "claude", state: "idle" },
    { target: "%4", agentId: "codex", currentPath: "C:\\Work\\Proj\\", label: "w", currentCommand: "codex", state: "idle" },
  ];
  assert.deepEqual(plain(page.pilotPaneOptions(panes, "codex").map((p) => p.target)), ["%1", "%2", "%4"]);
  assert.equal(page.pilotPaneLabel(panes[0]), "c1 · codex · idle");
  assert.deepEqual(plain(page.planPaneOptions(panes, "CODEX", "/srv/proj/").map((p) => p.target)), ["%1"]);
  assert.deepEqual(plain(page.planPaneOptions(panes, "codex", "c:/work/proj").map((p) => p.target)), ["%4"]);
  assert.deepEqual(plain(page.planPaneOptions(panes, "codex", "")), []);
  const within = [["/a/b", "/a", true], ["/a", "/a/", true], ["/ab", "/a", false], ["/a", "/a/b", false]];
  for (const [inner, outer, expected] of within) assert.equal(page.pathWithin(inner, outer), expected, `${inner} in ${outer}`);
});

test("the plan's agent rows", () => {
  const tasks = [
    { id: "t1", agent: "codex", fallbackAgents: [], target: "%9" },
    { id: "t2", agent: "zudar", fallbackAgents: ["Codex"], target: null },
    { id: "t3", agent: "zudar", fallbackAgents: [], target: null },
  ];
  assert.deepEqual(plain(page.planTargetGroups(tasks).map(({ agent, note, target }) => ({ agent, note, target }))), [
    { agent: "codex", note: "secours autorisé · t1 · t2", target: "%9" },
    { agent: "zudar", note: "t2 · t3", target: null },
  ]);
  assert.deepEqual(plain(page.planTargetGroups([])), []);
});

test("the Plans request", () => {
  const preview = { approvalContractReady: true, tasks: [] };
  const fields = { planPath: " /p/work.toml ", project: " /p ", maxTurns: "", totalTimeoutSecs: "2700", turnTimeoutSecs: "240", gateTimeoutSecs: "1" };
  const targets = [{ agent: "zudar", target: "%2" }];
  assert.deepEqual(plain(page.planRequest(fields, preview, targets, "m17")), { request: {
    planPath: "/p/work.toml", project: "/p", targets: [{ agent: "zudar", target: "%2" }], resumeRunId: "m17",
    maxTurns: 5, totalTimeoutSecs: 2700, turnTimeoutSecs: 240, gateTimeoutSecs: 1, settleSecs: 8,
  } });
  assert.equal(page.planRequest(fields, preview, [], null).request.resumeRunId, null);
  const cases = [
    [null, fields, targets, "Charge un Work Plan valide."],
    [{ ...preview, approvalContractReady: false }, { ...fields, project: "" }, [],
      "Le Work Plan doit exiger une approbation humaine pour écrire des fichiers et exécuter des commandes."],
    [preview, { ...fields, project: " " }, targets, "Le dossier projet est obligatoire."],
    [preview, fields, [{ agent: "zudar", target: "" }], "Associe chaque agent à un panneau tmux."],
    [preview, { ...fields, maxTurns: "21" }, targets, "Les tours doivent être compris entre 1 et 20."],
    [preview, { ...fields, totalTimeoutSecs: "10" }, targets, "La durée totale doit être d'au moins 30 secondes."],
    [preview, { ...fields, turnTimeoutSecs: "8" }, targets, "Le timeout d'un tour doit dépasser 8 secondes."],
  ];
  for (const [p, f, t, message] of cases) assert.equal(page.planRequest(f, p, t, null).error, message, message);
  assert.equal(page.planPreviewLine({ tasks: [1, 2], digest: "fnv1a64:0f", maxDurationMin: 45, approvalContractReady: true }),
    "2 tâche(s) · fnv1a64:0f · 45 min · approbation humaine : fichiers + commandes");
  assert.equal(page.planPreviewLine({ tasks: [], digest: "d", maxDurationMin: 0, approvalContractReady: false }),
    "0 tâche(s) · d · — min · contrat d'approbation incomplet");
});

test("log titles, marks and the states after an event", () => {
  assert.equal(page.pilotLogTitle({ kind: "dispatch", turn: 2 }), "Injection · tour 2");
  assert.equal(page.pilotLogTitle({ kind: "started", turn: 0 }), "Démarrage");
  assert.equal(page.pilotLogTitle({ kind: "task_started", turn: 0 }), "Pilote");
  assert.equal(page.planLogTitle({ kind: "task_finished", taskId: "t1" }), "Verdict · t1");
  assert.equal(page.planLogTitle({ kind: "stopped" }), "Plan");
  assert.equal(page.planLogTitle({ kind: "skipped", taskId: null }), "Reprise");
  const marks = [["green", "green"], ["red", "red"], ["blocked", "red"], ["running", "running"], [undefined, "running"]];
  for (const [status, mark] of marks) assert.equal(page.logMark(status), mark);
  const pilot = [
    [{ kind: "gate", status: "green" }, "Gate vert"], [{ kind: "stopped", status: "red" }, "Arrêté"],
    [{ kind: "timeout", status: "blocked" }, "Arrêté"], [{ kind: "dispatch", status: "running" }, "En cours"],
  ];
  for (const [e, label] of pilot) assert.equal(page.pilotEventState(e).label, label);
  const plan = [
    [{ kind: "finished", status: "green" }, "Plan vert"], [{ kind: "finished", status: "blocked" }, "Suspendu"],
    [{ kind: "task_finished", status: "blocked" }, "Suspendu"], [{ kind: "gate", status: "red" }, "En cours"],
  ];
  for (const [e, label] of plan) assert.equal(page.planEventState(e).label, label);
  assert.deepEqual(plain(page.planProgress({ completedTasks: 1, totalTasks: 3, taskId: "t2" })), { step: "1 / 3", active: "t2", percent: 33 });
  assert.deepEqual(plain(page.planProgress({})), { step: "0 / 0", active: "—", percent: 0 });
});

test("history rows", () => {
  const state = { runId: "m1", project: "p", completed: false, updatedAt: 1700000000,
    tasks: [{ id: "a", status: "succeeded" }, { id: "b", status: "failed" }, { id: "c", status: "pending" }] };
  const row = page.planHistoryRow(state);
  assert.equal(row.head, "p · 1/3");
  assert.equal(row.verdict, "b");
  assert.match(row.meta, /^\d\d\/\d\d \d\d:\d\d · m1$/);
  assert.equal(page.planHistoryRow({ ...state, tasks: [{ id: "a", status: "pending" }] }).verdict, "INCOMPLET");
  assert.equal(page.planHistoryRow({ ...state, completed: true }).verdict, "VERT");
  // The program's offer decides the row's action: a run held by a process
  // (the command line's, say) is running, never offered a resume.
  const offers = [["resumable", true, "terminé"], ["running", false, "en cours"], ["finished", false, "terminé"]];
  for (const [offer, resumable, action] of offers) {
    const r = page.planHistoryRow({ ...state, offer });
    assert.equal(r.resumable, resumable, offer);
    if (!resumable) assert.equal(r.action, action, offer);
  }
  const receipt = page.pilotHistoryRow({ agent: "codex", project: "p", success: false, reason: "max_turns", finishedAt: 0, turns: 3, gateRuns: 4 });
  assert.equal(receipt.head, "codex · p");
  assert.equal(receipt.verdict, "max_turns");
  assert.equal(receipt.gates, "4 gate(s)");
});

// The Plans view's resume id: only its own run's, kept by a refused resume.
test("the Plans view resumes only a run it started", () => {
  const cases = [
    ["a build's events do not give a resume id", (t) => {
      t.event({ runId: "b1", kind: "started" });
      t.event({ runId: "b1", kind: "finished", status: "blocked" });
    }, null],
    ["the run it starts gives its id from its first event", (t) => {
      t.started(null);
      t.event({ runId: "m1", kind: "started" });
      t.event({ runId: "m1", kind: "task_finished", status: "blocked" });
    }, "m1"],
    ["a foreign run's events while a start waits do not count", (t) => {
      t.started(null);
      t.event({ runId: "b1", kind: "task_started" });
    }, null],
    ["a suspended run keeps its id for the next start", (t) => {
      t.started(null);
      t.answered({ runId: "m1", success: false });
      t.event({ runId: "b2", kind: "started" });
    }, "m1"],
    ["a green run clears it", (t) => {
      t.started(null);
      t.event({ runId: "m1", kind: "started" });
      t.answered({ runId: "m1", success: true });
    }, null],
    ["a refused resume keeps the run it resumes", (t) => {
      t.choose("m0");
      t.started("m0");
      t.failed();
    }, "m0"],
    ["a refused resume, then a foreign start, then the resume again", (t) => {
      t.choose("m0");
      t.started("m0");
      t.failed();
      t.event({ runId: "b4", kind: "started" });
      t.started(t.resumeId);
      t.event({ runId: "m0", kind: "task_started" });
      t.answered({ runId: "m0", success: false });
    }, "m0"],
    ["a refused new start leaves nothing to resume", (t) => {
      t.started(null);
      t.failed();
    }, null],
    ["a refused new start learns nothing from a foreign start event", (t) => {
      t.started(null);
      t.event({ runId: "b3", kind: "started" });
      t.failed();
      t.event({ runId: "b3", kind: "finished", status: "blocked" });
    }, null],
    ["a resume follows its own id only", (t) => {
      t.choose("m0");
      t.started("m0");
      t.event({ runId: "b1", kind: "started" });
      t.event({ runId: "m0", kind: "started" });
    }, "m0"],
    ["the status adopts only the run the view started", (t) => {
      t.status("b1");
    }, null],
    ["the status of its own run", (t) => {
      t.started(null);
      t.event({ runId: "m1", kind: "started" });
      t.answered({ runId: "m1", success: true });
      t.status("m1");
    }, "m1"],
    ["a history row's Reprendre names the run", (t) => {
      t.choose("m5");
    }, "m5"],
  ];
  for (const [name, steps, expected] of cases) {
    const t = page.createPlanRunTracker();
    steps(t);
    assert.equal(t.resumeId, expected, name);
  }
});

test("a resume belongs to its Work Plan and ends with its state", () => {
  const t = page.createPlanRunTracker();
  t.started(null, "/p/a.toml");
  t.event({ runId: "m1", kind: "started" });
  t.answered({ runId: "m1", success: false });
  assert.equal(t.resumeFor("/p/a.toml"), "m1");
  // Another plan loaded offers a new run; the first one still resumes its run.
  assert.equal(t.resumeFor("/p/b.toml"), null);
  assert.equal(t.resumeFor("/p/a.toml"), "m1");
  // A history row chosen with a plan loaded resumes with that plan.
  t.choose("m0", "/p/b.toml");
  assert.equal(t.resumeFor("/p/b.toml"), "m0");
  assert.equal(t.resumeFor("/p/a.toml"), null);
  // A resume refused because the run left no state offers a new run.
  t.started("m0", "/p/b.toml");
  t.failed();
  const refusal = "Plan : aucun run « m0 » à reprendre (pas d'état local)";
  assert.equal(page.isResumeWithoutState(refusal), true);
  assert.equal(page.isResumeWithoutState("session tmux introuvable"), false);
  t.forget();
  assert.equal(t.resumeFor("/p/b.toml"), null);
});

// A start's answer: a refusal before the first task is shown whole; a
// suspended run keeps its label.
test("a plan start's answer", () => {
  const refusal = "le plan m1 est déjà en cours dans un autre processus ; attends sa fin ou arrête-le avec vorlane orchestrate stop m1";
  const cases = [
    [{ runId: "m1", success: true, stateFile: "pilot/plans/m1.state" }, { kind: "green", label: "Plan vert", error: "" }],
    [{ runId: "m1", success: false, stateFile: "pilot/plans/m1.state", reason: "gate rouge" }, { kind: "red", label: "Suspendu", error: "" }],
    [{ runId: "m1", success: false, stateFile: "", reason: refusal }, { kind: "red", label: "Bloqué", error: refusal }],
  ];
  for (const [result, expected] of cases) assert.deepEqual(plain(page.planRunOutcome(result)), expected, JSON.stringify(result));
});

// The header's "↻ Reprendre" follows the program's history: a run it
// reports running or finished is no longer the resume id.
test("the history withdraws a resume the program no longer offers", () => {
  const cases = [["running", null], ["finished", null], ["resumable", "m1"]];
  for (const [offer, expected] of cases) {
    const t = page.createPlanRunTracker();
    t.choose("m1", "/p/a.toml");
    t.started("m1", "/p/a.toml");
    t.answered({ runId: "m1", success: false });
    t.history([{ runId: "m0", offer: "finished" }, { runId: "m1", offer }]);
    assert.equal(t.resumeFor("/p/a.toml"), expected, offer);
  }
  // A run the history does not list (older than its rows) keeps its resume.
  const t = page.createPlanRunTracker();
  t.choose("m9", "/p/a.toml");
  t.history([{ runId: "m1", offer: "running" }]);
  assert.equal(t.resumeFor("/p/a.toml"), "m9");
});

test("declared costs and budgets", () => {
  const cost = [
    [{ amount: "12,5", currency: " eur ", planId: " max-20x " }, { agent: "codex", planId: "max-20x", monthlyMinor: 1250, currency: "EUR" }],
    [{ amount: "0.015", currency: "usd", planId: "" }, { agent: "codex", planId: null, monthlyMinor: 2, currency: "USD" }],
  ];
  for (const [fields, args] of cost) assert.deepEqual(plain(page.costDeclaration("codex", fields).args), args);
  for (const fields of [{ amount: "0", currency: "EUR" }, { amount: "abc", currency: "EUR" }, { amount: "", currency: "EUR" },
    { amount: "5", currency: "EURO" }, { amount: "5", currency: "E1R" }, { amount: "-3", currency: "EUR" }]) {
    assert.equal(page.costDeclaration("codex", fields).error, "Coût mensuel ou devise invalide.", JSON.stringify(fields));
  }
  assert.deepEqual(plain(page.budgetDeclaration("codex", { total: "100", spent: "" }).args), { agent: "codex", total: 100, spent: 0 });
  for (const fields of [{ total: "0", spent: "1" }, { total: "", spent: "1" }, { total: "5", spent: "-1" }]) {
    assert.equal(page.budgetDeclaration("codex", fields).error, "Budget déclaré invalide.");
  }
  const row = page.costRowOf({}, "kimi");
  assert.equal(row.planSource, "not_exposed");
  assert.equal(row.detail, "coût non détecté");
  assert.equal(page.costAmountField({ costStatus: "user_declared", minMinor: 1250 }), "12.50");
  assert.equal(page.costAmountField({ costStatus: "catalog", minMinor: 1250 }), "");
});

test("the proven subtotal of monthly costs", () => {
  const r = (min, max, currency) => ({ minMinor: min, maxMinor: max, currency });
  const cases = [
    [[r(2000, 2000, "EUR"), r(1000, 20000, "EUR"), r(500, 500, "USD")], "2020-01-01",
      "Sous-total prouvé : 30.00–220.00 EUR/mois + 5.00 USD/mois · catalogue 2020-01-01"],
    [[r(2000, 2000, "EUR"), r(null, null, null)], "", "Sous-total prouvé : 20.00 EUR/mois · 1 coût(s) inconnu(s) · catalogue non daté"],
    [[r(null, 10, "EUR")], null, "Sous-total prouvé : 1 coût(s) inconnu(s) · catalogue non daté"],
    [[], null, "Sous-total prouvé : Aucun coût prouvé · catalogue non daté"],
  ];
  for (const [rows, date, expected] of cases) assert.equal(page.costSubtotal(rows, date), expected);
});
