"""Word practice in the real window: WebKit's mock microphone records, a phoneme model that
hears "AH" on every frame scores, and the page must show each expected sound in its colour
with what was heard, the percent and the feedback, and keep the result in the history. Then
the faults a learner meets: a word the dictionary lacks, a recording that is too short, no
phoneme model (its download fails here) and no microphone at all."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from speech_setup import record, state  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

AH = 25
GREEN, YELLOW, RED = "rgb(22, 163, 74)", "rgb(202, 138, 4)", "rgb(220, 38, 38)"

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)
setup.prepare_resources(speech, build)


STOP_AT_ONCE = """
const [area, done] = arguments;
const box = document.querySelector(area + " .recorder");
new MutationObserver((_, watch) => {
  if (box.dataset.state !== "recording") return;
  watch.disconnect();
  box.querySelector(".rec-stop").click();
  done(true);
}).observe(box, {attributes: true});
box.querySelector(".rec-start").click();
"""


def tiles(s):
    return [(t.get_attribute("data-expected"), t.get_attribute("data-color"), t.find_element(By.CSS_SELECTOR, ".ph-actual").text,
             t.value_of_css_property("background-color"))
            for t in s.driver.find_elements(By.CSS_SELECTOR, "#pron-words-out .ph")]


def set_value(s, css, text):
    field = s.find(css)
    field.clear()
    field.send_keys(text)


data = setup.data_home(phoneme_label=AH)
with driver.start(speech, "speech-words", env={"XDG_DATA_HOME": data, "TOVRANA_TEST_MOCK_CAPTURE": "1"}) as s:
    s.wait_for(lambda d: "[charsiu] Model loaded and cached" in s.log_text(), 30, "the model preloaded")
    check(not s.find("#pron-model").is_displayed(), "with the model present no download is offered, and it is preloaded")

    cases = [
        # word, percent, feedback, word colour, (expected, colour, heard, painted colour) per sound
        ("a", "100%", "Excellent! Your pronunciation is very accurate.", "green", [("AH", "green", "heard AH", GREEN)]),
        ("up", "50%", "Keep practicing! Focus on the highlighted phonemes.", "yellow",
         [("AH", "green", "heard AH", GREEN), ("P", "red", "heard AH", RED)]),
    ]
    for word, percent, feedback, colour, sounds in cases:
        set_value(s, "#pron-word", word)
        level = record(s, "pron", 1.2)
        s.wait_for_text("#pron-percent", percent, 30)
        check(s.find("#pron-feedback").text == feedback, f"{word}: {percent} with the feedback {feedback!r}")
        check(tiles(s) == sounds, f"{word}: each sound in its colour over what was heard ({tiles(s)})")
        check(s.find("#pron-words-out .word-result").get_attribute("data-color") == colour, f"{word}: the word is {colour}")
        check(s.find("#pron-recorder .rec-time").text.endswith(" s") and s.find("#pron-recorder .rec-time").text != "0.0 s",
              f"{word}: the recording's length is shown ({s.find('#pron-recorder .rec-time').text}, peak level {level:.2f})")
    setup.screenshot(s, "pronunciation", build, "#pronunciation")

    set_value(s, "#pron-word", "xyzzyq")
    record(s, "pron", 0.6)
    s.wait_for_text("#pron-out", "is not in the pronouncing dictionary", 30)
    check(True, "a word the dictionary lacks is said so in the area")

    # Stop is pressed the moment recording begins, quicker than a round trip of the driver.
    set_value(s, "#pron-word", "up")
    s.driver.execute_async_script(STOP_AT_ONCE, "#pron-recorder")
    s.wait_for_text("#pron-out", "The recording is too short", 10)
    check(not s.find("#pron-recorder .rec-start").get_attribute("disabled"), "a too-short recording is said so and the recorder stays usable")

    # Both scored words are in the history, newest first, and in the store of the local user.
    # The name is cut with an ellipsis when long, and the driver reads such text as empty.
    shown = [(i.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent"), i.find_element(By.CSS_SELECTOR, ".score-chip").text)
             for i in s.driver.find_elements(By.CSS_SELECTOR, "#history-list li")]
    check(shown == [("up", "50%"), ("a", "100%")], f"the history shows the recent results ({shown})")
    with open(os.path.join(s.home, ".tovrana", "speak_local.json"), encoding="utf-8") as f:
        stored = json.load(f)
    check([(e["kind"], e["text"], e["score"]) for e in stored] == [("word", "a", 1.0), ("word", "up", 0.5)],
          "the results are saved for the local user")
    setup.screenshot(s, "history", build, "#history")

    s.driver.refresh()
    s.wait_for(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#history-list li")) == 2, 20, "the history after a reload")
    check(True, "the history is loaded again after a reload")

    # A signed-in learner has a history of their own; signing out brings back the local one.
    s.driver.execute_script("return TovranaSession.signIn({email: 'learner@example.com'})")
    s.wait_for_text("#history-user", "Kept for your account.", 10)
    check(not s.driver.find_elements(By.CSS_SELECTOR, "#history-list li"), "a newly signed-in learner starts with no history")
    set_value(s, "#pron-word", "a")
    record(s, "pron", 0.8)
    s.wait_for_text("#history-list", "100%", 30)
    with open(os.path.join(s.home, ".tovrana", "speak_learnerexamplecom.json"), encoding="utf-8") as f:
        check([e["text"] for e in json.load(f)] == ["a"], "the result is saved under the signed-in learner's id")
    s.driver.execute_script("return TovranaSession.signOut()")
    s.wait_for(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#history-list li")) == 2, 10, "the local history")
    check(s.find("#history-user").text == "Kept on this computer (not signed in).", "signing out shows the local history again")

    # A store that holds something else is not overwritten by the next result.
    store = os.path.join(s.home, ".tovrana", "speak_local.json")
    with open(store, "w", encoding="utf-8") as f:
        f.write('{"kept": true}')
    s.driver.refresh()
    s.wait_for_text("#history-out", "could not be read", 20)
    set_value(s, "#pron-word", "up")
    record(s, "pron", 0.8)
    s.wait_for_text("#pron-percent", "50%", 30)
    with open(store, encoding="utf-8") as f:
        check(f.read() == '{"kept": true}', "a history the page cannot read is said so and kept as it was")

# No phoneme model and no microphone. The model's download fails once (the server answers 404),
# then arrives with its progress; the record button says that there is nothing to record with.
model = os.path.join(data, setup.IDENTIFIER, "models", "charsiu_int8.onnx")
with setup.without_model(speech, "speech-words-missing", model, 12_000_000, "phoneme_model_url", "#pron-model") as s:
    s.click("#pron-recorder .rec-start")
    s.wait_for_text("#pron-out", "Download the phoneme model first", 20)
    check(state(s, "#pron-recorder .recorder") == "idle", "without the model, recording is refused with the reason")

    # Progress events come every 5,000,000 bytes, counted in the client's 16 KiB pieces.
    setup.download_twice(s, "#pron-download", "#pron-model-text", "#pron-progress", "#pron-out",
                         "The phoneme model is ready. Record a word.", [5013504 / 12e6, 10027008 / 12e6],
                         lambda: setup.screenshot(s, "pronunciation-missing", build, "#pronunciation"))
    check(not s.find("#pron-model").is_displayed() and "[charsiu] Model loaded and cached" in s.log_text(),
          "the downloaded model is loaded and the offer is gone")
    s.click("#pron-recorder .rec-start")
    s.wait_for_text("#pron-out", "No microphone was found. Connect one and try again.", 20)
    check(state(s, "#pron-recorder .recorder") == "idle", "without a microphone the page says so and stays usable")
    setup.screenshot(s, "pronunciation-downloaded", build, "#pronunciation")

print("speech words: all checks passed")
