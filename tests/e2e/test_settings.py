"""Deployment settings from a test's file in the real program: the update check reaches a
loopback TLS server signed by a test CA; a settings file that cannot be used stops start-up
with its reason."""
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import App, Xvfb, check  # noqa: E402

exe = sys.argv[1]


def make_certificates(folder):
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "key.pem", "csr", "cert.pem"))
    ext = os.path.join(folder, "ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Tovrana test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


class Manifest(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"version": "9.8.7", "notes": "from the loopback server",
                           "platforms": {"linux-x86_64": {"url": "https://127.0.0.1/t.deb"}}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


with tempfile.TemporaryDirectory(prefix="tovrana-settings-") as folder:
    ca, cert, key = make_certificates(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manifest)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    settings = os.path.join(folder, "deployment.json")
    with open(settings, "w") as f:
        json.dump({"update_manifest_url": f"https://127.0.0.1:{server.server_port}/latest.json", "ca_bundle": ca}, f)
    try:
        with driver.start(exe, "settings", env={"TOVRANA_TEST_SETTINGS": settings}) as s:
            latest = s.invoke("check_latest_version")
            check(latest["latestVersion"] == "9.8.7" and latest["notes"] == "from the loopback server"
                  and latest["available"] is True, f"the update check read the loopback manifest ({latest})")
        with driver.start(exe, "settings-default") as s:
            try:
                s.invoke("check_latest_version")
                check(False, "without the file the compiled-in endpoint is used")
            except driver.BridgeError as e:
                check(str(e).startswith("Network error: "), f"without the file the compiled-in endpoint is used ({e})")
    finally:
        server.shutdown()

    bad = os.path.join(folder, "bad.json")
    with open(bad, "w") as f:
        f.write("[1, 2]")
    missing = os.path.join(folder, "missing.json")
    with Xvfb() as x:
        for path, reason in ((bad, f"{bad}: not a JSON object"), (missing, f"cannot read {missing}")):
            app = App(exe, x.display, {"TOVRANA_TEST_SETTINGS": path})
            code, out, err = app.start().wait_exit(60)
            app.stop()
            check(code != 0 and err.strip() == f"error while running Tovrana: {reason}",
                  f"a settings file that cannot be used stops start-up ({err.strip()})")

print("settings: all checks passed")
