#!/usr/bin/python3
"""From the end of a 2-second recording to the coloured result on screen, in the real window:
the test build of the program records from WebKit's mock microphone and scores with a tiny
phoneme model, and the page notes, for each recording, the time from Stop to the frame after
the result was drawn, and how much of it the scoring call took (the model's run is inside that
call; the rest is the page's own work: joining and resampling the samples, sending them and
drawing the result).

Each session is a fresh start of the program that records ROUNDS times (after one round that
warms caches); the run prints, for each step, the median of every session beside the median of
all rounds, as one session alone can sit in a slow spell of a shared machine. Beside them, what
one small text change in view costs the page until its frame is painted: the floor under every
step of the span that changes the page.

Usage: run.py BUILD/tovrana [ROUNDS [SESSIONS]]   (Xvfb and WebKitWebDriver as for the e2e tests;
run it inside `unshare -n` when other programs may hold port 3002)
"""
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402

AH = 25

# The scoring call alone, with a word the dictionary does not know (it answers before the model
# runs): 32,000 samples as a typed array, which the bridge carries as binary, and as the plain
# array of numbers the page sent before, which travels as JSON text.
TRANSPORT = """
const [binary, done] = arguments;
const samples = new Float32Array(32000);
for (let i = 0; i < samples.length; i++) samples[i] = Math.sin(i / 7) * 0.3;
const t0 = performance.now();
window.__TOVRANA__.invoke('score_pronunciation_local',
    { audioPcmF32: binary ? samples : Array.from(samples), expectedText: 'zzxqv' })
  .then(() => done(performance.now() - t0), () => done(performance.now() - t0));
"""

# The recorder's clock, changed as it changes while recording, timed until the frame that shows
# it has been painted (a task queued from the next frame's callback runs after that paint).
TEXT_CHANGE = """
const [rounds, done] = arguments;
const clock = document.querySelector('#pron-recorder .rec-time');
const before = clock.textContent;
const times = [];
(function next() {
  if (times.length === rounds) {
    clock.textContent = before;
    done(times);
    return;
  }
  const t0 = performance.now();
  clock.textContent = (times.length / 10).toFixed(1) + ' s';
  requestAnimationFrame(() => setTimeout(() => {
    times.push(performance.now() - t0);
    setTimeout(next, 20);
  }, 0));
})();
"""

STEPS = (("total", "Stop to result on screen"), ("prepare", "  stop, join and resample the samples"),
         ("call", "  scoring call (model run inside)"), ("render", "  build the result's elements"),
         ("paint", "  until the frame after it is painted"), ("page", "page's own part beyond the call"))


def session(speech, rounds):
    """One start of the program: the timings of `rounds` recordings, of the scoring call's two
    transports and of small text changes."""
    env = {"XDG_DATA_HOME": setup.data_home(phoneme_label=AH), "TOVRANA_TEST_MOCK_CAPTURE": "1"}
    rows = []
    with driver.start(speech, "bench-speech", env=env) as s:
        s.wait_for(lambda d: "[charsiu] Model loaded and cached" in s.log_text(), 30, "the model preloaded")
        word = s.find("#pron-word")
        word.clear()
        word.send_keys("up")
        for i in range(rounds + 1):
            s.driver.execute_script("document.getElementById('pron-result').dataset.timings = ''")
            s.click("#pron-recorder .rec-start")
            s.wait_for(lambda d: s.find("#pron-recorder .recorder").get_attribute("data-state") == "recording", 15,
                       "recording")
            time.sleep(2.0)
            s.click("#pron-recorder .rec-stop")
            timings = s.wait_for(lambda d: s.find("#pron-result").get_attribute("data-timings"), 30, "the result")
            if i:  # the first round warms caches and the dictionary
                rows.append(json.loads(timings))
        transport = {True: [], False: []}
        for _ in range(rounds):
            for binary in (True, False):
                transport[binary].append(s.driver.execute_async_script(TRANSPORT, binary))
        text = s.driver.execute_async_script(TEXT_CHANGE, 3 * rounds)
    return rows, transport, text


def line(what, groups):
    """The median of all values, its spread, and the median of each group beside it."""
    values = [v for g in groups for v in g]
    each = " ".join(f"{statistics.median(g):6.1f}" for g in groups)
    print(f"{what:44s} median {statistics.median(values):6.1f} ms  min {min(values):6.1f}  max {max(values):6.1f}"
          f"   per session {each}")


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    build = setup.build_dir_of(program)
    speech = setup.speech_program(program)
    setup.prepare_resources(speech, build)
    runs = [session(speech, rounds) for _ in range(sessions)]
    for key, what in STEPS:
        line(what, [[r[key] for r in rows] for rows, _, _ in runs])
    line("small text change in view, until painted", [text for _, _, text in runs])
    for binary, what in ((True, "samples as binary"), (False, "samples as JSON text")):
        line("unknown-word call, " + what, [transport[binary] for _, transport, _ in runs])


if __name__ == "__main__":
    main()
