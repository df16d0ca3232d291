// The Dozezariz build: the GO that turns the sealed consultation into a
// bounded build (the program asks the human in its own dialog), the build's
// progress and receipt, and the recovery panel of kept builds.

const BUILD_DEADLINE_SECS = 3600;

const Build = {
  runId: "",
  steps: new Map(),
  goShown: false,
  awaitingGo: false,
  recovery: null,
  recoveryBusy: false,
  recoveryDisplay: false,

  init() {
    Bridge.listen("orchestrator:event", (e) => e && Build.onEvent(e));
    byId("orch-go").addEventListener("click", () => Build.go());
    byId("orch-recovery-resume").addEventListener("click", () => Build.resume());
    byId("orch-recovery-cancel").addEventListener("click", () => Build.abandon());
    setTimeout(() => {
      Build.poll();
      setInterval(() => Build.poll(), 5000);
    }, 700);
  },

  showGo(shown) {
    Build.goShown = shown;
    showEl("orch-go", shown);
    showEl("orch-go-note", shown);
  },

  sessions() {
    return writeSessions(Orch.seal, Orch.nodes, Orch.panes, Orch.projectId);
  },

  drawGo() {
    const g = goButton({
      shown: Build.goShown, missionRuns: Orch.missionRuns(), seal: Orch.seal, project: Orch.project(),
      sessions: Build.sessions().length,
    });
    const button = byId("orch-go");
    setText(button, g.label);
    setProp(button, "disabled", !g.enabled);
  },

  // A build or a resumed run starts a fresh log holding its step list;
  // its events then redraw that list in place, above their cards.
  drawSteps(fresh) {
    const list = h("ol", { class: "build-steps" }, ...[...Build.steps].map(([id, state]) =>
      h("li", { class: `build-step ${state}`, data: { step: id } }, h("b", { text: BUILD_STEP_LABELS[id] }),
        h("span", { text: BUILD_STATE_TEXTS[state] }))));
    const current = byId("orch-log").querySelector(".build-steps");
    if (current && !fresh) current.replaceWith(list);
    else Consult.logReplace(list);
  },

  // The build has answered (`run`) or was refused (null): no step shown in
  // the log keeps its waiting look.
  endSteps(run) {
    endBuildSteps(Build.steps, run);
    if (byId("orch-log").querySelector(".build-steps")) Build.drawSteps();
  },

  // ---- GO -------------------------------------------------------------------

  async go() {
    const project = Orch.project();
    const snap = {
      task: byId("orch-task").value.trim(),
      synthesis: Orch.seal.synthesis,
      projectId: Orch.projectId,
      consultationId: Orch.seal.consultationId,
      teamSha256: Orch.seal.teamSha256,
      agents: [...Orch.seal.agents],
      targets: Orch.seal.targets.map((t) => ({ ...t })),
    };
    if (!project || !project.gitReady || !snap.task || !snap.synthesis || !snap.agents.length || !snap.targets.length) return;
    if (!(await Orch.refreshPanes(true))) {
      Orch.setHint("Impossible de revalider les sessions avant le GO.");
      return;
    }
    if (byId("orch-task").value.trim() !== snap.task || Orch.seal.synthesis !== snap.synthesis
      || Orch.projectId !== snap.projectId || Orch.seal.consultationId !== snap.consultationId
      || Orch.seal.teamSha256 !== snap.teamSha256) {
      Orch.setHint("Mission ou synthèse modifiée pendant le préflight · relance la consultation.");
      return;
    }
    const sessions = writeSessions({ ...Orch.seal, targets: snap.targets }, Orch.nodes, Orch.panes, Orch.projectId);
    if (sessions.length !== snap.targets.length || sessions.length < 2) {
      Orch.setLive("red", "Sessions scellées indisponibles");
      Orch.setHint("Une session exacte de la consultation n'est plus disponible en écriture · aucune substitution silencieuse.");
      return;
    }
    const name = projectLabel(project);
    Orch.buildActive = true;
    Build.steps = buildSteps(snap.targets.length);
    byId("orch-go").disabled = true;
    Build.drawSteps(true);
    Orch.setFlow("build", false);
    // The stop is offered from here: the program keeps it for this GO,
    // and the build does not start on it, whatever the dialog answers.
    Build.awaitingGo = true;
    Orch.setLive("running", GO_WAITING_LIVE);
    Orch.enterRunning(nowSeconds() + BUILD_DEADLINE_SECS);
    Orch.setHint(goWaitingHint(name));
    const request = {
      task: snap.task, spec: snap.synthesis, projectId: snap.projectId, consultationId: snap.consultationId,
      agents: snap.agents, targets: snap.targets, authorizationToken: "",
    };
    try {
      let authorization;
      try {
        authorization = await Bridge.invoke("orch_build_authorize", { request });
      } finally {
        Build.awaitingGo = false;
      }
      request.authorizationToken = authorization.token;
      Orch.setLive("running", "Construction");
      Orch.setHint(`Construction réelle dans ${name} · ${snap.targets.length} worker(s) RW`);
      Orch.enterRunning(nowSeconds() + BUILD_DEADLINE_SECS);
      const run = await Bridge.invoke("orch_build", { request });
      Build.runId = run.runId;
      applyBuildResult(Build.steps, run);
      Build.endSteps(run);
      const outcome = buildOutcome(run, name, false);
      Orch.setLive(outcome.live.kind, outcome.live.label);
      Orch.setHint(outcome.hint);
      Build.appendReceipt(run, name);
      Orch.seal = emptySeal();
      Build.showGo(false);
    } catch (error) {
      const bounded = boundError(error);
      const cancelled = bounded.includes("ORCH-CANCELLED");
      Orch.setLive("red", cancelled ? "Construction annulée" : "Construction refusée");
      Orch.setFlow("build", true);
      Build.endSteps(null);
      Consult.logAppend(Build.eventCard({ kind: cancelled ? "Construction annulée" : "error", status: "red", message: bounded }));
      if (cancelled) {
        Orch.setHint("Construction annulée avant son départ · rien n'a été construit");
        Consult.save("cancelled", { level: "warning", code: "ORCH-CANCELLED", message: bounded });
      }
    }
    Orch.buildActive = false;
    Build.runId = "";
    Orch.leaveRunning();
    Build.drawGo();
    setTimeout(() => Build.poll(), 500);
  },

  eventCard(event) {
    const c = buildEventCard(event);
    return h("article", { class: `log-card event ${c.highlight ? "green" : ""}` },
      h("header", {}, h("span", { class: `dot state-dot ${c.dot}` }), h("b", { text: c.title })),
      h("p", { text: c.message }));
  },

  appendReceipt(run, name) {
    const r = receiptCard(run, name);
    const chips = r.chips.map((path) => h("code", { class: "chip-code", text: path, title: path }));
    if (r.more) chips.push(h("code", { class: "chip-code more", text: r.more }));
    Consult.logAppend(h("article", { class: `receipt-card ${r.kind}` },
      h("header", {}, h("b", { text: r.head }), h("span", { class: "verdict", text: r.verdict })),
      h("ul", { class: "meta" }, ...r.meta.map((m) => h("li", { text: m }))),
      h("p", { class: "seal-line", text: r.line }),
      chips.length ? h("div", { class: "changes" }, ...chips) : h("p", { class: "empty", text: r.empty }),
      r.reason ? h("p", { class: "reason", text: r.reason }) : null));
    Orch.setFlow(r.flow.step, r.flow.error);
  },

  // ---- build events ---------------------------------------------------------

  onEvent(e) {
    if (!Orch.buildActive && Build.recovery && Build.recovery.runId && e.runId === Build.recovery.runId) {
      Build.startRecoveryDisplay(Build.recovery);
    }
    if (Orch.buildActive) {
      if (e.runId) Build.runId = e.runId;
      if (applyBuildEvent(Build.steps, e)) Orch.setFlow("proof", false);
      Build.drawSteps();
      Consult.logAppend(Build.eventCard(e));
      Orch.setHint(buildEventHint(e));
      if (e.kind === "finished") {
        const green = e.status === "green";
        Orch.setLive(green ? "green" : "red", green ? "Construction terminée" : "Construction suspendue");
        Orch.setFlow("proof", !green);
      }
    }
    Lane.onPlanEvent(e);
  },

  // ---- recovery -------------------------------------------------------------

  poll() {
    if (!Bridge.present || Build.recoveryBusy || Orch.buildActive) return Promise.resolve();
    Build.recoveryBusy = true;
    return Bridge.invoke("orch_recovery_status").then((recovery) => {
      Build.drawRecovery(recovery);
      if (recovery && recovery.canAutoResume && !Orch.missionRuns()) return Build.tick(recovery);
      return undefined;
    }, (error) => Build.recoveryFailed(error)).finally(() => {
      Build.recoveryBusy = false;
    });
  },

  tick(recovery) {
    Build.startRecoveryDisplay(recovery);
    return Bridge.invoke("orch_recovery_tick").then((t) => {
      Build.drawRecovery(t.recovery);
      if (t.result) Build.finishRecovery(t.result);
      else Build.leaveRecoveryDisplay();
    }, (error) => Build.recoveryFailed(error));
  },

  recoveryFailed(error) {
    if (Build.recoveryDisplay) Build.leaveRecoveryDisplay();
    const bounded = boundError(error);
    if (!isDeferral(bounded)) Orch.setHint(`Continuité : ${bounded}`);
  },

  drawRecovery(recovery) {
    Build.recovery = recovery || null;
    const panel = byId("orch-recovery");
    if (!recoveryShown(recovery)) {
      setProp(panel, "hidden", true);
      return;
    }
    setProp(panel, "hidden", false);
    setText("orch-recovery-title", recoveryTitle(recovery));
    setText("orch-recovery-detail", recoveryDetail(recovery));
    setProp(byId("orch-recovery-resume"), "disabled", !(recovery.canManualResume && !Orch.buildActive));
    setProp(byId("orch-recovery-cancel"), "disabled", Boolean(Orch.buildActive && recovery.status !== "building"));
  },

  startRecoveryDisplay(recovery) {
    Build.recoveryDisplay = true;
    Orch.buildActive = true;
    Build.runId = recovery.runId;
    Build.steps = recoverySteps(recovery);
    Build.drawSteps(true);
    Orch.setFlow("build", false);
    Orch.enterRunning(nowSeconds() + BUILD_DEADLINE_SECS);
    Orch.setLive("running", "Reprise automatique");
    Orch.setHint(`Reprise du run ${recovery.runId} · tâches déjà vertes revalidées avant tout nouvel appel`);
    Build.drawRecovery(recovery);
  },

  leaveRecoveryDisplay() {
    Build.recoveryDisplay = false;
    Orch.buildActive = false;
    Build.runId = "";
    Orch.leaveRunning();
  },

  finishRecovery(run) {
    const kept = Build.recovery && Build.recovery.projectId;
    const project = Orch.projects.find((p) => p.id === (kept || Orch.projectId));
    const name = project ? projectLabel(project) : kept || "Projet";
    const outcome = buildOutcome(run, name, true);
    applyBuildResult(Build.steps, run);
    Build.endSteps(run);
    Orch.setLive(outcome.live.kind, outcome.live.label);
    Orch.setHint(outcome.hint);
    Build.appendReceipt(run, name);
    Build.leaveRecoveryDisplay();
  },

  resume() {
    const recovery = Build.recovery;
    if (!recovery || !recovery.runId || Build.recoveryBusy) return;
    Build.recoveryBusy = true;
    Build.startRecoveryDisplay(recovery);
    Bridge.invoke("orch_build_resume", { runId: recovery.runId }).then((run) => Build.finishRecovery(run), (error) => {
      Build.leaveRecoveryDisplay();
      Orch.setHint(`Reprise différée : ${boundError(error)}`);
    }).finally(() => {
      Build.recoveryBusy = false;
      setTimeout(() => Build.poll(), 500);
    });
  },

  abandon() {
    const recovery = Build.recovery;
    if (!recovery || !recovery.runId) return;
    const button = byId("orch-recovery-cancel");
    button.disabled = true;
    Bridge.invoke("orch_recovery_cancel", { runId: recovery.runId }).then((status) => {
      Build.drawRecovery(status);
      Orch.setHint(status && status.message ? status.message : "");
    }, (error) => {
      Orch.setHint(`Annulation impossible : ${boundError(error)}`);
      button.disabled = false;
    });
  },
};
