#!/usr/bin/env python3
"""Page tests of the note list as the window changes size, and of how near the list's height at
its first frame comes to its height once every row is drawn.

  resize_test.py --browser build/tests/page/page_browser --web web [unittest options]

BW_PAGE_KEEP=1 keeps the run's folders; BW_PAGE_SHOTS=folder saves a screenshot after each size.
"""
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_harness  # noqa: E402
from page_harness import SOON, WHOLE_STYLE, entry, report, wait_until, whole_height  # noqa: E402

ARGS = None
BROWSER = None


def setUpModule():
    global BROWSER
    BROWSER = page_harness.started_browser(ARGS)


def tearDownModule():
    if BROWSER:
        BROWSER.close()


WORDS = ("the of and a to in is you that it he was for on are as with his they at be this have "
         "from or one had by word but not what all were we when your can said there use an each "
         "which she do how their if will up other about out many then them these so some her "
         "would make like him into time has look two more write go see number no way could people "
         "my than first water been call who oil its now find long down day did get come made may "
         "part everything household appointment").split()


def wrapping_notes(n, seed=7):
    """n notes whose texts wrap differently at each width: paragraphs of 3 to 80 words, and
    checklists of 1 to 9 items of up to 14 words; newest first."""
    rnd = random.Random(seed)
    words = lambda low, high: " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(low, high)))
    notes = []
    for i in range(1, n + 1):
        if i % 7 == 0:
            notes.append(entry(i, "List %d" % i, kind="list",
                               items=[(words(1, 14), j % 3 == 0) for j in range(rnd.randint(1, 9))]))
        else:
            notes.append(entry(i, "Note %d" % i, words(3, 80),
                               added="Phone notes.docx - Mon 12 Jan, 09:20" if i % 4 == 0 else ""))
    return notes[::-1]


# What the window shows, looked at from the page: the row at its top (the first row found from
# 4 px down), where that row stands, and whether rows show in each third of the window.
LOOK = """
  const row_at = (y) => { const e = document.elementFromPoint(innerWidth / 2, y);
                          return e && e.closest('#app .nrow'); };
  const thirds = [false, false, false];
  for (let y = 2; y < innerHeight; y += 8) if (row_at(y)) thirds[Math.floor(3 * y / innerHeight)] = true;
  let top = null;
  for (let y = 4; y < innerHeight && !top; y += 8) top = row_at(y);
  const place = (id) => { const r = document.querySelector('#app .nrow[data-id="' + id + '"]');
                          const box = r && r.getBoundingClientRect();
                          return box ? [box.top, box.height] : null; };
  const look = () => ({width: innerWidth, thirds, top: top && top.dataset.id,
                       read: window.__read ? place(window.__read) : null,
                       last: place(window.__last),
                       to_bottom: document.documentElement.scrollHeight - innerHeight - scrollY,
                       y: scrollY});
"""


class Resize(unittest.TestCase):
    """Narrowing, widening and a drag of the window's edge, with the reader anywhere in a long
    list: the row read stays where it was in the window (within its height), rows show in every
    frame after each new size, and the list stands at heights estimated for the new width."""

    HEIGHT = 720

    def setUp(self):
        self.b = BROWSER
        self.b.server.overrides = {}
        self.b.resize(560, self.HEIGHT)

    def tearDown(self):
        self.b.resize(560, self.HEIGHT)

    def load(self, n):
        self.notes = wrapping_notes(n)
        if n < 20000:
            self.b.load(report(inbox=self.notes))
        else:
            self.b.load_served(report(inbox=self.notes))
        self.b.frames(3)

    def go_to(self, where):
        script = {"start": "window.scrollTo(0, 0);",
                  "middle": "window.scrollTo(0, document.documentElement.scrollHeight / 2 - 30);",
                  "end": "window.scrollTo(0, document.documentElement.scrollHeight);"}[where]
        self.b.js("document.activeElement.blur();" + script)
        self.b.frames(3)

    def watch_frames(self):
        """From now on, what every frame shows whose size changed, as painted: the watcher is
        made after the page's own, so it runs after it in each frame."""
        self.b.js("window.__frames = []; if (window.__frame_watch) window.__frame_watch.disconnect();"
                  "window.__frame_watch = new ResizeObserver(() => {" + LOOK +
                  " window.__frames.push(look()); });"
                  "window.__frame_watch.observe(document.documentElement);")

    def frames_seen(self):
        return self.b.js("window.__frame_watch.disconnect(); return window.__frames;")

    def look(self):
        return self.b.js(LOOK + "return look();")

    def note_read(self):
        """The row read as the user sees it: at the top of the window."""
        self.b.js("window.__last = arguments[0]; window.__read = null;", str(self.notes[-1]["id"]))
        look = self.look()
        self.b.js("window.__read = arguments[0];", look["top"])
        return look["top"], self.look()["read"][0]

    def assertKept(self, where, top, look, what):
        self.assertTrue(look["thirds"][1] and look["thirds"][2] and
                        (where == "start" or look["thirds"][0]), "%s: a blank window: %r" % (what, look))
        if where == "end":
            # At the end the end stays: the oldest note shows at the bottom.
            self.assertLessEqual(look["to_bottom"], 1, "%s: %r" % (what, look))
            last_top, last_height = look["last"]
            self.assertLessEqual(last_top + last_height, self.b.js("return innerHeight;") + 1, what)
            return
        if where == "start":
            self.assertEqual(look["y"], 0, what)
        read_top, read_height = look["read"]
        self.assertLessEqual(abs(read_top - top), read_height,
                             "%s: the row read went from %.0f to %.0f px" % (what, top, read_top))

    def shot(self, name):
        folder = os.environ.get("BW_PAGE_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            self.b.screenshot(os.path.join(folder, name + ".png"))

    def settle(self, width):
        wait_until(lambda: self.b.js("return innerWidth;") == width, SOON, "the window %d wide" % width)
        self.b.frames(4)

    def window_id(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "page_browser"],
                               env=self.b.env, capture_output=True, text=True, timeout=SOON)
        ids = found.stdout.split()
        self.assertTrue(ids, "no page_browser window: " + found.stderr)
        return ids[-1]

    def drag(self, widths):
        """A drag of the window's edge through `widths` as an X client makes it: one size after
        the other, 25 a second, never waiting for the page."""
        self.drag_sizes([(width, self.HEIGHT) for width in widths])

    def run_sizes(self, n, check_height):
        # Each size as one step (WebDriver), then a drag of the edge back and forth (X), at every
        # place of the reader; after each, the window as painted in every frame and once settled.
        self.load(n)
        screen = self.b.js("return screen.width;")
        for where in ("start", "middle", "end"):
            self.go_to(where)
            _, top = self.note_read()
            for width in (420, 900, 360, screen, 560):
                with self.subTest(notes=n, where=where, width=width):
                    self.watch_frames()
                    self.b.resize(width, self.HEIGHT)
                    self.settle(width)
                    for frame in self.frames_seen():
                        self.assertKept(where, top, frame, "a frame at %d px" % frame["width"])
                    self.assertKept(where, top, self.look(), "settled at %d px" % width)
                    self.shot("%d-%s-%d" % (n, where, width))
                    if check_height and where == "middle":
                        # Far blocks take their heights for the new width a few a frame.
                        self.b.still_height()
                        height = self.b.js("return document.documentElement.scrollHeight;")
                        whole = whole_height(self.b)
                        self.assertLess(abs(height - whole), 0.03 * whole, "%d px wide" % width)
            with self.subTest(notes=n, where=where, drag=True):
                widths = list(range(560, 360, -12)) + list(range(360, 1000, 24)) + list(range(1000, 480, -16))
                self.watch_frames()
                self.drag(widths)
                self.settle(widths[-1])
                frames = self.frames_seen()
                self.assertGreater(len(frames), 1)
                for frame in frames:
                    self.assertKept(where, top, frame, "a frame at %d px in a drag" % frame["width"])
                self.assertKept(where, top, self.look(), "settled after a drag")
                self.shot("%d-%s-drag" % (n, where))
                self.b.resize(560, self.HEIGHT)
                self.settle(560)
                self.assertKept(where, top, self.look(), "back at 560 px after a drag")

    # Each frame as the engine makes it (counted by requestAnimationFrame): its size, whether rows
    # show in each third of the window and at its bottom edge, and, whenever the page's height
    # changed in it (a watcher made after the page's own, so it runs after it), where the row read
    # stands as painted.
    GROW_WATCH = """
      window.__grow = {frames: [], moves: [], n: 0, on: true};
      const g = window.__grow;
      const rows_at = () => { const t = [false, false, false, false];
        for (let y = 2; y < innerHeight; y += 8) { const e = document.elementFromPoint(innerWidth / 2, y);
          if (e && e.closest('#app .nrow')) t[Math.floor(3 * y / innerHeight)] = true; }
        const e = document.elementFromPoint(innerWidth / 2, innerHeight - 12);
        t[3] = !!(e && e.closest('#app .nrow'));
        return t; };
      const read = () => { const r = document.querySelector('#app .nrow[data-id="' + window.__read + '"]');
                           return r ? r.getBoundingClientRect().top : null; };
      const frame = () => { if (!g.on) return; g.n++;
        g.frames.push([g.n, innerWidth, innerHeight, rows_at()]); requestAnimationFrame(frame); };
      requestAnimationFrame(frame);
      g.watch = new ResizeObserver(() => g.moves.push([g.n, innerWidth, innerHeight, read()]));
      g.watch.observe(document.documentElement);
    """

    def test_a_larger_window_shows_rows_at_once_and_keeps_the_row_read(self):
        # The window grows with the reader in the middle of a long list, in one step, in three,
        # by a drag of its edge and after drags there and back: from the first frames at the
        # last size rows show in the whole window, its new bottom included, in every frame after
        # it too, while the rows away from the window take heights for the new width, and the
        # row read stands where it stood to half a pixel in every frame the page's height changed.
        # The engine needs a few frames to show a window's new size: FRAMES of them at most.
        FRAMES = 3
        there = list(range(560, 1280, 24)) + [1280]
        back = list(range(1280, 560, -24)) + [560]
        cases = [
            ("one step", [(1280, 1024)]),
            ("three steps", [(800, 820), (1040, 920), (1280, 1024)]),
            ("edge drag", [(w, 720 + (w - 560) * 304 // 720) for w in there]),
            ("drags there and back", [(w, 720) for w in there + back + there] + [(1280, 1024)]),
        ]
        for n in (20000, 100000):
            self.load(n)
            for name, sizes in cases:
                with self.subTest(notes=n, grow=name):
                    self.b.resize(560, self.HEIGHT)
                    self.b.still_height()
                    self.go_to("middle")
                    read, top = self.note_read()
                    self.b.js(self.GROW_WATCH)
                    if len(sizes) > 3:
                        self.drag_sizes(sizes)
                    else:
                        for width, height in sizes:
                            self.b.resize(width, height)
                    width, height = sizes[-1]
                    wait_until(lambda: self.b.js("return [innerWidth, innerHeight];") == [width, height],
                               SOON, "the window at %dx%d" % (width, height))
                    self.b.still_height()
                    grow = self.b.js("const g = window.__grow; g.on = false; g.watch.disconnect();"
                                     "return g;")
                    last = [f for f in grow["frames"] if f[1:3] == [width, height]]
                    self.assertTrue(last, "no frame at %dx%d" % (width, height))
                    first = last[0][0]
                    for number, _, _, rows in last:
                        if number >= first + FRAMES - 1:
                            self.assertTrue(all(rows), "frame %d after the last size: rows in the thirds"
                                            " and at the bottom: %r" % (number - first + 1, rows))
                    moves = [m for m in grow["moves"] if m[1:3] == [width, height]]
                    for number, _, _, at in moves + [[None, width, height, self.look()["read"][0]]]:
                        self.assertIsNotNone(at, "the row read is gone")
                        self.assertLessEqual(abs(at - top), 0.5, "frame %s: the row read went from"
                                             " %.1f to %.1f px" % (number and number - first + 1, top, at))
                    self.shot("grow-%d-%s" % (n, name.replace(" ", "-")))

    def drag_sizes(self, sizes):
        """The window through `sizes` as an X client drags its edge."""
        steps = []
        window = self.window_id()
        for width, height in sizes:
            steps += ["windowsize", window, str(width), str(height), "sleep", "0.04"]
        subprocess.run(["xdotool"] + steps, env=self.b.env, check=True, timeout=SOON)

    def test_five_thousand_notes(self):
        self.run_sizes(5000, check_height=True)

    def test_twenty_thousand_notes(self):
        self.run_sizes(20000, check_height=False)



# Words of each script a note may be written in, as phones send them: Chinese, Japanese and Thai
# with no blanks between words, the others with blanks.
SCRIPTS = {
    "latin": (WORDS, " "),
    "chinese": (("今天 明天 买 牛奶 面包 鸡蛋 水果 蔬菜 超市 工作 会议 电话 朋友 家里 学校 医生 周末 记得 准备 "
                "晚饭 ， 。").split(), ""),
    "japanese": (("今日は 明日 買い物 リスト 牛乳 パン 卵を 買う 会議の 資料 電話する 友達と 週末に 病院 "
                 "「メモ」 、 。").split(), ""),
    "korean": (("오늘 내일 우유 빵 계란 과일 채소 마트 회의 전화 친구 주말 병원 저녁 준비하기").split(), " "),
    "thai": (("สวัสดี ครับ ประเทศ ไทย ภาษา การเรียน หนังสือ โรงเรียน อาหาร ตลาด วันนี้ พรุ่งนี้ ซื้อ ของ บ้าน "
             "น้ำ ข้าว ทำงาน ประชุม โทรศัพท์ เพื่อน").split(), ""),
    "devanagari": (("नमस्ते दुनिया भारत हिन्दी भाषा किताब पानी खाना घर बाज़ार आज कल दूध सब्ज़ी फल काम बैठक "
                   "डॉक्टर दोस्त शाम क्षत्रिय").split(), " "),
    "arabic": (("مرحبا العالم كتاب ماء طعام بيت سوق اليوم غدا حليب خضار فاكهة عمل مدرسة اجتماع هاتف صديق "
               "طبيب مساء").split(), " "),
    "emoji": (["😀", "🎉", "👍🏽", "❤️", "👨‍👩‍👧", "🇩🇪", "🍎", "🥛", "🛒", "✅", "1️⃣", "👩🏻‍💻", "☕",
               "milk", "bread", "eggs", "today"], " "),
}


def words_in(rnd, script, low, high):
    words, between = SCRIPTS[script] if script != "mixed" else (None, " ")
    picked = []
    for _ in range(rnd.randint(low, high)):
        source = script if script != "mixed" else rnd.choice(list(SCRIPTS))
        word = rnd.choice(SCRIPTS[source][0])
        if picked and (between or rnd.random() < 0.15):
            picked.append(" ")
        picked.append(word)
    return "".join(picked)


def notes_in(script, n=120, seed=11):
    """n notes written in `script` ("mixed": words of every script in one text): paragraphs of
    1 to 70 words, checklists of 1 to 12 items, some in the document; newest first."""
    rnd = random.Random(seed)
    notes = []
    for i in range(1, n + 1):
        title = words_in(rnd, script, 1, 4)
        if i % 3 == 0:
            notes.append(entry(i, title, kind="list",
                               items=[(words_in(rnd, script, 1, 12), j % 4 == 0)
                                      for j in range(rnd.randint(1, 12))]))
        else:
            notes.append(entry(i, title, words_in(rnd, script, 1, 70),
                               added="Phone notes.docx - Mon 12 Jan, 09:20" if i % 5 == 0 else ""))
    return notes[::-1]


def checklists(items, n=160, seed=5):
    """n checklists of `items` items each, of 1 to 16 words, every third ticked."""
    rnd = random.Random(seed)
    return [entry(i, "Checklist %d" % i, kind="list",
                  items=[(words_in(rnd, "latin", 1, 16), j % 3 == 0) for j in range(items)])
            for i in range(n, 0, -1)]


class Estimates(unittest.TestCase):
    """The list stands at about its drawn height from its first frame: the heights it estimates
    from the rows' texts before drawing them come within 3 % of the rows as drawn, in every
    script with the fonts that draw it, and for checklists however long."""

    CASES = ([("%d items" % n, checklists(n)) for n in (1, 13, 40, 200, 300)] +
             [(script, notes_in(script)) for script in list(SCRIPTS) + ["mixed"]])

    def setUp(self):
        self.b = BROWSER
        self.b.server.overrides = {}

    def tearDown(self):
        self.b.resize(560, 720)

    def heights(self):
        """The list's height as it stands, and with every block drawn; each row's estimated and
        drawn heights."""
        return self.b.js("""
          const list = document.querySelector('#app .nlist');
          const first = list.getBoundingClientRect().height;
          const all = document.createElement('style');
          all.textContent = arguments[0];
          document.head.appendChild(all);
          const whole = list.getBoundingClientRect().height;
          const rows = [...list.querySelectorAll('.nrow')].map(
            r => [r.dataset.id, r.__height, r.getBoundingClientRect().height]);
          all.remove();
          return [first, whole, rows];""", WHOLE_STYLE)

    def test_the_first_frame_stands_within_three_percent_of_the_drawn_list(self):
        for width in (560, 360, 900):
            self.b.resize(width, 720)
            for name, notes in self.CASES:
                with self.subTest(width=width, notes=name):
                    self.b.load(report(inbox=notes))
                    self.b.frames(1)  # the first frame painted
                    first, whole, rows = self.heights()
                    self.assertLess(abs(first - whole), 0.03 * whole,
                                    "%.0f px at first, %.0f px drawn" % (first, whole))
                    # Row by row, so that errors of opposite signs cannot hide each other.
                    worst = max(rows, key=lambda r: abs(r[1] - r[2]))
                    self.assertLessEqual(abs(worst[1] - worst[2]), 0.03 * worst[2],
                                         "row %s estimated at %.1f px, drawn at %.1f px" % tuple(worst))


def main():
    global ARGS
    ARGS, rest = page_harness.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
