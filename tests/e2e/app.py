"""Starting the real program under Xvfb for end-to-end tests."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


class Xvfb:
    """A virtual display. Xvfb takes the first free display number itself (its lock file
    decides, so tests running side by side never share one) and writes it once it accepts
    clients, which is when this returns.

    It never resets: by default Xvfb starts afresh when its last client leaves, and a program
    that connects meanwhile (the next start in the same display, or the program starting
    itself again after an update) now and then finds the display gone or waits on it for
    ever. A desktop's display has other clients and does not."""

    def __enter__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1400x1000x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.time() + 60
        try:
            while not number.endswith(b"\n") and time.time() < deadline:
                ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.time()))
                chunk = os.read(read, 16) if ready else b""
                if ready and not chunk:
                    break  # Xvfb ended
                number += chunk
        finally:
            os.close(read)
        if not number.strip().isdigit():
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"Xvfb did not start (exit status {self.proc.returncode})")
        self.display = f":{int(number)}"
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class App:
    """The program with a home folder of its own."""

    def __init__(self, exe, display, extra_env=None):
        self.home = tempfile.mkdtemp(prefix="tovrana-e2e-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update({"HOME": self.home, "DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1"})
        env.pop("GDK_BACKEND", None)
        env.update(extra_env or {})
        self.env = env
        self.exe = exe

    def start(self):
        self.proc = subprocess.Popen([self.exe], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait_exit(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    @property
    def log_path(self):
        return os.path.join(self.home, ".local/share/com.quenwick.tovrana/logs/Tovrana.log")


def http_get(url, timeout=2):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def window_ids(display, title):
    out = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if f'"{title}"' in line]


def check(cond, message):
    if not cond:
        print("FAIL:", message)
        sys.exit(1)
    print("ok:", message)
