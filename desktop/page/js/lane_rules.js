// The Operator panel's rules: the request on display, the badge, toggle and
// status texts, the claim's block check, readiness, the radar and the live
// film of plan events. Pure functions, no DOM.

const LANE_POLL_SLOW = 2000;
const LANE_POLL_FAST = 450;
const READINESS_THROTTLE = 3500;
const DECLINE_REASON = "Refusée depuis le cockpit avant consultation";
const LANE_INITIAL_STATUS = "Une IA peut préparer une mission, jamais l’approuver ni l’exécuter.";

// The pending request the panel shows: the armed one, else the first.
function requestOnDisplay(lane) {
  const pending = (lane && lane.pending) || [];
  return pending.find((r) => r.requestId === lane.armedRequestId) || pending[0] || null;
}

// Badge, toggle and status line of the lane.
function laneTexts(lane, shown, notice, busy) {
  const active = Boolean(lane.activeRequestId);
  const enabled = Boolean(lane.enabled);
  const pending = lane.pending || [];
  const badge = active ? "CONSULTATION" : enabled ? "ARMÉ" : "FERMÉ";
  let toggle;
  if (active) toggle = "Annuler la mission";
  else if (enabled) toggle = "Fermer la lane";
  else if (shown) toggle = shown.intent === "consult_then_build" ? "Autoriser cette mission · 15 min" : "Autoriser cette consultation · 15 min";
  else toggle = "Aucune demande à autoriser";
  let status;
  if (active) status = "Demande prise en charge · la lane one-shot est refermée.";
  else if (enabled) {
    status = notice || (shown
      ? `Lane armée uniquement pour ${lane.armedRequestId} · prise en charge imminente.`
      : "La demande autorisée n'est plus disponible · ferme la lane.");
  } else if (pending.length) {
    status = pending.length > 1
      ? `${pending.length} demandes préparées · arme la lane pour en prendre une.`
      : `${pending.length} demande préparée · arme la lane pour en prendre une.`;
  } else status = notice || LANE_INITIAL_STATUS;
  return {
    badge,
    armed: active || enabled,
    toggle,
    toggleDisabled: busy || (!active && !enabled && !shown),
    declineShown: Boolean(shown) && !busy,
    status,
  };
}

// The command the toggle sends.
function toggleCommand(lane) {
  if (lane.activeRequestId) return "operator_lane_abort_active";
  if (lane.enabled) return "operator_lane_disable";
  return "operator_lane_enable";
}

// Why an armed request cannot start now, or null.
function claimBlock({ projectsLoaded, buildActive, missionRuns }) {
  if (!projectsLoaded) return { code: "no_projects", message: "Atelier de travail indisponible · recharge avant de reprendre la mission." };
  if (buildActive) return { code: "build_active", message: "Construction déjà active · termine-la ou annule-la avant cette mission." };
  if (missionRuns) return { code: "deadline_active", message: "Consultation déjà active · termine-la ou annule-la avant cette mission." };
  return null;
}

// "{project} · {agents}" of a request.
function requestLine(request, projects) {
  const project = (projects || []).find((p) => p.id === request.projectId);
  const name = project ? projectLabel(project) : request.projectId;
  return `${name} · ${(request.selectedAgents || []).join(" + ")}`;
}

// Whether the panel asks for readiness now: never while its last call is
// unanswered (a model server slow to describe its models would pile calls
// up behind one another), and then once the throttle has passed since that
// answer. The rows keep the last readiness known meanwhile.
function readinessDue(asking, answeredAt, now) {
  return !asking && now - answeredAt >= READINESS_THROTTLE;
}

function readinessRows(view) {
  const join = (xs) => ((xs || []).length ? xs.join("+") : "—");
  let build;
  if (view.buildReady) build = { text: `VERT · ${join(view.usableBuildAgents)}`, kind: "ready" };
  else if ((view.usableBuildAgents || []).length) build = { text: `partiel · ${join(view.usableBuildAgents)}`, kind: "partial" };
  else build = { text: "— · workers", kind: "bad" };
  const consult = view.consultOnlyReady
    ? { text: `VERT · ${join(view.usableConsultAgents)}`, kind: "ready" }
    : { text: "— · manuels", kind: "partial" };
  const hint = view.hint || `${view.projectName || view.projectId || "atelier"} · chemins séparés`;
  return { build, consult, hint };
}

const FILM_LOOKS = ["running", "succeeded", "failed", "paused", "pending", "assigned", "done"];

function filmLook(status) {
  return FILM_LOOKS.includes(status) ? status : "idle";
}

function filmChipText(entry) {
  return { agent: entry.agent || "?", status: entry.taskId ? `${entry.status} · ${entry.taskId}` : `${entry.status ?? ""}` };
}

// The radar's badge.
function radarBadge(summary) {
  const s = summary || {};
  if (Number(s.running) > 0) return { text: `${s.running} LIVE`, kind: "live" };
  if (Number(s.paused) > 0) return { text: `${s.paused} PAUSE`, kind: "pause" };
  return { text: "CALME", kind: "" };
}

// The row the radar film follows, and the film itself.
function radarFilm(radar, rows) {
  const live = rows.find((r) => r.running) || rows.find((r) => r.paused) || rows[0] || null;
  let film = [];
  if (live && Array.isArray(live.agentFilm)) film = live.agentFilm;
  else if (Array.isArray(radar.film)) film = radar.film;
  return { live, film, caption: `Équipe · ${(live && live.projectId) || "mission"}` };
}

function radarRowTexts(row) {
  const look = row.running ? "live" : row.paused ? "pause" : "done";
  const pill = row.running ? "live" : row.paused ? "pause" : row.status || "done";
  const agents = Array.isArray(row.agents) ? row.agents.join(" + ") : row.agents;
  return {
    look,
    pill,
    line: `${row.projectId ?? "?"} · ${agents ?? "?"}`,
    meta: row.hint || row.stage || row.status || "",
  };
}

// The card line a radar film entry gives a team node, or null.
function radarCardLine(entry) {
  if (entry.status === "running") return { kind: "running", text: `en mission · ${entry.taskId || "GO"}` };
  if (entry.status === "succeeded") return { kind: "settled", text: `tâche verte · ${entry.taskId}` };
  if (entry.status === "failed") return { kind: "failed", text: `échec · ${entry.reason || entry.taskId}` };
  return null;
}

// The live film of "orchestrator:event": chips by agent, task memory.
function createLiveFilm() {
  const film = {
    chips: new Map(), // lower-cased agent → {agent, taskId, status, message, time}
    tasks: new Map(), // task id → agent

    // Applies one plan event; the agent it concerns (or "").
    apply(event, now) {
      const taskId = event.taskId || "";
      let agent = String(event.agent ?? "").trim();
      if (!agent && taskId) agent = film.tasks.get(taskId) || "";
      if (agent && taskId && ["task_started", "routed", "failover"].includes(event.kind)) film.tasks.set(taskId, agent);
      if (agent) {
        let status;
        if (event.kind === "task_finished") status = event.status === "green" || event.status === "succeeded" ? "succeeded" : "failed";
        else if (event.kind === "failover") status = "running";
        else if (event.status === "blocked" || event.status === "red") status = "failed";
        else status = "running";
        film.chips.set(agent.toLowerCase(), { agent, taskId, status, message: event.message || "", time: now });
      }
      return agent;
    },
    clear() {
      film.chips.clear();
      film.tasks.clear();
    },
  };
  return film;
}

// The card line a live film chip gives a team node.
function liveCardLine(chip) {
  if (chip.status === "succeeded") return { kind: "settled", text: `vert · ${chip.taskId}` };
  if (chip.status === "failed") return { kind: "failed", text: `échec · ${chip.taskId}` };
  return { kind: "running", text: `stream · ${chip.taskId || "plan"}` };
}
