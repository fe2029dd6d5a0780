// A "device.disable_encryption" that is refused (a backup is registered) leaves no copy of its
// password in freed memory anywhere in the process: not where the line is read and parsed, not
// on the request's thread, not in the answer. Nothing here reaches a device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "lk/sidecar/registry.hpp"
#include "lk/sidecar/stdio.hpp"
#include "lk/store/fs.hpp"
#include "lk/testkit/freed_memory_probe.hpp"
#include "lk/tls/connector.hpp"

namespace lk::sidecar {
namespace {

using testkit::FreedMemoryProbe;

constexpr std::string_view kPassword = "REFUSED-PASSWORD-3d9a61f0c2b74e85";

// Keeps the answers, and lets the test wait until the one it needs was written.
class Answers final : public OutputStream {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::string text;
  };
  explicit Answers(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<void, std::string> write_all(std::string_view bytes) override {
    {
      std::lock_guard lock(s_->m);
      s_->text.append(bytes);
    }
    s_->cv.notify_all();
    return {};
  }
  Result<void, std::string> flush() override { return {}; }

 private:
  std::shared_ptr<State> s_;
};

TEST(RefusedEncryptionSecrets, ARefusedRequestLeavesNoCopyOfItsPassword) {
  if (!FreedMemoryProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's hooks";
  usbmux::MuxConfig mux;
  mux.endpoint = *wire::parse_endpoint("127.0.0.1:9");
  auto backend = std::make_shared<RealBackend>(
      mux, std::make_shared<tls::DeviceTlsConnector>(tls::CertPolicy::Strict),
      std::make_shared<store::OsFs>(), "0.1.0", std::make_shared<store::BaseCache>());
  auto queue = std::make_shared<StdoutQueue>();
  auto answers = std::make_shared<Answers::State>();
  std::thread writer(
      [queue, answers] { stdout_thread_main(queue, std::make_unique<Answers>(answers)); });
  auto registry = std::make_shared<DeviceRegistry>(backend);
  registry->set_sink(EventSink{queue});
  auto shared = std::make_shared<Shared>(SidecarConfig{}, EventSink{queue}, registry);
  ASSERT_TRUE(registry->register_run(ActiveRun{"run-1", "other", "/nonexistent", {}, {}}));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HostInput input(fds[0]);
  // Built before the probe: the test's own copies are not what it looks for.
  const std::string lines =
      R"({"id":"h","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"t"}})"
      "\n"
      R"({"id":"d","method":"device.disable_encryption","params":{"udid":"u","password":")" +
      std::string(kPassword) + "\"}}\n";
  {
    FreedMemoryProbe probe({kPassword});
    std::thread reader([&] { (void)read_requests(*shared, input); });
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    {
      std::unique_lock lock(answers->m);
      ASSERT_TRUE(answers->cv.wait_for(lock, std::chrono::seconds(10), [&] {
        return answers->text.find("busy.backup_running") != std::string::npos;
      }));
      EXPECT_EQ(answers->text.find(kPassword), std::string::npos);
    }
    registry->release_run("run-1");
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(probe.hits(), 0u);
  }
  queue->close();
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace lk::sidecar
