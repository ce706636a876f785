"""The real program driven through its own page by WebKit's WebDriver.

    with driver.start(exe, "reading", env={...}) as s:
        s.click("#reading-refresh")
        s.wait_for_text("#reading-out", "no books")
        s.screenshot("empty-library")

`start` runs Xvfb, WebKitWebDriver on a free port, and a session whose browser is the program
itself (a fresh HOME, the test-only automation hook on); it returns once the main page has
loaded and the bridge answers. Screenshots land in <build dir>/test-output/screenshots/ and the
program's output in <build dir>/test-output/logs/, both named after the test, so CI keeps them.
Everything read from the page goes through WebDriver itself.

While a WebDriver session drives the page, WebKit itself grants every camera and microphone
request, so the program's own permission answers show only in a run without a session
(tests/e2e/test_permissions.py).
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import urllib3
from selenium import webdriver
from selenium.common.exceptions import JavascriptException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

from app import Xvfb

WEBDRIVER = "/usr/bin/WebKitWebDriver"
ORIGIN = "http://localhost:3002"
# The driver is on loopback: a proxy set for the machine must not carry these requests.
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# A WebDriver command that never returns (a starved or stuck browser) fails after this long
# with a traceback naming it, instead of running into the test's own limit without a word.
# Scripts have at most their own time-out (60 s) within it.
RemoteConnection.set_timeout(180)


class _Connection(RemoteConnection):
    """The driver's connection, without urllib3's retries of a command that timed out: a GET
    would be sent again three times, so one stuck command took four times the limit above
    and ran past the test's own."""

    def _get_connection_manager(self):
        manager = super()._get_connection_manager()
        manager.connection_pool_kw["retries"] = urllib3.util.Retry(total=None, connect=3, read=0, redirect=3,
                                                                   status=0, other=0)
        return manager


# WebKit's driver takes a screenshot at the page's next painted frame, and a page that changes
# nothing paints none: the command then waits until something else moves. While a screenshot
# is taken a pixel in the corner flickers by one level of alpha, so there is always a frame.
_KEEP_PAINTING = """
const dot = document.createElement("div");
dot.setAttribute("aria-hidden", "true");
dot.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
document.documentElement.append(dot);
let odd = false;
(function flicker() {
  if (!dot.isConnected) return;
  odd = !odd;
  dot.style.backgroundColor = odd ? "rgba(0, 0, 0, 0.004)" : "rgba(0, 0, 0, 0)";
  requestAnimationFrame(flicker);
})();
return dot;
"""
# What a session start the driver refuses or drops looks like from here.
_REFUSED = (WebDriverException, OSError, urllib3.exceptions.HTTPError, http.client.HTTPException)

# Calls a command through the page's own bridge and hands back {"v": answer} or {"e": error}.
_INVOKE = """
const [command, args, done] = arguments;
const bridge = window.__TOVRANA__;
if (!bridge) { done({e: "the page has no bridge"}); return; }
bridge.invoke(command, args).then(
  v => done({v: v instanceof ArrayBuffer ? {bytes: v.byteLength} : (v === undefined ? null : v)}),
  e => done({e: String(e)}));
"""


class BridgeError(Exception):
    """A command answered with an error; the text is the page's error text."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the parent pid follows the last ')'.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def end(pid, timeout=10):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + timeout
    while time.time() < deadline and alive(pid):
        time.sleep(0.05)
    if alive(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def ready(port):
    """WebKitWebDriver on `port` answers its status with ready: it takes a new session."""
    try:
        with _NO_PROXY.open(f"http://127.0.0.1:{port}/status", timeout=5) as r:
            return json.load(r).get("value", {}).get("ready") is True
    except (OSError, ValueError, http.client.HTTPException):
        return False


def program_env(home, display, extra=None):
    """The program's environment: this one without data folders, test hooks or proxies (all
    its peers are on loopback), with its own HOME and display, and `extra` on top."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "TOVRANA_TEST_")) and not k.lower().endswith("_proxy")}
    env.pop("GDK_BACKEND", None)
    env.update({"HOME": home, "DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1"})
    env.update(extra or {})
    return env


def output_dir(exe, kind):
    path = os.path.join(os.path.dirname(os.path.abspath(exe)), "test-output", kind)
    os.makedirs(path, exist_ok=True)
    return path


class Session:
    """One run of the program under WebDriver; use `start` to make one."""

    def __init__(self, exe, test, env=None, args=None, timeout=60):
        self.exe = os.path.abspath(exe)
        self.test = test
        self.driver = None
        self._webdriver = None
        self._app_pid = None
        self._log = None
        self._xvfb = Xvfb().__enter__()
        self.display = self._xvfb.display
        self.home = tempfile.mkdtemp(prefix="tovrana-e2e-")
        self.log_path = os.path.join(output_dir(exe, "logs"), f"{test}.log")
        try:
            self._launch(env or {}, args or [], timeout)
        except BaseException:
            self.stop()
            raise

    def _launch(self, extra_env, args, timeout):
        env = program_env(self.home, self.display, {"TOVRANA_TEST_AUTOMATION": "1", **extra_env})
        # The driver starts the program with its own environment, and the program's output
        # goes where the driver's does.
        self._log = open(self.log_path, "wb")
        try:
            self._new_session(env, args)
        except _REFUSED as e:
            # A driver that refuses or drops the session start gets one more try, from scratch.
            reason = f"{type(e).__name__}: {e}".strip()
            note = f"{self.test}: WebKitWebDriver refused the session ({reason}); starting once more"
            print(note, flush=True)
            self._log.write(f"\n--- {note}\n".encode())
            self._log.flush()
            self._end_webdriver()
            self._new_session(env, args)
        self.driver.set_script_timeout(timeout)
        self.wait_for(lambda d: d.current_url.startswith(ORIGIN) and
                      d.execute_script("return document.readyState") == "complete",
                      timeout, "the main page to load")
        self.wait_for(lambda d: self._bridge_answers(), timeout, "the bridge to answer")

    def _new_session(self, env, args):
        port = free_port()
        self._webdriver = subprocess.Popen([WEBDRIVER, f"--port={port}"], env=env, stdout=self._log,
                                           stderr=subprocess.STDOUT)
        self._wait(lambda: ready(port), 60, "WebKitWebDriver to be ready")
        options = Options()
        options.binary_location = self.exe
        for a in args:
            options.add_argument(a)
        options.set_capability("browserName", "Tovrana")
        # The driver is on loopback: a proxy set for the machine must not carry these requests.
        self.driver = webdriver.Remote(command_executor=_Connection(f"http://127.0.0.1:{port}", ignore_proxy=True),
                                       options=options)
        # With the session made, the driver's one child is the program.
        self._app_pid = next(iter(children(self._webdriver.pid)), None)

    def _end_webdriver(self):
        for pid in children(self._webdriver.pid):
            end(pid)
        end(self._webdriver.pid)
        self._webdriver.wait(timeout=10)
        self._webdriver = None

    def _bridge_answers(self):
        try:
            return "v" in self.driver.execute_async_script(_INVOKE, "get_platform", {})
        except JavascriptException:
            return False

    def _wait(self, predicate, timeout, what):
        deadline = time.time() + timeout
        last = None
        while True:
            if self._webdriver and self._webdriver.poll() is not None:
                raise AssertionError(f"WebKitWebDriver ended while waiting for {what}:\n{self.log_text()[-3000:]}")
            if self._app_pid and not alive(self._app_pid):
                raise AssertionError(f"the program ended while waiting for {what}:\n{self.log_text()[-3000:]}")
            try:
                value = predicate()
                if value:
                    return value
            except WebDriverException as e:
                last = e.msg
            if time.time() >= deadline:
                detail = f" (last error: {last})" if last else ""
                raise AssertionError(f"timed out after {timeout} s waiting for {what}{detail}")
            time.sleep(0.05)

    # --- what tests use -----------------------------------------------------------------

    def wait_for(self, predicate, timeout=10, what="a condition"):
        """Polls predicate(driver) until it gives a true value, which is returned."""
        return self._wait(lambda: predicate(self.driver), timeout, what)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def wait_for_element(self, css, timeout=10, visible=True):
        def found(d):
            elements = d.find_elements(By.CSS_SELECTOR, css)
            return next((e for e in elements if not visible or e.is_displayed()), None)
        return self.wait_for(found, timeout, f"{'a visible ' if visible else ''}element {css}")

    def wait_for_text(self, css, text, timeout=10):
        """Waits until the element's text contains `text`; returns the whole text."""
        seen = []

        def has(d):
            elements = d.find_elements(By.CSS_SELECTOR, css)
            seen[:] = [elements[0].text] if elements else []
            return elements and text in elements[0].text and elements[0].text
        try:
            return self.wait_for(has, timeout, f"{text!r} in {css}")
        except AssertionError as e:
            if not str(e).startswith("timed out"):
                raise
            raise AssertionError(f"{e}; it shows {seen[0]!r}" if seen else f"{e}; no such element") from None

    def click(self, css, timeout=10):
        element = self.wait_for_element(css, timeout)
        element.click()
        return element

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge; raises BridgeError on an error answer."""
        answer = self.driver.execute_async_script(_INVOKE, command, args if args is not None else {})
        if "e" in answer:
            raise BridgeError(answer["e"])
        return answer["v"]

    def screenshot(self, name):
        """Saves the page as <test>-<name>.png among CI's kept screenshots; returns the path."""
        path = os.path.join(output_dir(self.exe, "screenshots"), f"{self.test}-{name}.png")
        dot = self.driver.execute_script(_KEEP_PAINTING)
        try:
            if not self.driver.save_screenshot(path):
                raise AssertionError(f"no screenshot for {name}")
        finally:
            self.driver.execute_script("arguments[0].remove();", dot)
        return path

    @property
    def program_pid(self):
        """The process id of the program under the driver (None once stopped)."""
        return self._app_pid

    def log_text(self):
        """Everything the program (and the driver) wrote to standard output and error."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:  # the program may already be gone; it is ended below anyway
                pass
            self.driver = None
        if self._app_pid:
            end(self._app_pid)
            self._app_pid = None
        if self._webdriver:
            self._end_webdriver()
        if self._log:
            self._log.close()
            self._log = None
        if self._xvfb:
            self._xvfb.__exit__(None, None, None)
            self._xvfb = None
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *rest):
        if exc_type and self.driver:
            try:
                print("failure screenshot:", self.screenshot("failure"))
            except Exception:  # the failure itself may have taken the page down
                pass
        self.stop()


def start(exe, test, env=None, args=None, timeout=60):
    """Starts the program under WebDriver; `env` and `args` are added to its environment and
    command line. Returns a Session, best used in a with-statement. In a build without the
    test-only hooks the test ends here as skipped (CTest's return code 77)."""
    if os.environ.get("TOVRANA_E2E_HOOKS", "ON").upper() in ("OFF", "0", "FALSE", "NO"):
        print(f"{test}: skipped, the program is built without its test-only hooks")
        sys.exit(77)
    return Session(exe, test, env, args, timeout)
