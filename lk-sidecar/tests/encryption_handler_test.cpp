// "device.disable_encryption" through the dispatcher over a scripted backend: the busy rules,
// what is handed to the flow, the confirmation notice, what is recorded and answered.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dispatch_harness.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using testing::Harness;

// The backend is given the 24-character serial without a dash, while requests and answers use
// kUdid, which has one after the eighth character. The tests therefore also depend on the serial
// being normalized before it is compared or recorded.
constexpr const char* kSerial = "00008030001A2B3C4D5E6F70";
const std::string kUdid = "00008030-001A2B3C4D5E6F70";

// A flow that waits in the backend until the test lets it go.
struct Gate {
  // Guards both flags. Each flag goes from false to true once and is not reset, so a Gate serves
  // one hold only; later passes go straight through.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // The flow's side. It reports its arrival before it blocks, and the predicate makes a release
  // that came first count, so no wakeup is lost. There is no time limit here: the test must call
  // release() or the flow stays blocked.
  void enter_and_wait() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // The test's side. It gives up after ten seconds and returns false, so a flow that was not
  // started fails an assertion instead of hanging the test.
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
  }
  // The lock is dropped before the notification so that a woken waiter can take the mutex at once.
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

Encryption off_encryption() {
  Encryption e;
  e.state = EncryptionState::Off;
  e.required_by_policy = false;
  return e;
}

struct EncryptionFixture {
  EncryptionFixture() {
    h.hello();
    h.backend->set_devices({kSerial});
  }
  // The text is joined without escaping, so an id or password holding a quote or backslash would
  // break the JSON.
  std::string line(const std::string& id, const std::string& password = "secret-pw") {
    return R"({"id":")" + id + R"(","method":"device.disable_encryption","params":{"udid":")" +
           kUdid + R"(","password":")" + password + R"("}})";
  }
  // Sends and then waits for the answer with the same id. It suits only flows that can finish by
  // themselves; a gated flow needs send() with line().
  Json disable(const std::string& id) {
    h.send(line(id));
    return h.response(Json(id));
  }
  // The ping serves as a marker: the captured lines are read only after its answer has arrived. A
  // "seq" member tells events from responses, which have none.
  std::vector<Json> events(const std::string& name) {
    h.send(R"({"id":"sync","method":"$/ping"})");
    (void)h.response(Json("sync"));
    std::vector<Json> v;
    for (auto& j : h.lines())
      if (j.contains("seq") && j["event"] == name) v.push_back(j);
    return v;
  }
  Harness h;
};

TEST(DisableEncryption, TheFlowGetsThePasswordAndItsAnswerIsRecorded) {
  EncryptionFixture f;
  std::string seen_password;
  std::string seen_udid;
  f.h.backend->disable =
      [&](const usbmux::DeviceRecord& device, base::SecretString password,
          const ConfirmCallback& on_confirm) -> Result<DisableResult, ErrorBody> {
    // Copied because the view points into the by-value password parameter, which is gone once the
    // flow returns.
    seen_password = std::string(password.view());
    seen_udid = device.udid.normalized;
    // Calling this once must give one encryption.confirm_on_device event carrying the id of the
    // request that started the flow.
    on_confirm();
    // The first member picks the outcome word: false is answered as "disabled", true as
    // "already_off".
    return DisableResult{false, off_encryption()};
  };
  Json r = f.disable("d");
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["outcome"], "disabled");
  EXPECT_EQ(r["result"]["encryption"]["state"], "off");
  EXPECT_EQ(seen_password, "secret-pw");
  EXPECT_EQ(seen_udid, kUdid);
  auto confirm = f.events("encryption.confirm_on_device");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0]["requestId"], "d");
  EXPECT_EQ(confirm[0]["data"]["udid"], kUdid);
  // Recorded without announcing a trust change.
  EXPECT_TRUE(f.events("device.trust_changed").empty());
  // The state must have reached the registry from the flow's answer, under the normalized udid.
  auto cached = f.h.registry->cached_reading(kUdid);
  ASSERT_TRUE(cached.encryption.has_value());
  EXPECT_EQ(cached.encryption->state, EncryptionState::Off);

  f.h.backend->disable = [](auto&, base::SecretString, auto&) -> Result<DisableResult, ErrorBody> {
    return DisableResult{true, off_encryption()};
  };
  EXPECT_EQ(f.disable("again")["result"]["outcome"], "already_off");
}

TEST(DisableEncryption, RefusedWhileABackupIsRegisteredOfAnyDevice) {
  EncryptionFixture f;
  int calls = 0;
  f.h.backend->disable = [&](auto&, base::SecretString, auto&) -> Result<DisableResult, ErrorBody> {
    ++calls;
    return DisableResult{true, off_encryption()};
  };
  // The run belongs to a different device, which shows that the rule covers the whole host and not
  // just the device being asked about.
  ASSERT_TRUE(f.h.registry->register_run(ActiveRun{"run-1", "another-device", "/tmp/x", {}, {}}));
  Json r = f.disable("d");
  EXPECT_EQ(r["error"]["code"], "busy.backup_running") << r;
  EXPECT_EQ(r["error"]["message"], "a backup is running");
  EXPECT_EQ(r["error"]["retryable"], true);
  // The detail names the device of the refused request, not the one being backed up.
  EXPECT_EQ(r["error"]["detail"], (Json{{"udid", kUdid}}));
  // The refusal comes before the backend is touched. After the run is released the same counter
  // reaches 1, so exactly one of the two requests got through.
  EXPECT_EQ(calls, 0);
  f.h.registry->release_run("run-1");
  // The refusal left no flag behind.
  EXPECT_TRUE(f.disable("after").contains("result"));
  EXPECT_EQ(calls, 1);
}

TEST(DisableEncryption, ASecondRequestIsBusyUntilTheFirstEndsWhateverItsEnd) {
  EncryptionFixture f;
  Gate gate;
  f.h.backend->disable = [&](auto&, base::SecretString, auto&) -> Result<DisableResult, ErrorBody> {
    gate.enter_and_wait();
    return make_unexpected(error_body(ErrorCode::EncryptionWrongPassword, "wrong"));
  };
  // Sent without waiting, since disable() would block for an answer that cannot come until the
  // gate opens.
  f.h.send(f.line("first"));
  // Without this wait the second request could be sent before the first flow is known to be
  // running, and the busy answer would depend on timing.
  ASSERT_TRUE(gate.wait_entered());
  // This answer arrives while the first flow is still held in the backend, so the refusal does not
  // queue behind it.
  Json second = f.disable("second");
  EXPECT_EQ(second["error"]["code"], "busy.encryption_running") << second;
  EXPECT_EQ(second["error"]["message"], "turning encryption off is already in progress");
  EXPECT_EQ(second["error"]["detail"], (Json{{"udid", kUdid}}));
  gate.release();
  EXPECT_EQ(f.h.response(Json("first"))["error"]["code"], "encryption.wrong_password");

  // Neither the failed flow nor a device that cannot be found keeps the flag.
  f.h.backend->set_devices({});
  // Which error a missing device gives is left open here; it only must not be the busy one, which
  // would mean the flag outlived the failed first flow.
  Json missing = f.disable("missing");
  EXPECT_TRUE(missing.contains("error")) << missing;
  EXPECT_NE(missing["error"]["code"], "busy.encryption_running");
  f.h.backend->set_devices({kSerial});
  // The earlier lambda would pass the open gate and fail with the wrong password again, so a
  // succeeding one takes its place.
  f.h.backend->disable = [](auto&, base::SecretString, auto&) -> Result<DisableResult, ErrorBody> {
    return DisableResult{true, off_encryption()};
  };
  EXPECT_TRUE(f.disable("third").contains("result"));
}

TEST(DisableEncryption, TheFlowsFailuresBecomeTheHostsErrors) {
  using backup::BackupError;
  struct Row {
    BackupError error;
    const char* code;
    const char* message;
    bool retryable;
    // Null means the error did not come with a device code, and the detail must then have no
    // "deviceError" member at all.
    Json device_code;
  };
  const Row rows[] = {
      {BackupError::device_error(207), "encryption.wrong_password",
       "The device rejected the backup password (MBErrorDomain/207)",
       default_retryable(ErrorCode::EncryptionWrongPassword), 207},
      {BackupError::device_error(208), "device.locked", "The device is locked (MBErrorDomain/208)",
       default_retryable(ErrorCode::DeviceLocked), 208},
      {BackupError::device_error(22), "encryption.required_by_policy",
       "A configuration profile requires encrypted backups (MBErrorDomain/22)",
       default_retryable(ErrorCode::EncryptionRequiredByPolicy), 22},
      {BackupError::device_error(1234), "backup.device_error", "the device reported ErrorCode 1234",
       true, 1234},
      // Mapped from a final code before: no "deviceError".
      {BackupError::device_locked(), "device.locked", "the device is locked",
       default_retryable(ErrorCode::DeviceLocked), nullptr},
      {BackupError::device_timeout(), "device.timeout", "the device did not answer in time",
       default_retryable(ErrorCode::DeviceTimeout), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    ErrorBody body = encryption_error_body(row.error, kUdid);
    // The row's number decides the wire code: 207 becomes encryption.wrong_password, while 1234
    // falls through to the general backup.device_error and is retryable.
    EXPECT_EQ(wire_name(body.code), row.code);
    EXPECT_EQ(body.message, row.message);
    EXPECT_EQ(body.retryable, row.retryable);
    ASSERT_TRUE(body.detail.has_value());
    EXPECT_EQ((*body.detail)["udid"], kUdid);
    if (row.device_code.is_null()) {
      EXPECT_FALSE(body.detail->contains("deviceError"));
    } else {
      EXPECT_EQ((*body.detail)["deviceError"], (Json{{"code", row.device_code},
                                                     {"description", ""},
                                                     {"domain", "MBErrorDomain"},
                                                     {"underlying", Json::array()}}));
    }
  }
}

TEST(DisableEncryption, TimeLimitsAreReadFromNamedMilliseconds) {
  auto t = encryption_tuning_from(
      "encryption.exchange_limit_ms=1500,encryption.confirm_fallback_ms=200,backup.other_ms=7");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->exchange_limit, std::chrono::milliseconds(1500));
  EXPECT_EQ(t->confirm_fallback, std::chrono::milliseconds(200));
  // A limit that is not named keeps its default, and the unrelated backup.other_ms entry is
  // skipped without failing the parse.
  EXPECT_EQ(t->teardown_budget, backup::EncryptionChangeTuning{}.teardown_budget);
  // In turn: no equals sign, no digits, a negative number, a unit suffix, and one millisecond more
  // than a day (24 * 3600 * 1000 = 86400000).
  for (const char* bad : {"encryption.exchange_limit_ms", "encryption.exchange_limit_ms=",
                          "encryption.exchange_limit_ms=-1", "encryption.exchange_limit_ms=1s",
                          "encryption.exchange_limit_ms=86400001"}) {
    EXPECT_FALSE(encryption_tuning_from(bad).has_value()) << bad;
  }
  // Empty text is valid and simply sets nothing, unlike a malformed entry, which rejects the whole
  // text.
  EXPECT_TRUE(encryption_tuning_from("").has_value());
}

TEST(DisableEncryption, TimeLimitsFromTheEnvironmentOnlyShorten) {
  // All four values parse, as 86400000 is still within the accepted range, but a value that would
  // lengthen a limit leaves its default. Only the 999 ms probe deadline is short enough to be
  // taken over.
  const backup::EncryptionChangeTuning defaults;
  auto t = encryption_tuning_from(
      "encryption.exchange_limit_ms=86400000,encryption.confirm_fallback_ms=2001,"
      "encryption.teardown_budget_ms=3000,encryption.probe_deadline_ms=999");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->exchange_limit, defaults.exchange_limit);
  EXPECT_EQ(t->confirm_fallback, defaults.confirm_fallback);
  EXPECT_EQ(t->teardown_budget, defaults.teardown_budget);
  EXPECT_EQ(t->probe_deadline, std::chrono::milliseconds(999));
}

}  // namespace
}  // namespace lk::sidecar
