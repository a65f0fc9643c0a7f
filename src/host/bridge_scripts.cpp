#include "host/bridge_scripts.h"

namespace bw {

// In the bridge's world of the top frame: carries the page's calls to the handler, each with the
// token of the long reply the page holds, and each reply back as two events: "<call id> <kind>"
// (v: the reply text, k: the reply text, for the page to keep, e: an error text, u: no text),
// then the text itself as the event's detail, handed on as it is however long. For a long reply
// that stays the same only the first event goes, kind s: the page hands on the text it kept. A
// text crossing from this world to the page's is copied, so the page keeps it on its side and
// an unchanged reply costs no copy and no comparison of megabytes.
const char* const kBridgeWorldScript = R"js((() => {
  const handler = window.webkit.messageHandlers.bridge;
  let kept = ""; // the token of the last long reply, which the page keeps
  const answer = (id, kind, text) => {
    document.dispatchEvent(new CustomEvent("brindlewick-bridge-reply", { detail: id + " " + kind }));
    if (kind !== "s") {
      document.dispatchEvent(new CustomEvent("brindlewick-bridge-text", { detail: text }));
    }
  };
  const text_of = (e) => String(e && e.message || e);
  const unwrap = (id, value) => {
    if (typeof value !== "string") return answer(id, "u", "");
    if (value.startsWith("\u0001keep ")) {
      const gap = value.indexOf(" ", 6);
      kept = value.slice(6, gap);
      return answer(id, "k", value.slice(gap + 1));
    }
    if (value.startsWith("\u0001same ")) {
      if (value.slice(6) === kept) return answer(id, "s");
      return answer(id, "e", "The program's reply could not be read");
    }
    answer(id, "v", value);
  };
  document.addEventListener("brindlewick-bridge-call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    let message = call.message;
    if (message !== null && typeof message === "object" && !Array.isArray(message)) {
      message = Object.assign({}, message, { held: kept });
    }
    let sent;
    try {
      sent = handler.postMessage(message);
    } catch (e) {
      answer(call.id, "e", text_of(e));
      return;
    }
    Promise.resolve(sent).then((value) => unwrap(call.id, value),
                               (e) => answer(call.id, "e", text_of(e)));
  });
})();)js";

// In the page's own world of the top frame: the handler as the page script knows it,
// window.webkit.messageHandlers.bridge, whose postMessage answers with a promise. It keeps the
// last long reply's text, in step with the bridge's world, which says when to keep it and when
// to hand it on: the very same string each time, so the page compares it at a glance.
const char* const kBridgePageScript = R"js((() => {
  let last = 0;
  const waiting = new Map();
  let replying = null; // the call whose text comes next
  let kept = "";
  document.addEventListener("brindlewick-bridge-reply", (event) => {
    const detail = String(event.detail);
    const gap = detail.indexOf(" ");
    const id = Number(detail.slice(0, gap));
    const call = waiting.get(id);
    waiting.delete(id);
    const kind = detail.slice(gap + 1);
    replying = null;
    if (kind === "s") {
      if (call) call.resolve(kept);
    } else {
      replying = { call, kind };
    }
  });
  document.addEventListener("brindlewick-bridge-text", (event) => {
    if (!replying) return;
    const { call, kind } = replying;
    replying = null;
    let text = String(event.detail);
    // The same text sent again (to a call made before the first one came) stays the string
    // kept, so the page still knows it at a glance.
    if (kind === "k") text = kept = text === kept ? kept : text;
    if (!call) return;
    if (kind === "v" || kind === "k") call.resolve(text);
    else if (kind === "u") call.resolve(undefined);
    else call.reject(text);
  });
  const bridge = Object.freeze({
    postMessage(message) {
      const id = ++last;
      const detail = JSON.stringify({ id, message });
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent("brindlewick-bridge-call", { detail }));
      });
    },
  });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ bridge }) }),
    writable: false, configurable: false,
  });
})();)js";

}  // namespace bw
