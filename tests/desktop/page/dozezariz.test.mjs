// The Dozezariz build side and the Operator panel: write sessions and the GO,
// build steps and receipts, the recovery panel, the lane's texts, the claim
// block, readiness, radar and live film.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, plain } from "./page.mjs";

const page = loadPage();

const worker = (target, agentId, extra) => ({
  target, agentId, projectId: "atelier-vorlane", managedWorker: true, writeReady: true, consultationReady: true, ...extra,
});
const project = { id: "atelier-vorlane", name: "Atelier", gitReady: true };

test("write sessions: the sealed targets still writable, never a substitute", () => {
  const seal = { projectId: "atelier-vorlane", targets: [{ agent: "codex", target: "%1" }, { agent: "zudar", target: "%2" }] };
  const cases = [
    ["both still writable", [worker("%1", "codex"), worker("%2", "Zudar")], 2],
    ["one stopped being write-ready", [worker("%1", "codex"), worker("%2", "zudar", { writeReady: false })], 1],
    ["another pane of the same agent does not replace it", [worker("%1", "codex"), worker("%3", "zudar")], 1],
    ["a pane of another project", [worker("%1", "codex"), worker("%2", "zudar", { projectId: "x" })], 1],
    ["the target moved to another agent", [worker("%1", "codex"), worker("%2", "grok")], 1],
  ];
  for (const [name, panes, count] of cases) assert.equal(page.writeSessions(seal, [], panes, "atelier-vorlane").length, count, name);
  const nodes = [
    { id: "codex", kind: "cloud", selected: true, target: "%1" },
    { id: "zudar", kind: "cloud", selected: true, target: "%9" },
    { id: "qwen", kind: "local", selected: true, target: "" },
  ];
  assert.deepEqual(plain(page.writeSessions({ targets: [] }, nodes, [worker("%1", "codex"), worker("%9", "zudar", { managedWorker: false })], "atelier-vorlane")),
    [{ agent: "codex", target: "%1" }]);
});

test("the GO button", () => {
  const seal = { intent: "consult_then_build", synthesis: "spec", consultationId: "c1" };
  const go = (extra) => plain(page.goButton({ shown: true, missionRuns: false, seal, project, sessions: 2, ...extra }));
  const cases = [
    [{}, "GO · Construire dans Atelier", true],
    [{ sessions: 3 }, "GO · 3 workers RW dans Atelier", true],
    [{ sessions: 1 }, "GO indisponible · 2 sessions d'écriture requises", false],
    [{ project: { ...project, gitReady: false } }, "GO indisponible · atelier sans Git", false],
    [{ project: null }, "GO · Atelier indisponible", false],
    [{ seal: { ...seal, intent: "consult_only" } }, "Consultation read-only · construction interdite", false],
    [{ missionRuns: true }, "GO · Construire dans Atelier", false],
    [{ shown: false }, "GO · Construire dans Atelier", false],
    [{ seal: { ...seal, consultationId: "" } }, "GO · Construire dans Atelier", false],
  ];
  for (const [extra, label, enabled] of cases) assert.deepEqual(go(extra), { label, enabled }, JSON.stringify(extra));
});

test("build steps from the GO, from events, from a result and from a kept build", () => {
  assert.deepEqual(plain([...page.buildSteps(2)]), [["implementation", "pending"], ["review", "pending"]]);
  assert.equal(page.buildSteps(3).size, 3);
  const steps = page.buildSteps(2);
  assert.equal(page.applyBuildEvent(steps, { taskId: "implementation", kind: "task_started" }), false);
  assert.equal(steps.get("implementation"), "running");
  page.applyBuildEvent(steps, { taskId: "implementation", kind: "task_finished", status: "green" });
  assert.equal(page.applyBuildEvent(steps, { taskId: "review", kind: "task_started" }), true);
  page.applyBuildEvent(steps, { taskId: "validation", kind: "task_started" });
  assert.deepEqual(plain([...steps]), [["implementation", "green"], ["review", "running"]]);
  page.applyBuildResult(steps, { success: false, failedTask: "review" });
  assert.equal(steps.get("review"), "red");
  page.applyBuildResult(steps, { success: true });
  assert.deepEqual(plain([...steps.values()]), ["green", "green"]);
  const kept = [
    [{ totalTasks: 3, completedTasks: 1, failedTask: "review" }, [["implementation", "green"], ["review", "running"], ["validation", "pending"]]],
    [{ totalTasks: null, completedTasks: 0 }, [["implementation", "pending"], ["review", "pending"]]],
    [{ totalTasks: 7, completedTasks: 7 }, [["implementation", "green"], ["review", "green"], ["validation", "green"]]],
  ];
  for (const [recovery, expected] of kept) assert.deepEqual(plain([...page.recoverySteps(recovery)]), expected);
});

test("a build's end leaves no step waiting", () => {
  // [case, the build's answer (null: refused), the steps' states after]
  const cases = [
    ["refused", null, ["green", "unanswered", "unanswered"]],
    ["failed", { success: false, recoverable: false, failedTask: "review" }, ["green", "red", "unanswered"]],
    ["paused on a step", { success: false, recoverable: true, failedTask: "review" }, ["green", "red", "pending"]],
    ["paused without a step", { success: false, recoverable: true, failedTask: null }, ["green", "unanswered", "pending"]],
    ["succeeded", { success: true }, ["green", "green", "green"]],
  ];
  for (const [name, run, expected] of cases) {
    // Implementation green, review at work, validation not begun.
    const steps = page.recoverySteps({ totalTasks: 3, completedTasks: 1, failedTask: "review" });
    if (run) page.applyBuildResult(steps, run);
    page.endBuildSteps(steps, run);
    assert.deepEqual(plain([...steps.values()]), expected, name);
  }
  assert.equal(page.BUILD_STATE_TEXTS.unanswered, "sans réponse");
});

test("build outcomes and receipts", () => {
  const run = { runId: "o1", success: false, recoverable: true, failedTask: "review", completedTasks: 1, totalTasks: 2,
    journeyId: "j1", journeyStatus: null, stateFile: "/home/ana/.vorlane/pilot/plans/o1.state",
    worktreeChanges: Array.from({ length: 30 }, (_, i) => `f${i}.txt`), reason: null };
  const card = plain(page.receiptCard(run, "Atelier"));
  assert.equal(card.head, "Atelier · 1/2 étapes");
  assert.equal(card.verdict, "PAUSE · REPRISE AUTOMATIQUE");
  assert.deepEqual(card.meta, ["Run o1", "Parcours j1 · scellé", "Reçu <path>", "Blocage review"]);
  assert.equal(card.chips.length, 24);
  assert.equal(card.more, "+6 autre(s)");
  assert.deepEqual(card.flow, { step: "build", error: false });
  const red = plain(page.receiptCard({ ...run, recoverable: false, journeyId: null, stateFile: "", worktreeChanges: [], failedTask: null, reason: "token=abc" }, "A"));
  assert.equal(red.verdict, "BLOQUÉ · INTERVENTION REQUISE");
  assert.deepEqual(red.meta, ["Run o1", "Parcours non relié", "Reçu local"]);
  assert.equal(red.empty, "Aucun changement Git visible.");
  assert.equal(red.reason, "<secret>");
  assert.deepEqual(red.flow, { step: "proof", error: true });
  assert.equal(page.receiptCard({ ...run, success: true, recoverable: false }, "A").verdict, "VERT · CONSTRUCTION TERMINÉE");

  const outcomes = [
    [{ success: true, completedTasks: 2, totalTasks: 2 }, "Construction terminée", "A · 2/2 étapes vertes", "A · 2/2 étapes vertes"],
    [{ success: false, recoverable: true }, "Mission en pause", "A · obstacle récupérable · reprise automatique armée",
      "A · obstacle récupérable · Vorlane continue de surveiller"],
    [{ success: false, reason: "gate rouge après 3 tours" }, "Construction bloquée", "A · gate rouge après 3 tours", "gate rouge après 3 tours"],
    [{ success: false }, "Construction bloquée", "A · gate rouge", "blocage non récupérable"],
  ];
  for (const [r, live, buildHint, recoveryHint] of outcomes) {
    assert.equal(page.buildOutcome(r, "A", false).live.label, live);
    assert.equal(page.buildOutcome(r, "A", false).hint, buildHint);
    assert.equal(page.buildOutcome(r, "A", true).live.label, live);
    assert.equal(page.buildOutcome(r, "A", true).hint, recoveryHint);
  }
  assert.deepEqual(plain(page.buildEventCard({ kind: "task_finished", taskId: "review", status: "green", message: "" })),
    { title: "review", dot: "green", message: "Événement sans détail", highlight: true });
  assert.equal(page.buildEventCard({ kind: "gate", status: "blocked", message: "m" }).title, "gate");
  assert.equal(page.buildEventCard({ status: "blocked" }).dot, "red");
  assert.equal(page.buildEventHint({ taskId: "review", completedTasks: 1, totalTasks: 2, message: "Gate vert" }), "review · 1/2 · Gate vert");
  assert.equal(page.buildEventHint({}), "Plan · 0/0 · ");
});

test("the recovery panel", () => {
  const base = { available: true, status: "waiting_resources", message: "quota atteint", readyAgents: ["codex"], waitingAgents: ["zudar", "grok"],
    retryCount: 1, maxRetries: 3, readyProfiles: ["codex gpt-5", "zudar opus"], canAutoResume: false, continuation: null };
  assert.equal(page.recoveryShown(base), true);
  for (const status of ["succeeded", "blocked", "cancelled"]) assert.equal(page.recoveryShown({ ...base, status }), false);
  assert.equal(page.recoveryShown({ ...base, available: false }), false);
  assert.equal(page.recoveryShown(null), false);
  const titles = [
    [{ status: "building" }, "Mission en cours"],
    [{ continuation: { requiresConfirmation: true } }, "Transition de réserve à confirmer"],
    [{ canAutoResume: true }, "Reprise automatique prête"],
    [{}, "Mission conservée"],
  ];
  for (const [extra, title] of titles) assert.equal(page.recoveryTitle({ ...base, ...extra }), title);
  assert.equal(page.recoveryDetail(base),
    "quota atteint · prêts : codex · attendus : zudar, grok · reprises 1/3 · codex gpt-5 | zudar opus");
  assert.equal(page.recoveryDetail({ ...base, message: "", readyAgents: [], waitingAgents: [], readyProfiles: [],
    continuation: { action: "lower_effort", currentProfile: "opus high", targetProfile: null, requiresConfirmation: true } }),
  "reprises 1/3 · réserve cognitive : réduire l’effort · opus high → aucun profil disponible · change le profil dans le client officiel, vérifie son affichage, puis reprends");
  assert.match(page.recoveryDetail({ ...base, continuation: { action: "teleport", currentProfile: "a", targetProfile: "b" } }), /réserve cognitive : teleport · a → b$/);
  const deferrals = [["moteur occupé ; mission conservée", true], ["Aucun Worker compatible", true], ["Prochain contrôle dans 30 s", true], ["refus", false]];
  for (const [text, expected] of deferrals) assert.equal(page.isDeferral(text), expected);
});

test("the mission banner and the simple steps", () => {
  const n = (id, state, selected = true) => ({ id, label: id.toUpperCase(), selected, runtimeState: state });
  const banner = (args) => plain(page.bannerText({ live: "", buildActive: false, steps: new Map(), nodes: [], ...args }));
  assert.deepEqual(banner({ nodes: [n("a", "settled"), n("b", "injected"), n("c", "running"), n("d", "queued", false)] }),
    { title: "Consultation de l'équipe", detail: "1/3 réponse(s) reçue(s) · B, C travaillent" });
  assert.equal(banner({ nodes: [n("a", "settled"), n("b", "")] }).detail, "1/2 réponse(s) reçue(s) · attente bornée");
  assert.equal(banner({}).detail, "Préflight de l'équipe");
  assert.deepEqual(banner({ buildActive: true, steps: new Map([["implementation", "green"], ["review", "running"]]), live: "Construction" }),
    { title: "Construction", detail: "1/2 étape(s) validée(s) · équipe et sessions scellées" });
  assert.equal(banner({ buildActive: true }).detail, "0/1 étape(s) validée(s) · équipe et sessions scellées");
  // While the dialog asks for the GO, nothing is said to be built.
  assert.deepEqual(banner({ buildActive: true, awaitingGo: true, live: "GO en attente", steps: new Map([["implementation", "pending"]]) }),
    { title: "GO en attente", detail: "Autorisation humaine demandée · rien n'est construit avant le GO" });
  const steps = [
    [{ projectKnown: false, taskBlank: true, consulted: false }, "atelier"],
    [{ projectKnown: true, taskBlank: true, consulted: false }, "objectif"],
    [{ projectKnown: true, taskBlank: false, consulted: false }, "consulter"],
    [{ projectKnown: true, taskBlank: false, consulted: true }, ""],
  ];
  for (const [args, next] of steps) {
    const s = plain(page.simpleSteps(args));
    assert.equal(Object.keys(s).find((k) => !s[k].done && s[k].next) || "", next, JSON.stringify(args));
  }
});

const request = (id, intent = "consult_then_build") => ({ requestId: id, requestSha256: "h", projectId: "p", intent, task: "t", selectedAgents: ["codex", "zudar"] });

test("the lane's request on display, badge, toggle and status line", () => {
  const two = { enabled: false, pending: [request("r1"), request("r2", "consult_only")] };
  assert.equal(page.requestOnDisplay(two).requestId, "r1");
  assert.equal(page.requestOnDisplay({ ...two, armedRequestId: "r2" }).requestId, "r2");
  assert.equal(page.requestOnDisplay({ enabled: false, pending: [] }), null);
  const texts = (lane, notice = "", busy = false) => plain(page.laneTexts(lane, page.requestOnDisplay(lane), notice, busy));
  assert.deepEqual(texts(two), { badge: "FERMÉ", armed: false, toggle: "Autoriser cette mission · 15 min", toggleDisabled: false,
    declineShown: true, status: "2 demandes préparées · arme la lane pour en prendre une." });
  assert.equal(texts({ enabled: false, pending: [request("r", "consult_only")] }).toggle, "Autoriser cette consultation · 15 min");
  assert.equal(texts({ enabled: false, pending: [request("r")] }).status, "1 demande préparée · arme la lane pour en prendre une.");
  const armed = texts({ ...two, enabled: true, armedRequestId: "r2" });
  assert.equal(armed.badge, "ARMÉ");
  assert.equal(armed.toggle, "Fermer la lane");
  assert.equal(armed.status, "Lane armée uniquement pour r2 · prise en charge imminente.");
  assert.equal(texts({ enabled: true, armedRequestId: "gone", pending: [] }).status, "La demande autorisée n'est plus disponible · ferme la lane.");
  assert.equal(texts({ enabled: true, armedRequestId: "r2", pending: [] }, "Operator bloqué · x").status, "Operator bloqué · x");
  const active = texts({ enabled: false, activeRequestId: "r1", pending: [] });
  assert.deepEqual([active.badge, active.toggle, active.status, active.toggleDisabled],
    ["CONSULTATION", "Annuler la mission", "Demande prise en charge · la lane one-shot est refermée.", false]);
  const idle = texts({ enabled: false, pending: [] });
  assert.deepEqual([idle.toggle, idle.toggleDisabled, idle.declineShown, idle.status],
    ["Aucune demande à autoriser", true, false, "Une IA peut préparer une mission, jamais l’approuver ni l’exécuter."]);
  assert.equal(texts({ enabled: false, pending: [] }, "Demande refusée · aucun agent lancé.").status, "Demande refusée · aucun agent lancé.");
  assert.equal(texts(two, "", true).toggleDisabled, true);
  assert.equal(texts(two, "", true).declineShown, false);
  const commands = [[{ activeRequestId: "r", enabled: true }, "operator_lane_abort_active"], [{ enabled: true }, "operator_lane_disable"], [{}, "operator_lane_enable"]];
  for (const [lane, command] of commands) assert.equal(page.toggleCommand(lane), command);
});

test("a claim's block, in order", () => {
  const cases = [
    [{ projectsLoaded: false, buildActive: true, missionRuns: true }, "no_projects"],
    [{ projectsLoaded: true, buildActive: true, missionRuns: true }, "build_active"],
    [{ projectsLoaded: true, buildActive: false, missionRuns: true }, "deadline_active"],
    [{ projectsLoaded: true, buildActive: false, missionRuns: false }, null],
  ];
  for (const [state, code] of cases) assert.equal(page.claimBlock(state)?.code ?? null, code);
  assert.equal(page.claimBlock({ projectsLoaded: true, missionRuns: true }).message,
    "Consultation déjà active · termine-la ou annule-la avant cette mission.");
  assert.equal(page.requestLine(request("r"), [{ id: "p", name: "Atelier" }]), "Atelier · codex + zudar");
  assert.equal(page.requestLine(request("r"), []), "p · codex + zudar");
});

test("readiness is asked again only once the last call answered, then after the throttle", () => {
  const throttle = page.READINESS_THROTTLE;
  const cases = [
    ["never asked", false, 0, Date.now(), true],
    ["a call still out, however long", true, 0, 10 * throttle, false],
    ["answered just now", false, 5000, 5000, false],
    ["answered one throttle ago", false, 5000, 5000 + throttle, true],
  ];
  for (const [name, asking, answeredAt, now, due] of cases) assert.equal(page.readinessDue(asking, answeredAt, now), due, name);

  // The panel polls every 2 s while each call takes 18 s (three models,
  // each held 6 s): one call at a time, each after the last answer.
  const start = Date.now();
  let asking = false, answeredAt = 0, answersAt = 0, calls = 0;
  for (let now = start; now <= start + 120000; now += 2000) {
    if (asking && now >= answersAt) {
      asking = false;
      answeredAt = answersAt;
    }
    if (page.readinessDue(asking, answeredAt, now)) {
      asking = true;
      answersAt = now + 18000;
      calls += 1;
    }
  }
  assert.equal(calls, 6); // asked at 0, 20, 40, 60, 80 and 100 s
});

test("readiness rows", () => {
  const cases = [
    [{ buildReady: true, usableBuildAgents: ["codex", "zudar"], consultOnlyReady: true, usableConsultAgents: [] },
      ["VERT · codex+zudar", "ready"], ["VERT · —", "ready"]],
    [{ buildReady: false, usableBuildAgents: ["codex"], consultOnlyReady: false }, ["partiel · codex", "partial"], ["— · manuels", "partial"]],
    [{ buildReady: false, usableBuildAgents: [] }, ["— · workers", "bad"], ["— · manuels", "partial"]],
  ];
  for (const [view, build, consult] of cases) {
    const r = plain(page.readinessRows(view));
    assert.deepEqual([r.build.text, r.build.kind], build);
    assert.deepEqual([r.consult.text, r.consult.kind], consult);
  }
  assert.equal(page.readinessRows({ hint: "h" }).hint, "h");
  assert.equal(page.readinessRows({ projectName: "Atelier", projectId: "p" }).hint, "Atelier · chemins séparés");
  assert.equal(page.readinessRows({ projectId: "p" }).hint, "p · chemins séparés");
  assert.equal(page.readinessRows({}).hint, "atelier · chemins séparés");
});

test("the radar: badge, film and rows", () => {
  assert.deepEqual(plain(page.radarBadge({ running: 2, paused: 1 })), { text: "2 LIVE", kind: "live" });
  assert.deepEqual(plain(page.radarBadge({ running: 0, paused: 1 })), { text: "1 PAUSE", kind: "pause" });
  assert.deepEqual(plain(page.radarBadge(undefined)), { text: "CALME", kind: "" });
  const rows = [
    { status: "succeeded", projectId: "a", agentFilm: [{ agent: "x" }] },
    { paused: true, projectId: "b", agentFilm: "pas une liste" },
    { running: true, projectId: "c", agentFilm: [{ agent: "codex", status: "running", taskId: "implementation" }] },
  ];
  const film = plain(page.radarFilm({ film: [{ agent: "radar" }] }, rows));
  assert.equal(film.caption, "Équipe · c");
  assert.equal(film.film[0].agent, "codex");
  assert.equal(plain(page.radarFilm({ film: [{ agent: "radar" }] }, [rows[1]])).film[0].agent, "radar");
  assert.equal(plain(page.radarFilm({}, [])).caption, "Équipe · mission");
  assert.deepEqual(plain(page.radarRowTexts({ running: true, projectId: "p", agents: ["codex", "zudar"], hint: "", stage: "build" })),
    { look: "live", pill: "live", line: "p · codex + zudar", meta: "build" });
  assert.deepEqual(plain(page.radarRowTexts({ status: "failed" })), { look: "done", pill: "failed", line: "? · ?", meta: "failed" });
  assert.deepEqual(plain(page.filmChipText({ agent: "", status: "running", taskId: "t" })), { agent: "?", status: "running · t" });
  assert.equal(page.filmLook("assigned"), "assigned");
  assert.equal(page.filmLook("weird"), "idle");
  assert.deepEqual(plain(page.radarCardLine({ status: "running" })), { kind: "running", text: "en mission · GO" });
  assert.deepEqual(plain(page.radarCardLine({ status: "failed", taskId: "t", reason: "" })), { kind: "failed", text: "échec · t" });
  assert.equal(page.radarCardLine({ status: "paused" }), null);
});

test("the live film of plan events", () => {
  const film = page.createLiveFilm();
  const chip = (agent) => plain(film.chips.get(agent));
  film.apply({ kind: "task_started", taskId: "implementation", agent: " Codex ", status: "running", message: "go" }, 1);
  assert.deepEqual(chip("codex"), { agent: "Codex", taskId: "implementation", status: "running", message: "go", time: 1 });
  assert.equal(film.apply({ kind: "gate", taskId: "implementation", agent: null, status: "red" }, 2), "Codex");
  assert.equal(chip("codex").status, "failed");
  film.apply({ kind: "task_finished", taskId: "implementation", status: "succeeded" }, 3);
  assert.equal(chip("codex").status, "succeeded");
  film.apply({ kind: "task_finished", taskId: "review", agent: "zudar", status: "blocked" }, 4);
  assert.equal(chip("zudar").status, "failed");
  film.apply({ kind: "failover", taskId: "review", agent: "grok", status: "blocked" }, 5);
  assert.equal(chip("grok").status, "running");
  assert.equal(film.apply({ kind: "gate", taskId: "review", status: "green" }, 6), "grok");
  assert.equal(film.apply({ kind: "started", status: "running" }, 7), "");
  assert.equal(film.chips.size, 3);
  film.clear();
  assert.equal(film.chips.size, 0);
  assert.equal(film.apply({ kind: "gate", taskId: "review" }, 8), "");
  assert.deepEqual(plain(page.liveCardLine({ status: "running", taskId: "" })), { kind: "running", text: "stream · plan" });
  assert.deepEqual(plain(page.liveCardLine({ status: "succeeded", taskId: "t" })), { kind: "settled", text: "vert · t" });
});
