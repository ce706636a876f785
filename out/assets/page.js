// What the scripts of every page share before anything else: finding and making elements, a line
// of text in an output box, and names, sizes and times written for people. It needs nothing of
// the backend or of another script, so a page loads it first.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);

  function el(tag, props, children) {
    const node = document.createElement(tag);
    if (props) {
      for (const k of Object.keys(props)) {
        if (k === "class") node.className = props[k];
        else if (k === "text") node.textContent = props[k];
        else if (k.startsWith("on")) node.addEventListener(k.slice(2), props[k]);
        else node.setAttribute(k, props[k]);
      }
    }
    for (const c of children || []) node.append(c);
    return node;
  }

  // `kind` gives the line its look ("ok", "warn", "err", "muted"); none is a plain answer.
  function show(out, text, kind) {
    out.textContent = text;
    out.className = "out" + (kind ? " " + kind : "");
    out.hidden = false;
  }

  function capitalised(s) {
    return s.charAt(0).toUpperCase() + s.slice(1);
  }

  function basename(path) {
    const parts = String(path).split("/");
    return parts[parts.length - 1] || path;
  }

  // The sizes the page counts are those of model downloads: megabytes to one decimal, and whole
  // kilobytes for a download's first moments.
  function formatBytes(n) {
    if (typeof n !== "number" || !isFinite(n)) return "";
    if (n < 1024 * 1024) return (n / 1024).toFixed(0) + " KB";
    return (n / 1024 / 1024).toFixed(1) + " MB";
  }

  // A recording's length, "2.4 s".
  function formatSeconds(s) {
    return s.toFixed(1) + " s";
  }

  // A place in a song or podcast, "3:07".
  function formatTime(s) {
    if (!isFinite(s)) return "";
    const m = Math.floor(s / 60);
    const r = Math.floor(s % 60);
    return m + ":" + String(r).padStart(2, "0");
  }

  // "3 min ago" for recent moments, the date for older ones.
  function formatWhen(stamp) {
    const t = Date.parse(stamp);
    if (!isFinite(t)) return "";
    const s = Math.max(0, (Date.now() - t) / 1000);
    if (s < 60) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return new Date(t).toLocaleDateString();
  }

  window.TovranaPage = Object.freeze({
    $, el, show, capitalised, basename, formatBytes, formatSeconds, formatTime, formatWhen,
  });
})();
