/*
 * Translates the errors of the lower layers into the codes, messages and details that the host
 * understands. Errors nest, and so do the conversions: a lockdown error that wraps a usbmux error
 * is passed on to the usbmux conversion, and both leave cancels, timeouts and lost devices to one
 * shared helper. What no case claims ends as a protocol error with the error's own text. Engine
 * errors go another way, through a table indexed by their kind.
 */
#include "lk/sidecar/convert.hpp"

namespace lk::sidecar {

namespace {

// Without a udid this is an empty object, not one with a null in it, so callers can add their own
// keys either way.
base::Json udid_json(const std::optional<std::string>& udid) {
  base::Json d = base::Json::object();
  if (udid) d["udid"] = *udid;
  return d;
}

// A link may end with an orderly close or with one of several system errors; all of these count as
// the device having gone. A failure without a system error counts only if its kind is Closed.
bool is_gone(const wire::TransportError& t) {
  if (t.kind() == wire::TransportError::Kind::Closed) return true;
  const wire::IoError* io = t.io_error();
  if (!io) return false;
  switch (io->kind) {
    case wire::IoKind::ConnectionReset:
    case wire::IoKind::ConnectionAborted:
    case wire::IoKind::BrokenPipe:
    case wire::IoKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

// A cancel, a deadline and a lost device read alike through usbmux and lockdown; none for any
// other transport failure, which each conversion words for its own layer.
std::optional<ErrorBody> transport_body(const wire::TransportError& t, std::string_view timeout_message,
                                        const std::optional<std::string>& udid) {
  if (t.kind() == wire::TransportError::Kind::Cancelled)
    return error_body(ErrorCode::Cancelled, "cancelled", udid_json(udid));
  if (t.kind() == wire::TransportError::Kind::DeadlineExceeded)
    return error_body(ErrorCode::DeviceTimeout, std::string(timeout_message), udid_json(udid));
  if (is_gone(t))
    return error_body(ErrorCode::DeviceNotFound, "the device went away during the request",
                      udid_json(udid));
  // The caller must then build a body itself; both callers fall through to their protocol error.
  return std::nullopt;
}

}  // namespace

base::Json problem_word(ProblemKind kind) { return std::string(wire_word(kind)); }

// Sorts a usbmux failure into the problem shown to the host. The error's own text goes along as
// the detail, so a coarse kind loses nothing.
ServiceProblem classify_mux_problem(const usbmux::MuxError& e) {
  using K = usbmux::MuxError::Kind;
  // An unreachable service was already sorted where the connection failed, so its kind and detail
  // pass through unchanged.
  if (const auto* u = e.get<usbmux::MuxError::Unreachable>()) return ServiceProblem{u->kind, u->detail};
  // Stays for whatever is not matched below, a cancelled transport among them.
  ProblemKind kind = ProblemKind::ProtocolError;
  if (e.kind() == K::BadVersion) {
    kind = ProblemKind::UnsupportedDaemon;
  } else if (const wire::TransportError* t = e.transport_error()) {
    // The system error is looked at before the transport kind because it says more: a refused
    // connection and a denied one need different words.
    if (const wire::IoError* io = t->io_error()) {
      switch (io->kind) {
        case wire::IoKind::TimedOut:
          kind = ProblemKind::Timeout;
          break;
        case wire::IoKind::ConnectionRefused:
          kind = ProblemKind::ConnectionRefused;
          break;
        case wire::IoKind::PermissionDenied:
          kind = ProblemKind::AccessDenied;
          break;
        default:
          // Any other system error, such as a reset, means that the service was there but did not
          // hold the conversation.
          kind = ProblemKind::Unresponsive;
          break;
      }
    } else if (t->kind() == wire::TransportError::Kind::DeadlineExceeded) {
      kind = ProblemKind::Timeout;
    } else if (t->kind() == wire::TransportError::Kind::Closed) {
      kind = ProblemKind::Unresponsive;
    }
  }
  return ServiceProblem{kind, e.display()};
}

ErrorBody mux_error_body(const usbmux::MuxError& e, const std::optional<std::string>& udid) {
  using K = usbmux::MuxError::Kind;
  base::Json detail = udid_json(udid);
  switch (e.kind()) {
    case K::Unreachable:
    case K::BadVersion:
      // Both kinds share one code and message, so `problem` is what lets the host tell a service
      // that is absent from one whose version does not fit.
      detail["problem"] = problem_word(classify_mux_problem(e).problem);
      return error_body(ErrorCode::ServiceUnavailable, "Apple Mobile Device Service is not reachable",
                        std::move(detail));
    case K::BadDevice:
      return error_body(ErrorCode::DeviceNotFound, "The device is not attached", std::move(detail));
    case K::ConnectionRefused:
      // The kind already says that the port was refused, so the result number is fixed here and
      // not read from the error.
      detail["muxResult"] = 3;
      return error_body(ErrorCode::ServiceProtocolError,
                        "the device refused port " + std::to_string(e.get<usbmux::MuxError::ConnectionRefused>()->port),
                        std::move(detail));
    case K::Transport:
      // On no match the switch is left with `detail` still whole, ready for the general answer at
      // the end.
      if (auto b = transport_body(*e.transport_error(), "usbmuxd did not answer in time", udid)) return std::move(*b);
      break;
    default:
      break;
  }
  return error_body(ErrorCode::ServiceProtocolError, e.display(), std::move(detail));
}

// Converts by the layer that failed. A branch moves `detail` only as it returns, so the branches
// that break can still use it below.
ErrorBody lockdown_error_body(const lockdown::LockdownError& e, const std::optional<std::string>& udid) {
  using K = lockdown::LockdownError::Kind;
  using lockdown::LockdownErrorCode;
  base::Json detail = udid_json(udid);
  switch (e.kind()) {
    case K::Device: {
      const auto* d = e.device_error();
      // The device's own error word is kept in the detail even where a known code picks the
      // message, so the host can see what was really answered.
      detail["lockdownError"] = d->error;
      if (d->code == LockdownErrorCode::PasswordProtected)
        return error_body(ErrorCode::DeviceLocked, "the device is locked with a passcode", std::move(detail));
      if (d->code == LockdownErrorCode::InvalidHostID)
        return error_body(ErrorCode::DeviceNotTrusted, "the device does not trust this computer", std::move(detail));
      return error_body(ErrorCode::ServiceProtocolError, "lockdown error " + d->error, std::move(detail));
    }
    case K::RestoreMode:
      return error_body(ErrorCode::DeviceRestoreMode, "the device is in restore mode", std::move(detail));
    case K::PairRecordUnusable:
      return error_body(ErrorCode::DeviceNotTrusted, "the pair record of this computer is unusable", std::move(detail));
    case K::Tls:
      // Only a rejected handshake speaks of trust; other TLS failures break out to the protocol
      // error.
      if (e.tls_failure()->kind == lockdown::TlsFailureKind::HandshakeRejected)
        return error_body(ErrorCode::DeviceNotTrusted, "the device rejected the session", std::move(detail));
      break;
    case K::Usbmux:
      // The wrapped error is converted as if it had come alone, and that conversion builds its own
      // detail from the udid.
      return mux_error_body(*e.mux_error(), udid);
    case K::Transport:
      if (auto b = transport_body(*e.transport_error(), "the device did not answer in time", udid))
        return std::move(*b);
      break;
    default:
      break;
  }
  return error_body(ErrorCode::ServiceProtocolError, e.display(), std::move(detail));
}

ErrorBody lockdown_error_body(lockdown::LockdownError&& e, const std::optional<std::string>& udid) {
  // Takes the error over, so that it ends with this call and not with the caller's variable.
  lockdown::LockdownError owned = std::move(e);
  // The cast picks the overload above, which does the work.
  return lockdown_error_body(static_cast<const lockdown::LockdownError&>(owned), udid);
}

base::Json device_error_json(const DeviceError& e) {
  // Made as an array first, so that an error with no underlying codes gives [] and not null.
  base::Json under = base::Json::array();
  for (std::int64_t c : e.underlying) under.push_back(c);
  return base::Json{{"code", e.code}, {"description", e.description}, {"domain", e.domain}, {"underlying", under}};
}

}  // namespace lk::sidecar

namespace lk::sidecar {

namespace {

// The host's code of each engine error, in the engine's variant order.
constexpr ErrorCode kBackupCodes[backup::BackupError::kKinds] = {
    ErrorCode::ServiceUnavailable,
    ErrorCode::ServiceProtocolError,
    ErrorCode::DeviceNotFound,
    ErrorCode::DeviceDisconnected,
    ErrorCode::DeviceNotTrusted,
    ErrorCode::DeviceLocked,
    ErrorCode::DeviceTimeout,
    ErrorCode::DeviceRestoreMode,
    ErrorCode::DeviceUnsupported,
    ErrorCode::EncryptionRequiredByPolicy,
    ErrorCode::BackupEncryptionEnabled,
    ErrorCode::BackupSetupFailed,
    ErrorCode::BackupDeviceError,
    ErrorCode::BackupAbortedByDevice,
    ErrorCode::BackupRefusedByDevice,
    ErrorCode::BackupNoFiles,
    ErrorCode::BackupVerificationFailed,
    ErrorCode::BackupBaseUnusable,
    ErrorCode::BackupResumeUnusable,
    ErrorCode::BackupResumeOtherRun,
    ErrorCode::BackupResumeOtherDevice,
    ErrorCode::BackupResumeStale,
    ErrorCode::DestinationNotFound,
    ErrorCode::DestinationNotWritable,
    ErrorCode::DestinationNotEmpty,
    ErrorCode::DestinationWriteFailed,
    ErrorCode::DestinationBusy,
    ErrorCode::DestinationCriticalSpace,
    ErrorCode::DestinationLinksUnsupported,
    ErrorCode::BusyBackupRunning,
    ErrorCode::BusyBackupRunningElsewhere,
    ErrorCode::BusySyncInProgress,
    ErrorCode::Cancelled,
    ErrorCode::Internal,
};

// No default case, so a compiler that checks enum switches can point out a cause without a
// message.
std::string_view disconnect_message(backup::DisconnectCause cause) {
  switch (cause) {
    case backup::DisconnectCause::Detached: return "The iPhone was disconnected during the backup";
    case backup::DisconnectCause::LinkLost:
      return "The connection to the iPhone was lost during the backup";
    case backup::DisconnectCause::ServiceLost:
      return "Apple's iPhone service stopped responding during the backup";
  }
  return {};
}

}  // namespace

// The kind decides three things: the code, from the table; the message, which is the engine's text
// unless a case replaces it; and the extra keys in the detail.
ErrorBody convert_error(const backup::BackupError& e, const std::optional<std::string>& udid) {
  using K = backup::BackupError::Kind;
  base::Json detail = udid_json(udid);
  std::string message = e.display();
  switch (e.kind()) {
    case K::ServiceUnavailable:
      // The problem and the request are each added only when the error carries them, so the host
      // must not count on either key.
      if (e.problem()) detail["problem"] = problem_word(*e.problem());
      if (e.request()) detail["request"] = std::string(*e.request());
      break;
    case K::DeviceDisconnected:
      detail["cause"] = std::string(backup::wire_word(e.cause()));
      // The cause goes out twice, as a word for the program in the detail and as a sentence for
      // the reader here.
      message = std::string(disconnect_message(e.cause()));
      break;
    case K::DeviceNotTrusted: detail["reason"] = e.text(); break;
    case K::EncryptionEnabled: detail["stage"] = std::string(e.stage()); break;
    case K::SetupFailed:
      detail["step"] = std::string(backup::wire_word(e.step()));
      message = "Could not prepare the iPhone backup (setup: " + std::string(backup::wire_word(e.step())) + ")";
      break;
    case K::DeviceError:
      // The engine error gives only the number, so the description and the underlying codes are
      // left empty.
      detail["deviceError"] = device_error_json(DeviceError{e.code_value(), "", "MBErrorDomain", {}});
      break;
    case K::BaseUnusable:
      detail["check"] = e.text();
      if (!e.base_cause().empty()) detail["cause"] = std::string(e.base_cause());
      break;
    case K::ResumeUnusable: detail["check"] = e.text(); break;
    case K::CriticalSpace:
      // With no measured figure the key is left out, so that unknown does not read as zero bytes
      // free.
      if (auto free = e.free_bytes()) detail["freeBytes"] = *free;
      break;
    default: break;
  }
  // The kind's number is the index: 0 gives ServiceUnavailable, 1 gives ServiceProtocolError. A
  // kind added to or moved within the engine's list therefore needs the same change in the table,
  // or the errors after it get their neighbour's code.
  return error_body(kBackupCodes[static_cast<std::size_t>(e.kind())], std::move(message), std::move(detail));
}

backup::BackupError unaccepted_run_error(const backup::BackupError& e, const wire::CancelToken& run_cancel) {
  // A detached device stops the run through its cancel token, so the error alone reads as a plain
  // cancel. The token's reason tells the two apart; a cancel for another reason, or any other
  // error, is returned as it came.
  if (e.is_cancelled() && run_cancel.reason() == wire::CancelReason::DeviceDetached)
    return backup::BackupError::device_disconnected(backup::DisconnectCause::Detached);
  return e;
}

}  // namespace lk::sidecar
