/*
 * Decides whether an existing snapshot may serve as the base of a new one. check_base goes through
 * the folder, its metadata files, the two plists, the keep list, Manifest.db, links and free
 * space, and leaves the kept files for last. A base that fails a check comes back as BaseRejected
 * with the check and a detail, while file system trouble and cancellation are separate errors. One
 * tally judges the kept files, fed either by a scan of the disk or by a listing the caller already
 * has. Costly results go into the optional cache, under a key taken from the base's own files.
 */
#include "lk/store/snapshot/base_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lk/base/bytes.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/state_folder.hpp"

namespace lk::store {

namespace {

// The order matters: check_base keeps the stats in the same order and takes Status.plist from
// index 1 and Manifest.db from index 3 for the cache key.
constexpr std::string_view kMetadataFiles[] = {"Info.plist", "Status.plist", "Manifest.plist",
                                               "Manifest.db"};

// Folds A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

StoreError refuse(BaseCheck check, std::string detail) {
  return StoreError::BaseRejected{check, std::move(detail)};
}

// Unwraps a Result into a new variable, or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced block and cannot be the lone body of an if;
// LK_TRY(st, ...) also leaves st_r in scope.
#define LK_TRY(var, expr)                                               \
  auto var##_r = (expr);                                                \
  if (!var##_r) return tl::make_unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// An empty optional means that nothing is there, which callers judge for themselves; only a stat
// that failed becomes an error.
Result<std::optional<FileStat>, StoreError> stat_of(const StoreFs& fs, const Path& path) {
  auto st = fs.stat(path);
  if (!st) return tl::make_unexpected(store_io_error("stat", path, std::move(st.error())));
  return std::move(*st);
}

// B1, the folder itself. Its files become links or copies in the new snapshot, so it must be
// a real folder reached through no link (a swapped link would seed from elsewhere), outside the
// maker's own backup area and any folder a sync engine rewrites, and a finished snapshot, not
// the remains of a run.
Result<void, StoreError> check_folder(const BaseCheckContext& ctx, const Path& folder,
                                      const wire::CancelToken& cancel) {
  LK_TRY(st, stat_of(ctx.fs, folder));
  if (!st) return tl::make_unexpected(refuse(BaseCheck::B1Folder, "the folder does not exist"));
  // Any reparse point, a placeholder's too, not only a link: what the base holds must be on
  // the volume as it is when seeding links it.
  if (st->is_reparse_point) {
    return tl::make_unexpected(refuse(BaseCheck::B1Folder, "the folder is a reparse point"));
  }
  if (st->kind != EntryKind::Dir) {
    return tl::make_unexpected(refuse(BaseCheck::B1Folder, "not a folder"));
  }
  if (folder.empty()) {
    return tl::make_unexpected(store_io_error(
        "path", folder,
        IoError::custom(IoErrorKind::InvalidInput, "cannot make an empty path absolute")));
  }
  // The error_code overload reports a failure here instead of throwing through code that returns
  // Results.
  std::error_code ec;
  Path abs = std::filesystem::absolute(folder, ec);
  if (ec)
    return tl::make_unexpected(store_io_error("path", folder, IoError::from_errno(ec.value())));
  // Case and separators are folded for the comparison only: C:\ProgramData\Apple becomes
  // c:/programdata/apple, which the ends_with test below catches.
  std::string text = lower_ascii(path_text(abs));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // The slash after apple keeps a sibling such as /programdata/applesauce from matching, so the
  // folder itself, which has no such slash at its end, needs the ends_with test.
  if (text.find("/mobilesync/backup") != std::string::npos ||
      text.find("/programdata/apple/") != std::string::npos ||
      text.ends_with("/programdata/apple")) {
    return tl::make_unexpected(refuse(BaseCheck::B1Folder, "inside an Apple backup folder"));
  }
  // Only a definite yes refuses the base; a cloud state that cannot be read lets the check go on.
  if (auto cloud = ctx.fs.cloud_state(abs); cloud && *cloud) {
    return tl::make_unexpected(
        refuse(BaseCheck::B1Folder, "a cloud sync engine manages the folder"));
  }
  // Walks up from the parent and stops at the root, whose parent is itself: for /a/b/c it looks at
  // /a/b and /a. The folder's own stat says nothing about a link higher up.
  for (Path p = abs.parent_path(); p.has_parent_path() && p.parent_path() != p;
       p = p.parent_path()) {
    LK_TRY(anc, stat_of(ctx.fs, p));
    if (anc && anc->is_reparse_point) {
      return tl::make_unexpected(
          refuse(BaseCheck::B1Folder, "a folder on the path is a reparse point"));
    }
  }
  Path state = folder / std::string(kStateFolder);
  LK_TRY(state_st, stat_of(ctx.fs, state));
  // Without a state folder, or without a journal in it, nothing marks the folder as a run, so it
  // passes here and the later checks judge its contents.
  if (!state_st) return {};
  Path journal = state / std::string(kJournalFile);
  LK_TRY(journal_st, stat_of(ctx.fs, journal));
  if (!journal_st) return {};
  auto read = read_journal(ctx.fs, journal, &cancel);
  // A cancelled read says nothing about the base, so it must not turn into the refusal below.
  if (!read && read.error().is<StoreError::Cancelled>()) return tl::make_unexpected(read.error());
  // Only a journal that was read and says completed passes; one that cannot be read counts as
  // unfinished.
  if (read && read->state.completed) return {};
  return tl::make_unexpected(
      refuse(BaseCheck::B1Folder, "the folder is an unfinished run, not a snapshot"));
}

// The token is asked as well as the error, because work cut short by a cancel may report some
// other failure, which would then be blamed on the base.
bool stopped(const StoreError& e, const wire::CancelToken& cancel) {
  return e.is<StoreError::Cancelled>() || cancel.is_cancelled();
}

// A fileID in more than one row: which row describes the file is anyone's guess.
std::optional<StoreError> repeated_row(const ManifestRowMap& rows) {
  const RowFacts* twice = rows.repeated();
  if (twice == nullptr) return std::nullopt;
  return refuse(
      BaseCheck::B5ManifestDb,
      fmt::format("Manifest.db: the fileID {} is in more than one row", twice->file_id.text()));
}

}  // namespace

// Turns a failure to read the rows into a B5 refusal, unless the caller cancelled; the token may
// be null. The file name is put in front only where the text lacks it, so that it does not appear
// twice.
StoreError base_manifest_failure(StoreError error, const wire::CancelToken* cancel) {
  if (error.is<StoreError::Cancelled>() || (cancel != nullptr && cancel->is_cancelled()))
    return StoreError::Cancelled{};
  std::string text = error.display();
  if (!text.starts_with("Manifest.db")) text = "Manifest.db: " + text;
  return refuse(BaseCheck::B5ManifestDb, std::move(text));
}

// True only for a name that stays one component when joined to a path. Both separators are refused
// on every platform, and the colon rules out drive letters and NTFS stream names; ../x fails on
// its slash.
bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Asked of every kept id: one pass, not a search of the set per character.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || c == ':' || c == '\0'; });
}

std::string_view variant_name(CopyReason reason) {
  // With no default case, compilers can warn when a new reason is added; the question mark is
  // reached only by a value outside the enumerators.
  switch (reason) {
    case CopyReason::Policy:
      return "Policy";
    case CopyReason::NoLinkSupport:
      return "NoLinkSupport";
    case CopyReason::CrossVolume:
      return "CrossVolume";
    case CopyReason::RemoteVolume:
      return "RemoteVolume";
    case CopyReason::CloudSync:
      return "CloudSync";
  }
  return "?";
}

std::string_view copy_reason_word(CopyReason reason) {
  switch (reason) {
    case CopyReason::Policy:
      return "policy";
    case CopyReason::NoLinkSupport:
      return "no_link_support";
    case CopyReason::CrossVolume:
      return "cross_volume";
    case CopyReason::RemoteVolume:
      return "remote_volume";
    case CopyReason::CloudSync:
      return "cloud_sync";
  }
  return "?";
}

// Tries a real hard link in the folder, which must therefore be writable. The answer has three
// states: true when the link was made, false when the file system reports links as unsupported,
// and empty when the probe could not tell.
std::optional<bool> hard_links_work_in(const StoreFs& fs, const Path& folder) {
  // What an earlier try left (a process that ended while it probed) goes now; another
  // program's probe under way is held, and stays.
  clear_link_probe_leftovers(fs, folder);
  const auto id = new_run_folder_id();
  if (!id) return std::nullopt;
  const std::string stem =
      fmt::format("{}{}", kLinkProbePrefix, base::to_hex(std::span(id->data(), 8)));
  const Path file = folder / (stem + ".lk-part");
  const Path link = folder / (stem + "-link.lk-part");
  // Held open until both names are gone, so that nobody takes them for leftovers meanwhile.
  auto made = fs.create(file);
  if (!made) return std::nullopt;
  std::optional<bool> works;
  bool refused = false;
  // Remembers a refusal because the file is in use, so that the removal can be tried again once
  // our own handle is closed.
  auto remove = [&](const Path& p) {
    auto r = fs.remove_file(p);
    if (!r && classify_io_error(r.error()) == IoClass::InUse) refused = true;
  };
  auto linked = fs.hard_link(file, link);
  if (linked) {
    works = true;
    remove(link);
  } else if (linked.error().io_class == IoClass::Unsupported) {
    // Other failures, such as a denied access, leave the answer empty: they do not prove that
    // links are unsupported.
    works = false;
  }
  remove(file);
  // Closes the probe's handle. It has to come after the first removals and before the second try,
  // which can only succeed with the handle gone.
  made->reset();
  // A share that refuses to remove a file anyone holds open refuses our own handle too: the
  // names go once it is closed, rather than staying in the destination.
  if (refused && fs.own_handles_may_refuse_moves()) {
    // Results are ignored: the answer is already known, one of the names may be gone, and the next
    // probe in this folder starts by clearing leftovers.
    if (linked) (void)fs.remove_file(link);
    (void)fs.remove_file(file);
  }
  return works;
}

// Finds why files must be copied rather than linked; an empty optional means that links can be
// used. The questions about the volumes come first, and the probe, which writes to the disk, runs
// only when none of them gave a reason.
Result<std::optional<CopyReason>, StoreError> copy_reason(const StoreFs& fs,
                                                          const Path& destination,
                                                          const Path& source_root,
                                                          bool copy_by_policy,
                                                          const Path* links_probed_in) {
  // Answered before the volumes are looked at, so a copy by policy cannot fail on a volume query.
  if (copy_by_policy) return CopyReason::Policy;
  auto dest = fs.volume_info(destination);
  if (!dest) return tl::make_unexpected(store_io_error("volume", destination, dest.error()));
  auto src = fs.volume_info(source_root);
  if (!src) return tl::make_unexpected(store_io_error("volume", source_root, src.error()));
  if (!dest->supports_hard_links) return CopyReason::NoLinkSupport;
  // A hard link cannot span volumes, so different serials settle the matter without a probe.
  if (dest->serial != src->serial) return CopyReason::CrossVolume;
  // Either end is enough to force copies. A volume kind that cannot be read is not taken as
  // remote.
  for (const Path* p : {&destination, &source_root}) {
    if (auto kind = fs.volume_kind(*p); kind && *kind == VolumeKind::Remote) {
      return CopyReason::RemoteVolume;
    }
  }
  for (const Path* p : {&destination, &source_root}) {
    if (auto cloud = fs.cloud_state(*p); cloud && *cloud) return CopyReason::CloudSync;
  }
  // What the volume says of itself is taken only where it says no.
  if (hard_links_work_in(fs, links_probed_in != nullptr ? *links_probed_in : destination) ==
      std::optional<bool>(false))
    return CopyReason::NoLinkSupport;
  // A probe without an answer ends here too: an empty optional does not equal one holding false,
  // so only a definite no forces copies.
  return std::optional<CopyReason>();
}

// Judges one kept file against its row; an empty result means no fault. With a row of 100 bytes, a
// file of 80 is a B7 fault unless it is an SQLite file, and a file of 0 is a B8 placeholder. A row
// of 0 with a file of 0 passes.
std::optional<KeptRefusal> kept_file_fault(const StoreFs& fs, const Path& data_root,
                                           const RowFacts& row, std::string_view id,
                                           const std::optional<FileStat>& st) {
  if (!st || st->kind != EntryKind::File) {
    return KeptRefusal{BaseCheck::B7KeptFiles, fmt::format("{} is missing", id)};
  }
  // An empty file is left to the placeholder test below. The look at the file's type comes last,
  // so it is made only for files whose length differs from the row.
  if (st->len != 0 && st->len != row.size && !is_sqlite_file(fs, blob_path(data_root, id))) {
    return KeptRefusal{BaseCheck::B7KeptFiles,
                       fmt::format("{} has {} bytes, the row {}", id, st->len, row.size)};
  }
  if (st->len == 0 && row.size != 0) {
    return KeptRefusal{BaseCheck::B8NoPlaceholders, fmt::format("{} is a 0-byte placeholder", id)};
  }
  return std::nullopt;
}

namespace {

// The kept rows, by file id.
std::vector<const RowFacts*> kept_by_id(const ManifestRowMap& rows) {
  // The pointers borrow from the row map, which must outlive this list and whatever is built from
  // it.
  std::vector<const RowFacts*> kept;
  for (const RowFacts& row : rows) {
    if (row.kept) kept.push_back(&row);
  }
  std::sort(kept.begin(), kept.end(),
            [](const RowFacts* a, const RowFacts* b) { return a->file_id < b->file_id; });
  return kept;
}

// The kept files one by one, as found, against their rows (B7, B8).
class KeptTally {
 public:
  KeptTally(const StoreFs& fs, const Path& data_root) : fs_(fs), data_root_(data_root) {}

  // A refusal that is final as soon as it is found.
  std::optional<KeptRefusal> add(const RowFacts& row, const std::string& id,
                                 const std::optional<FileStat>& st) {
    // A placeholder refuses the base only once the scan found no missing messages database.
    if (auto fault = kept_file_fault(fs_, data_root_, row, id, st)) {
      // A B8 fault is set aside and the file is still counted, so that the remaining files can
      // bring up a B7 fault, which goes first.
      if (fault->check != BaseCheck::B8NoPlaceholders) return fault;
      // Only the first placeholder is kept for the message.
      if (!placeholder_) placeholder_ = std::move(fault->detail);
    }
    sms_ = sms_ || id == kSmsDbFileId;
    scan_.kept_files = saturating_add(scan_.kept_files, 1);
    // st holds a value here: kept_file_fault answers an empty one with B7, which has already
    // returned.
    scan_.kept_bytes = saturating_add(scan_.kept_bytes, st->len);
    return std::nullopt;
  }

  // Gives the verdict once every kept file was added. A missing messages database outranks a
  // placeholder. Call it once, since it moves the placeholder text out. manifest_files is the
  // count of all rows, not only the kept ones.
  KeptOutcome finish(std::size_t manifest_files) {
    if (!sms_) return KeptRefusal{BaseCheck::B7KeptFiles, "sms.db is missing"};
    if (placeholder_) return KeptRefusal{BaseCheck::B8NoPlaceholders, std::move(*placeholder_)};
    scan_.manifest_files = manifest_files;
    return scan_;
  }

 private:
  // Borrowed, like the data root below: both must outlive the tally.
  const StoreFs& fs_;
  const Path& data_root_;
  KeptScan scan_;
  std::optional<std::string> placeholder_;
  bool sms_ = false;
};

}  // namespace

Result<KeptOutcome, StoreError> scan_base_kept_files(
    const StoreFs& fs, const Path& data_root, const ManifestRowMap& rows,
    const wire::CancelToken& cancel, std::vector<ManifestMemo::RowLength>* lengths) {
  KeptTally tally(fs, data_root);
  // By file id, so that each blob folder is opened once and its files are looked at from it.
  const std::vector<const RowFacts*> kept = kept_by_id(rows);
  // Filled in the order of the ids, one entry for each accepted file. After an early return the
  // list is incomplete, so callers use it only together with a KeptScan.
  if (lengths != nullptr) {
    lengths->clear();
    lengths->reserve(kept.size());
  }
  std::unique_ptr<FsFolder> folder;
  // A copy, not a view: the prefix may point into id, which ends with each turn of the loop.
  std::string folder_prefix;
  bool folder_tried = false;
  for (const RowFacts* r : kept) {
    const RowFacts& row = *r;
    const std::string id = row.file_id.text();
    if (cancel.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});
    // The id comes from the base's Manifest.db: it names a file only as one plain component.
    if (!is_safe_component(id)) {
      return KeptRefusal{BaseCheck::B7KeptFiles, fmt::format("{} is not a safe file name", id)};
    }
    const std::string_view prefix = blob_prefix(id);
    // folder_tried makes the first row open its folder even if its prefix is empty and so equals
    // the initial folder_prefix.
    if (!folder_tried || prefix != folder_prefix) {
      folder_tried = true;
      folder_prefix = prefix;
      // Drops the previous folder first, so that a failed open leaves null and the files are
      // looked at by path, not in the wrong folder.
      folder.reset();
      // A blob folder that cannot be opened is looked at file by file, as a path.
      if (!prefix.empty() && is_safe_component(prefix)) {
        if (auto opened = fs.open_folder(data_root / path_from_utf8(prefix))) {
          folder = std::move(*opened);
        }
      }
    }
    std::optional<FileStat> st;
    if (folder) {
      auto found = folder->stat(id);
      if (!found) {
        return tl::make_unexpected(
            store_io_error("stat", blob_path(data_root, id), std::move(found.error())));
      }
      st = std::move(*found);
    } else {
      LK_TRY(by_path, stat_of(fs, blob_path(data_root, id)));
      st = std::move(by_path);
    }
    if (auto refused = tally.add(row, id, st)) return std::move(*refused);
    // The file exists at this point, since the tally refuses a missing one. The stored pointer
    // leads into rows.
    if (lengths != nullptr) lengths->push_back({r, st->len});
  }
  return tally.finish(rows.size());
}

// Reaches the verdict of a scan from a listing already at hand, without a stat for each kept file.
// An empty result means only that the listing does not prove the base good; it is not a refusal,
// and a later check_base still scans.
std::optional<VerifiedBase> verified_base_facts(const StoreFs& fs, const Path& data_root,
                                                const Profile& profile, const ManifestRowMap& rows,
                                                const ManifestMemo::BlobListing& listing) {
  // Compares addresses, not contents: the listing's row pointers must lead into this very map. A
  // repeated fileID ends it too, as it does in check_base.
  if (listing.rows.get() != &rows || rows.repeated() != nullptr) return std::nullopt;
  KeptTally tally(fs, data_root);
  // The listing is in the order of the ids: its kept files are the kept rows in the order of a
  // base's scan, unless a kept row has no file (which the scan would refuse).
  std::vector<const ManifestMemo::RowLength*> kept;
  kept.reserve(listing.files.size());
  for (const ManifestMemo::RowLength& file : listing.files) {
    if (!file.row->kept) continue;
    // Ids must strictly increase, which rules out a file listed twice and makes the count below
    // meaningful.
    if (!kept.empty() && !(kept.back()->row->file_id < file.row->file_id)) return std::nullopt;
    kept.push_back(&file);
  }
  std::size_t kept_rows = 0;
  for (const RowFacts& row : rows) kept_rows += row.kept ? 1 : 0;
  // With no repeats on either side, equal counts mean that each kept row has its file; 3 kept rows
  // with 2 listed files end here.
  if (kept.size() != kept_rows) return std::nullopt;
  for (const ManifestMemo::RowLength* file : kept) {
    const std::string id = file->row->file_id.text();
    if (!is_safe_component(id)) return std::nullopt;
    // Length and kind are all the tally reads from a stat, so the missing time does no harm.
    if (tally.add(*file->row, id, FileStat{file->len, std::nullopt, false, EntryKind::File}))
      return std::nullopt;
  }
  auto outcome = tally.finish(rows.size());
  const auto* scan = std::get_if<KeptScan>(&outcome);
  if (scan == nullptr) return std::nullopt;
  auto db = fs.stat(data_root / "Manifest.db");
  auto status = fs.stat(data_root / "Status.plist");
  if (!db || !*db || !status || !*status) return std::nullopt;
  // The same key that check_base builds, or its lookup would miss. Both stats have one type, so
  // swapping them would compile and only lose the hits.
  auto key = base_cache_key(data_root, profile, **db, **status);
  if (!key) return std::nullopt;
  return VerifiedBase{std::move(*key), *scan};
}

// Refuses at the first check that fails. On success the result carries what the caller needs to
// seed from the base: its data root, UUID, manifest hash, the kept totals and whether links work.
Result<BaseInspection, StoreError> check_base(const BaseCheckContext& ctx, const BaseSpec& spec,
                                              const Path& destination, LinkPolicy policy,
                                              std::uint64_t critical_free_bytes,
                                              const wire::CancelToken& cancel) {
  // The host names the folder in UTF-8; a plain std::string would be read in the ANSI code page.
  const Path folder = path_from_utf8(spec.snapshot_path);
  ctx.fs.confine_beneath(folder);
  if (auto r = check_folder(ctx, folder, cancel); !r) return tl::make_unexpected(r.error());

  // The data root: the folder, or its sub-folder named after the device (nested layout). The
  // UDID becomes a path component only when it is one.
  Path data_root = folder;
  LK_TRY(top_db, stat_of(ctx.fs, folder / "Manifest.db"));
  // A Manifest.db at the top wins. If there is none in either place, data_root stays the folder
  // and the loop below names the first missing file.
  if (!top_db && is_safe_component(ctx.udid)) {
    LK_TRY(nested_db, stat_of(ctx.fs, folder / ctx.udid / "Manifest.db"));
    if (nested_db) data_root = folder / ctx.udid;
  }

  FileStat stamps[4];
  // Counted towards the needed space under every link policy, also when the kept files are linked.
  std::uint64_t metadata_total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto name = kMetadataFiles[i];
    LK_TRY(st, stat_of(ctx.fs, data_root / std::string(name)));
    if (!st) {
      return tl::make_unexpected(
          refuse(BaseCheck::B2MetadataPresent, fmt::format("{} is missing", name)));
    }
    if (st->kind != EntryKind::File || st->len == 0) {
      return tl::make_unexpected(
          refuse(BaseCheck::B2MetadataPresent, fmt::format("{} is empty", name)));
    }
    stamps[i] = *st;
    metadata_total = saturating_add(metadata_total, st->len);
  }
  if (cancel.is_cancelled()) return tl::make_unexpected(StoreError::Cancelled{});

  LK_TRY(status_bytes, read_whole_file_bounded(ctx.fs, data_root / "Status.plist"));
  auto status = ctx.format.parse_status_plist(status_bytes);
  if (!status) {
    return tl::make_unexpected(
        refuse(BaseCheck::B3StatusFinished, "Status.plist: " + status.error().display()));
  }
  if (status->snapshot_state.kind != SnapshotState::Kind::Finished) {
    return tl::make_unexpected(
        refuse(BaseCheck::B3StatusFinished,
               fmt::format("SnapshotState is {}", status->snapshot_state.text())));
  }
  if (status->version != "3.3") {
    return tl::make_unexpected(
        refuse(BaseCheck::B3StatusFinished, fmt::format("Version is {}", status->version)));
  }
  // The UUID is handed on in the result, so an empty one cannot be accepted.
  if (status->uuid.empty())
    return tl::make_unexpected(refuse(BaseCheck::B3StatusFinished, "no UUID"));

  LK_TRY(manifest_bytes, read_whole_file_bounded(ctx.fs, data_root / "Manifest.plist"));
  auto manifest = ctx.format.parse_manifest_plist(manifest_bytes);
  if (!manifest) {
    return tl::make_unexpected(
        refuse(BaseCheck::B4ManifestPlist, "Manifest.plist: " + manifest.error().display()));
  }
  if (manifest->is_encrypted) {
    return tl::make_unexpected(refuse(BaseCheck::B4ManifestPlist, "the base is encrypted"));
  }
  // The device id is compared without regard to ASCII case; a manifest that names no device is
  // refused like one that names another.
  if (!manifest->unique_device_id ||
      lower_ascii(*manifest->unique_device_id) != lower_ascii(ctx.udid)) {
    return tl::make_unexpected(
        refuse(BaseCheck::B4ManifestPlist, "the base belongs to another device"));
  }

  const auto word = ctx.profile.word();
  // Compared as optionals, so a base without a keep list differs from any requested word and is
  // refused, shown as none.
  if (spec.keep_list != std::optional<std::string>(std::string(word))) {
    return tl::make_unexpected(
        refuse(BaseCheck::B6KeepList,
               fmt::format("keep list {}, requested {}", spec.keep_list.value_or("none"), word)));
  }

  // Set only when there is a cache, so the tests of key further down also guard the use of
  // ctx.cache. Without a key the facts stay empty and everything is worked out afresh.
  std::optional<BaseKey> key;
  BaseFacts facts;
  if (ctx.cache) {
    key = base_cache_key(data_root, ctx.profile, stamps[3], stamps[1]);
    if (key) facts = ctx.cache->lookup(*key);
  }

  const Path db = data_root / "Manifest.db";
  LK_TRY(wal, stat_of(ctx.fs, data_root / "Manifest.db-wal"));
  // A write-ahead log with content may hold changes that the database file itself lacks, so a hash
  // of that file would not describe the base. The cache key does not cover the log, so this is
  // asked even when the facts are cached.
  if (wal && wal->len > 0) {
    return tl::make_unexpected(refuse(BaseCheck::B5ManifestDb, "Manifest.db-wal is not empty"));
  }
  ManifestHash hash;
  if (facts.manifest_hash) {
    hash = *facts.manifest_hash;
  } else {
    LK_TRY(digest, sha256_file(ctx.fs, db, &cancel));
    hash = ManifestHash{digest.size, digest.sha256};
    if (key) ctx.cache->remember_manifest_hash(*key, hash);
  }
  // Only a pass is remembered; a database that failed is checked again next time.
  if (!facts.quick_check_passed) {
    auto checked = ctx.format.check_manifest_db(ctx.fs, db, cancel);
    if (!checked) {
      // A cancel must not be reported as a damaged database.
      if (stopped(checked.error(), cancel)) return tl::make_unexpected(StoreError::Cancelled{});
      return tl::make_unexpected(refuse(BaseCheck::B5ManifestDb, checked.error().display()));
    }
    if (key) ctx.cache->remember_quick_check(*key);
  }

  // Asked with the policy left out, so that the answer tells what the volumes can do; the policy
  // is applied below.
  LK_TRY(reason, copy_reason(ctx.fs, destination, data_root, false));
  const bool links_possible = !reason.has_value();
  // The Link policy does not fall back to copies; other policies go on and need more space
  // instead.
  if (policy == LinkPolicy::Link && !links_possible) {
    return tl::make_unexpected(StoreError::LinksUnsupported{});
  }

  auto space = ctx.fs.free_space(destination);
  if (!space) {
    return tl::make_unexpected(store_io_error("free space", destination, std::move(space.error())));
  }
  std::uint64_t needed = saturating_add(metadata_total, critical_free_bytes);
  // Captures needed by reference, so the message after the second test shows the raised total.
  auto no_room = [&] {
    return refuse(BaseCheck::B9Space, fmt::format("the copies do not fit: {} bytes free, {} needed",
                                                  space->available, needed));
  };
  // The least that any policy needs, tested before the long scan. With 10 of metadata and 500
  // critical, 600 free passes here; if 200 of kept files must be copied as well, 710 are needed
  // and the test at the end refuses.
  if (space->available < needed) return tl::make_unexpected(no_room());

  KeptOutcome outcome;
  // A remembered refusal is used as well as a remembered scan, so a bad base is not scanned again
  // while its entry lives.
  if (facts.kept) {
    outcome = *facts.kept;
  } else {
    auto rows_r = manifest_rows(ctx.memo, ctx.fs, ctx.format, ctx.profile, db, &cancel);
    if (!rows_r) return tl::make_unexpected(base_manifest_failure(rows_r.error(), &cancel));
    const auto& rows = *rows_r;
    if (auto twice = repeated_row(*rows)) return tl::make_unexpected(std::move(*twice));
    // These entries point into the row map, so rows is handed to the memo along with them.
    std::vector<ManifestMemo::RowLength> lengths;
    LK_TRY(scanned, scan_base_kept_files(ctx.fs, data_root, *rows, cancel,
                                         ctx.memo != nullptr ? &lengths : nullptr));
    // Seeding links these files next: it takes their lengths from here, not from a stat each.
    if (ctx.memo != nullptr && std::holds_alternative<KeptScan>(scanned))
      ctx.memo->remember_checked({data_root, rows, std::move(lengths)});
    outcome = std::move(scanned);
    // Stores scans and refusals alike. Read errors, a cancel and a repeated fileID have returned
    // before this and are not remembered.
    if (key) ctx.cache->remember_kept(*key, outcome);
  }
  if (const auto* refusal = std::get_if<KeptRefusal>(&outcome)) {
    return tl::make_unexpected(refuse(refusal->check, refusal->detail));
  }
  const auto& scan = std::get<KeptScan>(outcome);
  if (policy == LinkPolicy::Copy || !links_possible) {
    needed = saturating_add(needed, scan.kept_bytes);
    if (space->available < needed) return tl::make_unexpected(no_room());
  }
  // links_possible tells what the volumes allow, not what was chosen: it can be true under the
  // Copy policy.
  return BaseInspection{spec, folder, data_root, status->uuid, hash, scan, links_possible};
}

}  // namespace lk::store
