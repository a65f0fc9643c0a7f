#!/usr/bin/env python3
"""End-to-end test of a catch-up killed half way: the real program under Xvfb, forty batches
waiting for a large Word document that the office program held open, killed (SIGKILL) at several
moments of the catch-up that the retry worker starts once the document is free, and started again
each time. In the end every note is in the document exactly once, and the data files say so.

  append_crash_e2e.py --binary build-test/brindlewick-pc --artifacts build-test/e2e-artifacts \
                      --close-tool build-test/tests/e2e/x11_close_window
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as desk  # noqa: E402
from desktop_e2e import SOON, wait_until  # noqa: E402
from full_disk_e2e import listening_port, post_notes  # noqa: E402

PIN = "2468"
BATCHES = 40
PARAGRAPHS = 20000
DOC_NAME = "Phone notes.docx"
# The retry worker's first pass comes one interval after the start.
RETRY_INTERVAL_S = 15


def title(n):
    return "Killed catch-up note %02d." % n


def write_large_document(path):
    desk.write_word_document(path, "".join(
        "<w:p><w:r><w:t>Paragraph %d of an old, long document.</w:t></w:r></w:p>" % n
        for n in range(PARAGRAPHS)))


def read_json(path, fallback):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return fallback


class Pass:
    """What one run of the program starts from, for telling the moments of its catch-up."""

    def __init__(self, test):
        self.test = test
        self.backups = set(test.backups())
        self.document = os.stat(test.document).st_ino
        self.waiting = len(test.pending())

    def new_backups(self):
        return [name for name in self.test.backups() if name not in self.backups]

    def replaced(self):
        try:
            return os.stat(self.test.document).st_ino != self.document
        except FileNotFoundError:  # between the steps of another program's save; not ours
            return False

    def gone(self):
        return self.waiting - len(self.test.pending())


# The moments of a catch-up at which the program is killed, each told by what it did on the disk;
# a short delay after one lands the kill further on, wherever that is on a busy machine.
MOMENTS = [
    ("the first backup appears", lambda p: bool(p.new_backups()), 0),
    ("0.15 s after the first backup", lambda p: bool(p.new_backups()), 0.15),
    ("the document is first replaced", Pass.replaced, 0),
    ("two batches are saved as gone", lambda p: p.gone() >= 2, 0),
    ("the third backup of the run appears", lambda p: len(p.new_backups()) >= 3, 0),
]


# Kills at an exact step around a delivery that the phone sends again until it is answered 200:
# (what, the document open in the office program, the file whose rename is the step, which of its
# renames during the request, given the batches waiting before it). While the document is open a
# delivery waits in the queue; once it is free, the delivery starts the catch-up of every batch
# waiting. No kill lands between a delivery's commit and its reply.
RESEND_KILLS = [
    ("after the delivery's pending.json save, before its inbox.json", True, "inbox.json",
     lambda waiting: 1),
    ("after the delivery's pending.json save, before its log.json", True, "log.json",
     lambda waiting: 1),
    ("at the save after the first batch of the catch-up", False, "inbox.json", lambda waiting: 1),
    ("at the save after the tenth batch of the catch-up", False, "pending.json",
     lambda waiting: 10),
    ("before the delivery's own batch replaces the document", False, DOC_NAME,
     lambda waiting: waiting + 1),
]


def resent_note(letter):
    return {"title": "Resent note %s." % letter, "kind": "text", "text": "sent again", "items": []}


class Phone:
    """Sends every note not answered 200 yet, in one upload."""

    def __init__(self):
        self.unsent = []

    def send(self, port):
        try:
            status, _ = post_notes(port, self.unsent)
        except (OSError, ValueError, http.client.HTTPException):  # the program died mid-request
            return None
        if status == 200:
            self.unsent = []
        return status



def take_the_folder_away(test, program):
    """Killed as the record is written (before its rename as a rule); the document's folder is
    out of reach at the next start, as a share not mounted yet."""
    wait_for_record = lambda: os.path.exists(test.path("append.json"))  # noqa: E731
    test.wait_for(wait_for_record, "the append record", program)
    program.send_signal(signal.SIGKILL)
    program.wait()
    left = [test.pending(), read_json(test.path("inbox.json"), None)]
    recorded = os.path.exists(test.path("append.json"))
    folder = os.path.dirname(test.document)
    os.rename(folder, folder + " away")
    program = test.start()
    # Nothing can be seen of the batch: it waits as it was, and so does its record.
    test.assertEqual([test.pending(), read_json(test.path("inbox.json"), None)], left)
    test.assertEqual(os.path.exists(test.path("append.json")), recorded)
    test.stop(program)
    os.rename(folder + " away", folder)
    return test.start()


def open_an_editor(test, program):
    """The document is opened in an editor half way: the batch in hand may still go in, no more."""
    run = Pass(test)
    test.wait_for(run.replaced, "the first replacement", program)
    first = time.monotonic()
    test.wait_for(lambda: run.gone() >= 3, "three batches", program)
    pace = (time.monotonic() - first) / 2
    with open(test.office_lock, "w"):
        pass
    gone = run.gone()
    # Several batches' time at the pace seen so far: ample for the program to have gone on.
    time.sleep(max(2.0, 8 * pace))
    test.assertLessEqual(run.gone(), gone + 2, "batches written into a document open elsewhere")
    test.assertGreater(len(test.pending()), 0)
    test.assert_files_tell_the_document()
    os.remove(test.office_lock)
    return program


def stop_it(test, program):
    """SIGTERM half way: the program ends after the batch in hand, the rest waiting on the disk."""
    run = Pass(test)
    test.wait_for(lambda: run.gone() >= 2, "two batches", program)
    gone = run.gone()
    test.stop(program)
    test.assertLessEqual(run.gone(), gone + 2, "the catch-up went on after the signal")
    test.assertGreater(len(test.pending()), 0)
    test.assert_files_tell_the_document()
    return test.start()


# What happens half way through a catch-up, and what it leaves for the rest of the catch-up.
EVENTS = [
    ("the document's folder is gone at the restart after a kill", take_the_folder_away),
    ("an editor opens the document", open_an_editor),
    ("the program is asked to end", stop_it),
]


class CatchUpKilled(unittest.TestCase):
    def setUp(self):
        if desk.ARGS.shipped:
            self.skipTest("needs a test build")
        self.desk = desk.Desktop()
        self.addCleanup(self.desk.close)
        self.desk.start_display()
        self.document = os.path.join(self.desk.root, DOC_NAME)
        self.office_lock = os.path.join(self.desk.root, ".~lock.%s#" % DOC_NAME)

    def path(self, name):
        return os.path.join(self.desk.data_dir, name)

    def backups(self):
        folder = self.path("backups")
        return os.listdir(folder) if os.path.isdir(folder) else []

    def pending(self):
        return read_json(self.path("pending.json"), [])

    def write_waiting_state(self, auto_add=False):
        """Forty batches of one note each, waiting since the document was open in Writer."""
        os.makedirs(self.desk.data_dir, mode=0o700)
        write_large_document(self.document)
        with open(self.office_lock, "w"):
            pass
        inbox, pending = [], []
        for n in range(1, BATCHES + 1):
            note = {"title": title(n), "kind": "text", "text": "body of %d" % n, "items": []}
            inbox.append({"id": n, "ts": 1700000000 + n, "received": "Mon 1 Jan, 10:00",
                          "via": "wifi", "note": note, "added": ""})
            pending.append({"when": "Mon 1 Jan 2024, 10:%02d" % (n % 60), "notes": [note],
                            "ids": [n]})
        files = {"settings.json": {"doc": self.document, "pin": PIN, "linked": True,
                                   "auto_add": auto_add},
                 "inbox.json": inbox, "pending.json": pending}
        for name, value in files.items():
            with open(self.path(name), "w") as f:
                json.dump(value, f)

    def start(self, env=None):
        d = self.desk
        program = subprocess.Popen([desk.ARGS.binary, "--hidden"], env=dict(d.env, **(env or {})),
                                   cwd=d.root,
                                   stdout=d.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(desk.end_group, program)
        # The phone link listens once start-up has read and settled the data files.
        wait_until(lambda: listening_port(program.pid), SOON, "the phone link")
        return program

    def start_killing(self, file_name, nth, arm):
        """The program, preloaded to die at the nth rename onto file_name made while arm exists."""
        shim = os.path.join(os.path.dirname(os.path.abspath(desk.ARGS.close_tool)),
                            "libkill_at_rename.so")
        return self.start({"LD_PRELOAD": shim, "BW_KILL_AT_RENAME": file_name,
                           "BW_KILL_AT_RENAME_NTH": str(nth), "BW_KILL_ARM": arm})

    def settled_waiting(self):
        """The batches left waiting once a start has settled what a kill left."""
        program = self.start()
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=SOON)
        return len(self.pending())

    def wait_for(self, predicate, what, program):
        deadline = time.monotonic() + RETRY_INTERVAL_S + SOON
        while not predicate():
            self.assertIsNone(program.poll(), "the program ended while waiting for " + what)
            if time.monotonic() > deadline:
                self.fail("never saw " + what)
            time.sleep(0.002)

    def stop(self, program):
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=SOON)

    def assert_files_tell_the_document(self):
        """A note is in the document once, marked added and out of the queue, or none of these."""
        counts = self.counts()
        pending = {i for batch in self.pending() for i in batch["ids"]}
        for entry in read_json(self.path("inbox.json"), []):
            n = entry["id"]
            self.assertLessEqual(counts[n], 1, "note %d" % n)
            self.assertEqual(entry["added"] != "", counts[n] == 1, "note %d" % n)
            self.assertEqual(n in pending, counts[n] == 0, "note %d" % n)

    def counts(self):
        text = desk.document_text(self.document)
        return {n: text.count(title(n)) for n in range(1, BATCHES + 1)}

    def test_a_catch_up_killed_at_any_moment_puts_every_note_in_once(self):
        self.write_waiting_state()
        first = True
        for moment, seen, delay in MOMENTS:
            program = self.start()
            run = Pass(self)
            if first:
                self.assertEqual(run.waiting, BATCHES)
                os.remove(self.office_lock)  # the document is closed: the catch-up may begin
                first = False
            self.wait_for(lambda: seen(run), moment, program)
            time.sleep(delay)
            program.send_signal(signal.SIGKILL)
            program.wait()
            twice = {n: c for n, c in self.counts().items() if c > 1}
            self.assertEqual(twice, {}, "notes twice in the document after a kill when " + moment)

        # Started once more, the program finishes the catch-up.
        self.finish(self.start())

    def test_what_happens_half_way_leaves_every_note_in_once(self):
        for event, happen in EVENTS:
            with self.subTest(event):
                # A fresh state, the document in a folder of its own.
                folder = os.path.join(self.desk.root, "documents")
                shutil.rmtree(self.desk.data_dir, ignore_errors=True)
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                self.document = os.path.join(folder, DOC_NAME)
                self.office_lock = os.path.join(folder, ".~lock.%s#" % DOC_NAME)
                self.write_waiting_state()
                program = self.start()
                os.remove(self.office_lock)
                self.finish(happen(self, program))

    def finish(self, program):
        self.wait_for(lambda: self.pending() == [] and not os.path.exists(self.path("append.json")),
                      "the catch-up to end", program)
        self.stop(program)

        self.assertEqual(self.counts(), {n: 1 for n in range(1, BATCHES + 1)})
        inbox = read_json(self.path("inbox.json"), None)
        self.assertEqual([e["id"] for e in inbox], list(range(1, BATCHES + 1)))
        unmarked = [e["id"] for e in inbox if not e["added"].startswith(DOC_NAME + " - ")]
        self.assertEqual(unmarked, [])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.document),
                                                     "Phone notes.brindlewick-new")))
        self.assertEqual(desk.document_text(self.document).count("Paragraph"), PARAGRAPHS)

    def test_a_phone_sending_again_after_kills_puts_each_note_in_once(self):
        self.write_waiting_state(auto_add=True)
        phone = Phone()
        phone.unsent = [resent_note("A")]
        arm = os.path.join(self.desk.root, "kill-armed")
        for what, document_open, file_name, nth in RESEND_KILLS:
            if not document_open and os.path.exists(self.office_lock):
                os.remove(self.office_lock)
                phone.unsent.append(resent_note("B"))
            program = self.start_killing(file_name, nth(self.settled_waiting()), arm)
            with open(arm, "w"):
                pass
            status = phone.send(listening_port(program.pid))
            os.remove(arm)
            program.wait(timeout=SOON)
            self.assertEqual(program.returncode, -signal.SIGKILL, "no kill " + what)
            self.assertIsNone(status, what)
            twice = {n: c for n, c in self.counts().items() if c > 1}
            self.assertEqual(twice, {}, "notes twice in the document after a kill " + what)

        program = self.start()
        self.assertEqual(phone.send(listening_port(program.pid)), 200)
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=SOON)

        titles = [title(n) for n in range(1, BATCHES + 1)] + [resent_note(x)["title"] for x in "AB"]
        text = desk.document_text(self.document)
        self.assertEqual({t: text.count(t) for t in titles}, {t: 1 for t in titles})
        places = [text.find(t) for t in titles]
        self.assertEqual(places, sorted(places), "the batches went in out of their order")
        inbox = read_json(self.path("inbox.json"), None)
        self.assertEqual(sorted(e["note"]["title"] for e in inbox), sorted(titles))
        self.assertEqual([e["id"] for e in inbox if not e["added"].startswith(DOC_NAME)], [])
        self.assertEqual(self.pending(), [])
        self.assertFalse(os.path.exists(self.path("append.json")))
        # Each kill between the two saves left a batch that the next start dropped.
        dropped = [line for line in desk.diag_lines(self.desk.data_dir)
                   if "unanswered delivery:" in line]
        self.assertEqual(len(dropped), 2, dropped)


def main():
    _, rest = desk.parse_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
