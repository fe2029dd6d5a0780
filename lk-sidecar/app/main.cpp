#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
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
#ifdef _WIN32
  // _exit still lets a thread that is ending run its thread-local destructors while the
  // runtime goes away (a crash in the heap); every line was written with WriteFile already.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  _exit(code);
}
