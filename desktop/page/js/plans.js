// The Plans view: a Work Plan loaded, its agents bound to tmux panes, run or
// resumed task by task; and the declared budgets and monthly costs of the
// cloud agents.

const Plans = {
  preview: null,
  previewAsked: 0,
  targetsDrawnFor: null,
  panes: [],
  runs: createPlanRunTracker(),
  chipKind: "",
  clock: createRunClock("plan-time"),

  init() {
    Bridge.listen("orchestrator:event", (e) => e && Plans.onEvent(e));
    byId("plan-refresh").addEventListener("click", () => Plans.refresh());
    byId("plan-start").addEventListener("click", () => Plans.start());
    byId("plan-stop").addEventListener("click", () => Plans.stop());
    const path = byId("plan-path");
    path.addEventListener("change", () => Plans.loadPreview());
    path.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        Plans.loadPreview();
      }
    });
    byId("plan-project").addEventListener("input", () => {
      if (Plans.preview) Plans.drawTargets();
    });
  },

  enter() {
    Plans.refresh();
    Plans.loadStatus();
    Plans.loadHistory();
  },

  chip(kind, label) {
    Plans.chipKind = kind;
    setRunChip("plan-state", kind, label, "Plan en cours", "Exécution multi-étapes");
  },

  error(text) {
    setText("plan-error", text);
    showEl("plan-error", Boolean(text));
  },

  // The Work Plan the view works on, as its field names it.
  planPath() {
    return byId("plan-path").value.trim();
  },

  relabelStart() {
    setText("plan-start", Plans.runs.resumeFor(Plans.planPath()) ? "↻ Reprendre" : "▶ Exécuter");
  },

  refresh() {
    const button = byId("plan-refresh");
    button.disabled = true;
    return Bridge.invoke("pilot_panes").then((panes) => {
      Plans.panes = Array.isArray(panes) ? panes : [];
    }, (error) => {
      Plans.panes = [];
      Plans.error(`tmux : ${receivedError(error)}`);
    })
      .then(() => Plans.loadPreview())
      .then(() => Plans.loadBudgets())
      .then(() => Subscriptions.load(true))
      .finally(() => {
        button.disabled = false;
      });
  },

  loadPreview() {
    const planPath = Plans.planPath();
    // A resume belongs to its plan: another plan offers a new run.
    Plans.relabelStart();
    if (!planPath) {
      ++Plans.previewAsked;
      Plans.preview = null;
      showEl("plan-summary", false);
      byId("plan-targets").replaceChildren(h("p", { class: "empty", text: "Charge un Work Plan valide." }));
      return Promise.resolve();
    }
    // Only the last asked preview draws: an earlier answer landing late
    // (the Enter and the change of one edit, or two plans typed in a row)
    // would show another plan than the field names.
    const asked = ++Plans.previewAsked;
    return Bridge.invoke("orchestrator_preview", { planPath }).then((preview) => {
      if (asked !== Plans.previewAsked) return;
      Plans.error("");
      Plans.preview = preview;
      setText("plan-mission", preview.mission);
      setText("plan-summary-line", planPreviewLine(preview));
      showEl("plan-summary", true);
      if (preview.maxDurationMin > 0) byId("plan-total").value = String(preview.maxDurationMin * 60);
      Plans.drawTargets();
    }, (error) => {
      if (asked !== Plans.previewAsked) return;
      Plans.preview = null;
      showEl("plan-summary", false);
      byId("plan-targets").replaceChildren(h("p", { class: "empty", text: "Plan non chargé." }));
      Plans.error(`Work Plan : ${receivedError(error)}`);
    });
  },

  // One row per plan agent: a sealed target, or a pane selector. A pane
  // already chosen for an agent of this plan stays chosen while it is still
  // offered: a refresh or a second reading of the plan never undoes a
  // choice; another plan starts with none.
  drawTargets() {
    const samePlan = Plans.targetsDrawnFor === Plans.planPath();
    Plans.targetsDrawnFor = Plans.planPath();
    const chosen = new Map(samePlan
      ? [...document.querySelectorAll("#plan-targets select.plan-pane")]
        .map((s) => [String(s.dataset.agent).toLowerCase(), s.value])
      : []);
    const groups = planTargetGroups(Plans.preview.tasks);
    if (!groups.length) {
      byId("plan-targets").replaceChildren(h("p", { class: "empty", text: "Aucune tâche." }));
      return;
    }
    const project = byId("plan-project").value;
    byId("plan-targets").replaceChildren(...groups.map((g) => {
      const head = h("div", { class: "target-head" }, h("b", { text: g.agent }), h("small", { text: g.note }));
      if (g.target) {
        return h("div", { class: "target-row sealed" }, head, h("code", { text: g.target }), h("small", { text: "cible scellée dans le plan" }));
      }
      const panes = planPaneOptions(Plans.panes, g.agent, project);
      const select = h("select", { class: "plan-pane", data: { agent: g.agent }, "aria-label": `Panneau tmux de ${g.agent}` });
      fillSelect(select, [
        { value: "", label: panes.length ? `Sélectionner une session ${g.agent}` : `Aucune session ${g.agent} dans ce projet` },
        ...panes.map((p) => ({ value: p.target, label: pilotPaneLabel(p), selected: p.target === chosen.get(g.key) }))]);
      return h("div", { class: "target-row" }, head, select);
    }));
  },

  start() {
    const targets = [...document.querySelectorAll("#plan-targets select.plan-pane")]
      .map((s) => ({ agent: s.dataset.agent, target: s.value }));
    const built = planRequest({
      planPath: byId("plan-path").value,
      project: byId("plan-project").value,
      maxTurns: byId("plan-turns").value,
      totalTimeoutSecs: byId("plan-total").value,
      turnTimeoutSecs: byId("plan-turn-timeout").value,
      gateTimeoutSecs: byId("plan-gate-timeout").value,
    }, Plans.preview, targets, Plans.runs.resumeFor(Plans.planPath()));
    if (built.error) {
      Plans.error(built.error);
      return;
    }
    Plans.error("");
    const request = built.request;
    const resuming = Boolean(request.resumeRunId);
    byId("plan-start").disabled = true;
    byId("plan-stop").disabled = false;
    byId("plan-log").replaceChildren();
    Plans.clock.start = nowSeconds();
    Plans.clock.run();
    Plans.chip("running", resuming ? "Reprise" : "En cours");
    setText("plan-run", Plans.preview.mission);
    Plans.log({ kind: "queued", status: "running", message: resuming ? "Reprise demandée" : "Exécution demandée",
      completedTasks: 0, totalTasks: (Plans.preview.tasks || []).length });
    Plans.runs.started(request.resumeRunId, Plans.planPath());
    // The button names what it will do as soon as the start answers, before
    // the status lets it be pressed again.
    Bridge.invoke("orchestrator_start", { request }).then((result) => {
      Plans.runs.answered(result);
      Plans.relabelStart();
      const outcome = planRunOutcome(result);
      Plans.chip(outcome.kind, outcome.label);
      if (outcome.error) {
        Plans.error(`Plan : ${outcome.error}`);
        Plans.log({ kind: "error", status: "red", message: outcome.error });
      }
    }, (error) => {
      Plans.runs.failed();
      if (resuming && isResumeWithoutState(error)) Plans.runs.forget();
      Plans.relabelStart();
      Plans.chip("red", "Bloqué");
      Plans.error(`Plan : ${receivedError(error)}`);
      Plans.log({ kind: "error", status: "red", message: receivedError(error) });
    })
      .then(() => {
        // The run has answered: its clock stops, whatever the status says next.
        Plans.clock.stop();
        return Plans.loadStatus();
      })
      .then(() => Plans.loadHistory())
      .then(() => Plans.relabelStart());
  },

  stop() {
    byId("plan-stop").disabled = true;
    Bridge.invoke("orchestrator_stop").then((runId) => {
      Plans.log({ kind: "stop", status: "red", message: `Arrêt demandé · ${runId}` });
    }, (error) => Plans.error(`Arrêt : ${receivedError(error)}`));
  },

  log(line) {
    appendRunLog("plan-log", planLogTitle(line), line);
  },

  // Every plan run's events move the metrics and the log; only the run
  // this view started can become its resume id.
  onEvent(e) {
    Plans.runs.event(e);
    const p = planProgress(e);
    setText("plan-step", p.step);
    setText("plan-active", p.active);
    byId("plan-bar").style.width = `${p.percent}%`;
    Plans.log(e);
    const state = planEventState(e);
    Plans.chip(state.kind, state.label);
  },

  loadStatus() {
    return Bridge.invoke("orchestrator_status").then((s) => {
      if (s && s.active) Plans.runs.status(s.runId);
      applyRunStatus(Plans, "plan", s, s && s.runId);
    }, (error) => Plans.error(`État plan : ${receivedError(error)}`));
  },

  loadHistory() {
    return Bridge.invoke("orchestrator_history").then((rows) => {
      Plans.runs.history(rows);
      Plans.relabelStart();
      return rows;
    }).then((rows) => drawReceipts("plan-history", rows, "Aucun plan.", (state) => {
      const t = planHistoryRow(state);
      const action = t.resumable
        ? h("button", { class: "small", type: "button", text: "Reprendre", on: { click: () => Plans.choose(state.runId) } })
        : h("small", { text: t.action });
      return h("div", { class: "receipt" }, h("b", { text: t.head }),
        h("span", { class: state.completed ? "verdict green" : "verdict red", text: t.verdict }),
        h("small", { text: t.meta }), action);
    }), (error) => {
      byId("plan-history").replaceChildren(h("p", { class: "error", text: `Historique : ${receivedError(error)}` }));
    });
  },

  choose(runId) {
    Plans.runs.choose(runId, Plans.planPath());
    Plans.relabelStart();
    Plans.chip("", "Reprise prête");
    setText("plan-run", runId);
  },

  // ---- budgets and monthly costs ------------------------------------------

  cloudAgents() {
    return Page.roster.filter((a) => a.kind === "Cloud");
  },

  loadBudgets() {
    return Bridge.invoke("budget_list").then((rows) => {
      const byAgent = {};
      for (const b of Array.isArray(rows) ? rows : []) byAgent[b.agent] = b;
      const agents = Plans.cloudAgents();
      if (!agents.length) {
        byId("plan-budgets").replaceChildren(h("p", { class: "empty", text: "Aucun agent cloud." }));
        return;
      }
      byId("plan-budgets").replaceChildren(...agents.map((a) => Plans.budgetRow(a.id, byAgent[a.id])));
    }, (error) => {
      byId("plan-budgets").replaceChildren(h("p", { class: "error", text: `Budgets : ${receivedError(error)}` }));
    });
  },

  budgetRow(agent, budget) {
    const total = h("input", { type: "number", min: "1", value: budget && budget.total !== null ? String(budget.total) : "", "aria-label": `Plafond déclaré de ${agent}` });
    const spent = h("input", { type: "number", min: "0", value: String(budget ? budget.spent : 0), "aria-label": `Consommé déclaré de ${agent}` });
    const save = h("button", { class: "small", type: "button", text: "Enregistrer" });
    save.addEventListener("click", () => {
      const d = budgetDeclaration(agent, { total: total.value, spent: spent.value });
      if (d.error) {
        Plans.budgetError(d.error);
        return;
      }
      save.disabled = true;
      Bridge.invoke("budget_set_declared", d.args).then(() => {
        Plans.budgetError("");
        Plans.loadBudgets();
      }, (error) => {
        Plans.budgetError(`Budget : ${receivedError(error)}`);
        save.disabled = false;
      });
    });
    return h("div", { class: "budget-row" }, h("b", { text: agent }),
      h("label", {}, "Plafond déclaré", total), h("label", {}, "Consommé déclaré", spent), save);
  },

  budgetError(text) {
    setText("plan-budget-error", text);
    showEl("plan-budget-error", Boolean(text));
  },

  drawCosts() {
    const status = Page.subscriptionStatus;
    const rows = Plans.cloudAgents().map((a) => costRowOf(Page.subscriptions, a.id));
    const box = byId("plan-costs");
    box.replaceChildren(...rows.map((row) => Plans.costRow(row)),
      h("p", { class: "subtotal", text: costSubtotal(rows, status && status.catalogEffectiveDate) }));
  },

  costsFailed(text) {
    byId("plan-costs").replaceChildren(h("p", { class: "error", text }));
  },

  costRow(row) {
    const plan = h("input", { type: "text", value: row.planId || "", placeholder: "ex. max-20x", "aria-label": `Palier exact de ${row.agent}` });
    const hasAmount = row.minMinor !== null && row.minMinor !== undefined;
    const amount = h("input", { type: "text", value: costAmountField(row), placeholder: hasAmount ? monthlyCostLabel(row) : "Montant réel", "aria-label": `Montant mensuel de ${row.agent}` });
    const currency = h("input", { type: "text", maxlength: "3", value: row.currency || "EUR", "aria-label": `Devise de ${row.agent}` });
    const confirm = h("button", { class: "small", type: "button", text: "✓" });
    const clear = h("button", { class: "small", type: "button", text: "×", title: "Retirer le montant confirmé", disabled: row.costStatus !== "user_declared" });
    const done = (button) => [() => {
      Plans.costError("");
      Subscriptions.load(false);
    }, (error) => {
      Plans.costError(`Forfait : ${boundError(error)}`);
      button.disabled = false;
    }];
    confirm.addEventListener("click", () => {
      const d = costDeclaration(row.agent, { amount: amount.value, currency: currency.value, planId: plan.value });
      if (d.error) {
        Plans.costError(d.error);
        return;
      }
      confirm.disabled = true;
      Bridge.invoke("subscription_set_declared", d.args).then(...done(confirm));
    });
    clear.addEventListener("click", () => {
      clear.disabled = true;
      Bridge.invoke("subscription_clear_declared", { agent: row.agent }).then(...done(clear));
    });
    const plain = h("span", { class: "plan-id", text: `${row.planId || "plan non exposé"} · ${row.planSource}`, title: row.detail || "" });
    return h("div", { class: "cost-row" }, h("b", { text: row.agent }), plain,
      h("label", {}, "Palier exact", plan), h("label", {}, "Montant / mois", amount), h("label", {}, "Devise", currency), confirm, clear);
  },

  costError(text) {
    setText("plan-cost-error", text);
    showEl("plan-cost-error", Boolean(text));
  },
};
