// The Dozezariz view: the workshop, the agent team bound to exact tmux
// panes, dedicated sessions, bounded autonomy, the forecast and the mission
// counters; and the view-wide state that the consultation, the build and
// the Operator panel share (live state, flow, running state and banner).

function emptySeal() {
  return { synthesis: "", task: "", projectId: "", consultationId: "", teamSha256: "", agents: [], targets: [], intent: "consult_then_build" };
}

const Orch = {
  nodes: [],
  panes: [],
  projects: [],
  projectsLoaded: false,
  projectId: null,
  counters: { cloud: 0, local: 0, messages: 0 },
  measuredTk: 0,
  autonomy: null,
  autonomyBusy: false,
  seal: emptySeal(),
  deadline: 0,
  buildActive: false,
  live: { kind: "", label: "En attente" },
  flow: { step: "consult", error: false },
  filmLines: {}, // lower-cased agent → {kind, text} from the Operator panel's films

  init() {
    Orch.nodes = teamNodes(Page.roster, Page.locals);
    byId("orch-refresh").addEventListener("click", () => {
      Orch.refreshPanes(false);
      Runtime.load();
    });
    byId("orch-project").addEventListener("change", () => Orch.projectChanged(byId("orch-project").value));
    byId("orch-auto").addEventListener("change", () => Orch.toggleAutonomy(byId("orch-auto").checked));
    byId("orch-forecast").addEventListener("click", () => Orch.forecast());
    byId("orch-forecast-task").addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        Orch.forecast();
      }
    });
    Orch.redrawCards();
    Orch.drawProjects();
    Orch.drawCounters();
    Orch.setFlow("consult", false);
    Consult.init();
    Build.init();
    Lane.init();
  },

  enter() {
    Consult.restore()
      .then(() => Orch.loadProjects())
      .then(() => Orch.refreshPanes(false));
    Consult.queryStatus();
  },

  // ---- shared state -------------------------------------------------------

  missionRuns() {
    return Orch.deadline !== 0;
  },

  project() {
    return Orch.projects.find((p) => p.id === Orch.projectId) || null;
  },

  selectedNodes() {
    return Orch.nodes.filter((n) => n.selected);
  },

  setLive(kind, label) {
    Orch.live = { kind, label };
    const chip = byId("orch-live");
    chip.textContent = label;
    setKind(chip, kind, ["running", "green", "red"]);
    if (Orch.missionRuns()) Orch.drawBanner();
  },

  setHint(text) {
    setText("orch-hint", text);
  },

  setFlow(step, error) {
    Orch.flow = { step, error: Boolean(error) };
    const index = FLOW_STEPS.indexOf(step);
    for (const li of byId("orch-flow").children) {
      const i = FLOW_STEPS.indexOf(li.dataset.step);
      li.classList.toggle("done", i < index);
      li.classList.toggle("active", i === index && !error);
      li.classList.toggle("error", i === index && Boolean(error));
    }
    const status = byId("contract-status");
    status.textContent = CONTRACT_STATUS[step];
    status.classList.toggle("warning", Boolean(error));
  },

  // Enters the running state with a deadline (Unix seconds).
  enterRunning(deadline) {
    Orch.deadline = deadline;
    Beat.add(Orch.beat);
    Orch.drawControls();
    Orch.redrawCards();
    Orch.drawBanner();
  },

  leaveRunning() {
    Orch.deadline = 0;
    Beat.remove(Orch.beat);
    Orch.drawControls();
    Orch.redrawCards();
    Orch.drawBanner();
  },

  // The controls that follow the running state.
  drawControls() {
    const runs = Orch.missionRuns();
    byId("orch-refresh").disabled = runs;
    byId("orch-task").disabled = runs;
    const stop = byId("orch-stop");
    stop.hidden = !runs;
    stop.disabled = !runs;
    Orch.drawProjects();
    Orch.drawAutonomy();
    Consult.drawPrimary();
    Build.drawGo();
  },

  // The banner of a running mission, and the working mode that follows it.
  drawBanner() {
    const banner = byId("orch-banner");
    if (Orch.missionRuns()) {
      const b = bannerText({
        live: Orch.live.label, buildActive: Orch.buildActive, awaitingGo: Build.awaitingGo, steps: Build.steps,
        nodes: Orch.nodes,
      });
      banner.hidden = false;
      setText("orch-banner-title", b.title);
      setText("orch-banner-detail", b.detail);
      const left = Orch.deadline - nowSeconds();
      // No build clock runs before the GO is given.
      setText("orch-countdown", Build.awaitingGo ? "" : countdownLabel(left));
      const span = Orch.buildActive ? 3600 : 180;
      byId("orch-banner-bar").style.width = `${Math.max(0, Math.min(100, 100 - (100 * left) / span))}%`;
      setWorking(true, b.title, b.detail);
      return;
    }
    banner.hidden = true;
    if (Orch.buildActive || Lane.busy) setWorking(true, Orch.buildActive ? "Construction" : "Consultation", "Cockpit prêt");
    else setWorking(false);
  },

  drawSimpleSteps() {
    const s = simpleSteps({
      projectKnown: Boolean(Orch.project()),
      taskBlank: !byId("orch-task").value.trim(),
      consulted: Orch.missionRuns() || Orch.buildActive || Boolean(Orch.seal.synthesis),
    });
    for (const [key, step] of Object.entries(s)) {
      const li = byId(`step-${key}`);
      li.classList.toggle("done", step.done);
      li.classList.toggle("next", !step.done && step.next);
    }
  },

  // ---- projects -----------------------------------------------------------

  loadProjects() {
    return Bridge.invoke("project_list").then((projects) => {
      Orch.projects = Array.isArray(projects) ? projects : [];
      Orch.projectsLoaded = true;
      Orch.projectId = pickProject(Orch.projects, preferredProjectId(Lane.shownProjectId(), Orch.projectId), Lane.shownProjectId(), false);
      Orch.drawProjects();
    }, (error) => {
      Orch.projects = [];
      Orch.projectsLoaded = false;
      Orch.projectId = null;
      Orch.drawProjects();
      Orch.setProjectHint(`Atelier indisponible : ${boundError(error)}`, "");
    }).then(() => Orch.loadAutonomy());
  },

  // Selects a project by id (a change, an Operator claim) and redraws.
  selectProject(id) {
    Orch.projectId = pickProject(Orch.projects, id, Lane.shownProjectId(), true);
    Orch.drawProjects();
  },

  projectChanged(id) {
    if (Orch.missionRuns()) {
      Orch.drawProjects();
      return;
    }
    Orch.selectProject(id);
    Consult.dropSeal("Atelier modifié · relance la consultation");
    for (const node of Orch.nodes) if (node.kind === "cloud") node.target = inferTarget(node, Orch.panes, Orch.projectId, false);
    Orch.loadAutonomy();
    Orch.redrawCards();
  },

  setProjectHint(text, tooltip) {
    const hint = byId("orch-project-hint");
    hint.textContent = text;
    hint.title = tooltip || "";
  },

  drawProjects() {
    const select = byId("orch-project");
    const selectable = selectableProjects(Orch.projects, Lane.shownProjectId());
    if (selectable.length) {
      fillSelect(select, selectable.map((p) => ({ value: p.id, label: projectLabel(p), selected: p.id === Orch.projectId })));
      select.value = Orch.projectId || "";
    } else {
      fillSelect(select, [{ value: "", label: "Aucun atelier" }]);
    }
    select.disabled = selectable.length <= 1 || Orch.missionRuns();
    select.title = selectable.length <= 1 ? "Atelier de travail unique pour le parcours simple" : "Changer d'atelier";
    const project = Orch.project();
    const summary = projectSummary(project);
    if (Orch.projectsLoaded || project) Orch.setProjectHint(summary.hint, summary.tooltip);
    setText("contract-atelier", summary.rows.atelier);
    setText("contract-gate", summary.rows.gate);
    setText("contract-perimetre", summary.rows.perimetre);
    setText("contract-ecriture", summary.rows.ecriture);
    if (project) Atelier.offerProject(project.localPath);
    Build.drawGo();
    Orch.drawSimpleSteps();
  },

  // ---- panes and cards ----------------------------------------------------

  // Reloads the panes; resolves with whether it worked.
  refreshPanes(keepTargets) {
    const button = byId("orch-refresh");
    button.disabled = true;
    return Bridge.invoke("pilot_panes").then((panes) => {
      Orch.panes = Array.isArray(panes) ? panes : [];
      const preserve = keepTargets || Lane.activeRequest();
      for (const node of Orch.nodes) {
        if (node.kind !== "cloud") continue;
        const before = node.target;
        node.target = inferTarget(node, Orch.panes, Orch.projectId, preserve);
        if (before && node.target !== before) Consult.dropSeal("Session modifiée · relance la consultation");
      }
      Orch.setHint(teamHint(Orch.nodes, Orch.panes));
      Orch.redrawCards();
      return true;
    }, (error) => {
      Orch.panes = [];
      Orch.redrawCards();
      Orch.setHint(`tmux indisponible : ${boundError(error)}`);
      return false;
    }).finally(() => {
      button.disabled = Orch.missionRuns();
    });
  },

  // Each second of a mission: the countdowns of the cards' state lines and
  // of the banner. Only the lines are rewritten, not the cards.
  beat() {
    const now = nowSeconds();
    for (const node of Orch.nodes) {
      const line = byId("orch-cards").querySelector(`.card[data-agent="${CSS.escape(node.id)}"] .state-line`);
      if (!line) continue;
      const { text, kind } = Orch.stateLine(node, now);
      setText(line, text);
      const className = `state-line ${kind || ""}`;
      if (line.className !== className) line.className = className;
    }
    Orch.drawBanner();
  },

  // A card's state line: the Operator film's line at rest, else the node's.
  stateLine(node, now) {
    const film = Orch.filmLines[node.id.toLowerCase()];
    if (!node.runtimeState && !node.runtimeDetail && film) return { text: film.text, kind: film.kind };
    return { text: cardStateLine(node, Orch.panes, Orch.projectId, Page.subscriptions, now), kind: node.runtimeState };
  },

  redrawCards() {
    const runs = Orch.missionRuns();
    const project = Orch.project();
    const now = nowSeconds();
    byId("orch-cards").replaceChildren(...Orch.nodes.map((node) => Orch.card(node, project, runs, now)));
    setText("orch-team-count", teamHead(Orch.nodes, Orch.panes));
    byId("orch-pills").replaceChildren(...Orch.selectedNodes().map((n) =>
      h("span", { class: nodeReady(n, Orch.panes) ? "pill ready" : "pill blocked", colour: n.colour, text: n.label })));
    Orch.drawCounters();
    Build.drawGo();
    Orch.drawSimpleSteps();
  },

  card(node, project, runs, now) {
    const check = h("input", { type: "checkbox", checked: node.selected, disabled: runs, "aria-label": `Inclure ${node.label} dans la mission` });
    check.addEventListener("change", () => Orch.toggleNode(node, check.checked));
    const top = h("div", { class: "card-top" }, check, h("span", { class: "dot agent-dot" }), h("b", { text: node.label }),
      h("span", { class: "kind", text: node.kind === "local" ? "local" : "forfait" }));
    top.addEventListener("click", (e) => {
      if (e.target === check || runs) return;
      check.checked = !check.checked;
      Orch.toggleNode(node, check.checked);
    });
    const parts = [top];
    if (node.kind === "cloud") {
      const select = h("select", { disabled: runs, "aria-label": `Panneau tmux de ${node.label}` });
      fillSelect(select, [{ value: "", label: "Sélectionner un panneau tmux" },
        ...cardPanes(node, Orch.panes).map((p) => ({ value: p.target, label: paneOptionLabel(p, Orch.projectId), selected: p.target === node.target }))]);
      select.value = selectedPaneOf(node, Orch.panes) ? node.target : "";
      select.addEventListener("change", () => Orch.choosePane(node, select.value));
      parts.push(select);
      if (needsLaunch(node, Orch.panes, Orch.projectId)) {
        const launch = h("button", { class: "small launch", type: "button", text: launchLabel(node, project), disabled: runs });
        launch.addEventListener("click", () => Orch.launchSession(node, launch));
        parts.push(launch);
      }
    }
    const { text, kind } = Orch.stateLine(node, now);
    parts.push(h("p", { class: `state-line ${kind || ""}`, text }));
    const ready = nodeReady(node, Orch.panes);
    return h("article", { class: `card ${node.selected ? "selected" : ""} ${ready ? "ready" : ""}`, colour: node.colour, data: { agent: node.id } }, ...parts);
  },

  toggleNode(node, selected) {
    if (Orch.missionRuns()) return;
    node.selected = selected;
    Consult.dropSeal("Équipe modifiée · relance la consultation");
    Orch.redrawCards();
    Consult.save("draft");
  },

  choosePane(node, target) {
    if (Orch.missionRuns()) return;
    node.target = target;
    if (target) node.selected = true;
    Consult.dropSeal("Session modifiée · relance la consultation");
    Orch.redrawCards();
    Consult.save("draft");
  },

  launchSession(node, button) {
    button.textContent = "Ouverture du client officiel…";
    button.disabled = true;
    node.runtimeState = "queued";
    node.runtimeDetail = "démarrage de la session tmux dédiée";
    node.runtimeDeadline = 0;
    Bridge.invoke("orch_launch_session", { agent: node.id, projectId: Orch.projectId || null })
      .then((pane) => Orch.refreshPanes(false).then(() => {
        node.target = pane.target;
        node.selected = Boolean(pane.consultationReady);
        if (pane.consultationReady) {
          node.runtimeState = "";
          node.runtimeDetail = "";
        } else {
          node.runtimeState = pane.state || "blocked";
          node.runtimeDetail = pane.detail ? boundError(pane.detail) : "client en attente d'une action humaine";
        }
        Consult.dropSeal("Session modifiée · relance la consultation");
        Orch.setHint(pane.consultationReady
          ? `${node.id} est maintenant pilotable dans ${pane.label}`
          : `ORCH-SESSION-BLOCKED · ${pane.detail ? boundError(pane.detail) : "client non prêt"} · Termine le choix dans le client officiel puis actualise.`);
        Orch.redrawCards();
      }), (error) => {
        node.runtimeState = "failed";
        node.runtimeDetail = boundError(error);
        Orch.setHint(`Session non ouverte : ${boundError(error)}`);
        Orch.redrawCards();
      });
  },

  // ---- bounded autonomy ---------------------------------------------------

  loadAutonomy() {
    if (!Orch.projectId) {
      Orch.autonomy = null;
      Orch.drawAutonomy();
      return Promise.resolve();
    }
    Orch.autonomyBusy = true;
    Orch.drawAutonomy();
    return Bridge.invoke("autonomy_status", { projectId: Orch.projectId }).then((status) => {
      Orch.autonomy = status || null;
      Orch.autonomyBusy = false;
      Orch.drawAutonomy();
    }, (error) => {
      Orch.autonomy = null;
      Orch.autonomyBusy = false;
      Orch.drawAutonomy();
      setText("orch-auto-status", `Mode auto : ${boundError(error)}`);
    });
  },

  drawAutonomy() {
    const box = byId("orch-auto");
    box.checked = Boolean(Orch.autonomy && Orch.autonomy.active);
    box.disabled = Orch.autonomyBusy || !Orch.projectId || Orch.missionRuns();
    setText("orch-auto-status", autonomyLine(Orch.projectId, Orch.autonomy, nowSeconds()));
  },

  toggleAutonomy(on) {
    if (!Orch.projectId) return;
    Orch.autonomyBusy = true;
    Orch.drawAutonomy();
    const call = on
      ? Bridge.invoke("autonomy_enable", { projectId: Orch.projectId, allowedAgents: Orch.selectedNodes().map((n) => n.id), durationSecs: 43200 })
      : Bridge.invoke("autonomy_disable", { projectId: Orch.projectId });
    call.then((status) => {
      Orch.autonomy = status || null;
      Orch.autonomyBusy = false;
      Orch.drawAutonomy();
    }, (error) => {
      Orch.autonomyBusy = false;
      Orch.setHint(`Mode autonome : ${boundError(error)}`);
      Orch.loadAutonomy();
    });
  },

  // ---- forecast and counters ----------------------------------------------

  forecast() {
    const field = byId("orch-forecast-task");
    const task = (field.value || byId("orch-task").value).trim();
    if (!task) {
      field.focus();
      return;
    }
    const button = byId("orch-forecast");
    button.disabled = true;
    setText("orch-forecast-line", "Lecture de l'historique local…");
    Bridge.invoke("shadow_estimate", { task, arrangements: forecastArrangements(Orch.nodes, Page.locals) }).then((rows) => {
      const list = Array.isArray(rows) ? rows : [];
      byId("orch-forecast-rows").replaceChildren(...list.map((row) => {
        const c = shadowCard(row);
        return h("div", { class: "shadow-card" }, h("b", { text: c.arrangement }),
          h("span", { text: c.cloud }), h("span", { text: c.local }), h("span", { text: c.delay }),
          h("span", { text: c.risk }), h("small", { text: c.note }));
      }));
      setText("orch-forecast-line", list.length ? "Prévision calculée sans lancer d'IA." : "Aucun arrangement disponible.");
    }, (error) => {
      setText("orch-forecast-line", `Erreur : ${boundError(error)}`);
    }).finally(() => {
      button.disabled = false;
    });
  },

  resetCounters() {
    Orch.counters = { cloud: 0, local: 0, messages: 0 };
    Orch.drawCounters();
  },

  // The usage panel's measured tokens replace the "Local mesuré" figure.
  measuredLocal(n) {
    Orch.measuredTk = n;
    Orch.drawCounters();
  },

  drawCounters() {
    const c = Orch.counters;
    setText("budget-cloud", `~${frenchNumber(c.cloud)} tk`);
    setText("budget-local", Orch.measuredTk > 0 ? `${Orch.measuredTk} tk mes.` : `~${frenchNumber(c.local)} tk`);
    setText("budget-messages", String(c.messages));
    setText("budget-tip", c.cloud === 0 ? "Forfaits non consommés dans cette mission." : "Consommation cloud estimée depuis les sorties capturées.");
    byId("budget-team").replaceChildren(...Orch.selectedNodes().map((n) =>
      h("li", {}, h("b", { text: n.id }), h("span", { text: n.kind === "local" ? "local" : "forfait" }))));
  },
};
