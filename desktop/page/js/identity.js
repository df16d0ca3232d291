// The build identity tag of the sidebar and the document title.
const PLATFORM_NAMES = { windows: "Windows", linux: "Linux", macos: "macOS" };

function showIdentity(identity) {
  const tag = document.getElementById("identity");
  const platform = PLATFORM_NAMES[identity.platform] ?? identity.platform;
  const profile = identity.profile === "development" ? "dev" : "release";
  const text = `v${identity.version} · ${identity.commit} · ${platform} ${identity.architecture} · ${profile}`;
  tag.textContent = text;
  tag.title = text;
  document.title = `Vorlane v${identity.version} · ${identity.commit} · ${platform}`;
}

function showIdentityFailure() {
  document.getElementById("identity").textContent = "v0.1.0 · identité indisponible";
}
