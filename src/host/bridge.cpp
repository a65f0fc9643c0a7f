#include "host/bridge.h"

#include <memory>
#include <mutex>
#include <string>

#include "host/bridge_calls.h"
#include "host/bridge_scripts.h"
#include "host/main_thread.h"

namespace bw {
namespace {

// A long reply (a state report can be megabytes) crosses to the page once: while it stays the
// same, only its token goes, and the bridge's script in the page hands on the text it kept (see
// bridge_scripts.h). The page asks for the state every 1.5 s; most of those replies are the
// same. The kept text is let go of when no long reply came for a while (a hidden window does not
// ask), and is tied to the page's script context, so a reloaded page is sent the text again.
constexpr std::size_t kKeptReplySize = 64 * 1024;
constexpr guint kKeptReplySeconds = 5;

void drop_kept_reply(KeptReply& kept) {
  if (kept.context != nullptr) g_object_unref(kept.context);
  kept.context = nullptr;
  kept.token = 0;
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

// What goes to the page for this envelope: itself, or for a long one its token alone when the
// page has it already, else the token and the text to keep.
std::string reply_for_page(KeptReply& kept, JSCContext* context, const std::string& envelope) {
  if (envelope.size() < kKeptReplySize) return envelope;
  keep_reply_a_while(kept);
  if (kept.token != 0 && kept.context == context && kept.text == envelope) {
    return kLongReplySame + std::to_string(kept.token);
  }
  drop_kept_reply(kept);
  kept.token = ++kept.last_token;
  kept.context = JSC_CONTEXT(g_object_ref(context));
  kept.text = envelope;
  return kLongReplyKeep + std::to_string(kept.token) + " " + envelope;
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
    JSCValue* value =
        jsc_value_new_string(context_, reply_for_page(kept_, context_, envelope).c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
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
  add_top_frame_script(content, kBridgeWorldScript, kBridgeWorld);
  add_top_frame_script(content, kBridgePageScript, nullptr);
}

}  // namespace bw
