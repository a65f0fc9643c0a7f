#!/usr/bin/env python3
"""Selections and clicks over a long note list, made as a user makes them: a real X pointer
(xdotool against the test's X server) and real keys, in the same WebKitGTK engine as the page
tests. What a copy puts on the clipboard is read back from the clipboard and compared with the
same selection copied from the same page with every row drawn and laid out.

  selection_test.py --browser build-test/tests/page/page_browser --web web [unittest options]
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_harness  # noqa: E402
from page_harness import SOON, WHOLE_STYLE, entry, report, wait_until  # noqa: E402
from page_test import CONTROL, many_notes, settle_rows  # noqa: E402

ARGS = None
BROWSER = None

# Both flavours on the clipboard, pasted into a box of the test's own: [text, markup].
PASTED = ("const t = document.createElement('div'); t.contentEditable = 'true';"
          " document.body.appendChild(t); let got = null;"
          " t.addEventListener('paste', e => { got = [e.clipboardData.getData('text/plain'),"
          " e.clipboardData.getData('text/html')]; e.preventDefault(); });"
          " t.focus({preventScroll: true}); document.execCommand('paste'); t.remove(); return got;")

# Where the selection starts and ends: the note row it is in (null outside the rows), the path
# from the app element to the node, and the offset; and back again.
SELECTION_ENDS = r"""
const app = document.getElementById('app');
const where = (node, offset) => {
  const element = node instanceof Element ? node : node.parentElement;
  const row = element.closest('#app .nrow');
  const path = [];
  for (let n = node; n !== app; n = n.parentNode) path.unshift([...n.parentNode.childNodes].indexOf(n));
  return [row && row.dataset.id, path, offset];
};
const s = getSelection();
return s.rangeCount ? [where(s.anchorNode, s.anchorOffset), where(s.focusNode, s.focusOffset)] : null;
"""
SELECT_ENDS = r"""
const find = ([, path, offset]) => {
  let n = document.getElementById('app');
  for (const i of path) n = n.childNodes[i];
  return [n, offset];
};
getSelection().setBaseAndExtent(...find(arguments[0]), ...find(arguments[1]));
"""
# The note row at a place in the window, or the first one below it (not a gap between rows).
ROW_AT = ("const row_at = (x, y) => { for (let d = 0; d < 300; d += 5) {"
          " const e = document.elementFromPoint(x, y + d); const r = e && e.closest('#app .nrow');"
          " if (r) return r; } return null; };")
# The rows on screen, each with how many of the pixels of its title box are drawn in the
# selection's colour: [id, left, top, right, bottom] in the window.
ROWS_ON_SCREEN = r"""
return [...document.querySelectorAll('#app .nblock:not(.far) .nrow')].map(r => {
  const t = r.querySelector('.nt b').getBoundingClientRect();
  return [r.dataset.id, Math.round(t.left), Math.round(t.top), Math.round(t.right), Math.round(t.bottom)];
}).filter(([, , top, , bottom]) => top >= 0 && bottom <= innerHeight);
"""


def first_difference(a, b):
    """Where two sequences first differ: the index of the first unequal item, or the length of
    the shorter."""
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def setUpModule():
    global BROWSER
    BROWSER = page_harness.started_browser(ARGS)


def tearDownModule():
    if BROWSER:
        BROWSER.close()


class Pointer:
    """The X server's pointer, in the window's coordinates."""

    def __init__(self, b):
        self.b = b
        self.b.js("window.__pointer = {moves: [], downs: 0, ups: 0};"
                  "addEventListener('pointermove', e => window.__pointer.moves.push("
                  " [e.screenX - e.clientX, e.screenY - e.clientY]), true);"
                  "addEventListener('pointerdown', () => window.__pointer.downs++, true);"
                  "addEventListener('pointerup', () => window.__pointer.ups++, true);")
        # Where the page stands on the screen, from the page's own view of a move; and a first
        # press, which the window may take for itself, on a place that does nothing.
        self.offset = (0, 0)

        def moved():
            if self.b.js("return window.__pointer.moves.length") > 0:
                return True
            self.xdo("mousemove", 300 + moved.tries % 2, 40)
            moved.tries += 1
            return False
        moved.tries = 0
        wait_until(moved, SOON, "the pointer in the window")
        self.offset = tuple(self.b.js("return window.__pointer.moves[0];"))
        grow = self.b.js("const r = document.querySelector('#app .lbar .grow').getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top + r.height / 2];")

        # A press may come late: another is made only after a good while, on the same place,
        # before anything in the page has moved.
        for _ in range(6):
            self.click(*grow)
            try:
                wait_until(lambda: self.b.js("return window.__pointer.downs") > 0, SOON / 6, "a press")
                break
            except AssertionError:
                continue
        else:
            raise AssertionError("no press reached the page")

    def releases(self):
        """How many releases of the button the page has had."""
        return self.b.js("return window.__pointer.ups;")

    def until_released(self, before):
        """Until the page has had a release after `before` of them: the X server's events reach
        the page apart from the driver's calls, on a busy machine after the next of those."""
        wait_until(lambda: self.releases() > before, SOON, "the release in the page")

    def xdo(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], env=self.b.env, check=True)

    def move(self, x, y):
        self.xdo("mousemove", int(x + self.offset[0]), int(y + self.offset[1]))

    def down(self):
        self.xdo("mousedown", 1)

    def up(self):
        self.xdo("mouseup", 1)

    def click(self, x, y, shift=False):
        self.move(x, y)
        if shift:
            self.xdo("keydown", "shift")
        self.xdo("click", 1)
        if shift:
            self.xdo("keyup", "shift")

    def select(self, x, y, to_x, to_y):
        """A drag from one place to another that selects. A press may not reach the page (the
        X server's first one can go to the window): the drag is made again until it selects."""
        for _ in range(3):
            self.move(x, y)
            self.down()
            self.move(to_x, to_y)
            self.up()
            self.b.frames(2)
            if not self.b.js("return getSelection().isCollapsed;"):
                break

    def hold_below(self, x, y, to_x, scrolled):
        """Pressed at a place and held below the window until the page has scrolled by
        `scrolled` px."""
        start, height = self.b.js("return [scrollY, innerHeight];")
        self.move(x, y)
        self.down()
        for step in (0.6, 0.9, 1.1, 1.2):
            self.move(to_x, height * step)
        wait_until(lambda: self.b.js("return scrollY;") > start + scrolled, SOON,
                   "the page scrolled by the drag")

    def wheel(self, x, y, notches):
        self.move(x, y)
        self.xdo("click", "--repeat", abs(notches), "--delay", 1, 5 if notches > 0 else 4)

    def drag_scroll_bar(self, *shares):
        """Drags the scroll bar's thumb from the top of the window to each of `shares` of its
        height in turn, with no pause between."""
        width, height = self.b.js("return [innerWidth, innerHeight];")
        self.move(width - 4, 5)
        self.b.real_pause(0.3)  # the bar shows under a pointer that stays
        self.down()
        for share in shares:
            self.move(width - 4, height * share)
        self.up()


class SelectionTest(unittest.TestCase):
    def setUp(self):
        self.b = BROWSER
        self.b.server.overrides = {}

    def start(self, n):
        self.b.load(report(inbox=many_notes(n)))
        self.pointer = Pointer(self.b)

    def clipboard(self):
        """What the clipboard holds as text, pasted into a box of the test's own."""
        return self.b.js(PASTED, timeout=600)[0]

    def copy(self):
        self.b.press((CONTROL, "c"))
        return self.clipboard()

    def copy_whole(self, ends, flavours=False):
        """The same selection copied by the engine with every row drawn and laid out (None
        ends: Ctrl+A); with `flavours`, [text, markup]."""
        self.b.js("getSelection().removeAllRanges(); const s = document.createElement('style');"
                  "s.id = 'whole'; s.textContent = arguments[0]; document.head.appendChild(s);",
                  WHOLE_STYLE)
        try:
            self.b.frames(2)
            if ends is None:
                self.b.js("document.activeElement.blur();")
                self.b.press((CONTROL, "a"))
            else:
                self.b.js(SELECT_ENDS, *ends)
            # The engine's copy of every row laid out: the page's own handler stays out of it.
            self.b.js("window.addEventListener('copy', e => e.stopPropagation(),"
                      " {capture: true, once: true});")
            self.b.press((CONTROL, "c"))
            return self.b.js(PASTED, timeout=600) if flavours else self.clipboard()
        finally:
            self.b.js("document.getElementById('whole').remove(); getSelection().removeAllRanges();")

    def others_get(self):
        """The clipboard as another program gets it: [text, markup or None]."""
        def read(target):
            done = subprocess.run([ARGS.browser, "--read-clipboard", target], env=self.b.env,
                                  capture_output=True, timeout=300)
            return done.stdout.decode("utf-8") if done.returncode == 0 else None
        text = read("text/plain;charset=utf-8")
        self.assertIsNotNone(text, "no text on the clipboard")
        return [text, read("text/html")]

    def assertTextOnly(self, pasted, for_others, ends):
        """A copy the page wrote itself: the whole page's text, for a paste here and for another
        program, and no markup (the engine would lay out every row of it again)."""
        whole = self.copy_whole(ends)
        self.assertSameCopy(pasted[0], whole)
        self.assertSameCopy(for_others[0], self.others_get()[0])
        self.assertFalse(pasted[1], "markup on the clipboard")
        self.assertIsNone(for_others[1], "markup for other programs")
        return whole

    def assertSameForOthers(self, copied, whole):
        """Another program gets the same text and the same rows, each with the same
        declarations in its styles (in any order; one without a value sets nothing)."""
        def declared(match):
            found = {d.strip() for d in match.group(1).split(";")}
            return ' style="%s"' % "; ".join(sorted(d for d in found if not d.endswith(":") and d))
        self.assertSameCopy(copied[0], whole[0])
        rows = [re.findall(r'<label class="nrow.*?</label>', re.sub(r' style="([^"]*)"', declared, markup))
                for markup in (copied[1], whole[1])]
        self.assertEqual(len(rows[0]), len(rows[1]), "rows another program gets")
        if rows[0] != rows[1]:
            at = first_difference(*rows)
            self.fail("row %d differs for others: %r, whole: %r"
                      % (at, rows[0][at][:300], rows[1][at][:300]))

    def assertSameMarkup(self, copied, whole):
        """The same markup, but for the blocks round the rows: whether the page draws them
        near or far at the moment, and the test's style sheet in the whole page."""
        def rows_only(markup):
            markup = re.sub(r'<div class="nblock( far)?( near)?"( style="[^"]*")?', '<div class="nblock"', markup)
            return re.sub(r'<div class="nrows" style="[^"]*"', '<div class="nrows"', markup)
        copied, whole = rows_only(copied), rows_only(whole)
        self.assertGreater(len(whole), 0)
        if copied != whole:
            at = first_difference(copied, whole)
            self.fail("the markup differs from the whole page's at %d of %d (%d): %r, whole: %r"
                      % (at, len(whole), len(copied), copied[at - 80:at + 80], whole[at - 80:at + 80]))

    def assertSameCopy(self, copied, whole):
        self.assertGreater(len(whole), 0)
        if copied != whole:
            a, b = copied.split("\n\n"), whole.split("\n\n")
            at = first_difference(a, b)
            self.fail("the copy differs from the whole page's at note %d of %d (%d): %r, whole: %r"
                      % (at, len(b), len(a), a[at:at + 1], b[at:at + 1]))

    def assertHighlighted(self, ids=None):
        """Every row on screen (or those of `ids`) shows the selection's colour on its title."""
        self.b.frames(3)
        rows = [r for r in self.b.js(ROWS_ON_SCREEN) if ids is None or r[0] in ids]
        self.assertTrue(rows, "no row on screen")
        pixels = self.b.screen_rows(self.b.js("return innerHeight;"))
        bare = []
        for id, left, top, right, bottom in rows:
            # Blue, also through the opacity of a row in the document: nothing else is.
            blue = sum(1 for y in range(max(top, 0), bottom) for x in range(left, right)
                       if pixels[y][3 * x + 2] > pixels[y][3 * x] + 25 and
                       pixels[y][3 * x + 2] > pixels[y][3 * x + 1] + 15)
            if blue < 3 * (bottom - top):  # a few columns of it at least
                bare.append(id)
        self.assertEqual(bare, [], "rows on screen without the selection's highlight")

    def stand_still(self):
        """Waits until the page has stood still for five frames (a wheel's scroll glides)."""
        def still():
            y = self.b.js("return scrollY;")
            self.b.frames(5)
            return self.b.js("return scrollY;") == y
        wait_until(still, SOON, "the page standing still")

    def row_box(self, id):
        return self.b.js("const r = document.querySelector('#app .nrow[data-id=\"' + arguments[0] + '\"]')"
                         ".getBoundingClientRect(); return [r.top, r.bottom];", id)

    # -- Ctrl+A --

    def test_select_all_copies_every_note(self):
        # (notes, what comes between the load and Ctrl+A, what comes between Ctrl+A and Ctrl+C)
        cases = [
            (5000, "nothing", "nothing"),
            (5000, "settled", "nothing"),
            (5000, "nothing", "scroll bar a third down"),
            (5000, "settled", "scroll bar to the end"),
            # Blocks of the selection come near in frame after frame, while the selection is
            # still being made again for those of the frame before.
            (5000, "settled", "scroll bar down in quick steps"),
            (20000, "nothing", "nothing"),
            # Every block drawn: the engine's own copy, markup and all.
            (120, "nothing", "nothing"),
        ]
        for n, before, after in cases:
            with self.subTest(notes=n, before=before, after=after):
                self.start(n)
                if before == "settled":
                    settle_rows(self.b)
                self.b.js("document.activeElement.blur();")
                self.b.press((CONTROL, "a"))
                # Selecting every row draws none of those far from the window: they are drawn
                # as they come near, or for a copy, and let go of again after it.
                self.b.frames(2)
                self.assertGreater(self.b.count("#app .nblock.far"), n // 64 - 10)
                if after != "nothing":
                    shares = {"scroll bar a third down": [1 / 3], "scroll bar to the end": [1],
                              "scroll bar down in quick steps": [0.2, 0.3, 0.4, 0.5, 0.6, 0.7]}
                    self.pointer.drag_scroll_bar(*shares[after])
                    wait_until(lambda: self.b.js("return scrollY") > 0, SOON, "the page scrolled")
                    self.assertHighlighted()
                self.b.press((CONTROL, "c"))
                self.b.frames(2)
                self.assertGreater(self.b.count("#app .nblock.far"), n // 64 - 10)
                if after != "nothing":
                    self.assertHighlighted()
                copied, markup = self.b.js(PASTED, timeout=600)
                for_others = self.others_get()
                first, oldest = "List %d" % n, "Note 1\n"
                self.assertIn(first, copied)
                self.assertIn(oldest, copied)
                if n > 2 * 64:
                    self.assertTextOnly([copied, markup], for_others, None)
                else:
                    whole, whole_markup = self.copy_whole(None, flavours=True)
                    self.assertSameCopy(copied, whole)
                    self.assertSameMarkup(markup, whole_markup)
                    self.assertSameForOthers(for_others, self.others_get())
                    self.assertEqual(for_others[1].count('<label class="nrow'), n)

    def test_select_all_copies_hostile_notes_as_drawn(self):
        # White space of every kind, markup-like and right-to-left text, long words and
        # titles, ticked rows: in far blocks, the text of the copy as the engine gives it from
        # the rows laid out.
        odd = [
            ("  two  spaces  ", "lead  and  trail  \n\tTab\there\t\nCR\rhere\r\nCRLF line\n\n\n"
                                "after blanks\n   \nend"),
            ("nbsp\u00a0\u00a0title\u00a0", "\u00a0lead nbsp\nmid\u00a0 \u00a0mix\n\u3000ideo\u3000"
                                              "space\u2003em\u2003"),
            ("ctl\x01\x02\x7f", "ff\x0cvt\x0bx\nsoft\u00adhy\u200bzw\u200czwnj\u200djoin\ufeffbom"),
            ("LS\u2028PS\u2029", "line\u2028sep\u2029para"),
            ("\u05e9\u05dc\u05d5\u05dd RTL", "\u0645\u0631\u062d\u0628\u0627 123 abc\ncombining e\u0301\u0302"),
            ("emoji \U0001F469\u200d\U0001F4BB", "\U0001F44D\U0001F3FD \U0001F468\u200d\U0001F469\u200d\U0001F467"),
            ("<b>markup</b> & \"quotes\" 'x'", "<script>alert(1)</script> &amp; &lt; <br> text"),
            ("long word", "x" * 1200),
            ("ellipsis " + "t" * 400, "short"),
            ("   ", "title of blanks"),
            ("", "untitled first line\nsecond line\nthird"),
            ("trailing", "x  \ny \nz\t\nmid  dle  \n  lead"),
        ]
        notes = many_notes(600)
        for i, (title, text) in enumerate(odd * 2):
            at = 3 + 25 * i if i < len(odd) else len(notes) - 2 * (i - len(odd)) - 1
            notes[at] = entry(notes[at]["id"], title, text,
                              added="Doc <&> \u00a0x.docx" if i % 2 else "")
        notes[5] = entry(notes[5]["id"], "items", kind="list",
                         items=[("", False), ("  a  b  ", True), ("multi\nline", False),
                                ("\u00a0", True), ("p  ", False), ("q\t", True)])
        self.b.load(report(inbox=notes))
        self.b.js("const r = document.querySelectorAll('#app .nrow');"
                  "r[2].click(); r[r.length - 3].click();")
        self.b.frames(2)
        self.assertEqual(self.b.count("#app .nrow.on"), 2)
        self.assertGreater(self.b.count("#app .nblock.far"), 0)
        # The pointer on the first row, which the style sheet draws apart.
        self.pointer = Pointer(self.b)
        self.pointer.move(*self.b.js("const r = document.querySelector('#app .nrow .nt b')"
                                     ".getBoundingClientRect(); return [r.left + 5, r.top + 5];"))
        wait_until(lambda: self.b.js("return document.querySelector('#app .nrow:hover') !== null;"),
                   SOON, "the pointer on a row")
        self.b.js("document.activeElement.blur();")
        self.b.press((CONTROL, "a"), (CONTROL, "c"))
        copied, markup = self.b.js(PASTED, timeout=600)
        for_others = self.others_get()
        whole = self.assertTextOnly([copied, markup], for_others, None)
        # The first row, and the last, which has the first one's texts.
        self.assertIn("List 600", whole)
        self.assertEqual(whole.count("\nTab here\n"), 2)

    # -- a drag that scrolls the page --

    def test_a_drag_below_the_window_selects_to_the_pointer(self):
        # Pressed on a row's title, the pointer held below the window while the page scrolls
        # over blocks that were far from it: the selection runs from where it was pressed to
        # the row at the window's edge, shows on every row it covers, and copies as the whole
        # page copies it.
        for where in ("top", "middle"):
            with self.subTest(where):
                self.start(5000)
                if where == "middle":
                    self.b.js("window.scrollTo(0, document.documentElement.scrollHeight * 0.4);")
                    self.b.frames(3)
                id, x, y, text = self.b.js(
                    ROW_AT + "const r = row_at(innerWidth / 2, 300);"
                    "const t = r.querySelector('.nt b'), box = t.getBoundingClientRect();"
                    "return [r.dataset.id, box.left + 1, box.top + box.height / 2, t.firstChild];")
                height = self.b.js("return innerHeight;")
                # Held until the page has scrolled over a few blocks of 64 rows.
                self.pointer.hold_below(x, y, x + 20, 20000)
                self.pointer.up()
                self.b.frames(2)
                ends = self.b.js(SELECTION_ENDS)
                self.assertEqual(ends[0][0], id)  # where it was pressed, at the title's start
                self.assertEqual((ends[0][1][-4:], ends[0][2]), ([2, 0, 0, 0], 0))
                top, bottom = self.row_box(ends[1][0])
                # At the window's edge, not short of it; where the edge falls in the 6 px between
                # two rows, the row below it.
                self.assertLess(top, height + 6)
                self.assertGreater(bottom, height - 200)
                # The rows from the one pressed down to the one before the selection's end.
                self.assertHighlighted({str(i) for i in range(int(ends[1][0]) + 1, int(id) + 1)})
                self.assertSameCopy(self.copy(), self.copy_whole(ends))

    # -- Shift+click --

    def test_shift_click_extends_the_selection_over_far_rows(self):
        # Text selected from one row's title into the next, in the middle of the list; the
        # scroll bar dragged to the top or the end, where rows between are far from the window;
        # Shift+click on the header's text, or below the last row.
        # (where the scroll bar goes, where Shift+click goes, the row the selection ends in)
        for share, where, last in ((0, "#app header .grow", None), (1, "#app", "1")):
            with self.subTest(where):
                self.start(5000)
                self.b.js("window.scrollTo(0, document.documentElement.scrollHeight * 0.4);")
                self.b.frames(3)
                id, x, y, below = self.b.js(
                    ROW_AT + "const r = row_at(innerWidth / 2, 300), t = r.querySelector('.nt b');"
                    "const box = t.getBoundingClientRect();"
                    "const next = r.nextElementSibling.querySelector('.nt b').getBoundingClientRect();"
                    "return [r.dataset.id, box.left + 1, box.top + box.height / 2,"
                    " next.top + next.height / 2];")
                self.pointer.select(x, y, x + 30, below)
                if share:
                    self.pointer.drag_scroll_bar(share)
                else:
                    self.b.js("window.scrollTo(0, 0);")
                self.b.frames(2)
                x, y = self.b.js(
                    "const e = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return arguments[0] === '#app' ? [e.left + 30, e.bottom - 8] : [e.left + 10, e.top + 8];",
                    where)
                height = self.b.js("return document.documentElement.scrollHeight;")
                self.pointer.click(x, y, shift=True)
                self.b.frames(2)
                ends = self.b.js(SELECTION_ENDS)
                self.assertEqual(ends[0][0], id)
                self.assertEqual(ends[1][0], last)
                # The rows between are drawn at the heights they stood at.
                self.assertAlmostEqual(self.b.js("return document.documentElement.scrollHeight;"),
                                       height, delta=1)
                self.assertHighlighted()
                copied = self.copy()
                if share:
                    self.assertTrue(copied.endswith("line 1 of note 1, some words"), copied[-80:])
                else:
                    self.assertIn("List 5000", copied)
                self.assertSameCopy(copied, self.copy_whole(ends))
                # A click away leaves nothing selected, and the rows far from the window are let
                # go of again.
                self.pointer.click(x, y)
                self.b.frames(2)
                self.assertGreater(self.b.count("#app .nblock.far"), 50)

    # -- a copy that holds far rows --

    def test_a_copy_holding_far_rows_is_the_engines_text(self):
        # The page writes the text of a selection that holds far blocks itself, as text alone:
        # from inside a row's text to the header or past the last row, a drag from inside one
        # row's text over far blocks to inside another's, and a whole list copied again and
        # again, cleared and scrolled between.
        cases = [
            (5000, "drag, Shift+click on the header"),
            (5000, "drag, Shift+click below the last row"),
            (20000, "a drag that scrolls"),
            (20000, "Ctrl+A, Ctrl+C, a click, three times"),
        ]
        middle = ("const t = [...arguments[0].querySelectorAll(arguments[1])].find(e => e.textContent)"
                  ".firstChild, r = document.createRange(); r.selectNodeContents(t);"
                  " const box = r.getBoundingClientRect();"
                  " return [box.left + box.width / 2, box.top + box.height / 2];")
        row_at = ROW_AT + "return row_at(innerWidth / 2, arguments[0]);"
        for n, how in cases:
            with self.subTest(notes=n, how=how):
                self.start(n)
                grow = self.b.js("const r = document.querySelector('#app header .grow')"
                                 ".getBoundingClientRect(); return [r.left + 10, r.top + 8];")
                copies = []
                ends = None
                if how == "Ctrl+A, Ctrl+C, a click, three times":
                    for share in (0.5, 0.9, 0.1):
                        self.b.js("document.activeElement.blur();")
                        self.b.press((CONTROL, "a"), (CONTROL, "c"), timeout=600)
                        copies.append(self.b.js(PASTED, timeout=600))
                        # Beside the rows: a click on one would tick it.
                        self.pointer.click(5, 400)
                        self.b.frames(2)
                        self.assertTrue(self.b.js("return getSelection().isCollapsed;"))
                        self.pointer.drag_scroll_bar(share)
                        self.b.frames(2)
                    self.assertIn("Note 1\n", copies[0][0])
                else:
                    self.b.js("window.scrollTo(0, document.documentElement.scrollHeight * 0.4);")
                    self.b.frames(3)
                    row = self.b.js(row_at, 300)
                    x, y = self.b.js(middle, row, ".nt b" if how != "a drag that scrolls" else ".nb p")
                    if how == "a drag that scrolls":
                        self.pointer.hold_below(x, y, x + 10, 40000)
                        # Back in the window, on a row's text.
                        self.pointer.move(x + 10, self.b.js("return innerHeight;") * 0.9)
                        self.b.frames(3)
                        self.pointer.move(*self.b.js(middle, self.b.js(row_at, 400), ".nt b"))
                        self.b.frames(3)
                        self.pointer.up()
                    else:
                        _, below = self.b.js(middle, self.b.js("return arguments[0].nextElementSibling;",
                                                               row), ".nt b")
                        self.pointer.select(x, y, x + 10, below)
                        if how == "drag, Shift+click on the header":
                            self.b.js("window.scrollTo(0, 0);")
                            self.b.frames(2)
                            self.pointer.click(*grow, shift=True)
                        else:
                            self.pointer.drag_scroll_bar(1)
                            self.b.frames(2)
                            self.pointer.click(*self.b.js(
                                "const e = document.getElementById('app').getBoundingClientRect();"
                                "return [e.left + 30, e.bottom - 8];"), shift=True)
                    self.b.frames(2)
                    ends = self.b.js(SELECTION_ENDS)
                    # It starts inside a row's text.
                    self.assertEqual(ends[0][0], self.b.js("return arguments[0].dataset.id;", row))
                    self.assertGreater(ends[0][2], 0)
                    self.assertNotEqual(ends[0][0], ends[1][0])
                    self.assertGreater(self.b.count("#app .nblock.far"), 20)
                    self.b.press((CONTROL, "c"))
                    copies.append(self.b.js(PASTED, timeout=600))
                # Nothing of it drawn: the far blocks stay far.
                self.b.frames(2)
                self.assertGreater(self.b.count("#app .nblock.far"), min(20, n // 64 - 20))
                for_others = self.others_get()
                whole = self.assertTextOnly(copies[-1], for_others, ends)
                for copied in copies:
                    self.assertSameCopy(copied[0], whole)
                    self.assertFalse(copied[1])

    # -- the first click --

    def test_a_row_scrolled_in_ticks_on_the_first_click(self):
        # The rows brought into view by the wheel or a drag of the scroll bar, clicked at once,
        # or pressed at once and let go a few frames later.
        cases = [("wheel", "click"), ("wheel", "held"), ("scroll bar", "click"),
                 ("scroll bar", "held")]
        for scroll, press in cases:
            with self.subTest(scroll=scroll, press=press):
                self.start(5000)
                if scroll == "wheel":
                    self.pointer.wheel(300, 300, 60)
                    wait_until(lambda: self.b.js("return scrollY;") > 3000, SOON, "the wheel's scroll")
                    self.stand_still()
                else:
                    self.pointer.drag_scroll_bar(0.6)
                self.b.frames(1)  # what the user sees to click
                under, x, y = self.b.js(
                    ROW_AT + "const r = row_at(44, 400), box = r.querySelector('.box').getBoundingClientRect();"
                    "return [r.dataset.id, box.left + box.width / 2, box.top + box.height / 2];")
                self.pointer.move(x, y)
                releases = self.pointer.releases()
                if press == "click":
                    self.pointer.click(x, y)
                else:
                    self.pointer.down()
                    self.b.frames(3)
                    self.pointer.up()
                self.pointer.until_released(releases)
                self.b.flush()
                ticked = self.b.js("return [...document.querySelectorAll('#app .nrow.on')]"
                                   ".map(r => r.dataset.id);")
                self.assertEqual(ticked, [under])
                self.assertEqual(self.b.text("#app .selall"), "1 ticked")


def main():
    global ARGS
    ARGS, rest = page_harness.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
