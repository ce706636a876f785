"""The Updates area in the real window against a loopback update server: the new version and its
notes are shown; a package with a bad signature, and a release withdrawn meanwhile, are reported in
words (the backend's own text under "Details") and change nothing; a signed package is installed over the AppImage the
program runs from, and the program starts again."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import areas  # noqa: E402
import peers  # noqa: E402
import reports  # noqa: E402
from areas import click, show_area, text, wait, wait_text  # noqa: E402
from app import check, wait_for  # noqa: E402

NOTES = "Faster start.\nA clearer reading view."


def main(exe):
    work = tempfile.mkdtemp(prefix="tovrana-updates-")
    program_exe, appimage, tmp = peers.as_appimage(work, exe)
    # The new release: a small program that starts the one under test, so the restart after the
    # install can be seen.
    source = os.path.join(work, "release.c")
    with open(source, "w") as f:
        f.write('#include <unistd.h>\nint main(int argc, char** argv) { (void)argc; '
                f'execv("{program_exe}", argv); return 127; }}\n')
    package_file = os.path.join(work, "new.AppImage")
    subprocess.run(["cc", "-O1", "-o", package_file, source], check=True)
    with open(package_file, "rb") as f:
        package = f.read()

    cert, key = peers.make_cert(work)
    secret, pubkey = peers.minisign_key(work)
    good = peers.minisign_sign(secret, package_file)
    os.makedirs(os.path.join(work, "other"))
    other_secret, _ = peers.minisign_key(os.path.join(work, "other"))
    bad = peers.minisign_sign(other_secret, package_file)
    updates = peers.UpdateServer(cert, key, "1.3.83", NOTES, package, bad)
    settings = peers.write_settings(work, cert, update_pubkey=pubkey, **updates.settings)
    env = areas.program_env(work, settings, APPIMAGE=appimage, TMPDIR=tmp)

    with areas.Program(program_exe, "updates", work, env) as program:
        wd = program.window()
        areas.on_main_page(wd)
        show_area(wd, "updates")
        check(text(wd, "updates-current") == "1.3.82", "the installed version is shown")
        click(wd, "updates-check")
        wait_text(wd, "updates-out", "Version 1.3.83 is available (you have 1.3.82).")
        check(text(wd, "updates-notes") == NOTES, "with its notes")
        check(areas.node(wd, "updates-install").is_displayed(), "and an install button")
        program.screenshot("updates")

        # Signed with another key: the failure as the backend words it; nothing is replaced.
        click(wd, "updates-install")
        wait_text(wd, "updates-out", "Download failed: The signature was created with a different key", 60)
        shown = wd.execute_script("return document.getElementById('updates-out').firstChild.textContent")
        check(shown.startswith("The downloaded update is not signed with the key this installation trusts"),
              f"the failure is worded, the backend's text under Details ({shown!r})")
        check(open(appimage).read() == "the installed release\n", "the installation is untouched")

        # Withdrawn between the check and the install.
        updates.manifest["version"] = "1.3.82"
        click(wd, "updates-install")
        wait_text(wd, "updates-out", "Already up to date.", 60)
        check(not areas.node(wd, "updates-install").is_displayed(), "nothing is left to install")
        click(wd, "updates-check")
        wait_text(wd, "updates-out", "You have the latest version.")

        # The signed release: installed, then the program starts again by itself.
        updates.manifest["version"] = "1.3.83"
        updates.manifest["platforms"]["linux-x86_64"]["signature"] = good
        click(wd, "updates-check")
        wait_text(wd, "updates-out", "Version 1.3.83 is available")
        starts_before = program.log_count("main page ready")
        # The package is held until the step has been seen: once it is in, the program installs
        # it and restarts, and its page is gone.
        updates.package_released.clear()
        click(wd, "updates-install")
        wait_text(wd, "updates-out", "Step 1 of 2: downloading version 1.3.83 and checking its signature", 30)
        check(areas.node(wd, "updates-progress").is_displayed(), "the progress bar shows the step")
        updates.package_released.set()
        try:
            wait_for(lambda: open(appimage, "rb").read() == package, 60, "the new package in place")
        except AssertionError:
            print("the page shows:", text(wd, "updates-out"))
            raise
        check(os.access(appimage, os.X_OK), "the new AppImage can be run")
        # A start from scratch: on a loaded machine that alone can take most of a minute.
        wait_for(lambda: program.log_count("main page ready") > starts_before, 180, "the program to start again")
        print("ok: the program started again after the update")
        reports.check_clean(program.session)
    updates.close()
    peers.keep_output(program_exe, exe)
    print("ok: updates")


main(sys.argv[1])
