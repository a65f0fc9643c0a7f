// The maker's server: one origin for the phone's relay address, the page's requests and the
// self-updater, so moving it is one build setting.
#pragma once

#include <string>

namespace bw {

// "scheme://host[:port]" without a final slash: the BRINDLEWICK_SERVER build setting; a test
// build takes the BRINDLEWICK_SERVER environment variable instead when it is set.
std::string maker_server_origin();

}  // namespace bw
