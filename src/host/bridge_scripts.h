// The two scripts through which the page reaches the program's commands.
//
// WebKit does not tell a script-message handler which frame posted a message, and it offers the
// handler to every frame of the page, a sandboxed one among them. So the handler lives in a
// script world of its own that only the top frame ever enters (kBridgeWorldScript); the page's
// own world gets window.webkit.messageHandlers.bridge from kBridgePageScript. The two pass each
// call and its reply in events on the top frame's document, which a frame of another origin
// cannot touch.
#pragma once

namespace bw {

inline constexpr const char* kBridgeWorld = "brindlewick-bridge";

// A reply the program sends to the bridge's world: the command's envelope as it stands, or for
// a long one kLongReplyKeep, a token, a blank and the envelope, whose text the page's world then
// keeps. The bridge's script adds the token it holds to each call as `held` (an empty text when
// it holds none); while the value stays the same and the call holds its token, the program sends
// kLongReplySame and the token alone, and the page's world hands on the text it kept, the very
// same string, so the page compares it at a glance. After a change, to a call that holds the text
// sent last, the program sends kLongReplyChange, the new token, the token held, the length of the
// common start and of the common end of the two texts (in UTF-16 code units, as the page's
// strings count) and, after a blank, the new text between them; the page's world makes and keeps
// the new text and hands it on as if it had come whole. A page loaded since holds nothing, so it
// is sent the text again; a reply that does not fit what the page holds is asked for again with
// nothing held, and so comes whole.
inline constexpr const char* kLongReplyKeep = "\x01keep ";
inline constexpr const char* kLongReplySame = "\x01same ";
// In octal: "\x01d" would be one hex escape.
inline constexpr const char* kLongReplyChange = "\001diff ";

extern const char* const kBridgeWorldScript;
extern const char* const kBridgePageScript;

}  // namespace bw
