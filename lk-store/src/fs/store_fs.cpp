#include "lk/store/fs/store_fs.hpp"

#include <algorithm>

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

base::FmtResult LinkFailure::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LinkFailure")
      .field("from", path_text(from))
      .field("to", path_text(to))
      .field("source", source)
      .field("class", io_class)
      .finish();
}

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
      if (n.error().is_interrupted()) continue;
      return make_unexpected(std::move(n.error()));
    }
    if (*n == 0)
      return make_unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

Result<void, IoError> FsWriter::write_all_vectored(std::span<const Bytes> bufs) {
  for (const Bytes& b : bufs) {
    auto r = write_all(b);
    if (!r) return r;
  }
  return {};
}

Result<std::size_t, IoError> FsReader::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  std::size_t chunk = 8192;
  for (;;) {
    std::size_t at = out.size();
    out.resize(at + chunk);
    auto n = read(std::span(out.data() + at, chunk));
    if (!n) {
      out.resize(at);
      if (n.error().is_interrupted()) continue;
      return make_unexpected(std::move(n.error()));
    }
    out.resize(at + *n);
    if (*n == 0) return total;
    total += *n;
    if (*n == chunk && chunk < (1u << 20)) chunk *= 2;
  }
}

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
  Path parent = path.parent_path();
  if (parent.empty()) return false;
  for (const Path& part : parent) {
    const std::string s = path_text(part);
    if (s.size() != 13) continue;
    bool same = std::equal(s.begin(), s.end(), std::string_view(".lumenrik-run").begin(),
                           [](char a, char b) {
                             if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                             return a == b;
                           });
    if (same) return true;
  }
  return false;
}

}  // namespace lk::store
