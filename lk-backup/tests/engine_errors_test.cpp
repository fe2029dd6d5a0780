// Every conversion into BackupError, as one table of (lower error, expected
// variant, text).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>

#include "lk/backup/engine/errors.hpp"
#include "lk/base/describe.hpp"

namespace lk::backup {
namespace {

using K = BackupError::Kind;
using wire::IoError;
using wire::IoKind;
using wire::TransportError;

// The conversion is kept as a callable so that it runs inside the test loop, under the trace that
// names its row. An empty display leaves the text unchecked.
struct Row {
  std::string name;
  std::function<BackupError()> convert;
  K kind;
  std::string display;
};

// The message "boom" is there to be dropped: the rows that use this expect a fixed text about the
// lost connection.
TransportError io(IoKind kind) {
  return TransportError::io(IoError::custom(kind, "boom"));
}
// The conversion chooses its variant by this name, the error string a device answers with, so the
// spelling in each row matters.
lockdown::LockdownError lockdown_device(std::string name) {
  return lockdown::LockdownError::device(std::move(name));
}
// Without a reason the token comes back not cancelled at all, which is different from one
// cancelled for an unknown reason.
wire::CancelToken cancelled_with(std::optional<wire::CancelReason> reason) {
  wire::CancelToken t;
  if (reason)
    t.cancel(*reason);
  return t;
}

// The rows go layer by layer: store, transport, usbmux, lockdown, services, DeviceLink, then the
// special cases for ChangePassword and bare cancel reasons. Errors that wrap a lower one are
// expected to give the same variant and text as that lower error converted directly.
std::vector<Row> rows() {
  using SE = store::StoreError;
  using devicelink::DeviceLinkError;
  using services::ServiceError;
  using usbmux::MuxError;
  // Both texts belong to DeviceDisconnected and differ in the cause. A connection that breaks or
  // closes gives link_lost; a cancel whose reason is DeviceDetached gives detached.
  const std::string lost = "the connection to the device was lost (link_lost)";
  const std::string detached =
      "the connection to the device was lost (detached)";
  return {
      // store
      {"store io disk full",
       [] {
         // A full disk is recognised by its error code, whatever the operation was. The operation
         // and the path are left out of the text.
         return from_store_error(
             SE::Io{"write", "/d/f", store::IoError::from_posix_errno(ENOSPC)});
       },
       K::CriticalSpace, "the destination is full"},
#ifdef _WIN32
      // The other Windows word for a full disk: its own code, not an errno's.
      {"store io handle disk full",
       [] {
         // The raw number goes in through from_errno here, while the row above uses
         // from_posix_errno. Both have to end in the same variant and text.
         return from_store_error(SE::Io{"write", "/d/f", store::IoError::from_errno(39)});
       },
       K::CriticalSpace, "the destination is full"},
#endif
      {"store io other",
       [] {
         // Any write error not singled out keeps its details, joined as operation, path and text:
         // "write", "/d/f" and "EIO" become "write /d/f: EIO".
         return from_store_error(
             SE::Io{"write", "/d/f",
                    store::IoError::custom(store::IoErrorKind::Other, "EIO")});
       },
       K::DestinationWriteFailed, "writing failed: write /d/f: EIO"},
      // Nothing measured the space as the volume refused: no figure.
      {"store no space", [] { return from_store_error(SE::NoSpace{}); },
       K::CriticalSpace, "the destination is full"},
      {"store critical space",
       [] { return from_store_error(SE::CriticalSpace{77}); }, K::CriticalSpace,
       "the destination is almost full (77 bytes free)"},
      {"store in use", [] { return from_store_error(SE::InUse{"/d/x"}); },
       K::DestinationBusy, "a file is in use by another process: /d/x"},
      {"store links", [] { return from_store_error(SE::LinksUnsupported{}); },
       K::LinksUnsupported, "the destination does not support hard links"},
      {"store not empty",
       [] { return from_store_error(SE::RunFolderNotEmpty{"x"}); },
       K::DestinationNotEmpty, "the run folder is not empty"},
      {"store base rejected",
       [] {
         // Only the short check number reaches the text; the detail "d" does not.
         return from_store_error(
             SE::BaseRejected{store::BaseCheck::B5ManifestDb, "d"});
       },
       K::BaseUnusable, "the base is unusable (B5)"},
      {"store base without room",
       [] {
         // The space check is the one shown here with an explanation after its number, since a
         // user can act on it by freeing room.
         return from_store_error(
             SE::BaseRejected{store::BaseCheck::B9Space, "d"});
       },
       K::BaseUnusable, "the base is unusable (B9: the copies do not fit)"},
      {"store resume rejected",
       [] {
         // As with the base checks, the number is shown and the detail "d" is left out.
         return from_store_error(
             SE::ResumeRejected{store::ResumeCheck::R6Lock, "d"});
       },
       K::ResumeUnusable, "the run folder cannot be continued (R6)"},
      {"store other run", [] { return from_store_error(SE::ResumeOtherRun{}); },
       K::ResumeOtherRun, "the resume token belongs to another run folder"},
      {"store stale", [] { return from_store_error(SE::ResumeStale{}); },
       K::ResumeStale, "the resume token is stale"},
      {"store journal",
       [] { return from_store_error(SE::JournalCorrupt{"bad crc"}); },
       K::DestinationWriteFailed, "writing failed: journal: bad crc"},
      {"store verification",
       [] { return from_store_error(SE::VerificationFailed{}); },
       K::VerificationFailed, "verification of the finished backup failed"},
      {"store manifest",
       [] {
         // Read through from_store_error, bad metadata counts as the program's own failure. The
         // row "received manifest" gives the same kind of error to from_received_files_error and
         // expects ProtocolError instead.
         return from_store_error(
             store::ManifestError(store::ManifestError::Schema{"x"}));
       },
       K::Internal, "internal error: backup metadata: Manifest.db schema: x"},
      // A file gone under the reader (a part file another program removed) is the
      // destination's, and resumable; only what a file says is the program's own failure.
      {"store manifest file gone",
       [] {
         // The expected text is built from the same from_errno call, because the wording for a
         // missing file depends on the platform.
         return from_store_error(store::ManifestError(
             store::ManifestError::Io{store::IoError::from_errno(ENOENT)}));
       },
       K::DestinationWriteFailed,
       "writing failed: backup metadata: I/O: " + store::IoError::from_errno(ENOENT).text},
      {"store manifest not a file",
       [] {
         // The I/O wrapper alone does not decide the variant: InvalidInput says something about
         // the file's content and becomes Internal, while ENOENT above is a failure of the file
         // system.
         return from_store_error(store::ManifestError(store::ManifestError::Io{
             store::IoError::custom(store::IoErrorKind::InvalidInput, "not a file")}));
       },
       K::Internal, "internal error: backup metadata: I/O: not a file"},
      // What the device sent that cannot be read is the device's failure; the file system
      // failing under the reader stays the destination's, a Status.plist that cannot be
      // written the program's own.
      {"received manifest",
       [] {
         // The first argument is a token that was not cancelled, so the error itself decides. The
         // Schema text is kept whole behind a prefix that blames the device's metadata.
         return from_received_files_error(
             wire::CancelToken(),
             store::ManifestError(store::ManifestError::Schema{
                 "a fileID is not 40 hex digits: \"..\""}));
       },
       K::ProtocolError,
       "protocol error: the device's backup metadata cannot be read: Manifest.db schema: a "
       "fileID is not 40 hex digits: \"..\""},
      {"received manifest not a file",
       [] {
         // The counterpart of "store manifest not a file": the same InvalidInput error, but blamed
         // on the device because the file came from it.
         return from_received_files_error(
             wire::CancelToken(),
             store::ManifestError(store::ManifestError::Io{
                 store::IoError::custom(store::IoErrorKind::InvalidInput, "not a file")}));
       },
       K::ProtocolError,
       "protocol error: the device's backup metadata cannot be read: I/O: not a file"},
      {"received manifest file gone",
       [] {
         // For a file that is gone both conversions agree, down to the text, so it does not matter
         // here whether the metadata was just received.
         return from_received_files_error(
             wire::CancelToken(),
             store::ManifestError(store::ManifestError::Io{store::IoError::from_errno(ENOENT)}));
       },
       K::DestinationWriteFailed,
       "writing failed: backup metadata: I/O: " + store::IoError::from_errno(ENOENT).text},
      {"received status not written",
       [] {
         // A Plist encode error arises while writing, not while reading what the device sent, so
         // it stays Internal even on this path. The text is not compared.
         return from_received_files_error(
             wire::CancelToken(), store::ManifestError(store::ManifestError::Plist{
                                      wire::PlistError::encode("no")}));
       },
       K::Internal, ""},
      {"received read cancelled by detach",
       [] {
         // The token matters on this path too: a cancelled read becomes DeviceDisconnected when
         // the reason is a detach.
         return from_received_files_error(
             cancelled_with(wire::CancelReason::DeviceDetached), SE::Cancelled{});
       },
       K::DeviceDisconnected, ""},
      {"store path refused",
       [] { return from_store_error(store::PathRefusal{}); }, K::ProtocolError,
       "protocol error: device path refused: absolute path"},
      {"store cancelled", [] { return from_store_error(SE::Cancelled{}); },
       K::Cancelled, "cancelled"},
      {"store cancelled by detach",
       [] {
         // The plain from_store_error in the row above turns the same SE::Cancelled into
         // Cancelled. Only the variant that takes the token can tell a detach from a user's
         // cancel.
         return from_store_error_with(
             cancelled_with(wire::CancelReason::DeviceDetached),
             SE::Cancelled{});
       },
       K::DeviceDisconnected, detached},
      {"store cancelled by critical space",
       [] {
         // The reason carries no measurement, so the figure is 0. Compare SE::NoSpace, whose text
         // has no figure at all: a zero and an absent figure read differently.
         return from_store_error_with(
             cancelled_with(wire::CancelReason::CriticalSpace),
             SE::Cancelled{});
       },
       K::CriticalSpace, "the destination is almost full (0 bytes free)"},
      // transport
      {"transport broken pipe",
       [] { return from_transport_error(io(IoKind::BrokenPipe)); },
       K::DeviceDisconnected, lost},
      {"transport timed out",
       [] { return from_transport_error(io(IoKind::TimedOut)); },
       K::DeviceDisconnected, lost},
      {"transport closed",
       [] { return from_transport_error(TransportError::closed()); },
       K::DeviceDisconnected, lost},
      {"transport cancelled",
       [] { return from_transport_error(TransportError::cancelled()); },
       K::Cancelled, "cancelled"},
      {"transport deadline",
       [] { return from_transport_error(TransportError::deadline_exceeded()); },
       K::DeviceTimeout, "the device did not answer in time"},
      {"transport desync",
       [] { return from_transport_error(TransportError::desync("x")); },
       K::ProtocolError, "protocol error: stream desynchronised: x"},
      // usbmux
      {"mux unreachable",
       [] {
         // The request name is not part of the display text; a separate test below checks that the
         // error keeps it.
         return from_usbmux_failure(
             "list_devices", MuxError::unreachable(
                                 usbmux::ProblemKind::ConnectionRefused, "D"));
       },
       K::ServiceUnavailable, "usbmuxd unavailable: ConnectionRefused: D"},
      {"mux bad version",
       [] {
         // BadVersion has no detail of its own, so the text ends after the problem, without a
         // second colon.
         return from_usbmux_failure("read_pair_record",
                                    MuxError(MuxError::BadVersion{}));
       },
       K::ServiceUnavailable, "usbmuxd unavailable: UnsupportedDaemon"},
      {"mux bad device",
       [] {
         // An unknown device is an answer from a working daemon, so it must not be reported as
         // ServiceUnavailable.
         return from_usbmux_failure("connect", MuxError(MuxError::BadDevice{}));
       },
       K::DeviceNotFound, "device not found"},
      {"mux transport",
       [] { return from_usbmux_failure("connect", MuxError::cancelled()); },
       K::Cancelled, "cancelled"},
      {"mux refused port",
       [] {
         // Not to be confused with ProblemKind::ConnectionRefused above. There the daemon could
         // not be reached; here the daemon answered and the device refused the port.
         return from_usbmux_failure(
             "connect", MuxError(MuxError::ConnectionRefused{62078}));
       },
       K::ProtocolError, "protocol error: device refused port 62078"},
      // lockdown
      {"lockdown invalid host id",
       [] { return from_lockdown_failure(lockdown_device("InvalidHostID")); },
       K::DeviceNotTrusted,
       "the device does not trust this computer (InvalidHostID)"},
      {"lockdown invalid service",
       [] { return from_lockdown_failure(lockdown_device("InvalidService")); },
       K::DeviceUnsupported,
       "the device does not offer mobilebackup2 (InvalidService)"},
      {"lockdown escrow locked",
       [] { return from_lockdown_failure(lockdown_device("EscrowLocked")); },
       K::DeviceLocked, "the device is locked"},
      {"lockdown passcode required",
       [] {
         // Despite its name this one is not mapped to DeviceLocked as EscrowLocked is. It takes
         // the general path for device errors, which keeps the name in the text.
         return from_lockdown_failure(lockdown_device("PasscodeRequired"));
       },
       K::ProtocolError, "protocol error: lockdown error PasscodeRequired"},
      {"lockdown restore mode",
       [] {
         return from_lockdown_failure(lockdown::LockdownError::restore_mode());
       },
       K::DeviceRestoreMode, "the device is in restore mode"},
      {"lockdown pair record",
       [] {
         // No name came from the device here, so the parentheses hold a fixed word of the
         // program's own instead.
         return from_lockdown_failure(
             lockdown::LockdownError::pair_record_unusable("x"));
       },
       K::DeviceNotTrusted,
       "the device does not trust this computer (pair_record_unusable)"},
      {"lockdown tls rejected",
       [] {
         // TLS failures are split by kind over the next four rows: trust for rejected or bad
         // credentials, a lost connection for I/O, and a protocol error for the rest.
         return from_lockdown_failure(
             lockdown::LockdownError::tls(lockdown::TlsFailure::rejected("x")));
       },
       K::DeviceNotTrusted,
       "the device does not trust this computer (handshake_rejected)"},
      {"lockdown tls credentials",
       [] {
         // Bad credentials read exactly like an unusable pair record. The detail "x" does not
         // appear in either text.
         return from_lockdown_failure(lockdown::LockdownError::tls(
             {lockdown::TlsFailureKind::BadCredentials, "x"}));
       },
       K::DeviceNotTrusted,
       "the device does not trust this computer (pair_record_unusable)"},
      {"lockdown tls io",
       [] {
         // A handshake that broke off because of I/O says nothing about trust, so it must not ask
         // the user to trust the computer again.
         return from_lockdown_failure(
             lockdown::LockdownError::tls({lockdown::TlsFailureKind::Io, "x"}));
       },
       K::DeviceDisconnected, lost},
      {"lockdown tls other",
       [] {
         // The remaining kind keeps both its name and its detail in the text, as no fixed wording
         // covers it.
         return from_lockdown_failure(
             lockdown::LockdownError::tls(lockdown::TlsFailure::other("bad")));
       },
       K::ProtocolError, "protocol error: TLS handshake failed (Other): bad"},
      {"lockdown usbmux",
       [] {
         // The wrapped usbmux error is converted as such; nothing in the text shows that it passed
         // through lockdown.
         return from_lockdown_failure(lockdown::LockdownError::usbmux(
             MuxError::unreachable(usbmux::ProblemKind::Timeout, "slow")));
       },
       K::ServiceUnavailable, "usbmuxd unavailable: Timeout: slow"},
      {"lockdown transport",
       [] {
         // An exceeded deadline keeps its own variant through the wrapper and is not merged with a
         // lost connection.
         return from_lockdown_failure(lockdown::LockdownError::transport(
             TransportError::deadline_exceeded()));
       },
       K::DeviceTimeout, "the device did not answer in time"},
      // services
      {"service sync lock",
       [] { return from_service_error(ServiceError::sync_lock_busy()); },
       K::SyncInProgress, "another host holds the sync lock"},
      {"service lockdown",
       [] {
         // Two layers are unwrapped here, service and then lockdown. PasswordProtected gives the
         // same variant and text as EscrowLocked.
         return from_service_error(
             ServiceError::lockdown(lockdown_device("PasswordProtected")));
       },
       K::DeviceLocked, "the device is locked"},
      {"service transport",
       [] {
         // A closed transport reads the same whether it arrives bare, as in the transport rows, or
         // inside a service error.
         return from_service_error(
             ServiceError::transport(TransportError::closed()));
       },
       K::DeviceDisconnected, lost},
      {"service reply",
       [] { return from_service_error(ServiceError::unexpected_reply("odd")); },
       K::ProtocolError, ""},
      // DeviceLink
      {"devicelink version",
       [] {
         // The two numbers are major and minor and appear joined by a dot, 300 and 4 as "300.4".
         return from_device_link_error(
             DeviceLinkError::unsupported_version(300, 4));
       },
       K::DeviceUnsupported,
       "the device does not offer mobilebackup2 (DeviceLink version 300.4)"},
      {"devicelink busy",
       [] { return from_device_link_error(DeviceLinkError::busy()); },
       K::BackupRunningElsewhere, "another host is backing up the device"},
      {"devicelink hello",
       [] {
         // The device's refusal code is kept in the text, sign included.
         return from_device_link_error(DeviceLinkError::hello_refused(-4));
       },
       K::DeviceUnsupported,
       "the device does not offer mobilebackup2 (Hello refused (-4))"},
      {"devicelink transport",
       [] {
         // ConnectionReset joins BrokenPipe and TimedOut among the I/O kinds that mean a lost
         // connection.
         return from_device_link_error(
             DeviceLinkError::transport(io(IoKind::ConnectionReset)));
       },
       K::DeviceDisconnected, lost},
      {"devicelink raw",
       [] { return from_device_link_error(DeviceLinkError::raw_stream("x")); },
       K::ProtocolError, ""},
      {"devicelink cancelled by detach",
       [] {
         // The transport only knows that it was cancelled. The token's reason turns that into a
         // disconnect, with the cause "detached" rather than "link_lost".
         return from_device_link_error_with_reason(
             cancelled_with(wire::CancelReason::DeviceDetached),
             DeviceLinkError::transport(TransportError::cancelled()));
       },
       K::DeviceDisconnected, detached},
      {"devicelink cancelled by user",
       [] {
         // The same error as in the row above with another reason on the token, which shows that
         // the reason alone makes the difference.
         return from_device_link_error_with_reason(
             cancelled_with(wire::CancelReason::User),
             DeviceLinkError::transport(TransportError::cancelled()));
       },
       K::Cancelled, "cancelled"},
      {"devicelink cancelled by critical space",
       [] {
         // The same result as for a store cancelled for this reason, with the figure 0, so both
         // sides of a run report it alike.
         return from_device_link_error_with_reason(
             cancelled_with(wire::CancelReason::CriticalSpace),
             DeviceLinkError::transport(TransportError::cancelled()));
       },
       K::CriticalSpace, "the destination is almost full (0 bytes free)"},
      // ChangePassword
      {"change password io",
       [] {
         // A timeout reported by the I/O layer counts as a lost connection, not as a passed
         // deadline, which has its own row below.
         return from_change_password_error(
             DeviceLinkError::transport(io(IoKind::TimedOut)));
       },
       K::DeviceDisconnected, lost},
      {"change password closed",
       [] {
         return from_change_password_error(
             DeviceLinkError::transport(TransportError::closed()));
       },
       K::DeviceDisconnected, lost},
      {"change password cancelled",
       [] {
         // This conversion takes no token, so a cancel stays a plain Cancelled.
         return from_change_password_error(
             DeviceLinkError::transport(TransportError::cancelled()));
       },
       K::Cancelled, "cancelled"},
      {"change password deadline",
       [] {
         // This is where ChangePassword departs from the other transport conversions: a passed
         // deadline is a ProtocolError here and not DeviceTimeout.
         return from_change_password_error(
             DeviceLinkError::transport(TransportError::deadline_exceeded()));
       },
       K::ProtocolError, "protocol error: deadline exceeded"},
      // cancel reasons
      {"reason none", [] { return error_for_cancel_reason(std::nullopt); },
       K::Cancelled, "cancelled"},
      {"reason shutdown",
       [] { return error_for_cancel_reason(wire::CancelReason::Shutdown); },
       K::Cancelled, "cancelled"},
      {"reason parent",
       [] { return error_for_cancel_reason(wire::CancelReason::Parent); },
       K::Cancelled, "cancelled"},
  };
}

TEST(EngineErrors, EveryLowerErrorConvertsToItsVariant) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    BackupError e = row.convert();
    // Names are compared instead of enum values, so that a failing row prints words rather than
    // numbers.
    EXPECT_EQ(variant_name(e.kind()), variant_name(row.kind));
    // An empty expectation: the lower error's own text, which its layer fixes.
    if (!row.display.empty()) {
      EXPECT_EQ(e.display(), row.display);
    }
  }
}

// The display text leaves out the request and runs problem and detail together. This test checks
// the separate fields that callers can read instead.
TEST(EngineErrors, UsbmuxFailuresKeepTheirProblemAndRequest) {
  BackupError e = from_usbmux_failure(
      "list_devices", usbmux::MuxError::unreachable(
                          usbmux::ProblemKind::ConnectionRefused, "refused"));
  EXPECT_EQ(e.problem(), usbmux::ProblemKind::ConnectionRefused);
  EXPECT_EQ(e.request(), "list_devices");
  // The text is problem and detail alone; the prefix "usbmuxd unavailable: " is added by the
  // display form.
  EXPECT_EQ(e.text(), "ConnectionRefused: refused");
  EXPECT_EQ(base::describe_string(e),
            "ServiceUnavailable { problem: Some(ConnectionRefused), request: "
            "Some(\"list_devices\"), detail: \"ConnectionRefused: refused\" }");
  BackupError v = from_usbmux_failure(
      "connect", usbmux::MuxError(usbmux::MuxError::BadVersion{}));
  // BadVersion names no ProblemKind itself, so the conversion has to supply UnsupportedDaemon,
  // which then also serves as the whole text.
  EXPECT_EQ(v.problem(), usbmux::ProblemKind::UnsupportedDaemon);
  EXPECT_EQ(v.text(), "UnsupportedDaemon");
}

// Each case checks three separate renderings of one error: the code word, the sentence from
// display and the debug form with its field names.
TEST(EngineErrors, EachVariantHasItsCodeWordTextAndDebugForm) {
  struct Case {
    BackupError error;
    std::string_view code;
    std::string display;
    std::string debug;
  };
  // A selection of variants, with and without data. The debug form shows how each holds its data:
  // named fields in braces, a bare value in parentheses, an optional one as Some, and the name
  // alone when there is none.
  const Case cases[] = {
      {BackupError::device_error(-4), "backup.device_error",
       "the device reported ErrorCode -4", "DeviceError { code: -4 }"},
      {BackupError::setup_failed(SetupStep::SyncLock), "backup.setup_failed",
       "could not prepare the backup (setup: sync_lock)",
       "SetupFailed { step: SyncLock }"},
      {BackupError::encryption_enabled("preflight"),
       "backup.encryption_enabled", "backup encryption is on (preflight)",
       "EncryptionEnabled { stage: \"preflight\" }"},
      {BackupError::critical_space(1048576), "destination.critical_space",
       "the destination is almost full (1048576 bytes free)",
       "CriticalSpace { free_bytes: Some(1048576) }"},
      {BackupError::device_disconnected(DisconnectCause::ServiceLost),
       "device.disconnected",
       "the connection to the device was lost (service_lost)",
       "DeviceDisconnected { cause: ServiceLost }"},
      {BackupError::internal("x"), "internal", "internal error: x",
       "Internal(\"x\")"},
      {BackupError::of(K::EncryptionRequiredByPolicy),
       "encryption.required_by_policy", "a profile requires encrypted backups",
       "EncryptionRequiredByPolicy"},
      {BackupError::of(K::BackupRunning), "busy.backup_running",
       "a backup is already running", "BackupRunning"},
      {BackupError::of(K::DestinationNotFound), "destination.not_found",
       "the destination does not exist", "DestinationNotFound"},
      {BackupError::destination_not_writable("ro"), "destination.not_writable",
       "the destination is not writable: ro", "DestinationNotWritable(\"ro\")"},
      {BackupError::of(K::NoFiles), "backup.no_files",
       "the device sent no files", "NoFiles"},
      {BackupError::of(K::ResumeOtherDevice), "backup.resume_other_device",
       "the run folder belongs to another device", "ResumeOtherDevice"},
  };
  for (const Case &c : cases) {
    // The debug form serves as the label because it differs from row to row.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(base::describe_string(c.error), c.debug);
  }
  // Every variant has a distinct code word.
  std::set<std::string_view> codes;
  // The cast relies on the kinds being numbered from 0 without gaps up to kKinds - 1. A new kind
  // has to keep to that and be included in kKinds, or it escapes this check.
  for (std::size_t i = 0; i < BackupError::kKinds; ++i)
    codes.insert(code_word(static_cast<K>(i)));
  // The set drops duplicates, so two kinds sharing one code word would leave it one short.
  EXPECT_EQ(codes.size(), BackupError::kKinds);
}

} // namespace
} // namespace lk::backup
