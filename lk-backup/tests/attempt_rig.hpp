// One attempt over the engine's fakes: a device whose every setup opens services
// and a scripted channel on one timeline, a destination holding one fake run
// store, the session's text formats and a recording reporter, with timings
// shrunk to milliseconds.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "fakes.hpp"
#include "lk/backup/engine/attempt.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "session_test_doubles.hpp"

namespace lk::backup::attempt_testing {

using session_testing::Timeline;
using session_testing::TimelineChannel;
using session_testing::TimelineServices;

inline DeviceInfo device_info(std::optional<std::uint32_t> id = 7) {
  DeviceInfo info;
  info.device_name = "Phone";
  info.product_type = "Phone1,1";
  info.product_version = "17.0";
  info.build_version = "21A1";
  info.serial_number = "SERIAL";
  info.device_id = id;
  return info;
}

inline devicelink::DlMessage final_result(std::int64_t code) {
  wire::plist::Dictionary d;
  d.insert_or_assign("ErrorCode", wire::plist::Integer::from_i64(code));
  return devicelink::DlMessage{devicelink::DlMessage::ProcessMessage{std::move(d)}};
}

// One upload batch of Status.plist ("full": a finished full backup to the text
// formats).
inline std::vector<std::uint8_t> status_upload(std::string_view text = "full") {
  testkit::UploadBytes s;
  s.file("meta", "UDID/Status.plist").data(text).eof();
  s.end();
  return s.bytes();
}

// Status.plist, Manifest.db and an unencrypted Manifest.plist in one batch.
inline std::vector<std::uint8_t> manifest_upload(std::string_view status = "full") {
  testkit::UploadBytes s;
  s.file("meta", "UDID/Status.plist").data(status).eof();
  s.file("meta", "UDID/Snapshot/Manifest.db").data("db").eof();
  s.file("meta", "UDID/Snapshot/Manifest.plist").data("plain").eof();
  s.end();
  return s.bytes();
}

inline SetupFailure setup_failure(BackupError error, std::optional<std::uint32_t> id = 7,
                                  SetupStep step = SetupStep::Lockdown) {
  return SetupFailure{std::move(error), id, SetupFailure::Kind::Other, step};
}

struct AttemptRig {
  AttemptRig() {
    request.run_id = "run";
    request.udid = "UDID";
    request.snapshot_path = "/dest";
    request.progress_interval_ms = 100;
    env.tuning.setup_retry_delay = std::chrono::milliseconds(5);
    env.tuning.wait_step = std::chrono::milliseconds(1);
    env.tuning.probe_deadline = std::chrono::milliseconds(1);
    env.tuning.writer_slice = std::chrono::milliseconds(20);
    // The teardown is waited for whole, so its timeline is complete.
    env.tuning.teardown_budget = std::chrono::seconds(60);
    state = run_store().state();
  }

  testing::FakeRunStore& run_store() { return *store.store; }

  // Every setup opens the services and a channel that `script` sets up.
  using Script = std::function<void(TimelineChannel&, AttemptRig&)>;
  void with_devices(std::vector<Script> scripts, DeviceInfo info = device_info()) {
    for (auto& script : scripts) {
      device.preflights.push_back([this, script, info]() -> Result<SessionParts, SetupFailure> {
        auto channel = std::make_unique<TimelineChannel>(timeline);
        script(*channel, *this);
        return SessionParts{info, std::make_unique<TimelineServices>(timeline), std::move(channel)};
      });
    }
  }
  void with_device(Script script, DeviceInfo info = device_info()) {
    with_devices({std::move(script)}, std::move(info));
  }
  void setup_fails(SetupFailure failure) {
    device.preflights.push_back(
        [failure]() -> Result<SessionParts, SetupFailure> { return make_unexpected(failure); });
  }
  // A resumed run whose device part is over: no device is needed.
  void device_part_over(std::optional<RunPlan::RecordedFinalResult> recorded = std::nullopt) {
    RunPlan plan;
    plan.planned = PlannedMode::Resume;
    plan.resumed_mode = PlannedMode::Full;
    plan.resume = RunPlan::Resume{};
    plan.resume->phase_reached = PhaseReached::P2;
    plan.recorded_final_result = std::move(recorded);
    store.plan = plan;
  }

  Result<AttemptOutcome, BackupError> go() {
    return run_attempt_on(AttemptPorts{&device, &store, &formats}, request, reporter, run, env);
  }

  std::size_t notices(NoticeKind kind) const {
    std::size_t n = 0;
    for (const auto& notice : reporter.notices) n += notice.kind == kind ? 1 : 0;
    return n;
  }
  std::uint32_t calls(testing::StoreOp op) const {
    return state->calls[static_cast<std::size_t>(op)];
  }

  testing::FakeDevicePort device;
  testing::FakeStorePort store;
  session_testing::SessionFormats formats;
  testing::RecordingReporter reporter;
  BackupStartParams request;
  wire::CancelToken run;
  AttemptEnvironment env;
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<testing::FakeRunStore::State> state;
};

}  // namespace lk::backup::attempt_testing
