// The Updates area: ask for a newer release, show it with its notes, install it and restart.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaUI: U } = window;
  const $ = P.$;

  const out = $("updates-out");
  const install = $("updates-install");
  const progress = $("updates-progress");
  const box = $("updates");
  const ALREADY = "Already up to date";

  function setState(state) {
    box.dataset.state = state;
  }

  // The updater's texts name the failed step, and quote some of their words in backquotes that
  // are no part of them; null for a text it does not give.
  function updateProblem(raw) {
    const server = "the update server";
    const plain = raw.replace(/`/g, "");
    let m = /^Update check failed: (.*)$/s.exec(plain);
    if (m) {
      const inner = m[1];
      if (/Could not fetch a valid release JSON/.test(inner))
        return "Tovrana could not check for updates: the update server has no release information at its address.";
      if (/None of the fallback platforms/.test(inner))
        return "The update server offers no release for this computer (Linux on x86-64).";
      if (/missing field|invalid type|invalid entry|not a semantic version|RFC 3339|syntax|JSON/.test(inner))
        return "Tovrana could not check for updates: the update server's release information is not in a form it understands.";
      const net = U.connectionProblem(inner, server);
      return "Tovrana could not check for updates." + (net ? " " + net : "");
    }
    if (/^Updater unavailable: /.test(plain))
      return "Updates cannot be checked in this installation: its update settings are not valid.";
    m = /^Download failed: (.*)$/s.exec(plain);
    if (m) {
      const inner = m[1];
      const status = /Download request failed with status: (.*)$/.exec(inner);
      if (status) return "The update could not be downloaded. " + U.statusProblem(status[1], server);
      if (/update public key/.test(inner))
        return "This installation's update key is not valid, so no update can be installed.";
      if (/signature/i.test(inner))
        return "The downloaded update is not signed with the key this installation trusts, so it was not installed. " +
          "Nothing was changed.";
      const net = U.connectionProblem(inner, server);
      return "The update could not be downloaded." + (net ? " " + net : "");
    }
    m = /^Install failed: (.*)$/s.exec(plain);
    if (m) {
      if (/another update is being installed/.test(m[1]))
        return "Another update is being installed right now: wait until it is done.";
      if (/was not downloaded/.test(m[1])) return "Check for updates again, then install.";
      return "The update could not be installed.";
    }
    if (/^no checked update has the id/.test(plain)) return "Check for updates again, then install.";
    return null;
  }

  function showUpdateError(e) {
    const raw = B.errorText(e);
    const worded = updateProblem(raw);
    if (worded) U.showProblem(out, worded, raw);
    else U.showError(out, e);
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
    if (!r.ok) {
      showUpdateError(r.error);
      return setState("error");
    }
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
    P.show(out, text, "muted");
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
    P.show(out, "Looking for the release…", "muted");
    try {
      await installSteps();
      step(STEPS, "Installed. Restarting…");
      setState("restarting");
    } catch (e) {
      progress.hidden = true;
      if (B.errorText(e) === ALREADY) {
        P.show(out, ALREADY + ".", "ok");
        install.hidden = true;
        setState("current");
      } else {
        showUpdateError(e);
        setState("error");
      }
    } finally {
      btn.disabled = false;
      $("updates-check").disabled = false;
    }
  });
})();
