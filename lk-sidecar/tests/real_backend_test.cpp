// RealBackend's backup operation: the parts a job takes along, and an attempt run on the
// calling thread whose refusal before acceptance comes back unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace backend_testing {

// Stands in for the job's reporter: each event callback goes through seen(), which counts it and
// notes whether it came from a foreign thread. describe and wants_kept_files are queries and are
// not counted.
class CountingReporter final : public backup::RunReporter {
 public:
  base::FmtResult describe(base::Formatter& f) const override {
    return f.write("CountingReporter");
  }
  void on_accepted(std::string_view, std::string_view, std::uint32_t) override { seen(); }
  void on_phase(const backup::Phase&, std::uint32_t) override { seen(); }
  void on_mode(const backup::ModeReport&) override { seen(); }
  void on_progress(const backup::ProgressSnapshot&) override { seen(); }
  void on_notice(const backup::Notice&) override { seen(); }
  bool wants_kept_files() const override { return false; }
  void on_kept_file(const backup::KeptFileReport&) override { seen(); }

  int calls = 0;
  bool other_thread = false;

 private:
  void seen() {
    ++calls;
    // Once true it stays true, so one event from another thread is not hidden by later ones.
    other_thread = other_thread || std::this_thread::get_id() != caller;
  }
  // Taken at construction, so the reporter has to be built on the thread that then calls
  // start_backup.
  std::thread::id caller = std::this_thread::get_id();
};

}  // namespace backend_testing

namespace {

std::unique_ptr<RealBackend> backend_at(std::string_view endpoint) {
  auto b =
      std::make_unique<RealBackend>(usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(),
                                    "0.1.0", std::make_shared<store::BaseCache>());
  EXPECT_TRUE(b->set_usbmuxd_endpoint(endpoint));
  return b;
}

// A job keeps the endpoint it started with and shares the long-lived objects.
TEST(RealBackendBackup, EnginePartsAreTakenAtTheStartOfAJob) {
  auto owned = backend_at("127.0.0.1:1");
  RealBackend& backend = *owned;
  // Taken before the endpoint changes: if the parts merely referred to the backend's settings,
  // they would show port 2 below.
  const backup::EngineParts parts = backend.engine_parts();
  ASSERT_TRUE(backend.set_usbmuxd_endpoint("127.0.0.1:2"));
  EXPECT_EQ(parts.mux.endpoint.text(), "127.0.0.1:1");
  EXPECT_EQ(backend.engine_parts().mux.endpoint.text(), "127.0.0.1:2");
  EXPECT_EQ(parts.engine_version, "0.1.0");
  // Checked first because two null pointers would also compare equal.
  ASSERT_NE(parts.fs, nullptr);
  EXPECT_EQ(parts.fs, backend.engine_parts().fs);
  ASSERT_NE(parts.base_cache, nullptr);
  EXPECT_EQ(parts.base_cache, backend.engine_parts().base_cache);
  EXPECT_EQ(parts.mux.reply_timeout, usbmux::MuxConfig{}.reply_timeout);
}

// Without usbmuxd the attempt ends before it is accepted, on the calling thread, with the
// engine's own error.
TEST(RealBackendBackup, AnAttemptRefusedBeforeAcceptanceComesBackUnchanged) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dest = std::filesystem::temp_directory_path() /
                    ("lk-real-backend-" + std::to_string(testing::own_pid()));
  std::filesystem::create_directories(dest);
  // The test relies on nothing listening on this loopback port, so that the connection fails.
  auto owned = backend_at("127.0.0.1:1");
  RealBackend& backend = *owned;
  StartRequest request;
  request.params.run_id = "r1";
  request.params.udid = "00008030-001A2B3C4D5E6F70";
  request.params.snapshot_path = dest.string();
  request.params.screening.profile = "lumenrik-messages-v1";
  backend_testing::CountingReporter reporter;
  auto r = backend.start_backup(request, reporter, wire::CancelToken());
  // Removed before the assertions, since a failed ASSERT returns at once and would leave the
  // folder behind.
  std::filesystem::remove_all(dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), backup::BackupError::Kind::ServiceUnavailable) << r.error().display();
  // This also holds when no event was reported at all; the count itself is not checked.
  EXPECT_FALSE(reporter.other_thread);
}

}  // namespace
}  // namespace lk::sidecar
