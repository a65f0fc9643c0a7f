#include "host/bridge.h"

#include <memory>
#include <mutex>

#include "host/bridge_calls.h"
#include "host/main_thread.h"

namespace bw {
namespace {

// Replies at least this long are kept: comparing one with the last costs far less than making
// a JavaScript string of it again. A kept reply is let go of when none came for a while (the
// hidden window does not ask for the state), so that its memory and context are freed.
constexpr std::size_t kKeptReplySize = 64 * 1024;
constexpr guint kKeptReplySeconds = 5;

void drop_kept_reply(KeptReply& kept) {
  if (kept.value != nullptr) g_object_unref(kept.value);
  kept.value = nullptr;
  std::string().swap(kept.text);
}

void keep_reply_a_while(KeptReply& kept) {
  if (kept.drop_timer != 0) g_source_remove(kept.drop_timer);
  kept.drop_timer = g_timeout_add_seconds(
      kKeptReplySeconds,
      [](gpointer data) -> gboolean {
        KeptReply& kept = *static_cast<KeptReply*>(data);
        kept.drop_timer = 0;
        drop_kept_reply(kept);
        return G_SOURCE_REMOVE;
      },
      &kept);
}

// One pending reply to the page. Answered at most once, always on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, KeptReply& kept)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        kept_(kept) {}
  ~PendingReply() {
    // Dropping an unanswered reply makes WebKit answer `undefined`, which the page's invoke
    // turns into a rejection.
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only. The envelope goes over as the JSON text the command wrote: WebKit's
  // conversion of objects would not keep their key order, and the page keys its redraws on it.
  void send(const std::string& envelope) {
    if (answered_) return;
    answered_ = true;
    JSCValue* value = page_string(envelope);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  // The envelope as a JavaScript string, the kept one when the text is the same.
  JSCValue* page_string(const std::string& envelope) {
    if (envelope.size() < kKeptReplySize) return jsc_value_new_string(context_, envelope.c_str());
    keep_reply_a_while(kept_);
    if (kept_.value != nullptr && jsc_value_get_context(kept_.value) == context_ &&
        kept_.text == envelope) {
      return JSC_VALUE(g_object_ref(kept_.value));
    }
    drop_kept_reply(kept_);
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    kept_.value = JSC_VALUE(g_object_ref(value));
    kept_.text = envelope;
    return value;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  KeptReply& kept_;
  bool answered_ = false;
};

// Answers from any thread: the envelope travels to the main thread first.
void answer_later(std::shared_ptr<PendingReply> reply, std::string envelope) {
  post_to_main(
      [reply = std::move(reply), envelope = std::move(envelope)] { reply->send(envelope); });
}

// The responder a command gets; only its first answer counts.
Responder make_responder(std::shared_ptr<PendingReply> reply) {
  auto once = std::make_shared<std::once_flag>();
  Responder r;
  r.resolve = [reply, once](std::string json) {
    std::call_once(*once, [&] { answer_later(reply, reply_value(json)); });
  };
  r.reject = [reply, once](std::string text) {
    std::call_once(*once, [&] { answer_later(reply, reply_error(text)); });
  };
  return r;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  // Whichever thread lets go of the reply last, the WebKit objects are released on the main one.
  std::shared_ptr<PendingReply> reply(
      new PendingReply(raw_reply, jsc_value_get_context(value), host.kept_reply),
      [](PendingReply* p) { post_to_main([p] { delete p; }); });

  // The one window's page is the only caller; its address tells whether it is our own page.
  const char* uri = host.view != nullptr ? webkit_web_view_get_uri(host.view) : nullptr;
  const CallSource source{host.context.config.main.label, uri != nullptr && is_app_origin_uri(uri)};

  char* json = jsc_value_to_json(value, 0);
  Result<BridgeCall> call = parse_bridge_message(json != nullptr ? json : "");
  g_free(json);
  if (!call.ok()) {
    reply->send(reply_error(call.error()));
    return TRUE;
  }
  if (Status allowed = check_call(host.context.permissions, call->cmd, source); !allowed.ok()) {
    reply->send(reply_error(allowed.error()));
    return TRUE;
  }

  if (call->cmd.starts_with("plugin:")) {
    WindowFacts facts;
    facts.title = host.context.config.main.title;
    facts.visible = host.window != nullptr && gtk_widget_get_visible(host.window);
    Result<std::string> result = run_builtin(host.context, facts, call->cmd);
    reply->send(result.ok() ? reply_value(*result) : reply_error(result.error()));
    return TRUE;
  }

  if (!host.commands) {
    reply->send(reply_error("The program is still starting - try again in a moment"));
    return TRUE;
  }
  const CommandServices* services = &host.services;
  host.commands->post([services, reply, call = std::move(*call)] {
    Responder responder = make_responder(reply);
    try {
      if (!invoke_handler(*services, call.cmd, call.args, responder)) {
        responder.reject(unknown_command(call.cmd));
      }
    } catch (const std::exception& e) {
      responder.reject(std::string("Command ") + call.cmd + " failed: " + e.what());
    } catch (...) {
      responder.reject(std::string("Command ") + call.cmd + " failed");
    }
  });
  return TRUE;
}

// WebKit does not tell the handler which frame posted a message, and it offers a handler to every
// frame of the page, a sandboxed one among them. So the handler lives in a script world of its
// own that only the top frame ever enters; the page reaches it through the two scripts below,
// which pass each call and its reply as JSON text in events on the top frame's document. A frame
// of another origin cannot touch that document, and has no handler of its own to call.
constexpr const char* kBridgeWorld = "brindlewick-bridge";

// Runs in the bridge's world of the top frame: carries the page's calls to the handler. A reply
// goes back as "<id> <kind><text>", kind v (the reply text), e (an error text) or u (no text):
// the text as it came, however long (a state report can be megabytes), with nothing to encode
// or decode.
constexpr const char* kWorldSide = R"js((() => {
  const handler = window.webkit.messageHandlers.bridge;
  const answer = (id, kind, text) => document.dispatchEvent(
    new CustomEvent("brindlewick-bridge-reply", { detail: id + " " + kind + text }));
  const text_of = (e) => String(e && e.message || e);
  document.addEventListener("brindlewick-bridge-call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    let sent;
    try {
      sent = handler.postMessage(call.message);
    } catch (e) {
      answer(call.id, "e", text_of(e));
      return;
    }
    Promise.resolve(sent).then(
      (value) => typeof value === "string" ? answer(call.id, "v", value) : answer(call.id, "u", ""),
      (e) => answer(call.id, "e", text_of(e)));
  });
})();)js";

// Runs in the page's own world of the top frame: the handler as the page script knows it,
// window.webkit.messageHandlers.bridge, whose postMessage answers with a promise.
constexpr const char* kPageSide = R"js((() => {
  let last = 0;
  const waiting = new Map();
  document.addEventListener("brindlewick-bridge-reply", (event) => {
    const detail = String(event.detail);
    const gap = detail.indexOf(" ");
    const id = Number(detail.slice(0, gap));
    const call = waiting.get(id);
    if (gap < 0 || !call) return;
    waiting.delete(id);
    const kind = detail[gap + 1];
    const text = detail.slice(gap + 2);
    if (kind === "v") call.resolve(text);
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

void add_top_frame_script(WebKitUserContentManager* content, const char* source,
                          const char* world) {
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr)
          : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

void install_bridge(Host& host, WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-with-reply-received::bridge",
                   G_CALLBACK(on_bridge_message), &host);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                         kBridgeWorld);
  add_top_frame_script(content, kWorldSide, kBridgeWorld);
  add_top_frame_script(content, kPageSide, nullptr);
}

}  // namespace bw
