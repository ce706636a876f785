"""The two model downloads in the real window, when they fail the ways a learner meets: a server
that drops the connection half-way, one that nothing answers at, and an address that never
resolves (the default deployment's). Each is said in words that tell them apart, once, with the
backend's own text kept under "Details", and the download can be tried again."""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
import speech_setup as setup  # noqa: E402
from app import check  # noqa: E402

program = sys.argv[1]
build = setup.build_dir_of(program)
speech = setup.speech_program(program)
setup.prepare_resources(speech, build)

AREAS = [
    # the download button, its line, the model's words
    ("#pron-download", "#pron-model-text", "The phoneme model"),
    ("#voice-download", "#voice-model-text", "The neural voice model"),
]


class DroppingServer:
    """HTTPS on loopback that announces a body of 8 MB, sends 256 KB of it and closes."""

    def __init__(self):
        self.dir, self.cert, self.context = setup.tls_context()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn = self.context.wrap_socket(raw, server_side=True)
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8000000\r\n\r\n" + b"\0" * 262144)
                conn.close()
            except OSError:
                pass
            finally:
                raw.close()

    def settings(self):
        import json
        path = os.path.join(self.dir, "settings.json")
        url = f"https://localhost:{self.port}/model.onnx"
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"phoneme_model_url": url, "kokoro_model_url": url, "ca_bundle": self.cert}, f)
        return path

    def close(self):
        # A listening socket that another thread waits on in accept stays open until that
        # thread wakes: shutting it down wakes it, so nothing listens afterwards.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def failed_download(s, button, line, what, worded, raw):
    before = s.find(line).text
    s.click(button)
    s.wait_for(lambda d: "could not be downloaded" in s.find(line).text and s.find(line).text != before, 60,
               f"{what}: the failure")
    shown = s.driver.execute_script("return document.querySelector(arguments[0]).firstChild.textContent", line)
    detail = s.driver.execute_script("const d = document.querySelector(arguments[0] + ' details code');"
                                     "return d ? d.textContent : null", line)
    check(shown.startswith(what + " could not be downloaded. " + worded) and "Download failed: Download failed" not in shown,
          f"{what}: {shown!r}")
    check(detail is not None and raw in detail, f"{what}: the backend's text is under Details ({detail!r})")
    check(s.find(button).is_enabled(), f"{what}: the download can be tried again")


server = DroppingServer()
env = {"XDG_DATA_HOME": setup.data_home(), "TOVRANA_TEST_SETTINGS": server.settings()}
with driver.start(speech, "model-downloads-dropped", env=env) as s:
    for button, line, what in AREAS:
        s.wait_for_element(button, 20)
        failed_download(s, button, line, what, "The connection to the download server dropped before the transfer "
                        "was finished.", "Chunk error: ")
    setup.screenshot(s, "download-dropped", build, "#pronunciation")
    # Nothing listens at the address any more.
    server.close()
    for button, line, what in AREAS:
        failed_download(s, button, line, what, "The download server could not be reached: nothing took the "
                        "connection at its address.", "Download failed: Couldn't connect to server")

# The shipped settings point at an address that never resolves.
with driver.start(speech, "model-downloads-unresolved", env={"XDG_DATA_HOME": setup.data_home()}) as s:
    for button, line, what in AREAS:
        s.wait_for_element(button, 20)
        failed_download(s, button, line, what, "The download server could not be found: its name does not resolve. "
                        "Check that this computer is online;", "Download failed: Couldn't resolve host name")
    setup.screenshot(s, "download-unresolved", build, "#pronunciation")

print("model downloads: all checks passed")
