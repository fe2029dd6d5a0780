// Runs the built program as a host would: pipes on its three standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Finished {
  int exit_code = -1;  // -1 when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

class Process {
 public:
  // `env` entries are set (value) or removed (nullopt) on top of this process's environment.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(const std::string& text);
  void close_stdin();
  void close_stdout();
  // Reads one line of standard output (without the line feed); nullopt at the end or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes nothing; waits for the exit, collecting what is left on stdout and stderr.
  Finished wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether a read_line came back empty because the output had ended (not for want of time).
  [[nodiscard]] bool output_ended() const { return out_ended_; }
  // For a message: how the program ended and what it wrote on stderr, if it has ended; the
  // program is left to wait() as before.
  [[nodiscard]] std::string how_it_ended();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int pidfd_ = -1;  // readable once the program has ended
  bool out_ended_ = false;
  std::string out_buf_, err_buf_;
};

// Runs to the end with the given standard input.
Finished run(const std::vector<std::string>& args, const std::string& input = "",
             const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace e2e
