"""The words of the media cache and the update check when their servers fail, in the real window
(the HTTP client's own text kept under "Details"), and the opening text of the main page."""
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import click, show_area, text, type_into, wait  # noqa: E402
from app import check  # noqa: E402


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def worded(wd, element_id):
    """The words shown, and the text under Details (None when there is none)."""
    return wd.execute_script("""
        const out = document.getElementById(arguments[0]);
        const code = out.querySelector('details code');
        return [out.firstChild ? out.firstChild.textContent : '', code ? code.textContent : null];
    """, element_id)


def outcome(wd, element_id, button):
    wd.execute_script("document.getElementById(arguments[0]).textContent = ''", element_id)
    click(wd, button)
    wait(wd, lambda: text(wd, element_id) not in ("", "Working…"), 60, f"#{element_id} to show the outcome")
    return worded(wd, element_id)


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-service-messages-")
    cert, key = peers.make_cert(work)
    media = peers.TlsServer(cert, key, {})
    nowhere = f"https://127.0.0.1:{closed_port()}"
    settings = peers.write_settings(work, cert, update_manifest_url=nowhere + "/desktop-tv/latest.json")
    with areas.Program(exe, "service-messages", work, areas.program_env(work, settings)) as program:
        wd = program.window()
        areas.on_main_page(wd)
        opening = wd.execute_script("return document.querySelector('#overview p').textContent")
        check("not built yet" not in opening and opening.startswith("Practise words and sentences"),
              f"the opening text says what the areas offer ({opening!r})")

        show_area(wd, "media")
        cases = [
            # address, the words shown, the HTTP client's text
            (media.base + "/podcast/gone.mp3", "The server has nothing at that address (it answered 404 Not Found).",
             "HTTP 404 Not Found"),
            (nowhere + "/song.mp3", "The server could not be reached: nothing took the connection at its address. Try again later.",
             "Couldn't connect to server"),
        ]
        for url, words, raw in cases:
            type_into(wd, "media-url", url)
            shown, detail = outcome(wd, "media-out", "media-cache-save")
            check(shown == words and detail is not None and detail.startswith(raw),
                  f"{url}: worded ({shown!r}, details {detail!r})")
        program.screenshot("media-cache-refused")

        show_area(wd, "updates")
        shown, detail = outcome(wd, "updates-out", "updates-check")
        check(shown == "Tovrana could not check for updates. The update server could not be reached: nothing took the "
              "connection at its address. Try again later." and detail.startswith("Update check failed: "),
              f"an update server that does not answer is worded ({shown!r}, details {detail!r})")
        program.screenshot("updates-refused")
    media.close()
    print("ok: service messages")


main(sys.argv[1])
