// The Atelier and Arène rules: the run-state machine, the arena's winner
// and recommendation, the runs field, the local construction.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, plain } from "./page.mjs";

const page = loadPage();

// Runs steps (method names, with an argument after ":") on a fresh machine.
function walk(steps) {
  const m = page.createRunMachine(page.ATELIER_TEXTS);
  const answers = steps.map((step) => {
    const [name, arg] = step.split(":");
    return m[name](arg);
  });
  return { m, answers };
}

test("the laboratory run states", () => {
  const cases = [
    ["a launch queues", ["launch"], "queued", [true]],
    ["a second launch while pending is refused", ["launch", "launch"], "queued", [true, false]],
    ["the first phase event runs", ["launch", "phase:propositions"], "running", [true, true]],
    ["a phase after a stop is ignored", ["launch", "stop", "phase:x"], "cancelling", [true, true, false]],
    ["a result after a stop is a cancellation", ["launch", "phase:x", "stop", "succeeded"], "cancelled", [true, true, true, "cancelled"]],
    ["a result without a stop succeeds", ["launch", "succeeded"], "succeeded", [true, "succeeded"]],
    ["an error naming coop-cancelled is a cancellation", ["launch", "failed:Coop-Cancelled par le fichier stop"], "cancelled", [true, "cancelled"]],
    ["an error is a failure", ["launch", "failed:modèle absent"], "failed", [true, "failed"]],
    ["an error after a stop is a cancellation", ["launch", "stop", "failed:timeout"], "cancelled", [true, true, "cancelled"]],
    ["a failed stop goes back to running", ["launch", "stop", "stopFailed"], "running", [true, true, true]],
    ["a stop only while active", ["stop"], "idle", [false]],
    ["a stop failure after the end changes nothing", ["launch", "stop", "succeeded", "stopFailed"], "cancelled", [true, true, "cancelled", false]],
    ["a new run after the end", ["launch", "failed:x", "launch"], "queued", [true, "failed", true]],
  ];
  for (const [name, steps, state, answers] of cases) {
    const r = walk(steps);
    assert.equal(r.m.state, state, name);
    assert.deepEqual(plain(r.answers), answers, name);
  }
  const { m } = walk(["launch", "stop", "stopFailed"]);
  assert.equal(m.stopRequested, false);
  assert.equal(m.detail, "Exécution toujours active · tu peux redemander l'arrêt");
});

test("what a laboratory view shows in each state", () => {
  const view = (steps, texts = page.ATELIER_TEXTS) => {
    const m = page.createRunMachine(texts);
    for (const s of steps) {
      const [name, arg] = s.split(":");
      m[name](arg);
    }
    return plain(m.view());
  };
  assert.deepEqual(view([]), {
    busy: false, runDisabled: false, runLabel: "Lancer", stopShown: false, phaseShown: false, phaseText: "",
    working: false, workingTitle: "Atelier local", workingDetail: "Coopération locale",
  });
  const queued = view(["launch"]);
  assert.equal(queued.runLabel, "Coopération en cours");
  assert.equal(queued.phaseText, "Mise en file de la coopération locale…");
  assert.equal(queued.stopShown, true);
  assert.equal(view(["launch", "phase:"]).phaseText, "Coopération en cours…");
  assert.equal(view(["launch", `phase:${"é".repeat(200)}`]).phaseText, "é".repeat(180));
  const cancelling = view(["launch", "stop"]);
  assert.equal(cancelling.runLabel, "Arrêt en cours");
  assert.equal(cancelling.stopShown, false);
  assert.equal(cancelling.workingTitle, "Arrêt…");
  assert.equal(cancelling.phaseText, "Arrêt demandé… la coopération se termine proprement.");
  const cancelled = view(["launch", "stop", "succeeded"]);
  assert.equal(cancelled.phaseShown, true);
  assert.equal(cancelled.working, false);
  assert.equal(cancelled.phaseText, "Annulée (cancelled) · aucun nouveau résultat ne sera affiché");
  assert.equal(view(["launch", "stop", "succeeded"], page.ARENA_TEXTS).phaseText, "Annulée (cancelled) · aucun verdict produit");
  assert.equal(view(["launch"], page.ARENA_TEXTS).runLabel, "Arène en cours");
  assert.equal(view(["launch", "stop"], page.ARENA_TEXTS).workingTitle, "Arrêt arène…");
  assert.equal(view(["launch", "succeeded"]).phaseShown, false);
});

test("the arena's winner", () => {
  const row = (rate, tokens) => ({ rate, tokens });
  const cases = [
    [[], -1],
    [[row(0, 10), row(0, 5)], -1],
    [[row(50, 100), row(80, 300), row(80, 200)], 2],
    [[row(80, 200), row(80.0000005, 200)], 0],
    [[row(80, 200), row(80.00001, 900)], 1],
    [[row(100, 50), row(100, 50)], 0],
  ];
  for (const [rows, expected] of cases) assert.equal(page.arenaWinner(rows), expected, JSON.stringify(rows));
  assert.deepEqual(plain(page.arenaRowTexts({ label: "qwen", rate: 66.6, ci_lo: 20.4, ci_hi: 93.6, tokens: 812.4, delay: 3.14, n: 3, successes: 2 }, true)), {
    label: "qwen ✓", rate: "67%", width: 67, ci: "IC [20, 94]", successes: "2/3 succès", delay: "⏱ 3.1s", tokens: "🎟 812 tk",
  });
  assert.equal(page.arenaRowTexts({ label: "x", rate: 0 }, false).delay, "⏱ 0.0s");
});

test("the arena's recommendation, runs field and prediction", () => {
  assert.equal(page.recoLine("# Arène\n\n**qwen** suffit\n\n# fin\n  "), "**qwen** suffit");
  assert.equal(page.recoLine("# seul titre"), "");
  assert.equal(page.recoLine(undefined), "");
  const runs = [["12", 9], ["1", 3], ["", 3], ["abc", 3], ["5", 5], ["7.9", 7]];
  for (const [text, expected] of runs) assert.equal(page.arenaRuns(text), expected, text);
  assert.equal(page.predictionText({ arrangement: "qwen+phi", enough_data: true, floor_pct: 71.6 }),
    "Prédiction (avant de lancer) : qwen+phi devrait suffire — plancher Wilson 72%. v0 comptage + Wilson, pré-ML.");
  assert.equal(page.predictionText({ arrangement: "qwen", enough_data: false, floor_pct: 0 }),
    "Prédiction (avant de lancer) : qwen devrait suffire — données encore insuffisantes — lance quelques arènes. v0 comptage + Wilson, pré-ML.");
  assert.deepEqual(plain(page.skillRowTexts({ agent: "qwen", role: "coder", rate: 66.7, wins: 2, trials: 3 })), { who: "qwen coder", score: "67% 2/3" });
});

test("the example chips", () => {
  assert.equal(page.exampleChipLabel("Explique RAG vs fine-tuning en 4 lignes."), "Explique RAG vs fine-tuning en 4 lignes.");
  const long = "Propose 3 noms + slogan pour un outil d'IA locale.";
  assert.equal(page.exampleChipLabel(long), `${long.slice(0, 38)}…`);
  assert.equal(page.exampleChipLabel("x".repeat(40)), "x".repeat(40));
  assert.equal(page.exampleChipLabel("x".repeat(41)), `${"x".repeat(38)}…`);
});

test("the local construction request and its outcome", () => {
  const fields = { projectPath: " /p ", relativePath: " a.py, b.py ", objective: " o ", model: "  ", gate: " g ", maxTurns: "", dryRun: true };
  assert.deepEqual(plain(page.constructRequest(fields)), {
    request: { projectPath: "/p", relativePath: "a.py, b.py", objective: "o", model: null, gate: "g", maxTurns: 3, dryRun: true },
  });
  for (const missing of ["projectPath", "relativePath", "objective"]) {
    assert.equal(page.constructRequest({ ...fields, [missing]: " " }).error, "Projet, fichier et objectif sont requis.");
  }
  const base = { turnsUsed: 2, relativePath: "a.py", bytesWritten: 10, tokenKind: "estimated", gatePassed: true,
    finalPath: "", stagedPath: "/s/a.py", gateOutput: "" };
  const cases = [
    [{ ...base, promoted: true }, "Promu · a.py · 2 tour(s)"],
    [{ ...base, promoted: false }, "Dry-run OK · staging seul"],
    [{ ...base, promoted: false, gatePassed: false }, "Gate rouge · 2 tour(s) · staging conservé"],
    [{ ...base, promoted: true, tokenKind: "measured", measuredPromptTokens: 12, measuredGeneratedTokens: null }, "Promu · a.py · 2 tour(s) · tok 12/0"],
  ];
  for (const [r, status] of cases) assert.equal(page.constructOutcome(r).status, status);
  assert.deepEqual(plain(page.constructOutcome({ ...base, promoted: false, gateOutput: "ok\n" }).lines),
    ["gate=VERT · tours=2 · bytes=10", "stage: /s/a.py", "sortie gate:\nok\n"]);
});
