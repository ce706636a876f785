"""An accessibility check of the main page in the real window: every control, those of the
page's markup and those its scripts add (recorders, players, listed files), hidden or shown,
has an accessible name, the outputs that report a result are live regions, and a button pressed
by keyboard keeps the focus through the command it runs."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import click, type_into, wait_text  # noqa: E402
from app import check  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

# The accessible name as the name computation finds it for these elements: a reference, a
# label of its own, an associated or wrapping label, the content of a button or link, a title,
# and for text fields the placeholder last.
UNNAMED = """
const CONTROLS = "a[href], button, input:not([type=hidden]), select, textarea, [tabindex], [role=button], " +
  "[role=textbox], [role=checkbox], [role=slider], [contenteditable]";
const textOf = (n) => (n ? (n.getAttribute("aria-label") || n.textContent || "").trim() : "");
function name(el) {
  const ref = el.getAttribute("aria-labelledby");
  if (ref) return ref.split(/\\s+/).map((id) => textOf(document.getElementById(id))).join(" ").trim();
  if ((el.getAttribute("aria-label") || "").trim()) return el.getAttribute("aria-label").trim();
  if (el.labels && el.labels.length) return [...el.labels].map((l) => l.textContent.trim()).join(" ");
  if (el.matches("button, a, [role=button]")) {
    const alt = [...el.querySelectorAll("img[alt]")].map((i) => i.alt).join(" ");
    if ((el.textContent + alt).trim()) return (el.textContent + alt).trim();
  }
  if ((el.getAttribute("title") || "").trim()) return el.title.trim();
  if (el.matches("input, textarea") && (el.placeholder || "").trim()) return el.placeholder.trim();
  return "";
}
return [...document.querySelectorAll(CONTROLS)].filter((el) => !name(el))
  .map((el) => el.outerHTML.slice(0, 160));
"""

# The outputs that report a result, each of which must be announced when it changes.
LIVE = ["#pron-out", "#pron-result .score-line", "#stt-out", "#stt-result .score-line", "#stt-model",
        "#voice-out", "#voice-ipa-out", "#voice-player .player-status", "#player-status", "#reading-out",
        "#ocr-out", "#media-out", "#chat-log", "#pron-recorder .rec-note", "#stt-recorder .rec-note"]

NOT_LIVE = """
return arguments[0].filter((css) => {
  const el = document.querySelector(css);
  if (!el) return true;
  const live = el.closest("[aria-live], [role=status], [role=alert], [role=log]");
  return !live || live.getAttribute("aria-live") === "off";
});
"""


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-accessibility-")
    music = os.path.join(work, "home", "Music")
    os.makedirs(music)
    peers.make_wav(os.path.join(music, "tone.wav"), 1, 440)
    cert, _ = peers.make_cert(work)
    env = areas.program_env(work, peers.write_settings(work, cert))

    with areas.Program(exe, "accessibility", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        # Controls that scripts add: a listed audio file with its Play button.
        areas.show_area(wd, "media")
        type_into(wd, "media-dir", music)
        click(wd, "media-dir-list")
        wait_text(wd, "media-out", "1 audio file.")

        count = wd.execute_script("return document.querySelectorAll('button, input, select, textarea, a[href]').length")
        unnamed = wd.execute_script(UNNAMED)
        check(not unnamed, f"each of the page's {count} controls has an accessible name ({unnamed})")
        not_live = wd.execute_script(NOT_LIVE, LIVE)
        check(not not_live, f"the outputs that report results are live regions ({not_live})")

        # A button is off while its command runs; pressed by keyboard, it keeps the focus after.
        button = wd.find_element("id", "media-cache-clear")
        wd.execute_script("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus()", button)
        ActionChains(wd).send_keys(Keys.ENTER).perform()
        wait_text(wd, "media-out", "The cache was already empty.")
        focused = wd.execute_script("return document.activeElement.id || document.activeElement.tagName")
        check(focused == "media-cache-clear", f"the pressed button has the focus again once its answer is shown ({focused})")
    print("ok: accessibility")


main(sys.argv[1])
