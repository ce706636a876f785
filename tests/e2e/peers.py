"""Loopback stand-ins for the services the program talks to (cloud chat, the sign-in provider,
the update server) and the files a user brings (books, audio), for the end-to-end tests.

Every server speaks HTTPS with a certificate made for 127.0.0.1 in the test's own folder; the
program trusts it through the `ca_bundle` of the test settings file."""
import base64
import http.server
import json
import math
import os
import shutil
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class TlsServer:
    """A threaded HTTPS server on a free loopback port; `routes` maps (method, path) to a
    function(handler) that answers the request."""

    def __init__(self, cert, key, routes):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # HTTP/1.0: a streamed body ends when the connection closes.
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def reply(self, status, body, content_type="application/json", headers=None):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def route(self, method):
                path = urllib.parse.urlsplit(self.path).path
                peer.requests.append((method, self.path))
                fn = peer.routes.get((method, path))
                if fn is None:
                    self.reply(404, {"error": "no route " + path})
                else:
                    fn(self)

            def do_GET(self):
                self.route("GET")

            def do_POST(self):
                self.route("POST")

        self.routes = routes
        self.requests = []
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_settings(folder, ca_bundle, **overrides):
    """A deployment settings file: the shipped defaults with the test's peers in place."""
    with open(os.path.join(SOURCE_DIR, "config", "deployment.json")) as f:
        settings = json.load(f)
    settings.update(overrides)
    settings["ca_bundle"] = ca_bundle
    path = os.path.join(folder, "settings.json")
    with open(path, "w") as f:
        json.dump(settings, f)
    return path


# ---- cloud chat ---------------------------------------------------------------------------

class CloudChat:
    """Streams `pieces` as server-sent events. After the first `hold_after` pieces the stream
    waits until `release` is set, so a test can see a partly written answer on screen."""

    MODEL = "/client/v4/accounts/acct/ai/run/@cf/google/gemma-4-26b-a4b-it"

    def __init__(self, cert, key, pieces, hold_after):
        self.pieces = pieces
        self.hold_after = hold_after
        self.release = threading.Event()
        self.bodies = []
        # True: a held stream breaks off once released, without its end mark.
        self.cut = False
        self.streams_ended = 0
        self.server = TlsServer(cert, key, {("POST", self.MODEL): self.answer})
        self.settings = {"cloud_api_base": self.server.base, "cloud_account_id": "acct",
                         "cloud_api_token": "test-token"}

    def answer(self, h):
        body = json.loads(h.body() or b"{}")
        self.bodies.append(body)
        if not body.get("stream"):
            h.reply(200, {"result": {"response": "".join(self.pieces)}})
            return
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.end_headers()
        try:
            for i, piece in enumerate(self.pieces):
                if i == self.hold_after:
                    self.release.wait(60)
                    if self.cut:
                        return
                event = {"choices": [{"delta": {"content": piece}}]}
                h.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                h.wfile.flush()
            h.wfile.write(b"data: [DONE]\n\n")
            h.wfile.flush()
        except OSError:  # the program gave up on the stream
            pass
        finally:
            self.streams_ended += 1

    def close(self):
        self.release.set()
        self.server.close()


# ---- the sign-in provider -----------------------------------------------------------------

def unpadded(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SignInProvider:
    """Authorisation, token and user-info endpoints. The authorisation endpoint sends the
    browser straight back to the program's loopback address with a code, as a provider does once
    the user has chosen an account."""

    CODE = "code-4/0AX-test"

    def __init__(self, cert, key, subject, email):
        self.subject = subject
        self.email = email
        self.token_forms = []
        self.authorisations = []
        # True: the user cancels at the provider, which sends the browser back with an error.
        self.deny = False
        self.server = TlsServer(cert, key, {
            ("GET", "/o/oauth2/v2/auth"): self.authorise,
            ("POST", "/token"): self.token,
            ("GET", "/oauth2/v2/userinfo"): self.userinfo,
        })
        b = self.server.base
        self.settings = {"oauth_auth_url": b + "/o/oauth2/v2/auth", "oauth_token_url": b + "/token",
                         "oauth_userinfo_url": b + "/oauth2/v2/userinfo"}

    def authorise(self, h):
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(h.path).query)
        self.authorisations.append(q)
        answer = "error=access_denied" if self.deny else "code=" + urllib.parse.quote(self.CODE, safe="")
        # A provider hands the state back unchanged, so the program knows its own attempt.
        if "state" in q:
            answer += "&state=" + urllib.parse.quote(q["state"][0], safe="")
        target = q["redirect_uri"][0] + "/?" + answer
        h.reply(302, b"", "text/plain", {"Location": target})

    def token(self, h):
        form = urllib.parse.parse_qs(h.body().decode())
        self.token_forms.append(form)
        if form.get("code") != [self.CODE] or not form.get("code_verifier"):
            h.reply(400, {"error": "invalid_grant", "error_description": "Bad code"})
            return
        claims = json.dumps({"sub": self.subject, "email": self.email}).encode()
        id_token = unpadded(b'{"alg":"none"}') + "." + unpadded(claims) + ".sig"
        h.reply(200, {"id_token": id_token, "access_token": "ya29.test-access"})

    def userinfo(self, h):
        if h.headers.get("Authorization") != "Bearer ya29.test-access":
            h.reply(401, {"error": "unauthorised"})
        else:
            h.reply(200, {"email": self.email})

    def close(self):
        self.server.close()


def browser_on_path(folder, ca_file, log_file):
    """A stand-in `xdg-open`: it follows the sign-in address in the background, as a browser
    does, and returns at once so the program can start listening for the redirect."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                f"/usr/bin/python3 '{os.path.join(HERE, 'browser.py')}' '{ca_file}' \"$1\" >>'{log_file}' 2>&1 &\n"
                "exit 0\n")
    os.chmod(script, 0o755)
    return bin_dir


# ---- the update server --------------------------------------------------------------------

def as_appimage(work, exe):
    """The program as a mounted AppImage runs it: a hard-linked copy in the mount folder inside
    the temporary directory, and the image file (the installation, which an update replaces)
    beside it. Answers (program, image file, temporary directory)."""
    tmp = os.path.join(work, "tmp")
    mounted = os.path.join(tmp, ".mount_Tovrana")
    os.makedirs(mounted)
    program = os.path.join(mounted, "tovrana")
    try:
        os.link(exe, program)
    except OSError:
        shutil.copy2(exe, program)
    appimage = os.path.join(work, "Tovrana.AppImage")
    with open(appimage, "w") as f:
        f.write("the installed release\n")
    os.chmod(appimage, 0o755)
    return program, appimage, tmp


def keep_output(program, exe):
    """Screenshots and logs of a run from the AppImage copy are filed beside that copy; CI keeps
    those beside the build's program."""
    kept = os.path.join(os.path.dirname(os.path.abspath(exe)), "test-output")
    shutil.copytree(os.path.join(os.path.dirname(program), "test-output"), kept, dirs_exist_ok=True)


def minisign_key(folder):
    pub, sec = os.path.join(folder, "minisign.pub"), os.path.join(folder, "minisign.key")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
    with open(pub, "rb") as f:
        return sec, base64.b64encode(f.read()).decode()


def minisign_sign(sec, path):
    subprocess.run(["minisign", "-S", "-s", sec, "-m", path], check=True, capture_output=True)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateServer:
    def __init__(self, cert, key, version, notes, package, signature):
        self.package = package
        # Cleared, the package waits until it is set again: a test sees the download under
        # way for as long as it looks, however slow the machine.
        self.package_released = threading.Event()
        self.package_released.set()
        # Seconds before the manifest is answered; `late_answers` counts the delayed answers
        # once they went out (or found their client gone).
        self.manifest_delay = 0
        self.late_answers = 0
        self.manifest = {
            "version": version, "notes": notes, "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": "", "signature": signature}},
        }
        self.server = TlsServer(cert, key, {
            ("GET", "/desktop-tv/latest.json"): self.send_manifest,
            ("GET", "/packages/Tovrana.AppImage"): self.send_package,
        })
        self.manifest["platforms"]["linux-x86_64"]["url"] = self.server.base + "/packages/Tovrana.AppImage"
        self.settings = {"update_manifest_url": self.server.base + "/desktop-tv/latest.json"}

    def send_manifest(self, h):
        delay = self.manifest_delay
        time.sleep(delay)
        try:
            h.reply(200, self.manifest)
        except OSError:  # the client gave up first
            pass
        if delay:
            self.late_answers += 1

    def send_package(self, h):
        self.package_released.wait(120)
        h.reply(200, self.package, "application/octet-stream")

    def close(self):
        self.package_released.set()
        self.server.close()


# ---- files a user brings ------------------------------------------------------------------

def make_pdf(path, pages, branch=0):
    """A plain PDF of `pages` letter-size pages, each headed with its number and tall enough to
    scroll in the viewer. With `branch`, the pages hang in a tree of nodes of that many kids,
    as typesetters write books (a reader finds page n without reading the pages before it);
    otherwise in one flat list."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    # The tree first: object numbers of the nodes (after the pages), each kid's parent.
    level = [5 + 2 * n for n in range(pages)]
    count = dict.fromkeys(level, 1)
    parent, nodes = {}, []
    while branch and len(level) > branch:
        upper = []
        for i in range(0, len(level), branch):
            number = 4 + 2 * pages + len(nodes)
            nodes.append((number, level[i:i + branch]))
            count[number] = sum(count[k] for k in level[i:i + branch])
            parent.update(dict.fromkeys(level[i:i + branch], number))
            upper.append(number)
        level = upper
    parent.update(dict.fromkeys(level, 2))

    def kids_of(kids):
        return b"/Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d" % sum(count[k] for k in kids)

    for n in range(1, pages + 1):
        lines = [f"BT /F1 48 Tf 72 690 Td (Page {n}) Tj ET"]
        for k in range(12):
            lines.append(f"BT /F1 14 Tf 72 {620 - k * 44} Td (Line {k + 1} of page {n}: a short text to read.) Tj ET")
        stream = "\n".join(lines).encode()
        objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        content = len(objects)
        objects.append(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                       b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (parent[content + 1], content))
    for number, kids in nodes:
        objects.append(b"<< /Type /Pages /Parent %d 0 R " % parent[number] + kids_of(kids) + b" >>")
    objects[1] = b"<< /Type /Pages " + kids_of(level) + b" >>"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def make_wav(path, seconds, freq):
    rate = 16000
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq * i / rate)))
                               for i in range(int(seconds * rate))))
