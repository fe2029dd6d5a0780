/*
 * Drives the sidecar's logging from end to end: records go in through the LK_ macros, and the
 * checks look at what comes out as host events and as lines of the log file. The fixture points
 * the process-wide log target at a fresh queue and a folder of its own, so tests in one process
 * share that target and have to put it back. Settings are changed through a LogHandle or on the
 * target itself. Host events are read by closing and draining the queue, which makes that the last
 * logging step of a test, while the file can be read between records.
 */
#include "lk/sidecar/log_layer.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture.hpp"
#include "lk/base/log.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

using testing::CaptureOutput;
using testing::Captured;

// The file-line test spells this value out inside its expected text, so the two have to change
// together.
constexpr std::string_view kTarget = "lk_sidecar::tests";

class LogLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This target outlives the test: a level, sink or file left on it would reach the next one.
    target_ = LogTarget::process();
    // Level 3 lets info and warn through and drops debug; 0 drops even errors.
    target_->store_level(3);
    queue_ = std::make_shared<StdoutQueue>();
    target_->set_sink(EventSink{queue_});
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests of one program apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("lk-log-" + std::to_string(testing::own_pid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    target_->set_sink(std::nullopt);
    // The file is closed before the folder goes, since Windows can refuse to delete a file that is
    // still open.
    target_->close_file();
    target_->store_level(3);
    std::filesystem::remove_all(dir_);
  }
  // Closing the queue first gives write_outgoing an end to reach, so it can drain the queue on
  // this thread and return. Call it once, after the last record the test wants to see.
  std::vector<base::Json> host_lines() {
    auto c = std::make_shared<Captured>();
    queue_->close();
    write_outgoing(*queue_, std::make_unique<CaptureOutput>(c));
    return c->lines();
  }
  // Reads in text mode and getline drops the line feed, so line endings cannot be judged from the
  // result. A file that does not open gives an empty vector.
  std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::shared_ptr<LogTarget> target_;
  std::shared_ptr<StdoutQueue> queue_;
  std::filesystem::path dir_;
};

TEST_F(LogLayerTest, LevelFiltersAndChangesTakeEffectAtOnce) {
  LogHandle h{LogLevel::Info, target_};
  LK_INFO(kTarget, "info");
  LK_WARN(kTarget, "warn");
  LK_DEBUG(kTarget, "debug hidden");
  // No path is given here, which leaves the file setting alone; the new level holds from the next
  // record on.
  ASSERT_TRUE(apply_log_settings(h, LogLevel::Trace, std::nullopt));
  LK_TRACE(kTarget, "trace shown");
  // Storing the level on the target goes round the handle: the error below is dropped, yet h.level
  // still reads Trace at the end.
  target_->store_level(0);
  LK_ERROR(kTarget, "off");
  auto lines = host_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["data"]["message"], "info");
  EXPECT_EQ(lines[1]["data"]["level"], "warn");
  EXPECT_EQ(lines[2]["data"]["message"], "trace shown");
  EXPECT_EQ(h.level, LogLevel::Trace);
}

TEST_F(LogLayerTest, FileLineIsInKeyOrderAndHostEventInRecordOrder) {
  LogHandle h{LogLevel::Info, target_};
  auto path = dir_ / "log.jsonl";
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, path.string()));
  LK_INFO(kTarget, "started", {"run_id", "R1"}, {"count", 3});
  // With neither fields nor text, the record loses its "fields" key altogether but keeps "message"
  // as an empty string.
  LK_INFO(kTarget, "");
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  const std::string& l = lines[0];
  // Finding the text at position 0 makes this a starts-with check; it stops at the opening quote
  // of "ts" because the time differs from run to run. The string field run_id has moved out of
  // "fields" to become "runId", while count stays behind.
  EXPECT_EQ(l.rfind(R"({"fields":{"count":3},"level":"info","message":"started","runId":"R1","target":"lk_sidecar::tests","ts":")", 0),
            0u)
      << l;
  EXPECT_EQ(lines[1].find("fields"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("message":"")"), std::string::npos);
  auto host = host_lines();
  ASSERT_EQ(host.size(), 2u);
  // In the host event the run id stands beside "data", not inside it.
  EXPECT_EQ(host[0]["runId"], "R1");
  std::string data = base::to_json_text(host[0]["data"]);
  EXPECT_EQ(base::describe_string(host[0]["data"]).find("Object"), 0u);
  EXPECT_EQ(host[0]["data"]["fields"]["count"], 3);
  EXPECT_FALSE(host[1]["data"].contains("fields"));
  EXPECT_FALSE(host[1]["data"].contains("runId"));
}

TEST_F(LogLayerTest, RunIdComesFromTheInnermostSpanUnlessTheEventHasNoParent) {
  {
    auto outer = base::log::make_span("run", kTarget, {{"run_id", "outer"}});
    base::log::SpanGuard g1(outer);
    auto inner = base::log::make_span("attempt", kTarget, {{"run_id", "inner"}});
    base::log::SpanGuard g2(inner);
    // This span is the innermost one but carries no run_id, so the search has to go on outwards
    // and stop at "inner" before it reaches "outer".
    auto plain = base::log::make_span("step", kTarget, {{"other", 1}});
    base::log::SpanGuard g3(plain);
    LK_INFO(kTarget, "in spans");
    // Parent::none() cuts the record off from the open spans, so it gets no run id although three
    // guards are alive.
    LK_LOG_AT(LogLevel::Info, kTarget, base::log::Parent::none(), "no parent");
    LK_INFO(kTarget, "numeric", {"run_id", 7});
  }
  // The guards ended with the block above, so no span is left to supply a run id.
  LK_INFO(kTarget, "outside");
  auto lines = host_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["runId"], "inner");
  EXPECT_FALSE(lines[1].contains("runId"));
  EXPECT_EQ(lines[2]["runId"], "inner");  // a number is a field, not the run id
  EXPECT_EQ(lines[2]["data"]["fields"]["run_id"], 7);
  EXPECT_FALSE(lines[3].contains("runId"));
}

TEST_F(LogLayerTest, FieldsOfEveryKind) {
  const std::uint8_t bytes[] = {0x0a, 0xff};
  // A display() method is what this type offers, and base::log::display turns it into the field's
  // text.
  struct Err {
    std::string display() const { return "it failed"; }
  };
  // The edge values are u, the largest unsigned 64-bit number (2^64 - 1), which must stay a
  // number, and NaN, which JSON cannot express and which becomes null. w is -1 * 10^18 * 1000 =
  // -10^21, too wide for 64 bits, so it is written as a string.
  LK_INFO(kTarget, "kinds", {"f", 0.5}, {"nan", std::nan("")}, {"i", -2}, {"u", 18446744073709551615ULL},
          {"w", base::log::Int128(-1) * 1000000000000000000LL * 1000}, {"b", true},
          {"bytes", base::log::Bytes{bytes}}, {"none", base::log::Bytes{}}, {"e", base::log::display(Err{})},
          {"d", base::log::dbg(std::optional<int>(3))}, {"password", "hunter2"});
  auto lines = host_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The expected text lists the fields by key, not in the order they were logged. The password's
  // value is replaced before the record reaches the queue.
  EXPECT_EQ(base::to_json_text(lines[0]["data"]["fields"]),
            R"j({"b":true,"bytes":"[0a ff]","d":"Some(3)","e":"it failed","f":0.5,"i":-2,"nan":null,"none":"[]","password":"<redacted>","u":18446744073709551615,"w":"-1000000000000000000000"})j");
}

TEST_F(LogLayerTest, LongMessagesAreCutAtACharacterBoundary) {
  std::string exact(kLongestMessage, 'a');
  std::string over = exact + "b";
  // One byte short of the limit, 16,383 letters, then a character of three bytes: the limit falls
  // after its first byte. Cutting there would leave broken UTF-8, so the cut steps back to the
  // 16,383 letters.
  std::string straddle(kLongestMessage - 1, 'a');
  straddle += "\xE2\x80\xA6";  // byte 16,384 falls inside this character
  LK_INFO(kTarget, exact);
  LK_INFO(kTarget, over);
  LK_INFO(kTarget, straddle);
  auto lines = host_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["data"]["message"], exact);
  // The ellipsis comes on top of the limit: 16,384 letters are kept and its three bytes follow.
  EXPECT_EQ(lines[1]["data"]["message"], exact + "\xE2\x80\xA6");
  EXPECT_EQ(lines[2]["data"]["message"], std::string(kLongestMessage - 1, 'a') + "\xE2\x80\xA6");
}

TEST_F(LogLayerTest, ApplyingSettings) {
  LogHandle h{LogLevel::Info, target_};
  // The parent folder does not exist, so the open fails even though a missing file alone would be
  // created.
  auto missing = dir_ / "no-such-dir" / "log";
  auto r = apply_log_settings(h, LogLevel::Debug, missing.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot open the log file: ", 0), 0u);
  EXPECT_EQ(target_->level(), 3);  // a failed open changes nothing
#ifndef _WIN32
  // The process's own standard output is no log file, under any name.
  for (const char* stdout_name : {"/proc/self/fd/1", "/dev/stdout"}) {
    auto own = apply_log_settings(h, std::nullopt, stdout_name);
    ASSERT_FALSE(own) << stdout_name;
    EXPECT_EQ(own.error(), "cannot open the log file: it is the standard output");
  }
#endif
  auto path = dir_ / "log";
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, path.string()));
  LK_INFO(kTarget, "one");
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, path.string()));  // reopening appends
  LK_INFO(kTarget, "two");
  // An empty path closes the file, unlike nullopt, which leaves it as it is. The next record
  // therefore misses the file, and two lines remain.
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, std::string()));
  LK_INFO(kTarget, "closed");
  EXPECT_EQ(file_lines(path).size(), 2u);
}

// What is no regular file, or not the file named, is refused at once and changes nothing.
TEST_F(LogLayerTest, OnlyTheNamedRegularFileBecomesTheLogFile) {
  LogHandle h{LogLevel::Info, target_};
  const auto kept = dir_ / "kept";
  // A good file is opened first, so that the end of the test can show the refusals left it in
  // place.
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, kept.string()));

#ifndef _WIN32
  // A FIFO with a reader would take records at the reader's pace, for ever if it stalls.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return without a writer. With a reader present, opening the FIFO for
  // writing can succeed, so the refusal has to come from the check of the file's kind.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto piped = apply_log_settings(h, LogLevel::Debug, fifo.string());
  ::close(reader);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "cannot open the log file: it is not a regular file");
#else
  // A named pipe with a server waiting, the null device and a folder: none is a file on a
  // disk.
  const std::wstring pipe_name = L"\\\\.\\pipe\\lk-log-test-" + std::to_wstring(testing::own_pid());
  HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The name is plain ASCII, so narrowing each wide character loses nothing.
  const std::string pipe_utf8(pipe_name.begin(), pipe_name.end());
  for (const std::string& name : {pipe_utf8, std::string("NUL")}) {
    auto refused = apply_log_settings(h, LogLevel::Debug, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "cannot open the log file: it is not a regular file") << name;
  }
  CloseHandle(server);
  auto folder = apply_log_settings(h, LogLevel::Debug, testing::utf8_path(dir_));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("cannot open the log file: ", 0), 0u);
#endif

  // The system would see only the text before the NUL, another file than the one named.
  const auto prefix = dir_ / "cut";
  // The NUL is added as a counted string, because a literal converted from a C string would end at
  // it and drop ".log".
  auto cut =
      apply_log_settings(h, LogLevel::Debug, prefix.string() + std::string(1, '\0') + ".log");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "cannot open the log file: the path contains a NUL character");
  EXPECT_FALSE(std::filesystem::exists(prefix));

  // Each refused call asked for Debug, so an unchanged 3 shows that none was applied in part.
  EXPECT_EQ(target_->level(), 3);
  EXPECT_EQ(target_->file_path(), kept.string());
}

// The whole value under a matching key is replaced, be it an object, a number or null, and arrays
// are searched too. Matching is by case, which is why "Password" is kept.
TEST(RedactSecrets, ReplacesPasswordsAtEveryDepthByExactKey) {
  auto v = base::Json::parse(
      R"({"password":{"deep":1},"list":[{"newPassword":5},{"x":{"oldPassword":null}}],"Password":"kept"})");
  redact_secrets(v);
  EXPECT_EQ(base::to_json_text(v),
            R"({"Password":"kept","list":[{"newPassword":"<redacted>"},{"x":{"oldPassword":"<redacted>"}}],"password":"<redacted>"})");
}

// A log line ends with one line feed and nothing else, on every system; a path with letters
// beyond ASCII names the file it says.
TEST_F(LogLayerTest, LinesEndWithALineFeedInAFileOfAnyName) {
  LogHandle h{LogLevel::Info, target_};
  const std::string name = "journal-d\xc3\xa9j\xc3\xa0-\xce\xa9.log";
  // Going through u8string has the bytes read as UTF-8; a plain string would be read in the
  // system's code page on Windows.
  const auto path = dir_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, testing::utf8_path(path)));
  LK_INFO(kTarget, "one");
  LK_INFO(kTarget, "two");
  ASSERT_TRUE(apply_log_settings(h, std::nullopt, std::string()));
  // Binary mode keeps a carriage return visible, which text mode on Windows would swallow.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2);
  EXPECT_EQ(bytes.back(), '\n');
}

#ifdef _WIN32
// Standard output is no log file, whatever name it is reached by.
TEST_F(LogLayerTest, TheStandardOutputFileIsRefused) {
  LogHandle h{LogLevel::Info, target_};
  const auto path = dir_ / "stdout.txt";
  // Text still buffered for the real output has to leave before descriptor 1 is moved, or it would
  // land in the file.
  std::fflush(stdout);
  const int saved = testing::dup_fd(1);
  FILE* file = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(file, nullptr);
  testing::dup2_fd(_fileno(file), 1);
  auto own = apply_log_settings(h, std::nullopt, testing::utf8_path(path));
  // Standard output is put back before the assertions, so that a failure report goes to the real
  // output and not into the file.
  testing::dup2_fd(saved, 1);
  testing::close_fd(saved);
  std::fclose(file);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "cannot open the log file: it is the standard output");
}
#endif

}  // namespace
}  // namespace lk::sidecar
