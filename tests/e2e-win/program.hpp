// The program under test as the host on Windows runs it: the built morvel.exe behind a
// launcher (wine), or any build of the program with no launcher. Sessions keep every output
// line as bytes, so tests can look at the bytes as well as at the JSON.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lk/base/json.hpp"
#include "process.hpp"

namespace e2e_win {

using Json = lk::base::Json;
using Env = std::map<std::string, std::optional<std::string>>;

// The launcher in front of the program: LK_E2E_LAUNCHER from the environment, else the build's
// (words split at spaces). Empty: the program runs directly.
const std::vector<std::string>& launcher();
// The program: LK_WINDOWS_EXE from the environment, else the build's.
const std::string& program();
// Runs under a launcher: the facts of the Windows build are checked (target, paths).
bool windows();
// The command line that runs the program with `args`.
std::vector<std::string> command(const std::vector<std::string>& args);
// The environment every run gets: wine quiet and reading file names as UTF-8, no usbmuxd
// address unless the test names one. Under wine, the first call starts a wine program that
// keeps wine's server up until this process ends.
Env environment(Env extra = {});
// The path as the program names it: Z:\... under wine, unchanged otherwise.
std::string host_path(const std::string& unix_path);
// The same by the drive that wine maps the Unix root to, asked once: no wine start per path.
std::string mapped_path(const std::string& unix_path);

// Runs to the end with `input` on standard input.
e2e::Finished run(const std::vector<std::string>& args, const std::string& input = "",
                  Env env = {});

// One program serving a host over its standard streams.
class Session {
 public:
  explicit Session(std::vector<std::string> args, Env env = {},
                   std::chrono::milliseconds read_timeout = std::chrono::seconds(30));
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A hello for protocol 1; its answer.
  Json hello(const std::string& extra_params = "");
  void send_raw(const std::string& bytes) { p_.write(bytes); }
  // Sends the line (with a line feed) and returns the answer to its id.
  Json request(const std::string& line);
  Json response(const Json& id);
  Json event(const std::string& name);
  // The first unread line that satisfies `pred`, reading more as needed; null at the time-out.
  template <class P>
  Json wait(P pred) {
    for (;;) {
      for (; next_ < lines_.size(); ++next_)
        if (pred(lines_[next_])) return lines_[next_++];
      if (!read_one()) return Json();
    }
  }
  // Lines read so far (as bytes and parsed), and the index of the next one to be read.
  const std::vector<std::string>& raw() const { return raw_; }
  const std::vector<Json>& lines() const { return lines_; }
  std::size_t mark() const { return lines_.size(); }
  // The raw line of the answer to `id` among the lines read so far; empty when none.
  std::string raw_response(const Json& id) const;
  // Closes standard input and waits for the exit; what is still unread joins raw().
  e2e::Finished finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  e2e::Process& process() { return p_; }

 private:
  bool read_one();

  e2e::Process p_;
  std::chrono::milliseconds read_timeout_;
  std::vector<std::string> raw_;
  std::vector<Json> lines_;
  std::size_t next_ = 0;
};

}  // namespace e2e_win
