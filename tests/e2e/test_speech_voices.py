"""Voices in the real window: the neural voice speaks through the page's own tokenizer (a
made-up vocabulary embedded in the test build) and a voice model that echoes the ids it was
given, so the audio the page played is read back to the exact token runs; the offline engine
speaks through a stand-in; the program without tokenizer files or voice model says what is
missing; the online voice speaks through a stand-in service on loopback."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)
setup.prepare_resources(speech, build)

# Reads the bytes of the audio the page's player holds.
PLAYED_BYTES = """
const done = arguments[arguments.length - 1];
const audio = document.querySelector(arguments[0] + " audio");
fetch(audio.src).then(r => r.arrayBuffer()).then(b => done(Array.from(new Uint8Array(b))), e => done(String(e)));
"""


def ids_of(ipa):
    return [0] + [setup.VOCAB[c] for c in ipa] + [0]


def speak(s, text, until="ended"):
    plays = int(s.find("#voice-player .speech-player").get_attribute("data-plays"))
    field = s.find("#voice-text")
    field.clear()
    field.send_keys(text)
    s.click("#voice-speak")
    s.wait_for(lambda d: int(s.find("#voice-player .speech-player").get_attribute("data-plays")) > plays
               or s.find("#voice-out").is_displayed() and "Preparing" not in s.find("#voice-out").text, 60, "the speech")
    if s.find("#voice-out").is_displayed():
        raise AssertionError("speaking failed: " + s.find("#voice-out").text)
    s.wait_for(lambda d: s.find("#voice-player .speech-player").get_attribute("data-state") == until, 30, until)
    return bytes(s.driver.execute_async_script(PLAYED_BYTES, "#voice-player"))


hello, world = setup.IPA["hello"], setup.IPA["world"]
online_audio = open(os.path.join(setup.SOURCE, "out", "Intro-Music.mp3"), "rb").read()
online = setup.ReadAloudServer(online_audio)
env = {"XDG_DATA_HOME": setup.data_home(voice_model=True), "TOVRANA_TEST_SETTINGS": online.settings()}
with driver.start(speech, "speech-voices", env=env) as s:
    s.wait_for(lambda d: "[KokoroTTS] Pre-warm completed successfully." in s.log_text(), 30, "the prewarm")
    voices = Select(s.find("#voice-list"))
    check([(o.get_attribute("value"), o.text) for o in voices.options] == [("af_bella", "Bella (female)"), ("am_adam", "Adam (male)")]
          and voices.first_selected_option.get_attribute("value") == "af_bella",
          "the neural voices are listed for a choice")
    check(not s.find("#voice-model").is_displayed(), "with the voice model present no download is offered")

    cases = [
        # text, the IPA shown, the token runs the model was given
        ("Hello world.", f"/{hello} {world}/", [ids_of(f"{hello} {world}")]),
        # Two sentences, the first longer than the test vocabulary's 14 ids: cut at a space.
        ("Hello world, hello world. Test.", f"/{hello} {world} {hello} {world} {setup.IPA['test']}/",
         [ids_of(f"{hello} {world}"), ids_of(f"{hello} {world}"), ids_of(setup.IPA["test"])]),
    ]
    for text, ipa, runs in cases:
        rate, samples = setup.wav_samples(speak(s, text))
        check(s.find("#voice-ipa-out").text == ipa, f"{text!r}: the IPA is shown ({s.find('#voice-ipa-out').text})")
        check(rate == 24000 and setup.echoed_ids(samples) == runs, f"{text!r}: the page played the voice's audio of its token ids")
    setup.screenshot(s, "voices-neural", build, "#voices")

    voices.select_by_value("am_adam")
    field = s.find("#voice-text")
    field.clear()
    field.send_keys("Test")
    s.click("#voice-ipa")
    s.wait_for_text("#voice-ipa-out", "/" + setup.IPA["test"] + "/", 30)
    check(True, "Show IPA shows the text's IPA")

    Select(s.find("#voice-engine")).select_by_value("piper")
    s.wait_for(lambda d: [o.get_attribute("value") for o in Select(s.find("#voice-list")).options]
               == ["en_US-amy-medium", "en_US-ryan-medium"], 20, "the offline voices")
    played = speak(s, "Hello from the offline voice")
    check(played[:4] == b"RIFF" and setup.wav_samples(played)[0] == 22050, "the offline engine's WAV plays in the page")
    field = s.find("#voice-text")
    field.clear()
    field.send_keys("A long sentence")
    s.click("#voice-speak")
    s.wait_for(lambda d: s.find("#voice-player .speech-player").get_attribute("data-state") == "playing", 30, "playing")
    s.click("#voice-player .stop-audio")
    check(s.find("#voice-player .speech-player").get_attribute("data-state") == "stopped", "Stop stops the audio")
    setup.screenshot(s, "voices-offline", build, "#voices")

    Select(s.find("#voice-engine")).select_by_value("online")
    played = speak(s, "Hello from the online voice", until="playing")
    check(played == online_audio and "Hello from the online voice" in online.received[-1]
          and "en-US-JennyNeural" in online.received[-1], "the online voice's MP3 for the text plays in the page")
    s.click("#voice-player .stop-audio")
    setup.screenshot(s, "voices-online", build, "#voices")
online.close()

# The product build has no tokenizer files, so no voice model could ever speak in it: the page
# says so at once, offers no download and keeps Speak off for the neural voice. It has the voice
# files that setup installs, and no offline voice engine.
with driver.start(program, "speech-voices-product", env={"XDG_DATA_HOME": setup.data_home()}) as s:
    listed = s.wait_for(lambda d: [o.get_attribute("value") for o in Select(s.find("#voice-list")).options], 20, "the voices")
    isabella = s.driver.execute_script("const o = document.querySelector('#voice-list option[value=bf_isabella]');"
                                       "return o && [o.parentNode.label, o.textContent];")
    check(len(listed) == 54 and listed == sorted(listed) and isabella == ["British English", "Isabella (female)"],
          f"the product build lists the 54 installed voices by language ({isabella})")
    s.wait_for_text("#voice-engine-state", "This build of Tovrana cannot speak with the neural voice", 20)
    check(not s.find("#voice-model").is_displayed() and not s.find("#voice-speak").is_enabled(),
          "without the tokenizer files no download is offered and Speak is off")
    setup.screenshot(s, "voices-no-tokenizer", build, "#voices")

# The test build with its tokenizer but no voice model: the model's download fails once, then
# arrives with its progress and is loaded.
data = setup.data_home(voice_model=True)
model = os.path.join(data, setup.IDENTIFIER, "models", "kokoro_v1_fp16.onnx")
with setup.without_model(speech, "speech-voices-missing", model, 5_000_000, "kokoro_model_url", "#voice-model") as s:
    check(not s.find("#voice-speak").is_enabled(), "Speak waits for the voice model")
    # The download concerns the neural voice alone.
    Select(s.find("#voice-engine")).select_by_value("online")
    check(not s.find("#voice-model").is_displayed(), "another engine chosen, the download row is hidden")
    Select(s.find("#voice-engine")).select_by_value("neural")
    check(s.find("#voice-model").is_displayed(), "the neural voice chosen again, it is offered again")
    # Progress events come every 2,000,000 bytes, counted in the client's 16 KiB pieces.
    setup.download_twice(s, "#voice-download", "#voice-model-text", "#voice-progress", "#voice-model-text",
                         "The neural voice model is ready.", [2015232 / 5e6, 4030464 / 5e6],
                         lambda: setup.screenshot(s, "voices-missing", build, "#voices"))
    s.wait_for(lambda d: "[KokoroTTS] Pre-warm completed successfully." in s.log_text(), 30, "the prewarm")
    check(s.find("#voice-speak").is_enabled(), "the downloaded voice model is loaded and prewarmed, and Speak is on")

print("speech voices: all checks passed")
