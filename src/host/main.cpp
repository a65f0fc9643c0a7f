// Brindlewick PC.
#include "host/app_main.h"

// Returns app_main's result unchanged as the exit status.
int main(int argc, char** argv) {
  return bw::app_main(argc, argv);
}
