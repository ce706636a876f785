// The Chat area: a conversation with the cloud tutor, answered whole or streamed piece by piece.
(function () {
  "use strict";

  const B = window.TovranaBridge;
  const U = window.TovranaUI;
  const $ = U.$;

  const SYSTEM = { role: "system", content: "You are a friendly English tutor. Keep answers short and simple." };
  const log = $("chat-log");
  const input = $("chat-input");
  const send = $("chat-send");
  const streamed = $("chat-stream");
  // Only answered turns join the history: a failed question is shown but not sent again.
  const history = [];

  function bubble(kind, text) {
    const m = B.el("div", { class: "msg " + kind }, [B.el("div", { class: "text", text })]);
    log.append(m);
    log.scrollTop = log.scrollHeight;
    return m;
  }

  // The reasoning the model shows before its answer, folded away under the answer.
  function setThinking(msg, text) {
    let d = msg.querySelector("details");
    if (!text) return;
    if (!d) {
      d = B.el("details", { class: "thinking" }, [B.el("summary", { text: "How the tutor thought" }), B.el("div")]);
      msg.prepend(d);
    }
    d.lastChild.textContent = text;
  }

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

  async function askStreamed(messages, msg) {
    const sessionId = newSessionId();
    let thinking = "";
    let answer = "";
    const text = msg.querySelector(".text");
    const unlisten = await B.listen("gemma4-chunk-" + sessionId, (e) => {
      let p = e.payload;
      if (typeof p === "string") { try { p = JSON.parse(p); } catch (_) { return; } }
      if (!p) return;
      if (typeof p.thinking === "string") {
        thinking += p.thinking;
        setThinking(msg, thinking);
      }
      if (typeof p.response === "string") {
        answer += p.response;
        text.textContent = answer;
        msg.dataset.chunks = String(Number(msg.dataset.chunks || 0) + 1);
      }
      log.scrollTop = log.scrollHeight;
    });
    try {
      return await B.call("stream_gemma4", { messages, sessionId });
    } finally {
      unlisten();
    }
  }

  U.onSubmit("chat-form", async () => {
    const question = input.value.trim();
    if (!question) return;
    input.value = "";
    bubble("user", question);
    send.disabled = true;
    const msg = bubble("tutor pending", "…");
    const messages = [SYSTEM].concat(history, [{ role: "user", content: question }]);
    try {
      const full = streamed.checked ? await askStreamed(messages, msg) : await B.call("call_gemma4", { messages });
      const { thinking, answer } = splitAnswer(typeof full === "string" ? full : "");
      msg.querySelector(".text").textContent = answer || "(The tutor gave no answer.)";
      setThinking(msg, thinking);
      msg.className = "msg tutor";
      history.push({ role: "user", content: question }, { role: "assistant", content: answer });
    } catch (e) {
      msg.className = "msg error";
      msg.querySelector(".text").textContent = "The tutor could not answer: " + B.errorText(e);
    } finally {
      send.disabled = false;
      log.scrollTop = log.scrollHeight;
      input.focus();
    }
  });
})();
