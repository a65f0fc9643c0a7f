// What travels over the page's bridge: the message {cmd, args}, the reply envelope, and the
// host's own built-in commands. No GTK here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "host/app_context.h"

namespace bw {

struct BridgeCall {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  // The token of the long reply that the page's side of the bridge holds; 0: none.
  std::uint64_t held = 0;
};

// Reads {cmd: string, args: object (optional), held: token as decimal text (optional)}; anything
// else is refused with a text. A held token that does not read counts as none.
Result<BridgeCall> parse_bridge_message(std::string_view json_text);

// The reply the page's invoke unpacks: {"ok":true,"value":<json>} or {"ok":false,"error":"..."}.
inline constexpr std::string_view kReplyValueHead = "{\"ok\":true,\"value\":";
inline constexpr std::string_view kReplyValueTail = "}";
std::string reply_value(std::string_view json_value);
void append_reply_value(std::string& out, std::string_view json_value);
std::string reply_error(std::string_view text);

// Facts about the window that the built-in queries report.
struct WindowFacts {
  std::string title;
  bool visible = false;
};

// Runs one of the host's built-in "plugin:" commands that the permission table lets through.
// Answers its JSON value, or a failure text; the caller has already checked the permission.
Result<std::string> run_builtin(const AppContext& context, const WindowFacts& window,
                                std::string_view cmd);

// The host's text for a command that nothing handles.
std::string unknown_command(std::string_view cmd);

}  // namespace bw

namespace bw {

// Whether an address belongs to the program's own origin, app://localhost (exactly that host,
// no port, no user).
bool is_app_origin_uri(std::string_view uri);

// Whether the web view may navigate to this address: the program's own origin, or a blank frame.
bool navigation_allowed(std::string_view uri);

}  // namespace bw
