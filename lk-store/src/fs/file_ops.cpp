/*
 * Puts files in place so that new contents reach a target's name only once they are complete and
 * synced. A writer fills a part file and hashes the bytes on the way; finishing syncs and closes
 * it, then renames it to the target, or removes it when the target already holds the same
 * contents. Callers use create_hashing_writer, then write_hashing, then finish_hashing_writer; for
 * a batch, start_finish_hashing_writer may come first and finish_hashing_writers shares the syncs.
 * Renames and removals are retried, since a denial or sharing conflict may pass. The helpers at
 * the end read files and take paths apart.
 */
#include "lk/store/fs/file_ops.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "fs/hash_beside.hpp"
#include "lk/base/bytes.hpp"
#include "lk/base/text.hpp"
#include "lk/store/fs/folder_sync.hpp"
#include "lk/store/run/layout.hpp"

namespace lk::store {
namespace {

bool retried(const IoError& e) {
  IoClass c = classify_io_error(e);
  return c == IoClass::AccessDenied || c == IoClass::InUse;
}

// Runs op once and then once more after each delay in kRetryDelays: with three delays, for
// example, op runs at most four times. An error of a class that retried refuses ends the loop at
// once. op must be fit to run again after a failure.
template <class Op>
Result<void, StoreError> with_retry(std::string_view word, const Path& path,
                                    const RetrySleep& sleep, Op op) {
  for (std::size_t retries = 0;; ++retries) {
    auto r = op();
    if (r) return {};
    if (!retried(r.error()) || retries == kRetryDelays.size())
      return make_unexpected(store_io_error(word, path, std::move(r.error())));
    sleep_for_retry(sleep, kRetryDelays[retries]);
  }
}

// The test is arranged so that it cannot overflow itself: for a = UINT64_MAX - 1 and b = 3, a
// exceeds UINT64_MAX - 3 and the sum is held at UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

void sleep_for_retry(const RetrySleep& sleep, std::chrono::milliseconds d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<void, StoreError> rename_with_retry(const StoreFs& fs, const Path& from, const Path& to,
                                           const RetrySleep& sleep) {
  // Failures name the destination, not the source.
  return with_retry("rename", to, sleep, [&] { return fs.rename(from, to); });
}

Result<void, StoreError> remove_with_retry(const StoreFs& fs, Removal removal, const Path& path,
                                           const RetrySleep& sleep) {
  return with_retry("remove", path, sleep, [&] {
    return removal == Removal::RemoveFile ? fs.remove_file(path) : fs.remove_dir_all(path);
  });
}

// Differs from remove_with_retry in how it treats a denial. If the file system says a denial
// cannot stem from a deletion, the function does not wait but returns at once, as Io with the
// original error; store_io_error would have turned it into InUse and dropped that error.
Result<void, StoreError> remove_state_entry(const StoreFs& fs, Removal removal, const Path& path,
                                            const RetrySleep& sleep) {
  for (std::size_t retries = 0;; ++retries) {
    auto r = removal == Removal::RemoveFile ? fs.remove_file(path) : fs.remove_dir_all(path);
    if (r) return {};
    const IoClass c = classify_io_error(r.error());
    if (c == IoClass::AccessDenied && !fs.denial_may_be_deletion())
      return make_unexpected(StoreError::Io{"remove", path, std::move(r.error())});
    if ((c != IoClass::AccessDenied && c != IoClass::InUse) || retries == kRetryDelays.size())
      return make_unexpected(store_io_error("remove", path, std::move(r.error())));
    sleep_for_retry(sleep, kRetryDelays[retries]);
  }
}

// The target is touched only by the last step, so a failure before it leaves the old contents. The
// part file may stay behind then; the next call removes it first. A failure of that removal ends
// the call, so a first write relies on remove_file accepting a missing file.
Result<void, StoreError> write_file_atomic(const StoreFs& fs, const Path& target, Bytes bytes) {
  Path part = part_path(target);
  auto removed = remove_with_retry(fs, Removal::RemoveFile, part);
  if (!removed) return removed;
  auto writer = fs.create(part);
  if (!writer) return make_unexpected(store_io_error("create", part, std::move(writer.error())));
  if (auto w = (*writer)->write_all(bytes); !w)
    return make_unexpected(store_io_error("write", part, std::move(w.error())));
  // Synced before the rename: otherwise a crash could leave the target's name on bytes that had
  // not reached the disk.
  if (auto s = (*writer)->sync(); !s)
    return make_unexpected(store_io_error("flush", part, std::move(s.error())));
  // Closes the file by resetting the pointer inside the Result; an open handle can make some
  // systems refuse the rename.
  writer->reset();
  return rename_with_retry(fs, part, target);
}

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  if (ctx == nullptr) std::abort();  // out of memory: nothing sensible is left to do
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// A moved-from state has no context: it hashes nothing and finishes as all zeros.
void Sha256::update(Bytes bytes) {
  if (ctx_ != nullptr && !bytes.empty())
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Ends the hash: the context takes no further update or finish after EVP_DigestFinal_ex, so call
// this once.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (ctx_ == nullptr) return out;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) { return base::to_hex(digest); }

base::FmtResult FinishedFile::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "FinishedFile")
      .field("device_path", device_path)
      .field("target", path_text(target))
      .field("sha256", sha256)
      .field("size", size)
      .field("unchanged", unchanged)
      .finish();
}

Result<HashingWriter, StoreError> create_hashing_writer(const StoreFs& fs, std::string device_path,
                                                        const Path& target) {
  Path part = part_path(target);
  // The folder usually exists (a run writes many files into each), so the create is tried
  // first and the folders are made when it finds them missing.
  auto writer = fs.create(part);
  // Only a missing folder leads in here, and a target without a parent path has none to make. The
  // create is repeated once, and its result goes on to the AlreadyExists test below.
  if (!writer && classify_io_error(writer.error()) == IoClass::NotFound &&
      target.has_parent_path()) {
    Path parent = target.parent_path();
    if (auto r = fs.create_dir_all(parent); !r)
      return make_unexpected(store_io_error("create", parent, std::move(r.error())));
    writer = fs.create(part);
  }
  // A part file left by an earlier attempt is removed first; it is rare, so the exclusive
  // create is tried first and finds it.
  if (!writer && classify_io_error(writer.error()) == IoClass::AlreadyExists) {
    auto removed = remove_with_retry(fs, Removal::RemoveFile, part);
    if (!removed) return make_unexpected(std::move(removed.error()));
    writer = fs.create(part);
  }
  if (!writer) return make_unexpected(store_io_error("create", part, std::move(writer.error())));
  HashingWriter w;
  w.device_path = std::move(device_path);
  w.target = target;
  w.part = std::move(part);
  w.writer = std::move(*writer);
  return w;
}

// After a failed write the hasher may have taken bytes that the file lacks, and written has not
// advanced, so the writer must be discarded, not written to again. An empty block succeeds without
// any I/O, but only while the writer is open.
Result<void, StoreError> write_hashing(HashingWriter& w, Bytes bytes) {
  if (!w.writer)
    return make_unexpected(StoreError::Io{
        "write", w.part, IoError::custom(IoErrorKind::Other, "the writer is closed")});
  if (bytes.empty()) return {};
  // A failed write fails the file: a digest that took its bytes all the same is never used.
  HashBeside hash(w.hasher, bytes);
  auto r = w.writer->write_all(bytes);
  hash.finish();
  if (!r) return make_unexpected(store_io_error("write", w.part, std::move(r.error())));
  w.written = add_saturating(w.written, bytes.size());
  return {};
}

// Consumes the writer: on success the part file has been renamed or removed, and on failure its
// removal is attempted.
Result<FinishedFile, StoreError> finish_hashing_writer(HashingWriter w, const StoreFs& fs,
                                                       const wire::CancelToken* cancel) {
  // If start_finish_hashing_writer ran, the hasher has been moved from and would finish as zeros,
  // so the stored digest comes first.
  std::string digest = hex_digest(w.digest ? *w.digest : w.hasher.finish());
  auto fail = [&](StoreError e) -> Result<FinishedFile, StoreError> {
    (void)fs.remove_file(w.part);
    return make_unexpected(std::move(e));
  };
  std::unique_ptr<FsWriter> writer = std::move(w.writer);
  if (!writer)
    return fail(StoreError::Io{"flush", w.part,
                               IoError::custom(IoErrorKind::Other, "the writer is closed")});
  if (auto s = writer->sync(); !s) {
    // Closed before its removal, which a share may refuse while any handle is open.
    writer.reset();
    return fail(store_io_error("flush", w.part, std::move(s.error())));
  }
  const std::optional<base::SystemTime> written = writer->last_written();
  writer.reset();

  auto st = fs.stat(w.target);
  if (!st) return fail(store_io_error("stat", w.target, std::move(st.error())));
  FinishedFile done{
      std::move(w.device_path), w.target, digest, w.written, false, std::nullopt, std::nullopt};
  if (st->has_value() && (*st)->kind == EntryKind::File) done.previous_len = (*st)->len;
  // Hashing the old file is worthwhile only if the lengths match: with 12 bytes written and a
  // 10-byte target the code goes straight to the rename. A cancel skips the comparison but does
  // not stop the finish; the complete file is still put in place.
  bool comparable = st->has_value() && (*st)->kind == EntryKind::File && (*st)->len == w.written &&
                    (cancel == nullptr || !cancel->is_cancelled());
  if (comparable) {
    // A target that cannot be read, or a cancel during the read, counts as different: the target
    // is replaced and no error is reported.
    auto existing = sha256_file(fs, w.target, cancel);
    if (existing && existing->sha256 == digest) {
      // Leaving the target keeps a file that seeding linked to the base a link.
      if (auto r = remove_with_retry(fs, Removal::RemoveFile, w.part); !r)
        return fail(std::move(r.error()));
      done.unchanged = true;
      return done;
    }
  }
  if (auto r = rename_with_retry(fs, w.part, w.target); !r) return fail(std::move(r.error()));
  done.modified = written;
  return done;
}

// Starts the writeback early while the writer stays open, so that the later finish has less to
// wait for. No bytes may be added afterwards: the digest is fixed here.
Result<void, StoreError> start_finish_hashing_writer(HashingWriter& w) {
  if (!w.writer)
    return make_unexpected(StoreError::Io{
        "flush", w.part, IoError::custom(IoErrorKind::Other, "the writer is closed")});
  if (auto r = w.writer->start_writeback(); !r)
    return make_unexpected(store_io_error("flush", w.part, std::move(r.error())));
  // The bytes are all there: the digest is taken now, and the hasher's state is not kept
  // while the file waits for its settle.
  w.digest = w.hasher.finish();
  Sha256 done = std::move(w.hasher);
  return {};
}

// Gives one result per writer, in the order of the input. The work goes in phases over the whole
// batch: bytes to disk, renames, folder syncs, then results. One file's failure is kept in failed
// under its index and does not stop the others.
std::vector<Result<FinishedFile, StoreError>> finish_hashing_writers(
    std::vector<HashingWriter> writers, const StoreFs& fs, const Path& volume,
    const wire::CancelToken* cancel, VolumeWatch* watch) {
  std::vector<Result<FinishedFile, StoreError>> out;
  out.reserve(writers.size());
  if (writers.empty()) return out;
  auto fail = [&](HashingWriter& w, StoreError e) {
    w.writer.reset();
    (void)fs.remove_file(w.part);
    out.emplace_back(make_unexpected(std::move(e)));
  };

  std::vector<std::optional<StoreError>> failed(writers.size());
  for (std::size_t i = 0; i < writers.size(); ++i) {
    HashingWriter& w = writers[i];
    if (!w.writer) {
      failed[i] = StoreError::Io{"flush", w.part,
                                 IoError::custom(IoErrorKind::Other, "the writer is closed")};
    } else if (!w.digest) {
      // Not started: its buffer must reach the file before the volume's sync.
      if (auto r = w.writer->flush(); !r)
        failed[i] = store_io_error("flush", w.part, std::move(r.error()));
    }
  }

  // The bytes: one sync of the volume, which the watch over it answers for every file written
  // since the run began; where it cannot, each file's own writeback result after that sync (a
  // single file is cheaper forced on its own than with everything else on the volume).
  const bool batch = writers.size() > 1;
  const bool clean = batch && watch != nullptr && watch->sync_clean();
  // A clean watch makes this sync unnecessary. If the sync fails, the loop below falls back to a
  // sync of each file, as it does for a batch of one.
  const bool volume_synced = batch && !clean && fs.sync_volume(volume).has_value();
  std::vector<std::size_t> durable;  // indexes into writers whose bytes are on disk
  std::vector<std::optional<base::SystemTime>> written(writers.size());
  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (failed[i]) continue;
    HashingWriter& w = writers[i];
    if (!clean) {
      auto synced = volume_synced ? w.writer->wait_writeback() : w.writer->sync();
      if (!synced) {
        failed[i] = store_io_error("flush", w.part, std::move(synced.error()));
        continue;
      }
    }
    written[i] = w.writer->last_written();
    w.writer.reset();
    durable.push_back(i);
  }

  // The names, as finish_hashing_writer gives them.
  std::vector<std::optional<FinishedFile>> done(writers.size());
  std::vector<Path> folders;
  for (std::size_t i : durable) {
    HashingWriter& w = writers[i];
    std::string digest = hex_digest(w.digest ? *w.digest : w.hasher.finish());
    // Most targets are new: a rename that refuses to replace places those without a look
    // first. Any refusal (a target there, no such rename, a failure) takes the look.
    if (fs.rename_new(w.part, w.target)) {
      done[i] = FinishedFile{std::move(w.device_path),
                             w.target,
                             std::move(digest),
                             w.written,
                             false,
                             std::nullopt,
                             written[i]};
      folders.push_back(w.target.parent_path());
      continue;
    }
    auto st = fs.stat(w.target);
    if (!st) {
      failed[i] = store_io_error("stat", w.target, std::move(st.error()));
      continue;
    }
    FinishedFile file{
        std::move(w.device_path), w.target, digest, w.written, false, std::nullopt, std::nullopt};
    if (st->has_value() && (*st)->kind == EntryKind::File) file.previous_len = (*st)->len;
    bool comparable = st->has_value() && (*st)->kind == EntryKind::File &&
                      (*st)->len == w.written && (cancel == nullptr || !cancel->is_cancelled());
    if (comparable) {
      auto existing = sha256_file(fs, w.target, cancel);
      if (existing && existing->sha256 == digest) {
        if (auto r = remove_with_retry(fs, Removal::RemoveFile, w.part); !r) {
          failed[i] = std::move(r.error());
          continue;
        }
        // Nothing was renamed, so the folder is not queued for a sync.
        file.unchanged = true;
        done[i] = std::move(file);
        continue;
      }
    }
    if (auto r = rename_with_retry(fs, w.part, w.target); !r) {
      failed[i] = std::move(r.error());
      continue;
    }
    file.modified = written[i];
    folders.push_back(w.target.parent_path());
    done[i] = std::move(file);
  }
  // A batch spreads over many folders: a search of the list for each file would cost the
  // square of the batch. Two spellings of one folder left apart are only synced twice.
  const auto text_less = [](const Path& a, const Path& b) { return a.native() < b.native(); };
  // unique drops only equal neighbours, so the sort has to come first: a, b, a becomes a, a, b and
  // then a, b.
  std::sort(folders.begin(), folders.end(), text_less);
  folders.erase(std::unique(folders.begin(), folders.end(),
                            [](const Path& a, const Path& b) { return a.native() == b.native(); }),
                folders.end());

  // The changed folders; a folder that cannot be forced to disk fails the files renamed in it
  // (their targets stay, as after a crash before the sync).
  std::vector<std::pair<Path, StoreError>> unsynced;
  // Past this number of folders one volume sync replaces the separate ones; if it fails, each
  // folder is still synced by itself.
  const bool names_synced =
      folders.size() > kFolderSyncsOneByOne && fs.sync_volume(volume).has_value();
  if (!names_synced) {
    for (const Path& folder : folders) {
      if (auto r = sync_folder_names(fs, folder); !r)
        unsynced.emplace_back(folder, std::move(r.error()));
    }
  }

  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (failed[i]) {
      fail(writers[i], std::move(*failed[i]));
      continue;
    }
    if (!unsynced.empty() && !done[i]->unchanged) {
      const Path folder = done[i]->target.parent_path();
      auto bad = std::find_if(unsynced.begin(), unsynced.end(),
                              [&](const auto& u) { return u.first == folder; });
      if (bad != unsynced.end()) {
        // Copied, not moved, since other files from the same folder need the same error.
        out.emplace_back(make_unexpected(bad->second));
        continue;
      }
    }
    out.emplace_back(std::move(*done[i]));
  }
  return out;
}

Result<void, StoreError> discard_hashing_writer(HashingWriter w, const StoreFs& fs,
                                                Removal removal) {
  w.writer.reset();
  return remove_with_retry(fs, removal, w.part);
}

// Reads block by block and checks for a cancel before each read, so a long file stops within one
// block. A zero-length read marks the end; an empty file yields count 0 and the hash of no bytes.
Result<FileDigest, StoreError> sha256_file(const StoreFs& fs, const Path& path,
                                           const wire::CancelToken* cancel) {
  auto reader = fs.open(path);
  if (!reader) return make_unexpected(store_io_error("open", path, std::move(reader.error())));
  std::vector<std::uint8_t> buf(kHashBlock);
  Sha256 hasher;
  std::uint64_t count = 0;
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled())
      return make_unexpected(StoreError::Cancelled{});
    auto n = (*reader)->read(buf);
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return make_unexpected(store_io_error("read", path, std::move(n.error())));
    }
    if (*n == 0) break;
    hasher.update(Bytes(buf.data(), *n));
    count = add_saturating(count, *n);
  }
  return FileDigest{count, hex_digest(hasher.finish())};
}

Result<std::vector<std::uint8_t>, StoreError> read_whole_file_bounded(const StoreFs& fs,
                                                                      const Path& path) {
  auto reader = fs.open(path);
  if (!reader) return make_unexpected(store_io_error("open", path, std::move(reader.error())));
  std::vector<std::uint8_t> out;
  std::size_t chunk = 64 * 1024;
  // Reading ends at the end of the file or at kWholeFileLimit bytes, whichever comes first, and
  // want is cut so that the buffer does not pass the limit.
  while (out.size() < kWholeFileLimit) {
    std::size_t want = std::min(chunk, kWholeFileLimit - out.size());
    std::size_t at = out.size();
    out.resize(at + want);
    auto n = (*reader)->read(std::span(out.data() + at, want));
    if (!n) {
      out.resize(at);
      if (n.error().is_interrupted()) continue;
      return make_unexpected(store_io_error("read", path, std::move(n.error())));
    }
    out.resize(at + *n);
    if (*n == 0) break;
    // Full reads double the request from 64 KiB up to 8 MiB, reached after seven of them; a short
    // read leaves it as it is.
    if (*n == want) chunk = std::min<std::size_t>(chunk * 2, 8 * 1024 * 1024);
  }
  return out;
}

// Makes a text form for comparing paths: absolute where that can be worked out, with forward
// slashes and ASCII letters in lower case, so that an absolute C:\Run\A becomes c:/run/a. Letters
// outside ASCII keep their case, since their UTF-8 bytes fall outside A to Z.
Path normalize_path_text(const Path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  Path abs = std::filesystem::absolute(path, ec);
  std::string text = path_text(ec ? path : abs);
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path_from_utf8(text);
}

// Accepts x/ab/ID and x/snapshot/ab/ID, where ID is 40 hex digits and ab repeats its first two.
// The first segment is not examined. Empty segments are kept, so a doubled or trailing slash
// changes the count or leaves a segment of the wrong length, and the text is refused.
std::optional<SplitDevicePath> split_device_path(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto iequal = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
  };
  bool in_snapshot = false;
  std::string_view prefix;
  std::string_view id;
  if (parts.size() == 3) {
    prefix = parts[1];
    id = parts[2];
  } else if (parts.size() == 4 && iequal(parts[1], "snapshot")) {
    in_snapshot = true;
    prefix = parts[2];
    id = parts[3];
  } else {
    return std::nullopt;
  }
  if (id.size() != 40) return std::nullopt;
  std::string file_id;
  file_id.reserve(40);
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    file_id += lower(c);
  }
  // Compared without regard to case: AB matches an id that starts with ab.
  if (prefix.size() != 2 || !iequal(prefix, std::string_view(file_id).substr(0, 2)))
    return std::nullopt;
  return SplitDevicePath{std::move(file_id), in_snapshot};
}

}  // namespace lk::store
