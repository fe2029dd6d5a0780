#include "program.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

namespace e2e_win {

namespace {
std::string setting(const char* name, const char* built) {
  const char* env = std::getenv(name);
  return env != nullptr ? std::string(env) : std::string(built);
}
}  // namespace

const std::vector<std::string>& launcher() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::istringstream in(setting("LK_E2E_LAUNCHER", LK_E2E_LAUNCHER));
    for (std::string word; in >> word;) w.push_back(word);
    // Wine maps its shared user data at a fixed address; in a randomized address space about
    // one start in 6,000 finds it taken and ends at once with exit code 1 ("failed to map the
    // shared user data: c0000018"). setarch execs wine in the same process.
    if (!w.empty() && std::filesystem::path(w[0]).filename().string().starts_with("wine"))
      w.insert(w.begin(), {"setarch", "-R"});
    return w;
  }();
  return words;
}

const std::string& program() {
  static const std::string exe = setting("LK_WINDOWS_EXE", LK_WINDOWS_EXE);
  return exe;
}

bool windows() { return !launcher().empty(); }

std::vector<std::string> command(const std::vector<std::string>& args) {
  std::vector<std::string> c = launcher();
  c.push_back(program());
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

namespace {
Env quiet_environment() {
  // Wine names Unix files in the locale's character set: UTF-8, whatever the caller's locale.
  return {{"WINEDEBUG", "-all"},
          {"LANG", "C.UTF-8"},
          {"LC_ALL", "C.UTF-8"},
          {"USBMUXD_SOCKET_ADDRESS", std::nullopt}};
}

// Wine ends its server as soon as its last program ends, and a program that starts just then
// can fail before any of its code runs: exit code 1 with "wine client error: ... Connection
// reset by peer", or with nothing at all. A wine program held open while the tests run keeps
// one server up, and spares every start the start of the server and its services.
class ServerHold {
 public:
  ServerHold() {
    std::vector<std::string> cmd = launcher();
    cmd.push_back("cmd.exe");
    for (int attempt = 1; attempt <= 5; ++attempt) {
      auto p = std::make_unique<e2e::Process>(cmd, quiet_environment());
      p->write("echo held-%OS%\r\n");
      // A cold prefix takes tens of seconds to start.
      while (auto line = p->read_line(std::chrono::minutes(2)))
        if (line->find("held-Windows_NT") != std::string::npos) {
          p_ = std::move(p);
          return;
        }
      // Ended before it answered (it met a server that was ending): again. Still running: wine
      // hangs, and another start would too.
      if (p->wait(std::chrono::seconds(10)).exit_code == -1) break;
    }
    std::fprintf(stderr, "wine's server is not held open: cmd.exe did not answer\n");
  }
  ~ServerHold() {
    if (!p_) return;
    p_->close_stdin();  // cmd.exe ends at the end of its input
    (void)p_->wait(std::chrono::seconds(30));
  }
  ServerHold(const ServerHold&) = delete;
  ServerHold& operator=(const ServerHold&) = delete;

 private:
  std::unique_ptr<e2e::Process> p_;
};
}  // namespace

Env environment(Env extra) {
  if (windows()) {
    static ServerHold hold;
  }
  Env env = quiet_environment();
  for (auto& [k, v] : extra) env[k] = std::move(v);
  return env;
}

std::string host_path(const std::string& unix_path) {
  if (!windows()) return unix_path;
  auto f = e2e::run({"winepath", "-w", unix_path}, "", environment());
  std::string out = f.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_FALSE(out.empty()) << unix_path;
  return out;
}

std::string mapped_path(const std::string& unix_path) {
  if (!windows()) return unix_path;
  static const std::string root = host_path("/");
  std::string out = root;
  if (!out.empty() && out.back() == '\\') out.pop_back();
  for (const char c : unix_path) out += c == '/' ? '\\' : c;
  return out;
}

e2e::Finished run(const std::vector<std::string>& args, const std::string& input, Env env) {
  return e2e::run(command(args), input, environment(std::move(env)));
}

Session::Session(std::vector<std::string> args, Env env, std::chrono::milliseconds read_timeout)
    : p_(command(args), environment(std::move(env))), read_timeout_(read_timeout) {}

Json Session::hello(const std::string& extra_params) {
  Json answer = request(R"({"id":"hello","method":"hello","params":{"protocol":{"min":1,"max":1})" +
                        extra_params + "}}");
  if (answer.is_null() && p_.output_ended())
    ADD_FAILURE() << "the program's output ended before its hello was answered; it "
                  << p_.how_it_ended();
  return answer;
}

Json Session::request(const std::string& line) {
  Json id = Json::parse(line)["id"];
  p_.write(line + "\n");
  return response(id);
}

Json Session::response(const Json& id) {
  return wait([&](const Json& j) { return !j.contains("seq") && j["id"] == id; });
}

Json Session::event(const std::string& name) {
  return wait([&](const Json& j) { return j.contains("seq") && j["event"] == name; });
}

std::string Session::raw_response(const Json& id) const {
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (!lines_[i].contains("seq") && lines_[i]["id"] == id) return raw_[i];
  return {};
}

bool Session::read_one() {
  auto line = p_.read_line(read_timeout_);
  if (!line) return false;
  raw_.push_back(*line);
  lines_.push_back(Json::parse(*line, nullptr, false));
  return true;
}

e2e::Finished Session::finish(std::chrono::milliseconds timeout) {
  p_.close_stdin();
  while (read_one()) {
  }
  return p_.wait(timeout);
}

}  // namespace e2e_win
