"""Runs the page-bridge benchmark in the real web view under Xvfb, beside nginx on loopback
serving the same 10 MB, and prints the figures. Also times process start to the first page
request answered. Needs nginx (apt-get install nginx-light)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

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


def first_request_ms(exe, display):
    """Process start until the local server has answered the window's first request."""
    app = App(exe, display)
    t0 = time.monotonic()
    app.start()
    try:
        # The window's first request is the page; its scripts then call js_log.
        def answered():
            try:
                with open(app.log_path) as f:
                    return "main page ready" in f.read()
            except OSError:
                return False
        ready = None
        while time.monotonic() - t0 < 30:
            if ready is None:
                try:
                    socket.create_connection(("127.0.0.1", 3002), timeout=0.05).close()
                    ready = (time.monotonic() - t0) * 1000
                except OSError:
                    pass
            if answered():
                return ready, (time.monotonic() - t0) * 1000
            time.sleep(0.002)
    finally:
        app.stop()
    return ready, None


root = tempfile.mkdtemp(prefix="tovrana-bench-")
peer = nginx(root)
try:
    with Xvfb() as x:
        starts = [first_request_ms(app_exe, x.display) for _ in range(5)]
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
    listening = sorted(s[0] for s in starts if s[0])
    page = sorted(s[1] for s in starts if s[1])
    print(f"start to server listening, median of 5: {listening[len(listening)//2]:.0f} ms")
    print(f"start to the main page's first call, median of 5: {page[len(page)//2]:.0f} ms")
finally:
    peer.terminate()
    shutil.rmtree(root, ignore_errors=True)
