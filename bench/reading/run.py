"""Opening PDFs of 100, 1,158 and 2,415 pages from the library to the first page on screen, and
turning a page, in the real window. Run by hand:

    /usr/bin/python3 bench/reading/run.py build/default/tovrana [rounds [pages ...]]

Each time runs in the page, from the click to the first animation frame after the page has been
drawn; the medians (and the spread) are printed in milliseconds. Beside each opening, the bare
work under it, timed in the same page: the whole file through `reading_read_file`, parsed by
pdf.js from memory, and page 1 drawn off screen at the viewer's width."""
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

# The bare work of an opening: the whole file, then page 1 drawn off screen.
WHOLE_OPEN = """
const [id, width, done] = arguments;
const t0 = performance.now();
(async () => {
  const lib = await import('/pdfjs/pdf.min.mjs');
  lib.GlobalWorkerOptions.workerSrc = '/pdfjs/pdf.worker.min.mjs';
  const bytes = await window.__TOVRANA__.invoke('reading_read_file', { id });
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


def summary(name, times):
    if any(t < 0 for t in times):
        raise SystemExit(f"{name}: the viewer reported an error")
    q = statistics.quantiles(times, n=4)
    print(f"{name}: median {statistics.median(times):.1f} ms (quartiles {q[0]:.1f}–{q[2]:.1f}, "
          f"{len(times)} rounds)")


def bench_book(d, book, pages, rounds):
    d.execute_async_script("window.TovranaReader.importPath(arguments[0]).then(arguments[1]);", book)
    d.execute_script("document.getElementById('reading').scrollIntoView();")
    name = os.path.basename(book)
    opens, whole = [], []
    for _ in range(rounds):
        opens.append(d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON, name), 1))
        d.execute_async_script("document.getElementById('reader-close').click(); setTimeout(arguments[0], 100);")
    book_id = d.execute_script("return arguments[0].closest('li').dataset.id;", d.execute_script(OPEN_BUTTON, name))
    width = d.execute_script("return Math.max(200, document.getElementById('reader-view').clientWidth - 24);")
    for _ in range(max(1, rounds // 2)):
        whole.append(d.execute_async_script(WHOLE_OPEN, book_id, width))

    # Turning pages: right after the last one was drawn, and after reading it for a while
    # (the viewer draws the next page ahead while the reader reads).
    d.execute_async_script(TIMED_CLICK, d.execute_script(OPEN_BUTTON, name), 1)
    next_button = d.find_element("id", "reader-next")
    hurried, read = [], []
    for n in range(2, 2 + rounds):
        hurried.append(d.execute_async_script(TIMED_CLICK, next_button, n))
    for n in range(2 + rounds, min(pages, 2 + 2 * rounds)):
        d.execute_async_script("setTimeout(arguments[0], 500);")
        read.append(d.execute_async_script(TIMED_CLICK, next_button, n))
    d.execute_async_script("document.getElementById('reader-close').click(); setTimeout(arguments[0], 100);")

    size = os.path.getsize(book) / 1e6
    print(f"{pages} pages, {size:.1f} MB")
    summary("  open from the library to page 1 on screen", opens)
    summary("  bare: read, parse, draw page 1 off screen", whole)
    summary("  turn to the next page at once", hurried)
    summary("  turn to the next page after reading it for 0.5 s", read)


def main(exe, rounds, sizes):
    home = tempfile.mkdtemp(prefix="tovrana-bench-reading-")
    with driver.start(exe, "bench-reading", env={"HOME": home}) as s:
        d = s.driver
        d.set_script_timeout(120)
        # The library belongs to a signed-in user; the sign-in itself is not what is measured.
        d.execute_async_script("window.TovranaSession.signIn({email: 'bench@example.com'}).then(arguments[0]);")
        for pages in sizes:
            book = os.path.join(home, f"book-{pages}.pdf")
            peers.make_pdf(book, pages)
            bench_book(d, book, pages, rounds)


main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 9,
     [int(a) for a in sys.argv[3:]] or [100, 1158, 2415])
