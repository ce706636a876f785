// Online practice for signed-in users: pronunciation and spoken grammar scored by the maker's
// backend, and speech turned into text in the cloud. The speaking areas call the same functions
// with their own recordings; the Account area offers them for a recording on disk.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const U = window.TovranaUI;
  const S = window.TovranaSession;
  const $ = U.$;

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

  const api = {
    available: () => Boolean(S.userId() && S.authToken()),
    scorePronunciation: ({ audioBase64, expectedText, audioMimeType }) =>
      B.call("score_pronunciation", { audioBase64, expectedText, audioMimeType, authToken: token() }),
    checkGrammar: ({ audioBase64, audioMimeType, referenceText, language }) =>
      B.call("check_grammar_audio", { audioBase64, audioMimeType, referenceText: referenceText || null,
        language: language || "en", authToken: token() }),
    // Cloud transcription needs no user token, but it is part of what signing in opens up.
    transcribe: ({ audioBase64, language }) => {
      token();
      return B.call("transcribe_audio", { audioBase64, language: language || "en" });
    },
    base64Of,
  };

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
      $("online-file").textContent = U.basename(path);
      U.show(out, "Recording ready.", "muted");
    } catch (e) {
      recording = null;
      U.show(out, "Cannot read " + U.basename(path) + ": " + B.errorText(e), "err");
    } finally {
      btn.disabled = false;
    }
  });

  function withRecording(btn, fn, render) {
    if (!recording) return U.show(out, "Choose a recording first.", "warn");
    const text = $("online-text").value.trim();
    btn.disabled = true;
    U.show(out, "Working…", "muted");
    Promise.resolve()
      .then(() => fn(Object.assign({ text }, recording)))
      .then((v) => U.show(out, render(v), ""), (e) => U.showError(out, e))
      .finally(() => { btn.disabled = false; });
  }

  U.onClick("online-score", (btn) => withRecording(btn,
    (r) => api.scorePronunciation({ audioBase64: r.audioBase64, audioMimeType: r.audioMimeType, expectedText: r.text }),
    (v) => (v && typeof v.overall_score === "number" ? "Score " + v.overall_score + "\n" : "") + U.pretty(v)));
  U.onClick("online-grammar", (btn) => withRecording(btn,
    (r) => api.checkGrammar({ audioBase64: r.audioBase64, audioMimeType: r.audioMimeType, referenceText: r.text }),
    U.pretty));
  U.onClick("online-transcribe", (btn) => withRecording(btn,
    (r) => api.transcribe({ audioBase64: r.audioBase64 }),
    (text) => (text ? "“" + text + "”" : "No speech was recognised.")));

  window.addEventListener(S.EVENT, render);
  render();

  window.TovranaOnline = Object.freeze(api);
})();
