/*
 * Decides whether what a run's journal records is still on disk, so that a loss can be named
 * before anyone relies on the run. The judge takes kept entries one at a time, and its closing
 * step then looks at the device metadata and at files that were refused here. The first loss found
 * is held as text and stops the checks after it, so entries must be fed in before the closing
 * step, which hands that text out and clears it. An error result means the question could not be
 * answered, which is different from a loss.
 */
#include "lk/store/snapshot/run_judgement.hpp"

#include <fmt/format.h>

#include <array>

#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/snapshot/completion.hpp"
#include "lk/store/snapshot/verification.hpp"

namespace lk::store {

namespace {

// Info.plist is not in this list, so a journaled Info.plist still goes through the per-entry
// check.
constexpr std::array<std::string_view, 3> kDeviceMetadata = {"Status.plist", "Manifest.plist",
                                                             "Manifest.db"};

// Folds ASCII letters only and ignores the locale; other bytes, UTF-8 sequences among them,
// compare exactly.
char fold_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool folded_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_char(a[i]) != fold_char(b[i])) return false;
  return true;
}

// Asked once per journaled file of a plan: no text is made for it.
bool is_device_metadata(std::string_view path, std::string_view device_folder) {
  // The length test comes first because it makes the index valid. With folder "abc",
  // "ABC/status.plist" passes: byte 3 is the slash and the rest matches a name.
  // "abc/Snapshot/Status.plist" leaves "Snapshot/Status.plist", which matches none, so staged
  // copies are not metadata here.
  if (path.size() <= device_folder.size() || path[device_folder.size()] != '/' ||
      !folded_equal(path.substr(0, device_folder.size()), device_folder))
    return false;
  const std::string_view name = path.substr(device_folder.size() + 1);
  for (std::string_view metadata : kDeviceMetadata)
    if (folded_equal(name, metadata)) return true;
  return false;
}

// Keeps two outcomes apart: an error when the stat itself failed, and an empty optional when
// nothing is at the path.
Result<std::optional<FileStat>, StoreError> stat_at(const StoreFs& fs, const Path& path) {
  auto st = fs.stat(path);
  if (!st) return tl::make_unexpected(store_io_error("stat", path, std::move(st.error())));
  return std::move(*st);
}

}  // namespace

// Compares kind and size only, never content. A seeded entry does not count, since its file came
// from the base and not from this run.
bool holds_this_runs(const JournalState& state, std::string_view device_path,
                     const std::optional<FileStat>& found) {
  if (!found || found->kind != EntryKind::File) return false;
  const JournalFile* entry = find_folded(state.files, device_path);
  return entry != nullptr && entry->origin.kind != FileOrigin::Kind::Seeded &&
         entry->size == found->len;
}

// The walk follows the container's keys, so the earliest refusal is found by its order number:
// orders 7, 3, 5 give the one with 3. The result is a copy, empty when nothing was refused.
std::optional<RefusedFile> first_refusal(const JournalState& state) {
  const RefusedFile* first = nullptr;
  for (const auto& [key, refusal] : state.refused) {
    if (first == nullptr || refusal.order < first->order) first = &refusal;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

Result<bool, StoreError> metadata_is_run_own(const StoreFs& fs, const SnapshotLocation& location,
                                             const JournalState& state, std::string_view name,
                                             MetadataLook look, const wire::CancelToken* cancel) {
  const Path snapshot = snapshot_dir(location);
  const std::string in_place = fmt::format("{}/{}", location.device_folder, name);
  const std::string staged = fmt::format("{}/Snapshot/{}", location.device_folder, name);
  auto here = stat_at(fs, snapshot / std::string(name));
  if (!here) return tl::make_unexpected(std::move(here.error()));
  if (holds_this_runs(state, in_place, *here)) {
    // A file put here since its record, of the same size, is told by its time where its time
    // was recorded, and always by its digest.
    const JournalFile* record = find_folded(state.files, in_place);
    if (!has_recorded_time(*record, **here)) return false;
    // Unless the caller asks for the digest and one was recorded, matching size and time are
    // enough, which spares reading the whole file.
    if (look != MetadataLook::ByDigest || !record->sha256 || (*record->sha256).empty()) return true;
    auto digest = sha256_file(fs, snapshot / std::string(name), cancel);
    if (!digest) return tl::make_unexpected(std::move(digest.error()));
    return record->sha256 == digest->sha256;
  }
  // Other looks skip the staged record's size match, but they still reach the digest test for an
  // interrupted move below.
  const bool staged_counts = look == MetadataLook::InPlaceOrStaged;
  auto there = stat_at(fs, snapshot / "Snapshot" / std::string(name));
  if (!there) return tl::make_unexpected(std::move(there.error()));
  if (staged_counts && holds_this_runs(state, staged, *there)) return true;
  // A move into place cut short before its record put the staged file here: only its digest
  // tells it from another file of the same size.
  if (!*here || (*here)->kind != EntryKind::File || *there) return false;
  // By now a regular file stands in place and nothing is at the staged path. Without a recorded
  // digest the move cannot be proved, so the answer is no.
  const JournalFile* record = find_folded(state.files, staged);
  if (record == nullptr || record->origin.kind != FileOrigin::Kind::Kept ||
      record->size != (*here)->len || !record->sha256 || (*record->sha256).empty())
    return false;
  auto digest = sha256_file(fs, snapshot / std::string(name), cancel);
  if (!digest) return tl::make_unexpected(std::move(digest.error()));
  return record->sha256 == digest->sha256;
}

Result<bool, StoreError> changed_since_recorded(const StoreFs& fs, const SnapshotLocation& location,
                                                const JournalState& state, std::string_view name,
                                                const wire::CancelToken* cancel) {
  const JournalFile* record =
      find_folded(state.files, fmt::format("{}/{}", location.device_folder, name));
  // True needs proof: an entry that is missing, seeded or without a digest gives false, and so
  // does a file that is gone.
  if (record == nullptr || record->origin.kind == FileOrigin::Kind::Seeded || !record->sha256 ||
      (*record->sha256).empty())
    return false;
  const Path path = snapshot_dir(location) / std::string(name);
  auto st = stat_at(fs, path);
  if (!st) return tl::make_unexpected(std::move(st.error()));
  if (!*st || (*st)->kind != EntryKind::File) return false;
  // A different length settles it without hashing: 100 bytes recorded and 120 found is a change.
  if ((*st)->len != record->size) return true;
  auto digest = sha256_file(fs, path, cancel);
  if (!digest) return tl::make_unexpected(std::move(digest.error()));
  return !(record->sha256 == digest->sha256);
}

Result<std::optional<std::string>, StoreError> moved_without_record(
    const StoreFs& fs, const SnapshotLocation& location, const JournalFile& entry,
    const wire::CancelToken* cancel) {
  using Found = std::optional<std::string>;
  if (entry.origin.kind != FileOrigin::Kind::Kept) return Found();
  std::string in_place = refusal_target(entry.path, std::nullopt);
  // An entry whose target is its own path was not staged, so there is no second place to look.
  if (fold_path_key(in_place) == fold_path_key(entry.path)) return Found();
  // The copy keeps the recorded facts and changes only the path, so the usual kept check can be
  // run against the new place.
  JournalFile there = entry;
  there.path = in_place;
  auto place = look_at_kept_entry(fs, location, there);
  if (!place) return tl::make_unexpected(std::move(place.error()));
  if (!*place || !(*place)->stat || (*place)->stat->kind != EntryKind::File) return Found();
  // A local tally: a mismatch here only means the file was not moved there, and is not reported as
  // a loss.
  KeptCheck tally;
  auto checked =
      check_kept_entry_at(tally, fs, **place, location.device_folder, there, true, false, cancel);
  if (!checked) return tl::make_unexpected(std::move(checked.error()));
  if (!tally.changed.empty() || tally.first_problem) return Found();
  return Found(std::move(in_place));
}

RunJudge::RunJudge(const StoreFs& fs, const SnapshotLocation& location, const JournalState& state,
                   const wire::CancelToken* cancel)
    : fs_(fs), location_(location), state_(state), cancel_(cancel) {}

Result<void, StoreError> RunJudge::file(const JournalFile& entry, const KeptPlace& place) {
  if (lost_) return {};
  // Seeded files are the base's, and the metadata are judged as a whole below.
  if (entry.origin.kind == FileOrigin::Kind::Seeded ||
      entry.origin.kind == FileOrigin::Kind::MetadataReplaced ||
      is_device_metadata(entry.path, location_.device_folder))
    return {};
  auto r = check_kept_entry_at(strict_, fs_, place, location_.device_folder, entry, true, false,
                               cancel_);
  if (!r) return r;
  // A problem sets the loss and later calls return at once, so the front entry is the one just
  // checked.
  if (!strict_.changed.empty())
    lost_ = fmt::format("kept file {} is missing or changed", strict_.changed.front());
  else if (strict_.first_problem)
    lost_ = std::move(strict_.first_problem->second);
  return {};
}

Result<bool, StoreError> RunJudge::metadata_found(std::string_view name) {
  if (name != "Info.plist")
    return metadata_is_run_own(fs_, location_, state_, name, MetadataLook::InPlaceOrStaged,
                               cancel_);
  // Only a device session writes Info.plist; the run keeps a copy that completion puts back.
  auto here = stat_at(fs_, snapshot_dir(location_) / "Info.plist");
  if (!here) return tl::make_unexpected(std::move(here.error()));
  // Any regular file is accepted here; its size and content are not compared.
  if (*here && (*here)->kind == EntryKind::File) return true;
  return info_copy_matches(fs_, location_, state_);
}

Result<std::optional<std::string>, StoreError> RunJudge::metadata_lost() {
  for (std::string_view name : {"Manifest.db", "Manifest.plist", "Status.plist", "Info.plist"}) {
    // Completion writes Status.plist from the device's verdict.
    if (name == "Status.plist" && state_.verdict) continue;
    if (name == "Info.plist" && !run_wrote_info_plist(state_, location_.device_folder)) continue;
    auto found = metadata_found(name);
    if (!found) return tl::make_unexpected(std::move(found.error()));
    if (!*found) return fmt::format("{}/{} is missing", location_.device_folder, name);
  }
  // Empty means no metadata is lost.
  return std::optional<std::string>();
}

Result<bool, StoreError> RunJudge::still_staged(const RefusedFile& refusal) {
  // Local completion moves what is staged to the same place outside the staging folder; a file
  // the device wanted anywhere else only the device can put there.
  const std::string in_place = refusal_target(refusal.path, std::nullopt);
  // Both tests must pass: the file has a place outside staging, and that place is where the device
  // wanted it. A refusal naming another destination gives false even if the staged file is intact.
  if (fold_path_key(in_place) == fold_path_key(refusal.path) ||
      fold_path_key(in_place) != fold_path_key(refusal_target(refusal.path, refusal.to)))
    return false;
  auto host = device_path_to_host(location_.root, refusal.path);
  // A path with no host form counts as not staged rather than as an error.
  if (!host) return false;
  auto st = stat_at(fs_, *host);
  if (!st) return tl::make_unexpected(std::move(st.error()));
  return holds_this_runs(state_, refusal.path, *st);
}

Result<RunJudgement, StoreError> RunJudge::finish() {
  RunJudgement out;
  out.refused = first_refusal(state_);
  if (!lost_) {
    auto metadata = metadata_lost();
    if (!metadata) return tl::make_unexpected(std::move(metadata.error()));
    lost_ = std::move(*metadata);
  }
  // Reached with work to do only when kept files and metadata are intact; each refusal costs a
  // stat, so cancellation is tested every time round.
  for (const auto& [key, refusal] : state_.refused) {
    if (lost_) break;
    if (cancel_ != nullptr && cancel_->is_cancelled())
      return tl::make_unexpected(StoreError::Cancelled{});
    auto staged = still_staged(refusal);
    if (!staged) return tl::make_unexpected(std::move(staged.error()));
    if (!*staged)
      lost_ = fmt::format("{} was refused here ({}) and is no longer where the device sent it",
                          refusal_target(refusal.path, refusal.to), refusal.why);
  }
  out.lost = std::move(lost_);
  // A moved-from optional still holds a value, so without the reset a later call would take it for
  // a loss.
  lost_.reset();
  return out;
}

}  // namespace lk::store
