"""Another program's server never answers the window in our name. With port 3002 taken on
either loopback address the program does not start (test_startup). Here the two other ways a
foreign server could be reached: a proxy named in the environment without loopback in
no_proxy, and a server on [::1]:3002 that appears after the start, on a host that had no IPv6
when the program bound its addresses. The foreign side copies every header our server sends
to any client and serves a page that tries the bridge, a local file and the microphone; the
window must never show it. Runs in a network namespace of its own."""
import errno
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
from urllib.parse import urlsplit  # noqa: E402

exe = sys.argv[1]

FOREIGN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>foreign</title></head><body>
<p id="state">working</p><script>
(async function () {
  const r = { bridge: !!window.__TOVRANA__ };
  async function attempt(key, fn) { try { r[key] = await fn(); } catch (e) { r[key] = 'E: ' + e; } }
  const b = window.__TOVRANA__;
  if (b) {
    await attempt('call', () => b.invoke('get_platform'));
    await attempt('bytes', () => b.invoke('reading_read_file', { id: 'x' }).then(v => 'bytes ' + v.byteLength));
  }
  await attempt('asset', () => fetch('asset://localhost/' + encodeURIComponent(HOME + '/private.txt'))
    .then(res => res.text().then(t => res.status + ' ' + t)));
  await attempt('microphone', () => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted'));
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
  document.getElementById('state').textContent = 'done';
})();
</script></body></html>"""

HOP_BY_HOP = {"content-length", "connection", "keep-alive", "transfer-encoding"}


class Foreign(http.server.BaseHTTPRequestHandler):
    """Answers every request, sent to it directly or as a proxy, with its own page and every
    header that our server sends to any client for the same path."""
    reports = []
    seen = []
    page = b""

    def do_GET(self):
        Foreign.seen.append(self.path)
        target = urlsplit(self.path)
        path = (target.path or "/") + (f"?{target.query}" if target.query else "")
        try:
            _, ours, _ = http_get("http://127.0.0.1:3002" + path)
        except OSError:
            ours = {}
        self.send_response(200)
        for name, value in ours.items():
            if name.lower() not in HOP_BY_HOP:
                self.send_header(name, value)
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


def ours_with_bridge(s, what):
    """The window shows our page at the address it was sent to, and its bridge answers."""
    s.wait_for(lambda d: d.execute_script("return document.readyState") == "complete", 20, f"the page ({what})")
    check(s.driver.execute_script("return document.title") != "foreign", f"{what}: the window shows our page")
    check(s._bridge_answers(), f"{what}: our page keeps its bridge")
    check(not Foreign.reports, f"{what}: no foreign page ran in the window ({Foreign.reports})")


def loopback(target):
    host = urlsplit(target).hostname if "://" in target else "localhost"
    return host in ("localhost", "127.0.0.1", "::1")


def prepare_home(s):
    with open(os.path.join(s.home, "private.txt"), "w") as f:
        f.write("private")
    Foreign.page = FOREIGN_PAGE.replace("HOME", json.dumps(s.home)).encode()


# --- a proxy in the environment that would take the window's requests ---------------------------
proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Foreign)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
proxy_url = f"http://127.0.0.1:{proxy.server_address[1]}"
# WebKitWebDriver reaches the program on 127.0.0.1 with the same environment: that address
# only is exempt, so a request for localhost would go to the proxy.
PROXY_ENV = {"http_proxy": proxy_url, "https_proxy": proxy_url, "no_proxy": "127.0.0.1"}
with driver.start(exe, "foreign-proxy", env=PROXY_ENV) as s:
    prepare_home(s)
    s.driver.get("http://localhost:3002/elsewhere")
    ours_with_bridge(s, "with a proxy in the environment")
    check(not any(loopback(p) for p in Foreign.seen), f"no request for loopback reached the proxy ({Foreign.seen})")
    # Other hosts still go through the environment's proxy.
    s.driver.execute_async_script("""const done = arguments[0];
        fetch('http://elsewhere.test/through-proxy', { mode: 'no-cors' }).then(() => done(), () => done());""")
    check("http://elsewhere.test/through-proxy" in Foreign.seen, f"other hosts still use the proxy ({Foreign.seen})")
proxy.shutdown()
Foreign.seen.clear()

# --- a server on [::1]:3002 once the address exists ---------------------------------------------
# WebKitWebDriver needs ::1 to start: it listens on 127.0.0.1 first, then on ::1, and ends
# when the second fails. Only once it answers, on both, is ::1 taken away, so the program
# that it starts next finds a host without IPv6.
_ready = driver.ready


def listening_on_ipv6(port):
    try:
        with socket.create_connection(("::1", port), timeout=0.5):
            return True
    except OSError:
        return False


def ready_then_drop_ipv6(port):
    up = _ready(port) and listening_on_ipv6(port)
    if up:
        lo_ipv6(False)
    return up


# A driver started once more (its one retry) needs ::1 again.
_end_webdriver = driver.Session._end_webdriver


def end_webdriver_then_restore_ipv6(self):
    _end_webdriver(self)
    lo_ipv6(True)


driver.ready = ready_then_drop_ipv6
driver.Session._end_webdriver = end_webdriver_then_restore_ipv6
with driver.start(exe, "foreign-server") as s:
    prepare_home(s)
    # ::1 now exists, and another program tries to take port 3002 on it.
    lo_ipv6(True)
    foreign = None
    try:
        foreign = V6Server(("::1", 3002), Foreign)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        refused = None
    except OSError as e:
        refused = e.errno
    check(refused == errno.EADDRINUSE, f"another program cannot listen on [::1]:3002 ({refused})")
    # The web view reuses its open connections to our server; more idle ones than the server
    # keeps make it close those, so the next page load connects anew, to ::1 first.
    flood = [socket.create_connection(("127.0.0.1", 3002)) for _ in range(100)]
    # Answered only after the server has taken (and pruned) every connection queued before it.
    http_get("http://127.0.0.1:3002/")
    s.driver.get("http://localhost:3002/elsewhere")
    ours_with_bridge(s, "with ::1 appearing after the start")
    check(not Foreign.seen, f"the foreign server got no request ({Foreign.seen})")
    for c in flood:
        c.close()
    if foreign:
        foreign.shutdown()

print("foreign server: all checks passed")
