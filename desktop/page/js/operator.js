// The Operator panel of the Dozezariz view: requests prepared by an AI client
// over MCP, the one-shot lane the human arms for exactly one of them (the
// program asks in its own dialog), the claimed request run through the
// Dozezariz consultation and GO, the workshop's readiness, the radar of
// Operator executions and the live film of plan events.

const Lane = {
  status: { enabled: false, pending: [] },
  busy: false,
  notice: "",
  previewId: null,
  savedTeam: null,
  lastBlockKey: "",
  interval: LANE_POLL_SLOW,
  timer: null,
  readinessAsking: false,
  readinessAt: 0, // when the last readiness call answered
  film: createLiveFilm(),
  filmTimer: null,
  radarFilmLines: {},
  working: false, // the lane switched the working mode on

  init() {
    byId("lane-toggle").addEventListener("click", () => Lane.toggle());
    byId("lane-decline").addEventListener("click", () => Lane.decline());
    Lane.draw();
    Lane.schedule(LANE_POLL_SLOW);
    Lane.poll();
  },

  // ---- what other parts of the view ask -------------------------------------

  shown() {
    return requestOnDisplay(Lane.status);
  },

  shownProjectId() {
    const shown = Lane.shown();
    return shown ? shown.projectId : null;
  },

  armed() {
    return Boolean(Lane.status.enabled);
  },

  activeRequest() {
    return Boolean(Lane.status.activeRequestId);
  },

  // Typing in the task field ends a running preview until the next redraw.
  endPreviewByTyping() {
    if (Lane.previewId) Lane.previewId = null;
  },

  setBusy(busy) {
    Lane.busy = busy;
    Lane.draw();
    Orch.drawBanner();
  },

  setStatusLine(text) {
    setText("lane-status", text);
  },

  // ---- polling --------------------------------------------------------------

  schedule(ms) {
    if (Lane.timer && ms === Lane.interval) return;
    if (Lane.timer) clearInterval(Lane.timer);
    Lane.interval = ms;
    Lane.timer = setInterval(() => Lane.poll(), ms);
  },

  poll() {
    if (!Bridge.present || Lane.busy) return Promise.resolve();
    const lane = Bridge.invoke("operator_lane_status").then((status) => {
      Lane.status = status || { enabled: false, pending: [] };
      Lane.draw();
      return Lane.tryClaim();
    }, (error) => Lane.setStatusLine(`Operator indisponible · ${boundError(error)}`));
    if (readinessDue(Lane.readinessAsking, Lane.readinessAt, Date.now())) Lane.readiness();
    return Promise.all([lane, Lane.radar()]);
  },

  // ---- drawing --------------------------------------------------------------

  draw() {
    const shown = Lane.shown();
    const t = laneTexts(Lane.status, shown, Lane.notice, Lane.busy);
    const badge = byId("lane-badge");
    setText(badge, t.badge);
    if (badge.classList.contains("armed") !== Boolean(t.armed)) badge.classList.toggle("armed", Boolean(t.armed));
    const toggle = byId("lane-toggle");
    setText(toggle, t.toggle);
    setProp(toggle, "disabled", Boolean(t.toggleDisabled));
    const decline = byId("lane-decline");
    setProp(decline, "hidden", !t.declineShown);
    setProp(decline, "disabled", !t.declineShown);
    Lane.setStatusLine(t.status);
    if (shown) Lane.preview(shown);
    else Lane.endPreview();
    Consult.drawPrimary();
  },

  preview(request) {
    const isNew = Lane.previewId !== request.requestId;
    if (isNew && !Lane.savedTeam) {
      Lane.savedTeam = Orch.nodes.map((n) => ({ id: n.id, selected: n.selected, target: n.target }));
    }
    let changed = false;
    for (const node of Orch.nodes) {
      const wanted = (request.selectedAgents || []).includes(node.id);
      if (node.selected !== wanted) changed = true;
      node.selected = wanted;
    }
    const field = byId("orch-task");
    if (isNew || !field.value.trim() || Lane.previewId) field.value = request.task || "";
    if (changed || isNew) Orch.redrawCards();
    const line = requestLine(request, Orch.projects);
    if (!Lane.activeRequest() && !Orch.missionRuns()) {
      Orch.setLive("", "Mission prête à autoriser");
      Orch.setFlow("consult", false);
      Orch.setHint(`${(request.selectedAgents || []).length} IA prêtes · ${(request.selectedAgents || []).join(" + ")}`);
      Consult.logReplace(Consult.logCard("Mission préparée", `${line} · attente de l'autorisation unique`, ""));
    }
    setText("lane-request-line", line);
    setText("lane-request-task", clip(request.task, 220));
    showEl("lane-request", true);
    if (isNew) Orch.drawProjects();
    Lane.previewId = request.requestId;
  },

  endPreview() {
    if ((Lane.previewId || Lane.savedTeam) && !Lane.activeRequest()) {
      byId("orch-task").value = "";
      for (const saved of Lane.savedTeam || []) {
        const node = Orch.nodes.find((n) => n.id === saved.id);
        if (node) {
          node.selected = saved.selected;
          node.target = saved.target;
        }
      }
      Lane.previewId = null;
      Lane.savedTeam = null;
      Orch.redrawCards();
      Orch.drawProjects();
    }
    setText("lane-request-line", "");
    setText("lane-request-task", "");
    showEl("lane-request", false);
  },

  // ---- toggle and decline ---------------------------------------------------

  async toggle() {
    if (Lane.busy) return;
    const shown = Lane.shown();
    const command = toggleCommand(Lane.status);
    if (command === "operator_lane_enable" && !shown) return;
    Lane.setBusy(true);
    if (command === "operator_lane_enable") Lane.notice = "";
    let enabled = null;
    try {
      const args = command === "operator_lane_enable" ? { requestId: shown.requestId, requestSha256: shown.requestSha256 } : {};
      const answer = await Bridge.invoke(command, args);
      Lane.status = { enabled: false, pending: [], ...(answer || {}) };
      if (!Array.isArray(Lane.status.pending)) Lane.status.pending = [];
      if (command === "operator_lane_enable") enabled = Lane.status;
    } catch (error) {
      Lane.draw();
      Lane.setStatusLine(boundError(error));
      Lane.setBusy(false);
      return;
    }
    Lane.setBusy(false);
    if (enabled) await Lane.tryClaim();
  },

  async decline() {
    const shown = Lane.shown();
    if (!shown || Lane.busy) return;
    Lane.setBusy(true);
    try {
      await Bridge.invoke("operator_lane_decline", { requestId: shown.requestId, requestSha256: shown.requestSha256, reason: DECLINE_REASON });
      Lane.notice = "Demande refusée · aucun agent lancé.";
      Lane.setStatusLine(Lane.notice);
    } catch (error) {
      Lane.setStatusLine(boundError(error));
    }
    Lane.busy = false;
    Lane.poll();
  },

  // ---- claiming the armed request -------------------------------------------

  async tryClaim() {
    const lane = Lane.status;
    if (!lane.enabled || !lane.armedRequestId || Lane.busy) return;
    const request = (lane.pending || []).find((r) => r.requestId === lane.armedRequestId);
    if (!request) {
      Lane.notice = "Operator bloqué · la demande armée n'est plus disponible.";
      Lane.setStatusLine(Lane.notice);
      return;
    }
    const block = claimBlock({ projectsLoaded: Orch.projects.length > 0, buildActive: Orch.buildActive, missionRuns: Orch.missionRuns() });
    if (block) {
      Lane.notice = `Operator bloqué · ${block.message}`;
      Lane.setStatusLine(Lane.notice);
      const key = `${request.requestId}:${block.code}`;
      if (key !== Lane.lastBlockKey) {
        Lane.lastBlockKey = key;
        try {
          const status = await Bridge.invoke("operator_lane_mark_claim_blocked",
            { requestId: request.requestId, requestSha256: request.requestSha256, reason: block.code });
          Lane.status = status || Lane.status;
          Lane.draw();
        } catch (error) {
          Lane.setStatusLine(`${Lane.notice} · ${boundError(error)}`);
        }
      }
      return;
    }
    Lane.lastBlockKey = "";
    await Lane.runClaimed(request);
  },

  async runClaimed(request) {
    if (Lane.busy) return;
    Lane.notice = "";
    Lane.setBusy(true);
    let claimed = null;
    try {
      claimed = await Bridge.invoke("operator_lane_claim", { requestId: request.requestId, requestSha256: request.requestSha256 });
      // The lane is one-shot: the claimed request is active and no longer pending.
      Lane.status = {
        ...Lane.status, enabled: false, armedRequestId: null, activeRequestId: claimed.requestId,
        pending: (Lane.status.pending || []).filter((r) => r.requestId !== claimed.requestId),
      };
      let project = Orch.projects.find((p) => p.id === claimed.projectId);
      if (!project) {
        await Orch.loadProjects();
        project = Orch.projects.find((p) => p.id === claimed.projectId);
      }
      if (!project) throw new Error("Atelier Operator indisponible dans le desktop");
      Orch.projectId = project.id;
      byId("orch-task").value = claimed.task || "";
      Lane.previewId = null;
      Lane.savedTeam = null;
      const bindings = claimed.targetBindings || [];
      for (const node of Orch.nodes) {
        node.selected = (claimed.selectedAgents || []).includes(node.id);
        if (node.selected && node.kind === "cloud") {
          const binding = bindings.find((b) => b.agentId === node.id);
          node.target = binding ? binding.target : "";
        }
      }
      const untargeted = Orch.nodes.filter((n) => n.selected && n.kind === "cloud" && !n.target);
      if (untargeted.length) throw new Error(`Session exacte absente pour ${untargeted.map((n) => n.label).join(", ")}`);
      Consult.dropSeal();
      Orch.selectProject(project.id);
      await Orch.loadAutonomy();
      Orch.redrawCards();
      Orch.setLive("running", "Demande MCP prise en charge");
      Orch.setHint(`Operator · ${claimed.requestId} · préflight de l’équipe`);
      await Consult.save("preflight");
      await Consult.run(claimed.requestId, claimed.requestSha256);
      if (!Orch.seal.consultationId || Orch.seal.task !== String(claimed.task ?? "").trim()) {
        throw new Error("La consultation Operator n’a pas produit de reçu scellé");
      }
      await Bridge.invoke("operator_lane_mark_consulted", {
        requestId: claimed.requestId, requestSha256: claimed.requestSha256,
        consultationId: Orch.seal.consultationId, teamSha256: Orch.seal.teamSha256,
      });
      if (claimed.intent === "consult_only") {
        Lane.notice = "Consultation read-only scellée · aucune construction autorisée.";
        Lane.setStatusLine(Lane.notice);
      } else {
        Lane.notice = "Synthèse scellée · construction bornée autorisée par le consentement initial.";
        Lane.setStatusLine(Lane.notice);
        await Build.go();
      }
    } catch (error) {
      const bounded = boundError(error);
      if (claimed) {
        await Bridge.invoke("operator_lane_mark_failed", { requestId: claimed.requestId, requestSha256: claimed.requestSha256, reason: bounded })
          .catch(() => {});
      }
      Lane.notice = `Demande suspendue · ${bounded}`;
      Lane.setStatusLine(Lane.notice);
      Orch.setLive("red", "Operator suspendu");
    }
    Lane.setBusy(false);
    Lane.poll();
  },

  // ---- readiness and radar --------------------------------------------------

  readiness() {
    if (!byId("lane-readiness")) return Promise.resolve();
    Lane.readinessAsking = true;
    const agents = Orch.selectedNodes().map((n) => n.id);
    return Bridge.invoke("operator_project_readiness", { projectId: Orch.projectId || null, agents: agents.length ? agents : null })
      .finally(() => {
        Lane.readinessAsking = false;
        Lane.readinessAt = Date.now();
      })
      .then((view) => {
        const r = readinessRows(view || {});
        Lane.readinessRow("lane-build", r.build.text, r.build.kind);
        Lane.readinessRow("lane-consult", r.consult.text, r.consult.kind);
        setText("lane-readiness-hint", r.hint);
      }, (error) => {
        Lane.readinessRow("lane-build", "—", "");
        Lane.readinessRow("lane-consult", "—", "");
        setText("lane-readiness-hint", `Readiness indisponible · ${boundError(error)}`);
      });
  },

  readinessRow(id, text, kind) {
    const el = byId(id);
    setText(el, text);
    setKind(el, kind, ["ready", "partial", "bad"]);
  },

  radar() {
    if (!byId("lane-radar")) return Promise.resolve();
    return Bridge.invoke("operator_execution_radar", { limit: 6 }).then((radar) => {
      const r = radar || {};
      setText("lane-radar-headline", r.headline || "Radar Operator");
      const badge = radarBadge(r.summary);
      const el = byId("lane-radar-badge");
      setText(el, badge.text);
      setKind(el, badge.kind, ["live", "pause"]);
      const rows = Array.isArray(r.executions) ? r.executions : [];
      const { live, film, caption } = radarFilm(r, rows);
      const filmBlock = film.length ? Lane.filmBlock(caption, film.map((e) => ({ ...filmChipText(e), look: filmLook(e.status) }))) : null;
      const list = byId("lane-radar-list");
      if (!rows.length) {
        replaceIfChanged(list, ...[filmBlock, h("p", { class: "empty", text: "Aucune exécution récente · le GO MCP apparaîtra ici." })].filter((x) => x));
        Lane.drawLiveFilm();
        Lane.setRadarLines(film);
        Lane.endWorking(r.summary);
        Lane.schedule(Lane.film.chips.size ? LANE_POLL_FAST : LANE_POLL_SLOW);
        return;
      }
      replaceIfChanged(list, ...[filmBlock, ...rows.slice(0, 5).map((row) => {
        const t = radarRowTexts(row);
        return h("div", { class: `radar-row ${t.look}` }, h("span", { class: "pill", text: t.pill }),
          h("b", { text: t.line }), h("small", { text: t.meta }));
      })].filter((x) => x));
      Lane.drawLiveFilm();
      Lane.setRadarLines(film);
      const s = r.summary || {};
      const runningAgents = film.filter((e) => e.status === "running").map((e) => e.agent).filter((x) => x);
      if (Number(s.running) > 0 && !Orch.buildActive && !Orch.missionRuns()) {
        const agents = Array.isArray(live && live.agents) ? live.agents.join(" + ") : (live && live.agents) || "";
        setWorking(true, "Operator GO", runningAgents.length
          ? `${runningAgents.join(" + ")} travaillent`
          : (live && live.hint) || `${(live && live.projectId) || ""} · ${agents}`);
        Lane.working = true;
      }
      Lane.endWorking(s);
      Lane.schedule(Number(s.running) > 0 || Number(s.paused) > 0 ? LANE_POLL_FAST : LANE_POLL_SLOW);
    }, (error) => {
      setText("lane-radar-headline", `Radar indisponible · ${boundError(error)}`);
      const el = byId("lane-radar-badge");
      el.textContent = "—";
      setKind(el, "", ["live", "pause"]);
    });
  },

  // The working mode the lane switched on ends with the executions it
  // followed: once the radar shows none running and no plan event is live,
  // the view's own state decides it again.
  endWorking(summary) {
    if (!Lane.working || Number((summary || {}).running) > 0 || Lane.film.chips.size) return;
    Lane.working = false;
    Orch.drawBanner();
  },

  // The card lines that the radar's film gives the team nodes.
  setRadarLines(film) {
    const lines = {};
    for (const entry of film) {
      const line = radarCardLine(entry);
      if (line && entry.agent) lines[String(entry.agent).toLowerCase()] = line;
    }
    Lane.radarFilmLines = lines;
    Lane.applyCardLines();
  },

  // Redraws the cards only when a line changed: a redraw closes an open
  // pane selector, and the radar polls every 450 ms while executions run.
  applyCardLines() {
    const lines = { ...Lane.radarFilmLines };
    for (const [key, chip] of Lane.film.chips) lines[key] = liveCardLine(chip);
    if (JSON.stringify(lines) === JSON.stringify(Orch.filmLines)) return;
    Orch.filmLines = lines;
    Orch.redrawCards();
  },

  filmBlock(caption, chips) {
    return h("div", { class: "film" }, h("small", { class: "caption", text: caption }),
      h("div", { class: "film-chips" }, ...chips.map((c) =>
        h("span", { class: `film-chip ${c.look}` }, h("b", { text: c.agent }), h("span", { text: c.status })))));
  },

  // ---- the live film of plan events -----------------------------------------

  onPlanEvent(e) {
    const agent = Lane.film.apply(e, Date.now());
    if (e.kind === "finished") {
      if (Lane.filmTimer) clearTimeout(Lane.filmTimer);
      Lane.filmTimer = setTimeout(() => {
        Lane.filmTimer = null;
        Lane.film.clear();
        Lane.drawLiveFilm();
        Lane.applyCardLines();
        Lane.radar();
      }, 400);
    }
    Lane.drawLiveFilm();
    Lane.applyCardLines();
    if ((e.kind === "task_started" || e.kind === "dispatch") && !Orch.missionRuns()) {
      const text = e.message || e.taskId || "en cours";
      setWorking(true, "Operator / plan", agent ? `${agent} · ${text}` : e.message || "Plan en cours");
      Lane.working = true;
    }
  },

  drawLiveFilm() {
    const list = byId("lane-radar-list");
    const current = list.querySelector(".film.live-film");
    if (current) current.remove();
    if (!Lane.film.chips.size) return;
    const block = Lane.filmBlock("Stream live · orchestrator:event", [...Lane.film.chips.values()].map((c) =>
      ({ ...filmChipText(c), look: filmLook(c.status) })));
    block.classList.add("live-film");
    list.prepend(block);
  },
};
