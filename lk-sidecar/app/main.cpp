#include <unistd.h>

#include <csignal>

#include "lk/sidecar/run.hpp"

int main(int argc, char** argv) {
  // A host that stops reading must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  int code = lk::sidecar::sidecar_main(argc, argv);
  // Threads that are never joined must not race static destructors.
  _exit(code);
}
