// Pieces that the speaking areas share: the microphone recorder (mono, 16 kHz, 32-bit floats,
// which is what the scorers expect), a player for the voice engines' encoded audio, and the
// model-download progress. Exposed as window.TovranaSpeech for the area scripts.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaUI: U } = window;
  const RATE = 16000;

  // The same bands as the backend's phoneme colours, for scores the page colours itself.
  function scoreColour(score) {
    if (!(score >= 0.5)) return "red";
    return score >= 0.8 ? "green" : "yellow";
  }

  // ---- recording -----------------------------------------------------------------

  // Errors the user can act on carry their own text; everything else keeps the browser's.
  function microphoneError(e) {
    const name = e && e.name;
    if (name === "NotFoundError" || name === "OverconstrainedError" || name === "DevicesNotFoundError")
      return "No microphone was found. Connect one and try again.";
    if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError")
      return "Microphone access was refused, so nothing can be recorded.";
    if (name === "NotReadableError" || name === "AbortError")
      return "The microphone is busy or failed to start. Close other programs that use it and try again.";
    return "The microphone could not be opened: " + B.errorText(e);
  }

  // Averages over the step before picking, so that a 48 kHz device does not fold its upper
  // band into the speech range when it is brought down to 16 kHz.
  function resample(input, fromRate, toRate) {
    if (fromRate === toRate) return input;
    const ratio = fromRate / toRate;
    const length = Math.floor(input.length / ratio);
    const out = new Float32Array(length);
    const half = ratio > 1 ? ratio / 2 : 0;
    for (let i = 0; i < length; i++) {
      const centre = i * ratio;
      if (half === 0) {
        const k = Math.floor(centre);
        const f = centre - k;
        const a = input[k];
        const b = k + 1 < input.length ? input[k + 1] : a;
        out[i] = a + (b - a) * f;
        continue;
      }
      const lo = Math.max(0, Math.floor(centre - half));
      const hi = Math.min(input.length, Math.ceil(centre + half));
      let sum = 0;
      for (let k = lo; k < hi; k++) sum += input[k];
      out[i] = hi > lo ? sum / (hi - lo) : 0;
    }
    return out;
  }

  function join(chunks, total) {
    const all = new Float32Array(total);
    let at = 0;
    for (const c of chunks) {
      all.set(c, at);
      at += c.length;
    }
    return all;
  }

  // One recording at a time across the page: a second area's record button stops the first.
  let active = null;

  // A recorder control: record and stop buttons, elapsed time, a level meter and a status
  // line. `onRecorded(samples, info)` gets the 16 kHz mono recording once it is long enough;
  // `refuse()`, when given, may answer a reason not to record at all.
  function createRecorder(container, options) {
    const minSamples = options.minSamples || 4000;
    const maxSeconds = options.maxSeconds || 30;
    const label = options.label || "Record";

    // Focus moves between the two buttons as they take turns, so Space or Enter alone starts
    // and stops recording.
    const record = P.el("button", { class: "btn primary rec-start", type: "button", text: label,
      "aria-keyshortcuts": "Space" });
    const stop = P.el("button", { class: "btn rec-stop", type: "button", text: "Stop", "aria-keyshortcuts": "Space" });
    const time = P.el("span", { class: "rec-time mono", text: "0.0 s" });
    const level = P.el("span", { class: "rec-level" });
    const meter = P.el("span", { class: "rec-meter", role: "meter", "aria-label": "Input level",
      "aria-valuemin": "0", "aria-valuemax": "1", "aria-valuenow": "0" }, [level]);
    const hint = P.el("span", { class: "rec-hint muted", text: "Space starts and stops" });
    // Why the recording ended by itself stays shown until the next one.
    const note = P.el("span", { class: "rec-note", role: "status" });
    const box = P.el("div", { class: "recorder row", "data-state": "idle" }, [record, stop, time, meter, hint, note]);
    stop.disabled = true;
    container.append(box);

    let session = null;
    let keepFocus = false;

    function setState(state) {
      const active = document.activeElement;
      if (active === record || active === stop) keepFocus = true;
      // Focus the learner has taken elsewhere meanwhile stays there.
      else if (active && active !== document.body) keepFocus = false;
      box.dataset.state = state;
      record.disabled = state === "starting" || state === "recording";
      stop.disabled = state !== "recording";
      // A disabled button loses focus; the one that takes its place gets it.
      const next = state === "recording" ? stop : state === "idle" ? record : null;
      if (keepFocus && next) {
        keepFocus = false;
        next.focus();
      }
    }

    function setLevel(v) {
      const clamped = Math.max(0, Math.min(1, v));
      level.style.width = (clamped * 100).toFixed(1) + "%";
      meter.setAttribute("aria-valuenow", clamped.toFixed(2));
    }

    async function start() {
      // An area that cannot score now says why before the microphone is opened.
      const refusal = options.refuse && options.refuse();
      if (refusal) {
        options.onError(refusal);
        return;
      }
      if (active && active !== api) active.cancel();
      active = api;
      note.textContent = "";
      setState("starting");
      options.onStatus && options.onStatus("Opening the microphone…", "muted");
      if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== "function") {
        setState("idle");
        options.onError("This window cannot use a microphone.");
        return;
      }
      let stream;
      try {
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
          video: false,
        });
      } catch (e) {
        setState("idle");
        options.onError(microphoneError(e));
        return;
      }
      if (!stream.getAudioTracks().length) {
        stream.getTracks().forEach((t) => t.stop());
        setState("idle");
        options.onError("No microphone was found. Connect one and try again.");
        return;
      }
      let ctx;
      try {
        ctx = new AudioContext({ sampleRate: RATE });
      } catch (_) {
        ctx = new AudioContext(); // the device's own rate, brought to 16 kHz afterwards
      }
      const source = ctx.createMediaStreamSource(stream);
      // A script processor rather than a worklet: the worklet needs a module load that
      // WebKitGTK sometimes refuses before the first user gesture, and 1024 frames of
      // latency do not matter for a recording that is scored afterwards.
      const processor = ctx.createScriptProcessor(1024, 1, 1);
      processor.channelCountMode = "explicit";
      processor.channelInterpretation = "speakers";
      const mute = ctx.createGain();
      mute.gain.value = 0;
      const chunks = [];
      let total = 0;
      processor.onaudioprocess = (ev) => {
        if (!session || session.stopping) return;
        const data = ev.inputBuffer.getChannelData(0);
        chunks.push(new Float32Array(data));
        total += data.length;
        let sq = 0;
        for (let i = 0; i < data.length; i++) sq += data[i] * data[i];
        // A square-root curve makes quiet speech visible on the meter.
        setLevel(Math.sqrt(Math.sqrt(sq / data.length)) * 1.6);
        if (total / ctx.sampleRate >= maxSeconds) finish(true);
      };
      source.connect(processor);
      processor.connect(mute);
      mute.connect(ctx.destination);
      if (ctx.state === "suspended") {
        try { await ctx.resume(); } catch (_) {}
      }
      const began = performance.now();
      session = { stream, ctx, source, processor, chunks, began, stopping: false,
        total: () => total, timer: setInterval(() => {
          time.textContent = P.formatSeconds((performance.now() - began) / 1000);
        }, 100) };
      setState("recording");
      options.onStatus && options.onStatus("Recording… press Stop when you are done.", "muted");
    }

    function release(s) {
      clearInterval(s.timer);
      try { s.source.disconnect(); s.processor.disconnect(); } catch (_) {}
      s.processor.onaudioprocess = null;
      s.stream.getTracks().forEach((t) => t.stop());
      s.ctx.close().catch(() => {});
      setLevel(0);
    }

    function finish(reachedLimit) {
      const s = session;
      if (!s || s.stopping) return;
      s.stopping = true;
      session = null;
      if (active === api) active = null;
      const stoppedAt = performance.now();
      const rate = s.ctx.sampleRate;
      const raw = join(s.chunks, s.total());
      // Closing the capture holds the window for tens of milliseconds, so it waits until the
      // recording has been scored and the result painted; the stopping flag already keeps
      // further audio out.
      clearInterval(s.timer);
      const later = () => requestAnimationFrame(() => setTimeout(() => release(s), 0));
      setState("idle");
      const samples = resample(raw, rate, RATE);
      const seconds = samples.length / RATE;
      time.textContent = P.formatSeconds(seconds);
      if (samples.length < minSamples) {
        later();
        options.onError("The recording is too short (" + P.formatSeconds(seconds) + "). Speak for at least " +
          P.formatSeconds(minSamples / RATE) + ", then press Stop.");
        return;
      }
      if (reachedLimit) note.textContent = "Stopped after " + maxSeconds + " seconds.";
      Promise.resolve()
        .then(() => options.onRecorded(samples, { seconds, stoppedAt }))
        .finally(later);
    }

    function cancel() {
      const s = session;
      if (!s) return;
      s.stopping = true;
      session = null;
      release(s);
      setState("idle");
      // The area's last result belongs to an earlier recording, not to this stopped one.
      options.onCancel && options.onCancel();
      options.onStatus && options.onStatus("Recording stopped.", "muted");
    }

    record.addEventListener("click", () => { start(); });
    stop.addEventListener("click", () => finish(false));

    const api = { start, stop: () => finish(false), cancel, element: box };
    return api;
  }

  // A recording as a 16-bit PCM WAV file, the form online services take without asking.
  function wav(samples) {
    const bytes = new Uint8Array(44 + samples.length * 2);
    const view = new DataView(bytes.buffer);
    const ascii = (at, text) => { for (let i = 0; i < text.length; i++) bytes[at + i] = text.charCodeAt(i); };
    ascii(0, "RIFF");
    view.setUint32(4, 36 + samples.length * 2, true);
    ascii(8, "WAVEfmt ");
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, RATE, true);
    view.setUint32(28, RATE * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    ascii(36, "data");
    view.setUint32(40, samples.length * 2, true);
    for (let i = 0; i < samples.length; i++) {
      const v = Math.max(-1, Math.min(1, samples[i] || 0));
      view.setInt16(44 + i * 2, v < 0 ? v * 0x8000 : v * 0x7fff, true);
    }
    return bytes;
  }

  // ---- playing encoded audio ---------------------------------------------------------

  const MIME = { wav: "audio/wav", mp3: "audio/mpeg" };

  // "<format>:<Base64>" as the voice engines answer it, to a Blob of the decoded bytes.
  function encodedToBlob(encoded) {
    const text = String(encoded);
    const i = text.indexOf(":");
    if (i <= 0) throw new Error("the voice answered no audio");
    const format = text.slice(0, i);
    let bin;
    try {
      bin = atob(text.slice(i + 1));
    } catch (_) {
      throw new Error("the voice answered audio that cannot be decoded");
    }
    const bytes = new Uint8Array(bin.length);
    for (let k = 0; k < bin.length; k++) bytes[k] = bin.charCodeAt(k);
    return new Blob([bytes], { type: MIME[format] || "application/octet-stream" });
  }

  // A play/stop control for one area; it keeps the last audio so it can be played again.
  function createPlayer(container) {
    const audio = new Audio();
    audio.preload = "auto";
    const play = P.el("button", { class: "btn play-audio", type: "button", text: "Play" });
    const stop = P.el("button", { class: "btn stop-audio", type: "button", text: "Stop" });
    const status = P.el("span", { class: "muted player-status", role: "status", text: "No audio yet." });
    const box = P.el("div", { class: "speech-player row", "data-state": "empty", "data-plays": "0" },
      [play, stop, status]);
    audio.hidden = true;
    box.append(audio);
    container.append(box);
    let url = null;
    let label = "";
    play.disabled = true;
    stop.disabled = true;

    function setState(state, text) {
      box.dataset.state = state;
      if (text !== undefined) status.textContent = text;
      play.disabled = state === "empty" || state === "playing";
      stop.disabled = state !== "playing";
    }

    audio.addEventListener("playing", () => {
      box.dataset.plays = String(Number(box.dataset.plays) + 1);
      setState("playing", "Playing " + label + (isFinite(audio.duration) ? " (" + P.formatSeconds(audio.duration) + ")" : "") + "…");
    });
    audio.addEventListener("ended", () => setState("ended", "Played " + label + "."));
    audio.addEventListener("error", () => setState("error", "This audio cannot be played (media error " +
      (audio.error ? audio.error.code : "?") + ")."));

    async function start() {
      audio.currentTime = 0;
      try {
        await audio.play();
      } catch (e) {
        if (e && e.name === "NotAllowedError") setState("ready", label + " is ready: press Play.");
        else setState("error", "This audio cannot be played: " + B.errorText(e));
      }
    }

    function halt() {
      if (audio.paused) return;
      audio.pause();
      audio.currentTime = 0;
      setState("stopped", "Stopped.");
    }

    play.addEventListener("click", start);
    stop.addEventListener("click", halt);

    return {
      element: box,
      playEncoded(encoded, what) {
        const blob = encodedToBlob(encoded);
        if (url) URL.revokeObjectURL(url);
        url = URL.createObjectURL(blob);
        label = what || "the audio";
        audio.src = url;
        setState("ready", "Loading " + label + "…");
        return start();
      },
      stop: halt,
    };
  }

  // ---- model downloads ---------------------------------------------------------------

  // Runs a download command while its progress events drive the bar; resolves to the saved
  // path or rejects with the error text. The bar stays full after the done event.
  async function downloadWithProgress(opts) {
    const bar = opts.progress;
    bar.hidden = false;
    bar.value = 0;
    bar.dataset.state = "running";
    const unlisten = [
      await B.listen(opts.progressEvent, (e) => {
        const p = e.payload || {};
        if (p.total_bytes > 0) bar.value = Math.min(1, p.downloaded_bytes / p.total_bytes);
        else bar.removeAttribute("value");
        opts.onProgress && opts.onProgress("Downloaded " + P.formatBytes(p.downloaded_bytes) +
          (p.total_bytes ? " of " + P.formatBytes(p.total_bytes) : "") + "…");
      }),
      await B.listen(opts.doneEvent, () => {
        bar.value = 1;
        bar.dataset.state = "done";
      }),
    ];
    try {
      const path = await B.call(opts.command, {});
      bar.value = 1;
      bar.dataset.state = "done";
      return path;
    } catch (e) {
      bar.dataset.state = "failed";
      bar.hidden = true;
      throw e;
    } finally {
      unlisten.forEach((u) => u());
    }
  }

  // A model's download button: the status line says what is downloading and how far it got,
  // `ready` runs once the model is in, and a failure is handed to `failed` worded for the learner
  // (the model named as in "The phoneme model …") with the backend's own text.
  function downloadOnClick(button, o) {
    button.addEventListener("click", async () => {
      button.disabled = true;
      o.status.textContent = "Downloading the " + o.model + "…";
      try {
        await downloadWithProgress({
          command: o.command,
          progressEvent: o.progressEvent,
          doneEvent: o.doneEvent,
          progress: o.progress,
          onProgress: (text) => { o.status.textContent = text; },
        });
        await o.ready();
      } catch (e) {
        const raw = B.errorText(e);
        o.failed(U.downloadProblem(raw, "The " + o.model), raw);
      }
    });
  }

  window.TovranaSpeech = Object.freeze({ scoreColour, wav, createRecorder, createPlayer, downloadWithProgress,
                                         downloadOnClick });
})();
