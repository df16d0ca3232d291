// The Dozezariz team and workshop rules: which pane an agent is bound to,
// which projects can be chosen, and the texts these choices give. Pure
// functions over the records the program answers, no DOM.

const LOCAL_PALETTE = ["#16e0c8", "#7c5cff", "#ff9f43", "#ff6b9d", "#3ddc84", "#5cc8ff", "#f45cff"];
const CLOUD_COLOUR = "#c99a52";
const DIM_COLOUR = "#5d6b86";
const INITIALLY_SELECTED = ["zudar", "grok", "codex", "qwen"];

// The local agents of the roster (free, with a model), each with its colour.
function localAgents(roster) {
  return (roster || [])
    .filter((a) => a.free && a.model)
    .map((a, i) => ({ id: a.id, model: a.model, colour: LOCAL_PALETTE[i % LOCAL_PALETTE.length] }));
}

// The colour that marks an agent in every view.
function agentColour(locals, id) {
  const found = locals.find((a) => a.id === id);
  return found ? found.colour : DIM_COLOUR;
}

// The team nodes: every roster row with a model or of kind Cloud.
function teamNodes(roster, locals) {
  return (roster || [])
    .filter((a) => a.model || a.kind === "Cloud")
    .map((a) => {
      const local = Boolean(a.free && a.model);
      return {
        id: a.id,
        label: a.display || a.id,
        kind: local ? "local" : "cloud",
        model: a.model || "forfait",
        selected: INITIALLY_SELECTED.includes(a.id),
        target: "",
        colour: local ? agentColour(locals, a.id) : CLOUD_COLOUR,
        runtimeState: "",
        runtimeDeadline: 0,
        runtimeDetail: "",
      };
    });
}

function sameAgent(a, b) {
  return String(a ?? "").toLowerCase() === String(b ?? "").toLowerCase();
}

function paneMatches(pane, id) {
  return sameAgent(pane.agentId, id);
}

// The pane a node is bound to: same target and the node's agent.
function selectedPaneOf(node, panes) {
  if (!node.target) return undefined;
  return (panes || []).find((p) => p.target === node.target && paneMatches(p, node.id));
}

function nodeReady(node, panes) {
  if (node.kind === "local") return true;
  const pane = selectedPaneOf(node, panes);
  return Boolean(pane && pane.consultationReady);
}

function belongsTo(pane, projectId) {
  return Boolean(projectId) && pane.projectId === projectId;
}

function writeWorker(pane) {
  return Boolean(pane.managedWorker && pane.writeReady);
}

// The target a cloud node takes after a pane refresh.
function inferTarget(node, panes, projectId, preserve) {
  if (preserve && node.selected && node.target) return node.target;
  const current = selectedPaneOf(node, panes);
  if (current && current.consultationReady && writeWorker(current) && belongsTo(current, projectId)) {
    return node.target;
  }
  const ready = (panes || []).filter((p) => paneMatches(p, node.id) && p.consultationReady);
  const pick = ready.find((p) => belongsTo(p, projectId) && writeWorker(p))
    || ready.find((p) => belongsTo(p, projectId))
    || ready.find((p) => !p.projectId && !p.managedWorker);
  return pick ? pick.target : "";
}

// The panes offered on a node's card: its agent's, managed workers first.
function cardPanes(node, panes) {
  const mine = (panes || []).filter((p) => paneMatches(p, node.id));
  return [...mine.filter((p) => p.managedWorker), ...mine.filter((p) => !p.managedWorker)];
}

function paneOptionLabel(pane, projectId) {
  const place = pane.managedWorker ? "worker RW" : belongsTo(pane, projectId) ? "projet" : "général";
  const profile = [pane.modelId, pane.modeId].filter((x) => x).join(" · ");
  return [pane.label, place, profile, pane.state].filter((x, i) => i !== 2 || x).join(" · ");
}

// The projects the workshop selector offers.
function selectableProjects(projects, operatorProjectId) {
  return (projects || []).filter((p) =>
    p.id === "atelier-vorlane" || String(p.id).endsWith("-vorlane") || (operatorProjectId && p.id === operatorProjectId));
}

// The project selected among `projects` for a preferred (or requested) id.
function pickProject(projects, wantedId, operatorProjectId, requested) {
  const selectable = selectableProjects(projects, operatorProjectId);
  const has = (id) => selectable.some((p) => p.id === id);
  if (wantedId && has(wantedId)) return wantedId;
  if (has("atelier-vorlane")) return "atelier-vorlane";
  if (selectable.length) return selectable[0].id;
  if (requested && wantedId && (projects || []).some((p) => p.id === wantedId)) return wantedId;
  return null;
}

// The id preferred after a project list load.
function preferredProjectId(operatorProjectId, currentId) {
  return operatorProjectId || currentId || "atelier-vorlane";
}

function projectLabel(project) {
  return project.name || project.id;
}

// The workshop hint and the "Contrat actif" rows of a project (or none).
function projectSummary(project) {
  if (!project) {
    return {
      hint: "Aucun atelier configuré — le parcours simple attend un atelier *-vorlane.",
      tooltip: "",
      rows: { atelier: "—", gate: "—", perimetre: "—", ecriture: "Interdite" },
    };
  }
  const folder = lastPathComponent(project.localPath) || project.name;
  const gates = (project.gates || []).length;
  const paths = (project.allowedPaths || []).length;
  const writing = project.gitReady ? "écriture possible après GO" : "écriture interdite";
  return {
    hint: `${folder} · ${gates} gate(s) · ${paths} chemin(s) · ${writing}`,
    tooltip: project.name,
    rows: {
      atelier: project.name,
      gate: (project.gates || [])[0] || "Aucune",
      perimetre: `${paths} chemin(s)`,
      ecriture: project.gitReady ? "Après synthèse + autorisation" : "Interdite",
    },
  };
}

// The hint after a pane refresh.
function teamHint(nodes, panes) {
  const selected = nodes.filter((n) => n.selected);
  if (!selected.length) return "Sélectionne au moins une IA";
  const waiting = selected.filter((n) => !nodeReady(n, panes));
  if (waiting.length) {
    const ready = selected.length - waiting.length;
    return `${ready}/${selected.length} prêtes · ${waiting.map((n) => n.label).join(", ")} à raccorder`;
  }
  const n = selected.length;
  return n === 1
    ? `${n} IA sélectionnée et prête · consultation sans écriture`
    : `${n} IA sélectionnées et prêtes · consultation sans écriture`;
}

// The head of the team column.
function teamHead(nodes, panes) {
  const selected = nodes.filter((n) => n.selected);
  if (!selected.length) return "Aucune IA";
  const ready = selected.filter((n) => nodeReady(n, panes)).length;
  return `${ready}/${selected.length} ${ready > 1 ? "prêtes" : "prête"}`;
}

// Whether a card needs the button that opens a dedicated session.
function needsLaunch(node, panes, projectId) {
  if (node.kind !== "cloud") return false;
  const pane = selectedPaneOf(node, panes);
  return !pane || !belongsTo(pane, projectId) || !writeWorker(pane);
}

function launchLabel(node, project) {
  return project ? `Ouvrir ${node.label} dans ${projectLabel(project)}` : "Ouvrir une session Vorlane";
}

// The state line of a card.
function cardStateLine(node, panes, projectId, subscriptions, now) {
  if (node.runtimeState || node.runtimeDetail) {
    const text = node.runtimeDetail || node.runtimeState;
    if (node.runtimeState === "queued" || node.runtimeState === "injected") {
      return `${text} · ${Math.max(0, Math.round(node.runtimeDeadline - now))}s max`;
    }
    return text;
  }
  if (node.kind === "local") return `Ollama direct · ${node.model}`;
  const pane = selectedPaneOf(node, panes);
  if (!pane) return "Session tmux prête requise";
  const parts = [pane.modelId, pane.modeId ? `mode ${pane.modeId}` : "",
    pane.quotaState && pane.quotaState !== "unknown" ? `quota ${pane.quotaState}` : ""];
  const row = subscriptions && subscriptions[node.id];
  if (row) parts.push(monthlyCostLabel(row));
  const shown = [pane.detail ? boundError(pane.detail) : "", ...parts].filter((x) => x);
  const place = belongsTo(pane, projectId) ? "atelier actif" : "session générale";
  return [...shown, place].join(" · ");
}

// What a card says when its run ended before its answer came.
const NO_ANSWER = "sans réponse";

// The node states of a consultation still waiting for an answer.
const WAITING_NODE_STATES = ["queued", "injected", "running"];

// A consultation has ended, whatever its end: a node still waiting got no
// answer and says so, with no countdown left on its card.
function endWaitingNodes(nodes) {
  for (const node of nodes || []) {
    if (!WAITING_NODE_STATES.includes(node.runtimeState)) continue;
    node.runtimeState = "unanswered";
    node.runtimeDetail = NO_ANSWER;
    node.runtimeDeadline = 0;
  }
}

// Why the members that failed or ran out of time did, "{agent} : {why}"
// joined by " · ": shown with the error of a consultation that failed, whose
// own text only says that it did not succeed.
function memberFailures(nodes) {
  return (nodes || [])
    .filter((n) => (n.runtimeState === "failed" || n.runtimeState === "timeout") && n.runtimeDetail)
    .map((n) => `${n.id} : ${n.runtimeDetail}`)
    .join(" · ");
}

// "Actif {h} h max · …" and the other autonomy status lines.
function autonomyLine(projectId, status, now) {
  if (!projectId) return "Atelier indisponible pour le mode autonome.";
  if (!status) return "Reprises et changements de profil soumis au consentement de l’atelier.";
  if (status.active) {
    const hours = Math.max(1, Math.ceil((Number(status.expiresAt || 0) - now) / 3600));
    return `Actif ${hours} h max · ${status.transitionsUsed}/${status.maxTransitions} transitions · ${(status.allowedAgents || []).join(", ")}`;
  }
  return status.detail || "Mode autonome fermé pour cet atelier.";
}

// The arrangements of a forecast: the team (or qwen alone), then the local agents.
function forecastArrangements(nodes, locals) {
  const team = nodes.filter((n) => n.selected).map((n) => n.id);
  const out = [];
  for (const arrangement of [team.length ? team : ["qwen"], locals.map((a) => a.id)]) {
    if (!arrangement.length) continue;
    const key = arrangement.join("+");
    if (out.some((a) => a.join("+") === key)) continue;
    out.push(arrangement);
  }
  return out;
}

// One forecast card's figures.
function shadowCard(row) {
  const tk = (v) => (v === null || v === undefined ? "inconnu" : `~${Math.round(v)} tk`);
  return {
    arrangement: row.arrangement,
    cloud: row.cloud_tk === null || row.cloud_tk === undefined ? "☁ inconnu" : `☁ ${tk(row.cloud_tk)}`,
    local: row.local_tk === null || row.local_tk === undefined ? "🖥 inconnu" : `🖥 ${tk(row.local_tk)}`,
    delay: row.delay_s_est === null || row.delay_s_est === undefined
      ? "⏱ inconnu" : `⏱ ${Number(row.delay_s_est).toFixed(1)} s`,
    risk: `Risque ${row.risk}`,
    note: row.note,
  };
}
