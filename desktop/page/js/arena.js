// The Arène view: arrangements of local models measured on a code task,
// judged by compiling and running, with the skill leaderboard and the
// arrangement prediction.

const Arena = {
  run: createRunMachine(ARENA_TEXTS),

  init() {
    Bridge.listen("arena:phase", (text) => {
      if (Arena.run.phase(text)) Arena.drawState();
    });
    byId("arena-run").addEventListener("click", () => Arena.launch());
    byId("arena-stop").addEventListener("click", () => Arena.stop());
    byId("arena-task").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        Arena.launch();
      }
    });
    Arena.drawIdle();
    Arena.drawState();
  },

  enter() {
    Arena.loadBoard();
    Arena.loadPrediction();
  },

  // The lineups waiting to be measured.
  drawIdle() {
    const rows = Page.locals.map((a) => ({ name: a.id, kind: "Solo", model: a.model }));
    if (Page.locals.length >= 2) {
      rows.push({ name: `${Page.locals[0].id} + ${Page.locals[1].id}`, kind: "Duo", model: "concertation locale" });
    }
    if (!Page.locals.length) rows.push({ name: "Aucun modèle local", kind: "—", model: "Ollama indisponible" });
    byId("arena-lineup").replaceChildren(...rows.map((r, i) => h("tr", {},
      h("td", {}, h("span", { class: "num", text: String(i + 1).padStart(2, "0") }), h("b", { text: r.name }),
        h("small", { text: `${r.kind} · ${r.model}` })),
      h("td", { text: "— tests" }), h("td", { text: "— s" }), h("td", { text: "— tk" }),
      h("td", {}, h("span", { class: "verdict", text: "À mesurer" })))));
  },

  drawState() {
    byId("arena-runs").disabled = drawLabState(Arena.run, "arena").busy;
  },

  rankingText(text) {
    byId("arena-ranking").replaceChildren(h("p", { class: "ranking-note", text }));
  },

  launch() {
    if (isPendingRun(Arena.run.state)) return;
    const task = byId("arena-task").value.trim();
    if (!task) {
      byId("arena-task").focus();
      return;
    }
    const runs = arenaRuns(byId("arena-runs").value);
    Arena.rankingText("Arène en cours · solo → duo → trio, jugés par compilation et exécution.");
    Arena.run.launch();
    Arena.drawState();
    Bridge.invoke("run_arena", { task, runs }).then((result) => {
      if (Arena.run.succeeded() === "cancelled") {
        Arena.rankingText("Arène annulée (cancelled) · aucun verdict produit.");
      } else {
        Arena.drawResult(result || {});
        Promise.all([Arena.loadBoard(), Arena.loadPrediction()]);
      }
      Arena.drawState();
    }, (error) => {
      const bounded = boundError(error);
      if (Arena.run.failed(bounded) === "cancelled") Arena.rankingText("Arène annulée (cancelled) · aucun verdict produit.");
      else Arena.rankingText(`Erreur : ${bounded}`);
      Arena.drawState();
    });
  },

  stop() {
    if (!Arena.run.stop()) return;
    Arena.drawState();
    Bridge.invoke("arena_stop").catch((error) => {
      if (!Arena.run.stopFailed()) return;
      Arena.rankingText(`Arrêt non transmis : ${boundError(error)}`);
      Arena.drawState();
    });
  },

  drawResult(result) {
    const rows = Array.isArray(result.rows) ? result.rows : [];
    if (!rows.length) {
      Arena.rankingText("aucun résultat");
      return;
    }
    const winner = arenaWinner(rows);
    const lines = rows.map((row, i) => {
      const t = arenaRowTexts(row, i === winner);
      const bar = h("i");
      bar.style.width = `${t.width}%`;
      return h("div", { class: i === winner ? "arena-row winner" : "arena-row" },
        h("b", { text: t.label }), h("span", { class: "rate", text: t.rate }), h("span", { class: "bar" }, bar),
        h("small", { text: t.ci }), h("small", { text: t.successes }), h("small", { text: t.delay }),
        h("small", { text: t.tokens }));
    });
    const reco = recoLine(result.reco);
    if (reco) lines.push(h("p", { class: "reco", html: formatAgentText(reco) }));
    byId("arena-ranking").replaceChildren(...lines);
  },

  loadPrediction() {
    return Bridge.invoke("suggest_arrangement").then((suggest) => {
      const box = byId("arena-prediction");
      if (!suggest) {
        box.hidden = true;
        return;
      }
      box.textContent = predictionText(suggest);
      box.hidden = false;
    }, () => {});
  },

  loadBoard() {
    return Bridge.invoke("leaderboard").then((skills) => {
      const list = Array.isArray(skills) ? skills : [];
      byId("arena-board").replaceChildren(...(list.length
        ? list.map((s) => {
          const t = skillRowTexts(s);
          return h("li", {}, h("span", { text: t.who }), h("b", { text: t.score }));
        })
        : [h("li", { class: "empty", text: "aucune donnée — lance une arène." })]));
    }, () => {});
  },
};
