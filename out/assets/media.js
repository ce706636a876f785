// The Media area: one player for every sound of the page, audio folders, playlist folders and
// the download cache of media addresses.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaUI: U } = window;
  const $ = P.$;

  const AUDIO_EXTENSIONS = ["mp3", "flac", "m4a", "wav", "ogg", "aac", "opus", "wma", "aiff",
    "mp4", "mov", "webm", "mkv", "m4v"];
  const AUDIO_FILTERS = [{ name: "Audio and video", extensions: AUDIO_EXTENSIONS }];

  // The web view's media element cannot play a custom-scheme address: a local file plays from
  // the loopback stream address that its asset URL answers to "?stream", which the element
  // reads by ranges, so sound starts after the first bytes and a seek reads only what it needs.
  // Sounds the page holds itself play from object URLs.
  //
  // Asking for that address takes a round trip through the shell, so it is asked as soon as a
  // file may be played (a typed audio path, a pointer or the focus on a Play button) and kept:
  // Play then finds it ready. The shell keeps the 32 addresses asked for last and forgets
  // older ones; the page keeps fewer, in the order it asked, so that each one it keeps is
  // still answered. A refusal is not kept: the next Play asks again.
  const STREAM_ADDRESSES_KEPT = 16;
  const streamAddresses = new Map();  // path -> Promise of the address

  function streamAddress(absPath) {
    const kept = streamAddresses.get(absPath);
    if (kept) return kept;
    const asked = fetch(B.assetUrl(absPath) + "?stream", { cache: "no-store" }).then((res) => {
      if (res.status === 403) throw new Error("it is outside the folders Tovrana may open (your home, music, downloads, documents and desktop folders)");
      if (res.status === 404) throw new Error("the file is not there any more");
      if (!res.ok) throw new Error("HTTP " + res.status);
      return res.text();
    });
    streamAddresses.set(absPath, asked);
    while (streamAddresses.size > STREAM_ADDRESSES_KEPT) streamAddresses.delete(streamAddresses.keys().next().value);
    asked.catch(() => {
      if (streamAddresses.get(absPath) === asked) streamAddresses.delete(absPath);
    });
    return asked;
  }

  function forgetStreamAddress(address) {
    for (const [path, asked] of streamAddresses)
      asked.then((a) => {
        if (a === address && streamAddresses.get(path) === asked) streamAddresses.delete(path);
      }, () => {});
  }

  const AUDIO_PATH = new RegExp("^/.+\\.(" + AUDIO_EXTENSIONS.join("|") + ")$", "i");

  // Asks ahead for the address of a path that names an audio file; nothing else is asked.
  function prepare(absPath) {
    if (AUDIO_PATH.test(absPath)) streamAddress(absPath).catch(() => {});
  }

  // Prepares the file of `path()` when the pointer or the focus reaches `control`.
  function prepareOnApproach(control, path) {
    const ahead = () => prepare(path());
    control.addEventListener("pointerenter", ahead);
    control.addEventListener("focus", ahead);
  }

  const player = {
    audio: $("player-audio"),
    box: $("player"),
    status: $("player-status"),
    seek: $("player-seek"),
    time: $("player-time"),
    toggle: $("player-toggle"),
    objectUrl: null,
    label: "",
    // A newer request wins: an older fetch that finishes late must not replace it.
    generation: 0,

    // Only what changed is written: under a software renderer each change of the page costs a
    // frame, and the media element's start waits on the same thread.
    setState(state, text) {
      const changed = this.box.dataset.state !== state;
      if (changed) this.box.dataset.state = state;
      if (text !== undefined && this.status.textContent !== text) this.status.textContent = text;
      const toggle = state === "playing" ? "Pause" : "Play";
      if (this.toggle.textContent !== toggle) this.toggle.textContent = toggle;
      // The player sits above the file lists: a file played from far down brings it into view.
      if (changed && (state === "loading" || state === "error")) U.reveal(this.box);
    },

    // The old object URL goes only once the element has left it for the new source.
    setSource(src, objectUrl) {
      const old = this.objectUrl;
      this.objectUrl = objectUrl || null;
      this.reloads = 0;
      this.audio.src = src;
      if (old) URL.revokeObjectURL(old);
    },

    // On a busy machine the web view now and then loses the start of a new source: the
    // element then waits for data that never comes and only says "stalled" (after about three
    // seconds). A fresh load of the same source mostly starts at once; after three of them
    // the player says so, and a load that still comes through plays all the same.
    reloads: 0,
    reloadStalled() {
      const a = this.audio;
      if (this.box.dataset.state !== "loading" || a.readyState !== HTMLMediaElement.HAVE_NOTHING) return;
      if (this.reloads >= 3) {
        this.setState("error", "Cannot play " + this.label + ": no sound data arrived. Try again.");
        return;
      }
      this.reloads++;
      a.load();
      a.play().catch((e) => {
        if (e && e.name === "NotAllowedError") this.setState("ready", this.label + " is ready: press play.");
      });
    },

    async playBlob(blob, label) {
      ++this.generation;
      const url = URL.createObjectURL(blob);
      this.label = label;
      this.setSource(url, url);
      return this.start(label);
    },

    async start(label) {
      this.setState("loading", "Loading " + label + "…");
      try {
        await this.audio.play();
      } catch (e) {
        // A browser that wants a gesture first still has the media loaded: leave it ready.
        if (e && e.name === "NotAllowedError") this.setState("ready", label + " is ready: press play.");
        // A reload of a stalled source aborts the first play: the reload plays instead.
        else if (!(e && e.name === "AbortError" && this.reloads > 0)) throw e;
      }
    },

    // `source()`: the address to play, or a Blob of the bytes.
    async playFrom(source, label) {
      const mine = ++this.generation;
      this.label = label;
      this.setState("loading", "Loading " + label + "…");
      try {
        const found = await source();
        if (mine !== this.generation) return;
        if (typeof found === "string") this.setSource(found);
        else {
          const objectUrl = URL.createObjectURL(found);
          this.setSource(objectUrl, objectUrl);
        }
        await this.start(label);
      } catch (e) {
        if (mine !== this.generation) return;
        this.setState("error", "Cannot play " + label + ": " + B.errorText(e));
        throw e;
      }
    },

    // `label`: the name shown, the file's own by default.
    playPath(absPath, label) {
      return this.playFrom(() => streamAddress(absPath), label || P.basename(absPath));
    },

    playIntro() {
      return this.playFrom(async () => {
        const res = await fetch("/Intro-Music.mp3", { cache: "no-store" });
        if (!res.ok) throw new Error("HTTP " + res.status);
        return res.blob();
      }, "Intro-Music.mp3");
    },

    stop() {
      this.generation++;
      this.audio.pause();
      if (this.audio.src) this.audio.currentTime = 0;
      this.setState("stopped", this.label ? "Stopped " + this.label : "Nothing playing.");
      this.showTime();
    },

    seekTo(seconds) {
      const d = this.audio.duration;
      if (!isFinite(d)) return;
      this.audio.currentTime = Math.min(Math.max(0, seconds), d);
      this.showTime();
    },

    showTime() {
      const a = this.audio;
      const d = isFinite(a.duration) ? a.duration : 0;
      if (this.seek.max !== String(d)) this.seek.max = String(d);
      if (!this.seeking && this.seek.value !== String(a.currentTime)) this.seek.value = String(a.currentTime);
      const time = P.formatTime(a.currentTime) + " / " + P.formatTime(d);
      if (this.time.textContent !== time) this.time.textContent = time;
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

  const a = player.audio;
  a.addEventListener("playing", () =>
    player.setState("playing", "Playing " + player.label + " (" + P.formatTime(a.duration) + ")"));
  a.addEventListener("pause", () => {
    if (!a.ended && player.box.dataset.state === "playing") player.setState("paused", "Paused " + player.label);
  });
  // Only the file that was playing can have finished: one asked for since (loading, or refused)
  // keeps its own state, while the earlier file may still run out under it.
  a.addEventListener("ended", () => {
    const state = player.box.dataset.state;
    if (state === "playing" || state === "paused") player.setState("ended", "Finished " + player.label);
  });
  a.addEventListener("stalled", () => player.reloadStalled());
  a.addEventListener("error", () => {
    if (!a.error) return;
    // A kept address that no longer plays is asked for again next time (which also tells why).
    forgetStreamAddress(a.currentSrc || a.src);
    player.setState("error", "Cannot play " + player.label + " (media error " + a.error.code + ")");
  });
  for (const ev of ["timeupdate", "durationchange", "loadedmetadata", "seeked"])
    a.addEventListener(ev, () => player.showTime());

  player.seek.addEventListener("input", () => { player.seeking = true; });
  player.seek.addEventListener("change", () => {
    player.seeking = false;
    player.seekTo(Number(player.seek.value));
  });
  player.toggle.addEventListener("click", () => {
    if (!a.src) return;
    if (a.paused) a.play().catch((e) => player.setState("error", "Cannot play: " + B.errorText(e)));
    else a.pause();
  });
  $("player-stop").addEventListener("click", () => player.stop());

  function playOrReport(promise) {
    promise.catch((e) => {
      if (player.box.dataset.state !== "error") player.setState("error", "Cannot play: " + B.errorText(e));
    });
  }

  // ---- audio files and folders ------------------------------------------------------

  const out = $("media-out");

  function playTyped(path) {
    if (!path.startsWith("/")) {
      player.setState("error", "Enter an absolute path, starting with /.");
      return;
    }
    playOrReport(player.playPath(path));
  }

  async function listFolder(dirPath) {
    $("media-dir").value = dirPath;
    const list = $("media-files");
    const r = await U.run($("media-dir-list"), out, "read_audio_files_in_dir", { dirPath },
      (files) => (files.length ? files.length + (files.length === 1 ? " audio file." : " audio files.")
        : "No audio files in this folder."));
    list.replaceChildren();
    if (!r.ok || !Array.isArray(r.value)) return;
    for (const f of r.value) {
      const play = P.el("button", { class: "btn small", type: "button", text: "Play", "aria-label": "Play " + f.name,
        onclick: () => playOrReport(player.playPath(f.path)) });
      prepareOnApproach(play, () => f.path);
      list.append(P.el("li", null, [P.el("span", { class: "name", text: f.name, title: f.path }), play]));
    }
  }

  U.onSubmit("media-form", () => playTyped($("media-path").value.trim()));
  $("media-path").addEventListener("input", () => prepare($("media-path").value.trim()));
  prepareOnApproach($("media-play"), () => $("media-path").value.trim());
  U.onSubmit("media-dir-form", () => listFolder($("media-dir").value.trim()));
  U.onClick("media-intro", () => playOrReport(player.playIntro()));

  // A closed chooser answers null: nothing to do then.
  async function choose(control, options) {
    control.disabled = true;
    try {
      return await U.pick(options);
    } catch (e) {
      U.showError(out, e);
      return null;
    } finally {
      control.disabled = false;
    }
  }

  U.onClick("media-choose-file", async (btn) => {
    const path = await choose(btn, { title: "Choose an audio file", filters: AUDIO_FILTERS });
    if (typeof path !== "string") return;
    $("media-path").value = path;
    playTyped(path);
  });

  U.onClick("media-choose-dir", async (btn) => {
    const dir = await choose(btn, { title: "Choose an audio folder", directory: true });
    if (typeof dir === "string") listFolder(dir);
  });

  // ---- playlists --------------------------------------------------------------------

  async function addToPlaylist(control, paths) {
    const playlistId = $("playlist-id").value.trim();
    const list = $("playlist-files");
    const r = await U.run(control, out, "copy_files_to_playlist_dir", { playlistId, filePaths: paths },
      (copies) => "Copied " + copies.length + (copies.length === 1 ? " file" : " files") + " into " + playlistId + ".");
    if (!r.ok) return;
    for (const c of r.value) {
      const play = P.el("button", { class: "btn small", type: "button", text: "Play", "aria-label": "Play " + P.basename(c.destPath),
        onclick: () => playOrReport(player.playPath(c.destPath)) });
      prepareOnApproach(play, () => c.destPath);
      list.append(P.el("li", null, [P.el("span", { class: "name", text: P.basename(c.destPath), title: c.destPath }), play]));
    }
  }

  function playlistNamed() {
    if ($("playlist-id").value.trim()) return true;
    P.show(out, "Name the playlist first.", "warn");
    return false;
  }

  U.onClick("playlist-add", async (btn) => {
    if (!playlistNamed()) return;
    const paths = await choose(btn, { title: "Add files to " + $("playlist-id").value.trim(), multiple: true, filters: AUDIO_FILTERS });
    if (Array.isArray(paths) && paths.length) addToPlaylist(btn, paths);
  });

  U.onSubmit("playlist-form", () => {
    const path = $("playlist-path").value.trim();
    if (!playlistNamed()) return;
    if (!path.startsWith("/")) return P.show(out, "Enter an absolute path, starting with /.", "warn");
    addToPlaylist($("playlist-add-typed"), [path]);
  });

  // ---- the download cache -----------------------------------------------------------

  function mediaUrl() {
    const url = $("media-url").value.trim();
    if (!url) P.show(out, "Enter the address of a song or podcast.", "warn");
    return url;
  }

  // A cached file is named by a hash of its address: the player shows the address's own name.
  function nameInUrl(url) {
    try {
      const u = new URL(url);
      const last = u.pathname.split("/").filter(Boolean).pop();
      return last ? decodeURIComponent(last) : u.hostname;
    } catch (_) {
      return url;
    }
  }

  U.onSubmit("media-cache-form", async () => {
    const url = mediaUrl();
    if (!url) return;
    const r = await U.run($("media-cache-save"), out, "cache_media_url", { url },
      (path) => "Cached at " + path);
    if (r.ok) playOrReport(player.playPath(r.value, nameInUrl(url)));
  });

  U.onClick("media-cache-find", async (btn) => {
    const url = mediaUrl();
    if (!url) return;
    const r = await U.run(btn, out, "get_cached_media_url", { url },
      (path) => (path === null ? "Not in the cache yet." : "Cached at " + path));
    if (r.ok && typeof r.value === "string") playOrReport(player.playPath(r.value, nameInUrl(url)));
  });

  U.onClick("media-cache-clear", (btn) => U.run(btn, out, "clear_media_cache", {},
    (n) => (n === 0 ? "The cache was already empty." : "Removed " + n + (n === 1 ? " cached file." : " cached files."))));

  window.TovranaPlayer = Object.freeze({
    playBlob: (blob, label) => player.playBlob(blob, label),
    stop: () => player.stop(),
    seekTo: (s) => player.seekTo(s),
    snapshot: () => player.snapshot(),
  });
})();
