#!/usr/bin/env python3
"""Tests of the web page in a real WebKitGTK engine.

The page is loaded from a local server into page_browser, driven through WebKitWebDriver under
Xvfb. A stand-in (standin.js) takes the program's place: its bridge answers from a state report
the test sets, each command can be delayed, hung, failed or rejected, every call is logged, and
the page's clock (timers, Date, performance.now) moves only when a test advances it.

  page_test.py --browser build/tests/page/page_browser --web web [unittest options]

BW_PAGE_KEEP=1 keeps the run's folders (driver and X server output) for a look after a failure.
"""
import html.parser
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_harness  # noqa: E402
from page_harness import (SOON, STUCK_KEY, WALL_AT_LOAD, compact, entry, log_line,  # noqa: E402
                          report, wait_until, whole_height)

ARGS = None
BROWSER = None

NO_DOC = dict(doc="", doc_name="")


def setUpModule():
    global BROWSER
    BROWSER = page_harness.started_browser(ARGS)


def tearDownModule():
    if BROWSER:
        BROWSER.close()


class PageTest(unittest.TestCase):
    def setUp(self):
        self.b = BROWSER
        self.b.server.overrides = {}

    def load(self, state=None, **config):
        self.b.load(state, **config)

    def bars(self):
        """[(kind, text)] of the warning and information bars, in page order."""
        return [tuple(x) for x in self.b.js(
            "return [...document.querySelectorAll('#app .warn, #app .info')].map(e =>"
            " [e.classList.contains('warn') ? 'warn' : 'info', e.textContent]);")]

    def rows(self):
        """One dict per note row, in page order."""
        return self.b.js(
            "return [...document.querySelectorAll('#app .nrow')].map(r => {"
            " const nb = r.querySelector('.nb'); const body = nb && nb.querySelector(':scope > p');"
            " const ul = nb && nb.querySelector(':scope > ul'); const ok = r.querySelector('.okline');"
            " const pick = r.querySelector('input.pick');"
            " return {id: r.getAttribute('data-id'), classes: [...r.classList],"
            "  title: (r.querySelector('.nt b') || {}).textContent,"
            "  received: (r.querySelector('.nt span') || {}).textContent,"
            "  body: body ? body.innerHTML : null,"
            "  items: ul ? [...ul.children].map(li => [li.tagName, li.className, li.textContent]) : null,"
            "  okline: ok ? ok.textContent : null,"
            "  checked: pick ? pick.checked : null,"
            "  boxNext: !!(pick && pick.nextElementSibling && pick.nextElementSibling.matches('span.box')"
            "   && pick.nextElementSibling.childNodes.length === 0)};"
            "});")

    def ask(self):
        """The yes/no question on screen: (text, number of questions) or None."""
        found = self.b.js(
            "const q = [...document.querySelectorAll('div.ask')];"
            "if (!q.length) return null;"
            "return [q[0].querySelector('p').textContent, q.length,"
            " !!q[0].closest('#app'), (q[0].querySelector('button.ghost.askno') || {}).textContent,"
            " (q[0].querySelector('button.askyes') || {}).textContent];")
        if found is None:
            return None
        text, n, in_app, no, yes = found
        self.assertEqual((n, in_app, no, yes), (1, False, "CANCEL", "OK"))
        return text

    def tick(self, *ids):
        for i in ids:
            self.b.click('#app .nrow[data-id="%d"]' % i)

    def redraw_now(self):
        """A redraw through the dispatch: opening and closing the menu."""
        self.b.click("#app header .mopen")
        self.b.click("#app .mclose")

    def assertActions(self, expected):
        self.assertEqual([(c, a) for c, a in self.b.actions()], expected)


# ---- Page shell and state loop -----------------------------------------------------------------

class IndexFile(unittest.TestCase):
    def test_index_html_is_the_short_shell(self):
        with open(os.path.join(ARGS.web, "index.html"), encoding="utf-8") as f:
            text = f.read()

        class Shell(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.tags, self.data, self.open = [], [], []

            def handle_starttag(self, tag, attrs):
                self.tags.append((tag, dict(attrs), list(self.open)))
                if tag not in ("meta", "link"):
                    self.open.append(tag)

            def handle_endtag(self, tag):
                if tag in self.open:
                    del self.open[len(self.open) - 1 - self.open[::-1].index(tag):]

            def handle_data(self, data):
                if data.strip():
                    self.data.append((list(self.open), data.strip()))

        shell = Shell()
        shell.feed(text)
        tags = {t: [(a, o) for tt, a, o in shell.tags if tt == t] for t, _, _ in shell.tags}
        self.assertEqual(tags["html"][0][0].get("lang"), "en")
        self.assertIn({"charset": "UTF-8"}, [a for a, _ in tags["meta"]])
        self.assertIn({"name": "viewport", "content": "width=device-width, initial-scale=1"},
                      [a for a, _ in tags["meta"]])
        self.assertIn((["html", "head", "title"], "Brindlewick"), shell.data)
        self.assertEqual([a for a, _ in tags["script"]],
                         [{"type": "module", "crossorigin": None, "src": "/assets/index-CYV2lLWz.js"}])
        self.assertEqual([a for a, _ in tags["link"]],
                         [{"rel": "stylesheet", "crossorigin": None,
                           "href": "/assets/index-DyCwjK1C.css"}])
        self.assertNotIn("style", tags)
        body = [(t, a) for t, a, o in shell.tags if "body" in o]
        self.assertEqual(body, [("div", {"id": "app"})])
        self.assertEqual([d for o, d in shell.data if "body" in o], [])


class StateLoop(PageTest):
    def test_the_page_file_alone_waits_for_the_program(self):
        # The real index.html with no bridge at all: the first poll fails, so the start-up line
        # shows, without an error bar; the style sheet is in force.
        b = self.b
        b._value(b.request("POST", b.s("/url"), {"url": b.server.origin + "/__test/plain.html"}))
        wait_until(lambda: b.texts("#app > *") == ["Starting..."], SOON, "the start-up line")
        self.assertEqual(b.js("return [document.title, document.documentElement.lang,"
                              " document.characterSet, getComputedStyle(document.body).backgroundColor,"
                              " document.querySelectorAll('#app .err').length]"),
                         ["Brindlewick", "en", "UTF-8", "rgb(14, 11, 11)", 0])

    def test_app_is_blank_until_the_first_reply(self):
        self.load(report(), once={"state": [{"delay": 1000}]})
        self.assertEqual(self.b.js("return document.getElementById('app').innerHTML"), "")
        self.b.advance(999)
        self.assertEqual(self.b.js("return document.getElementById('app').innerHTML"), "")
        self.b.advance(1)
        self.assertEqual(self.b.text("#app header h1"), "Brindlewick")

    def test_failed_first_poll_shows_starting_and_no_error_bar(self):
        self.load(report(), once={"state": [{"fail": "state lock poisoned"}, {"fail": "again"}]})
        self.assertEqual(self.b.js("return [...document.getElementById('app').children].map("
                                   "e => [e.tagName, e.className, e.textContent])"),
                         [["DIV", "load", "Starting..."]])
        self.b.advance(1500)  # a second failure: still the start-up text alone
        self.assertEqual(self.b.texts("#app > *"), ["Starting..."])
        self.assertEqual(self.b.count(".err"), 0)
        self.b.advance(1500)  # the first reply draws the screen; the last poll error stays shown
        self.assertEqual(self.b.text("#app header h1"), "Brindlewick")
        self.assertEqual(self.b.count("#app .load"), 0)
        self.assertEqual(self.b.texts("#app .err"), ["again"])

    def test_a_poll_waits_for_the_last_answer(self):
        self.load(report(), behave={"state": {"delay": 4000}})
        self.b.advance(7900)
        # The call of 0 is answered at 4000: the timer's polls of 1500 and 3000 are left out,
        # and so are those of 6000 and 7500 while the call of 4500 is out.
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 4500])

    def test_a_refresh_after_a_command_follows_the_call_out(self):
        self.load(report(pending=1))
        # The poll of 1500 leaves before the command and answers after it, with the old state.
        self.b.queue("state", {"delay": 2000, "value": compact(report(pending=1))})
        self.b.advance(1500)
        self.b.set_state(report())
        self.b.click("#app .retry")
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 1500])
        self.b.advance(2000)
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 1500, 3500])
        self.assertEqual(self.bars(), [])
        # Two commands while a call is out share the one refresh that follows it.
        self.b.queue("state", {"delay": 1000})
        self.b.advance(1000)  # the poll of 4500 is out until 5500
        self.b.click("#app header .mopen")
        self.b.click("#app .menu .openbox")
        self.b.click("#app .menu .openbox")
        self.b.advance(1000)
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 1500, 3500, 4500, 5500])

    def test_invoke_reads_the_reply_text(self):
        self.load(report())
        state = report(inbox=[entry(3, "t")])
        cases = [
            ("a value keeps its key order", {"value": compact(state)},
             {"value": compact(state)}),
            ("null", {"value": "null"}, {"value": "null"}),
            ("a failure is its plain text", {"fail": "No document chosen yet"},
             {"rejected": "No document chosen yet", "type": "string"}),
            ("a host failure is a plain text", {"reject": "bridge down"},
             {"rejected": "bridge down", "type": "string"}),
        ]
        for name, behaviour, expected in cases:
            with self.subTest(name):
                self.b.queue("probe", behaviour)
                got = self.b.js_async(
                    "import('/assets/index-CYV2lLWz.js').then(m => m.invoke('probe', {a: 1}))"
                    ".then(v => done({value: JSON.stringify(v)}),"
                    " e => done({rejected: e, type: typeof e}));")
                self.assertEqual(got, expected)
        self.assertEqual(self.b.calls("probe")[0]["args"], {"a": 1})
        with self.subTest("a reply that is not JSON"):
            self.b.queue("probe", {"raw": "{not json"})
            got = self.b.js_async(
                "import('/assets/index-CYV2lLWz.js').then(m => m.invoke('probe'))"
                ".then(v => done({value: v}), e => done({rejected: e, type: typeof e}));")
            self.assertEqual(got.get("type"), "string", got)
            self.assertTrue(got["rejected"], got)

    def test_a_report_that_changed_in_part_reads_as_the_whole_text(self):
        # Each report is read against the one before it; what is read must be what the whole text
        # says, whatever changed: entries added, gone or changed at the start, the end or the
        # middle, repeated ones, texts that look like the start of an entry, the other fields.
        base = [entry(i, "Note %d" % i, "text %d" % i, added="d - t" if i % 3 == 0 else "")
                for i in range(40, 0, -1)]
        odd = 'x {"id":7,"ts":1} "inbox":[ ],"version": \u00b7 \U0001F600'
        # Read a piece at a time; items that look like the pieces' joins.
        long_items = [('item %d "items":[ ]},"added": },{"t": %s' % (i, odd), i % 2 == 0) for i in range(3000)]
        steps = [
            ("first", base),
            ("unchanged", base),
            ("new at the start", [entry(41, "New")] + base),
            ("new at the end", [entry(41, "New")] + base + [entry(0, "Oldest")]),
            ("the first gone", base[1:] + [entry(0, "Oldest")]),
            ("one in the middle gone", base[:10] + base[11:]),
            ("one in the middle changed", base[:10] + [dict(base[10], added="Phone notes.docx - now")] + base[11:]),
            ("a text like an entry's start", base[:5] + [entry(35, odd, odd)] + base[6:]),
            ("one repeated", base[:3] + [base[3], base[3]] + base[4:]),
            ("all gone", []),
            ("back", base),
            ("reversed", base[::-1]),
            ("a checklist", [entry(50, kind="list", items=[("a", True), (odd, False)])] + base),
            ("a checklist of megabytes", [entry(51, kind="list", items=long_items)] + base),
            ("its last item changed", [entry(51, kind="list", items=long_items[:-1] + [(odd, True)])] + base),
            ("its title changed", [entry(51, "Title", kind="list", items=long_items)] + base),
        ]
        self.load(report(inbox=base))
        for name, inbox in steps:
            for fields in ({}, {"pending": 2, "outbox": 1, "log": [log_line(3, msg=odd)]}):
                with self.subTest(name, other_fields=bool(fields)):
                    self.b.set_state(report(inbox=inbox, **fields))
                    got, kept = self.b.js_async(
                        "import('/assets/index-CYV2lLWz.js').then(m => m.invoke('state')).then(v => {"
                        " const before = window.__read ? window.__read.inbox : [];"
                        " window.__read = v;"
                        " done([JSON.stringify(v), v.inbox.filter(e => before.includes(e)).length]); },"
                        " e => done(['rejected: ' + e, 0]));")
                    self.assertEqual(json.loads(got), report(inbox=inbox, **fields))
                    if name == "new at the start" and not fields:  # the others were not read again
                        self.assertEqual(kept, len(base))

    def test_an_unreadable_state_reply_keeps_the_last_report(self):
        self.load(report(doc_name="kept.docx", inbox=[entry(1, "still here")]))
        for behaviour in ({"raw": "{not json"}, {"raw": '{"ok":false}'}):
            with self.subTest(behaviour=behaviour):
                self.b.queue("state", behaviour)
                self.b.advance(1500)
                self.assertEqual(self.b.text("#app .sub").strip(), "Into kept.docx")
                self.assertEqual([r["title"] for r in self.rows()], ["still here"])
                self.assertEqual(len(self.b.texts("#app .err")), 1)
                self.assertTrue(self.b.text("#app .err").strip())

    def test_the_update_card_sits_under_the_header(self):
        self.load(report(pending=1), behave={"check_update": {"value": compact(
            {"version": "0.2.0 <b>", "notes": ""})}})
        self.b.advance(7999)
        self.assertEqual(self.b.count("#app .update"), 0)
        self.b.advance(1)
        self.assertEqual(self.b.js(
            "return [...document.getElementById('app').children].slice(0, 3).map(e => e.tagName + '.' +"
            " [...e.classList].sort().join(' '));"), ["HEADER.", "SECTION.card update", "DIV.warn"])
        self.assertEqual(self.b.js(
            "const c = document.querySelector('#app .update');"
            "return [c.querySelector('b').textContent, c.querySelector('span').textContent,"
            " c.querySelector('button.doupd').textContent];"),
            ["Update ready: Brindlewick 0.2.0 <b>",
             "Your notes and settings are kept. Brindlewick restarts by itself.", "UPDATE NOW"])

    def test_bars_in_order_with_their_counts(self):
        doc_bar = ("warn", "No document chosen yet - open the menu to pick one.")
        cases = [
            ("all quiet", {}, []),
            ("port 0", dict(port=0),
             [("warn", "Can't listen on the network - restart the PC. (Menu has the details.)")]),
            ("linked, no document", NO_DOC, [doc_bar]),
            ("not linked, no document", dict(linked=False, **NO_DOC), []),
            ("document open elsewhere", dict(in_writer=True, doc_name="Notes & <plans> \"Q\" 'x'.docx"),
             [("warn", "Notes & <plans> \"Q\" 'x'.docx is open in Word or Writer - notes wait until"
                       " you close it (save first!).")]),
            ("one Claude message", dict(claude_waiting=1),
             [("info", "1 message for Claude waiting - Claude checks every hour, or open the Claude"
                       " app to have them read now.")]),
            ("two Claude messages", dict(claude_waiting=2),
             [("info", "2 messages for Claude waiting - Claude checks every hour, or open the Claude"
                       " app to have them read now.")]),
            ("one outbox note", dict(outbox=1),
             [("info", "1 note waiting for the phone - it goes when Brindlewick is open on it"
                       " (Wi-Fi or internet).")]),
            ("three outbox notes", dict(outbox=3),
             [("info", "3 notes waiting for the phone - they go when Brindlewick is open on it"
                       " (Wi-Fi or internet).")]),
            ("one waiting, no document name", dict(pending=1, **NO_DOC),
             [doc_bar, ("warn", "1 note waiting to go into the document. ADD NOW")]),
            ("two waiting", dict(pending=2),
             [("warn", "2 notes waiting to go into Phone notes.docx. ADD NOW")]),
            ("everything at once",
             dict(port=0, in_writer=True, claude_waiting=12, outbox=2, pending=5, doc="/x/a.odt",
                  doc_name="a.odt"),
             [("warn", "Can't listen on the network - restart the PC. (Menu has the details.)"),
              ("warn", "a.odt is open in Word or Writer - notes wait until you close it (save first!)."),
              ("info", "12 messages for Claude waiting - Claude checks every hour, or open the Claude"
                       " app to have them read now."),
              ("info", "2 notes waiting for the phone - they go when Brindlewick is open on it"
                       " (Wi-Fi or internet)."),
              ("warn", "5 notes waiting to go into a.odt. ADD NOW")]),
        ]
        for name, fields, expected in cases:
            with self.subTest(name):
                self.load(report(**fields))
                self.assertEqual(self.bars(), expected)
        with self.subTest("the bars' buttons"):
            self.load(report(pending=1, **NO_DOC))
            self.assertEqual(self.b.texts("#app .warn button.link.mopen"), ["open the menu"])
            self.assertEqual(self.b.texts("#app .warn button.link.retry"), ["ADD NOW"])

    def test_subtitle_and_status_light(self):
        cases = [
            (dict(linked=False), "Set up your phone", "ok"),
            (dict(linked=False, **NO_DOC), "Set up your phone", "ok"),
            (dict(**NO_DOC), "Ready for your phone", "ok"),
            (dict(doc_name="Ann's <notes> & \"more\".docx"),
             "Into Ann's <notes> & \"more\".docx", "ok"),
            (dict(port=0), "Into Phone notes.docx", "bad"),
        ]
        for fields, subtitle, light in cases:
            with self.subTest(fields=fields):
                self.load(report(**fields))
                self.assertEqual(self.b.text("#app header .grow .sub").strip(), subtitle)
                self.assertEqual(self.b.js(
                    "const d = document.querySelector('#app header .sub span.sdot');"
                    "return d ? ['ok', 'bad'].filter(c => d.classList.contains(c)) : null;"), [light])
        self.assertEqual(self.b.js(
            "const b = document.querySelector('#app header button.ico.mopen');"
            "return b && [b.title, !!b.querySelector('svg')];"), ["Menu: PIN, document, settings", True])
        self.assertEqual(self.b.count("#app header .logo svg, #app header .logo img"), 1)

    def test_intro_mode_and_linked_mode(self):
        self.load(report(linked=False))
        self.assertEqual(self.b.js("return [...document.querySelectorAll('#app p.hint.intro')]"
                                   ".map(e => e.textContent)"),
                         ["Link your phone once - after that this window is just your notes."])
        self.assertEqual(self.b.texts("#app section.card h2"), ["PIN for the phone", "Notes go into"])
        self.assertEqual(self.b.count("#app .lbar, #app .nlist, #app .empty"), 0)

        self.b.set_state(report(linked=True))  # the mode changes at the next redraw
        self.b.advance(1500)
        self.assertEqual(self.b.count("#app .intro, #app section.card"), 0)
        self.assertEqual(self.b.count("#app .lbar"), 1)
        self.assertEqual(self.b.js(
            "const e = document.querySelector('#app div.empty'); return e && ["
            " !!e.querySelector('.pad'), [...e.querySelectorAll('p')].map(p => [p.className, p.textContent])];"),
            [True, [["", "No notes yet."], ["hint", "Press SEND on the phone - at home or away."]]])
        self.assertEqual(self.b.count("#app .lbar .selall, #app .lbar button"), 0)

        self.b.set_state(report(inbox=[entry(1, "A")]))
        self.b.advance(1500)
        self.assertEqual(self.b.count("#app .empty"), 0)
        self.assertEqual(self.b.count("#app .nlist .nrow"), 1)

    def test_an_unchanged_state_is_drawn_once(self):
        self.load(report(inbox=[entry(1, "A"), entry(2, "B")], pending=1))
        self.b.js("document.querySelector('#app header').__marker = 'kept';"
                  "document.querySelector('#app .retry').focus();")
        self.b.watch_redraws()
        self.b.advance(4500)  # three more polls of the same report
        self.assertEqual(len(self.b.calls("state")), 4)
        self.assertEqual(self.b.redraws(), 0)
        self.assertEqual(self.b.js("return document.querySelector('#app header').__marker"), "kept")
        self.assertTrue(self.b.js("return document.activeElement.matches('#app .retry')"))

        # A change redraws once, and only what changed: the header and the focus stay.
        self.b.set_state(report(inbox=[entry(1, "A"), entry(2, "B")], pending=2))
        self.b.advance(1500)
        self.assertEqual(self.b.redraws(), 1)
        self.assertEqual(self.bars(), [("warn", "2 notes waiting to go into Phone notes.docx. ADD NOW")])
        self.assertEqual(self.b.js("return document.querySelector('#app header').__marker"), "kept")
        self.assertTrue(self.b.js("return document.activeElement.matches('#app .retry')"))

    def test_the_menu_and_ticks_draw_at_once_outside_the_key(self):
        self.load(report(inbox=[entry(1, "A")]))
        self.b.watch_redraws()
        self.b.click("#app header .mopen")
        self.assertEqual(self.b.redraws(), 1)
        self.assertEqual(self.b.count("#app .shade"), 1)
        self.b.click("#app .mclose")
        self.tick(1)
        self.assertEqual(self.b.redraws(), 3)
        self.b.advance(3000)
        self.assertEqual(self.b.redraws(), 3)

    def test_error_bar_lifecycle(self):
        state = report(pending=2)
        self.load(state)
        self.b.queue("state", {"fail": "Something & <broke>"})
        self.b.advance(1500)
        # The last report stays on screen, with the error under it; later good polls keep it.
        self.assertEqual(self.b.text("#app .sub").strip(), "Into Phone notes.docx")
        self.assertEqual(self.b.texts("#app .err"), ["Something & <broke>"])
        self.b.advance(4500)
        self.assertEqual(self.b.texts("#app .err"), ["Something & <broke>"])
        # A command that succeeds clears it; the state is asked again after the command.
        self.b.click("#app .retry")
        self.assertEqual(self.b.count("#app .err"), 0)
        calls = [c["cmd"] for c in self.b.calls() if c["cmd"] in ("retry_now", "state")]
        self.assertEqual(calls[-2:], ["retry_now", "state"])
        # A failing command shows its text unchanged, and the state is refreshed all the same.
        text = "Couldn't add to Phone notes.docx: disk full - the notes are waiting on the PC"
        self.b.queue("retry_now", {"fail": text})
        before = len(self.b.calls("state"))
        self.b.click("#app .retry")
        self.assertEqual(self.b.texts("#app .err"), [text])
        self.assertEqual(len(self.b.calls("state")), before + 1)
        # The error bar is the last thing on the screen, after the menu.
        self.b.click("#app header .mopen")
        self.assertEqual(self.b.js("return document.getElementById('app').lastElementChild.className"),
                         "err")

    def test_a_host_failure_of_the_bridge_reaches_the_error_bar(self):
        self.load(report(pending=1))
        self.b.queue("retry_now", {"reject": "bridge went away"})
        self.b.click("#app .retry")
        self.assertIn("bridge went away", self.b.text("#app .err"))
        self.assertEqual(self.b.text("#app .sub").strip(), "Into Phone notes.docx")

    def test_a_command_error_clears_only_when_the_next_command_starts(self):
        self.load(report(pending=1))
        self.b.queue("retry_now", {"fail": "first"})
        self.b.click("#app .retry")
        self.b.behave("retry_now", {"hang": True})
        self.b.click("#app .retry")
        # The error is emptied when the command starts; the next poll draws without it.
        self.assertEqual(self.b.texts("#app .err"), ["first"])
        self.b.advance(1500)
        self.assertEqual(self.b.count("#app .err"), 0)

    def test_a_change_not_on_the_disk_yet_is_reported_once_a_save_puts_it_there(self):
        not_saved = ("Couldn't save settings.json: No space left on device (os error 28)"
                     " - the change is not on the disk yet")
        saved = "Saved - the changes are on the disk now"
        # The error, then the reports of the polls after the command: the error bar after each.
        cases = [
            ("saved at the next pass", not_saved, [True, True, False, False],
             [not_saved, not_saved, saved, saved]),
            ("other failures stay", "Couldn't add to Phone notes.docx: disk full - the notes are "
             "waiting on the PC", [True, False], None),
        ]
        for label, error, unsaved, bars in cases:
            with self.subTest(label):
                self.load(report(pending=1))
                self.b.set_state(report(pending=1, unsaved=unsaved[0]))
                self.b.queue("retry_now", {"fail": error})
                self.b.click("#app .retry")
                shown = [self.b.texts("#app .err")[0]]
                for flag in unsaved[1:]:
                    self.b.set_state(report(pending=1, unsaved=flag))
                    self.b.advance(1500)
                    shown.append(self.b.texts("#app .err")[0])
                self.assertEqual(shown, bars or [error] * len(unsaved))
                # The next command starts afresh.
                self.b.click("#app .retry")
                self.assertEqual(self.b.count("#app .err"), 0)

    def test_toasts_replace_each_other_and_last_2200_ms(self):
        self.load(report(inbox=[entry(1, "A", "a")]))
        self.tick(1)
        self.b.click("#app .copysel")
        self.b.advance(1000)
        self.b.click("#app .copysel")
        self.assertEqual(self.b.js("return [...document.querySelectorAll('.toast')].map(t =>"
                                   " [t.textContent, !!t.closest('#app'), t.parentElement === document.body])"),
                         [["Copied - paste it anywhere", False, True]])
        self.b.advance(2199)
        self.assertEqual(self.b.count(".toast"), 1)
        self.b.advance(1)
        self.assertEqual(self.b.count(".toast"), 0)

    def test_escape_and_the_menu_controls(self):
        self.load(report(**NO_DOC))
        self.b.watch_redraws()
        self.b.key("Escape")  # menu closed: nothing at all
        self.assertEqual(self.b.redraws(), 0)
        for opener in ("#app header .mopen", "#app .warn .mopen"):
            for closer in ("key", "#app .mclose", "#app .shade"):
                with self.subTest(opener=opener, closer=closer):
                    self.b.click(opener)
                    self.assertEqual(self.b.count("#app div.shade + aside.menu"), 1)
                    if closer == "key":
                        self.b.key("Escape")
                    else:
                        self.b.click(closer)
                    self.assertEqual(self.b.count("#app .shade, #app .menu"), 0)
        self.b.click("#app header .mopen")
        self.b.click("#app .menu .mhead b")  # inside the panel, on no button
        self.b.click("#app .menu h2")
        self.assertEqual(self.b.count("#app .menu"), 1)
        self.b.key("Enter")
        self.assertEqual(self.b.count("#app .menu"), 1)

    def test_markup_in_data_never_becomes_elements(self):
        evil = '<b class="evil">bold</b> & <img class="evil" src="x" onerror="window.__hit=1"> "q" \'a\''
        state = report(
            pin='<i>"',
            doc='/home/"ann"/<x-evil>&amp;.docx', doc_name='<x-evil>&amp;" .docx',
            name='PC <x-evil> & "ann"', ip='<b class="evil">ip</b>',
            log=[log_line(1, status='added" onmouseover="window.__hit=1', msg=evil, ts=evil)],
            inbox=[entry(1, title=evil, text="line <x-evil>\n" + evil, received=evil,
                         added=evil),
                   entry(2, kind="list", items=[(evil, True), ("<x-evil>", False)])],
            box_dir='C:\\<x-evil> & "box"', in_writer=True, pending=1, version="0.1.19<x-evil>")
        self.load(state)
        self.b.click("#app header .mopen")
        self.b.queue("retry_now", {"fail": evil})
        self.b.click("#app .retry")
        self.b.click("#app header .mopen")
        self.b.flush()
        self.assertEqual(self.b.count("x-evil, .evil, [onerror], [onmouseover]"), 0)
        self.assertIsNone(self.b.js("return window.__hit || null"))
        text = self.b.js("return document.getElementById('app').textContent")
        for piece in [evil, '<x-evil>&amp;" .docx', 'PC <x-evil> & "ann"', '<b class="evil">ip</b>',
                      'C:\\<x-evil> & "box"', "line <x-evil>"]:
            self.assertIn(piece, text)
        self.assertEqual(self.b.texts("#app .menu .pin i"), ["<", "i", ">", '"'])
        self.assertEqual(self.b.js("return [...document.querySelectorAll('#app [title]')].map(e => e.title)"
                                   ".filter(t => t.includes('x-evil'))"),
                         ['Into <x-evil>&amp;" .docx',
                          'PC <x-evil> & "ann" \u00b7 <b class="evil">ip</b> \u00b7 port 47840',
                          '<x-evil>&amp;" .docx',
                          '/home/"ann"/<x-evil>&amp;.docx', 'C:\\<x-evil> & "box"'])
        self.assertEqual(self.b.texts("#app .err"), [evil])
        self.assertEqual(self.b.js("const l = document.querySelector('#app .log .ll');"
                                   "return l && [l.classList.contains('ll'), l.getAttribute('class')]"),
                         [True, 'll added" onmouseover="window.__hit=1'])

    def test_a_huge_note_and_empty_fields_keep_the_list_whole(self):
        huge = ("word " * 40000).strip()
        self.load(report(inbox=[entry(1, text=huge), entry(2), entry(3, title="after")]))
        rows = self.rows()
        self.assertEqual([r["id"] for r in rows], ["1", "2", "3"])
        self.assertEqual(rows[0]["title"], huge[:80])
        self.assertEqual(rows[1]["title"], "Note")
        self.assertEqual(rows[2]["title"], "after")


# ---- Inbox list and note actions ---------------------------------------------------------------

class InboxList(PageTest):
    def test_row_titles_and_bodies(self):
        long_line = "".join(chr(ord("a") + i % 26) for i in range(100))
        emoji = "\U0001F600" * 50  # 100 UTF-16 units
        cases = [
            # (entry fields, shown title, paragraph html or None, list items or None)
            (dict(title="  Shopping  ", text="line one\nline two"), "Shopping",
             "line one<br>line two", None),
            (dict(kind="list", items=[("milk", True), ("  ", False), (" eggs ", False)]),
             "Checklist", None, [["LI", "done", "\u2612 milk"], ["LI", "", "\u2610  eggs "]]),
            (dict(kind="list"), "Checklist", None, []),
            (dict(title="Hi", kind="list", text="not shown", items=[("a", False)]), "Hi", None,
             [["LI", "", "\u2610 a"]]),
            (dict(text="First line\nSecond line"), "First line", "Second line", None),
            (dict(text=long_line), long_line[:80], None, None),
            (dict(text=emoji), emoji[:40], None, None),
            (dict(title="   ", text=""), "Note", None, None),
            (dict(title="", text="  \n  Real first\n\n second \n"), "Real first", "second", None),
            (dict(title="", text="top\nA & <b>\nC"), "top", "A &amp; &lt;b&gt;<br>C", None),
            (dict(title="a &amp; b", text="x &lt; y"), "a &amp; b", "x &amp;lt; y", None),
        ]
        state = report(inbox=[entry(i + 1, **fields) for i, (fields, *_) in enumerate(cases)])
        self.load(state)
        rows = self.rows()
        self.assertEqual(len(rows), len(cases))
        for row, (fields, title, body, items) in zip(rows, cases):
            with self.subTest(fields=fields):
                self.assertEqual((row["title"], row["body"], row["items"]), (title, body, items))
                self.assertTrue(row["boxNext"], "the tick box span must follow the checkbox")

    def test_a_checklist_draws_every_item_up_to_two_hundred_then_counts_the_rest(self):
        blanks = ["   ", "\t", "\u3000", "\u00a0 ", "\u000b", ""]

        def items(n, blank_every=0):
            return [(blanks[i % len(blanks)] if blank_every and i % blank_every == 0 else "item %d of %d" % (i, n),
                     i % 3 == 0) for i in range(1, n + 1)]

        cases = [
            # (items, the count line or None)
            (items(13), None),
            (items(40), None),
            (items(200), None),
            (items(201), "and 1 more item"),
            (items(202), "and 2 more items"),
            # Blank items are not counted, in a short list and in one long enough to be read from
            # the report a piece at a time.
            (items(1500, blank_every=10), "and 1,150 more items"),
            (items(5000, blank_every=10), "and 4,300 more items"),
        ]
        for listed, count in cases:
            with self.subTest(items=len(listed), count=count):
                self.load(report(inbox=[entry(1, kind="list", items=listed)]))
                shown = [["LI", "done" if done else "", ("\u2612 " if done else "\u2610 ") + t]
                         for t, done in listed if t.strip()]
                expected = shown[:200] + ([["LI", "more", count]] if count else [])
                self.assertEqual(self.rows()[0]["items"], expected)
                # Nothing clips the list: it is as tall as its lines, and its last line shows
                # inside the row when the window is scrolled to it.
                self.b.js("document.querySelector('#app .nb ul').lastElementChild"
                          ".scrollIntoView({block: 'center'});")
                self.b.frames(2)
                clipped, height, lines, inside, seen, colour = self.b.js("""
                  const row = document.querySelector('#app .nrow'), ul = row.querySelector('ul');
                  const last = ul.lastElementChild, r = last.getBoundingClientRect(),
                        box = row.getBoundingClientRect(), list = ul.getBoundingClientRect();
                  const hit = document.elementFromPoint(r.left + 4, (r.top + r.bottom) / 2);
                  return [ul.scrollHeight > ul.clientHeight || Math.abs(list.bottom - r.bottom) > 1,
                          list.height, ul.children.length, r.top >= box.top && r.bottom <= box.bottom,
                          !!hit && last.contains(hit), getComputedStyle(last).color];""")
                self.assertFalse(clipped)
                self.assertEqual(lines, len(expected))
                self.assertGreaterEqual(height, 18 * lines)  # a line of 13 px type is 18 px high
                self.assertTrue(inside, "the last line lies inside the row")
                self.assertTrue(seen, "the last line shows")
                if count:  # in the dim colour of a done item, not struck through
                    self.assertEqual((colour, self.b.js(
                        "return getComputedStyle(document.querySelector('#app li.more')).textDecorationLine")),
                        (self.b.js("return getComputedStyle(document.querySelector('#app li.done')).color"),
                         "none"))

    def test_received_line_and_in_document_line(self):
        self.load(report(inbox=[
            entry(1, "wifi note", received="Tue 13 Jan, 08:02"),
            entry(2, "net note", via="internet", received="Tue 13 Jan, 08:05"),
            entry(3, "in doc", added="Phone notes.docx - 13 Jan 08:10"),
        ]))
        rows = self.rows()
        self.assertEqual([r["received"] for r in rows],
                         ["Tue 13 Jan, 08:02", "Tue 13 Jan, 08:05 \u00b7 internet", "Mon 12 Jan, 09:14"])
        self.assertEqual([r["okline"] for r in rows],
                         [None, None, "\u2713 in Phone notes.docx - 13 Jan 08:10"])
        self.assertEqual([r["classes"] for r in rows], [["nrow"], ["nrow"], ["nrow", "in"]])
        self.assertEqual(self.b.js("return [...document.querySelectorAll('#app .nrow')].map(r =>"
                                   " r.tagName + '/' + r.querySelector('input.pick').type)"),
                         ["LABEL/checkbox"] * 3)

    def test_rows_keep_the_report_order(self):
        inbox = [entry(30, "third", ts=300), entry(10, "first", ts=100, added="d - t"),
                 entry(20, "second", ts=200)]
        self.load(report(inbox=inbox))
        self.assertEqual([r["id"] for r in self.rows()], ["30", "10", "20"])
        self.assertEqual(self.b.texts("#app .lbar button"), ["ADD ALL NEW (2)"])
        self.b.click("#app .addall")
        self.assertActions([("add_notes", {"ids": [30, 20]})])
        self.tick(20, 10, 30)
        self.b.click("#app .addsel")
        self.assertEqual(self.b.actions()[-1], ("add_notes", {"ids": [30, 10, 20]}))

    def test_list_bar_follows_the_ticks(self):
        inbox = [entry(1, "a"), entry(2, "b", added="x - y"), entry(3, "c")]
        self.load(report(inbox=inbox))

        def bar():
            return self.b.js(
                "const bar = document.querySelector('#app .lbar');"
                "const all = bar.querySelector('label.selall input.pickall');"
                "return [all ? all.checked : null,"
                " all && all.nextElementSibling && all.nextElementSibling.matches('span.box'),"
                " (bar.querySelector('label.selall') || {}).textContent,"
                " !!bar.querySelector(':scope > div.grow'),"
                " [...bar.querySelectorAll('button')].map(b => b.className + ':' + b.textContent),"
                " [...document.querySelectorAll('#app .nrow')].map(r => r.classList.contains('on'))];")

        self.assertEqual(bar(), [False, True, "Tick all", True, ["addall:ADD ALL NEW (2)"],
                                 [False, False, False]])
        self.tick(2)
        sel = ["addsel:ADD TO DOCUMENT", "ghost copysel:COPY", "ghost delsel:DELETE"]
        self.assertEqual(bar(), [False, True, "1 ticked", True, sel, [False, True, False]])
        self.assertEqual(self.rows()[1]["classes"], ["nrow", "in", "on"])
        self.b.click("#app .selall")  # some ticked: ticks all
        self.assertEqual(bar(), [True, True, "3 ticked", True, sel, [True, True, True]])
        self.b.click("#app .selall")  # all ticked: clears
        self.assertEqual(bar()[2], "Tick all")
        self.tick(1, 3)
        self.tick(3)  # untick
        self.assertEqual(bar()[2:], ["1 ticked", True, sel, [True, False, False]])
        # Ticking sends nothing.
        self.assertActions([])
        # With every note in the document and none ticked, there is no button.
        self.load(report(inbox=[entry(1, "a", added="d - t")]))
        self.assertEqual(bar()[2:5], ["Tick all", True, []])

    def test_ticks_survive_redraws_and_vanished_notes_are_pruned(self):
        inbox = [entry(1, "a"), entry(2, "b"), entry(3, "c")]
        self.load(report(inbox=inbox))
        self.tick(1, 3)
        self.b.set_state(report(inbox=inbox, pending=1))
        self.b.advance(1500)
        self.assertEqual([r["checked"] for r in self.rows()], [True, False, True])
        self.b.set_state(report(inbox=inbox[1:]))  # note 1 was deleted elsewhere
        self.b.advance(1500)
        self.assertEqual(self.b.text("#app .selall"), "1 ticked")
        self.b.set_state(report(inbox=inbox))  # it comes back: it is not ticked any more
        self.b.advance(1500)
        self.assertEqual([r["checked"] for r in self.rows()], [False, False, True])

    def test_real_mouse_clicks_tick_a_row(self):
        self.load(report(inbox=[entry(1, "a", "some text"), entry(2, "b")]))
        self.b.real_click('#app .nrow[data-id="2"]')
        self.assertEqual([r["checked"] for r in self.rows()], [False, True])
        self.b.real_click("#app .selall")
        self.assertEqual([r["checked"] for r in self.rows()], [True, True])

    def test_add_to_document_empties_the_ticks_before_the_command(self):
        inbox = [entry(1, "a"), entry(2, "b", added="d - t"), entry(3, "c")]
        self.load(report(inbox=inbox), behave={"add_notes": {"hang": True}})
        self.tick(3, 2)
        self.b.click("#app .addsel")
        self.assertActions([("add_notes", {"ids": [2, 3]})])
        self.redraw_now()  # the set is drawn at the next redraw; the menu makes one at once
        self.assertEqual([r["checked"] for r in self.rows()], [False, False, False])
        self.assertEqual(self.b.text("#app .selall"), "Tick all")

    def test_add_all_new_counts_waiting_notes_too(self):
        inbox = [entry(1, "a"), entry(2, "b"), entry(3, "c", added="d - t")]
        self.load(report(inbox=inbox, pending=2, doc="/x/d.docx", doc_name="d.docx", in_writer=True))
        self.assertEqual(self.b.texts("#app .lbar button"), ["ADD ALL NEW (2)"])
        self.b.queue("add_notes", {"fail": "d.docx is open in Writer or Word - the notes go in when you close it"})
        self.b.click("#app .addall")
        self.assertActions([("add_notes", {"ids": [1, 2]})])
        self.assertEqual(self.b.texts("#app .err"),
                         ["d.docx is open in Writer or Word - the notes go in when you close it"])

    def test_copy_puts_the_ticked_notes_as_text(self):
        cases = [
            ("title and text, then a checklist without title",
             [entry(1, "Milk run", "  buy milk  "), entry(2, kind="list", items=[("eggs", True)])],
             "Milk run\nbuy milk\n\n[x] eggs"),
            ("checklist lines keep every item, blank ones too",
             [entry(1, " List ", kind="list", text="ignored",
                    items=[("a", False), ("   ", False), (" b ", True)])],
             " List ".strip() + "\n[ ] a\n[ ]    \n[x]  b "),
            ("no shown-title rules: a text note without title is its text",
             [entry(1, text="  first\nsecond  ")], "first\nsecond"),
            ("an empty note keeps its place", [entry(1, "A"), entry(2), entry(3, text="c")],
             "A\n\n\n\nc"),
        ]
        for name, inbox, text in cases:
            with self.subTest(name):
                self.load(report(inbox=inbox))
                self.tick(*[e["id"] for e in reversed(inbox)])
                self.b.click("#app .copysel")
                self.assertEqual(self.b.js("return window.__standin.clip.written"), [text])
                self.assertEqual(self.b.texts(".toast"), ["Copied - paste it anywhere"])
                self.assertEqual(self.b.text("#app .selall"), "%d ticked" % len(inbox))
                self.assertActions([])

    def test_copy_falls_back_to_the_copy_command(self):
        cases = [
            # (clipboard, copy command, toast)
            ("ok", "ok", "Copied - paste it anywhere"),
            ("fail", "ok", "Copied - paste it anywhere"),
            ("fail", "false", "Couldn't copy - select the text and copy it by hand"),
            ("fail", "throw", "Couldn't copy - select the text and copy it by hand"),
        ]
        for clipboard, exec_copy, toast in cases:
            with self.subTest(clipboard=clipboard, exec_copy=exec_copy):
                self.load(report(inbox=[entry(1, "T", "body & <b>")]), clipboard=clipboard,
                          execCopy=exec_copy)
                self.tick(1)
                self.b.click("#app .copysel")
                wait_until(lambda: self.b.count(".toast"), SOON, "the toast")
                self.assertEqual(self.b.texts(".toast"), [toast])
                copies = self.b.js("return window.__standin.clip.execCopies")
                if clipboard == "ok":
                    self.assertEqual(copies, [])
                else:
                    self.assertEqual(copies, [{"selected": "T\nbody & <b>", "inBody": True}])
                self.assertEqual(self.b.count("textarea"), 0)

    def test_delete_asks_when_new_notes_are_ticked(self):
        inbox = [entry(1, "a"), entry(2, "b", added="d - t"), entry(3, "c"), entry(4, "d")]
        cases = [
            ([1], "Delete 1 note? 1 is not in the document yet."),
            ([4, 2, 1], "Delete 3 notes? 2 are not in the document yet."),
            ([2, 3], "Delete 2 notes? 1 is not in the document yet."),
        ]
        for ticked, question in cases:
            with self.subTest(ticked=ticked):
                self.load(report(inbox=inbox))
                self.tick(*ticked)
                self.b.click("#app .delsel")
                self.assertEqual(self.ask(), question)
                self.b.click("#app .delsel")  # a second press: still one question
                self.assertEqual(self.ask(), question)
                self.b.click("div.ask button.askno")
                self.assertIsNone(self.ask())
                self.assertActions([])
                self.assertEqual(sorted(int(r["id"]) for r in self.rows() if r["checked"]),
                                 sorted(ticked))
                self.b.click("#app .delsel")
                self.b.key("Escape")  # answers Cancel
                self.assertIsNone(self.ask())
                self.assertActions([])
                self.b.click("#app .delsel")
                self.b.click("div.ask button.askyes")
                self.assertIsNone(self.ask())
                self.assertActions([("delete_notes", {"ids": sorted(ticked)})])
                self.redraw_now()
                self.assertEqual(self.b.text("#app .selall"), "Tick all")

    def test_delete_of_notes_in_the_document_does_not_ask(self):
        inbox = [entry(5, "a", added="d - t"), entry(6, "b"), entry(7, "c", added="d - t")]
        self.load(report(inbox=inbox), behave={"delete_notes": {"hang": True}})
        self.tick(7, 5)
        self.b.click("#app .delsel")
        self.assertIsNone(self.ask())
        self.assertActions([("delete_notes", {"ids": [5, 7]})])
        self.redraw_now()
        self.assertEqual([r["checked"] for r in self.rows()], [False, False, False])

    def test_a_deleted_ticked_note_leaves_the_ticks(self):
        inbox = [entry(1, "a", added="d - t"), entry(2, "b", added="d - t")]
        self.load(report(inbox=inbox))
        self.tick(1, 2)
        self.b.set_state(report(inbox=inbox[1:]))
        self.b.advance(1500)
        self.b.click("#app .delsel")
        self.assertActions([("delete_notes", {"ids": [2]})])


# ---- Settings menu and licences overlay --------------------------------------------------------

class Menu(PageTest):
    def open_menu(self, state, **config):
        self.load(state, **config)
        self.b.click("#app header .mopen")

    def card(self, heading):
        return self.b.js(
            "const c = [...document.querySelectorAll('#app .menu section.card')].find(s =>"
            " (s.querySelector('h2') || {}).textContent === arguments[0]);"
            "return c ? {text: c.textContent.replace(/\\s+/g, ' ').trim(),"
            " hints: [...c.querySelectorAll('.hint')].map(h => [h.textContent.replace(/\\s+/g, ' ').trim(),"
            "  h.title]),"
            " buttons: [...c.querySelectorAll('button')].map(b => b.className + ':' + b.textContent)}"
            " : null;", heading)

    def test_status_card(self):
        cases = [
            (dict(), ["ok"], "Ready for your phone", "ANN-PC \u00b7 192.168.1.20 \u00b7 port 47840"),
            (dict(ip="not on a network", port=5), ["ok"], "Ready for your phone",
             "ANN-PC \u00b7 not on a network \u00b7 port 5"),
            (dict(port=0), ["bad"], "Can't listen on the network",
             "Another program may be using the port - restart the PC and try again"),
        ]
        for fields, light, title, line in cases:
            with self.subTest(fields=fields):
                self.open_menu(report(**fields))
                self.assertEqual(self.b.js(
                    "const c = document.querySelector('#app .menu section.card.status');"
                    "return c && [['ok', 'bad'].filter(x => c.classList.contains(x)),"
                    " !!c.querySelector(':scope > div.dot'), c.querySelector('.grow b').textContent,"
                    " c.querySelector('.grow span').textContent];"), [light, True, title, line])
        self.assertEqual(self.b.js(
            "const m = document.querySelector('#app aside.menu');"
            "return [m.previousElementSibling.className, m.querySelector('.mhead b').textContent,"
            " m.querySelector('.mhead button').className, m.querySelector('.mhead button').textContent];"),
            ["shade", "Menu", "ghost mclose", "CLOSE"])

    def test_pin_card(self):
        for pin, boxes in [("4821", ["4", "8", "2", "1"]), ("", []), ("0007", ["0", "0", "0", "7"])]:
            with self.subTest(pin=pin):
                self.open_menu(report(pin=pin, name="Ann's PC"))
                self.assertEqual(self.b.texts("#app .menu .pinrow .pin i"), boxes)
        card = self.card("PIN for the phone")
        self.assertEqual(card["buttons"], ["ghost newpin:NEW PIN"])
        self.assertEqual(self.b.js("return document.querySelector('#app .menu .newpin').title"),
                         "Phones that know the old PIN will need the new one")
        self.assertEqual(card["hints"][0][0], "In Brindlewick on the phone: Settings \u203a FIND MY PC,"
                                              " pick Ann's PC and type this PIN once.")
        self.assertEqual(self.b.texts("#app .menu .pinrow + .hint b, #app .menu .pinrow ~ p.hint b"),
                         ["Settings \u203a FIND MY PC", "Ann's PC"])

    def test_document_card(self):
        doc_hint = ("Word (.docx) or Writer (.odt). Notes are added at the end under a dated heading."
                    " Nothing already in the document is changed, and a copy of the document as it"
                    " was is kept first (last 10).")
        self.open_menu(report())
        card = self.card("Notes go into")
        self.assertEqual(card["buttons"], ["choose:CHOOSE DOCUMENT...", "newdoc:NEW DOCUMENT...",
                                           "ghost opendoc:OPEN DOCUMENT"])
        self.assertEqual(self.b.js(
            "const d = document.querySelector('#app .menu div.doc');"
            "return d && [!!d.querySelector('.dicon svg'), d.querySelector('.grow b').textContent,"
            " d.querySelector('.grow span').textContent, d.querySelector('.grow span').title];"),
            [True, "Phone notes.docx", "/home/ann/Documents/Phone notes.docx",
             "/home/ann/Documents/Phone notes.docx"])
        self.assertEqual(card["hints"][-1][0], doc_hint)
        self.assertEqual(self.b.js(
            "const c = document.querySelector('#app .menu div.doc').closest('section');"
            "return [...c.querySelectorAll('.hint b')].map(b => b.textContent);"), ["end"])
        self.open_menu(report(**NO_DOC))
        card = self.card("Notes go into")
        self.assertEqual(card["buttons"], ["choose:CHOOSE DOCUMENT...", "newdoc:NEW DOCUMENT..."])
        self.assertEqual([h for h, _ in card["hints"]],
                         ["No document chosen yet - pick one or make a new one.", doc_hint])
        self.assertEqual(self.b.count("#app .menu div.doc"), 0)

    def test_switches(self):
        for auto_add, autostart in [(False, False), (True, False), (False, True), (True, True)]:
            with self.subTest(auto_add=auto_add, autostart=autostart):
                self.open_menu(report(auto_add=auto_add, autostart=autostart))
                self.assertEqual(self.b.js(
                    "return [...document.querySelectorAll('#app .menu label.sw')].map(l => {"
                    " const box = l.querySelector('input[type=checkbox]');"
                    " return [box.className, box.checked, !!(box.nextElementSibling &&"
                    "  box.nextElementSibling.tagName === 'SPAN'), l.querySelector('div b').textContent,"
                    "  l.querySelector('div small').textContent]; });"),
                    [["autoadd", auto_add, True, "Add to the document by themselves",
                      "Off: notes wait in the list until you tick them and press ADD"],
                     ["auto", autostart, True, "Start with Windows",
                      "Waits by the clock (bottom right) so the phone can always send"]])
        self.b.click("#app .menu label.sw input.autoadd")
        self.b.click("#app .menu label.sw input.auto")
        self.assertActions([("set_auto_add", {"on": False}), ("set_autostart", {"on": False})])

    def test_a_switch_whose_command_fails_shows_the_stored_setting(self):
        self.open_menu(report(autostart=False))
        self.b.queue("set_autostart", {"fail": "Windows didn't accept the start-up entry"})
        self.b.real_click("#app .menu label.sw:has(input.auto)")
        self.assertActions([("set_autostart", {"on": True})])
        self.assertEqual(self.b.texts("#app .err"), ["Windows didn't accept the start-up entry"])
        self.assertEqual(self.b.js("return document.querySelector('#app .menu input.auto').checked"),
                         False)
        self.assertEqual(self.b.count("#app .menu"), 1)

    def test_box_card(self):
        self.open_menu(report(box_dir="/home/ann/Brindlewick Box"))
        card = self.card("To the phone & the CLAUDE chat")
        self.assertEqual(card["buttons"], ["ghost openbox:OPEN BRINDLEWICK BOX"])
        self.assertEqual(card["hints"], [
            ['Drop a .txt or .md file into To phone and it shows up as a note on the phone (lines like'
             ' "[ ] milk" make a checklist). What you type in the phone\'s pinned CLAUDE chat arrives'
             ' in For Claude; replies come back from From Claude.', ""],
            ["/home/ann/Brindlewick Box", "/home/ann/Brindlewick Box"]])

    def test_received_log(self):
        self.open_menu(report(log=[
            log_line(1), log_line(0, "waiting", "No document chosen on the PC yet - the notes are"
                                                " waiting there"),
            log_line(3, "claude", "3 messages for Claude"), log_line(2, "inbox", "From the phone"),
            log_line(1, "out", "Sent to the phone")]))
        self.assertEqual(self.b.js(
            "return [...document.querySelectorAll('#app .menu div.log > div')].map(l =>"
            " [l.className, [...l.children].map(s => s.tagName + '.' + s.className + '=' + s.textContent)]);"),
            [["ll added", ["SPAN.t=Mon 12 Jan, 09:20", "SPAN.n=1 note", "SPAN.m=Added to Phone notes.docx"]],
             ["ll waiting", ["SPAN.t=Mon 12 Jan, 09:20", "SPAN.n=0 notes",
                             "SPAN.m=No document chosen on the PC yet - the notes are waiting there"]],
             ["ll claude", ["SPAN.t=Mon 12 Jan, 09:20", "SPAN.n=3 notes", "SPAN.m=3 messages for Claude"]],
             ["ll inbox", ["SPAN.t=Mon 12 Jan, 09:20", "SPAN.n=2 notes", "SPAN.m=From the phone"]],
             ["ll out", ["SPAN.t=Mon 12 Jan, 09:20", "SPAN.n=1 note", "SPAN.m=Sent to the phone"]]])
        self.assertEqual(self.card("Received")["hints"], [])
        self.open_menu(report())
        self.assertEqual(self.card("Received")["hints"], [["Nothing yet.", ""]])
        self.assertEqual(self.b.count("#app .menu .hint.net"), 0)

    def test_cards_in_order_and_the_footer(self):
        self.open_menu(report(version="0.1.19"))
        self.assertEqual(self.b.js(
            "return [...document.querySelectorAll('#app .menu > *')].map(e => e.tagName + '.' +"
            " [...e.classList].sort().join(' ') +"
            " (e.querySelector('h2') ? ':' + e.querySelector('h2').textContent : ''));"),
            ["DIV.mhead", "SECTION.card ok status", "SECTION.card:PIN for the phone",
             "SECTION.card:Notes go into", "SECTION.card", "SECTION.card:To the phone & the CLAUDE chat",
             "SECTION.card:Received", "P.foot"])
        foot = self.b.js(
            "const f = document.querySelector('#app .menu p.foot');"
            "return [f.innerText.replace(/[ \\t]+/g, ' '), !!f.querySelector('br'),"
            " [...f.querySelectorAll('button')].map(b => b.className + ':' + b.textContent)];")
        self.assertEqual(foot[0].split("\n")[0].strip(),
                         "Closing this window keeps Brindlewick running by the clock. Right-click its"
                         " icon there to quit.")
        self.assertTrue(foot[0].split("\n")[1].strip().startswith("Brindlewick 0.1.19 \u00b7 "), foot[0])
        self.assertTrue(foot[1])
        self.assertEqual(foot[2], ["ghost chkupd:CHECK FOR UPDATES", "ghost lic:LICENCES & CREDITS",
                                   "ghost ideab:SEND AN IDEA"])

    def test_buttons_send_their_commands(self):
        cases = [("#app .menu .choose", "choose_doc"), ("#app .menu .newdoc", "new_doc"),
                 ("#app .menu .opendoc", "open_doc"), ("#app .menu .openbox", "open_box"),
                 ("#app .warn .retry", "retry_now")]
        for css, cmd in cases:
            with self.subTest(cmd):
                self.open_menu(report(pending=1))
                self.b.click(css)
                self.assertActions([(cmd, {})])
                self.assertEqual(self.b.count("#app .menu"), 1)  # the menu stays open
        with self.subTest("a failing menu command"):
            self.open_menu(report(), behave={"open_doc": {"fail": "No document chosen yet"}})
            self.b.click("#app .menu .opendoc")
            self.assertEqual(self.b.texts("#app .err"), ["No document chosen yet"])
            self.assertEqual(self.b.count("#app .menu"), 1)

    def test_check_for_updates_says_what_it_found(self):
        cases = [
            ({"value": "null"}, "You have the newest version"),
            ({"value": compact({"version": "0.2.0", "notes": "Faster"})},
             "Version 0.2.0 is ready - press UPDATE NOW"),
            ({"fail": "the manifest could not be read"},
             "Couldn't check for updates - the manifest could not be read"),
        ]
        for behaviour, toast in cases:
            with self.subTest(toast):
                self.open_menu(report(), behave={"check_update": behaviour})
                self.b.click("#app .menu .chkupd")
                self.assertEqual(self.b.texts(".toast"), [toast])
                self.assertEqual([c["cmd"] for c in self.b.calls() if c["cmd"] != "diag_log"][-2:],
                                 ["check_update", "state"])
                self.assertEqual(self.b.count("#app .err"), 0)

    def test_new_pin_asks_first(self):
        self.load(report(linked=False))
        self.b.click("#app .newpin")
        self.assertEqual(self.ask(), "Make a new PIN? The phone will need the new one.")
        self.b.click("div.ask .askno")
        self.assertIsNone(self.ask())
        self.assertActions([])
        self.b.click("#app .newpin")
        self.b.click("div.ask .askyes")
        self.assertActions([("change_pin", {})])
        self.b.set_state(report(linked=False, pin="7391"))
        self.b.advance(1500)
        self.assertEqual(self.b.texts("#app .pin i"), ["7", "3", "9", "1"])

    def test_the_menu_stays_open_and_shows_the_newest_report(self):
        self.open_menu(report(), behave={"choose_doc": {"delay": 800}})
        self.b.click("#app .menu .choose")
        self.b.set_state(report(doc="/d/New.docx", doc_name="New.docx", log=[log_line(2)]))
        self.b.advance(1500)
        self.assertEqual(self.b.count("#app .menu"), 1)
        self.assertEqual(self.b.text("#app .menu div.doc .grow b"), "New.docx")
        self.assertEqual(self.b.texts("#app .menu .log .n"), ["2 notes"])

    def test_licences_overlay(self):
        notices = "Brindlewick PC - third-party notices\n\n<b>GTK</b> & \"WebKit\" <x-evil>\n"
        self.b.server.overrides["/THIRD-PARTY-NOTICES.txt"] = (200, "text/plain; charset=utf-8",
                                                                 notices.encode())
        self.open_menu(report())
        self.b.click("#app .menu .lic")
        wait_until(lambda: self.b.count(".licbox pre"), SOON, "the licences overlay")
        self.assertEqual(self.b.js(
            "const o = document.querySelector('.licbox');"
            "return [o.parentElement === document.body, o.querySelector('.lichead b').textContent,"
            " o.querySelector('.lichead button').className, o.querySelector('.lichead button').textContent,"
            " o.querySelector('pre').textContent, o.querySelector('pre').children.length];"),
            [True, "Licences & credits", "licclose", "CLOSE", notices, 0])
        self.assertActions([])

        # While it is open, polls do not redraw; Escape closes only the menu behind it.
        self.b.watch_redraws()
        self.b.set_state(report(pending=3))
        self.b.advance(3000)
        self.assertEqual(self.b.redraws(), 0)
        self.b.key("Escape")
        self.assertEqual(self.b.count("#app .menu"), 0)
        self.assertEqual(self.b.count(".licbox"), 1)
        self.b.click(".licbox pre")
        self.assertEqual(self.b.count(".licbox"), 1)
        self.b.click(".licbox .licclose")
        self.assertEqual(self.b.count(".licbox"), 0)
        # The change made while it was open is drawn now (here already by the redraw that closed
        # the menu behind it).
        self.b.advance(1500)
        self.assertEqual(self.bars(), [("warn", "3 notes waiting to go into Phone notes.docx. ADD NOW")])

    def test_licences_overlay_unchanged_state_is_not_redrawn_after_closing(self):
        self.open_menu(report())
        self.b.click("#app .menu .lic")
        wait_until(lambda: self.b.count(".licbox pre"), SOON, "the licences overlay")
        self.b.advance(1500)
        self.b.click(".licbox .licclose")
        self.b.watch_redraws()
        self.b.advance(3000)
        self.assertEqual(self.b.redraws(), 0)

    def test_licences_fallback_text(self):
        fallback = "The licence list is made when the app is built - it is not in this build."
        cases = [("missing", (404, "text/plain", b"not found")),
                 ("server error", (500, "text/plain", b"broken")),
                 ("empty", (200, "text/plain", b""))]
        for name, answer in cases:
            with self.subTest(name):
                self.b.server.overrides["/THIRD-PARTY-NOTICES.txt"] = answer
                self.open_menu(report())
                self.b.click("#app .menu .lic")
                wait_until(lambda: self.b.count(".licbox pre"), SOON, "the licences overlay")
                self.assertEqual(self.b.texts(".licbox pre"), [fallback])
                self.assertEqual(self.b.count("#app .err"), 0)

    def test_two_presses_give_one_overlay(self):
        self.open_menu(report())
        self.b.js("const b = document.querySelector('#app .menu .lic'); b.click(); b.click();")
        wait_until(lambda: self.b.count(".licbox pre"), SOON, "the licences overlay")
        self.b.real_pause(0.3)  # a real pause for the second fetch
        self.assertEqual(self.b.count(".licbox"), 1)


# ---- Command tracking and diagnostic lines -----------------------------------------------------

class Tracking(PageTest):
    def test_slow_lines(self):
        cases = [(1500, None), (1501, "[main] slow: retry_now took 1.5 s"),
                 (2940, "[main] slow: retry_now took 2.9 s"), (4000, "[main] slow: retry_now took 4.0 s")]
        for delay, line in cases:
            with self.subTest(delay=delay):
                self.load(report(pending=1), behave={"retry_now": {"delay": delay}})
                self.b.click("#app .retry")
                self.b.advance(delay - 1)
                self.assertEqual(self.b.diag(), [])
                self.b.advance(1)
                self.assertEqual(self.b.diag(), [line] if line else [])

    def test_a_stuck_command_is_recorded_and_its_recovery_noted(self):
        self.load(report(pending=1), behave={"retry_now": {"hang": True}})
        self.b.advance(1000)
        self.b.click("#app .retry")  # starts at 1000 ms
        self.b.advance(3000)  # the check at 4000 sees it open exactly 3000 ms: not stuck
        self.assertIsNone(self.b.storage(STUCK_KEY))
        self.assertEqual(self.b.diag(), [])
        # n counts every open command, also those open for less than 3 s: here the poll of 4500.
        self.b.queue("state", {"hang": True})
        self.b.advance(500)
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 1500, 3000, 4500])
        self.b.advance(500)
        self.assertEqual(self.b.storage(STUCK_KEY),
                         compact({"cmd": "retry_now", "since": WALL_AT_LOAD + 1000,
                                  "at": WALL_AT_LOAD + 5000, "n": 2}))
        self.b.advance(1000)
        self.assertEqual(json.loads(self.b.storage(STUCK_KEY))["at"], WALL_AT_LOAD + 6000)
        self.assertEqual(self.b.diag(), [])
        self.b.advance(500)
        retry = self.b.calls("retry_now")[0]["n"]
        self.b.release(retry)  # settles at 6500 ms
        self.assertEqual(self.b.diag(), ["[main] slow: retry_now took 5.5 s"])
        self.b.advance(500)  # check at 7000: the poll of 4500 is not 3 s old yet
        self.assertEqual(self.b.diag(), ["[main] slow: retry_now took 5.5 s",
                                         "[main] recovered: retry_now was waiting 5.0 s"
                                         " (2 command(s) waiting at once)"])
        self.assertIsNone(self.b.storage(STUCK_KEY))
        # No poll joined the hung one; the refresh after the command follows it.
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 1500, 3000, 4500])
        self.b.release(self.b.calls("state")[3]["n"])
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 1500, 3000, 4500, 7000])

    def test_two_stuck_commands_hand_over_without_a_recovery_line(self):
        self.load(report(pending=1), behave={"retry_now": {"hang": True}, "open_box": {"hang": True}})
        self.b.click("#app .retry")  # at 0
        self.b.click("#app header .mopen")
        self.b.advance(500)
        self.b.click("#app .menu .openbox")  # at 500
        self.b.advance(4000)
        self.assertEqual(json.loads(self.b.storage(STUCK_KEY))["cmd"], "retry_now")
        self.b.release(self.b.calls("retry_now")[0]["n"])
        self.b.advance(500)  # check at 5000
        self.assertEqual(json.loads(self.b.storage(STUCK_KEY)),
                         {"cmd": "open_box", "since": WALL_AT_LOAD + 500, "at": WALL_AT_LOAD + 5000,
                          "n": 1})
        self.assertEqual([l for l in self.b.diag() if "recovered" in l], [])

    def test_last_run_line_at_load(self):
        cases = [(3600, 2, "4"), (3400, 1, "3")]
        for gap, n, seconds in cases:
            with self.subTest(gap=gap):
                since = WALL_AT_LOAD - 86400000
                record = compact({"cmd": "state", "since": since, "at": since + gap, "n": n})
                self.load(report(), storage={STUCK_KEY: record})
                time_text = self.b.js("return new Date(arguments[0]).toLocaleTimeString()", since + gap)
                line = ('[main] LAST RUN ENDED WHILE STUCK: waiting on "state" for %s s, last noted'
                        ' %s (%d command(s) waiting)' % (seconds, time_text, n))
                calls = [(c["cmd"], c["args"]) for c in self.b.calls() if c["cmd"] in ("state", "diag_log")]
                self.assertEqual(calls[:2], [("diag_log", {"text": line}), ("state", {})])
                self.assertIsNone(self.b.storage(STUCK_KEY))
        with self.subTest("a record that does not parse"):
            self.load(report(), storage={STUCK_KEY: "{not json"})
            self.assertEqual(self.b.diag(), [])
            self.assertIsNone(self.b.storage(STUCK_KEY))

    def test_view_name_from_the_address(self):
        record = compact({"cmd": "state", "since": 1000, "at": 2000, "n": 1})
        cases = [("", "main"), ("?view=", "main"), ("?x=1&view=side%20pane&view=b", "side pane")]
        for query, view in cases:
            with self.subTest(query=query):
                self.b.load(report(), query=query, storage={"diag.stuck." + view: record})
                lines = self.b.diag()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("[%s] LAST RUN ENDED WHILE STUCK: " % view), lines)

    def test_script_errors_and_unhandled_rejections(self):
        self.b.server.overrides["/__test/boom.js"] = (
            200, "text/javascript", b"// a faulty script\nthrow new Error('boom <here>');\n")
        self.load(report())
        self.b.js("window.__seen = [];"
                  "window.addEventListener('error', e => window.__seen.push([e.message, e.lineno]));"
                  "const s = document.createElement('script'); s.src = '/__test/boom.js';"
                  "document.head.appendChild(s);")
        wait_until(lambda: self.b.js("return window.__seen.length"), SOON, "the script error")
        message, line = self.b.js("return window.__seen[0]")
        self.assertEqual(line, 2)
        wait_until(lambda: self.b.diag(), SOON, "the error line")
        self.assertEqual(self.b.diag(), ["[main] error: %s @ boom.js:2" % message])

        cases = [
            ("Promise.reject('x'.repeat(500))", "[main] " + ("unhandled: " + "x" * 500)[:400]),
            ("Promise.reject(new Error('lost & <found>'))", "[main] unhandled: lost & <found>"),
            ("Promise.reject('No document chosen yet')", "[main] unhandled: No document chosen yet"),
        ]
        for script, expected in cases:
            with self.subTest(script):
                self.load(report())
                self.b.js("const s = document.createElement('script'); s.textContent = arguments[0];"
                          "document.head.appendChild(s);", script)
                wait_until(lambda: self.b.diag(), SOON, "the unhandled line")
                self.assertEqual(self.b.diag(), [expected])
        self.assertEqual(len(cases[0][1]), 407)

    def test_failures_the_page_handles_make_no_lines(self):
        self.load(report(pending=1, inbox=[entry(1, "a")]), clipboard="fail", execCopy="throw")
        self.b.queue("retry_now", {"fail": "nope"})
        self.b.click("#app .retry")
        self.b.queue("state", {"fail": "poll failed"})
        self.b.queue("retry_now", {"reject": "host gone"})
        self.b.click("#app .retry")
        self.b.advance(1500)
        self.tick(1)
        self.b.click("#app .copysel")
        self.b.server.overrides["/THIRD-PARTY-NOTICES.txt"] = (500, "text/plain", b"")
        self.b.click("#app header .mopen")
        self.b.click("#app .menu .lic")
        wait_until(lambda: self.b.count(".licbox pre"), SOON, "the licences overlay")
        self.b.real_pause(0.3)  # room for a stray rejection event
        self.b.advance(100)
        self.assertEqual(self.b.diag(), [])

    def test_a_failing_diag_log_is_ignored(self):
        # A line that fails is lost: no retry, no line about it, no error bar; and diag_log is
        # never tracked, so one that hangs is never reported as stuck.
        for how in ({"fail": "log folder missing"}, {"reject": "host gone"}, {"hang": True}):
            with self.subTest(how=how):
                self.load(report(pending=1), behave={"diag_log": how, "retry_now": {"delay": 2000}})
                self.b.click("#app .retry")
                self.b.advance(2000)
                self.b.real_pause(0.3)
                self.b.advance(5000)
                self.assertEqual(len(self.b.calls("diag_log")), 1)
                self.assertEqual(self.b.count("#app .err"), 0)
                self.assertIsNone(self.b.storage(STUCK_KEY))


# ---- Button feedback ---------------------------------------------------------------------------

class Feedback(PageTest):
    def marks(self):
        return self.b.js("const e = window.__pressed;"
                         "return [['fbx-press', 'fbx-busy', 'fbx-ok', 'fbx-bad'].filter(c =>"
                         " e.classList.contains(c)), e.getAttribute('aria-busy')];")

    def press_retry(self, real=False):
        self.b.js("window.__pressed = document.querySelector('#app .retry');")
        if real:
            self.b.real_click("#app .retry")
        else:
            self.b.click("#app .retry")

    def test_installed_once_with_its_style(self):
        self.load(report())
        self.assertEqual(self.b.js(
            "const s = document.querySelectorAll('#fbx-style');"
            "const link = document.querySelector('link[rel=stylesheet]');"
            "return [window.__fbxOn, s.length, s[0].tagName, s[0].parentElement === document.head,"
            " !!(link.compareDocumentPosition(s[0]) & Node.DOCUMENT_POSITION_FOLLOWING),"
            " /fbx-busy[^}]*!important/.test(s[0].textContent),"
            " /@keyframes\\s+fbxPulse/.test(s[0].textContent), /@keyframes\\s+fbxSpin/.test(s[0].textContent)];"),
            [True, 1, "STYLE", True, True, True, True, True])

    def test_outcomes_and_their_times(self):
        cases = [
            # (behaviour, [(advance ms, expected marks after it)])
            ({"delay": 300}, [(0, []), (300, []), (2000, [])]),
            ({"delay": 100, "fail": "x"}, [(99, []), (1, ["fbx-bad"]), (1599, ["fbx-bad"]), (1, [])]),
            ({"delay": 2000}, [(349, []), (1, ["fbx-busy"]), (1649, ["fbx-busy"]), (1, ["fbx-ok"]),
                               (699, ["fbx-ok"]), (1, [])]),
            ({"delay": 2000, "fail": "x"}, [(350, ["fbx-busy"]), (1650, ["fbx-bad"]),
                                            (1599, ["fbx-bad"]), (1, [])]),
            ({"hang": True}, [(350, ["fbx-busy"]), (10000, ["fbx-busy"])]),
        ]
        for behaviour, steps in cases:
            with self.subTest(behaviour=behaviour):
                self.load(report(pending=1), behave={"retry_now": behaviour})
                self.press_retry()
                for ms, expected in steps:
                    self.b.advance(ms)
                    busy = "true" if "fbx-busy" in expected else None
                    self.assertEqual(self.marks(), [expected, busy],
                                     "at %d ms" % self.b.elapsed())

    def test_a_mouse_press_flashes_for_140_ms(self):
        self.load(report(pending=1), behave={"retry_now": {"hang": True}})
        self.press_retry(real=True)
        self.assertEqual(self.marks(), [["fbx-press"], None])
        self.b.advance(139)
        self.assertEqual(self.marks(), [["fbx-press"], None])
        self.b.advance(1)
        self.assertEqual(self.marks(), [[], None])
        self.b.advance(210)
        self.assertEqual(self.marks(), [["fbx-busy"], "true"])

    def own_button(self, disabled=False):
        """A control of the test's own, outside the page's redraws."""
        self.b.js("window.__pressed = document.createElement('button');"
                  "window.__pressed.disabled = arguments[0];"
                  "document.body.appendChild(window.__pressed);", disabled)

    def test_commands_tie_to_a_press_within_1500_ms(self):
        # The command is the timer's state poll at 1500 ms; it counts as the pressed control's.
        cases = [(100, True), (0, False)]  # (pressed at, tied)
        for pressed_at, tied in cases:
            with self.subTest(gap=1500 - pressed_at):
                self.load(report())
                self.own_button()
                self.b.advance(pressed_at)
                self.b.click("body > button")
                self.b.behave("state", {"delay": 400})
                self.b.advance(1500 - pressed_at + 350)
                self.assertEqual(self.marks(), [["fbx-busy"], "true"] if tied else [[], None])
        with self.subTest("pressed, then taken off the page"):
            self.load(report())
            self.own_button()
            self.b.advance(100)
            self.b.click("body > button")
            self.b.js("window.__pressed.remove();")
            self.b.behave("state", {"delay": 400})
            self.b.advance(1400 + 350)
            self.assertEqual(self.marks(), [[], None])
        with self.subTest("a disabled control"):
            self.load(report())
            self.own_button(disabled=True)
            self.b.advance(100)
            self.b.js("for (const t of ['pointerdown', 'click'])"
                      " window.__pressed.dispatchEvent(new MouseEvent(t, {bubbles: true}));")
            self.b.behave("state", {"delay": 400})
            self.b.advance(1400 + 350)
            self.assertEqual(self.marks(), [[], None])

    def test_a_second_flash_is_cut_short_by_the_first_timer(self):
        # Two failed commands tied to one control, 1500 ms apart: the first flash's timer removes
        # the class 1600 ms after the first failure, in the middle of the second flash.
        self.load(report(), behave={"state": {"fail": "x"}})
        self.own_button()
        self.b.advance(100)
        self.b.click("body > button")
        self.b.advance(1400)  # the poll of 1500 fails at once: red from 1500
        self.assertEqual(self.marks(), [["fbx-bad"], None])
        self.b.advance(100)
        self.b.click("body > button")
        self.b.advance(1400)  # the poll of 3000 fails: flashed again
        self.assertEqual(self.marks(), [["fbx-bad"], None])
        self.b.advance(99)
        self.assertEqual(self.marks(), [["fbx-bad"], None])
        self.b.advance(1)  # 3100: the first timer ends it
        self.assertEqual(self.marks(), [[], None])

    def test_two_busy_commands_on_one_control(self):
        # Pressed at 1600 ms; the state poll and the first relay pass both start at 3000 ms.
        cases = [({"delay": 1000}, {"delay": 2000, "fail": "x"}, "fbx-bad"),
                 ({"delay": 1000, "fail": "x"}, {"delay": 2000}, "fbx-ok")]
        for state, relay, flash in cases:
            with self.subTest(last=flash):
                self.load(report())
                self.own_button()
                self.b.advance(1600)
                self.b.click("body > button")
                self.b.queue("state", state)
                self.b.queue("relay_info", relay)
                self.b.advance(1400)
                self.assertEqual([c["at"] for c in self.b.calls("relay_info")], [3000])
                self.b.advance(350)
                self.assertEqual(self.marks(), [["fbx-busy"], "true"])
                self.b.advance(650)  # the first settles: nothing visible changes
                self.assertEqual(self.marks(), [["fbx-busy"], "true"])
                self.b.advance(1000)  # the second settles and decides the flash
                self.assertEqual(self.marks(), [[flash], None])


# ---- Look ----------------------------------------------------------------------------------------

class Look(PageTest):
    def style(self, css, *props):
        return self.b.js(
            "const e = document.querySelector(arguments[0]); if (!e) return null;"
            "const cs = getComputedStyle(e); return arguments[1].map(p => cs.getPropertyValue(p).trim());",
            css, list(props))

    def test_colours_type_and_stacking(self):
        self.load(report(pending=1, inbox=[entry(1, "a", added="d - t"), entry(2, "b")]))
        self.tick(2)
        self.b.click("#app header .mopen")
        self.b.queue("retry_now", {"fail": "x"})
        self.b.click("#app .retry")
        self.b.click("#app .copysel")
        cases = [
            (":root", ["--bg", "--card", "--line", "--text", "--dim", "--acc", "--acc2", "--ok", "--bad"],
             ["#0e0b0b", "#1c1414", "#3d2626", "#f6eaea", "#b39a98", "#ff5a4a", "#d42a1f", "#5ee08a",
              "#ff6b5a"]),
            ("body", ["margin-top", "background-color", "color", "font-size", "line-height"],
             ["0px", "rgb(14, 11, 11)", "rgb(246, 234, 234)", "14px", "19.6px"]),
            ("#app header h1", ["color", "font-size"], ["rgb(255, 90, 74)", "24px"]),
            ("#app .menu .choose", ["background-color", "color", "font-weight", "font-size",
                                    "border-top-left-radius", "padding-top", "padding-left"],
             ["rgb(255, 90, 74)", "rgb(255, 255, 255)", "700", "12px", "18px", "8px", "14px"]),
            ("#app .menu .mclose", ["background-color", "color"], ["rgba(0, 0, 0, 0)", "rgb(246, 234, 234)"]),
            ("#app .warn", ["background-color", "color", "border-top-color"],
             ["rgb(58, 23, 20)", "rgb(255, 201, 194)", "rgb(107, 42, 34)"]),
            ("#app .warn .retry", ["background-color", "color", "text-decoration-line"],
             ["rgba(0, 0, 0, 0)", "rgb(255, 90, 74)", "underline"]),
            ("#app .err", ["position", "bottom", "background-color", "color", "border-top-color"],
             ["fixed", "16px", "rgb(74, 23, 18)", "rgb(255, 214, 208)", "rgb(255, 107, 90)"]),
            ("#app .nrow.in", ["opacity"], ["0.6"]),
            ("#app .nrow.on", ["border-top-color"], ["rgb(255, 90, 74)"]),
            ("#app .menu .pin i", ["font-style", "font-weight", "font-size", "color"],
             ["normal", "800", "34px", "rgb(255, 90, 74)"]),
            ("#app .shade", ["position", "z-index", "background-color"], ["fixed", "10", "rgba(0, 0, 0, 0.55)"]),
            ("#app .menu", ["position", "z-index", "width"], ["fixed", "11", "520px"]),
            (".toast", ["position", "z-index", "bottom"], ["fixed", "30", "22px"]),
        ]
        for css, props, expected in cases:
            with self.subTest(css):
                got = self.style(css, *props)
                if css == ":root":
                    got = [g.lower() for g in got]
                if css == "#app .shade" and got:  # 0x8c / 255, written however the engine rounds
                    alpha = got[2].rsplit(",", 1)[-1].strip(" )")
                    self.assertAlmostEqual(float(alpha), 0x8c / 255, places=2)
                    got[2] = expected[2]
                self.assertEqual(got, expected)
        with self.subTest("fonts fall back"):
            family = self.style("body", "font-family")[0]
            self.assertTrue(family.startswith('"Segoe UI"') and family.endswith("sans-serif"), family)
            pin = self.style("#app .menu .pin i", "font-family")[0]
            self.assertTrue(pin.startswith("Consolas") and pin.endswith("monospace"), pin)

# ---- A user's data: long names, big inboxes, the keyboard --------------------------------------

LONG = "x" * 300
LONG_WORDS = ("word " * 60).strip()
DOC_WITH_UNDERSCORES = "Family_shopping_and_house_jobs_for_the_spring_2026_final_v3_with_Sams_notes.docx"
TAB, SHIFT, ENTER, ESCAPE, END, CONTROL = "\ue004", "\ue008", "\ue007", "\ue00c", "\ue010", "\ue009"


def settle_rows(b):
    """Waits until the page has measured every block of rows, which it does a few a frame."""
    b.js("if (window.__sizing) window.__sizing.disconnect(); window.__sized = 0;"
         "window.__sizing = new MutationObserver(list => { window.__sized += list.filter("
         " m => m.target.matches('.nblock')).length; });"
         "window.__sizing.observe(document.getElementById('app'),"
         " {subtree: true, attributes: true, attributeFilter: ['style']});")

    def quiet():
        b.js("window.__sized = 0;")
        b.frames(3)
        return b.js("return window.__sized;") == 0
    wait_until(quiet, SOON, "the blocks of rows measured")
    b.js("window.__sizing.disconnect();")


def many_notes(n, added_every=3):
    """n notes of ordinary length, newest first as the program sends them."""
    notes = []
    for i in range(1, n + 1):
        if i % 5 == 0:
            notes.append(entry(i, "List %d" % i, kind="list",
                               items=[("item %d of %d" % (j, i), j % 2 == 0) for j in range(4)]))
        else:
            notes.append(entry(i, "Note %d" % i, "\n".join("line %d of note %d, some words" % (j, i)
                                                           for j in range(i % 4 + 1)),
                               added="Phone notes.docx - Mon 12 Jan, 09:20" if i % added_every == 0 else ""))
    return notes[::-1]


class LongTexts(PageTest):
    SIZES = [(560, 720), (420, 520)]

    def tearDown(self):
        self.b.resize(560, 720)

    def broken_layout(self):
        """Everything that breaks the layout: boxes off the window, a page wider than the window,
        and boxes of the header's text that reach under the menu button."""
        return self.b.js("""
          const w = innerWidth, bad = [];
          const name = e => e.tagName.toLowerCase() + '.' + [...e.classList].join('.');
          for (const e of document.querySelectorAll('#app *, body > .toast, body > .licbox *')) {
            const r = e.getBoundingClientRect();
            if (r.width === 0 && r.height === 0) continue;
            if (r.left < -0.5 || r.right > w + 0.5) bad.push('off the window: ' + name(e));
          }
          if (document.scrollingElement.scrollWidth > w) bad.push('the page scrolls across');
          const button = document.querySelector('#app header .mopen').getBoundingClientRect();
          for (const e of document.querySelectorAll('#app header .grow, #app header .grow *')) {
            const r = e.getBoundingClientRect();
            if (r.right > button.left + 0.5 && r.bottom > button.top && r.top < button.bottom)
              bad.push('under the menu button: ' + name(e));
          }
          return bad;""")

    def test_long_names_and_notes_stay_inside_the_window(self):
        doc = "/home/ann/Documents/" + LONG + "/" + LONG_WORDS + ".docx"
        cases = [
            ("document name without spaces", dict(doc=doc, doc_name=LONG + ".docx", in_writer=True,
                                                  pending=2)),
            ("document name with spaces", dict(doc=doc, doc_name=LONG_WORDS + ".docx", in_writer=True,
                                               pending=2)),
            ("PC name without spaces", dict(name=LONG)),
            ("PC name with spaces", dict(name=LONG_WORDS)),
            ("note names", dict(inbox=[entry(1, LONG, LONG), entry(2, LONG_WORDS, LONG_WORDS),
                                       entry(3, kind="list", items=[(LONG, False), (LONG_WORDS, True)]),
                                       entry(4, text=LONG + "\n" + LONG)])),
            ("in the document with a long name", dict(inbox=[
                entry(1, "A", "b", added=DOC_WITH_UNDERSCORES + " - Mon 12 Jan, 09:20"),
                entry(2, "C", "d", added=LONG + " - Mon 12 Jan, 09:20")])),
            ("a note of 5,000 characters", dict(inbox=[entry(1, text="y" * 5000),
                                                       entry(2, text=("word " * 1000).strip())])),
            ("log lines and box folder", dict(log=[log_line(1, msg=LONG), log_line(2, "waiting", msg=LONG_WORDS)],
                                              box_dir="/home/ann/" + LONG, linked=False)),
        ]
        for width, height in self.SIZES:
            self.b.resize(width, height)
            for name, fields in cases:
                with self.subTest(name, size=(width, height)):
                    self.load(report(**fields))
                    self.assertEqual(self.broken_layout(), [])
                    self.b.click("#app header .mopen")
                    self.assertEqual(self.broken_layout(), [])
                    self.b.js("document.querySelector('#app .menu').scrollTop = 1e6;")
                    self.assertEqual(self.broken_layout(), [])

    def test_one_line_texts_end_in_an_ellipsis_and_carry_the_whole_text(self):
        doc = "/home/ann/Documents/" + LONG + ".docx"
        self.b.resize(420, 520)
        for words in (LONG, LONG_WORDS):
            with self.subTest(words=words[:9]):
                self.load(report(doc=doc, doc_name=words + ".docx", name=words,
                                 inbox=[entry(1, words, "body", added=words + " - Mon 12 Jan, 09:20")]))
                self.b.click("#app header .mopen")
                found = self.b.js("""
                  return ['#app header .sub', '#app .nt b', '#app .okline', '#app .menu .status span',
                          '#app .menu .doc b', '#app .menu .doc span'].map(css => {
                    const e = document.querySelector(css), cs = getComputedStyle(e);
                    return [css, cs.whiteSpace, cs.textOverflow, e.scrollWidth > e.clientWidth,
                            e.title === e.textContent,
                            Math.round(e.getBoundingClientRect().height) <= Math.ceil(parseFloat(cs.lineHeight) || 1.4 * parseFloat(cs.fontSize)) + 1];
                  });""")
                for css, white_space, overflow, cut, tooltip, one_line in found:
                    self.assertEqual((css, white_space, overflow, cut, tooltip, one_line),
                                     (css, "nowrap", "ellipsis", True, True, True))

    def test_the_error_bar_leaves_every_row_reachable(self):
        error = "Couldn't add to " + LONG + ": " + LONG_WORDS + " - the notes are waiting on the PC"
        for width, height in self.SIZES:
            with self.subTest(size=(width, height)):
                self.b.resize(width, height)
                self.load(report(pending=1, inbox=many_notes(12)))
                self.b.queue("retry_now", {"fail": error})
                self.b.click("#app .retry")
                self.assertEqual(self.b.texts("#app .err"), [error])
                self.assertEqual(self.broken_layout(), [])
                # The bar itself scrolls rather than cover the window.
                self.assertLessEqual(self.b.js("return document.querySelector('#app .err')"
                                               ".getBoundingClientRect().height"), 0.41 * height)
                # The last row scrolls up above it, also when the keyboard takes it there.
                above = ("const r = [...document.querySelectorAll('#app .nrow')].pop().getBoundingClientRect();"
                         "const e = document.querySelector('#app .err').getBoundingClientRect();"
                         "return r.bottom <= e.top + 0.5;")
                for _ in range(2):  # as a user would, to the end once the rows there are drawn
                    self.b.js("window.scrollTo(0, 1e6);")
                    self.b.frames()
                self.assertTrue(self.b.js(above))
                self.b.js("window.scrollTo(0, 0);"
                          "[...document.querySelectorAll('#app .nrow')].pop().querySelector('input.pick').focus();")
                self.b.frames()
                self.assertTrue(self.b.js(above))
                # Gone with the next command, and the room with it.
                self.b.click("#app .retry")
                self.assertEqual(self.b.count("#app .err"), 0)
                self.assertEqual(self.b.js("return getComputedStyle(document.getElementById('app'))"
                                           ".paddingBottom"), "24px")

    def test_the_toast_never_takes_a_click(self):
        # CHECK FOR UPDATES at the foot of the menu brings a toast over the foot's buttons.
        self.load(report(log=[log_line(1)] * 12))
        self.b.click("#app header .mopen")
        self.b.js("document.querySelector('#app .menu').scrollTop = 1e6;")
        self.b.click("#app .menu .chkupd")
        self.assertEqual(self.b.texts(".toast"), ["You have the newest version"])
        under = self.b.js(
            "const t = document.querySelector('.toast').getBoundingClientRect();"
            "const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);"
            "return hit.closest('.toast') ? 'the toast' : hit.closest('button').className;")
        actions = {"ghost chkupd": lambda: len(self.b.calls("check_update")) == 2,
                   "ghost ideab": lambda: self.b.count(".idea-wrap") == 1,
                   "ghost lic": lambda: self.b.count(".licbox") == 1}
        self.assertIn(under, actions)
        # The driver refuses a click on what something else covers.
        self.b.real_click("#app .menu ." + under.split()[-1])
        wait_until(actions[under], SOON, "the click under the toast")


class KeepPlace(PageTest):
    def test_space_keeps_the_focus_on_the_row_and_tab_goes_on_in_order(self):
        self.load(report(inbox=many_notes(5)))  # rows 5, 4, 3, 2, 1
        self.b.js("document.querySelector('#app .nrow[data-id=\"4\"] input.pick').focus();")
        self.b.press(" ")
        self.assertEqual(self.b.js("const a = document.activeElement;"
                                   "return [a.className, a.closest('.nrow').getAttribute('data-id'), a.checked]"),
                         ["pick", "4", True])
        self.assertEqual(self.b.texts("#app .selall"), ["1 ticked"])
        self.b.press(TAB)
        self.assertEqual(self.b.js("return document.activeElement.closest('.nrow').getAttribute('data-id')"), "3")
        self.b.press((SHIFT, TAB), (SHIFT, TAB))
        self.assertEqual(self.b.js("return document.activeElement.closest('.nrow').getAttribute('data-id')"), "5")

    def test_a_redraw_keeps_focus_scroll_and_selection(self):
        notes = many_notes(30, added_every=1000)
        self.load(report(inbox=notes, log=[log_line(i + 1) for i in range(40)]))
        # Where the user is: scrolled down the page, the focus on a row, text selected in a note.
        self.b.js("window.scrollTo(0, 900);")
        mark = self.b.js("""
          const rows = [...document.querySelectorAll('#app .nrow')];
          const top = rows.find(r => r.getBoundingClientRect().bottom > 0);
          const focus = rows[rows.indexOf(top) + 1];
          focus.querySelector('input.pick').focus({preventScroll: true});
          const body = rows[rows.indexOf(top) + 2].querySelector('.nb p, .nb ul');
          getSelection().selectAllChildren(body);
          return [top.getAttribute('data-id'), top.getBoundingClientRect().top,
                  focus.getAttribute('data-id'), getSelection().toString()];""")
        top_id, top_at, focus_id, selected = mark
        # A new note comes in at the top, another goes into the document, a line is logged.
        notes[0] = dict(notes[0], added="Phone notes.docx - Mon 12 Jan, 09:30")
        self.b.set_state(report(inbox=[entry(31, "New")] + notes, log=[log_line(9)] + [log_line(i + 1) for i in range(40)]))
        self.b.advance(1500)
        self.assertEqual(self.rows()[0]["title"], "New")
        self.assertEqual(self.b.js("""
          const top = document.querySelector('#app .nrow[data-id="' + arguments[0] + '"]');
          return [Math.round(top.getBoundingClientRect().top - arguments[1]),
                  document.activeElement.closest('.nrow').getAttribute('data-id'),
                  getSelection().toString()];""", top_id, top_at), [0, focus_id, selected])

        # The menu's and its log box's scroll stay through redraws, CHECK FOR UPDATES among them.
        self.b.click("#app header .mopen")
        self.b.js("const m = document.querySelector('#app .menu'); m.scrollTop = 1e6;"
                  "document.querySelector('#app .menu .log').scrollTop = 120;")
        before = self.b.js("return [document.querySelector('#app .menu').scrollTop,"
                           " document.querySelector('#app .menu .log').scrollTop]")
        self.assertGreater(before[0], 0)
        self.b.click("#app .menu .chkupd")
        self.b.set_state(report(inbox=[entry(31, "New")] + notes, pending=2,
                                log=[log_line(8), log_line(9)] + [log_line(i + 1) for i in range(40)]))
        self.b.advance(1500)
        self.assertEqual(self.b.count("#app .warn"), 1)
        self.assertEqual(self.b.js("return [document.querySelector('#app .menu').scrollTop,"
                                   " document.querySelector('#app .menu .log').scrollTop]"), before)

    def test_the_rings_last_their_whole_time_through_redraws(self):
        # (button, how its command ends, the ring, how long it shows)
        cases = [("#app .retry", {"delay": 100, "fail": "disk full"}, "fbx-bad", 1600),
                 ("#app .menu .opendoc", {"delay": 2000}, "fbx-ok", 700)]
        for css, behaviour, ring, ms in cases:
            with self.subTest(ring):
                self.load(report(pending=1), behave={"retry_now": behaviour, "open_doc": behaviour})
                if "menu" in css:
                    self.b.click("#app header .mopen")
                self.b.js("window.__pressed = document.querySelector(arguments[0]);", css)
                self.b.set_state(report(pending=1, log=[log_line(1)]))  # the refresh redraws
                self.b.click(css)
                settled = behaviour["delay"]
                self.b.advance(settled)
                self.assertTrue(self.b.js("return document.querySelector(arguments[0]) === window.__pressed"
                                          " && window.__pressed.classList.contains(arguments[1])", css, ring))
                self.assertEqual(self.b.count("#app .menu .log .ll"), 1 if "menu" in css else 0)
                self.b.advance(ms - 1)
                self.assertTrue(self.b.js("return window.__pressed.classList.contains(arguments[0])", ring))
                self.b.advance(1)
                self.assertFalse(self.b.js("return window.__pressed.classList.contains(arguments[0])", ring))


class BigInbox(PageTest):
    def changes_during(self, script, *args):
        """What a step changes in the app element: [(the note row it falls in, or the region's
        class, kind of change)], each once."""
        self.b.js("window.__records = [];"
                  "window.__seen = new MutationObserver(list => window.__records.push(...list));"
                  "window.__seen.observe(document.getElementById('app'),"
                  " {childList: true, subtree: true, attributes: true, characterData: true});")
        self.b.js(script, *args)
        self.b.flush()
        return sorted(set(tuple(c) for c in self.b.js("""
          const app = document.getElementById('app');
          window.__seen.disconnect();
          return window.__records.concat(window.__seen.takeRecords()).map(m => {
            const at = m.target.nodeType === 1 ? m.target : m.target.parentElement;
            const row = at.closest('.nrow');
            if (row) return ['row ' + row.getAttribute('data-id'), m.type];
            let part = at; while (part !== app && part.parentElement !== app) part = part.parentElement;
            const added = [...m.addedNodes].map(n => n.nodeType === 1 && n.matches('.nrow') ? 'row ' + n.getAttribute('data-id') : '');
            return [part === app ? 'app' : part.className, m.type + (added.join('') ? ' ' + added.join(' ') : '')];
          });""")))

    def test_five_thousand_notes_change_only_what_changed(self):
        notes = many_notes(5000)
        self.load(report(inbox=notes))
        self.assertEqual(self.b.count("#app .nrow"), 5000)
        settle_rows(self.b)
        with self.subTest("a tick"):
            self.assertEqual(self.changes_during(
                "document.querySelector('#app .nrow[data-id=\"4000\"]').click();"),
                [("lbar", "characterData"), ("lbar", "childList"), ("row 4000", "attributes")])
        with self.subTest("a new note by poll"):
            # The first block of rows takes the row and is measured again.
            self.b.set_state(report(inbox=[entry(5001, "New")] + notes))
            self.assertEqual(self.changes_during("window.__standin.advance(1500);"),
                             [("nlist", "attributes"), ("nlist", "childList row 5001")])
        with self.subTest("opening the menu"):
            self.assertEqual(self.changes_during("document.querySelector('#app header .mopen').click();"),
                             [("app", "childList")])

    def test_a_note_of_megabytes_draws_like_a_short_one(self):
        word = "z" * (4 << 20)
        lines = "\n".join("line %d" % i for i in range(1000))
        items = [("i" * 100000, False)] + [("item %d" % i, True) for i in range(3)]
        # Handed over by a poll: the test's page file cannot carry megabytes quickly.
        self.load(report())
        self.b.set_state(report(inbox=[entry(1, word, word), entry(2, text="first\n" + lines),
                                       entry(3, kind="list", items=items)]))
        self.b.advance(1500)
        shown = self.b.js("""return [...document.querySelectorAll('#app .nrow')].map(r => {
            const p = r.querySelector('.nb p'), b = r.querySelector('.nt b');
            return [b.textContent.length, b.title.length, p ? p.textContent.length : null,
                    p ? p.querySelectorAll('br').length : null,
                    [...r.querySelectorAll('li')].map(li => li.textContent.length)];});""")
        # A line keeps 800 px of advance and the paragraph ten lines of 620 px, each character
        # counted at 0.5 px; an item is drawn whole.
        self.assertEqual(shown, [[1600, 1600, 12400, 0, []],
                                 [5, 5, len("line 0\nline 1\nline 2\nline 3\nline 4\nline 5") - 5, 5, []],
                                 [9, 9, None, None, [100002, 8, 8, 8]]])
        # COPY still gives the whole note.
        self.tick(1)
        self.b.click("#app .copysel")
        self.assertEqual(self.b.js("return window.__standin.clip.written.map(t => t.length)"),
                         [2 * len(word) + 1])

    def test_rows_of_hostile_megabytes_stay_small(self):
        hebrew = "".join(chr(0x5d0 + i * 7 % 27) + (" " if i % 6 == 5 else "") for i in range(1 << 20))
        texts = [
            ("zero-width spaces", "x" + "\u200b" * (2 << 20) + " END"),
            ("letters under a thousand marks", ("a" + "\u0301\u0316" * 500) * 2000),
            ("narrow spaces", "\u200a\u2009" * (1 << 20)),
            ("bidi controls", "\u202b\u2067" * (1 << 20)),
            ("an override that never ends", "\u202e" + hebrew),
            ("quotes", '"&' * (1 << 20)),
        ]
        self.load(report())
        self.b.set_state(report(inbox=[entry(i + 1, text, text, added=text) for i, (_, text) in enumerate(texts)]))
        self.b.advance(1500)
        sizes = self.b.js("return [...document.querySelectorAll('#app .nrow')].map(r => r.outerHTML.length);")
        for (name, text), size in zip(texts, sizes):
            with self.subTest(name):
                # Five texts (the title and the in-the-document line twice, with their tooltips)
                # of at most 16,384 UTF-16 units and a run's part, each character escaped to six
                # at the most.
                self.assertLess(size, 5 * 6 * (16384 + 1200) + 600)

class Cuts(PageTest):
    """A row holds only what can show of a long note, and shows it exactly as the whole note would
    show: the window looks the same when the row is swapped for a twin drawn from the whole texts."""

    def shot(self):
        """The pixels of the window down to the row's end."""
        self.b.frames(2)
        bottom = self.b.js("return Math.ceil(document.querySelector('#app .nrow').getBoundingClientRect().bottom);")
        return self.b.screen_rows(bottom + 2)

    def differ(self, before, after):
        """How many pixels differ by more than the edges of a box drawn in another layer do."""
        return sum(1 for p, q in zip(before, after) for i in range(0, len(p), 3)
                   if max(abs(p[i + k] - q[i + k]) for k in range(3)) > 24)

    def test_a_cut_row_looks_as_the_whole_note_would(self):
        words = " ".join("word%d" % i for i in range(3000))  # enough for every text to be cut

        def run(chars, n):
            """n characters taken from chars in turn."""
            return "".join(chars[i % len(chars)] for i in range(n))

        def hostile(chars, n):
            """The run between a letter and a word that shows right after it, then words."""
            return "x" + run(chars, n) + " END " + words

        narrow = [chr(c) for c in list(range(0x2000, 0x200b)) + [0x202f, 0x205f]]
        marks = [chr(c) for c in range(0x300, 0x370)]
        hebrew = "".join(chr(0x5d0 + i * 7 % 27) + (" " if i % 6 == 5 else "") for i in range(3000))
        cases = [
            # (what, the text's field, its whole text). A run is as long as lets the word after
            # it show in the whole row of a window 560 px wide. On one line, where a longer run of
            # narrow spaces would not show more, a run of a few dozen: past that the engine ends
            # the whole line by the average width of all its characters (it looks for the place
            # to cut the line only as far as twice the box's width in average characters), so
            # where its ellipsis stands depends on what the line holds far out of sight.
            ("a run of blanks, then words", "body", "start" + " " * 3000 + words),
            ("letters under marks", "body", "a\u0301\u0323\u0330\u0308" * 2000 + " " + words),
            ("lines of blanks", "body", "\n".join(" " * 900 + "line %d" % i for i in range(8))),
            ("a title of blanks and words", "title", "start" + " " * 1000 + words),
            ("blanks in the document line", "added", " " * 1000 + words),
            ("hair spaces", "body", hostile("\u200a", 2100)),
            ("hair spaces", "title", hostile("\u200a", 30)),
            ("hair spaces", "added", hostile("\u200a", 40)),
            ("thin spaces", "body", hostile("\u2009", 700)),
            ("thin spaces", "title", hostile("\u2009", 25)),
            ("narrow spaces of every kind", "body", hostile(narrow, 350)),
            ("narrow spaces of every kind", "title", hostile(narrow, 40)),
            ("narrow spaces of every kind", "added", hostile(narrow, 40)),
            ("zero-width spaces", "body", hostile("\u200b", 30000)),
            ("zero-width spaces", "title", hostile("\u200b", 30000)),
            ("zero-width spaces", "added", hostile("\u200b", 30000)),
            ("joiners and non-joiners", "body", hostile("\u200d\u200c", 30000)),
            ("joiners and non-joiners", "title", hostile("\u200d\u200c", 30000)),
            ("byte order marks and word joiners", "body", hostile("\ufeff\u2060", 30000)),
            ("byte order marks and word joiners", "added", hostile("\ufeff\u2060", 30000)),
            ("soft hyphens", "body", hostile("\u00ad", 30000)),
            ("soft hyphens", "title", hostile("\u00ad", 30000)),
            ("format characters of every kind", "body",
             hostile([chr(c) for c in (0x200e, 0x2061, 0x2062, 0x2063, 0x2064, 0x206a, 0x206f, 0x180e)],
                      30000)),
            ("bidi controls", "body", hostile("\u202a\u202b\u202c\u202c\u2066\u2067\u2069\u2069", 24000)),
            ("bidi controls", "title", hostile("\u202b\u202d\u202c\u202c\u2067\u2068\u2069\u2069", 24000)),
            ("bidi controls", "added", hostile("\u202e\u202c\u2067\u2069", 24000)),
            ("an override to the right to left", "title",
             "\u202e" + run("abcdefghij ", 3000) + "\u202c END " + words),
            ("an override to the right to left", "body",
             "\u202e" + run("abcdefghij ", 15000) + "\u202c END " + words),
            ("right-to-left writing", "title", hebrew + " END " + words),
            ("right-to-left writing", "body", hebrew * 5),
            ("right-to-left writing", "added", hebrew + " END " + words),
            ("one mark, many times", "body", hostile("\u0301", 20000)),
            ("one mark, many times", "title", hostile("\u0301", 2000)),
            ("marks of every kind", "body", hostile(marks, 20000)),
            ("marks of every kind", "added", hostile(marks, 20000)),
            ("enclosing marks", "body", hostile("\u20dd\u20de", 20000)),
            ("a mark first met far into a run of another", "body",
             hostile(["\u0301"] * 200 + ["\u20dd"] * 5000, 5200)),
            ("an override opened inside a long run of joiners", "title",
             "x" + "\u200d" * 300 + "\u202e" + "\u200d" * 300 + " END " + run("abcdefghij ", 3000) +
             "\u202c " + words),
            ("an override opened inside a long run of joiners", "body",
             "x" + "\u200d" * 300 + "\u202e" + "\u200d" * 300 + " END " + run("abcdefghij ", 800) +
             "\u202c " + words),
            ("marks no font here has, drawn as boxes", "body", hostile("\u0901", 250)),
            ("marks no font here has, drawn as boxes", "title", hostile("\u0901", 30)),
            ("letters that advance nothing in the fonts here", "body", hostile("\U00010300", 20000)),
            ("variation selectors", "body", hostile(["\ufe0f", "\ufe00", "\U000e0100"], 20000)),
            ("tag characters", "title", hostile([chr(c) for c in range(0xe0020, 0xe0080)], 20000)),
            ("fillers", "body", hostile("\u3164\u115f\uffa0", 20000)),
        ]
        for name, field, text in cases:
            with self.subTest(name, field=field):
                note = {"title": entry(1, text, "body"), "body": entry(1, "Body", text),
                        "added": entry(1, "Added", "body", added="Phone notes.docx - " + text)}[field]
                self.load(report())
                self.b.set_state(report(inbox=[note]))
                self.b.advance(1500)
                n = note["note"]
                title, body, added = n["title"].strip(), n["text"].strip(), note["added"]
                shown = self.b.js("""
                  const row = document.querySelector('#app .nrow'), ok = row.querySelector('.okline');
                  return {title: row.querySelector('.nt b').textContent,
                          body: row.querySelector('.nb p').textContent,
                          added: ok && ok.textContent.slice('\u2713 in '.length)};""")
                whole = {"title": title, "body": body.replace("\n", ""), "added": added}
                self.assertLess(len(shown[field]), len(whole[field]), "the row holds less than the note")
                before = self.shot()
                # The twin: the same row with the whole texts put in, in its place.
                self.b.js("""
                  const row = document.querySelector('#app .nrow'), twin = row.cloneNode(true);
                  twin.dataset.id = 'twin';
                  const [title, body, added] = arguments;
                  twin.querySelector('.nt b').textContent = title;
                  const p = twin.querySelector('.nb p');
                  p.textContent = ''; body.split('\\n').forEach((line, i) => {
                    if (i) p.append(document.createElement('br')); p.append(line); });
                  const ok = twin.querySelector('.okline');
                  if (ok) ok.textContent = '\u2713 in ' + added;
                  row.replaceWith(twin);""", title, body, added)
                after = self.shot()
                self.assertEqual(len(after), len(before), "the row's height changed")
                self.assertEqual(self.differ(before, after), 0, "pixels that changed")

    def test_a_checklist_of_fifty_thousand_items_draws_like_a_short_one(self):
        # Some items look like the joins between items in the reply's text.
        items = [(('item %d },{"t": ]},"added":' if i % 997 == 0 else "item %d to buy") % i, i % 3 == 0)
                 for i in range(50000)]
        self.load(report())
        self.b.set_state(report(inbox=[entry(1, kind="list", items=items)]))
        self.b.advance(1500)
        shown, height, line = self.b.js("""
          const row = document.querySelector('#app .nrow'), ul = row.querySelector('ul');
          return [[...ul.children].map(li => [li.className, li.textContent]),
                  row.getBoundingClientRect().height, parseFloat(getComputedStyle(ul).lineHeight)];""")
        self.assertEqual(shown, [["done" if done else "", ("\u2612 " if done else "\u2610 ") + t]
                                 for t, done in items[:200]] + [["more", "and 49,800 more items"]])
        self.assertLess(height, 202 * line + 60)  # the items, the count and the title
        self.tick(1)
        self.b.click("#app .copysel")
        copied = self.b.js("return window.__standin.clip.written[0].split('\\n');")
        self.assertEqual(copied, [("[x] " if done else "[ ] ") + t for t, done in items])


class Keyboard(PageTest):
    def focused(self):
        return self.b.js("const a = document.activeElement;"
                         "return a === document.body ? 'body' : a.tagName.toLowerCase() + '.' + [...a.classList].join('.');")

    def ring(self, css):
        return self.b.js("const cs = getComputedStyle(document.querySelector(arguments[0]));"
                         "return [cs.outlineStyle, cs.outlineWidth];", css)

    def test_focus_rings_on_buttons_rows_boxes_and_switches(self):
        self.load(report(inbox=many_notes(3)))
        cases = [("#app header .mopen", "#app header .mopen"),
                 ("#app .selall input", "#app .selall .box"),
                 ("#app .nrow input.pick", "#app .nrow"),
                 ("#app .addall", "#app .addall")]
        self.b.js("document.body.focus();")
        seen = []
        for _ in range(6):
            self.b.press(TAB)
            for control, drawn in cases:
                if self.b.js("return document.activeElement === document.querySelector(arguments[0])", control):
                    seen.append(control)
                    self.assertEqual(self.ring(drawn), ["solid", "2px"], control)
        self.assertEqual(sorted(set(seen)), sorted(c for c, _ in cases))
        self.b.click("#app header .mopen")
        self.b.js("document.querySelector('#app .menu input.autoadd').focus();")
        self.assertEqual(self.ring("#app .menu .sw:has(input.autoadd) > span"), ["solid", "2px"])

    def test_a_rows_ring_is_whole_at_the_edge_of_its_block(self):
        # A block of rows clips what is drawn outside it: it must hold the ring of its first row.
        self.load(report(inbox=many_notes(200)))
        self.b.js("document.querySelector('#app .nblock + .nblock').scrollIntoView();")
        self.b.frames(2)
        self.b.js("document.querySelector('#app .nblock + .nblock .nrow input.pick').focus();")
        self.assertEqual(self.b.js("""
          const row = document.activeElement.closest('.nrow'), cs = getComputedStyle(row);
          const reach = parseFloat(cs.outlineWidth) + parseFloat(cs.outlineOffset);
          const r = row.getBoundingClientRect(), b = row.closest('.nblock').getBoundingClientRect();
          return [reach > 0, r.left - reach >= b.left, r.right + reach <= b.right,
                  r.top - reach >= b.top];"""), [True, True, True, True])

    def test_the_menu_takes_the_focus_and_gives_it_back(self):
        self.load(report(inbox=many_notes(3)))
        self.b.js("document.querySelector('#app header .mopen').focus();")
        self.b.press(ENTER)
        self.assertEqual(self.b.count("#app .menu"), 1)
        self.assertEqual(self.focused(), "aside.menu")
        inside = "return !!document.activeElement.closest('#app .menu')"
        n = self.b.js("return document.querySelectorAll('#app .menu button, #app .menu input').length")
        for _ in range(n + 2):
            self.b.press(TAB)
            self.assertTrue(self.b.js(inside), self.focused())
        self.b.js("document.querySelector('#app .menu .mclose').focus();")
        self.b.press((SHIFT, TAB))
        self.assertEqual(self.focused(), "button.ghost.ideab")
        self.b.press(ESCAPE)
        self.assertEqual(self.b.count("#app .menu"), 0)
        self.assertEqual(self.focused(), "button.ico.mopen")
        # Opened from the link in the bar, it goes back there.
        self.load(report(inbox=many_notes(3), **NO_DOC))
        self.b.js("document.querySelector('#app .warn .mopen').focus();")
        self.b.press(ENTER)
        self.b.click("#app .menu .mclose")
        self.assertEqual(self.focused(), "button.link.mopen")

    def test_a_question_takes_the_focus_and_gives_it_back(self):
        self.load(report(inbox=many_notes(3, added_every=1000)))
        self.tick(2)
        self.b.js("document.querySelector('#app .delsel').focus();")
        self.b.press(ENTER)
        self.assertIsNotNone(self.ask())
        self.assertEqual(self.focused(), "button.ghost.askno")
        for expected in ("button.askyes", "button.ghost.askno", "button.askyes"):
            self.b.press(TAB)
            self.assertEqual(self.focused(), expected)
        self.b.press(ESCAPE)
        self.assertIsNone(self.ask())
        self.assertActions([])
        self.assertEqual(self.focused(), "button.ghost.delsel")

    def test_the_idea_form_takes_the_focus_and_gives_it_back(self):
        self.load(report())
        self.b.click("#app header .mopen")

        def open_form():
            self.b.js("document.querySelector('#app .menu .ideab').focus();")
            self.b.press(ENTER)
            # The app module and the version query are real asynchronous work; the focus follows
            # 30 ms after the form shows.
            wait_until(lambda: self.b.count(".idea-wrap"), SOON, "the idea form")
            self.b.advance(30)
            self.assertEqual(self.focused(), "textarea.")

        open_form()
        for expected in ("input.", "button.no", "button.go", "textarea.", "input."):
            self.b.press(TAB)
            self.assertEqual(self.focused(), expected)
        self.b.press((SHIFT, TAB), (SHIFT, TAB))
        self.assertEqual(self.focused(), "button.go")
        self.b.press(ESCAPE)  # closes the form, not the menu under it
        self.assertEqual((self.b.count(".idea-wrap"), self.b.count("#app .menu")), (0, 1))
        self.assertEqual(self.focused(), "button.ghost.ideab")
        open_form()
        self.b.js("document.querySelector('.idea-wrap .no').focus();")
        self.b.press(ENTER)
        self.assertEqual(self.b.count(".idea-wrap"), 0)
        self.assertEqual(self.focused(), "button.ghost.ideab")

    def test_the_licences_take_the_focus_and_give_it_back(self):
        self.load(report())
        self.b.click("#app header .mopen")
        self.b.js("document.querySelector('#app .menu .lic').focus();")
        self.b.press(ENTER)
        wait_until(lambda: self.b.count(".licbox pre"), SOON, "the licences overlay")
        self.assertEqual(self.focused(), "pre.")
        for expected in ("button.licclose", "pre.", "button.licclose"):
            self.b.press(TAB)
            self.assertEqual(self.focused(), expected)
        self.b.press(ENTER)
        self.assertEqual(self.b.count(".licbox"), 0)
        self.assertEqual(self.focused(), "button.ghost.lic")


# The row the user reads: the first one from 60 px down the window (not a gap between rows).
ROW_READ = ("let row = null; for (let y = 60; !row && y < innerHeight; y += 4)"
            " row = document.elementFromPoint(innerWidth / 2, y).closest('.nrow');")


class OneList(PageTest):
    """However long the list, it is one list of every note, whole from the first frame: the scroll
    bar and End reach the last, Tab the neighbours of the focused row, Ctrl+A and a copy every
    note; and the row the user reads stays put while the others come into view."""

    def setUp(self):
        super().setUp()
        self.notes = many_notes(5000)
        self.load(report(inbox=self.notes))

    def row_box(self, id):
        return self.b.js("const r = document.querySelector('#app .nrow[data-id=\"' + arguments[0] + '\"]')"
                         ".getBoundingClientRect(); return [r.top, r.bottom, innerHeight];", id)

    def focused_row(self):
        return self.b.js("const a = document.activeElement; return a.matches('input.pick') ?"
                         " a.closest('.nrow').dataset.id : a.tagName;")

    def test_end_reaches_the_last_note_at_once(self):
        for when in ("at load", "measured"):
            with self.subTest(when):
                if when == "measured":
                    settle_rows(self.b)
                    height = self.b.js("return document.documentElement.scrollHeight;")
                self.b.js("window.scrollTo(0, 0); document.activeElement.blur();")
                self.b.frames(2)
                self.b.press(END)
                self.b.frames(2)
                top, bottom, window_height = self.row_box(1)  # the oldest note is the last row
                self.assertGreaterEqual(top, 0)
                self.assertLessEqual(bottom, window_height)
                self.assertEqual(self.b.js("return document.documentElement.scrollHeight - innerHeight"
                                           " - scrollY;"), 0)
                self.b.frames(20)  # and there it stays while the page measures the blocks
                self.assertAlmostEqual(self.row_box(1)[0], top, delta=1)
                if when == "measured":  # the measured page is as high as it was
                    self.assertEqual(self.b.js("return document.documentElement.scrollHeight;"), height)

    def assert_rows_move_by_the_scroll(self, by, steps=12):
        """Whichever row the user reads moves by just the scroll, in the frame that shows it."""
        for _ in range(steps):
            read = self.b.js(ROW_READ + "return row.dataset.id;")
            top = self.row_box(read)[0]
            self.assertAlmostEqual(self.b.js_async(
                "const row = document.querySelector('#app .nrow[data-id=\"' + arguments[0] + '\"]');"
                "window.scrollBy(0, arguments[1]);"
                "requestAnimationFrame(() => window.__standin.realSetTimeout(() => done(row.getBoundingClientRect().top)));",
                read, by), top - by, delta=1)

    def test_the_row_read_stays_while_others_come_into_view(self):
        # Right after the load, End shows the last rows; the rows above them stand at heights
        # estimated from their texts until they are drawn, as the user scrolls up over them.
        self.b.js("document.activeElement.blur();")
        self.b.press(END)
        self.b.frames(2)
        self.assert_rows_move_by_the_scroll(-600)

    def test_notes_that_come_and_go_far_away_move_nothing(self):
        # The user reads in the middle. Far above, a block's notes all go and notes come into
        # another; far below, a block grows past twice its size and is split. The row read stays,
        # and so it does as the user scrolls over the changed rows, and End reaches the last.
        self.b.js("document.activeElement.blur(); window.scrollTo(0, document.documentElement.scrollHeight / 2);")
        self.b.frames(3)
        read, at = self.b.js(ROW_READ + "return [row.dataset.id,"
                             " [...document.querySelectorAll('#app .nrow')].indexOf(row)];")
        top = self.row_box(read)[0]
        block = 64  # rows of a block as first drawn
        gone = set(range((at // block - 4) * block, (at // block - 3) * block))
        notes = [n for i, n in enumerate(self.notes) if i not in gone]
        above = (at // block - 6) * block + 5
        below = (at // block + 5) * block + 10 - len(gone)
        new_id = iter(range(10001, 20000))
        notes[below:below] = [entry(next(new_id), "New below %d" % i, "a line") for i in range(100)]
        notes[above:above] = [entry(next(new_id), "New above %d" % i, "a line") for i in range(20)]
        self.b.set_state(report(inbox=notes))
        self.b.advance(1500)
        self.b.frames(3)
        self.assertEqual(self.b.count("#app .nrow"), len(notes))
        self.assertAlmostEqual(self.row_box(read)[0], top, delta=1)
        self.assert_rows_move_by_the_scroll(-600, steps=30)
        self.b.js("window.scrollTo(0, document.documentElement.scrollHeight / 2);")
        self.b.frames(3)
        self.assert_rows_move_by_the_scroll(600, steps=30)
        self.b.press(END)
        self.b.frames(2)
        last = str(notes[-1]["id"])
        row_top, row_bottom, window_height = self.row_box(last)
        self.assertLessEqual(row_bottom, window_height)
        self.assertEqual(self.b.js("return document.documentElement.scrollHeight - innerHeight - scrollY;"), 0)

    def test_the_whole_list_from_the_first_frame(self):
        self.assertEqual(self.b.count("#app .nrow"), 5000)  # every row is in the document
        height = self.b.js("return document.documentElement.scrollHeight;")
        whole = whole_height(self.b)
        self.assertLess(abs(height - whole), 0.1 * whole)
        # A drag of the scroll bar to the bottom shows the oldest note, and a page down from the
        # top the rows under the first screen, in the frame that shows the move.
        shows = ("requestAnimationFrame(() => window.__standin.realSetTimeout(() => {"
                 " const at = (y) => { const e = document.elementFromPoint(innerWidth / 2, y);"
                 "   const row = e && e.closest('.nrow'); return row && row.dataset.id; };"
                 " done([at(20), at(innerHeight / 2), at(innerHeight - 40)]); }));")
        self.assertEqual(self.b.js_async("window.scrollTo(0, document.documentElement.scrollHeight);" + shows)[2], "1")
        rows = self.b.js_async("window.scrollTo(0, 0); window.scrollBy(0, innerHeight - 40);" + shows)
        self.assertTrue(all(rows), rows)
        self.assertGreater(int(rows[0]), 4980)

    def test_tab_reaches_the_neighbours_after_scrolling_far(self):
        ids = [str(n["id"]) for n in self.notes]
        at = 100
        # A row is focused as the user would: where it shows.
        self.b.js("document.querySelectorAll('#app .nrow')[arguments[0]].closest('.nblock').scrollIntoView();", at)
        self.b.frames(2)
        self.b.js("document.querySelectorAll('#app .nrow input.pick')[arguments[0]].focus();", at)
        self.assertEqual(self.focused_row(), ids[at])
        self.b.js("window.scrollBy(0, 40 * innerHeight);")
        self.b.frames(3)
        self.b.press(TAB)
        self.assertEqual(self.focused_row(), ids[at + 1])
        self.b.js("window.scrollTo(0, 1e8);")
        self.b.frames(3)
        self.b.press((SHIFT, TAB), (SHIFT, TAB))
        self.assertEqual(self.focused_row(), ids[at - 1])
        # From the list bar's last button, far from the first rows, Tab goes to the first note.
        self.b.js("[...document.querySelectorAll('#app .lbar button')].pop().focus({preventScroll: true});")
        self.b.press(TAB)
        self.assertEqual(self.focused_row(), ids[0])

    def test_select_all_and_copy_take_every_note(self):
        # Right after the load, as far down the list as the user likes: what the copy takes is
        # the text the page wrote for it, or else the text of the selection as drawn when the
        # copy runs.
        for where in ("at the top", "far down"):
            with self.subTest(where):
                if where == "far down":
                    self.b.js("window.scrollTo(0, 200000);")
                    self.b.frames(2)
                self.b.js("document.activeElement.blur(); window.__copied = null;"
                          "window.addEventListener('copy', (e) => { window.__copied = e.defaultPrevented ?"
                          " e.clipboardData.getData('text/plain') : getSelection().toString(); },"
                          " {once: true});")
                self.b.press((CONTROL, "a"), (CONTROL, "c"))
                titles = self.b.js("return new Set(window.__copied.match(/(?:Note|List) \\d+/g)).size;")
                self.assertEqual(titles, 5000)
                self.b.js("getSelection().removeAllRanges();")

    def test_a_selection_gone_leaves_no_highlight(self):
        # Ctrl+A far down the list, a click away, then back up: the rows show no highlight.
        def highlighted():
            self.b.frames(3)
            return sum(1 for row in self.b.screen_rows(self.b.js("return innerHeight;") - 1)
                       for i in range(0, len(row), 3)
                       if row[i + 2] > row[i] + 40 and row[i + 2] > row[i + 1] + 20)  # blue
        self.b.js("window.scrollTo(0, 200000); document.activeElement.blur();")
        self.b.frames(3)
        self.b.press((CONTROL, "a"))
        self.assertGreater(highlighted(), 1000)
        self.b.js("getSelection().removeAllRanges();")
        self.b.js("window.scrollTo(0, 0);")
        self.assertEqual(highlighted(), 0)


class ControlsKeepTheirCommand(PageTest):
    """A redraw that gives a button another command gives a new button: a key pressed again, and
    the feedback of a press, stay with the command the user chose."""

    def setUp(self):
        super().setUp()
        self.notes = many_notes(5, added_every=1000)  # all new: rows 5, 4, 3, 2, 1
        self.load(report(inbox=self.notes))

    def added(self, *ids):
        """The report once the notes are in the document."""
        return report(inbox=[dict(n, added="Phone notes.docx - Mon 12 Jan, 09:30") if n["id"] in ids else n
                             for n in self.notes])

    def marks(self):
        """The feedback marks anywhere in the window: [(control, mark)]."""
        return [tuple(m) for m in self.b.js(
            "return [...document.querySelectorAll('[class*=\"fbx-\"], [aria-busy]')].map(e =>"
            " [[...e.classList].filter(c => !c.startsWith('fbx-')).join(' '),"
            "  [...e.classList].filter(c => c.startsWith('fbx-')).join(' ')]);")]

    def test_a_second_enter_never_runs_another_command(self):
        self.b.js("document.querySelector('#app .nrow[data-id=\"4\"] input.pick').focus();")
        self.b.press(" ")
        self.b.js("document.querySelector('#app .addsel').focus();")
        self.b.set_state(self.added(4))
        self.b.press(ENTER)
        self.assertEqual(self.b.texts("#app .lbar button"), ["ADD ALL NEW (4)"])
        self.assertEqual(self.b.js("return document.activeElement === document.body;"), True)
        self.b.press(ENTER)
        self.b.press(" ")
        self.assertActions([("add_notes", {"ids": [4]})])
        # A held Enter is one press: the repeats do not press the button again.
        held = self.b.js("""
          const button = document.querySelector('#app .addall'); button.focus();
          return [false, true].map(repeat => {
            const e = new KeyboardEvent('keydown', {key: 'Enter', repeat, bubbles: true, cancelable: true});
            button.dispatchEvent(e); return e.defaultPrevented; });""")
        self.assertEqual(held, [False, True])

    def test_feedback_stays_with_the_button_pressed(self):
        # (what is pressed, how add_notes ends, the report after it, when to look, marks then)
        cases = [
            ("a failed ADD TO DOCUMENT", "addsel", {"delay": 100, "fail": "Phone notes.docx is missing"},
             None, 200, []),
            ("a slow ADD TO DOCUMENT", "addsel", {"delay": 2000}, self.added(4), 400,
             [("addsel", "fbx-busy")]),
            ("a slow ADD TO DOCUMENT, done", "addsel", {"delay": 2000}, self.added(4), 2100, []),
        ]
        for name, button, behaviour, after, look, marks in cases:
            with self.subTest(name):
                self.load(report(inbox=self.notes))
                self.tick(4)
                self.b.queue("add_notes", behaviour)
                if after:
                    self.b.set_state(after)
                self.b.click("#app ." + button)
                self.b.advance(look)
                self.assertEqual(self.marks(), marks)
        with self.subTest("ADD ALL NEW, then a tick"):
            self.load(report(inbox=self.notes))
            self.b.queue("add_notes", {"delay": 2000})
            self.b.click("#app .addall")
            self.b.advance(400)
            self.assertEqual(self.marks(), [("addall", "fbx-busy")])
            self.tick(2)
            self.assertEqual(self.marks(), [])
            self.b.advance(2000)
            self.assertEqual(self.marks(), [])


class HiddenWindow(PageTest):
    def set_hidden(self, hidden):
        self.b.js("Object.defineProperty(document, 'hidden', {value: arguments[0], configurable: true});"
                  "Object.defineProperty(document, 'visibilityState',"
                  " {value: arguments[0] ? 'hidden' : 'visible', configurable: true});"
                  "document.dispatchEvent(new Event('visibilitychange'));", hidden)
        self.b.flush()

    def test_polls_wait_while_hidden_and_come_at_once_when_shown(self):
        self.load(report())
        self.b.advance(1000)
        self.set_hidden(True)
        self.b.set_state(report(pending=4))
        for _ in range(3):
            self.b.advance(21000)
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0])
        self.assertEqual([c["at"] for c in self.b.calls("relay_info")], [3000, 60000])  # goes on
        self.assertEqual(self.bars(), [])
        self.set_hidden(False)
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 64000])
        self.assertEqual(self.bars(), [("warn", "4 notes waiting to go into Phone notes.docx. ADD NOW")])
        self.b.advance(500)  # the timer's polls go on as before
        self.assertEqual([c["at"] for c in self.b.calls("state")], [0, 64000, 64500])



def main():
    global ARGS
    ARGS, rest = page_harness.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
