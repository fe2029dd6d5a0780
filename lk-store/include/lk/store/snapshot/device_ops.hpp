// What the store does when the device removes, moves or copies items of the
// snapshot folder during a backup: files an earlier attempt received are parked
// rather than deleted, parked files are promoted back when a move asks for them
// and they still fit, replaced items go through the state folder's trash, and
// paths the profile does not keep live on as virtual paths. Every change is
// journaled after it happened and committed at the batch's end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/store_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/snapshot/folder_format.hpp"
#include "lk/store/snapshot/ledger.hpp"

namespace lk::store {

// The answer the device gets for one file-system request.
struct FileOpStatus {
  enum class Kind : std::uint8_t {
    Ok,
    NotFound,
    NotADirectory,
    IsADirectory,
    NoSpace,
    Io,
    Refused,
  };
  Kind kind = Kind::Ok;
  std::string text;  // Refused: the refusal; Io: the failure, when the store met one
  std::string held;  // Io: the file that another program held open, when that was the failure
  // Io: access to a file was denied (where a denial may be a holder's, the file is held).
  bool denied = false;
  // The destination failed the request (an I/O failure, a file held), rather than the device
  // asking for what cannot be done; such a failure of a move or copy is journaled.
  bool here = false;

  [[nodiscard]] static FileOpStatus ok() { return {}; }
  [[nodiscard]] static FileOpStatus of(Kind kind) { return {kind, {}, {}, false, false}; }
  [[nodiscard]] static FileOpStatus refused(std::string text) {
    return {Kind::Refused, std::move(text), {}, false, false};
  }
  [[nodiscard]] bool is_ok() const { return kind == Kind::Ok; }
  friend bool operator==(const FileOpStatus &, const FileOpStatus &) = default;
  base::FmtResult describe(base::Formatter &f) const;
};
[[nodiscard]] std::string_view variant_name(FileOpStatus::Kind kind);

// The virtual paths of a run: what the device believes is in the folder but the
// profile discarded.
using VirtualPaths = LedgerState;

struct FileOpContext {
  const StoreFs &fs;
  const SnapshotLocation &location;
  VirtualPaths &virtual_paths;
  Journal &journal;
  const BackupFolderFormat &format;
  // Stops a batch of moves between two pairs and the Manifest.db look-ups of a move; absent:
  // never cancelled.
  const wire::CancelToken *cancel;
};

// NotFound / NoSpace / Io by the failure's class.
[[nodiscard]] FileOpStatus status_of_io(const IoError &error);
// The device's answer for a store failure, or none when the failure must end
// the request.
[[nodiscard]] std::optional<FileOpStatus> file_status_of(const StoreError &error);

// Whether the path, or some path below it, is virtual.
[[nodiscard]] bool is_virtual(const VirtualPaths &paths, std::string_view device_path);

// A file an earlier attempt of this run received into the staging folder, as
// the record that parks it; none for anything else.
[[nodiscard]] std::optional<Record::Parked> parked_record_for(const JournalState &state,
                                                              std::string_view device_path);

// Whether the parked file can stand for the row: same length, for a database a
// device date later than the row's time, else the row's size, and finally the
// recorded hash.
[[nodiscard]] Result<bool, StoreError> parked_file_fits(const StoreFs &fs, const ParkedFile &entry,
                                                        const Path &parked, std::uint64_t row_size,
                                                        std::optional<std::int64_t> row_time);

// Moves `from` over the existing `to` through a trash item; `moved` tells
// whether `from` reached `to`, also when deleting the trash item failed
// afterwards.
[[nodiscard]] Result<void, StoreError> replace_through_trash(const FileOpContext &context,
                                                             const Path &from, const Path &to,
                                                             bool &moved);

// Every path is tried; the answer is the last failing path's status.
[[nodiscard]] Result<FileOpStatus, StoreError> remove_device_paths(
    const FileOpContext &context, const std::vector<std::string> &paths);

// What a batch of moves found at a pair's ends while it carried the pair out, for a caller that
// counts what the batch did without looking at the ends itself.
struct MoveLook {
  bool reached = false;           // the pair was tried (its source looked at)
  std::optional<FileStat> from;   // the source; none: nothing was there
  std::optional<FileStat> to;     // when the source was there: what the move met at the
                                  // destination; none: nothing
};

// Pairs in order; the first failing pair ends the batch, and so does a cancel of the context's
// token, seen between two pairs (Cancelled, after what was moved is committed). `looks`, when
// given, has one entry per pair.
[[nodiscard]] Result<FileOpStatus, StoreError> move_device_items(
    const FileOpContext &context, const std::vector<std::pair<std::string, std::string>> &pairs,
    std::span<MoveLook> looks = {});

// A file or folder tree copied with hashing, and its virtual paths with it. A
// target that is the source or lies inside it is refused with Io before
// anything is made.
[[nodiscard]] Result<FileOpStatus, StoreError> copy_device_item(const FileOpContext &context,
                                                                std::string_view from,
                                                                std::string_view to);

}  // namespace lk::store
