"""Answers that come after the page stopped waiting: a chat stream that goes on after its page
was reloaded, an update check whose page was reloaded before the check's 10-second limit, and a
stream the service breaks off. The new page gets none of the old answers or chunks, the program
stays alive and answers, and its output holds no sanitizer report."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
import reports  # noqa: E402
from areas import click, show_area, text, type_into, wait  # noqa: E402
from app import check, wait_for  # noqa: E402

PIECES = ["Late ", "pieces ", "for a ", "page ", "that is gone."]


def bubbles(wd):
    return wd.execute_script(
        "return [...document.querySelectorAll('#chat-log .msg')].map((m) => { const t = m.querySelector('.text');"
        # An answer is shown formatted; the text it came as is kept beside it.
        " return m.className + ': ' + (t.dataset.source !== undefined ? t.dataset.source : t.textContent); });")


def ask(wd, question):
    type_into(wd, "chat-input", question)
    click(wd, "chat-send")


def reload(wd):
    # The old page answers as ready until the new one replaces it: the mark tells them apart.
    wd.execute_script("window.__beforeReload = true; location.reload()")
    wait(wd, lambda: wd.execute_script("return !window.__beforeReload"), 60, "the page to load again")
    areas.on_main_page(wd)


def manifest_requests(updates):
    return updates.server.requests.count(("GET", "/desktop-tv/latest.json"))


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-late-")
    cert, key = peers.make_cert(work)
    cloud = peers.CloudChat(cert, key, PIECES, hold_after=2)
    _, pubkey = peers.minisign_key(work)
    updates = peers.UpdateServer(cert, key, "1.3.83", "Notes.", b"package", "signature")
    settings = peers.write_settings(work, cert, update_pubkey=pubkey, **cloud.settings, **updates.settings)

    with areas.Program(exe, "late-answers", work, areas.program_env(work, settings)) as program:
        wd = program.window()
        areas.on_main_page(wd)

        # A stream held by the service while its page is reloaded, then let go.
        show_area(wd, "chat")
        ask(wd, "Are you still there?")
        wait(wd, lambda: bubbles(wd)[-1].endswith("Late pieces "), 30, lambda: f"the first pieces ({bubbles(wd)})")
        reload(wd)
        ended = cloud.streams_ended
        cloud.release.set()
        wait_for(lambda: cloud.streams_ended > ended, 30, "the old stream to end")
        time.sleep(1)
        # The window keeps its conversation across the reload: the question, and that its answer
        # did not arrive; no piece of the old stream reaches the new page.
        after = bubbles(wd)
        check(after[:1] == ["msg user: Are you still there?"] and after[-1].startswith("msg error: This answer did not arrive")
              and not any(p in b for b in after for p in ("Late", "that is gone.")),
              f"the new page got nothing of the old stream ({after})")

        # An update check whose page is gone before the check fails at its limit.
        show_area(wd, "updates")
        updates.manifest_delay = 13
        asked = manifest_requests(updates)
        click(wd, "updates-check")
        wait_for(lambda: manifest_requests(updates) > asked, 30, "the check to reach the update server")
        reload(wd)
        wait_for(lambda: updates.late_answers > 0, 30, "the late manifest to go out")
        check(text(wd, "updates-out") == "", f"the new page shows no old answer ({text(wd, 'updates-out')!r})")

        # A stream the service breaks off after two pieces: the page shows what came.
        show_area(wd, "chat")
        cloud.release.clear()
        cloud.cut = True
        ask(wd, "Can you finish?")
        wait(wd, lambda: bubbles(wd)[-1].endswith("Late pieces "), 30, lambda: f"the first pieces ({bubbles(wd)})")
        cloud.release.set()
        wait(wd, lambda: "pending" not in bubbles(wd)[-1], 30, lambda: f"the cut stream to end ({bubbles(wd)})")
        check(bubbles(wd)[-1] == "msg tutor cut: Late pieces ", f"the pieces that came stand, marked as cut off ({bubbles(wd)[-1]})")

        check(program.session.invoke("get_platform") is not None, "the program is alive and answers")
        reports.check_clean(program.session)
    cloud.close()
    updates.close()
    shutil.rmtree(work, ignore_errors=True)
    print("ok: late answers")


main(sys.argv[1])
