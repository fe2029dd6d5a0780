/*
 * Feeds errors of the usbmux, lockdown and backup layers to the functions that turn them into
 * trust verdicts, problem kinds and protocol error bodies. Most tests are tables: a row holds an
 * input error and the answer expected, and one loop converts and compares, naming the row or the
 * error's text when it fails. The udid given beside an error ends up in the body's detail, so rows
 * expect it there exactly when one was passed. One test drives a real backend instead, against a
 * loopback port that refuses connections.
 */
#include "lk/sidecar/convert.hpp"

#include <gtest/gtest.h>

#include <set>

#include "device_info_internal.hpp"
#include "lk/sidecar/backend.hpp"

namespace lk::sidecar {
namespace {

using base::Json;
using lockdown::LockdownError;
using usbmux::MuxError;

// How a failed session start reads as trust: each verdict the device reading can give, and
// failures that are errors rather than verdicts.
TEST(TrustVerdict, EachSessionFailure) {
  using lockdown::TlsFailure;
  using lockdown::TlsFailureKind;
  struct Row {
    const char* name;
    LockdownError error;
    // Empty when the failure is an error and no verdict; the loop then skips the row, so the
    // reason and flag after it are placeholders.
    std::optional<TrustState> trust;
    TrustReason reason;
    bool has_lockdown_error;
  };
  // The same TLS error type lands in three places by its kind: a rejection is the device's
  // refusal, bad credentials blame the pair record, and plain I/O gives no verdict. A lost device
  // or a timeout says nothing about trust, so those rows expect Unknown and not NotTrusted.
  const Row rows[] = {
      {"invalid host id", LockdownError::device("InvalidHostID"), TrustState::NotTrusted,
       TrustReason::InvalidHostId, true},
      {"handshake rejected", LockdownError::tls(TlsFailure::rejected("the device closed the connection")),
       TrustState::NotTrusted, TrustReason::HandshakeRejected, true},
      {"bad credentials", LockdownError::tls(TlsFailure{TlsFailureKind::BadCredentials, "no key"}),
       TrustState::NotTrusted, TrustReason::PairRecordUnusable, false},
      {"unusable record", LockdownError::pair_record_unusable("no HostID"), TrustState::NotTrusted,
       TrustReason::PairRecordUnusable, false},
      {"device gone (usbmuxd)", LockdownError::usbmux(MuxError(MuxError::BadDevice{})), TrustState::Unknown,
       TrustReason::DeviceGone, false},
      {"device gone (connection)", LockdownError::transport(wire::TransportError::closed()), TrustState::Unknown,
       TrustReason::DeviceGone, false},
      {"timeout", LockdownError::transport(wire::TransportError::deadline_exceeded()), TrustState::Unknown,
       TrustReason::Timeout, false},
      {"other device error", LockdownError::device("PasswordProtected"), std::nullopt, {}, false},
      {"TLS I/O", LockdownError::tls(TlsFailure{TlsFailureKind::Io, "reset"}), std::nullopt, {}, false},
      {"cancelled", LockdownError::transport(wire::TransportError::cancelled()), std::nullopt, {}, false},
  };
  for (const auto& r : rows) {
    auto v = detail::trust_verdict(r.error);
    // Has to be an ASSERT: if a verdict came back for a row without one, the comparison below
    // would dereference an empty optional.
    ASSERT_EQ(v.has_value(), r.trust.has_value()) << r.name;
    if (!v) continue;
    EXPECT_EQ(v->trust, *r.trust) << r.name;
    EXPECT_EQ(v->detail.reason, r.reason) << r.name;
    // Only the presence of the device's error name is compared, not its text. It is expected where
    // the device itself refused, not where the pair record was unusable on this side.
    EXPECT_EQ(v->detail.lockdown_error.has_value(), r.has_lockdown_error) << r.name;
  }
}

// Gives the serialised text of a body, so a test can compare it as a string or parse it back and
// look at single keys.
std::string body_json(const ErrorBody& b) {
  std::string out;
  b.write_json(out);
  return out;
}

// The text is a fixed "x", so rows built with this differ only in the I/O kind, which is what the
// conversions choose by.
wire::TransportError io(wire::IoKind kind) { return wire::TransportError::io(wire::IoError::custom(kind, "x")); }

TEST(Convert, MuxErrors) {
  struct Row {
    MuxError error;
    std::string code;
    std::string message;  // empty: the error's own text
    Json detail;
  };
  const std::optional<std::string> u = "U";
  // How a transport failure ended decides the code. A closed connection and a broken pipe both
  // read as a device that went away, while an expired deadline is device.timeout. An I/O error of
  // kind TimedOut is not treated like the deadline: it stays a protocol error with its own text.
  // The "d" given to the unreachable row must not show up in the message, which is the fixed
  // sentence.
  std::vector<Row> rows = {
      {MuxError::unreachable(ProblemKind::AccessDenied, "d"), "service.unavailable",
       "Apple Mobile Device Service is not reachable", Json{{"problem", "access_denied"}, {"udid", "U"}}},
      {MuxError(MuxError::BadVersion{}), "service.unavailable", "Apple Mobile Device Service is not reachable",
       Json{{"problem", "unsupported_daemon"}, {"udid", "U"}}},
      {MuxError(MuxError::BadDevice{}), "device.not_found", "The device is not attached", Json{{"udid", "U"}}},
      {MuxError(MuxError::ConnectionRefused{62078}), "service.protocol_error", "the device refused port 62078",
       Json{{"muxResult", 3}, {"udid", "U"}}},
      {MuxError::cancelled(), "cancelled", "cancelled", Json{{"udid", "U"}}},
      {MuxError::transport(wire::TransportError::deadline_exceeded()), "device.timeout",
       "usbmuxd did not answer in time", Json{{"udid", "U"}}},
      {MuxError::transport(wire::TransportError::closed()), "device.not_found",
       "the device went away during the request", Json{{"udid", "U"}}},
      {MuxError::transport(io(wire::IoKind::BrokenPipe)), "device.not_found", "the device went away during the request",
       Json{{"udid", "U"}}},
      {MuxError::transport(io(wire::IoKind::TimedOut)), "service.protocol_error", "", Json{{"udid", "U"}}},
      {MuxError(MuxError::BadCommand{}), "service.protocol_error", "", Json{{"udid", "U"}}},
  };
  for (auto& r : rows) {
    ErrorBody b = mux_error_body(r.error, u);
    EXPECT_EQ(wire_name(b.code), r.code) << r.error.display();
    // An empty message in a row stands for the error's own display text, so a row need not repeat
    // wording that belongs to the mux layer.
    EXPECT_EQ(b.message, r.message.empty() ? r.error.display() : r.message);
    EXPECT_EQ(*b.detail, r.detail) << r.error.display();
    // Compared with the default for the code, not with a literal: mux errors have no retry rule of
    // their own.
    EXPECT_EQ(b.retryable, default_retryable(b.code));
  }
  // Without a udid the detail is still present, as an empty object.
  EXPECT_EQ(*mux_error_body(MuxError(MuxError::BadDevice{}), std::nullopt).detail, Json::object());
}

// Classification answers why the daemon could not be used, so it sorts the same errors differently
// from the bodies above. An I/O TimedOut is a Timeout here but a protocol error there, and a
// closed connection is an unresponsive daemon here but a missing device there. Cancellation has no
// kind of its own and falls under ProtocolError.
TEST(Convert, ClassifyMuxProblems) {
  struct Row {
    MuxError error;
    ProblemKind kind;
  } rows[] = {
      {MuxError::unreachable(ProblemKind::Unresponsive, "d"), ProblemKind::Unresponsive},
      {MuxError(MuxError::BadVersion{}), ProblemKind::UnsupportedDaemon},
      {MuxError::transport(io(wire::IoKind::TimedOut)), ProblemKind::Timeout},
      {MuxError::transport(io(wire::IoKind::ConnectionRefused)), ProblemKind::ConnectionRefused},
      {MuxError::transport(io(wire::IoKind::PermissionDenied)), ProblemKind::AccessDenied},
      {MuxError::transport(io(wire::IoKind::ConnectionReset)), ProblemKind::Unresponsive},
      {MuxError::transport(wire::TransportError::deadline_exceeded()), ProblemKind::Timeout},
      {MuxError::transport(wire::TransportError::closed()), ProblemKind::Unresponsive},
      {MuxError::cancelled(), ProblemKind::ProtocolError},
      {MuxError::protocol("p"), ProblemKind::ProtocolError},
  };
  for (auto& r : rows) EXPECT_EQ(classify_mux_problem(r.error).problem, r.kind) << r.error.display();
  // The text given with an unreachable error must come through as the problem's detail, since the
  // kind alone would lose it.
  EXPECT_EQ(classify_mux_problem(MuxError::unreachable(ProblemKind::Timeout, "slow")).detail, "slow");
  EXPECT_EQ(problem_word(ProblemKind::UnsupportedDaemon), "unsupported_daemon");
}

TEST(Convert, LockdownErrors) {
  const std::optional<std::string> u = "U";
  struct Row {
    LockdownError error;
    std::string code;
    std::string message;
    Json detail;
  };
  // An error name sent by the device picks the code: PasswordProtected and InvalidHostID have
  // their own, while SessionInactive falls through to service.protocol_error with the name in its
  // message. All three keep the name under lockdownError. A wrapped mux error must read just as it
  // does when converted directly, and an unexpected end of file counts as the device going away.
  std::vector<Row> rows = {
      {LockdownError::device("PasswordProtected"), "device.locked", "the device is locked with a passcode",
       Json{{"lockdownError", "PasswordProtected"}, {"udid", "U"}}},
      {LockdownError::device("InvalidHostID"), "device.not_trusted", "the device does not trust this computer",
       Json{{"lockdownError", "InvalidHostID"}, {"udid", "U"}}},
      {LockdownError::device("SessionInactive"), "service.protocol_error", "lockdown error SessionInactive",
       Json{{"lockdownError", "SessionInactive"}, {"udid", "U"}}},
      {LockdownError::restore_mode(), "device.restore_mode", "the device is in restore mode", Json{{"udid", "U"}}},
      {LockdownError::pair_record_unusable("bad"), "device.not_trusted", "the pair record of this computer is unusable",
       Json{{"udid", "U"}}},
      {LockdownError::tls(lockdown::TlsFailure::rejected("no")), "device.not_trusted",
       "the device rejected the session", Json{{"udid", "U"}}},
      {LockdownError::usbmux(MuxError(MuxError::BadDevice{})), "device.not_found", "The device is not attached",
       Json{{"udid", "U"}}},
      {LockdownError::transport(wire::TransportError::cancelled()), "cancelled", "cancelled", Json{{"udid", "U"}}},
      {LockdownError::transport(wire::TransportError::deadline_exceeded()), "device.timeout",
       "the device did not answer in time", Json{{"udid", "U"}}},
      {LockdownError::transport(io(wire::IoKind::UnexpectedEof)), "device.not_found",
       "the device went away during the request", Json{{"udid", "U"}}},
  };
  for (auto& r : rows) {
    ErrorBody b = lockdown_error_body(r.error, u);
    EXPECT_EQ(wire_name(b.code), r.code) << r.error.display();
    EXPECT_EQ(b.message, r.message);
    EXPECT_EQ(*b.detail, r.detail);
  }
  LockdownError other = LockdownError::unexpected_reply("odd");
  // Taken before the move below, because the error may no longer hold its text afterwards.
  std::string text = other.display();
  ErrorBody owned = lockdown_error_body(std::move(other), std::nullopt);
  EXPECT_EQ(wire_name(owned.code), "service.protocol_error");
  EXPECT_EQ(owned.message, text);
  // Compares the serialised string, which also fixes the order of the keys and shows that a
  // missing udid leaves no key behind, not a null one.
  EXPECT_EQ(body_json(lockdown_error_body(LockdownError::device("SessionInactive"), std::nullopt)),
            R"({"code":"service.protocol_error","message":"lockdown error SessionInactive","retryable":true,)"
            R"("detail":{"lockdownError":"SessionInactive"}})");
}

TEST(Convert, DeviceErrorJson) {
  // An empty list of underlying codes is written as an empty array and an empty description as an
  // empty string; neither is dropped. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(device_error_json(DeviceError{207, "", "MBErrorDomain", {}}),
            (Json{{"code", 207}, {"description", ""}, {"domain", "MBErrorDomain"}, {"underlying", Json::array()}}));
  EXPECT_EQ(device_error_json(DeviceError{-1, "d", "x", {-5, 6}})["underlying"], (Json{-5, 6}));
}

}  // namespace
}  // namespace lk::sidecar

namespace lk::sidecar {
namespace {

// Needs nothing listening on loopback port 1. The refusal is what ends both calls, as they run
// without a deadline.
TEST(RealBackend, ProbeAndListingReportARefusedConnectionAsAProblem) {
  usbmux::MuxConfig mux;
  RealBackend backend(mux, nullptr, nullptr, "0.1.0", nullptr);
  ASSERT_TRUE(backend.set_usbmuxd_endpoint(" 127.0.0.1:1 "));
  // A refused endpoint must leave the earlier one in place, which the next line confirms.
  EXPECT_FALSE(backend.set_usbmuxd_endpoint("host.example:1"));
  EXPECT_EQ(backend.usbmuxd_endpoint(), "127.0.0.1:1");
  ServiceStatus s = backend.read_buid(wire::Deadline::none(), wire::CancelToken());
  EXPECT_FALSE(s.reachable);
  EXPECT_FALSE(s.latency_ms);
  EXPECT_EQ(s.endpoint, "127.0.0.1:1");
  ASSERT_TRUE(s.problem);
  EXPECT_EQ(s.problem->problem, ProblemKind::ConnectionRefused);
  // A listing that cannot connect is an error carrying the problem, so it cannot be mistaken for
  // an empty list of devices.
  auto listed = backend.list_devices(wire::Deadline::none(), wire::CancelToken());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().problem, ProblemKind::ConnectionRefused);
  // The prefix is accepted in lower case and read back in upper case, with the path's case
  // untouched.
  ASSERT_TRUE(backend.set_usbmuxd_endpoint("unix:/var/run/x"));
  EXPECT_EQ(backend.usbmuxd_endpoint(), "UNIX:/var/run/x");
}

TEST(Convert, BackupErrors) {
  using backup::BackupError;
  using BK = BackupError::Kind;
  struct Row {
    BackupError error;
    std::optional<std::string> udid;
    std::string json;
  };
  const std::optional<std::string> u = "U";
  // The raw strings use the delimiter j because some messages end in a bracket followed by a
  // quote, which would close a plain raw string early. Optional parts of an error appear in the
  // detail only when set: service_unavailable with neither problem nor request leaves just the
  // udid, and with both it carries the two keys.
  std::vector<Row> rows = {
      {BackupError::device_locked(), std::nullopt,
       R"j({"code":"device.locked","message":"the device is locked","retryable":true,"detail":{}})j"},
      {BackupError::device_disconnected(backup::DisconnectCause::LinkLost), u,
       R"j({"code":"device.disconnected","message":"The connection to the iPhone was lost during the backup",)j"
       R"j("retryable":true,"detail":{"cause":"link_lost","udid":"U"}})j"},
      {BackupError::setup_failed(backup::SetupStep::SyncLock), std::nullopt,
       R"j({"code":"backup.setup_failed","message":"Could not prepare the iPhone backup (setup: sync_lock)",)j"
       R"j("retryable":true,"detail":{"step":"sync_lock"}})j"},
      {BackupError::critical_space(1048576), std::nullopt,
       R"j({"code":"destination.critical_space","message":"the destination is almost full (1048576 bytes free)",)j"
       R"j("retryable":false,"detail":{"freeBytes":1048576}})j"},
      {BackupError::device_error(207), std::nullopt,
       R"j({"code":"backup.device_error","message":"the device reported ErrorCode 207","retryable":false,)j"
       R"j("detail":{"deviceError":{"code":207,"description":"","domain":"MBErrorDomain","underlying":[]}}})j"},
      {BackupError::service_unavailable(std::nullopt, std::nullopt, "x"), u,
       R"j({"code":"service.unavailable","message":"usbmuxd unavailable: x","retryable":true,"detail":{"udid":"U"}})j"},
      {BackupError::service_unavailable(ProblemKind::Timeout, "connect", "x"), std::nullopt,
       R"j({"code":"service.unavailable","message":"usbmuxd unavailable: x","retryable":true,)j"
       R"j("detail":{"problem":"timeout","request":"connect"}})j"},
      {BackupError::base_unusable("B4"), std::nullopt,
       R"j({"code":"backup.base_unusable","message":"the base is unusable (B4)","retryable":false,"detail":{"check":"B4"}})j"},
      // B9 says which of its causes refused the base.
      {BackupError::base_unusable("B9", backup::kB9LinksUnsupported), std::nullopt,
       R"j({"code":"backup.base_unusable","message":"the base is unusable (B9: links unsupported)",)j"
       R"j("retryable":false,"detail":{"cause":"links_unsupported","check":"B9"}})j"},
      {BackupError::base_unusable("B9", backup::kB9NoRoom), std::nullopt,
       R"j({"code":"backup.base_unusable","message":"the base is unusable (B9: the copies do not fit)",)j"
       R"j("retryable":false,"detail":{"cause":"no_room","check":"B9"}})j"},
      // A full volume whose free space could not be measured as it refused is named without one.
      {BackupError::critical_space(std::nullopt), std::nullopt,
       R"j({"code":"destination.critical_space","message":"the destination is full",)j"
       R"j("retryable":false,"detail":{}})j"},
      {BackupError::device_not_trusted("InvalidHostID"), std::nullopt,
       R"j({"code":"device.not_trusted","message":"the device does not trust this computer (InvalidHostID)",)j"
       R"j("retryable":false,"detail":{"reason":"InvalidHostID"}})j"},
      {BackupError::encryption_enabled("run"), std::nullopt,
       R"j({"code":"backup.encryption_enabled","message":"backup encryption is on (run)","retryable":false,)j"
       R"j("detail":{"stage":"run"}})j"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    std::string got = body_json(convert_error(row.error, row.udid));
    // "retryable" is the code's own default; compare everything else exactly.
    Json want = Json::parse(row.json);
    Json have = Json::parse(got);
    // Removed from both sides, so the retryable values written in the rows take no part in the
    // comparison.
    want.erase("retryable");
    have.erase("retryable");
    EXPECT_EQ(have, want) << got;
  }
  // Every variant has a code of its own that is not one of the host's own failures.
  std::set<std::string> codes;
  // Walks the kinds by number, which relies on them running from 0 to kKinds - 1 without gaps. A
  // new kind is covered as soon as kKinds counts it.
  for (std::size_t i = 0; i < BackupError::kKinds; ++i) {
    ErrorBody b = convert_error(BackupError::of(static_cast<BK>(i)), std::nullopt);
    std::string text = body_json(b);
    codes.insert(Json::parse(text)["code"].get<std::string>());
  }
  // The set drops duplicates, so two kinds sharing one code would leave it at kKinds - 1 and fail
  // here.
  EXPECT_EQ(codes.size(), BackupError::kKinds);
  EXPECT_FALSE(codes.count("pairing.failed"));
}

TEST(Convert, AnUnacceptedRunCancelledByADetachReadsAsADisconnect) {
  using backup::BackupError;
  // Both runs end in the same cancelled error, so the reason stored in the token is all that tells
  // a user's cancel from a detach.
  wire::CancelToken user, detached;
  user.cancel(wire::CancelReason::User);
  detached.cancel(wire::CancelReason::DeviceDetached);
  EXPECT_EQ(unaccepted_run_error(BackupError::cancelled(), user), BackupError::cancelled());
  EXPECT_EQ(unaccepted_run_error(BackupError::cancelled(), detached),
            BackupError::device_disconnected(backup::DisconnectCause::Detached));
  // Only a cancelled error is rewritten. A failure with its own cause keeps it, even if the device
  // was detached as well.
  EXPECT_EQ(unaccepted_run_error(BackupError::device_locked(), detached), BackupError::device_locked());
}

}  // namespace
}  // namespace lk::sidecar
