"""Sentence practice in the real window: the states a learner can meet without the speech
model (not installed; installed while its library is missing, or, on a machine whose system
has the library, a model file that does not load), each with its own message and the area
still usable; then a recording from WebKit's mock microphone that the test build hears as a
known transcript, scored by the program's own sentence scoring."""
import ctypes
import time
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)


def system_has_whisper():
    try:
        ctypes.CDLL("libwhisper.so.1")
        return True
    except OSError:
        return False


def refused_recording(s, text):
    s.click("#stt-recorder .rec-start")
    s.wait_for_text("#stt-out", text, 20)
    check(s.find("#stt-recorder .recorder").get_attribute("data-state") == "idle" and
          s.find("#stt-recorder .rec-start").is_enabled(), "recording is refused with the reason and stays possible")


env = {"XDG_DATA_HOME": setup.data_home()}

setup.prepare_resources(speech, build)
with driver.start(speech, "speech-sentences-missing", env=env) as s:
    s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "missing", 20, "the model check")
    check(s.find("#stt-model").text == "This installation of Tovrana has no speech model, and sentence scoring "
          "needs it. Word practice works without it.", "a missing speech model has its own message")
    refused_recording(s, "This installation of Tovrana has no speech model")
    setup.screenshot(s, "sentences-missing", build, "#sentences")

setup.prepare_resources(speech, build, sentence_model=True)
with driver.start(speech, "speech-sentences-unavailable", env=env) as s:
    if system_has_whisper():
        s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "broken", 30, "the model load")
        check(s.find("#stt-model").text.startswith("The speech model could not be loaded, so sentences cannot be scored")
              and "Failed to load Whisper model" in s.find("#stt-model").get_attribute("textContent"),
              "a model file that does not load has its own message, with the backend's text under Details")
    else:
        s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "unavailable", 30, "the model load")
        check(s.find("#stt-model").text ==
              "Speech recognition is not available on this computer: its library is not installed.",
              "a missing speech library has its own message")
        refused_recording(s, "Speech recognition is not available")
    setup.screenshot(s, "sentences-unavailable", build, "#sentences")

# A recording of the sentence, heard with one word wrong.
setup.prepare_resources(speech, build, transcript="the quick brown dog jumps over the lazy dog")
env["TOVRANA_TEST_MOCK_CAPTURE"] = "1"
with driver.start(speech, "speech-sentences-scored", env=env) as s:
    s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "ready", 20, "the model")
    s.click("#stt-recorder .rec-start")
    s.wait_for(lambda d: s.find("#stt-recorder .recorder").get_attribute("data-state") == "recording", 15, "recording")
    time.sleep(1.5)
    s.click("#stt-recorder .rec-stop")
    s.wait_for_text("#stt-percent", "89%", 30)
    words = [(w.text, w.get_attribute("data-correct"), w.value_of_css_property("background-color"))
             for w in s.driver.find_elements(By.CSS_SELECTOR, "#stt-words .sentence-word")]
    green, red = "rgb(22, 163, 74)", "rgb(220, 38, 38)"
    check(words == [(w, "true", green) for w in ("the", "quick", "brown")] + [("fox", "false", red)] +
          [(w, "true", green) for w in ("jumps", "over", "the", "lazy", "dog")],
          f"each expected word is shown matched or not ({words})")
    check(s.find("#stt-transcript").text == "the quick brown dog jumps over the lazy dog"
          and s.find("#stt-feedback").text == "Good job! A few words need more practice.",
          "the transcript, the score and the feedback are shown")
    s.wait_for_text("#history-list", "89%", 10)
    check(True, "the sentence's result is kept in the history")
    setup.screenshot(s, "sentences-scored", build, "#sentences")

print("speech sentences: all checks passed")
