// What the Diagnostic view draws from a snapshot.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, plain } from "./page.mjs";

const page = loadPage();

test("the state chip and the health card", () => {
  const cases = [
    ["no health and one failed trace", { traces: { traces: [{ trace_id: "t", status: "failed" }] } },
      "BLOQUÉ", "—", "", 1],
    ["72, not healthy, nothing stopped", { status: { health: { score: 72, healthy: false } } }, "ATTENTION", "72/100", "warning", 0],
    ["healthy", { status: { health: { score: 95, healthy: true, reasons: [] } } }, "SAIN", "95/100", "", 0],
    ["a low score", { status: { health: { score: 40, healthy: false } } }, "BLOQUÉ", "40/100", "bad", 0],
    ["a critical incident", { status: { health: { score: 80 } }, incidents: { incidents: [{ status: "open", severity: "critical" }] } },
      "BLOQUÉ", "80/100", "warning", 0],
    ["the counts the snapshot gives win", { traces: { stopped_count: 3, traces: [] } }, "BLOQUÉ", "—", "", 3],
    ["an empty snapshot", {}, "ATTENTION", "—", "", 0],
    ["not an object", null, "ATTENTION", "—", "", 0],
  ];
  for (const [name, snapshot, chip, score, kind, stopped] of cases) {
    const v = page.doctorView(snapshot);
    assert.equal(v.chip.text, chip, name);
    assert.equal(v.score, score, name);
    assert.equal(v.scoreKind, kind, name);
    assert.equal(v.metrics.stopped, stopped, name);
  }
  const v = page.doctorView({ status: { health: { score: 72, healthy: false, reasons: ["a", "b"] } } });
  assert.equal(v.healthLabel, "À corriger");
  assert.equal(v.reasons, "a · b");
});

test("metrics, engine state and incidents", () => {
  const snapshot = {
    status: { workspace_ready: true, diagnostics: { events_in_window: 41, error_events: 2, warning_events: 5 } },
    traces: { traces: [{ status: "running" }, { status: "stopped" }], waiting_human_count: 1 },
    incidents: {
      stale_run_count: 4,
      incidents: [
        { status: "open", severity: "critical", component: "pilot", code: "gate_timeout", likely_cause: "c", next_check: "n" },
        { status: "acknowledged" },
        { status: "resolved", severity: "critical" },
        { status: "open", severity: "critical" },
      ],
    },
    sessions: { available: true, count: 3 },
    errors: { count: 7 },
  };
  const v = plain(page.doctorView(snapshot));
  assert.deepEqual(v.metrics, { traces: 2, stopped: 1, open: 2, events: 41 });
  assert.deepEqual(v.metas, { traces: "1 en attente humaine", open: "2 critiques", events: "2 erreur(s) · 5 alerte(s)" });
  assert.deepEqual(v.engine, { workspace: "Prêt", sessions: "3 observée(s)", errors: 7, stale: 4 });
  assert.deepEqual(v.incidents.map((i) => i.title), ["pilot · gate_timeout", "moteur · incident", "moteur · incident"]);
  assert.deepEqual(v.incidents[1], { title: "moteur · incident", severity: "warning", cause: "Cause non classée",
    next: "Contrôle suivant : Lire la chronologie du parcours" });
  const other = plain(page.doctorView({ incidents: { incidents: [{ status: "open", severity: "critical" }], critical_count: 1 }, sessions: {} }));
  assert.equal(other.metas.open, "1 critique");
  assert.equal(other.engine.workspace, "Indisponible");
  assert.equal(other.engine.sessions, "Indisponibles");
  assert.equal(plain(page.doctorView({})).metas.open, "Règles déterministes");
});

test("traces: selection kept while listed, options and detail", () => {
  const traces = [{ trace_id: "a" }, { trace_id: "b" }];
  assert.equal(page.keepTraceSelection(traces, "b"), "b");
  assert.equal(page.keepTraceSelection(traces, "gone"), "a");
  assert.equal(page.keepTraceSelection([], "a"), null);
  const labels = [["waiting_human", "ATTENTE HUMAINE"], ["completed", "TERMINÉ"], ["stopped", "ARRÊTÉ"], ["paused", "PAUSED"], [undefined, "INCONNU"]];
  for (const [status, label] of labels) assert.equal(page.traceStatusLabel(status), label);
  assert.equal(page.traceOptionLabel({ project_id: "", component: "pilot", current_stage_label: "Gate", status: "failed" }), "pilot · Gate · ÉCHEC");
  const d = plain(page.traceDetail({
    trace_id: "t1", current_stage_label: "Injection", status: "stopped", stop_reason: "timeout", next_action: "relancer",
    expected_next_label: "Réponse de l'agent",
    steps: [{ status: "done", label: "Départ", code: "pilot_started", agent: "codex", timestamp: 1700000000 },
      { status: "failed", label: "Gate", code: "gate_red" }],
  }));
  assert.equal(d.verdict, "Injection · ARRÊTÉ");
  assert.equal(d.next, "Action suivante : relancer");
  assert.deepEqual(d.steps.map((s) => [s.number, s.code, s.failed ?? false, s.missing ?? false]),
    [["01", "pilot_started · codex", false, false], ["02", "gate_red", true, false], ["?", "Réponse de l'agent", false, true]]);
  assert.match(d.steps[0].time, /^\d\d:\d\d:\d\d$/);
  assert.equal(d.steps[1].time, "—");
  assert.equal(d.steps[2].label, "Premier maillon non observé");
});
