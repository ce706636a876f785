"""Runs the page-bridge benchmark in the real web view under Xvfb, beside nginx on loopback
serving the same 10 MB, and prints the figures. Also times process start to the first page
request answered; the UI server against nginx serving the same page (with its policy header)
and scripts, over one connection and over 16; and the UI server under floods (2,000
connections that ask for the PDF worker and never read, 64 unfinished 63 MB uploads): how
long a fresh page load takes and the program's resident memory before, during and after.
Needs nginx and wrk (apt-get install nginx-light wrk). With --ui-only, only the UI server
parts run."""
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from app import App, Xvfb, wait_for  # noqa: E402

bench_exe, app_exe = sys.argv[1], sys.argv[2]
UI_ONLY = "--ui-only" in sys.argv[3:]


def nginx(root):
    conf = os.path.join(root, "nginx.conf")
    with open(os.path.join(root, "10mb.bin"), "wb") as f:
        f.write(bytes((i * 31) & 0xFF for i in range(10 * 1024 * 1024)))
    with open(conf, "w") as f:
        f.write(f"""daemon off; pid {root}/nginx.pid; error_log {root}/error.log; worker_processes 1;
events {{ worker_connections 64; }}
http {{ access_log off; client_body_temp_path {root}; proxy_temp_path {root}; fastcgi_temp_path {root};
  uwsgi_temp_path {root}; scgi_temp_path {root};
  server {{ listen 127.0.0.1:3098; root {root};
    location / {{ add_header Access-Control-Allow-Origin http://localhost:3002; }} }} }}
""")
    return subprocess.Popen(["nginx", "-c", conf, "-p", root], stderr=subprocess.DEVNULL)


OUT = os.path.join(os.path.dirname(__file__), "..", "..", "out")
UI_FILES = {"page": "/index.html", "main.js": "/assets/main.js", "reading.js": "/assets/reading.js"}


def policy_of_page():
    with urllib.request.urlopen("http://127.0.0.1:3002/index.html") as r:
        return r.headers["Content-Security-Policy"]


def nginx_for_ui(root, policy):
    """nginx on 127.0.0.1:3097 serving the bundle's own files, the page with the same policy."""
    conf = os.path.join(root, "nginx-ui.conf")
    quoted = policy.replace('"', '\\"')
    with open(conf, "w") as f:
        f.write(f"""daemon off; pid {root}/nginx-ui.pid; error_log {root}/error-ui.log; worker_processes 1;
events {{ worker_connections 64; }}
http {{ access_log off; include /etc/nginx/mime.types; client_body_temp_path {root}; proxy_temp_path {root};
  fastcgi_temp_path {root}; uwsgi_temp_path {root}; scgi_temp_path {root};
  server {{ listen 127.0.0.1:3097; root {os.path.abspath(OUT)};
    add_header Cache-Control no-cache;
    location = /index.html {{ add_header Cache-Control no-cache; add_header Content-Security-Policy "{quoted}"; }} }} }}
""")
    return subprocess.Popen(["nginx", "-c", conf, "-p", root], stderr=subprocess.DEVNULL)


def wrk_rate(url, connections, seconds=3):
    """Requests per second. Over one connection its inverse is the mean time per request
    (wrk's own latency figure is skewed by a few scheduling outliers on a shared machine)."""
    threads = 1 if connections == 1 else 2
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", url],
                         capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError(f"wrk gave no rate for {url}:\n{out}")
    return float(m.group(1))


def start_ui_app(exe, display):
    app = App(exe, display).start()

    def serving():
        try:
            return bool(policy_of_page())
        except OSError:
            return False
    wait_for(serving, 30, "the UI server")
    return app


def ui_server_against_nginx(exe, display, root):
    """Median of 5 wrk runs each, in turn, for every file over 1 and over 16 connections:
    {(name, connections): (our rate, nginx's rate)}."""
    app = start_ui_app(exe, display)
    peer = None
    try:
        peer = nginx_for_ui(root, policy_of_page())
        wait_for(lambda: os.path.exists(os.path.join(root, "nginx-ui.pid")), 10, "nginx")
        figures = {}
        for connections in (1, 16):
            for name, path in UI_FILES.items():
                ours, theirs = [], []
                for _ in range(5):
                    ours.append(wrk_rate("http://127.0.0.1:3002" + path, connections))
                    theirs.append(wrk_rate("http://127.0.0.1:3097" + path, connections))
                figures[(name, connections)] = (sorted(ours)[2], sorted(theirs)[2])
        return figures
    finally:
        if peer:
            peer.terminate()
        app.stop()


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def page_load_ms():
    """A fresh connection's GET of the page, to the last byte: median of 5."""
    times = []
    for _ in range(5):
        t0 = time.monotonic()
        with urllib.request.urlopen("http://127.0.0.1:3002/", timeout=30) as r:
            r.read()
        times.append((time.monotonic() - t0) * 1000)
    return sorted(times)[2]


def ui_server_under_flood(exe, display):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    app = start_ui_app(exe, display)
    held = []
    try:
        time.sleep(2)  # the page has loaded in the window
        pid = app.proc.pid
        figures = {"before": (page_load_ms(), resident_mb(pid))}
        for _ in range(2000):
            c = socket.create_connection(("127.0.0.1", 3002))
            c.sendall(b"GET /pdfjs/pdf.worker.min.mjs HTTP/1.1\r\nHost: localhost\r\n\r\n")
            held.append(c)
        head = f"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {63 * 1024 * 1024}\r\n\r\n".encode()
        for _ in range(64):
            c = socket.create_connection(("127.0.0.1", 3002))
            c.settimeout(5)
            try:
                c.sendall(head + b"u" * (1024 * 1024))
            except OSError:
                pass
            held.append(c)
        figures["during"] = (page_load_ms(), resident_mb(pid))
        for c in held:
            c.close()
        held = []
        time.sleep(2)
        figures["after"] = (page_load_ms(), resident_mb(pid))
        return figures
    finally:
        for c in held:
            c.close()
        app.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def connected_to_3002():
    """True once a connection to port 3002 is established: the web view's first request."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[1].endswith(":0BBA") and parts[3] == "01":
                        return True
        except OSError:
            pass
    return False


def start_times(exe, display, home):
    """Process start until: the server listens, the web view's first request, the page's first call."""
    app = App(exe, display)
    shutil.rmtree(app.home, ignore_errors=True)
    app.home = home
    app.env["HOME"] = home
    try:
        os.remove(app.log_path)
    except OSError:
        pass
    t0 = time.monotonic()
    app.start()
    listening = request = None
    try:
        while time.monotonic() - t0 < 30:
            if listening is None:
                try:
                    socket.create_connection(("127.0.0.1", 3002), timeout=0.05).close()
                    listening = (time.monotonic() - t0) * 1000
                except OSError:
                    pass
            elif request is None and connected_to_3002():
                request = (time.monotonic() - t0) * 1000
            try:
                with open(app.log_path) as f:
                    if "main page ready" in f.read():
                        return listening, request, (time.monotonic() - t0) * 1000
            except OSError:
                pass
            time.sleep(0.001)
    finally:
        app.proc.terminate()
        app.proc.wait(timeout=10)
    return listening, request, None


root = tempfile.mkdtemp(prefix="tovrana-bench-")
peer = nginx(root)
try:
    # A display of its own for each part: after a program under load has gone, the next one's
    # connection to the same Xvfb was seen to stall at start.
    r = starts = None
    if not UI_ONLY:
        with Xvfb() as x:
            # One home for all runs, as a user has: the first run fills the per-user caches.
            home = tempfile.mkdtemp(prefix="tovrana-bench-home-")
            start_times(app_exe, x.display, home)
            starts = [start_times(app_exe, x.display, home) for _ in range(5)]
            shutil.rmtree(home, ignore_errors=True)
    with Xvfb() as x:
        ui = ui_server_against_nginx(app_exe, x.display, root)
    with Xvfb() as x:
        flood = ui_server_under_flood(app_exe, x.display)
    if not UI_ONLY:
        with Xvfb() as x:
            app = App(bench_exe, x.display).start()
            try:
                def result():
                    try:
                        with open(app.log_path) as f:
                            for line in f:
                                if "BENCH " in line:
                                    return json.loads(line.split("BENCH ", 1)[1])
                    except OSError:
                        return None
                r = wait_for(result, 300, "the benchmark page")
            finally:
                app.stop()
    def median(values):
        values = sorted(v for v in values if v is not None)
        return values[len(values) // 2] if values else float("nan")
    if r is not None:
        print(json.dumps(r, indent=2))
        print(f"start to server listening, median of 5: {median(s[0] for s in starts):.0f} ms")
        print(f"start to the first page request, median of 5: {median(s[1] for s in starts):.0f} ms")
        print(f"start to the main page's first call, median of 5: {median(s[2] for s in starts):.0f} ms")
    for (name, connections), (ours, theirs) in ui.items():
        if connections == 1:
            print(f"UI server {UI_FILES[name]}, 1 connection (wrk, median of 5): {1e6 / ours:.0f} us per request, "
                  f"nginx {1e6 / theirs:.0f} us: {ours / theirs:.2f} x nginx's speed")
        else:
            print(f"UI server {UI_FILES[name]}, {connections} connections (wrk, median of 5): {ours:.0f} requests/s, "
                  f"nginx {theirs:.0f}: {ours / theirs:.2f} x nginx's speed")
    for when, (ms, mb) in flood.items():
        print(f"UI server {when} the floods: a fresh page load {ms:.1f} ms (median of 5), program resident {mb:.0f} MB")
finally:
    peer.terminate()
    shutil.rmtree(root, ignore_errors=True)
