// Sentence practice: read a sentence aloud, have it transcribed on this computer, and see which
// of its words were heard. No package carries the speech model (an installation may add it) and
// its library may be missing too, so the area tells apart a missing model, a missing library and
// a model that is still loading.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaSpeech: Speech, TovranaUI: U } = window;
  const $ = P.$;

  const out = $("stt-out");
  const text = $("stt-text");
  const pick = $("stt-pick");
  const state = $("stt-model");
  const result = $("stt-result");
  const percent = $("stt-percent");
  const feedback = $("stt-feedback");
  const transcript = $("stt-transcript");
  const words = $("stt-words");

  const MESSAGES = {
    missing: ["warn", "This installation of Tovrana has no speech model, and sentence scoring needs it. " +
      "Word practice works without it."],
    unavailable: ["warn", "Speech recognition is not available on this computer: its library is not installed."],
    loading: ["muted", "Loading the speech model…"],
    ready: ["ok", "The speech model is ready. Read the sentence aloud."],
  };

  function setState(name, detail) {
    state.dataset.state = name;
    const [kind, message] = MESSAGES[name] ||
      ["err", "The speech model could not be loaded, so sentences cannot be scored on this computer."];
    U.setProblem(state, message, MESSAGES[name] ? "" : detail);
    state.className = "model-state " + kind;
  }

  // Backend texts of the two set-up faults, whichever command met them first.
  function classify(errorText) {
    if (/^Whisper model not found at/.test(errorText)) return "missing";
    if (/^Whisper is not available/.test(errorText)) return "unavailable";
    return null;
  }

  async function preload() {
    setState("loading");
    try {
      await B.call("preload_stt_model");
      setState("ready");
    } catch (e) {
      const t = B.errorText(e);
      setState(classify(t) || "broken", t);
    }
  }

  async function checkModel() {
    if (!B.isDesktop()) return;
    try {
      if (!(await B.call("check_stt_model"))) {
        setState("missing");
        return;
      }
    } catch (e) {
      setState("broken", B.errorText(e));
      return;
    }
    preload();
  }

  function render(r) {
    percent.textContent = Math.round((r.overall_score || 0) * 100) + "%";
    percent.className = "score-big " + Speech.scoreColour(r.overall_score);
    feedback.textContent = r.feedback;
    transcript.textContent = r.transcript || "(nothing recognised)";
    words.replaceChildren(...(r.words || []).map((w) => P.el("span", {
      class: "sentence-word " + (w.correct ? "green" : "red"),
      "data-correct": String(w.correct),
      title: w.correct ? "heard" : "not heard",
      text: w.word,
    })));
    result.hidden = false;
  }

  async function score(samples, info) {
    const expected = text.value.trim();
    if (!expected) {
      P.show(out, "Type or pick a sentence first.", "warn");
      return;
    }
    online.use(samples, expected);
    const name = state.dataset.state;
    if (name === "missing" || name === "unavailable") {
      P.show(out, MESSAGES[name][1] + " The online checks below still work for this recording.", "warn");
      return;
    }
    result.hidden = true;
    P.show(out, name === "loading" ? "Still loading the speech model; the sentence is scored right after…"
      : "Listening to " + P.formatSeconds(info.seconds) + " of speech…", "muted");
    let r;
    try {
      r = await B.call("score_sentence_local", { audioPcmF32: samples, expectedText: expected });
    } catch (e) {
      const t = B.errorText(e);
      const kind = classify(t);
      if (kind) {
        setState(kind);
        P.show(out, MESSAGES[kind][1], "warn");
      } else if (t === "Audio too short for sentence scoring") {
        P.show(out, "The recording is too short for a sentence. Read the whole sentence, then press Stop.", "err");
      } else {
        U.showProblem(out, "The sentence could not be scored on this computer.", t);
      }
      return;
    }
    setState("ready");
    out.hidden = true;
    render(r);
    if (window.TovranaHistory) window.TovranaHistory.add({ kind: "sentence", text: expected, score: r.overall_score });
  }

  const online = window.TovranaOnline.offer($("stt-online"), ["grammar", "transcribe"]);

  Speech.createRecorder($("stt-recorder"), {
    label: "Record sentence",
    minSamples: 4000,
    maxSeconds: 30,
    onRecorded: score,
    // Without the local model a signed-in learner can still have the sentence checked online.
    refuse: () => {
      if (!text.value.trim()) return "Type or pick a sentence first.";
      const name = state.dataset.state;
      const local = name !== "missing" && name !== "unavailable";
      return local || window.TovranaOnline.available() ? null : MESSAGES[name][1];
    },
    onError: (t) => P.show(out, t, "err"),
    onStatus: (t, kind) => P.show(out, t, kind),
    onCancel: () => { result.hidden = true; },
  });

  pick.addEventListener("change", () => {
    if (pick.value) text.value = pick.value;
    pick.value = "";
  });

  checkModel();
})();
