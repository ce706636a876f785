"""What the program's output may never hold: a sanitizer's report, an allocator's panic, a
failed thread check of the shell. Every test that drives the program can end by asking."""
# Each marks the start of a report; the lines after it tell where.
MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",  # UndefinedBehaviorSanitizer
    "SUMMARY: UndefinedBehaviorSanitizer",
    "pas panic",
    "called off the main thread",
)


def first_report(text):
    """The first report in `text` with the lines that follow it, or None."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if any(marker in line for marker in MARKERS):
            return "\n".join(lines[i:i + 40])
    return None


def check_clean(session):
    """Fails the test with the report when the program's output holds one."""
    report = first_report(session.log_text())
    if report:
        print("FAIL: the program reported:\n" + report)
        raise SystemExit(1)
    print("ok: no sanitizer report, panic or thread check in the program's output")
