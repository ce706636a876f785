// The practice history: every scored word and sentence, kept per user through the backend's
// speaking-practice store (the signed-in user's id, or one local id when nobody is signed in).
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaSession: S, TovranaSpeech: Speech } = window;
  const $ = P.$;
  const LOCAL_USER = "local";
  const KEEP = 200;
  const SHOWN = 10;

  const list = $("history-list");
  const out = $("history-out");
  const who = $("history-user");

  let entries = [];
  let loadedFor = null;

  function userId() {
    return S.userId() || LOCAL_USER;
  }

  // The store hands back whatever was saved. Text that is not our list is not ours to
  // overwrite, so it makes the history unreadable instead of starting it afresh.
  function parse(text) {
    if (text === "") return [];
    const v = JSON.parse(text);
    if (!Array.isArray(v)) throw new Error("the saved history is not a list of results");
    return v.filter((e) => e && typeof e === "object" && typeof e.text === "string");
  }

  function percent(score) {
    return typeof score === "number" && isFinite(score) ? Math.round(score * 100) + "%" : "–";
  }

  function when(iso) {
    const d = new Date(iso);
    return isNaN(d) ? "" : d.toLocaleString([], { dateStyle: "short", timeStyle: "short" });
  }

  function render() {
    const uid = userId();
    who.textContent = uid === LOCAL_USER ? "Kept on this computer (not signed in)." : "Kept for your account.";
    list.replaceChildren();
    const recent = entries.slice(-SHOWN).reverse();
    for (const e of recent) {
      list.append(P.el("li", { class: "history-item", "data-kind": e.kind || "" }, [
        P.el("span", { class: "score-chip " + Speech.scoreColour(e.score), text: percent(e.score) }),
        P.el("span", { class: "history-kind muted", text: e.kind === "sentence" ? "Sentence" : "Word" }),
        P.el("span", { class: "name", text: e.text, title: e.text }),
        P.el("span", { class: "muted history-when", text: when(e.at) }),
      ]));
    }
    list.dataset.count = String(entries.length);
    if (!entries.length) P.show(out, "No practice yet: score a word or a sentence and it appears here.", "muted");
    else out.hidden = true;
  }

  // Gives whether the history of the current user is in hand; only then may it be saved.
  async function load() {
    const uid = userId();
    try {
      entries = parse(await B.call("speak_load", { uid }));
      loadedFor = uid;
      render();
      return true;
    } catch (e) {
      entries = [];
      loadedFor = null;
      render();
      P.show(out, "Your practice history could not be read (" + B.errorText(e) +
        "), so new results are not saved over it.", B.isDesktop() ? "err" : "warn");
      return false;
    }
  }

  async function add(entry) {
    const uid = userId();
    if (loadedFor !== uid && !(await load())) return;
    entries.push({
      kind: entry.kind,
      text: entry.text,
      score: entry.score,
      at: new Date().toISOString(),
    });
    if (entries.length > KEEP) entries = entries.slice(-KEEP);
    render();
    try {
      await B.call("speak_save", { uid, jsonData: JSON.stringify(entries) });
    } catch (e) {
      P.show(out, "This result could not be saved: " + B.errorText(e), "err");
    }
  }

  window.addEventListener(S.EVENT, () => { load(); });
  $("history-refresh").addEventListener("click", () => { load(); });

  window.TovranaHistory = Object.freeze({ add });
  load();
})();
