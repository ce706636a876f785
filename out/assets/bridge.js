// Page-side helpers around the backend bridge. Every page must also work in a plain
// browser, where the bridge is missing, so each call goes through `call` here.
(function () {
  "use strict";

  const NOT_DESKTOP = "not running in the desktop app";

  function bridge() {
    const b = window.__TOVRANA__;
    return b && typeof b.invoke === "function" ? b : null;
  }

  function isDesktop() {
    return window.__TOVRANA_DESKTOP__ === true && bridge() !== null;
  }

  // The bridge rejects with the error text; anything else (an Error of our own, a
  // value from a broken bridge) is turned into text so the page can always show it.
  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    try { return JSON.stringify(e); } catch (_) { return String(e); }
  }

  async function call(command, args) {
    const b = bridge();
    if (!b) throw NOT_DESKTOP;
    try {
      return await b.invoke(command, args || {});
    } catch (e) {
      throw errorText(e);
    }
  }

  // Always gives an unlisten function, so callers never need a second failure path.
  async function listen(event, handler) {
    const b = bridge();
    if (!b || typeof b.listen !== "function") return function () {};
    try {
      const unlisten = await b.listen(event, handler);
      return typeof unlisten === "function" ? unlisten : function () {};
    } catch (e) {
      log("warn", "listen " + event + " failed: " + errorText(e));
      return function () {};
    }
  }

  function log(level, msg) {
    if (!bridge()) return;
    bridge().invoke("js_log", { level: level, msg: String(msg) }).catch(function () {});
  }

  // The asset protocol expects every byte other than letters, digits and !'()*-._~
  // escaped, slashes included: exactly what encodeURIComponent leaves alone.
  function assetUrl(absPath) {
    return "asset://localhost/" + encodeURIComponent(absPath);
  }

  // Masks a secret for display: enough to recognise it, never enough to use it.
  function mask(secret) {
    const s = String(secret || "");
    if (s.length <= 10) return s ? "•".repeat(s.length) : "";
    return s.slice(0, 6) + "…" + s.slice(-4) + " (" + s.length + " characters)";
  }

  const SESSION_KEY = "tovrana.signin";

  const signin = {
    save(result) {
      try { sessionStorage.setItem(SESSION_KEY, JSON.stringify(result)); } catch (_) {}
    },
    load() {
      try { return JSON.parse(sessionStorage.getItem(SESSION_KEY) || "null"); } catch (_) { return null; }
    },
    clear() {
      try { sessionStorage.removeItem(SESSION_KEY); } catch (_) {}
    },
  };

  window.TovranaBridge = Object.freeze({
    NOT_DESKTOP, isDesktop, call, listen, log, assetUrl, errorText, mask, signin,
  });
})();
