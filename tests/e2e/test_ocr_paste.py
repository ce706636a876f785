"""Pasting an image for its text in the real window: another program (xclip) holds an image on
the X clipboard, the learner clicks the paste box and presses Ctrl+V on the keyboard (xdotool),
and the page shows the image's text; a clipboard holding only text says that it holds no image."""
import contextlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import check  # noqa: E402


@contextlib.contextmanager
def clipboard(display, mime, path):
    """The X clipboard of `display` holds the file's bytes as `mime` while the block runs."""
    env = dict(os.environ, DISPLAY=display)
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", mime, "-i", path], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 10
        while mime not in subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=env,
                                         capture_output=True, text=True).stdout:
            if time.time() > deadline:
                raise AssertionError(f"xclip did not take the clipboard with {mime}")
            time.sleep(0.1)
        yield
    finally:
        owner.terminate()
        owner.wait(timeout=10)


def paste_into(s, css):
    """Clicks the element and presses Ctrl+V as a keyboard would, through the X server."""
    box = s.find(css)
    s.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
    box.click()
    check(s.driver.execute_script("return document.activeElement") == box, f"{css} has the focus")
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+v"], env=dict(os.environ, DISPLAY=s.display),
                   check=True)


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-paste-")
    picture = os.path.join(work, "notice.png")
    subprocess.run(["convert", "-size", "640x160", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64",
                    "-fill", "black", "-annotate", "+30+110", "KEEP LEFT", picture], check=True)
    words = os.path.join(work, "words.txt")
    with open(words, "w") as f:
        f.write("just some words\n")

    with driver.start(exe, "ocr-paste") as s:
        with clipboard(s.display, "image/png", picture):
            paste_into(s, "#ocr-paste")
            s.wait_for(lambda d: "KEEP" in d.execute_script("return document.getElementById('ocr-text').value"), 60,
                       "the text of the pasted image")
            check("Text found" in s.find("#ocr-out").text and s.find("#ocr-speak").is_enabled(),
                  "a pasted image is read and its text can be read aloud")

        with clipboard(s.display, "text/plain", words):
            paste_into(s, "#ocr-paste")
            s.wait_for_text("#ocr-out", "The clipboard holds no image", 20)
            check(True, "a clipboard with only text says that it holds no image")
    print("ok: ocr paste")


main(sys.argv[1])
