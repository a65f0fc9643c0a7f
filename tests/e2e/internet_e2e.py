#!/usr/bin/env python3
"""End-to-end tests of the internet road and the idea form: the real test build under Xvfb,
driven through WebKitWebDriver, with the maker's server played by the stand-in server
(tests/stand_ins/maker_server.py) and the phone by the stand-in phone (tests/stand_ins/phone.py).

The program takes the server's origin from BRINDLEWICK_SERVER. Its first relay pass runs 3 s after
the page has loaded and the next one a minute later, so every test stages its mailbox items and
box files before the program starts and needs only the first pass.

  internet_e2e.py --binary build-test/brindlewick-pc --artifacts build-test/e2e-artifacts \
                  --close-tool build-test/tests/e2e/x11_close_window
"""
import json
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "stand_ins"))
import desktop_e2e as desk  # noqa: E402
from desktop_e2e import SOON, diag_lines, note, wait_until  # noqa: E402
from maker_server import ROUTES, MakerServer  # noqa: E402
from phone import Phone, new_key, seal_parts  # noqa: E402

ARGS = None
APP_ORIGIN = "app://localhost"  # the page's origin in the program's window
FIRST_PASS_S = 30  # the first relay pass starts 3 s after load; generous for a loaded machine
MALFORMED = ("missing field", "duplicate field", "invalid type", "invalid length", "invalid value")


class InternetTest(desk.DesktopTest):
    def setUp(self):
        if ARGS.shipped:
            self.skipTest("needs a test build")
        self.server = MakerServer(allow_origins=[APP_ORIGIN]).start()
        self.addCleanup(self.server.close)
        self.desk = desk.Desktop()
        self.addCleanup(self.desk.close)
        # The driver starts the program with its own environment.
        self.desk.env["BRINDLEWICK_SERVER"] = self.server.origin
        self.desk.start_display()
        self.desk.start_driver()
        self.box, self.out = os.urandom(16).hex(), os.urandom(16).hex()
        self.key = new_key()
        self.phone = Phone(self.server, self.box, self.key, self.out)

    def write_settings(self):
        """The relay mailbox and key of a linked phone, before the program's first start."""
        self.relay_set = True
        os.makedirs(self.desk.data_dir, mode=0o700)
        with open(os.path.join(self.desk.data_dir, "settings.json"), "w") as f:
            json.dump({"linked": True, "relay_box": self.box, "relay_key": self.key,
                       "relay_out": self.out}, f)

    def start(self):
        d = self.desk
        d.open_session()
        wait_until(lambda: d.find_all("#app header"), SOON, "the first render")
        if getattr(self, "relay_set", False):
            self.assertEqual(d.invoke("relay_info")["value"], {"box": self.box, "key": self.key})

    def state(self):
        return self.desk.invoke("state")["value"]

    def read_data(self, name):
        with open(os.path.join(self.desk.data_dir, name)) as f:
            return json.load(f)

    def open_menu(self):
        if not self.desk.find_all("#app aside.menu"):
            self.desk.click("#app header button.mopen")
            wait_until(lambda: self.desk.find_all("#app aside.menu"), SOON, "the menu")

    def assert_page_requests(self):
        """Every request of the page came from its origin, without a preflight. (The program's
        own update check asks the same server for its manifest, which this one does not serve.)"""
        requests = [r for r in self.server.requests() if r["route"] in ROUTES + ("preflight",)]
        self.assertTrue(requests)
        self.assertEqual([(r["route"], r["headers"].get("origin")) for r in requests],
                         [(r["route"], APP_ORIGIN) for r in requests])
        self.assertNotIn("preflight", [r["route"] for r in requests])


class RelayRoad(InternetTest):
    def test_a_note_sealed_by_the_phone_lands_in_the_inbox_and_leaves_the_mailbox(self):
        d = self.desk
        milk = note("Milk", "two bottles")
        self.write_settings()
        item = self.phone.upload(notes=[milk])
        self.start()
        self.server.wait_for(lambda s: s.requests("delete") and not s.items(self.box),
                             FIRST_PASS_S, "the item to be deleted")

        inbox = self.state()["inbox"]
        self.assertEqual([(e["via"], e["note"]) for e in inbox], [("internet", milk)])
        wait_until(lambda: [r["title"] for r in d.rows()] == ["Milk"], SOON, "the note in the list")
        self.assertEqual([r["query"].get("del") for r in self.server.requests("delete")], [item])
        self.assertEqual(json.loads(d.js("return localStorage.getItem('bw.relaydone');")), [item])
        self.open_menu()
        wait_until(lambda: re.match(r"^1 note came in over the internet at \d\d:\d\d",
                                    d.text("#app aside.menu .net") or ""), SOON, "the internet line")
        self.assert_page_requests()

    def test_forged_and_malformed_items_are_dropped_and_the_good_one_still_lands(self):
        d = self.desk
        self.write_settings()
        forged = self.server.put(self.box, *seal_parts(new_key(), {"notes": [note("forged")]}),
                                 id="forged")
        bad = self.server.put(self.box, *seal_parts(self.key, {"notes": [{"title": 5}]}), id="bad")
        good = self.phone.upload(notes=[note("Good one")])
        self.start()
        self.server.wait_for(lambda s: len(s.requests("delete")) == 3 and not s.items(self.box),
                             FIRST_PASS_S, "every item to be deleted")

        self.assertEqual([e["note"]["title"] for e in self.state()["inbox"]], ["Good one"])
        self.assertEqual(json.loads(d.js("return localStorage.getItem('bw.relaydone');")),
                         [forged, bad, good])
        logged = wait_until(lambda: [line for line in diag_lines(d.data_dir)
                                     if 'relay: item "bad" refused: ' in line], SOON,
                            "the refusal in the diagnostic log")
        self.assertEqual(len(logged), 1)
        self.assertTrue(any(form in logged[0] for form in MALFORMED), logged[0])


class OutboxRoad(InternetTest):
    def test_a_file_dropped_into_to_phone_reaches_the_phone_sealed_and_is_marked_posted(self):
        self.write_settings()
        to_phone = os.path.join(self.desk.env["HOME"], "Documents", "Brindlewick Box", "To phone")
        os.makedirs(to_phone)
        dropped = os.path.join(to_phone, "Buy stamps.txt")
        with open(dropped, "w") as f:
            f.write("Buy stamps\nand envelopes\n")
        # Written a while ago: the scan at start takes it at once, and the first pass posts it.
        an_hour_ago = time.time() - 3600
        os.utime(dropped, (an_hour_ago, an_hour_ago))
        self.start()
        self.server.wait_for(lambda s: s.items(self.out), FIRST_PASS_S, "the outbox post")

        def posted_records():
            records = self.read_data("outbox.json")
            return records if records and all(r["posted"] for r in records) else None
        records = wait_until(posted_records, SOON, "the outbox record marked posted")
        self.assertEqual(len(records), 1)
        messages = self.phone.read_outbox()
        self.assertEqual(messages, [{"items": [{"uid": records[0]["uid"], "note": records[0]["note"],
                                                "claude": records[0]["claude"]}]}])
        self.assertEqual([list(i) for i in messages[0]["items"]], [["uid", "note", "claude"]])
        self.assertIn("envelopes", json.dumps(messages[0]["items"][0]["note"]))
        post = self.server.requests("post")[0]
        self.assertEqual(post["query"], {"box": self.out})
        self.assertEqual(post["headers"].get("content-type"), "text/plain")
        self.assertEqual(self.state()["outbox"], 1)
        self.assertEqual(self.desk.invoke("outbox_info")["value"]["items"], [])
        self.assert_page_requests()


class IdeaRoad(InternetTest):
    def type_into(self, css, text):
        element = self.desk.find_all(css)[0]
        reply = self.desk.request("POST", self.desk.s("/element/%s/value" % element), {"text": text})
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise AssertionError("typing into %s: %r" % (css, reply))

    def test_the_idea_form_posts_its_body(self):
        d = self.desk
        self.start()
        self.open_menu()
        d.click("#app aside.menu button.ideab")
        wait_until(lambda: d.find_all(".idea-wrap textarea"), SOON, "the idea form")
        self.type_into(".idea-wrap textarea", "  Please add a dark mode  ")
        self.type_into(".idea-wrap input", " ann@example.com")
        d.click(".idea-wrap button.go")
        self.server.wait_for(lambda s: s.ideas, SOON, "the idea")
        wait_until(lambda: d.text(".idea-wrap .idea-msg") == "Sent - thank you!", SOON, "the thanks")

        agent = d.js("return navigator.userAgent;").lower()
        os_word = next((w for w in ("Android", "Mac", "Windows") if w.lower() in agent), "other")
        self.assertEqual(self.server.ideas, [json.dumps(
            {"app": "Brindlewick PC", "ver": "0.1.19", "os": os_word,
             "text": "Please add a dark mode", "from": "ann@example.com"}, separators=(",", ":"))])
        self.assertEqual(self.server.requests("idea")[0]["headers"].get("content-type"),
                         "text/plain")
        self.assertIsNone(d.js("return localStorage.getItem('idea.draft');"))
        self.assert_page_requests()

    def test_a_refused_idea_keeps_the_text_and_goes_when_sent_again(self):
        d = self.desk
        self.server.fail("idea", "status", times=1, status=503,
                         body='{"ok":false,"error":"The idea box is being emptied"}')
        self.start()
        self.open_menu()
        d.click("#app aside.menu button.ideab")
        wait_until(lambda: d.find_all(".idea-wrap textarea"), SOON, "the idea form")
        self.type_into(".idea-wrap textarea", "Bigger buttons")
        d.click(".idea-wrap button.go")
        wait_until(lambda: d.text(".idea-wrap .idea-msg") == "The idea box is being emptied "
                   "Your text is kept - try again later.", SOON, "the refusal")
        self.assertEqual(json.loads(d.js("return localStorage.getItem('idea.draft');")),
                         {"text": "Bigger buttons", "from": ""})
        d.click(".idea-wrap button.go")
        wait_until(lambda: d.text(".idea-wrap .idea-msg") == "Sent - thank you!", SOON, "the thanks")
        self.assertEqual([json.loads(i)["text"] for i in self.server.ideas], ["Bigger buttons"])
        self.assertEqual(len(self.server.requests("idea")), 2)


def main():
    global ARGS
    ARGS, rest = desk.parse_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
