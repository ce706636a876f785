"""The main window stays on our page: it refuses to go to any other origin, a link the user
follows to another site opens in the system browser instead, and nothing the page starts
becomes a file on disk."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import check  # noqa: E402

exe = sys.argv[1]
work = tempfile.mkdtemp(prefix="tovrana-navigation-")
opened = os.path.join(work, "opened")
bin_dir = os.path.join(work, "bin")
os.makedirs(bin_dir)
with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
    f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >>'{opened}'\n")
os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)


def files_under(folder):
    return {os.path.join(d, n) for d, _, names in os.walk(folder) for n in names}


def still_ours(s, what):
    s.wait_for(lambda d: d.execute_script("return document.readyState") == "complete", 10, what)
    check(s.driver.execute_script("return location.origin") == driver.ORIGIN, f"{what}: the window stays on our page")
    check(s._bridge_answers(), f"{what}: and keeps its bridge")


with driver.start(exe, "navigation", env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}) as s:
    before = files_under(s.home)

    for target in ["http://127.0.0.1:3002/", "http://[::1]:3002/", "http://localhost:3003/",
                   "https://example.org/", "file:///etc/passwd", "data:text/html,<p>elsewhere</p>"]:
        s.driver.execute_script("location.href = arguments[0];", target)
        if not target.startswith("file:"):
            s.wait_for(lambda d: f"navigation of the main window refused: {target}" in s.log_text(), 30,
                       f"the refusal of {target} in the log")
        else:
            # WebKit itself stops a web page from opening local files before we are asked, and
            # nothing is logged: a moment for a navigation that would go through.
            time.sleep(1)
        still_ours(s, f"sent to {target} by a script")

    # A plain link, without the target the page's own outside links carry.
    s.driver.execute_script("""const a = document.createElement('a');
        a.id = 'outside'; a.href = 'https://example.org/page'; a.textContent = 'outside';
        document.body.prepend(a);""")
    s.find("#outside").click()
    s.wait_for(lambda d: os.path.exists(opened), 10, "the system browser")
    with open(opened) as f:
        check(f.read().split() == ["https://example.org/page"], "the link opens in the system browser")
    still_ours(s, "after the outside link")

    refusals = s.log_text().count("refused")
    for n, (name, href) in enumerate([("evil.sh", "'data:text/x-sh,echo%20hi'"),
                                      ("x.desktop", "URL.createObjectURL(new Blob(['[Desktop Entry]'], {type: 'application/x-desktop'}))"),
                                      ("page.html", "'/index.html'")], start=1):
        s.driver.execute_script(f"""const a = document.createElement('a');
            a.href = {href}; a.download = arguments[0]; document.body.append(a); a.click();""", name)
        s.wait_for(lambda d: s.log_text().count("refused") - refusals >= n, 30, f"the refusal of {name} in the log")
        still_ours(s, f"a download of {name}")
    new = files_under(s.home) - before
    check(not any(os.path.basename(p) in ("evil.sh", "x.desktop", "page.html") for p in new),
          f"no download wrote a file ({sorted(new)})")
    # One of another origin is refused as a navigation already, one of ours as a download.
    check(s.log_text().count("refused") - refusals == 3 and "download refused: http://localhost:3002/index.html" in s.log_text(),
          "each download is refused and logged")

print("navigation: all checks passed")
