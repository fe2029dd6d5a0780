// Operations on whole files over StoreFs: renames and removals retried while another process
// holds the file, whole-file writes through a part file, the hashing writer of received files,
// bounded reads and the comparable text of a path.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::store {

// The sleeps between attempts of a rename or removal (1,275 ms in all).
inline constexpr std::array<std::chrono::milliseconds, 8> kRetryDelays = {
    std::chrono::milliseconds(5),   std::chrono::milliseconds(10), std::chrono::milliseconds(20),
    std::chrono::milliseconds(40),  std::chrono::milliseconds(80), std::chrono::milliseconds(160),
    std::chrono::milliseconds(320), std::chrono::milliseconds(640)};

// How the retries wait; tests pass one that records instead of sleeping. Empty: the thread
// sleeps.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::size_t kHashBlock = 1024 * 1024;
inline constexpr std::size_t kWholeFileLimit = 64 * 1024 * 1024;

// Which StoreFs removal a retried removal runs.
enum class Removal : std::uint8_t { RemoveFile, RemoveDirAll };

// Sleeps `d`, through `sleep` when one is given.
void sleep_for_retry(const RetrySleep& sleep, std::chrono::milliseconds d);

// Runs `op` (an open that answers Result<T, IoError>) again while it fails with a sharing
// violation, after the first `retries` delays of kRetryDelays in turn: for a file that a reader
// may hold for an instant. Any other failure, or the last one, is the answer.
template <class Op>
[[nodiscard]] auto retry_while_in_use(Op op, const RetrySleep& sleep = {},
                                      std::size_t retries = kRetryDelays.size()) -> decltype(op()) {
  for (std::size_t n = 0;; ++n) {
    auto r = op();
    if (r || n >= retries || n >= kRetryDelays.size() ||
        classify_io_error(r.error()) != IoClass::InUse)
      return r;
    sleep_for_retry(sleep, kRetryDelays[n]);
  }
}

[[nodiscard]] Result<void, StoreError> rename_with_retry(const StoreFs& fs, const Path& from,
                                                         const Path& to,
                                                         const RetrySleep& sleep = {});
[[nodiscard]] Result<void, StoreError> remove_with_retry(const StoreFs& fs, Removal removal,
                                                         const Path& path,
                                                         const RetrySleep& sleep = {});
// The same for the run folder's own state (its lock, its journal, a retired state folder and
// what is in it), whose refusal no reader explains where access denied cannot mean a file being
// deleted (StoreFs::denial_may_be_deletion): there it is answered at once as the destination's
// failure naming the entry (Io, "remove"), never as a holder that a later request might outlast.
[[nodiscard]] Result<void, StoreError> remove_state_entry(const StoreFs& fs, Removal removal,
                                                          const Path& path,
                                                          const RetrySleep& sleep = {});

// Part file, sync, rename. On failure before the rename the part file stays; the next write
// of the same target removes it first.
[[nodiscard]] Result<void, StoreError> write_file_atomic(const StoreFs& fs, const Path& target,
                                                         Bytes bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(Bytes bytes);
  [[nodiscard]] std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_ = nullptr;
};

// The writer of one file into the destination: a part file beside the target, hashed as it
// is written, moved over the target when finished unless the target already holds the bytes.
struct HashingWriter {
  std::string device_path;
  Path target;
  Path part;
  std::unique_ptr<FsWriter> writer;  // gone after finish or discard
  std::uint64_t written = 0;         // saturates
  Sha256 hasher;
  // The digest, once start_finish_hashing_writer has taken it (and let the hasher go).
  std::optional<std::array<std::uint8_t, 32>> digest;
};

struct FinishedFile {
  std::string device_path;
  Path target;
  std::string sha256;
  std::uint64_t size = 0;
  bool unchanged = false;  // the target held these bytes and was left in place
  // The length of the regular file the target held when it was finished, if it held one.
  std::optional<std::uint64_t> previous_len;
  // The new file's last-write time when its writer could tell it (a renamed file only).
  std::optional<base::SystemTime> modified;
  base::FmtResult describe(base::Formatter& f) const;
};

[[nodiscard]] Result<HashingWriter, StoreError> create_hashing_writer(const StoreFs& fs,
                                                                      std::string device_path,
                                                                      const Path& target);
[[nodiscard]] Result<void, StoreError> write_hashing(HashingWriter& writer, Bytes bytes);
[[nodiscard]] Result<FinishedFile, StoreError> finish_hashing_writer(
    HashingWriter writer, const StoreFs& fs, const wire::CancelToken* cancel = nullptr);
[[nodiscard]] Result<void, StoreError> discard_hashing_writer(
    HashingWriter writer, const StoreFs& fs, Removal removal = Removal::RemoveFile);

// Finishing many files with one wait for the disk instead of one each. As each file's last
// bytes are written, start_finish_hashing_writer hands them over and starts their writeback;
// finish_hashing_writers then forces them all to disk together (one sync of the volume where
// the platform has one, else file by file), moves each over its target as
// finish_hashing_writer does, and forces the folders whose names changed to disk (each once,
// or the volume once more when many changed). A file's result is success only when its bytes
// and its name are durable; a failed file's part file is removed. `volume` is any path on the
// destination's volume (its root). `watch`, over that volume since before the files were
// created, spares the files their own writeback waits while it finds every sync clean.
[[nodiscard]] Result<void, StoreError> start_finish_hashing_writer(HashingWriter& writer);
[[nodiscard]] std::vector<Result<FinishedFile, StoreError>> finish_hashing_writers(
    std::vector<HashingWriter> writers, const StoreFs& fs, const Path& volume,
    const wire::CancelToken* cancel = nullptr, VolumeWatch* watch = nullptr);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Reads in 1 MiB blocks; a cancelled token ends it before the next block with Cancelled.
[[nodiscard]] Result<FileDigest, StoreError> sha256_file(const StoreFs& fs, const Path& path,
                                                         const wire::CancelToken* cancel = nullptr);

[[nodiscard]] std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

// At most the first 64 MiB; a longer file is cut there without an error.
[[nodiscard]] Result<std::vector<std::uint8_t>, StoreError> read_whole_file_bounded(
    const StoreFs& fs, const Path& path);

// A comparison key only: absolute, '/' for '\', ASCII letters lower-cased. Nothing is ever
// opened by it.
[[nodiscard]] Path normalize_path_text(const Path& path);

struct SplitDevicePath {
  std::string file_id;  // lower case
  bool in_snapshot = false;
  friend bool operator==(const SplitDevicePath&, const SplitDevicePath&) = default;
};
// "{folder}/{prefix}/{id}" or "{folder}/Snapshot/{prefix}/{id}"; anything else gives none.
[[nodiscard]] std::optional<SplitDevicePath> split_device_path(std::string_view text);

}  // namespace lk::store
