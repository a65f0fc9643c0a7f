/*
 * Tests of the bridge between the page and the host. parse_bridge_message turns a page's JSON text
 * into a command, its arguments and a held token. reply_value and reply_error wrap results in the
 * envelope the page reads. run_builtin answers built-in commands from the app context and the
 * window's facts. is_app_origin_uri and navigation_allowed judge URIs. build_app_context is
 * checked against the embedded configuration, and parse_semver and parse_colour are checked to
 * throw on anything off-format.
 */
#include "host/bridge_calls.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/app_context.h"
#include "host/page_assets.h"

namespace bw {
namespace {

TEST(BridgeCalls, MessagesMustCarryACommandNameAndObjectArguments) {
  auto with_args = parse_bridge_message(R"({"cmd":"add_notes","args":{"ids":[1,2]}})");
  ASSERT_TRUE(with_args.ok());
  EXPECT_EQ(with_args->cmd, "add_notes");
  EXPECT_EQ(with_args->args, nlohmann::json({{"ids", {1, 2}}}));

  // A missing args and a null args both come out as an empty object, so a handler can read args
  // without checking for null.
  for (const char* no_args : {R"({"cmd":"state"})", R"({"cmd":"state","args":null})"}) {
    auto call = parse_bridge_message(no_args);
    ASSERT_TRUE(call.ok()) << no_args;
    EXPECT_TRUE(call->args.is_object() && call->args.empty()) << no_args;
  }

  // Each must fail with a nonempty error text: empty or non-JSON input, a top level that is not an
  // object, a missing or non-string cmd, and args that is neither an object nor null.
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      "\"state\"",
      R"({"args":{}})",
      R"({"cmd":7})",
      R"({"cmd":"state","args":[1]})",
      R"({"cmd":"state","args":"x"})",
  };
  for (const std::string& b : bad) {
    auto call = parse_bridge_message(b);
    EXPECT_FALSE(call.ok()) << b;
    if (!call.ok()) {
      EXPECT_FALSE(call.error().empty());
    }
  }
}

// The bridge's script says which long reply the page holds; anything but a token it could have
// been given means it holds none.
TEST(BridgeCalls, TheHeldTokenReadsOrCountsAsNone) {
  // The held token reads only from a JSON string of plain decimal digits that fits in 64 bits.
  // 18446744073709551615 is the largest uint64 and reads; one more overflows and gives 0, as do
  // signs, spaces, trailing letters, a bare number, null and an array.
  const struct {
    const char* held;
    std::uint64_t token;
  } cases[] = {
      {R"("7")", 7},   {R"("18446744073709551615")", 18446744073709551615u},
      {R"("")", 0},    {R"("18446744073709551616")", 0},
      {R"("-1")", 0},  {R"("+7")", 0},
      {R"(" 7")", 0},  {R"("7x")", 0},
      {"7", 0},        {"null", 0},
      {R"(["7"])", 0},
  };
  for (const auto& c : cases) {
    auto call =
        parse_bridge_message(std::string(R"({"cmd":"state","args":{},"held":)") + c.held + "}");
    ASSERT_TRUE(call.ok()) << c.held;
    EXPECT_EQ(call->held, c.token) << c.held;
  }
  // With no held key at all, the token is 0 as well.
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"state"})")->held, 0u);
}

TEST(BridgeCalls, RepliesAreEnvelopesThePageCanRead) {
  // reply_value takes already-serialized JSON text and puts it under value beside ok true; "null"
  // stays a JSON null.
  EXPECT_EQ(nlohmann::json::parse(reply_value(R"({"pin":"0042"})")),
            nlohmann::json::parse(R"({"ok":true,"value":{"pin":"0042"}})"));
  EXPECT_EQ(nlohmann::json::parse(reply_value("null")),
            nlohmann::json::parse(R"({"ok":true,"value":null})"));

  // Error texts arrive as they were, whatever they hold.
  const std::string texts[] = {"Command plugin:app|exit not allowed by ACL",
                               "quote \" backslash \\ newline \n tab \t", "caf\xC3\xA9"};
  for (const std::string& text : texts) {
    auto reply = nlohmann::json::parse(reply_error(text));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], text);
  }
  // Ill-formed UTF-8 in a text must still give readable JSON.
  auto lossy = nlohmann::json::parse(reply_error("bad \xFF byte"), nullptr, false);
  EXPECT_FALSE(lossy.is_discarded());
}

TEST(BridgeCalls, BuiltinsAnswerFromTheConfiguration) {
  const AppContext context = build_app_context(page_asset_table());
  const WindowFacts window{"Brindlewick", false};
  // Answers come back as JSON text, which is why the version and title carry quotes.
  auto version = run_builtin(context, window, "plugin:app|version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, "\"0.1.19\"");
  auto title = run_builtin(context, window, "plugin:window|title");
  ASSERT_TRUE(title.ok());
  EXPECT_EQ(*title, "\"Brindlewick\"");
  // is_visible answers from the WindowFacts flag, which is false here.
  EXPECT_EQ(*run_builtin(context, window, "plugin:window|is_visible"), "false");
  // Allowed, but nothing to do in this program: a clear text, not a crash or a silent null.
  auto other = run_builtin(context, window, "plugin:menu|popup");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Command plugin:menu|popup is not available in Brindlewick");
}

TEST(BridgeCalls, OnlyTheProgramsOwnOriginCounts) {
  struct Case {
    const char* uri;
    bool app;
    bool navigable;
  };
  // Only the app scheme with the host exactly localhost, and no port or user, is the program's
  // origin. about:blank and about:srcdoc may be navigated to but are not the origin, and every
  // other case here is neither.
  const Case cases[] = {
      {"app://localhost/index.html", true, true},
      {"app://localhost", true, true},
      {"app://localhost/?view=main", true, true},
      {"app://localhost?x", true, true},
      {"app://localhost.evil.example/", false, false},
      {"app://localhost:8080/", false, false},
      {"app://user@localhost/", false, false},
      {"app://other/", false, false},
      {"https://localhost/", false, false},
      {"https://brindlewick.example/", false, false},
      {"file:///home/u/notes.txt", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_origin_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
}

TEST(AppContext, TheWindowAndPackageComeFromTheEmbeddedConfiguration) {
  const AppContext context = build_app_context(page_asset_table());
  const WindowConfig& w = context.config.main;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brindlewick");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(560, 720));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(420, 520));
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.background, (Rgba{14, 11, 11, 255}));
  EXPECT_FALSE(w.incognito);

  EXPECT_EQ(context.config.version, "0.1.19");
  EXPECT_EQ(context.package.version, (SemVer{0, 1, 19}));
  EXPECT_EQ(context.config.identifier, "com.vantle.brindlewick.pc");
  EXPECT_EQ(context.config.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self'; connect-src 'self' {server}; frame-src 'none'; child-src 'none'; "
            "object-src 'none'; frame-ancestors 'none'");

  // nlohmann::json keeps object keys in a std::map by default, so they come back sorted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.config.updater.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(context.config.updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(context.config.updater["windows"]["installMode"], "passive");
  // The permission count is pinned, so adding or dropping one in the embedded configuration fails
  // here.
  EXPECT_EQ(context.permissions.allowed.size(), 92u);
}

TEST(AppContext, VersionsAndColoursAreReadStrictly) {
  EXPECT_EQ(parse_semver("10.0.3"), (SemVer{10, 0, 3}));
  // Exactly three dot-separated decimal numbers with no leading zeros and no suffix; anything else
  // throws.
  for (const char* bad : {"", "1", "1.2", "1.2.", "1..2", "01.2.3", "1.2.3-rc", "a.b.c"}) {
    EXPECT_ANY_THROW(parse_semver(bad)) << bad;
  }
  EXPECT_EQ(parse_colour("#0e0b0b80"), (Rgba{14, 11, 11, 128}));
  // A '#' and exactly eight hex digits, RRGGBBAA: "#0e0b0b80" gives 14, 11, 11 and alpha 0x80 =
  // 128, while six or seven digits or a non-hex digit throw.
  for (const char* bad : {"", "0e0b0b", "#0e0b0", "#0e0b0g", "#0e0b0b8"}) {
    EXPECT_ANY_THROW(parse_colour(bad)) << bad;
  }
}

}  // namespace
}  // namespace bw
