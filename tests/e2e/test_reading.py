"""The Reading area as a user meets it in the real window: sign in, import books through the
file chooser, open a 100-page PDF, page and scroll, restart the program and find the same page
again; bad files give clear messages and lose nothing; delete asks first; text from an image."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
from areas import book_button, book_names, click, show_area, text, type_into, wait, wait_text  # noqa: E402
from app import check  # noqa: E402

EMAIL = "reader@example.com"


def state(wd):
    return wd.execute_script("return window.TovranaReader.state();")


def book_line(wd, name):
    return wd.execute_script("""
        const li = [...document.querySelectorAll('#reading-list li')].find((l) => l.querySelector('.name').textContent === arguments[0]);
        return li ? { id: li.dataset.id, kind: li.querySelector('.kind').textContent, when: li.querySelector('.when').textContent } : null;
    """, name)


def open_book(wd, name):
    book_button(wd, name, "Open")
    return wait(wd, lambda: state(wd)["state"] in ("open", "error") and state(wd), 30, "the viewer")


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-reading-")
    book = os.path.join(work, "Grammar in Use.pdf")
    peers.make_pdf(book, 100)
    # Large enough that reading it whole would show in what the viewer read; its pages in a
    # tree, as in a typeset book (pdf.js reads every page of a flat list to find the last one).
    big = os.path.join(work, "Long Novel.pdf")
    peers.make_pdf(big, 3000, branch=10)
    broken = os.path.join(work, "broken.pdf")
    with open(broken, "wb") as f:
        f.write(b"%PDF-1.4\nthis is not a PDF body\n")
    notes = os.path.join(work, "notes.txt")
    with open(notes, "w") as f:
        f.write("not a book\n")
    picture = os.path.join(work, "sign.png")
    subprocess.run(["convert", "-size", "600x160", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64",
                    "-fill", "black", "-annotate", "+30+110", "OPEN DAILY", picture], check=True)

    cert, key = peers.make_cert(work)
    provider = peers.SignInProvider(cert, key, subject="104729", email=EMAIL)
    env = areas.signed_in_env(work, cert, provider)

    with areas.Program(exe, "reading", work, env) as program:
        wd = program.window()
        areas.sign_in(wd, EMAIL)
        show_area(wd, "reading")
        wait_text(wd, "reading-out", "The library is empty")

        # The chooser answers the book; the library lists it with its type.
        program.choose(book)
        click(wd, "reading-choose")
        wait(wd, lambda: book_line(wd, "Grammar in Use.pdf"), 30, "the imported book in the list")
        line = book_line(wd, "Grammar in Use.pdf")
        check(line["kind"] == "PDF" and "not opened yet" in line["when"], f"the list shows type and state ({line})")

        # A file that is not a book is refused before anything is stored.
        type_into(wd, "reading-path", notes)
        click(wd, "reading-import")
        wait_text(wd, "reading-out", "notes.txt is not a book")
        check(book_names(wd) == ["Grammar in Use.pdf"], "nothing was imported for the text file")

        # A PDF that does not parse: a clear message, and the library keeps everything.
        type_into(wd, "reading-path", broken)
        click(wd, "reading-import")
        wait(wd, lambda: "broken.pdf" in book_names(wd), 30, "the broken PDF in the list")
        s = open_book(wd, "broken.pdf")
        check(s["state"] == "error" and "This PDF cannot be shown" in text(wd, "reading-out"),
              f"a broken PDF says so ({text(wd, 'reading-out')})")
        check(set(book_names(wd)) == {"Grammar in Use.pdf", "broken.pdf"}, "both books are still listed")

        # A big book is read by ranges: its first pages show without the whole file.
        type_into(wd, "reading-path", big)
        click(wd, "reading-import")
        wait(wd, lambda: "Long Novel.pdf" in book_names(wd), 60, "the big book in the list")
        open_book(wd, "Long Novel.pdf")
        wait(wd, lambda: state(wd)["rendered"] == 1, 30, "page 1 of the big book")
        click(wd, "reader-next")
        wait(wd, lambda: state(wd)["rendered"] == 2, 30, "page 2 of the big book")
        s = state(wd)
        size = os.path.getsize(big)
        check(s["pages"] == 3000 and 0 < s["bytesRead"] < size / 2,
              f"two pages of the big book took a part of its {size} bytes ({s})")
        check(program.log_count("read_file 'Long Novel.pdf'") == 0, "the big book was not moved into the page whole")
        book_button(wd, "Long Novel.pdf", "Delete")
        book_button(wd, "Long Novel.pdf", "Yes")
        wait(wd, lambda: "Long Novel.pdf" not in book_names(wd), 10, "the big book to go")
        check(state(wd)["state"] == "closed", "deleting the open book closes the viewer")

        # Open, turn six pages, scroll part of the way down the page.
        s = open_book(wd, "Grammar in Use.pdf")
        wait(wd, lambda: state(wd)["rendered"] == 1, 30, "page 1 on screen")
        check(state(wd)["pages"] == 100, "the viewer knows the 100 pages")

        # A narrower window: the page is drawn again to the viewer's new width.
        wide = state(wd)["drawnWidth"]
        size = wd.get_window_size()
        wd.set_window_size(800, size["height"])
        wait(wd, lambda: 0 < state(wd)["drawnWidth"] < wide and state(wd)["rendered"] == 1, 30,
             f"page 1 drawn to the narrower width (was {wide}: {state(wd)})")
        canvas = wd.execute_script("return document.getElementById('reader-canvas').getBoundingClientRect().width;")
        check(abs(canvas - state(wd)["drawnWidth"]) <= 1, f"the page fills the new width ({canvas}, {state(wd)})")
        wd.set_window_size(size["width"], size["height"])
        wait(wd, lambda: state(wd)["drawnWidth"] == wide, 30, lambda: f"page 1 drawn to the first width again ({state(wd)})")
        for n in range(2, 8):
            click(wd, "reader-next")
            wait(wd, lambda: state(wd)["rendered"] == n, 30, f"page {n} on screen")
        wd.execute_script("const v = document.getElementById('reader-view'); v.scrollTop = (v.scrollHeight - v.clientHeight) * 0.4;")
        def saved():
            page, _, share = (areas.node(wd, "reader").get_attribute("data-saved") or "0:0").partition(":")
            return page == "7" and abs(float(share) - 0.4) < 0.01
        wait(wd, saved, 30, "the place to be saved")
        program.screenshot("reading")

        # Text from an image, chosen with the chooser; the reader can then have it read aloud.
        program.choose(picture)
        click(wd, "ocr-choose")
        # The OCR program shares the machine with everything else running: give it time.
        wait(wd, lambda: "OPEN" in wd.execute_script("return document.getElementById('ocr-text').value"), 180,
             lambda: f"the text of the image (the area shows {text(wd, 'ocr-out')!r})")
        check(areas.node(wd, "ocr-speak").is_enabled(), "the text can be read aloud")

        # Restart: the user is still signed in and the book opens on the same page and line.
        program.restart()
        wd = program.window()
        wait_text(wd, "account-status", "Signed in as " + EMAIL)
        show_area(wd, "reading")
        wait(wd, lambda: book_line(wd, "Grammar in Use.pdf"), 30, "the library after the restart")
        line = book_line(wd, "Grammar in Use.pdf")
        check("page 7" in line["when"], f"the list shows where reading stopped ({line['when']})")
        check(book_names(wd)[0] == "Grammar in Use.pdf", "the book read last comes first")
        open_book(wd, "Grammar in Use.pdf")
        wait(wd, lambda: state(wd)["rendered"] == 7, 30, "page 7 on screen again")
        scroll = state(wd)["scroll"]
        check(abs(scroll - 0.4) < 0.02, f"at the same scroll position ({scroll:.3f})")
        program.screenshot("reading-after-restart")

        # Delete asks first; "No" keeps the book, "Yes" removes it.
        book_button(wd, "broken.pdf", "Delete")
        wait(wd, lambda: wd.find_elements("css selector", "#reading-list .confirm"), 10, "the question")
        book_button(wd, "broken.pdf", "No")
        check("broken.pdf" in book_names(wd), "answering No keeps the book")
        book_button(wd, "broken.pdf", "Delete")
        book_button(wd, "broken.pdf", "Yes")
        wait(wd, lambda: "broken.pdf" not in book_names(wd), 10, "the book to go")
        click(wd, "reading-refresh")
        wait_text(wd, "reading-out", "1 book.")
        check(book_names(wd) == ["Grammar in Use.pdf"], "only the other book is left")

        # Signing out empties the list; the books wait for the user.
        show_area(wd, "account")
        click(wd, "account-signout")
        show_area(wd, "reading")
        wait_text(wd, "reading-out", "Sign in from the Account area")
        check(book_names(wd) == [], "a signed-out window shows no library")
    provider.close()
    print("ok: reading")


main(sys.argv[1])
