// The rules of the Pilote and Plans views: their requests and checks, the
// plan's agent rows, the log titles, the declared costs, and which run the
// Plans view may resume. Pure functions, no DOM.

const PILOT_DEFAULTS = { maxTurns: 5, totalTimeoutSecs: 900, turnTimeoutSecs: 240, gateTimeoutSecs: 120 };
const PLAN_DEFAULTS = { maxTurns: 5, totalTimeoutSecs: 3600, turnTimeoutSecs: 240, gateTimeoutSecs: 120 };
const SETTLE_SECS = 8;

function splitLines(text) {
  return String(text ?? "").split(/\r?\n/).map((x) => x.trim()).filter((x) => x);
}

// Allowed paths: split on line breaks and commas.
function splitPaths(text) {
  return String(text ?? "").split(/[\r\n,]+/).map((x) => x.trim()).filter((x) => x);
}

function readNumbers(fields, defaults) {
  return {
    maxTurns: readInt(fields.maxTurns, defaults.maxTurns),
    totalTimeoutSecs: readInt(fields.totalTimeoutSecs, defaults.totalTimeoutSecs),
    turnTimeoutSecs: readInt(fields.turnTimeoutSecs, defaults.turnTimeoutSecs),
    gateTimeoutSecs: readInt(fields.gateTimeoutSecs, defaults.gateTimeoutSecs),
  };
}

// The Pilote request, or the first refusal.
function pilotRequest(fields) {
  const n = readNumbers(fields, PILOT_DEFAULTS);
  const request = {
    agent: String(fields.agent ?? ""),
    target: String(fields.target ?? ""),
    project: String(fields.project ?? "").trim(),
    objective: String(fields.objective ?? "").trim(),
    allowedPaths: splitPaths(fields.allowedPaths),
    gateCommands: splitLines(fields.gateCommands),
    ...n,
    settleSecs: SETTLE_SECS,
  };
  const checks = [
    [!request.agent, "Sélectionne un agent."],
    [!request.target, "Aucun panneau tmux sélectionné."],
    [!request.project, "Le dossier projet est obligatoire."],
    [!request.objective, "L'objectif est obligatoire."],
    [!request.allowedPaths.length, "Ajoute au moins un chemin autorisé."],
    [!request.gateCommands.length, "Ajoute au moins un gate objectif."],
    [n.maxTurns < 1 || n.maxTurns > 20, "Le nombre de tours doit être compris entre 1 et 20."],
    [n.totalTimeoutSecs < 30, "La durée totale doit être d'au moins 30 secondes."],
    [n.turnTimeoutSecs <= 8, "Le timeout d'un tour doit dépasser 8 secondes."],
  ];
  const refused = checks.find(([failed]) => failed);
  return refused ? { error: refused[1] } : { request };
}

// The panes of the Pilote selector: those of the chosen agent.
function pilotPaneOptions(panes, agent) {
  return (panes || []).filter((p) => sameAgent(p.agentId, agent));
}

function pilotPaneLabel(pane) {
  return `${pane.label} · ${pane.currentCommand} · ${pane.state}`;
}

// A path in the form used to compare folders.
function comparablePath(path) {
  let p = String(path ?? "").replace(/\\/g, "/").replace(/\/+$/, "");
  if (/^[A-Za-z]:/.test(p)) p = p.toLowerCase();
  return p;
}

// Whether `inner` is `outer` or lies under it.
function pathWithin(inner, outer) {
  const a = comparablePath(inner);
  const b = comparablePath(outer);
  if (!b) return false;
  return a === b || a.startsWith(`${b}/`);
}

// The plan's agent rows: one per agent (case ignored), in first-seen order.
function planTargetGroups(tasks) {
  const groups = [];
  const groupOf = (name) => {
    let g = groups.find((x) => x.key === String(name).toLowerCase());
    if (!g) {
      g = { key: String(name).toLowerCase(), agent: name, taskIds: [], target: null, fallback: false };
      groups.push(g);
    }
    return g;
  };
  for (const task of tasks || []) {
    const own = groupOf(task.agent);
    if (!own.taskIds.includes(task.id)) own.taskIds.push(task.id);
    if (task.target && !own.target) own.target = task.target;
    for (const fallback of task.fallbackAgents || []) {
      const g = groupOf(fallback);
      g.fallback = true;
      if (!g.taskIds.includes(task.id)) g.taskIds.push(task.id);
    }
  }
  return groups.map((g) => ({
    ...g,
    note: `${g.fallback ? "secours autorisé · " : ""}${g.taskIds.join(" · ")}`,
  }));
}

// The panes offered to a plan agent: its own, opened within the project.
function planPaneOptions(panes, agent, project) {
  return (panes || []).filter((p) => sameAgent(p.agentId, agent) && pathWithin(p.currentPath, project));
}

// The Plans request, or the first refusal. `targets`: the chosen target of
// each row with a selector ("" when none), in row order.
function planRequest(fields, preview, targets, resumeId) {
  if (!preview) return { error: "Charge un Work Plan valide." };
  if (!preview.approvalContractReady) {
    return { error: "Le Work Plan doit exiger une approbation humaine pour écrire des fichiers et exécuter des commandes." };
  }
  const project = String(fields.project ?? "").trim();
  if (!project) return { error: "Le dossier projet est obligatoire." };
  if (targets.some((t) => !t.target)) return { error: "Associe chaque agent à un panneau tmux." };
  const n = readNumbers(fields, PLAN_DEFAULTS);
  if (n.maxTurns < 1 || n.maxTurns > 20) return { error: "Les tours doivent être compris entre 1 et 20." };
  if (n.totalTimeoutSecs < 30) return { error: "La durée totale doit être d'au moins 30 secondes." };
  if (n.turnTimeoutSecs <= 8) return { error: "Le timeout d'un tour doit dépasser 8 secondes." };
  return {
    request: {
      planPath: String(fields.planPath ?? "").trim(),
      project,
      targets: targets.map((t) => ({ agent: t.agent, target: t.target })),
      resumeRunId: resumeId || null,
      ...n,
      settleSecs: SETTLE_SECS,
    },
  };
}

function planPreviewLine(preview) {
  const minutes = preview.maxDurationMin > 0 ? preview.maxDurationMin : "—";
  const approval = preview.approvalContractReady
    ? "approbation humaine : fichiers + commandes" : "contrat d'approbation incomplet";
  return `${(preview.tasks || []).length} tâche(s) · ${preview.digest} · ${minutes} min · ${approval}`;
}

const PILOT_TITLES = {
  queued: "File", started: "Démarrage", gate: "Gate", dispatch: "Injection", settled: "Agent",
  timeout: "Timeout", stopped: "Arrêt", stop: "Arrêt", error: "Erreur",
};
const PLAN_TITLES = {
  queued: "File", started: "Plan", skipped: "Reprise", task_started: "Tâche", routed: "Routage",
  pilot_started: "Pilote", gate: "Gate", dispatch: "Injection", settled: "Agent", timeout: "Timeout",
  task_finished: "Verdict", finished: "Plan", stop: "Arrêt", error: "Erreur",
};

function pilotLogTitle(line) {
  const title = PILOT_TITLES[line.kind] || "Pilote";
  return line.turn ? `${title} · tour ${line.turn}` : title;
}

function planLogTitle(line) {
  const title = PLAN_TITLES[line.kind] || "Plan";
  return line.taskId ? `${title} · ${line.taskId}` : title;
}

// The mark of a log line: green, red or running.
function logMark(status) {
  if (status === "green") return "green";
  if (status === "red" || status === "blocked") return "red";
  return "running";
}

// The Pilote state after an event.
function pilotEventState(event) {
  if (event.status === "green") return { kind: "green", label: "Gate vert" };
  if (event.kind === "stopped" || event.status === "blocked") return { kind: "red", label: "Arrêté" };
  return { kind: "running", label: "En cours" };
}

// The Plans state after an event.
function planEventState(event) {
  if (event.kind === "finished") {
    return event.status === "green" ? { kind: "green", label: "Plan vert" } : { kind: "red", label: "Suspendu" };
  }
  if (event.status === "blocked") return { kind: "red", label: "Suspendu" };
  return { kind: "running", label: "En cours" };
}

function planProgress(event) {
  const done = Number(event.completedTasks) || 0;
  const total = Number(event.totalTasks) || 0;
  return { step: `${done} / ${total}`, active: event.taskId || "—", percent: total ? Math.round((100 * done) / total) : 0 };
}

// A plan history row.
function planHistoryRow(state) {
  const tasks = state.tasks || [];
  const done = tasks.filter((t) => t.status === "succeeded").length;
  const failed = tasks.find((t) => t.status === "failed");
  return {
    head: `${state.project} · ${done}/${tasks.length}`,
    verdict: state.completed ? "VERT" : failed ? failed.id : "INCOMPLET",
    meta: `${unixDayTime(state.updatedAt)} · ${state.runId}`,
    // The program says what the run can do: running (a process holds it,
    // this one or another), finished, or resumable.
    resumable: state.offer === "resumable",
    action: state.offer === "running" ? "en cours" : "terminé",
  };
}

// What a start's answer shows: a green run, a suspended one, or a run
// refused before its first task (it names no state file), whose reason is
// the whole answer.
function planRunOutcome(result) {
  if (result.success) return { kind: "green", label: "Plan vert", error: "" };
  if (!result.stateFile) return { kind: "red", label: "Bloqué", error: String(result.reason || "plan refusé") };
  return { kind: "red", label: "Suspendu", error: "" };
}

function pilotHistoryRow(receipt) {
  return {
    head: `${receipt.agent} · ${receipt.project}`,
    verdict: receipt.success ? "VERT" : receipt.reason,
    meta: `${unixDayTime(receipt.finishedAt)} · ${receipt.turns} tour(s)`,
    gates: `${receipt.gateRuns} gate(s)`,
  };
}

// A resume refused because its run left no state behind: the core's text
// (the command line refuses it the same way).
function isResumeWithoutState(error) {
  return String(error ?? "").includes("à reprendre (pas d'état local)");
}

// Which run the Plans view may resume. Plan events reach every listener,
// those of Dozezariz builds too; the view takes a run id only from the run
// it started itself, so "↻ Reprendre" never points at someone else's run.
function createPlanRunTracker() {
  const tracker = {
    resumeId: null, // the run "↻ Reprendre" resumes
    ownRunId: null, // the run this view started (known from its events or its answer)
    starting: false, // a start is waiting for its answer
    expectedId: null, // the id a resume start will run under
    plan: null, // the Work Plan the resume belongs to: another plan loaded starts anew

    // A start is sent (with the resume id in its request, or none).
    started(resumeId, plan) {
      tracker.plan = plan;
      tracker.starting = true;
      tracker.expectedId = resumeId || null;
      tracker.ownRunId = resumeId || null;
    },
    // Whether an event belongs to the run this view started.
    owns(event) {
      const id = event && event.runId;
      if (!id) return false;
      if (tracker.ownRunId) return id === tracker.ownRunId;
      // A new run's id is learnt from its first event, while the start waits.
      if (tracker.starting && !tracker.expectedId && event.kind === "started") {
        tracker.ownRunId = id;
        return true;
      }
      return false;
    },
    event(event) {
      if (tracker.owns(event)) tracker.resumeId = event.runId;
    },
    // The start answered with a PlanRunDto.
    answered(result) {
      tracker.starting = false;
      tracker.ownRunId = result.runId || tracker.ownRunId;
      tracker.resumeId = result.success ? null : result.runId || null;
    },
    // The start was refused or failed: a resume keeps the run it resumes
    // (only a green run clears it); a new start leaves nothing to resume.
    failed() {
      const resumed = tracker.expectedId;
      tracker.starting = false;
      tracker.expectedId = null;
      tracker.ownRunId = resumed;
      tracker.resumeId = resumed;
    },
    // The status reports a running plan: resumable only when it is ours.
    status(runId) {
      if (runId && runId === tracker.ownRunId) tracker.resumeId = runId;
    },
    // "Reprendre" of a history row: the user names the run.
    choose(runId, plan) {
      tracker.plan = plan;
      tracker.resumeId = runId;
      tracker.ownRunId = runId;
      tracker.expectedId = null;
    },
    // The history as the program read it: a run it no longer offers to
    // resume (running elsewhere, or finished) is not the resume id.
    history(rows) {
      const row = (rows || []).find((r) => r.runId === tracker.resumeId);
      if (row && row.offer !== "resumable") tracker.resumeId = null;
    },
    // The run to resume with this Work Plan loaded: none for another plan.
    resumeFor(plan) {
      return tracker.resumeId && tracker.plan === plan ? tracker.resumeId : null;
    },
    // The resume was refused for good (its run has no state left): the
    // view offers a new run.
    forget() {
      tracker.resumeId = null;
      tracker.ownRunId = null;
      tracker.expectedId = null;
    },
  };
  return tracker;
}

// ---- declared costs -------------------------------------------------------

// The "✓" of a cost row: the declared record, or the refusal.
function costDeclaration(agent, fields) {
  const amountText = String(fields.amount ?? "").trim().replace(",", ".");
  const amount = amountText === "" ? Number.NaN : Number(amountText);
  const currency = String(fields.currency ?? "").trim().toUpperCase();
  const plan = String(fields.planId ?? "").trim();
  if (!Number.isFinite(amount) || !(amount > 0) || !/^[A-Z]{3}$/.test(currency)) {
    return { error: "Coût mensuel ou devise invalide." };
  }
  return { args: { agent, planId: plan || null, monthlyMinor: Math.round(amount * 100), currency } };
}

// The "Enregistrer" of a budget row.
function budgetDeclaration(agent, fields) {
  const total = readInt(fields.total, Number.NaN);
  const spent = readInt(fields.spent, 0);
  if (Number.isNaN(total) || total < 1 || spent < 0) return { error: "Budget déclaré invalide." };
  return { args: { agent, total, spent } };
}

// The row of a cloud agent, or the placeholder when the status has none.
function costRowOf(rowsByAgent, agent) {
  return rowsByAgent[agent] || {
    agent, planId: null, planSource: "not_exposed", costStatus: "unknown",
    minMinor: null, maxMinor: null, currency: null, detail: "coût non détecté",
  };
}

// The declared amount shown in a cost row's field.
function costAmountField(row) {
  return row.costStatus === "user_declared" && row.minMinor !== null && row.minMinor !== undefined
    ? moneyLabel(row.minMinor) : "";
}

// "Sous-total prouvé : …" over the rows shown.
function costSubtotal(rows, catalogDate) {
  const sums = new Map();
  let unknown = 0;
  for (const row of rows) {
    const known = row.minMinor !== null && row.minMinor !== undefined
      && row.maxMinor !== null && row.maxMinor !== undefined && row.currency;
    if (!known) {
      unknown += 1;
      continue;
    }
    const sum = sums.get(row.currency) || { min: 0, max: 0 };
    sum.min += Number(row.minMinor);
    sum.max += Number(row.maxMinor);
    sums.set(row.currency, sum);
  }
  const parts = [...sums].map(([currency, s]) =>
    `${s.min === s.max ? moneyLabel(s.min) : `${moneyLabel(s.min)}–${moneyLabel(s.max)}`} ${currency}/mois`);
  let summary = parts.join(" + ");
  if (unknown) summary = [summary, `${unknown} coût(s) inconnu(s)`].filter((x) => x).join(" · ");
  if (!summary) summary = "Aucun coût prouvé";
  return `Sous-total prouvé : ${summary} · catalogue ${catalogDate || "non daté"}`;
}
