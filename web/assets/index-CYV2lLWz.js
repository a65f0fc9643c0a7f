// The page script: the whole window. It asks the program for its state every 1.5 s, draws the
// screen from it, turns clicks into the program's commands, carries notes over the internet
// mailbox, offers updates and the idea form, and notes slow or stuck commands in the daily log.

// ---------------------------------------------------------------------------------------------
// The bridge to the program

// Calls a named command of the program. Resolves with the command's JSON value; rejects with the
// plain error text. The host answers with the JSON text of {ok, value} or {ok: false, error}: as
// text, so that objects keep the key order the command wrote them in.
export function invoke(cmd, args = {}, options) {
  let bridge;
  try {
    bridge = window.webkit.messageHandlers.bridge;
  } catch (e) {
    bridge = undefined;
  }
  if (!bridge) return Promise.reject("The program is not reachable from this page");
  let sent;
  try {
    sent = bridge.postMessage(options === undefined ? { cmd, args } : { cmd, args, options });
  } catch (e) {
    return Promise.reject(error_as_text(e));
  }
  return Promise.resolve(sent).then(
    (text) => read_reply(cmd, text),
    (e) => Promise.reject(error_as_text(e)),
  );
}

// The last state reply, as text and value. A poll whose reply text is the same (the common case,
// every 1.5 s) is not parsed again, and gives the same value, so nothing is drawn.
let state_reply = { text: null, value: null };

function read_reply(cmd, text) {
  const is_state = cmd === "state" && typeof text === "string";
  if (is_state && text === state_reply.text) return state_reply.value;
  let reply;
  try {
    reply = (is_state && read_state_reply(text)) || JSON.parse(text);
  } catch (e) {
    return Promise.reject("The program's reply could not be read");
  }
  if (reply && reply.ok === true) {
    const value = reply.value === undefined ? null : reply.value;
    if (cmd === "state") state_reply = { text, value };
    return value;
  }
  return Promise.reject(reply && typeof reply.error === "string" ? reply.error : "No reply");
}

// A state reply with thousands of notes is a long text that mostly repeats the last one. Its
// inbox is compared with the last one's as text: the entries that lie whole in the part that stayed
// the same at its start and at its end are taken as they were (the same values, which the note
// list then knows at a glance), and only the entries between are read. An entry is the one kind
// of object whose text starts with {"id": (inside a JSON string a quote is always escaped); the
// inbox is the one "inbox" array and is followed by "version". A reply of another shape is read
// whole (null here).
const ENTRY_START = '{"id":';
const INBOX_START = '"inbox":[';
const INBOX_END = '],"version":';
let last_inbox = null; // {text: the inbox's text, lengths: each entry's text length, values}

function read_state_reply(text) {
  try {
    return read_state_inbox(text);
  } catch (e) {
    last_inbox = null;
    return null;
  }
}

function read_state_inbox(text) {
  const open = text.indexOf(INBOX_START);
  const close = text.lastIndexOf(INBOX_END);
  if (open < 0 || close < open + INBOX_START.length) return null;
  const inbox = text.slice(open + INBOX_START.length, close);
  const reply = JSON.parse(text.slice(0, open + INBOX_START.length) + text.slice(close));
  if (!reply || !reply.value || !Array.isArray(reply.value.inbox)) return null;
  // The entries are known by their lengths (a comma between two), so nothing needs to move when
  // the text before them grows or shrinks.
  const old = last_inbox || { text: "", lengths: [], values: [] };
  const n = old.lengths.length;
  // The old entries that lie whole in what stayed the same at the start, then those at the end.
  const same_start = common_start(old.text, inbox);
  let kept_head = 0;
  let from = 0; // where the first entry not kept starts
  while (kept_head < n && from + old.lengths[kept_head] <= same_start) {
    from += old.lengths[kept_head++] + 1;
  }
  const same_end = common_end(old.text, inbox, Math.min(old.text.length, inbox.length) - from);
  let kept_tail = 0;
  let tail = -1; // the length of the kept entries' text at the end, commas between included
  while (kept_tail < n - kept_head && tail + 1 + old.lengths[n - 1 - kept_tail] <= same_end) {
    tail += 1 + old.lengths[n - 1 - kept_tail++];
  }
  // The entries between are read; each ends one before the next one's start (at a comma).
  const to = kept_tail > 0 ? inbox.length - tail - 1 : inbox.length;
  const lengths = [];
  const read = [];
  let at = inbox.indexOf(ENTRY_START, from);
  if (from < to && at !== from) return null;
  while (at >= 0 && at < to) {
    const next = inbox.indexOf(ENTRY_START, at + 1);
    const end = next >= 0 && next < to ? next - 1 : to;
    const entry = parse_entry(inbox.slice(at, end));
    if (!entry || typeof entry !== "object") return null;
    lengths.push(end - at);
    read.push(entry);
    at = next;
  }
  const values = old.values.slice(0, kept_head).concat(read, old.values.slice(n - kept_tail));
  reply.value.inbox = values;
  last_inbox = {
    text: inbox,
    lengths: old.lengths.slice(0, kept_head).concat(lengths, old.lengths.slice(n - kept_tail)),
    values,
  };
  return reply;
}

// An entry of megabytes is a checklist of thousands of items (the phone takes 4 MiB): it is read
// without them, and its items are read when they are wanted (items_of), a piece at a time, so a
// row that shows the first few does not wait for them all. Inside a JSON string a quote is always
// escaped, so the note's items are the one "items" array, before the "added" text that ends the
// entry, and one item ends where '},{"t":' stands.
const LAZY_ENTRY = 65536;
const ITEMS_START = '"items":[';
const ITEMS_END = ']},"added":';
const ITEM_GAP = '},{"t":';
const ITEMS_READ_AT_ONCE = 256;

function parse_entry(text) {
  if (text.length < LAZY_ENTRY) return JSON.parse(text);
  const open = text.indexOf(ITEMS_START);
  const close = text.lastIndexOf(ITEMS_END);
  const start = open + ITEMS_START.length;
  if (open < 0 || close < start) return JSON.parse(text);
  const entry = JSON.parse(text.slice(0, start) + text.slice(close));
  const note = entry && entry.note;
  if (!note || typeof note !== "object" || !Array.isArray(note.items) || note.items.length) {
    return JSON.parse(text);
  }
  const items = text.slice(start, close);
  Object.defineProperty(note, "__items", { value: items });
  Object.defineProperty(note, "items", {
    configurable: true,
    enumerable: true,
    get() {
      const all = JSON.parse("[" + items + "]");
      Object.defineProperty(note, "items", { value: all, enumerable: true, writable: true });
      return all;
    },
  });
  return entry;
}

// The items of a note in order, those of an entry read without them a piece at a time.
function* items_of(note) {
  const text = note.__items;
  if (text === undefined) {
    if (Array.isArray(note.items)) yield* note.items;
    return;
  }
  let from = 0;
  while (from < text.length) {
    let gap = from;
    for (let i = 0; i < ITEMS_READ_AT_ONCE && gap >= 0; i++) gap = text.indexOf(ITEM_GAP, gap + 1);
    const end = gap < 0 ? text.length : gap + 1;
    yield* JSON.parse("[" + text.slice(from, end) + "]");
    from = end + 1;
  }
}

// How many items of an entry read without them show (their text not blank once trimmed), counted
// on the items' text without making their values. The program writes every item as {"t": its
// text, "done": ...}, so items are one more than the joins between them, and a blank item's text
// is blanks only, as they are or escaped (null for text of another shape).
const ITEM_START = '{"t":"';
const BLANK_ITEM = new RegExp(
  String.raw`\{"t":"(?:[ \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]|\\[tnfr]|` +
  String.raw`\\u(?:000[9a-dA-D]|0020|00[aA]0|1680|200[0-9aA]|202[89fF]|205[fF]|3000|[fF][eE][fF][fF]))*"`,
  "g");

function count_shown_items(note) {
  const text = note.__items;
  if (text === undefined || !text.startsWith(ITEM_START)) return null;
  let items = 1;
  for (let at = text.indexOf(ITEM_GAP); at >= 0; at = text.indexOf(ITEM_GAP, at + 1)) items++;
  let blank = 0;
  BLANK_ITEM.lastIndex = 0;
  while (BLANK_ITEM.exec(text)) blank++;
  return items - blank;
}

// How many characters at the start of a and b are the same. Compared a piece at a time, which
// the engine does natively: big pieces first, then ever smaller ones where the two part.
const PIECES = [262144, 16384, 1024, 64, 8, 1];

function common_start(a, b) {
  const n = Math.min(a.length, b.length);
  let i = 0;
  for (const size of PIECES) {
    while (i + size <= n && a.slice(i, i + size) === b.slice(i, i + size)) i += size;
  }
  return i;
}

// How many characters at the end of a and b are the same, at most limit.
function common_end(a, b, limit) {
  let i = 0;
  for (const size of PIECES) {
    while (i + size <= limit &&
           a.slice(a.length - i - size, a.length - i) === b.slice(b.length - i - size, b.length - i)) {
      i += size;
    }
  }
  return i;
}

function error_as_text(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// A rejection as the page shows it: a text unchanged, anything else in its standard text form.
function rejection_text(e) {
  return typeof e === "string" ? e : String(e);
}

// ---------------------------------------------------------------------------------------------
// Page state

let current_state = null;
let error_text = "";
let render_key = "";
let net_line = "";
let update_info = null;
let update_text = "";
let menu_open = false;
const selected_ids = new Set();
let licences_open = false;
let toast_timer = null;

const app = document.getElementById("app");

// The maker's server: the program hands the page its origin before the page loads.
const SERVER = typeof window.__bw_server === "string" && window.__bw_server
  ? window.__bw_server.replace(/\/+$/, "")
  : "https://brindlewick.example";
const relay_url = SERVER + "/api/notes.php";
const idea_url = SERVER + "/api/idea.php";

// ---------------------------------------------------------------------------------------------
// Small helpers

export function escape_html(text) {
  return String(text).replace(/[&<>"]/g, (c) =>
    c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&quot;");
}

function plural(n, one, many) {
  return n === 1 ? one : many;
}

function text_of(value) {
  return typeof value === "string" ? value : value == null ? "" : String(value);
}

export function show_toast(text) {
  for (let old = body_child("toast"); old; old = body_child("toast")) old.remove();
  const toast = document.createElement("div");
  toast.className = "toast";
  toast.textContent = text;
  document.body.appendChild(toast);
  clearTimeout(toast_timer);
  toast_timer = setTimeout(() => toast.remove(), 2200);
}

// A yes-or-no question drawn over the page; resolves true on OK. One at a time: a new question
// answers the one before with no.
let open_question = null;

function ask_yes_no(text) {
  if (open_question) open_question(false);
  const opener = focused_control();
  return new Promise((resolve) => {
    const wrap = document.createElement("div");
    wrap.className = "ask";
    wrap.innerHTML =
      '<div class="askbox" role="dialog" aria-modal="true"><p></p><div class="btns">' +
      '<button class="ghost askno">CANCEL</button><button class="askyes">OK</button></div></div>';
    wrap.querySelector("p").textContent = text;
    const answer = (yes) => {
      if (open_question !== answer) return;
      open_question = null;
      window.removeEventListener("keydown", on_key, true);
      wrap.remove();
      give_focus_back(opener);
      resolve(yes);
    };
    const on_key = (e) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      e.preventDefault();
      answer(false);
    };
    wrap.addEventListener("click", (e) => {
      if (e.target.closest(".askyes")) answer(true);
      else if (e.target.closest(".askno")) answer(false);
    });
    window.addEventListener("keydown", on_key, true);
    open_question = answer;
    document.body.appendChild(wrap);
    wrap.querySelector(".askno").focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Keyboard: what opens over the page (the menu, a question, the licences) takes the focus and
// keeps Tab inside; closing it gives the focus back to the control that opened it.

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), textarea, select, " +
                  "a[href], [tabindex]:not([tabindex='-1'])";

// The control that has the focus, or else the one pressed last: a mouse press may leave the
// focus on the page itself.
function focused_control() {
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return active;
  return last_pressed;
}

// To the control that opened a layer, when it is still there; else to the menu button.
function give_focus_back(opener) {
  const layer = top_layer();
  const target = opener && opener.isConnected && (!layer || layer.contains(opener))
    ? opener
    : layer || app.querySelector("header .mopen");
  if (target) target.focus({ preventScroll: true });
}

function top_layer() {
  return body_child("idea-wrap") || body_child("ask") || body_child("licbox") ||
         (menu_open ? app_child("menu") : null);
}

// The overlays hang on the page's body and the screen's parts on the app element: they are
// looked for among those children, never through the whole page, which may hold thousands of
// rows (a search through them on every key would stall the window).
function body_child(cls) {
  for (const child of document.body.children) if (child.classList.contains(cls)) return child;
  return null;
}

function app_child(cls) {
  for (const child of app.children) if (child.classList.contains(cls)) return child;
  return null;
}

function keep_tab_inside(event) {
  const layer = top_layer();
  if (!layer) return;
  const items = [...layer.querySelectorAll(FOCUSABLE)];
  const active = document.activeElement;
  if (items.length === 0) {
    event.preventDefault();
    layer.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  let to = null;
  if (!layer.contains(active)) to = event.shiftKey ? last : first;
  else if (event.shiftKey && (active === first || active === layer)) to = last;
  else if (!event.shiftKey && active === last) to = first;
  if (to) {
    event.preventDefault();
    to.focus();
  }
}

let menu_opener = null;

function open_menu(opener) {
  menu_opener = opener;
  menu_open = true;
  render();
  const menu = app_child("menu");
  if (menu) menu.focus({ preventScroll: true });
}

function close_menu() {
  const menu = app_child("menu");
  const had_focus = !!menu && menu.matches(":focus-within");
  menu_open = false;
  render();
  if (had_focus || document.activeElement === document.body) give_focus_back(menu_opener);
}

// ---------------------------------------------------------------------------------------------
// Images

const LOGO_SVG =
  '<svg viewBox="0 0 64 64" aria-hidden="true">' +
  '<rect x="10" y="6" width="38" height="50" rx="6" fill="#fff1ef"/>' +
  '<rect x="10" y="6" width="38" height="10" rx="5" fill="#ff5a4a"/>' +
  '<path d="M17 26H41M17 33H41M17 40H32" stroke="#8a2a20" stroke-width="3" ' +
  'stroke-linecap="round" fill="none"/>' +
  '<circle cx="47" cy="50" r="12.5" fill="#0e0b0b"/>' +
  '<circle cx="47" cy="54.5" r="2.4" fill="#ff5a4a"/>' +
  '<path d="M43.17 50.79A5 5 0 0 1 50.83 50.79M39.72 47.9A9.5 9.5 0 0 1 54.28 47.9" ' +
  'stroke="#ff5a4a" stroke-width="3.2" stroke-linecap="round" fill="none"/></svg>';

const MENU_SVG =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 7H20M4 12H20M4 17H20" ' +
  'stroke="currentColor" stroke-width="2.2" stroke-linecap="round" fill="none"/></svg>';

const PAD_SVG =
  '<svg class="pad" viewBox="0 0 64 64" aria-hidden="true">' +
  '<rect x="14" y="8" width="36" height="48" rx="6" fill="none" stroke="currentColor" ' +
  'stroke-width="2.5"/><path d="M21 24H43M21 31H43M21 38H35" stroke="currentColor" ' +
  'stroke-width="2.5" stroke-linecap="round" fill="none"/></svg>';

const DOC_SVG =
  '<svg viewBox="0 0 24 24" aria-hidden="true">' +
  '<polygon points="6,2 15,2 20,7 20,22 6,22" fill="#2f6fd0"/>' +
  '<polygon points="15,2 15,7 20,7" fill="#9cc2ff"/>' +
  '<path d="M9 12H17M9 15H17M9 18H14" stroke="#fff" stroke-width="1.6" fill="none"/></svg>';

// ---------------------------------------------------------------------------------------------
// Button feedback: pressed, busy after 350 ms, then a green or red ring.

const CONTROL = "button, [role=button], input[type=button], input[type=submit], .btn";
const BUSY_DELAY = 350;
const TIE_WINDOW = 1500;
let last_pressed = null;
let pressed_at = 0;
const busy_counts = new WeakMap();

const FBX_STYLE =
  ".fbx-press{filter:brightness(1.35)!important;transform:scale(.96)!important;" +
  "transition:transform 80ms,filter 80ms!important}" +
  ".fbx-busy{position:relative!important;cursor:progress!important;" +
  "animation:fbxPulse .9s ease-in-out infinite!important;padding-right:22px!important}" +
  '.fbx-busy::after{content:"";position:absolute;right:6px;top:50%;margin-top:-6px;' +
  "width:10px;height:10px;box-sizing:content-box;border:2px solid currentColor;" +
  "border-right-color:transparent;border-radius:50%;animation:fbxSpin .7s linear infinite}" +
  ".fbx-ok{box-shadow:0 0 0 2px #5cc96f,0 0 12px #5cc96f!important}" +
  ".fbx-bad{box-shadow:0 0 0 2px #e0573f,0 0 12px #e0573f!important}" +
  "@keyframes fbxPulse{50%{opacity:.62}}" +
  "@keyframes fbxSpin{to{transform:rotate(360deg)}}";

function install_feedback() {
  try {
    if (window.__fbxOn) return;
    window.__fbxOn = true;
    if (!document.getElementById("fbx-style")) {
      const style = document.createElement("style");
      style.id = "fbx-style";
      style.textContent = FBX_STYLE;
      (document.head || document.documentElement).appendChild(style);
    }
    document.addEventListener("pointerdown", note_press, true);
    document.addEventListener("click", note_press, true);
  } catch (e) {
    // The page works without feedback.
  }
}

function note_press(event) {
  const target = event.target;
  const control = target instanceof Element ? target.closest(CONTROL) : null;
  if (!control || control.disabled) return;
  last_pressed = control;
  pressed_at = performance.now();
  if (event.type === "pointerdown") flash_class(control, "fbx-press", 140);
}

function flash_class(element, name, ms) {
  element.classList.add(name);
  setTimeout(() => element.classList.remove(name), ms);
}

function mark_busy(control) {
  busy_counts.set(control, (busy_counts.get(control) || 0) + 1);
  control.classList.add("fbx-busy");
  control.setAttribute("aria-busy", "true");
}

function end_busy(control, success) {
  const count = Math.max(0, (busy_counts.get(control) || 1) - 1);
  busy_counts.set(control, count);
  if (count !== 0) return;
  control.classList.remove("fbx-busy");
  control.removeAttribute("aria-busy");
  if (success) flash_class(control, "fbx-ok", 700);
  else flash_class(control, "fbx-bad", 1600);
}

export function button_feedback(command, promise) {
  try {
    const control =
      last_pressed && performance.now() - pressed_at < TIE_WINDOW && last_pressed.isConnected
        ? last_pressed
        : null;
    if (!control || String(command).startsWith("plugin:event")) return promise;
    let busy = false;
    const timer = setTimeout(() => {
      busy = true;
      mark_busy(control);
    }, BUSY_DELAY);
    const settle = (success) => {
      clearTimeout(timer);
      if (busy) end_busy(control, success);
      else if (!success) flash_class(control, "fbx-bad", 1600);
    };
    promise.then(() => settle(true), () => settle(false));
  } catch (e) {
    // Feedback never changes a command's outcome.
  }
  return promise;
}

// ---------------------------------------------------------------------------------------------
// Command tracking and diagnostic lines

const SLOW_MS = 1500;
const STUCK_MS = 3000;

function read_view_name() {
  try {
    return new URLSearchParams(window.location.search).get("view") || "main";
  } catch (e) {
    return "main";
  }
}

let view_name = "main";
let stuck_key = "diag.stuck.main";
let call_counter = 0;
const open_commands = new Map();

export function diag_note(text) {
  try {
    invoke("diag_log", { text: "[" + view_name + "] " + text }).catch(() => {});
  } catch (e) {
    // A lost line is not worth another.
  }
}

export function invoke_tracked(command, args = {}, options) {
  if (command === "diag_log") return invoke(command, args, options);
  const number = ++call_counter;
  const start = Date.now();
  open_commands.set(number, { command, start });
  const promise = invoke(command, args, options);
  const settled = () => {
    open_commands.delete(number);
    const elapsed = Date.now() - start;
    if (elapsed > SLOW_MS) {
      diag_note("slow: " + command + " took " + (elapsed / 1000).toFixed(1) + " s");
    }
  };
  promise.then(settled, settled);
  return button_feedback(command, promise);
}

function stuck_check() {
  try {
    let candidate = null;
    for (const entry of open_commands.values()) {
      const now = Date.now();
      if (now - entry.start > STUCK_MS && (!candidate || entry.start < candidate.start)) {
        candidate = entry;
      }
    }
    if (candidate) {
      const record = { cmd: candidate.command, since: candidate.start, at: Date.now(),
                       n: open_commands.size };
      localStorage.setItem(stuck_key, JSON.stringify(record));
      return;
    }
    const stored = localStorage.getItem(stuck_key);
    if (!stored) return;
    const record = JSON.parse(stored);
    localStorage.removeItem(stuck_key);
    diag_note("recovered: " + record.cmd + " was waiting " +
              ((record.at - record.since) / 1000).toFixed(1) + " s (" + record.n +
              " command(s) waiting at once)");
  } catch (e) {
    // Storage or a bad record: try again at the next tick.
  }
}

function report_last_run() {
  try {
    const stored = localStorage.getItem(stuck_key);
    if (!stored) return;
    localStorage.removeItem(stuck_key);
    const record = JSON.parse(stored);
    const seconds = ((record.at - record.since) / 1000).toFixed(0);
    const time = new Date(record.at).toLocaleTimeString();
    diag_note('LAST RUN ENDED WHILE STUCK: waiting on "' + record.cmd + '" for ' + seconds +
              " s, last noted " + time + " (" + record.n + " command(s) waiting)");
  } catch (e) {
    // Nothing to report.
  }
}

function on_script_error(event) {
  const source = typeof event.filename === "string" ? event.filename : "";
  const file = source ? source.slice(source.lastIndexOf("/") + 1) : "";
  diag_note("error: " + event.message + " @ " + file + ":" + event.lineno);
}

function on_unhandled_rejection(event) {
  const reason = event.reason;
  let text;
  try {
    text = reason && reason.message ? String(reason.message) : String(reason);
  } catch (e) {
    text = "?";
  }
  diag_note(("unhandled: " + text).slice(0, 400));
}

function start_tracking() {
  view_name = read_view_name();
  stuck_key = "diag.stuck." + view_name;
  setInterval(stuck_check, 1000);
  report_last_run();
  window.addEventListener("error", on_script_error);
  window.addEventListener("unhandledrejection", on_unhandled_rejection);
}

// ---------------------------------------------------------------------------------------------
// The state loop

// The report last drawn. The state's reply text stands for it in the render key: an unchanged
// reply gives the very same value (read_reply), so comparing values is comparing texts.
let drawn_state = null;

// One state call at a time: a poll does not start while the last one is unanswered, so calls
// cannot pile up behind a slow program. A refresh asked for while a call is out (after a
// command) follows that call, which may have left before the command changed anything.
let state_call = null; // settles when the reply of the call out has been handled
let queued_refresh = null;

export function refresh_state() {
  if (state_call) {
    if (!queued_refresh) {
      queued_refresh = state_call.then(() => {
        queued_refresh = null;
        return refresh_state();
      });
    }
    return queued_refresh;
  }
  const call = load_state();
  state_call = call;
  call.then(() => {
    if (state_call === call) state_call = null;
  });
  return call;
}

// A command whose change could not be saved leaves its text in the error bar. Once a later save
// has put the changes on the disk, the bar says so: after a report that still showed them only
// in memory, as a report asked for before the command may arrive after it.
const NOT_ON_DISK = " - the change is not on the disk yet";
const ON_DISK = "Saved - the changes are on the disk now";
let unsaved_seen = false;

function follow_save(s) {
  if (!s || !error_text.endsWith(NOT_ON_DISK)) return;
  if (s.unsaved === true) {
    unsaved_seen = true;
  } else if (unsaved_seen) {
    unsaved_seen = false;
    error_text = ON_DISK;
  }
}

async function load_state() {
  try {
    current_state = await invoke_tracked("state");
    follow_save(current_state);
  } catch (e) {
    error_text = rejection_text(e);
  }
  const key = JSON.stringify([error_text, net_line, update_info, update_text]);
  if (!licences_open && (current_state !== drawn_state || key !== render_key)) {
    drawn_state = current_state;
    render_key = key;
    render();
  }
}

// The polls of the timers: nobody sees a hidden window, so they wait until it shows again, and
// showing it polls at once. A poll is left out while a call is out.
function poll_state() {
  if (!document.hidden && !state_call) refresh_state();
}

// A refresh after background work (the relay, an update check), while the window shows.
function refresh_if_shown() {
  if (!document.hidden) refresh_state();
}

export async function run_command(command, args) {
  error_text = "";
  unsaved_seen = false;
  try {
    await invoke_tracked(command, args === undefined ? {} : args);
  } catch (e) {
    error_text = rejection_text(e);
  }
  await refresh_state();
}

// ---------------------------------------------------------------------------------------------
// Drawing: render builds the markup of the whole screen from the page state, region by region;
// the document is then brought to it by changing only what differs (next section).

function inbox_of(state) {
  return Array.isArray(state.inbox) ? state.inbox : [];
}

function is_new(entry) {
  return !text_of(entry.added);
}

export function render() {
  const s = current_state;
  if (!s) {
    draw_regions([{ key: "load", html: '<div class="load">Starting...</div>' }]);
    return;
  }
  const inbox = inbox_of(s);
  const facts = inbox_facts(inbox);
  if (selected_ids.size > 0) {
    const ids = inbox_ids(facts);
    for (const id of [...selected_ids]) if (!ids.has(id)) selected_ids.delete(id);
  }

  const regions = [{ key: "header", html: header_markup(s) }];
  if (update_info) regions.push({ key: "update", html: update_card(update_info) });
  for (const [n, html] of bars_markup(s)) regions.push({ key: "bar" + n, html });
  if (s.linked) {
    regions.push({ key: "lbar", html: list_bar_markup(inbox, facts) });
    if (inbox.length > 0) regions.push({ key: "nlist", rows: inbox });
    else regions.push({ key: "empty", html: EMPTY_MARKUP });
  } else {
    regions.push({ key: "intro", html: '<p class="hint intro">Link your phone once - after ' +
                                       "that this window is just your notes.</p>" });
    regions.push({ key: "cards", html: pin_doc_cards(s) });
  }
  if (menu_open) regions.push({ key: "menu", html: menu_markup(s) });
  if (error_text) {
    regions.push({ key: "err", html: '<div class="err">' + escape_html(error_text) + "</div>" });
  }
  draw_regions(regions);
}

function header_markup(s) {
  const listening = s.port > 0;
  let subtitle;
  if (!s.linked) subtitle = "Set up your phone";
  else if (text_of(s.doc)) subtitle = "Into " + escape_html(text_of(s.doc_name));
  else subtitle = "Ready for your phone";
  return (
    '<header><div class="logo">' + LOGO_SVG + '</div><div class="grow"><h1>Brindlewick</h1>' +
    '<div class="sub" title="' + subtitle + '"><span class="sdot ' + (listening ? "ok" : "bad") +
    '"></span>' + subtitle + "</div></div>" +
    '<button class="ico mopen" title="Menu: PIN, document, settings">' + MENU_SVG +
    "</button></header>"
  );
}

// The bars whose condition holds, each as [its place in the order of bars, markup].
function bars_markup(s) {
  const bars = [];
  const doc_name = text_of(s.doc_name);
  if (!(s.port > 0)) {
    bars.push([1, '<div class="warn">Can\'t listen on the network - restart the PC. ' +
                  "(Menu has the details.)</div>"]);
  }
  if (s.linked && !text_of(s.doc)) {
    bars.push([2, '<div class="warn">No document chosen yet - <button class="link mopen">open ' +
                  "the menu</button> to pick one.</div>"]);
  }
  if (s.in_writer) {
    bars.push([3, '<div class="warn">' + escape_html(doc_name) + " is open in Word or Writer - " +
                  "notes wait until you close it (save first!).</div>"]);
  }
  const claude = Number(s.claude_waiting) || 0;
  if (claude !== 0) {
    bars.push([4, '<div class="info">' + claude + plural(claude, " message", " messages") +
                  " for Claude waiting - Claude checks every hour, or open the Claude app to " +
                  "have them read now.</div>"]);
  }
  const outbox = Number(s.outbox) || 0;
  if (outbox !== 0) {
    bars.push([5, '<div class="info">' + outbox + plural(outbox, " note", " notes") +
                  " waiting for the phone - " + plural(outbox, "it goes", "they go") +
                  " when Brindlewick is open on it (Wi-Fi or internet).</div>"]);
  }
  const pending = Number(s.pending) || 0;
  if (pending !== 0) {
    bars.push([6, '<div class="warn">' + pending + plural(pending, " note", " notes") +
                  " waiting to go into " + (doc_name ? escape_html(doc_name) : "the document") +
                  '. <button class="link retry">ADD NOW</button></div>']);
  }
  return bars;
}

// ---------------------------------------------------------------------------------------------
// Bringing the document to the new markup. The app element holds the regions of the screen in
// order; a region whose markup is unchanged keeps its nodes, and a changed one is patched in
// place, so scroll positions, focus, text selections and the button rings stay. Note rows are
// kept by inbox id and drawn again only when their note or tick changed.

let drawn_regions = new Map(); // key -> {key, html, nodes}
const template = document.createElement("template");

function parse_markup(html) {
  template.innerHTML = html;
  const nodes = [...template.content.childNodes];
  template.content.replaceChildren();
  return nodes;
}

function draw_regions(wanted) {
  const place = keep_place();
  const next = new Map();
  for (const want of wanted) {
    let region = drawn_regions.get(want.key);
    if (want.rows) {
      region = region || { key: want.key, html: null, nodes: [] };
      draw_rows(region, want.rows);
    } else if (!region) {
      region = { key: want.key, html: want.html, nodes: parse_markup(want.html) };
    } else if (region.html !== want.html) {
      region.nodes = patch_nodes(region.nodes, parse_markup(want.html));
      region.html = want.html;
    }
    if (!want.rows) reset_boxes(region.nodes);
    next.set(want.key, region);
  }
  for (const [key, region] of drawn_regions) {
    if (next.has(key)) continue;
    for (const node of region.nodes) node.remove();
    if (region.dispose) region.dispose();
  }
  drawn_regions = next;

  // Put the nodes in order, moving only those out of place; anything else in the app goes.
  arrange(app, [...next.values()].flatMap((region) => region.nodes));
  place();
  settle_list();
  make_room_for_error_bar();
}

// While the error bar shows, the page gets room below its last row for it, and a row the focus
// moves to is scrolled above it.
let error_bar_watch = null;

function make_room_for_error_bar() {
  const region = drawn_regions.get("err");
  const bar = region ? region.nodes[0] : null;
  if (error_bar_watch && error_bar_watch.bar === bar) return;
  if (error_bar_watch) {
    error_bar_watch.observer.disconnect();
    error_bar_watch = null;
    app.style.paddingBottom = "";
    document.documentElement.style.scrollPaddingBottom = "";
  }
  if (!(bar instanceof Element) || typeof ResizeObserver !== "function") return;
  const fit = () => {
    const room = bar.offsetHeight + 16;
    app.style.paddingBottom = room + 12 + "px";
    document.documentElement.style.scrollPaddingBottom = room + "px";
  };
  fit(); // at once, so the page can scroll the last row up before the next frame
  const observer = new ResizeObserver(fit);
  observer.observe(bar);
  error_bar_watch = { bar, observer };
}

// Patches the live nodes into the wanted ones. Returns the nodes to show: the live ones kept and
// wanted ones that the caller still has to put in place (arrange). A node is kept only for a
// wanted node of the same key (node_key): a control for the same command, so a redraw never
// hands a focused or pressed button another command, and its feedback rings go with it.
function patch_nodes(live, wanted) {
  const pool = new Map(); // key -> the live nodes of that key, in order
  for (const node of live) {
    const key = node_key(node);
    const same = pool.get(key);
    if (same) same.push(node);
    else pool.set(key, [node]);
  }
  const result = wanted.map((want) => {
    const same = pool.get(node_key(want));
    const old = same && same.shift();
    if (!old) return want;
    patch_node(old, want);
    return old;
  });
  for (const left of pool.values()) for (const node of left) node.remove();
  return result;
}

// A control (a button or a box) is known by its classes, which name its command; any other
// element by its tag, a text by its kind.
function node_key(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return "#" + node.nodeType;
  if (node.matches(CONTROL) || node instanceof HTMLInputElement) {
    return node.nodeName + "." + own_classes(node);
  }
  return node.nodeName;
}

// Makes `nodes` the children of `parent`, in order, moving only those out of place.
function arrange(parent, nodes) {
  let at = parent.firstChild;
  for (const node of nodes) {
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
  while (at) {
    const stray = at;
    at = at.nextSibling;
    stray.remove();
  }
}

// A switch or box the user flipped shows the drawn state again, as a full redraw would: the
// stored setting stays on screen when its command failed.
function reset_boxes(nodes) {
  for (const node of nodes) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    for (const box of node.querySelectorAll("input[type=checkbox]")) {
      if (box.checked !== box.defaultChecked) box.checked = box.defaultChecked;
    }
  }
}

function patch_node(live, want) {
  if (live.nodeType !== Node.ELEMENT_NODE) {
    if (live.nodeValue !== want.nodeValue) live.nodeValue = want.nodeValue;
    return;
  }
  patch_attributes(live, want);
  if (live instanceof HTMLInputElement) live.checked = want.hasAttribute("checked");
  arrange(live, patch_nodes([...live.childNodes], [...want.childNodes]));
}

// The button feedback layer marks controls with fbx-* classes and aria-busy; a patch keeps them.
function patch_attributes(live, want) {
  for (const { name, value } of [...want.attributes]) {
    let wanted = value;
    if (name === "class") wanted = with_feedback_marks(live, value);
    if (live.getAttribute(name) !== wanted) live.setAttribute(name, wanted);
  }
  for (const { name } of [...live.attributes]) {
    if (want.hasAttribute(name) || name === "aria-busy") continue;
    const marks = name === "class" ? with_feedback_marks(live, "") : "";
    if (marks) live.setAttribute("class", marks);
    else live.removeAttribute(name);
  }
}

function is_feedback_mark(name) {
  return name.startsWith("fbx-");
}

function with_feedback_marks(live, classes) {
  const marks = [...live.classList].filter(is_feedback_mark);
  return marks.length ? (classes ? classes + " " : "") + marks.join(" ") : classes;
}

// A new note at the top must not push what the user is reading down, and a patch that replaced
// the focused control gives the focus to its successor (none when the control's command is gone:
// the focus then stays on the page, where no key runs anything). Returns the step to run after
// the patch.
function keep_place() {
  const focused = document.activeElement;
  const focus_key = focused && app.contains(focused) ? control_key(focused) : null;
  note_reading();
  return () => {
    keep_reading();
    note_reading();
    if (focus_key && document.activeElement !== focused) {
      // Replaced, or moved (a moved node loses the focus): the same control takes it again.
      const successor = focused.isConnected ? focused : find_control(focus_key);
      if (successor) successor.focus({ preventScroll: true });
    }
  };
}

// Where the user reads: the row (or part of the screen) at the top of the window and where it
// stands in the page, or the end of the page; nothing at the very top, where a new note is to
// show. Noted at every scroll and after every change the page makes.
let reading = null;

function note_reading() {
  if (shown_list) follow_width(shown_list);
  const kept = reading && reading.put_back ? reading : null;
  const y = window.scrollY;
  if (y <= 0) {
    reading = null;
    return;
  }
  const end = y >= document.documentElement.scrollHeight - window.innerHeight - 1;
  const part = top_of_page();
  let top = part ? part.getBoundingClientRect().top : 0;
  // Put back after a new width, the row stands where it stood but for a fraction of a pixel,
  // which is not taken as a move: a drag of the window's edge would add them up.
  if (kept && kept.part === part && Math.abs(top - kept.top) < 1) top = kept.top;
  reading = { end, part, at: top + y, top };
}

// Keeps the row read in its place after a change of the page; `moved`: by how much the heights
// of blocks above it moved it (else where it stands now tells).
function keep_reading(moved) {
  if (!reading) return;
  if (reading.end) {
    const bottom = document.documentElement.scrollHeight - window.innerHeight;
    if (window.scrollY !== bottom) window.scrollTo(0, bottom);
    return;
  }
  if (moved === undefined) {
    if (!reading.part || !reading.part.isConnected) return;
    moved = reading.part.getBoundingClientRect().top + window.scrollY - reading.at;
  }
  if (Math.abs(moved) >= 0.5) window.scrollBy(0, moved);
}

// The first note row drawn from the top of the window down (a block the engine has yet to draw
// shows none), or else the part of the screen at its top, under any overlay.
function top_of_page() {
  const x = app.getBoundingClientRect().left + 40;
  let part = null;
  for (let y = 4; y < window.innerHeight; y += y < 40 ? 12 : 40) {
    for (const hit of document.elementsFromPoint(x, y)) {
      if (!app.contains(hit) || hit === app || hit.closest(".menu, .shade, .err")) continue;
      const row = hit.closest(".nrow");
      if (row) return row;
      part = part || hit.closest("#app > *");
    }
  }
  return part;
}

// End goes to the last note at once. The engine's own End glides there, and blocks it passes on
// the way may be drawn at other heights than measured, so that it could stop short of the end.
function go_to_end(event) {
  const target = event.target;
  if (top_layer() || (target instanceof Element && target.closest("input[type=text], textarea, " +
                                                                  "[contenteditable]"))) {
    return;
  }
  event.preventDefault();
  window.scrollTo(0, document.documentElement.scrollHeight);
  note_reading();
}

// A key that finds a control again after a redraw: a note's tick box by the note's id, any other
// control by its classes and its place among the controls with the same classes.
function control_key(element) {
  const row = element.closest(".nrow");
  if (row && element.matches("input.pick")) return { row: row.getAttribute("data-id") };
  const key = { tag: element.tagName, classes: own_classes(element), nth: 0 };
  key.nth = controls_like(key).indexOf(element);
  return key;
}

function find_control(key) {
  if (key.row !== undefined) {
    const list = drawn_regions.get("nlist");
    const rows = list && list.by_id ? list.by_id.get(Number(key.row)) : null;
    return rows ? rows[0].node.querySelector("input.pick") : null;
  }
  return controls_like(key)[key.nth] || null;
}

function own_classes(element) {
  return [...element.classList].filter((c) => !is_feedback_mark(c)).join(" ");
}

// The rows' tick boxes are known by their notes, so the list is never searched here.
function controls_like(key) {
  const selector = key.tag + key.classes.split(" ").filter(Boolean)
    .map((c) => "." + CSS.escape(c)).join("");
  const found = [];
  for (const part of app.children) {
    if (part.classList.contains("nlist")) continue;
    if (part.matches(selector)) found.push(part);
    found.push(...part.querySelectorAll(selector));
  }
  return found.filter((e) => own_classes(e) === key.classes);
}

// ---------------------------------------------------------------------------------------------
// Inbox list

const EMPTY_MARKUP =
  '<div class="empty">' + PAD_SVG + "<p>No notes yet.</p>" +
  '<p class="hint">Press SEND on the phone - at home or away.</p></div>';

function ticked_entries(inbox) {
  return inbox.filter((e) => selected_ids.has(e.id));
}

// What the list bar needs of an inbox, worked out once per state report: a tick then costs
// nothing in proportion to the inbox. The ids are gathered only once something is ticked.
let last_facts = { inbox: null };

function inbox_facts(inbox) {
  if (last_facts.inbox === inbox) return last_facts;
  let fresh = 0;
  for (let i = 0; i < inbox.length; i++) if (is_new(inbox[i])) fresh++;
  last_facts = { inbox, fresh, ids: null };
  return last_facts;
}

function inbox_ids(facts) {
  if (!facts.ids) facts.ids = new Set(facts.inbox.map((e) => e.id));
  return facts.ids;
}

function list_bar_markup(inbox, facts) {
  // With every id once, the ticked notes are the set itself: render has pruned it.
  const ticked = selected_ids.size === 0 ? 0
    : inbox_ids(facts).size === inbox.length ? selected_ids.size : ticked_entries(inbox).length;
  const fresh = facts.fresh;
  const all_ticked = inbox.length > 0 && ticked === inbox.length;

  let bar = '<div class="lbar">';
  if (inbox.length > 0) {
    bar += '<label class="selall"><input type="checkbox" class="pickall"' +
           (all_ticked ? " checked" : "") + '><span class="box"></span>' +
           (ticked > 0 ? ticked + " ticked" : "Tick all") + "</label>";
  }
  bar += '<div class="grow"></div>';
  if (ticked > 0) {
    bar += '<button class="addsel">ADD TO DOCUMENT</button>' +
           '<button class="ghost copysel">COPY</button>' +
           '<button class="ghost delsel">DELETE</button>';
  } else if (fresh > 0) {
    bar += '<button class="addall">ADD ALL NEW (' + fresh + ")</button>";
  }
  return bar + "</div>";
}

// The note list: one div.nlist whose rows are kept by inbox id. A row is drawn again only when
// its entry changed; a tick changes only the row's class and box. Every note stays in the
// document, in order. The rows stand in blocks (div.nblock) of some dozens, whose layout and
// painting the engine skips while they are out of view (content-visibility), at the height it
// last drew them or, before that, at one estimated from their rows' texts: so the page has about
// its whole height from its first frame, and the scroll bar reaches every note.
//
// A block far from the window also leaves its rows undrawn (class far, at its height): for each
// row it draws, the engine keeps its boxes and styles, which for thousands of rows costs more
// memory than the notes themselves. A block is drawn as it comes near, in the same frame as the
// scroll that brings it (scroll events come before the frame's layout), and before any key or
// copy that reaches into it: Tab, End, Ctrl+A, a copy of a selection.
const BLOCK_ROWS = 64;

// region: {nodes: [the list], entries: the inbox drawn, rows: its rows in order ({entry, ticked,
// node}), by_id: id -> rows, ticked: the ticks drawn, dispose: stops watching the list}.
function draw_rows(region, inbox) {
  if (region.nodes.length === 0) {
    region.nodes = parse_markup('<div class="nlist"></div>');
    Object.assign(region, { entries: [], rows: [], by_id: new Map(), ticked: new Set(),
                            dispose: watch_list(region.nodes[0]) });
  }
  if (region.entries === inbox) {
    draw_ticks(region);
    return;
  }
  // An entry read before is the same value (read_state_reply), so what stayed the same at the
  // start and at the end of the inbox is found by identity, and only the part between is looked
  // at: a new note, a deleted one, a note that went into the document.
  const old_entries = region.entries;
  const old_rows = region.rows;
  const shorter = Math.min(old_entries.length, inbox.length);
  let head = 0;
  while (head < shorter && old_entries[head] === inbox[head]) head++;
  let tail = 0;
  while (tail < shorter - head &&
         old_entries[old_entries.length - 1 - tail] === inbox[inbox.length - 1 - tail]) {
    tail++;
  }
  const list = region.nodes[0];
  const reusable = new Map(); // id -> the old rows between, to be matched by id
  for (const row of old_rows.slice(head, old_rows.length - tail)) add_row(reusable, row);
  const middle = [];
  const fresh = [];
  const touched = new Set(); // blocks whose rows changed
  for (const entry of inbox.slice(head, inbox.length - tail)) {
    const same = reusable.get(entry.id);
    const row = same && same.shift();
    if (row) {
      if (!same_entry(row.entry, entry)) {
        patch_node(row.node, parse_markup(note_row(entry))[0]);
        row.ticked = selected_ids.has(entry.id);
        row.entry = entry;
        estimate_rows(list, [row]);
        touched.add(block_of(row.node));
      }
      row.entry = entry;
      middle.push(row);
    } else {
      const made = { entry, ticked: selected_ids.has(entry.id), node: null };
      fresh.push(made);
      middle.push(made);
    }
  }
  for (const rows of reusable.values()) {
    for (const row of rows) {
      const block = block_of(row.node);
      row.node.remove();
      if (!rows_of(block).firstChild) drop_block(list, block);
      else touched.add(block);
      forget_row(region.by_id, row);
    }
  }
  make_row_nodes(list, fresh);
  for (const row of fresh) add_row(region.by_id, row);
  place_rows(list, head > 0 ? old_rows[head - 1].node : null, middle, touched);
  for (const block of touched) {
    if (!block || block.parentNode !== list) continue;
    block_changed(block);
    changed_blocks.add(block);
  }
  region.rows = old_rows.slice(0, head).concat(middle, old_rows.slice(old_rows.length - tail));
  region.entries = inbox;
  draw_ticks(region);
}

// by_id: inbox id -> its rows (an id may come twice).
function add_row(by_id, row) {
  const same = by_id.get(row.entry.id);
  if (same) same.push(row);
  else by_id.set(row.entry.id, [row]);
}

function forget_row(by_id, row) {
  const same = by_id.get(row.entry.id) || [];
  const at = same.indexOf(row);
  if (at >= 0) same.splice(at, 1);
  if (same.length === 0) by_id.delete(row.entry.id);
}

// The nodes of new rows, made in one parse; into an empty list they go straight in blocks (a
// first draw), else place_rows puts them where they belong. Each row node carries its estimated
// height.
function make_row_nodes(list, rows) {
  if (rows.length === 0) return;
  if (!list.firstChild) {
    let html = "";
    for (let i = 0; i < rows.length; i += BLOCK_ROWS) {
      html += '<div class="nblock far"><div class="nrows">' +
              rows.slice(i, i + BLOCK_ROWS).map((row) => note_row(row.entry)).join("") +
              "</div></div>";
    }
    const blocks = parse_markup(html);
    const nodes = [];
    for (const block of blocks) nodes.push(...rows_of(block).children);
    rows.forEach((row, i) => { row.node = nodes[i]; });
    estimate_rows(list, rows);
    for (const block of blocks) {
      block.__far = true;
      block.__near = false;
      list.appendChild(block);
      add_block(list, block);
    }
    return;
  }
  const nodes = parse_markup(rows.map((row) => note_row(row.entry)).join(""));
  rows.forEach((row, i) => { row.node = nodes[i]; });
  estimate_rows(list, rows);
}

function estimate_rows(list, rows) {
  same_font();
  const width = list.__text_width;
  for (const row of rows) {
    row.node.__row = row;
    row.node.__height = row_height(row.entry, width);
  }
}

// Puts the rows in order after `previous` (null: at the start), each where the row before it is;
// a row out of place or new goes right after its predecessor, into the same block. A block that
// grows to twice its size is split. The blocks changed are added to `touched`.
function place_rows(list, previous, rows, touched) {
  const grown = new Set();
  for (const row of rows) {
    const node = row.node;
    const expected = previous ? row_after(previous) : first_row(list);
    if (node !== expected) {
      const from = node.parentNode ? block_of(node) : null;
      if (previous) {
        previous.parentNode.insertBefore(node, previous.nextSibling);
      } else {
        const block = list.firstChild || add_block(list, list.appendChild(new_block()));
        rows_of(block).prepend(node);
      }
      const to = block_of(node);
      if (from && from.__measure !== to.__measure) to.__measure = undefined;
      grown.add(to);
    }
    previous = node;
  }
  if (grown.size === 0) return;
  for (const block of [...list.children]) if (!rows_of(block).firstChild) drop_block(list, block);
  for (const block of grown) {
    touched.add(block);
    const rows = rows_of(block);
    while (rows.childElementCount > 2 * BLOCK_ROWS) {
      const half = new_block();
      half.className = block.className;
      half.__far = block.__far;
      half.__near = block.__near;
      half.__measure = block.__measure;
      block.after(half);
      const half_rows = rows_of(half);
      while (half_rows.childElementCount < BLOCK_ROWS) half_rows.prepend(rows.lastElementChild);
      add_block(list, half);
      touched.add(half);
    }
  }
}

// A block holds its rows in one div.nrows: a far block hides that, and the engine then gives its
// rows no style at all, so a change of thousands of rows (TICK ALL) costs them nothing.
function new_block() {
  const block = document.createElement("div");
  block.className = "nblock";
  block.appendChild(document.createElement("div")).className = "nrows";
  block.__far = false;
  block.__near = false;
  return block;
}

function rows_of(block) {
  return block.firstElementChild;
}

function block_of(row) {
  return row.parentNode.parentNode;
}

function first_row_from(block) {
  while (block && !rows_of(block).firstChild) block = block.nextSibling;
  return block ? rows_of(block).firstChild : null;
}

function first_row(list) {
  return first_row_from(list.firstChild);
}

function row_after(node) {
  return node.nextSibling || first_row_from(block_of(node).nextSibling);
}

// ---- Heights

// A block's height before the engine draws it: its rows' estimates, the gaps between them and
// its edges (a block stands 4 px round its rows).
const ROW_GAP = 6;
const BLOCK_EDGES = 8;

function estimated_height(block) {
  let height = BLOCK_EDGES - ROW_GAP;
  for (let row = rows_of(block).firstElementChild; row; row = row.nextElementSibling) {
    height += row.__height + ROW_GAP;
  }
  return Math.round(height);
}

// The height a block stands at while the engine does not draw it: as it last drew it, or the
// estimate when it never did or its rows changed since. A far block stands at it; a near one
// that the engine skips takes it as its intrinsic size until the engine has drawn it. A far one
// has no size for the engine to remember (auto): a run's head stands at the run's height.
function set_block_height(block, height) {
  const before = block.__held;
  block.__held = height;
  const inner = (block.__far ? "" : "auto ") + Math.max(0, height - BLOCK_EDGES) + "px";
  if (block.style.containIntrinsicHeight !== inner) block.style.containIntrinsicHeight = inner;
  if (!block.__far) {
    if (block.style.height !== "") block.style.height = "";
  } else if (block.__head) {
    block.__head.__run += height - before;
    size_run(block.__head);
  }
}

// ---- Runs of far blocks

// Far blocks next to each other stand as one: the first (the run's head) at the height of them
// all, the others not laid out at all (display none). The engine lays out each block it keeps a
// box for at every new width, and thousands of far blocks then cost more than all the rest.
// A far block's __head is its run's first block; the head's __run the run's height. Two blocks'
// margins meet in -RUN_GAP px.
const RUN_GAP = 2;

function size_run(head) {
  const outer = head.__run + "px";
  if (head.style.height !== outer) head.style.height = outer;
}

function set_head(block, head) {
  block.__head = head;
  const display = block === head ? "" : "none";
  if (block.style.display !== display) block.style.display = display;
}

// The heights the list's resize observer last saw change with the runs, which move nothing:
// what stands above a row stays as high.
function shift_seen(block, by) {
  if (block.__seen !== undefined) block.__seen += by;
}

// A block gone far joins the run before it, and the run after it joins on.
function join_run(block) {
  const before = block.previousElementSibling;
  let head = block;
  if (before && before.__far && before.__head) {
    head = before.__head;
    set_head(block, head);
    head.__run += block.__held - RUN_GAP;
    shift_seen(head, (block.__seen !== undefined ? block.__seen : block.__held) - RUN_GAP);
    block.__seen = 0;
  } else {
    set_head(block, block);
    block.__run = block.__held;
  }
  join_next(head, block.nextElementSibling);
  size_run(head);
}

// The run that `next` heads joins that of `head`, when both are far and apart.
function join_next(head, next) {
  if (!next || !next.__far || !next.__head || next.__head === head) return;
  for (let block = next; block && block.__far && block.__head === next;
       block = block.nextElementSibling) {
    set_head(block, head);
  }
  head.__run += next.__run - RUN_GAP;
  shift_seen(head, (next.__seen !== undefined ? next.__seen : next.__run) - RUN_GAP);
  next.__seen = 0;
}

// A block leaves its run (drawn again, or dropped): the blocks before it stay a run, those after
// it become one, and it stands at its own height.
function leave_run(block) {
  const head = block.__head;
  if (!head) return;
  block.__head = undefined;
  if (block.style.display !== "") block.style.display = "";
  const span = head.__run;
  const next = block.nextElementSibling;
  if (next && next.__far && next.__head === head) {
    let height = 0;
    for (let b = next; b && b.__far && b.__head === head; b = b.nextElementSibling) {
      set_head(b, next);
      height += b.__held - RUN_GAP;
    }
    next.__run = height + RUN_GAP;
    next.__seen = next.__run;
    size_run(next);
  }
  if (head === block) {
    shift_seen(block, block.__held - span);
    return;
  }
  head.__run = run_offset(head, block) + RUN_GAP;
  shift_seen(head, head.__run - span);
  block.__seen = block.__held;
  size_run(head);
}

// The height the engine gives a block: a far one's is its run's, or none.
function laid_out_height(block) {
  if (!block.__far) return block.getBoundingClientRect().height;
  return block.__head === block ? block.__run : 0;
}

// Where a block stands in the window; a far block not its run's head where it would stand.
function block_box(block) {
  if (!block.__far || block.__head === block || !block.__head) {
    const box = block.getBoundingClientRect();
    return { top: box.top, bottom: box.bottom };
  }
  const top = block.__head.getBoundingClientRect().top + run_offset(block.__head, block);
  return { top, bottom: top + block.__held };
}

// How far below its run's head a block of the run stands.
function run_offset(head, block) {
  let offset = 0;
  for (let b = head; b !== block; b = b.nextElementSibling) offset += b.__held - RUN_GAP;
  return offset;
}

function add_block(list, block) {
  if (!("__measure" in block)) block.__measure = list.__measure;
  block.__head = undefined;
  block_changed(block);
  if (block.__far) join_run(block);
  else if (block.style.display !== "") block.style.display = "";
  list.__sizes.observe(block);
  return block;
}

function drop_block(list, block) {
  list.__sizes.unobserve(block);
  if (stale_blocks) stale_blocks.unobserve(block);
  const before = block.previousElementSibling;
  leave_run(block);
  block.remove();
  if (before && before.__far && before.__head) {
    const head = before.__head;
    join_next(head, before.nextElementSibling);
    size_run(head);
  }
}

// Rows came, went or changed: what the engine drew last is no guide any more. Rows estimated for
// another width are estimated again first.
function block_changed(block) {
  const list = block.parentNode;
  if (block.__measure !== list.__measure) {
    block.__measure = list.__measure;
    const width = list.__text_width;
    for (let row = rows_of(block).firstElementChild; row; row = row.nextElementSibling) {
      if (row.__row) row.__height = row_height(row.__row.entry, width);
    }
  }
  block.__drawn = undefined;
  set_block_height(block, estimated_height(block));
}

// The list's width and every block's height, as the engine lays them out. A block whose height
// changed above the row the user reads moves that row by the change, which is undone at once,
// before the frame is painted. A new width is taken in first (follow_width).
function watch_list(list) {
  const sizes = new ResizeObserver((seen) => {
    // The heights seen in the round that brought a new width are from before it was taken in.
    const widened = follow_width(list);
    let moved = 0;
    for (const e of seen) {
      if (e.target === list || widened) continue;
      const height = e.borderBoxSize[0].blockSize;
      moved += moved_by(e.target, height);
      if (!e.target.__far) e.target.__drawn = height;
    }
    keep_reading(moved);
    note_reading();
  });
  sizes.observe(list);
  list.__sizes = sizes;
  list.__text_width = text_width_of(app.clientWidth - APP_PADDING);
  list.__measure = 0;
  shown_list = list;
  return () => {
    sizes.disconnect();
    if (shown_list === list) shown_list = null;
  };
}

// A new width of the list (the window resized) changes every row's height. The row read, noted
// at the old width, is put back where it stood in the window, in the frame of the new width.
// Only the blocks within a few screens of the window (and those the focus or the selection holds)
// and the next ESTIMATE_ROWS rows take their estimate for the new width at once: for tens of
// thousands of rows that would take seconds, at every step of a drag of the window's edge. The
// drawn ones go far at their height scaled as the estimates near the window changed, the far ones
// keep theirs, and all take their estimate a few a frame (estimate_later), or as they come near.
// What the engine drew at the old width, or would keep as a skipped block's size, no longer holds. The blocks near the window are laid out, and the row is
// put back again after each layout. Returns whether the width was new.
function follow_width(list) {
  if (!list.isConnected) return false;
  const list_width = list.getBoundingClientRect().width;
  if (list_width === 0) return false; // not shown: nothing to estimate for
  const width = text_width_of(list_width);
  if (width === list.__text_width && same_font()) return false;
  list.__text_width = width;
  list.__measure++;
  const read = reading;
  const part = read && !read.end && read.part && read.part.isConnected ? read.part : null;
  const read_block = part && list.contains(part) ? part.closest(".nblock") : null;
  const screen = window.innerHeight;
  const held = held_blocks(list);
  const now = new Set(blocks_between(list, -FAR_SCREENS * screen, (1 + FAR_SCREENS) * screen));
  for (const block of held) now.add(block);
  if (read_block) now.add(read_block);
  for (const block of list.children) if (block.__near) now.add(block);
  let before = 0;
  let after = 0;
  for (const block of now) {
    before += estimated_height(block);
    block_changed(block);
    after += estimated_height(block);
  }
  const scale = before > 0 ? after / before : 1;
  const left = estimate_some(list);
  for (const block of list.children) {
    if (block === read_block) {
      set_near(block, true);
    } else if (!block.__near && !block.__far && held.has(block)) {
      // Kept drawn but skipped: the size the engine remembers is the old width's.
      block.style.containIntrinsicHeight = Math.max(0, block.__held - BLOCK_EDGES) + "px";
    } else if (block.__measure !== list.__measure) {
      // A far block keeps its height until its estimate comes: a new style for each of
      // thousands of far blocks would cost the engine more than all the rest of a new width.
      // One at a height the engine drew (a fraction of a pixel) is made whole now, while the row
      // read is put back: its estimate then moves that row by whole pixels, as the page scrolls.
      if (block.__far) {
        if (!Number.isInteger(block.__held)) set_block_height(block, Math.round(block.__held));
        continue;
      }
      const height = block.__drawn !== undefined ? block.__drawn : block.__held;
      leave_block(block);
      block.__drawn = undefined;
      set_block_height(block, Math.round(height * scale));
    } else if (!block.__near) {
      leave_block(block);
    }
  }
  put_back(read, part);
  for (let round = 0; round < 3; round++) {
    draw_near();
    if (!put_back(read, part)) break;
  }
  if (read) read.put_back = true; // note_reading keeps its place to the fraction
  for (const block of list.children) {
    // A far block stands at the whole number of pixels it was given above.
    const height = laid_out_height(block);
    block.__seen = height;
    if (block.__near) block.__drawn = height;
  }
  if (left) estimate_later(list);
  return true;
}

// The blocks not yet estimated for the list's width take their estimate, ESTIMATE_ROWS rows a
// frame, from the first frame with no new width (a drag of the window's edge brings one in nearly
// every frame) and no button held in the list (a selection being made). Their new heights come
// before the frame's layout, so the row read is kept in its place as when a block is drawn at
// another height (moved_by).
const ESTIMATE_ROWS = 1024;

function estimate_later(list) {
  if (list.__estimating) return;
  list.__estimating = true;
  let measure = -1; // asked for in a frame's resize steps, the first step would run in that frame
  const step = () => {
    const wait = measure !== list.__measure || pressed_in_list;
    measure = list.__measure;
    if (list.isConnected && (wait || estimate_some(list))) requestAnimationFrame(step);
    else list.__estimating = false;
  };
  requestAnimationFrame(step);
}

// Estimates blocks for the list's width, those nearest the row read first, until ESTIMATE_ROWS
// rows are done; returns whether any are left.
function estimate_some(list) {
  const blocks = list.children;
  const part = reading && !reading.end && reading.part;
  const read_block = part && part.isConnected ? block_holding(list, part) : null;
  let from = read_block ? Array.prototype.indexOf.call(blocks, read_block) : 0;
  if (reading && reading.end) from = blocks.length - 1;
  let rows = 0;
  for (let i = 0; i < 2 * blocks.length; i++) {
    const block = blocks[i % 2 ? from - 1 - (i >> 1) : from + (i >> 1)];
    if (!block || block.__measure === list.__measure) continue;
    if (rows >= ESTIMATE_ROWS) return true;
    rows += rows_of(block).childElementCount;
    block_changed(block);
  }
  return false;
}

// Puts the row read (or the end of the page) back where it was in the window; returns whether
// anything moved.
function put_back(read, part) {
  if (!read) return false;
  const root = document.documentElement;
  if (read.end) {
    const bottom = root.scrollHeight - window.innerHeight;
    if (Math.abs(window.scrollY - bottom) < 0.5) return false;
    window.scrollTo(0, bottom);
    return true;
  }
  if (!part) return false;
  // The page scrolls by whole pixels: the nearest one, not the one a fraction cuts off.
  const to = Math.round(window.scrollY + part.getBoundingClientRect().top - read.top);
  if (to === window.scrollY) return false;
  window.scrollTo(0, to);
  return true;
}

// A block whose height changed (drawn at another height than it stood at) above the row the
// user reads moves that row by the change. Told from the heights, not from where the row stands:
// the engine may report the user's scrolling only after the change.
function moved_by(block, height) {
  const before = block.__seen;
  block.__seen = height;
  const part = reading && reading.part;
  if (before === undefined || height === before || !part || block.contains(part) ||
      !(block.compareDocumentPosition(part) & Node.DOCUMENT_POSITION_FOLLOWING)) {
    return 0;
  }
  return height - before;
}

// The blocks whose rows the page changed since the last drawing: the page keeps the row read in
// its place itself (keep_place), so the heights they have now are the ones seen.
const changed_blocks = new Set();

function settle_list() {
  for (const block of changed_blocks) {
    if (!block.isConnected) continue;
    block.__seen = block.getBoundingClientRect().height;
    // A far block's rows stand in its run's head.
    const head = block.__far && block.__head;
    if (head) head.__seen = head.getBoundingClientRect().height;
  }
  changed_blocks.clear();
  draw_near();
}

// The row read is noted before the blocks that come near are drawn: it is one the user saw. A
// scroll onto blocks not drawn showed none; the row read is then the one drawn there.
function on_scroll() {
  note_reading();
  draw_near();
  if (reading && !reading.end && !(reading.part && reading.part.matches(".nrow"))) note_reading();
}

// A new size of the window: a new width is taken in (note_reading) before anything is drawn.
function on_resize() {
  note_reading();
  draw_near();
}

// ---- Near and far

// A block is far (its rows not drawn, at the height it holds), drawn (the engine skips it while
// it is out of view) or near (within a screen of the window: drawn and laid out). The engine
// would only notice a block that comes into view a frame later and show it blank meanwhile, so
// the blocks near the window are laid out whatever the engine thinks of them. A drawn block
// more than three screens away goes back to far, unless the focus or an end of the selection is
// in it. The engine highlights and copies only rows it has drawn and laid out: a block that a
// selection covers is highlighted as it comes near (the selection is made again), and drawn for
// a copy, which would cost seconds for every row if done for the whole of a Ctrl+A at once.
//
// While a button is held down in the list (a drag that selects, scrolling on its own past the
// window's edge), no block goes far, and those within three screens are laid out, with every
// one back to where the selection began: the engine finds the row under the pointer before the
// page hears of the scroll that brought it.
const NEAR_SCREENS = 1;
const FAR_SCREENS = 3;
const DRAG_SCREENS = 3;
let shown_list = null;
let pressed_in_list = false;

function draw_block(block) {
  if (!block) return;
  if (block.__measure !== block.parentNode.__measure) block_changed(block);
  if (!block.__far) return;
  leave_run(block);
  block.__far = false;
  block.classList.remove("far");
  set_block_height(block, block.__held);
}

function set_near(block, near) {
  if (near) draw_block(block);
  if (block.__near === near) return;
  block.__near = near;
  block.classList.toggle("near", near);
}

function leave_block(block) {
  if (block.__far) return;
  set_near(block, false);
  block.__far = true;
  set_block_height(block, block.__drawn !== undefined ? block.__drawn : block.__held);
  block.classList.add("far");
  join_run(block);
}

// The blocks from the first whose bottom is below `top` to the last whose top is above `bottom`
// (window coordinates), found by halving: the blocks stand in order.
function blocks_between(list, top, bottom) {
  const blocks = list.children;
  let low = 0;
  let high = blocks.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (block_box(blocks[mid]).bottom > top) high = mid;
    else low = mid + 1;
  }
  const found = [];
  for (let i = low; i < blocks.length; i++) {
    if (block_box(blocks[i]).top >= bottom) break;
    found.push(blocks[i]);
  }
  return found;
}

// Lays out the blocks near the window, and lets go of those far from it.
function draw_near() {
  const list = shown_list;
  if (!list || !list.isConnected || !list.firstChild) return;
  const screen = window.innerHeight;
  const reach = pressed_in_list ? DRAG_SCREENS : NEAR_SCREENS;
  const near = new Set(blocks_between(list, -reach * screen, (1 + reach) * screen));
  const keep = new Set(blocks_between(list, -FAR_SCREENS * screen, (1 + FAR_SCREENS) * screen));
  const held = held_blocks(list);
  if (pressed_in_list) for (const block of blocks_to_anchor(list, near)) near.add(block);
  let highlight = false;
  for (const block of list.children) {
    if (near.has(block)) {
      if (!block.__near && !pressed_in_list && !highlight) highlight = in_selection(block);
      set_near(block, true);
    } else if (pressed_in_list || keep.has(block) || held.has(block)) {
      set_near(block, false);
    } else {
      leave_block(block);
    }
  }
  if (highlight) highlight_selection([...near]);
}

// The blocks that the focus, the caret or an end of the selection is in: a selection that Shift
// extends starts where the caret is. While the selection is made for a frame, the ends it is put
// back to hold theirs: an end in a block let go of would be put back where nothing is drawn.
function held_blocks(list) {
  const held = new Set();
  const focused = document.activeElement && document.activeElement.closest(".nblock");
  if (focused) held.add(focused);
  const selection = document.getSelection();
  const ends = selection ? [selection.anchorNode, selection.focusNode] : [];
  if (selection_to_restore) ends.push(selection_to_restore.ends[0], selection_to_restore.ends[2]);
  for (const node of ends) {
    const block = block_holding(list, node);
    if (block) held.add(block);
  }
  return held;
}

// The blocks from the selection's anchor to those near the window: the engine extends a
// selection dragged over blocks it skips, or whose layout it has not made yet, to wrong places.
function blocks_to_anchor(list, near) {
  const selection = document.getSelection();
  const anchor = block_holding(list, selection && selection.anchorNode);
  if (!anchor || near.size === 0) return anchor ? [anchor] : [];
  const blocks = [...list.children];
  const at = blocks.indexOf(anchor);
  const shown = [...near].map((block) => blocks.indexOf(block));
  const from = Math.min(at, ...shown);
  const to = Math.max(at, ...shown);
  return blocks.slice(from, to + 1);
}

function block_holding(list, node) {
  const element = node && (node instanceof Element ? node : node.parentElement);
  const block = element && element.closest(".nblock");
  return block && block.parentNode === list ? block : null;
}

function blocks_in_selection(list) {
  return [...list.children].filter(in_selection);
}

function in_selection(block) {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed) return false;
  for (let i = 0; i < selection.rangeCount; i++) {
    if (selection.getRangeAt(i).intersectsNode(block)) return true;
  }
  return false;
}

// Before a key reaches into the list: End draws the last block, Home the first, Tab the block it
// goes to next, Ctrl+A lays out the first and the last, where a selection of everything starts
// and ends (it would end before rows the engine has not laid out); a copy draws what it takes.
function draw_what_keys_reach(event) {
  const list = shown_list;
  if (!list || !list.isConnected || top_layer()) return;
  const key = event.key;
  if ((event.ctrlKey || event.metaKey) && (key === "a" || key === "A")) {
    set_near(list.firstElementChild, true);
    set_near(list.lastElementChild, true);
  } else if (key === "End") {
    draw_block(list.lastElementChild);
  } else if (key === "Home") {
    draw_block(list.firstElementChild);
  } else if (key === "Tab" || event.code === "Tab") {
    draw_block(next_block(list, document.activeElement, event.shiftKey));
  }
}

// The block that Tab goes to from `from`: the next one in the document after it (before it with
// Shift), or the one it is in when it is in the list.
function next_block(list, from, backwards) {
  if (!from || from === document.body) return backwards ? list.lastElementChild : list.firstElementChild;
  const block = from.closest(".nblock");
  if (block && block.parentNode === list) {
    return backwards ? block.previousElementSibling : block.nextElementSibling;
  }
  const before_list = list.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_PRECEDING;
  if (before_list) return backwards ? null : list.firstElementChild;
  return backwards ? list.lastElementChild : null;
}

// A copy takes the text of what the selection holds as laid out: the blocks it holds are laid
// out first, as the copy's default comes after its handlers, and let go of once it is made. A
// selection that holds far blocks the page copies itself.
function draw_what_is_copied(event) {
  if (!shown_list) return;
  restore_selection();
  const blocks = blocks_in_selection(shown_list);
  if (blocks.some((block) => block.__far) && copy_text(event, shown_list, blocks)) return;
  for (const block of blocks) set_near(block, true);
  requestAnimationFrame(draw_near);
}

// ---- A copy of far rows

// Laying out thousands of rows for the engine's copy costs seconds and hundreds of megabytes,
// and markup a page writes the engine lays out again before another program gets it. So the page
// writes the text alone, as the engine gives it from the rows laid out: the rows' own, and the
// engine's for what lies outside them or takes part of a row (its block laid out first).
function copy_text(event, list, blocks) {
  const selection = document.getSelection();
  if (!event.clipboardData || selection.rangeCount !== 1) return false;
  const range = selection.getRangeAt(0);
  const first = row_in_range(range, rows_of(blocks[0]).firstElementChild, "nextElementSibling");
  const last = row_in_range(range, rows_of(blocks[blocks.length - 1]).lastElementChild,
                            "previousElementSibling");
  if (!first || !last || first === last) return false;
  const ends = [selection.anchorNode, selection.anchorOffset, selection.focusNode,
                selection.focusOffset];
  // The rows' texts, even an end row's empty one: the engine puts the lines between rows in
  // once it comes to the next row.
  const texts = [];
  let before = "";
  let after = "";
  try {
    before = engine_text(selection, range.startContainer, range.startOffset, list, 0);
    texts.push(end_row_text(selection, range, first, true));
    for (let row = row_after(first); row && row !== last; row = row_after(row)) {
      texts.push(row_text(row));
    }
    texts.push(end_row_text(selection, range, last, false));
    after = engine_text(selection, list, list.childNodes.length, range.endContainer,
                        range.endOffset);
  } finally {
    selection.setBaseAndExtent(...ends);
  }
  before = before.replace(/\n+$/, "");
  after = after.replace(/^\n+/, "");
  if (before) texts.unshift(before);
  if (after) texts.push(after);
  event.clipboardData.setData("text/plain", texts.join("\n\n"));
  event.preventDefault();
  return true;
}

// The first row from `row` on (by `step`) that the range takes some of.
function row_in_range(range, row, step) {
  while (row && !range.intersectsNode(row)) row = row[step];
  return row;
}

// A row at an end of the range: its own text when the range takes all of it, else the engine's
// for the part it takes.
function end_row_text(selection, range, row, at_start) {
  const whole = at_start ? range.comparePoint(row, 0) === 0
                         : range.comparePoint(row, row.childNodes.length) === 0;
  if (whole) return row_text(row);
  set_near(block_of(row), true);
  requestAnimationFrame(draw_near);
  const text = at_start
    ? engine_text(selection, range.startContainer, range.startOffset, row, row.childNodes.length)
    : engine_text(selection, row, 0, range.endContainer, range.endOffset);
  // The line breaks between it and the rows next to it are put in by the join.
  return at_start ? text.replace(/\n+$/, "") : text.replace(/^\n+/, "");
}

// What the engine copies of the part of the document from one point to another, before the
// second: the selection is made of it for a moment.
function engine_text(selection, from, from_offset, to, to_offset) {
  const part = document.createRange();
  part.setStart(from, from_offset);
  if (part.comparePoint(to, to_offset) <= 0) return "";
  part.setEnd(to, to_offset);
  selection.removeAllRanges();
  selection.addRange(part);
  return selection.toString().replace(/\u00a0/g, " ");
}

// A line for each box of the row (the title, the date, each line of the paragraph, each item,
// the line of the document), its white space collapsed as drawn; a blank line of the paragraph
// stays. Read from the row's markup: a walk over its nodes would make an object for each of them,
// thousands of megabytes for a long list.
function row_text(row) {
  const lines = [];
  const add = (text, blank_too) => {
    const line = collapsed_line(unescape_text(text));
    if (line || blank_too) lines.push(line);
  };
  for (const [, line, paragraph] of row.lastElementChild.innerHTML.matchAll(ROW_LINES)) {
    if (line !== undefined) {
      add(line, false);
    } else {
      const parts = paragraph.split("<br>");
      // The line after the last break shows only with something in it.
      parts.forEach((part, i) => add(part, i < parts.length - 1));
    }
  }
  return lines.join("\n");
}

// The title, the date, an item or the line of the document (a text, "<" in it escaped; a quote
// in an attribute), or the paragraph.
const ROW_LINES = /<(?:b|span|li|div class="okline")(?:"[^"]*"|[^">])*>([^<]*)<\/|<p>(.*?)<\/p>/gs;

function unescape_text(markup) {
  if (!markup.includes("&")) return markup;
  return markup.replace(/&(amp|lt|gt|nbsp);/g, (_, name) => TEXT_ENTITIES[name]);
}

const TEXT_ENTITIES = { amp: "&", lt: "<", gt: ">", nbsp: "\u00a0" };

const COLLAPSED = /[ \t\n\r]+/g;
const LINE_ENDS = /^[ \t\n\r]+|[ \t\n\r]+$/g;
const LINE_TO_REDO = /^[ \t\n\r]|[\t\n\r\u00a0]|  |[ \t\n\r]$/;

function collapsed_line(text) {
  if (!LINE_TO_REDO.test(text)) return text;
  return text.replace(COLLAPSED, " ").replace(LINE_ENDS, "").replace(/\u00a0/g, " ");
}

// A button pressed in the list may start a selection. Shift+click takes the rows from the
// caret to the pointer: they are drawn before the engine extends the selection over them. Nothing
// is laid out anew here: the engine finds the row under the pointer after this, and a block
// above it laid out at another height would move it.
function note_list_press(event) {
  const list = shown_list;
  if (!list || !list.isConnected || event.button !== 0 || !(event.target instanceof Node) ||
      !list.contains(event.target)) {
    return;
  }
  pressed_in_list = true;
  if (event.shiftKey) {
    const selection = document.getSelection();
    const from = block_holding(list, selection && selection.anchorNode);
    const to = block_holding(list, event.target);
    const blocks = [...list.children];
    const a = from ? blocks.indexOf(from) : 0;
    const b = to ? blocks.indexOf(to) : 0;
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) draw_block(blocks[i]);
  }
}

function note_list_release() {
  if (!pressed_in_list) return;
  pressed_in_list = false;
  draw_near();
  // Observed afresh, the blocks come to the observer again with where they stand now.
  for (const block of stale_later) {
    stale_blocks.unobserve(block);
    if (block.isConnected) stale_blocks.observe(block);
  }
  stale_later.clear();
}

// ---- Estimates

// What the engine will draw a row at, from its texts and the style sheet's sizes: its edges and
// title line, the body's lines as they wrap at the width of the text (a paragraph at most 7.2em
// high) or every item's lines, and the line of the document. The advances of the characters are
// the font's own, measured once each on a canvas; nothing is laid out to be measured.
const APP_PADDING = 2 * 20;
const ROW_SIDES = 2 * 14 + 2 * 1 + 20 + 12; // padding, border, tick box, gap
const ROW_EDGES = 2 * 11 + 2 * 1; // padding and border, above and below
// The engine draws a line of text at the line height cut to whole pixels (line-height 1.4 of
// 13 px: 18 px, not 18.2); the paragraph's most height is a length and stays as it is.
const TITLE_LINE = Math.floor(14.5 * 1.4);
const BOX_HEIGHT = 21;
const TEXT_LINE = Math.floor(13 * 1.4);
const BODY_MOST = 13 * 7.2;
const ABOVE_BODY = 4;
const DOC_LINE = 4 + Math.floor(12 * 1.4);

function text_width_of(list_width) {
  return Math.max(1, list_width - ROW_SIDES);
}

function row_height(entry, width) {
  const n = note_fields(entry.note);
  let body = 0;
  if (n.kind === "list") {
    body = ABOVE_BODY + TEXT_LINE * list_lines(n, width);
  } else {
    const text = body_text(n);
    if (text) body = ABOVE_BODY + Math.min(BODY_MOST, TEXT_LINE * text_lines(text, width, BODY_LINES));
  }
  const doc = text_of(entry.added) ? DOC_LINE : 0;
  return ROW_EDGES + Math.max(BOX_HEIGHT, TITLE_LINE + body + doc);
}

// The lines of a text with line feeds, each wrapped, as far as `most` of them (the paragraph
// shows no more, and a text of megabytes is not read to the end).
function text_lines(text, width, most) {
  let lines = 0;
  let from = 0;
  while (lines < most) {
    const end = text.indexOf("\n", from);
    lines += wrapped_lines(text, from, end < 0 ? text.length : end, width, most - lines);
    if (end < 0) break;
    from = end + 1;
  }
  return Math.min(lines, most);
}

// How many lines text[from, to) takes at `width`, counted as far as `most` + 1: it breaks at
// blanks, and a word longer than a line anywhere (overflow-wrap: anywhere); a run of blanks draws
// as one, and none at a line's start. A text in scripts whose letters change shape with their
// neighbours goes word by word (wrapped_words).
function wrapped_lines(text, from, to, width, most = Infinity) {
  const whole = from === 0 && to === text.length;
  if (to > from && SHAPED.test(whole ? text : text.slice(from, to))) {
    return wrapped_words(text, from, to, width, most);
  }
  const measure = text_advances();
  const units = measure.units;
  let lines = 1;
  let x = 0; // the width of the line so far
  let word = 0; // the width since the last blank
  let blank = true;
  let ideograph = false; // the letter before is one a line may break after
  let opening = false; // the letter before is an opening mark, which no line ends with
  let before = -1; // the Latin letter before, kerned with the next
  for (let i = from; i < to && lines <= most; i++) {
    const code = text.charCodeAt(i);
    if (code === 32 || code === 9 || code === 10 || code === 12 || code === 13) {
      if (!blank) x += measure.space;
      word = 0;
      blank = true;
      ideograph = false;
      opening = false;
      before = -1;
      continue;
    }
    blank = false;
    if (code >= 0x2e80 || ideograph || opening) {
      // Chinese, Japanese and Korean break between any two letters, but not before a closing
      // mark or after an opening one.
      const letter = String.fromCharCode(code);
      const ideo = code >= 0x2e80 && is_ideograph(code);
      if ((ideo || ideograph) && !opening && !CLOSING.includes(letter)) word = 0;
      opening = ideo && OPENING.includes(letter);
      ideograph = ideo && !opening;
    }
    let w;
    if (code >= 0xd800 && code < 0xdc00 && i + 1 < to) {
      w = measure.pair(text.codePointAt(i));
      i++;
    } else {
      w = units[code];
      if (w < 0) w = measure.unit(code);
    }
    if (code < KERNED && (code < 0x30 || code > 0x39)) {
      if (before >= 0) {
        let k = measure.kerning[before * KERNED + code];
        if (k !== k) k = measure.kern(before, code); // not measured yet (NaN)
        x += k;
        word += k;
      }
      before = code;
    } else {
      before = -1;
    }
    x += w;
    word += w;
    if (x > width) {
      lines++;
      x = word < x && word <= width ? word : w;
      word = x;
    }
  }
  return lines;
}

// Pairs of Latin letters and punctuation are kerned (the font draws "Te" closer than "T" and "e"
// apart), digits not: the change is measured once for each pair met.
const KERNED = 0x250;

function is_ideograph(code) {
  return (code >= 0x2e80 && code <= 0x9fff) || (code >= 0xac00 && code <= 0xd7af) ||
         (code >= 0xf900 && code <= 0xfaff) || (code >= 0xff00 && code <= 0xffef);
}

const CLOSING = "\u3001\u3002\uff0c\uff0e\uff1a\uff1b\uff01\uff1f\uff09\u300d\u300f\u3011" +
                "\u3015\u3009\u300b\u30fc\u301c\u30fb\u3063\u3083\u3085\u3087\u3041\u3043" +
                "\u3045\u3047\u3049\u30c3\u30e3\u30e5\u30e7\u30a1\u30a3\u30a5\u30a7\u30a9" +
                "\uff3d\uff5d";
const OPENING = "\uff08\u300c\u300e\u3010\u3014\u3008\u300a\uff3b\uff5b";

// Letters whose advance depends on their neighbours (marks that join the letter before, Arabic
// and Indic letters, which take other forms in a word), lines broken by a dictionary (Thai, Lao,
// Khmer, Myanmar), and sequences drawn as one emoji (joiners, selectors, pairs of surrogates).
const SHAPED = new RegExp(
  "[\\u0300-\\u036f\\u0483-\\u0489\\u0591-\\u08ff\\u0900-\\u0dff\\u0e00-\\u0eff\\u0f00-\\u109f" +
  "\\u1100-\\u11ff\\u1780-\\u17ff\\u1ab0-\\u1aff\\u1dc0-\\u1dff\\u200c\\u200d\\u20d0-\\u20ff" +
  "\\ufb1d-\\ufdff\\ufe00-\\ufe0f\\ufe20-\\ufe2f\\ufe70-\\ufeff\\ud800-\\udfff]");
const DICTIONARY = /[\u0e00-\u0eff\u1000-\u109f\u1780-\u17ff]/;
const EMOJI = /^(?:[\ud800-\udbff]|[\u2600-\u27bf\u2190-\u21ff\u2300-\u23ff\u2b00-\u2bff]\ufe0f)/;

// wrapped_lines for a text that is shaped: each word (between blanks) at its width as the font
// draws it whole, its breaks where the engine may break it: between the words of a dictionary,
// around an emoji or an ideograph, and else anywhere between two letters as drawn (grapheme
// clusters) when the word is longer than a line.
function wrapped_words(text, from, to, width, most) {
  const space = text_advances().space;
  let lines = 1;
  let x = 0;
  let word = 0;
  let blank = true;
  let at = from;
  while (at < to && lines <= most) {
    if (is_gap(text.charCodeAt(at))) {
      if (!blank) x += space;
      word = 0;
      blank = true;
      at++;
      continue;
    }
    blank = false;
    // A word of a text of megabytes is taken a piece at a time (it shows only as far as the
    // body), cut before a letter that starts a cluster.
    let end = at;
    while (end < to && end - at < WORD_MOST && !is_gap(text.charCodeAt(end))) end++;
    if (end < to && !is_gap(text.charCodeAt(end))) {
      while (end > at + 1 && JOINS_BEFORE.test(text[end])) end--;
    }
    for (const [w, breaks] of word_pieces(text.slice(at, end))) {
      if (breaks) word = 0;
      x += w;
      word += w;
      if (x > width) {
        lines++;
        x = word < x && word <= width ? word : w;
        word = x;
      }
    }
    at = end;
  }
  return lines;
}

// What joins the letter before it: a mark, a joiner, a selector, the second of a pair.
const JOINS_BEFORE = new RegExp(
  "[\\u0300-\\u036f\\u0900-\\u0903\\u093a-\\u094f\\u0e31-\\u0e3a\\u0e47-\\u0e4e\\u064b-\\u065f" +
  "\\u200c\\u200d\\ufe00-\\ufe0f\\udc00-\\udfff]");

// The blanks a line breaks at, as wrapped_lines takes them.
function is_gap(code) {
  return code === 32 || code === 9 || code === 10 || code === 12 || code === 13;
}

// A word's pieces, [advance, may break before it], their advances scaled to the word's own width
// (a letter alone takes another form than in its word). Measured once per word; the words kept
// are let go of when there are many.
const WORD_MOST = 256;
const KEPT_WORDS = 20000;
let shaped_words = new Map();
let segmenters = null;

function word_pieces(word) {
  let pieces = shaped_words.get(word);
  if (pieces) return pieces;
  const measure = text_advances();
  segmenters = segmenters || {
    letters: new Intl.Segmenter(undefined, { granularity: "grapheme" }),
    words: new Intl.Segmenter(undefined, { granularity: "word" }),
  };
  const by_words = DICTIONARY.test(word);
  pieces = [];
  let sum = 0;
  let after = false; // a line may break after the piece before
  let opening = false; // the piece before is an opening mark
  for (const { segment } of (by_words ? segmenters.words : segmenters.letters).segment(word)) {
    const w = measure.text(segment);
    const code = segment.charCodeAt(0);
    const alone = !by_words && (EMOJI.test(segment) || is_ideograph(code));
    const before = by_words || ((alone || after) && !opening && !CLOSING.includes(segment[0]));
    pieces.push([w, pieces.length > 0 && before]);
    opening = alone && OPENING.includes(segment[0]);
    after = alone && !opening;
    sum += w;
  }
  const whole = pieces.length > 1 ? measure.text(word) : sum;
  if (sum > 0 && whole !== sum) for (const piece of pieces) piece[0] *= whole / sum;
  if (shaped_words.size >= KEPT_WORDS) shaped_words = new Map();
  shaped_words.set(word, pieces);
  return pieces;
}

// The advances of the text of bodies and items (13 px in the page's font), by code unit or, for
// a pair of surrogates, by code point; and of a whole text, as the font shapes it.
let body_advances = null;

// Whether the page's font is the one the advances were measured in; else they are let go of. The
// rows may be drawn before the style sheet has come, in the browser's font.
function same_font() {
  const family = getComputedStyle(document.body).fontFamily;
  if (!body_advances || body_advances.family === family) return true;
  body_advances = null;
  shaped_words = new Map();
  return false;
}

function text_advances() {
  if (body_advances) return body_advances;
  const context = document.createElement("canvas").getContext("2d");
  const family = getComputedStyle(document.body).fontFamily;
  context.font = "13px " + family;
  const units = new Float32Array(65536).fill(-1);
  const pairs = new Map();
  body_advances = {
    family,
    units,
    unit(code) {
      let w = units[code];
      if (w < 0) units[code] = w = context.measureText(String.fromCharCode(code)).width;
      return w;
    },
    pair(point) {
      let w = pairs.get(point);
      if (w === undefined) pairs.set(point, w = context.measureText(String.fromCodePoint(point)).width);
      return w;
    },
    text(text) {
      return context.measureText(text).width;
    },
    kerning: new Float32Array(KERNED * KERNED).fill(NaN),
    kern(a, b) {
      const pair = String.fromCharCode(a, b);
      const k = context.measureText(pair).width - this.unit(a) - this.unit(b);
      this.kerning[a * KERNED + b] = k;
      return k;
    },
  };
  body_advances.space = body_advances.unit(32);
  return body_advances;
}

// A checklist's lines: each shown item's, wrapped, and the line that counts the others.
function list_lines(n, width) {
  const { items, more } = shown_items(n);
  let lines = more ? 1 : 0;
  for (const item of items) lines += wrapped_lines("\u2610 " + item.text, 0, item.text.length + 2, width);
  return lines;
}

// The engine keeps the highlight of a selection on the rows of a block that it skipped while the
// selection went away (Ctrl+A, then a click), and shows it when the block comes into view again.
// A block that the selection left is drawn anew as it comes near the window.
let selected_blocks = new Set();
let stale_blocks = null;
const stale_later = new Set();

function note_selection() {
  if (selection_to_restore) return; // made for a frame only
  const list = shown_list;
  const now = new Set(list ? blocks_in_selection(list) : []);
  for (const block of selected_blocks) {
    if (!now.has(block) && block.isConnected) watch_stale().observe(block);
  }
  const gone = selected_blocks.size > 0 && now.size === 0;
  selected_blocks = now;
  // Blocks far from the window that only the selection held go far again.
  if (gone) draw_near();
}

// The engine marks the rows a selection covers when the selection changes: rows drawn later stay
// bare, and the same selection made again is no change to it. So when blocks of the selection
// come near, the selection is made for a frame to end at the edge of the blocks near the window,
// out of view, which shows the same, and as it was in the frame after.
let selection_to_restore = null;

function highlight_selection(near) {
  // The one made for a frame is not the user's: putting theirs back marks these rows as well.
  if (selection_to_restore) return;
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !near.length) return;
  const range = selection.getRangeAt(0);
  const ends = [selection.anchorNode, selection.anchorOffset, selection.focusNode,
                selection.focusOffset];
  const forward = range.startContainer === ends[0] && range.startOffset === ends[1];
  const first = rows_of(near[0]);
  const last = rows_of(near[near.length - 1]);
  let edge = null;
  if (range.comparePoint(last, last.childNodes.length) === 0 &&
      last.getBoundingClientRect().bottom > window.innerHeight) {
    edge = [last, last.childNodes.length];
    if (forward) edge = [ends[0], ends[1], ...edge];
    else edge = [...edge, ends[2], ends[3]];
  } else if (range.comparePoint(first, 0) === 0 && first.getBoundingClientRect().top < 0) {
    edge = forward ? [first, 0, ends[2], ends[3]] : [ends[0], ends[1], first, 0];
  }
  // Both ends in view or near it: none for a frame.
  if (edge) selection.setBaseAndExtent(...edge);
  else selection.removeAllRanges();
  selection_to_restore = { edge, ends };
  requestAnimationFrame(() => requestAnimationFrame(restore_selection));
}

// Unless something else changed the selection meanwhile.
function restore_selection() {
  if (!selection_to_restore) return;
  const { edge, ends } = selection_to_restore;
  selection_to_restore = null;
  const selection = document.getSelection();
  const now = [selection.anchorNode, selection.anchorOffset, selection.focusNode,
               selection.focusOffset];
  const kept = edge ? now.every((value, i) => value === edge[i]) : selection.rangeCount === 0;
  if (kept) selection.setBaseAndExtent(...ends);
}

function watch_stale() {
  if (!stale_blocks) {
    stale_blocks = new IntersectionObserver((seen) => {
      for (const e of seen) {
        if (!e.isIntersecting) continue;
        // Not under a selection being dragged, whose rows would lose their layout meanwhile:
        // once the button is up.
        if (pressed_in_list) {
          stale_later.add(e.target);
          continue;
        }
        stale_blocks.unobserve(e.target);
        draw_block_anew(e.target);
      }
    }, { rootMargin: "100% 0px" });
  }
  return stale_blocks;
}

// Its rows lose their boxes and get new ones; reading the style, not the layout, keeps the page
// from ever being shorter meanwhile.
function draw_block_anew(block) {
  const focused = block.contains(document.activeElement) ? document.activeElement : null;
  block.style.display = "none";
  void getComputedStyle(block).display;
  block.style.removeProperty("display");
  if (focused) focused.focus({ preventScroll: true });
}

// Only the rows whose tick changed since the last drawing are touched.
function draw_ticks(region) {
  const tick = (id, ticked) => {
    for (const row of region.by_id.get(id) || []) {
      if (row.ticked !== ticked) set_row_ticked(row, ticked);
    }
  };
  for (const id of region.ticked) if (!selected_ids.has(id)) tick(id, false);
  for (const id of selected_ids) if (!region.ticked.has(id)) tick(id, true);
  region.ticked = new Set(selected_ids);
}

// The class as note_row writes it and the box's state: the cheapest changes that show a tick
// (its checked attribute, which nothing shows, would cost as much again).
function set_row_ticked(row, ticked) {
  row.ticked = ticked;
  row.node.className = "nrow" + (is_new(row.entry) ? "" : " in") + (ticked ? " on" : "");
  const pick = row.node.firstElementChild;
  if (pick instanceof HTMLInputElement) pick.checked = ticked;
}

function same_entry(a, b) {
  if (a.id !== b.id || a.ts !== b.ts || a.received !== b.received || a.via !== b.via ||
      a.added !== b.added) {
    return false;
  }
  const x = a.note || {};
  const y = b.note || {};
  if (x.title !== y.title || x.kind !== y.kind || x.text !== y.text) return false;
  if (x.__items !== undefined && y.__items !== undefined) return x.__items === y.__items;
  const xi = Array.isArray(x.items) ? x.items : [];
  const yi = Array.isArray(y.items) ? y.items : [];
  if (xi.length !== yi.length) return false;
  for (let i = 0; i < xi.length; i++) {
    const p = xi[i] || {};
    const q = yi[i] || {};
    if (p.t !== q.t || p.done !== q.done) return false;
  }
  return true;
}

// The note's texts; its items are read by items_of.
function note_fields(note) {
  const n = note && typeof note === "object" ? note : {};
  return { title: text_of(n.title), kind: text_of(n.kind), text: text_of(n.text), note: n };
}

function* item_objects(n) {
  for (const item of items_of(n.note)) if (item && typeof item === "object") yield item;
}

// What a row draws: the title on one line (cut with an ellipsis by the style sheet); a text note's
// paragraph, at most 7.2em high; a checklist's items, every one up to LIST_ITEMS, then one line
// that counts the others; the in-the-document line, on one line. Nothing clips the items, so they
// are drawn whole. The title, the paragraph and the in-the-document line hold only what can show
// of a long text, so that a note of megabytes draws like a short one (COPY and the document take
// the whole note), and a cut never changes what shows (kept_part).
const LIST_ITEMS = 200;
const BODY_LINES = 6; // lines of the text: each starts a line of the paragraph, and six can show

// The checklist's shown items (text not blank once trimmed), the first LIST_ITEMS of them, and how
// many more there are. Those of a long list are counted on its text, once per note.
const shown_lists = new WeakMap(); // note -> {items: [{text, done}], more}

function shown_items(n) {
  let shown = shown_lists.get(n.note);
  if (shown) return shown;
  shown = { items: [], more: 0 };
  const items = item_objects(n);
  for (let next = items.next(); !next.done; next = items.next()) {
    const text = text_of(next.value.t);
    if (!text.trim()) continue;
    shown.items.push({ text, done: next.value.done === true });
    if (shown.items.length === LIST_ITEMS) break;
  }
  if (shown.items.length === LIST_ITEMS) {
    const counted = count_shown_items(n.note);
    if (counted !== null) shown.more = Math.max(0, counted - LIST_ITEMS);
    else for (const item of items) if (text_of(item.t).trim()) shown.more++;
  }
  shown_lists.set(n.note, shown);
  return shown;
}

function with_commas(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// A cut keeps a text as far as some advance past what can show. A row's text column is at most
// COLUMN_PX wide (#app is at most 720 px wide, less its padding, the row's border and padding and
// the tick box and its gap: 618 px). A one-line text keeps LINE_PX; the paragraph keeps
// BODY_KEPT_LINES lines of the column: six can show, and the three after the sixth are there to
// decide where the sixth one breaks.
const COLUMN_PX = 620;
const LINE_PX = 800;
const BODY_KEPT_LINES = 10;

// A character counts for the least it advances. Its advance is measured once, in the row's fonts
// (those of .nt b, .nb p and .okline in the style sheet): one that advances counts DRAWN_PX, half
// the narrowest advance found in them (the hair space: 1 px at 12 and 13 px, 2 px in the bold
// 14.5 px title; the thin, six-per-em, narrow no-break and medium math spaces are 2 or 3 px, the
// punctuation space 4 to 6), and one that advances nothing counts nothing. Measured rather than told by
// its kind: a mark that no font has is drawn as a box that advances, some letters advance nothing.
// One that advances less than 1 px (none in the fonts here) counts nothing, but is kept.
const DRAWN_PX = 0.5;
const NO_ADVANCE_PX = 0.01;
const ROW_FONTS = ["700 14.5px", "13px", "12px"];

// Code point -> its least advance in the row's fonts, px: those of the first plane in an array,
// as the runs of megabytes a hostile note may hold ask for each of their characters.
const plane_advances = new Float64Array(0x10000).fill(NaN);
const advances = new Map();
let measures = null; // per font: a canvas context and the width of "xx"

function advance_of(cp) {
  let least = cp < 0x10000 ? plane_advances[cp] : advances.get(cp);
  if (least !== undefined && !Number.isNaN(least)) return least;
  if (!measures) {
    const family = getComputedStyle(document.body).fontFamily || "sans-serif";
    measures = ROW_FONTS.map((size) => {
      const context = document.createElement("canvas").getContext("2d");
      context.font = size + " " + family;
      return { context, xx: context.measureText("xx").width };
    });
  }
  // Between letters and four times over, as marks and joining letters are drawn; and alone, as
  // a selector or tag can draw the letters next to it in another font (an emoji font's).
  const four = String.fromCodePoint(cp).repeat(4);
  least = Infinity;
  for (const m of measures) {
    least = Math.min(least, (m.context.measureText("x" + four + "x").width - m.xx) / 4,
                     m.context.measureText(four).width / 4);
  }
  if (cp < 0x10000) plane_advances[cp] = least;
  else advances.set(cp, least);
  return least;
}

// A run of characters that advance nothing (marks, joiners, format characters, bidi controls,
// variation selectors...) that is longer than ZERO_HEAD + ZERO_TAIL is kept in part: its first
// ZERO_HEAD, then of the others the first ZERO_COPIES of each character (at most ZERO_MIDDLE in
// all), and its last ZERO_TAIL, in their order. The rest cannot change what shows: the invisible
// ones draw nothing and act only on the characters next to them, which the first and last of the
// run still stand next to; marks either stack away from their letter, and ZERO_HEAD of them reach
// past the paragraph's 94 px, or lie on one another, where the pixels stop changing after a few
// dozen copies (measured: 64 enclosing circles look as 20,000 do). The bidi controls left out are
// replaced by the few that leave the embeddings and isolates as the run leaves them, and the last
// of the run's invisible marks of direction is kept too: the characters after the run take their
// direction from it.
const ZERO_HEAD = 128;
const ZERO_COPIES = 64;
const ZERO_MIDDLE = 1024;
const ZERO_TAIL = 16;

// A text keeps at most so many UTF-16 units (and the part of a run it reached), whatever it holds:
// one that would need more to show exactly (hundreds of marks on each letter, or right-to-left
// writing with no place to cut) is cut there.
const KEPT_UNITS = 16384;

// Right-to-left writing and bidi controls reorder a line, and the order can depend on what comes
// far after in the text. Before the first of them every character is drawn left to right in its
// order, whatever follows, so a cut there changes nothing. After one, the cut falls only right
// after a letter that no embedding or isolate holds: the letters, digits and blanks before it then
// keep their directions. On one line (the title, the in-the-document line) that letter must be
// written left to right too, as the whole line is reordered at once: what stands before such a
// letter stays to its left.
const LETTER = /[\p{Lu}\p{Ll}\p{Lt}\p{Lo}]/u;
const DEEPEST = 125; // embeddings and isolates past this depth do not nest

function reorders(cp) {
  return (cp >= 0x590 && cp <= 0x8ff) || cp === 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xfb1d && cp <= 0xfdff) ||
         (cp >= 0xfe70 && cp <= 0xfefe) || (cp >= 0x10800 && cp <= 0x10fff) ||
         (cp >= 0x1e800 && cp <= 0x1efff);
}

// The left-to-right, right-to-left and Arabic letter marks: invisible, and of a direction.
function is_direction_mark(cp) {
  return cp === 0x200e || cp === 0x200f || cp === 0x061c;
}

function is_bidi_control(cp) {
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Follows what the character does to the reordering of the line (scan: see kept_part).
function note_order(scan, cp) {
  if (!reorders(cp)) return;
  scan.reordered = true;
  if (!is_bidi_control(cp) || scan.deep) return;
  const open = scan.nesting; // the controls that opened the embeddings and isolates open now
  if (cp === PDF) {
    if (open.length && !is_isolate(open[open.length - 1])) open.pop();
  } else if (cp === PDI) {
    if (open.some(is_isolate)) while (!is_isolate(open.pop()));
  } else {
    open.push(cp);
    scan.deep = open.length > DEEPEST;
  }
}

const PDF = 0x202c;
const PDI = 0x2069;

function is_isolate(cp) {
  return cp >= 0x2066;
}

// The bidi controls that take the embeddings and isolates `from` to `to`.
function nesting_change(from, to) {
  let same = 0;
  while (same < from.length && same < to.length && from[same] === to[same]) same++;
  let controls = "";
  for (let i = from.length - 1; i >= same; i--) {
    controls += String.fromCharCode(is_isolate(from[i]) ? PDI : PDF);
  }
  for (let i = same; i < to.length; i++) controls += String.fromCharCode(to[i]);
  return controls;
}

function may_cut_after(scan, cp, one_line) {
  if (!scan.reordered) return true;
  if (scan.deep || scan.nesting.length) return false;
  return LETTER.test(String.fromCodePoint(cp)) && !(one_line && reorders(cp));
}

function is_blank(c) {
  return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;
}

// A run of blanks draws as one blank (or none): it is kept as one, a line feed or carriage return
// when it holds one (both collapse as a blank does), else a tab when it holds one.
function one_blank(run) {
  return /[\n\r]/.exec(run)?.[0] || (run.includes("\t") ? "\t" : " ");
}

let graphemes = null;

// The part of a text that a cut keeps: as far as `limit` px of advance at the least, with each
// cluster of characters counted up to `column` px (a paragraph's column; Infinity for one line),
// and at most `units` UTF-16 units. Gives the part, whether it was cut, and how many lines of the
// column it takes at the least.
//
// In a paragraph a line holds at most a column of advance, or one cluster that is wider (nothing
// breaks a cluster), which counts as one column: so the part reaches `limit` / `column` lines down
// at the least. A wider cluster is kept as far as LINE_PX, past the column's end.
function kept_part(text, limit, column, units) {
  const one_line = column === Infinity;
  if (text.length * DRAWN_PX <= Math.min(limit, column) && text.length <= units) {
    return { text, cut: false, lines: 1 };
  }
  const scan = { kept: "", reordered: false, nesting: [], deep: false };
  let advance = 0;
  let cluster = 0; // the advance of the cluster at hand
  let cluster_end = 0;
  let segments = null;
  let before = 0; // the character before
  let at = 0;
  const part = (cut) => ({ text: scan.kept, cut, lines: Math.max(1, Math.ceil(advance / column)) });
  while (at < text.length) {
    if (scan.kept.length >= units) return part(true);
    if (is_blank(text.charCodeAt(at))) {
      const from = at;
      while (at < text.length && is_blank(text.charCodeAt(at))) at++;
      scan.kept += one_blank(text.slice(from, at));
      before = 0x20;
      continue;
    }
    const cp = text.codePointAt(at);
    const size = cp > 0xffff ? 2 : 1;
    const least = advance_of(cp);
    if (least < NO_ADVANCE_PX) {
      at = keep_zero_run(scan, text, at);
      before = text.codePointAt(at - 1);
      continue;
    }
    note_order(scan, cp);
    if (!one_line && at >= cluster_end) {
      // Nothing in Latin-1 joins a cluster or joins the next one to it.
      let start = at;
      if (cp < 0x300 && before < 0x300) {
        cluster_end = at + size;
      } else {
        if (!segments) {
          graphemes = graphemes || new Intl.Segmenter(undefined, { granularity: "grapheme" });
          segments = graphemes.segment(text);
        }
        const found = segments.containing(at);
        start = found.index;
        cluster_end = found.index + found.segment.length;
      }
      if (start === at) cluster = 0; // else the cluster of the letter before goes on
    }
    if (!one_line && cluster >= LINE_PX) {
      at = cluster_end;
      before = text.codePointAt(at - 1);
      continue;
    }
    const weight = least >= 1 ? DRAWN_PX : 0;
    advance += one_line ? weight : Math.max(0, Math.min(weight, column - cluster));
    cluster += weight;
    scan.kept += text.slice(at, at + size);
    at += size;
    before = cp;
    if (advance >= limit && may_cut_after(scan, cp, one_line)) return part(at < text.length);
  }
  return part(false);
}

// Keeps a run of characters that advance nothing, from `from` on; gives where it ends.
function keep_zero_run(scan, text, from) {
  let end = from;
  let count = 0;
  let last_mark = -1; // the place of the last mark of direction in the run
  while (end < text.length && !is_blank(text.charCodeAt(end))) {
    const cp = text.codePointAt(end);
    if (advance_of(cp) >= NO_ADVANCE_PX) break;
    if (is_direction_mark(cp)) last_mark = count;
    count++;
    end += cp > 0xffff ? 2 : 1;
  }
  const copies = new Map();
  let nesting = null; // before the middle
  let middle = 0;
  let index = 0;
  for (let at = from; at < end; index++) {
    const cp = text.codePointAt(at);
    const size = cp > 0xffff ? 2 : 1;
    if (index === ZERO_HEAD) nesting = scan.nesting.slice();
    if (index === count - ZERO_TAIL && nesting) scan.kept += nesting_change(nesting, scan.nesting);
    const seen = copies.get(cp) || 0;
    const in_middle = index >= ZERO_HEAD && index < count - ZERO_TAIL;
    if (!in_middle || (!is_bidi_control(cp) && middle < ZERO_MIDDLE &&
                       (seen < ZERO_COPIES || index === last_mark))) {
      if (in_middle) middle++;
      copies.set(cp, seen + 1);
      scan.kept += text.slice(at, at + size);
    }
    note_order(scan, cp);
    at += size;
  }
  return end;
}

// A text short enough to show whole whatever it holds is kept as it is at once, as nearly every
// text is: its length at the least advance is within what can show.
const LINE_WHOLE = LINE_PX / DRAWN_PX;
const BODY_WHOLE = COLUMN_PX / DRAWN_PX;

function cut_line(text) {
  if (text.length <= LINE_WHOLE) return text;
  return kept_part(text, LINE_PX, Infinity, KEPT_UNITS).text;
}

// The first lines of a body, as far as can show. Each line of the text is a paragraph of its own
// for the reordering (the line break ends it).
function cut_body(body) {
  if (body.length <= BODY_WHOLE) {
    let breaks = 0;
    for (let at = body.indexOf("\n"); at >= 0 && breaks < BODY_LINES; at = body.indexOf("\n", at + 1)) {
      breaks++;
    }
    if (breaks < BODY_LINES) return body;
  }
  const shown = [];
  let lines = 0; // lines of the paragraph taken, at the least
  let units = KEPT_UNITS;
  for (const line of body.split("\n", BODY_LINES)) {
    const part = kept_part(line, (BODY_KEPT_LINES - lines) * COLUMN_PX, COLUMN_PX, units);
    shown.push(part.text);
    lines += part.lines;
    units -= part.text.length;
    if (part.cut || lines >= BODY_KEPT_LINES || units <= 0) break;
  }
  return shown.join("\n");
}

function shown_title(n) {
  const title = n.title.trim();
  if (title) return title;
  if (n.kind === "list") return "Checklist";
  const text = n.text.trim();
  const first_end = text.indexOf("\n");
  const first = (first_end < 0 ? text : text.slice(0, first_end)).slice(0, 80);
  return first || "Note";
}

// A checklist is a ul of an li per shown item, then, when there are more than LIST_ITEMS, an li
// of class "more" that says how many more; a text note's body is a p with a br for each line feed.
function list_markup(n) {
  const { items, more } = shown_items(n);
  const item = ({ text, done }) =>
    '<li class="' + (done ? "done" : "") + '">' + (done ? "\u2612" : "\u2610") + " " +
    escape_html(text) + "</li>";
  const count = more ? '<li class="more">and ' + with_commas(more) +
                       plural(more, " more item", " more items") + "</li>"
                     : "";
  return "<ul>" + items.map(item).join("") + count + "</ul>";
}

// The text of a note's paragraph: all of it under a title of its own, else what follows the
// first line, which is the title.
function body_text(n) {
  const text = n.text.trim();
  if (n.title.trim()) return text;
  const first_end = text.indexOf("\n");
  return first_end < 0 ? "" : text.slice(first_end + 1).trim();
}

function body_markup(n) {
  if (n.kind === "list") return list_markup(n);
  const body = body_text(n);
  if (!body) return "";
  return "<p>" + escape_html(cut_body(body)).replace(/\n/g, "<br>") + "</p>";
}

export function note_row(entry) {
  const n = note_fields(entry.note);
  const added = escape_html(cut_line(text_of(entry.added)));
  const ticked = selected_ids.has(entry.id);
  const id = Number(entry.id);
  const title = escape_html(cut_line(shown_title(n)));
  return (
    '<label class="nrow' + (added ? " in" : "") + (ticked ? " on" : "") + '" data-id="' +
    (Number.isFinite(id) ? id : "") + '"><input type="checkbox" class="pick"' +
    (ticked ? " checked" : "") + '><span class="box"></span><div class="nb"><div class="nt">' +
    '<b title="' + title + '">' + title + "</b><span>" + escape_html(text_of(entry.received)) +
    (entry.via === "internet" ? " \u00b7 internet" : "") + "</span></div>" + body_markup(n) +
    (added ? '<div class="okline" title="\u2713 in ' + added + '">\u2713 in ' + added + "</div>"
           : "") +
    "</div></label>"
  );
}

export function note_as_text(note) {
  const n = note_fields(note);
  const line = (i) => (i.done === true ? "[x] " : "[ ] ") + text_of(i.t);
  const second = n.kind === "list" ? [...item_objects(n)].map(line).join("\n") : n.text.trim();
  return [n.title.trim(), second].filter((piece) => piece !== "").join("\n");
}

export async function copy_to_clipboard(text) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (e) {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    try {
      area.select();
      copied = document.execCommand("copy") === true;
    } catch (e2) {
      copied = false;
    } finally {
      area.remove();
    }
  }
  show_toast(copied ? "Copied - paste it anywhere"
                    : "Couldn't copy - select the text and copy it by hand");
}

function ticked_ids() {
  return current_state ? ticked_entries(inbox_of(current_state)).map((e) => e.id) : [];
}

async function delete_ticked() {
  const ticked = ticked_entries(inbox_of(current_state));
  const ids = ticked.map((e) => e.id);
  const k = ids.length;
  const s = ticked.filter(is_new).length;
  if (s !== 0) {
    const question = "Delete " + k + " note" + (k === 1 ? "" : "s") + "? " + s + " " +
                     (s === 1 ? "is" : "are") + " not in the document yet.";
    if (!(await ask_yes_no(question))) return;
  }
  selected_ids.clear();
  await run_command("delete_notes", { ids });
}

// ---------------------------------------------------------------------------------------------
// Settings menu and licences

export function pin_doc_cards(s) {
  const name = escape_html(text_of(s.name));
  const pin = Array.from(text_of(s.pin)).map((c) => "<i>" + escape_html(c) + "</i>").join("");
  const doc = text_of(s.doc);
  let doc_block;
  if (doc) {
    const doc_name = escape_html(text_of(s.doc_name));
    doc_block = '<div class="doc"><div class="dicon">' + DOC_SVG + '</div><div class="grow">' +
                '<b title="' + doc_name + '">' + doc_name + '</b><span title="' +
                escape_html(doc) + '">' + escape_html(doc) + "</span></div></div>";
  } else {
    doc_block = '<p class="hint">No document chosen yet - pick one or make a new one.</p>';
  }
  return (
    '<section class="card"><h2>PIN for the phone</h2><div class="pinrow"><div class="pin">' + pin +
    '</div><button class="ghost newpin" title="Phones that know the old PIN will need the new ' +
    'one">NEW PIN</button></div><p class="hint">In Brindlewick on the phone: <b>Settings \u203a ' +
    "FIND MY PC</b>, pick <b>" + name + "</b> and type this PIN once.</p></section>" +
    '<section class="card"><h2>Notes go into</h2>' + doc_block + '<div class="btns">' +
    '<button class="choose">CHOOSE DOCUMENT...</button>' +
    '<button class="newdoc">NEW DOCUMENT...</button>' +
    (doc ? '<button class="ghost opendoc">OPEN DOCUMENT</button>' : "") + "</div>" +
    '<p class="hint">Word (.docx) or Writer (.odt). Notes are added at the <b>end</b> under a ' +
    "dated heading. Nothing already in the document is changed, and a copy of the document as " +
    "it was is kept first (last 10).</p></section>"
  );
}

function switch_markup(cls, on, title, explanation) {
  return '<label class="sw"><input type="checkbox" class="' + cls + '"' + (on ? " checked" : "") +
         "><span></span><div><b>" + title + "</b><small>" + explanation + "</small></div></label>";
}

export function menu_markup(s) {
  const listening = s.port > 0;
  const where = escape_html(text_of(s.name)) + " \u00b7 " + escape_html(text_of(s.ip)) +
                " \u00b7 port " + Number(s.port);
  const status = listening
    ? '<b>Ready for your phone</b><span title="' + where + '">' + where + "</span>"
    : "<b>Can't listen on the network</b><span>Another program may be using the port - " +
      "restart the PC and try again</span>";
  const log = Array.isArray(s.log) ? s.log.filter((l) => l && typeof l === "object") : [];
  const log_block = log.length
    ? '<div class="log">' +
      log.map((l) => {
        const n = Number(l.n);
        return '<div class="ll ' + escape_html(text_of(l.status)) + '"><span class="t">' +
               escape_html(text_of(l.ts)) + '</span><span class="n">' + n +
               (n === 1 ? " note" : " notes") + '</span><span class="m">' +
               escape_html(text_of(l.msg)) + "</span></div>";
      }).join("") + "</div>"
    : '<p class="hint">Nothing yet.</p>';
  const box_dir = escape_html(text_of(s.box_dir));
  return (
    '<div class="shade"></div>' +
    '<aside class="menu" tabindex="-1" role="dialog" aria-modal="true" aria-label="Menu">' +
    '<div class="mhead"><b>Menu</b><button class="ghost mclose">CLOSE</button></div>' +
    '<section class="card status ' + (listening ? "ok" : "bad") + '"><div class="dot"></div>' +
    '<div class="grow">' + status + "</div></section>" +
    pin_doc_cards(s) +
    '<section class="card">' +
    switch_markup("autoadd", s.auto_add === true, "Add to the document by themselves",
                  "Off: notes wait in the list until you tick them and press ADD") +
    switch_markup("auto", s.autostart === true, "Start with Windows",
                  "Waits by the clock (bottom right) so the phone can always send") +
    "</section>" +
    '<section class="card"><h2>To the phone &amp; the CLAUDE chat</h2><p class="hint">Drop a ' +
    ".txt or .md file into <b>To phone</b> and it shows up as a note on the phone (lines like " +
    "&quot;[ ] milk&quot; make a checklist). What you type in the phone's pinned <b>CLAUDE</b> " +
    "chat arrives in <b>For Claude</b>; replies come back from <b>From Claude</b>.</p>" +
    '<div class="btns"><button class="ghost openbox">OPEN BRINDLEWICK BOX</button></div>' +
    '<p class="hint" title="' + box_dir + '">' + box_dir + "</p></section>" +
    '<section class="card"><h2>Received</h2>' + log_block +
    (net_line ? '<p class="hint net">' + escape_html(net_line) + "</p>" : "") + "</section>" +
    '<p class="foot">Closing this window keeps Brindlewick running by the clock. Right-click its ' +
    "icon there to quit.<br>Brindlewick " + escape_html(text_of(s.version)) + " \u00b7 " +
    '<button class="ghost chkupd">CHECK FOR UPDATES</button> ' +
    '<button class="ghost lic">LICENCES &amp; CREDITS</button> ' +
    '<button class="ghost ideab">SEND AN IDEA</button></p></aside>'
  );
}

export async function show_licences(opener = focused_control()) {
  licences_open = true;
  let text = "";
  try {
    const reply = await fetch("/THIRD-PARTY-NOTICES.txt");
    if (reply.ok) text = await reply.text();
  } catch (e) {
    text = "";
  }
  for (let old = body_child("licbox"); old; old = body_child("licbox")) old.remove();
  const box = document.createElement("div");
  box.className = "licbox";
  box.innerHTML = '<div class="lichead"><b>Licences &amp; credits</b>' +
                  '<button class="licclose">CLOSE</button></div><pre tabindex="0"></pre>';
  box.querySelector("pre").textContent =
    text || "The licence list is made when the app is built - it is not in this build.";
  box.addEventListener("click", (e) => {
    if (e.target.closest(".licclose")) {
      licences_open = false;
      box.remove();
      give_focus_back(opener);
    }
  });
  document.body.appendChild(box);
  box.querySelector("pre").focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------------
// Update prompt

const UPDATE_LINE = "Your notes and settings are kept. Brindlewick restarts by itself.";
const INSTALLING = "Downloading the update... Brindlewick closes and opens again by itself.";

function update_card(info) {
  const line = update_text || text_of(info.notes) || UPDATE_LINE;
  return '<section class="card update"><div class="grow"><b>Update ready: Brindlewick ' +
         escape_html(text_of(info.version)) + "</b><span>" + escape_html(line) +
         '</span></div><button class="doupd"' + (update_text ? " disabled" : "") +
         ">UPDATE NOW</button></section>";
}

export async function check_for_update(manual = false) {
  try {
    const answer = await invoke_tracked("check_update");
    update_info = answer && typeof answer === "object" ? answer : null;
    if (manual) {
      show_toast(update_info ? "Version " + text_of(update_info.version) +
                               " is ready - press UPDATE NOW"
                             : "You have the newest version");
    }
  } catch (e) {
    if (manual) show_toast("Couldn't check for updates - " + rejection_text(e));
  }
  refresh_if_shown();
}

export async function start_update() {
  // One install at a time, whatever the button looks like.
  if (update_text) return;
  update_text = INSTALLING;
  refresh_state();
  try {
    await invoke_tracked("install_update");
  } catch (e) {
    update_text = "";
    error_text = rejection_text(e);
    refresh_state();
  }
}

// ---------------------------------------------------------------------------------------------
// Relay mailbox: notes from the phone over the internet, and the outbox back to it.

const DONE_KEY = "bw.relaydone";
const DONE_KEEP = 500;
const REQUEST_ABORT_MS = 15000;
// The reader's texts for a malformed note or message: such an item can never be delivered.
const MALFORMED = ["missing field", "duplicate field", "invalid type", "invalid length",
                   "invalid value"];
let relay_busy = false;

export function to_base64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function from_base64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function import_relay_key(address) {
  return crypto.subtle.importKey("raw", from_base64(address.key), { name: "AES-GCM" }, false,
                                 ["encrypt", "decrypt"]);
}

export async function seal_envelope(address, payload) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = new TextEncoder().encode(JSON.stringify(payload));
  const key = await import_relay_key(address);
  const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv, tagLength: 128 }, key, plain);
  return JSON.stringify({ iv: to_base64(iv), data: to_base64(new Uint8Array(sealed)) });
}

export async function open_envelope(address, iv, data) {
  const key = await import_relay_key(address);
  const plain = await crypto.subtle.decrypt(
    { name: "AES-GCM", iv: from_base64(iv), tagLength: 128 }, key, from_base64(data));
  return JSON.parse(new TextDecoder("utf-8").decode(plain));
}

export function mailbox_url(address, suffix = "") {
  return address.url + "?box=" + encodeURIComponent(address.box) + suffix;
}

// Runs a request that is aborted after 15 s, so a server that hangs cannot stop the road.
async function with_abort(work) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_ABORT_MS);
  try {
    return await work(abort.signal);
  } finally {
    clearTimeout(timer);
  }
}

async function read_json(reply, fallback) {
  try {
    return await reply.json();
  } catch (e) {
    return fallback;
  }
}

export async function list_mailbox(address) {
  return with_abort(async (signal) => {
    const reply = await fetch(mailbox_url(address), { cache: "no-store", signal });
    const body = await read_json(reply, undefined);
    if (body === undefined) throw new Error("mailbox " + reply.status + ": not JSON");
    if (!reply.ok || !body || body.ok !== true) {
      throw new Error(body && body.error ? String(body.error) : "mailbox " + reply.status);
    }
    return Array.isArray(body.items) ? body.items : [];
  });
}

export async function delete_mailbox_item(address, id) {
  await with_abort((signal) => fetch(
    mailbox_url(address, "&del=" + encodeURIComponent(String(id))), { cache: "no-store", signal }));
}

export async function post_to_mailbox(address, payload) {
  await with_abort(async (signal) => {
    const envelope = await seal_envelope(address, payload);
    const reply = await fetch(mailbox_url(address), {
      method: "POST", body: envelope, headers: { "Content-Type": "text/plain" }, signal,
    });
    const body = await read_json(reply, {});
    if (!reply.ok || !body || body.ok !== true) {
      throw new Error(body && body.error ? String(body.error)
                                         : "the website said no (" + reply.status + ")");
    }
  });
}

export function load_done_ids() {
  try {
    const list = JSON.parse(localStorage.getItem(DONE_KEY));
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

export function store_done_ids(ids) {
  try {
    localStorage.setItem(DONE_KEY, JSON.stringify(ids.slice(-DONE_KEEP)));
  } catch (e) {
    // Without storage the next pass deletes the item again; nothing is delivered twice.
  }
}

function malformed(text) {
  return MALFORMED.some((form) => text.includes(form));
}

export async function post_outbox() {
  const info = await invoke_tracked("outbox_info");
  const items = info && Array.isArray(info.items) ? info.items : [];
  if (!info || !info.box || !info.key || items.length === 0) return;
  const address = { url: relay_url, box: info.box, key: info.key };
  const post = { items: items.map((r) => ({ uid: r.uid, note: r.note, claude: r.claude })) };
  await post_to_mailbox(address, post);
  await invoke_tracked("outbox_posted", { uids: items.map((r) => r.uid) });
}

// An id that can be recorded in the done list and named in a delete: a text or a number. An item
// without one would be delivered again at every pass, so it is left alone.
function usable_relay_id(item) {
  if (!item || typeof item !== "object") return false;
  return typeof item.id === "string" || Number.isFinite(item.id);
}

export async function relay_poll() {
  if (relay_busy) return;
  relay_busy = true;
  try {
    const info = await invoke_tracked("relay_info");
    if (!info || !info.box || !info.key) return;
    const address = { url: relay_url, box: info.box, key: info.key };
    const items = await list_mailbox(address);
    const done = load_done_ids();
    let delivered = 0;
    const unusable = items.filter((item) => !usable_relay_id(item)).length;
    if (unusable > 0) {
      diag_note("relay: skipped " + unusable + (unusable === 1 ? " item" : " items") +
                " without a usable id");
    }
    for (const item of items) {
      if (!usable_relay_id(item)) continue;
      const id = item.id;
      if (!done.some((d) => d === id)) {
        let notes = [];
        let claude = [];
        try {
          const payload = await open_envelope(address, item.iv, item.data);
          if (payload && Array.isArray(payload.notes)) notes = payload.notes;
          if (payload && Array.isArray(payload.claude)) claude = payload.claude;
        } catch (e) {
          notes = [];
          claude = [];
        }
        if (notes.length || claude.length) {
          try {
            delivered += Number(await invoke_tracked("deliver_remote", { notes, claude })) || 0;
          } catch (e) {
            const text = rejection_text(e);
            if (!malformed(text)) throw e;
            // This item can never go in; keeping it would block every item after it.
            diag_note("relay: item " + JSON.stringify(id) + " refused: " + text);
          }
        }
        done.push(id);
        store_done_ids(done);
      }
      try {
        await delete_mailbox_item(address, id);
      } catch (e) {
        // The next pass deletes it again.
      }
    }
    await post_outbox();
    if (delivered > 0) {
      const time = new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
      net_line = delivered + (delivered === 1 ? " note" : " notes") +
                 " came in over the internet at " + time;
      refresh_if_shown();
    }
  } catch (e) {
    // The internet road fails silently; the next pass tries again.
  } finally {
    relay_busy = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Idea form

const IDEA_DRAFT = "idea.draft";
const IDEA_KEPT = " Your text is kept - try again later.";
const IDEA_CSS =
  ".idea-wrap{position:fixed;inset:0;z-index:2147483000;background:rgba(0,0,0,.6);display:flex;" +
  "align-items:center;justify-content:center;font:14px/1.4 \"Segoe UI\",system-ui,sans-serif}" +
  ".idea-box{width:460px;max-width:calc(100vw - 32px);background:#16161a;color:#eee;" +
  "border:1px solid #444;border-radius:12px;padding:16px 18px;" +
  "box-shadow:0 10px 40px rgba(0,0,0,.6);box-sizing:border-box}" +
  ".idea-box h3{margin:0 0 4px;font-size:17px;letter-spacing:.04em}" +
  ".idea-box p{margin:0 0 10px;color:#aaa;font-size:12.5px}" +
  ".idea-box textarea,.idea-box input{width:100%;box-sizing:border-box;background:#0c0c0f;" +
  "color:#eee;border:1px solid #444;border-radius:8px;padding:8px 10px;font:inherit}" +
  ".idea-box textarea{height:130px;resize:vertical}" +
  ".idea-box input{margin-top:8px}" +
  ".idea-box textarea:focus,.idea-box input:focus{outline:none;border-color:#8ab4ff}" +
  ".idea-row{display:flex;gap:8px;justify-content:flex-end;align-items:center;margin-top:12px}" +
  ".idea-msg{flex:1;font-size:12.5px;color:#aaa}" +
  ".idea-msg.bad{color:#ff8a7a}.idea-msg.ok{color:#7be08f}" +
  ".idea-row button{font:700 12px \"Segoe UI\",sans-serif;letter-spacing:.06em;" +
  "border-radius:16px;padding:7px 14px;cursor:pointer;border:1px solid #666;" +
  "background:transparent;color:#eee}" +
  ".idea-row button.go{background:#2f6fd0;border-color:#2f6fd0;color:#fff}" +
  ".idea-row button:disabled{opacity:.5;cursor:default}";

function platform_word() {
  const agent = navigator.userAgent.toLowerCase();
  for (const word of ["Android", "Mac", "Windows"]) {
    if (agent.includes(word.toLowerCase())) return word;
  }
  return "other";
}

function read_idea_draft() {
  const draft = { text: "", from: "" };
  try {
    const stored = JSON.parse(localStorage.getItem(IDEA_DRAFT));
    if (stored && typeof stored === "object") {
      if (typeof stored.text === "string") draft.text = stored.text;
      if (typeof stored.from === "string") draft.from = stored.from;
    }
  } catch (e) {
    // The defaults.
  }
  return draft;
}

export async function show_idea_form(app_name, version = "", opener = focused_control()) {
  for (let old = body_child("idea-wrap"); old; old = body_child("idea-wrap")) old.remove();
  let ver = version;
  if (!ver) {
    try {
      const module = await import("./app-YykzsgP9.js");
      ver = text_of(await module.getVersion());
    } catch (e) {
      ver = "";
    }
  }
  if (!document.getElementById("idea-css")) {
    const style = document.createElement("style");
    style.id = "idea-css";
    style.textContent = IDEA_CSS;
    document.head.appendChild(style);
  }
  const draft = read_idea_draft();
  const wrap = document.createElement("div");
  wrap.className = "idea-wrap";
  wrap.innerHTML =
    '<div class="idea-box" role="dialog"><h3>SEND AN IDEA</h3><p></p>' +
    '<textarea maxlength="2000" placeholder="Your idea..."></textarea>' +
    '<input type="text" maxlength="120" ' +
    "placeholder=\"Your name or email - only if you'd like an answer (optional)\">" +
    '<div class="idea-row"><span class="idea-msg"></span><button class="no">CANCEL</button>' +
    '<button class="go">SEND</button></div></div>';
  wrap.querySelector("p").textContent =
    "An idea, a wish, or something that doesn't work right in " + app_name +
    "? Write it here and it goes straight to the maker. " +
    "Only what you type is sent (with the app's name and version).";
  const idea = wrap.querySelector("textarea");
  const from = wrap.querySelector("input");
  const msg = wrap.querySelector(".idea-msg");
  const send = wrap.querySelector(".go");
  idea.value = draft.text;
  from.value = draft.from;

  const save_draft = () => {
    try {
      localStorage.setItem(IDEA_DRAFT, JSON.stringify({ text: idea.value, from: from.value }));
    } catch (e) {
      // Works without a draft.
    }
  };
  // The focus goes back to what opened the form, unless the user has put it elsewhere.
  const remove = () => {
    const had_focus = wrap.contains(document.activeElement) ||
                      document.activeElement === document.body;
    wrap.remove();
    if (had_focus) give_focus_back(opener);
  };
  const close = () => {
    save_draft();
    remove();
  };
  const say = (text, state) => {
    msg.textContent = text;
    msg.className = "idea-msg" + (state ? " " + state : "");
  };
  idea.addEventListener("input", save_draft);
  from.addEventListener("input", save_draft);
  for (const type of ["keydown", "keyup"]) {
    wrap.addEventListener(type, (e) => {
      e.stopPropagation();
      if (type !== "keydown") return;
      if (e.key === "Escape") close();
      else if (e.key === "Tab" || e.code === "Tab") keep_tab_inside(e);
    });
  }
  wrap.addEventListener("mousedown", (e) => {
    if (e.target === wrap) close();
  });
  wrap.querySelector(".no").addEventListener("click", close);
  send.addEventListener("click", async () => {
    const text = idea.value.trim();
    if (text.length < 3) {
      say("Write a few words first", "bad");
      idea.focus();
      return;
    }
    send.disabled = true;
    say("Sending...", "");
    const body = JSON.stringify({ app: app_name, ver, os: platform_word(), text,
                                  from: from.value.trim() });
    try {
      await with_abort(async (signal) => {
        const no_internet = new Error("Couldn't reach the website - no internet?");
        let reply;
        try {
          reply = await fetch(idea_url, { method: "POST", body, signal,
                                          headers: { "Content-Type": "text/plain" } });
        } catch (e) {
          throw no_internet;
        }
        const answer = await read_json(reply, {});
        // A reply cut off by the abort is no reply, not a refusal.
        if (signal.aborted) throw no_internet;
        if (!reply.ok || !answer || answer.ok !== true) {
          throw new Error(answer && answer.error ? String(answer.error)
                                                 : "the website said no (" + reply.status + ")");
        }
      });
    } catch (e) {
      send.disabled = false;
      say(e.message + IDEA_KEPT, "bad");
      return;
    }
    try {
      localStorage.removeItem(IDEA_DRAFT);
    } catch (e) {
      // Nothing to remove.
    }
    idea.value = "";
    from.value = "";
    say("Sent - thank you!", "ok");
    setTimeout(() => {
      if (wrap.isConnected) remove();
    }, 1600);
  });
  document.body.appendChild(wrap);
  setTimeout(() => idea.focus(), 30);
}

// ---------------------------------------------------------------------------------------------
// What the user does

// Clicks: the first row whose class the clicked element or an ancestor has acts.
const CLICKS = [
  ["mopen", false, (control) => open_menu(control)],
  ["mclose", false, () => close_menu()],
  ["shade", false, () => close_menu()],
  ["choose", false, () => run_command("choose_doc")],
  ["newdoc", false, () => run_command("new_doc")],
  ["opendoc", false, () => run_command("open_doc")],
  ["newpin", false, async () => {
    if (await ask_yes_no("Make a new PIN? The phone will need the new one.")) {
      run_command("change_pin");
    }
  }],
  ["retry", false, () => run_command("retry_now")],
  ["addall", true, () => run_command("add_notes",
                                     { ids: inbox_of(current_state).filter(is_new)
                                                                   .map((e) => e.id) })],
  ["addsel", false, () => {
    const ids = ticked_ids();
    selected_ids.clear();
    run_command("add_notes", { ids });
  }],
  ["copysel", true, () => copy_to_clipboard(
    ticked_entries(inbox_of(current_state)).map((e) => note_as_text(e.note)).join("\n\n"))],
  ["delsel", true, () => delete_ticked()],
  ["openbox", false, () => run_command("open_box")],
  ["lic", false, (control) => show_licences(control)],
  ["ideab", false, (control) => show_idea_form("Brindlewick PC", "", control)],
  ["chkupd", false, () => check_for_update(true)],
  ["doupd", false, () => start_update()],
];

function on_click(event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  for (const [cls, needs_state, action] of CLICKS) {
    if (needs_state && !current_state) continue;
    const control = target.closest("." + cls);
    if (!control) continue;
    action(control);
    return;
  }
}

function on_change(event) {
  const box = event.target;
  if (!(box instanceof HTMLInputElement)) return;
  const has = (cls) => box.classList.contains(cls);
  if (has("auto")) {
    run_command("set_autostart", { on: box.checked });
  } else if (has("autoadd")) {
    run_command("set_auto_add", { on: box.checked });
  } else if (has("pick")) {
    const row = box.closest(".nrow");
    const id = Number(row ? row.getAttribute("data-id") : NaN);
    if (box.checked) selected_ids.add(id);
    else selected_ids.delete(id);
    render();
  } else if (has("pickall") && current_state) {
    if (box.checked) for (const e of inbox_of(current_state)) selected_ids.add(e.id);
    else selected_ids.clear();
    render();
  }
}

function on_key(event) {
  draw_what_keys_reach(event);
  if (event.key === "Escape" && menu_open) {
    close_menu();
  } else if (event.key === "End" && !event.shiftKey && !event.altKey && !event.metaKey) {
    go_to_end(event);
  } else if (event.key === "Tab" || event.code === "Tab") {
    // Shift+Tab may come as an unnamed key with the Tab key's code.
    keep_tab_inside(event);
  } else if (event.key === "Enter" && event.repeat && event.target instanceof Element &&
             event.target.closest(CONTROL)) {
    // A held Enter presses a button once: each press is a choice of its own.
    event.preventDefault();
  }
}

// ---------------------------------------------------------------------------------------------
// Start

install_feedback();
start_tracking();
app.addEventListener("click", on_click);
app.addEventListener("change", on_change);
document.addEventListener("keydown", on_key);
document.addEventListener("visibilitychange", poll_state);
window.addEventListener("scroll", on_scroll, { passive: true });
window.addEventListener("resize", on_resize);
document.addEventListener("copy", draw_what_is_copied, true);
document.addEventListener("selectionchange", note_selection);
document.addEventListener("pointerdown", note_list_press, true);
window.addEventListener("pointerup", note_list_release, true);
window.addEventListener("pointercancel", note_list_release, true);
window.addEventListener("blur", note_list_release);
refresh_state();
setInterval(poll_state, 1500);
setTimeout(() => check_for_update(false), 8000);
setInterval(() => check_for_update(false), 21600000);
setTimeout(relay_poll, 3000);
setInterval(relay_poll, 60000);
