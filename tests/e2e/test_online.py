"""Online practice in the speaking areas, in the real window: a signed-in learner records a
word with WebKit's mock microphone, asks the loopback maker's backend for a score and sees its
answer in the word area, in the area's own style; the backend's refusals are shown as worded.
Without a local speech model the sentence area still records, and the sentence is checked for
grammar and written out in the cloud. Once signed out the online controls are gone."""
import base64
import io
import json
import os
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402
from speech_setup import record  # noqa: E402

AH = 25
EMAIL = "learner@example.com"
SCORE = "#pron-online button[data-online='score']"

program_path = sys.argv[1]
build = setup.build_dir_of(program_path)
speech = setup.speech_program(program_path)
setup.prepare_resources(speech, build)

work = tempfile.mkdtemp(prefix="tovrana-online-")
cert, key = peers.make_cert(work)
provider = peers.SignInProvider(cert, key, subject="118000077", email=EMAIL)
replies, seen = [], []


def answer(h):
    seen.append((h.path, h.headers.get("Authorization"), json.loads(h.body())))
    h.reply(*replies.pop(0))


TRANSCRIBE = "/client/v4/accounts/acct/ai/run/@cf/openai/whisper-large-v3-turbo"
backend = peers.TlsServer(cert, key, {("POST", path): answer for path in
                                      ("/api/v1/pronunciation/score", "/api/grammar/check-audio", TRANSCRIBE)})
env = areas.signed_in_env(work, cert, provider, maker_api_base=backend.base, cloud_api_base=backend.base,
                          cloud_account_id="acct", cloud_api_token="cloud-token")
env.update(XDG_DATA_HOME=setup.data_home(phoneme_label=AH), TOVRANA_TEST_MOCK_CAPTURE="1")


def online_shown(s, area):
    return s.driver.execute_script("const p = document.querySelector(arguments[0] + ' .online-practice');"
                                   "return !!p && !p.hidden && p.getClientRects().length > 0", f"#{area}-online")


def wav_shape(audio_base64):
    with wave.open(io.BytesIO(base64.b64decode(audio_base64))) as w:
        return (w.getnchannels(), w.getsampwidth(), w.getframerate()), w.getnframes()


def record_word(s, word, percent):
    areas.type_into(s.driver, "pron-word", word)
    record(s, "pron", 1.0)
    s.wait_for_text("#pron-percent", percent, 30)


with areas.Program(speech, "online", work, env) as program:
    s = program.session
    wd = program.window()
    areas.on_main_page(wd)
    record_word(s, "a", "100%")
    check(not online_shown(s, "pron") and not online_shown(s, "stt"), "signed out, the speaking areas offer nothing online")

    areas.sign_in(wd, EMAIL)
    check(online_shown(s, "pron") and online_shown(s, "stt"), "signed in, both speaking areas offer online practice")
    record_word(s, "up", "50%")
    replies.append((200, {"overall_score": 87.5, "feedback": "Clear and steady.",
                          "words": [{"word": "up", "score": 87.5}]}))
    s.click(SCORE)
    s.wait_for_text("#pron-online .online-result .score-big", "88%", 30)
    check(s.find("#pron-online .online-result .score-big").get_attribute("class") == "score-big green",
          "the service's score is shown as a percent in its colour")
    check(s.find("#pron-online .online-feedback").text == "Clear and steady." and
          s.find("#pron-online .sentence-word").get_attribute("data-color") == "green",
          "with the service's feedback and its word")
    check(s.find("#pron-percent").text == "50%", "the local score stays beside it")

    bearer = "Bearer " + wd.execute_script("return TovranaSession.authToken()")
    _, sent_with, body = seen[-1]
    check(sent_with == bearer, "sent with the user's token")
    check(body["expected_text"] == "up" and body["audio_mime_type"] == "audio/wav", "for the word just recorded")
    shape, frames = wav_shape(body["audio_base64"])
    check(shape == (1, 2, 16000) and frames >= 4000, f"the recording went as 16 kHz mono WAV ({shape}, {frames} frames)")
    setup.screenshot(s, "online-word", build, "#pronunciation")

    # The backend's refusals reach the area worded as the program words them.
    failures = [
        ((401, {"detail": "Not authenticated"}), 'API error 401: {"detail":"Not authenticated"}'),
        ((503, b"<html>down</html>", "text/html"), "Parse error: "),
    ]
    for reply, shown in failures:
        replies.append(reply)
        s.click(SCORE)
        s.wait_for_text("#pron-online .out.err", shown, 30)
        check(not s.find("#pron-online .online-result").is_displayed(), f"{reply[0]}: no stale score is left ({shown})")

    # No speech model here: the sentence is recorded all the same and checked online.
    record(s, "stt", 1.0)
    s.wait_for_text("#stt-out", "The online checks below still work for this recording.", 30)
    replies.append((200, {"overall_score": 0.6, "transcript": "the quick brown fox jump",
                          "corrected_text": "The quick brown fox jumps.",
                          "errors": [{"original": "jump", "correction": "jumps", "message": "Subject and verb agree."}]}))
    s.click("#stt-online button[data-online='grammar']")
    s.wait_for_text("#stt-online .online-result", "Better: The quick brown fox jumps.", 30)
    shown = (s.find("#stt-online .score-big").text, s.find("#stt-online .score-big").get_attribute("class"),
             s.find("#stt-online .transcript").text, s.find("#stt-online .online-findings li").text)
    check(shown == ("60%", "score-big yellow", "Heard: the quick brown fox jump",
                    "“jump” → “jumps”: Subject and verb agree."), f"the grammar check is shown in the area ({shown})")
    path, sent_with, grammar = seen[-1]
    check(path == "/api/grammar/check-audio" and sent_with == bearer and grammar["language"] == "en" and
          grammar["reference_text"] == "The quick brown fox jumps over the lazy dog.",
          "the sentence went to the grammar check with its text and the user's token")
    check(wav_shape(grammar["audio_base64"])[0] == (1, 2, 16000), "as 16 kHz mono WAV")

    replies.append((200, {"success": True, "result": {"text": "  the quick brown fox\n"}}))
    s.click("#stt-online button[data-online='transcribe']")
    s.wait_for_text("#stt-online .online-result", "Heard in the cloud: the quick brown fox", 30)
    path, sent_with, spoken = seen[-1]
    check(path == TRANSCRIBE and spoken == {"audio": grammar["audio_base64"], "language": "en"},
          "the same recording was written out in the cloud")
    setup.screenshot(s, "online-sentence", build, "#sentences")

    areas.show_area(wd, "account")
    areas.click(wd, "account-signout")
    areas.wait_text(wd, "account-status", "Not signed in.")
    check(not online_shown(s, "pron") and not online_shown(s, "stt"), "signed out again, the online controls are gone")

provider.close()
backend.close()
print("ok: online")
