// Start-up, once: tabs first (they switch also without the shell), then the
// identity, the roster, the views in their order and the shared panels.
(() => {
  bindTabs();
  if (!Bridge.present) {
    showEl("bridge-missing", true);
    return;
  }
  scaleForLargeScreens();
  Bridge.invoke("app_identity").then(showIdentity, showIdentityFailure)
    .then(() => Bridge.invoke("roster").then(showRoster, () => showRoster([])))
    .then(() => {
      Atelier.init();
      Orch.init();
      Arena.init();
      Pilot.init();
      Plans.init();
      Diagnostic.init();
      switchView("orch");
      Subscriptions.load(false);
      Usage.load();
      Runtime.load();
    });
})();
