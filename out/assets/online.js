// Online practice for signed-in users: pronunciation and spoken grammar scored by the maker's
// backend, and speech turned into text in the cloud. The Account area offers them for a
// recording on disk; the speaking areas offer them under their recorders for their own.
(function () {
  "use strict";

  const {
    TovranaPage: P,
    TovranaBridge: B,
    TovranaUI: U,
    TovranaSession: S,
    TovranaSpeech: Speech,
  } = window;
  const $ = P.$;

  const NOT_SIGNED_IN = "Sign in from the Account area to use online practice.";
  const MIME_BY_EXTENSION = { wav: "audio/wav", mp3: "audio/mpeg", ogg: "audio/ogg", webm: "audio/webm",
    m4a: "audio/mp4", flac: "audio/flac", opus: "audio/ogg" };

  // After a restart the user is still known, but the tokens stayed behind with the last session.
  const SIGN_IN_AGAIN = "Sign in again from the Account area to use online practice: Tovrana keeps no sign-in tokens on disk.";

  function token() {
    const t = S.authToken();
    if (!S.userId()) throw NOT_SIGNED_IN;
    if (!t) throw SIGN_IN_AGAIN;
    return t;
  }

  function base64Of(bytes) {
    const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let s = "";
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function available() {
    return Boolean(S.userId() && S.authToken());
  }

  function scorePronunciation({ audioBase64, expectedText, audioMimeType }) {
    return B.call("score_pronunciation", { audioBase64, expectedText, audioMimeType, authToken: token() });
  }

  function checkGrammar({ audioBase64, audioMimeType, referenceText, language }) {
    return B.call("check_grammar_audio", { audioBase64, audioMimeType, referenceText: referenceText || null,
      language: language || "en", authToken: token() });
  }

  // Cloud transcription needs no user token, but it is part of what signing in opens up.
  function transcribe({ audioBase64, language }) {
    token();
    return B.call("transcribe_audio", { audioBase64, language: language || "en" });
  }

  // ---- a recording on disk, checked from the Account area ---------------------------

  const out = $("online-out");
  const box = $("online");
  let recording = null;

  function render() {
    box.hidden = !S.userId();
  }

  U.onClick("online-choose", async (btn) => {
    let path = null;
    try {
      path = await U.pick({ title: "Choose a recording", filters: [{ name: "Recordings", extensions: Object.keys(MIME_BY_EXTENSION) }] });
    } catch (e) {
      U.showError(out, e);
    }
    if (typeof path !== "string") return;
    btn.disabled = true;
    try {
      const res = await fetch(B.assetUrl(path));
      if (!res.ok) throw "HTTP " + res.status;
      const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
      recording = { audioBase64: base64Of(await res.arrayBuffer()), audioMimeType: MIME_BY_EXTENSION[ext] || "audio/wav" };
      $("online-file").textContent = P.basename(path);
      P.show(out, "Recording ready.", "muted");
    } catch (e) {
      recording = null;
      P.show(out, "Cannot read " + P.basename(path) + ": " + B.errorText(e), "err");
    } finally {
      btn.disabled = false;
    }
  });

  function withRecording(btn, fn, render) {
    if (!recording) return P.show(out, "Choose a recording first.", "warn");
    const text = $("online-text").value.trim();
    btn.disabled = true;
    P.show(out, "Working…", "muted");
    Promise.resolve()
      .then(() => fn(Object.assign({ text }, recording)))
      .then((v) => P.show(out, render(v), ""), (e) => U.showError(out, e))
      .finally(() => { btn.disabled = false; });
  }

  U.onClick("online-score", (btn) => withRecording(btn,
    (r) => scorePronunciation({ audioBase64: r.audioBase64, audioMimeType: r.audioMimeType, expectedText: r.text }),
    (v) => (v && typeof v.overall_score === "number" ? "Score " + v.overall_score + "\n" : "") + U.pretty(v)));
  U.onClick("online-grammar", (btn) => withRecording(btn,
    (r) => checkGrammar({ audioBase64: r.audioBase64, audioMimeType: r.audioMimeType, referenceText: r.text }),
    U.pretty));
  U.onClick("online-transcribe", (btn) => withRecording(btn,
    (r) => transcribe({ audioBase64: r.audioBase64 }),
    (text) => (text ? "“" + text + "”" : "No speech was recognised.")));

  // ---- the speaking areas' own recordings -------------------------------------------

  // The service may score as a fraction or as a percent; one reply uses one scale throughout.
  function scaleOf(v) {
    return v && typeof v.overall_score === "number" && v.overall_score > 1 ? 1 : 100;
  }

  function colourOf(percent) {
    return Speech.scoreColour(percent / 100);
  }

  function scoreLine(v) {
    const parts = [];
    if (typeof v.overall_score === "number") {
      const percent = v.overall_score * scaleOf(v);
      parts.push(P.el("span", { class: "score-big " + colourOf(percent), text: Math.round(percent) + "%" }));
    }
    if (typeof v.feedback === "string" && v.feedback) parts.push(P.el("span", { class: "online-feedback", text: v.feedback }));
    return parts.length ? P.el("div", { class: "score-line" }, parts) : null;
  }

  function wordChips(v) {
    const words = Array.isArray(v.words) ? v.words.filter((w) => w && typeof w.word === "string") : [];
    if (!words.length) return null;
    return P.el("div", { class: "sentence-words" }, words.map((w) => {
      const percent = typeof w.score === "number" ? w.score * scaleOf(v) : null;
      const colour = percent !== null ? colourOf(percent) : w.correct === false ? "red" : "green";
      return P.el("span", { class: "sentence-word " + colour, "data-color": colour,
        title: percent !== null ? Math.round(percent) + "%" : "", text: w.word });
    }));
  }

  function quoted(label, text) {
    return P.el("p", { class: "transcript muted" }, [label + ": ", P.el("q", { text })]);
  }

  // Grammar findings come as texts or as records naming the mistake and its correction.
  function findings(v) {
    const list = [v.errors, v.corrections, v.issues].find(Array.isArray) || [];
    if (!list.length) return null;
    return P.el("ul", { class: "online-findings" }, list.map((f) => {
      if (typeof f === "string") return P.el("li", { text: f });
      const o = f || {};
      const change = o.original && o.correction ? "“" + o.original + "” → “" + o.correction + "”" : "";
      const why = o.message || o.explanation || o.description || "";
      return P.el("li", { text: [change, why].filter(Boolean).join(": ") || JSON.stringify(f) });
    }));
  }

  // Whatever the service answers is shown: what is known in the area's own style, and the
  // whole reply when none of it is.
  function replyView(v) {
    const o = v && typeof v === "object" && !Array.isArray(v) ? v : {};
    const corrected = o.corrected_text || o.corrected;
    const parts = [
      scoreLine(o),
      typeof o.transcript === "string" ? quoted("Heard", o.transcript) : null,
      typeof corrected === "string" ? quoted("Better", corrected) : null,
      findings(o),
      wordChips(o),
    ].filter(Boolean);
    return parts.length ? parts : [P.el("pre", { class: "out", text: U.pretty(v) })];
  }

  function transcriptView(text) {
    return [text ? quoted("Heard in the cloud", text) : P.el("p", { class: "muted", text: "No speech was recognised." })];
  }

  const ACTIONS = {
    score: { label: "Score online", render: replyView,
      run: (r) => scorePronunciation({ audioBase64: r.audioBase64, audioMimeType: r.audioMimeType, expectedText: r.text }) },
    grammar: { label: "Check grammar online", render: replyView,
      run: (r) => checkGrammar({ audioBase64: r.audioBase64, audioMimeType: r.audioMimeType, referenceText: r.text }) },
    transcribe: { label: "Write out in the cloud", render: transcriptView,
      run: (r) => transcribe({ audioBase64: r.audioBase64 }) },
  };

  // Online actions under a speaking area's recorder, for the recording made last there; only
  // a signed-in user sees them. `use(samples, text)` hands over each new recording.
  function offer(container, ids) {
    const out = P.el("div", { class: "out", hidden: "" });
    const result = P.el("div", { class: "score-result online-result", hidden: "" });
    const buttons = ids.map((id) => {
      const button = P.el("button", { class: "btn", type: "button", "data-online": id, text: ACTIONS[id].label });
      button.addEventListener("click", () => ask(button, ACTIONS[id]));
      return button;
    });
    const panel = P.el("div", { class: "online-practice", hidden: "" }, [P.el("div", { class: "row" }, buttons), out, result]);
    container.append(panel);

    let recording = null;
    // A reply that arrives after a newer recording, or after the user changed, is not shown.
    let turn = 0;

    function clear() {
      turn++;
      out.hidden = true;
      result.hidden = true;
    }

    function ask(button, action) {
      if (!recording) return P.show(out, "Record first: the online score is for the recording just made.", "warn");
      const mine = ++turn;
      const r = recording;
      if (!r.audioBase64) r.audioBase64 = base64Of(Speech.wav(r.samples));
      button.disabled = true;
      result.hidden = true;
      P.show(out, "Asking Tovrana's service…", "muted");
      Promise.resolve()
        .then(() => action.run(r))
        .then((v) => {
          if (mine !== turn) return;
          result.replaceChildren(...action.render(v));
          result.hidden = false;
          out.hidden = true;
        }, (e) => { if (mine === turn) U.showError(out, e); })
        .finally(() => { button.disabled = false; });
    }

    // A recording is scored for the learner who made it, not for whoever signs in next.
    function follow() {
      panel.hidden = !S.userId();
      recording = null;
      clear();
    }
    window.addEventListener(S.EVENT, follow);
    follow();

    return {
      use(samples, text) {
        recording = { samples, text, audioMimeType: "audio/wav", audioBase64: "" };
        clear();
      },
    };
  }

  window.addEventListener(S.EVENT, render);
  render();

  window.TovranaOnline = Object.freeze({ available, offer });
})();
