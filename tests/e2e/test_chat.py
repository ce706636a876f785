"""The Chat area in the real window against a loopback cloud service: a streamed answer shows up
piece by piece while it is written, a whole answer arrives at once, and a service that fails or
is gone is reported in the conversation."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
import reports  # noqa: E402
from areas import click, show_area, type_into, wait  # noqa: E402
from app import check  # noqa: E402

PIECES = ["Hello", "! Let us ", "practise ", "the past ", "tense."]


def bubbles(wd):
    """Each bubble's kind, the answer's own text (an answer is shown formatted), and the pieces it
    was streamed in."""
    return wd.execute_script("""
        return [...document.querySelectorAll('#chat-log .msg')].map((m) => {
            const t = m.querySelector('.text');
            return { kind: m.className, text: t.dataset.source ?? t.textContent, chunks: Number(m.dataset.chunks || 0) };
        });
    """)


def ask(wd, question):
    type_into(wd, "chat-input", question)
    click(wd, "chat-send")


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-chat-")
    cert, key = peers.make_cert(work)
    cloud = peers.CloudChat(cert, key, PIECES, hold_after=2)
    env = areas.program_env(work, peers.write_settings(work, cert, **cloud.settings))

    with areas.Program(exe, "chat", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        show_area(wd, "chat")

        # Streamed: the first two pieces are on screen while the service still holds the rest.
        ask(wd, "Can we practise?")
        wait(wd, lambda: bubbles(wd)[-1]["text"] == "Hello! Let us ", 30, lambda: f"the first pieces ({bubbles(wd)})")
        last = bubbles(wd)[-1]
        check("pending" in last["kind"] and last["chunks"] == 2, f"the answer is still being written ({last})")
        program.screenshot("chat-streaming")
        cloud.release.set()
        wait(wd, lambda: bubbles(wd)[-1]["kind"] == "msg tutor", 30, "the answer to finish")
        last = bubbles(wd)[-1]
        check(last["text"] == "".join(PIECES) and last["chunks"] == len(PIECES),
              f"the whole answer, piece by piece ({last})")
        first = cloud.bodies[0]
        check(first["stream"] is True and first["messages"][-1]["content"].endswith("Can we practise?"),
              "the service got the streamed request with the question")

        # Whole answers: the next question carries the conversation so far.
        click(wd, "chat-stream")
        ask(wd, "And the future?")
        wait(wd, lambda: len(bubbles(wd)) == 4 and bubbles(wd)[-1]["kind"] == "msg tutor", 30, "the whole answer")
        check(bubbles(wd)[-1]["text"] == "".join(PIECES), "the whole answer is shown")
        second = cloud.bodies[1]
        check("stream" not in second and [m["role"] for m in second["messages"]] == ["user", "assistant", "user"],
              f"the conversation went along ({[m['role'] for m in second['messages']]})")
        program.screenshot("chat")

        # The service down: the error stands in the conversation, the question can be asked again.
        cloud.close()
        click(wd, "chat-stream")
        ask(wd, "Are you there?")
        wait(wd, lambda: bubbles(wd)[-1]["kind"] == "msg error", 60, "the error")
        worded = wd.execute_script("return document.querySelector('#chat-log .msg:last-child .text').firstChild.textContent")
        check(worded.startswith("The tutor could not be reached. The chat service could not be reached"),
              f"the error is worded ({worded})")
        check("Request failed: " in bubbles(wd)[-1]["text"], "the service's own text is kept under Details")
        check(areas.node(wd, "chat-send").is_enabled(), "the user can ask again")
        reports.check_clean(program.session)
    print("ok: chat")


main(sys.argv[1])
