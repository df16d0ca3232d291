// The Dozezariz consultation: the primary button, the preflight with its
// diagnostic trace, `run_orch` and its live events, the sealed synthesis,
// stop and status, and the UI state saved through the program.

const CONSULT_DEADLINE_SECS = 180;

const Consult = {
  uiStatus: "idle",
  lastEvent: null,
  restored: false,
  saveTimer: null,

  init() {
    Bridge.listen("orch:phase", (text) => Consult.onPhase(text));
    Bridge.listen("orch:agent-state", (s) => s && Consult.onAgentState(s));
    Bridge.listen("orch:response", (r) => r && Consult.onResponse(r));
    Bridge.listen("orch:final", () => Orch.setLive("running", "Synthèse produite · scellement backend"));
    byId("orch-primary").addEventListener("click", () => Consult.primary());
    byId("orch-stop").addEventListener("click", () => Consult.stop());
    const task = byId("orch-task");
    task.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        Consult.primary();
      }
    });
    task.addEventListener("input", () => {
      Lane.endPreviewByTyping();
      if (Orch.seal.synthesis && task.value.trim() !== Orch.seal.task) Consult.dropSeal("Mission modifiée · relance la consultation");
      Orch.drawSimpleSteps();
      if (Consult.saveTimer) clearTimeout(Consult.saveTimer);
      Consult.saveTimer = setTimeout(() => {
        Consult.saveTimer = null;
        Consult.save("draft");
      }, 300);
    });
    Consult.drawPrimary();
  },

  // ---- UI state -----------------------------------------------------------

  restore() {
    if (Consult.restored) return Promise.resolve();
    Consult.restored = true;
    return Bridge.invoke("orch_ui_state_load").then((state) => {
      if (!state || !state.updatedAt) return;
      if (state.projectId) Orch.projectId = state.projectId;
      byId("orch-task").value = state.task || "";
      const selected = state.selectedAgents || [];
      for (const node of Orch.nodes) node.selected = selected.includes(node.id);
      Consult.uiStatus = state.status || "idle";
      Consult.lastEvent = state.lastEvent || null;
      Orch.redrawCards();
      const event = state.lastEvent;
      if (event) {
        const failed = event.level === "error" || event.level === "warning";
        Consult.logReplace(Consult.logCard(`Dernier état restauré · ${event.code}`, boundError(event.message), failed ? "failed" : ""));
        Orch.setLive(failed ? "red" : "green", state.status === "interrupted" ? "Interrompue au redémarrage" : "Historique restauré");
      }
    }, () => {});
  },

  // Saves the view's state; `event` as {level, code, message} makes it terminal.
  save(status, event) {
    Consult.uiStatus = status;
    if (event) {
      Consult.lastEvent = { timestamp: nowSeconds(), level: event.level, code: event.code, message: boundError(event.message) };
    }
    const state = {
      schema: "",
      projectId: Orch.projectId || "",
      task: byId("orch-task").value,
      selectedAgents: Orch.selectedNodes().map((n) => n.id),
      status: Consult.uiStatus,
      updatedAt: nowSeconds(),
      lastEvent: Consult.lastEvent,
    };
    return Bridge.invoke("orch_ui_state_save", { state }).catch(() => {});
  },

  // ---- the log ------------------------------------------------------------

  logCard(title, text, kind, html) {
    return h("article", { class: `log-card ${kind || ""}` }, h("b", { text: title }),
      html ? h("div", { html: text }) : h("p", { text }));
  },

  logReplace(...cards) {
    byId("orch-log").replaceChildren(...cards);
  },

  logAppend(card) {
    const log = byId("orch-log");
    const placeholder = log.querySelector(".placeholder");
    if (placeholder) placeholder.remove();
    log.append(card);
    log.scrollTop = log.scrollHeight;
  },

  // ---- primary button -----------------------------------------------------

  drawPrimary() {
    const button = byId("orch-primary");
    const arms = Lane.shown() && !Lane.armed();
    setText(button, Orch.missionRuns() ? "Mission en cours" : arms ? "Autoriser cette mission visible" : "Consulter l’équipe");
    setProp(button, "disabled", Boolean(Lane.busy || Orch.buildActive || Orch.missionRuns()));
  },

  primary() {
    if (Lane.busy || Orch.missionRuns() || Orch.buildActive) return;
    if (Lane.shown() && !Lane.armed()) {
      Lane.toggle();
      return;
    }
    Consult.run(null, null);
  },

  // ---- the consultation ---------------------------------------------------

  // Runs one consultation; for a claimed Operator request its id and digest.
  async run(operatorRequestId, operatorRequestSha256) {
    const field = byId("orch-task");
    const task = field.value.trim();
    if (!task) {
      field.focus();
      return;
    }
    const primary = byId("orch-primary");
    primary.disabled = true;
    const stopEarly = (live, status, event, liveKind) => {
      Orch.setLive(liveKind || "red", live);
      if (event && event.hint) Orch.setHint(event.message);
      Consult.save(status, event);
      Consult.drawPrimary();
    };
    const projectId = Orch.projectId || "";
    let traceId;
    try {
      traceId = await Bridge.invoke("orch_trace_start", { projectId, operatorRequestId });
      await Bridge.invoke("orch_trace_checkpoint", { traceId, projectId, stage: "preflight_started" });
    } catch (error) {
      stopEarly("Diagnostic indisponible", "failed", { level: "error", code: "DIAGNOSTIC-START", message: `DIAGNOSTIC-START · ${boundError(error)}` });
      return;
    }
    const checkpoint = (stage) => Bridge.invoke("orch_trace_checkpoint", { traceId, projectId, stage });
    Orch.setLive("running", "Préflight");
    Consult.save("preflight");

    if (!(await Orch.refreshPanes(Boolean(operatorRequestId)))) {
      checkpoint("preflight_failed").catch(() => {});
      stopEarly("Préflight indisponible", "failed", { level: "error", code: "ORCH-PREFLIGHT",
        message: "ORCH-PREFLIGHT · Les sessions n'ont pas pu être rafraîchies · Vérifie tmux puis actualise." });
      return;
    }
    if (field.value.trim() !== task) {
      checkpoint("task_changed").catch(() => {});
      stopEarly("Mission modifiée", "failed", { level: "warning", code: "ORCH-TASK-CHANGED",
        message: "La mission a changé pendant le préflight · relance-la.", hint: true });
      return;
    }
    const selected = Orch.selectedNodes();
    if (!selected.length) {
      checkpoint("preflight_rejected").catch(() => {});
      stopEarly("Équipe vide", "failed", { level: "warning", code: "ORCH-EMPTY-TEAM", message: "Sélectionne au moins une IA.", hint: true });
      return;
    }
    const missing = selected.filter((n) => n.kind === "cloud" && !nodeReady(n, Orch.panes));
    if (missing.length) {
      checkpoint("preflight_rejected").catch(() => {});
      stopEarly("Préflight refusé", "failed", { level: "warning", code: "ORCH-SESSION-MISSING", hint: true,
        message: `ORCH-SESSION-MISSING · Session prête requise pour : ${missing.map((n) => n.id).join(", ")} · Ouvre le client officiel, termine son dialogue éventuel puis actualise.` });
      return;
    }
    try {
      await checkpoint("sessions_resolved");
    } catch (error) {
      stopEarly("Trace interrompue", "failed", { level: "error", code: "DIAGNOSTIC-CHECKPOINT", message: `DIAGNOSTIC-CHECKPOINT · ${boundError(error)}` });
      return;
    }

    const agents = selected.map((n) => n.id);
    const targets = selected.filter((n) => n.kind === "cloud").map((n) => ({ agent: n.id, target: n.target }));
    Orch.setHint(`Mission : ${agents.join(", ")}`);
    for (const node of Orch.nodes) {
      node.runtimeState = "";
      node.runtimeDetail = "";
      node.runtimeDeadline = 0;
    }
    Consult.dropSeal();
    Orch.setFlow("consult", false);
    Orch.resetCounters();
    Consult.logReplace(h("div", { class: "placeholder", text: "Préflight validé · contributions en cours…" }));
    Orch.setLive("running", "Lancement");
    Orch.enterRunning(nowSeconds() + CONSULT_DEADLINE_SECS);
    Consult.save("running");

    const sent = Bridge.invoke("run_orch", {
      task, projectId, agents, targets, operatorRequestId, operatorRequestSha256, traceId,
    });
    setTimeout(() => Consult.queryStatus(), 100);
    try {
      const receipt = await sent;
      Consult.hold(receipt, task, agents, targets);
      Orch.setLive("green", "Consultation scellée");
      Consult.save("succeeded", { level: "success", code: "ORCH-CONSULTED",
        message: operatorRequestId
          ? "Consultation terminée et synthèse scellée ; construction autorisée en cours."
          : "Consultation terminée et synthèse scellée ; GO non exécuté." });
    } catch (error) {
      const bounded = boundError(error);
      const cancelled = bounded.includes("ORCH-CANCELLED");
      const reasons = cancelled ? "" : memberFailures(Orch.nodes);
      const told = reasons ? `${bounded} · ${reasons}` : bounded;
      Orch.setLive("red", cancelled ? "Annulée" : "Échec");
      Orch.setFlow("consult", true);
      Consult.logReplace(Consult.logCard(cancelled ? "Mission annulée" : "Mission refusée", told, "failed"));
      Consult.save(cancelled ? "cancelled" : "failed",
        { level: cancelled ? "warning" : "error", code: cancelled ? "ORCH-CANCELLED" : "ORCH-FAILED", message: told });
    }
    endWaitingNodes(Orch.nodes);
    Orch.leaveRunning();
    Consult.queryStatus();
    Orch.redrawCards();
  },

  // Holds the seal of a receipt.
  hold(receipt, task, agents, targets) {
    Orch.seal = {
      synthesis: String(receipt.spec ?? "").trim(),
      task,
      projectId: receipt.projectId || Orch.projectId || "",
      consultationId: receipt.consultationId,
      teamSha256: receipt.teamSha256,
      agents: [...agents],
      targets: targets.map((t) => ({ ...t })),
      intent: receipt.intent || "consult_then_build",
    };
    Consult.logAppend(Consult.logCard("✦ Synthèse finale", formatAgentText(receipt.spec), "final", true));
    Orch.setFlow("build", false);
    if (Orch.seal.intent === "consult_then_build") Build.showGo(true);
    else Orch.setHint("Consultation read-only scellée · aucune construction autorisée.");
    Build.drawGo();
    Orch.drawSimpleSteps();
  },

  // Drops the held synthesis, saying why when a reason is given.
  dropSeal(reason) {
    const held = Boolean(Orch.seal.synthesis || Orch.seal.consultationId);
    Orch.seal = emptySeal();
    Build.showGo(false);
    if (reason && held) Orch.setHint(reason);
    Orch.setFlow("consult", false);
    Build.drawGo();
    Orch.drawSimpleSteps();
  },

  // ---- events -------------------------------------------------------------

  onPhase(text) {
    const t = String(text ?? "");
    Orch.setLive("running", t);
    Orch.setFlow(t.toLowerCase().includes("synth") ? "synth" : "consult", false);
  },

  onAgentState(s) {
    const node = Orch.nodes.find((n) => n.id === s.agent);
    if (node) {
      node.runtimeState = s.state || "";
      node.runtimeDeadline = Number(s.deadlineAt) || 0;
      node.runtimeDetail = s.detail ? boundError(s.detail) : "";
    }
    Orch.redrawCards();
    if (Orch.missionRuns()) Orch.drawBanner();
    const red = { timeout: "Délai atteint", cancelled: "Annulée", failed: "Échec agent" }[s.state];
    if (red) Orch.setLive("red", red);
  },

  onResponse(r) {
    const node = Orch.nodes.find((n) => n.id === r.agent);
    const tokens = Math.round(String(r.text ?? "").length / 4);
    if (node && node.kind === "cloud") Orch.counters.cloud += tokens;
    else Orch.counters.local += tokens;
    Orch.counters.messages += 1;
    Orch.drawCounters();
    const colour = node ? node.colour : DIM_COLOUR;
    Consult.logAppend(h("article", { class: "log-card response", colour },
      h("header", {}, h("span", { class: "dot agent-dot" }), h("b", { text: r.agent })),
      h("div", { html: formatAgentText(r.text) })));
  },

  // ---- status and stop ----------------------------------------------------

  queryStatus() {
    return Bridge.invoke("orch_status").then((s) => {
      if (s && s.active) {
        Orch.enterRunning(s.deadlineAt || Orch.deadline || nowSeconds() + CONSULT_DEADLINE_SECS);
        Orch.setHint(`Mission active · ${s.runId}`);
      } else if (!Orch.deadline) {
        Orch.leaveRunning();
      }
    }, (error) => Orch.setHint(`État Dozezariz : ${boundError(error)}`));
  },

  stop() {
    const button = byId("orch-stop");
    button.disabled = true;
    Orch.setLive("red", "Arrêt demandé");
    Consult.save("cancelling", { level: "warning", code: "ORCH-CANCELLING", message: "Annulation demandée ; aucune relance automatique." });
    Bridge.invoke(Orch.buildActive ? "orchestrator_stop" : "orch_stop").then((runId) => {
      Orch.setHint(`Annulation transmise · ${runId}`);
    }, (error) => {
      Orch.setHint(`Arrêt impossible : ${boundError(error)}`);
      button.disabled = false;
    });
  },
};
