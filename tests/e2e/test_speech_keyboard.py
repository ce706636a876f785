"""The speaking areas by keyboard and by eye, in the real window with WebKit's mock microphone:
Enter alone records, stops and records again because the focus moves to the button that takes
over; Space does the same in word practice, where a recording that reaches its limit says so
and keeps saying so under the score; an empty sentence is not recorded; a recording stopped by
another area's does not leave the old score under "Recording stopped."; the neural voices are
grouped by language under readable names, the engine menu shows its names whole, and a long
IPA text scrolls inside its box."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from speech_setup import state  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

AH = 25
VOICES = ("af_bella", "am_adam", "bf_emma", "jf_alpha", "zz_mystery")

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)
setup.prepare_resources(speech, build, transcript="the quick brown fox jumps over the lazy dog", voices=VOICES)


def press(s, key):
    """One key press on whatever has the focus, as the keyboard gives it."""
    ActionChains(s.driver).send_keys(key).perform()


def focused(s):
    return s.driver.execute_script("const a = document.activeElement; return a.className + '|' + a.textContent;")


def recorder(s, area):
    return state(s, f"#{area}-recorder .recorder")


def set_text(s, css, text):
    field = s.find(css)
    s.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
    field.clear()
    if text:
        field.send_keys(text)
    return field


# The natural width of a menu: a copy of it on its own, sized by its options alone.
NATURAL_WIDTH = """
const menu = document.querySelector(arguments[0]);
const copy = menu.cloneNode(true);
copy.removeAttribute("id");
copy.style.cssText = "position: absolute; visibility: hidden; width: auto; flex: none; max-width: none";
menu.parentNode.append(copy);
const width = copy.getBoundingClientRect().width;
copy.remove();
return [menu.getBoundingClientRect().width, width];
"""

data = setup.data_home(phoneme_label=AH)
with driver.start(speech, "speech-keyboard", env={"XDG_DATA_HOME": data, "TOVRANA_TEST_MOCK_CAPTURE": "1"}) as s:
    s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "ready", 30, "the speech model")

    # An empty sentence box: nothing is recorded, and the learner is told why.
    set_text(s, "#stt-text", "")
    s.click("#stt-recorder .rec-start")
    s.wait_for_text("#stt-out", "Type or pick a sentence first.", 10)
    check(recorder(s, "stt") == "idle", "an empty sentence is not recorded")

    # Enter alone: Tab from the sentence to Record, then Enter for every step.
    set_text(s, "#stt-text", "The quick brown fox jumps over the lazy dog.")
    press(s, Keys.TAB)
    check(focused(s).startswith("btn primary rec-start"), f"Tab from the sentence reaches Record ({focused(s)})")
    for attempt in (1, 2):
        press(s, Keys.ENTER)
        s.wait_for(lambda d: recorder(s, "stt") == "recording", 15, "the recording to start")
        check(focused(s) == "btn rec-stop|Stop", f"attempt {attempt}: while recording, Stop has the focus ({focused(s)})")
        time.sleep(1.2)
        press(s, Keys.ENTER)
        s.wait_for_text("#stt-percent", "%", 30)
        check(focused(s).endswith("|Record sentence"), f"attempt {attempt}: once stopped, Record has the focus ({focused(s)})")
        if attempt == 1:
            s.driver.execute_script("document.getElementById('stt-percent').textContent = ''")

    # The hint comes and goes with the focus, and the page does not move with it: a click that
    # takes the focus away from the recorder lands where it was aimed.
    moved = s.driver.execute_script("""
        const below = document.getElementById('account-signin');
        const before = below.getBoundingClientRect().top;
        document.activeElement.blur();
        return below.getBoundingClientRect().top - before;""")
    check(moved == 0 and not s.find("#stt-recorder .rec-hint").is_displayed(),
          f"focus leaving the recorder hides its hint and moves nothing below it ({moved} px)")

    # Space in word practice, where the limit is ten seconds: Tab to Record, Space, and wait.
    set_text(s, "#pron-word", "a").click()
    press(s, Keys.TAB)
    press(s, Keys.TAB)
    check(focused(s).startswith("btn primary rec-start"), f"Tab from the word reaches Record ({focused(s)})")
    check(s.find("#pron-recorder .rec-hint").text == "Space starts and stops", "the key is told beside the buttons")
    press(s, Keys.SPACE)
    s.wait_for(lambda d: recorder(s, "pron") == "recording", 15, "the word recording to start")
    s.wait_for_text("#pron-percent", "100%", 40)
    note = s.find("#pron-recorder .rec-note")
    check(note.is_displayed() and note.text == "Stopped after 10 seconds.",
          f"the limit is still said once the word is scored ({note.text!r})")
    check(focused(s).endswith("|Record word"), f"after the limit, Record has the focus ({focused(s)})")
    setup.screenshot(s, "keyboard-limit", build, "#pronunciation")
    press(s, Keys.SPACE)
    s.wait_for(lambda d: recorder(s, "pron") == "recording", 15, "the next word recording")
    check(note.text == "", "a new recording clears the note")
    check(focused(s) == "btn rec-stop|Stop", f"Space started it and Stop has the focus ({focused(s)})")

    # Recording a sentence stops the word's recording: its old score is not left under the stop.
    s.click("#stt-recorder .rec-start")
    s.wait_for(lambda d: recorder(s, "stt") == "recording", 15, "the sentence recording")
    s.wait_for_text("#pron-out", "Recording stopped.", 10)
    check(not s.find("#pron-result").is_displayed(), "the stopped area shows no old result under its message")
    s.click("#stt-recorder .rec-stop")

    # Neural voices by language, under readable names; the engine menu keeps its names whole.
    groups = s.wait_for(lambda d: d.execute_script("""
        return [...document.querySelectorAll('#voice-list optgroup')].map((g) =>
          [g.label, [...g.querySelectorAll('option')].map((o) => [o.value, o.textContent])]);"""), 20, "the voices")
    check(groups == [["American English", [["af_bella", "Bella (female)"], ["am_adam", "Adam (male)"]]],
                     ["British English", [["bf_emma", "Emma (female)"]]],
                     ["Japanese", [["jf_alpha", "Alpha (female)"]]],
                     ["Other voices", [["zz_mystery", "zz_mystery"]]]],
          f"the voices are grouped by language with readable names ({groups})")
    for size in ((1100, 780), (800, 600)):
        s.driver.set_window_size(*size)
        s.wait_for(lambda d: d.execute_script("return innerWidth") <= size[0], 10, "the window size")
        shown, natural = s.driver.execute_script(NATURAL_WIDTH, "#voice-engine")
        check(shown >= natural - 0.5, f"at {size}: the engine menu is as wide as its longest name ({shown:.0f} of {natural:.0f} px)")

    # A long text's IPA scrolls in a box of its own height.
    set_text(s, "#voice-text", " ".join(["hello world"] * 80))
    s.click("#voice-ipa")
    box = s.wait_for_element("#voice-ipa-out", 20)
    height, scroll = s.driver.execute_script("return [arguments[0].clientHeight, arguments[0].scrollHeight]", box)
    check(height <= 240 and scroll > height * 2, f"the IPA box keeps its height and scrolls ({height} of {scroll} px)")
    setup.screenshot(s, "keyboard-voices", build, "#voices")

print("speech keyboard: all checks passed")
