// The Updates area: ask for a newer release, show it with its notes, install it and restart.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const U = window.TovranaUI;
  const $ = U.$;

  const out = $("updates-out");
  const install = $("updates-install");
  const progress = $("updates-progress");
  const box = $("updates");
  const ALREADY = "Already up to date";

  function setState(state) {
    box.dataset.state = state;
  }

  function describe(u) {
    if (!u || !u.available) return "You have the latest version.";
    return "Version " + u.version + " is available (you have " + u.currentVersion + ").";
  }

  U.onClick("updates-check", async (btn) => {
    install.hidden = true;
    $("updates-notes").hidden = true;
    setState("checking");
    const r = await U.run(btn, out, "check_for_updates", {}, describe);
    if (!r.ok) return setState("error");
    const u = r.value || {};
    setState(u.available ? "available" : "current");
    install.hidden = !u.available;
    if (u.available) {
      install.textContent = "Install version " + u.version + " and restart";
      $("updates-notes").textContent = u.body || "No release notes.";
      $("updates-notes").hidden = false;
    }
  });

  // The backend downloads, checks the signature and installs in one call and reports no
  // progress of its own; on success the program restarts and the call never answers.
  U.onClick("updates-install", async (btn) => {
    setState("installing");
    $("updates-check").disabled = true;
    progress.hidden = false;
    progress.removeAttribute("value");
    const call = U.run(btn, out, "download_and_install_update", {}, () => "Installed. Restarting…");
    U.show(out, "Downloading, checking and installing the update. Tovrana restarts when it is done.", "muted");
    const r = await call;
    progress.hidden = true;
    $("updates-check").disabled = false;
    if (r.ok) return setState("restarting");
    if (r.error === ALREADY) {
      U.show(out, ALREADY + ".", "ok");
      install.hidden = true;
      return setState("current");
    }
    setState("error");
  });
})();
