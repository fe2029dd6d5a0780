// What a run's folder holds of the device's data, judged from the run's journal alone. The plan
// asks it whether only local completion is left, the attempt whether the device's word may
// complete the run, and verification whose file each changed row's blob is: nothing kept in
// memory, which a killed program loses, decides any of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/state.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

struct RunJudgement {
  // What no attempt without the device can put in place (a received file gone or changed, a
  // metadata file of the run's lost, a refused file no longer where the device sent it): the
  // transfer must be made again.
  std::optional<std::string> lost;
  // The first refusal, in journal order, whose file is not where the device wanted it yet.
  std::optional<RefusedFile> refused;
  friend bool operator==(const RunJudgement&, const RunJudgement&) = default;
};

// Whether the file found at `device_path` (`found`: its stat, none when absent) is one this run
// received, moved or promoted there, of the size its journal recorded.
[[nodiscard]] bool holds_this_runs(const JournalState& state, std::string_view device_path,
                                   const std::optional<FileStat>& found);

// How a metadata file of the snapshot is judged the run's own: by the journal's record and the
// one stat of the file in place (its size and recorded time), the same with the file still
// staged for completion to move, or by the digest of the file in place as well.
enum class MetadataLook : std::uint8_t { InPlace, InPlaceOrStaged, ByDigest };

// Whether the metadata file `name` of the snapshot is the run's own. A digest is taken only
// `ByDigest`, or of a file in place that a move cut short before its record.
[[nodiscard]] Result<bool, StoreError> metadata_is_run_own(const StoreFs& fs,
                                                           const SnapshotLocation& location,
                                                           const JournalState& state,
                                                           std::string_view name, MetadataLook look,
                                                           const wire::CancelToken* cancel);

// Whether the metadata file `name` in place is no longer the one the journal records there as
// the run's own (received or written, with its digest): another size or other bytes. What
// cannot be read of such a file is the destination's doing, not the device's. False without
// such a record, and when nothing is there.
[[nodiscard]] Result<bool, StoreError> changed_since_recorded(const StoreFs& fs,
                                                              const SnapshotLocation& location,
                                                              const JournalState& state,
                                                              std::string_view name,
                                                              const wire::CancelToken* cancel);

// Where the run's file that the journal still names in the device's staging folder (a received
// file) now is outside it: a move cut short before its record (the device's batch, or local
// completion's) put it there. Judged as a received file is, by its size and time, a metadata
// file by its digest; none when it is not there.
[[nodiscard]] Result<std::optional<std::string>, StoreError> moved_without_record(
    const StoreFs& fs, const SnapshotLocation& location, const JournalFile& entry,
    const wire::CancelToken* cancel);

// The first refusal in journal order that is not made good yet.
[[nodiscard]] std::optional<RefusedFile> first_refusal(const JournalState& state);

// The judgement of a run whose device part is over. The caller walks the journal's files once,
// handing each with the place it found it at (where local completion will find it), then asks
// for the answer.
class RunJudge {
 public:
  RunJudge(const StoreFs& fs, const SnapshotLocation& location, const JournalState& state,
           const wire::CancelToken* cancel);

  // One journaled file. Fails only when a stat fails or the token stops the check.
  [[nodiscard]] Result<void, StoreError> file(const JournalFile& entry, const KeptPlace& place);
  // The run's metadata and its refusals, then the judgement.
  [[nodiscard]] Result<RunJudgement, StoreError> finish();

 private:
  [[nodiscard]] Result<std::optional<std::string>, StoreError> metadata_lost();
  [[nodiscard]] Result<bool, StoreError> metadata_found(std::string_view name);
  [[nodiscard]] Result<bool, StoreError> still_staged(const RefusedFile& refusal);

  const StoreFs& fs_;
  const SnapshotLocation& location_;
  const JournalState& state_;
  const wire::CancelToken* cancel_;
  KeptCheck strict_;
  std::optional<std::string> lost_;
};

}  // namespace lk::store
