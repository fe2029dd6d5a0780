#ifndef _WIN32
#include <csignal>
#endif

#include "lk/base/thread.hpp"
#include "lk/sidecar/run.hpp"

int main(int argc, char** argv) {
#ifndef _WIN32
  // A host that stops reading must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  int code = lk::sidecar::sidecar_main(argc, argv);
  // Threads that are never joined must not race static destructors; on Windows _exit would
  // still let a thread that is ending run its thread-local destructors while the runtime goes
  // away (a crash in the heap). Every line was written already.
  lk::base::end_process(code);
}
