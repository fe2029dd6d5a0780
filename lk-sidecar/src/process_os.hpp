// The operating system's side of the process frame (process_posix.cpp, process_win.cpp):
// the command line, the standard handles and the process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lk/base/result.hpp"

namespace lk::sidecar::detail {

// Readies the standard handles before anything is read or written: on Windows they carry
// bytes unchanged (no line-end translation, no Ctrl-Z as the end).
void prepare_standard_handles();

// The arguments after the program's name, in UTF-8. On Windows they come from the wide
// command line (argc and argv are not used); an argument that is not valid Unicode is refused.
[[nodiscard]] Result<std::vector<std::string>, std::string> process_arguments(int argc,
                                                                              char** argv);

// Reads at most `size` bytes from a C descriptor; 0 at the end of input.
[[nodiscard]] Result<std::size_t, std::string> read_descriptor(int fd, char* buf, std::size_t size);
// Writes all of `bytes` to a C descriptor.
[[nodiscard]] Result<void, std::string> write_descriptor(int fd, std::string_view bytes);

[[nodiscard]] std::uint32_t process_id();

// Before the process ends while a backup's call is stuck on a destination that stopped
// answering: hands the files the process holds open to a helper that closes them once the
// destination answers. The last thread of a process closes what is still open as it ends, and a
// FUSE volume that does not answer holds that close, and with it the process's end, for as long
// as it hangs. Call it last: the standard handles go to the helper too. Nothing where ending
// never waits for a close.
void let_go_of_open_files();

}  // namespace lk::sidecar::detail
