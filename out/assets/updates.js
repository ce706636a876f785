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

  // Three steps of the updater, so the user sees which one is under way: a fresh check names the
  // release, the download brings it and checks its signature, the install replaces the program
  // and restarts it (so that last call is never answered).
  const STEPS = 2;
  function step(n, text) {
    progress.max = STEPS;
    progress.value = n;
    U.show(out, text, "muted");
  }

  async function installSteps() {
    const found = await B.call("plugin:updater|check", {});
    if (!found || !found.available) throw ALREADY;
    step(0, "Step 1 of 2: downloading version " + found.version + " and checking its signature…");
    await B.call("plugin:updater|download", { rid: found.rid });
    step(1, "Step 2 of 2: installing version " + found.version + ". Tovrana restarts when it is done.");
    await B.call("plugin:updater|install", { rid: found.rid });
  }

  U.onClick("updates-install", async (btn) => {
    setState("installing");
    btn.disabled = true;
    $("updates-check").disabled = true;
    progress.hidden = false;
    progress.removeAttribute("value");
    U.show(out, "Looking for the release…", "muted");
    try {
      await installSteps();
      step(STEPS, "Installed. Restarting…");
      setState("restarting");
    } catch (e) {
      progress.hidden = true;
      if (B.errorText(e) === ALREADY) {
        U.show(out, ALREADY + ".", "ok");
        install.hidden = true;
        setState("current");
      } else {
        U.showError(out, e);
        setState("error");
      }
    } finally {
      btn.disabled = false;
      $("updates-check").disabled = false;
    }
  });
})();
