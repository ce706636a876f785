"""Another program's server on the window's address never gets the bridge. With port 3002
taken on either loopback address the program does not start (test_startup); here a server
on [::1]:3002 appears after the start, on a host that had no IPv6 when the program bound its
addresses, and the window is sent to it: that page's calls are refused, and it gets no byte of
a local file and no raw-bytes answer. Runs in a network namespace of its own."""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))

MARK = "TOVRANA_E2E_OWN_NETNS"
if os.environ.get(MARK) != "1":
    # IPv6 is switched off and on for the loopback device: never on the host's own.
    try:
        possible = subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0
    except OSError:
        possible = False
    code = 77
    if possible:
        code = subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=dict(os.environ, **{MARK: "1"})).returncode
    if code == 77:
        print("skipped: no network namespace of our own can be made here")
    sys.exit(code)


def lo_ipv6(enabled):
    with open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w") as f:
        f.write("0" if enabled else "1")


try:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    lo_ipv6(True)
except (OSError, subprocess.CalledProcessError):
    sys.exit(77)

import driver  # noqa: E402
from app import check, http_get  # noqa: E402

# WebKitWebDriver needs ::1 to start: it listens on 127.0.0.1 first, then on ::1, and ends
# when the second fails. Only once it answers, on both, is ::1 taken away, so the program
# that it starts next finds a host without IPv6.
_ready = driver.ready


def ready_then_drop_ipv6(port):
    up = _ready(port) and listening_on_ipv6(port)
    if up:
        lo_ipv6(False)
    return up


def listening_on_ipv6(port):
    try:
        with socket.create_connection(("::1", port), timeout=0.5):
            return True
    except OSError:
        return False


# A driver started once more needs ::1 again.
_end_webdriver = driver.Session._end_webdriver


def end_webdriver_then_restore_ipv6(self):
    _end_webdriver(self)
    lo_ipv6(True)


driver.ready = ready_then_drop_ipv6
driver.Session._end_webdriver = end_webdriver_then_restore_ipv6

exe = sys.argv[1]
REFUSAL = "IPC call refused: not from the application's main page"

FOREIGN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>foreign</title></head><body>
<p id="state">working</p><script>
(async function () {
  const r = { bridge: !!window.__TOVRANA__ };
  async function attempt(key, fn) { try { r[key] = await fn(); } catch (e) { r[key] = 'E: ' + e; } }
  const b = window.__TOVRANA__;
  if (b) {
    await attempt('call', () => b.invoke('get_platform'));
    await attempt('log', () => b.invoke('js_log', { level: 'error', msg: 'FOREIGN-PAGE-WROTE' }));
    await attempt('bytes', () => b.invoke('reading_read_file', { id: 'x' }).then(v => 'bytes ' + v.byteLength));
  }
  await attempt('asset', () => fetch('asset://localhost/' + encodeURIComponent(HOME + '/private.txt'))
    .then(res => res.text().then(t => res.status + ' ' + t)));
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
  document.getElementById('state').textContent = 'done';
})();
</script></body></html>"""


class Foreign(http.server.BaseHTTPRequestHandler):
    address_family = socket.AF_INET6
    reports = []
    paths = []
    page = b""

    def do_GET(self):
        Foreign.paths.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(Foreign.page)))
        self.end_headers()
        self.wfile.write(Foreign.page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Foreign.reports.append(json.loads(body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class V6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


with driver.start(exe, "foreign-server") as s:
    with open(os.path.join(s.home, "private.txt"), "w") as f:
        f.write("private")
    Foreign.page = FOREIGN_PAGE.replace("HOME", json.dumps(s.home)).encode()

    # ::1 now exists, and another program takes port 3002 on it.
    lo_ipv6(True)
    foreign = V6Server(("::1", 3002), Foreign)
    threading.Thread(target=foreign.serve_forever, daemon=True).start()
    # The web view reuses its open connections to our server; more idle ones than the server
    # keeps make it close those, so the next page load connects anew, to ::1 first.
    flood = [socket.create_connection(("127.0.0.1", 3002)) for _ in range(100)]
    # Answered only after the server has taken (and pruned) every connection queued before it.
    http_get("http://127.0.0.1:3002/")
    s.driver.get("http://localhost:3002/elsewhere")
    check(Foreign.paths and Foreign.paths[0] == "/elsewhere", f"the window shows the foreign page ({Foreign.paths})")
    s.wait_for(lambda d: Foreign.reports, 20, "the foreign page's report")
    r = Foreign.reports[0]
    print(json.dumps(r, indent=2))
    check(r.get("call") == "E: " + REFUSAL, "a call from the foreign page is refused with the refusal text")
    check(r.get("log") == "E: " + REFUSAL and "FOREIGN-PAGE-WROTE" not in s.log_text(),
          "it writes nothing into the program's log")
    check(r.get("bytes") == "E: " + REFUSAL, "it gets no raw-bytes answer")
    check(r.get("asset", "").startswith(("403 ", "E: ")) and "private" not in r.get("asset", ""),
          f"it gets no byte of a local file through the asset protocol ({r.get('asset')})")
    check(not any(p.startswith("/__bytes/") for p in Foreign.paths), "no raw-bytes token ever reached it")
    for c in flood:
        c.close()
    foreign.shutdown()

print("foreign server: all checks passed")
