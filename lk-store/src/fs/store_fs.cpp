/*
 * Supplies the parts of the store's file layer that need no system call of their own: names and
 * debug text for its value types, and default operations composed from simpler virtual ones.
 * Writers and readers get whole-buffer loops over single write and read calls. A store gets folder
 * handles and empty-folder removal built from its own path operations. The name and path checks
 * here decide which entry names a folder handle accepts and which paths count as lying in the
 * state folder.
 */
#include "lk/store/fs/store_fs.hpp"

#include <algorithm>

#include "lk/store/fs/path_text.hpp"

namespace lk::store {

std::string_view variant_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "File";
    case EntryKind::Dir:
      return "Dir";
    case EntryKind::Link:
      return "Link";
    case EntryKind::Special:
      return "Special";
  }
  // Reached only by a value that matches no enumerator; the switch has no default, so compilers
  // can warn when a new kind is left out.
  return "File";
}

std::string_view variant_name(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Local:
      return "Local";
    case VolumeKind::Removable:
      return "Removable";
    case VolumeKind::Remote:
      return "Remote";
    case VolumeKind::Other:
      return "Other";
  }
  return "Other";
}

base::FmtResult FileStat::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "FileStat")
      .field("len", len)
      .field("modified", modified)
      .field("is_reparse_point", is_reparse_point)
      .field("kind", kind)
      .finish();
}

base::FmtResult DirEntry::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DirEntry")
      .field("name", name)
      .field("len", len)
      .field("modified", modified)
      .field("is_reparse_point", is_reparse_point)
      .field("kind", kind)
      .finish();
}

base::FmtResult FileIdentity::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "FileIdentity")
      .field("volume_serial", volume_serial)
      .field("file_id", std::pair{file_id.high, file_id.low})
      .finish();
}

base::FmtResult FreeSpace::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "FreeSpace")
      .field("available", available)
      .field("total", total)
      .finish();
}

base::FmtResult VolumeInfo::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "VolumeInfo")
      .field("fs_name", fs_name)
      .field("serial", serial)
      .field("supports_hard_links", supports_hard_links)
      .field("case_sensitive", case_sensitive)
      .finish();
}

// Both paths go through path_text, so the output is UTF-8 whatever the native form. The label
// "class" differs from the member because the word is reserved in C++.
base::FmtResult LinkFailure::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LinkFailure")
      .field("from", path_text(from))
      .field("to", path_text(to))
      .field("source", source)
      .field("class", io_class)
      .finish();
}

// Hands only the first non-empty buffer to write, so the count may cover less than the caller
// passed and the rest must be offered again. Empty buffers are skipped because a zero count from
// them would look like a writer that takes nothing.
Result<std::size_t, IoError> FsWriter::write_vectored(std::span<const Bytes> bufs) {
  for (const Bytes& b : bufs) {
    if (!b.empty()) return write(b);
  }
  return std::size_t{0};
}

Result<void, IoError> FsWriter::write_all(Bytes bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // An interrupted call is repeated with the same bytes, since nothing has been cut off the
      // front yet.
      if (n.error().is_interrupted()) continue;
      return make_unexpected(std::move(n.error()));
    }
    // Without this a writer that accepts nothing would keep the loop running for ever.
    if (*n == 0)
      return make_unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // The clamp keeps subspan within its bounds even if a writer reports more than it was given.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

// Stops at the first failure; buffers before it are already written, and the error does not say
// how many.
Result<void, IoError> FsWriter::write_all_vectored(std::span<const Bytes> bufs) {
  for (const Bytes& b : bufs) {
    auto r = write_all(b);
    if (!r) return r;
  }
  return {};
}

// Appends to what `out` already holds and returns the count of new bytes only. Bytes received
// before a failure stay in `out`.
Result<std::size_t, IoError> FsReader::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  std::size_t chunk = 8192;
  for (;;) {
    std::size_t at = out.size();
    out.resize(at + chunk);
    auto n = read(std::span(out.data() + at, chunk));
    if (!n) {
      // Drops the unfilled room before a retry or a return, so `out` ends at the last byte really
      // read.
      out.resize(at);
      if (n.error().is_interrupted()) continue;
      return make_unexpected(std::move(n.error()));
    }
    out.resize(at + *n);
    if (*n == 0) return total;
    total += *n;
    // Only a completely filled chunk doubles the next one: 8192, 16384 and so on up to 1 MiB,
    // which keeps small files from costing a large buffer.
    if (*n == chunk && chunk < (1u << 20)) chunk *= 2;
  }
}

// Success means the whole buffer is filled; an empty one succeeds without a read. If the data ends
// early the bytes read so far remain in `buf`, but the call fails.
Result<void, IoError> FsReader::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read(buf);
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return make_unexpected(std::move(n.error()));
    }
    if (*n == 0)
      return make_unexpected(
          IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(*n);
  }
  return {};
}

bool inside_state_folder(const Path& path) {
  // As the system will read it: "…/.lumenrik-run/../x" is not inside.
  Path parent = path.lexically_normal().parent_path();
  // Only the folders above the last component count: "a/.lumenrik-run/x" is inside,
  // "a/.lumenrik-run" itself is not.
  if (parent.empty()) return false;
  auto same = [](std::string_view s, std::string_view name) {
    return s.size() == name.size() &&
           std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
             // Only the path's side is lowered, and only for ASCII letters, so the names compared
             // against must be written in lower case.
             if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
             return a == b;
           });
  };
  for (const Path& part : parent) {
    const std::string s = path_text(part);
    // The state folder under its retired name too: its lock is taken there to remove it.
    if (same(s, ".lumenrik-run") || same(s, ".lumenrik-run.lk-part")) return true;
  }
  return false;
}

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. Backslash is refused on every platform, not just where it separates.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

IoError not_one_name() {
  return IoError::custom(IoErrorKind::InvalidInput, "not a single name of a folder's entry");
}

// A folder named by its path: every operation is the store's own path operation on the
// entry's path, so a decorator of the store sees each of them.
class PathFolder final : public FsFolder {
 public:
  // Holds the store by reference, so the store must outlive every folder opened from it.
  PathFolder(const StoreFs& fs, Path path) : fs_(fs), path_(std::move(path)) {}

  const Path& path() const override { return path_; }

  Result<std::optional<FileStat>, IoError> stat(std::string_view name) const override {
    if (!is_single_component(name)) return make_unexpected(not_one_name());
    return fs_.stat(path_ / path_from_utf8(name));
  }

  Result<std::unique_ptr<FsFolder>, IoError> open_folder(std::string_view name) const override {
    if (!is_single_component(name)) return make_unexpected(not_one_name());
    return fs_.open_folder(path_ / path_from_utf8(name));
  }

  Result<void, LinkFailure> hard_link(std::string_view name, const FsFolder& to,
                                      std::string_view to_name) const override {
    // Both paths are built before the names are checked because the failure has to carry them. The
    // target needs only `to.path()`, so any kind of folder will do.
    const Path from = path_ / path_from_utf8(name);
    const Path target = to.path() / path_from_utf8(to_name);
    if (!is_single_component(name) || !is_single_component(to_name))
      return make_unexpected(LinkFailure{from, target, not_one_name(), IoClass::Other});
    return fs_.hard_link(from, target);
  }

  Result<FileIdentity, IoError> file_identity(std::string_view name) const override {
    if (!is_single_component(name)) return make_unexpected(not_one_name());
    return fs_.file_identity(path_ / path_from_utf8(name));
  }

 private:
  const StoreFs& fs_;
  Path path_;
};

}  // namespace

// An absent entry and one of another kind give different errors. The result remembers the path and
// keeps nothing open, so each later operation resolves the path anew.
Result<std::unique_ptr<FsFolder>, IoError> StoreFs::open_folder(const Path& path) const {
  auto st = stat(path);
  if (!st) return make_unexpected(std::move(st.error()));
  if (!*st) return make_unexpected(IoError::custom(IoErrorKind::NotFound, "no such folder"));
  if ((*st)->kind != EntryKind::Dir)
    return make_unexpected(IoError::custom(IoErrorKind::NotADirectory, "not a folder"));
  return std::unique_ptr<FsFolder>(std::make_unique<PathFolder>(*this, path));
}

Result<void, IoError> StoreFs::remove_empty_dir(const Path& path) const {
  auto st = stat(path);
  if (!st) return make_unexpected(std::move(st.error()));
  // A folder that is already gone counts as removed, so repeating the call succeeds.
  if (!*st) return {};
  if ((*st)->kind != EntryKind::Dir)
    return make_unexpected(IoError::custom(IoErrorKind::NotADirectory, "not a folder"));
  auto entries = read_dir(path);
  if (!entries) return make_unexpected(std::move(entries.error()));
  if (!entries->empty())
    return make_unexpected(IoError::custom(IoErrorKind::Other, "the folder is not empty"));
  return remove_dir_all(path);
}

}  // namespace lk::store
