"""The page driven through WebDriver in the real window, on the real bundle: side-navigation
links to another page and back and to an area of the page, then a control whose answer comes
from the backend. Without the test-only hook the program gives a WebDriver nothing to drive."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import Xvfb, check, wait_for, window_ids  # noqa: E402

exe = sys.argv[1]

with driver.start(exe, "driver") as s:
    check(s.driver.title == "Tovrana", "the session drives the program's own main page")
    check(s.wait_for_text("#app-platform", "linux") == "linux", "the page asked the backend for its platform")
    check(s.driver.get_window_size() == {"width": 1100, "height": 780}, "the driven window keeps its size")
    check(len(window_ids(s.display, "Quenwick Tovrana")) >= 1, "and its title")
    s.screenshot("start")

    s.click('nav.side a[href="/privacy"]')
    s.wait_for(lambda d: d.current_url == driver.ORIGIN + "/privacy", 15, "the privacy page")
    check(s.wait_for_element("#privacy-runtime", visible=False).is_displayed() is False,
          "the privacy page knows it runs in the desktop program")
    s.click('a.btn[href="/"]')
    s.wait_for(lambda d: d.current_url == driver.ORIGIN + "/" and s.find("#app-platform").text == "linux", 15,
               "the main page again")

    s.click('nav.side a[href="#updates"]')
    s.wait_for(lambda d: d.current_url == driver.ORIGIN + "/#updates", 5, "the Updates area in the address")
    s.click("#updates-check")
    s.wait_for(lambda d: s.find("#updates").get_attribute("data-state") not in (None, "", "checking"), 30,
               "the update check to finish")
    try:
        expected = str(s.invoke("check_for_updates"))
    except driver.BridgeError as e:
        expected = str(e)
    shown = s.wait_for_text("#updates-out", expected[:40], 10)
    check(bool(expected) and expected in shown, f"the update check's answer is on the page ({shown!r})")
    check(s.invoke("get_platform") == "linux", "a bridge call from the test answers")
    try:
        s.invoke("no_such_command")
        check(False, "an unknown command fails")
    except driver.BridgeError as e:
        check(str(e) == "Command no_such_command not found", f"an unknown command fails with its text ({e})")
    s.screenshot("speech-check")
    check("[tovrana_lib][INFO] [JS] main page ready" in s.log_text(), "the program's log is readable")



def session_request(port, timeout):
    body = json.dumps({"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": os.path.abspath(exe)}}}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/session", data=body,
                                     headers={"Content-Type": "application/json"})
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with direct.open(request, timeout=timeout) as r:
            return r.status
    except OSError as e:
        return str(e)


# The product itself: no hook in the environment, so no session, while the page runs as usual.
with Xvfb() as x, tempfile.TemporaryDirectory(prefix="tovrana-e2e-") as home:
    env = driver.program_env(home, x.display)
    port = driver.free_port()
    log_path = os.path.join(driver.output_dir(exe, "logs"), "driver-no-hook.log")
    with open(log_path, "wb") as log:
        webdriver = subprocess.Popen([driver.WEBDRIVER, f"--port={port}"], env=env, stdout=log,
                                     stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: driver.listening(port), 15, "WebKitWebDriver")
            answer = session_request(port, 10)
            with open(log_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            check("[JS] main page ready" in text, "the program started and its page called the backend")
            check("automation session" not in text and answer != 200,
                  f"but no automation session was started ({answer})")
        finally:
            for pid in driver.children(webdriver.pid):
                driver.end(pid)
            webdriver.terminate()
            webdriver.wait(timeout=10)

print("driver: all checks passed")
