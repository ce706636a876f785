"""What the voice engines and the text taken from images tell a learner, in the real window: an
engine whose status says it cannot speak keeps Speak off and says why; the engines' failures
(the child-program engine, the online voice) are worded with their own text under "Details";
"Read aloud" after OCR shows its real outcome where it was pressed; and the OCR program's
complaints about a file (a text file named .png among them) are worded."""
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)
res = setup.prepare_resources(speech, build)
files = tempfile.mkdtemp(prefix="tovrana-voice-engines-")


def picture(name, words):
    path = os.path.join(files, name)
    subprocess.run(["convert", "-size", "640x140", "xc:white", "-font", "DejaVu-Sans", "-fill", "black", "-pointsize", "56",
                    "-annotate", "+24+92", words, path] if words else
                   ["convert", "-size", "320x120", "xc:white", path], check=True, capture_output=True)
    return path


def worded(s, css):
    """The words shown, and the backend's text under Details (None when there is none)."""
    return s.driver.execute_script("""
        const out = document.querySelector(arguments[0]);
        const code = out.querySelector('details code');
        return [out.firstChild ? out.firstChild.textContent : '', code ? code.textContent : null];
    """, css)


def ocr(s, path):
    # The path is put in the field whole: typed key by key, a long one takes the driver seconds.
    s.driver.execute_script("const f = document.getElementById('ocr-path'); f.value = arguments[0];"
                            "f.dispatchEvent(new Event('input', {bubbles: true}));", path)
    before = s.find("#ocr-out").get_attribute("textContent") if s.find("#ocr-out").is_displayed() else ""
    s.click("#ocr-read")
    s.wait_for(lambda d: s.find("#ocr-out").is_displayed() and "Reading the text" not in s.find("#ocr-out").text
               and s.find("#ocr-out").get_attribute("textContent") != before, 60, "the OCR outcome")
    return worded(s, "#ocr-out")


def read_aloud(s):
    s.click("#ocr-speak")
    s.wait_for(lambda d: "Preparing speech" not in s.find("#ocr-out").text, 60, "the read-aloud outcome")
    return worded(s, "#ocr-out")


def engine(s, value):
    s.driver.execute_script("document.getElementById('voice-engine').scrollIntoView({block: 'center'})")
    Select(s.find("#voice-engine")).select_by_value(value)


def speak(s, text):
    field = s.find("#voice-text")
    field.clear()
    field.send_keys(text)
    s.click("#voice-speak")
    s.wait_for(lambda d: s.find("#voice-out").is_displayed() and "Preparing" not in s.find("#voice-out").text, 60,
               "the outcome")
    return worded(s, "#voice-out")


hello = picture("hello.png", "HELLO WORLD")
blank = picture("blank.png", "")
not_image = os.path.join(files, "notes.png")
with open(not_image, "w") as f:
    f.write("my shopping list\nbread\nmilk\n")

# The product build: no tokenizer files, no offline voice engine, and an online voice whose
# service address never resolves.
with driver.start(program, "voice-engines-product", env={"XDG_DATA_HOME": setup.data_home()}) as s:
    s.wait_for_text("#voice-engine-state", "cannot speak with the neural voice", 20)
    engine(s, "piper")
    s.wait_for_text("#voice-engine-state", "The offline voice engine is not installed on this computer", 20)
    check(not s.find("#voice-speak").is_enabled() and not s.find("#voice-model").is_displayed(),
          "an engine whose status says it is not installed keeps Speak off")
    engine(s, "online")
    check(s.find("#voice-speak").is_enabled() and not s.find("#voice-engine-state").is_displayed(),
          "the online voice may be tried")
    shown, raw = speak(s, "Hello")
    check(shown.startswith("The online voice service could not be found: its name does not resolve.")
          and raw.startswith("Edge TTS failed: WS connect error: "), f"an address that never resolves is worded ({shown!r}, {raw!r})")
    setup.screenshot(s, "voice-online-unresolved", build, "#voices")

    cases = [
        # the file, the words shown
        (not_image, "That file is not an image that can be read"),
        (os.path.join(files, "missing.png"), "There is no file at that path."),
        (blank, "No text was found in this image."),
    ]
    for path, words in cases:
        shown, raw = ocr(s, path)
        check(shown.startswith(words) and raw, f"{os.path.basename(path)}: {shown!r} (details {raw!r})")
    check(not s.find("#ocr-speak").is_enabled(), "without text there is nothing to read aloud")
    setup.screenshot(s, "ocr-not-image", build, "#reading")

    engine(s, "neural")
    shown, _ = ocr(s, hello)
    check(shown.startswith("Text found"), f"the text of the picture is found ({shown!r})")
    shown, _ = read_aloud(s)
    check(shown.startswith("The text could not be read aloud. This build of Tovrana cannot speak with the neural voice"),
          f"Read aloud says where it was pressed that the chosen voice cannot speak ({shown!r})")

# The test build: the offline engine's stand-in speaks, then fails, then is gone; the online
# voice's service is not there.
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
port = closed.getsockname()[1]
closed.close()
settings = os.path.join(files, "settings.json")
with open(settings, "w") as f:
    json.dump({"readaloud_host": "localhost", "readaloud_port": port}, f)
env = {"XDG_DATA_HOME": setup.data_home(voice_model=True), "TOVRANA_TEST_SETTINGS": settings}
with driver.start(speech, "voice-engines", env=env) as s:
    engine(s, "piper")
    s.wait_for(lambda d: len(Select(s.find("#voice-list")).options) == 2, 20, "the offline voices")
    shown, _ = ocr(s, hello)
    check(shown.startswith("Text found"), "the text of the picture is found")
    shown, _ = read_aloud(s)
    check(shown == "Reading aloud with the offline voice." and s.find("#ocr-out").get_attribute("class") == "out ok"
          and setup.state(s, "#voice-player .speech-player") in ("playing", "ended"),
          f"Read aloud says the text is being read ({shown!r})")

    piper = os.path.join(res, "piper", "piper")
    setup.executable(piper, "#!/bin/sh\ncat >/dev/null\necho 'the voice model is damaged' >&2\nexit 1\n")
    shown, raw = read_aloud(s)
    check(shown == "The text could not be read aloud. The offline voice engine failed while speaking this text."
          and raw.startswith("Piper execution failed (status ") and "the voice model is damaged" in raw,
          f"a failure of the engine is shown where Read aloud was pressed ({shown!r}, {raw!r})")
    setup.screenshot(s, "read-aloud-failed", build, "#reading")

    os.remove(piper)
    shown, raw = speak(s, "Hello")
    check(shown.startswith("The offline voice engine is not installed on this computer")
          and raw.startswith("Piper binary not found at "), f"a missing engine program is worded ({shown!r})")
    check(not s.find("#voice-speak").is_enabled(), "and Speak is off for it from then on")

    engine(s, "online")
    shown, raw = speak(s, "Hello")
    check(shown.startswith("The online voice service could not be reached: nothing took the connection")
          and raw.startswith("Edge TTS failed: WS connect error: "), f"a service that does not answer is worded ({shown!r})")
    setup.screenshot(s, "voice-online-refused", build, "#voices")

print("voice engines: all checks passed")
