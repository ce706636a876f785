"""The Media area in the real window: an audio folder picked with the chooser is listed and one
file played, sought and stopped; after a seek to the end the next file plays; AAC and AIFF files
play; a folder without audio says so; chosen files are copied into a playlist; a media address is
cached, played under its own name, found again and the cache cleared; the intro music plays."""
import aifc
import os
import subprocess
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import click, show_area, text, type_into, wait, wait_text  # noqa: E402
from app import check  # noqa: E402


def player(wd):
    return wd.execute_script("return window.TovranaPlayer.snapshot();")


def listed(wd, list_id):
    return wd.execute_script("return [...document.querySelectorAll('#' + arguments[0] + ' li .name')].map((n) => n.textContent);", list_id)


def play_listed(wd, list_id, name):
    wd.execute_script("""
        const li = [...document.querySelectorAll('#' + arguments[0] + ' li')].find((l) => l.querySelector('.name').textContent === arguments[1]);
        li.scrollIntoView({block: 'center'});
        return li.querySelector('button');
    """, list_id, name).click()


# What the player showed at each "playing" event, counted from the next source the element
# loads on: a two-second file on a loaded machine may play to its end between two looks at the
# player, and the old file's events before the switch are not the new file's.
WATCH_PLAYS = """
const audio = document.getElementById('player-audio');
window.__plays = {loading: false, seen: []};
audio.addEventListener('loadstart', () => { window.__plays.loading = true; });
audio.addEventListener('playing', () => {
  if (window.__plays.loading) window.__plays.seen.push(window.TovranaPlayer.snapshot());
});
"""


def plays(wd):
    return wd.execute_script("return window.__plays.seen;")


def played(wd, label, action):
    """Does `action` and waits until the player has played `label` from a new source; gives
    what the player showed then."""
    wd.execute_script("window.__plays = {loading: false, seen: []};")
    action()
    return wait(wd, lambda: next((p for p in plays(wd) if p["state"] == "playing" and p["label"] == label), None), 30,
                lambda: f"{label} to play (it showed {plays(wd)}, now {player(wd)})")


def make_m4a(path, seconds):
    """AAC in an MP4 container, as podcasts come, encoded by GStreamer's libav plugin."""
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", f"num-buffers={int(seconds * 44100 / 1024)}",
                    "freq=500", "!", "audioconvert", "!", "avenc_aac", "!", "mp4mux", "!",
                    "filesink", f"location={path}"], check=True)


def make_aiff(path, seconds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with aifc.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(bytes(int(seconds * 16000) * 2))


def play_typed(wd, path):
    type_into(wd, "media-path", path)
    click(wd, "media-play")


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-media-")
    # Inside the home folder: the page may read files there and in the user's media folders.
    music = os.path.join(work, "home", "Music")
    empty = os.path.join(work, "home", "Empty")
    os.makedirs(music)
    os.makedirs(empty)
    peers.make_wav(os.path.join(music, "a.wav"), 4, 440)
    peers.make_wav(os.path.join(music, "B.wav"), 4, 660)
    with open(os.path.join(music, "notes.txt"), "w") as f:
        f.write("not audio\n")
    with open(os.path.join(empty, "cover.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff")

    podcasts = os.path.join(work, "home", "Podcasts")
    os.makedirs(podcasts)
    make_m4a(os.path.join(podcasts, "episode.m4a"), 2)
    make_aiff(os.path.join(podcasts, "talk.aiff"), 2)

    cert, key = peers.make_cert(work)
    song = os.path.join(work, "song.wav")
    peers.make_wav(song, 2, 523)
    with open(song, "rb") as f:
        song_bytes = f.read()
    media = peers.TlsServer(cert, key, {
        ("GET", "/podcast/episode.wav"): lambda h: h.reply(200, song_bytes, "audio/wav"),
    })
    env = areas.program_env(work, peers.write_settings(work, cert))

    with areas.Program(exe, "media", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        wd.execute_script(WATCH_PLAYS)
        show_area(wd, "media")

        # A folder picked with the chooser: only its audio files, in name order.
        program.choose(music)
        click(wd, "media-choose-dir")
        wait_text(wd, "media-out", "2 audio files.")
        check(listed(wd, "media-files") == ["B.wav", "a.wav"], f"the folder's audio files ({listed(wd, 'media-files')})")

        p = played(wd, "a.wav", lambda: play_listed(wd, "media-files", "a.wav"))
        check(abs(p["duration"] - 4) < 0.1, f"a.wav plays with its length ({p['duration']})")
        wait(wd, lambda: player(wd)["currentTime"] > 0.3, 10, "the time to advance")

        # Seek with the position slider, then stop.
        wd.execute_script("const s = document.getElementById('player-seek'); s.value = '3'; s.dispatchEvent(new Event('change'));")
        wait(wd, lambda: player(wd)["currentTime"] >= 2.9, 10, "the seek to 3 s")
        program.screenshot("media")
        click(wd, "player-stop")
        wait(wd, lambda: player(wd)["paused"] and player(wd)["currentTime"] == 0, 10, "the stop")
        check(text(wd, "player-status") == "Stopped a.wav", f"the player says it stopped ({text(wd, 'player-status')})")

        # A local file plays from its loopback stream, read by ranges, not fetched whole first.
        source = wd.execute_script("return document.getElementById('player-audio').currentSrc;")
        check(source.startswith("http://127.0.0.1:"), f"the player streams the file ({source})")

        # Played to its very end, a file leaves the player ready for the next one.
        played(wd, "a.wav", lambda: play_listed(wd, "media-files", "a.wav"))
        wd.execute_script("window.TovranaPlayer.seekTo(4);")
        wait(wd, lambda: player(wd)["state"] == "ended", 10, lambda: f"the end of a.wav ({player(wd)})")
        p = played(wd, "B.wav", lambda: play_listed(wd, "media-files", "B.wav"))
        check(p["error"] is None and abs(p["duration"] - 4) < 0.1, f"B.wav plays after the end of a.wav ({p})")
        wait(wd, lambda: player(wd)["currentTime"] > 0.3, 10, "B.wav's time to advance")

        # Podcasts come as AAC in MP4 and as AIFF.
        for name in ["episode.m4a", "talk.aiff"]:
            p = played(wd, name, lambda: play_typed(wd, os.path.join(podcasts, name)))
            check(p["error"] is None and abs(p["duration"] - 2) < 0.2, f"{name} plays with its length ({p})")

        # A file the page may not read (outside the home and media folders) says so, and keeps
        # saying so when the file still playing under the request (talk.aiff) runs out: that one
        # loops until the refusal has come, however long that takes, and then runs out.
        outside = os.path.join(work, "outside.wav")
        peers.make_wav(outside, 1, 300)
        wd.execute_script("document.getElementById('player-audio').loop = true;")
        play_typed(wd, outside)
        wait(wd, lambda: player(wd)["state"] == "error", 30, lambda: f"the refusal ({player(wd)})")
        wd.execute_script("const a = document.getElementById('player-audio'); a.loop = false; a.currentTime = 1.9;")
        wait(wd, lambda: wd.execute_script("return document.getElementById('player-audio').ended;"), 10,
             "talk.aiff to run out")
        check(text(wd, "player-status").startswith("Cannot play outside.wav: it is outside the folders Tovrana may open"),
              f"worded ({text(wd, 'player-status')})")

        # A folder without audio, typed by hand.
        type_into(wd, "media-dir", empty)
        click(wd, "media-dir-list")
        wait_text(wd, "media-out", "No audio files in this folder.")
        check(listed(wd, "media-files") == [], "nothing is listed")
        type_into(wd, "media-dir", os.path.join(work, "missing"))
        click(wd, "media-dir-list")
        wait_text(wd, "media-out", "Not a directory")

        # Files chosen for a playlist are copied; the same name twice keeps both.
        type_into(wd, "playlist-id", "evening")
        program.choose(os.path.join(music, "a.wav"), os.path.join(music, "B.wav"))
        click(wd, "playlist-add")
        wait_text(wd, "media-out", "Copied 2 files into evening.")
        program.choose(os.path.join(music, "a.wav"))
        click(wd, "playlist-add")
        wait_text(wd, "media-out", "Copied 1 file into evening.")
        copied = listed(wd, "playlist-files")
        check(sorted(copied[:2]) == ["B.wav", "a.wav"] and copied[2] == "a_2.wav", f"the copies ({copied})")
        copies = os.path.join(program.home, ".local/share/com.quenwick.tovrana/playlists/evening")
        check(sorted(os.listdir(copies)) == ["B.wav", "a.wav", "a_2.wav"], "the playlist folder holds the copies")

        # The download cache: cache and play, find again, a failing address, clear with the count.
        url = media.base + "/podcast/episode.wav"
        type_into(wd, "media-url", url)
        # The cached copy's file is named by a hash; the player names the episode.
        played(wd, "episode.wav", lambda: click(wd, "media-cache-save"))
        wait_text(wd, "media-out", "Cached at ")
        click(wd, "media-cache-find")
        wait_text(wd, "media-out", "Cached at ")
        type_into(wd, "media-url", media.base + "/podcast/missing.mp3")
        click(wd, "media-cache-find")
        wait_text(wd, "media-out", "Not in the cache yet.")
        click(wd, "media-cache-save")
        wait_text(wd, "media-out", "HTTP 404 Not Found")
        click(wd, "media-cache-clear")
        wait_text(wd, "media-out", "Removed 1 cached file.")
        click(wd, "media-cache-clear")
        wait_text(wd, "media-out", "The cache was already empty.")

        # The intro music comes from the bundle itself.
        played(wd, "Intro-Music.mp3", lambda: click(wd, "media-intro"))
    media.close()
    print("ok: media")


main(sys.argv[1])
