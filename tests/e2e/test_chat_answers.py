"""What the Chat area shows of answers that are not plain, in the real window against a loopback
cloud service: Markdown shown formatted with nothing of its HTML run, a stream that ends without
its end marker marked as cut off, a stream that breaks keeping the text already shown, and a
reply in another form worded. Then a sign-in that waits in the browser: a second click does not
start another, and the window's visit to the sign-in page loses neither the conversation nor a
half-typed message."""
import json
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import click, show_area, text, type_into, wait, wait_text  # noqa: E402
from app import check  # noqa: E402

MARKDOWN = ("Use **the past tense** here:\n\n* I *walked*\n* I `went`\n\n"
            "<img src=x onerror=\"document.title='ran'\"><script>document.title='ran'</script>")


class Service:
    """The cloud chat endpoint; `mode` says how the next answer goes."""

    def __init__(self, cert, key):
        self.mode = "markdown"
        self.bodies = []
        self.server = peers.TlsServer(cert, key, {("POST", peers.CloudChat.MODEL): self.answer})
        self.settings = {"cloud_api_base": self.server.base, "cloud_account_id": "acct",
                         "cloud_api_token": "test-token"}

    @staticmethod
    def events(h, pieces, done, length=None):
        body = b"".join(b"data: " + json.dumps({"choices": [{"delta": {"content": p}}]}).encode() + b"\n\n"
                        for p in pieces) + (b"data: [DONE]\n\n" if done else b"")
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        if length is not None:
            h.send_header("Content-Length", str(length))
        h.end_headers()
        h.wfile.write(body)
        h.wfile.flush()

    def answer(self, h):
        body = json.loads(h.body() or b"{}")
        self.bodies.append(body)
        if self.mode == "markdown":
            self.events(h, [MARKDOWN[:20], MARKDOWN[20:]], done=True)
        elif self.mode == "no-marker":
            self.events(h, ["The present perfect joins ", "the past to"], done=False)
            # The service ends its answer as a server does, with TLS's close_notify: only the end
            # marker is missing, not the end of the stream.
            try:
                h.connection.settimeout(5)
                h.connection.unwrap()
            except (OSError, ValueError):
                pass
        elif self.mode == "broken":
            # More is announced than comes: the transfer fails once the shown text is in.
            self.events(h, ["Half of an ", "answer"], done=False, length=100000)
        elif self.mode == "not-json" and not body.get("stream"):
            h.reply(200, b"<html><body>Service maintenance</body></html>", "text/html")
        else:
            h.reply(500, {"error": "unexpected " + self.mode})

    def close(self):
        self.server.close()


class WaitingProvider(peers.SignInProvider):
    """A provider whose page the learner leaves open: it answers only once `release` is set,
    and then with a refusal, as if they cancelled."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.release = threading.Event()
        self.deny = True

    def authorise(self, h):
        self.release.wait(25)
        super().authorise(h)


MARKDOWN_READY = "const done = arguments[arguments.length - 1]; window.TovranaChat.markdownReady().then(done, () => done(false));"


def authorisations(provider):
    return [r for r in provider.server.requests if r[1].startswith("/o/oauth2/v2/auth")]


def bubbles(wd):
    return wd.execute_script("""
        return [...document.querySelectorAll('#chat-log .msg')].map((m) => ({
            kind: m.className, html: m.querySelector('.text').innerHTML,
            text: m.querySelector('.text').firstChild ? m.querySelector('.text').innerText : '',
            note: m.querySelector('.note') ? m.querySelector('.note').firstChild.textContent : '',
            detail: m.querySelector('details.detail code') ? m.querySelector('details.detail code').textContent : '' }));
    """)


def ask(wd, question, count):
    type_into(wd, "chat-input", question)
    click(wd, "chat-send")
    wait(wd, lambda: len(bubbles(wd)) == count and "pending" not in bubbles(wd)[-1]["kind"], 60, f"the answer to {question!r}")
    return bubbles(wd)[-1]


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-chat-answers-")
    cert, key = peers.make_cert(work)
    service = Service(cert, key)
    provider = WaitingProvider(cert, key, subject="118000077", email="waiting@example.com")
    env = areas.signed_in_env(work, cert, provider, **service.settings)

    with areas.Program(exe, "chat-answers", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        check(wd.execute_async_script(MARKDOWN_READY), "the Markdown libraries are loaded")
        show_area(wd, "chat")

        last = ask(wd, "How do I say it?", 2)
        check(last["kind"] == "msg tutor" and "<strong>the past tense</strong>" in last["html"]
              and "<li>I <em>walked</em></li>" in last["html"] and "<code>went</code>" in last["html"],
              f"the Markdown answer is shown formatted ({last['html']})")
        check("&lt;img" in last["html"] and "<img" not in last["html"] and "<script" not in last["html"]
              and wd.execute_script("return document.title") == "Tovrana",
              "HTML in the answer is shown as text and nothing of it runs")
        program.screenshot("chat-markdown")

        cases = [
            # mode, what the bubble is, the answer text it keeps, the note under it
            ("no-marker", "msg tutor cut", "The present perfect joins the past to",
             "The answer was cut off: the chat service stopped before it had finished."),
            ("broken", "msg tutor cut", "Half of an answer",
             "The connection to the chat service dropped before the answer was finished."),
        ]
        for n, (mode, kind, kept, note) in enumerate(cases):
            service.mode = mode
            last = ask(wd, "Tell me more (" + mode + ")", 4 + 2 * n)
            check(last["kind"] == kind and last["text"].strip() == kept and last["note"].startswith(note),
                  f"{mode}: the text shown stays, marked as unfinished ({last})")
        check(bubbles(wd)[-1]["detail"].startswith("Stream read error: "), "the broken stream's own text is under Details")

        service.mode = "not-json"
        click(wd, "chat-stream")
        last = ask(wd, "And whole?", 8)
        check(last["kind"] == "msg error" and last["text"].startswith(
            "The chat service answered in a form Tovrana does not understand"), f"a reply in another form is worded ({last})")
        program.screenshot("chat-answers")

        # A sign-in left waiting in the browser; a half-typed message in the box.
        type_into(wd, "chat-input", "I have been learning for")
        shown = [(b["kind"], b["text"]) for b in bubbles(wd)]
        show_area(wd, "account")
        click(wd, "account-signin")
        wait_text(wd, "account-out", "Continue in your browser")
        wait(wd, lambda: len(authorisations(provider)) == 1, 10, "the browser to ask the provider")
        click(wd, "account-signin")
        wait_text(wd, "account-out", "A sign-in is already waiting for your browser")
        time.sleep(1)
        check(len(authorisations(provider)) == 1, "a second click starts no second attempt")
        program.screenshot("chat-signin-waiting")

        # The learner gives up at the provider: the window goes to the sign-in page and back.
        provider.release.set()
        wait(wd, lambda: wd.execute_script("return location.pathname") == "/desktop-auth", 60, "the sign-in page")
        click(wd, "auth-return")
        areas.on_main_page(wd)
        wd.execute_async_script(MARKDOWN_READY)
        check([(b["kind"], b["text"]) for b in bubbles(wd)] == shown, "the conversation is shown again")
        check(wd.execute_script("return document.getElementById('chat-input').value") == "I have been learning for",
              "the half-typed message is back")
        # The conversation goes on where it was.
        service.mode = "markdown"
        ask(wd, "One more?", 10)
        sent = [m["role"] for m in service.bodies[-1]["messages"]]
        check(sent == ["user", "assistant"] * 2 + ["user"], f"the restored history goes along ({sent})")
    service.close()
    provider.close()
    print("ok: chat answers")


main(sys.argv[1])
