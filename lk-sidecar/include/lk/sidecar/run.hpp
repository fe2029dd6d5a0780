// Everything between the command line and the exit code.
#pragma once

#include <memory>

#include "lk/base/thread.hpp"
#include "lk/sidecar/config.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar {

struct Shared;

// What a caught panic does: raises the shutdown flag, then logs.
[[nodiscard]] base::PanicHandler panic_handler(std::weak_ptr<Shared> shared);

// Resolves the usbmuxd endpoint, builds the process's long-lived objects, starts the
// output and input threads and waits for the exit code.
[[nodiscard]] int run(SidecarConfig config, std::unique_ptr<HostInput> input,
                      std::unique_ptr<OutputStream> output);

// The whole program: the command line, "--version", then `run`.
[[nodiscard]] int sidecar_main(int argc, char** argv);

}  // namespace lk::sidecar
