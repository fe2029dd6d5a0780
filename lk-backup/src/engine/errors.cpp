/*
 * Turns the failures of the store, usbmux, lockdown, the services, the device link and the
 * transport into one BackupError, and gives errors their code words, messages and debug forms. The
 * converters lean on each other: a service error can hold a lockdown error, which can hold a
 * usbmux or transport error, and each layer hands the inner one down. The converters that take a
 * cancel token replace a bare cancel by what the token's reason stands for, so a detach comes out
 * as a lost connection. Names and words come from tables indexed by enum value, so both orders
 * must agree.
 */
#include "lk/backup/engine/errors.hpp"

#include <array>

#include <fmt/format.h>

#include "lk/base/log.hpp"

namespace lk::backup {

namespace {

constexpr std::string_view kErrorsTarget = "lk_backup::errors";
constexpr std::string_view kEncryptionTarget = "lk_backup::encryption";

using Kind = BackupError::Kind;

// The name goes into the debug form and the code is the word that code() returns. Both sit in one
// row, so a kind cannot have one without a place for the other.
struct KindTexts {
  std::string_view name;
  std::string_view code;
};

// Rows are found by the numeric value of Kind and must stand in the order of that enum. One row
// too many does not compile, but a missing row leaves an empty one at the end and shifts those
// after the gap, and a swapped pair goes unnoticed by the compiler.
constexpr std::array<KindTexts, BackupError::kKinds> kKindTexts = {{
    {"ServiceUnavailable", "service.unavailable"},
    {"ProtocolError", "service.protocol_error"},
    {"DeviceNotFound", "device.not_found"},
    {"DeviceDisconnected", "device.disconnected"},
    {"DeviceNotTrusted", "device.not_trusted"},
    {"DeviceLocked", "device.locked"},
    {"DeviceTimeout", "device.timeout"},
    {"DeviceRestoreMode", "device.restore_mode"},
    {"DeviceUnsupported", "device.unsupported"},
    {"EncryptionRequiredByPolicy", "encryption.required_by_policy"},
    {"EncryptionEnabled", "backup.encryption_enabled"},
    {"SetupFailed", "backup.setup_failed"},
    {"DeviceError", "backup.device_error"},
    {"AbortedByDevice", "backup.aborted_by_device"},
    {"RefusedByDevice", "backup.refused_by_device"},
    {"NoFiles", "backup.no_files"},
    {"VerificationFailed", "backup.verification_failed"},
    {"BaseUnusable", "backup.base_unusable"},
    {"ResumeUnusable", "backup.resume_unusable"},
    {"ResumeOtherRun", "backup.resume_other_run"},
    {"ResumeOtherDevice", "backup.resume_other_device"},
    {"ResumeStale", "backup.resume_stale"},
    {"DestinationNotFound", "destination.not_found"},
    {"DestinationNotWritable", "destination.not_writable"},
    {"DestinationNotEmpty", "destination.not_empty"},
    {"DestinationWriteFailed", "destination.write_failed"},
    {"DestinationBusy", "destination.busy"},
    {"CriticalSpace", "destination.critical_space"},
    {"LinksUnsupported", "destination.links_unsupported"},
    {"BackupRunning", "busy.backup_running"},
    {"BackupRunningElsewhere", "busy.backup_running_elsewhere"},
    {"SyncInProgress", "busy.sync_in_progress"},
    {"Cancelled", "cancelled"},
    {"Internal", "internal"},
}};

using WordName = std::pair<std::string_view, std::string_view>;
// In this table and the two after it the first text is the wire word and the second the variant
// name. The position is the enum value, so a new value needs its row at the same place.
constexpr WordName kCauses[] = {{"detached", "Detached"},
                                {"link_lost", "LinkLost"},
                                {"service_lost", "ServiceLost"}};
constexpr WordName kSteps[] = {
    {"list_devices", "ListDevices"},   {"pair_record", "PairRecord"},
    {"lockdown", "Lockdown"},          {"tls", "Tls"},
    {"start_service", "StartService"}, {"sync_lock", "SyncLock"},
    {"device_link", "DeviceLink"}};
constexpr WordName kEvidence[] = {{"detach_event", "DetachEvent"},
                                  {"same_id", "SameId"},
                                  {"changed_id", "ChangedId"},
                                  {"not_listed", "NotListed"},
                                  {"no_id", "NoId"},
                                  {"no_answer", "NoAnswer"}};

// Requires the values of E to run from 0 to N - 1, as the index is not checked. For example, a
// SetupStep with the value 3 reads the fourth row of kSteps and gives "tls", while name_of gives
// "Tls" for it.
template <class E, std::size_t N>
std::string_view word_of(const WordName (&table)[N], E v) {
  return table[static_cast<std::size_t>(v)].first;
}
template <class E, std::size_t N>
std::string_view name_of(const WordName (&table)[N], E v) {
  return table[static_cast<std::size_t>(v)].second;
}

} // namespace

std::string_view mux_problem_name(MuxProblem problem) {
  return usbmux::variant_name(problem);
}

std::string_view wire_word(DisconnectCause cause) {
  return word_of(kCauses, cause);
}
std::string_view variant_name(DisconnectCause cause) {
  return name_of(kCauses, cause);
}
std::string_view wire_word(SetupStep step) { return word_of(kSteps, step); }
std::string_view variant_name(SetupStep step) { return name_of(kSteps, step); }
std::string_view wire_word(DetachEvidence evidence) {
  return word_of(kEvidence, evidence);
}
std::string_view variant_name(DetachEvidence evidence) {
  return name_of(kEvidence, evidence);
}

std::string_view variant_name(BackupError::Kind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)].name;
}
std::string_view code_word(BackupError::Kind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)].code;
}

// ---- makers
// -----------------------------------------------------------------------------

BackupError
BackupError::service_unavailable(std::optional<MuxProblem> problem,
                                 std::optional<std::string_view> request,
                                 std::string detail) {
  BackupError e(Kind::ServiceUnavailable);
  e.problem_ = problem;
  e.request_ = request;
  e.text_ = std::move(detail);
  return e;
}

// Writes one maker for each kind whose whole payload is a text. A new kind of this sort also needs
// a case in display and one in describe, or its text is stored but not printed.
#define LK_TEXT_MAKER(fn, K)                                                   \
  BackupError BackupError::fn(std::string text) {                              \
    BackupError e(Kind::K);                                                    \
    e.text_ = std::move(text);                                                 \
    return e;                                                                  \
  }
LK_TEXT_MAKER(protocol_error, ProtocolError)
LK_TEXT_MAKER(device_not_trusted, DeviceNotTrusted)
LK_TEXT_MAKER(device_unsupported, DeviceUnsupported)
LK_TEXT_MAKER(resume_unusable, ResumeUnusable)
LK_TEXT_MAKER(destination_not_writable, DestinationNotWritable)
LK_TEXT_MAKER(destination_write_failed, DestinationWriteFailed)
LK_TEXT_MAKER(destination_busy, DestinationBusy)
LK_TEXT_MAKER(internal, Internal)
#undef LK_TEXT_MAKER

BackupError BackupError::device_disconnected(DisconnectCause cause) {
  BackupError e(Kind::DeviceDisconnected);
  e.cause_ = cause;
  return e;
}

BackupError BackupError::encryption_enabled(std::string_view stage) {
  BackupError e(Kind::EncryptionEnabled);
  e.stage_ = stage;
  return e;
}

BackupError BackupError::setup_failed(SetupStep step) {
  BackupError e(Kind::SetupFailed);
  e.step_ = step;
  return e;
}

// The number is kept as the device gave it and only printed, so a code nobody has met before still
// reaches the message.
BackupError BackupError::device_error(std::int64_t code) {
  BackupError e(Kind::DeviceError);
  e.code_ = code;
  return e;
}

// An empty value means that the free space was not measured, which display tells apart from a
// measured figure.
BackupError BackupError::critical_space(std::optional<std::uint64_t> free_bytes) {
  BackupError e(Kind::CriticalSpace);
  e.free_bytes_ = free_bytes;
  return e;
}

// The text is the short code of the check that rejected the base; the cause adds why, where that
// is known.
BackupError BackupError::base_unusable(std::string check_code, std::string_view cause) {
  BackupError e(Kind::BaseUnusable);
  e.text_ = std::move(check_code);
  // Only the two causes that display can word are stored, and by their constants instead of the
  // caller's argument. Any other cause leaves base_cause_ unset, and the message then shows the
  // check code alone.
  if (cause == kB9LinksUnsupported)
    e.base_cause_ = kB9LinksUnsupported;
  else if (cause == kB9NoRoom)
    e.base_cause_ = kB9NoRoom;
  return e;
}

// ---- texts
// --------------------------------------------------------------------------------

std::string_view BackupError::code() const { return code_word(kind_); }

// The human-readable message. The switch has no default, so a compiler that warns about unhandled
// enum values can point at a kind added without a text.
std::string BackupError::display() const {
  switch (kind_) {
  case Kind::ServiceUnavailable:
    return fmt::format("usbmuxd unavailable: {}", text_);
  case Kind::ProtocolError:
    return fmt::format("protocol error: {}", text_);
  case Kind::DeviceNotFound:
    return "device not found";
  case Kind::DeviceDisconnected:
    // The wire word is used here, not the variant name: a LinkLost cause reads "the connection to
    // the device was lost (link_lost)".
    return fmt::format("the connection to the device was lost ({})",
                       wire_word(cause_));
  case Kind::DeviceNotTrusted:
    return fmt::format("the device does not trust this computer ({})", text_);
  case Kind::DeviceLocked:
    return "the device is locked";
  case Kind::DeviceTimeout:
    return "the device did not answer in time";
  case Kind::DeviceRestoreMode:
    return "the device is in restore mode";
  case Kind::DeviceUnsupported:
    return fmt::format("the device does not offer mobilebackup2 ({})", text_);
  case Kind::EncryptionRequiredByPolicy:
    return "a profile requires encrypted backups";
  case Kind::EncryptionEnabled:
    return fmt::format("backup encryption is on ({})", stage_);
  case Kind::SetupFailed:
    return fmt::format("could not prepare the backup (setup: {})",
                       wire_word(step_));
  case Kind::DeviceError:
    return fmt::format("the device reported ErrorCode {}", code_);
  case Kind::AbortedByDevice:
    return "the backup was cancelled on the device";
  case Kind::RefusedByDevice:
    return "the device refused to start the backup";
  case Kind::NoFiles:
    return "the device sent no files";
  case Kind::VerificationFailed:
    return "verification of the finished backup failed";
  case Kind::BaseUnusable:
    // The two stored causes get their own wording; everything else falls through to the bare check
    // code below.
    if (base_cause_ == kB9LinksUnsupported)
      return fmt::format("the base is unusable ({}: links unsupported)", text_);
    if (base_cause_ == kB9NoRoom)
      return fmt::format("the base is unusable ({}: the copies do not fit)", text_);
    return fmt::format("the base is unusable ({})", text_);
  case Kind::ResumeUnusable:
    return fmt::format("the run folder cannot be continued ({})", text_);
  case Kind::ResumeOtherRun:
    return "the resume token belongs to another run folder";
  case Kind::ResumeOtherDevice:
    return "the run folder belongs to another device";
  case Kind::ResumeStale:
    return "the resume token is stale";
  case Kind::DestinationNotFound:
    return "the destination does not exist";
  case Kind::DestinationNotWritable:
    return fmt::format("the destination is not writable: {}", text_);
  case Kind::DestinationNotEmpty:
    return "the run folder is not empty";
  case Kind::DestinationWriteFailed:
    return fmt::format("writing failed: {}", text_);
  case Kind::DestinationBusy:
    return fmt::format("a file is in use by another process: {}", text_);
  case Kind::CriticalSpace:
    // Without a figure the message says full and gives no number, because none was measured at the
    // failing write. The check also guards the dereference below.
    if (!free_bytes_)
      return "the destination is full";
    return fmt::format("the destination is almost full ({} bytes free)",
                       *free_bytes_);
  case Kind::LinksUnsupported:
    return "the destination does not support hard links";
  case Kind::BackupRunning:
    return "a backup is already running";
  case Kind::BackupRunningElsewhere:
    return "another host is backing up the device";
  case Kind::SyncInProgress:
    return "another host holds the sync lock";
  case Kind::Cancelled:
    return "cancelled";
  case Kind::Internal:
    return fmt::format("internal error: {}", text_);
  }
  // Reached only with a value that is not one of the enumerators, as each case above returns.
  return {};
}

// The debug form, for logs rather than for users. Kinds with a single text print it as a tuple,
// kinds with named data print it as a struct, and kinds without data print their name alone.
base::FmtResult BackupError::describe(base::Formatter &f) const {
  std::string_view name = variant_name(kind_);
  switch (kind_) {
  case Kind::ServiceUnavailable:
    return base::DebugStruct(f, name)
        .field("problem", problem_)
        .field("request", request_)
        .field("detail", text_)
        .finish();
  case Kind::BaseUnusable:
    // The second field appears only when base_unusable recognised the cause, so its absence shows
    // that none was stored.
    if (!base_cause_.empty())
      return base::DebugTuple(f, name).field(text_).field(base_cause_).finish();
    return base::DebugTuple(f, name).field(text_).finish();
  case Kind::ProtocolError:
  case Kind::DeviceNotTrusted:
  case Kind::DeviceUnsupported:
  case Kind::ResumeUnusable:
  case Kind::DestinationNotWritable:
  case Kind::DestinationWriteFailed:
  case Kind::DestinationBusy:
  case Kind::Internal:
    return base::DebugTuple(f, name).field(text_).finish();
  case Kind::DeviceDisconnected:
    return base::DebugStruct(f, name).field("cause", cause_).finish();
  case Kind::EncryptionEnabled:
    return base::DebugStruct(f, name).field("stage", stage_).finish();
  case Kind::SetupFailed:
    return base::DebugStruct(f, name).field("step", step_).finish();
  case Kind::DeviceError:
    return base::DebugStruct(f, name).field("code", code_).finish();
  case Kind::CriticalSpace:
    return base::DebugStruct(f, name).field("free_bytes", free_bytes_).finish();
  // Meant for kinds that carry no data. A new kind with data also lands here without a compiler
  // warning, and its data would be missing from the logs.
  default:
    return f.write(name);
  }
}

std::string_view variant_name(WriteFailure::Kind kind) {
  // Ordered like WriteFailure::Kind, whose value is the index.
  static constexpr std::string_view kNames[] = {"NoSpace", "Write", "Aborted"};
  return kNames[static_cast<std::size_t>(kind)];
}

base::FmtResult WriteFailure::describe(base::Formatter &f) const {
  switch (kind) {
  case Kind::NoSpace:
    return base::DebugStruct(f, "NoSpace").field("free", free).finish();
  case Kind::Write:
    return base::DebugTuple(f, "Write").field(text).finish();
  // Leaves the switch for the common return, which also serves a value outside the enum.
  case Kind::Aborted:
    break;
  }
  return f.write("Aborted");
}

std::string_view variant_name(FileOpStatus::Kind kind) {
  // Ordered like FileOpStatus::Kind. Unlike kKindTexts the array takes its size from its rows, so
  // a forgotten row makes the last kind read past the end.
  static constexpr std::string_view kNames[] = {
      "Ok",      "NotFound", "NotADirectory", "IsADirectory",
      "NoSpace", "Io",       "Refused"};
  return kNames[static_cast<std::size_t>(kind)];
}

base::FmtResult FileOpStatus::describe(base::Formatter &f) const {
  // Refused is the one kind whose text is printed; for the others the name says all that is shown.
  if (kind == Kind::Refused)
    return base::DebugTuple(f, "Refused").field(text).finish();
  return f.write(variant_name(kind));
}

std::string_view variant_name(ItemKind::Tag tag) {
  // Ordered like ItemKind::Tag, and used by describe below for each tag, with or without a
  // payload.
  static constexpr std::string_view kNames[] = {
      "Root",       "Metadata", "StagedMetadata", "Blob",
      "StagedBlob", "Folder",   "Other"};
  return kNames[static_cast<std::size_t>(tag)];
}

namespace {
// Indexed by the metadata field of ItemKind, so its order must follow that enum: the value 1 gives
// "Status".
constexpr std::string_view kMetadataNames[] = {"Info", "Status",
                                               "ManifestPlist", "ManifestDb"};
} // namespace

// The tag decides which field is read: metadata for the two metadata tags, file_id for the two
// blob tags. The other tags print their name only, so a value left in an unused field does not
// show up.
base::FmtResult ItemKind::describe(base::Formatter &f) const {
  switch (tag) {
  case Tag::Metadata:
  case Tag::StagedMetadata:
    return base::DebugTuple(f, variant_name(tag))
        .field(base::Bare{kMetadataNames[static_cast<std::size_t>(metadata)]})
        .finish();
  case Tag::Blob:
  case Tag::StagedBlob:
    return base::DebugTuple(f, variant_name(tag)).field(file_id).finish();
  default:
    return f.write(variant_name(tag));
  }
}

base::FmtResult DevicePath::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "DevicePath")
      .field("text", text)
      .field("kind", kind)
      .finish();
}

// ---- conversions
// --------------------------------------------------------------------------

BackupError error_for_cancel_reason(std::optional<wire::CancelReason> reason) {
  // An empty reason compares unequal to both values tested here, so a token without a reason ends
  // in the plain cancelled error. A detach becomes a lost connection instead, as the user did not
  // ask for that stop.
  if (reason == wire::CancelReason::DeviceDetached)
    return BackupError::device_disconnected(DisconnectCause::Detached);
  if (reason == wire::CancelReason::CriticalSpace)
    return BackupError::critical_space(0);
  return BackupError::cancelled();
}

BackupError from_store_error(store::StoreError error) {
  using SE = store::StoreError;
  // Visits the alternative that the error holds and picks the branch at compile time. The order
  // inside the Io branch matters: a full disk is recognised first, then a lock file that may not
  // be opened, and what is left is a failed write naming operation, path and cause.
  return std::visit(
      [](const auto &e) -> BackupError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SE::Io>) {
          // Full disks are told by the platform's codes for them
          // (ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL on Windows, ENOSPC and
          // EDQUOT here), never by raw numbers.
          // No figure: what is free now was not measured where the write failed.
          if (e.source.is_disk_full())
            return BackupError::critical_space(std::nullopt);
          // A lock file that the file system refuses to open for writing: no run can be
          // held in this folder.
          if (e.op == "lock" && store::classify_io_error(e.source) == store::IoClass::AccessDenied)
            return BackupError::destination_not_writable(
                fmt::format("{} {}: {}", e.op, store::path_text(e.path), e.source.display()));
          return BackupError::destination_write_failed(fmt::format(
              "{} {}: {}", e.op, store::path_text(e.path), e.source.display()));
        } else if constexpr (std::is_same_v<T, SE::NoSpace>) {
          return BackupError::critical_space(std::nullopt);
        } else if constexpr (std::is_same_v<T, SE::CriticalSpace>) {
          // Here the store did measure the free space, so the figure is passed on, unlike for
          // NoSpace above.
          return BackupError::critical_space(e.free);
        } else if constexpr (std::is_same_v<T, SE::InUse>) {
          return BackupError::destination_busy(store::path_text(e.path));
        } else if constexpr (std::is_same_v<T, SE::LinksUnsupported>) {
          return BackupError::of(Kind::LinksUnsupported);
        } else if constexpr (std::is_same_v<T, SE::RunFolderNotEmpty>) {
          return BackupError::of(Kind::DestinationNotEmpty);
        } else if constexpr (std::is_same_v<T, SE::BaseRejected>) {
          // Only the space check B9Space adds a cause, which makes display say that the copies do
          // not fit. Other checks are reported by their short code alone.
          return BackupError::base_unusable(
              std::string(store::short_code(e.check)),
              e.check == store::BaseCheck::B9Space ? kB9NoRoom : std::string_view());
        } else if constexpr (std::is_same_v<T, SE::ResumeRejected>) {
          return BackupError::resume_unusable(
              std::string(store::short_code(e.check)));
        } else if constexpr (std::is_same_v<T, SE::ResumeOtherRun>) {
          return BackupError::of(Kind::ResumeOtherRun);
        } else if constexpr (std::is_same_v<T, SE::ResumeStale>) {
          return BackupError::of(Kind::ResumeStale);
        } else if constexpr (std::is_same_v<T, SE::JournalCorrupt>) {
          return BackupError::destination_write_failed(
              fmt::format("journal: {}", e.detail));
        } else if constexpr (std::is_same_v<T, SE::VerificationFailed>) {
          return BackupError::of(Kind::VerificationFailed);
        } else if constexpr (std::is_same_v<T, SE::Manifest>) {
          // The file system failing under a reader (a file gone or in use meanwhile) is the
          // destination's, as for any other file of the store, and the run resumes. What the
          // files of the device or of a base say is answered where they are read; what comes
          // here is the program's own failure.
          if (const auto *io = std::get_if<store::ManifestError::Io>(&e.error.v);
              io != nullptr && io->error.code != 0) {
            // Same rule as for Io above: a full disk is reported as such and without a figure, not
            // as a general write failure.
            if (io->error.is_disk_full()) return BackupError::critical_space(std::nullopt);
            return BackupError::destination_write_failed(
                fmt::format("backup metadata: {}", e.error.display()));
          }
          // Also taken by an Io error with code 0, which carries no failure of the operating
          // system. Callers that read files from the device should have gone through
          // from_received_files_error, which reports these as a protocol error.
          return BackupError::internal(
              fmt::format("backup metadata: {}", e.error.display()));
        } else if constexpr (std::is_same_v<T, SE::PathRefused>) {
          return BackupError::protocol_error(
              fmt::format("device path refused: {}", e.refusal.display()));
        } else {
          // Stops the build when StoreError gains an alternative that has no branch above, instead
          // of letting it pass as a cancel.
          static_assert(std::is_same_v<T, SE::Cancelled>);
          return BackupError::cancelled();
        }
      },
      error.value());
}

// A cancelled store operation only says that it stopped; the token knows why. With the reason
// CriticalSpace the caller gets critical_space, with DeviceDetached a lost connection. Errors
// other than Cancelled ignore the token, even if it was cancelled in the meantime.
BackupError from_store_error_with(const wire::CancelToken &token,
                                  store::StoreError error) {
  if (error.is<store::StoreError::Cancelled>())
    return error_for_cancel_reason(token.reason());
  return from_store_error(std::move(error));
}

// Tells whether the content of the received metadata is at fault, so that only a new transfer can
// help. An Io error with code 5 gives false, since the system failed; one with code 0 gives true.
// A plist error gives true unless it arose while encoding. Other manifest errors give true, and
// errors that are not about the manifest give false. reading_failed journals a new transfer on
// this answer, so a wrong true costs a transfer.
bool is_unreadable_device_data(const store::StoreError &error) {
  const auto *m = error.get_if<store::StoreError::Manifest>();
  if (m == nullptr) return false;
  // The file system failing under a reader is the destination's; a Status.plist that cannot
  // be written is the program's own.
  if (const auto *io = m->error.get_if<store::ManifestError::Io>(); io != nullptr)
    return io->error.code == 0;
  if (const auto *p = m->error.get_if<store::ManifestError::Plist>(); p != nullptr)
    return p->error.kind != wire::PlistError::Kind::Encode;
  return true;
}

BackupError from_received_files_error(const wire::CancelToken &token,
                                      store::StoreError error) {
  if (!is_unreadable_device_data(error))
    return from_store_error_with(token, std::move(error));
  // The pointer cannot be null: the test above lets only errors that hold a Manifest come this
  // far. from_store_error would call the same error internal, but here the files came from the
  // device, so it is a protocol error.
  const auto &m = *error.get_if<store::StoreError::Manifest>();
  return BackupError::protocol_error(
      fmt::format("the device's backup metadata cannot be read: {}", m.error.display()));
}

BackupError from_transport_error(wire::TransportError error) {
  using TK = wire::TransportError::Kind;
  switch (error.kind()) {
  case TK::Io: {
    // The detail may be absent, and then counts as Other. The kind only decides whether the error
    // is logged: the four usual signs of a dropped connection stay quiet, anything else leaves a
    // debug line. Both end as LinkLost.
    auto k = error.io_error() ? error.io_error()->kind : wire::IoKind::Other;
    bool disconnect = k == wire::IoKind::ConnectionReset ||
                      k == wire::IoKind::ConnectionAborted ||
                      k == wire::IoKind::BrokenPipe ||
                      k == wire::IoKind::UnexpectedEof;
    if (!disconnect)
      LK_DEBUG(kErrorsTarget, "transport error",
               {"error", base::log::display(error)});
    return BackupError::device_disconnected(DisconnectCause::LinkLost);
  }
  case TK::Closed:
    return BackupError::device_disconnected(DisconnectCause::LinkLost);
  // The token's reason is not known here. Callers that hold the token put it in afterwards, as
  // from_device_link_error_with_reason does.
  case TK::Cancelled:
    return BackupError::cancelled();
  case TK::DeadlineExceeded:
    return BackupError::device_timeout();
  // These mean that the stream or the endpoint is not as expected, not that the link was lost.
  // They are listed rather than caught by a default, so that a compiler can warn about a new kind.
  case TK::FrameTooLarge:
  case TK::Desync:
  case TK::InvalidEndpoint:
  case TK::UnsupportedEndpoint:
    break;
  }
  return BackupError::protocol_error(error.display());
}

// The request names what was being asked of the daemon and is kept in the error for the two cases
// where the service itself is unavailable.
BackupError from_usbmux_failure(std::string_view request,
                                usbmux::MuxError error) {
  using MK = usbmux::MuxError::Kind;
  switch (error.kind()) {
  case MK::Unreachable: {
    const auto *u = error.get<usbmux::MuxError::Unreachable>();
    // The problem is stored as a value for code to test and is also put in front of the detail,
    // since display prints only the text.
    return BackupError::service_unavailable(
        u->kind, request,
        fmt::format("{}: {}", mux_problem_name(u->kind), u->detail));
  }
  case MK::BadVersion:
    // The daemon answered, but with a version that cannot be used, so this counts as an
    // unavailable service and not as a protocol error.
    return BackupError::service_unavailable(MuxProblem::UnsupportedDaemon,
                                            request, "UnsupportedDaemon");
  case MK::BadDevice:
    return BackupError::device_not_found();
  // The kind says that a transport error is held, so the pointer is followed without a check; the
  // same holds for the nested errors in the converters below.
  case MK::Transport:
    return from_transport_error(*error.transport_error());
  case MK::BadCommand:
  case MK::ConnectionRefused:
  case MK::BadMessage:
  case MK::PairRecordStorage:
  case MK::Protocol:
  case MK::Plist:
    break;
  }
  return BackupError::protocol_error(error.display());
}

BackupError from_lockdown_failure(lockdown::LockdownError error) {
  using LK = lockdown::LockdownError::Kind;
  using C = lockdown::LockdownErrorCode;
  switch (error.kind()) {
  case LK::Device: {
    const auto *d = error.device_error();
    // Groups the device's codes by what can be done about them: an unknown host needs trust, a
    // refused service is not offered, and a locked device needs unlocking. The remaining codes
    // keep their error text inside a protocol error.
    switch (d->code) {
    case C::MissingHostID:
    case C::InvalidHostID:
      return BackupError::device_not_trusted(d->error);
    case C::InvalidService:
    case C::ServiceProhibited:
      return BackupError::device_unsupported(d->error);
    case C::PasswordProtected:
    case C::EscrowLocked:
      return BackupError::device_locked();
    default:
      return BackupError::protocol_error(
          fmt::format("lockdown error {}", d->error));
    }
  }
  case LK::RestoreMode:
    return BackupError::of(Kind::DeviceRestoreMode);
  case LK::UnexpectedReply:
    return BackupError::protocol_error(error.display());
  case LK::PairRecordUnusable:
    // The same word as for BadCredentials below, so a pair record that cannot be used reads alike
    // whether it is noticed before or during the handshake.
    return BackupError::device_not_trusted("pair_record_unusable");
  case LK::Tls: {
    const auto *t = error.tls_failure();
    // A rejected handshake is taken as missing trust and not as a broken connection. Only an Io
    // failure counts as a lost link, and Other keeps its kind and detail in the message.
    switch (t->kind) {
    case lockdown::TlsFailureKind::HandshakeRejected:
      return BackupError::device_not_trusted("handshake_rejected");
    case lockdown::TlsFailureKind::BadCredentials:
      return BackupError::device_not_trusted("pair_record_unusable");
    case lockdown::TlsFailureKind::Io:
      return BackupError::device_disconnected(DisconnectCause::LinkLost);
    case lockdown::TlsFailureKind::Other:
      break;
    }
    return BackupError::protocol_error(fmt::format(
        "TLS handshake failed ({}): {}", variant_name(t->kind), t->detail));
  }
  case LK::Usbmux:
    // Lockdown does not say which usbmux request failed, so the fixed word "connect" is given as
    // the request.
    return from_usbmux_failure("connect", *error.mux_error());
  case LK::Transport:
    return from_transport_error(*error.transport_error());
  case LK::Plist:
    break;
  }
  return BackupError::protocol_error(error.display());
}

// A busy sync lock is the one failure that this layer names itself; lockdown and transport errors
// go to their own converters, and the rest becomes a protocol error with the full text.
BackupError from_service_error(services::ServiceError error) {
  using SK = services::ServiceError::Kind;
  switch (error.kind()) {
  case SK::SyncLockBusy:
    return BackupError::of(Kind::SyncInProgress);
  case SK::Lockdown:
    return from_lockdown_failure(*error.lockdown_error());
  case SK::Transport:
    return from_transport_error(*error.transport_error());
  case SK::Afc:
  case SK::UnexpectedReply:
  case SK::Plist:
    break;
  }
  return BackupError::protocol_error(error.display());
}

BackupError from_device_link_error(devicelink::DeviceLinkError error) {
  using DK = devicelink::DeviceLinkError::Kind;
  switch (error.kind()) {
  case DK::UnsupportedVersion: {
    const auto *v =
        error.get<devicelink::DeviceLinkError::UnsupportedVersion>();
    // Version 400 with minor 0 displays as "the device does not offer mobilebackup2 (DeviceLink
    // version 400.0)".
    return BackupError::device_unsupported(
        fmt::format("DeviceLink version {}.{}", v->major, v->minor));
  }
  case DK::Busy:
    // Busy is the device's answer, so it is reported as a backup by another host and not as
    // BackupRunning, which speaks of one already running here.
    return BackupError::of(Kind::BackupRunningElsewhere);
  case DK::HelloRefused:
    return BackupError::device_unsupported(fmt::format(
        "Hello refused ({})",
        error.get<devicelink::DeviceLinkError::HelloRefused>()->code));
  case DK::Transport:
    return from_transport_error(*error.transport_error());
  case DK::NotDeviceLinkMessage:
  case DK::BadArguments:
  case DK::RawStream:
  case DK::Plist:
    break;
  }
  return BackupError::protocol_error(error.display());
}

BackupError
from_device_link_error_with_reason(const wire::CancelToken &token,
                                   devicelink::DeviceLinkError error) {
  BackupError e = from_device_link_error(std::move(error));
  // Tested on the converted error, because a cancel sits inside the transport error and shows
  // itself only after the conversion. Without this step a detach would be reported as a plain
  // cancel.
  if (e.is_cancelled())
    return error_for_cancel_reason(token.reason());
  return e;
}

// Errors while the backup password is being changed get a narrower mapping than
// from_device_link_error: only a lost link and a cancel are told apart. Everything else, a passed
// deadline included, is a protocol error that keeps its full text.
BackupError from_change_password_error(devicelink::DeviceLinkError error) {
  if (const auto *t = error.transport_error()) {
    if (t->kind() == wire::TransportError::Kind::Io ||
        t->kind() == wire::TransportError::Kind::Closed) {
      LK_DEBUG(kEncryptionTarget, "connection lost during ChangePassword",
               {"error", base::log::display(error)});
      return BackupError::device_disconnected(DisconnectCause::LinkLost);
    }
    // No token is passed in, so the cancel comes back without its reason.
    if (t->kind() == wire::TransportError::Kind::Cancelled)
      return BackupError::cancelled();
  }
  return BackupError::protocol_error(error.display());
}

} // namespace lk::backup
