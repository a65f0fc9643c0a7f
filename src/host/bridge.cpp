#include "host/bridge.h"

#include <memory>
#include <mutex>
#include <string>

#include "host/bridge_calls.h"
#include "host/bridge_scripts.h"
#include "host/main_thread.h"

namespace bw {
namespace {

// The text of a long reply kept for sending again is let go of when no long reply came for a
// while: a hidden window does not ask for the state.
constexpr guint kLongReplyKeptSeconds = 5;

void let_go_of_long_reply_later(Host& host) {
  if (host.let_go_of_long_reply != 0) g_source_remove(host.let_go_of_long_reply);
  host.let_go_of_long_reply = g_timeout_add_seconds(
      kLongReplyKeptSeconds,
      [](gpointer data) -> gboolean {
        Host& host = *static_cast<Host*>(data);
        host.let_go_of_long_reply = 0;
        host.kept_long_reply.let_go();
        return G_SOURCE_REMOVE;
      },
      &host);
}

// One pending reply to the page. Answered at most once, always on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, Host& host)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        host_(host) {}
  ~PendingReply() {
    // Dropping an unanswered reply makes WebKit answer `undefined`, which the page's invoke
    // turns into a rejection.
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only. The value goes over as the JSON text the command wrote: WebKit's
  // conversion of objects would not keep their key order, and the page keys its redraws on it.
  // `held`: the long reply the calling page holds.
  void send_value(const ReplyText& value, std::uint64_t held) {
    if (answered_) return;
    std::shared_ptr<const std::string> message = host_.kept_long_reply.message_for(value, held);
    if (value.json().size() >= kLongReplySize) let_go_of_long_reply_later(host_);
    send(*message);
  }
  void send_error(std::string_view text) {
    if (!answered_) send(reply_error(text));
  }

 private:
  void send(const std::string& message) {
    answered_ = true;
    JSCValue* value = jsc_value_new_string(context_, message.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  Host& host_;
  bool answered_ = false;
};

// The responder a command gets: only its first answer counts, and it travels to the main thread.
Responder make_responder(std::shared_ptr<PendingReply> reply, std::uint64_t held) {
  auto once = std::make_shared<std::once_flag>();
  Responder r;
  r.resolve = [reply, once, held](ReplyText json) {
    std::call_once(*once, [&] {
      post_to_main([reply, held, json = std::move(json)] { reply->send_value(json, held); });
    });
  };
  r.reject = [reply, once](std::string text) {
    std::call_once(
        *once, [&] { post_to_main([reply, text = std::move(text)] { reply->send_error(text); }); });
  };
  return r;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  // Whichever thread lets go of the reply last, the WebKit objects are released on the main one.
  std::shared_ptr<PendingReply> reply(
      new PendingReply(raw_reply, jsc_value_get_context(value), host),
      [](PendingReply* p) { post_to_main([p] { delete p; }); });

  // The one window's page is the only caller; its address tells whether it is our own page.
  const char* uri = host.view != nullptr ? webkit_web_view_get_uri(host.view) : nullptr;
  const CallSource source{host.context.config.main.label, uri != nullptr && is_app_origin_uri(uri)};

  char* json = jsc_value_to_json(value, 0);
  Result<BridgeCall> call = parse_bridge_message(json != nullptr ? json : "");
  g_free(json);
  if (!call.ok()) {
    reply->send_error(call.error());
    return TRUE;
  }
  if (Status allowed = check_call(host.context.permissions, call->cmd, source); !allowed.ok()) {
    reply->send_error(allowed.error());
    return TRUE;
  }

  if (call->cmd.starts_with("plugin:")) {
    WindowFacts facts;
    facts.title = host.context.config.main.title;
    facts.visible = host.window != nullptr && gtk_widget_get_visible(host.window);
    Result<std::string> result = run_builtin(host.context, facts, call->cmd);
    if (result.ok()) {
      reply->send_value(ReplyText(std::move(*result)), call->held);
    } else {
      reply->send_error(result.error());
    }
    return TRUE;
  }

  if (!host.commands) {
    reply->send_error("The program is still starting - try again in a moment");
    return TRUE;
  }
  const CommandServices* services = &host.services;
  host.commands->post([services, reply, call = std::move(*call)] {
    Responder responder = make_responder(reply, call.held);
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
