#!/usr/bin/env python3
"""Tests of the page's internet road, update prompt and idea form in a real WebKitGTK engine.

The page runs under the page-test harness (page_harness.py, standin.js): a stand-in bridge and a
clock that moves only when a test advances it. Its requests to the maker's server are real: they
go to the stand-in server (tests/stand_ins/maker_server.py) on 127.0.0.1, whose origin the page is
given as the program gives it, and which allows the page's origin to read its answers. The relay
key and envelopes are handled on the test's side by the stand-in phone (tests/stand_ins/phone.py).

  internet_test.py --browser build/tests/page/page_browser --web web [unittest options]
"""
import base64
import json
import os
import sys
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stand_ins"))
from maker_server import MakerServer  # noqa: E402
import page_harness  # noqa: E402
from page_harness import SOON, STUCK_KEY, Browser, compact, report, wait_until  # noqa: E402
from phone import new_key, open_envelope, seal_parts  # noqa: E402

ARGS = None
BROWSER = None
SERVER = None

PAGE = "/assets/index-CYV2lLWz.js"
BOX = "0123456789abcdef0123456789abcdef"
OUT = "fedcba9876543210fedcba9876543210"
KEY = new_key()
DONE_KEY = "bw.relaydone"
AT_1405 = 1768485900000  # Thursday 15 January 2026, 14:05:00 UTC (the browser runs in UTC)
NOTE_TIME = r"(14:05|02:05\s?PM)"  # the locale's hours and minutes
KEPT = " Your text is kept - try again later."
NO_INTERNET = "Couldn't reach the website - no internet?" + KEPT


def setUpModule():
    global BROWSER, SERVER
    SERVER = MakerServer().start()
    BROWSER = Browser(ARGS.browser, ARGS.web)
    try:
        BROWSER.start()
    except BaseException:
        BROWSER.close()
        SERVER.close()
        raise
    SERVER.allow_origins = {BROWSER.server.origin}
    # The program hands the page the server's origin before the page script runs.
    plain_index = BROWSER.server.test_index

    def index_with_server():
        page = plain_index()
        at = page.find("<script")
        return (page[:at] + '<script>window.__bw_server = %s;</script>' % json.dumps(SERVER.origin)
                + page[at:])
    BROWSER.server.test_index = index_with_server


def tearDownModule():
    if BROWSER:
        BROWSER.close()
    if SERVER:
        SERVER.close()


def text_note(title, text=""):
    return {"title": title, "kind": "text", "text": text, "items": []}


def out_record(uid, title, claude=False, ts=1768400000):
    return {"uid": uid, "ts": ts, "note": text_note(title, title + " body"), "claude": claude,
            "posted": False}


class InternetTest(unittest.TestCase):
    def setUp(self):
        self.b = BROWSER
        self.server = SERVER
        self.server.reset()
        self.b.server.overrides = {}
        self.addCleanup(self.server.resume)

    def load(self, state=None, relay=(BOX, KEY), outbox=None, **config):
        """Loads the page; relay: (box, key) for relay_info; outbox: records for outbox_info."""
        behave = config.setdefault("behave", {})
        behave.setdefault("plugin:app|version", {"value": '"0.1.19"'})
        if relay is not None:
            behave.setdefault("relay_info", {"value": compact({"box": relay[0], "key": relay[1]})})
        if outbox is not None:
            behave.setdefault("outbox_info", {"value": compact(
                {"box": OUT, "key": KEY, "items": outbox})})
        self.b.load(report() if state is None else state, **config)

    # ---- relay helpers ----

    def list_url(self, box=BOX):
        return self.server.origin + "/api/notes.php?box=" + box

    def stage(self, payload, id=None, key=KEY):
        iv, data = seal_parts(key, payload)
        return self.server.put(BOX, iv, data, id=id)

    def record_trail(self):
        """From now on the page's bridge calls (but the diagnostic lines), its requests and its
        writes of the done list go into one list, in the order they happen."""
        self.b.js(
            "const trail = window.__trail = []; window.__inits = [];"
            "const realFetch = window.fetch;"
            "window.fetch = function (input, init) {"
            "  const i = init || {};"
            "  trail.push(['fetch', i.method || 'GET', String(input)]);"
            "  window.__inits.push({cache: i.cache || null, credentials: i.credentials || null,"
            "                       headers: i.headers || null});"
            "  return realFetch.apply(this, arguments); };"
            "const handler = window.webkit.messageHandlers.bridge; const post = handler.postMessage;"
            "handler.postMessage = function (m) {"
            "  if (m.cmd !== 'diag_log') trail.push(['cmd', m.cmd, m.args]);"
            "  return post.call(this, m); };"
            "const setItem = Storage.prototype.setItem;"
            "Storage.prototype.setItem = function (k, v) {"
            "  if (k === %s) trail.push(['store', JSON.parse(v)]);"
            "  return setItem.call(this, k, v); };" % json.dumps(DONE_KEY))

    def watch_answers(self):
        """Counts from now on the page's requests whose status line and headers have arrived."""
        self.b.js("window.__answers = 0; const realFetch = window.fetch;"
                  "window.fetch = function () { const p = realFetch.apply(this, arguments);"
                  "  p.then(() => { window.__answers++; }, () => {}); return p; };")

    def wait_answers(self, n):
        wait_until(lambda: self.b.js("return window.__answers;") >= n, SOON, "the answer's head")

    def trail(self):
        return self.b.js("return window.__trail;")

    def run_pass(self):
        """Runs one relay pass now and waits for its end."""
        got = self.b.js_async(
            "import(%s).then(m => m.relay_poll()).then(() => done('ended'),"
            " e => done('threw ' + e));" % json.dumps(PAGE))
        self.b.flush()
        self.assertEqual(got, "ended")

    def start_pass(self):
        """Starts one relay pass now without waiting; pass_ended() tells when it is over."""
        self.b.js("window.__pass_ended = false; import(%s).then(m => m.relay_poll())"
                  ".then(() => { window.__pass_ended = true; });" % json.dumps(PAGE))

    def pass_ended(self):
        return self.b.js("return window.__pass_ended === true;")

    def done_ids(self):
        stored = self.b.storage(DONE_KEY)
        return None if stored is None else json.loads(stored)

    def commands(self, *names):
        return [c["cmd"] for c in self.b.calls() if c["cmd"] in names]

    def net_line(self):
        """The menu's internet line, or None (opens the menu once)."""
        if not self.b.count("#app .menu"):
            self.b.click("#app header .mopen")
        found = self.b.texts("#app .menu .net")
        return found[0] if found else None

    def routes(self):
        return [r["route"] for r in self.server.requests()]

    def jump(self, to):
        """Moves the stand-in clock to `to` ms after load without running the timers in between:
        repeating timers keep their phase as if each had run; one-shot timers that fell due on
        the way (the driver's own script time-outs among them) run at the next advance."""
        self.b.js(
            "const c = window.__standin.clock; const to = arguments[0];"
            "for (const t of c.timers) if (t.every) while (t.due <= to) t.due += t.every;"
            "c.elapsed = to;", to)

    def advance(self, ms):
        """Advances in steps well inside the driver's 30 s script time-out, whose own timer runs
        on the stand-in clock too."""
        while ms > 0:
            step = min(ms, 20000)
            self.b.advance(step)
            ms -= step


# ---- Relay mailbox client ----------------------------------------------------------------------

class RelayPass(InternetTest):
    def test_a_pass_delivers_records_and_deletes_each_item_in_turn(self):
        notes = [text_note("Milk", "two bottles"), text_note("Call Bob")]
        message = {"id": "c-1", "text": "Summarise this", "at": 1768469000}
        self.stage({"notes": notes}, id="A")
        self.stage({"claude": [message]}, id=2)
        self.stage({"notes": [text_note("Old")]}, id="C")  # handled in an earlier pass
        self.load(storage={DONE_KEY: '["C"]'}, outbox=[], wall=AT_1405,
                  once={"deliver_remote": [{"value": "2"}, {"value": "1"}]})
        self.assertIsNone(self.net_line())
        self.record_trail()
        self.run_pass()

        url = self.list_url()
        self.assertEqual(self.trail(), [
            ["cmd", "relay_info", {}],
            ["fetch", "GET", url],
            ["cmd", "deliver_remote", {"notes": notes, "claude": []}],
            ["store", ["C", "A"]],
            ["fetch", "GET", url + "&del=A"],
            ["cmd", "deliver_remote", {"notes": [], "claude": [message]}],
            ["store", ["C", "A", 2]],
            ["fetch", "GET", url + "&del=2"],
            ["fetch", "GET", url + "&del=C"],
            ["cmd", "outbox_info", {}],
            ["cmd", "state", {}],  # the one extra refresh after a pass that delivered
        ])
        self.assertEqual(self.server.items(BOX), [])
        self.assertRegex(self.net_line(), "^3 notes came in over the internet at %s$" % NOTE_TIME)
        with self.subTest("the requests as sent"):
            for init in self.b.js("return window.__inits;"):
                self.assertEqual(init, {"cache": "no-store", "credentials": None, "headers": None})
            for r in self.server.requests():
                self.assertEqual(r["method"], "GET")
                self.assertEqual(r["headers"].get("origin"), self.b.server.origin)
                self.assertNotIn("cookie", r["headers"])
                self.assertNotIn("content-type", r["headers"])
            self.assertNotIn("preflight", self.routes())

    def test_one_note_reads_note_and_a_later_empty_pass_keeps_the_line(self):
        self.stage({"notes": [text_note("Only one")]}, id=1)
        self.load(outbox=[], wall=AT_1405, behave={"deliver_remote": {"value": "1"}})
        self.run_pass()
        line = self.net_line()
        self.assertRegex(line, "^1 note came in over the internet at %s$" % NOTE_TIME)
        # A pass that delivers nothing leaves the line and makes no extra refresh.
        self.stage({"notes": [text_note("Nothing counted")]}, id=2)
        self.b.behave("deliver_remote", {"value": "0"})
        states = len(self.b.calls("state"))
        self.run_pass()
        self.assertEqual(len(self.b.calls("deliver_remote")), 2)
        self.assertEqual(len(self.b.calls("state")), states)
        self.assertEqual(self.net_line(), line)

    def test_the_done_list_keeps_the_last_500_ids_compared_by_type(self):
        cases = [
            ("ids differ by type", '[7, "8"]', ["7", 8, 7], ["7", 8], [7, "8", "7", 8]),
            ("the list is cut to 500", json.dumps(list(range(500))), ["x"], ["x"],
             list(range(1, 500)) + ["x"]),
            ("a stored text that does not parse", "{not json", ["y"], ["y"], ["y"]),
        ]
        for name, stored, ids, delivered, kept in cases:
            with self.subTest(name):
                self.server.reset()
                for i in ids:
                    self.stage({"notes": [text_note("note %r" % (i,))]}, id=i)
                self.load(storage={DONE_KEY: stored}, outbox=[],
                          behave={"deliver_remote": {"value": "1"}})
                self.run_pass()
                self.assertEqual([c["args"]["notes"][0]["title"] for c in self.b.calls("deliver_remote")],
                                 ["note %r" % (i,) for i in delivered])
                self.assertEqual(self.done_ids(), kept)
                self.assertEqual(self.server.items(BOX), [])  # every listed item deleted

    def test_items_that_do_not_open_are_recorded_and_deleted_never_delivered(self):
        good_iv, good_data = seal_parts(KEY, {"notes": [text_note("x")]})
        flipped = bytearray(base64.b64decode(good_data))
        flipped[0] ^= 1
        raw_iv = base64.b64encode(os.urandom(12)).decode()
        not_json = base64.b64encode(AESGCM(base64.b64decode(KEY)).encrypt(
            base64.b64decode(raw_iv), b"{notes: oops", None)).decode()
        items = [
            ("another key", *seal_parts(new_key(), {"notes": [text_note("forged")]})),
            ("bad base64", good_iv, "***not base64***"),
            ("tampered", good_iv, base64.b64encode(bytes(flipped)).decode()),
            ("plaintext not JSON", raw_iv, not_json),
            ("notes a text, claude null", *seal_parts(KEY, {"notes": "Milk", "claude": None})),
            ("no notes and no messages", *seal_parts(KEY, {"notes": [], "claude": []})),
            ("nothing but a number", *seal_parts(KEY, 5)),
        ]
        for name, iv, data in items:
            self.server.put(BOX, iv, data, id=name)
        self.load(outbox=[])
        self.record_trail()
        self.run_pass()
        self.assertEqual(self.b.calls("deliver_remote"), [])
        self.assertEqual(self.done_ids(), [name for name, _, _ in items])
        self.assertEqual(self.server.items(BOX), [])
        self.assertEqual(self.trail()[-1], ["cmd", "outbox_info", {}])  # no extra refresh
        self.assertIsNone(self.net_line())

    def test_envelopes_open_whatever_the_nonce_length_and_bad_utf8_is_replaced(self):
        nonce = os.urandom(16)
        plain = b'{"notes":[{"title":"caf\xe9","kind":"text","text":"","items":[]}]}'
        sealed = AESGCM(base64.b64decode(KEY)).encrypt(nonce, plain, None)
        self.server.put(BOX, base64.b64encode(nonce).decode(), base64.b64encode(sealed).decode(),
                        id="bad utf-8")
        self.server.put(BOX, *seal_parts(KEY, {"notes": [text_note("long nonce")]},
                                         nonce=os.urandom(32)), id="long nonce")
        self.load(outbox=[], behave={"deliver_remote": {"value": "1"}})
        self.run_pass()
        self.assertEqual([c["args"]["notes"][0]["title"] for c in self.b.calls("deliver_remote")],
                         ["caf\ufffd", "long nonce"])

    def test_a_malformed_item_is_recorded_deleted_and_logged_and_the_pass_goes_on(self):
        forms = [
            "invalid argument `notes` of command `deliver_remote`: element 0: missing field `title`",
            "element 0: duplicate field `text` at line 1 column 30",
            "invalid type: integer `5`, expected a string",
            "invalid length 3, expected fewer elements",
            "invalid value: string \"x\", expected a kind",
        ]
        for text in forms:
            with self.subTest(text):
                self.server.reset()
                self.stage({"notes": [{"title": 5}]}, id="bad")
                self.stage({"notes": [text_note("fine")]}, id="good")
                self.load(outbox=[out_record("u1", "to the phone")], wall=AT_1405,
                          once={"deliver_remote": [{"fail": text}, {"value": "1"}]})
                self.run_pass()
                self.assertEqual(len(self.b.calls("deliver_remote")), 2)
                self.assertEqual(self.done_ids(), ["bad", "good"])
                self.assertEqual(self.server.items(BOX), [])
                self.assertEqual(len(self.b.calls("outbox_posted")), 1)
                self.assertEqual(self.b.diag(), ["[main] relay: item \"bad\" refused: " + text])
                self.assertRegex(self.net_line(), "^1 note came in")

    def test_items_without_a_usable_id_are_skipped_and_logged_once_per_pass(self):
        def item(title, **id):
            iv, data = seal_parts(KEY, {"notes": [text_note(title)]})
            return dict(id, iv=iv, data=data)
        # Interleaved with good ids, a text, an empty text and a number, which go in once each.
        staged = [item("text id", id="A"), item("no id"), item("null", id=None),
                  item("object", id={"n": 1}), item("empty text id", id=""),
                  item("array", id=[1]), item("true", id=True), item("false", id=False),
                  item("number id", id=7), "not an item", None]
        for entry in staged:
            self.server.put_item(BOX, entry)
        self.load(outbox=[], behave={"deliver_remote": {"value": "1"}})
        self.b.js("window.__opened = 0; const decrypt = crypto.subtle.decrypt;"
                  "crypto.subtle.decrypt = function () { window.__opened++;"
                  "  return decrypt.apply(this, arguments); };")
        for _ in range(3):
            self.run_pass()

        self.assertEqual([c["args"]["notes"][0]["title"] for c in self.b.calls("deliver_remote")],
                         ["text id", "empty text id", "number id"])
        self.assertEqual(self.b.js("return window.__opened;"), 3)  # the skipped ones stay sealed
        self.assertEqual(self.done_ids(), ["A", "", 7])
        self.assertEqual([r["query"]["del"] for r in self.server.requests("delete")], ["A", "", "7"])
        self.assertEqual(self.server.items(BOX), staged[1:4] + staged[5:8] + staged[9:])
        self.assertEqual(self.b.diag(), ["[main] relay: skipped 8 items without a usable id"] * 3)
        self.assertEqual(len(self.b.calls("outbox_info")), 3)  # every pass went on to the outbox

    def test_any_other_refusal_keeps_the_item_and_ends_the_pass(self):
        refusal = "Couldn't save the messages for Claude on the PC - try again"
        self.stage({"claude": [{"id": "c1", "text": "hi", "at": 1}]}, id="first")
        self.stage({"notes": [text_note("second")]}, id="second")
        self.load(outbox=[out_record("u1", "waiting")],
                  once={"deliver_remote": [{"fail": refusal}]},
                  behave={"deliver_remote": {"value": "1"}})
        self.run_pass()
        self.assertEqual(len(self.b.calls("deliver_remote")), 1)  # the second item waits
        self.assertIsNone(self.done_ids())
        self.assertEqual([i["id"] for i in self.server.items(BOX)], ["first", "second"])
        self.assertNotIn("delete", self.routes())
        self.assertEqual(self.commands("outbox_info", "outbox_posted"), [])
        self.assertEqual(self.b.diag(), [])
        self.assertIsNone(self.net_line())
        # The next pass meets the item again and goes through.
        self.run_pass()
        self.assertEqual([c["args"]["claude"] for c in self.b.calls("deliver_remote")][1],
                         [{"id": "c1", "text": "hi", "at": 1}])
        self.assertEqual(self.done_ids(), ["first", "second"])
        self.assertEqual(self.server.items(BOX), [])
        self.assertRegex(self.net_line(), "^2 notes came in")

    def test_no_box_or_no_key_skips_the_list_and_the_outbox(self):
        cases = [("no box", {"value": compact({"box": "", "key": KEY})}),
                 ("no key", {"value": compact({"box": BOX, "key": ""})}),
                 ("relay_info refused", {"fail": "the state is locked"})]
        for name, behaviour in cases:
            with self.subTest(name):
                self.server.reset()
                self.stage({"notes": [text_note("x")]}, id=1)
                self.load(relay=None, outbox=[out_record("u1", "x")],
                          behave={"relay_info": behaviour})
                self.run_pass()
                self.assertEqual(self.server.requests(), [])
                self.assertEqual(self.commands("outbox_info", "deliver_remote"), [])

    def test_a_failed_list_ends_the_pass_before_the_outbox(self):
        cases = [
            ("error status", dict(mode="status", status=503, body='{"ok":false,"error":"busy"}')),
            ("ok false", dict(mode="status", status=200, body='{"ok":false,"error":"no box"}')),
            ("ok missing", dict(mode="status", status=200, body='{"items":[]}')),
            ("not JSON", dict(mode="not_json")),
            ("closed without an answer", dict(mode="close")),
            ("no cross-origin read allowed", dict(mode="status", status=200, cors=False,
                                                  body='{"ok":true,"items":[]}')),
            ("refused", None),
        ]
        for name, how in cases:
            with self.subTest(name):
                self.server.reset()
                self.stage({"notes": [text_note("x")]}, id=1)
                self.load(outbox=[out_record("u1", "x")])
                if how is None:
                    self.server.refuse()
                else:
                    how = dict(how)
                    self.server.fail("list", how.pop("mode"), **how)
                self.run_pass()
                self.server.resume()
                self.assertEqual(self.commands("deliver_remote", "outbox_info"), [])
                self.assertEqual(len(self.server.items(BOX)), 1)
                self.assertIsNone(self.done_ids())

    def test_a_hung_list_is_aborted_after_15_s_and_the_road_goes_on(self):
        self.stage({"notes": [text_note("after the hang")]}, id=1)
        self.load(outbox=[], behave={"deliver_remote": {"value": "1"}})
        self.server.fail("list", "hang", times=1)
        self.b.advance(3000)  # the first pass starts
        self.server.wait_for(lambda s: s.requests("list"), 10, "the list request")
        self.b.advance(14999)
        self.run_pass()  # still busy: dropped
        self.assertEqual(len(self.b.calls("relay_info")), 1)
        self.b.advance(1)  # 15 s after the request: aborted, and the pass ends

        def a_new_pass_runs():
            self.run_pass()
            return len(self.b.calls("relay_info")) == 2
        wait_until(a_new_pass_runs, SOON, "a pass after the abort")
        self.assertEqual(len(self.b.calls("deliver_remote")), 1)
        self.assertEqual(self.server.items(BOX), [])

    def test_a_list_answer_that_stops_halfway_is_aborted_after_15_s(self):
        self.load(outbox=[out_record("u1", "x")])
        self.server.fail("list", "stall", times=1)
        self.watch_answers()
        self.start_pass()
        self.wait_answers(1)
        self.b.advance(14999)
        self.assertFalse(self.pass_ended())
        self.b.advance(1)
        wait_until(self.pass_ended, SOON, "the pass to end")
        self.assertEqual(self.commands("outbox_info"), [])

    def test_a_hung_delete_is_aborted_after_15_s_and_the_pass_goes_on(self):
        self.stage({"notes": [text_note("one")]}, id="one")
        self.stage({"notes": [text_note("two")]}, id="two")
        self.load(outbox=[out_record("u1", "x")], behave={"deliver_remote": {"value": "1"}})
        self.server.fail("delete", "hang", times=1)
        self.start_pass()
        self.server.wait_for(lambda s: s.requests("delete"), 10, "the first delete")
        self.b.real_pause(0.3)
        self.assertEqual(len(self.b.calls("deliver_remote")), 1)
        self.b.advance(14999)
        self.assertFalse(self.pass_ended())
        self.b.advance(1)
        wait_until(self.pass_ended, SOON, "the pass to end")
        self.assertEqual(len(self.b.calls("deliver_remote")), 2)
        self.assertEqual(self.done_ids(), ["one", "two"])
        self.assertEqual([r["query"]["del"] for r in self.server.requests("delete")], ["one", "two"])
        self.assertEqual(len(self.b.calls("outbox_posted")), 1)
        # The hung delete never went through: the next pass deletes it again, delivers nothing.
        self.assertEqual([i["id"] for i in self.server.items(BOX)], ["one"])
        self.run_pass()
        self.assertEqual(self.server.items(BOX), [])
        self.assertEqual(len(self.b.calls("deliver_remote")), 2)

    def test_a_failed_delete_is_ignored(self):
        self.stage({"notes": [text_note("one")]}, id="one")
        self.load(outbox=[out_record("u1", "x")], behave={"deliver_remote": {"value": "1"}})
        self.server.fail("delete", "close")
        self.run_pass()
        self.assertEqual(self.done_ids(), ["one"])
        self.assertEqual(len(self.b.calls("outbox_posted")), 1)
        self.assertRegex(self.net_line(), "^1 note came in")


class RelayTimers(InternetTest):
    def test_passes_start_3_s_after_load_then_every_60_s_from_load(self):
        self.load(relay=("", ""))
        self.b.advance(2999)
        self.assertEqual(self.b.calls("relay_info"), [])
        self.advance(120001)
        self.assertEqual([c["at"] for c in self.b.calls("relay_info")], [3000, 60000, 120000])

    def test_a_tick_during_a_pass_is_dropped_not_queued(self):
        self.load(relay=("", ""), once={"relay_info": [{"hang": True}]})
        self.advance(60000)
        calls = self.b.calls("relay_info")
        self.assertEqual([c["at"] for c in calls], [3000])
        self.b.release(calls[0]["n"], {"value": compact({"box": "", "key": ""})})
        self.advance(60000)
        self.assertEqual([c["at"] for c in self.b.calls("relay_info")], [3000, 120000])


class Outbox(InternetTest):
    RECORDS = [out_record("u-1", "first"), out_record("u-2", "second", claude=True),
               out_record("u-3", "third")]

    def posted_payloads(self):
        return [open_envelope(KEY, i["iv"], i["data"]) for i in self.server.items(OUT)]

    def test_unposted_records_go_as_one_sealed_post_then_are_marked(self):
        self.load(outbox=self.RECORDS)
        self.record_trail()
        self.run_pass()
        self.assertEqual(self.trail(), [
            ["cmd", "relay_info", {}],
            ["fetch", "GET", self.list_url()],
            ["cmd", "outbox_info", {}],
            ["fetch", "POST", self.list_url(OUT)],
            ["cmd", "outbox_posted", {"uids": ["u-1", "u-2", "u-3"]}],
        ])
        payload = self.posted_payloads()
        self.assertEqual(payload, [{"items": [{"uid": r["uid"], "note": r["note"], "claude": r["claude"]}
                                              for r in self.RECORDS]}])
        self.assertEqual([list(i) for i in payload[0]["items"]], [["uid", "note", "claude"]] * 3)
        post = self.server.requests("post")[0]
        self.assertEqual(post["headers"].get("content-type"), "text/plain")
        self.assertNotIn("cookie", post["headers"])
        self.assertRegex(post["body"], r'^\{"iv":"[A-Za-z0-9+/]+={0,2}","data":"[A-Za-z0-9+/]+={0,2}"\}$')
        envelope = json.loads(post["body"])
        self.assertEqual(len(base64.b64decode(envelope["iv"])), 12)
        plain = compact(payload[0]).encode()
        self.assertEqual(len(base64.b64decode(envelope["data"])), len(plain) + 16)
        self.assertNotIn("preflight", self.routes())
        self.assertIsNone(self.net_line())

    def test_nothing_to_post_makes_no_post(self):
        cases = [("no records", {"box": OUT, "key": KEY, "items": []}),
                 ("no box", {"box": "", "key": KEY, "items": self.RECORDS}),
                 ("no key", {"box": OUT, "key": "", "items": self.RECORDS})]
        for name, info in cases:
            with self.subTest(name):
                self.server.reset()
                self.load(behave={"outbox_info": {"value": compact(info)}})
                self.run_pass()
                self.assertEqual(self.routes(), ["list"])
                self.assertEqual(self.b.calls("outbox_posted"), [])

    def test_a_failed_post_leaves_the_records_and_the_line_and_the_next_pass_posts_again(self):
        cases = [
            ("500 without a body", dict(mode="status", status=500)),
            ("200 not JSON", dict(mode="not_json")),
            ("ok false", dict(mode="status", status=200, body='{"ok":false,"error":"full"}')),
            ("closed", dict(mode="close")),
            ("no cross-origin read allowed", dict(mode="status", status=200, cors=False,
                                                  body='{"ok":true}')),
        ]
        for name, how in cases:
            with self.subTest(name):
                self.server.reset()
                self.stage({"notes": [text_note("in")]}, id=1)
                self.load(outbox=self.RECORDS[:1], behave={"deliver_remote": {"value": "1"}})
                how = dict(how)
                self.server.fail("post", how.pop("mode"), times=1, **how)
                self.run_pass()
                self.assertEqual(len(self.b.calls("deliver_remote")), 1)
                self.assertEqual(self.b.calls("outbox_posted"), [])
                self.assertIsNone(self.net_line())  # notes came in, but the pass failed
                self.run_pass()
                posts = self.server.requests("post")
                self.assertEqual(len(posts), 2)
                self.assertNotEqual(json.loads(posts[0]["body"])["iv"],
                                    json.loads(posts[1]["body"])["iv"])
                self.assertEqual(self.b.calls("outbox_posted")[0]["args"], {"uids": ["u-1"]})

    def test_a_hung_post_is_aborted_after_15_s(self):
        self.load(outbox=self.RECORDS[:1])
        self.server.fail("post", "hang", times=1)
        self.start_pass()
        self.server.wait_for(lambda s: s.requests("post"), 10, "the post")
        self.b.advance(14999)
        self.assertFalse(self.pass_ended())
        self.b.advance(1)
        wait_until(self.pass_ended, SOON, "the pass to end")
        self.assertEqual(self.b.calls("outbox_posted"), [])
        self.run_pass()  # not busy any more
        self.assertEqual(len(self.b.calls("outbox_posted")), 1)

    def test_a_refused_outbox_posted_posts_again_next_pass(self):
        self.load(outbox=self.RECORDS[:2], once={"outbox_posted": [{"fail": "disk full"}]})
        self.run_pass()
        self.run_pass()
        self.assertEqual(len(self.posted_payloads()), 2)
        self.assertEqual([c["args"] for c in self.b.calls("outbox_posted")],
                         [{"uids": ["u-1", "u-2"]}] * 2)


# ---- Update prompt -----------------------------------------------------------------------------

class UpdatePrompt(InternetTest):
    def card(self):
        """(title, line, button disabled) of the update card, or None."""
        return self.b.js(
            "const c = document.querySelector('#app section.card.update'); if (!c) return null;"
            "const b = c.querySelector('button.doupd');"
            "return [c.querySelector('.grow b').textContent, c.querySelector('.grow span').textContent,"
            " b.disabled, c.querySelectorAll('.grow span *').length];")

    def check_now(self):
        if not self.b.count("#app .menu"):
            self.b.click("#app header .mopen")
        self.b.click("#app .menu .chkupd")

    def test_checks_run_8_s_after_load_then_every_6_h_from_load(self):
        self.load(relay=("", ""))
        self.b.advance(7999)
        self.assertEqual(self.b.calls("check_update"), [])
        self.b.advance(1)
        self.jump(21599999)
        self.b.advance(1)
        self.jump(43199999)
        self.b.advance(1)
        self.assertEqual([c["at"] for c in self.b.calls("check_update")], [8000, 21600000, 43200000])

    def test_the_card_follows_the_answers(self):
        info = {"version": "0.2.0", "notes": ""}
        tricky = {"version": "1.0 <b>&amp;</b>", "notes": "<i>Faster</i> & smaller"}
        default_line = "Your notes and settings are kept. Brindlewick restarts by itself."
        self.load(relay=("", ""), once={"check_update": [
            {"value": compact(info)}, {"fail": "offline"}, {"fail": "offline"},
            {"value": compact(tricky)}, {"value": "null"}]})
        self.b.advance(8000)  # the quiet check at 8 s finds a version
        self.assertEqual(self.card(), ["Update ready: Brindlewick 0.2.0", default_line, False, 0])
        self.assertEqual(self.b.count(".toast"), 0)
        self.jump(21599999)
        self.b.advance(1)  # the quiet check at 6 h fails: nothing shown, the card stays
        self.assertEqual(len(self.b.calls("check_update")), 2)
        self.assertEqual(self.card(), ["Update ready: Brindlewick 0.2.0", default_line, False, 0])
        self.assertEqual((self.b.count(".toast"), self.b.count("#app .err")), (0, 0))
        self.check_now()  # a manual check that fails says so; the card stays
        self.assertEqual(self.b.texts(".toast"), ["Couldn't check for updates - offline"])
        self.assertEqual(self.card()[0], "Update ready: Brindlewick 0.2.0")
        self.check_now()  # a new version, with notes: shown as text
        self.assertEqual(self.card(), ["Update ready: Brindlewick 1.0 <b>&amp;</b>",
                                       "<i>Faster</i> & smaller", False, 0])
        self.assertEqual(self.b.texts(".toast"), ["Version 1.0 <b>&amp;</b> is ready - press UPDATE NOW"])
        self.check_now()  # none any more: the card goes
        self.assertIsNone(self.card())
        self.assertEqual(self.b.texts(".toast"), ["You have the newest version"])

    def test_update_now_starts_one_install_and_a_failure_gives_the_card_back(self):
        info = {"version": "0.2.0", "notes": "Faster"}
        installing = "Downloading the update... Brindlewick closes and opens again by itself."
        self.load(relay=("", ""), behave={"check_update": {"value": compact(info)},
                                          "install_update": {"hang": True}})
        self.b.advance(8000)
        # Two presses before the redraw has disabled the button: still one install.
        self.b.js("const b = document.querySelector('#app .doupd'); b.click(); b.click();")
        self.b.flush()
        self.assertEqual(self.card(), ["Update ready: Brindlewick 0.2.0", installing, True, 0])
        self.b.js_async("import(%s).then(m => { m.start_update(); done(null); });"
                        % json.dumps(PAGE))
        self.b.flush()
        calls = self.b.calls("install_update")
        self.assertEqual(len(calls), 1)
        # An install that runs past 3 s leaves its stuck record in storage.
        self.b.advance(4000)
        self.assertEqual(json.loads(self.b.storage(STUCK_KEY))["cmd"], "install_update")
        self.b.release(calls[0]["n"], {"fail": "The update didn't install: bad signature"})
        self.assertEqual(self.b.texts("#app .err"), ["The update didn't install: bad signature"])
        self.assertEqual(self.card(), ["Update ready: Brindlewick 0.2.0", "Faster", False, 0])
        # Pressed again: a second install may start now.
        self.b.behave("install_update", {"fail": "No update right now"})
        self.b.click("#app .doupd")
        self.assertEqual(len(self.b.calls("install_update")), 2)
        self.assertEqual(self.b.texts("#app .err"), ["No update right now"])
        self.assertEqual(self.card(), ["Update ready: Brindlewick 0.2.0", "Faster", False, 0])


# ---- Idea form ---------------------------------------------------------------------------------

class IdeaForm(InternetTest):
    def open_form(self):
        """Opens the form from the menu and waits for the new dialog; the focus follows 30 ms on."""
        self.b.js("for (const w of document.querySelectorAll('.idea-wrap')) w.__old = true;")
        if not self.b.count("#app .menu"):
            self.b.click("#app header .mopen")
        self.b.click("#app .menu .ideab")
        # The app module and the version query are real asynchronous work.
        wait_until(lambda: self.b.js("const w = [...document.querySelectorAll('.idea-wrap')];"
                                     "return w.length === 1 && !w[0].__old;"), SOON, "the idea form")
        self.b.advance(30)

    def fields(self):
        return self.b.js("const w = document.querySelector('.idea-wrap'); if (!w) return null;"
                         "return [w.querySelector('textarea').value, w.querySelector('input').value];")

    def fill(self, text, sender=""):
        self.b.js("const w = document.querySelector('.idea-wrap');"
                  "for (const [css, v] of [['textarea', arguments[0]], ['input', arguments[1]]]) {"
                  "  const e = w.querySelector(css); e.value = v;"
                  "  e.dispatchEvent(new Event('input', {bubbles: true})); }", text, sender)

    def message(self):
        return self.b.js("const m = document.querySelector('.idea-wrap .idea-msg');"
                         "return m ? [m.textContent, m.className] : null;")

    def send_disabled(self):
        return self.b.js("return document.querySelector('.idea-wrap .go').disabled;")

    def send(self):
        self.b.click(".idea-wrap .go")

    def wait_message(self, *not_these):
        return wait_until(lambda: (lambda m: m if m and m[0] not in not_these else None)(self.message()),
                          SOON, "the idea form's answer")

    def os_word(self):
        agent = self.b.js("return navigator.userAgent;").lower()
        return next((w for w in ("Android", "Mac", "Windows") if w.lower() in agent), "other")

    def test_the_dialog_as_it_opens(self):
        self.load()
        self.open_form()
        self.open_form()  # a second opening replaces the first
        got = self.b.js(
            "const w = document.querySelector('.idea-wrap'); const box = w.querySelector('.idea-box');"
            "const t = w.querySelector('textarea'); const i = w.querySelector('input');"
            "return {parent: w.parentElement === document.body, role: box.getAttribute('role'),"
            " h3: box.querySelector('h3').textContent, p: box.querySelector('p').textContent,"
            " ta: [t.maxLength, t.placeholder], inp: [i.maxLength, i.placeholder],"
            " row: [...w.querySelector('.idea-row').children].map(e => [e.tagName, e.className,"
            "  e.textContent]), focus: document.activeElement === t,"
            " styles: document.querySelectorAll('#idea-css').length,"
            " inHead: !!document.head.querySelector('style#idea-css')};")
        self.assertEqual(got, {
            "parent": True, "role": "dialog", "h3": "SEND AN IDEA",
            "p": "An idea, a wish, or something that doesn't work right in Brindlewick PC? Write it "
                 "here and it goes straight to the maker. Only what you type is sent (with the app's "
                 "name and version).",
            "ta": [2000, "Your idea..."],
            "inp": [120, "Your name or email - only if you'd like an answer (optional)"],
            "row": [["SPAN", "idea-msg", ""], ["BUTTON", "no", "CANCEL"], ["BUTTON", "go", "SEND"]],
            "focus": True, "styles": 1, "inHead": True})
        self.assertEqual(self.b.count(".idea-wrap"), 1)
        self.assertEqual(self.b.count("#app .idea-wrap"), 0)
        self.assertEqual(len(self.b.calls("plugin:app|version")), 2)  # asked at each opening
        self.assertEqual(self.b.calls("plugin:app|version")[0]["args"], {})

    def test_the_draft_is_kept_until_the_idea_has_gone(self):
        draft = compact({"text": " half an idea", "from": " ann "})
        self.load(storage={"idea.draft": draft})
        self.open_form()
        self.assertEqual(self.fields(), [" half an idea", " ann "])
        with self.subTest("typing saves it as typed"):
            element = list(self.b._value(self.b.request(
                "POST", self.b.s("/element"),
                {"using": "css selector", "value": ".idea-wrap textarea"})).values())[0]
            self.b._value(self.b.request("POST", self.b.s("/element/%s/value" % element),
                                         {"text": " more "}))
            self.b.flush()
            self.assertEqual(self.b.storage("idea.draft"),
                             compact({"text": " half an idea more ", "from": " ann "}))
        with self.subTest("Escape closes only the dialog"):
            self.b.js("document.querySelector('.idea-wrap input').focus();")
            self.b.key("Escape")
            self.assertEqual(self.b.count(".idea-wrap"), 0)
            self.assertEqual(self.b.count("#app .menu"), 1)
        with self.subTest("opened again, it shows the draft"):
            self.open_form()
            self.assertEqual(self.fields(), [" half an idea more ", " ann "])
        with self.subTest("a press in the box, released on the backdrop, keeps it"):
            self.b.js("const w = document.querySelector('.idea-wrap');"
                      "const box = w.querySelector('.idea-box');"
                      "box.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
                      "w.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}));"
                      "w.dispatchEvent(new MouseEvent('click', {bubbles: true}));")
            self.assertEqual(self.b.count(".idea-wrap"), 1)
        with self.subTest("a press on the backdrop closes it"):
            self.fill("changed", "bo")
            self.b.js("document.querySelector('.idea-wrap').dispatchEvent("
                      "new MouseEvent('mousedown', {bubbles: true}));")
            self.assertEqual(self.b.count(".idea-wrap"), 0)
            self.assertEqual(self.b.storage("idea.draft"), compact({"text": "changed", "from": "bo"}))
        with self.subTest("CANCEL closes it"):
            self.open_form()
            self.b.click(".idea-wrap .no")
            self.assertEqual(self.b.count(".idea-wrap"), 0)
        with self.subTest("a draft that does not parse gives empty fields"):
            self.load(storage={"idea.draft": "{half"})
            self.open_form()
            self.assertEqual(self.fields(), ["", ""])

    def test_a_sent_idea_posts_its_body_in_order_and_clears_the_draft(self):
        self.load()
        self.open_form()
        self.fill("  ab \n", "x")
        self.send()
        self.assertEqual(self.message(), ["Write a few words first", "idea-msg bad"])
        self.assertTrue(self.b.js("return document.activeElement === "
                                  "document.querySelector('.idea-wrap textarea');"))
        self.fill("\n  abc  ", "  ann@example.com ")
        self.server.fail("idea", "hang", times=1)
        self.send()
        self.assertEqual(self.message(), ["Sending...", "idea-msg"])
        self.assertTrue(self.send_disabled())
        self.server.wait_for(lambda s: s.requests("idea"), 10, "the idea post")
        self.server.release()
        self.assertEqual(self.wait_message("Sending..."), ["Sent - thank you!", "idea-msg ok"])
        self.assertEqual(self.server.ideas, [compact({
            "app": "Brindlewick PC", "ver": "0.1.19", "os": self.os_word(), "text": "abc",
            "from": "ann@example.com"})])
        request = self.server.requests("idea")[0]
        self.assertEqual((request["method"], request["headers"].get("content-type")),
                         ("POST", "text/plain"))
        self.assertNotIn("cookie", request["headers"])
        self.assertEqual(self.routes(), ["idea"])  # no preflight, nothing else
        self.assertEqual(self.fields(), ["", ""])
        self.assertIsNone(self.b.storage("idea.draft"))
        self.assertTrue(self.send_disabled())
        self.b.advance(1599)
        self.assertEqual(self.b.count(".idea-wrap"), 1)
        self.b.advance(1)
        self.assertEqual(self.b.count(".idea-wrap"), 0)
        self.assertIsNone(self.b.storage("idea.draft"))  # not saved again on the way out

    def test_refusals_and_failures_keep_the_text(self):
        cases = [
            ("500 without a body", dict(mode="status", status=500), "the website said no (500)" + KEPT),
            ("200 not JSON", dict(mode="not_json"), "the website said no (200)" + KEPT),
            ("403 with a text", dict(mode="status", status=403,
                                     body='{"ok":false,"error":"Too many ideas today"}'),
             "Too many ideas today" + KEPT),
            ("ok false without a text", dict(mode="status", status=200, body='{"ok":false}'),
             "the website said no (200)" + KEPT),
            ("a text on a success status", dict(mode="status", status=200,
                                                body='{"error":"Try later"}'), "Try later" + KEPT),
            ("closed without an answer", dict(mode="close"), NO_INTERNET),
            ("no cross-origin read allowed", dict(mode="status", status=200, body='{"ok":true}',
                                                  cors=False), NO_INTERNET),
            ("refused", None, NO_INTERNET),
        ]
        draft = compact({"text": " my idea ", "from": "me"})
        for name, how, expected in cases:
            with self.subTest(name):
                self.server.reset()
                self.load(storage={"idea.draft": draft})
                self.open_form()
                if how is None:
                    self.server.refuse()
                else:
                    how = dict(how)
                    self.server.fail("idea", how.pop("mode"), **how)
                self.send()
                self.assertEqual(self.wait_message("Sending..."), [expected, "idea-msg bad"])
                self.server.resume()
                self.assertFalse(self.send_disabled())
                self.assertEqual(self.fields(), [" my idea ", "me"])
                self.assertEqual(self.b.storage("idea.draft"), draft)
                self.b.advance(5000)
                self.assertEqual(self.b.count(".idea-wrap"), 1)

    def test_a_post_without_an_answer_is_aborted_after_15_s(self):
        self.load()
        self.open_form()
        self.fill("a slow idea")
        self.server.fail("idea", "hang")
        self.send()
        self.server.wait_for(lambda s: s.requests("idea"), 10, "the idea post")
        self.b.advance(14999)
        self.assertEqual(self.message(), ["Sending...", "idea-msg"])
        self.b.advance(1)
        self.assertEqual(self.wait_message("Sending..."), [NO_INTERNET, "idea-msg bad"])
        self.assertFalse(self.send_disabled())

    def test_an_answer_that_stops_halfway_is_aborted_after_15_s(self):
        # The status line and headers came, the body never ends: no reply within 15 s.
        self.load()
        self.open_form()
        self.fill("a half-answered idea")
        self.server.fail("idea", "stall")
        self.watch_answers()
        self.send()
        self.wait_answers(1)
        self.b.advance(14999)
        self.assertEqual(self.message(), ["Sending...", "idea-msg"])
        self.b.advance(1)
        self.assertEqual(self.wait_message("Sending..."), [NO_INTERNET, "idea-msg bad"])

    def test_without_a_version_the_idea_goes_with_an_empty_one(self):
        cases = [("the query fails", {"plugin:app|version": {"fail": "no version"}}, {}),
                 ("the app module is missing", {},
                  {"/assets/app-YykzsgP9.js": (404, "text/plain", b"not found")})]
        for name, behave, overrides in cases:
            with self.subTest(name):
                self.server.reset()
                self.load(behave=dict(behave))
                self.b.server.overrides = overrides
                self.open_form()
                self.fill("works anyway")
                self.send()
                self.wait_message("Sending...")
                self.assertEqual(json.loads(self.server.ideas[0])["ver"], "")
                self.b.server.overrides = {}

    def test_a_send_that_ends_after_the_dialog_closed_still_clears_the_draft(self):
        self.load()
        self.open_form()
        self.fill("closing early", "me")
        self.server.fail("idea", "hang", times=1)
        self.send()
        self.server.wait_for(lambda s: s.requests("idea"), 10, "the idea post")
        self.b.click(".idea-wrap .no")
        self.assertEqual(self.b.storage("idea.draft"), compact({"text": "closing early", "from": "me"}))
        self.server.release()
        wait_until(lambda: self.b.storage("idea.draft") is None, SOON, "the draft to go")
        self.assertEqual(json.loads(self.server.ideas[0])["text"], "closing early")


def main():
    global ARGS
    ARGS, rest = page_harness.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
