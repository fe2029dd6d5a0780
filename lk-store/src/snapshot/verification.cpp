#include "lk/store/snapshot/verification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/journal/record.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/store/snapshot/run_judgement.hpp"

namespace lk::store {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ends_with_part_suffix(std::string_view name) {
  if (name.size() < 9) return false;
  auto tail = name.substr(name.size() - 8);
  for (std::size_t i = 0; i < 8; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ".lk-part"[i]) return false;
  }
  return true;
}

struct ByRowId {
  std::size_t operator()(const RowId& id) const noexcept { return id.hash(); }
};

// The row that a blob's name names: 40 hexadecimal digits in either case; none for any other
// name. The same answer as normalising the name and finding its row, without a copy of it.
const RowFacts* row_of_blob_name(const ManifestRowMap& rows, std::string_view name) {
  constexpr std::size_t kIdLength = 40;
  if (name.size() != kIdLength) return nullptr;
  char lower[kIdLength];
  for (std::size_t i = 0; i < kIdLength; ++i) {
    const char c = name[i];
    if (!is_hex_digit(c)) return nullptr;
    lower[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  auto it = rows.find(RowId(std::string_view(lower, kIdLength)));
  return it == rows.end() ? nullptr : &*it;
}

class Verifier {
 public:
  Verifier(const StoreFs& fs, const BackupFolderFormat& format, const Profile& profile,
           const SnapshotLocation& location, const wire::CancelToken& cancel, ManifestMemo* memo,
           const ManifestMemo::BlobListing* listing, const JournalState* journal)
      : fs_(fs),
        format_(format),
        profile_(profile),
        location_(location),
        snapshot_(snapshot_dir(location)),
        cancel_(cancel),
        memo_(memo),
        listing_(listing),
        run_journal_(journal) {}

  Result<FolderVerification, StoreError> run(const std::optional<Path>& base,
                                             const std::vector<std::string>& excused) {
    read_plists();
    auto read = manifest_rows(memo_, fs_, format_, profile_, snapshot_ / "Manifest.db", &cancel_);
    if (!read) {
      if (read.error().is<StoreError::Cancelled>()) return tl::make_unexpected(read.error());
      problem("manifest_unreadable", "Manifest.db");
      v_.missing = 1;
      return v_;
    }
    const ManifestRowMap* rows = read->get();
    // Each blob folder's listing answers what its rows' files are, without a walk to every
    // file, and is let go before the next folder is listed; its own findings are reported
    // after the rows'.
    std::vector<std::string> unexpected_entries;
    bool checked = false;
    if (listing_ != nullptr && listing_->rows.get() == rows) {
      auto r = check_from_listing(*rows, *listing_, excused);
      if (!r) return tl::make_unexpected(r.error());
      checked = *r;
    }
    if (!checked) {
      if (auto r = check_blob_folders(*rows, excused, unexpected_entries); !r)
        return tl::make_unexpected(r.error());
    }
    for (auto& entry : unexpected_entries) {
      bump(v_.unexpected);
      problem("unexpected", std::move(entry));
    }
    v_.sms_db_ok =
        format_.count_sms_messages(fs_, blob_path(snapshot_, kSmsDbFileId), cancel_).has_value();
    if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
    if (!v_.sms_db_ok) problem("sms_db_unreadable", std::string(kSmsDbFileId));
    if (base) {
      if (auto r = check_changed_rows(*rows, *base); !r) return tl::make_unexpected(r.error());
    }
    return v_;
  }

 private:
  static void bump(std::uint64_t& counter) { counter = saturating_add(counter, 1); }

  void problem(std::string kind, std::string subject) {
    if (!v_.first_problem)
      v_.first_problem = VerificationProblem{std::move(kind), std::move(subject)};
  }

  void read_plists() {
    if (auto bytes = read_whole_file_bounded(fs_, snapshot_ / "Status.plist")) {
      auto status = format_.parse_status_plist(*bytes);
      v_.status_finished = status && status->snapshot_state.kind == SnapshotState::Kind::Finished;
    }
    if (!v_.status_finished) problem("status_not_finished", "Status.plist");
    if (auto bytes = read_whole_file_bounded(fs_, snapshot_ / "Manifest.plist")) {
      v_.manifest_plist_ok = format_.parse_manifest_plist(*bytes).has_value();
    }
    if (!v_.manifest_plist_ok) problem("manifest_plist_unreadable", "Manifest.plist");
  }

  Result<std::optional<FileStat>, StoreError> stat_of(const Path& path) {
    auto st = fs_.stat(path);
    if (!st) return tl::make_unexpected(store_io_error("stat", path, std::move(st.error())));
    return std::move(*st);
  }

  // One kept row against what its file is (none when absent).
  void check_kept_row(std::string_view id, const RowFacts& row, const std::optional<FileStat>& st,
                      const std::vector<std::string>& excused) {
    bump(v_.kept_expected);
    if (!st || st->kind != EntryKind::File) {
      if (std::find(excused.begin(), excused.end(), id) != excused.end()) {
        v_.kept_expected -= 1;
        bump(v_.excused);
      } else {
        bump(v_.missing);
        problem("missing", std::string(id));
      }
      return;
    }
    bump(v_.kept_present);
    if (st->len == row.size || is_sqlite_file(fs_, blob_path(snapshot_, id))) return;
    bump(v_.size_mismatch);
    problem("size_mismatch", std::string(id));
  }

  // The kept rows against completion's listing: every entry there is a file its row names, so
  // nothing listed is unexpected. False, with the findings undone, when it shows any problem.
  Result<bool, StoreError> check_from_listing(const ManifestRowMap& rows,
                                              const ManifestMemo::BlobListing& listing,
                                              const std::vector<std::string>& excused) {
    const FolderVerification before = v_;
    // Where the listing holds a file of every kept row, it alone answers, in its own order
    // (without a problem the order of the rows tells nothing).
    std::uint64_t kept = 0;
    for (const RowFacts& row : rows) kept += row.kept ? 1 : 0;
    std::uint64_t listed = 0;
    for (const ManifestMemo::RowLength& file : listing.files) {
      if (!file.row->kept) continue;
      if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
      ++listed;
      bump(v_.kept_expected);
      bump(v_.kept_present);
      if (file.len != file.row->size &&
          !is_sqlite_file(fs_, blob_path(snapshot_, file.row->file_id.text()))) {
        v_ = before;
        return false;
      }
    }
    if (listed == kept) return true;
    v_ = before;
    const auto by_id = [](const ManifestMemo::RowLength& a, const RowFacts& b) {
      return a.row->file_id < b.file_id;
    };
    for (const RowFacts& row : rows) {
      if (!row.kept) continue;
      if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
      const std::string id = row.file_id.text();
      std::optional<FileStat> st;
      auto at = std::lower_bound(listing.files.begin(), listing.files.end(), row, by_id);
      if (at != listing.files.end() && at->row == &row) {
        st = FileStat{at->len, std::nullopt, false, EntryKind::File};
      } else if (!std::binary_search(listing.folders.begin(), listing.folders.end(),
                                     blob_prefix(id))) {
        auto by_path = stat_of(blob_path(snapshot_, id));
        if (!by_path) return tl::make_unexpected(by_path.error());
        st = std::move(*by_path);
      }
      check_kept_row(id, row, st, excused);
      if (v_.missing != before.missing || v_.size_mismatch != before.size_mismatch) {
        v_ = before;
        return false;
      }
    }
    return true;
  }

  // Walks the blob folders one at a time: the folder's entries that no row names are
  // collected as unexpected, and the kept rows of that folder are checked against its
  // listing. Rows whose folder was not listed (missing, or no plain folder) are asked for
  // one by one at the end.
  Result<void, StoreError> check_blob_folders(const ManifestRowMap& rows,
                                              const std::vector<std::string>& excused,
                                              std::vector<std::string>& unexpected_entries) {
    std::unordered_map<std::string, std::vector<const RowFacts*>> kept_by_folder;
    for (const RowFacts& row : rows) {
      if (row.kept) kept_by_folder[std::string(blob_prefix(row.file_id.text()))].push_back(&row);
    }
    auto top = fs_.read_dir(snapshot_);
    if (!top) return tl::make_unexpected(store_io_error("list", snapshot_, std::move(top.error())));
    // Keyed by the names as listed (an id holds any name exactly).
    std::unordered_map<RowId, FileStat, ByRowId> listed;
    for (const auto& folder : *top) {
      if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
      if (folder.kind != EntryKind::Dir || folder.name.size() != 2 ||
          !is_hex_digit(folder.name[0]) || !is_hex_digit(folder.name[1])) {
        continue;
      }
      Path dir = snapshot_ / folder.name;
      auto inner = fs_.read_dir(dir);
      if (!inner) return tl::make_unexpected(store_io_error("list", dir, std::move(inner.error())));
      listed.clear();
      for (auto& entry : *inner) {
        if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
        const bool unexpected =
            ends_with_part_suffix(entry.name) || row_of_blob_name(rows, entry.name) == nullptr;
        if (unexpected) unexpected_entries.push_back(folder.name + "/" + entry.name);
        listed.emplace(RowId(entry.name),
                       FileStat{entry.len, entry.modified, entry.is_reparse_point, entry.kind});
      }
      inner->clear();
      auto group = kept_by_folder.find(folder.name);
      if (group == kept_by_folder.end()) continue;
      for (const RowFacts* row : group->second) {
        if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
        auto entry = listed.find(row->file_id);
        check_kept_row(
            row->file_id.text(), *row,
            entry == listed.end() ? std::nullopt : std::optional<FileStat>{entry->second}, excused);
      }
      kept_by_folder.erase(group);
    }
    for (const auto& [prefix, group] : kept_by_folder) {
      for (const RowFacts* row : group) {
        if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
        const std::string id = row->file_id.text();
        auto st = stat_of(blob_path(snapshot_, id));
        if (!st) return tl::make_unexpected(st.error());
        check_kept_row(id, *row, *st, excused);
      }
    }
    return {};
  }

  // The run's journal, read when a changed row first needs its facts, so a snapshot without
  // changed rows never reads it; one that cannot be read leaves the step without them.
  Result<const JournalState*, StoreError> journal_facts() {
    if (run_journal_ != nullptr) return run_journal_;
    if (!journal_read_) {
      journal_read_ = true;
      auto read = read_journal_state(fs_, journal_path(location_.root), &cancel_);
      if (read) {
        journal_ = std::move(read->state);
      } else if (read.error().is<StoreError::Cancelled>()) {
        return tl::make_unexpected(read.error());
      }
    }
    return journal_ ? &*journal_ : nullptr;
  }

  // Whether a changed row's blob (found there as `st`) is not what the device delivered in this
  // run. By the journal: only a file this run received, moved or promoted there is; a promoted
  // database older than the row is an earlier state of it. Without the journal's facts, a blob
  // that is the base's own file is not.
  Result<bool, StoreError> not_delivered(const RowFacts& row, const Path& blob, const Path& base,
                                         const FileStat& st) {
    auto facts = journal_facts();
    if (!facts) return tl::make_unexpected(facts.error());
    const JournalState* journal = *facts;
    const std::string id = row.file_id.text();
    if (journal == nullptr) {
      auto mine = fs_.file_identity(blob);
      auto theirs = fs_.file_identity(blob_path(base, id));
      return mine && theirs && *mine == *theirs;
    }
    auto key = fmt::format("{}/{}/{}", location_.device_folder, blob_prefix(id), id);
    if (!holds_this_runs(*journal, key, st)) return true;
    const JournalFile* file = find_folded(journal->files, key);
    if (file->origin.kind == FileOrigin::Kind::Promoted && is_sqlite_file(fs_, blob)) {
      const auto last_modified = row.last_modified();
      if (!file->device_date || !last_modified) return true;
      auto at = base::parse_timestamp(*file->device_date);
      if (!at) return true;
      return static_cast<std::uint64_t>(*last_modified) >= at->intervals;
    }
    return false;
  }

  Result<void, StoreError> check_changed_rows(const ManifestRowMap& rows, const Path& base) {
    auto base_read = manifest_rows(memo_, fs_, format_, profile_, base / "Manifest.db", &cancel_);
    if (!base_read)
      return tl::make_unexpected(base_manifest_failure(std::move(base_read.error()), &cancel_));
    const ManifestRowMap* base_rows = base_read->get();
    for (const RowFacts& row : rows) {
      if (!row.kept) continue;
      if (cancel_.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
      auto found = base_rows->find(row.file_id);
      const RowFacts* before = found == base_rows->end() ? nullptr : &*found;
      if (!before) continue;
      // A date no file time holds is compared as the device stored it.
      if (before->size == row.size && before->last_modified() == row.last_modified() &&
          before->unheld_date() == row.unheld_date())
        continue;
      const std::string id = row.file_id.text();
      Path blob = blob_path(snapshot_, id);
      auto st = stat_of(blob);
      if (!st) return tl::make_unexpected(st.error());
      if (!*st) continue;
      auto counted = not_delivered(row, blob, base, **st);
      if (!counted) return tl::make_unexpected(counted.error());
      if (*counted) {
        bump(v_.changed_not_delivered);
        problem("changed_not_delivered", id);
      }
    }
    return {};
  }

  const StoreFs& fs_;
  const BackupFolderFormat& format_;
  const Profile& profile_;
  const SnapshotLocation& location_;
  Path snapshot_;
  const wire::CancelToken& cancel_;
  ManifestMemo* memo_;
  const ManifestMemo::BlobListing* listing_;
  const JournalState* run_journal_;
  bool journal_read_ = false;
  std::optional<JournalState> journal_;
  FolderVerification v_;
};

}  // namespace

bool run_wrote_info_plist(const JournalState& journal, std::string_view device_folder) {
  const JournalFile* file = find_folded(journal.files, fmt::format("{}/Info.plist", device_folder));
  return file != nullptr && file->origin.kind == FileOrigin::Kind::MetadataReplaced;
}

bool is_this_runs(const JournalState& journal, std::string_view device_path) {
  const JournalFile* file = find_folded(journal.files, device_path);
  return file != nullptr && file->origin.kind != FileOrigin::Kind::Seeded;
}

Result<std::optional<std::string>, StoreError> check_written_metadata(
    const StoreFs& fs, const SnapshotLocation& location, const JournalState& journal,
    FolderVerification& verification, const wire::CancelToken* cancel) {
  const Path snapshot = snapshot_dir(location);
  const bool info_written = run_wrote_info_plist(journal, location.device_folder);
  std::optional<std::string> foreign;
  // The metadata in place are the files this run received or wrote, byte for byte as its
  // journal recorded them: a seeded copy of the base's (a move of the device's own refused,
  // say) or a file put there since describes another backup, and every check above would pass
  // against it.
  for (std::string_view name : {"Status.plist", "Manifest.plist", "Manifest.db", "Info.plist"}) {
    if (name == "Info.plist" && !info_written) continue;
    const Path path = snapshot / std::string(name);
    auto st = fs.stat(path);
    if (!st) return tl::make_unexpected(store_io_error("stat", path, std::move(st.error())));
    if (!*st || (*st)->kind != EntryKind::File) {
      // Info.plist is no row of Manifest.db, yet a snapshot is a base only with it; the others
      // absent, the checks above have already counted them.
      if (name != "Info.plist") continue;
      verification.missing = saturating_add(verification.missing, 1);
      if (!verification.first_problem) verification.first_problem = {"missing", "Info.plist"};
      continue;
    }
    auto ours = metadata_is_run_own(fs, location, journal, name, MetadataLook::ByDigest, cancel);
    if (!ours) return tl::make_unexpected(std::move(ours.error()));
    if (*ours) continue;
    verification.changed_not_delivered = saturating_add(verification.changed_not_delivered, 1);
    if (!verification.first_problem)
      verification.first_problem = {"changed_not_delivered", std::string(name)};
    if (!foreign) foreign = std::string(name);
  }
  return foreign;
}

std::string FolderVerification::summary() const {
  return verification_summary(VerificationCounts{kept_present, kept_expected, missing, unexpected,
                                                 size_mismatch, changed_not_delivered, sms_db_ok});
}

Result<FolderVerification, StoreError> verify_folder(
    const StoreFs& fs, const BackupFolderFormat& format, const Profile& profile,
    const SnapshotLocation& location, const std::optional<Path>& base_folder,
    const std::vector<std::string>& excused_ids, const wire::CancelToken& cancel,
    ManifestMemo* memo, const ManifestMemo::BlobListing* listing, const JournalState* journal) {
  return Verifier(fs, format, profile, location, cancel, memo, listing, journal)
      .run(base_folder, excused_ids);
}

}  // namespace lk::store
