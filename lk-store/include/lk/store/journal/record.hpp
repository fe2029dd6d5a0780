// The records of the run journal and their JSON form. Every record is written by one
// writer, member by member in a fixed order, so the bytes on disk never depend on a
// library's choices; the reader is strict: it never guesses at a record it cannot read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"

namespace lk::store {

// The base snapshot a run was planned on.
struct BaseFingerprint {
  std::string snapshot_id;
  std::string status_uuid;
  std::uint64_t manifest_size = 0;
  std::string manifest_sha256;

  friend bool operator==(const BaseFingerprint&, const BaseFingerprint&) = default;
};

// Line 0 of every journal.
struct JournalHeader {
  static constexpr std::uint32_t kFormat = 1;

  std::uint32_t format = kFormat;
  std::string engine;
  std::string run_folder_id;  // 32 lower-case hexadecimal digits
  std::string udid;
  std::string keep_list;     // the profile's word
  std::string planned_mode;  // "full", "incremental" or "resume"
  std::optional<BaseFingerprint> base;

  friend bool operator==(const JournalHeader&, const JournalHeader&) = default;
};

// A change the device asked for, as the run store carried it out.
struct LedgerOp {
  struct Add {
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Move {
    std::string from;
    std::string to;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Remove {
    std::string path;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Copy {
    std::string from;
    std::string to;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  using Value = std::variant<Add, Move, Remove, Copy>;

  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> LedgerOp(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  LedgerOp() : value(Add{}) {}

  friend bool operator==(const LedgerOp&, const LedgerOp&) = default;
};

enum class PhaseMarker : std::uint8_t {
  SeedingDone = 0,
  Requested = 1,
  UploadStarted = 2,
  ManifestReceived = 3,
  MovesStarted = 4,
  LocalCompletionStarted = 5,
};

[[nodiscard]] std::string_view variant_name(PhaseMarker marker);
// The marker's word in the journal ("seedingDone" ...).
[[nodiscard]] std::string_view marker_word(PhaseMarker marker);
[[nodiscard]] std::optional<PhaseMarker> parse_marker_word(std::string_view word);

struct Record {
  using Header = JournalHeader;
  struct AttemptStarted {
    std::uint32_t attempt = 0;
    std::string run_id;
    std::string at;  // time text
    std::string planned_mode;
    friend bool operator==(const AttemptStarted&, const AttemptStarted&) = default;
  };
  struct AttemptEnded {
    std::uint32_t attempt = 0;
    std::string reason;
    bool resumable = false;
    friend bool operator==(const AttemptEnded&, const AttemptEnded&) = default;
  };
  struct Seeded {
    std::string path;
    std::uint64_t size = 0;
    std::string method;  // "link" or "copy"
    std::optional<std::string> sha256;
    friend bool operator==(const Seeded&, const Seeded&) = default;
  };
  struct MetadataReplaced {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    friend bool operator==(const MetadataReplaced&, const MetadataReplaced&) = default;
  };
  struct DeviceVerdict {
    bool is_full_backup = false;
    std::string uuid;
    std::string backup_state;
    std::string snapshot_state;
    std::optional<std::string> date;
    friend bool operator==(const DeviceVerdict&, const DeviceVerdict&) = default;
  };
  struct Phase {
    PhaseMarker marker = PhaseMarker::SeedingDone;
    friend bool operator==(const Phase&, const Phase&) = default;
  };
  struct Kept {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string mtime;  // time text
    friend bool operator==(const Kept&, const Kept&) = default;
  };
  struct Ledger {
    LedgerOp op;
    friend bool operator==(const Ledger&, const Ledger&) = default;
  };
  struct Moved {
    std::string from;
    std::string to;
    friend bool operator==(const Moved&, const Moved&) = default;
  };
  struct Removed {
    std::string path;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  struct Parked {
    std::string from;
    std::string parked_as;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> device_date;
    friend bool operator==(const Parked&, const Parked&) = default;
  };
  struct Promoted {
    std::string parked_as;
    std::string to;
    friend bool operator==(const Promoted&, const Promoted&) = default;
  };
  struct FinalStatus {
    std::int64_t code = 0;
    std::optional<std::string> description;
    friend bool operator==(const FinalStatus&, const FinalStatus&) = default;
  };
  struct Verification {
    bool passed = false;
    std::string summary;
    friend bool operator==(const Verification&, const Verification&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct ResetStarted {
    std::string check;  // "R1" to "R9"
    bool full = false;
    friend bool operator==(const ResetStarted&, const ResetStarted&) = default;
  };
  struct ResetDone {
    friend bool operator==(const ResetDone&, const ResetDone&) = default;
  };
  // A file of the device's that the destination failed to put where the device asked (another
  // program held it, an I/O failure): what the device sent and the move or copy of it that
  // failed. Journaled when it happens, so that whether the run holds the device's data never
  // rests on memory.
  struct Refused {
    std::string path;               // the file the device sent, or the move's or copy's source
    std::optional<std::string> to;  // the move's or copy's target
    std::string why;                // the failure as met
    bool held = false;              // another program held a file
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // A file the device reported it could not read, as it reported it: a resume that no longer
  // has the device judges the run as the attempt that heard the report would.
  struct Unreadable {
    std::string path;  // where the device meant to put it
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };

  // In the order of the kinds; index() is the kind's number.
  using Value =
      std::variant<Header, AttemptStarted, AttemptEnded, Seeded, MetadataReplaced, DeviceVerdict,
                   Phase, Kept, Ledger, Moved, Removed, Parked, Promoted, FinalStatus, Verification,
                   Completed, ResetStarted, ResetDone, Refused, Unreadable>;

  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> Record(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  Record() : value(Completed{}) {}

  [[nodiscard]] std::string_view kind_word() const;

  friend bool operator==(const Record&, const Record&) = default;
  // Record(<its JSON text>)
  base::FmtResult describe(base::Formatter& f) const;
};

// Appends the record's compact JSON object. Texts that are not well-formed UTF-8 are
// written repaired (U+FFFD); the result then says so, and the record on disk reads back
// with the repaired texts. Never fails otherwise.
struct SerializeOutcome {
  bool repaired = false;
};
SerializeOutcome serialize_record(const Record& record, std::string& out);

// Starts the object of a kind whose fields come from an inner type: {"kind":"<word>"
void begin_tagged_object(std::string& out, std::string_view tag_key, std::string_view word);

// Reads one record from the JSON text of a line. Callers only learn that the text is not
// a record; the reason is kept for tests and diagnostics.
struct RecordDecodeError {
  std::string reason;
};
[[nodiscard]] Result<Record, RecordDecodeError> deserialize_record(std::string_view json);

// Time text of a file time (100 ns since 1601-01-01 UTC): RFC 3339 UTC with the fraction
// only when it is not zero, without trailing zeros. None when the year has no four digits.
[[nodiscard]] std::optional<std::string> journal_time_text(std::int64_t file_time);

using RunFolderId = std::array<std::uint8_t, 16>;

// A new run folder's identifier: 16 random bytes marked as a version-4 UUID. None when the
// system's random source fails.
[[nodiscard]] std::optional<RunFolderId> new_run_folder_id();
// The header's "runFolderId": 32 lower-case hexadecimal digits, byte 1 first.
[[nodiscard]] std::string run_folder_id_text(const RunFolderId& id);
// Exactly 32 hexadecimal digits of either case; anything else gives none.
[[nodiscard]] std::optional<RunFolderId> parse_run_folder_id(std::string_view text);

// The summary of a "verification" record.
struct VerificationCounts {
  std::uint64_t kept = 0;
  std::uint64_t expected = 0;
  std::uint64_t missing = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t size_mismatch = 0;
  std::uint64_t changed_not_delivered = 0;
  bool messages_db_ok = false;
};
// "kept {}/{}, missing {}, unexpected {}, size mismatch {}, changed not delivered {}, sms.db {}"
[[nodiscard]] std::string verification_summary(const VerificationCounts& counts);

}  // namespace lk::store
