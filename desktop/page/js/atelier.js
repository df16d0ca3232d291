// The Atelier view: a cooperation of the local models on one task
// (proposals, cross-critique, attributed synthesis) and the local
// construction panel (one to three files behind a gate).

// The run button, stop button, phase line and working mode of a laboratory
// view ("coop" or "arena") in its run state.
function drawLabState(machine, prefix) {
  const v = machine.view();
  const run = byId(`${prefix}-run`);
  run.disabled = v.runDisabled;
  run.textContent = v.runLabel;
  const stop = byId(`${prefix}-stop`);
  stop.hidden = !v.stopShown;
  stop.disabled = !v.stopShown;
  byId(`view-${prefix}`).setAttribute("aria-busy", v.busy ? "true" : "false");
  showEl(`${prefix}-phase`, v.phaseShown);
  setText(`${prefix}-phase`, v.phaseText);
  if (v.working) setWorking(true, v.workingTitle, v.workingDetail);
  else setWorking(false);
  return v;
}

const Atelier = {
  run: createRunMachine(ATELIER_TEXTS),

  init() {
    Bridge.listen("coop:phase", (text) => {
      if (Atelier.run.phase(text)) Atelier.drawState();
    });
    Bridge.listen("coop:dispatch", (list) => Atelier.accepts() && Atelier.showDispatch(list));
    Bridge.listen("coop:draft", (draft) => Atelier.accepts() && Atelier.showDraft(draft));
    Bridge.listen("coop:critique", (critique) => Atelier.accepts() && Atelier.addCritique(critique));
    Bridge.listen("coop:final", (text) => Atelier.accepts() && Atelier.showFinal(text, ""));

    byId("coop-run").addEventListener("click", () => Atelier.launch());
    byId("coop-stop").addEventListener("click", () => Atelier.stop());
    byId("coop-task").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        Atelier.launch();
      }
    });
    byId("coop-examples").replaceChildren(...ATELIER_EXAMPLES.map((example) =>
      h("button", { class: "example", type: "button", text: exampleChipLabel(example), title: example, on: {
        click: () => {
          byId("coop-task").value = example;
          byId("coop-task").focus();
        },
      } })));
    Atelier.drawIdle();
    const model = Page.locals.find((a) => a.id === "qwen") || Page.locals[0];
    if (model) byId("lc-model").value = model.model;
    byId("lc-run").addEventListener("click", () => Atelier.construct());
    Atelier.drawState();
  },

  accepts() {
    return Atelier.run.accepts();
  },

  drawIdle() {
    const n = Page.locals.length;
    setText("coop-ready-count", `${n} modèle(s) prêt(s)`);
    const list = byId("coop-engines");
    list.replaceChildren(...(n
      ? Page.locals.map((a) => h("li", { colour: a.colour }, h("span", { class: "dot agent-dot" }), h("b", { text: a.id }), h("span", { text: a.model })))
      : [h("li", { class: "empty", text: "Aucun moteur local prêt." })]));
  },

  // Once the run has ended, whatever its end, no card keeps its waiting
  // look: a model that gave no proposal says so.
  drawState() {
    drawLabState(Atelier.run, "coop");
    if (!isPendingRun(Atelier.run.state)) Atelier.endWaiting();
  },

  endWaiting() {
    for (const card of byId("coop-drafts").querySelectorAll(".draft.waiting")) {
      card.classList.replace("waiting", "unanswered");
      card.querySelector(".draft-text").textContent = NO_ANSWER;
    }
  },

  launch() {
    if (isPendingRun(Atelier.run.state)) return;
    showEl("coop-error", false);
    const task = byId("coop-task").value.trim();
    if (!task) {
      byId("coop-task").focus();
      return;
    }
    showEl("coop-idle", false);
    showEl("coop-final-box", false);
    byId("coop-dispatch").replaceChildren();
    showEl("coop-dispatch-box", false);
    byId("coop-critiques").replaceChildren();
    setText("coop-critiques-count", "0");
    showEl("coop-critiques-box", false);
    setText("coop-drafts-count", String(Page.locals.length));
    byId("coop-drafts").replaceChildren(...Page.locals.map((a) =>
      h("article", { class: "draft waiting", colour: a.colour, data: { agent: a.id } },
        h("div", { class: "agent-bar" }),
        h("header", {}, h("span", { class: "dot agent-dot" }), h("b", { text: a.id }), h("small", { text: a.model })),
        h("div", { class: "draft-text", text: "réfléchit…" }))));
    showEl("coop-drafts-box", true);
    Atelier.run.launch();
    Atelier.drawState();
    Bridge.invoke("run_task", { task }).then((result) => {
      if (Atelier.run.succeeded() === "succeeded") {
        if (result && result.final_answer) Atelier.showFinal(result.final_answer, result.synthesizer);
        showEl("coop-error", false);
      }
      Atelier.drawState();
    }, (error) => {
      const bounded = boundError(error);
      if (Atelier.run.failed(bounded) === "cancelled") {
        showEl("coop-final-box", false);
      } else {
        setText("coop-error", `Erreur : ${bounded}`);
        showEl("coop-error", true);
      }
      Atelier.drawState();
    });
  },

  stop() {
    if (!Atelier.run.stop()) return;
    Atelier.drawState();
    Bridge.invoke("coop_stop").catch((error) => {
      if (!Atelier.run.stopFailed()) return;
      setText("coop-error", `Arrêt non transmis : ${boundError(error)}`);
      showEl("coop-error", true);
      Atelier.drawState();
    });
  },

  showDispatch(list) {
    byId("coop-dispatch").replaceChildren(...(Array.isArray(list) ? list : []).map((a) =>
      h("div", { class: String(a.role ?? "").toLowerCase().includes("synth") ? "assign synth" : "assign", colour: agentColour(Page.locals, a.agent) },
        h("span", { class: "dot agent-dot" }), h("b", { text: a.agent }), h("span", { text: "→" }), h("span", { text: a.role }))));
    showEl("coop-dispatch-box", true);
  },

  showDraft(draft) {
    if (!draft) return;
    const card = [...byId("coop-drafts").children].find((c) => c.dataset.agent === draft.agent);
    if (!card) return;
    card.classList.remove("waiting");
    card.querySelector(".draft-text").innerHTML = formatAgentText(draft.text);
  },

  addCritique(critique) {
    if (!critique) return;
    const box = byId("coop-critiques");
    showEl("coop-critiques-box", true);
    setText("coop-critiques-count", String(box.children.length + 1));
    box.append(h("div", { class: "bubble", colour: agentColour(Page.locals, critique.agent) },
      h("b", { class: "agent-name", text: critique.agent }),
      h("div", { html: formatAgentText(critique.text) })));
  },

  showFinal(text, synthesizer) {
    byId("coop-final").innerHTML = formatAgentText(text);
    setText("coop-final-by", synthesizer ? ` · synthèse par ${synthesizer}` : "");
    showEl("coop-final-box", true);
  },

  // Filled from the Dozezariz's workshop when the field is still empty.
  offerProject(path) {
    const field = byId("lc-project");
    if (field && !field.value.trim() && path) field.value = path;
  },

  construct() {
    const built = constructRequest({
      projectPath: byId("lc-project").value,
      relativePath: byId("lc-files").value,
      objective: byId("lc-objective").value,
      model: byId("lc-model").value,
      gate: byId("lc-gate").value,
      maxTurns: byId("lc-turns").value,
      dryRun: byId("lc-dry").checked,
    });
    if (built.error) {
      setText("lc-status", built.error);
      return;
    }
    const button = byId("lc-run");
    button.disabled = true;
    button.classList.add("busy");
    setText("lc-status", "Construction en cours…");
    setText("lc-output", "");
    showEl("lc-output", false);
    setWorking(true, "Construction locale", "Ollama + gate");
    Bridge.invoke("local_construct_run", { request: built.request }).then((result) => {
      const outcome = constructOutcome(result || {});
      setText("lc-status", outcome.status);
      setText("lc-output", outcome.lines.join("\n"));
      showEl("lc-output", true);
      Usage.load();
    }, (error) => {
      setText("lc-status", `Échec · ${boundError(error)}`);
    }).finally(() => {
      button.disabled = false;
      button.classList.remove("busy");
      setWorking(false);
    });
  },
};
