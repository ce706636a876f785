"""Sentence practice in the real window, in the states a learner can meet without the speech
model: not installed, and installed while its library is missing (or, on a machine whose
system has the library, a model file that does not load). Each has its own message, and the
area stays usable."""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402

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
    check(s.find("#stt-model").text == "The speech model is not installed. Reinstall Tovrana to bring it back.",
          "a missing speech model has its own message")
    refused_recording(s, "The speech model is not installed.")
    setup.screenshot(s, "sentences-missing", build, "#sentences")

setup.prepare_resources(speech, build, sentence_model=True)
with driver.start(speech, "speech-sentences-unavailable", env=env) as s:
    if system_has_whisper():
        s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "broken", 30, "the model load")
        check(s.find("#stt-model").text.startswith("The speech model could not be loaded: Failed to load Whisper model"),
              "a model file that does not load has its own message")
    else:
        s.wait_for(lambda d: s.find("#stt-model").get_attribute("data-state") == "unavailable", 30, "the model load")
        check(s.find("#stt-model").text ==
              "Speech recognition is not available on this computer: its library is not installed.",
              "a missing speech library has its own message")
        refused_recording(s, "Speech recognition is not available")
    setup.screenshot(s, "sentences-unavailable", build, "#sentences")

print("speech sentences: all checks passed")
