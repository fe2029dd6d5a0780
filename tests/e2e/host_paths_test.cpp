// Paths the host names, through the built program: one holding a NUL is refused before
// anything is touched (every system call would see only the text before it), and a log file
// that is no regular file is refused without waiting on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "host.hpp"
#include "lk/base/json.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/usbmuxd.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using lk::base::Json;
using lk::testkit::UsbmuxdSim;

// Sends requests that name bad paths and checks the answer as well as the disk. with_nul() builds
// the paths and contents() records a folder, so that its state before and after can be compared.
// The first test runs a table of methods against one Host, which has already said hello; the
// second needs a hello of its own and feeds raw lines to e2e::run. The last hands the program a
// FIFO as its log file and has a way out should the program block on it.
const std::string kPathsUdid = "00008030-001A2B3C4D5E6F70";
const Json kScreening = {{"profile", "lumenrik-messages-v1"}};

// Every entry below `root` with its bytes ("" for a folder).
std::map<std::string, std::string> contents(const fs::path& root) {
  // Keyed by relative path, so two results are equal when no entry came, went or changed its
  // bytes. An empty file and a folder look the same here.
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string bytes;
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    seen[fs::relative(e.path(), root).string()] = bytes;
  }
  return seen;
}

std::string with_nul(const fs::path& prefix, const std::string& rest) {
  // The count and character form is needed, as a "\0" literal would append nothing. with_nul("/b",
  // "/x") holds 5 characters, while a system call given its c_str() sees "/b".
  return prefix.string() + std::string(1, '\0') + rest;
}

TEST(HostPaths, ANulInAPathIsRefusedAndNothingIsTouched) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  lk::testkit::TempDir dir("lk-e2e-paths");
  // A backups folder as a host keeps one, and an empty destination beside it.
  const fs::path backups = dir / "backups";
  fs::create_directories(backups);
  { std::ofstream(backups / "older-snapshot.json") << R"({"id":"S0"})"; }
  { std::ofstream(backups / "notes.txt") << "kept"; }
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const auto before = contents(dir.path());

  // Up to its NUL this names the real backups folder, so a discard that went ahead would have
  // files to lose.
  const std::string cut = with_nul(backups, "/x");
  const Json base_cut = {{"snapshotPath", cut}, {"snapshotId", "S0"}};
  // `field` is expected twice in the answer: at the start of the message and as the detail's
  // reason. `names_udid` marks the methods whose error detail also repeats the udid they were
  // given.
  struct Row {
    std::string method;
    Json params;
    std::string field;
    bool names_udid;
  };
  // Each row holds one bad path. Where the base is the bad one, snapshotPath is the empty folder,
  // so the refusal can come from the base alone.
  const std::vector<Row> rows = {
      {"backup.discard", {{"snapshotPath", cut}}, "snapshotPath", false},
      {"backup.start",
       {{"runId", "r1"}, {"udid", kPathsUdid}, {"snapshotPath", cut}, {"screening", kScreening}},
       "snapshotPath",
       true},
      {"backup.start",
       {{"runId", "r2"},
        {"udid", kPathsUdid},
        {"snapshotPath", empty.string()},
        {"base", base_cut},
        {"screening", kScreening}},
       "base.snapshotPath",
       true},
      {"backup.plan",
       {{"udid", kPathsUdid}, {"snapshotPath", cut}, {"screening", kScreening}},
       "snapshotPath",
       true},
      {"backup.plan",
       {{"udid", kPathsUdid},
        {"snapshotPath", empty.string()},
        {"base", base_cut},
        {"screening", kScreening}},
       "base.snapshotPath",
       true},
      {"disk.space", {{"path", cut}}, "path", false},
      {"log.configure", {{"file", with_nul(backups / "morvel.log", ".1")}}, "file", false},
  };

  // Declared after `sim` and `dir`, so its destructor, which sends the shutdown and waits for exit
  // code 0, runs while both still exist.
  e2e::Host host(sim->port());
  int id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.field);
    Json answer =
        host.request(Json{{"id", ++id}, {"method", row.method}, {"params", row.params}}.dump());
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["error"]["code"], "request.invalid") << answer;
    EXPECT_EQ(answer["error"]["message"], row.field + " must not contain a NUL character");
    EXPECT_EQ(answer["error"]["detail"]["reason"], row.field) << answer;
    if (row.names_udid) {
      EXPECT_EQ(answer["error"]["detail"]["udid"], kPathsUdid) << answer;
    }
  }
  // The log level of the refused "log.configure" was not applied either.
  Json log = host.request(R"({"id":"log","method":"log.configure","params":{}})");
  EXPECT_EQ(log["result"], (Json{{"file", nullptr}, {"level", "info"}})) << log;
  // The same folder, named as it is, is served.
  Json space = host.request(
      Json{{"id", "space"}, {"method", "disk.space"}, {"params", {{"path", backups.string()}}}}
          .dump());
  EXPECT_TRUE(space.contains("result")) << space;
  // This covers the log row too: cut at its NUL, that path is backups/morvel.log, which would show
  // up here as a new entry.
  EXPECT_EQ(contents(dir.path()), before);
}

// Host sends a good hello from its constructor, so it cannot be used to try a bad one.
TEST(HostPaths, AHelloWhoseLogFileHoldsANulIsRefused) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  lk::testkit::TempDir dir("lk-e2e-paths");
  const fs::path log = dir / "hello.log";
  const Json hello = {{"id", "h"},
                      {"method", "hello"},
                      {"params",
                       {{"protocol", {{"min", 1}, {"max", 1}}},
                        {"log", {{"level", "debug"}, {"file", with_nul(log, ".1")}}}}}};
  const std::string input =
      hello.dump() + "\n" +
      R"({"id":"h2","method":"hello","params":{"protocol":{"min":1,"max":1}}})"
      "\n" +
      R"({"id":"cfg","method":"log.configure","params":{}})"
      "\n";
  auto f = e2e::run({MORVEL_BIN, "--usbmuxd", "127.0.0.1:" + std::to_string(sim->port())}, input,
                    {{"USBMUXD_SOCKET_ADDRESS", std::nullopt}});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<Json> answers;
  std::size_t start = 0;
  // `start` moves past each newline, and the loop ends when no further one is found. Lines with a
  // "seq" are events and are left out, so the answers keep the order of the three requests.
  for (std::size_t nl; (nl = f.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    Json j = Json::parse(f.out.substr(start, nl - start));
    if (!j.contains("seq")) answers.push_back(std::move(j));
  }
  ASSERT_EQ(answers.size(), 3u) << f.out;
  EXPECT_EQ(answers[0]["error"]["code"], "request.invalid") << answers[0];
  EXPECT_EQ(answers[0]["error"]["detail"]["reason"], "log.file") << answers[0];
  EXPECT_TRUE(answers[1].contains("result")) << "a refused hello may be sent again";
  // The refused hello asked for level "debug" as well; "info" shows that its log settings were
  // dropped as a whole, not just the file.
  EXPECT_EQ(answers[2]["result"], (Json{{"file", nullptr}, {"level", "info"}})) << answers[2];
  // `log` is the path up to the NUL, the file a system call would have created.
  EXPECT_FALSE(fs::exists(log));
}

TEST(LogFile, AFifoIsRefusedWithoutWaitingForAReader) {
  auto sim = UsbmuxdSim::start();
  ASSERT_TRUE(sim);
  lk::testkit::TempDir dir("lk-e2e-paths");
  const fs::path fifo = dir / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  e2e::Host host(sim->port(), std::chrono::seconds(10));
  host.send(Json{{"id", 1},
                 {"method", "log.configure"},
                 {"params", {{"level", "debug"}, {"file", fifo.string()}}}}
                .dump());
  Json answer = host.response(1);
  // Host::response gives null when its 10 seconds run out.
  if (answer.is_null()) {
    // The program waits in the open for a reader: one lets it go, and going at once makes its
    // later writes fail rather than fill the FIFO, so that the test can end.
    const int rescue = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The first wait has used up the lines read so far, so this one looks at new lines only and
    // finds the late answer.
    answer = host.response(1);
    // The failure recorded next does not leave the test, so the checks below still run on the late
    // answer.
    if (rescue >= 0) ::close(rescue);
    ADD_FAILURE() << "log.configure waited for a reader of the FIFO";
  }
  // Comparing the whole error object also catches a field that is added or missing.
  EXPECT_EQ(answer["error"],
            (Json{{"code", "request.invalid"},
                  {"detail", {{"reason", "log_file"}}},
                  {"message", "cannot open the log file: it is not a regular file"},
                  {"retryable", false}}))
      << answer;
  // Empty params change nothing and return the settings in force, so this shows that "debug" was
  // not kept when the file was refused.
  Json log = host.request(R"({"id":2,"method":"log.configure","params":{}})");
  EXPECT_EQ(log["result"], (Json{{"file", nullptr}, {"level", "info"}})) << log;
}

}  // namespace
