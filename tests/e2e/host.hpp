// The program as a host runs it against the simulated usbmuxd: hello first, every line it
// writes kept in order, shutdown (graceful, exit code 0) when the test is done with it.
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

namespace e2e {

class Host {
 public:
  using Json = lk::base::Json;

  using Env = std::map<std::string, std::optional<std::string>>;

  explicit Host(std::uint16_t port, std::chrono::milliseconds read_timeout = std::chrono::seconds(20),
                Env env = {})
      : p_({MORVEL_BIN, "--usbmuxd", "127.0.0.1:" + std::to_string(port)}, with_default_env(std::move(env))),
        read_timeout_(read_timeout) {
    Json hello = request(R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"e2e"}})");
    EXPECT_TRUE(hello.contains("result")) << hello;
  }
  ~Host() {
    send(R"({"id":"bye","method":"shutdown","params":{"mode":"graceful"}})");
    auto f = p_.wait();
    EXPECT_EQ(f.exit_code, 0) << f.err;
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void send(const std::string& line) { p_.write(line + "\n"); }
  // Sends the line and returns the response to its id.
  Json request(const std::string& line) {
    Json id = Json::parse(line)["id"];
    send(line);
    return response(id);
  }
  Json response(const Json& id) {
    return wait([&](const Json& j) { return !j.contains("seq") && j["id"] == id; });
  }
  // The first unread line that satisfies `pred` (reading more as needed); null at the time-out.
  template <class P>
  Json wait(P pred) {
    for (;;) {
      for (; next_ < lines_.size(); ++next_)
        if (pred(lines_[next_])) return lines_[next_++];
      auto line = p_.read_line(read_timeout_);
      if (!line) return Json();
      lines_.push_back(Json::parse(*line));
    }
  }
  Json event(const std::string& name) {
    return wait([&](const Json& j) { return j.contains("seq") && j["event"] == name; });
  }
  // The events named `name` among the lines read so far.
  std::vector<Json> seen(const std::string& name) const {
    std::vector<Json> v;
    for (const auto& j : lines_)
      if (j.contains("seq") && j["event"] == name) v.push_back(j);
    return v;
  }
  // Every line read so far after the line `mark` (an index into them).
  std::size_t mark() const { return lines_.size(); }
  std::vector<Json> since(std::size_t mark) const { return {lines_.begin() + static_cast<long>(mark), lines_.end()}; }
  [[nodiscard]] pid_t pid() const { return p_.pid(); }
  // Makes sure everything written before now has been read.
  void sync() { request(R"({"id":"sync","method":"$/ping"})"); }

 private:
  static Env with_default_env(Env env) {
    env.emplace("USBMUXD_SOCKET_ADDRESS", std::nullopt);
    return env;
  }

  Process p_;
  std::chrono::milliseconds read_timeout_;
  std::vector<Json> lines_;
  std::size_t next_ = 0;
};

}  // namespace e2e
