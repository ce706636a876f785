// Hearing text spoken: the neural voice on this computer (the page turns the text's IPA into
// the model's token ids with the tokenizer files the build embeds), the offline voice engine,
// and the online voice. Every engine answers encoded audio that plays here.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaSpeech: Speech, TovranaUI: U } = window;
  const $ = P.$;

  const out = $("voice-out");
  const text = $("voice-text");
  const engine = $("voice-engine");
  const voices = $("voice-list");
  const modelRow = $("voice-model");
  const modelText = $("voice-model-text");
  const download = $("voice-download");
  const progress = $("voice-progress");
  const ipaOut = $("voice-ipa-out");
  const speakBtn = $("voice-speak");
  const engineState = $("voice-engine-state");
  const player = Speech.createPlayer($("voice-player"));

  const TOKENIZER_DIR = "/models/kokoro/";
  const TOKENIZER_FILES = ["config.json", "tokenizer.json", "tokenizer_config.json"];
  const NO_TOKENIZER = "This build of Tovrana cannot speak with the neural voice: it does not include the " +
    "voice's tokenizer files (" + TOKENIZER_FILES.join(", ") + "). Choose the offline voice engine or the online voice.";
  const NO_PIPER = "The offline voice engine is not installed on this computer, so it cannot speak. " +
    "Choose another engine.";
  const ENGINE_NAMES = { neural: "the neural voice", piper: "the offline voice", online: "the online voice" };
  // Voice style rows exist for up to 510 ids; the model adds a boundary id at each end.
  const MAX_IDS = 510;
  const PIPER_VOICES = [["en_US-amy-medium", "Amy (US English)", "amy_ok"], ["en_US-ryan-medium", "Ryan (US English)", "ryan_ok"]];

  // ---- tokenizer -------------------------------------------------------------------

  // A page route that names no file is answered with the start page, so only a JSON answer
  // counts as the file.
  async function fetchJson(name) {
    try {
      const res = await fetch(TOKENIZER_DIR + name, { cache: "no-store" });
      if (!res.ok || !/json/i.test(res.headers.get("content-type") || "")) return null;
      return await res.json();
    } catch (_) {
      return null;
    }
  }

  // The model's ids are one per IPA character: the vocabulary maps each symbol (and the
  // space and punctuation between words) to its id; symbols it lacks are left out.
  function makeTokenizer(config, tokenizer, tokenizerConfig) {
    const vocab = (config && config.vocab) || (tokenizer && tokenizer.model && tokenizer.model.vocab);
    if (!vocab || typeof vocab !== "object") return null;
    const ids = new Map();
    for (const [symbol, id] of Object.entries(vocab)) {
      if (Number.isInteger(id) && id >= 0 && [...symbol].length === 1) ids.set(symbol, id);
    }
    if (!ids.size) return null;
    let max = MAX_IDS;
    const limit = tokenizerConfig && tokenizerConfig.model_max_length;
    if (Number.isInteger(limit) && limit > 2) max = Math.min(max, limit - 2);
    return {
      maxIds: max,
      spaceId: ids.get(" "),
      encode(ipa) {
        const list = [];
        for (const ch of String(ipa).replace(/\s+/g, " ").trim()) {
          const id = ids.get(ch);
          if (id !== undefined) list.push(id);
        }
        return list;
      },
    };
  }

  let tokenizerPromise = null;
  function tokenizer() {
    if (!tokenizerPromise) {
      tokenizerPromise = Promise.all(TOKENIZER_FILES.map(fetchJson)).then(([c, t, tc]) => makeTokenizer(c, t, tc));
    }
    return tokenizerPromise;
  }

  // Long sequences are cut at a space where one is near, so words stay whole.
  function chunk(ids, max, spaceId) {
    const parts = [];
    let rest = ids;
    while (rest.length > max) {
      let cut = max;
      let skip = 0;
      if (spaceId !== undefined) {
        const at = rest.lastIndexOf(spaceId, max);
        if (at > max / 2) {
          cut = at;
          skip = 1;
        }
      }
      parts.push(rest.slice(0, cut));
      rest = rest.slice(cut + skip);
    }
    if (rest.length) parts.push(rest);
    return parts;
  }

  function sentences(t) {
    return t.split(/(?<=[.!?;])\s+/).map((s) => s.trim()).filter(Boolean);
  }

  // ---- engines -----------------------------------------------------------------------

  function ipaOf(t) {
    return B.call("kokoro_get_ipa", { text: t, lang: "en-us" });
  }

  // The engines' own error texts, in the learner's words; null for a text none of them gives.
  function explain(raw) {
    if (/^Model not found at /.test(raw)) {
      offerDownload();
      return "The neural voice model is not downloaded yet: download it first.";
    }
    if (/^espeak-ng binary not found/.test(raw))
      return "The text cannot be turned into sounds: the phonemiser espeak-ng is not installed.";
    if (/^Piper binary not found at /.test(raw)) {
      setStatus("piper", { ready: false, note: NO_PIPER });
      return NO_PIPER;
    }
    if (/^Voice model not found: /.test(raw))
      return "The offline voice " + (voices.value || "") + " is not installed on this computer. Choose another voice.";
    if (/^Failed to spawn piper: /.test(raw)) return "The offline voice engine could not be started.";
    if (/^Piper execution failed /.test(raw)) return "The offline voice engine failed while speaking this text.";
    if (/^(Piper executed but no output wav|Piper produced invalid WAV|Failed to read output wav)/.test(raw))
      return "The offline voice engine gave no audio for this text.";
    if (/^(Failed to write to stdin|Piper wait failed)/.test(raw))
      return "The offline voice engine stopped before it had spoken the text.";
    if (/^Failed to resolve resource dir/.test(raw))
      return "Tovrana cannot find its installed files, so the offline voice engine cannot be used.";
    const online = /^Edge TTS failed: (.*)$/s.exec(raw);
    if (online) return onlineProblem(online[1]);
    return null;
  }

  function onlineProblem(inner) {
    const service = "the online voice service";
    if (/^Edge TTS: no audio data received/.test(inner)) return "The online voice service sent no audio for this text.";
    if (/^WS (audio|chunk) timeout/.test(inner))
      return "The online voice service stopped sending audio before the text was spoken. Try again.";
    if (/^WS request build error/.test(inner))
      return "The online voice is not set up in this installation: its service address is not valid.";
    if (/^WS connect timeout/.test(inner)) return U.connectionProblem("timed out", service);
    if (/^WS (send config|send ssml|recv error)/.test(inner)) return U.connectionProblem("end of stream", service);
    if (/^WS connect error: /.test(inner))
      return U.connectionProblem(inner, service) || "The online voice service could not be reached.";
    return null;
  }

  function failure(raw, engineName) {
    return { ok: false, raw, message: explain(raw) || P.capitalised(engineName) + " could not speak this text." };
  }

  // A reason the page gives in its own words, not an engine's text.
  function said(text) {
    const e = new Error(text);
    e.worded = true;
    return e;
  }

  async function speakNeural(t) {
    const tok = await tokenizer();
    if (!tok) throw said(NO_TOKENIZER);
    const parts = sentences(t);
    const ipas = await Promise.all(parts.map(ipaOf));
    ipaOut.textContent = "/" + ipas.join(" ") + "/";
    ipaOut.hidden = false;
    const batch = [];
    for (const ipa of ipas) batch.push(...chunk(tok.encode(ipa), tok.maxIds, tok.spaceId));
    if (!batch.length) throw said("None of the sounds of this text are known to the neural voice.");
    const voice = voices.value || "af_bella";
    // Typed arrays: the bridge carries them as binary.
    const ids = batch.map((b) => Int32Array.from(b));
    const audio = ids.length === 1
      ? await B.call("kokoro_speak", { tokens: ids[0], voice, speed: 1.0 })
      : await B.call("kokoro_speak_batch", { tokensBatch: ids, voice, speed: 1.0 });
    return { audio, label: "the neural voice (" + voice + ")" };
  }

  async function speakPiper(t) {
    const voice = voices.value || PIPER_VOICES[0][0];
    return { audio: await B.call("piper_speak", { text: t, voice }), label: "the offline voice" };
  }

  async function speakOnline(t) {
    const args = { text: t };
    if (voices.value) args.voice = voices.value;
    return { audio: await B.call("get_edge_tts_audio", args), label: "the online voice" };
  }

  const ENGINES = { neural: speakNeural, piper: speakPiper, online: speakOnline };

  // ---- voice lists -------------------------------------------------------------------

  // A neural voice id is "<language><gender>_<name>": af_bella is Bella, American English,
  // female. The menu groups the voices by language under readable names.
  const LANGUAGES = { a: "American English", b: "British English", e: "Spanish", f: "French", h: "Hindi",
    i: "Italian", j: "Japanese", p: "Brazilian Portuguese", z: "Mandarin Chinese" };
  const GENDERS = { f: "female", m: "male" };

  function neuralVoice(id) {
    const m = /^([a-z])([fm])_([a-z0-9]+)$/i.exec(id);
    if (!m || !LANGUAGES[m[1].toLowerCase()]) return { group: "Other voices", label: id };
    return { group: LANGUAGES[m[1].toLowerCase()], label: P.capitalised(m[3]) + " (" + GENDERS[m[2].toLowerCase()] + ")" };
  }

  function neuralOptions(ids) {
    const order = Object.values(LANGUAGES).concat("Other voices");
    const groups = new Map();
    for (const id of ids) {
      const v = neuralVoice(id);
      if (!groups.has(v.group)) groups.set(v.group, []);
      groups.get(v.group).push(P.el("option", { value: id, text: v.label }));
    }
    return order.filter((g) => groups.has(g)).map((g) => P.el("optgroup", { label: g }, groups.get(g)));
  }

  function fill(options) {
    voices.replaceChildren(...options.map((o) => (o instanceof Node ? o : P.el("option", { value: o[0], text: o[1] }))));
    voices.disabled = voices.options.length === 0;
  }

  // ---- what each engine can do here ------------------------------------------------------

  // Per engine, once known: whether it can speak, and what the learner should know about it.
  // An engine whose state is not known yet may still be tried.
  const engines = { neural: null, piper: null, online: { ready: true, note: "" } };
  let speaking = false;
  let neuralOffer = false;

  function setStatus(kind, st) {
    engines[kind] = st;
    showStatus();
  }

  function showStatus() {
    const st = engines[engine.value];
    const note = st ? st.note : "";
    engineState.textContent = note;
    engineState.hidden = !note;
    speakBtn.disabled = speaking || (st !== null && !st.ready);
    // The model download concerns the neural voice alone.
    modelRow.hidden = !(engine.value === "neural" && neuralOffer);
  }

  async function listVoices() {
    out.hidden = true;
    const kind = engine.value;
    showStatus();
    if (kind === "online") {
      fill([["", "Chosen for the text"]]);
      return;
    }
    if (!B.isDesktop()) return fill([]);
    try {
      if (kind === "neural") {
        const names = await B.call("kokoro_list_voices");
        fill(neuralOptions(names));
        if (names.includes("af_bella")) voices.value = "af_bella";
        if (!names.length) setStatus("neural", { ready: false, note: "No neural voices are installed on this computer." });
      } else {
        const st = await B.call("piper_check_status");
        const present = PIPER_VOICES.filter((v) => st[v[2]]).map((v) => [v[0], v[1]]);
        fill(present);
        setStatus("piper", !st.binary_ok ? { ready: false, note: NO_PIPER }
          : present.length ? { ready: true, note: "" }
            : { ready: false, note: "The offline voice engine has no voices installed on this computer." });
      }
    } catch (e) {
      fill([]);
      U.showProblem(out, "The voices of " + ENGINE_NAMES[kind] + " could not be listed.", B.errorText(e), "warn");
    }
  }

  // ---- the neural voice model ----------------------------------------------------------

  function offerDownload(text, raw) {
    U.setProblem(modelText, text || "The neural voice model is not downloaded yet.", raw);
    neuralOffer = true;
    download.disabled = false;
    setStatus("neural", { ready: false, note: "" });
  }

  function prewarm() {
    // Loads the model and runs it once, so the first sentence is not the slow one.
    B.call("kokoro_prewarm").catch((e) => {
      setStatus("neural", { ready: false, note: "The neural voice model could not be loaded, so it cannot speak." });
      U.showProblem(out, "The neural voice model could not be loaded.", B.errorText(e));
    });
  }

  // Without the tokenizer files no model could ever speak here, so none is offered for download.
  async function checkNeural() {
    if (!(await tokenizer())) {
      setStatus("neural", { ready: false, note: NO_TOKENIZER });
      return;
    }
    if (!B.isDesktop()) return;
    try {
      const info = await B.call("kokoro_check_model");
      if (!info.exists) {
        offerDownload();
        return;
      }
      setStatus("neural", { ready: true, note: "" });
      prewarm();
    } catch (e) {
      U.showProblem(out, "Tovrana could not tell whether the neural voice model is installed.", B.errorText(e));
    }
  }

  Speech.downloadOnClick(download, {
    model: "neural voice model",
    command: "kokoro_download_model",
    progressEvent: "kokoro-download-progress",
    doneEvent: "kokoro-download-done",
    progress,
    status: modelText,
    ready: () => {
      modelText.textContent = "The neural voice model is ready.";
      setStatus("neural", { ready: true, note: "" });
      prewarm();
    },
    failed: offerDownload,
  });

  // ---- controls ------------------------------------------------------------------------

  function current() {
    const t = text.value.trim();
    if (!t) P.show(out, "Type some text first.", "warn");
    return t;
  }

  $("voice-ipa").addEventListener("click", async (ev) => {
    const btn = ev.currentTarget;
    const t = current();
    if (!t) return;
    btn.disabled = true;
    try {
      const ipa = await ipaOf(t);
      ipaOut.textContent = "/" + ipa + "/";
      ipaOut.hidden = false;
      out.hidden = true;
    } catch (e) {
      const raw = B.errorText(e);
      U.showProblem(out, explain(raw) || "The text could not be turned into IPA.", raw);
    } finally {
      btn.disabled = false;
    }
  });

  // Speaks `t` with the chosen engine and voice, and answers the outcome in words, so that the
  // control the learner pressed (here, or "Read aloud" elsewhere) can show it.
  async function speak(t) {
    const kind = engine.value;
    const name = ENGINE_NAMES[kind];
    const st = engines[kind];
    if (st && !st.ready) return { ok: false, message: st.note || P.capitalised(name) + " cannot speak on this computer." };
    if (speaking) return { ok: false, message: "Another text is being prepared for speaking: wait a moment and try again." };
    speaking = true;
    showStatus();
    player.stop();
    try {
      let spoken;
      try {
        spoken = await ENGINES[kind](t);
      } catch (e) {
        if (e && e.worded) return { ok: false, message: e.message };
        return failure(B.errorText(e), name);
      }
      try {
        await player.playEncoded(spoken.audio, spoken.label);
      } catch (e) {
        return { ok: false, raw: B.errorText(e), message: P.capitalised(name) + " answered audio that cannot be played." };
      }
      const state = player.element.dataset.state;
      const said = player.element.querySelector(".player-status").textContent;
      if (state === "error") return { ok: false, message: said };
      return { ok: true, message: state === "ready" ? said : "Reading aloud with " + spoken.label + "." };
    } finally {
      speaking = false;
      showStatus();
    }
  }

  speakBtn.addEventListener("click", async () => {
    const t = current();
    if (!t) return;
    P.show(out, "Preparing speech…", "muted");
    const r = await speak(t);
    if (r.ok) out.hidden = true;
    else U.showProblem(out, r.message, r.raw);
  });

  engine.addEventListener("change", listVoices);

  listVoices();
  checkNeural();

  window.TovranaVoices = Object.freeze({ speak, engineName: () => ENGINE_NAMES[engine.value] });
})();
