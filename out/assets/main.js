// The main page: build information and one small area per feature. Each area calls the
// command that naturally backs it and shows the answer, or the error text as it came.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const $ = (id) => document.getElementById(id);

  // ---- showing answers ----------------------------------------------------------

  function show(out, text, kind) {
    out.textContent = text;
    out.className = "out" + (kind ? " " + kind : "");
    out.hidden = false;
  }

  // Areas whose backend part is missing are expected for now: say so calmly.
  function showError(out, e) {
    const text = B.errorText(e);
    const expected = text === B.NOT_DESKTOP || /not available in this build/i.test(text);
    show(out, text, expected ? "warn" : "err");
  }

  function pretty(v) {
    return typeof v === "string" ? v : JSON.stringify(v, null, 2);
  }

  // Runs one command for a control: the control is disabled while the call is out,
  // and the answer (through `render`) or the error lands in `out`.
  async function run(control, out, command, args, render) {
    if (control) control.disabled = true;
    show(out, "Working…", "muted");
    try {
      const value = await B.call(command, args);
      const text = render ? render(value) : pretty(value);
      if (text !== undefined) show(out, text, "");
      return { ok: true, value };
    } catch (e) {
      showError(out, e);
      return { ok: false, error: B.errorText(e) };
    } finally {
      if (control) control.disabled = false;
    }
  }

  // The handler gets its element: after an await, an event's currentTarget is gone.
  function onClick(id, fn) {
    const node = $(id);
    node.addEventListener("click", () => fn(node));
  }

  function onSubmit(id, fn) {
    $(id).addEventListener("submit", (ev) => {
      ev.preventDefault();
      fn();
    });
  }

  function basename(path) {
    const parts = String(path).split("/");
    return parts[parts.length - 1] || path;
  }

  function formatBytes(n) {
    if (typeof n !== "number") return "";
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
    return (n / 1024 / 1024).toFixed(1) + " MB";
  }

  function formatTime(s) {
    if (!isFinite(s)) return "";
    const m = Math.floor(s / 60);
    const r = Math.floor(s % 60);
    return m + ":" + String(r).padStart(2, "0");
  }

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

  // ---- media player ----------------------------------------------------------------

  // WebKitGTK cannot play a media element whose source is a custom-scheme address, so
  // every source is fetched whole and played from an object URL (seeking works too).
  const player = {
    audio: $("player-audio"),
    box: $("player"),
    status: $("player-status"),
    objectUrl: null,
    label: "",

    setState(state, text) {
      this.box.dataset.state = state;
      if (text !== undefined) this.status.textContent = text;
    },

    async playBlob(blob, label) {
      if (this.objectUrl) URL.revokeObjectURL(this.objectUrl);
      this.objectUrl = URL.createObjectURL(blob);
      this.label = label;
      this.audio.src = this.objectUrl;
      this.setState("loading", "Loading " + label + "…");
      try {
        await this.audio.play();
      } catch (e) {
        // A browser that wants a gesture first still has the media loaded: leave it ready.
        if (e && e.name === "NotAllowedError") this.setState("ready", label + " is ready: press play.");
        else throw e;
      }
    },

    async playUrl(url, label) {
      this.label = label;
      this.setState("loading", "Loading " + label + "…");
      try {
        const res = await fetch(url);
        if (!res.ok) throw new Error("HTTP " + res.status + " for " + label);
        await this.playBlob(await res.blob(), label);
      } catch (e) {
        this.setState("error", "Cannot play " + label + ": " + B.errorText(e));
        throw e;
      }
    },

    playPath(absPath) {
      return this.playUrl(B.assetUrl(absPath), basename(absPath));
    },

    playIntro() {
      return this.playUrl("/Intro-Music.mp3", "Intro-Music.mp3");
    },

    // The voice commands answer "<format>:<Base64>"; the bytes become a Blob directly.
    playEncoded(encoded, label) {
      const i = encoded.indexOf(":");
      const format = i > 0 ? encoded.slice(0, i) : "";
      const bin = atob(encoded.slice(i + 1));
      const bytes = new Uint8Array(bin.length);
      for (let k = 0; k < bin.length; k++) bytes[k] = bin.charCodeAt(k);
      const type = format === "mp3" ? "audio/mpeg" : format === "wav" ? "audio/wav" : "";
      return this.playBlob(new Blob([bytes], { type }), label);
    },

    snapshot() {
      const a = this.audio;
      return {
        state: this.box.dataset.state,
        label: this.label,
        currentTime: a.currentTime,
        duration: isFinite(a.duration) ? a.duration : null,
        paused: a.paused,
        error: a.error ? a.error.code : null,
      };
    },
  };

  player.audio.addEventListener("playing", () =>
    player.setState("playing", "Playing " + player.label + " (" + formatTime(player.audio.duration) + ")"));
  player.audio.addEventListener("pause", () => {
    if (!player.audio.ended) player.setState("paused", "Paused " + player.label);
  });
  player.audio.addEventListener("ended", () => player.setState("ended", "Finished " + player.label));
  player.audio.addEventListener("error", () => {
    if (player.audio.error) player.setState("error", "Cannot play " + player.label + " (media error " + player.audio.error.code + ")");
  });

  function playOrReport(promise) {
    promise.catch((e) => {
      if (player.box.dataset.state !== "error") player.setState("error", "Cannot play: " + B.errorText(e));
    });
  }

  function wireMedia() {
    onSubmit("media-form", () => {
      const path = $("media-path").value.trim();
      if (!path.startsWith("/")) {
        player.setState("error", "Enter an absolute path, starting with /.");
        return;
      }
      playOrReport(player.playPath(path));
    });
    onClick("media-intro", () => playOrReport(player.playIntro()));

    onSubmit("media-dir-form", async () => {
      const list = $("media-files");
      const r = await run($("media-dir-list"), $("media-out"), "read_audio_files_in_dir",
        { dirPath: $("media-dir").value.trim() },
        (files) => (files.length ? files.length + " audio files." : "No audio files in this folder."));
      list.replaceChildren();
      if (!r.ok || !Array.isArray(r.value)) return;
      for (const f of r.value) {
        list.append(B.el("li", null, [
          B.el("span", { class: "name", text: f.name, title: f.path }),
          B.el("button", { class: "btn small", type: "button", text: "Play",
            onclick: () => playOrReport(player.playPath(f.path)) }),
        ]));
      }
    });

    onSubmit("media-cache-form", async () => {
      const out = $("media-out");
      const r = await run($("media-cache-find"), out, "get_cached_media_url",
        { url: $("media-url").value.trim() },
        (path) => (path === null ? "Not in the cache yet." : "Cached at " + path));
      if (r.ok && typeof r.value === "string") playOrReport(player.playPath(r.value));
    });
  }

  // ---- chat --------------------------------------------------------------------------

  function wireChat() {
    const log = $("chat-log");
    const input = $("chat-input");
    const send = $("chat-send");
    const history = [{ role: "system", content: "You are a friendly English tutor. Keep answers short and simple." }];

    function bubble(kind, text) {
      const m = B.el("div", { class: "msg " + kind, text });
      log.append(m);
      log.scrollTop = log.scrollHeight;
      return m;
    }

    onSubmit("chat-form", async () => {
      const text = input.value.trim();
      if (!text) return;
      input.value = "";
      bubble("user", text);
      history.push({ role: "user", content: text });
      send.disabled = true;

      const answer = bubble("tutor", "…");
      let streamed = "";
      // Event names allow only a few characters, so the session id is letters and digits.
      const sessionId = "s" + Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
      const unlisten = await B.listen("gemma4-chunk-" + sessionId, (e) => {
        let p = e.payload;
        if (typeof p === "string") { try { p = JSON.parse(p); } catch (_) { return; } }
        if (p && typeof p.response === "string") {
          streamed += p.response;
          answer.textContent = streamed;
          log.scrollTop = log.scrollHeight;
        }
      });
      try {
        const full = await B.call("stream_gemma4", { messages: history, sessionId });
        answer.textContent = full || streamed;
        history.push({ role: "assistant", content: answer.textContent });
      } catch (e) {
        answer.className = "msg error";
        answer.textContent = B.errorText(e);
        history.pop();
      } finally {
        unlisten();
        send.disabled = false;
        input.focus();
      }
    });
  }

  // ---- reading -----------------------------------------------------------------------

  function wireReading() {
    const out = $("reading-out");
    const list = $("reading-list");

    function render(books) {
      list.replaceChildren();
      for (const b of books) {
        list.append(B.el("li", null, [
          B.el("span", { class: "name", text: b.originalName, title: b.originalName }),
          B.el("span", { class: "muted", text: b.type + " · " + formatBytes(b.sizeBytes) }),
        ]));
      }
      return books.length ? books.length + (books.length === 1 ? " book." : " books.") : "The library is empty.";
    }

    const refresh = () => run($("reading-refresh"), out, "reading_list_books", {}, render);
    onClick("reading-refresh", refresh);

    onSubmit("reading-form", async () => {
      const srcPath = $("reading-path").value.trim();
      const r = await run($("reading-import"), out, "reading_import_file",
        { srcPath, originalName: basename(srcPath) }, (book) => "Imported " + book.originalName + ".");
      if (r.ok) refresh();
    });
  }

  // ---- account -----------------------------------------------------------------------

  function wireAccount() {
    const out = $("account-out");
    const status = $("account-status");
    const signout = $("account-signout");

    function renderSignin() {
      const s = B.signin.load();
      status.textContent = s ? "Signed in" + (s.email ? " as " + s.email : "") + "." : "Not signed in.";
      status.className = s ? "ok" : "muted";
      signout.hidden = !s;
    }

    B.listen("google-auth-result", (e) => {
      const p = e.payload || {};
      B.signin.save({ email: p.email || "", idToken: p.id_token || "", accessToken: p.access_token || "" });
      renderSignin();
      show(out, "Signed in.", "ok");
    });
    B.listen("google-auth-error", (e) => show(out, "Sign-in failed: " + B.errorText(e.payload), "err"));

    onClick("account-signin", (btn) => run(btn, out, "open_google_auth", {},
      () => "Continue in your browser. This page updates when you are done."));
    onClick("account-signout", () => {
      B.signin.clear();
      renderSignin();
      show(out, "Signed out.", "muted");
    });
    renderSignin();
  }

  // ---- updates -----------------------------------------------------------------------

  function wireUpdates() {
    const out = $("updates-out");
    const install = $("updates-install");

    onClick("updates-check", async (btn) => {
      install.hidden = true;
      const r = await run(btn, out, "check_for_updates", {}, (u) => {
        if (!u || !u.available) return "You have the latest version.";
        return "Version " + u.version + " is available (you have " + u.currentVersion + ")." + (u.body ? "\n\n" + u.body : "");
      });
      install.hidden = !(r.ok && r.value && r.value.available);
    });

    // On success the program restarts, so the call only ever answers with an error.
    onClick("updates-install", (btn) => run(btn, out, "download_and_install_update", {}, () => "Restarting…"));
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

  wireMedia();
  wireChat();
  wireReading();
  wireAccount();
  wireUpdates();
  wireFooter();
  loadBuildInfo().then(() => B.log("info", "main page ready"));

  // A small, stable hook for end-to-end checks of media playback.
  window.TovranaPage = Object.freeze({
    playPath: (path) => player.playPath(path),
    playIntro: () => player.playIntro(),
    player: () => player.snapshot(),
  });
})();
