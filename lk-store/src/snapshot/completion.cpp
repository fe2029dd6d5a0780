/*
 * Brings a backup folder to its finished state: parked files move to the names the manifest gives
 * them, blobs without a row are deleted, and Status.plist and Info.plist are written or put back
 * where needed. A file is changed on disk first and recorded in the journal after, so a crash in
 * between can leave a change without its record but not a record without its change.
 * reconcile_with_manifest promotes before it sweeps, so the sweep sees the promoted files. The
 * listing made for the sweep can go on to the memo, which spares verification another walk.
 */
#include "lk/store/snapshot/completion.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lk/base/log.hpp"
#include "lk/base/time.hpp"
#include "lk/store/fs/device_path.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_listings.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/device_ops.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/store/snapshot/manifest_memo.hpp"
#include "lk/store/snapshot/run_judgement.hpp"
#include "lk/store/snapshot/verification.hpp"

namespace lk::store {

namespace {

constexpr std::string_view kTarget = "lk_store::ops";

// Folds ASCII letters alone, whatever the locale: "MANIFEST.DB" equals "Manifest.db", while the
// bytes of a non-ASCII name have to match exactly.
bool completion_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The whole path is compared, so only a Manifest.db at the top gets rank 2; "Snapshot/Manifest.db"
// gets 0 and sorts among the ordinary files.
int completion_rank(std::string_view path) {
  if (completion_iequal(path, "Manifest.db")) return 2;
  if (completion_iequal(path, "Manifest.plist")) return 1;
  return 0;
}

// Takes either case, so a folder "AB" is swept too, though its files then fail the plain-name
// test. The casts matter: std::isxdigit is undefined for a negative char.
bool is_hex_pair(std::string_view name) {
  return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
         std::isxdigit(static_cast<unsigned char>(name[1]));
}

// 40 lower-case hexadecimal digits in the folder of their first two: the only names of a blob
// folder that verification takes as they are.
bool is_plain_blob_name(std::string_view folder, std::string_view name) {
  if (name.size() != 40 || folder != name.substr(0, 2)) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing path or a folder is a plain false; only a failed stat is an error.
Result<bool, StoreError> is_file(const StoreFs& fs, const Path& path) {
  auto st = fs.stat(path);
  if (!st) return make_unexpected(store_io_error("stat", path, std::move(st.error())));
  return *st && (*st)->kind == EntryKind::File;
}

bool cancelled(const wire::CancelToken& cancel) { return cancel.is_cancelled(); }

// Whether the target still holds what seeding put there, so a parked file may
// replace it.
Result<bool, StoreError> still_seeded(const StoreFs& fs, const JournalState& state,
                                      const std::string& device_path, const Path& target) {
  // A target without a record, or with one of another origin, may be the run's own file, so the
  // parked file must not overwrite it.
  const JournalFile* kept = find_folded(state.files, device_path);
  if (kept == nullptr || kept->origin.kind != FileOrigin::Kind::Seeded) return false;
  // A linked seed shares its data with another name, so 2 links or more mean it is untouched, and
  // 1 means a separate file has taken its place. A link count that cannot be read passes as still
  // seeded.
  if (!kept->origin.copied) {
    auto links = fs.link_count(target);
    return !links || *links >= 2;
  }
  // A copied seed has a single link from the start, so only its content can tell; without a
  // recorded hash the answer is no.
  if (!kept->sha256) return false;
  auto digest = sha256_file(fs, target);
  if (!digest) return make_unexpected(std::move(digest.error()));
  return digest->sha256 == *kept->sha256;
}

}  // namespace

// Walks depth first and appends paths joined with "/" on every platform: prefix "ab" and entry
// "ab12" give "ab/ab12". Part files and entries that are neither file nor folder are left out.
// After an error, `out` still holds what was found before it.
Result<void, StoreError> list_folder_tree(const StoreFs& fs, const Path& folder,
                                          const std::string& prefix,
                                          std::vector<std::string>& out) {
  auto entries = fs.read_dir(folder);
  if (!entries) return make_unexpected(store_io_error("list", folder, std::move(entries.error())));
  for (const auto& e : *entries) {
    std::string rel = prefix.empty() ? e.name : fmt::format("{}/{}", prefix, e.name);
    if (e.kind == EntryKind::Dir) {
      if (auto r = list_folder_tree(fs, folder / e.name, rel, out); !r) return r;
    } else if (e.kind == EntryKind::File && !is_part_file_name(e.name)) {
      out.push_back(std::move(rel));
    }
  }
  return {};
}

// Puts Manifest.plist and then Manifest.db last, the rest before them by bytes: Manifest.db,
// ab/ab12, Manifest.plist, Status.plist becomes Status.plist, ab/ab12, Manifest.plist,
// Manifest.db.
void completion_order(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    int ra = completion_rank(a);
    int rb = completion_rank(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
}

Result<void, StoreError> finalize_status_plist(const StoreFs& fs, const SnapshotLocation& location,
                                               Journal& journal, const BackupFolderFormat& format) {
  const Path path = snapshot_dir(location) / "Status.plist";
  std::optional<StatusPlist> read;
  // A file that is missing, unreadable or malformed is no error here: `read` stays empty, and the
  // journal's verdict may still supply what is needed.
  if (auto bytes = read_whole_file_bounded(fs, path)) {
    if (auto parsed = format.parse_status_plist(*bytes)) read = std::move(*parsed);
  }
  // A finished one stays only when it is this run's as its journal recorded it: a seeded copy
  // is the base's word, and one the device sent as the program was killed has no record.
  if (read && read->snapshot_state.kind == SnapshotState::Kind::Finished) {
    // A failed stat does not end the call either; the file is then simply written anew.
    auto st = fs.stat(path);
    if (st && holds_this_runs(journal.state(),
                              fmt::format("{}/Status.plist", location.device_folder), *st))
      return {};
  }

  StatusPlist status;
  // The device's verdict outranks the file on disk, which may be the base's. Only the UUID and the
  // full-backup flag are carried over; the other fields are set afresh below.
  if (const auto& verdict = journal.state().verdict) {
    status.uuid = verdict->uuid;
    status.is_full_backup = verdict->is_full_backup;
  } else if (read) {
    status.uuid = read->uuid;
    status.is_full_backup = read->is_full_backup;
  } else {
    return make_unexpected(StoreError::JournalCorrupt{
        "no device verdict and no readable Status.plist to take the backup "
        "UUID from"});
  }
  status.version = "3.3";
  status.backup_state = BackupState{BackupState::Kind::New, {}};
  status.snapshot_state = SnapshotState{SnapshotState::Kind::Finished, {}};
  status.date = wire::plist::Date::from_system_time(base::SystemTime::now());
  auto bytes = format.render_status_plist(status);
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  if (auto w = write_file_atomic(fs, path, Bytes(*bytes)); !w) return w;
  // Hashed from the file just written rather than from the bytes in memory, so the journal
  // describes what is on disk.
  auto digest = sha256_file(fs, path);
  if (!digest) return make_unexpected(std::move(digest.error()));
  auto a = append_record(
      journal, Record::MetadataReplaced{fmt::format("{}/Status.plist", location.device_folder),
                                        digest->size, digest->sha256});
  if (!a) return make_unexpected(std::move(a.error()));
  return commit_journal(journal, fs);
}

// Compares the run's copy of Info.plist with the journal's record of what the run wrote. No
// record, no hash or no copy gives false; errors are kept for a failed stat or read.
Result<bool, StoreError> info_copy_matches(const StoreFs& fs, const SnapshotLocation& location,
                                           const JournalState& state) {
  const JournalFile* written =
      find_folded(state.files, fmt::format("{}/Info.plist", location.device_folder));
  if (written == nullptr || written->origin.kind != FileOrigin::Kind::MetadataReplaced ||
      !written->sha256)
    return false;
  const Path copy = info_copy_path(location.root);
  auto st = fs.stat(copy);
  if (!st) return make_unexpected(store_io_error("stat", copy, std::move(st.error())));
  // The length is compared first, so a copy of the wrong size is turned down without being hashed.
  if (!*st || (*st)->kind != EntryKind::File || (*st)->len != written->size) return false;
  auto digest = sha256_file(fs, copy);
  if (!digest) return make_unexpected(std::move(digest.error()));
  return written->sha256 == digest->sha256;
}

// Puts Info.plist back only when this run wrote it, it is gone, and the copy still matches the
// journal. In the other cases it returns success without a change, so success does not prove that
// the file is there.
Result<void, StoreError> restore_info_plist(const StoreFs& fs, const SnapshotLocation& location,
                                            Journal& journal) {
  if (!run_wrote_info_plist(journal.state(), location.device_folder)) return {};
  const Path target = snapshot_dir(location) / "Info.plist";
  auto st = fs.stat(target);
  if (!st) return make_unexpected(store_io_error("stat", target, std::move(st.error())));
  // Presence is enough: the content of an existing Info.plist is not compared with the copy.
  if (*st && (*st)->kind == EntryKind::File) return {};
  auto matches = info_copy_matches(fs, location, journal.state());
  if (!matches) return make_unexpected(std::move(matches.error()));
  if (!*matches) return {};
  auto bytes = read_whole_file_bounded(fs, info_copy_path(location.root));
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  if (auto w = write_file_atomic(fs, target, Bytes(*bytes)); !w) return w;
  auto digest = sha256_file(fs, target);
  if (!digest) return make_unexpected(std::move(digest.error()));
  LK_INFO(kTarget, "Info.plist was put back from the run's copy");
  auto a = append_record(
      journal, Record::MetadataReplaced{fmt::format("{}/Info.plist", location.device_folder),
                                        digest->size, digest->sha256});
  if (!a) return make_unexpected(std::move(a.error()));
  return commit_journal(journal, fs);
}

// Pass 1 moves parked files to their blob paths, pass 2 removes or reports blobs by their rows. A
// cancel or an error can end it midway; a later call then meets files already moved, which pass 1
// allows for. `memo` may be null, and no listing is kept then.
Result<CompletionReport, StoreError> reconcile_with_manifest(
    const StoreFs& fs, const SnapshotLocation& location, Journal& journal,
    const BackupFolderFormat& format, const Profile& profile, const wire::CancelToken& cancel,
    ManifestMemo* memo) {
  const Path folder = snapshot_dir(location);
  // The blob folders are listed beside the decoding of Manifest.db when no promotion can change
  // them first: moments earlier, under the same lock. Every file is looked at here, those the
  // run linked or wrote too: a length from the base's check or from a file's settling is older,
  // and would pass a base file or a received one truncated since.
  std::optional<Result<std::vector<DirEntry>, IoError>> top;
  std::unique_ptr<FolderListings> blobs;
  // A failure to read the top folder stays in `top` and leaves `blobs` null. It is returned just
  // before pass 2, the first place that uses `blobs`.
  const auto start_listing = [&] {
    top = fs.read_dir(folder);
    if (!*top) return;
    std::vector<std::string> names;
    for (const auto& dir : **top) {
      // Only folders with a two-digit hexadecimal name are swept, so the property lists and
      // Manifest.db at the top can never be deleted as blobs without a row.
      if (dir.kind == EntryKind::Dir && is_hex_pair(dir.name)) names.push_back(dir.name);
    }
    blobs =
        std::make_unique<FolderListings>(fs, folder, std::move(names), &cancel, listing_helpers());
  };
  if (journal.state().parked.empty()) start_listing();
  auto read = manifest_rows(memo, fs, format, profile, folder / "Manifest.db", &cancel);
  if (!read) return make_unexpected(std::move(read.error()));
  // Points into what `read` holds, as do the row pointers taken below, so `read` has to live until
  // the end.
  const ManifestRowMap* rows = read->get();
  CompletionReport report;

  // Pass 1: promotions. A copy, since every Promoted record changes the state's
  // parked map.
  const ParkedFiles parked = journal.state().parked;
  for (const auto& [key, entry] : parked) {
    if (cancelled(cancel)) return make_unexpected(StoreError::Cancelled{});
    const RowFacts* row = find_row(*rows, entry.parked_as);
    // Not an error: a file the manifest no longer lists, or the profile discards, just stays
    // parked.
    if (row == nullptr || !row->kept) continue;
    const std::string id = row->file_id.text();
    const std::string device_path =
        fmt::format("{}/{}/{}", location.device_folder, blob_prefix(id), id);
    const Path target = blob_path(folder, id);
    auto target_is_file = is_file(fs, target);
    if (!target_is_file) return make_unexpected(std::move(target_is_file.error()));
    const Path parked_path = parked_dir(location.root) / entry.parked_as;
    auto parked_st = fs.stat(parked_path);
    if (!parked_st)
      return make_unexpected(store_io_error("stat", parked_path, std::move(parked_st.error())));

    if (!*parked_st) {
      // Promoted before a crash that lost the record: the target holds it
      // already.
      if (!*target_is_file) continue;
      // Only the hash shows that the file at the target is the parked one. If it is, the lost
      // record is written now, without counting in the report; if not, the parked entry stays in
      // the journal.
      auto digest = sha256_file(fs, target);
      if (!digest) return make_unexpected(std::move(digest.error()));
      if (digest->sha256 != entry.sha256) continue;
      if (auto a = append_record(journal, Record::Promoted{entry.parked_as, device_path}); !a)
        return make_unexpected(std::move(a.error()));
      continue;
    }
    if (*target_is_file) {
      auto seeded = still_seeded(fs, journal.state(), device_path, target);
      if (!seeded) return make_unexpected(std::move(seeded.error()));
      if (!*seeded) continue;
    }
    // The parked file must still have its recorded length and hash. An ordinary file must also
    // have the row's size; a SQLite file must instead carry a device date later than the row's
    // time, so equal times do not fit.
    auto fits = parked_file_fits(fs, entry, parked_path, row->size, row->last_modified());
    if (!fits) return make_unexpected(std::move(fits.error()));
    if (!*fits) continue;
    std::optional<std::uint64_t> replaced;
    if (*target_is_file) {
      // Measured before the rename, which overwrites the file. `replaced` stays empty when there
      // was none, and so also tells below whether to count a replacement.
      auto again = fs.stat(target);
      if (!again) return make_unexpected(store_io_error("stat", target, std::move(again.error())));
      replaced = *again ? (*again)->len : 0;
    }
    Path parent = target.parent_path().empty() ? folder : target.parent_path();
    if (auto r = fs.create_dir_all(parent); !r)
      return make_unexpected(store_io_error("create", target, std::move(r.error())));
    // Renamed first, recorded second: a crash in between leads to the branch above that finds the
    // parked file gone and the target holding its hash.
    if (auto r = rename_with_retry(fs, parked_path, target); !r)
      return make_unexpected(std::move(r.error()));
    if (auto a = append_record(journal, Record::Promoted{entry.parked_as, device_path}); !a)
      return make_unexpected(std::move(a.error()));
    report.promoted = saturating_add(report.promoted, 1);
    // The length comes from the stat made before the move, as the parked path no longer exists.
    report.promoted_bytes = saturating_add(report.promoted_bytes, (*parked_st)->len);
    if (replaced) {
      report.replaced = saturating_add(report.replaced, 1);
      report.replaced_bytes = saturating_add(report.replaced_bytes, *replaced);
    }
  }
  if (auto c = commit_journal(journal, fs); !c) return make_unexpected(std::move(c.error()));

  // Pass 2: blobs without a row go; blobs the profile discards are reported. The listing is
  // kept for verification, compactly, while every entry is a file that its row names exactly;
  // any other entry would be verification's to report.
  ManifestMemo::BlobListing listing;
  // Taken after the promotions' records. A removal in pass 2 appends a record and moves the number
  // on, say from 120 to 121, and the comparison at the end then drops the listing.
  listing.journal_seq = journal.next_seq();
  bool listing_usable = memo != nullptr && read->get() != nullptr;
  // Put off until here when files were parked: an earlier listing would lack the promoted blobs
  // and give a replaced one its old length.
  if (!top) start_listing();
  if (!*top) return make_unexpected(store_io_error("list", folder, std::move(top->error())));
  for (std::size_t f = 0; f < blobs->size(); ++f) {
    if (cancelled(cancel)) return make_unexpected(StoreError::Cancelled{});
    const std::string& dir = blobs->name(f);
    const Path sub = folder / dir;
    auto entries = blobs->take(f);
    if (!entries) return make_unexpected(store_io_error("list", sub, std::move(entries.error())));
    if (listing_usable) listing.folders.push_back(dir);
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (cancelled(cancel)) return make_unexpected(StoreError::Cancelled{});
      // A folder or special entry among the blobs is left in place and not reported here; it only
      // rules out keeping the listing.
      if (entries->kind(i) != EntryKind::File) {
        listing_usable = false;
        continue;
      }
      const std::string_view name = entries->name(i);
      const std::uint64_t len = entries->len(i);
      // A plain name is its id already: found without a normalised copy of it.
      const bool plain = is_plain_blob_name(dir, name);
      std::optional<std::string> id;
      const RowFacts* row = nullptr;
      if (plain) {
        auto found = rows->find(RowId(name));
        if (found != rows->end()) row = &*found;
      } else {
        // Reached by names that are not plain, such as ones with upper-case digits. A file whose
        // name yields no id is left alone rather than deleted.
        id = parse_blob_path(dir, name);
        if (!id) {
          listing_usable = false;
          continue;
        }
        row = find_row(*rows, *id);
      }
      // A file the device reported it could not read, here though the journal holds no copy of
      // it: one it sent before its report, which it may have moved into place since. Not this
      // run's: it goes, as the device never sent it.
      const auto& state = journal.state();
      if (row != nullptr && !state.unreadable.empty() &&
          state.unreadable.contains(plain ? name : std::string_view(*id))) {
        const std::string device_path = fmt::format("{}/{}/{}", location.device_folder, dir, name);
        // With a journal record the run does hold a copy, and the file is treated like any other
        // blob below.
        if (find_folded(state.files, device_path) == nullptr) {
          // Removed by the name as listed, not by the id, since the two can differ in spelling.
          if (auto r = remove_with_retry(fs, Removal::RemoveFile, sub / path_from_utf8(name)); !r)
            return make_unexpected(std::move(r.error()));
          if (auto a = append_record(journal, Record::Removed{device_path}); !a)
            return make_unexpected(std::move(a.error()));
          LK_INFO(kTarget, "a copy of a file the device could not read is not this run's: removed",
                  {"path", device_path});
          report.removed = saturating_add(report.removed, 1);
          report.removed_bytes = saturating_add(report.removed_bytes, len);
          // `listing_usable` needs no change: the Removed record has already moved the journal's
          // number on.
          continue;
        }
      }
      if (listing_usable) {
        if (row != nullptr && plain) {
          listing.files.push_back({row, len});
        } else {
          listing_usable = false;
        }
      }
      if (row == nullptr) {
        if (auto r = remove_with_retry(fs, Removal::RemoveFile, sub / path_from_utf8(name)); !r)
          return make_unexpected(std::move(r.error()));
        auto a = append_record(
            journal, Record::Removed{fmt::format("{}/{}/{}", location.device_folder, dir, name)});
        if (!a) return make_unexpected(std::move(a.error()));
        report.removed = saturating_add(report.removed, 1);
        report.removed_bytes = saturating_add(report.removed_bytes, len);
      } else if (!row->kept) {
        // A blob the profile discards stays on disk; the caller gets its id and decides.
        report.rule_mismatches = saturating_add(report.rule_mismatches, 1);
        report.rule_mismatch_ids.push_back(plain ? std::string(name) : *id);
      }
    }
  }
  blobs.reset();
  if (auto c = commit_journal(journal, fs); !c) return make_unexpected(std::move(c.error()));
  // Both must hold: each entry was a plain file with a row, and nothing was removed since the
  // number was taken. Otherwise the listing would not match the folder.
  if (listing_usable && journal.next_seq() == listing.journal_seq) {
    // The files are in the order of their ids already: each a plain name in the folder of its
    // first two digits, folders and names walked in the order of their bytes.
    std::sort(listing.folders.begin(), listing.folders.end());
    // The entries in `files` point into this map, so the listing carries its handle along with
    // them.
    listing.rows = *read;
    memo->remember_listing(std::move(listing));
  }
  return report;
}

}  // namespace lk::store
