// Whole backups as the simulated device runs them: what the device holds (its files, the
// messages database, Manifest.db and the plists it builds from them) and the mobilebackup2
// scripts of a full backup, of an incremental one against an earlier state, and of backups the
// device ends with an error code. File contents are generated from a seed, so a script of a
// gigabyte holds only its list of files and tests compute the bytes they expect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/testkit/mb2_sim.hpp"

namespace lk::testkit {

// One file on the device.
struct DeviceFile {
  std::string domain;
  std::string relative_path;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;              // the content is generated from (seed, size) ...
  std::optional<std::string> content;  // ... unless it is given
  std::int64_t last_modified = 1700000000;
  // The record's LastModified in place of last_modified when set: a real, a date, or an
  // integer of any range, as a device may store it.
  std::optional<wire::plist::Value> last_modified_value;
  bool unreadable = false;  // the device sends a device error instead of the bytes

  [[nodiscard]] std::string file_id() const;
  // The path the device names first in an upload record ("/var/mobile/" and the relative path).
  [[nodiscard]] std::string device_path() const;
  [[nodiscard]] std::uint64_t length() const { return content ? content->size() : size; }
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;
  // Lower-case hex SHA-256 of `bytes()`.
  [[nodiscard]] std::string sha256() const;
  // The LastModified of its record.
  [[nodiscard]] wire::plist::Value record_date() const;
};

// Writes `length` bytes generated from `seed` from offset `at` into `out`.
void generate_bytes(std::uint64_t seed, std::uint64_t at, std::span<std::uint8_t> out);

// A messages database with `messages` rows, as bytes.
[[nodiscard]] std::string messages_db_content(int messages);

// What the device holds at the time of one backup.
struct DeviceContents {
  std::string udid;
  std::string uuid = "6E0D7C6A-3F1B-4C59-9A35-1B2C3D4E5F60";
  std::vector<DeviceFile> files;  // the messages database among them, when there is one
  // File rows of Manifest.db under these fileIDs as they stand, for files sent nowhere: what a
  // faulty device might list.
  std::vector<std::string> odd_row_ids;

  [[nodiscard]] const DeviceFile* find(std::string_view relative_path) const;
  // Files the messages profile keeps (and the device can read), as the snapshot holds them.
  [[nodiscard]] std::vector<const DeviceFile*> kept() const;
  [[nodiscard]] std::vector<std::uint8_t> manifest_db() const;
  [[nodiscard]] std::vector<std::uint8_t> manifest_plist() const;
  [[nodiscard]] std::vector<std::uint8_t> status_plist(std::string_view snapshot_state,
                                                       bool is_full_backup) const;

  // A small realistic device: the messages database, the contacts database, an attachment of
  // exactly 1 MiB and one of 2.5 MiB and a bit, the messages preferences (all kept), a photo and
  // an app's preferences (discarded), and a photo the device cannot read.
  [[nodiscard]] static DeviceContents sample(std::string udid);
  // The same device later: the messages database grew, the large attachment changed, the
  // 1 MiB attachment was deleted and a new attachment arrived.
  [[nodiscard]] DeviceContents changed() const;
  // The same device later with one change only: the messages database grew.
  [[nodiscard]] DeviceContents messages_grew() const;
  // The messages database and `count` kept attachments of `size` bytes each.
  [[nodiscard]] static DeviceContents many(std::string udid, std::size_t count, std::uint64_t size);
};

// How a script uploads.
struct ScriptShape {
  std::size_t block = 65536;          // data block size
  std::size_t files_per_batch = 256;  // files per DLMessageUploadFiles
  // Called on the device's thread before each file of an upload (its index among the files
  // uploaded), so a test can hold the device mid-backup.
  std::function<void(std::size_t)> before_file;
  // MoveItems names Manifest.db and Manifest.plist before the blobs (a device's dictionary has
  // no fixed order).
  bool manifests_moved_first = false;
  // Adds the device's further requests once everything is uploaded, before its moves.
  std::function<void(Mb2Sim&)> before_moves;
  // Pairs per MoveItems out of the staging folder; 0: every pair in one message, as a real
  // device asks.
  std::size_t pairs_per_move = 1000;
};

// The Backup request the device expects: the force-full flag, or any request when absent.
using ForceFull = std::optional<bool>;

// A full backup of `contents`: the handshake, CreateDirectory of the device folder and of its
// staging folder, Status.plist ("uploading"), the blobs into the staging folder in batches (the
// unreadable ones with a device error block), Manifest.db and Manifest.plist, GetFreeDiskSpace,
// MoveItems of everything out of the staging folder, RemoveItems of it, the final Status.plist
// ("finished") and the final result, ErrorCode 0, then the host's DLMessageDisconnect.
void script_full_backup(Mb2Sim& sim, const DeviceContents& contents, ScriptShape shape = {},
                        ForceFull force_full = true);

// An incremental backup of `now` against the snapshot of `before`: the handshake, DownloadFiles
// of the snapshot's Manifest.db and Status.plist, GetFreeDiskSpace, ContentsOfDirectory of the
// device folder, Status.plist (not full), uploads of only what is new or changed, the new
// Manifest.db and Manifest.plist, the moves, RemoveItems of the deleted files and of the staging
// folder, the final Status.plist and ErrorCode 0.
void script_incremental_backup(Mb2Sim& sim, const DeviceContents& before, const DeviceContents& now,
                               ScriptShape shape = {}, ForceFull force_full = false);

// A backup the device ends with `code` (3, 17, 208, ...) in an ErrorDescription naming
// MBErrorDomain/`code`. With `status_first`, Status.plist ("uploading") is uploaded first.
void script_failed_backup(Mb2Sim& sim, const DeviceContents& contents, std::int64_t code,
                          bool status_first = false, ForceFull force_full = std::nullopt);

// The device's final result dictionary as a DeviceLink message.
[[nodiscard]] wire::plist::Array final_result_message(std::int64_t code,
                                                      std::string_view description = {});

}  // namespace lk::testkit
