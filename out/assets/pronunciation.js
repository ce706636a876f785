// Word practice: record a word, have it scored phoneme by phoneme on this computer, and show
// each expected sound in its colour with what was heard under it. The phoneme model is a
// download of its own; it is loaded ahead of the first recording so scoring does not wait.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaSpeech: Speech, TovranaUI: U } = window;
  const $ = P.$;

  const out = $("pron-out");
  const word = $("pron-word");
  const pick = $("pron-pick");
  const modelRow = $("pron-model");
  const modelText = $("pron-model-text");
  const download = $("pron-download");
  const progress = $("pron-progress");
  const result = $("pron-result");
  const percent = $("pron-percent");
  const feedback = $("pron-feedback");
  const wordsOut = $("pron-words-out");

  // "missing" until the file is there, "ready" once it is loaded.
  let model = "unknown";

  function offerDownload(text, raw) {
    model = "missing";
    U.setProblem(modelText, text, raw);
    modelRow.hidden = false;
    download.disabled = false;
  }

  async function preload() {
    try {
      await B.call("preload_whisper_model");
      model = "ready";
      modelRow.hidden = true;
    } catch (e) {
      model = "broken";
      U.showProblem(out, "The phoneme model could not be loaded, so words cannot be scored on this computer.", B.errorText(e));
    }
  }

  async function checkModel() {
    if (!B.isDesktop()) return;
    try {
      if (await B.call("check_whisper_model")) {
        // Loading holds the window for a moment, so it waits until the page has painted.
        setTimeout(preload, 0);
        return;
      }
      let size = "";
      try {
        const info = await B.call("get_whisper_model_info");
        if (info && info.size_mb) size = " (" + info.size_mb + " MB)";
      } catch (_) {}
      offerDownload("The phoneme model" + size + " is not downloaded yet. Download it once to score words on this computer.");
    } catch (e) {
      U.showProblem(out, "Tovrana could not tell whether the phoneme model is installed.", B.errorText(e));
    }
  }

  Speech.downloadOnClick(download, {
    model: "phoneme model",
    command: "download_whisper_model",
    progressEvent: "whisper-download-progress",
    doneEvent: "whisper-download-done",
    progress,
    status: modelText,
    ready: async () => {
      modelText.textContent = "Downloaded. Loading the model…";
      await preload();
      if (model === "ready") P.show(out, "The phoneme model is ready. Record a word.", "ok");
    },
    failed: offerDownload,
  });

  function explain(text, expected) {
    if (/not in phoneme dictionary/.test(text))
      return "\u201c" + expected + "\u201d is not in the pronouncing dictionary. Check the spelling or try another word.";
    if (/^Model not found at /.test(text)) {
      offerDownload("The phoneme model is not downloaded yet. Download it once to score words on this computer.");
      return "The phoneme model is needed to score this word.";
    }
    return null;
  }

  // A sound that was not heard at all comes back with the expected phoneme in the place of the
  // one heard; only a sound heard well enough is correct, so any other such tile heard nothing.
  function heardText(p) {
    return !p.correct && p.actual === p.expected ? "not heard" : "heard " + p.actual;
  }

  // The loudest 20 ms stretch of a recording, as its root mean square.
  function loudest(samples) {
    const frame = 320;
    let best = 0;
    for (let at = 0; at < samples.length; at += frame) {
      const end = Math.min(samples.length, at + frame);
      let sq = 0;
      for (let i = at; i < end; i++) sq += samples[i] * samples[i];
      best = Math.max(best, Math.sqrt(sq / (end - at)));
    }
    return best;
  }
  // About -50 dBFS: a quiet room through a working microphone stays below it, speech does not.
  const NOISE_FLOOR = 0.003;

  function phonemeTile(phoneme) {
    return P.el("span", {
      class: "ph " + phoneme.color,
      "data-color": phoneme.color,
      "data-expected": phoneme.expected,
      "data-actual": phoneme.actual,
      title: phoneme.expected + ": " + phoneme.score_percent + "%",
    }, [
      P.el("b", { class: "ph-expected", text: phoneme.expected }),
      P.el("small", { class: "ph-actual", text: heardText(phoneme) }),
      P.el("small", { class: "ph-percent", text: phoneme.score_percent + "%" }),
    ]);
  }

  function render(r) {
    const overall = Math.round((r.overall_score || 0) * 100);
    percent.textContent = overall + "%";
    percent.className = "score-big " + Speech.scoreColour(r.overall_score);
    feedback.textContent = r.feedback;
    wordsOut.replaceChildren();
    for (const w of r.words || []) {
      wordsOut.append(P.el("div", { class: "word-result " + w.color, "data-color": w.color }, [
        P.el("div", { class: "word-head" }, [
          P.el("span", { class: "word-text", text: w.word }),
          P.el("span", { class: "word-percent", text: Math.round(w.score * 100) + "%" }),
          P.el("span", { class: "muted mono", text: "/" + w.expected_ipa + "/" }),
        ]),
        P.el("div", { class: "ph-row" }, (w.phonemes || []).map(phonemeTile)),
      ]));
    }
    result.hidden = false;
  }

  async function score(samples, info) {
    const expected = word.value.trim();
    if (!expected) {
      P.show(out, "Type or pick a word first.", "warn");
      return;
    }
    // Silence has nothing to score: a score of it would only mislead, and the history keeps it.
    if (loudest(samples) < NOISE_FLOOR) {
      result.hidden = true;
      P.show(out, "Nothing was heard in the recording, so it was not scored. Check that the microphone is on " +
        "and not muted, then say the word again.", "warn");
      return;
    }
    online.use(samples, expected);
    result.hidden = true;
    P.show(out, "Scoring " + P.formatSeconds(info.seconds) + " of speech…", "muted");
    // The typed array itself: the bridge carries it as binary, not as a text of digits.
    const audioPcmF32 = samples;
    const callStart = performance.now();
    let r;
    try {
      r = await B.call("score_pronunciation_local", { audioPcmF32, expectedText: expected });
    } catch (e) {
      const raw = B.errorText(e);
      U.showProblem(out, explain(raw, expected) || "The word could not be scored on this computer.", raw);
      return;
    }
    const callEnd = performance.now();
    model = "ready";
    render(r);
    out.hidden = true;
    const drawn = performance.now();
    // A task queued from the next frame's callback runs once that frame has been painted.
    requestAnimationFrame(() => setTimeout(() => {
      const shown = performance.now();
      result.dataset.timings = JSON.stringify({
        total: shown - info.stoppedAt, prepare: callStart - info.stoppedAt, call: callEnd - callStart,
        render: drawn - callEnd, paint: shown - drawn, page: shown - info.stoppedAt - (callEnd - callStart),
      });
    }, 0));
    if (window.TovranaHistory) window.TovranaHistory.add({ kind: "word", text: expected, score: r.overall_score });
  }

  const online = window.TovranaOnline.offer($("pron-online"), ["score"]);

  Speech.createRecorder($("pron-recorder"), {
    label: "Record word",
    maxSeconds: 10,
    onRecorded: score,
    refuse: () => {
      if (!word.value.trim()) return "Type or pick a word first.";
      // Without the local model a signed-in learner can still have the word scored online.
      if (model !== "missing" || window.TovranaOnline.available()) return null;
      return "Download the phoneme model first: it scores the word on this computer.";
    },
    onError: (text) => P.show(out, text, "err"),
    onStatus: (text, kind) => P.show(out, text, kind),
    onCancel: () => { result.hidden = true; },
  });

  pick.addEventListener("change", () => {
    if (pick.value) word.value = pick.value;
    pick.value = "";
    word.focus();
  });

  checkModel();
})();
