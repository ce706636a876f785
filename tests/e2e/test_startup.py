"""The program starts under Xvfb: its window, its local UI server, its log file; and a start
with port 3002 taken ends with the server error."""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from app import App, Xvfb, check, http_get, wait_for, window_ids  # noqa: E402

exe = sys.argv[1]

# The waits allow for a start on a loaded machine of two cores.
with Xvfb() as x:
    app = App(exe, x.display).start()
    def probe():
        try:
            return http_get("http://127.0.0.1:3002/")
        except OSError:
            return None

    try:
        status, headers, body = wait_for(probe, 60, "the local UI server")
        check(headers.get("Cache-Control") == "no-cache", "answers carry Cache-Control no-cache")
        ids = wait_for(lambda: window_ids(x.display, "Quenwick Tovrana"), 60, "the window")
        check(len(ids) >= 1, "the window is titled Quenwick Tovrana")
        wait_for(lambda: os.path.exists(app.log_path), 30, "the log file")
        check(app.proc.poll() is None, "the program keeps running")
        # A second start is a separate instance: it fails only on the taken port.
        second = App(exe, x.display).start()
        code, out, err = second.wait_exit(60)
        second.stop()
        check(code != 0 and "Unable to spawn server" in err, f"a second start reports the taken port ({err.strip()})")
    finally:
        app.stop()

    # Port 3002 held by another program on either loopback address, whatever localhost
    # resolves to here: the web view may connect to either.
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        holder = socket.socket(family, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            holder.bind((address, 3002))
        except OSError as e:
            print(f"skipped: {address} cannot be bound here ({e})")
            holder.close()
            continue
        holder.listen(1)
        try:
            app = App(exe, x.display).start()
            code, out, err = app.wait_exit(60)
            app.stop()
            check(code != 0, f"start-up fails while port 3002 is taken on {address}")
            check(err.startswith("Unable to spawn server: "), f"with the server message ({err.strip()})")
        finally:
            holder.close()

# Start-up failures end the process with their message and a failure status.
with Xvfb() as x:
    app = App(exe, x.display)
    del app.env["DISPLAY"]
    code, out, err = app.start().wait_exit(60)
    app.stop()
    check(code != 0 and err.startswith("Failed to initialize gtk backend!: "), f"no display ({err.strip()})")

    app = App(exe, x.display)
    del app.env["HOME"]
    code, out, err = app.start().wait_exit(60)
    app.stop()
    check(code != 0 and err.startswith("error while running Tovrana: plugin log: unknown path"),
          f"no data directory for the log ({err.strip()})")

print("startup: all checks passed")
