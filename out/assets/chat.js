// The Chat area: a conversation with the cloud tutor, answered whole or streamed piece by piece.
// Answers are Markdown, shown formatted once the parser and the sanitiser (embedded under
// /markdown/) are loaded, and as plain text until then. The conversation and a half-typed
// message outlive the window's visits to other pages (the sign-in page above all) for as long
// as the window's session lasts.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaUI: U } = window;
  const $ = P.$;

  const SYSTEM = { role: "system", content: "You are a friendly English tutor. Keep answers short and simple." };
  const STORE_KEY = "tovrana.chat";
  const log = $("chat-log");
  const input = $("chat-input");
  const send = $("chat-send");
  const streamed = $("chat-stream");
  // Only answered turns join the history: a failed question is shown but not sent again.
  let history = [];
  // What the log shows, one entry per bubble, so that it can be shown again after a reload.
  let shown = [];

  // ---- Markdown ------------------------------------------------------------------------

  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = src;
      s.onload = resolve;
      s.onerror = () => reject(new Error("cannot load " + src));
      document.head.append(s);
    });
  }

  let markdown = null;
  const markdownReady = Promise.all([loadScript("/markdown/marked.umd.js"), loadScript("/markdown/purify.min.js")])
    .then(() => {
      if (!window.marked || !window.DOMPurify || typeof window.DOMPurify.sanitize !== "function") return;
      const parser = new window.marked.Marked({
        gfm: true,
        breaks: true,
        async: false,
        // HTML in an answer is text the tutor wrote, shown as it is, never markup.
        renderer: { html: (token) => escapeHtml(token.text) },
      });
      markdown = (text) => window.DOMPurify.sanitize(parser.parse(text), {
        ALLOWED_TAGS: ["p", "br", "strong", "em", "del", "code", "pre", "ul", "ol", "li", "blockquote",
          "h1", "h2", "h3", "h4", "h5", "h6", "hr", "a", "table", "thead", "tbody", "tr", "th", "td"],
        ALLOWED_ATTR: ["href", "title", "start"],
      });
      // Answers shown before the libraries came are formatted now.
      for (const node of log.querySelectorAll(".msg.tutor .text")) setAnswer(node, node.dataset.source);
    })
    .catch((e) => B.log("warn", "chat: the Markdown libraries did not load: " + B.errorText(e)));

  function escapeHtml(t) {
    return String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function setAnswer(node, text) {
    node.dataset.source = text;
    if (markdown) {
      node.innerHTML = markdown(text);
      node.classList.add("md");
    } else {
      node.textContent = text;
    }
  }

  // A link in an answer opens in the system browser: the window itself stays on this page.
  log.addEventListener("click", (ev) => {
    const a = ev.target.closest && ev.target.closest("a[href]");
    if (!a) return;
    ev.preventDefault();
    if (/^https?:\/\//i.test(a.href)) B.call("open_url", { url: a.href }).catch(() => {});
  });

  // ---- the log and its store -------------------------------------------------------------

  function save() {
    try {
      sessionStorage.setItem(STORE_KEY, JSON.stringify({ shown, history, draft: input.value }));
    } catch (_) {}
  }

  // One bubble: the learner's question, a tutor's answer (perhaps with a note of what went
  // wrong with it), or an error with the backend's text under "Details".
  function render(entry) {
    const text = P.el("div", { class: "text" });
    const m = P.el("div", { class: "msg " + entry.kind }, [text]);
    if (/^tutor/.test(entry.kind)) setAnswer(text, entry.text);
    else if (entry.kind === "error") U.setProblem(text, entry.text, entry.detail);
    else text.textContent = entry.text;
    if (entry.thinking) setThinking(m, entry.thinking);
    if (entry.note) setNote(m, entry.note, entry.detail);
    return m;
  }

  function bubble(entry) {
    const m = render(entry);
    log.append(m);
    log.scrollTop = log.scrollHeight;
    return m;
  }

  function add(entry) {
    shown.push(entry);
    save();
    return bubble(entry);
  }

  // The reasoning the model shows before its answer, folded away under the answer.
  function setThinking(msg, text) {
    let d = msg.querySelector("details.thinking");
    if (!text) return;
    if (!d) {
      d = P.el("details", { class: "thinking" }, [P.el("summary", { text: "How the tutor thought" }), P.el("div")]);
      msg.prepend(d);
    }
    d.lastChild.textContent = text;
  }

  // What went wrong with an answer, under the text it did bring.
  function setNote(msg, note, detail) {
    let n = msg.querySelector(".note");
    if (!n) {
      n = P.el("div", { class: "note" });
      msg.append(n);
    }
    U.setProblem(n, note, detail);
  }

  function restore() {
    let kept = null;
    try {
      kept = JSON.parse(sessionStorage.getItem(STORE_KEY) || "null");
    } catch (_) {}
    if (!kept || !Array.isArray(kept.shown)) return;
    shown = kept.shown;
    history = Array.isArray(kept.history) ? kept.history : [];
    for (const entry of shown) bubble(entry);
    if (typeof kept.draft === "string" && !input.value) input.value = kept.draft;
  }

  input.addEventListener("input", save);

  // ---- asking --------------------------------------------------------------------------

  // The two commands wrap the reasoning differently: "<think>…</think>answer" when streamed,
  // "<thinking>\n…\n</thinking>\n\nanswer" when whole.
  function splitAnswer(full) {
    const m = /^<think>([\s\S]*?)<\/think>([\s\S]*)$/.exec(full) ||
      /^<thinking>\n([\s\S]*?)\n<\/thinking>\n\n([\s\S]*)$/.exec(full);
    return m ? { thinking: m[1], answer: m[2] } : { thinking: "", answer: full };
  }

  // Event names allow letters, digits and a few marks, so a UUID without its hyphens fits.
  function newSessionId() {
    const uuid = crypto.randomUUID ? crypto.randomUUID() : Date.now().toString(36) + Math.random().toString(36).slice(2);
    return "chat" + uuid.replace(/[^A-Za-z0-9]/g, "");
  }

  // The answer as it was streamed so far, kept when the stream fails.
  async function askStreamed(messages, msg, progress) {
    const sessionId = newSessionId();
    const text = msg.querySelector(".text");
    const unlisten = await B.listen("gemma4-chunk-" + sessionId, (e) => {
      let p = e.payload;
      if (typeof p === "string") { try { p = JSON.parse(p); } catch (_) { return; } }
      if (!p) return;
      if (typeof p.thinking === "string") {
        progress.thinking += p.thinking;
        setThinking(msg, progress.thinking);
      }
      if (typeof p.response === "string") {
        progress.answer += p.response;
        setAnswer(text, progress.answer);
        msg.dataset.chunks = String(Number(msg.dataset.chunks || 0) + 1);
      }
      // The service closed the answer without its end marker.
      if (p.cut_off === true) progress.cutOff = true;
      log.scrollTop = log.scrollHeight;
    });
    try {
      return await B.call("stream_gemma4", { messages, sessionId });
    } finally {
      unlisten();
    }
  }

  const SERVICE = "the chat service";
  const CUT_OFF = "The answer was cut off: the chat service stopped before it had finished. Ask again for the rest.";

  // The chat commands' own texts in the learner's words.
  function chatProblem(raw) {
    let m = /^Request failed: (.*)$/s.exec(raw);
    if (m) {
      if (/not configured/.test(m[1])) return "The tutor is not set up in this installation: it has no chat service to ask.";
      return "The tutor could not be reached. " + (U.connectionProblem(m[1], SERVICE) || "Try again later.");
    }
    m = /^Gemma4 API error (\d+): /.exec(raw);
    if (m) return "The tutor could not answer. " + U.statusProblem(m[1], SERVICE);
    if (/^Stream read error: /.test(raw))
      return "The connection to the chat service dropped before the answer was finished. Ask again.";
    // A reply that is not JSON is answered with the JSON reader's words alone.
    return "The chat service answered in a form Tovrana does not understand, so there is no answer to show. Try again later.";
  }

  U.onSubmit("chat-form", async () => {
    const question = input.value.trim();
    if (!question) return;
    input.value = "";
    add({ kind: "user", text: question });
    send.disabled = true;
    // A question still out when the window leaves the page is lost: kept so, it says so.
    const pending = { kind: "error", text: "This answer did not arrive: the window left the page while the tutor was writing it. Ask again." };
    shown.push(pending);
    save();
    const msg = bubble({ kind: "tutor pending", text: "…" });
    const messages = [SYSTEM].concat(history, [{ role: "user", content: question }]);
    const progress = { thinking: "", answer: "", cutOff: false };
    // The finished bubble takes the pending one's place, with the count of pieces it came in.
    const settle = (entry) => {
      const done = render(entry);
      if (msg.dataset.chunks) done.dataset.chunks = msg.dataset.chunks;
      msg.replaceWith(done);
      shown[shown.indexOf(pending)] = entry;
      save();
    };
    try {
      const full = streamed.checked ? await askStreamed(messages, msg, progress) : await B.call("call_gemma4", { messages });
      const { thinking, answer } = splitAnswer(typeof full === "string" ? full : "");
      const entry = { kind: "tutor", text: answer, thinking };
      if (!answer.trim()) {
        entry.kind = "error";
        entry.text = progress.cutOff
          ? "The chat service stopped before it sent an answer. Ask again."
          : "The tutor's reply held no answer. Ask again, or ask in other words.";
      } else if (progress.cutOff) {
        entry.note = CUT_OFF;
        entry.kind = "tutor cut";
      }
      settle(entry);
      if (entry.kind !== "error") history.push({ role: "user", content: question }, { role: "assistant", content: answer });
      save();
    } catch (e) {
      const raw = B.errorText(e);
      let entry;
      // What was shown of an answer whose stream broke stays on screen, marked as unfinished.
      if (progress.answer.trim()) {
        entry = { kind: "tutor cut", text: progress.answer, thinking: progress.thinking, note: chatProblem(raw), detail: raw };
      } else {
        entry = { kind: "error", text: chatProblem(raw), detail: raw };
      }
      settle(entry);
    } finally {
      send.disabled = false;
      log.scrollTop = log.scrollHeight;
      input.focus();
    }
  });

  restore();
  window.TovranaChat = Object.freeze({ markdownReady: () => markdownReady.then(() => markdown !== null) });
})();
