"""Playing a one-hour, 43 MB mp3 from the Media area in the real window: the time from the click
on Play to the first sound (the player's position moving), and from a seek to 50:00 to the
position moving there. The path is typed into the page once, as a learner types it. Each is
measured for the player as it is (streaming the file by ranges) and for the way it played before
(the whole file fetched into a Blob, then played), side by side. Run by hand:

    unshare -n sh -c 'ip link set lo up && /usr/bin/python3 bench/media/run.py build/default/tovrana [rounds]'

Medians (and the spread) in milliseconds."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import driver  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402

# Watches the player from now on: `window.__bench` gets the milliseconds until the position has
# moved past where it stood once the media was ready (or `seekTo`), -1 on an error or after a
# minute. The play itself is started by a real click, as a learner's, after this returns; the
# time is counted from that click (not from the driver's asking for it).
WATCH = """
const [seekTo, clickId] = arguments;
const a = document.getElementById('player-audio');
const b = window.__bench = { t0: performance.now(), ms: null };
if (clickId) document.addEventListener('click', (e) => {
  if (e.target.id === clickId) b.t0 = performance.now();
}, { capture: true, once: true });
let from = seekTo === null ? null : seekTo;
function watch() {
  const now = performance.now();
  if (a.error || now > b.t0 + 60000) return void (b.ms = -1);
  if (from === null && a.readyState >= 1 && !a.seeking && !a.paused) from = a.currentTime;
  if (from !== null && a.currentTime > from + 0.05) return void (b.ms = now - b.t0);
  requestAnimationFrame(watch);
}
if (seekTo !== null) window.TovranaPlayer.seekTo(seekTo);
watch();
"""

RESULT = """
const done = arguments[0];
(function poll() { window.__bench.ms === null ? setTimeout(poll, 5) : done(window.__bench.ms); })();
"""

# The player's former way, up to the point where it could start: the whole file into a Blob.
WHOLE_FETCH = """
const [path, done] = arguments;
const t0 = performance.now();
fetch('asset://localhost/' + encodeURIComponent(path)).then((r) => r.blob()).then((blob) => {
  const ms = performance.now() - t0;
  window.TovranaPlayer.playBlob(blob, 'whole').catch(() => {}).then(() => done(ms));
}, () => done(-1));
"""

STOP = "window.TovranaPlayer.stop(); setTimeout(arguments[0], 300);"


def one_hour_mp3(path):
    """A minute of constant-bitrate mp3 written sixty times over: an hour, 43 MB."""
    minute = path + ".minute"
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", f"num-buffers={60 * 44100 // 1024}",
                    "wave=pink-noise", "!", "audioconvert", "!", "lamemp3enc", "target=bitrate",
                    "bitrate=96", "cbr=true", "!", "filesink", f"location={minute}"], check=True)
    with open(minute, "rb") as f:
        frames = f.read()
    with open(path, "wb") as out:
        for _ in range(60):
            out.write(frames)
    os.remove(minute)


def summary(name, rounds, before):
    # A round whose player reported an error is left out and counted: WebKit at times fails to
    # load a Blob played after another one was let go, which the streamed rounds never meet.
    times = [t for t in rounds if t >= 0]
    failed = f", {len(rounds) - len(times)} failed" if len(times) < len(rounds) else ""
    if not times:
        print(f"{name:44s} the player reported an error or did not play ({len(rounds)} rounds)")
        return
    q = statistics.quantiles(times, n=4) if len(times) > 1 else [times[0]] * 3
    print(f"{name:44s} median {statistics.median(times):8.1f} ms (quartiles {q[0]:.1f}–{q[2]:.1f}, "
          f"{len(times)} rounds{failed})   {before}")


def main(exe, rounds):
    home = tempfile.mkdtemp(prefix="tovrana-bench-media-")
    music = os.path.join(home, "Music")
    os.makedirs(music)
    song = os.path.join(music, "hour.mp3")
    one_hour_mp3(song)
    print(f"the file: {os.path.getsize(song) / 1e6:.1f} MB")
    results = {"stream": [], "seek": [], "whole": [], "whole-seek": []}
    with driver.start(exe, "bench-media", env={"HOME": home}) as s:
        d = s.driver
        d.set_script_timeout(120)
        d.execute_script("document.getElementById('media').scrollIntoView();")
        d.file_detector = UselessFileDetector()  # a typed path is text, not an upload
        field = d.find_element("id", "media-path")
        field.clear()
        field.send_keys(song)

        def timed(click_id, seek_to=None):
            d.execute_script(WATCH, seek_to, click_id)
            if click_id:
                d.find_element("id", click_id).click()
            return d.execute_async_script(RESULT)

        for _ in range(rounds):
            results["stream"].append(timed("media-play"))
            results["seek"].append(timed(None, 3000))
            d.execute_async_script(STOP)
        for _ in range(max(1, rounds // 2)):
            fetched = d.execute_async_script(WHOLE_FETCH, song)
            d.execute_async_script(STOP)
            started = timed("player-toggle")
            results["whole"].append(-1 if fetched < 0 or started < 0 else fetched + started)
            results["whole-seek"].append(timed(None, 3000))
            d.execute_async_script(STOP)
    shutil.rmtree(home, ignore_errors=True)
    summary("Play to first sound, streamed", results["stream"], "(replaces the line below)")
    summary("seek to 50:00 to sound there, streamed", results["seek"], "(replaces the last line)")
    summary("Play to first sound, whole file first", results["whole"], "(the way it played before)")
    summary("seek to 50:00, whole file first", results["whole-seek"], "")


main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 7)
