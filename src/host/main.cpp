// Provisional entry point until the desktop host is built.
#include <cstdio>

#include "core/app_info.h"

int main() {
  std::printf("%s %s\n", bw::kProgramName, bw::kVersion);
  return 0;
}
