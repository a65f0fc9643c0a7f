#!/usr/bin/env python3
"""End-to-end test of a full disk: the real program under Xvfb, its data folder on a small tmpfs
mounted in a mount namespace of this test's own (so the mount goes when the test ends, however it
ends), notes sent through the phone link. Making the namespace and the mount needs root or the
right capability; where either is refused the test skips itself and says why.

  full_disk_e2e.py --binary build-test/brindlewick-pc --artifacts build-test/e2e-artifacts \
                   --close-tool build-test/tests/e2e/x11_close_window
"""
import ctypes
import errno
import json
import os
import signal
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as desk  # noqa: E402
from desktop_e2e import SOON, note, wait_until, write_word_document  # noqa: E402

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
TMPFS_SIZE = "16m"
PIN = "2468"
NOT_SAVED = "The PC couldn't save the notes - try again"
SAVED_AGAIN = "Saved - the changes are on the disk now"
# The retry worker saves again every 15 s; a bound well above one pass, for a busy machine.
ONE_PASS = 15
PASS_BOUND = ONE_PASS + 45
# Why this process could not have mounts of its own, when it could not.
NO_PRIVATE_MOUNTS = None
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p]


def os_error(what):
    return "%s: %s" % (what, os.strerror(ctypes.get_errno()))


def enter_private_mounts():
    """Moves this process, and so everything it starts, into a mount namespace of its own whose
    mounts do not reach the rest of the machine. Returns None, or why it could not."""
    if LIBC.unshare(CLONE_NEWNS) != 0:
        return os_error("no mount namespace of its own (unshare)")
    if LIBC.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return os_error("the mounts could not be made private")
    return None


def mount_tmpfs(folder, size):
    """None, or why it could not be mounted."""
    options = ("size=%s,mode=0700" % size).encode()
    if LIBC.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, options) != 0:
        return os_error("no tmpfs at " + folder)
    return None


def listening_port(pid):
    """The TCP port the process listens on (IPv4), or None while it listens on none."""
    sockets = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[len("socket:["):-1])
        with open("/proc/%d/net/tcp" % pid) as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    for row in rows:
        fields = row.split()
        if fields[3] == "0A" and fields[9] in sockets:  # 0A: listening
            return int(fields[1].split(":")[1], 16)
    return None


def post_notes(port, notes):
    """[status, reply] of POST /notes, as the phone sends it."""
    req = urllib.request.Request("http://127.0.0.1:%d/notes?k=%s" % (port, PIN),
                                 data=json.dumps({"notes": notes}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def fill(path, leave=0):
    """Writes to `path` until the file system has no room left, then gives back `leave` bytes."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            block = b"\0" * size
            try:
                while True:
                    os.write(fd, block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    finally:
        os.close(fd)
    if leave:
        os.truncate(path, max(0, os.path.getsize(path) - leave))


class FullDisk(unittest.TestCase):
    def setUp(self):
        if desk.ARGS.shipped:
            self.skipTest("needs a test build")
        if NO_PRIVATE_MOUNTS:
            self.skipTest(NO_PRIVATE_MOUNTS)
        self.desk = desk.Desktop()
        self.addCleanup(self.desk.close)
        data_home = self.desk.env["XDG_DATA_HOME"]
        refused = mount_tmpfs(data_home, TMPFS_SIZE)
        if refused:
            self.skipTest(refused)
        self.addCleanup(LIBC.umount2, data_home.encode(), 2)  # MNT_DETACH
        self.desk.start_display()

    def path(self, name):
        return os.path.join(self.desk.data_dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_notes_refused_on_a_full_disk_are_taken_once_when_sent_again(self):
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        with open(self.path("settings.json"), "w") as f:
            json.dump({"pin": PIN, "linked": True}, f)
        program = subprocess.Popen([desk.ARGS.binary, "--hidden"], env=d.env, cwd=d.root,
                                   stdout=d.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(desk.end_group, program)
        port = wait_until(lambda: listening_port(program.pid), SOON, "the phone link")

        status, reply = post_notes(port, [note("Before", "while there was room")])
        self.assertEqual((status, reply["ok"]), (200, True), reply)
        inbox_before = self.read("inbox.json")

        # Notes far larger than anything freed by chance while the disk is full.
        big = [note("Milk", "m" * 200000), note("Eggs", "e" * 200000)]
        fill(self.path("filler"))
        status, reply = post_notes(port, big)
        self.assertEqual((status, reply), (400, {"error": NOT_SAVED, "ok": False}))
        self.assertEqual(self.read("inbox.json"), inbox_before)
        self.assertIsNone(program.poll(), "the program ended")

        os.remove(self.path("filler"))
        status, reply = post_notes(port, big)
        self.assertEqual((status, reply["ok"], reply["queued"]), (200, True, False), reply)
        self.assertTrue(reply["msg"].startswith("Sent - in the Inbox on "), reply)

        inbox = json.loads(self.read("inbox.json"))
        self.assertEqual([(e["id"], e["note"]["title"]) for e in inbox],
                         [(1, "Before"), (2, "Milk"), (3, "Eggs")])
        self.assertEqual(inbox[1]["note"]["text"], "m" * 200000)
        log = json.loads(self.read("log.json"))
        # The first save that went through after the full disk says so, once.
        self.assertEqual([line["msg"] for line in log].count(SAVED_AGAIN), 1, log)
        log = [line for line in log if line["msg"] != SAVED_AGAIN]
        self.assertEqual([line["status"] for line in log], ["inbox", "waiting", "inbox"])
        self.assertRegex(log[1]["msg"], r"^Couldn't save .*inbox\.json.*: No space left on device "
                                        r"\(os error 28\) - the notes stay on the phone$")
        self.assertIsNone(program.poll(), "the program ended")

    def start_adding(self):
        """The program with auto add on and a document outside the full folder; its port."""
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        self.doc = os.path.join(d.root, "Phone notes.docx")
        write_word_document(self.doc)
        with open(self.path("settings.json"), "w") as f:
            json.dump({"pin": PIN, "linked": True, "auto_add": True, "doc": self.doc}, f)
        # An inbox far bigger than the room left below, so the small files (the record of the
        # document's replacement among them) still fit while inbox.json does not.
        with open(self.path("inbox.json"), "w") as f:
            json.dump([{"id": k, "ts": 1700000000, "received": "Mon 1 Jan, 10:00", "via": "wifi",
                        "note": note("Old %d" % k, "x" * 1000), "added": "Old.docx - Mon 1 Jan, 10:00"}
                       for k in range(1, 301)], f)
        self.program = subprocess.Popen([desk.ARGS.binary, "--hidden"], env=d.env, cwd=d.root,
                                        stdout=d.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.addCleanup(desk.end_group, self.program)
        return wait_until(lambda: listening_port(self.program.pid), SOON, "the phone link")

    def add_while_full(self, port, title):
        """A note the document takes while inbox.json cannot be written: acknowledged, and not
        in inbox.json."""
        fill(self.path("filler"), leave=64 << 10)
        inbox_before = self.read("inbox.json")
        status, reply = post_notes(port, [note(title, "while the disk was full")])
        self.assertEqual((status, reply["ok"], reply["queued"]), (200, True, False), reply)
        self.assertEqual(reply["msg"].split(" on ")[0], "Added to Phone notes.docx", reply)
        self.assertEqual(self.read("inbox.json"), inbox_before)

    def inbox_titles(self):
        try:
            return [(e["note"]["title"], e["added"].split(" - ")[0])
                    for e in json.loads(self.read("inbox.json"))
                    if not e["note"]["title"].startswith("Old ")]
        except (OSError, ValueError):
            return None

    def test_a_note_added_on_a_full_disk_reaches_inbox_json_at_the_next_pass(self):
        port = self.start_adding()
        self.add_while_full(port, "Milk")

        os.remove(self.path("filler"))
        wanted = [("Milk", "Phone notes.docx")]
        wait_until(lambda: self.inbox_titles() == wanted or None, PASS_BOUND,
                   "the note in inbox.json without any other step")
        log = json.loads(self.read("log.json"))
        self.assertEqual([line["msg"] for line in log].count(SAVED_AGAIN), 1, log)
        self.assertEqual(log[0]["msg"], SAVED_AGAIN)
        self.assertIsNone(self.program.poll(), "the program ended")

        # Later passes have nothing more to save and do not say it again.
        time.sleep(ONE_PASS + 5)
        log = json.loads(self.read("log.json"))
        self.assertEqual([line["msg"] for line in log].count(SAVED_AGAIN), 1, log)

    def test_a_stop_saves_what_only_memory_held(self):
        port = self.start_adding()
        self.add_while_full(port, "Eggs")
        # Room again and a stop at once, most likely before the next pass: the stop saves.
        os.remove(self.path("filler"))
        self.program.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(SOON), 0)
        self.assertEqual(self.inbox_titles(), [("Eggs", "Phone notes.docx")])

    def test_a_batch_is_not_written_while_its_record_cannot_be_saved(self):
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        document = os.path.join(d.root, "Phone notes.docx")
        desk.write_word_document(document)
        office_lock = os.path.join(d.root, ".~lock.Phone notes.docx#")
        open(office_lock, "w").close()
        older = note("Older", "waited for the document")
        files = {
            "settings.json": {"doc": document, "pin": PIN, "linked": True, "auto_add": True},
            "inbox.json": [{"id": 1, "ts": 1700000000, "received": "Mon 1 Jan, 10:00",
                            "via": "wifi", "note": older, "added": ""}],
            "pending.json": [{"when": "Mon 1 Jan 2024, 10:00", "notes": [older], "ids": [1]}],
        }
        for name, value in files.items():
            with open(self.path(name), "w") as f:
                json.dump(value, f)

        def start():
            program = subprocess.Popen([desk.ARGS.binary, "--hidden"], env=d.env, cwd=d.root,
                                       stdout=d.log, stderr=subprocess.STDOUT,
                                       start_new_session=True)
            self.addCleanup(desk.end_group, program)
            return program, wait_until(lambda: listening_port(program.pid), SOON, "the phone link")

        program, port = start()
        fill(self.path("filler"))
        os.remove(office_lock)
        document_before = desk.document_text(document)
        # The delivery writes the waiting batch and its own, or would: nothing can be saved.
        milk = note("Milk", "a note sent while the disk is full")
        status, reply = post_notes(port, [milk])
        self.assertEqual((status, reply), (400, {"error": NOT_SAVED, "ok": False}))
        self.assertEqual(desk.document_text(document), document_before)
        self.assertFalse(os.path.exists(os.path.join(d.root, "Phone notes.brindlewick-new")))

        # A crash, then room again: the phone sends its note again.
        program.send_signal(signal.SIGKILL)
        program.wait()
        os.remove(self.path("filler"))
        program, port = start()
        status, reply = post_notes(port, [milk])
        self.assertEqual((status, reply["ok"], reply["queued"]), (200, True, False), reply)
        text = desk.document_text(document)
        self.assertEqual((text.count("waited for the document"), text.count("sent while the disk")),
                         (1, 1))
        self.assertEqual(json.loads(self.read("pending.json")), [])
        self.assertFalse(os.path.exists(self.path("append.json")))
        inbox = json.loads(self.read("inbox.json"))
        self.assertEqual([(e["id"], e["note"]["title"], bool(e["added"])) for e in inbox],
                         [(1, "Older", True), (2, "Milk", True)])

    def test_a_full_document_disk_leaves_no_new_package_beside_the_document(self):
        d = self.desk
        folder = os.path.join(d.root, "documents")
        os.makedirs(folder)
        refused = mount_tmpfs(folder, "8m")
        if refused:
            self.skipTest(refused)
        self.addCleanup(LIBC.umount2, folder.encode(), 2)  # MNT_DETACH
        os.makedirs(d.data_dir, mode=0o700)
        document = os.path.join(folder, "Phone notes.docx")
        # Text that does not shrink much in the package, so the new package needs room.
        write_word_document(document, "".join(
            "<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % os.urandom(600).hex() for _ in range(2000)))
        with open(self.path("settings.json"), "w") as f:
            json.dump({"pin": PIN, "linked": True, "auto_add": True, "doc": document}, f)
        program = subprocess.Popen([desk.ARGS.binary, "--hidden"], env=d.env, cwd=d.root,
                                   stdout=d.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(desk.end_group, program)
        port = wait_until(lambda: listening_port(program.pid), SOON, "the phone link")

        fill(os.path.join(folder, "filler"), leave=os.path.getsize(document) // 2)
        before = desk.document_text(document)
        status, reply = post_notes(port, [note("Milk", "sent while the document's disk is full")])
        self.assertEqual((status, reply["ok"]), (200, True), reply)
        self.assertEqual(desk.document_text(document), before)
        self.assertEqual(sorted(os.listdir(folder)), ["Phone notes.docx", "filler"])

        # Room again: the retry worker puts the note in, once.
        os.remove(os.path.join(folder, "filler"))
        wait_until(lambda: json.loads(self.read("pending.json")) == [] or None, PASS_BOUND,
                   "the waiting note in the document")
        self.assertEqual(desk.document_text(document).count("sent while the document's disk"), 1)
        self.assertEqual(os.listdir(folder), ["Phone notes.docx"])


def main():
    global NO_PRIVATE_MOUNTS
    _, rest = desk.parse_args()
    NO_PRIVATE_MOUNTS = enter_private_mounts()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
