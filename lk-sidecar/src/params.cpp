/*
 * Turns the JSON params of each request into typed structs, and renders those structs for debug
 * output. A decoder creates a struct holding its defaults, builds an array of Field entries that
 * bind wire keys to its members, and passes both to decode_with, which runs detail::decode_struct
 * and hands back either the filled struct or an error text. Because the entries hold references to
 * the struct, they live only as long as the decoder's call. Enum words come from shared tables
 * indexed by enum value, used both for reading and for writing. Since decode_struct also accepts
 * arrays, the order of a field array is part of the wire format.
 */
#include "lk/sidecar/params.hpp"

#include <array>

#include "lk/base/time.hpp"
#include "params_decode.hpp"

namespace lk::sidecar {

using base::Json;
using detail::DecodeCtx;
using detail::DecodeResult;
using detail::Field;
using detail::FieldKind;

namespace {

// Wire words in value order; the error texts list them in this order too.
constexpr std::array<std::string_view, 5> kLogLevelWords = {"error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 2> kShutdownModeWords = {"graceful", "now"};
constexpr std::array<std::string_view, 4> kDeviceInfoPartWords = {"facts", "trust", "encryption", "storage"};
constexpr std::array<std::string_view, 4> kRequestedModeWords = {"auto", "full", "incremental", "resume"};
constexpr std::array<std::string_view, 3> kLinkPolicyWords = {"link_or_copy", "copy", "link"};
constexpr std::array<std::string_view, 2> kFolderLayoutWords = {"nested", "flat"};
constexpr std::array<std::string_view, 2> kFreeSpaceAnswerWords = {"large", "actual"};
constexpr std::array<std::string_view, 3> kInfoModeWords = {"minimal", "full", "none"};
constexpr std::array<std::string_view, 3> kBackupCancelReasonWords = {"user", "critical_space", "shutdown"};

// Falls back to "?" when the value has no word, so rendering never reads past the table. With the
// shutdown words, value 1 gives "now" and value 2 gives "?".
template <std::size_t N, class E>
std::string_view word_at(const std::array<std::string_view, N>& words, E v) {
  auto i = static_cast<std::size_t>(v);
  return i < N ? words[i] : std::string_view("?");
}

// At namespace scope because the closures below keep references to it after the builder returns.
constexpr DecodeCtx kPlain{};

// Field builders: each binds a wire key to a member of the struct under construction.
Field text(std::string_view key, FieldKind kind, std::string& out, const DecodeCtx& ctx = kPlain) {
  // Captures both out and ctx by reference, so each must outlive the Field; a temporary context
  // would dangle by the time decode_struct runs the closure.
  return {key, kind, [&out, &ctx](const Json& v) { return detail::read_text(v, out, ctx); }};
}

// The string is read into a local and stored only on success, so a wrong type leaves out as it
// was. JSON null does not get this far: decode_struct skips it for Optional fields, and the member
// stays unset.
Field opt_text(std::string_view key, std::optional<std::string>& out) {
  return {key, FieldKind::Optional, [&out](const Json& v) -> DecodeResult {
            std::string s;
            if (auto r = detail::read_text(v, s, kPlain); !r) return r;
            out = std::move(s);
            return {};
          }};
}

// Defaulted means an absent key keeps the struct's initial value. An explicit null is not the same
// as absent here: it reaches read_bool and fails as a wrong type.
Field boolean(std::string_view key, bool& out) {
  return {key, FieldKind::Defaulted, [&out](const Json& v) { return detail::read_bool(v, out, kPlain); }};
}

Field u64(std::string_view key, std::uint64_t& out) {
  return {key, FieldKind::Defaulted, [&out](const Json& v) { return detail::read_u64(v, out, kPlain); }};
}

// Required, unlike the u64 builder above; a 32-bit field with a default needs a builder of its own
// or a kind parameter.
Field u32(std::string_view key, std::uint32_t& out) {
  return {key, FieldKind::Required, [&out](const Json& v) { return detail::read_u32(v, out, kPlain); }};
}

// The table is captured by reference, so it must have static storage, as the word tables at the
// top do. The enum's values must match the table's positions.
template <class E, std::size_t N>
Field word(std::string_view key, E& out, const std::array<std::string_view, N>& words) {
  return {key, FieldKind::Defaulted,
          [&out, &words](const Json& v) { return detail::read_word(v, out, words, kPlain); }};
}

// Decodes into a plain E first, so the optional becomes engaged only after the word was
// recognised.
template <class E, std::size_t N>
Field opt_word(std::string_view key, std::optional<E>& out, const std::array<std::string_view, N>& words) {
  return {key, FieldKind::Optional, [&out, &words](const Json& v) -> DecodeResult {
            E e{};
            if (auto r = detail::read_word(v, e, words, kPlain); !r) return r;
            out = e;
            return {};
          }};
}

// Runs a decoder that returns a whole value and moves it into the member, so a failed inner decode
// leaves the member at its default. The inner error text is passed up unchanged, without the key
// in front of it.
template <class T, class Fn>
Field nested(std::string_view key, FieldKind kind, T& out, Fn decode) {
  return {key, kind, [&out, decode](const Json& v) -> DecodeResult {
            auto r = decode(v);
            if (!r) return make_unexpected(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}

// The entries in fields already refer to the caller's struct. Taking out as an rvalue reference
// moves nothing yet: decode_struct fills that same object, and only the return moves it. Taking it
// by value would return an untouched copy while the entries wrote to the original. Callers must
// pass std::move(out), since an lvalue would make T a reference type.
template <class T, std::size_t N>
Decoded<T> decode_with(const Json& value, std::string_view name, const std::array<Field, N>& fields, T&& out,
                       const DecodeCtx& ctx = kPlain) {
  auto r = detail::decode_struct(value, name, std::span<const Field>(fields), ctx);
  if (!r) return make_unexpected(std::move(r.error()));
  return std::move(out);
}

// For a word that stands alone as a whole value or as a list item, without a key of its own.
template <class E, std::size_t N>
Decoded<E> decode_word(const Json& value, const std::array<std::string_view, N>& words) {
  E e{};
  auto r = detail::read_word(value, e, words, kPlain);
  if (!r) return make_unexpected(std::move(r.error()));
  return e;
}

// Both bounds are required. The map {"min":1,"max":2} and the array [1,2] give the same result.
Decoded<VersionRange> decode_version_range(const Json& value) {
  VersionRange out;
  std::array fields = {u32("min", out.min), u32("max", out.max)};
  return decode_with(value, "VersionRange", fields, std::move(out));
}

// Nothing here is required, so an empty map decodes to the struct's defaults.
Decoded<LogSettings> decode_log_settings(const Json& value) {
  LogSettings out;
  std::array fields = {word("level", out.level, kLogLevelWords), opt_text("file", out.file)};
  return decode_with(value, "LogSettings", fields, std::move(out));
}

// Only the raw millisecond counts are stored; retry_every() and max_wait() convert them later.
Decoded<WaitForUser> decode_wait_for_user(const Json& value) {
  WaitForUser out;
  std::array fields = {u64("retryEveryMs", out.retry_every_ms), u64("maxMs", out.max_ms)};
  return decode_with(value, "WaitForUser", fields, std::move(out));
}

// Keeps the order and any duplicates of the input. The first bad item fails the whole list, so no
// partial selection is returned.
Decoded<std::vector<DeviceInfoPart>> decode_include_list(const Json& value) {
  if (!value.is_array()) return make_unexpected(detail::invalid_type(value, "a sequence", kPlain));
  std::vector<DeviceInfoPart> parts;
  for (const auto& item : value.get_ref<const Json::array_t&>()) {
    auto part = decode_word<DeviceInfoPart>(item, kDeviceInfoPartWords);
    if (!part) return make_unexpected(std::move(part.error()));
    parts.push_back(*part);
  }
  return parts;
}

// Path and id are required together: a base given with only one of them is refused with a missing
// field error. keepList and createdAt may be absent or null.
Decoded<BaseSpec> decode_base_spec(const Json& value) {
  BaseSpec out;
  std::array fields = {text("snapshotPath", FieldKind::Required, out.snapshot_path),
                       text("snapshotId", FieldKind::Required, out.snapshot_id), opt_text("keepList", out.keep_list),
                       opt_text("createdAt", out.created_at)};
  return decode_with(value, "BaseSpec", fields, std::move(out));
}

Decoded<Screening> decode_screening(const Json& value) {
  Screening out;
  std::array fields = {text("profile", FieldKind::Required, out.profile)};
  return decode_with(value, "Screening", fields, std::move(out));
}

}  // namespace

// ---- words ----

std::string_view wire_word(ShutdownMode v) { return word_at(kShutdownModeWords, v); }
std::string_view wire_word(DeviceInfoPart v) { return word_at(kDeviceInfoPartWords, v); }
std::string_view wire_word(BackupCancelReason v) { return word_at(kBackupCancelReasonWords, v); }

// These are the names of the enum values rather than the wire words, so "Now" here stands beside
// "now" in wire_word. The two tables are separate, and a new enum value has to be added to both at
// the same position.
std::string_view variant_name(ShutdownMode v) {
  static constexpr std::array<std::string_view, 2> names = {"Graceful", "Now"};
  return word_at(names, v);
}
std::string_view variant_name(DeviceInfoPart v) {
  static constexpr std::array<std::string_view, 4> names = {"Facts", "Trust", "Encryption", "Storage"};
  return word_at(names, v);
}
std::string_view variant_name(BackupCancelReason v) {
  static constexpr std::array<std::string_view, 3> names = {"User", "CriticalSpace", "Shutdown"};
  return word_at(names, v);
}

// This decoder and the four after it take a bare word rather than a struct. They share their
// tables with the field builders, so both ways accept the same spellings.
Decoded<RequestedMode> decode_requested_mode(const Json& value) {
  return decode_word<RequestedMode>(value, kRequestedModeWords);
}
Decoded<LinkPolicy> decode_link_policy(const Json& value) { return decode_word<LinkPolicy>(value, kLinkPolicyWords); }
Decoded<FolderLayout> decode_folder_layout(const Json& value) {
  return decode_word<FolderLayout>(value, kFolderLayoutWords);
}
Decoded<FreeSpaceAnswer> decode_free_space_answer(const Json& value) {
  return decode_word<FreeSpaceAnswer>(value, kFreeSpaceAnswerWords);
}
Decoded<InfoMode> decode_info_mode(const Json& value) { return decode_word<InfoMode>(value, kInfoModeWords); }

// ---- durations ----

std::chrono::nanoseconds WaitForUser::retry_every() const { return base::saturating_millis(retry_every_ms); }
// A 64-bit count of milliseconds can exceed what nanoseconds holds: a signed 64-bit count ends
// near 9.2e12 ms. Hence the saturating helper in place of a plain multiplication.
std::chrono::nanoseconds WaitForUser::max_wait() const { return base::saturating_millis(max_ms); }

// ---- decoders ----

Decoded<HelloParams> decode_hello_params(const Json& value) {
  HelloParams out;
  // Only protocol is required, so {"protocol":{"min":1,"max":1}} is a complete hello; the other
  // members then keep their defaults.
  std::array fields = {nested("protocol", FieldKind::Required, out.protocol, decode_version_range),
                       text("client", FieldKind::Defaulted, out.client),
                       nested("log", FieldKind::Defaulted, out.log, decode_log_settings),
                       opt_text("usbmuxd", out.usbmuxd)};
  return decode_with(value, "HelloParams", fields, std::move(out));
}

// The id has its own decoder rather than one of the builders, so its field is written out by hand.
// An error from that decoder becomes the error of the whole params.
Decoded<CancelParams> decode_cancel_params(const Json& value) {
  CancelParams out;
  std::array fields = {Field{"id", FieldKind::Required, [&out](const Json& v) -> DecodeResult {
                               auto id = deserialize_request_id(v);
                               if (!id) return make_unexpected(std::move(id.error()));
                               out.id = std::move(*id);
                               return {};
                             }}};
  return decode_with(value, "CancelParams", fields, std::move(out));
}

// An empty map is accepted and leaves the mode at its default, but {"mode":null} fails because the
// field is Defaulted, not Optional.
Decoded<ShutdownParams> decode_shutdown_params(const Json& value) {
  ShutdownParams out;
  std::array fields = {word("mode", out.mode, kShutdownModeWords)};
  return decode_with(value, "ShutdownParams", fields, std::move(out));
}

// Unlike LogSettings, level is optional here: absent or null leaves it unset, so the receiver can
// tell "not given" from a chosen level.
Decoded<LogConfigureParams> decode_log_configure_params(const Json& value) {
  LogConfigureParams out;
  std::array fields = {opt_word("level", out.level, kLogLevelWords), opt_text("file", out.file)};
  return decode_with(value, "LogConfigureParams", fields, std::move(out));
}

Decoded<DevicesParams> decode_devices_params(const Json& value) {
  DevicesParams out;
  std::array fields = {boolean("includeNetwork", out.include_network)};
  return decode_with(value, "DevicesParams", fields, std::move(out));
}

// A null include counts as not given, while an include with one unknown word fails the whole
// request.
Decoded<DeviceInfoParams> decode_device_info_params(const Json& value) {
  DeviceInfoParams out;
  std::array fields = {text("udid", FieldKind::Required, out.udid),
                       nested("include", FieldKind::Optional, out.include, decode_include_list),
                       boolean("force", out.force)};
  return decode_with(value, "DeviceInfoParams", fields, std::move(out));
}

Decoded<DeviceEncryptionParams> decode_device_encryption_params(const Json& value) {
  DeviceEncryptionParams out;
  std::array fields = {text("udid", FieldKind::Required, out.udid), boolean("force", out.force)};
  return decode_with(value, "DeviceEncryptionParams", fields, std::move(out));
}

// A null or absent waitForUser leaves the member unset. An empty map is different: it is decoded,
// and yields a WaitForUser with its default times.
Decoded<DevicePairParams> decode_device_pair_params(const Json& value) {
  DevicePairParams out;
  std::array fields = {text("udid", FieldKind::Required, out.udid),
                       nested("waitForUser", FieldKind::Optional, out.wait_for_user, decode_wait_for_user),
                       opt_text("hostName", out.host_name)};
  return decode_with(value, "DevicePairParams", fields, std::move(out));
}

// Redaction covers every field, not just the password, since a client may put the secret in the
// wrong place. A password sent as the number 1234 is reported as "invalid type: integer, expected
// a string", without the digits. The context is static because the closures refer to it.
Decoded<DisableEncryptionParams> decode_disable_encryption_params(const Json& value) {
  static constexpr DecodeCtx kRedacted{.redact = true};
  // A failure after the password was read drops `out`, and SecretString zeroes it.
  DisableEncryptionParams out;
  std::array fields = {text("udid", FieldKind::Required, out.udid, kRedacted),
                       Field{"password", FieldKind::Required,
                             [&out](const Json& v) { return detail::read_secret(v, out.password, kRedacted); }}};
  // The context is needed here too: if the params are a bare string instead of a map,
  // decode_struct reports the value itself, and redaction keeps its text out of the message.
  return decode_with(value, "DisableEncryptionParams", fields, std::move(out), kRedacted);
}

// Binding to an rvalue reference moves nothing, so the contents are first taken into a local. The
// password is wiped there explicitly, and the rest is released when the local goes out of scope.
void drop_disable_encryption_params(DisableEncryptionParams&& params) noexcept {
  DisableEncryptionParams gone = std::move(params);
  gone.password.wipe();
}

Decoded<DiskSpaceParams> decode_disk_space_params(const Json& value) {
  DiskSpaceParams out;
  std::array fields = {text("path", FieldKind::Required, out.path)};
  return decode_with(value, "DiskSpaceParams", fields, std::move(out));
}

// The udid and the screening are required. Base, resume token and newestCompleteAt are optional
// independently of each other, and no relation between them is checked at this stage.
Decoded<BackupPlanParams> decode_backup_plan_params(const Json& value) {
  BackupPlanParams out;
  std::array fields = {text("udid", FieldKind::Required, out.udid),
                       opt_text("snapshotPath", out.snapshot_path),
                       nested("base", FieldKind::Optional, out.base, decode_base_spec),
                       opt_text("resumeToken", out.resume_token),
                       opt_text("newestCompleteAt", out.newest_complete_at),
                       nested("screening", FieldKind::Required, out.screening, decode_screening),
                       word("linkPolicy", out.link_policy, kLinkPolicyWords)};
  return decode_with(value, "BackupPlanParams", fields, std::move(out));
}

// snapshotPath is required here, while a plan may leave it out. As arrays are matched by position,
// a new field belongs at the end; inserting one in the middle would shift the meaning of every
// later item.
Decoded<BackupStartParams> decode_backup_start_params(const Json& value) {
  BackupStartParams out;
  std::array fields = {text("runId", FieldKind::Required, out.run_id),
                       text("udid", FieldKind::Required, out.udid),
                       text("snapshotPath", FieldKind::Required, out.snapshot_path),
                       word("mode", out.mode, kRequestedModeWords),
                       nested("base", FieldKind::Optional, out.base, decode_base_spec),
                       opt_text("resumeToken", out.resume_token),
                       opt_text("newestCompleteAt", out.newest_complete_at),
                       word("linkPolicy", out.link_policy, kLinkPolicyWords),
                       word("layout", out.layout, kFolderLayoutWords),
                       nested("screening", FieldKind::Required, out.screening, decode_screening),
                       u64("criticalFreeBytes", out.critical_free_bytes),
                       word("freeSpaceAnswer", out.free_space_answer, kFreeSpaceAnswerWords),
                       u64("progressIntervalMs", out.progress_interval_ms),
                       word("infoPlist", out.info_plist, kInfoModeWords),
                       boolean("reportKeptFiles", out.report_kept_files)};
  return decode_with(value, "BackupStartParams", fields, std::move(out));
}

// A missing reason stays unset rather than turning into the first word, "user".
Decoded<BackupCancelParams> decode_backup_cancel_params(const Json& value) {
  BackupCancelParams out;
  std::array fields = {text("runId", FieldKind::Required, out.run_id),
                       opt_word("reason", out.reason, kBackupCancelReasonWords)};
  return decode_with(value, "BackupCancelParams", fields, std::move(out));
}

// Only the path is required; a null resumeToken counts as absent.
Decoded<BackupDiscardParams> decode_backup_discard_params(const Json& value) {
  BackupDiscardParams out;
  std::array fields = {text("snapshotPath", FieldKind::Required, out.snapshot_path),
                       opt_text("resumeToken", out.resume_token)};
  return decode_with(value, "BackupDiscardParams", fields, std::move(out));
}

// ---- renderings ----

base::FmtResult VersionRange::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "VersionRange").field("min", min).field("max", max).finish();
}

// The renderings use the member names, such as snapshot_path, not the wire keys, such as
// snapshotPath. Their output is therefore not input for the decoders.
base::FmtResult LogSettings::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LogSettings").field("level", level).field("file", file).finish();
}

base::FmtResult HelloParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "HelloParams")
      .field("protocol", protocol)
      .field("client", client)
      .field("log", log)
      .field("usbmuxd", usbmuxd)
      .finish();
}

base::FmtResult CancelParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "CancelParams").field("id", id).finish();
}

base::FmtResult ShutdownParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ShutdownParams").field("mode", mode).finish();
}

base::FmtResult LogConfigureParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LogConfigureParams").field("level", level).field("file", file).finish();
}

base::FmtResult DevicesParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DevicesParams").field("include_network", include_network).finish();
}

base::FmtResult DeviceInfoParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceInfoParams")
      .field("udid", udid)
      .field("include", include)
      .field("force", force)
      .finish();
}

base::FmtResult DeviceEncryptionParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceEncryptionParams").field("udid", udid).field("force", force).finish();
}

base::FmtResult WaitForUser::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "WaitForUser").field("retry_every_ms", retry_every_ms).field("max_ms", max_ms).finish();
}

base::FmtResult DevicePairParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DevicePairParams")
      .field("udid", udid)
      .field("wait_for_user", wait_for_user)
      .field("host_name", host_name)
      .finish();
}

// The password is handed over as a SecretString, which leaves its rendering to that type. Passing
// the plain text instead would put the secret into the formatter's output.
base::FmtResult DisableEncryptionParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DisableEncryptionParams").field("udid", udid).field("password", password).finish();
}

base::FmtResult DiskSpaceParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DiskSpaceParams").field("path", path).finish();
}

// The names and their order are written by hand, so a member added to the struct shows up here
// only once it is added to this chain.
base::FmtResult BackupPlanParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "BackupPlanParams")
      .field("udid", udid)
      .field("snapshot_path", snapshot_path)
      .field("base", base)
      .field("resume_token", resume_token)
      .field("newest_complete_at", newest_complete_at)
      .field("screening", screening)
      .field("link_policy", link_policy)
      .finish();
}

base::FmtResult BackupCancelParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "BackupCancelParams").field("run_id", run_id).field("reason", reason).finish();
}

base::FmtResult BackupDiscardParams::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "BackupDiscardParams")
      .field("snapshot_path", snapshot_path)
      .field("resume_token", resume_token)
      .finish();
}

}  // namespace lk::sidecar
