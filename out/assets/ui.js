// Small helpers that every area of the main page shares: showing an answer or an error, running
// one command for one control, and picking files with the system's chooser.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const $ = (id) => document.getElementById(id);

  function show(out, text, kind) {
    out.textContent = text;
    out.className = "out" + (kind ? " " + kind : "");
    out.hidden = false;
  }

  // Areas whose backend part is missing are expected for now: say so calmly.
  function showError(out, e) {
    const text = B.errorText(e);
    const expected = text === B.NOT_DESKTOP || /not available in this build/i.test(text);
    show(out, text, expected ? "warn" : "err");
  }

  function pretty(v) {
    return typeof v === "string" ? v : JSON.stringify(v, null, 2);
  }

  // Runs one command for a control: the control is disabled while the call is out,
  // and the answer (through `render`) or the error lands in `out`.
  async function run(control, out, command, args, render) {
    if (control) control.disabled = true;
    show(out, "Working…", "muted");
    try {
      const value = await B.call(command, args);
      const text = render ? render(value) : pretty(value);
      if (text !== undefined) show(out, text, "");
      return { ok: true, value };
    } catch (e) {
      showError(out, e);
      return { ok: false, error: B.errorText(e) };
    } finally {
      if (control) control.disabled = false;
    }
  }

  // The handler gets its element: after an await, an event's currentTarget is gone.
  function onClick(id, fn) {
    const node = $(id);
    node.addEventListener("click", () => fn(node));
  }

  function onSubmit(id, fn) {
    $(id).addEventListener("submit", (ev) => {
      ev.preventDefault();
      fn();
    });
  }

  function basename(path) {
    const parts = String(path).split("/");
    return parts[parts.length - 1] || path;
  }

  function formatBytes(n) {
    if (typeof n !== "number") return "";
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
    return (n / 1024 / 1024).toFixed(1) + " MB";
  }

  function formatTime(s) {
    if (!isFinite(s)) return "";
    const m = Math.floor(s / 60);
    const r = Math.floor(s % 60);
    return m + ":" + String(r).padStart(2, "0");
  }

  // "3 minutes ago" for recent moments, the date for older ones.
  function formatWhen(stamp) {
    const t = Date.parse(stamp);
    if (!isFinite(t)) return "";
    const s = Math.max(0, (Date.now() - t) / 1000);
    if (s < 60) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return new Date(t).toLocaleDateString();
  }

  // Brings a result that appeared off screen into view. Its scroll margin leaves room for the
  // top bar; a part taller than the window shows its top.
  function reveal(node) {
    if (!node || !node.getClientRects().length) return;
    const r = node.getBoundingClientRect();
    const bar = document.querySelector(".topbar");
    const top = bar ? bar.getBoundingClientRect().bottom : 0;
    if (r.top >= top && r.bottom <= window.innerHeight) return;
    node.scrollIntoView({ block: r.height > window.innerHeight - top ? "start" : "nearest" });
  }

  // The system's file chooser. Answers a path, a list of paths (multiple), or null when the
  // user closed the chooser.
  function pick(options) {
    return B.call("plugin:dialog|open", options);
  }

  // A small in-page confirmation: the window's own confirm dialog is not available to pages.
  function confirmInline(host, question, onYes, onNo) {
    const box = B.el("span", { class: "confirm" }, [
      B.el("span", { text: question }),
      B.el("button", { class: "btn small danger", type: "button", text: "Yes",
        onclick: () => { box.remove(); onYes(); } }),
      B.el("button", { class: "btn small", type: "button", text: "No",
        onclick: () => { box.remove(); if (onNo) onNo(); } }),
    ]);
    const old = host.querySelector(".confirm");
    if (old) old.remove();
    host.append(box);
    return box;
  }

  window.TovranaUI = Object.freeze({
    $, show, showError, pretty, run, onClick, onSubmit, basename, formatBytes, formatTime,
    formatWhen, pick, confirmInline, reveal,
  });
})();
