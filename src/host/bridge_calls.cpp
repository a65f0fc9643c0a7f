/*
 * Turns the page's bridge messages into a BridgeCall, builds the reply envelopes that the page's
 * invoke unpacks, answers the host's own "plugin:" queries from the fixed configuration and window
 * facts, and decides whether an address belongs to the program's origin. Nothing here touches GTK,
 * so the parsing and the origin rules can be checked on their own.
 */
#include "host/bridge_calls.h"

#include <charconv>

namespace bw {
namespace {

// The token must be the whole string as unsigned decimal. A missing or non-string field gives 0,
// and so do trailing text ("12x" stops at 'x', so stop != end), a sign, or overflow; 0 means no
// reply is held.
std::uint64_t read_token(const nlohmann::json& message) {
  auto held = message.find("held");
  if (held == message.end() || !held->is_string()) return 0;
  const std::string& text = held->get_ref<const std::string&>();
  std::uint64_t token = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, token);
  return error == std::errc() && stop == end ? token : 0;
}

}  // namespace

Result<BridgeCall> parse_bridge_message(std::string_view json_text) {
  // With exceptions off, malformed text comes back as a discarded value instead of throwing, so it
  // is refused like a non-object.
  nlohmann::json message = nlohmann::json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return fail("invalid call: expected an object with cmd and args");
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("invalid call: cmd must be a string");
  BridgeCall call;
  call.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  // A null args counts as absent and keeps the empty-object default, so handlers always get an
  // object.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object())
      return fail("invalid args for command " + call.cmd + ": expected an object");
    call.args = *args;
  }
  call.held = read_token(message);
  return call;
}

void append_reply_value(std::string& out, std::string_view json_value) {
  // An empty value becomes null so the envelope stays valid JSON.
  if (json_value.empty()) json_value = "null";
  // One allocation: a state report may run to megabytes.
  out.reserve(out.size() + kReplyValueHead.size() + json_value.size() + kReplyValueTail.size());
  out += kReplyValueHead;
  out += json_value;
  out += kReplyValueTail;
}

std::string reply_value(std::string_view json_value) {
  std::string out;
  append_reply_value(out, json_value);
  return out;
}

std::string reply_error(std::string_view text) {
  nlohmann::json reply = {{"ok", false}, {"error", std::string(text)}};
  // The replace handler turns invalid UTF-8 in the text into replacement characters instead of
  // throwing during dump.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unknown_command(std::string_view cmd) {
  return "Command " + std::string(cmd) + " not found";
}

Result<std::string> run_builtin(const AppContext& context, const WindowFacts& window,
                                std::string_view cmd) {
  // Quotes a value as a JSON string literal, since built-in answers travel as JSON text.
  auto text = [](std::string_view s) {
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const FixedConfig& config = context.config;
  if (cmd == "plugin:app|version") return text(config.version);
  if (cmd == "plugin:app|name") return text(config.product_name);
  if (cmd == "plugin:app|identifier") return text(config.identifier);
  if (cmd == "plugin:app|host_version") return text(std::string("bw-host ") + config.version);
  // Already JSON literals, so these two are returned unquoted.
  if (cmd == "plugin:app|supports_multiple_windows") return std::string("false");
  if (cmd == "plugin:window|title") return text(window.title);
  if (cmd == "plugin:window|is_visible") return std::string(window.visible ? "true" : "false");
  // The rest of the default set is allowed but has nothing to act on in this program.
  return fail("Command " + std::string(cmd) + " is not available in Brindlewick");
}

}  // namespace bw

namespace bw {

bool is_app_origin_uri(std::string_view uri) {
  constexpr std::string_view kOrigin = "app://localhost";
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool navigation_allowed(std::string_view uri) {
  return is_app_origin_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace bw
