// What every area of the main page shares beyond the page helpers: problems in the learner's
// words, running one command for one control, and picking files with the system's chooser.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B } = window;
  const $ = P.$;

  // ---- problems in words -------------------------------------------------------------

  // The backend's texts name the failed step and repeat a tool's own words. The learner reads
  // what happened and what to do; that text stays under "Details" for whoever helps them.
  function setProblem(node, message, raw) {
    node.replaceChildren(message);
    if (raw && raw !== message) {
      node.append(P.el("details", { class: "detail" }, [
        P.el("summary", { text: "Details" }),
        P.el("code", { text: raw }),
      ]));
    }
  }

  function showProblem(out, message, raw, kind) {
    setProblem(out, message, raw);
    out.className = "out " + (kind || "err");
    out.hidden = false;
  }

  // How a connection to a server failed, read from the HTTP client's or the socket's own words.
  // The order matters: a TLS read cut short is a dropped connection, not a certificate fault.
  const CONNECTION = [
    ["unresolved", /resolve host|Host not found|Name or service not known|name resolution|No address associated/i],
    ["refused", /Couldn't connect|Failed to connect|Connection refused|Network is unreachable|No route to host/i],
    ["timeout", /Timeout was reached|timed out|\btimeout\b/i],
    ["declined", /handshake was declined/i],
    ["dropped", /receiving data|partial file|reset by peer|Connection reset|Server returned nothing|unexpected eof|end of stream|stream truncated|short read|Broken pipe|^Stream read error|^Chunk error|recv error/i],
    ["untrusted", /SSL|certificate|TLS|handshake/i],
  ];

  function connectionProblem(raw, server) {
    const found = CONNECTION.find(([, re]) => re.test(raw));
    const Server = P.capitalised(server);
    switch (found && found[0]) {
      case "unresolved":
        return Server + " could not be found: its name does not resolve. Check that this computer is online; " +
          "if it is, the address this installation uses for it does not exist.";
      case "refused":
        return Server + " could not be reached: nothing took the connection at its address. Try again later.";
      case "timeout":
        return Server + " did not answer in time. Check the connection and try again.";
      case "declined":
        return Server + " refused the connection. Try again later.";
      case "dropped":
        return "The connection to " + server + " dropped before the transfer was finished. " +
          "Check the connection and try again.";
      case "untrusted":
        return Server + " could not prove who it is (its certificate was not accepted), so nothing was " +
          "exchanged with it.";
      default:
        return null;
    }
  }

  // An HTTP status other than success, as "404 Not Found" or as its number alone.
  function statusProblem(status, server) {
    const code = parseInt(status, 10);
    const Server = P.capitalised(server);
    const answered = "it answered " + status.trim();
    if (code === 404 || code === 410) return Server + " has nothing at that address (" + answered + ").";
    if (code === 401 || code === 403) return Server + " refused access (" + answered + ").";
    if (code === 429) return Server + " is busy (" + answered + "). Wait a little and try again.";
    if (code >= 500) return Server + " has a problem of its own (" + answered + "). Try again later.";
    return Server + " did not give what was asked for (" + answered + ").";
  }

  // The HTTP client's texts as some commands answer them, with no step named before them.
  const CLIENT_TEXT = /^(Couldn't resolve host name|Couldn't connect to server|Timeout was reached|Failure when receiving data|Transferred a partial file|Server returned nothing|SSL |Send failure|Recv failure)/;

  function clientProblem(raw, server) {
    const status = /^HTTP (\d{3}\b.*)$/.exec(raw);
    if (status) return statusProblem(status[1], server);
    if (/^URL using bad\/illegal format|^Unsupported protocol/.test(raw))
      return "That is not an address Tovrana can download from: give a web address that begins with https:// or http://.";
    if (CLIENT_TEXT.test(raw)) return connectionProblem(raw, server);
    return null;
  }

  // A model download that failed: what could not be fetched and why. The backend names the
  // step that failed before the HTTP client's words.
  function downloadProblem(raw, what) {
    const server = "the download server";
    const step = /^(Download failed|Chunk error|Create file|Write|mkdir): (.*)$/s.exec(raw);
    const inner = step ? step[2] : raw;
    let why = null;
    if (step && /^(Create file|Write|mkdir)$/.test(step[1])) {
      why = "It could not be saved on this computer: the disk may be full, or Tovrana's data folder cannot be written.";
    } else {
      why = clientProblem(inner, server) || connectionProblem(inner, server);
      // Once the server has answered, a failure is the body's: the connection broke off.
      if (!why && step && step[1] === "Chunk error") why = connectionProblem("end of stream", server);
    }
    return what + " could not be downloaded." + (why ? " " + why : " Try again later.");
  }

  function showError(out, e) {
    const text = B.errorText(e);
    const worded = clientProblem(text, "the server");
    if (worded) return showProblem(out, worded, text, "err");
    // An area that cannot work outside the desktop app, or in this build, is no fault.
    const expected = text === B.NOT_DESKTOP || /not available in this build/i.test(text);
    P.show(out, text, expected ? "warn" : "err");
  }

  function pretty(v) {
    return typeof v === "string" ? v : JSON.stringify(v, null, 2);
  }

  // Runs one command for a control: the control is disabled while the call is out,
  // and the answer (through `render`) or the error lands in `out`.
  async function run(control, out, command, args, render) {
    const focused = control && document.activeElement === control;
    if (control) control.disabled = true;
    P.show(out, "Working…", "muted");
    try {
      const value = await B.call(command, args);
      const text = render ? render(value) : pretty(value);
      if (text !== undefined) P.show(out, text, "");
      return { ok: true, value };
    } catch (e) {
      showError(out, e);
      return { ok: false, error: B.errorText(e) };
    } finally {
      if (control) control.disabled = false;
      // Disabling the pressed control took the keyboard's focus away; it comes back unless the
      // learner has put it elsewhere meanwhile.
      const now = document.activeElement;
      if (focused && (!now || now === document.body)) control.focus();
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
    const box = P.el("span", { class: "confirm" }, [
      P.el("span", { text: question }),
      P.el("button", { class: "btn small danger", type: "button", text: "Yes",
        onclick: () => { box.remove(); onYes(); } }),
      P.el("button", { class: "btn small", type: "button", text: "No",
        onclick: () => { box.remove(); if (onNo) onNo(); } }),
    ]);
    const old = host.querySelector(".confirm");
    if (old) old.remove();
    host.append(box);
    return box;
  }

  window.TovranaUI = Object.freeze({
    showError, showProblem, setProblem, connectionProblem, statusProblem, downloadProblem, pretty, run, onClick,
    onSubmit, pick, confirmInline, reveal,
  });
})();
