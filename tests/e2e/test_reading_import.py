"""Importing into the Reading library in the real window: a file the viewer cannot open is
refused before it is stored, with the viewer's own reason; an EPUB book is imported only once
the learner has been told that the viewer shows PDFs and images; opening a book brings the
viewer, which lies below the library, onto the screen, and so does the error of a book that
cannot be shown."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import book_button, book_names, click, show_area, wait, wait_text  # noqa: E402
from app import check  # noqa: E402

EMAIL = "importer@example.com"


def on_screen(wd, element_id):
    """Whether the element lies wholly in the window, below the top bar that covers its top."""
    return wd.execute_script("""
        const r = document.getElementById(arguments[0]).getBoundingClientRect();
        const top = document.querySelector('.topbar').getBoundingClientRect().bottom;
        const seen = Math.min(r.bottom, innerHeight) - Math.max(r.top, top);
        return r.height > 0 && r.top >= top - 1 && seen >= Math.min(r.height, 200) - 1;
    """, element_id)


def to_top(wd):
    wd.execute_script("window.scrollTo(0, 0)")


def open_from_list(wd, name):
    """Presses Open on the book's line, as far down the library as it is; the page stays where
    the learner's pointer left it."""
    book_button(wd, name, "Open", block="end")


def import_chosen(program, wd, path):
    program.choose(path)
    click(wd, "reading-choose")


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-reading-import-")
    home = os.path.join(work, "home")
    docs = os.path.join(home, "Documents")
    os.makedirs(docs)
    book = os.path.join(docs, "Short Stories.pdf")
    peers.make_pdf(book, 3)
    with open(book, "rb") as f:
        whole = f.read()
    broken = {
        "empty.pdf": b"",
        "half.pdf": whole[:len(whole) // 3],
        "letter.pdf": b"Dear reader,\nthis was saved with the wrong name.\n",
        "photo.png": b"not a picture at all",
    }
    for name, body in broken.items():
        with open(os.path.join(docs, name), "wb") as f:
            f.write(body)
    epub = os.path.join(docs, "Novel.epub")
    with open(epub, "wb") as f:
        f.write(b"PK\x03\x04 an EPUB book")
    # Outside the folders the window may read: the page cannot look inside it first.
    unreadable = os.path.join(work, "elsewhere.pdf")
    with open(unreadable, "wb") as f:
        f.write(b"%PDF-1.4\nno body\n")

    cert, key = peers.make_cert(work)
    provider = peers.SignInProvider(cert, key, subject="271828", email=EMAIL)
    env = areas.signed_in_env(work, cert, provider)

    with areas.Program(exe, "reading-import", work, env) as program:
        wd = program.window()
        areas.sign_in(wd, EMAIL)
        show_area(wd, "reading")
        wait_text(wd, "reading-out", "The library is empty")

        # Files the viewer cannot open are refused with its reason; nothing is stored.
        for name, reason in [("empty.pdf", "The PDF file is empty"), ("half.pdf", "Invalid PDF"), ("letter.pdf", "Invalid PDF"),
                             ("photo.png", "not an image the viewer can show")]:
            import_chosen(program, wd, os.path.join(docs, name))
            shown = wait_text(wd, "reading-out", "Not imported: the viewer cannot open " + name + ".")
            check(reason in shown and book_names(wd) == [], f"{name} is refused before import ({shown!r})")

        # An EPUB book: the learner is told first and may decline.
        import_chosen(program, wd, epub)
        question = wait(wd, lambda: wd.find_elements("css selector", "#reading-form .confirm"), 10, "the question")[0]
        check("The viewer shows only PDFs and images" in question.text and book_names(wd) == [],
              f"an EPUB book is not imported before the learner answers ({question.text!r})")
        focused = wd.execute_script("return document.activeElement.textContent")
        check(focused == "Yes", f"the answer has the focus ({focused!r})")
        click_in(wd, "#reading-form .confirm", "No")
        wait_text(wd, "reading-out", "Novel.epub was not imported.")
        check(book_names(wd) == [], "declining imports nothing")
        import_chosen(program, wd, epub)
        wait(wd, lambda: wd.find_elements("css selector", "#reading-form .confirm"), 10, "the question again")
        click_in(wd, "#reading-form .confirm", "Yes")
        wait(wd, lambda: book_names(wd) == ["Novel.epub"], 30, "the EPUB book in the library")
        check(True, "answering Yes imports the EPUB book")

        # A file the page may not read goes in unchecked; good books go in as before.
        import_chosen(program, wd, unreadable)
        wait(wd, lambda: "elsewhere.pdf" in book_names(wd), 30, "the unchecked PDF in the library")
        for n in range(6):
            copy = os.path.join(docs, f"Story {n + 1}.pdf")
            with open(copy, "wb") as f:
                f.write(whole)
            import_chosen(program, wd, copy)
            wait(wd, lambda: f"Story {n + 1}.pdf" in book_names(wd), 30, f"Story {n + 1}.pdf in the library")
        check(len(book_names(wd)) == 8, f"the library holds what the viewer can open ({book_names(wd)})")

        # The library is long and the viewer below it: opening a book far down brings it on screen.
        last = "Story 1.pdf"
        open_from_list(wd, last)
        wait(wd, lambda: wd.execute_script("return window.TovranaReader.state().rendered") == 1, 30, "the first page")
        check(on_screen(wd, "reader"), f"opening {last} brings the viewer into view")
        program.screenshot("viewer-in-view")

        to_top(wd)
        show_area(wd, "reading")
        open_from_list(wd, "elsewhere.pdf")
        wait_text(wd, "reading-out", "This PDF cannot be shown")
        check(on_screen(wd, "reading-out"), "the error of a book that cannot be shown is brought into view")
        program.screenshot("open-error-in-view")
    provider.close()
    print("ok: reading import")


def click_in(wd, css, label):
    wd.execute_script("""
        const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => x.textContent === arguments[1]);
        b.scrollIntoView({block: 'center'});
        return b;
    """, css, label).click()


main(sys.argv[1])
