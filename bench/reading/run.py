"""Opening a 100-page PDF from the library to its first page on screen, and turning a page, in
the real window. Run by hand:

    /usr/bin/python3 bench/reading/run.py build/default/tovrana [rounds]

Each time runs in the page, from the click to the first animation frame after the page has been
drawn; the medians (and the spread) are printed in milliseconds."""
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import driver  # noqa: E402
import peers  # noqa: E402

# Clicks a control and answers the milliseconds until the viewer shows `page` drawn on screen.
TIMED_CLICK = """
const [button, page, done] = arguments;
const t0 = performance.now();
button.click();
(function poll() {
  const s = window.TovranaReader.state();
  if (s.state === "open" && s.rendered === page) requestAnimationFrame(() => done(performance.now() - t0));
  else if (s.state === "error") done(-1);
  else requestAnimationFrame(poll);
})();
"""

OPEN_BUTTON = """
const li = document.querySelector('#reading-list li');
return [...li.querySelectorAll('button')].find((b) => b.textContent === 'Open');
"""


def summary(name, times):
    if any(t < 0 for t in times):
        raise SystemExit(f"{name}: the viewer reported an error")
    q = statistics.quantiles(times, n=4)
    print(f"{name}: median {statistics.median(times):.1f} ms (quartiles {q[0]:.1f}–{q[2]:.1f}, "
          f"{len(times)} rounds)")


def main(exe, rounds):
    home = tempfile.mkdtemp(prefix="tovrana-bench-reading-")
    book = os.path.join(home, "book.pdf")
    peers.make_pdf(book, 100)
    with driver.start(exe, "bench-reading", env={"HOME": home}) as s:
        d = s.driver
        d.set_script_timeout(60)
        # The library belongs to a signed-in user; the sign-in itself is not what is measured.
        d.execute_async_script("window.TovranaSession.signIn({email: 'bench@example.com'}).then(arguments[0]);")
        d.execute_async_script("window.TovranaReader.importPath(arguments[0]).then(arguments[1]);", book)
        d.execute_script("document.getElementById('reading').scrollIntoView();")

        opens = []
        for _ in range(rounds):
            opens.append(d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON), 1))
            d.execute_async_script("document.getElementById('reader-close').click(); setTimeout(arguments[0], 100);")

        # Turning pages: right after the last one was drawn, and after reading it for a while
        # (the viewer draws the next page ahead while the reader reads).
        d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON), 1)
        next_button = d.find_element("id", "reader-next")
        hurried, read = [], []
        for n in range(2, 2 + rounds):
            hurried.append(d.execute_async_script(TIMED_CLICK, next_button, n))
        for n in range(2 + rounds, min(100, 2 + 2 * rounds)):
            d.execute_async_script("setTimeout(arguments[0], 500);")
            read.append(d.execute_async_script(TIMED_CLICK, next_button, n))

    summary("open from the library to page 1 on screen", opens)
    summary("turn to the next page at once", hurried)
    summary("turn to the next page after reading it for 0.5 s", read)


main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 15)
