"""The program as a user gets it: its deb installed into a fresh Debian 12 system (debootstrap),
started there under Xvfb, then updated for real from one release to the next through its own
page, with a tampered package and one signed by another key refused on the way.

Usage: test_installed.py <build dir>. Needs root (debootstrap, chroot, mounts) and the network
for the system's packages; the program itself then runs in a private network namespace, with
the update server on its loopback."""
import base64
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from app import Xvfb, check, http_get, wait_for, window_ids  # noqa: E402

OLD, NEW = "1.3.82", "1.3.83"
UPDATE_PORT = 3443  # inside the private network namespace only
ROOT_CA = "/etc/tovrana-test/ca.pem"  # the update server's certificate, inside the root
LOG = "root/.local/share/com.quenwick.tovrana/logs/Tovrana.log"
REFUSED = "not signed with the key this installation trusts"


def run(*cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(list(cmd), **kw)


def machine_mirror():
    """The Debian mirror that the machine's own apt sources name."""
    d = "/etc/apt/sources.list.d"
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if name.endswith(".sources"):
            for line in open(os.path.join(d, name)):
                parts = line.split()
                if len(parts) >= 2 and parts[0].lower() == "uris:" and re.search(r"/debian/?$", parts[1]):
                    return parts[1]
    if os.path.exists("/etc/apt/sources.list"):
        for line in open("/etc/apt/sources.list"):
            parts = [p for p in line.split() if not p.startswith("[")]
            if len(parts) >= 2 and parts[0] == "deb" and re.search(r"/debian/?$", parts[1]):
                return parts[1]
    raise SystemExit("no Debian mirror in the machine's apt sources")


# --- keys, certificate and the two packages -----------------------------------------------

def make_material(work):
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    for name in ("test", "other"):
        run("minisign", "-G", "-W", "-p", f"{keys}/{name}.pub", "-s", f"{keys}/{name}.key",
            stdout=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
        "-keyout", f"{keys}/tls.key", "-out", f"{keys}/tls.pem", stderr=subprocess.DEVNULL)
    deployment = json.load(open(os.path.join(SOURCE, "config", "deployment.json")))
    deployment["update_manifest_url"] = f"https://127.0.0.1:{UPDATE_PORT}/desktop-tv/latest.json"
    deployment["update_pubkey"] = base64.b64encode(open(f"{keys}/test.pub", "rb").read()).decode()
    deployment["ca_bundle"] = ROOT_CA
    with open(f"{keys}/deployment.json", "w") as f:
        json.dump(deployment, f)
    return keys


def build_package(work, keys, package_build, version):
    out = os.path.join(work, "packages")
    started = time.time()
    run(os.path.join(SOURCE, "scripts", "package"), "--version", version, "--deployment",
        f"{keys}/deployment.json", "--out", out, "--build", package_build, stdout=subprocess.DEVNULL)
    deb = os.path.join(out, f"tovrana_{version}_amd64.deb")
    print(f"bench: package {version}: {os.path.getsize(deb) // 1024} KiB, built in {time.time() - started:.0f} s")
    return deb


def sign(path, key):
    sig = path + ".minisig"
    run("minisign", "-S", "-s", key, "-m", path, "-x", sig, "-t", os.path.basename(path),
        stdout=subprocess.DEVNULL)
    return base64.b64encode(open(sig, "rb").read()).decode()


# --- the fresh system ---------------------------------------------------------------------

def mounted_under(folder):
    """The mount points below the folder, deepest first."""
    def unescape(point):  # the mounts file writes a space, a tab or a backslash in octal
        return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point)
    points = [unescape(line.split()[1]) for line in open("/proc/self/mounts")]
    return sorted((p for p in points if p.startswith(folder + "/")), reverse=True)


def unmount_under(folder):
    """Detaches whatever is still mounted below the folder (a run that was killed leaves the
    system's /dev there); True when nothing is left, and only then may the folder be removed."""
    for target in mounted_under(folder):
        subprocess.run(["umount", "-R", "-l", target], stderr=subprocess.DEVNULL)
    return not mounted_under(folder)


class Root:
    """A minimal Debian 12 under the build folder, with the machine's apt configuration."""

    def __init__(self, path):
        self.path = path
        self.debootstrap = None

    def start(self):
        """Lays the system down in the background: it needs nothing of the program."""
        self.started = time.time()
        self.debootstrap = subprocess.Popen(["debootstrap", "--variant=minbase", "bookworm", self.path,
                                             machine_mirror()], stdout=subprocess.DEVNULL)
        threading.Thread(target=self._note_end, daemon=True).start()

    def _note_end(self):
        self.debootstrap.wait()
        self.finished = time.time()

    def stop(self):
        if self.debootstrap and self.debootstrap.poll() is None:
            self.debootstrap.terminate()  # it takes its own mounts down on the way out
            try:
                self.debootstrap.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.debootstrap.kill()
                self.debootstrap.wait()

    def ready(self):
        """Waits for debootstrap, then gives the system the machine's apt configuration and
        mounts what a program needs; the test takes the mounts down at its end."""
        if self.debootstrap.wait() != 0:
            raise SystemExit(f"debootstrap failed with status {self.debootstrap.returncode}")
        took = getattr(self, "finished", time.time()) - self.started
        print(f"bench: debootstrap took {took:.0f} s, beside the first package's build")
        # The machine's apt configuration (its mirror, and the settings that accept that
        # mirror's Release files), name resolution and CA certificates.
        for item in ("etc/apt/sources.list", "etc/apt/sources.list.d", "etc/apt/apt.conf.d",
                     "etc/resolv.conf", "etc/hosts", "etc/ssl/certs/ca-certificates.crt"):
            src = "/" + item
            dst = os.path.join(self.path, item)
            if os.path.isdir(src):
                shutil.rmtree(dst, ignore_errors=True)
                shutil.copytree(src, dst, symlinks=True)
            elif os.path.exists(src):
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy(src, dst)
            elif os.path.exists(dst):
                os.remove(dst)  # debootstrap's own sources.list would name the mirror twice
        for kind, target in (("proc", "proc"), ("sysfs", "sys")):
            self.mount("-t", kind, kind, target)
        self.mount("--rbind", "/dev", "dev")  # with /dev/pts and /dev/shm
        # Where the system's mounts propagate, taking these down must not take the system's down.
        run("mount", "--make-rslave", self.file("dev"))

    def mount(self, *args):
        target = os.path.join(self.path, args[-1])
        os.makedirs(target, exist_ok=True)
        run("mount", *args[:-1], target)

    def sh(self, script, **kw):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive"}
        return run("chroot", self.path, "/bin/sh", "-c", script, env=env, **kw)

    def file(self, rel):
        return os.path.join(self.path, rel)

    def installed_version(self):
        r = self.sh("dpkg-query -W -f='${Version} ${db:Status-Abbrev}' tovrana", capture_output=True, text=True)
        return r.stdout.strip()


def install_with_dependencies(root, keys, deb):
    """The fresh system with the package installed by apt, its dependencies from the mirror."""
    root.ready()
    os.makedirs(root.file("srv/tovrana-packages"))
    shutil.copy(deb, root.file("srv/tovrana-packages"))
    os.makedirs(os.path.dirname(root.file(ROOT_CA[1:])))
    shutil.copy(f"{keys}/tls.pem", root.file(ROOT_CA[1:]))
    started = time.time()
    # A system made for one test: its packages are unpacked without waiting for the disk.
    root.sh("apt-get update -qq && apt-get install -y -qq --no-install-recommends "
            "-o Dpkg::Options::=--force-unsafe-io "
            f"/srv/tovrana-packages/{os.path.basename(deb)} fonts-dejavu-core >/dev/null")
    print(f"bench: apt-get install with the dependencies took {time.time() - started:.0f} s")


class Beside(threading.Thread):
    """Runs a step while the test goes on; join() raises what the step raised."""

    def __init__(self, step, *args):
        super().__init__(daemon=True)
        self.step, self.args, self.error = step, args, None
        self.start()

    def run(self):
        try:
            self.step(*self.args)
        except BaseException as e:  # check() ends a step with SystemExit
            self.error = e

    def join(self, timeout=None):
        super().join(timeout)
        if self.error is not None:
            raise self.error


# --- the update server on the private loopback --------------------------------------------

class UpdateServer:
    def __init__(self, keys):
        self.files = {}
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", UPDATE_PORT), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{keys}/tls.pem", f"{keys}/tls.key")
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def offer(self, package_bytes, signature):
        self.files["/tovrana_1.3.83_amd64.deb"] = package_bytes
        self.files["/desktop-tv/latest.json"] = json.dumps({
            "version": NEW, "notes": "The next release", "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64-deb": {
                "url": f"https://127.0.0.1:{UPDATE_PORT}/tovrana_1.3.83_amd64.deb", "signature": signature}},
        }).encode()


# --- the program's own page, driven as a user does -----------------------------------------

class Page:
    """Reads the window by OCR and clicks its controls with the pointer."""

    def __init__(self, display, work, window):
        self.display = display
        self.window = window
        self.shot = os.path.join(work, "screen.png")
        # One thread: on a busy machine the recogniser's threads only wait for each other.
        self.env = dict(os.environ, DISPLAY=display, OMP_THREAD_LIMIT="1")

    def ocr(self, image, mode, scale=1, dx=0, dy=0):
        tsv = run("tesseract", image, "stdout", "--psm", mode, "tsv", capture_output=True, text=True,
                  env=self.env).stdout
        out = []
        for line in tsv.splitlines()[1:]:
            f = line.split("\t")
            if len(f) == 12 and f[11].strip():
                out.append((f[11].strip(), dx + int(f[6]) // scale, dy + int(f[7]) // scale,
                            int(f[8]) // scale, int(f[9]) // scale))
        return out

    def words(self):
        """The words of the window with their boxes (left, top, width, height)."""
        run("import", "-display", self.display, "-window", self.window, self.shot)
        return self.ocr(self.shot, "11")

    def words_on_colour(self, left, top, width, height):
        """Light text on a coloured button, read from the region alone, inverted and enlarged."""
        crop = self.shot + ".crop.png"
        run("convert", self.shot, "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-colorspace", "gray",
            "-negate", "-resize", "300%", crop)
        return self.ocr(crop, "11", 3, left, top)

    def text(self):
        return " ".join(w[0] for w in self.words())

    def find(self, phrase, words=None):
        """The centre of the first place where the words of `phrase` follow one another."""
        want = phrase.split()
        words = self.words() if words is None else words
        for i in range(len(words) - len(want) + 1):
            if [w[0] for w in words[i:i + len(want)]] == want:
                x0, y0 = words[i][1], words[i][2]
                x1 = words[i + len(want) - 1][1] + words[i + len(want) - 1][3]
                y1 = max(w[2] + w[4] for w in words[i:i + len(want)])
                return (x0 + x1) // 2, (y0 + y1) // 2
        return None

    def xdo(self, *args):
        run("xdotool", *args, env=self.env)

    def to_bottom(self):
        """The updates come last on the page."""
        self.xdo("mousemove", "--window", self.window, "600", "400")
        self.xdo("click", "--repeat", "30", "--delay", "20", "5")
        time.sleep(0.5)

    def anywhere(self, phrase):
        """Looks for the words from the top of the page down, a screen at a time."""
        self.xdo("mousemove", "--window", self.window, "600", "400")
        self.xdo("click", "--repeat", "30", "--delay", "20", "4")
        for _ in range(8):
            if phrase in self.text():
                return True
            self.xdo("click", "--repeat", "6", "--delay", "20", "5")
            time.sleep(0.3)
        return False

    def shows(self, phrase):
        self.to_bottom()
        return phrase in self.text()

    def click(self, phrase, near=None):
        """Clicks the words; with `near`, words on a coloured button in the band of those."""
        def locate():
            if near is None:
                return self.find(phrase)
            anchor = self.find(near)
            if not anchor:
                return None
            return self.find(phrase, self.words_on_colour(0, max(anchor[1] - 40, 0), 1100, 130))
        x, y = wait_for(locate, 20, f"'{phrase}' on the page")
        self.xdo("mousemove", "--window", self.window, str(x), str(y), "click", "1")


def start_program(root, display):
    script = f"exec env DISPLAY={display} LIBGL_ALWAYS_SOFTWARE=1 /usr/bin/tovrana >/tmp/tovrana.out 2>&1"
    return subprocess.Popen(["chroot", root.path, "/bin/sh", "-c", script],
                            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"})


def log_text(root):
    try:
        return open(root.file(LOG), encoding="utf-8", errors="replace").read()
    except OSError:
        return ""


def page_ready_count(root):
    return log_text(root).count("[JS] main page ready")


def in_private_network(root_path, work, keys, packages):
    """The program's part: no network but the loopback, so port 3002 is ours alone, and no
    mounts but its own (they end with it)."""
    run("ip", "link", "set", "lo", "up")
    root = Root(root_path)
    # A /tmp of its own as well: the X server's lock file and socket are then seen by no other
    # test's X server, which would otherwise take the same display number (and its socket's path)
    # as soon as a lock file goes missing. The program in the fresh system reaches it there.
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")
    os.makedirs("/tmp/.X11-unix")
    os.chmod("/tmp/.X11-unix", 0o1777)
    os.makedirs(root.file("tmp/.X11-unix"), exist_ok=True)
    run("mount", "--bind", "/tmp/.X11-unix", root.file("tmp/.X11-unix"))
    server = UpdateServer(keys)
    with Xvfb() as x:
        # Installed, it runs: the time from dpkg -i to the page's first call.
        before = page_ready_count(root)
        started = time.time()
        root.sh(f"dpkg -i /srv/tovrana-packages/{os.path.basename(packages[OLD])} >/dev/null")
        app = start_program(root, x.display)
        try:
            wait_for(lambda: page_ready_count(root) > before, 60, "the installed program's page")
            print(f"bench: dpkg -i to the first page call: {time.time() - started:.2f} s")
            window = wait_for(lambda: window_ids(x.display, "Quenwick Tovrana"), 30, "the window")[0]
            check(True, "the installed program shows its window")
            page = Page(x.display, work, window)
            status, _, body = http_get("http://127.0.0.1:3002/")
            check(status == 200 and b"<html" in body.lower(), "its page answers on port 3002")
            check(os.path.exists(root.file(LOG)), "the log is in the user's data folder")
            wait_for(lambda: f"Version {OLD}" in page.text(), 30, "the version line")
            check(True, f"the page shows version {OLD}")
            # The page lists the neural voices through kokoro_list_voices and picks this one,
            # af_bella, shown by its readable name.
            voices = os.listdir(root.file("usr/lib/tovrana/resources/kokoro/voices"))
            check("af_bella.bin" in voices and page.anywhere("Bella"),
                  f"the {len(voices)} installed voices are found where the program looks for them")
            pid = app.pid

            new_bytes = open(packages[NEW], "rb").read()
            good = sign(packages[NEW], f"{keys}/test.key")
            other = sign(packages[NEW], f"{keys}/other.key")
            tampered = bytearray(new_bytes)
            tampered[len(tampered) // 2] ^= 0xFF
            for name, data, sig, refusal in (
                    ("a tampered package", bytes(tampered), good, "verification failed"),
                    ("a package signed with another key", new_bytes, other, "different key")):
                server.offer(data, sig)
                page.to_bottom()
                page.click("Check for updates")
                wait_for(lambda: page.shows(f"{NEW} is available"), 30, "the offer")
                page.click("Install", near="Check for updates")
                # The page words the refusal for the learner; the updater's own text, which
                # tells the two apart, is under its Details.
                wait_for(lambda: page.shows(REFUSED), 60, f"the refusal of {name}")
                page.click("Details")
                wait_for(lambda: page.shows(refusal), 20, f"the updater's words on {name}")
                check(app.poll() is None and root.installed_version().startswith(OLD),
                      f"{name} is refused and {OLD} stays installed and running")

            server.offer(new_bytes, good)
            before = page_ready_count(root)
            page.click("Check for updates")
            wait_for(lambda: page.shows(f"{NEW} is available"), 30, "the offer")

            def installing():
                if page_ready_count(root) > before:
                    return True
                try:
                    shown = page.text()
                except subprocess.CalledProcessError:
                    return True  # the window is gone: the program is restarting
                return any(step in shown for step in ("Looking for the release", "Step 1 of 2", "Step 2 of 2",
                                                      "Restarting"))
            page.click("Install", near="Check for updates")
            wait_for(installing, 60, "the install's first step")
            wait_for(lambda: page_ready_count(root) > before, 120, "the restarted program's page")
            check(root.installed_version() == f"{NEW} ii", f"dpkg installed {NEW}")
            check(app.poll() is None and app.pid == pid, "the program restarted in place")
            wait_for(lambda: f"Version {NEW}" in page.text(), 30, "the new version line")
            check(True, f"the running program answers get_app_build_info with {NEW}")
        except BaseException:
            # What the window shows now, kept beside the (removed) work folder, and the end of
            # what the program logged (its updater says there what it did).
            if "page" in locals():
                subprocess.run(["import", "-display", x.display, "-window", page.window, page.shot])
            print("the program's log ends with:")
            print("\n".join(l[:300] for l in log_text(root).splitlines()[-30:]))
            if os.path.exists(os.path.join(work, "screen.png")):
                shutil.copy(os.path.join(work, "screen.png"), os.path.dirname(work) + "/package-test-screen.png")
            raise
        finally:
            if app.poll() is None:
                app.terminate()
                try:
                    app.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    app.kill()
            print(open(root.file("tmp/tovrana.out"), errors="replace").read()[-3000:])


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--private":
        in_private_network(*sys.argv[2:5], json.loads(sys.argv[5]))
        return
    if os.geteuid() != 0:
        print("skipped: installing into a fresh system needs root")
        sys.exit(77)
    work = os.path.join(os.path.abspath(sys.argv[1]), "package-test")
    # Never delete through a mount that is still there: it would reach the machine's files.
    if not unmount_under(work):
        raise SystemExit("still mounted under the test's folder, left in place: " + " ".join(mounted_under(work)))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    started = time.time()
    root = Root(os.path.join(work, "root"))
    lint = installing = None
    try:
        # The system is laid down, and takes the first package, while the packages are built.
        root.start()
        keys = make_material(work)
        # Beside the test's build folder, as deep below the sources: the compiler cache sees the
        # same relative paths and hands back the objects that build compiled alike.
        package_build = os.path.abspath(sys.argv[1]) + "-package"
        packages = {OLD: build_package(work, keys, package_build, OLD)}
        lint = subprocess.Popen(["lintian", packages[OLD]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        installing = Beside(install_with_dependencies, root, keys, packages[OLD])
        packages[NEW] = build_package(work, keys, package_build, NEW)
        installing.join()
        size = root.sh("dpkg-query -W -f='${Installed-Size}' tovrana", capture_output=True, text=True)
        print(f"bench: installed size {size.stdout} KiB")
        check(root.installed_version() == f"{OLD} ii", f"apt installed {OLD} with its dependencies")
        errors = [line for line in lint.communicate()[0].splitlines() if line.startswith("E:")]
        check(not errors, "lintian reports no error" + "".join("\n  " + e for e in errors))
        # From here on the program runs without any network but its own loopback.
        r = subprocess.run(["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__), "--private",
                            root.path, work, keys, json.dumps(packages)])
        if r.returncode != 0:
            sys.exit(r.returncode)
    finally:
        root.stop()
        if installing and installing.is_alive():
            threading.Thread.join(installing)  # never remove the folder under a running apt
        if lint and lint.poll() is None:
            lint.kill()
            lint.wait()
        if not unmount_under(work):
            print("left in place, still mounted:", " ".join(mounted_under(work)))
        elif os.environ.get("TOVRANA_KEEP_ROOT") != "1":
            shutil.rmtree(work, ignore_errors=True)
        print(f"bench: the whole test took {time.time() - started:.0f} s")


main()
