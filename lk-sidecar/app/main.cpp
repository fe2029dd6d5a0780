#include <cstdlib>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>

#include <csignal>
#endif

#include "lk/sidecar/run.hpp"

int main(int argc, char** argv) {
#ifndef _WIN32
  // A host that stops reading must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  int code = lk::sidecar::sidecar_main(argc, argv);
  // Threads that are never joined must not race static destructors.
  _exit(code);
}
