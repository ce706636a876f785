"""Runs the page-bridge benchmark in the real web view under Xvfb, beside nginx on loopback
serving the same 10 MB, and prints the figures. Also times process start to the first page
request answered, and the UI server against nginx serving the same page (with its policy
header) and script, one connection at a time. Needs nginx and wrk (apt-get install
nginx-light wrk)."""
import json
import os
import re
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
UI_FILES = {"page": "/index.html", "script": "/assets/main.js"}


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


def wrk_latency_us(url, seconds=3):
    """Mean time per request over one connection: with one connection, the inverse of the rate
    (wrk's own latency figure is skewed by a few scheduling outliers on a shared machine)."""
    out = subprocess.run(["wrk", "-t1", "-c1", f"-d{seconds}s", url], capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError(f"wrk gave no rate for {url}:\n{out}")
    return 1e6 / float(m.group(1))


def ui_server_against_nginx(exe, display, root):
    """Median of 5 wrk runs each, in turn, for the page and the script."""
    app = App(exe, display).start()
    peer = None
    try:
        def serving():
            try:
                return bool(policy_of_page())
            except OSError:
                return False
        wait_for(serving, 30, "the UI server")
        peer = nginx_for_ui(root, policy_of_page())
        wait_for(lambda: os.path.exists(os.path.join(root, "nginx-ui.pid")), 10, "nginx")
        figures = {}
        for name, path in UI_FILES.items():
            ours, theirs = [], []
            for _ in range(5):
                ours.append(wrk_latency_us("http://127.0.0.1:3002" + path))
                theirs.append(wrk_latency_us("http://127.0.0.1:3097" + path))
            figures[name] = (sorted(ours)[2], sorted(theirs)[2])
        return figures
    finally:
        if peer:
            peer.terminate()
        app.stop()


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
    with Xvfb() as x:
        # One home for all runs, as a user has: the first run fills the per-user caches.
        home = tempfile.mkdtemp(prefix="tovrana-bench-home-")
        start_times(app_exe, x.display, home)
        starts = [start_times(app_exe, x.display, home) for _ in range(5)]
        shutil.rmtree(home, ignore_errors=True)
        ui = ui_server_against_nginx(app_exe, x.display, root)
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
    print(json.dumps(r, indent=2))
    def median(values):
        values = sorted(v for v in values if v is not None)
        return values[len(values) // 2] if values else float("nan")
    print(f"start to server listening, median of 5: {median(s[0] for s in starts):.0f} ms")
    print(f"start to the first page request, median of 5: {median(s[1] for s in starts):.0f} ms")
    print(f"start to the main page's first call, median of 5: {median(s[2] for s in starts):.0f} ms")
    for name, (ours, theirs) in ui.items():
        print(f"UI server {UI_FILES[name]} (wrk -t1 -c1, median of 5): {ours:.0f} us, nginx {theirs:.0f} us, "
              f"{ours / theirs:.2f} x")
finally:
    peer.terminate()
    shutil.rmtree(root, ignore_errors=True)
