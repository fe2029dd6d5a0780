// Request intake through the built program: "$/ping" round trips, a 1 MiB request line, and
// a 5 MiB line that is discarded unread. The program is found through MORVEL_BIN or next to
// the build folder of this benchmark (../morvel).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lk/sidecar/request.hpp"

namespace {

// Drives the program as a child process over two pipes, one line per request. Program finds the
// binary with morvel_path, starts it and finishes the hello exchange in its constructor, so
// start-up stays outside the timed loops. The benchmarks that use it send a line and wait for one
// response before sending the next; the parsing baseline runs in this process without a child.
std::string morvel_path() {
  if (const char* env = std::getenv("MORVEL_BIN")) return env;
  char self[PATH_MAX] = {};
  // readlink adds no terminating zero, so the length it returns marks the end of the path.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  // Each step cuts one path component: /b/bench/intake_bench becomes /b/bench, then /b, which
  // gives /b/morvel.
  dir = dir.substr(0, dir.rfind('/'));               // .../bench
  return dir.substr(0, dir.rfind('/')) + "/morvel";  // .../morvel
}

class Program {
 public:
  Program() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string bin = morvel_path();
      ::execl(bin.c_str(), bin.c_str(), "--usbmuxd", "127.0.0.1:9", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends are closed here by now, so a read returns 0 once the program has
    // exited instead of blocking.
    to_ = in[1];
    from_ = out[0];
    send(R"({"id":0,"method":"hello","params":{"protocol":{"min":1,"max":1},"client":"bench"}})"
         "\n");
    // Takes the hello reply off the pipe; otherwise the first benchmark request would be paired
    // with it.
    response();
  }
  ~Program() {
    send(R"({"id":"end","method":"shutdown","params":{"mode":"now"}})"
         "\n");
    ::close(to_);
    // from_ stays open until the child is reaped, so the program can still write its last lines
    // while it shuts down.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  void send(const std::string& s) {
    // A pipe may accept only part of a long line, so the loop resumes at the first unsent byte.
    std::size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::write(to_, s.data() + at, s.size() - at);
      if (n <= 0) throw std::runtime_error("write");
      at += static_cast<std::size_t>(n);
    }
  }
  // The next response line (log events are skipped).
  std::string response() {
    for (;;) {
      std::string line = read_line();
      // Matches the exact opening bytes and never compares the id, so callers must keep to one
      // outstanding request.
      if (line.rfind("{\"id\"", 0) == 0) return line;
    }
  }

 private:
  std::string read_line() {
    for (;;) {
      // One read can bring several lines or part of one; whatever follows the newline stays in
      // buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the program ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

void BM_PingRoundTrip(benchmark::State& state) {
  Program p;
  const std::string ping = R"({"id":1,"method":"$/ping"})"
                           "\n";
  for (auto _ : state) {
    p.send(ping);
    benchmark::DoNotOptimize(p.response());
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the work is done in another process, whose CPU time this thread's clock would
// not count.
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

void BM_OneMiBRequestLine(benchmark::State& state) {
  Program p;
  std::string head = R"({"id":2,"method":"$/ping","params":{"pad":")";
  std::string tail = "\"}}";
  // The padding makes the JSON exactly 1,048,576 bytes; the newline comes on top.
  std::string line = head + std::string(1048576 - head.size() - tail.size(), 'a') + tail + "\n";
  for (auto _ : state) {
    p.send(line);
    benchmark::DoNotOptimize(p.response());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_OneMiBRequestLine)->UseRealTime();

// The reference for the line above: parsing the same line in this process, nothing else.
void BM_BaselineParseOneMiBLine(benchmark::State& state) {
  std::string head = R"({"id":2,"method":"$/ping","params":{"pad":")";
  std::string tail = "\"}}";
  std::string line = head + std::string(1048576 - head.size() - tail.size(), 'a') + tail;
  for (auto _ : state) {
    auto parsed = lk::sidecar::parse_json_line(line, 64);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  // Adds 1 for the newline that this line lacks, so both 1 MiB benchmarks count 1,048,577 bytes
  // per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (line.size() + 1)));
}
BENCHMARK(BM_BaselineParseOneMiBLine)->UseRealTime();

void BM_DiscardedFiveMiBLine(benchmark::State& state) {
  Program p;
  std::string line = std::string(5 * 1048576, 'x') + "\n";
  for (auto _ : state) {
    p.send(line);
    // Relies on the program answering a discarded line too, with a line that response() accepts;
    // without one this call would keep waiting.
    benchmark::DoNotOptimize(p.response());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DiscardedFiveMiBLine)->UseRealTime();

}  // namespace
