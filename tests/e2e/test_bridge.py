"""The page bridge in the real window on the real bundle, driven through the page's own
controls: it keeps answering after every kind of step inside one document (side-navigation
links, pushState and replaceState, back and forward), and a new document gets it anew."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import check  # noqa: E402

exe = sys.argv[1]
REFUSAL = "IPC call refused"


def list_folder(s, folder):
    """Lists the folder with the media area's own form; returns the answer the page shows."""
    s.driver.execute_script("document.getElementById('media-out').textContent = ''")
    field = s.find("#media-dir")
    field.clear()
    field.send_keys(folder)
    s.click("#media-dir-list")
    return s.wait_for(lambda d: (lambda t: t if t and t != "Working…" else None)(s.find("#media-out").text), 15,
                      "the folder's answer")


with driver.start(exe, "bridge") as s:
    music = os.path.join(s.home, "Music")
    os.makedirs(music)
    shutil.copy(os.path.join(os.path.dirname(__file__), "..", "..", "out", "Intro-Music.mp3"),
                os.path.join(music, "intro.mp3"))

    def nav(area):
        s.click(f'nav.side a[href="#{area}"]')
        s.wait_for(lambda d: d.current_url.endswith("#" + area), 10, f"the {area} area")

    def history(script, expected_path):
        s.driver.execute_script(script)
        s.wait_for(lambda d: d.current_url.split(driver.ORIGIN, 1)[-1] == expected_path, 10, expected_path)

    def back(expected):
        s.driver.back()
        s.wait_for(lambda d: d.current_url.endswith(expected), 10, "the step back")

    def forward(expected):
        s.driver.forward()
        s.wait_for(lambda d: d.current_url.endswith(expected), 10, "the step forward")

    # Each step is taken from where the one before left the page.
    steps = [
        ("a side-navigation link", lambda: nav("media")),
        ("another link", lambda: nav("reading")),
        ("back", lambda: back("#media")),
        ("forward", lambda: forward("#reading")),
        ("back again", lambda: back("#media")),
        ("pushState", lambda: history("history.pushState({}, '', '/pushed?x=1#media')", "/pushed?x=1#media")),
        ("replaceState", lambda: history("history.replaceState({}, '', '/replaced#media')", "/replaced#media")),
        ("back out of the pushed entry", lambda: back("/#media")),
    ]
    for what, step in steps:
        step()
        answer = list_folder(s, music)
        check(answer == "1 audio file.", f"after {what} the page's call still answers ({answer!r})")

    # A new document is a new page: it asks for its own secret and its calls answer.
    s.click('nav.side a[href="/privacy"]')
    s.wait_for(lambda d: d.current_url == driver.ORIGIN + "/privacy", 15, "the privacy page")
    s.driver.back()
    s.wait_for(lambda d: d.current_url.split("#")[0] == driver.ORIGIN + "/" and
               d.execute_script("return document.readyState") == "complete", 15, "the main page again")
    answer = list_folder(s, music)
    check(answer == "1 audio file.", f"the main page loaded anew answers too ({answer!r})")
    check(REFUSAL not in s.log_text(), "no call of the program's own page was refused")

print("bridge: all checks passed")
