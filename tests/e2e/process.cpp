#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {
// What a read of a non-blocking pipe found.
enum class Got { Bytes, Nothing, End };

Got read_some(int fd, std::string& buf) {
  char tmp[65536];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n > 0) {
    buf.append(tmp, static_cast<std::size_t>(n));
    return Got::Bytes;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Got::Nothing;
  return Got::End;
}

// Takes what the pipe holds now. It may never reach its end: a program that started a daemon
// (wine starts wineserver and its services) can leave the daemon holding the writing end.
void drain_into(int fd, std::string& buf) {
  while (read_some(fd, buf) == Got::Bytes) {
  }
}

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}
}  // namespace

Process::Process(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    std::string key = s.substr(0, s.find('='));
    if (!env.count(key)) envs.push_back(s);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // As a host starts it: SIGINT and SIGTERM as the system delivers them, whatever a shell
    // that started the tests in the background made of them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    // A bare name (a launcher such as wine) is looked up on the PATH.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in_ = pin[1];
  out_ = pout[0];
  err_ = perr[0];
  // The end of the program is told by its exit, not by the end of its pipes: another process
  // may hold them (see drain_into).
  for (int fd : {out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("pidfd_open");
  }
  signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_, pidfd_})
    if (fd >= 0) ::close(fd);
}

void Process::write(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) {
      out_ended_ = true;
      return std::nullopt;
    }
    // Once the program has ended, what its pipe holds is all there will be.
    const bool gone = exited(pidfd_);
    const Got got = read_some(out_, out_buf_);
    if (got == Got::Bytes) continue;
    if (got == Got::End || gone) {
      out_ended_ = true;
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p[2] = {{out_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    poll(p, 2, static_cast<int>(left.count()));
  }
}

std::string Process::how_it_ended() {
  siginfo_t si{};
  if (pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      si.si_pid != pid_)
    return "still running";
  if (err_ >= 0) drain_into(err_, err_buf_);
  const int code = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
  return "ended with " + std::to_string(code) + ", stderr: \"" + err_buf_ + "\"";
}

Finished Process::wait(std::chrono::milliseconds timeout) {
  Finished f;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> fds;
  for (;;) {
    if (out_ >= 0) drain_into(out_, out_buf_);
    if (err_ >= 0) drain_into(err_, err_buf_);
    if (exited(pidfd_)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fds.clear();
    fds.push_back({pidfd_, POLLIN, 0});
    for (int fd : {out_, err_})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    for (auto& p : fds) {
      if (p.fd == pidfd_ || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = p.fd == out_ ? out_ : err_;
      if (read_some(fd, p.fd == out_ ? out_buf_ : err_buf_) == Got::End) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  if (exited(pidfd_) && waitpid(pid_, &status, 0) == pid_) {
    f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (out_ >= 0) drain_into(out_, out_buf_);
  if (err_ >= 0) drain_into(err_, err_buf_);
  f.out = std::move(out_buf_);
  f.err = std::move(err_buf_);
  return f;
}

Finished run(const std::vector<std::string>& args, const std::string& input,
             const std::map<std::string, std::optional<std::string>>& env) {
  Process p(args, env);
  p.write(input);
  p.close_stdin();
  return p.wait();
}

}  // namespace e2e
