// Who is signed in, for every area of every page. The user record outlives a restart, as a
// desktop app's sign-in does, but the tokens do not: they live only as long as the window's
// session, so nothing that can act for the user sits on disk in the clear.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const USER_KEY = "tovrana.user";
  const TOKENS_KEY = "tovrana.tokens";
  const WAITING_KEY = "tovrana.signin-waiting";
  // The backend waits this long for the browser to come back, then gives the attempt up.
  const SIGN_IN_WAIT_MS = 120 * 1000;
  const EVENT = "tovrana-user-changed";

  function read(storage, key) {
    try {
      const v = JSON.parse(storage.getItem(key) || "null");
      return v && typeof v === "object" ? v : null;
    } catch (_) {
      return null;
    }
  }

  function write(storage, key, value) {
    try {
      if (value === null) storage.removeItem(key);
      else storage.setItem(key, JSON.stringify(value));
    } catch (_) {}
  }

  function validUser(u) {
    return u && typeof u.id === "string" && u.id !== "" ? u : null;
  }

  // The provider's stable account number is the subject of the ID token; the e-mail address
  // can change, so it is only the fallback when the token cannot be read.
  function subjectOf(idToken) {
    const part = String(idToken || "").split(".")[1];
    if (!part) return "";
    try {
      const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
      const bin = atob(b64 + "===".slice((b64.length + 3) % 4));
      const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
      const claims = JSON.parse(new TextDecoder().decode(bytes));
      return typeof claims.sub === "string" ? claims.sub : "";
    } catch (_) {
      return "";
    }
  }

  let current = validUser(read(localStorage, USER_KEY));

  // The reading library follows the signed-in user; a page outside the desktop app has no
  // library, so its refusal, like any other, leaves nothing to wait for.
  function tellBackend() {
    return B.call("reading_set_user", { uid: current ? current.id : "" }).then(
      () => undefined,
      () => undefined);
  }

  let ready = tellBackend();

  function announce() {
    window.dispatchEvent(new CustomEvent(EVENT, { detail: current ? Object.assign({}, current) : null }));
  }

  // Takes the sign-in result as the backend reports it (id_token, access_token, email).
  function signIn(result) {
    const r = result || {};
    const idToken = typeof r.id_token === "string" ? r.id_token : "";
    const accessToken = typeof r.access_token === "string" ? r.access_token : "";
    const email = typeof r.email === "string" ? r.email : "";
    const id = subjectOf(idToken) || email;
    if (!id) return Promise.reject("The sign-in result names no account.");
    current = { id, email, signedInAt: new Date().toISOString() };
    write(localStorage, USER_KEY, current);
    write(sessionStorage, TOKENS_KEY, { idToken, accessToken });
    ready = tellBackend();
    announce();
    return ready;
  }

  function signOut() {
    current = null;
    write(localStorage, USER_KEY, null);
    write(sessionStorage, TOKENS_KEY, null);
    ready = tellBackend();
    announce();
    return ready;
  }

  // A sign-in attempt waits for the browser for up to two minutes; the window's session knows
  // when it began, so that a page shown again meanwhile does not start a second one.
  function signInStarted() {
    try { sessionStorage.setItem(WAITING_KEY, String(Date.now())); } catch (_) {}
  }

  function signInEnded() {
    try { sessionStorage.removeItem(WAITING_KEY); } catch (_) {}
  }

  // The seconds the current attempt may still wait, 0 when none is waiting.
  function signInWaiting() {
    let began = NaN;
    try { began = Number(sessionStorage.getItem(WAITING_KEY)); } catch (_) {}
    const left = began + SIGN_IN_WAIT_MS - Date.now();
    return isFinite(left) && left > 0 && left <= SIGN_IN_WAIT_MS ? Math.ceil(left / 1000) : 0;
  }

  function tokens() {
    return current ? read(sessionStorage, TOKENS_KEY) : null;
  }

  // Another page of the app (the sign-in landing page) may have changed the user.
  window.addEventListener("storage", (e) => {
    if (e.key !== USER_KEY) return;
    current = validUser(read(localStorage, USER_KEY));
    ready = tellBackend();
    announce();
  });

  window.TovranaSession = Object.freeze({
    EVENT,
    userId: () => (current ? current.id : ""),
    user: () => (current ? Object.assign({}, current) : null),
    // The bearer the maker's backend expects; empty once the window's session has ended.
    authToken: () => {
      const t = tokens();
      return t ? t.idToken || t.accessToken || "" : "";
    },
    // Settles once the backend knows the current user, so a library listing never races it.
    ready: () => ready,
    signIn,
    signOut,
    signInStarted,
    signInEnded,
    signInWaiting,
  });
})();
