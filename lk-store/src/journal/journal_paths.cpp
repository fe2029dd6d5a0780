/*
 * Each call resumes where the last one stopped and yields the next file neither seeded nor
 * metadata-replaced, skipping paths that cannot be split.
 */
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/journal/state.hpp"

namespace lk::store {

std::optional<JournalBlob> JournalPaths::next() {
  for (; it_ != end_; ++it_) {
    const JournalFile& file = it_->second;
    if (file.origin.kind == FileOrigin::Kind::Seeded ||
        file.origin.kind == FileOrigin::Kind::MetadataReplaced)
      continue;
    auto split = split_device_path(file.path);
    if (!split) continue;
    JournalBlob blob{file, std::move(split->file_id), split->in_snapshot};
    // Step past this entry before returning, or the next call would yield it again.
    ++it_;
    return blob;
  }
  return std::nullopt;
}

}  // namespace lk::store
