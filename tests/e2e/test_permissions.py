"""What a page may use in the real window. Through WebDriver: the microphone works in the main
page with WebKit's mock device. On its own (a WebDriver session grants every capture itself):
the main page gets the microphone and nothing else, and the window refuses to show a page of
another origin, which could otherwise ask for the microphone there."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import App, Xvfb, check, wait_for  # noqa: E402

exe, media_exe = sys.argv[1], sys.argv[4]
MOCK = {"TOVRANA_TEST_MOCK_CAPTURE": "1"}

with driver.start(exe, "permissions", env=MOCK) as s:
    got = s.driver.execute_async_script("""const done = arguments[0];
        navigator.mediaDevices.getUserMedia({audio: true}).then(
          st => { const t = st.getAudioTracks(); t.forEach(x => x.stop()); done(t.length + " " + t[0].label); },
          e => done("refused " + e.name));""")
    check(got.startswith("1 Mock audio device"), f"the main page records from the mock microphone ({got})")


def log_line(app, marker):
    try:
        with open(app.log_path, encoding="utf-8", errors="replace") as f:
            return next((l.split(marker, 1)[1] for l in f.read().split("\n") if marker in l), None)
    except OSError:
        return None


with Xvfb() as x:
    app = App(media_exe, x.display)
    app.env = driver.program_env(app.home, x.display, MOCK)
    app.start()
    try:
        results = json.loads(wait_for(lambda: log_line(app, "E2E-MEDIA "), 60, "the page's permission results"))
        expected = {
            "audio": "granted audio",
            "video": "refused NotAllowedError",
            "audio+video": "refused NotAllowedError",
            "geolocation": "refused 1",
            "notifications": "denied",
        }
        for ask, answer in expected.items():
            check(results.get(ask) == answer, f"{ask} in the main page: {results.get(ask)}")
        other = wait_for(lambda: log_line(app, "E2E-MEDIA-OTHER "), 30, "the other-origin page")
        check(other == "stayed on the main page", f"the window does not go to a page of another origin: {other}")
        check("navigation of the main window refused: http://127.0.0.1:3002/other.html" in open(app.log_path).read(),
              "the refused navigation is logged")
    finally:
        app.stop()

print("permissions: all checks passed")
