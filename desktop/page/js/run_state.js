// The run state of the two laboratory views (Atelier and Arène): idle →
// queued → running → succeeded | failed | cancelled, with cancelling between
// a stop request and the end. Pure: the view draws what `view()` says.

const RUN_STATES = ["idle", "queued", "running", "cancelling", "cancelled", "succeeded", "failed"];

function isActiveRun(state) {
  return state === "queued" || state === "running";
}

function isPendingRun(state) {
  return isActiveRun(state) || state === "cancelling";
}

// `texts`: the view's own words (see ATELIER_TEXTS and ARENA_TEXTS).
function createRunMachine(texts) {
  const machine = {
    state: "idle",
    detail: "",
    stopRequested: false,

    set(state, detail) {
      machine.state = state;
      machine.detail = detail || "";
    },
    // A launch is refused while a run is pending.
    launch() {
      if (isPendingRun(machine.state)) return false;
      machine.stopRequested = false;
      machine.set("queued", texts.queuedDetail);
      return true;
    },
    // Events count only while the run is active and no stop was asked.
    accepts() {
      return isActiveRun(machine.state) && !machine.stopRequested;
    },
    phase(text) {
      if (!machine.accepts()) return false;
      machine.set("running", clip(text || texts.phaseFallback, 180));
      return true;
    },
    // A stop is asked only while the run is active.
    stop() {
      if (!isActiveRun(machine.state)) return false;
      machine.stopRequested = true;
      machine.set("cancelling", texts.cancellingDetail);
      return true;
    },
    // The stop could not be sent: back to running if nothing else happened.
    stopFailed() {
      if (machine.state !== "cancelling") return false;
      machine.stopRequested = false;
      machine.set("running", "Exécution toujours active · tu peux redemander l'arrêt");
      return true;
    },
    // The run answered: "cancelled" when a stop was asked meanwhile.
    succeeded() {
      const outcome = machine.stopRequested ? "cancelled" : "succeeded";
      machine.set(outcome);
      machine.stopRequested = false;
      return outcome;
    },
    // The run failed with an already bounded text.
    failed(bounded) {
      const outcome = machine.stopRequested || isCancellation(bounded) ? "cancelled" : "failed";
      machine.set(outcome);
      machine.stopRequested = false;
      return outcome;
    },

    // What the view shows for the current state.
    view() {
      const s = machine.state;
      const pending = isPendingRun(s);
      const phaseDefault = { queued: "Mise en file…", cancelling: "Arrêt demandé…", cancelled: texts.cancelledPhase };
      const phaseText = machine.detail || phaseDefault[s] || "";
      return {
        busy: pending,
        runDisabled: pending,
        runLabel: !pending ? texts.runLabel : s === "cancelling" ? "Arrêt en cours" : texts.runningLabel,
        stopShown: isActiveRun(s),
        phaseShown: pending || s === "cancelled",
        phaseText,
        working: pending,
        workingTitle: s === "cancelling" ? texts.stoppingTitle : texts.workingTitle,
        workingDetail: phaseText || texts.workingDetail,
      };
    },
  };
  return machine;
}

const ATELIER_TEXTS = {
  runLabel: "Lancer",
  runningLabel: "Coopération en cours",
  queuedDetail: "Mise en file de la coopération locale…",
  cancellingDetail: "Arrêt demandé… la coopération se termine proprement.",
  cancelledPhase: "Annulée (cancelled) · aucun nouveau résultat ne sera affiché",
  phaseFallback: "Coopération en cours…",
  workingTitle: "Atelier local",
  stoppingTitle: "Arrêt…",
  workingDetail: "Coopération locale",
};

const ARENA_TEXTS = {
  runLabel: "Lancer l'arène",
  runningLabel: "Arène en cours",
  queuedDetail: "Mise en file de l'arène…",
  cancellingDetail: "Arrêt demandé… les runs en cours se terminent proprement.",
  cancelledPhase: "Annulée (cancelled) · aucun verdict produit",
  phaseFallback: "Arène en cours…",
  workingTitle: "Arène en cours",
  stoppingTitle: "Arrêt arène…",
  workingDetail: "Comparaison des arrangements",
};
