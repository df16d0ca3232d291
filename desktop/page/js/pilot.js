// The Pilote view: one bounded fix loop of one agent in one tmux pane, until
// the gate is green. Its errors keep the program's words, bounded like every
// other view's so that no secret or personal path reaches the screen.

// A state chip shared by Pilote and Plans: a kind and a label, with the
// working-mode indicator on while it runs.
function setRunChip(id, kind, label, workingTitle, workingDetail) {
  const chip = byId(id);
  chip.textContent = label;
  setKind(chip, kind, ["running", "green", "red"]);
  if (kind === "running") setWorking(true, workingTitle, label || workingDetail);
  else setWorking(false);
}

// A log line of Pilote or Plans.
function appendRunLog(id, title, line) {
  const log = byId(id);
  log.append(h("div", { class: `log-line ${logMark(line.status)}` },
    h("time", { text: nowTime() }), h("span", { class: "mark" }), h("b", { text: title }),
    h("span", { text: line.message ?? "" })));
  log.scrollTop = log.scrollHeight;
}

// A one-second MM:SS clock from a start time.
function createRunClock(id) {
  const clock = {
    start: 0,
    draw() {
      setText(id, clockLabel(nowSeconds() - clock.start));
    },
    run() {
      Beat.add(clock.draw);
      clock.draw();
    },
    stop() {
      Beat.remove(clock.draw);
    },
  };
  return clock;
}

// The buttons, chip, run label and clock of Pilote or Plans after a status
// answer: a run of the program is followed, or none is.
function applyRunStatus(view, prefix, status, label) {
  if (status && status.active) {
    view.clock.start = status.startedAt || nowSeconds();
    byId(`${prefix}-start`).disabled = true;
    byId(`${prefix}-stop`).disabled = false;
    view.chip("running", "En cours");
    setText(`${prefix}-run`, label);
    view.clock.run();
  } else {
    byId(`${prefix}-start`).disabled = false;
    byId(`${prefix}-stop`).disabled = true;
    if (view.chipKind === "running") view.chip("", "Prêt");
    view.clock.stop();
  }
}

// A history box: one receipt per row, or its empty text.
function drawReceipts(boxId, rows, emptyText, receipt) {
  const list = Array.isArray(rows) ? rows : [];
  byId(boxId).replaceChildren(...(list.length ? list.map(receipt) : [h("p", { class: "empty", text: emptyText })]));
}

const Pilot = {
  runId: "",
  panes: [],
  chipKind: "",
  clock: createRunClock("pilot-time"),

  init() {
    fillSelect(byId("pilot-agent"), Page.roster.map((a) => ({ value: a.id, label: a.display || a.id, selected: a.id === "codex" })));
    Bridge.listen("pilot:event", (e) => e && Pilot.onEvent(e));
    byId("pilot-refresh").addEventListener("click", () => Pilot.loadPanes());
    byId("pilot-start").addEventListener("click", () => Pilot.start());
    byId("pilot-stop").addEventListener("click", () => Pilot.stop());
    byId("pilot-agent").addEventListener("change", () => {
      Pilot.drawPanes("");
      Pilot.applyPane();
    });
    byId("pilot-pane").addEventListener("change", () => Pilot.applyPane());
    byId("pilot-turns").addEventListener("input", () => {
      setText("pilot-turn", `0 / ${byId("pilot-turns").value}`);
    });
  },

  enter() {
    Pilot.loadPanes().then(() => Pilot.loadStatus()).then(() => Pilot.loadHistory());
  },

  chip(kind, label) {
    Pilot.chipKind = kind;
    setRunChip("pilot-state", kind, label, "Pilote en cours", "Correction jusqu'au vert");
  },

  error(text) {
    setText("pilot-error", text);
    showEl("pilot-error", Boolean(text));
  },

  loadPanes() {
    const refresh = byId("pilot-refresh");
    refresh.disabled = true;
    const previous = byId("pilot-pane").value;
    return Bridge.invoke("pilot_panes").then((panes) => {
      Pilot.panes = Array.isArray(panes) ? panes : [];
      Pilot.drawPanes(previous);
      Pilot.applyPane();
    }, (error) => {
      Pilot.panes = [];
      fillSelect(byId("pilot-pane"), [{ value: "", label: "tmux indisponible" }]);
      Pilot.error(`tmux : ${receivedError(error)}`);
    }).finally(() => {
      refresh.disabled = false;
    });
  },

  drawPanes(previous) {
    const agent = byId("pilot-agent").value;
    const panes = pilotPaneOptions(Pilot.panes, agent);
    const select = byId("pilot-pane");
    if (!panes.length) {
      fillSelect(select, [{ value: "", label: `Aucune session ${agent} détectée` }]);
      return;
    }
    const keep = panes.some((p) => p.target === previous) ? previous : panes.length === 1 ? panes[0].target : "";
    fillSelect(select, [{ value: "", label: `Sélectionner une session ${agent}` },
      ...panes.map((p) => ({ value: p.target, label: pilotPaneLabel(p), selected: p.target === keep }))]);
    select.value = keep;
  },

  applyPane() {
    const pane = Pilot.panes.find((p) => p.target === byId("pilot-pane").value);
    if (!pane) return;
    if (pane.currentPath) byId("pilot-project").value = pane.currentPath;
    const agent = Page.roster.find((a) => sameAgent(a.id, pane.agentId));
    if (agent) byId("pilot-agent").value = agent.id;
  },

  start() {
    const built = pilotRequest({
      agent: byId("pilot-agent").value,
      target: byId("pilot-pane").value,
      project: byId("pilot-project").value,
      objective: byId("pilot-objective").value,
      allowedPaths: byId("pilot-paths").value,
      gateCommands: byId("pilot-gates").value,
      maxTurns: byId("pilot-turns").value,
      totalTimeoutSecs: byId("pilot-total").value,
      turnTimeoutSecs: byId("pilot-turn-timeout").value,
      gateTimeoutSecs: byId("pilot-gate-timeout").value,
    });
    if (built.error) {
      Pilot.error(built.error);
      return;
    }
    Pilot.error("");
    const request = built.request;
    byId("pilot-start").disabled = true;
    byId("pilot-stop").disabled = false;
    byId("pilot-log").replaceChildren();
    Pilot.clock.start = nowSeconds();
    Pilot.clock.run();
    Pilot.chip("running", "En cours");
    setText("pilot-run", `${request.agent} · ${lastPathComponent(request.project)}`);
    Pilot.log({ kind: "queued", status: "running", turn: 0, message: "Démarrage demandé" });
    Bridge.invoke("pilot_start", { request }).then((result) => {
      Pilot.runId = result.runId;
      if (result.success) Pilot.chip("green", "Gate vert");
      else Pilot.chip("red", "Arrêté");
    }, (error) => {
      Pilot.chip("red", "Bloqué");
      Pilot.error(`Pilote : ${receivedError(error)}`);
      Pilot.log({ kind: "error", status: "red", message: receivedError(error) });
    }).then(() => {
      // The run has answered: its clock stops, whatever the status says next.
      Pilot.clock.stop();
      return Pilot.loadStatus();
    }).then(() => Pilot.loadHistory());
  },

  stop() {
    byId("pilot-stop").disabled = true;
    Bridge.invoke("pilot_stop").then((runId) => {
      Pilot.log({ kind: "stop", status: "red", message: `Arrêt demandé · ${runId}` });
    }, (error) => Pilot.error(`Arrêt : ${receivedError(error)}`));
  },

  log(line) {
    appendRunLog("pilot-log", pilotLogTitle(line), line);
  },

  onEvent(e) {
    if (e.runId) Pilot.runId = e.runId;
    if (e.kind === "started" && !Pilot.clock.start) Pilot.clock.start = nowSeconds();
    if (e.turn) setText("pilot-turn", `${e.turn} / ${byId("pilot-turns").value}`);
    if (e.gateRuns !== undefined && e.gateRuns !== null) setText("pilot-gates-count", String(e.gateRuns));
    Pilot.log(e);
    const state = pilotEventState(e);
    Pilot.chip(state.kind, state.label);
  },

  loadStatus() {
    return Bridge.invoke("pilot_status").then((s) => {
      if (s && s.active) Pilot.runId = s.runId;
      applyRunStatus(Pilot, "pilot", s, s && `${s.agent} · ${s.runId}`);
    }, (error) => Pilot.error(`État pilote : ${receivedError(error)}`));
  },

  loadHistory() {
    return Bridge.invoke("pilot_history").then((rows) => drawReceipts("pilot-history", rows, "Aucun reçu.", (r) => {
      const t = pilotHistoryRow(r);
      return h("div", { class: "receipt" }, h("b", { text: t.head }),
        h("span", { class: r.success ? "verdict green" : "verdict red", text: t.verdict }),
        h("small", { text: t.meta }), h("small", { text: t.gates }));
    }), (error) => {
      byId("pilot-history").replaceChildren(h("p", { class: "error", text: `Historique : ${receivedError(error)}` }));
    });
  },
};
