/*
 * Turns the engine's enum values into fixed texts, and run phases into numbers that can be
 * compared. Each enum gets a table with one row per value, and its wire_word and variant_name
 * overloads read the two columns of the same row. The tables and the path list are indexed by the
 * enumerator's integer value, so their rows must follow the declaration order in the header;
 * phase_rank names its cases and does not depend on that order. Nothing here keeps state, and the
 * returned views refer to string literals, so they stay valid for the whole run.
 */
#include "lk/backup/engine/vocab.hpp"

#include <array>
#include <utility>

namespace lk::backup {

namespace {
using WordName = std::pair<std::string_view, std::string_view>;
} // namespace

// Must be expanded at namespace scope, since it defines a table and two functions. The rows are
// variadic because the preprocessor also splits arguments at the commas inside braces. The index
// is not checked: enumerators must count up from 0 without gaps, and each needs its row. Swapped
// rows still compile but give the wrong text.
#define LK_ENUM_TEXTS(E, ...)                                                  \
  namespace {                                                                  \
  constexpr WordName k##E##Texts[] = {__VA_ARGS__};                            \
  }                                                                            \
  std::string_view wire_word(E v) {                                            \
    return k##E##Texts[static_cast<std::size_t>(v)].first;                     \
  }                                                                            \
  std::string_view variant_name(E v) {                                         \
    return k##E##Texts[static_cast<std::size_t>(v)].second;                    \
  }

// Index 4, for example, yields "waiting_for_passcode" from wire_word and "WaitingForPasscode" from
// variant_name. A new phase needs a row at its declared position here and a case in phase_rank.
LK_ENUM_TEXTS(RunPhase, {"seeding", "Seeding"}, {"connecting", "Connecting"},
              {"negotiated", "Negotiated"}, {"requested", "Requested"},
              {"waiting_for_passcode", "WaitingForPasscode"},
              {"passcode_accepted", "PasscodeAccepted"},
              {"device_deciding", "DeviceDeciding"}, {"receiving", "Receiving"},
              {"moving", "Moving"}, {"completing_locally", "CompletingLocally"},
              {"verifying", "Verifying"})
LK_ENUM_TEXTS(PlannedMode, {"full", "Full"}, {"incremental", "Incremental"},
              {"resume", "Resume"})
LK_ENUM_TEXTS(EffectiveMode, {"full", "Full"}, {"incremental", "Incremental"})
LK_ENUM_TEXTS(ReuseMethod, {"link", "Link"}, {"copy", "Copy"},
              {"mixed", "Mixed"})
LK_ENUM_TEXTS(PhaseReached, {"p0", "P0"}, {"p1", "P1"}, {"p2", "P2"},
              {"p3", "P3"})
LK_ENUM_TEXTS(Activity, {"data", "Data"}, {"control", "Control"},
              {"waiting_device", "WaitingDevice"}, {"writing", "Writing"},
              {"seeding", "Seeding"})
LK_ENUM_TEXTS(NoticeKind, {"sync_suspend_requested", "SyncSuspendRequested"},
              {"sync_resume_requested", "SyncResumeRequested"},
              {"backup_domain_changed", "BackupDomainChanged"},
              {"certificate_mismatch", "CertificateMismatch"},
              {"purge_requested", "PurgeRequested"},
              {"unknown_message", "UnknownMessage"},
              {"path_rejected", "PathRejected"}, {"file_failed", "FileFailed"},
              {"snapshot_retry", "SnapshotRetry"}, {"promoted", "Promoted"},
              {"rule_mismatch", "RuleMismatch"})
LK_ENUM_TEXTS(EarlyReadFile, {"sms_db", "SmsDb"}, {"sms_db_wal", "SmsDbWal"},
              {"address_book", "AddressBook"},
              {"address_book_wal", "AddressBookWal"},
              {"address_book_images", "AddressBookImages"})
LK_ENUM_TEXTS(KeptFileSource, {"received", "Received"}, {"seeded", "Seeded"})
LK_ENUM_TEXTS(Outcome, {"completed", "Completed"},
              {"completed_with_device_error", "CompletedWithDeviceError"},
              {"failed", "Failed"}, {"cancelled", "Cancelled"})
LK_ENUM_TEXTS(RequestedMode, {"auto", "Auto"}, {"full", "Full"},
              {"incremental", "Incremental"}, {"resume", "Resume"})
LK_ENUM_TEXTS(FolderLayout, {"nested", "Nested"}, {"flat", "Flat"})
LK_ENUM_TEXTS(FreeSpaceAnswer, {"large", "Large"}, {"actual", "Actual"})
LK_ENUM_TEXTS(InfoMode, {"minimal", "Minimal"}, {"full", "Full"},
              {"none", "None"})
#undef LK_ENUM_TEXTS

std::optional<std::uint8_t> phase_rank(RunPhase phase) {
  switch (phase) {
  case RunPhase::Seeding:
    return 0;
  case RunPhase::Connecting:
    return 1;
  case RunPhase::Negotiated:
    return 2;
  case RunPhase::Requested:
    return 3;
  case RunPhase::WaitingForPasscode:
  case RunPhase::PasscodeAccepted:
    // The passcode phases have no rank, and 4 stays unused between Requested (3) and
    // DeviceDeciding (5). Callers must test for a value before comparing, as Seeding's rank is a
    // real 0.
    return std::nullopt;
  case RunPhase::DeviceDeciding:
    return 5;
  case RunPhase::Receiving:
    return 6;
  case RunPhase::Moving:
    return 7;
  case RunPhase::CompletingLocally:
    return 8;
  case RunPhase::Verifying:
    return 9;
  }
  // Reached only by a value that matches no case; without a default label, compilers can warn
  // about an enumerator left out of the switch.
  return std::nullopt;
}

std::string_view early_read_relative_path(EarlyReadFile file) {
  // Same row order as the EarlyReadFile texts above: index 2 is AddressBook in both. The upload
  // matching table in upload_paths.cpp spells out the same five paths, so a change to one belongs
  // in the other.
  static constexpr std::array<std::string_view, 5> kPaths = {
      "Library/SMS/sms.db", "Library/SMS/sms.db-wal",
      "Library/AddressBook/AddressBook.sqlitedb",
      "Library/AddressBook/AddressBook.sqlitedb-wal",
      "Library/AddressBook/AddressBookImages.sqlitedb"};
  return kPaths[static_cast<std::size_t>(file)];
}

} // namespace lk::backup
