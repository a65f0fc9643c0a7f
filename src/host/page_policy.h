// The content security policy the page is served with.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// The configured policy with each "{server}" replaced by the maker's server origin, which the
// page's mailbox and idea requests go to. An origin that could not stand as one source of a
// policy (empty, or holding a blank, ';', ',' or a quote) is left out rather than let widen it.
std::string page_policy(std::string_view configured, std::string_view server_origin);

}  // namespace bw
