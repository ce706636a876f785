"""Opening PDFs from the library to the first page on screen, opening again at a saved page far
into the book, and turning pages, in the real window. Run by hand:

    /usr/bin/python3 bench/reading/run.py build/default/tovrana [rounds [book ...]]

A book is a PDF file or a number of pages for a plain generated PDF. Without books the run takes
two large manuals that Debian ships (`apt-get install r-doc-pdf octave-doc`): the R reference
manual (2,415 pages, 6.5 MB) and the Octave manual (1,158 pages, 4.7 MB), and a generated book of
100 pages.

Each time runs in the page, from the click to the first animation frame after the page has been
drawn; the medians (and the spread) are printed in milliseconds, beside what the viewer took when
it moved the whole file into the page and parsed it before page 1. Beside each opening, that
older work timed in the same page: the whole file through `reading_read_file` alone, and with
the file parsed by pdf.js from memory and page 1 drawn off screen at the viewer's width."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import driver  # noqa: E402
import peers  # noqa: E402

# The manuals, by package and file name, and what opening them took while the whole file was
# moved into the page and parsed first (open to page 1 on screen; the move alone).
MANUALS = [("r-doc-pdf", "fullrefman.pdf"), ("octave-doc", "octave.pdf")]
BEFORE = {
    "fullrefman.pdf": "1,300–1,900 ms; moving the file alone 540 ms",
    "octave.pdf": "1,600–1,800 ms",
}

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

# The older work of an opening: the whole file moved into the page, then (unless `moveOnly`)
# parsed and page 1 drawn off screen.
WHOLE_OPEN = """
const [id, width, moveOnly, done] = arguments;
const t0 = performance.now();
(async () => {
  const lib = await import('/pdfjs/pdf.min.mjs');
  lib.GlobalWorkerOptions.workerSrc = '/pdfjs/pdf.worker.min.mjs';
  const bytes = await window.__TOVRANA__.invoke('reading_read_file', { id });
  if (moveOnly) return done(performance.now() - t0);
  const doc = await lib.getDocument({ data: new Uint8Array(bytes), isEvalSupported: false }).promise;
  const page = await doc.getPage(1);
  const viewport = page.getViewport({ scale: width / page.getViewport({ scale: 1 }).width });
  const canvas = document.createElement('canvas');
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
  const ms = performance.now() - t0;
  await doc.destroy();
  done(ms);
})().catch(() => done(-1));
"""

OPEN_BUTTON = """
const li = [...document.querySelectorAll('#reading-list li')].find((l) => l.querySelector('.name').textContent === arguments[0]);
return [...li.querySelectorAll('button')].find((b) => b.textContent === 'Open');
"""

CLOSE = "document.getElementById('reader-close').click(); setTimeout(arguments[0], 100);"

# Goes to a page by the page field, as a reader types it, and waits until the place is saved.
GO_TO = """
const [page, done] = arguments;
const input = document.getElementById('reader-page');
input.value = String(page);
input.dispatchEvent(new Event('change'));
(function poll() {
  const saved = document.getElementById('reader').dataset.saved || '';
  if (saved.startsWith(page + ':')) done(true);
  else setTimeout(poll, 20);
})();
"""


def summary(name, times, before=None):
    if any(t < 0 for t in times):
        raise SystemExit(f"{name}: the viewer reported an error")
    q = statistics.quantiles(times, n=4) if len(times) > 1 else [times[0]] * 3
    was = f"; before: {before}" if before else ""
    print(f"{name}: median {statistics.median(times):.1f} ms (quartiles {q[0]:.1f}–{q[2]:.1f}, "
          f"{len(times)} rounds{was})")


def bench_book(d, book, rounds):
    d.execute_async_script("window.TovranaReader.importPath(arguments[0]).then(arguments[1]);", book)
    d.execute_script("document.getElementById('reading').scrollIntoView();")
    name = os.path.basename(book)
    opens, far, moved, whole = [], [], [], []
    for _ in range(rounds):
        opens.append(d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON, name), 1))
        d.execute_async_script(CLOSE)
    pages = d.execute_script("return window.TovranaReader.state().pages;") or 0
    book_id = d.execute_script("return arguments[0].closest('li').dataset.id;", d.execute_script(OPEN_BUTTON, name))
    width = d.execute_script("return Math.max(200, document.getElementById('reader-view').clientWidth - 24);")
    for _ in range(max(1, rounds // 2)):
        moved.append(d.execute_async_script(WHOLE_OPEN, book_id, width, True))
        whole.append(d.execute_async_script(WHOLE_OPEN, book_id, width, False))

    # Turning pages: right after the last one was drawn, and after reading it for a while
    # (the viewer draws the next page ahead while the reader reads).
    d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON, name), 1)
    pages = d.execute_script("return window.TovranaReader.state().pages;")
    next_button = d.find_element("id", "reader-next")
    hurried, read = [], []
    for n in range(2, 2 + rounds):
        hurried.append(d.execute_async_script(TIMED_CLICK, next_button, n))
    for n in range(2 + rounds, min(pages, 2 + 2 * rounds)):
        d.execute_async_script("setTimeout(arguments[0], 500);")
        read.append(d.execute_async_script(TIMED_CLICK, next_button, n))

    # Opening again where the reader stopped, two thirds into the book.
    saved = max(1, pages * 2 // 3)
    d.execute_async_script(GO_TO, saved)
    d.execute_async_script(CLOSE)
    for _ in range(rounds):
        far.append(d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON, name), saved))
        d.execute_async_script(CLOSE)

    size = os.path.getsize(book) / 1e6
    print(f"{name}: {pages} pages, {size:.1f} MB")
    summary("  open from the library to page 1 on screen", opens, BEFORE.get(name))
    summary(f"  open again at the saved page {saved}", far)
    summary("  the older opening's work: the whole file moved into the page", moved)
    summary("  the older opening's work: moved, parsed, page 1 drawn off screen", whole)
    summary("  turn to the next page at once", hurried)
    summary("  turn to the next page after reading it for 0.5 s", read)


def books_of(args, home):
    """The books to open: the arguments, or the Debian manuals and a generated book."""
    if not args:
        args = []
        for package, file in MANUALS:
            listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.split()
            found = [p for p in listed if os.path.basename(p) == file and os.path.getsize(p) > 1000]
            if not found:
                raise SystemExit(f"{file} is missing: apt-get install {package}")
            args.append(found[0])
        args.append("100")
    books = []
    for a in args:
        if a.isdigit():
            book = os.path.join(home, f"book-{a}.pdf")
            peers.make_pdf(book, int(a))
        else:
            # A copy in the fresh home, so the run reads it as a learner's own file.
            book = os.path.join(home, os.path.basename(a))
            shutil.copyfile(a, book)
        books.append(book)
    return books


def main(exe, rounds, args):
    home = tempfile.mkdtemp(prefix="tovrana-bench-reading-")
    books = books_of(args, home)
    with driver.start(exe, "bench-reading", env={"HOME": home}) as s:
        d = s.driver
        d.set_script_timeout(120)
        # The library belongs to a signed-in user; the sign-in itself is not what is measured.
        d.execute_async_script("window.TovranaSession.signIn({email: 'bench@example.com'}).then(arguments[0]);")
        for book in books:
            bench_book(d, book, rounds)


main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 9, sys.argv[3:])
