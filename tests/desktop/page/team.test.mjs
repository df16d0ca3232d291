// The Dozezariz team rules: pane binding, workshop choice, hints and the
// forecast's arrangements.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, plain } from "./page.mjs";

const page = loadPage();

const ROSTER = [
  { id: "codex", display: "Codex", kind: "Cloud", free: false, model: null },
  { id: "grok", display: "Grok", kind: "Cloud", free: false, model: null },
  { id: "kimi", display: "Kimi", kind: "Cloud", free: false, model: null },
  { id: "qwen", display: "Qwen", kind: "Local", free: true, model: "qwen2.5:latest" },
  { id: "phi", display: "Phi", kind: "Local", free: true, model: "phi3:mini" },
  { id: "mistral", display: "Mistral", kind: "Local", free: true, model: "mistral:7b" },
  { id: "gpu", display: "GPU", kind: "GpuWorker", free: true, model: null },
  { id: "zudar", display: "Zudar", kind: "Cloud", free: false, model: null },
];

const pane = (target, extra) => ({
  target, label: target, agentId: "codex", projectId: null, consultationReady: true, writeReady: false,
  managedWorker: false, state: "ready", detail: "", ...extra,
});

test("the roster gives local agents in palette order and one node per model or cloud agent", () => {
  const locals = page.localAgents(ROSTER);
  assert.deepEqual(plain(locals), [
    { id: "qwen", model: "qwen2.5:latest", colour: "#16e0c8" },
    { id: "phi", model: "phi3:mini", colour: "#7c5cff" },
    { id: "mistral", model: "mistral:7b", colour: "#ff9f43" },
  ]);
  const nodes = page.teamNodes(ROSTER, locals);
  assert.deepEqual(nodes.map((n) => `${n.id}:${n.kind}:${n.model}:${n.selected}:${n.colour}`), [
    "codex:cloud:forfait:true:#c99a52", "grok:cloud:forfait:true:#c99a52", "kimi:cloud:forfait:false:#c99a52",
    "qwen:local:qwen2.5:latest:true:#16e0c8", "phi:local:phi3:mini:false:#7c5cff",
    "mistral:local:mistral:7b:false:#ff9f43", "zudar:cloud:forfait:true:#c99a52",
  ]);
  assert.equal(page.agentColour(locals, "gpu"), page.DIM_COLOUR);
  assert.deepEqual(plain(page.localAgents([])), []);
});

test("a cloud node's target after a pane refresh", () => {
  const node = (target, selected = true) => ({ id: "codex", kind: "cloud", selected, target });
  const worker = pane("%w", { projectId: "atelier-vorlane", managedWorker: true, writeReady: true });
  const worker2 = pane("%w2", { projectId: "atelier-vorlane", managedWorker: true, writeReady: true });
  const projectPane = pane("%p", { projectId: "atelier-vorlane" });
  const general = pane("%g");
  const generalWorker = pane("%gw", { managedWorker: true });
  const cases = [
    ["a write-ready worker of the project beats a plain pane of it", node(""), [projectPane, worker], "%w"],
    ["a pane of the project beats a general pane", node(""), [general, projectPane], "%p"],
    ["a general pane when nothing else", node(""), [general], "%g"],
    ["never a general managed worker", node(""), [generalWorker], ""],
    ["the current worker stays though another is listed first", node("%w2"), [worker, worker2], "%w2"],
    ["a current plain pane is re-inferred", node("%g"), [general, worker], "%w"],
    ["panes that are not ready are skipped", node(""), [pane("%x", { consultationReady: false })], ""],
    ["another agent's panes are skipped", node(""), [pane("%z", { agentId: "zudar" })], ""],
    ["the agent matches ignoring case", node(""), [pane("%c", { agentId: "CODEX" })], "%c"],
    ["a panes list without any gives none", node("%gone"), [], ""],
  ];
  for (const [name, n, panes, expected] of cases) {
    assert.equal(page.inferTarget(n, panes, "atelier-vorlane", false), expected, name);
  }
  assert.equal(page.inferTarget(node("%gone"), [general], "atelier-vorlane", true), "%gone", "preserved when selected");
  assert.equal(page.inferTarget(node("%gone", false), [general], "atelier-vorlane", true), "%g", "only a selected node keeps it");
});

test("the workshop selection", () => {
  const p = (id) => ({ id, name: id });
  const list = [p("alpha"), p("beta-vorlane"), p("atelier-vorlane")];
  const cases = [
    ["the preferred selectable id", list, "beta-vorlane", null, false, "beta-vorlane"],
    ["else atelier-vorlane", list, "alpha", null, false, "atelier-vorlane"],
    ["else the first selectable", [p("alpha"), p("x-vorlane"), p("y-vorlane")], "alpha", null, false, "x-vorlane"],
    ["none when nothing is selectable", [p("alpha")], "alpha", null, false, null],
    ["a requested id is taken when nothing is selectable", [p("alpha")], "alpha", null, true, "alpha"],
    ["an Operator request's project is selectable", [p("alpha"), p("atelier-vorlane")], "alpha", "alpha", false, "alpha"],
  ];
  for (const [name, projects, wanted, operator, requested, expected] of cases) {
    assert.equal(page.pickProject(projects, wanted, operator, requested), expected, name);
  }
  assert.equal(page.preferredProjectId("op", "cur"), "op");
  assert.equal(page.preferredProjectId(null, "cur"), "cur");
  assert.equal(page.preferredProjectId(null, null), "atelier-vorlane");
  assert.deepEqual(plain(page.selectableProjects([p("a"), p("b")], null)), []);
});

test("the workshop hint and contract rows", () => {
  const project = {
    id: "atelier-vorlane", name: "Atelier", localPath: "/srv/work/atelier-vorlane/", gates: ["python3 verify.py", "x"],
    allowedPaths: ["src"], gitReady: true,
  };
  assert.deepEqual(plain(page.projectSummary(project)), {
    hint: "atelier-vorlane · 2 gate(s) · 1 chemin(s) · écriture possible après GO",
    tooltip: "Atelier",
    rows: { atelier: "Atelier", gate: "python3 verify.py", perimetre: "1 chemin(s)", ecriture: "Après synthèse + autorisation" },
  });
  const noGit = page.projectSummary({ ...project, localPath: "", gates: [], gitReady: false });
  assert.equal(noGit.hint, "Atelier · 0 gate(s) · 1 chemin(s) · écriture interdite");
  assert.equal(noGit.rows.gate, "Aucune");
  assert.equal(noGit.rows.ecriture, "Interdite");
  assert.equal(page.projectSummary(null).hint, "Aucun atelier configuré — le parcours simple attend un atelier *-vorlane.");
});

test("the team hints and the team head", () => {
  const nodes = (...specs) => specs.map(([id, kind, selected, target]) => ({ id, label: id.toUpperCase(), kind, selected, target }));
  const panes = [pane("%c"), pane("%z", { agentId: "zudar", consultationReady: false })];
  const cases = [
    [nodes(["codex", "cloud", false, ""]), "Sélectionne au moins une IA", "Aucune IA"],
    [nodes(["codex", "cloud", true, "%c"]), "1 IA sélectionnée et prête · consultation sans écriture", "1/1 prête"],
    [nodes(["codex", "cloud", true, "%c"], ["qwen", "local", true, ""]),
      "2 IA sélectionnées et prêtes · consultation sans écriture", "2/2 prêtes"],
    [nodes(["codex", "cloud", true, "%c"], ["zudar", "cloud", true, "%z"], ["grok", "cloud", true, ""]),
      "1/3 prêtes · ZUDAR, GROK à raccorder", "1/3 prête"],
  ];
  for (const [n, hint, head] of cases) {
    assert.equal(page.teamHint(n, panes), hint);
    assert.equal(page.teamHead(n, panes), head);
  }
});

test("pane options, card state lines and the launch button", () => {
  const worker = pane("%w", { label: "codex-w", projectId: "p", managedWorker: true, writeReady: true, modelId: "gpt-5", modeId: "auto", state: "idle" });
  assert.equal(page.paneOptionLabel(worker, "p"), "codex-w · worker RW · gpt-5 · auto · idle");
  assert.equal(page.paneOptionLabel(pane("%p", { label: "c", projectId: "p" }), "p"), "c · projet · ready");
  assert.equal(page.paneOptionLabel(pane("%g", { label: "c" }), "p"), "c · général · ready");
  assert.deepEqual(plain(page.cardPanes({ id: "codex" }, [pane("%a"), worker]).map((x) => x.target)), ["%w", "%a"]);

  const node = { id: "codex", kind: "cloud", model: "forfait", target: "%w", runtimeState: "", runtimeDetail: "", runtimeDeadline: 0 };
  const subs = { codex: { minMinor: 2000, maxMinor: 2000, currency: "EUR", costStatus: "catalog" } };
  const detailed = { ...worker, detail: "prêt dans /home/ana/x", quotaState: "low" };
  assert.equal(page.cardStateLine(node, [detailed], "p", subs, 0),
    "prêt dans <path> · gpt-5 · mode auto · quota low · 20.00 EUR/mois catalogue · atelier actif");
  assert.equal(page.cardStateLine(node, [{ ...worker, quotaState: "unknown", modelId: null, modeId: null }], "q", {}, 0), "session générale");
  assert.equal(page.cardStateLine({ ...node, target: "" }, [worker], "p", {}, 0), "Session tmux prête requise");
  assert.equal(page.cardStateLine({ ...node, kind: "local", model: "qwen2.5" }, [], "p", {}, 0), "Ollama direct · qwen2.5");
  assert.equal(page.cardStateLine({ ...node, runtimeState: "injected", runtimeDetail: "consigne envoyée", runtimeDeadline: 130 }, [], "p", {}, 100),
    "consigne envoyée · 30s max");
  assert.equal(page.cardStateLine({ ...node, runtimeState: "queued", runtimeDeadline: 50 }, [], "p", {}, 100), "queued · 0s max");
  assert.equal(page.cardStateLine({ ...node, runtimeState: "settled" }, [], "p", {}, 100), "settled");

  assert.equal(page.needsLaunch(node, [worker], "p"), false);
  assert.equal(page.needsLaunch(node, [worker], "other"), true);
  assert.equal(page.needsLaunch({ ...node, kind: "local" }, [], "p"), false);
  assert.equal(page.launchLabel({ label: "Codex" }, { id: "p", name: "Atelier" }), "Ouvrir Codex dans Atelier");
  assert.equal(page.launchLabel({ label: "Codex" }, null), "Ouvrir une session Vorlane");
});

test("a consultation's end leaves no node waiting", () => {
  // [state before the end, detail before, line after]
  const cases = [
    ["queued", "requête locale préparée", "sans réponse"],
    ["injected", "génération Ollama · qwen2.5", "sans réponse"],
    ["running", "", "sans réponse"],
    ["settled", "réponse locale reçue en 3s", "réponse locale reçue en 3s"],
    ["failed", "génération locale impossible", "génération locale impossible"],
    ["cancelled", "atelier annulé", "atelier annulé"],
    ["timeout", "délai dépassé", "délai dépassé"],
    ["", "", "Ollama direct · qwen2.5"],
  ];
  const nodes = cases.map(([runtimeState, runtimeDetail]) =>
    ({ id: "qwen", kind: "local", model: "qwen2.5", target: "", runtimeState, runtimeDetail, runtimeDeadline: 1000 }));
  page.endWaitingNodes(nodes);
  cases.forEach(([state, , line], i) => {
    assert.equal(page.cardStateLine(nodes[i], [], "p", {}, 100), line, state);
    // Nobody is still counted as working in the banner.
    assert.equal(page.WAITING_NODE_STATES.includes(nodes[i].runtimeState), false, state);
  });
  assert.equal(plain(page.bannerText({ live: "", buildActive: false, steps: new Map(), nodes: nodes.map((n) => ({ ...n, selected: true })) })).detail,
    "1/8 réponse(s) reçue(s) · attente bornée");
});

test("a failed consultation names why its members failed, not those stopped or answered", () => {
  const node = (id, runtimeState, runtimeDetail) => ({ id, runtimeState, runtimeDetail });
  const cases = [
    ["one member failed", [node("qwen", "failed", "HTTP 500"), node("codex", "cancelled", "annulé")], "qwen : HTTP 500"],
    ["a timeout and a failure, in card order",
      [node("codex", "timeout", "délai dépassé"), node("phi", "settled", "réponse locale reçue en 2s"), node("qwen", "failed", "HTTP 500")],
      "codex : délai dépassé · qwen : HTTP 500"],
    ["nobody failed", [node("qwen", "cancelled", "annulé"), node("phi", "unanswered", "sans réponse")], ""],
    ["a failure without its why", [node("qwen", "failed", "")], ""],
  ];
  for (const [name, nodes, want] of cases) assert.equal(page.memberFailures(nodes), want, name);
});

test("the autonomy status line", () => {
  const now = 1000000;
  const active = { active: true, expiresAt: now + 1800, transitionsUsed: 1, maxTransitions: 4, allowedAgents: ["codex", "zudar"] };
  assert.equal(page.autonomyLine("p", active, now), "Actif 1 h max · 1/4 transitions · codex, zudar");
  assert.equal(page.autonomyLine("p", { ...active, expiresAt: now + 3601 }, now), "Actif 2 h max · 1/4 transitions · codex, zudar");
  assert.equal(page.autonomyLine("p", { ...active, expiresAt: now - 10 }, now), "Actif 1 h max · 1/4 transitions · codex, zudar");
  assert.equal(page.autonomyLine("p", { active: false, detail: "grant expiré" }, now), "grant expiré");
  assert.equal(page.autonomyLine("p", { active: false, detail: "" }, now), "Mode autonome fermé pour cet atelier.");
  assert.equal(page.autonomyLine("p", null, now), "Reprises et changements de profil soumis au consentement de l’atelier.");
  assert.equal(page.autonomyLine(null, active, now), "Atelier indisponible pour le mode autonome.");
});

test("the forecast's arrangements and cards", () => {
  const locals = page.localAgents(ROSTER);
  const nodes = page.teamNodes(ROSTER, locals);
  assert.deepEqual(plain(page.forecastArrangements(nodes, locals)), [["codex", "grok", "qwen", "zudar"], ["qwen", "phi", "mistral"]]);
  const none = nodes.map((n) => ({ ...n, selected: false }));
  assert.deepEqual(plain(page.forecastArrangements(none, locals)), [["qwen"], ["qwen", "phi", "mistral"]]);
  const localsOnly = nodes.map((n) => ({ ...n, selected: n.kind === "local" }));
  assert.deepEqual(plain(page.forecastArrangements(localsOnly, locals)), [["qwen", "phi", "mistral"]]);
  assert.deepEqual(plain(page.forecastArrangements(none, [])), [["qwen"]]);
  assert.deepEqual(plain(page.shadowCard({ arrangement: "qwen", cloud_tk: null, local_tk: 1234.6, delay_s_est: 12, risk: "bas", note: "n" })),
    { arrangement: "qwen", cloud: "☁ inconnu", local: "🖥 ~1235 tk", delay: "⏱ 12.0 s", risk: "Risque bas", note: "n" });
  assert.equal(page.shadowCard({ cloud_tk: 10, local_tk: null, delay_s_est: null }).delay, "⏱ inconnu");
});
