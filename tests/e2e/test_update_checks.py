"""Update checks against a loopback server that answers the manifest late: a check whose manifest
comes after the 10-second limit fails at the limit on every road the page takes (its "Check for
updates" button and the updater's own check command), its late answer changes nothing, and a
run of slow and quick checks (slow, ok, ok, slow, ok, ok) leaves the program alive with nothing
in its output from a sanitizer or the allocator."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import driver  # noqa: E402
import peers  # noqa: E402
import reports  # noqa: E402
from areas import click, show_area, text, wait  # noqa: E402
from app import check, wait_for  # noqa: E402

# Past the program's 10-second limit for the manifest, as in the field.
SLOW = 15
AVAILABLE = "Version 1.3.83 is available (you have 1.3.82)."
TIMED_OUT = "Update check failed: Timeout was reached"
# What the learner reads of it; the updater's own text stays under Details.
WORDED_TIME_OUT = "The update server did not answer in time."


def page_check(wd, updates, delay):
    """Presses "Check for updates" with the manifest `delay` seconds away; answers the text the
    page shows once the check is over."""
    updates.manifest_delay = delay
    click(wd, "updates-check")
    wait(wd, lambda: areas.node(wd, "updates").get_attribute("data-state") != "checking", 60,
         "the check to end")
    return text(wd, "updates-out")


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-update-checks-")
    cert, key = peers.make_cert(work)
    _, pubkey = peers.minisign_key(work)
    updates = peers.UpdateServer(cert, key, "1.3.83", "Notes.", b"package", "signature")
    settings = peers.write_settings(work, cert, update_pubkey=pubkey, **updates.settings)
    # Installed as an AppImage, as users get it.
    program_exe, appimage, tmp = peers.as_appimage(work, exe)
    env = areas.program_env(work, settings, APPIMAGE=appimage, TMPDIR=tmp)

    with areas.Program(program_exe, "update-checks", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        show_area(wd, "updates")
        # Taken first: after a spell of ten seconds without page messages, WebKit's driver no
        # longer answers a screenshot request.
        program.screenshot("update-checks")

        for n, delay in enumerate([SLOW, 0, 0, SLOW, 0, 0], start=1):
            late_before = updates.late_answers
            shown = page_check(wd, updates, delay)
            if delay:
                check(WORDED_TIME_OUT in shown and "Details" + TIMED_OUT in shown,
                      f"check {n}: the slow manifest fails at the limit ({shown!r})")
                # The late answer arrives while the program has moved on; it must change nothing.
                wait_for(lambda: updates.late_answers > late_before, SLOW + 10, "the late answer to go out")
                time.sleep(0.5)
                check(text(wd, "updates-out") == shown, f"check {n}: the late answer leaves the page as it was")
            else:
                check(shown == AVAILABLE, f"check {n}: the quick manifest is shown ({shown!r})")

        # The updater's own check command, which the page's install steps begin with.
        updates.manifest_delay = SLOW
        try:
            answer = program.session.invoke("plugin:updater|check", {})
            check(False, f"the updater's check answered {answer!r} from a slow manifest")
        except driver.BridgeError as e:
            check(str(e).startswith(TIMED_OUT), f"the updater's check fails at the limit ({e})")
        updates.manifest_delay = 0
        found = program.session.invoke("plugin:updater|check", {})
        check(found and found.get("version") == "1.3.83", "and a quick one finds the release")

        check(program.session.invoke("get_platform") is not None, "the program is alive and answers")
        reports.check_clean(program.session)
    updates.close()
    peers.keep_output(program_exe, exe)
    shutil.rmtree(work, ignore_errors=True)
    print("ok: update checks")


main(sys.argv[1])
