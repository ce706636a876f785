"""File-open dialogs answered from a test's answers file: the real chooser is shown, gets the
paths selected and answers the page through its own filters, single or multiple choice, folder
mode and cancel."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import driver  # noqa: E402
from app import check  # noqa: E402

exe = sys.argv[1]

with tempfile.TemporaryDirectory(prefix="tovrana-chooser-") as files:
    books = os.path.join(files, "books")
    os.makedirs(books)
    paths = {name: os.path.join(books, name) for name in ("a.txt", "b.EPUB", "c.pdf")}
    for p in paths.values():
        with open(p, "w") as f:
            f.write("x")
    TEXT = [{"name": "Books", "extensions": ["txt", "epub"]}]
    cases = [
        # (what, dialog options, answers-file line, expected answer)
        ("several files", {"multiple": True, "filters": TEXT}, f'["{paths["a.txt"]}", "{paths["b.EPUB"]}"]',
         [paths["a.txt"], paths["b.EPUB"]]),
        ("one file", {"filters": TEXT}, f'["{paths["a.txt"]}"]', paths["a.txt"]),
        ("a folder", {"directory": True}, f'["{books}"]', books),
        ("cancel", {"multiple": True}, "cancel", None),
        ("several files, one the filter hides", {"multiple": True, "filters": TEXT},
         f'["{paths["a.txt"]}", "{paths["c.pdf"]}", "{paths["b.EPUB"]}"]', [paths["a.txt"], paths["b.EPUB"]]),
    ]
    answers = os.path.join(files, "answers")
    with open(answers, "w") as f:
        f.write("\n".join(line for _, _, line, _ in cases) + "\n")

    with driver.start(exe, "file_chooser", env={"TOVRANA_TEST_FILE_CHOOSER": answers}) as s:
        for what, options, _, expected in cases:
            got = s.invoke("plugin:dialog|open", {"options": options})
            if isinstance(got, list):
                got = sorted(got)
            check(got == expected, f"{what}: {got}")
        try:
            s.invoke("plugin:dialog|open", {"options": {}})
            check(False, "a dialog with no answer left fails")
        except driver.BridgeError as e:
            check(str(e).startswith("test file chooser: ") and "no answer for file dialog 6" in str(e),
                  f"a dialog with no answer left fails clearly ({e})")

print("file_chooser: all checks passed")
