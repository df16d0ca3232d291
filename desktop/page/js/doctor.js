// What the Diagnostic view shows of one diagnostic snapshot: the state chip,
// the health card, the metrics, the engine state, the traces and the open
// incidents. Pure functions over the snapshot's snake_case keys, no DOM.

const TRACE_STATUS_LABELS = {
  waiting_human: "ATTENTE HUMAINE", running: "EN COURS", completed: "TERMINÉ", failed: "ÉCHEC", stopped: "ARRÊTÉ",
};

function traceStatusLabel(status) {
  if (status === undefined || status === null || status === "") return "INCONNU";
  return TRACE_STATUS_LABELS[status] || String(status).toUpperCase();
}

function objectOr(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function listOr(value) {
  return Array.isArray(value) ? value : [];
}

function numberOr(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function known(value) {
  return value !== undefined && value !== null;
}

// Everything the view draws from a snapshot, but the time of the update.
function doctorView(snapshot) {
  const snap = objectOr(snapshot);
  const status = objectOr(snap.status);
  const health = objectOr(status.health);
  const diagnostics = objectOr(status.diagnostics);
  const tracesBox = objectOr(snap.traces);
  const traces = listOr(tracesBox.traces);
  const incidentsBox = objectOr(snap.incidents);
  const incidents = listOr(incidentsBox.incidents);
  const sessions = objectOr(snap.sessions);

  const stopped = known(tracesBox.stopped_count)
    ? numberOr(tracesBox.stopped_count)
    : traces.filter((t) => t.status === "failed" || t.status === "stopped").length;
  const open = known(incidentsBox.open_count)
    ? numberOr(incidentsBox.open_count)
    : incidents.filter((i) => i.status === "open").length;
  const critical = known(incidentsBox.critical_count)
    ? numberOr(incidentsBox.critical_count)
    : incidents.filter((i) => i.status === "open" && i.severity === "critical").length;
  const score = known(health.score) ? numberOr(health.score) : null;
  const healthy = health.healthy === true;

  let chip;
  if (healthy) chip = { text: "SAIN", kind: "healthy" };
  else if (critical > 0 || stopped > 0 || (score !== null && score < 50)) chip = { text: "BLOQUÉ", kind: "blocked" };
  else chip = { text: "ATTENTION", kind: "warning" };

  const reasons = listOr(health.reasons);
  return {
    chip,
    score: score === null ? "—" : `${score}/100`,
    scoreKind: score !== null && score < 50 ? "bad" : score !== null && !healthy ? "warning" : "",
    healthLabel: healthy ? "OK · cockpit sain" : "À corriger",
    reasons: reasons.length ? reasons.join(" · ") : "—",
    metrics: {
      traces: traces.length,
      stopped,
      open,
      events: numberOr(diagnostics.events_in_window),
    },
    metas: {
      traces: `${numberOr(tracesBox.waiting_human_count)} en attente humaine`,
      open: critical > 0 ? `${critical} ${critical > 1 ? "critiques" : "critique"}` : "Règles déterministes",
      events: `${numberOr(diagnostics.error_events)} erreur(s) · ${numberOr(diagnostics.warning_events)} alerte(s)`,
    },
    engine: {
      workspace: status.workspace_ready ? "Prêt" : "Indisponible",
      sessions: sessions.available ? `${numberOr(sessions.count)} observée(s)` : "Indisponibles",
      errors: numberOr(objectOr(snap.errors).count),
      stale: numberOr(incidentsBox.stale_run_count),
    },
    traces,
    incidents: incidents.filter((i) => i.status !== "resolved").map(incidentCard),
  };
}

// The selected trace after a new snapshot: kept while listed, else the first.
function keepTraceSelection(traces, selectedId) {
  if (selectedId && traces.some((t) => t.trace_id === selectedId)) return selectedId;
  return traces.length ? traces[0].trace_id : null;
}

function traceOptionLabel(trace) {
  const name = trace.project_id || trace.component;
  return `${name} · ${trace.current_stage_label} · ${traceStatusLabel(trace.status)}`;
}

// The trace detail: its verdict and its timeline.
function traceDetail(trace) {
  const steps = listOr(trace.steps).map((step, i) => ({
    number: String(i + 1).padStart(2, "0"),
    label: step.label,
    code: step.agent ? `${step.code} · ${step.agent}` : step.code,
    time: unixTime(step.timestamp),
    failed: step.status === "failed",
  }));
  if (known(trace.expected_next_label)) {
    steps.push({ number: "?", label: "Premier maillon non observé", code: trace.expected_next_label, time: "", missing: true });
  }
  return {
    verdict: `${trace.current_stage_label} · ${traceStatusLabel(trace.status)}`,
    id: trace.trace_id,
    stopReason: trace.stop_reason,
    next: `Action suivante : ${trace.next_action}`,
    steps,
  };
}

function incidentCard(incident) {
  return {
    title: `${incident.component || "moteur"} · ${incident.code || "incident"}`,
    severity: incident.severity || "warning",
    cause: incident.likely_cause || "Cause non classée",
    next: `Contrôle suivant : ${incident.next_check || "Lire la chronologie du parcours"}`,
  };
}
