/*
 * Turns the sidecar's events and their payloads into JSON for the host and into debug text.
 * serialize_event writes the event's word and then lets the payload append its own object, which
 * in turn calls the writers of its nested parts. These writers share one output string, so a
 * nested value must be complete before its parent adds another member. Enum values become text
 * through tables indexed by the enum's number. The describe methods form a separate path with C++
 * member names and do not affect the JSON.
 */
#include "lk/sidecar/events.hpp"

#include <array>

namespace lk::sidecar {

using base::DebugStruct;
using base::FmtResult;
using base::Formatter;
using base::JsonObjectWriter;

namespace {

template <std::size_t N>
struct EnumTexts {
  std::array<std::string_view, N> words;
  std::array<std::string_view, N> names;
};

// Writes null for an empty optional, so the key stays present. The value goes through the writer's
// u64, which lets one helper serve different integer widths.
template <class W>
void put_opt_u32(JsonObjectWriter& w, std::string_view key, const std::optional<W>& v) {
  if (v)
    w.u64(key, *v);
  else
    w.null(key);
}

// key() returns the output string placed for the member's value, and the object appends itself
// there directly, without a temporary string. T needs a write_json(std::string&) method.
template <class T>
void put_opt_obj(JsonObjectWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v)
    v->write_json(w.key(key));
  else
    w.null(key);
}

}  // namespace

// Builds one table of {wire word, variant name} pairs for enum E and defines wire_word and
// variant_name over it. The pairs are expanded twice: once in an initializer_list to count them
// for the array size, once to fill the array. Because the size follows the list, a forgotten
// enumerator is not caught by the compiler and would index past the end.
#define LK_ENUM_TEXTS(E, ...)                                                                   \
  namespace {                                                                                   \
  constexpr std::array<                                                                         \
      std::pair<std::string_view, std::string_view>,                                            \
      std::initializer_list<std::pair<std::string_view, std::string_view>>{__VA_ARGS__}.size()> \
      k##E##Texts{{__VA_ARGS__}};                                                               \
  }                                                                                             \
  std::string_view wire_word(E v) { return k##E##Texts[static_cast<std::size_t>(v)].first; }    \
  std::string_view variant_name(E v) { return k##E##Texts[static_cast<std::size_t>(v)].second; }

// The words follow the numeric order of ProblemKind: value 0 gives "connection_refused" and value
// 1 gives "timeout". A new enumerator needs its word at the same position.
std::string_view wire_word(ProblemKind v) {
  static constexpr std::string_view kWords[] = {"connection_refused", "timeout",
                                                "access_denied",      "unresponsive",
                                                "protocol_error",     "unsupported_daemon"};
  return kWords[static_cast<std::size_t>(v)];
}

// Pairs must follow the enumerators' order, since the enum's value is the index. ConnectionKind
// value 1 gives "network" on the wire and "Network" in debug text. The first words of EventKind
// are what serialize_event sends as "event", so changing one changes the protocol for the host.
LK_ENUM_TEXTS(ConnectionKind, {"usb", "Usb"}, {"network", "Network"})
LK_ENUM_TEXTS(TrustState, {"trusted", "Trusted"}, {"not_trusted", "NotTrusted"},
              {"unknown", "Unknown"})
LK_ENUM_TEXTS(TrustReason, {"no_pair_record", "NoPairRecord"}, {"invalid_host_id", "InvalidHostId"},
              {"handshake_rejected", "HandshakeRejected"},
              {"pair_record_unusable", "PairRecordUnusable"}, {"device_gone", "DeviceGone"},
              {"timeout", "Timeout"}, {"service_unavailable", "ServiceUnavailable"})
LK_ENUM_TEXTS(PairWaitReason, {"dialog_pending", "DialogPending"},
              {"passcode_required", "PasscodeRequired"})
LK_ENUM_TEXTS(FinalizedBy, {"device", "Device"}, {"host", "Host"})
LK_ENUM_TEXTS(EventKind, {"service.up", "ServiceUp"}, {"service.down", "ServiceDown"},
              {"device.attached", "DeviceAttached"}, {"device.detached", "DeviceDetached"},
              {"device.trust_changed", "DeviceTrustChanged"}, {"pair.waiting", "PairWaiting"},
              {"encryption.confirm_on_device", "EncryptionConfirmOnDevice"},
              {"backup.phase", "BackupPhase"}, {"backup.mode", "BackupMode"},
              {"backup.progress", "BackupProgress"}, {"backup.notice", "BackupNotice"},
              {"backup.kept_file", "BackupKeptFile"}, {"backup.finished", "BackupFinished"},
              {"log", "Log"}, {"log.dropped", "LogDropped"})
#undef LK_ENUM_TEXTS

// ---- JSON -------------------------------------------------------------------------------

void ServiceUp::write_json(std::string& out) const {
  // The pattern shared by the writers below: a JsonObjectWriter is opened on the caller's string,
  // the members are added in order, and close() comes last. Adding a member after close() would
  // put it outside the object.
  JsonObjectWriter w(out);
  w.str("endpoint", endpoint);
  w.close();
}

void ServiceProblem::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("problem", wire_word(problem)).str("detail", detail);
  w.close();
}

// put_device_facts builds the same members as a JSON tree. A member added or renamed here needs
// the same change there, or the two forms of the facts drift apart.
void write_device_facts_json(std::string& out, const DeviceFacts& f) {
  JsonObjectWriter w(out);
  w.str("name", f.name)
      .str("productType", f.product_type)
      .str("productVersion", f.product_version)
      .str("buildVersion", f.build_version)
      .str("deviceClass", f.device_class)
      .str("uniqueDeviceId", f.unique_device_id)
      .opt_str("serialNumber", f.serial_number);
  // Three states reach the host: true, false, and null when the value is not held. Writing false
  // for an empty optional would claim something that was not read.
  if (f.password_protected)
    w.boolean("passwordProtected", *f.password_protected);
  else
    w.null("passwordProtected");
  w.boolean("inSession", f.in_session).str("readAt", base::format_timestamp(f.read_at));
  w.close();
}

void Device::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("udid", udid).u64("muxId", mux_id).str("connection", wire_word(connection));
  put_opt_u32(w, "productId", product_id);
  put_opt_u32(w, "locationId", location_id);
  // Facts and trust are independent optionals. A device without them is still written in full,
  // with null in their place.
  if (facts)
    write_device_facts_json(w.key("facts"), *facts);
  else
    w.null("facts");
  if (trust)
    w.str("trust", wire_word(*trust));
  else
    w.null("trust");
  w.close();
}

void DeviceDetached::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("udid", udid).u64("muxId", mux_id);
  w.close();
}

void TrustDetail::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("reason", wire_word(reason));
  // Left out when absent, unlike the null used for optionals in Device. A reader must test for the
  // key, not for a null value.
  if (lockdown_error) w.str("lockdownError", *lockdown_error);
  w.close();
}

void TrustChanged::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("udid", udid).str("trust", wire_word(trust));
  // trustDetail is null when there is no detail, but once present it always carries a reason,
  // because TrustDetail writes that member unconditionally.
  put_opt_obj(w, "trustDetail", trust_detail);
  w.close();
}

void PairWaiting::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("udid", udid)
      .str("reason", wire_word(reason))
      .u64("attempt", attempt)
      .u64("elapsedMs", elapsed_ms);
  w.close();
}

void ConfirmOnDevice::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("udid", udid);
  w.close();
}

void BackupPhase::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("phase", wire_word(phase)).u64("attempt", attempt);
  // These two members appear just when they are set, so a phase event may hold as little as phase
  // and attempt.
  if (protocol_version) w.f64("protocolVersion", *protocol_version);
  if (password_protected) w.boolean("passwordProtected", *password_protected);
  w.close();
}

void ModeBase::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("snapshotId", snapshot_id)
      .u64("reusedFiles", reused_files)
      .u64("reusedBytes", reused_bytes)
      .str("method", wire_word(method));
  w.close();
}

void ResumeOf::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.u64("attempt", attempt).str("phaseReached", wire_word(phase_reached));
  // The array is written by hand into the string that key() returns. Nothing may be added through
  // w until the closing bracket is in place. Two ids "a" and "b" give ["a","b"], and an empty list
  // gives [].
  std::string& o = w.key("previousRunIds");
  o += '[';
  for (std::size_t i = 0; i < previous_run_ids.size(); ++i) {
    if (i) o += ',';
    // The ids pass through the JSON string writer rather than being appended raw, so a quote or
    // backslash in one cannot break the line.
    base::append_json_string(o, previous_run_ids[i]);
  }
  o += ']';
  w.close();
}

void ModeReason::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("mode", mode).str("code", code).str("detail", detail);
  w.close();
}

void ModeReport::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("requested", wire_word(requested)).str("planned", wire_word(planned));
  // Null means that no effective mode has been set in this report; requested and planned are
  // written in any case.
  if (effective)
    w.str("effective", wire_word(*effective));
  else
    w.null("effective");
  put_opt_obj(w, "base", base);
  put_opt_obj(w, "resumeOf", resume_of);
  std::string& o = w.key("reasons");
  o += '[';
  // The comma goes before an element when i is not 0, so there is none after the last. Each reason
  // then appends its own object to the same string.
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i) o += ',';
    reasons[i].write_json(o);
  }
  o += ']';
  w.close();
}

// Adds the counters to an object the caller has already opened and leaves it open. That lets
// BackupProgress place them among its own members, while write_counters_json wraps them in an
// object of their own. A change here shows up in both shapes.
void write_counter_members(JsonObjectWriter& w, const Counters& c) {
  w.u64("filesReceived", c.files_received)
      .u64("filesKept", c.files_kept)
      .u64("filesDiscarded", c.files_discarded)
      .u64("filesFailed", c.files_failed)
      .u64("filesUnreadable", c.files_unreadable)
      .u64("hostErrors", c.host_errors)
      .u64("filesReused", c.files_reused)
      .u64("filesReplaced", c.files_replaced)
      .u64("filesRemoved", c.files_removed)
      .u64("bytesReceived", c.bytes_received)
      .u64("bytesWritten", c.bytes_written)
      .u64("bytesReused", c.bytes_reused)
      .u64("bytesSnapshot", c.bytes_snapshot);
}

void write_counters_json(std::string& out, const Counters& c) {
  JsonObjectWriter w(out);
  write_counter_members(w, c);
  w.close();
}

void RequiredSeen::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.boolean("smsDb", sms_db)
      .boolean("addressBook", address_book)
      .boolean("manifestDb", manifest_db);
  w.close();
}

// The counters lie flat beside attempt and mode here, whereas a finished event nests them under
// "attempt" and "total". Their names must therefore not clash with another member of this object.
void BackupProgress::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.u64("attempt", attempt).str("mode", wire_word(mode));
  // percent and devicePercentRaw are separate optionals, so either can be null while the other
  // holds a number.
  if (percent)
    w.f64("percent", *percent);
  else
    w.null("percent");
  if (device_percent_raw)
    w.f64("devicePercentRaw", *device_percent_raw);
  else
    w.null("devicePercentRaw");
  write_counter_members(w, counters);
  if (reuse_method)
    w.str("reuseMethod", wire_word(*reuse_method));
  else
    w.null("reuseMethod");
  // RequiredSeen opens and closes its own object on the shared string, so the next member can
  // follow only after this call returns.
  required_seen.write_json(w.key("requiredSeen"));
  w.u64("throughputBps", throughput_bps)
      .str("lastActivityAt", last_activity_at)
      .opt_str("lastFileAt", last_file_at);
  w.str("activity", wire_word(activity)).u64("freeBytes", free_bytes);
  w.close();
}

void BackupNotice::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("kind", wire_word(kind));
  // The detail is a JSON value of any shape and is embedded as it is, not as quoted text.
  if (detail)
    w.value("detail", *detail);
  else
    w.null("detail");
  w.close();
}

void BackupKeptFile::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.u64("attempt", attempt)
      .str("logical", wire_word(logical))
      .str("domain", domain)
      .str("relativePath", relative_path)
      .str("fileId", file_id)
      .str("hostPath", host_path)
      .u64("size", size)
      .str("sha256", sha256)
      .str("source", wire_word(source))
      .u64("sequence", sequence);
  w.close();
}

void DeviceError::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.i64("code", code).str("description", description).str("domain", domain);
  // The underlying codes are written as bare numbers, so 1 and 2 give [1,2]. The member is an
  // empty array, not null, when there are none.
  std::string& o = w.key("underlying");
  o += '[';
  for (std::size_t i = 0; i < underlying.size(); ++i) {
    if (i) o += ',';
    o += std::to_string(underlying[i]);
  }
  o += ']';
  w.close();
}

// Both members have the same shape because they go through the same counter writer; attempt and
// total differ just in the Counters they are given.
void FinishedCounters::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  write_counters_json(w.key("attempt"), attempt);
  write_counters_json(w.key("total"), total);
  w.close();
}

namespace {
// Accepts exactly 40 hexadecimal digits in either case. The length test comes first, so 39 digits
// or an empty string fail without a scan.
bool is_file_id(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
}  // namespace

void write_verification_json(std::string& out, const VerificationReport& v) {
  JsonObjectWriter w(out);
  w.u64("keptExpected", v.kept_expected)
      .u64("keptPresent", v.kept_present)
      .u64("missing", v.missing)
      .u64("unexpected", v.unexpected)
      .u64("sizeMismatch", v.size_mismatch)
      .u64("changedNotDelivered", v.changed_not_delivered)
      .u64("excused", v.excused)
      .boolean("smsDbOk", v.sms_db_ok)
      .boolean("statusFinished", v.status_finished)
      .boolean("manifestPlistOk", v.manifest_plist_ok);
  if (v.first_problem) {
    // A second writer works on the same string while w waits on its open key. p must be closed
    // before w writes again, which is why it lives in this inner block.
    JsonObjectWriter p(w.key("firstProblem"));
    const std::string& subject = v.first_problem->subject;
    p.str("kind", v.first_problem->kind);
    // The subject is one string that may be a file id or a path, told apart by its form. Forty hex
    // digits go to fileId with path null; "Manifest.plist" goes to path with fileId null. A path
    // made up of exactly 40 hex digits would be reported as an id.
    if (is_file_id(subject))
      p.str("fileId", subject).null("path");
    else
      p.null("fileId").str("path", subject);
    p.close();
  } else {
    w.null("firstProblem");
  }
  w.close();
}

void FilesBytes::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.u64("files", files).u64("bytes", bytes);
  w.close();
}

void ScreeningSummary::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  {
    // The rules become an object keyed by rule id, in the container's own order. The inner writer
    // r must be closed before w goes on to "discarded", and no rules at all still leaves the
    // member in place.
    std::string& o = w.key("rules");
    JsonObjectWriter r(o);
    for (const auto& [id, fb] : rules) fb.write_json(r.key(id));
    r.close();
  }
  discarded.write_json(w.key("discarded"));
  w.u64("virtualMoves", virtual_moves).u64("virtualRemoves", virtual_removes);
  w.close();
}

// Absent optionals are written as null here, so the event has the same top-level members whether
// the backup succeeded, failed or ended early. A host can read them without first testing for the
// key.
void BackupFinished::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("outcome", wire_word(outcome));
  put_opt_obj(w, "error", error);
  put_opt_obj(w, "deviceError", device_error);
  w.opt_str("snapshotState", snapshot_state);
  if (device_is_full_backup)
    w.boolean("deviceIsFullBackup", *device_is_full_backup);
  else
    w.null("deviceIsFullBackup");
  if (finalized_by)
    w.str("finalizedBy", wire_word(*finalized_by));
  else
    w.null("finalizedBy");
  // mode and counters are not optional and are written in every case, also when error is set.
  mode.write_json(w.key("mode"));
  counters.write_json(w.key("counters"));
  if (verification)
    write_verification_json(w.key("verification"), *verification);
  else
    w.null("verification");
  w.boolean("resumable", resumable).opt_str("resumeToken", resume_token).str("keepList", keep_list);
  {
    // The names of the durations come from the data, so this object can hold different keys from
    // one event to the next. Its writer is closed inside the block, before dataRoot is added.
    JsonObjectWriter d(w.key("durations"));
    for (const auto& [k, v] : durations) d.u64(k, v);
    d.close();
  }
  w.str("dataRoot", data_root);
  put_opt_obj(w, "screening", screening);
  w.close();
}

void LogRecord::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.str("level", base::log::level_word(level)).str("message", message).str("target", target);
  // fields and runId are left out when absent, which keeps plain log lines short; fields is
  // embedded as a JSON value, not as text.
  if (fields) w.value("fields", *fields);
  if (run_id) w.str("runId", *run_id);
  w.close();
}

void LogDropped::write_json(std::string& out) const {
  JsonObjectWriter w(out);
  w.u64("count", count).str("since", since);
  w.close();
}

// Adds "event" and "data" to a line the caller has opened, and does not close it: the caller may
// add members and must finish the object. The "data" key is opened before the visit, so the
// payload must write exactly one JSON value.
void serialize_event(const Event& event, JsonObjectWriter& line) {
  line.str("event", wire_word(event.kind()));
  std::string& out = line.key("data");
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Some payloads may be held through a pointer-like wrapper and others directly. The check
        // is made at compile time for the type in hand: if p->write_json(out) is valid it is used,
        // otherwise p.write_json(out). A payload type offering neither fails to compile.
        if constexpr (requires { p->write_json(out); })
          p->write_json(out);
        else
          p.write_json(out);
        (void)sizeof(P);
      },
      event.payload());
}

// The tree counterpart of write_device_facts_json, for results that are put together as base::Json
// values rather than streamed. Without facts it hands nullopt to put_value and returns before
// reading any field.
void put_device_facts(base::Json& result, const std::optional<DeviceFacts>& facts) {
  if (!facts) {
    base::put_value(result, "facts", std::nullopt);
    return;
  }
  base::Json o = base::Json::object();
  base::put_str(o, "name", facts->name);
  base::put_str(o, "productType", facts->product_type);
  base::put_str(o, "productVersion", facts->product_version);
  base::put_str(o, "buildVersion", facts->build_version);
  base::put_str(o, "deviceClass", facts->device_class);
  base::put_str(o, "uniqueDeviceId", facts->unique_device_id);
  base::put_opt_str(o, "serialNumber", facts->serial_number);
  // Both arms must have one type, so the flag is wrapped in an optional Json; a held false stays a
  // value and is not mistaken for an absent one.
  base::put_value(o, "passwordProtected",
                  facts->password_protected ? std::optional<base::Json>(*facts->password_protected)
                                            : std::nullopt);
  base::put_value(o, "inSession", base::Json(facts->in_session));
  base::put_str(o, "readAt", base::format_timestamp(facts->read_at));
  // The object is attached once it is complete, so result does not hold a half-filled "facts" at
  // any point.
  base::put_value(result, "facts", o);
}

// ---- Debug renderings -------------------------------------------------------------------

FmtResult ServiceUp::describe(Formatter& f) const {
  // Debug text uses the C++ member names, such as mux_id, where the JSON has muxId. Renaming a
  // label here leaves the wire format alone.
  return DebugStruct(f, "ServiceUp").field("endpoint", endpoint).finish();
}

FmtResult ServiceProblem::describe(Formatter& f) const {
  return DebugStruct(f, "ServiceProblem")
      .field("problem", problem)
      .field("detail", detail)
      .finish();
}

FmtResult Device::describe(Formatter& f) const {
  return DebugStruct(f, "Device")
      .field("udid", udid)
      .field("mux_id", mux_id)
      .field("connection", connection)
      .field("product_id", product_id)
      .field("location_id", location_id)
      .field("facts", facts)
      .field("trust", trust)
      .finish();
}

FmtResult DeviceDetached::describe(Formatter& f) const {
  return DebugStruct(f, "DeviceDetached").field("udid", udid).field("mux_id", mux_id).finish();
}

FmtResult TrustDetail::describe(Formatter& f) const {
  return DebugStruct(f, "TrustDetail")
      .field("reason", reason)
      .field("lockdown_error", lockdown_error)
      .finish();
}

FmtResult TrustChanged::describe(Formatter& f) const {
  return DebugStruct(f, "TrustChanged")
      .field("udid", udid)
      .field("trust", trust)
      .field("trust_detail", trust_detail)
      .finish();
}

FmtResult PairWaiting::describe(Formatter& f) const {
  return DebugStruct(f, "PairWaiting")
      .field("udid", udid)
      .field("reason", reason)
      .field("attempt", attempt)
      .field("elapsed_ms", elapsed_ms)
      .finish();
}

FmtResult ConfirmOnDevice::describe(Formatter& f) const {
  return DebugStruct(f, "ConfirmOnDevice").field("udid", udid).finish();
}

FmtResult BackupPhase::describe(Formatter& f) const {
  return DebugStruct(f, "BackupPhase")
      .field("phase", phase)
      .field("attempt", attempt)
      .field("protocol_version", protocol_version)
      .field("password_protected", password_protected)
      .finish();
}

FmtResult ModeBase::describe(Formatter& f) const {
  return DebugStruct(f, "ModeBase")
      .field("snapshot_id", snapshot_id)
      .field("reused_files", reused_files)
      .field("reused_bytes", reused_bytes)
      .field("method", method)
      .finish();
}

FmtResult ResumeOf::describe(Formatter& f) const {
  return DebugStruct(f, "ResumeOf")
      .field("attempt", attempt)
      .field("phase_reached", phase_reached)
      .field("previous_run_ids", previous_run_ids)
      .finish();
}

FmtResult ModeReason::describe(Formatter& f) const {
  return DebugStruct(f, "ModeReason")
      .field("mode", mode)
      .field("code", code)
      .field("detail", detail)
      .finish();
}

FmtResult ModeReport::describe(Formatter& f) const {
  return DebugStruct(f, "ModeReport")
      .field("requested", requested)
      .field("planned", planned)
      .field("effective", effective)
      .field("base", base)
      .field("resume_of", resume_of)
      .field("reasons", reasons)
      .finish();
}

FmtResult RequiredSeen::describe(Formatter& f) const {
  return DebugStruct(f, "RequiredSeen")
      .field("sms_db", sms_db)
      .field("address_book", address_book)
      .field("manifest_db", manifest_db)
      .finish();
}

// Here the counters are one nested field, unlike the flat members in the JSON of the same event.
FmtResult BackupProgress::describe(Formatter& f) const {
  return DebugStruct(f, "BackupProgress")
      .field("attempt", attempt)
      .field("mode", mode)
      .field("percent", percent)
      .field("device_percent_raw", device_percent_raw)
      .field("counters", counters)
      .field("reuse_method", reuse_method)
      .field("required_seen", required_seen)
      .field("throughput_bps", throughput_bps)
      .field("last_activity_at", last_activity_at)
      .field("last_file_at", last_file_at)
      .field("activity", activity)
      .field("free_bytes", free_bytes)
      .finish();
}

FmtResult BackupNotice::describe(Formatter& f) const {
  // Stands in for an absent detail so that it prints as a JSON null. It is a named local of the
  // same const type as *detail, so the conditional yields a reference and copies neither.
  const base::Json null_detail;
  return DebugStruct(f, "BackupNotice")
      .field("kind", kind)
      .field("detail", detail ? *detail : null_detail)
      .finish();
}

FmtResult BackupKeptFile::describe(Formatter& f) const {
  return DebugStruct(f, "BackupKeptFile")
      .field("attempt", attempt)
      .field("logical", logical)
      .field("domain", domain)
      .field("relative_path", relative_path)
      .field("file_id", file_id)
      .field("host_path", host_path)
      .field("size", size)
      .field("sha256", sha256)
      .field("source", source)
      .field("sequence", sequence)
      .finish();
}

FmtResult DeviceError::describe(Formatter& f) const {
  return DebugStruct(f, "DeviceError")
      .field("code", code)
      .field("description", description)
      .field("domain", domain)
      .field("underlying", underlying)
      .finish();
}

FmtResult FinishedCounters::describe(Formatter& f) const {
  return DebugStruct(f, "FinishedCounters")
      .field("attempt", attempt)
      .field("total", total)
      .finish();
}

FmtResult FilesBytes::describe(Formatter& f) const {
  return DebugStruct(f, "FilesBytes").field("files", files).field("bytes", bytes).finish();
}

FmtResult ScreeningSummary::describe(Formatter& f) const {
  return DebugStruct(f, "ScreeningSummary")
      .field("rules", rules)
      .field("discarded", discarded)
      .field("virtual_moves", virtual_moves)
      .field("virtual_removes", virtual_removes)
      .finish();
}

FmtResult BackupFinished::describe(Formatter& f) const {
  return DebugStruct(f, "BackupFinished")
      .field("outcome", outcome)
      .field("error", error)
      .field("device_error", device_error)
      .field("snapshot_state", snapshot_state)
      .field("device_is_full_backup", device_is_full_backup)
      .field("finalized_by", finalized_by)
      .field("mode", mode)
      .field("counters", counters)
      .field("verification", base::DescribeWith{[this](Formatter& g) {
               // The report is printed as its one-line summary() or the word None, not field by
               // field. The lambda captures this and is part of the same full expression as
               // finish(), so both are still alive when it runs.
               return g.write(verification ? verification->summary() : std::string("None"));
             }})
      .field("resumable", resumable)
      .field("resume_token", resume_token)
      .field("keep_list", keep_list)
      .field("durations", durations)
      .field("data_root", data_root)
      .field("screening", screening)
      .finish();
}

// fields and run_id are handed over even when empty, while write_json leaves them out; the debug
// text and the JSON of one record can therefore list different members.
FmtResult LogRecord::describe(Formatter& f) const {
  return DebugStruct(f, "LogRecord")
      .field("level", level)
      .field("message", message)
      .field("target", target)
      .field("fields", fields)
      .field("run_id", run_id)
      .finish();
}

FmtResult LogDropped::describe(Formatter& f) const {
  return DebugStruct(f, "LogDropped").field("count", count).field("since", since).finish();
}

// Prints the variant name with the payload as its single field, in the manner of ServiceUp(...).
// The name comes from kind() and the field from the variant, and the visit runs once, before
// finish() closes the tuple.
FmtResult Event::describe(Formatter& f) const {
  base::DebugTuple t(f, variant_name(kind()));
  std::visit([&](const auto& p) { t.field(p); }, payload_);
  return t.finish();
}

}  // namespace lk::sidecar
