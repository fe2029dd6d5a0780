// The device's file-system requests, carried out on the snapshot folder: real files through
// the store's file system, parked files set aside by earlier attempts, and the virtual entries
// the device believes are there.
#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "live/run_store_members.hpp"
#include "lk/base/log.hpp"
#include "lk/store/snapshot/device_ops.hpp"

namespace lk::backup::live {

namespace {

using store::Path;

FileOpStatus engine_status(const store::FileOpStatus& s) {
  return FileOpStatus{static_cast<FileOpStatus::Kind>(s.kind), s.text, s.held};
}

FileOpStatus status_of_io(const store::IoError& e, bool create) {
  // A component in the way that is no folder (ENOTDIR here) is what the device must hear.
  if (create && e.kind == store::IoErrorKind::NotADirectory) {
    return FileOpStatus::of(FileOpStatus::Kind::NotADirectory);
  }
  switch (store::classify_io_error(e)) {
    case store::IoClass::NotFound:
      return FileOpStatus::of(FileOpStatus::Kind::NotFound);
    case store::IoClass::NoSpace:
      return FileOpStatus::of(FileOpStatus::Kind::NoSpace);
    case store::IoClass::AlreadyExists:
      return FileOpStatus::of(create ? FileOpStatus::Kind::NotADirectory : FileOpStatus::Kind::Io);
    default:
      return FileOpStatus::of(FileOpStatus::Kind::Io);
  }
}

Result<std::string, StoreError> check(const LiveRunStore::Members& m, std::string_view text) {
  auto checked = store::check_device_path(text, m.udid);
  if (!checked) return tl::unexpected(StoreError::PathRefused{std::move(checked.error())});
  return std::move(*checked);
}

std::optional<store::FileStat> stat_of(const store::StoreFs& fs, const Path& p) {
  auto st = fs.stat(p);
  if (!st || !*st) return std::nullopt;
  return **st;
}

// Whether the path or a folder above it is a key of the kept-path map.
bool covered(const store::LedgerState& kept, std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  while (!p.empty()) {
    if (kept.is_covered(p)) return true;
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) break;
    p = p.substr(0, slash);
  }
  return false;
}

class ByteSourceOfReader final : public devicelink::ByteSource {
 public:
  explicit ByteSourceOfReader(std::unique_ptr<store::FsReader> reader)
      : reader_(std::move(reader)) {}
  Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override {
    auto n = reader_->read(buf);
    if (!n) return tl::unexpected(wire::IoError::custom(wire::IoKind::Other, n.error().display()));
    return *n;
  }

 private:
  std::unique_ptr<store::FsReader> reader_;
};

}  // namespace

Result<FsReply, StoreError> apply_request(LiveRunStore::Members& m, const DeviceRequest& request) {
  store::FileOpContext context{*m.fs, m.layout, m.kept_paths, *m.journal, m.format, &m.cancel};
  const Path& root = m.layout.root;

  if (const auto* r = std::get_if<DeviceRequest::CreateDirectory>(&request.v)) {
    auto text = check(m, r->target.text);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto host = store::resolve_device_path(m.layout, *text);
    if (!host) return FsReply{FsReply::Reply{FileOpStatus::refused(host.error().display()), {}}};
    if (auto made = m.fs->create_dir_all(*host); !made) {
      return FsReply{FsReply::Reply{status_of_io(made.error(), true), {}}};
    }
    return FsReply{FsReply::Reply{FileOpStatus::ok(), {}}};
  }

  if (const auto* r = std::get_if<DeviceRequest::MoveItems>(&request.v)) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [from, to] : r->moves) {
      auto f = check(m, from.text);
      if (!f) return tl::unexpected(std::move(f.error()));
      auto t = check(m, to.text);
      if (!t) return tl::unexpected(std::move(t.error()));
      pairs.emplace_back(std::move(*f), std::move(*t));
    }
    // The parked records by their folded source, the first in key order for each.
    std::map<std::string, std::pair<std::string, const store::ParkedFile*>, std::less<>>
        parked_by_from;
    for (const auto& [key, parked] : m.journal->state().parked) {
      parked_by_from.emplace(lower_ascii(parked.from), std::make_pair(key, &parked));
    }
    // A parked source is looked at before the batch: a promotion takes it out of "parked".
    struct ParkedLook {
      std::string key;
      std::uint64_t len = 0;
      std::optional<store::FileStat> target;
    };
    std::vector<std::optional<ParkedLook>> parked_looks(pairs.size());
    if (!parked_by_from.empty()) {
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [from, to] = pairs[i];
        auto it = parked_by_from.find(lower_ascii(from));
        if (it == parked_by_from.end()) continue;
        const auto& [key, parked] = it->second;
        auto p = stat_of(*m.fs, store::parked_dir(root) / parked->parked_as);
        if (!p || p->kind != store::EntryKind::File) continue;
        auto to_host = store::device_path_to_host(root, to);
        parked_looks[i] =
            ParkedLook{key, p->len, to_host ? stat_of(*m.fs, *to_host) : std::nullopt};
      }
    }
    // The store notes what it finds at each end as it goes, so nothing is looked at twice.
    std::vector<store::MoveLook> looks(pairs.size());
    auto status = store::move_device_items(context, pairs, looks);
    if (!status) return tl::unexpected(std::move(status.error()));
    // Parked sources by record key, with their lengths.
    std::map<std::string, std::uint64_t, std::less<>> parked_moves;
    FsEffects effects;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [from, to] = pairs[i];
      std::optional<store::FileStat> source;
      if (looks[i].reached) {
        source = looks[i].from;
      } else if (auto from_host = store::device_path_to_host(root, from)) {
        source = stat_of(*m.fs, *from_host);  // a pair the batch did not reach
      }
      const bool real = source && source->kind == store::EntryKind::File;
      const bool parked_move = !real && parked_looks[i].has_value();
      std::optional<store::FileStat> target;
      if (real) target = looks[i].to;
      if (parked_move) {
        parked_moves.emplace(parked_looks[i]->key, parked_looks[i]->len);
        target = parked_looks[i]->target;
      }
      if (real || parked_move) {
        if (target && target->kind == store::EntryKind::File) {
          effects.replaced = sat_add(effects.replaced, 1);
          effects.replaced_bytes = sat_add(effects.replaced_bytes, target->len);
        }
      } else if (covered(m.kept_paths, from)) {
        effects.virtual_moves = sat_add(effects.virtual_moves, 1);
      }
    }
    if (!status->is_ok()) {
      effects.replaced = effects.replaced_bytes = 0;
    } else {
      // Promoted is what the store took out of "parked": a parked file that no longer fits the
      // device's new row stays there while the move succeeds another way.
      const auto& still_parked = m.journal->state().parked;
      for (const auto& [key, bytes] : parked_moves) {
        if (still_parked.contains(key)) continue;
        effects.promoted = sat_add(effects.promoted, 1);
        effects.promoted_bytes = sat_add(effects.promoted_bytes, bytes);
      }
    }
    return FsReply{FsReply::Reply{engine_status(*status), effects}};
  }

  if (const auto* r = std::get_if<DeviceRequest::RemoveItems>(&request.v)) {
    std::vector<std::string> paths;
    for (const auto& target : r->targets) {
      auto t = check(m, target.text);
      if (!t) return tl::unexpected(std::move(t.error()));
      paths.push_back(std::move(*t));
    }
    const auto parked_before = m.journal->state().parked;
    FsEffects effects;
    for (const auto& path : paths) {
      auto host = store::device_path_to_host(root, path);
      auto st = host ? stat_of(*m.fs, *host) : std::nullopt;
      if (st && st->kind == store::EntryKind::File) {
        if (m.known_paths.erase(lower_ascii(path)) == 0) {
          effects.removed = sat_add(effects.removed, 1);
          effects.removed_bytes = sat_add(effects.removed_bytes, st->len);
        }
      } else if (covered(m.kept_paths, path)) {
        effects.virtual_removes = sat_add(effects.virtual_removes, 1);
      }
    }
    auto status = store::remove_device_paths(context, paths);
    if (!status) return tl::unexpected(std::move(status.error()));
    std::unordered_set<std::string> asked;
    for (const auto& p : paths) asked.insert(lower_ascii(p));
    for (const auto& [key, parked] : m.journal->state().parked) {
      auto before = parked_before.find(key);
      if (before != parked_before.end() && before->second == parked) continue;
      const std::string from = lower_ascii(parked.from);
      if (asked.contains(from)) continue;
      if (m.known_paths.erase(from) == 0) {
        effects.parked_bytes = sat_add(effects.parked_bytes, parked.size);
      }
    }
    return FsReply{FsReply::Reply{engine_status(*status), effects}};
  }

  if (const auto* r = std::get_if<DeviceRequest::CopyItem>(&request.v)) {
    auto from = check(m, r->source.text);
    if (!from) return tl::unexpected(std::move(from.error()));
    auto to = check(m, r->destination.text);
    if (!to) return tl::unexpected(std::move(to.error()));
    // A link is nothing the device put there: its copy answers NotFound, as opening it does.
    if (auto host = store::resolve_device_path(m.layout, *from); host) {
      auto st = m.fs->stat(*host);
      if (st && *st && (*st)->kind == store::EntryKind::Link) {
        return FsReply{FsReply::Reply{FileOpStatus::of(FileOpStatus::Kind::NotFound), {}}};
      }
    }
    auto status = store::copy_device_item(context, *from, *to);
    if (!status) return tl::unexpected(std::move(status.error()));
    return FsReply{FsReply::Reply{engine_status(*status), {}}};
  }

  if (const auto* r = std::get_if<DeviceRequest::ListDirectory>(&request.v)) {
    auto text = check(m, r->target.text);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto host = store::resolve_device_path(m.layout, *text);
    if (!host) {
      return tl::unexpected(StoreError::PathRefused{
          store::PathRefusal{store::PathRefusal::Kind::OutsideDeviceFolder, 0}});
    }
    std::vector<store::DirEntry> real;
    if (auto listed = m.fs->read_dir(*host); listed) {
      real = std::move(*listed);
    } else if (listed.error().is_not_found()) {
      // A missing folder lists as empty: this is the destination gone, or another disk in its
      // place. Its virtual entries alone would tell the device that its files are gone.
      return tl::unexpected(store::store_io_error("list", *host, std::move(listed.error())));
    } else {
      LK_DEBUG("lk_store::ops",
               "a directory could not be listed; answering with its virtual entries",
               {"error", listed.error().display()});
    }
    FsReply::Listing listing;
    std::unordered_set<std::string> on_disk;
    constexpr std::string_view kPart = ".lk-part";
    for (auto& e : real) {
      // A FIFO or a device node is nothing the device could download.
      if (e.kind == store::EntryKind::Link || e.kind == store::EntryKind::Special) continue;
      if (e.name.size() > kPart.size() &&
          lower_ascii(std::string_view(e.name).substr(e.name.size() - kPart.size())) == kPart) {
        continue;
      }
      on_disk.insert(store::fold_path_key(e.name, m.kept_paths.case_sensitive()));
      listing.entries.push_back(
          ListedEntry{std::move(e.name), e.kind == store::EntryKind::Dir, e.len, e.modified});
    }
    std::string_view folder = *text;
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    const std::string prefix = store::fold_path_key(folder, m.kept_paths.case_sensitive()) + "/";
    const auto& entries = m.kept_paths.entries();
    for (auto it = entries.lower_bound(prefix);
         it != entries.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      if (on_disk.contains(std::string(rest))) continue;
      std::string_view path = it->second.path;
      auto slash = path.rfind('/');
      std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
      std::optional<base::SystemTime> modified;
      if (it->second.time && *it->second.time >= 0) {
        modified = base::SystemTime{static_cast<std::uint64_t>(*it->second.time)};
      }
      listing.entries.push_back(ListedEntry{std::move(name), false, it->second.size, modified});
    }
    return FsReply{std::move(listing)};
  }

  if (const auto* r = std::get_if<DeviceRequest::OpenFile>(&request.v)) {
    auto text = check(m, r->target.text);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto host = store::device_path_to_host(root, *text);
    if (!host) return tl::unexpected(StoreError::PathRefused{std::move(host.error())});
    auto st = m.fs->stat(*host);
    if (!st) return tl::unexpected(StoreError::Io{"stat", *host, std::move(st.error())});
    if (!*st || (*st)->kind == store::EntryKind::Link) {
      return FsReply{FsReply::File{nullptr, devicelink::DlFileError::NoSuchFile, {}}};
    }
    if ((*st)->kind == store::EntryKind::Dir) {
      return FsReply{FsReply::File{nullptr, devicelink::DlFileError::IsADirectory, {}}};
    }
    // A FIFO, a device node, a socket: not opened (a FIFO could keep the open waiting), and
    // told as the store tells it.
    if ((*st)->kind != store::EntryKind::File) {
      return FsReply{FsReply::File{nullptr, devicelink::DlFileError::InputOutput,
                                   std::string(store::kNotARegularFile)}};
    }
    auto reader = m.fs->open(*host);
    if (!reader) {
      LK_WARN("lk_backup::live", "cannot open a file for the device",
              {"error", reader.error().display()}, {"path", host->string()});
      return FsReply{FsReply::File{nullptr, devicelink::DlFileError::InputOutput, {}}};
    }
    return FsReply{FsReply::File{
        std::make_unique<ByteSourceOfReader>(std::move(*reader)), devicelink::DlFileError::Ok, {}}};
  }

  auto free = m.fs->free_space(root);
  if (!free) return tl::unexpected(StoreError::Io{"free_space", root, std::move(free.error())});
  return FsReply{FsReply::Free{free->available}};
}

}  // namespace lk::backup::live
