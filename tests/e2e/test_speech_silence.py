"""Word practice when nothing is heard, in the real window: a phoneme model that hears only its
special ids leaves every expected sound without a sound heard, and each tile says "not heard"
rather than repeating the expected sound; a microphone that gives silence (muted) is not
scored or kept, and the learner is told that nothing was heard."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from speech_setup import record  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

# The first of the ids that scoring skips when it names the sound heard.
SPECIAL = 40

# A microphone that is muted: its track gives only zeros. The stand-in goes on the prototype:
# WebKit lets a garbage collection drop the navigator.mediaDevices wrapper with whatever was
# set on it, and the next recording would then open the real (mock) microphone after all.
MUTED_MICROPHONE = """
const ctx = new AudioContext();
const silence = ctx.createMediaStreamDestination();
const source = ctx.createConstantSource();
source.offset.value = 0;
source.connect(silence);
source.start();
MediaDevices.prototype.getUserMedia = async () => silence.stream;
"""

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)
setup.prepare_resources(speech, build)


def history(s):
    return [i.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent")
            for i in s.driver.find_elements(By.CSS_SELECTOR, "#history-list li")]


data = setup.data_home(phoneme_label=SPECIAL)
with driver.start(speech, "speech-silence", env={"XDG_DATA_HOME": data, "TOVRANA_TEST_MOCK_CAPTURE": "1"}) as s:
    s.wait_for(lambda d: "[charsiu] Model loaded and cached" in s.log_text(), 30, "the model preloaded")
    word = s.find("#pron-word")
    word.clear()
    word.send_keys("up")
    record(s, "pron", 1.0)
    s.wait_for(lambda d: s.find("#pron-result").is_displayed(), 30, "the result")
    tiles = [(t.get_attribute("data-expected"), t.get_attribute("data-color"), t.find_element(By.CSS_SELECTOR, ".ph-actual").text)
             for t in s.driver.find_elements(By.CSS_SELECTOR, "#pron-words-out .ph")]
    check(tiles == [("AH", "red", "not heard"), ("P", "red", "not heard")], f"a sound not heard says so ({tiles})")
    setup.screenshot(s, "word-not-heard", build, "#pronunciation")
    s.wait_for(lambda d: history(s) == ["up"], 10, "the result in the history")

    s.driver.execute_script(MUTED_MICROPHONE)
    word.clear()
    word.send_keys("water")
    record(s, "pron", 1.0)
    s.wait_for_text("#pron-out", "Nothing was heard in the recording, so it was not scored.", 20)
    check(not s.find("#pron-result").is_displayed(), "no score is shown for silence")
    with open(os.path.join(s.home, ".tovrana", "speak_local.json"), encoding="utf-8") as f:
        check([e["text"] for e in json.load(f)] == ["up"] and history(s) == ["up"], "and none is kept")
    check(s.find("#pron-recorder .rec-start").is_enabled(), "the learner can record again")
    setup.screenshot(s, "word-silence", build, "#pronunciation")

print("speech silence: all checks passed")
