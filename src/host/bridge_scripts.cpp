#include "host/bridge_scripts.h"

namespace bw {

// In the bridge's world of the top frame: carries the page's calls to the handler, each with the
// token of the long reply the page holds, and each reply back as two events: "<call id> <kind>"
// (v: the reply text, k: the reply text, for the page to keep, d <start> <end>: the text between
// the common start and end of the kept text and the new one, e: an error text, u: no text), then
// the text itself as the event's detail, handed on as it is however long. For a long reply that
// stays the same only the first event goes, kind s: the page hands on the text it kept. A text
// crossing from this world to the page's is copied, so the page keeps it on its side and an
// unchanged reply costs no copy and no comparison of megabytes. A call marked `whole` comes from
// a page's world that holds no text: it is sent holding none.
const char* const kBridgeWorldScript = R"js((() => {
  const handler = window.webkit.messageHandlers.bridge;
  let kept = ""; // the token of the last long reply, which the page keeps
  const unreadable = "The program's reply could not be read";
  const answer = (id, kind, text) => {
    document.dispatchEvent(new CustomEvent("brindlewick-bridge-reply", { detail: id + " " + kind }));
    if (kind !== "s") {
      document.dispatchEvent(new CustomEvent("brindlewick-bridge-text", { detail: text }));
    }
  };
  const text_of = (e) => String(e && e.message || e);
  // The `count` fields after a long reply's kind, each ended by a blank, then the rest; null
  // when they are not all there.
  const fields = (value, count) => {
    const out = [];
    let at = 6;
    for (let i = 0; i < count; ++i) {
      const gap = value.indexOf(" ", at);
      if (gap < 0) return null;
      out.push(value.slice(at, gap));
      at = gap + 1;
    }
    out.push(value.slice(at));
    return out;
  };
  const counts = (...texts) => texts.every((t) => /^[0-9]{1,15}$/.test(t));
  const unwrap = (id, message, value) => {
    if (typeof value !== "string") return answer(id, "u", "");
    if (value.startsWith("\u0001keep ")) {
      const f = fields(value, 1);
      if (!f) return answer(id, "e", unreadable);
      kept = f[0];
      return answer(id, "k", f[1]);
    }
    // These two fit only the text of the token they name. Replies come in the order they were
    // sent, so another one held means a step was lost: the call is sent again holding none.
    if (value.startsWith("\u0001same ")) {
      if (value.slice(6) === kept) return answer(id, "s");
      return post(id, message, "");
    }
    if (value.startsWith("\u0001diff ")) {
      const f = fields(value, 4); // the new token, the one held, start, end; then the middle
      if (!f || !counts(f[2], f[3])) return answer(id, "e", unreadable);
      if (f[1] !== kept) return post(id, message, "");
      kept = f[0];
      return answer(id, "d " + f[2] + " " + f[3], f[4]);
    }
    answer(id, "v", value);
  };
  const post = (id, message, held) => {
    if (message !== null && typeof message === "object" && !Array.isArray(message)) {
      message = Object.assign({}, message, { held });
    }
    let sent;
    try {
      sent = handler.postMessage(message);
    } catch (e) {
      answer(id, "e", text_of(e));
      return;
    }
    Promise.resolve(sent).then((value) => unwrap(id, message, value),
                               (e) => answer(id, "e", text_of(e)));
  };
  document.addEventListener("brindlewick-bridge-call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (call === null || typeof call !== "object") return;
    if (call.whole === true) kept = "";
    post(call.id, call.message, kept);
  });
})();)js";

// In the page's own world of the top frame: the handler as the page script knows it,
// window.webkit.messageHandlers.bridge, whose postMessage answers with a promise. It keeps the
// last long reply's text, in step with the bridge's world, which says when to keep it, when to
// hand it on (the very same string each time, so the page compares it at a glance) and when to
// make the new one from it. When it holds no text to do that with, the call is asked again for
// the whole text.
const char* const kBridgePageScript = R"js((() => {
  let last = 0;
  const waiting = new Map();
  let replying = null; // the call whose text comes next
  let kept = null; // the last long reply's text; null: none
  const ask = (detail) => {
    document.dispatchEvent(new CustomEvent("brindlewick-bridge-call", { detail }));
  };
  const again = (id, call) => {
    kept = null;
    if (!call) return;
    call.detail = JSON.stringify(Object.assign(JSON.parse(call.detail), { whole: true }));
    waiting.set(id, call);
    ask(call.detail);
  };
  document.addEventListener("brindlewick-bridge-reply", (event) => {
    const [id_text, kind, start, end] = String(event.detail).split(" ");
    const id = Number(id_text);
    const call = waiting.get(id);
    waiting.delete(id);
    replying = null;
    if (kind === "s") {
      if (kept === null) again(id, call);
      else if (call) call.resolve(kept);
    } else {
      replying = { id, call, kind, start: Number(start), end: Number(end) };
    }
  });
  document.addEventListener("brindlewick-bridge-text", (event) => {
    if (!replying) return;
    const { id, call, kind, start, end } = replying;
    replying = null;
    let text = String(event.detail);
    if (kind === "d") {
      if (kept === null || !(start + end <= kept.length)) return again(id, call);
      text = kept = kept.slice(0, start) + text + kept.slice(kept.length - end);
    }
    // The same text sent again (to a call made before the first one came) stays the string
    // kept, so the page still knows it at a glance.
    if (kind === "k") text = kept = text === kept ? kept : text;
    if (!call) return;
    if (kind === "v" || kind === "k" || kind === "d") call.resolve(text);
    else if (kind === "u") call.resolve(undefined);
    else call.reject(text);
  });
  const bridge = Object.freeze({
    postMessage(message) {
      const id = ++last;
      const detail = JSON.stringify({ id, message });
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject, detail });
        ask(detail);
      });
    },
  });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ bridge }) }),
    writable: false, configurable: false,
  });
})();)js";

}  // namespace bw
