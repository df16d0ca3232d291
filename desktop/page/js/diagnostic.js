// The Diagnostic view: the cockpit's doctor over one bounded, redacted
// diagnostic snapshot, with two maintenance actions.

const Diagnostic = {
  snapshot: null,
  selected: null,
  loading: false,

  init() {
    byId("diag-refresh").addEventListener("click", () => Diagnostic.load(false));
    byId("diag-trace").addEventListener("change", () => {
      Diagnostic.selected = byId("diag-trace").value || null;
      Diagnostic.drawTrace();
    });
    byId("diag-prune").addEventListener("click", () =>
      Diagnostic.act("diagnostics_prune_stale", (n) => `Prune stale · ${n} run(s) clôturé(s).`));
    byId("diag-archive").addEventListener("click", () =>
      Diagnostic.act("diagnostics_archive_incidents", (n) => `Archive incidents · ${n} run(s) archivé(s).`));
    byId("diag-show-incidents").addEventListener("click", () =>
      byId("diag-incidents-box").scrollIntoView({ behavior: "smooth", block: "start" }));
    setInterval(() => {
      if (Page.view === "diagnostic") Diagnostic.load(true);
    }, 10000);
  },

  // One snapshot load at a time; the timer's loads keep the button's label.
  load(fromTimer) {
    if (!Bridge.present || Diagnostic.loading) return Promise.resolve();
    Diagnostic.loading = true;
    const button = byId("diag-refresh");
    button.disabled = true;
    if (!fromTimer) button.textContent = "↻ Lecture…";
    return Bridge.invoke("diagnostic_snapshot").then((snapshot) => Diagnostic.draw(snapshot), (error) => {
      const chip = byId("diag-state");
      chip.textContent = "INDISPONIBLE";
      setKind(chip, "blocked", ["healthy", "blocked", "warning"]);
      byId("diag-trace-detail").replaceChildren(h("p", { class: "error", text: `Diagnostic inaccessible · ${boundError(error)}` }));
    }).finally(() => {
      Diagnostic.loading = false;
      button.disabled = false;
      button.textContent = "↻ Actualiser";
    });
  },

  draw(snapshot) {
    Diagnostic.snapshot = snapshot;
    const v = doctorView(snapshot);
    const chip = byId("diag-state");
    chip.textContent = v.chip.text;
    setKind(chip, v.chip.kind, ["healthy", "blocked", "warning"]);
    const score = byId("diag-score");
    score.textContent = v.score;
    setKind(score, v.scoreKind, ["bad", "warning"]);
    setText("diag-health-label", v.healthLabel);
    setText("diag-reasons", v.reasons);
    setText("diag-m-traces", String(v.metrics.traces));
    setText("diag-m-stopped", String(v.metrics.stopped));
    setText("diag-m-open", String(v.metrics.open));
    setText("diag-m-events", String(v.metrics.events));
    setText("diag-meta-traces", v.metas.traces);
    setText("diag-meta-open", v.metas.open);
    setText("diag-meta-events", v.metas.events);
    setText("diag-workspace", v.engine.workspace);
    setText("diag-sessions", v.engine.sessions);
    setText("diag-errors", String(v.engine.errors));
    setText("diag-stale", String(v.engine.stale));

    Diagnostic.traces = v.traces;
    Diagnostic.selected = keepTraceSelection(v.traces, Diagnostic.selected);
    const select = byId("diag-trace");
    if (v.traces.length) {
      fillSelect(select, v.traces.map((t) => ({ value: t.trace_id, label: traceOptionLabel(t), selected: t.trace_id === Diagnostic.selected })));
      select.disabled = false;
    } else {
      fillSelect(select, [{ value: "", label: "Aucun parcours" }]);
      select.disabled = true;
    }
    Diagnostic.drawTrace();

    byId("diag-incidents").replaceChildren(...(v.incidents.length
      ? v.incidents.map((i) => h("article", { class: "incident" },
        h("header", {}, h("b", { text: i.title }), h("span", { class: `severity ${i.severity}`, text: i.severity })),
        h("p", { text: i.cause }), h("small", { text: i.next })))
      : [h("p", { class: "empty", text: "Aucun incident ouvert." })]));
    setText("diag-updated", `Mis à jour à ${nowTime()}`);
  },

  drawTrace() {
    const box = byId("diag-trace-detail");
    const trace = (Diagnostic.traces || []).find((t) => t.trace_id === Diagnostic.selected);
    if (!trace) {
      box.replaceChildren(h("p", { class: "empty", text: "Aucun parcours journalisé." }));
      return;
    }
    const d = traceDetail(trace);
    box.replaceChildren(
      h("div", { class: "verdict-block" }, h("b", { text: d.verdict }), h("code", { text: d.id }),
        h("p", { text: d.stopReason ?? "" }), h("p", { text: d.next })),
      h("ol", { class: "timeline" }, ...d.steps.map((s) =>
        h("li", { class: s.missing ? "missing" : s.failed ? "failed" : "done" },
          h("span", { class: "num", text: s.number }), h("b", { text: s.label }), h("small", { text: s.code }),
          h("time", { text: s.time })))));
  },

  act(command, note) {
    const buttons = [byId("diag-prune"), byId("diag-archive")];
    for (const b of buttons) b.disabled = true;
    return Bridge.invoke(command).then((n) => {
      setText("diag-note", note(n));
      return Diagnostic.load(false).then(() => Usage.load());
    }, (error) => {
      setText("diag-note", `Action impossible · ${boundError(error)}`);
    }).finally(() => {
      for (const b of buttons) b.disabled = false;
    });
  },
};
