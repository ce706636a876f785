// Hearing text spoken: the neural voice on this computer (the page turns the text's IPA into
// the model's token ids with the tokenizer files the build embeds), the offline voice engine,
// and the online voice. Every engine answers encoded audio that plays here.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const S = window.TovranaSpeech;
  const $ = (id) => document.getElementById(id);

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
  const player = S.createPlayer($("voice-player"));

  const TOKENIZER_DIR = "/models/kokoro/";
  const TOKENIZER_FILES = ["config.json", "tokenizer.json", "tokenizer_config.json"];
  const NO_TOKENIZER = "The neural voice needs its tokenizer files (" + TOKENIZER_FILES.join(", ") +
    "), and this build of Tovrana does not include them. Choose another engine.";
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

  function explain(errorText) {
    if (/^Model not found at /.test(errorText)) {
      offerDownload();
      return "The neural voice model is not downloaded yet: download it first.";
    }
    if (/^espeak-ng binary not found/.test(errorText))
      return "The text cannot be turned into sounds: the phonemiser espeak-ng is not installed.";
    return errorText;
  }

  async function speakNeural(t) {
    const tok = await tokenizer();
    if (!tok) throw NO_TOKENIZER;
    const parts = sentences(t);
    const ipas = await Promise.all(parts.map(ipaOf));
    ipaOut.textContent = "/" + ipas.join(" ") + "/";
    ipaOut.hidden = false;
    const batch = [];
    for (const ipa of ipas) batch.push(...chunk(tok.encode(ipa), tok.maxIds, tok.spaceId));
    if (!batch.length) throw "None of the sounds of this text are known to the neural voice.";
    const voice = voices.value || "af_bella";
    const audio = batch.length === 1
      ? await B.call("kokoro_speak", { tokens: batch[0], voice, speed: 1.0 })
      : await B.call("kokoro_speak_batch", { tokensBatch: batch, voice, speed: 1.0 });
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
    const name = m[3].charAt(0).toUpperCase() + m[3].slice(1);
    return { group: LANGUAGES[m[1].toLowerCase()], label: name + " (" + GENDERS[m[2].toLowerCase()] + ")" };
  }

  function neuralOptions(ids) {
    const order = Object.values(LANGUAGES).concat("Other voices");
    const groups = new Map();
    for (const id of ids) {
      const v = neuralVoice(id);
      if (!groups.has(v.group)) groups.set(v.group, []);
      groups.get(v.group).push(B.el("option", { value: id, text: v.label }));
    }
    return order.filter((g) => groups.has(g)).map((g) => B.el("optgroup", { label: g }, groups.get(g)));
  }

  function fill(options, note) {
    voices.replaceChildren(...options.map((o) => (o instanceof Node ? o : B.el("option", { value: o[0], text: o[1] }))));
    voices.disabled = voices.options.length === 0;
    if (note) S.show(out, note, "warn");
  }

  async function listVoices() {
    out.hidden = true;
    const kind = engine.value;
    if (kind === "online") {
      fill([["", "Chosen for the text"]]);
      return;
    }
    if (!B.isDesktop()) return fill([]);
    try {
      if (kind === "neural") {
        const names = await B.call("kokoro_list_voices");
        fill(neuralOptions(names), names.length ? "" : "No neural voices are installed.");
        if (names.includes("af_bella")) voices.value = "af_bella";
      } else {
        const st = await B.call("piper_check_status");
        const present = PIPER_VOICES.filter((v) => st[v[2]]).map((v) => [v[0], v[1]]);
        fill(present, !st.binary_ok ? "The offline voice engine is not installed."
          : present.length ? "" : "The offline voice engine has no voices installed.");
      }
    } catch (e) {
      fill([], B.errorText(e));
    }
  }

  // ---- the neural voice model ----------------------------------------------------------

  function offerDownload() {
    modelText.textContent = "The neural voice model is not downloaded yet.";
    modelRow.hidden = false;
    download.disabled = false;
  }

  async function checkNeural() {
    if (!B.isDesktop()) return;
    try {
      const info = await B.call("kokoro_check_model");
      if (!info.exists) {
        offerDownload();
        return;
      }
      modelRow.hidden = true;
      // Loads the model and runs it once, so the first sentence is not the slow one.
      B.call("kokoro_prewarm").catch((e) => S.show(out, "The neural voice could not be loaded: " + B.errorText(e), "err"));
    } catch (e) {
      S.show(out, B.errorText(e), "err");
    }
  }

  download.addEventListener("click", async () => {
    download.disabled = true;
    modelText.textContent = "Downloading the neural voice model…";
    try {
      await S.downloadWithProgress({
        command: "kokoro_download_model",
        progressEvent: "kokoro-download-progress",
        doneEvent: "kokoro-download-done",
        progress,
        onProgress: (t) => { modelText.textContent = t; },
      });
      modelText.textContent = "The neural voice model is ready.";
      B.call("kokoro_prewarm").catch(() => {});
    } catch (e) {
      modelText.textContent = "The download failed: " + B.errorText(e) + ". Check the connection and try again.";
      download.disabled = false;
    }
  });

  // ---- controls ------------------------------------------------------------------------

  function current() {
    const t = text.value.trim();
    if (!t) S.show(out, "Type some text first.", "warn");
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
      S.show(out, explain(B.errorText(e)), "err");
    } finally {
      btn.disabled = false;
    }
  });

  speakBtn.addEventListener("click", async () => {
    const t = current();
    if (!t) return;
    speakBtn.disabled = true;
    player.stop();
    S.show(out, "Preparing speech…", "muted");
    try {
      const { audio, label } = await ENGINES[engine.value](t);
      out.hidden = true;
      await player.playEncoded(audio, label);
    } catch (e) {
      S.show(out, explain(B.errorText(e)), "err");
    } finally {
      speakBtn.disabled = false;
    }
  });

  engine.addEventListener("change", listVoices);

  listVoices();
  checkNeural();
})();
