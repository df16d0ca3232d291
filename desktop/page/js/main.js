// Start-up: without the shell's bridge only the banner shows.
(() => {
  const bridge = window.__VORLANE__;
  if (!bridge || typeof bridge.invoke !== "function") {
    document.getElementById("bridge-missing").hidden = false;
    return;
  }
  bridge.invoke("app_identity").then(showIdentity, showIdentityFailure);
  bridge.invoke("roster").then(showRoster, () => showRoster([]));
})();
