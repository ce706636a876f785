// The main page: build information and one small area per feature. Each area calls the
// command that naturally backs it and shows the answer, or the error text as it came.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const $ = (id) => document.getElementById(id);

  // Shared helpers and the page's one player come from ui.js and media.js.
  const { show, run, onClick, pretty, formatBytes } = window.TovranaUI;
  const player = window.TovranaPlayer;
  const playOrReport = player.report;

  // ---- build information -----------------------------------------------------------

  async function loadBuildInfo() {
    const desktop = B.isDesktop();
    const pill = $("runtime");
    pill.textContent = desktop ? "Desktop app" : "Web browser";
    pill.classList.add(desktop ? "on" : "off");
    $("app-runtime").textContent = desktop ? "Desktop app" : "Web browser";
    $("not-desktop").hidden = desktop;

    if (!desktop) {
      $("build-line").textContent = B.NOT_DESKTOP;
      document.documentElement.dataset.ready = "";
      return;
    }
    const [info, platform] = await Promise.allSettled([
      B.call("get_app_build_info"),
      B.call("get_platform"),
    ]);
    const version = info.status === "fulfilled" ? info.value.version : "unknown";
    const build = info.status === "fulfilled" ? info.value.build : "unknown";
    const os = platform.status === "fulfilled" ? platform.value : "unknown";
    $("app-version").textContent = version;
    $("app-build").textContent = build;
    $("app-platform").textContent = os;
    $("updates-current").textContent = version;
    $("build-line").textContent = "Version " + version + " · build " + build + " · " + os;
    document.documentElement.dataset.ready = "";
  }

  // ---- pronunciation and sentences -------------------------------------------------

  function wireSpeech() {
    const pout = $("pron-out");
    onClick("pron-check", async (btn) => {
      const r = await run(btn, pout, "check_whisper_model", {},
        (present) => (present ? "The phoneme model is installed." : "The phoneme model is not downloaded yet."));
      if (r.ok && r.value) {
        B.call("get_whisper_model_info").then((info) => show(pout, "The phoneme model is installed.\n" + pretty(info), "")).catch(() => {});
      }
    });

    const progress = $("pron-progress");
    onClick("pron-download", async (btn) => {
      const unlisten = [
        await B.listen("whisper-download-progress", (e) => {
          const p = e.payload || {};
          progress.hidden = false;
          if (p.total_bytes > 0) progress.value = p.downloaded_bytes / p.total_bytes;
          else progress.removeAttribute("value");
          show(pout, "Downloaded " + formatBytes(p.downloaded_bytes) + (p.total_bytes ? " of " + formatBytes(p.total_bytes) : ""), "muted");
        }),
        await B.listen("whisper-download-done", () => { progress.value = 1; }),
      ];
      try {
        await run(btn, pout, "download_whisper_model", {}, (path) => "Model saved to " + path);
      } finally {
        unlisten.forEach((u) => u());
        progress.hidden = true;
      }
    });

    const sout = $("stt-out");
    onClick("stt-check", (btn) => run(btn, sout, "check_stt_model", {},
      (present) => (present ? "The speech model is installed." : "The speech model is not installed.")));
    onClick("stt-preload", (btn) => run(btn, sout, "preload_stt_model", {}, () => "The speech model is loaded."));
  }

  // ---- voices ------------------------------------------------------------------------

  function wireVoices() {
    const out = $("voice-out");
    const select = $("voice-list");
    const text = () => $("voice-text").value.trim() || "Hello!";

    onClick("voice-list-btn", async (btn) => {
      const r = await run(btn, out, "kokoro_list_voices", {},
        (voices) => (voices.length ? voices.length + " voices." : "No voices installed."));
      if (!r.ok || !Array.isArray(r.value)) return;
      select.replaceChildren(B.el("option", { value: "", text: "Default voice" }));
      for (const v of r.value) select.append(B.el("option", { value: v, text: v }));
    });

    onClick("voice-status", async (btn) => {
      btn.disabled = true;
      const [neural, engine] = await Promise.allSettled([B.call("kokoro_check_model"), B.call("piper_check_status")]);
      btn.disabled = false;
      const line = (name, r) => name + ": " + (r.status === "fulfilled" ? pretty(r.value) : B.errorText(r.reason));
      const both = line("Neural voice", neural) + "\n" + line("Offline voice engine", engine);
      show(out, both, neural.status === "fulfilled" || engine.status === "fulfilled" ? "" : "warn");
    });

    onClick("voice-ipa", (btn) => run(btn, out, "kokoro_get_ipa", { text: text(), lang: "en-us" }, (ipa) => "/" + ipa + "/"));

    // The online service picks its own voice for the text; the list above is the
    // neural model's, whose speech needs phoneme tokens that a later page step makes.
    onClick("voice-speak", async (btn) => {
      const r = await run(btn, out, "get_edge_tts_audio", { text: text() }, () => "Speaking…");
      if (r.ok && typeof r.value === "string") playOrReport(player.playEncoded(r.value, "speech"));
    });
  }

  // ---- wiring ------------------------------------------------------------------------

  function wireFooter() {
    // A modal alert would stall the window, so the outcome is a line in the footer.
    onClick("open-privacy-browser", async () => {
      const status = $("foot-status");
      try {
        await B.call("open_url", { url: location.origin + "/privacy" });
        status.textContent = "Opened in your browser.";
      } catch (e) {
        status.textContent = B.errorText(e);
      }
    });
  }

  // Uncaught failures are not console calls, so the desktop log would never see them.
  window.addEventListener("error", (e) => B.log("error", "uncaught: " + e.message + " at " + e.filename + ":" + e.lineno));
  window.addEventListener("unhandledrejection", (e) => B.log("error", "unhandled rejection: " + B.errorText(e.reason)));

  wireSpeech();
  wireVoices();
  wireFooter();
  loadBuildInfo().then(() => B.log("info", "main page ready"));
})();
