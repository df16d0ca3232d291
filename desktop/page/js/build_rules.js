// The Dozezariz build side: which sessions may write, the GO button, the
// build steps, the receipt and the recovery panel's texts. Pure functions
// over the records the program answers, no DOM.

const BUILD_STEP_IDS = ["implementation", "review", "validation"];
const BUILD_STEP_LABELS = { implementation: "Implémentation", review: "Relecture et corrections", validation: "Finition et gates" };
const BUILD_STATE_TEXTS = { pending: "En attente", running: "Agent au travail", green: "Gate vert", red: "Suspendue", unanswered: NO_ANSWER };

// The write sessions of a GO: the sealed targets still served by a
// write-ready managed worker of the sealed project, or, without sealed
// targets, the selected cloud nodes bound to such a worker.
function writeSessions(seal, nodes, panes, projectId) {
  if (seal.targets && seal.targets.length) {
    return seal.targets.filter((t) => (panes || []).some((p) =>
      p.target === t.target && sameAgent(p.agentId, t.agent) && p.projectId === seal.projectId
      && p.managedWorker && p.writeReady));
  }
  return nodes.filter((n) => n.selected && n.kind === "cloud").filter((n) => {
    const pane = selectedPaneOf(n, panes);
    return pane && projectId && pane.projectId === projectId && pane.managedWorker && pane.writeReady;
  }).map((n) => ({ agent: n.id, target: n.target }));
}

// The GO button's label and whether it can be pressed.
function goButton({ shown, missionRuns, seal, project, sessions }) {
  const intentOk = (seal.intent || "consult_then_build") === "consult_then_build";
  let label;
  if (!intentOk) label = "Consultation read-only · construction interdite";
  else if (!project) label = "GO · Atelier indisponible";
  else if (!project.gitReady) label = "GO indisponible · atelier sans Git";
  else if (sessions < 2) label = "GO indisponible · 2 sessions d'écriture requises";
  else if (sessions >= 3) label = `GO · 3 workers RW dans ${projectLabel(project)}`;
  else label = `GO · Construire dans ${projectLabel(project)}`;
  const enabled = !missionRuns && shown && intentOk && Boolean(seal.synthesis) && Boolean(seal.consultationId)
    && Boolean(project && project.gitReady) && sessions >= 2;
  return { label, enabled };
}

// The steps of a build with `count` sealed write sessions.
function buildSteps(count) {
  const steps = new Map([["implementation", "pending"], ["review", "pending"]]);
  if (count >= 3) steps.set("validation", "pending");
  return steps;
}

// The steps of a kept build shown again from its recovery view.
function recoverySteps(recovery) {
  const n = Math.min(3, Math.max(2, Number(recovery.totalTasks) || 2));
  const done = Number(recovery.completedTasks) || 0;
  const steps = new Map();
  BUILD_STEP_IDS.slice(0, n).forEach((id, i) => {
    steps.set(id, i < done ? "green" : id === recovery.failedTask ? "running" : "pending");
  });
  return steps;
}

// A build event applied to the steps; whether the flow moves to "proof".
function applyBuildEvent(steps, event) {
  if (!event.taskId || !steps.has(event.taskId)) return false;
  if (event.kind === "task_started") {
    steps.set(event.taskId, "running");
    return event.taskId === "review" || event.taskId === "validation";
  }
  if (event.kind === "task_finished") steps.set(event.taskId, event.status === "green" ? "green" : "red");
  return false;
}

// The steps after a build's answer.
function applyBuildResult(steps, run) {
  if (run.success) {
    for (const id of steps.keys()) steps.set(id, "green");
  } else if (run.failedTask && steps.has(run.failedTask)) {
    steps.set(run.failedTask, "red");
  }
}

// A build has answered (`run`) or was refused (null): a step still at work
// got no answer, and a step not begun waits only for the resume of a paused
// build.
function endBuildSteps(steps, run) {
  const paused = Boolean(run && !run.success && run.recoverable);
  for (const [id, state] of steps) {
    if (state === "running" || (state === "pending" && !paused)) steps.set(id, "unanswered");
  }
}

// The log card of a plan event during a build.
function buildEventCard(event) {
  return {
    title: event.taskId || event.kind || "Plan",
    dot: event.status === "green" ? "green" : event.status === "red" || event.status === "blocked" ? "red" : "running",
    message: event.message ? boundError(event.message) : "Événement sans détail",
    highlight: event.status === "green",
  };
}

function buildEventHint(event) {
  return `${event.taskId || "Plan"} · ${Number(event.completedTasks) || 0}/${Number(event.totalTasks) || 0} · ${event.message || ""}`;
}

// The live state and hint after a build's answer, or after a kept build was
// resumed (`resumed`), whose texts differ.
function buildOutcome(run, projectName, resumed) {
  if (run.success) {
    return { live: { kind: "green", label: "Construction terminée" },
      hint: `${projectName} · ${run.completedTasks}/${run.totalTasks} étapes vertes` };
  }
  if (run.recoverable) {
    return { live: { kind: "running", label: "Mission en pause" },
      hint: `${projectName} · obstacle récupérable · ${resumed ? "Vorlane continue de surveiller" : "reprise automatique armée"}` };
  }
  const reason = run.reason ? boundError(run.reason) : "";
  return { live: { kind: "red", label: "Construction bloquée" },
    hint: resumed ? reason || "blocage non récupérable" : `${projectName} · ${reason || "gate rouge"}` };
}

// The receipt card of a build.
function receiptCard(run, projectName) {
  const changes = run.worktreeChanges || [];
  const verdict = run.success ? "VERT · CONSTRUCTION TERMINÉE"
    : run.recoverable ? "PAUSE · REPRISE AUTOMATIQUE" : "BLOQUÉ · INTERVENTION REQUISE";
  const meta = [
    `Run ${run.runId}`,
    run.journeyId ? `Parcours ${run.journeyId} · ${run.journeyStatus || "scellé"}` : "Parcours non relié",
    `Reçu ${run.stateFile ? boundError(run.stateFile) : "local"}`,
  ];
  if (run.failedTask) meta.push(`Blocage ${run.failedTask}`);
  return {
    head: `${projectName} · ${run.completedTasks}/${run.totalTasks} étapes`,
    verdict,
    kind: run.success ? "green" : run.recoverable ? "pause" : "red",
    meta,
    line: "Mission, autorisation humaine, construction et gates liés par empreintes · contenu brut exclu",
    chips: changes.slice(0, 24),
    more: changes.length > 24 ? `+${changes.length - 24} autre(s)` : "",
    empty: changes.length ? "" : "Aucun changement Git visible.",
    reason: run.reason ? boundError(run.reason) : "",
    flow: run.recoverable ? { step: "build", error: false } : { step: "proof", error: !run.success },
  };
}

const CONTINUATION_ACTIONS = {
  keep: "conserver", lower_effort: "réduire l’effort", switch_model: "changer de modèle",
  switch_agent: "passer le relais", switch_local: "basculer en local", wait_for_reset: "attendre le reset",
};

// Whether the recovery panel shows at all.
function recoveryShown(recovery) {
  return Boolean(recovery && recovery.available
    && !["succeeded", "blocked", "cancelled"].includes(recovery.status));
}

function recoveryTitle(recovery) {
  if (recovery.status === "building") return "Mission en cours";
  if (recovery.continuation && recovery.continuation.requiresConfirmation) return "Transition de réserve à confirmer";
  if (recovery.canAutoResume) return "Reprise automatique prête";
  return "Mission conservée";
}

function recoveryDetail(recovery) {
  const list = (xs) => (xs || []).join(", ");
  const parts = [
    recovery.message,
    (recovery.readyAgents || []).length ? `prêts : ${list(recovery.readyAgents)}` : "",
    (recovery.waitingAgents || []).length ? `attendus : ${list(recovery.waitingAgents)}` : "",
    `reprises ${recovery.retryCount}/${recovery.maxRetries}`,
    (recovery.readyProfiles || []).join(" | "),
  ];
  const c = recovery.continuation;
  if (c) {
    const action = CONTINUATION_ACTIONS[c.action] || c.action;
    let text = `réserve cognitive : ${action} · ${c.currentProfile} → ${c.targetProfile || "aucun profil disponible"}`;
    if (c.requiresConfirmation) text += " · change le profil dans le client officiel, vérifie son affichage, puis reprends";
    parts.push(text);
  }
  return parts.filter((x) => x).join(" · ");
}

// Whether a failed poll or tick is a deferral the panel already tells.
function isDeferral(message) {
  const lower = String(message ?? "").toLowerCase();
  return ["prochain contrôle", "worker compatible", "moteur occupé"].some((w) => lower.includes(w));
}

// While the program's dialog asks for the GO nothing is built yet: the page
// says it waits for the person, not that a build runs.
const GO_WAITING_LIVE = "GO en attente";
const GO_WAITING_DETAIL = "Autorisation humaine demandée · rien n'est construit avant le GO";
const goWaitingHint = (name) => `En attente de ton GO dans « Vorlane · autoriser la construction » · rien n'est construit dans ${name} avant ta réponse`;

// The banner of a running mission.
function bannerText({ live, buildActive, awaitingGo, steps, nodes }) {
  const title = live || (buildActive ? "Construction et vérification" : "Consultation de l'équipe");
  if (buildActive && awaitingGo) return { title, detail: GO_WAITING_DETAIL };
  if (buildActive) {
    const all = [...steps.values()];
    const green = all.filter((s) => s === "green").length;
    return { title, detail: `${green}/${Math.max(1, all.length)} étape(s) validée(s) · équipe et sessions scellées` };
  }
  const selected = nodes.filter((n) => n.selected);
  const settled = selected.filter((n) => n.runtimeState === "settled").length;
  const working = selected.filter((n) => WAITING_NODE_STATES.includes(n.runtimeState));
  if (working.length) {
    return { title, detail: `${settled}/${selected.length} réponse(s) reçue(s) · ${working.map((n) => n.label).join(", ")} travaillent` };
  }
  if (selected.length) return { title, detail: `${settled}/${selected.length} réponse(s) reçue(s) · attente bornée` };
  return { title, detail: "Préflight de l'équipe" };
}

// The three simple steps: done, and which one is next.
function simpleSteps({ projectKnown, taskBlank, consulted }) {
  return {
    atelier: { done: projectKnown, next: !projectKnown },
    objectif: { done: !taskBlank, next: projectKnown && taskBlank && !consulted },
    consulter: { done: consulted, next: !consulted && projectKnown && !taskBlank },
  };
}

const FLOW_STEPS = ["consult", "synth", "build", "proof"];
const CONTRACT_STATUS = { consult: "LECTURE SEULE", synth: "SYNTHÈSE LOCALE", build: "ÉCRITURE BORNÉE", proof: "PREUVE LOCALE" };
