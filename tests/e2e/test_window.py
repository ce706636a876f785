"""The real window under Xvfb: the main window on the embedded bundle, then the page bridge
checked by a test page (the same program built with a test bundle): page calls, the log
bridge, events, local files through the asset protocol, a sub-frame refused, and the window
staying on its page when sent to another origin."""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(__file__))
from app import App, Xvfb, check, http_get, wait_for, window_ids  # noqa: E402

exe, e2e_exe = sys.argv[1], sys.argv[3]
E2E_HOME = "/tmp/tovrana-e2e-home"  # the test page knows this path


def geometry(display, wid):
    out = subprocess.run(["xwininfo", "-id", wid, "-display", display], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Width:"):
            values["w"] = int(line.split()[1])
        if line.startswith("Height:"):
            values["h"] = int(line.split()[1])
    return values.get("w"), values.get("h")


def min_size_hint(display, wid):
    out = subprocess.run(["xprop", "-id", wid, "-display", display, "WM_NORMAL_HINTS"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if "minimum size" in line:
            parts = line.split(":")[1].split()
            return int(parts[0]), int(parts[2])
    return None


def wm_icon(display, wid):
    """The window's _NET_WM_ICON as [width, height, ARGB pixels...], or None."""
    out = subprocess.run(["xprop", "-id", wid, "-display", display, "-notype", "-f", "_NET_WM_ICON", "32c",
                          " = $0+", "_NET_WM_ICON"],
                         capture_output=True, text=True).stdout
    if "=" not in out:
        return None
    return [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]


def png_as_argb(path):
    rgba = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2] for i in range(0, len(rgba), 4)]


def screenshot(display, wid, path):
    subprocess.run(["import", "-display", display, "-window", wid, path], check=True)
    ident = subprocess.run(["identify", "-format", "%w %h %k", path], capture_output=True, text=True).stdout.split()
    return int(ident[0]), int(ident[1]), int(ident[2])


def write_tone(path, seconds=3.0, rate=16000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                          for i in range(int(seconds * rate)))
        w.writeframes(frames)


def log_text(app):
    try:
        with open(app.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


with Xvfb() as x:
    # 1. The program itself on its own bundle.
    app = App(exe, x.display).start()
    try:
        wid = wait_for(lambda: (window_ids(x.display, "Quenwick Tovrana") or [None])[0], 30, "the main window")
        check(geometry(x.display, wid) == (1100, 780), "the window's inner size is 1100 x 780")
        check(min_size_hint(x.display, wid) == (800, 600), "WM_NORMAL_HINTS holds the 800 x 600 minimum")
        icon = wm_icon(x.display, wid)
        source = os.path.join(os.path.dirname(__file__), "..", "..", "config", "icons", "32x32.png")
        check(icon is not None and icon[:2] == [32, 32] and icon[2:] == png_as_argb(source),
              "_NET_WM_ICON holds the compiled-in 32 x 32 icon, pixel for pixel")
        status, headers, body = http_get("http://127.0.0.1:3002/privacy?x=1")
        check(status == 200 and b"<html" in body.lower(), "the local server answers a page route with a query")
        check("Content-Security-Policy" in headers and headers.get("Cache-Control") == "no-cache",
              "an HTML answer carries its policy and no-cache")
        wait_for(lambda: "[tovrana_lib][INFO] [JS] main page ready" in log_text(app), 30, "the main page's calls")
        check(True, "the main page called the backend (its js_log line is in the log file)")
        shot = os.path.join(app.home, "main.png")
        w, h, colours = wait_for(lambda: (lambda s: s if s[2] > 50 else None)(screenshot(x.display, wid, shot)),
                                 30, "a painted window")
        check((w, h) == (1100, 780) and colours > 50, f"the screenshot is {w}x{h} with {colours} colours")
    finally:
        app.stop()

    # 2. The bridge, driven by the test page.
    shutil.rmtree(E2E_HOME, ignore_errors=True)
    os.makedirs(os.path.join(E2E_HOME, "Music"))
    os.makedirs(os.path.join(E2E_HOME, ".hidden"))
    with open(os.path.join(E2E_HOME, ".hidden", "secret.txt"), "w") as f:
        f.write("secret")
    write_tone(os.path.join(E2E_HOME, "Music", "e2e tone.wav"))
    app = App(e2e_exe, x.display)
    shutil.rmtree(app.home, ignore_errors=True)
    app.home = E2E_HOME
    app.env["HOME"] = E2E_HOME
    app.start()
    try:
        line = wait_for(lambda: next((l for l in log_text(app).split("\n") if "E2E-RESULT " in l), None), 120,
                        "the test page's results")
        results = json.loads(line.split("E2E-RESULT ", 1)[1])
        print(json.dumps(results, indent=2))
        check(results["desktop"] is True, "the desktop flag and __PARLIMO_ERRORS__ are set")
        check(results["build"] == "265/1.3.82", "a page call answers")
        check(results["same_document"] == "linux",
              "calls still answer after fragment, pushState, replaceState and back/forward steps")
        lone, deep = results["unreadable"]
        check(lone.startswith("invalid args `level` for command `js_log`: ")
              and deep.startswith("invalid args `level` for command `js_log`: "),
              f"arguments the JSON reader refuses are an argument error of the command ({lone}; {deep})")
        check(results["not_found"] == "Command no_such_command not found", "an unknown command is not found")
        check(results["acl"] == "Command plugin:window|set_title not allowed by ACL", "an ungranted plugin call")
        text = log_text(app)
        check("[tovrana_lib][ERROR] [JS] e2e-error 2 [object Object]" in text,
              "console.error lands in the log file as an error record")
        check(results["event"] == {"n": 1, "s": "line\u2028sep"}, "an event reaches the page with its payload")
        check(results["range"] == "206 RIFF", "a byte range of a local file is answered 206")
        check(results["hidden"] == 403, "a file in a hidden folder is refused")
        size = os.path.getsize(os.path.join(E2E_HOME, "Music", "e2e tone.wav"))
        check(results["statuses"] == [f"200 {size}", 416, "206 4", 404],
              "HEAD, an unsatisfiable range, a suffix range and a missing file get their statuses")
        check(results["bytes"] is True, "a raw-bytes answer arrives whole as an ArrayBuffer")
        check(results["worker_event"] == {"from": "worker"}, "an event emitted on a worker thread reaches the page")
        check(results["audio"] == {"duration": 3.0, "at": 1.5}, "a local audio file loads and seeks")
        home = E2E_HOME
        check(results["plugins"] == [
            "Quenwick Tovrana", {"height": 780, "width": 1100}, ["main"], True, 1.0, {"height": 780, "width": 1100},
            "Tovrana", "1.3.82", "1.3.82", None,
            "/a/c/d", "/a/b", "y", "gz", home + "/Music", home,
            "E: invalid args `paths` for command plugin:path|join: missing required key paths",
            "E: plugin command plugin:menu|new is not available in this shell",
            "E: Command plugin:dialog|message not allowed by ACL", "E: Command plugin:dialog|save not allowed by ACL",
            "E: Command plugin:log|log not allowed by ACL",
            "E: invalid args `filters` for command plugin:dialog|open: expected a list of {name, extensions} records",
            "E: invalid args `rid` for command plugin:updater|install: missing required key rid",
        ], "granted plugin commands answer, refused ones name their key")
        check(results["emit_to"] == [1], "an event emitted to the main window reaches its listener")
        check(results["dialog"] == "answered 265", "page calls are answered while a file dialog is open")
        # The page asked for the dialog a moment before it reported: it may still be on its way.
        wait_for(lambda: window_ids(x.display, "E2E pick"), 30, "the file-open dialog")
        check(True, "the file-open dialog is shown with its title")
        frame = results["frame"]
        check(frame["bridge"] == "undefined" and frame["desktop"] == "undefined",
              "a sub-frame sees neither the bridge nor the desktop flag")
        check("refused" in json.loads(frame["direct"]).get("e", ""), "a sub-frame's call without the secret is refused")
        # (No second screenshot: the file dialog the page left open covers the window.)
        other = wait_for(lambda: next((l for l in log_text(app).split("\n") if "E2E-OTHER " in l), None), 30,
                         "the other-origin page")
        check("stayed on the main page" in other,
              "the window does not go to a page of another origin (" + other.split("E2E-OTHER ")[1] + ")")
    finally:
        app.stop()
        shutil.rmtree(E2E_HOME, ignore_errors=True)

print("window: all checks passed")
