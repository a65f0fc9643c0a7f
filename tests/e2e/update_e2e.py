#!/usr/bin/env python3
"""End-to-end test of the self-updater: the real test build under Xvfb, driven through
WebKitWebDriver, updating itself from the stand-in update server with packages signed by a
throw-away minisign key.

The program runs from a copy in the test's own folder, so the build output is never replaced.

  update_e2e.py --binary build-test/brindlewick-pc --artifacts build-test/e2e-artifacts \
                --close-tool build-test/tests/e2e/x11_close_window
"""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "stand_ins"))
import desktop_e2e as desk  # noqa: E402
from update_server import UpdateServer, release_comment  # noqa: E402

ARGS = None
O_CLOEXEC = 0o2000000
NO_SIGNATURE_MATCH = "The update didn't install: The update's signature does not match the package"
ANOTHER_RELEASE = ("The update didn't install: The update's signature was made for another release: "
                   "it names \"%s\", the offer is \"%s\"")


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, stdout=subprocess.DEVNULL, timeout=60)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class UpdateTest(desk.DesktopTest):
    """A desktop session whose program is a private copy, and a stand-in update server."""

    def setUp(self):
        self.desk = desk.Desktop()
        self.addCleanup(self.desk.close)
        root = self.desk.root
        self.program = os.path.join(root, "bin", "brindlewick-pc")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(ARGS.binary, self.program)
        desk.ARGS = argparse.Namespace(binary=self.program, artifacts=ARGS.artifacts,
                                       close_tool=ARGS.close_tool, shipped=False)

        keys = os.path.join(root, "keys")
        os.makedirs(keys)
        self.secret = os.path.join(keys, "test.key")
        minisign("-G", "-W", "-p", os.path.join(keys, "test.pub"), "-s", self.secret)
        self.site = os.path.join(root, "site")
        os.makedirs(self.site)
        self.server = UpdateServer(self.site).start()
        self.addCleanup(self.server.stop)

        # The driver starts the program with its own environment.
        self.desk.env["BRINDLEWICK_SERVER"] = self.server.origin
        self.desk.env["BRINDLEWICK_UPDATE_PUBKEY"] = base64.b64encode(
            read_bytes(os.path.join(keys, "test.pub"))).decode()
        self.desk.start_display()
        self.desk.start_driver()

    def publish(self, version, package, tamper=None, signed_as=None):
        """Signs `package` as the release `signed_as` (by default `version` for this system) and
        offers it as `version`; `tamper` may change the package or the signature file after
        signing."""
        path = os.path.join(self.site, "brindlewick-pc-" + version)
        with open(path, "wb") as f:
            f.write(package)
        minisign("-S", "-s", self.secret, "-m", path, "-t", signed_as or release_comment(version))
        if tamper:
            tamper(path, path + ".minisig")
        manifest = {"version": version, "notes": "Test release " + version,
                    "platforms": {"linux-x86_64": {
                        "url": "{origin}/packages/" + os.path.basename(path),
                        "signature": base64.b64encode(read_bytes(path + ".minisig")).decode()}}}
        with open(os.path.join(self.site, "manifest.json"), "w") as f:
            json.dump(manifest, f)

    def start_invoke(self, cmd):
        """Starts a command whose reply never comes (the program restarts)."""
        self.desk.js("import(%s).then(m => m.invoke(%s)); return null;"
                     % (json.dumps(desk.PAGE_SCRIPT), json.dumps(cmd)))

    def hello(self, port, pin):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/hello?k=%s" % (port, pin), timeout=5) as r:
                return r.status == 200 and json.load(r)["ok"]
        except OSError:
            return False

    def running_image(self, pid):
        try:
            return read_bytes("/proc/%d/exe" % pid)
        except OSError:
            return b""

    def inheritable_descriptors(self, pid):
        """What the program's descriptors past the standard three, that an exec would keep,
        refer to."""
        kept = []
        for fd in os.listdir("/proc/%d/fdinfo" % pid):
            if int(fd) <= 2:
                continue
            try:
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except (OSError, StopIteration):
                continue  # closed meanwhile
            if not flags & O_CLOEXEC:
                kept.append(target)
        return sorted(kept)

    def test_an_offered_update_installs_and_the_program_comes_back(self):
        d = self.desk
        marker = b"\nbrindlewick-update-e2e-marker-0.1.20\n"
        package = read_bytes(self.program) + marker  # the same program, told apart by its tail
        self.publish("0.1.20", package)

        d.open_session(["--hidden"])
        pid = d.program_pid()
        state = d.invoke("state")["value"]
        port, pin = state["port"], state["pin"]
        note = {"title": "Before the update", "kind": "text", "text": "kept across the update"}
        req = urllib.request.Request("http://127.0.0.1:%d/notes?k=%s" % (port, pin),
                                     data=json.dumps({"notes": [note]}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            self.assertTrue(json.load(r)["ok"])
        d.js("localStorage.setItem('bw.relaydone', 'kept-across-the-update'); return null;")

        self.assertEqual(d.invoke("check_update"),
                         {"value": {"version": "0.1.20", "notes": "Test release 0.1.20"}})
        old_inode = os.stat(self.program).st_ino

        # Libraries in the program open some descriptors without close-on-exec; the restart
        # must not hand them on, or every update would add to them.
        inheritable = self.inheritable_descriptors(pid)
        self.start_invoke("install_update")
        # exec keeps the process id: the sign of the new program is the image it runs.
        desk.wait_until(lambda: self.running_image(pid).endswith(marker), 60,
                        "the program to run the installed package")
        self.assertEqual(read_bytes(self.program), package)
        self.assertNotEqual(os.stat(self.program).st_ino, old_inode)
        self.assertEqual(os.stat(self.program).st_mode & 0o777, 0o755)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.program))), ["brindlewick-pc"])
        if port == 47840:
            desk.wait_until(lambda: self.hello(port, pin), 60, "the phone link on the same port")
        else:  # 47840 was taken by someone else: the port is the system's pick each run
            print("phone port 47840 was busy; the same-port check is skipped", file=sys.stderr)
        self.assertEqual(d.program_pid(), pid)
        banner = "=== brindlewick-pc 0.1.19 started"
        desk.wait_until(lambda: sum(banner in l for l in desk.diag_lines(d.data_dir)) == 2, desk.SOON,
                        "the new program's banner")
        self.assertEqual([l for l in desk.diag_lines(d.data_dir) if "installed" in l][-1].split(" ", 1)[1],
                         "update 0.1.20 installed")

        # Nothing the old image held came along: a kept pipe or socket would show up again, and
        # a kept file as one more descriptor of the same file.
        after = self.inheritable_descriptors(pid)
        kept = [t for t in sorted(set(inheritable))
                if (t.startswith(("pipe:", "socket:", "anon_inode:")) and t in after)
                or after.count(t) > inheritable.count(t)]
        self.assertEqual(kept, [], "before the update: %r, after: %r" % (inheritable, after))

        # The restarted program's page and data, seen from a fresh session.
        self.end_program()
        d.close_session()
        d.open_session(["--hidden"])
        self.assertTrue(self.running_image(d.program_pid()).endswith(marker))
        self.assertEqual(d.js("return localStorage.getItem('bw.relaydone');"), "kept-across-the-update")
        state = d.invoke("state")["value"]
        self.assertEqual(state["pin"], pin)
        self.assertEqual([e["note"]["text"] for e in state["inbox"]], ["kept across the update"])
        # The version the program judges by is its configured one: the same package is offered again.
        self.assertEqual(d.invoke("check_update")["value"]["version"], "0.1.20")

    def test_a_tampered_package_or_another_release_is_refused(self):
        d = self.desk
        program = read_bytes(self.program)
        inode = os.stat(self.program).st_ino

        def flip_package_byte(path, _sig):
            data = bytearray(read_bytes(path))
            data[len(data) // 2] ^= 0x01
            with open(path, "wb") as f:
                f.write(data)

        def change_trusted_comment(_path, sig):
            lines = read_bytes(sig).split(b"\n")
            lines[2] = b"trusted comment: brindlewick-pc 9.9.9 linux-x86_64"
            with open(sig, "wb") as f:
                f.write(b"\n".join(lines))

        def change_signature(_path, sig):
            lines = read_bytes(sig).split(b"\n")
            raw = bytearray(base64.b64decode(lines[1]))
            raw[20] ^= 0x01
            lines[1] = base64.b64encode(bytes(raw))
            with open(sig, "wb") as f:
                f.write(b"\n".join(lines))

        # What installs killed while writing left, and a file that only looks like it.
        folder = os.path.dirname(self.program)
        for name in (".brindlewick-pc.update-a1B2c3", ".brindlewick-pc.update-Zz9000",
                     ".brindlewick-pc.update-a1B2c3.keep"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(program[:4096])
        kept = ["brindlewick-pc", ".brindlewick-pc.update-a1B2c3.keep"]

        d.open_session(["--hidden"])
        pid = d.program_pid()
        self.assertEqual(sorted(os.listdir(folder)), sorted(kept))
        settings = os.path.join(d.data_dir, "settings.json")
        # (offered version, signed as, tamper, server mode, error)
        cases = [
            ("0.1.20", None, flip_package_byte, "ok", NO_SIGNATURE_MATCH),
            ("0.1.20", None, change_signature, "ok", NO_SIGNATURE_MATCH),
            ("0.1.20", None, change_trusted_comment, "ok",
             "The update didn't install: The update's signature has a trusted comment that was "
             "not signed with it"),
            # The installed release, signed as such, offered as a newer one: no rollback.
            ("0.1.99", release_comment("0.1.19"), None, "ok",
             ANOTHER_RELEASE % (release_comment("0.1.19"), release_comment("0.1.99"))),
            ("0.1.20", release_comment("0.1.20", "linux-aarch64"), None, "ok",
             ANOTHER_RELEASE % (release_comment("0.1.20", "linux-aarch64"), release_comment("0.1.20"))),
            ("0.1.20", "brindlewick-pc 0.1.20", None, "ok",
             ANOTHER_RELEASE % ("brindlewick-pc 0.1.20", release_comment("0.1.20"))),
            ("0.1.20", None, None, "package-error",
             "The update didn't install: Download request failed with status: 404"),
            ("0.1.20", None, None, "manifest-bad-version",
             "Could not fetch a valid release JSON from the remote"),
            ("0.1.20", None, None, "manifest-not-json",
             "Could not fetch a valid release JSON from the remote"),
        ]
        for version, signed_as, tamper, mode, error in cases:
            what = (version, signed_as, tamper, mode)
            package = program if signed_as == release_comment("0.1.19") else program + b"\nnew"
            self.publish(version, package, tamper, signed_as)
            self.server.mode = mode
            saved_before = os.stat(settings).st_mtime_ns
            self.assertEqual(d.invoke("install_update"), {"error": error}, what)
            if mode != "manifest-bad-version" and mode != "manifest-not-json":
                # The data files were written before the download.
                self.assertGreater(os.stat(settings).st_mtime_ns, saved_before, what)
                # The reason is in the diagnostic log.
                reason = error[len("The update didn't install: "):]
                self.assertIn("update %s refused: %s" % (version, reason),
                              [l.split(" ", 1)[1] for l in desk.diag_lines(d.data_dir)], what)
            self.assertEqual(read_bytes(self.program), program, what)
            self.assertEqual(os.stat(self.program).st_ino, inode)
            self.assertEqual(sorted(os.listdir(folder)), sorted(kept))
            self.assertIn("value", d.invoke("state"))  # still running, as it was
            self.assertTrue(self.running_image(pid) == program)
        self.server.mode = "ok"
        self.assertEqual(d.invoke("check_update")["value"]["version"], "0.1.20")


    def test_a_download_in_bursts_below_the_floor_is_given_up(self):
        # 8 KiB every 25 s: each burst lifts the rate of the next few seconds above 1 KiB/s, but
        # no 30 s bring 30 KiB.
        d = self.desk
        program = read_bytes(self.program)
        inode = os.stat(self.program).st_ino
        self.publish("0.1.20", program + b"\nnew")
        self.server.mode = "package-bursts"
        d.open_session(["--hidden"])
        pid = d.program_pid()
        # Longer than a driver's script may wait: the page keeps the answer for us to read.
        d.js("window.__installed = null;"
             "import(%s).then(m => m.invoke('install_update')).then("
             "  (v) => { window.__installed = {value: v}; },"
             "  (e) => { window.__installed = {error: e}; });"
             "return null;" % json.dumps(desk.PAGE_SCRIPT))
        reason = ("Download request failed: the transfer was too slow - less than 1024 bytes a "
                  "second came over the last 30 seconds")
        self.assertEqual(desk.wait_until(lambda: d.js("return window.__installed;"), 300,
                                         "the download to be given up"),
                         {"error": "The update didn't install: " + reason})
        self.assertEqual(read_bytes(self.program), program)
        self.assertEqual(os.stat(self.program).st_ino, inode)
        self.assertEqual(os.listdir(os.path.dirname(self.program)), ["brindlewick-pc"])
        self.assertIn("update 0.1.20 refused: " + reason,
                      [l.split(" ", 1)[1] for l in desk.diag_lines(d.data_dir)])
        self.assertEqual([r for r in self.server.requests if r[0].startswith("/packages/")],
                         [["/packages/brindlewick-pc-0.1.20", "application/octet-stream"]])
        self.assertTrue(self.running_image(pid) == program)
        self.assertIn("value", d.invoke("state"))


def own_network():
    """Runs this script again in a network namespace of its own when it may (as root), so the
    phone port 47840 is free whatever else runs on the machine, and the restarted program can be
    seen taking it back. Elsewhere the script runs as it is."""
    if os.environ.get("BW_E2E_OWN_NETWORK") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return
    env = dict(os.environ, BW_E2E_OWN_NETWORK="1")
    os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__),
                           *sys.argv[1:]], env)


def loopback_up():
    """A new network namespace starts with its loopback interface down."""
    import fcntl
    import socket
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def main():
    global ARGS
    own_network()
    if os.environ.get("BW_E2E_OWN_NETWORK"):
        loopback_up()
    ARGS, rest = desk.parse_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
