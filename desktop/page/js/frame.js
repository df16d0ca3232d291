// The page frame: the shell's bridge, the page-wide state, the working-mode
// indicator, view switching, and the usage, runtime and subscription panels
// that several views share.

const Bridge = {
  get present() {
    const bridge = window.__VORLANE__;
    return Boolean(bridge && typeof bridge.invoke === "function");
  },
  // A command: a promise of its result, rejected with its French text.
  invoke(name, args) {
    return args === undefined ? window.__VORLANE__.invoke(name) : window.__VORLANE__.invoke(name, args);
  },
  // An event handler, given the event's payload.
  listen(name, handler) {
    window.__VORLANE__.listen(name, (event) => handler(event ? event.payload : undefined));
  },
};

const Page = {
  roster: [],
  locals: [],
  view: "",
  runtime: null,
  subscriptionStatus: null,
  subscriptions: {}, // agent → SubscriptionRowDto
};

const VIEW_KEYS = ["orch", "diagnostic", "preuves", "coop", "arena", "pilot", "plan"];

// ---- working-mode indicator -----------------------------------------------

// The page's one-second beat: everything redrawn every second while a run
// is followed (the working line and rail, the mission's countdown and cards,
// the Pilote and Plans clocks) is drawn in the same turn, so that the window
// draws one frame a second, and no timer runs while nothing is followed.
const Beat = {
  timer: null,
  drawers: new Set(),
  add(draw) {
    Beat.drawers.add(draw);
    if (!Beat.timer) Beat.timer = setInterval(() => Beat.drawers.forEach((d) => d()), 1000);
  },
  remove(draw) {
    Beat.drawers.delete(draw);
    if (Beat.drawers.size || !Beat.timer) return;
    clearInterval(Beat.timer);
    Beat.timer = null;
  },
};

const Working = { on: false, title: "En cours", detail: "", start: 0, ticking: false };

function writeWorkingLine() {
  setText("toast-detail", `${Working.detail || "Vorlane travaille…"} · ${elapsedLabel((Date.now() - Working.start) / 1000)}`);
}

// Each second, the working line and the rail's opacity (the page runs no
// animation: see the style sheet).
function workingBeat() {
  writeWorkingLine();
  document.body.classList.toggle("tick");
}

// Switches the page's working mode on (with an optional title and detail) or off.
function setWorking(on, title, detail) {
  if (!on) {
    const was = Working.on;
    Working.on = false;
    document.body.classList.remove("working", "tick");
    showEl("toast", false);
    Beat.remove(workingBeat);
    Working.ticking = false;
    Working.start = 0;
    Working.detail = "";
    if (was) Usage.load();
    return;
  }
  Working.on = true;
  document.body.classList.add("working");
  showEl("toast", true);
  if (title) {
    Working.title = title;
    setText("toast-title", title);
  }
  if (detail) Working.detail = detail;
  if (!Working.ticking) {
    Working.start = Date.now();
    writeWorkingLine();
    Working.ticking = true;
    Beat.add(workingBeat);
  } else if (detail) {
    writeWorkingLine();
  }
}

// ---- views ----------------------------------------------------------------

const VIEW_ENTRIES = {
  orch: () => Orch.enter(),
  arena: () => Arena.enter(),
  pilot: () => Pilot.enter(),
  plan: () => Plans.enter(),
};

function switchView(key) {
  for (const tab of document.querySelectorAll(".tab")) {
    const active = tab.dataset.view === key;
    tab.classList.toggle("active", active);
    if (active) tab.setAttribute("aria-current", "page");
    else tab.removeAttribute("aria-current");
  }
  for (const k of VIEW_KEYS) showEl(`view-${k}`, k === key);
  const changed = key !== Page.view;
  Page.view = key;
  if (!Bridge.present) return;
  if (key === "diagnostic") Diagnostic.load(false);
  else if (changed && VIEW_ENTRIES[key]) VIEW_ENTRIES[key]();
}

function bindTabs() {
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => switchView(tab.dataset.view));
  }
}

// A large screen at a low pixel ratio gets the whole page scaled by 1.5.
function scaleForLargeScreens() {
  if (!(window.devicePixelRatio <= 1.1 && window.screen.width >= 3000)) return;
  const body = document.body;
  body.style.width = `${window.innerWidth / 1.5}px`;
  body.style.height = `${window.innerHeight / 1.5}px`;
  body.style.transformOrigin = "0 0";
  body.style.transform = "scale(1.5)";
}

// ---- roster ---------------------------------------------------------------

function showRoster(roster) {
  Page.roster = Array.isArray(roster) ? roster : [];
  Page.locals = localAgents(Page.roster);
  const box = byId("agents");
  box.replaceChildren(...Page.roster.map((agent) => {
    const local = Page.locals.some((a) => a.id === agent.id);
    const dot = h("span", { class: "dot" });
    if (local) dot.style.background = agentColour(Page.locals, agent.id);
    return h("span", { class: local ? "chip" : "chip dim", data: { agent: agent.id } }, dot, h("span", { text: agent.display }));
  }));
}

// ---- identity -------------------------------------------------------------

const PLATFORM_NAMES = { windows: "Windows", linux: "Linux", macos: "macOS" };

function showIdentity(identity) {
  const tag = byId("identity");
  const platform = PLATFORM_NAMES[identity.platform] ?? identity.platform;
  const profile = identity.profile === "development" ? "dev" : "release";
  const text = `v${identity.version} · ${identity.commit} · ${platform} ${identity.architecture} · ${profile}`;
  tag.textContent = text;
  tag.title = text;
  document.title = `Vorlane v${identity.version} · ${identity.commit} · ${platform}`;
}

function showIdentityFailure() {
  setText("identity", "v0.1.0 · identité indisponible");
}

// ---- usage panel ----------------------------------------------------------

// A key of the usage snapshot, also accepted in snake case.
function usageKey(u, key) {
  if (u[key] !== undefined && u[key] !== null) return u[key];
  const snake = key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
  return u[snake];
}

const Usage = {
  load() {
    if (!Bridge.present) return Promise.resolve();
    return Bridge.invoke("usage_snapshot").then((u) => Usage.draw(u || {}), () => {
      setText("usage-reco", "Ledger usage indisponible.");
    });
  },
  draw(u) {
    const n = (key) => Number(usageKey(u, key)) || 0;
    const score = usageKey(u, "healthScore");
    const ok = usageKey(u, "healthOk") === true;
    const health = byId("usage-health");
    if (score === undefined || score === null) {
      health.textContent = "—";
      setKind(health, "", ["ready", "warning", "bad"]);
    } else {
      health.textContent = ok ? `${score}/100 · OK` : `${score}/100 · à corriger`;
      setKind(health, ok ? "ready" : score >= 50 ? "warning" : "bad", ["ready", "warning", "bad"]);
    }
    health.title = usageKey(u, "healthDetail") || "";
    setText("usage-observations", `${n("count")} · ${n("succeeded")}✓ / ${n("failed")}✗`);
    setText("usage-cloud", n("cloudRuns") > 0
      ? `${n("cloudRuns")} runs · ${n("cloudGateSuccess")}✓ · ~${n("cloudMeanElapsedSecs")}s · ${n("arrangements")} arr`
      : `0 cloud · ${n("localOnlyRuns")} local`);
    const ml = byId("usage-ml");
    ml.textContent = u.readyForMl ? "oui" : "pas encore";
    ml.classList.toggle("ready", Boolean(u.readyForMl));
    ml.title = u.readyForMlReason || "";
    setText("usage-tokens", n("measuredTokenObservations") > 0
      ? `${n("measuredPromptTokensTotal")}+${n("measuredGeneratedTokensTotal")} (${n("measuredTokenObservations")} obs)`
      : "aucun mesuré");
    const rows = Array.isArray(u.recommend) ? u.recommend : [];
    setText("usage-reco", rows.length
      ? `Reco Wilson : ${rows.map((r) => {
        const pct = (x) => Math.round((Number(x) || 0) * 100);
        return `${r.agent} ${pct(r.rate)}% [${pct(usageKey(r, "wilsonLo"))}–${pct(usageKey(r, "wilsonHi"))}] (${r.wins}/${r.trials} ${r.kind})`;
      }).join(" · ")}`
      : "Reco déterministe dès qu'il y a de l'historique.");
    if (n("measuredGeneratedTokensTotal") > 0) Orch.measuredLocal(n("measuredGeneratedTokensTotal"));
  },
};

// ---- runtime panel --------------------------------------------------------

const Runtime = {
  load() {
    if (!Bridge.present) return Promise.resolve();
    return Bridge.invoke("runtime_status").then((r) => Runtime.draw(r || {}), (error) => {
      const badge = byId("runtime-badge");
      badge.textContent = "INDISPONIBLE";
      setKind(badge, "", ["ready"]);
      const note = byId("runtime-note");
      note.textContent = `Diagnostic runtime : ${boundError(error)}`;
      note.classList.add("error");
    });
  },
  draw(r) {
    Page.runtime = r;
    setText("runtime-host", boundError(r.host || "Inconnu"));
    setText("runtime-transport", boundError(r.transport || "Inconnu"));
    setText("runtime-tools", `${r.gitReady ? "Git prêt" : "Git absent"} · ${r.tmuxInstalled ? `tmux · ${r.tmuxSessions} session(s)` : "tmux absent"}`);
    setText("runtime-policy", r.policyReady
      ? `${r.policyMode === "adapter_confirmed" ? "adaptateur confirmé" : "recommandation"} · ${r.policyProfiles} profil(s) · ${String(r.policyDigest || "").slice(0, 8)}`
      : "invalide");
    const note = byId("runtime-note");
    note.textContent = boundError(r.note || "État du runtime inconnu");
    note.classList.toggle("error", r.healthy === false);
    const badge = byId("runtime-badge");
    badge.textContent = r.healthy ? "PRÊT" : "À CORRIGER";
    setKind(badge, r.healthy ? "ready" : "", ["ready"]);
  },
};

// ---- subscription status --------------------------------------------------

const Subscriptions = {
  load(refresh) {
    if (!Bridge.present) return Promise.resolve();
    return Bridge.invoke("subscription_status", { refresh: Boolean(refresh) }).then((status) => {
      Page.subscriptionStatus = status || null;
      const map = {};
      for (const row of (status && status.rows) || []) map[row.agent] = row;
      Page.subscriptions = map;
      Plans.drawCosts();
      Orch.redrawCards();
    }, (error) => {
      Plans.costsFailed(`Forfaits : ${boundError(error)}`);
    });
  },
};
