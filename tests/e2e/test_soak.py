"""A few minutes in the real window through many areas in turn, as a long session of a learner:
update checks quick and slow (past the 10-second limit), chat answers streamed whole and broken
off, a book opened and paged, words recorded and scored, the neural voice speaking and stopped.
At the end the program is alive and answers, its output holds no sanitizer report, and (in a
build without AddressSanitizer) its resident memory is within RSS_BOUND_MIB of what it was
after the first round."""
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
import speech_setup as setup  # noqa: E402
from areas import click, show_area, text, type_into, wait  # noqa: E402
from app import check  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402

# How long the rounds go on, and at most how many there are.
SOAK_SECONDS = 180
MAX_ROUNDS = 12
# Growth of the program's resident memory allowed from the end of the first round to the end.
RSS_BOUND_MIB = 60
EMAIL = "long.session@example.com"
PIECES = ["Practice ", "makes ", "perfect, ", "they ", "say."]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS for the program")


def bubbles(wd):
    return wd.execute_script(
        "return [...document.querySelectorAll('#chat-log .msg')].map((m) => { const t = m.querySelector('.text');"
        # An answer is shown formatted; the text it came as is kept beside it.
        " return m.className + ': ' + (t.dataset.source !== undefined ? t.dataset.source : t.textContent); });")


def update_check(s, updates, delay):
    wd = s.driver
    show_area(wd, "updates")
    updates.manifest_delay = delay
    click(wd, "updates-check")
    # Page calls go on meanwhile, as a learner's page makes them: once ten seconds pass without
    # any, WebKit's driver stops answering some of its commands.
    wait(wd, lambda: s.invoke("get_platform") and areas.node(wd, "updates").get_attribute("data-state") != "checking",
         60, "the check")
    shown = text(wd, "updates-out")
    expected = "Update check failed: Timeout was reached" if delay else "Version 1.3.83 is available"
    if expected not in shown:
        raise AssertionError(f"the check with the manifest {delay} s away shows {shown!r}")


def chat(wd, cloud, cut):
    show_area(wd, "chat")
    if not areas.node(wd, "chat-stream").is_selected():
        click(wd, "chat-stream")
    cloud.cut = cut
    count = len(bubbles(wd))
    type_into(wd, "chat-input", "One more question?")
    click(wd, "chat-send")
    wait(wd, lambda: len(bubbles(wd)) == count + 2 and "pending" not in bubbles(wd)[-1], 30, "the answer")
    expected = ("msg tutor cut: " + "".join(PIECES[:2])) if cut else ("msg tutor: " + "".join(PIECES))
    if bubbles(wd)[-1] != expected:
        raise AssertionError(f"the chat shows {bubbles(wd)[-1]!r}")


def read_book(wd, name):
    show_area(wd, "reading")
    reader = lambda: wd.execute_script("return window.TovranaReader.state();")  # noqa: E731
    wd.execute_script("""
        const li = [...document.querySelectorAll('#reading-list li')].find((l) => l.querySelector('.name').textContent === arguments[0]);
        [...li.querySelectorAll('button')].find((b) => b.textContent === 'Open').click();""", name)
    wait(wd, lambda: reader()["state"] == "open" and reader()["rendered"] >= 1, 30, "the book")
    first = reader()["rendered"]
    for n in range(1, 4):
        click(wd, "reader-next")
        wait(wd, lambda: reader()["rendered"] == first + n, 30, f"page {first + n}")
    click(wd, "reader-close")


def record(s):
    show_area(s.driver, "pronunciation")
    setup.record(s, "pron", 1.0)
    s.wait_for(lambda d: setup.state(s, "#pron-recorder .recorder") == "idle" and s.find("#pron-result").is_displayed(),
               60, "the word's score")


def speak_and_stop(s):
    show_area(s.driver, "voices")
    player = "#voice-player .speech-player"
    plays = int(s.find(player).get_attribute("data-plays"))
    field = s.find("#voice-text")
    field.clear()
    field.send_keys("Hello world. " * 20)
    s.click("#voice-speak")
    s.wait_for(lambda d: int(s.find(player).get_attribute("data-plays")) > plays or s.find("#voice-out").is_displayed()
               and "Preparing" not in s.find("#voice-out").text, 60, "the speech")
    if s.find("#voice-out").is_displayed():
        raise AssertionError("speaking failed: " + s.find("#voice-out").text)
    stop = s.find(f"{player} .stop-audio")
    if stop.is_enabled():
        stop.click()
    s.wait_for(lambda d: s.find(player).get_attribute("data-state") in ("ended", "paused", "stopped", "ready"), 30,
               "the voice to stop")


def main(program):
    work = tempfile.mkdtemp(prefix="tovrana-soak-")
    build = setup.build_dir_of(program)
    speech = setup.speech_program(program)
    setup.prepare_resources(speech, build)
    data = setup.data_home(phoneme_label=10, voice_model=True)
    book = os.path.join(work, "Soak Reader.pdf")
    # Each round turns three pages on from where the last one stopped.
    peers.make_pdf(book, 1 + 3 * MAX_ROUNDS)

    cert, key = peers.make_cert(work)
    cloud = peers.CloudChat(cert, key, PIECES, hold_after=2)
    cloud.release.set()  # the pieces come as fast as they are read
    _, pubkey = peers.minisign_key(work)
    updates = peers.UpdateServer(cert, key, "1.3.83", "Notes.", b"package", "signature")
    # The library is the signed-in user's: sign-in goes through a loopback provider.
    provider = peers.SignInProvider(cert, key, subject="2718", email=EMAIL)
    env = areas.signed_in_env(work, cert, provider, update_pubkey=pubkey, **cloud.settings, **updates.settings)
    env.update({"XDG_DATA_HOME": data, "TOVRANA_TEST_MOCK_CAPTURE": "1"})

    with driver.start(speech, "soak", env=env) as s:
        wd = s.driver
        wd.file_detector = UselessFileDetector()  # a typed path is text, not an upload
        areas.on_main_page(wd)
        areas.sign_in(wd, EMAIL)
        show_area(wd, "reading")
        type_into(wd, "reading-path", book)
        click(wd, "reading-import")
        wait(wd, lambda: "Soak Reader.pdf" in wd.execute_script(
            "return [...document.querySelectorAll('#reading-list li .name')].map((n) => n.textContent);"), 30, "the book")

        start, rounds, baseline = time.time(), 0, None
        while rounds < MAX_ROUNDS and (rounds < 2 or time.time() - start < SOAK_SECONDS):
            rounds += 1
            update_check(s, updates, 0)
            if rounds % 3 == 2:
                update_check(s, updates, 12)
            chat(wd, cloud, cut=rounds % 2 == 0)
            read_book(wd, "Soak Reader.pdf")
            record(s)
            speak_and_stop(s)
            if baseline is None:
                baseline = rss_mib(s.program_pid)
            print(f"round {rounds}: {time.time() - start:.0f} s, resident {rss_mib(s.program_pid):.0f} MiB")

        end = rss_mib(s.program_pid)
        print(f"resident memory after round 1: {baseline:.0f} MiB, at the end: {end:.0f} MiB, bound +{RSS_BOUND_MIB} MiB")
        # AddressSanitizer keeps freed memory in its quarantine on purpose: there only the
        # sanitizer's reports count.
        if "ASAN_OPTIONS" not in os.environ:
            check(end <= baseline + RSS_BOUND_MIB, f"resident memory stays within {RSS_BOUND_MIB} MiB of the first round")
        check(s.invoke("get_platform") is not None, f"the program is alive and answers after {rounds} rounds")
        reports.check_clean(s)
    cloud.close()
    updates.close()
    provider.close()
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)
    print("ok: soak")


main(sys.argv[1])
