"""What a user does in the main page's areas, written once for the end-to-end tests: waiting
for what the page shows, clicking its controls, signing in through the loopback provider."""
import json
import os
import tempfile
import time

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector

import driver
import peers


def wait(wd, predicate, timeout=30, what="condition"):
    """Polls predicate() until it gives a true value. `what` names the condition; a callable
    `what` is asked at the time-out, so the message shows the state the wait ended on."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the page may be between two states
            last = e
        time.sleep(0.1)
    if callable(what):
        try:
            what = what()
        except Exception as e:  # the page may be gone
            what = f"the condition (its state could not be read: {e})"
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last})" if last else ""))


def node(wd, element_id):
    return wd.find_element(By.ID, element_id)


def text(wd, element_id):
    return wd.execute_script("return document.getElementById(arguments[0]).textContent;", element_id)


def click(wd, element_id):
    el = node(wd, element_id)
    wd.execute_script("arguments[0].scrollIntoView({block: 'center'});", el)
    el.click()


def type_into(wd, element_id, value):
    """Types `value` into the field key by key, as a user does. Each key waits for the page to
    be drawn again, and on a loaded machine WebKit's driver now and then gives up on a long
    text with an error that says nothing: the text is then typed once more from the start.
    The field must hold exactly the text in the end."""
    el = node(wd, element_id)
    wd.execute_script("arguments[0].scrollIntoView({block: 'center'});", el)
    for attempt in range(3):
        el.clear()
        try:
            el.send_keys(value)
            break
        except WebDriverException as e:
            if attempt == 2:
                raise
            print(f"typing into #{element_id} failed ({type(e).__name__}: {e.msg!r}); typing it again", flush=True)
    typed = el.get_property("value")
    if typed != value:
        raise AssertionError(f"#{element_id} holds {typed!r} after typing {value!r}")


def wait_text(wd, element_id, fragment, timeout=30):
    return wait(wd, lambda: fragment in text(wd, element_id) and text(wd, element_id), timeout,
                lambda: f"#{element_id} to show {fragment!r} (it shows {text(wd, element_id)!r})")


def on_main_page(wd):
    wait(wd, lambda: wd.execute_script("return document.documentElement.hasAttribute('data-ready') && !!window.TovranaReader"),
         30, "the main page")


def show_area(wd, area):
    # The top bar stays over the page: leave room for it. The page scrolls at once (it asks
    # for no smooth scrolling), so there is nothing to wait for.
    wd.execute_script("document.getElementById(arguments[0]).scrollIntoView({block: 'start'}); window.scrollBy(0, -80);", area)


def sign_in(wd, email):
    """Signs in from the Account area: the program opens the provider in the stand-in browser,
    which comes back with a code; the window then lands on the sign-in page, and the user
    returns to the main page."""
    show_area(wd, "account")
    click(wd, "account-signin")
    wait(wd, lambda: wd.execute_script("return location.pathname") == "/desktop-auth", 60, "the sign-in landing page")
    wait(wd, lambda: wd.execute_script("return document.getElementById('auth').dataset.state") == "signed-in", 30,
         "the landing page to show the signed-in state")
    landing = text(wd, "auth-message")
    click(wd, "auth-return")
    on_main_page(wd)
    wait_text(wd, "account-status", "Signed in as " + email)
    return landing



def book_names(wd):
    """The names in the Reading library, in the order the page lists them."""
    return wd.execute_script("return [...document.querySelectorAll('#reading-list li .name')].map((n) => n.textContent);")


def book_button(wd, name, label, block="center"):
    """Presses the button labelled `label` on the book's line of the library, brought to
    `block` of the window first, as far down the list as the line is."""
    button = wd.execute_script("""
        const li = [...document.querySelectorAll('#reading-list li')].find((l) => l.querySelector('.name').textContent === arguments[0]);
        const b = li && [...li.querySelectorAll('button')].find((x) => x.textContent === arguments[1]);
        if (b) b.scrollIntoView({block: arguments[2]});
        return b || null;
    """, name, label, block)
    button.click()

class Program:
    """The real program under WebDriver with a home folder that outlives a restart, and the
    file chooser answered from a file that the test fills one dialog at a time."""

    def __init__(self, exe, test, work, env):
        self.exe, self.test = exe, test
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.answers = os.path.join(work, "chooser-answers")
        open(self.answers, "w").close()
        self.env = dict(env, HOME=self.home, TOVRANA_TEST_FILE_CHOOSER=self.answers)
        self.runs = 0
        self.session = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.runs += 1
        name = self.test if self.runs == 1 else f"{self.test}-run{self.runs}"
        self.session = driver.start(self.exe, name, env=self.env)

    def stop(self):
        if self.session:
            self.session.stop()
            self.session = None

    def restart(self):
        self.stop()
        # Each process counts its dialogs from the first.
        open(self.answers, "w").close()
        self.start()

    def window(self):
        wd = self.session.driver
        # A typed path is text for the page, not a file for the driver to upload.
        wd.file_detector = UselessFileDetector()
        return wd

    def choose(self, *paths):
        """The next file dialog selects these paths."""
        with open(self.answers, "a") as f:
            f.write(json.dumps(list(paths)) + "\n")

    def cancel_chooser(self):
        with open(self.answers, "a") as f:
            f.write("cancel\n")

    def screenshot(self, name):
        return self.session.screenshot(name)

    def log_count(self, fragment):
        return self.session.log_text().count(fragment)


def program_env(work, settings, **extra):
    return dict(extra, TOVRANA_TEST_SETTINGS=settings)


def signed_in_env(work, cert, provider, **settings):
    """The environment for signing in through `provider`: its endpoints in the settings, a
    client id and secret, and the stand-in browser first on the search path."""
    path = peers.write_settings(work, cert, **provider.settings, **settings)
    bin_dir = peers.browser_on_path(work, cert, os.path.join(work, "browser.log"))
    return program_env(work, path, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                       GOOGLE_OAUTH_CLIENT_ID="1234567890123-test.apps.example", GOOGLE_CLIENT_SECRET="test-secret")
