"""What the speaking tests give the program: a resources/ folder beside the test build of the
program (the one whose page carries the made-up tokenizer vocabulary), holding stand-ins for the
phonemiser and the offline voice engine and voice style files, and an application-data folder
with tiny generated models. Every answer they lead to is known in advance."""
import contextlib
import os
import shutil
import struct
import sys
import tempfile
import time
import wave

SOURCE = os.environ.get("TOVRANA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))

IDENTIFIER = "com.quenwick.tovrana"
STYLE_ROWS = 510

# The stand-in phonemiser's words; everything else reads as a schwa.
IPA = {"hello": "həlˈoʊ", "world": "wˈɜːld", "test": "tˈɛst"}
# The made-up vocabulary of tests/fixtures/kokoro_tokenizer, for reading ids back.
VOCAB = {" ": 16, ".": 4, ",": 3, "d": 46, "h": 50, "l": 54, "o": 57, "s": 61, "t": 62, "w": 65,
         "ə": 83, "ɛ": 86, "ɜ": 87, "ʊ": 135, "ˈ": 156, "ː": 158}

ESPEAK = r"""#!/usr/bin/python3
import re, sys
words = {words!r}
text = sys.argv[-1]
print(" ".join(words.get(w, "ə") for w in re.findall(r"[a-z']+", text.lower())))
"""

# Writes a tone as its WAV, whatever the voice, so that the page has real audio to play: a short
# one, or five seconds when the text asks for a long one.
PIPER = r"""#!/usr/bin/python3
import math, struct, sys, wave
args = sys.argv[1:]
out = args[args.index("--output_file") + 1]
text = sys.stdin.read()
if not text.strip():
    sys.stderr.write("no text\n")
    sys.exit(3)
seconds = 5 if "long" in text else 0.4
with wave.open(out, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(i / 8))) for i in range(int(22050 * seconds))))
"""


def executable(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o755)


def voice_file(path):
    with open(path, "wb") as f:
        f.write(struct.pack("<f", 0.0) * (256 * STYLE_ROWS))


def build_dir_of(program):
    """The build folder, from the program's own path (<build>/tovrana)."""
    return os.path.dirname(os.path.abspath(program))


def speech_program(program):
    """The speech test program, linked into a folder of this test's own: the program reads the
    resources/ folder beside itself, and with one of its own each test can lay that folder down
    while others run. Screenshots and logs still land in the test program's test-output/."""
    shared = os.path.join(build_dir_of(program), "tests", "speech", "tovrana-speech")
    test = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    own = os.path.join(os.path.dirname(shared), "runs", test)
    shutil.rmtree(own, ignore_errors=True)
    os.makedirs(own)
    exe = os.path.join(own, "tovrana-speech")
    try:
        os.link(shared, exe)
    except OSError:  # a tree that does not allow hard links
        shutil.copy2(shared, exe)
    output = os.path.join(os.path.dirname(shared), "test-output")
    os.makedirs(output, exist_ok=True)
    os.symlink(output, os.path.join(own, "test-output"))
    return exe


def prepare_resources(speech_exe, build_dir, sentence_model=False, transcript=None, voices=("af_bella", "am_adam")):
    """A fresh resources/ folder beside the test's own link of the test program, with style
    files for the neural `voices`; with a transcript, the test program hears that text in every
    recording of a sentence."""
    res = os.path.join(os.path.dirname(speech_exe), "resources")
    shutil.rmtree(res, ignore_errors=True)
    os.makedirs(os.path.join(res, "kokoro", "voices"))
    os.makedirs(os.path.join(res, "piper"))
    engine = os.path.join(os.path.abspath(build_dir), "resources", "onnxruntime")
    if os.path.isdir(engine):
        os.symlink(engine, os.path.join(res, "onnxruntime"))
    for name in voices:
        voice_file(os.path.join(res, "kokoro", "voices", name + ".bin"))
    executable(os.path.join(res, "piper", "espeak-ng"), ESPEAK.format(words=IPA))
    executable(os.path.join(res, "piper", "piper"), PIPER)
    for model in ("en_US-amy-medium.onnx", "en_US-ryan-medium.onnx"):
        open(os.path.join(res, "piper", model), "wb").close()
    if sentence_model:
        os.makedirs(os.path.join(res, "models"))
        with open(os.path.join(res, "models", "ggml-base.en.bin"), "wb") as f:
            f.write(b"not a ggml model")
    if transcript is not None:
        with open(os.path.join(res, "transcript.txt"), "w", encoding="utf-8") as f:
            f.write(transcript)
    return res


def constant_phoneme_model(path, label_id, frames=10):
    """A phoneme model that hears `label_id` on every frame, whatever the recording."""
    import numpy as np
    from make_phoneme_models import CLASSES, constant_model
    scores = np.zeros((1, frames, CLASSES), np.float32)
    scores[0, :, label_id] = 5.0
    constant_model(path, scores)


def data_home(phoneme_label=None, voice_model=False):
    """An XDG data folder with the models that are present from the start."""
    root = tempfile.mkdtemp(prefix="tovrana-speech-data-")
    models = os.path.join(root, IDENTIFIER, "models")
    os.makedirs(models)
    if phoneme_label is not None:
        constant_phoneme_model(os.path.join(models, "charsiu_int8.onnx"), phoneme_label)
    if voice_model:
        from make_voice_models import echo_model
        echo_model(os.path.join(models, "kokoro_v1_fp16.onnx"))
    return root


def state(s, css):
    return s.find(css).get_attribute("data-state")


def record(s, area, seconds):
    """Records through the area's own controls; gives the largest level the meter showed."""
    s.click(f"#{area}-recorder .rec-start")
    s.wait_for(lambda d: state(s, f"#{area}-recorder .recorder") == "recording", 15, "the recording to start")
    level, deadline = 0.0, time.time() + seconds
    while time.time() < deadline:
        level = max(level, float(s.find(f"#{area}-recorder .rec-meter").get_attribute("aria-valuenow")))
        time.sleep(0.1)
    s.click(f"#{area}-recorder .rec-stop")
    return level


def screenshot(session, name, build_dir, area):
    """Saves the window with `area` scrolled into view, and keeps a copy among the build
    folder's test screenshots."""
    # The top bar stays over the page, so the area is brought just below it.
    session.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'start'}); "
                                  "window.scrollBy(0, -84)", area)
    path = session.screenshot(name)
    kept = os.path.join(build_dir, "test-output", "screenshots")
    os.makedirs(kept, exist_ok=True)
    if os.path.dirname(path) != kept:
        shutil.copy(path, kept)
    return path


def wav_samples(data):
    """The 16-bit samples of a WAV file's bytes."""
    import io
    with wave.open(io.BytesIO(data)) as w:
        raw = w.readframes(w.getnframes())
        return w.getframerate(), list(struct.unpack("<%dh" % (len(raw) // 2), raw))


def echoed_ids(samples):
    """The token runs that the echoing voice model spoke, one list per model run.

    Each run is [0.5, ids / 1000 ..., 256 style values, speed / 1000], all scaled by the same
    peak gain (0.95 / 0.5 = 1.9, since 0.5 is the loudest value) and written as 16-bit PCM."""
    unit = 1.9 * 32767 / 1000
    head = int(0.5 * 1.9 * 32767)
    runs = []
    i = 0
    while i < len(samples):
        if samples[i] != head:
            raise AssertionError(f"sample {i} is {samples[i]}, not the head of a run")
        j = i + 1
        ids = []
        # The run's ids end where the 256 style zeros begin: the last boundary id is 0 as well,
        # so the ids are those before the final 257 zeros and the speed value.
        while j < len(samples) and samples[j] != head:
            ids.append(round(samples[j] / unit))
            j += 1
        runs.append(ids[:-(256 + 1)])
        i = j
    return runs


def padded(path, size):
    """The model file at `path` grown to `size` bytes with a protobuf field that no reader
    knows (number 1000, length-delimited), which the engine skips: a download of that size
    that still loads."""
    with open(path, "rb") as f:
        data = f.read()

    def varint(n):
        out = bytearray()
        while True:
            byte, n = n & 0x7F, n >> 7
            out.append(byte | (0x80 if n else 0))
            if not n:
                return bytes(out)
    tag = varint((1000 << 3) | 2)
    room = size - len(data) - len(tag)
    length = room - len(varint(room))
    body = data + tag + varint(length) + b"\0" * length
    assert len(body) == size, (len(body), size)
    return body


def tls_context():
    """A folder holding a certificate made for localhost, its path, and a server context."""
    import ssl
    import subprocess
    folder = tempfile.mkdtemp(prefix="tovrana-speech-tls-")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return folder, cert, context


class ModelServer:
    """An HTTPS server on loopback that answers each path with its bytes, in 64 KiB pieces
    and with the length announced (the paths in `fail_first` with 404 the first time), under a
    certificate made for the test; `settings(...)` writes a deployment-settings file that
    points the program at it and trusts it."""

    def __init__(self, files, fail_first=()):
        import http.server
        import threading
        self.dir, self.cert, context = tls_context()
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = files.get(self.path)
                if body is None or (self.path in fail_first and server.requests.count(self.path) == 1):
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for at in range(0, len(body), 65536):
                    self.wfile.write(body[at:at + 65536])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://localhost:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def settings(self, **urls):
        import json
        path = os.path.join(self.dir, "settings.json")
        values = {key: self.base + p for key, p in urls.items()}
        values["ca_bundle"] = self.cert
        with open(path, "w", encoding="utf-8") as f:
            json.dump(values, f)
        return path

    def close(self):
        self.httpd.shutdown()
        shutil.rmtree(self.dir, ignore_errors=True)


# Notes every value the progress bar takes, so a test can tell that events drove it.
WATCH_PROGRESS = """
const bar = document.querySelector(arguments[0]);
window.__progressSeen = [];
new MutationObserver(() => window.__progressSeen.push(bar.value)).observe(bar, {attributes: true});
"""


@contextlib.contextmanager
def without_model(program, test, model_path, size, setting, offer):
    """The program started without a model whose download (`setting`) first fails with 404
    and then answers the model at `model_path` grown to `size` bytes; checks that the area
    offers the download (`offer` is its row, `offer`-text its line) and gives the session."""
    import driver
    from app import check
    server = ModelServer({"/model.onnx": padded(model_path, size)}, fail_first={"/model.onnx"})
    env = {"XDG_DATA_HOME": data_home(), "TOVRANA_TEST_SETTINGS": server.settings(**{setting: "/model.onnx"})}
    try:
        with driver.start(program, test, env=env) as s:
            s.wait_for_element(offer, 20)
            check("not downloaded yet" in s.find(offer + "-text").text, "a missing model offers the download")
            yield s
    finally:
        server.close()


def download_twice(s, button, text_css, progress_css, done_css, done_text, marks, shot):
    """Presses a download button against a flaky_model_server: the first try must be said to
    have failed and be offered again; the second must move the bar through `marks` (the
    fractions at which progress events fall) to the end and finish with `done_text`."""
    from app import check
    s.click(button)
    s.wait_for_text(text_css, "could not be downloaded. The download server has nothing at that address "
                    "(it answered 404 Not Found).", 60)
    check(s.find(button).is_enabled() and not s.find(progress_css).is_displayed(),
          "a failed download is said so and can be tried again")
    shot()
    s.driver.execute_script(WATCH_PROGRESS, progress_css)
    s.click(button)
    s.wait_for_text(done_css, done_text, 60)
    seen = s.driver.execute_script("return window.__progressSeen")
    check(all(any(abs(v - m) < 0.01 for v in seen) for m in marks) and seen[-1] == 1,
          f"the progress bar follows the download's events to the end ({seen})")


class ReadAloudServer:
    """A stand-in for the online read-aloud service: a WebSocket server over TLS on loopback
    that takes the two text messages of a request, answers `audio` in binary messages framed
    as the service frames them, and ends the turn. It keeps the texts it was sent."""

    TURN_END = ("X-RequestId:00000000000000000000000000000000\r\nContent-Type:application/json; "
                "charset=utf-8\r\nPath:turn.end\r\n\r\n{}")

    def __init__(self, audio):
        import socket
        import threading
        self.dir, self.cert, self.context = tls_context()
        self.audio = audio
        self.received = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import threading
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(raw,), daemon=True).start()

    @staticmethod
    def _read_exactly(conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def _read_frame(self, conn):
        b0, b1 = self._read_exactly(conn, 2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read_exactly(conn, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read_exactly(conn, 8))[0]
        mask = self._read_exactly(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read_exactly(conn, length)))
        return b0 & 0x0F, payload

    @staticmethod
    def _frame(opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        return head + payload

    def _session(self, raw):
        import base64
        import hashlib
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                request += conn.recv(4096)
            key = next(l.split(b":", 1)[1].strip() for l in request.split(b"\r\n")
                       if l.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            for _ in range(2):
                self.received.append(self._read_frame(conn)[1].decode("utf-8"))
            header = b"X-RequestId:00000000000000000000000000000000\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n"
            for at in range(0, len(self.audio), 8192):
                conn.sendall(self._frame(2, struct.pack(">H", len(header)) + header + self.audio[at:at + 8192]))
            conn.sendall(self._frame(1, self.TURN_END.encode()))
            while self._read_frame(conn)[0] != 8:
                pass
        except (OSError, EOFError, StopIteration, ValueError):
            pass
        finally:
            raw.close()

    def settings(self):
        import json
        path = os.path.join(self.dir, "settings.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"readaloud_host": "localhost", "readaloud_port": self.port, "ca_bundle": self.cert,
                       "readaloud_client_token": "0123456789ABCDEF0123456789ABCDEF",
                       "readaloud_origin": "chrome-extension://abcdefghijklmnopabcdefghijklmnop"}, f)
        return path

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
