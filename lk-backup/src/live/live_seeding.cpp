// Seeding the snapshot folder from the base, and resetting a snapshot root that a continued
// run cannot reuse. Both run on the attempt's thread before the device session.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "live/run_store_members.hpp"
#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/snapshot/base_check.hpp"
#include "lk/store/snapshot/hashed_copy.hpp"
#include "lk/store/snapshot/kept_checks.hpp"
#include "lk/store/snapshot/seeding.hpp"

namespace lk::backup::live {

namespace {

using store::Path;
using store::Record;

// Seeded records are committed in batches this large: each commit first forces the folders of
// the batch's new names to disk, so a commit costs those flushes beside the journal's own.
constexpr std::size_t kSeedCommitEvery = 4096;

constexpr std::string_view kMetadataNames[] = {"Info.plist", "Status.plist", "Manifest.plist",
                                               "Manifest.db"};

Result<void, StoreError> stage_seed(LiveRunStore::Members& m, const Record& r) {
  auto staged = store::append_record(*m.journal, r);
  if (!staged) return tl::unexpected(std::move(staged.error()));
  return {};
}

Result<void, StoreError> commit_seed(LiveRunStore::Members& m) {
  return store::commit_journal(*m.journal, *m.fs);
}

// The folders that got names (links, or copies renamed into place) since the last commit. A
// seeded record is accepted only once its name is on disk: no file's own flush covers a link.
class NewNames {
 public:
  void add(const Path& folder) {
    // The rows come sorted: a name mostly goes where the one before it went, and a comparison
    // of paths is far from free.
    if (!folders_.empty() && folders_.back() == folder) return;
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end())
      folders_.push_back(folder);
  }
  // Forces the names to disk, then commits what is staged.
  Result<void, StoreError> commit(LiveRunStore::Members& m) {
    // Folder by folder: a volume sync would wait for every other writer on the volume too,
    // and the rows come sorted, so a batch touches only a few folders.
    for (const Path& folder : folders_) {
      if (auto s = store::sync_folder_names(*m.fs, folder); !s)
        return tl::unexpected(store::hold_back_staged(*m.journal, std::move(s.error())));
    }
    folders_.clear();
    return commit_seed(m);
  }

 private:
  std::vector<Path> folders_;
};

struct Tally {
  SeedOutcome out;
  bool any_linked = false;
  bool any_copied = false;
  void count(bool copied, std::uint64_t size) {
    if (copied) {
      out.copied = sat_add(out.copied, 1);
      any_copied = true;
    } else {
      out.linked = sat_add(out.linked, 1);
      any_linked = true;
    }
    out.bytes_reused = sat_add(out.bytes_reused, size);
  }
  SeedOutcome finish() {
    out.method =
        any_copied ? (any_linked ? ReuseMethod::Mixed : ReuseMethod::Copy) : ReuseMethod::Link;
    return out;
  }
};

bool is_seeded(const store::JournalFile* f) {
  return f != nullptr && f->origin.kind == store::FileOrigin::Kind::Seeded;
}

// The rows [begin, end) of the sorted list: the files of one prefix folder.
struct PrefixGroup {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string prefix;
};

// What a helper linked of one group: the lengths of the files of the rows [begin, linked_to)
// that needed seeding, in order, and the folder they were linked into. Only lengths: the records
// are made by the seeding thread, so what waits here stays small.
struct GroupLinks {
  std::size_t linked_to = 0;
  std::vector<std::uint64_t> sizes;
  Path folder;
};

// Threads that link whole prefix folders ahead of the seeding thread, which journals the links
// in order: a record is staged only for a link that already exists. The first file a helper
// cannot link at once ends its share of the group; the seeding thread seeds that file and the
// rest of the group as it always does, errors and copies included. Helpers stay a few groups
// ahead, so a crash leaves only a few folders' links unjournaled, which a resume finds linked.
class LinkCrew {
 public:
  using LengthOf = std::function<std::optional<std::uint64_t>(std::size_t)>;

  LinkCrew(const store::StoreFs& fs, const Path& base_folder, const store::SeedTarget& target,
           const std::vector<const store::RowFacts*>& entries,
           const std::vector<PrefixGroup>& groups, const std::vector<char>& todo,
           LengthOf length_of, const CancelToken& cancel, unsigned helpers)
      : fs_(fs),
        base_folder_(base_folder),
        target_(target),
        entries_(entries),
        groups_(groups),
        todo_(todo),
        length_of_(std::move(length_of)),
        cancel_(cancel),
        window_(2 * std::size_t{helpers}),
        done_(groups.size()),
        taken_(groups.size(), 0) {
    // A helper that cannot be started leaves its share to the others, or to the seeding thread.
    for (unsigned i = 0; i < helpers; ++i) {
      auto t = base::spawn_named("lk-seed-link", [this] { work(); });
      if (t) threads_.push_back(std::move(*t));
    }
  }
  LinkCrew(const LinkCrew&) = delete;
  LinkCrew& operator=(const LinkCrew&) = delete;
  ~LinkCrew() {
    stop();
    for (auto& t : threads_) t.join();
  }

  // Helpers take no further group and leave the one they link.
  void stop() {
    stopped_.store(true);
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // The group's links once its helper is done with it; none when no helper took it, and no
  // helper will: the group is then the caller's alone.
  std::optional<GroupLinks> take(std::size_t group) {
    std::unique_lock lock(mutex_);
    wanted_ = group;
    changed_.notify_all();
    if (taken_[group] == 0) {
      next_ = std::max(next_, group + 1);
      return std::nullopt;
    }
    changed_.wait(lock, [&] { return done_[group].has_value(); });
    std::optional<GroupLinks> out = std::move(done_[group]);
    done_[group].reset();
    return out;
  }

 private:
  void work() {
    for (;;) {
      std::size_t group = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopped_.load() || next_ >= groups_.size() || next_ < wanted_ + window_;
        });
        if (stopped_.load() || next_ >= groups_.size()) return;
        group = next_++;
        taken_[group] = 1;
      }
      GroupLinks links;
      links.linked_to = groups_[group].begin;
      // A helper that runs out of memory links no further; the seeding thread finds the links
      // it made already there.
      try {
        link_group(groups_[group], links);
      } catch (...) {
        links.linked_to = groups_[group].begin;
        links.sizes.clear();
      }
      std::lock_guard lock(mutex_);
      done_[group] = std::move(links);
      changed_.notify_all();
    }
  }

  void link_group(const PrefixGroup& group, GroupLinks& out) {
    auto folders = store::open_seed_folders(fs_, base_folder_, target_, group.prefix);
    if (!folders) return;
    out.folder = folders->snapshot->path();
    for (std::size_t i = group.begin; i < group.end; ++i) {
      if (stopped_.load(std::memory_order_relaxed) || cancel_.is_cancelled()) return;
      if (todo_[i] != 0) {
        auto linked = store::link_at_once(*folders, entries_[i]->file_id.text(), length_of_(i),
                                          entries_[i]->size);
        if (!linked) return;
        out.sizes.push_back(*linked);
      }
      out.linked_to = i + 1;
    }
  }

  const store::StoreFs& fs_;
  const Path& base_folder_;
  const store::SeedTarget& target_;
  const std::vector<const store::RowFacts*>& entries_;
  const std::vector<PrefixGroup>& groups_;
  const std::vector<char>& todo_;
  LengthOf length_of_;
  const CancelToken& cancel_;
  const std::size_t window_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;    // the first group no one has taken yet
  std::size_t wanted_ = 0;  // the group the seeding thread is at
  std::vector<std::optional<GroupLinks>> done_;
  std::vector<char> taken_;
  std::vector<std::thread> threads_;
};

// Helper threads for linking: a few, and none on a machine with one core.
unsigned link_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores < 2 ? 0 : std::min(cores, 4U);
}

Result<void, StoreError> relink(LiveRunStore::Members& m, const DropFromReuse& drop,
                                const CancelToken& cancel, Tally& tally) {
  const Path snapshot = store::snapshot_dir(m.layout);
  store::SeedContext context{*m.fs, m.critical_free_bytes, m.link_policy};
  store::SeedTarget target{m.layout.root, m.layout.device_folder};
  auto links = store::choose_seed_method(context, target, m.base->data_root);
  if (!links) return tl::unexpected(std::move(links.error()));
  NewNames names;
  auto fail = [&](StoreError e) -> Result<void, StoreError> {
    (void)names.commit(m);
    return tl::unexpected(std::move(e));
  };
  for (const auto& path : drop.paths) {
    if (cancel.is_cancelled()) return fail(StoreError::Cancelled{});
    auto split = store::split_device_path(path);
    if (!split || split->in_snapshot) continue;
    const Path blob = snapshot / split->file_id.substr(0, 2) / split->file_id;
    if (auto r = store::remove_with_retry(*m.fs, store::Removal::RemoveFile, blob); !r)
      return fail(std::move(r.error()));
    auto seeded =
        store::seed_one_file(context, m.base->data_root, target, split->file_id, *links, &cancel);
    if (!seeded) return fail(std::move(seeded.error()));
    names.add(blob.parent_path());
    if (auto r = stage_seed(m, seeded->record); !r) return fail(std::move(r.error()));
    tally.count(seeded->record.method == "copy", seeded->record.size);
  }
  if (auto r = names.commit(m); !r) return r;
  LK_INFO("lk_backup::live", "seeded files re-linked", {"files", tally.out.seeded()});
  m.reset = std::monostate{};
  return {};
}

// Copies the base's metadata files into the snapshot, but for those an earlier attempt seeded,
// and commits them. Gives the stamp of the base's Manifest.db when its copy took bytes that held
// still.
Result<std::optional<store::ManifestMemo::Stamp>, StoreError> seed_metadata(
    LiveRunStore::Members& m, const CancelToken& cancel, Tally& tally, NewNames& names) {
  const Path snapshot = store::snapshot_dir(m.layout);
  const Path& base_folder = m.base->data_root;
  const auto& files = m.journal->state().files;
  for (auto name : {"Manifest.db-wal", "Manifest.db-shm", "Manifest.db-journal"}) {
    if (auto r = store::remove_with_retry(*m.fs, store::Removal::RemoveFile, snapshot / name); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  std::optional<store::ManifestMemo::Stamp> copied_manifest;
  for (auto name : kMetadataNames) {
    if (cancel.is_cancelled()) return tl::unexpected(StoreError::Cancelled{});
    const std::string path = fmt::format("{}/{}", m.layout.device_folder, name);
    const bool info = name == std::string_view("Info.plist");
    if (const auto* f = store::find_folded(files, path); is_seeded(f)) {
      tally.out.snapshot_only_bytes =
          info ? tally.out.snapshot_only_bytes : sat_add(tally.out.snapshot_only_bytes, f->size);
      continue;
    }
    const Path source = base_folder / name;
    const bool manifest = name == std::string_view("Manifest.db");
    const auto source_stamp =
        manifest ? store::ManifestMemo::stamp_of(*m.fs, source) : std::nullopt;
    auto st = m.fs->stat(source);
    if (!st) return tl::unexpected(store::store_io_error("stat", source, std::move(st.error())));
    auto free = m.fs->free_space(snapshot);
    if (!free) {
      return tl::unexpected(store::store_io_error("free space", snapshot, std::move(free.error())));
    }
    const std::uint64_t length = *st ? (*st)->len : 0;
    const std::uint64_t after = sat_sub(free->available, length);
    if (after < m.critical_free_bytes) {
      return tl::unexpected(StoreError::CriticalSpace{free->available});
    }
    auto copy = store::copy_file_hashed(*m.fs, source, snapshot / name, &cancel);
    if (!copy) return tl::unexpected(std::move(copy.error()));
    if (manifest &&
        (copy->size != m.base->manifest.len || copy->sha256 != m.base->manifest.sha256)) {
      (void)store::remove_with_retry(*m.fs, store::Removal::RemoveFile, snapshot / name);
      return tl::unexpected(StoreError::BaseRejected{store::BaseCheck::B5ManifestDb,
                                                     "Manifest.db changed since validation"});
    }
    if (auto r = stage_seed(m, Record::Seeded{path, copy->size, "copy", copy->sha256}); !r) {
      return tl::unexpected(std::move(r.error()));
    }
    names.add(snapshot);
    if (!info) tally.out.snapshot_only_bytes = sat_add(tally.out.snapshot_only_bytes, copy->size);
    // The copy holds the validated bytes of a base file that held still while it was copied:
    // its rows are the base's, wherever they are read from now on.
    if (manifest && source_stamp && store::ManifestMemo::stamp_of(*m.fs, source) == source_stamp)
      copied_manifest = source_stamp;
  }
  if (auto r = names.commit(m); !r) return tl::unexpected(std::move(r.error()));
  return copied_manifest;
}

Result<void, StoreError> make_prefix_folders(const store::StoreFs& fs, const Path& snapshot) {
  for (int i = 0; i < 256; ++i) {
    const Path folder = snapshot / fmt::format("{:02x}", i);
    if (auto made = fs.create_dir_all(folder); !made) {
      return tl::unexpected(store::store_io_error("create", folder, std::move(made.error())));
    }
  }
  return {};
}

// The base's rows to seed, sorted by id, and what an earlier attempt seeded of them.
struct WorkList {
  std::vector<const store::RowFacts*> entries;
  std::vector<char> todo;                          // 0: seeded by an earlier attempt
  std::vector<const store::JournalFile*> earlier;  // that attempt's record, where todo is 0
  std::vector<PrefixGroup> groups;
};

WorkList list_work(const LiveRunStore::Members& m, const store::ManifestRowMap& rows) {
  const auto& files = m.journal->state().files;
  WorkList work;
  auto& entries = work.entries;
  entries = store::collect_seed_entries(rows);
  std::sort(entries.begin(), entries.end(), [](const store::RowFacts* a, const store::RowFacts* b) {
    return a->file_id < b->file_id;
  });
  // Each row is seeded once: while the journal holds no file but the metadata, no row can have
  // been seeded before, and the look-up per row is left out.
  bool fresh = files.size() <= std::size(kMetadataNames);
  for (auto it = files.begin(); fresh && it != files.end(); ++it) {
    fresh = std::any_of(std::begin(kMetadataNames), std::end(kMetadataNames), [&](auto name) {
      return lower_ascii((*it).first) ==
             lower_ascii(fmt::format("{}/{}", m.layout.device_folder, name));
    });
  }
  work.todo.assign(entries.size(), 1);
  if (!fresh) {
    work.earlier.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string id = entries[i]->file_id.text();
      const store::JournalFile* f = store::find_folded(
          files, fmt::format("{}/{}/{}", m.layout.device_folder, id.substr(0, 2), id));
      if (is_seeded(f)) {
        work.earlier[i] = f;
        work.todo[i] = 0;
      }
    }
  }
  // The rows come sorted, so the files of a prefix folder are neighbours.
  auto& groups = work.groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string head = entries[i]->file_id.head(3);
    const std::string_view prefix = store::blob_prefix(head);
    if (groups.empty() || groups.back().prefix != prefix)
      groups.push_back(PrefixGroup{i, i, std::string(prefix)});
    groups.back().end = i + 1;
  }
  return work;
}

// The lengths the rows' files were found with by this attempt's own check of the base, which a
// link takes instead of a stat. What an earlier check remembered (a plan's, or a verification
// of the base) stands in for no look: the base may have changed since, and a file is seeded
// only as its row says, found so by a look of its own.
class KnownLengths {
 public:
  KnownLengths(LiveRunStore::Members& m, const store::ManifestRowMap* rows)
      : checked_(m.memo->take_checked(m.base->data_root, rows)) {}

  // The length of the file of entry `i`, `row`; none when this attempt's check did not find it.
  [[nodiscard]] std::optional<std::uint64_t> of(std::size_t i, const store::RowFacts* row) const {
    if (checked_ && i < checked_->files.size() && checked_->files[i].row == row)
      return std::optional<std::uint64_t>(checked_->files[i].len);
    return std::nullopt;
  }

 private:
  std::optional<store::ManifestMemo::CheckedLengths> checked_;
};

// Seeds the work list a prefix folder at a time, a crew linking ahead while links serve: what
// the crew linked is journaled as it stands, every other file is seeded here.
struct GroupLoop {
  LiveRunStore::Members& m;
  const CancelToken& cancel;
  const SeedProgress& progress;
  const store::SeedContext& context;
  const store::SeedTarget& target;
  const Path& snapshot;
  store::SeedLinks& links;
  const WorkList& work;
  const KnownLengths& lengths;
  Tally& tally;
  NewNames& names;
  std::uint64_t handled = 0;
  std::size_t staged = 0;

  Result<void, StoreError> run() {
    const auto& groups = work.groups;
    std::optional<LinkCrew> crew;
    if (const unsigned helpers = links ? link_helpers() : 0; helpers > 0 && groups.size() > 1) {
      crew.emplace(
          *m.fs, m.base->data_root, target, work.entries, groups, work.todo,
          [this](std::size_t i) { return lengths.of(i, work.entries[i]); }, cancel, helpers);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (auto r = seed_group(g, crew ? &*crew : nullptr); !r) return r;
    }
    return {};
  }

  Result<void, StoreError> seed_group(std::size_t g, LinkCrew* crew) {
    const PrefixGroup& group = work.groups[g];
    const Path& base_folder = m.base->data_root;
    std::optional<GroupLinks> linked = crew ? crew->take(g) : std::nullopt;
    // Once links turned to copies, every later file is copied, what a helper linked too.
    if (linked && !links) linked.reset();
    std::size_t next_linked = 0;
    // Each prefix's two folders are opened once, if the group needs them, and every file of
    // the prefix is seeded relative to them.
    std::optional<store::SeedFolders> folders;
    bool folders_tried = false;
    for (std::size_t i = group.begin; i < group.end; ++i) {
      if (cancel.is_cancelled()) return tl::unexpected(StoreError::Cancelled{});
      if (work.todo[i] == 0) {
        tally.count(work.earlier[i]->origin.copied, work.earlier[i]->size);
      } else if (linked && i < linked->linked_to) {
        const store::SeededFile file = store::linked_seed(target, work.entries[i]->file_id.text(),
                                                          linked->sizes[next_linked++]);
        if (auto r = stage_file(linked->folder, file.record, false, file.record.size); !r) return r;
      } else {
        const std::string id = work.entries[i]->file_id.text();
        if (!folders_tried) {
          folders = links ? store::open_seed_folders(*m.fs, base_folder, target, group.prefix)
                          : std::nullopt;
          folders_tried = true;
        }
        const bool linking = links;
        auto seeded = store::seed_one_file_in(context, base_folder, target,
                                              folders ? &*folders : nullptr, id, links, &cancel,
                                              lengths.of(i, work.entries[i]), work.entries[i]);
        if (!seeded) return tl::unexpected(std::move(seeded.error()));
        if (linking && !links && crew) crew->stop();
        const Path folder =
            folders ? folders->snapshot->path() : store::blob_path(snapshot, id).parent_path();
        if (auto r = stage_file(folder, seeded->record, seeded->record.method == "copy",
                                seeded->record.size);
            !r)
          return r;
      }
      ++handled;
      if (progress) progress(handled, tally.out.bytes_reused);
    }
    return {};
  }

  Result<void, StoreError> stage_file(const Path& folder, const Record& r, bool copied,
                                      std::uint64_t size) {
    names.add(folder);
    if (auto s = stage_seed(m, r); !s) return s;
    tally.count(copied, size);
    if (++staged % kSeedCommitEvery == 0) return names.commit(m);
    return {};
  }
};

Result<SeedOutcome, StoreError> seed_steps(LiveRunStore::Members& m, const CancelToken& cancel,
                                           const SeedProgress& progress, Tally tally,
                                           NewNames& names) {
  const Path snapshot = store::snapshot_dir(m.layout);
  const Path& base_folder = m.base->data_root;
  if (auto made = m.fs->create_dir_all(snapshot); !made) {
    return tl::unexpected(store::store_io_error("create", snapshot, std::move(made.error())));
  }
  store::SeedContext context{*m.fs, m.critical_free_bytes, m.link_policy};
  store::SeedTarget target{m.layout.root, m.layout.device_folder};
  auto links = store::choose_seed_method(context, target, base_folder);
  if (!links) return tl::unexpected(std::move(links.error()));
  auto copied_manifest = seed_metadata(m, cancel, tally, names);
  if (!copied_manifest) return tl::unexpected(std::move(copied_manifest.error()));
  if (auto made = make_prefix_folders(*m.fs, snapshot); !made)
    return tl::unexpected(std::move(made.error()));
  store::Profile profile;
  auto rows = m.memo->rows(*m.fs, m.format, profile, base_folder / "Manifest.db", &cancel);
  if (!rows) return tl::unexpected(store::base_manifest_failure(std::move(rows.error()), &cancel));
  if (*copied_manifest) m.memo->remember_copy(*m.fs, **copied_manifest, snapshot / "Manifest.db");
  const WorkList work = list_work(m, **rows);
  const KnownLengths lengths(m, rows->get());
  GroupLoop groups{m,      cancel, progress, context, target, snapshot,
                   *links, work,   lengths,  tally,   names};
  if (auto r = groups.run(); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = stage_seed(m, Record::Phase{store::PhaseMarker::SeedingDone}); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (auto r = names.commit(m); !r) return tl::unexpected(std::move(r.error()));
  m.needs_seeding = false;
  return tally.finish();
}

// A failed seeding commits what it staged, its names first (a failure of that is dropped).
Result<SeedOutcome, StoreError> seed(LiveRunStore::Members& m, const CancelToken& cancel,
                                     const SeedProgress& progress, Tally tally) {
  NewNames names;
  auto seeded = seed_steps(m, cancel, progress, tally, names);
  if (!seeded) (void)names.commit(m);
  return seeded;
}

}  // namespace

Result<void, StoreError> reset_root(LiveRunStore::Members& m, const ResetRoot& reset,
                                    const CancelToken& cancel) {
  const Path root = m.layout.root;
  const Path snapshot = store::snapshot_dir(m.layout);
  const Path parked = store::parked_dir(root);
  const auto pending = m.journal->state().pending_reset;
  const bool resumed = pending.has_value();
  const bool full = resumed ? pending->full : reset.full;
  std::uint64_t parked_count = 0;
  if (!resumed) {
    if (!full) {
      std::size_t staged = 0;
      // The folders that parking changed since the last commit: on disk before the records.
      std::vector<Path> changed;
      auto commit_parked = [&]() -> Result<void, StoreError> {
        if (!changed.empty()) {
          changed.push_back(parked);
          changed.push_back(parked.parent_path());
        }
        if (auto s = store::sync_changed_folders(*m.fs, std::exchange(changed, {}), root); !s)
          return tl::unexpected(store::hold_back_staged(*m.journal, std::move(s.error())));
        return commit_seed(m);
      };
      auto walk = store::collect_journal_paths(m.journal->state().files);
      std::vector<store::JournalBlob> blobs;
      while (auto b = walk.next()) blobs.push_back(std::move(*b));
      for (const auto& blob : blobs) {
        if (!blob.file.sha256) continue;
        if (cancel.is_cancelled()) {
          if (auto c = commit_parked(); !c) return c;
          return tl::unexpected(StoreError::Cancelled{});
        }
        auto host = store::resolve_device_path(m.layout, blob.file.path);
        if (!host) continue;
        auto st = m.fs->stat(*host);
        if (!st) return tl::unexpected(store::store_io_error("stat", *host, std::move(st.error())));
        const Path parked_file = parked / blob.file_id;
        auto intact = [&](const Path& p) -> Result<bool, StoreError> {
          auto s = m.fs->stat(p);
          if (!s) return tl::unexpected(store::store_io_error("stat", p, std::move(s.error())));
          if (!*s || (*s)->kind != store::EntryKind::File || (*s)->len != blob.file.size) {
            return false;
          }
          auto digest = store::sha256_file(*m.fs, p, &cancel);
          if (!digest) return tl::unexpected(std::move(digest.error()));
          return blob.file.sha256 == digest->sha256;
        };
        bool have = false;
        if (*st && (*st)->kind == store::EntryKind::File) {
          auto ok = intact(*host);
          if (!ok) return tl::unexpected(std::move(ok.error()));
          if (*ok) {
            if (auto made = m.fs->create_dir_all(parked); !made) {
              return tl::unexpected(
                  store::store_io_error("create", parked, std::move(made.error())));
            }
            if (auto r = store::rename_with_retry(*m.fs, *host, parked_file); !r) return r;
            if (changed.empty() || changed.back() != host->parent_path())
              changed.push_back(host->parent_path());
            have = true;
          }
        } else {
          auto ok = intact(parked_file);
          if (!ok) return tl::unexpected(std::move(ok.error()));
          have = *ok;
        }
        if (!have) continue;
        // One parked by an earlier attempt may not have had its name flushed either.
        if (changed.empty()) changed.push_back(parked);
        if (auto r = stage_seed(m, Record::Parked{blob.file.path, blob.file_id, blob.file.size,
                                                  *blob.file.sha256, blob.file.device_date.text()});
            !r) {
          return r;
        }
        ++parked_count;
        if (++staged % kSeedCommitEvery == 0) {
          if (auto c = commit_parked(); !c) return c;
        }
      }
      if (auto c = commit_parked(); !c) return c;
    }
    if (cancel.is_cancelled()) return tl::unexpected(StoreError::Cancelled{});
    if (auto r =
            stage_seed(m, Record::ResetStarted{std::string(store::short_code(reset.check)), full});
        !r) {
      return r;
    }
    if (auto c = commit_seed(m); !c) return c;
  }
  m.kept_paths.prune_path_set(full);
  if (full) {
    auto entries = m.fs->read_dir(snapshot);
    if (!entries) {
      return tl::unexpected(store::store_io_error("list", snapshot, std::move(entries.error())));
    }
    for (const auto& e : *entries) {
      const bool dir = e.kind == store::EntryKind::Dir;
      if (dir && lower_ascii(e.name) == "snapshot") continue;
      if (auto r = store::remove_with_retry(
              *m.fs, dir ? store::Removal::RemoveDirAll : store::Removal::RemoveFile,
              snapshot / e.name);
          !r) {
        return r;
      }
    }
  } else {
    for (auto name : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db",
                      "Manifest.db-wal", "Manifest.db-shm", "Manifest.db-journal"}) {
      if (auto r = store::remove_with_retry(*m.fs, store::Removal::RemoveFile, snapshot / name);
          !r) {
        return r;
      }
    }
    if (auto r = store::remove_with_retry(*m.fs, store::Removal::RemoveDirAll, snapshot); !r) {
      return r;
    }
  }
  if (auto r =
          store::remove_with_retry(*m.fs, store::Removal::RemoveDirAll, store::trash_dir(root));
      !r) {
    return r;
  }
  if (auto synced = store::sync_folder_names(*m.fs, root); !synced) return synced;
  if (auto r = stage_seed(m, Record::ResetDone{}); !r) return r;
  if (auto c = commit_seed(m); !c) return c;
  LK_INFO("lk_store::reset", "the protocol root was reset",
          {"check", std::string(store::short_code(reset.check))}, {"full", full},
          {"parked", parked_count}, {"resumed", resumed});
  LK_INFO("lk_backup::live", "the root was reset", {"parked", parked_count}, {"full", full});
  if (auto made = m.fs->create_dir_all(snapshot); !made) {
    return tl::unexpected(StoreError::Io{"create_dir", snapshot, std::move(made.error())});
  }
  m.reset = std::monostate{};
  return {};
}

Result<SeedOutcome, StoreError> seed_run(LiveRunStore::Members& m, const CancelToken& cancel,
                                         const SeedProgress& progress) {
  auto result = [&]() -> Result<SeedOutcome, StoreError> {
    if (const auto* reset = std::get_if<ResetRoot>(&m.reset)) {
      const bool full =
          m.journal->state().pending_reset ? m.journal->state().pending_reset->full : reset->full;
      if (auto r = reset_root(m, *reset, cancel); !r) return tl::unexpected(std::move(r.error()));
      if (full) {
        m.needs_seeding = false;
        return SeedOutcome{};
      }
    }
    if (!m.base) {
      return tl::unexpected(StoreError::BaseRejected{store::BaseCheck::B1Folder,
                                                     "the base is needed to finish seeding"});
    }
    Tally tally;
    if (const auto* drop = std::get_if<DropFromReuse>(&m.reset)) {
      auto relinked = relink(m, *drop, cancel, tally);
      if (!relinked) return tl::unexpected(std::move(relinked.error()));
      if (m.journal->state().seeding_done) {
        m.needs_seeding = false;
        return tally.finish();
      }
      tally = Tally{};
    }
    return seed(m, cancel, progress, tally);
  }();
  if (!result && m.attempt == 1) {
    if (const auto* b = result.error().get_if<StoreError::BaseRejected>();
        b != nullptr && (b->check == store::BaseCheck::B7KeptFiles ||
                         b->check == store::BaseCheck::B8NoPlaceholders))
      m.base_refused = true;
  }
  if (!result && m.cache && m.base && !result.error().is<StoreError::Cancelled>()) {
    LK_INFO("lk_backup::live", "seeding from the base failed; its remembered validation is dropped",
            {"error", result.error().display()});
    m.cache->forget(m.base->data_root);
  }
  return result;
}

}  // namespace lk::backup::live
