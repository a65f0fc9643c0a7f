#include "core/maker_server.h"

#include <cstdlib>

namespace bw {

std::string maker_server_origin() {
  std::string origin = BRINDLEWICK_SERVER;
#ifdef BRINDLEWICK_TEST_BUILD
  // Test builds talk to stand-in servers.
  if (const char* from_env = std::getenv("BRINDLEWICK_SERVER"); from_env && *from_env) {
    origin = from_env;
  }
#endif
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace bw
