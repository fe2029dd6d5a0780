/*
 * Wraps a store so that its calls can be seen while they run and refused once the watch is
 * declared over. Each stamped call claims a slot in the shared CallWatch, forwards to the inner
 * object and frees the slot when its stamp is destroyed; in_flight reads the slots to find the
 * oldest quick and bulk starts. Writers, readers, folders and volume watches handed out are
 * wrapped too and share ownership of the same watch, so it lives as long as the last of them.
 * Calls without a way to report failure are mostly stamped without being refused.
 */
#include "lk/store/fs/watched_fs.hpp"

#include <algorithm>

#include "lk/store/fs/path_text.hpp"

namespace lk::store {

namespace {

using Weight = CallWatch::Weight;

// A slot holds the call's start in nanoseconds of the monotonic clock, shifted by one bit that
// keeps its weight; 0 is a free slot.
std::int64_t slot_value(Weight weight) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      base::MonoClock::now().time_since_epoch())
                      .count();
  // The floor of 1 keeps a taken slot from ever reading as free. A start of 5000 ns is stored as
  // 10000 for a quick call and 10001 for a bulk one.
  return (std::max<std::int64_t>(ns, 1) << 1) | (weight == Weight::Bulk ? 1 : 0);
}

base::Instant slot_start(std::int64_t value) {
  // Shifting right drops the weight bit, so 10000 and 10001 both give back 5000 ns.
  return base::Instant(
      std::chrono::duration_cast<base::MonoClock::duration>(std::chrono::nanoseconds(value >> 1)));
}

IoError refused() { return IoError::custom(IoErrorKind::Other, std::string(CallWatch::kRefused)); }

// Declares `stamp` in the caller's own scope, so the slot stays taken until the function returns,
// after the inner call is done. It fits once per scope, and only where the function's error type
// is IoError; others write the steps out.
#define LK_ENTER(weight)              \
  auto stamp = watch_->enter(weight); \
  if (!stamp) return make_unexpected(std::move(stamp.error()))

class WatchedWriter final : public FsWriter {
 public:
  WatchedWriter(std::unique_ptr<FsWriter> inner, std::shared_ptr<CallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  // Closing writes out what is still buffered: a call like any other, never refused.
  ~WatchedWriter() override {
    // Taken before the reset so that the closing itself shows as in flight. The local stamp is
    // destroyed before the members are, so `watch_` still keeps its slot alive when it is freed.
    auto stamp = watch_->enter_always(Weight::Quick);
    inner_.reset();
  }
  WatchedWriter(const WatchedWriter&) = delete;
  WatchedWriter& operator=(const WatchedWriter&) = delete;

  Result<std::size_t, IoError> write(Bytes bytes) override {
    LK_ENTER(Weight::Quick);
    return inner_->write(bytes);
  }
  Result<std::size_t, IoError> write_vectored(std::span<const Bytes> bufs) override {
    LK_ENTER(Weight::Quick);
    return inner_->write_vectored(bufs);
  }
  // Answered without a stamp, so it works after the watch is over and never appears among the
  // calls in flight.
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  Result<void, IoError> flush() override {
    LK_ENTER(Weight::Quick);
    return inner_->flush();
  }
  Result<void, IoError> sync() override {
    // Bulk keeps this call's start apart from the quick ones, so a long sync does not pass for a
    // quick call that has hung.
    LK_ENTER(Weight::Bulk);
    return inner_->sync();
  }
  Result<void, IoError> start_writeback() override {
    LK_ENTER(Weight::Quick);
    return inner_->start_writeback();
  }
  Result<void, IoError> wait_writeback() override {
    LK_ENTER(Weight::Bulk);
    return inner_->wait_writeback();
  }
  std::optional<base::SystemTime> last_written() const override {
    // There is no error to return here, so a finished watch gives "no time known" and the inner
    // writer is left alone. Past this look the call is stamped but no longer refused.
    if (watch_->over()) return std::nullopt;
    auto stamp = watch_->enter_always(Weight::Quick);
    return inner_->last_written();
  }
  Result<FileIdentity, IoError> identity() const override {
    LK_ENTER(Weight::Quick);
    return inner_->identity();
  }
  base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

 private:
  std::unique_ptr<FsWriter> inner_;
  std::shared_ptr<CallWatch> watch_;
};

class WatchedReader final : public FsReader {
 public:
  WatchedReader(std::unique_ptr<FsReader> inner, std::shared_ptr<CallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  ~WatchedReader() override {
    // As with the writer, the inner reader is closed by hand inside the stamp; left to the
    // member's own destructor, the closing would run after the slot was freed.
    auto stamp = watch_->enter_always(Weight::Quick);
    inner_.reset();
  }
  WatchedReader(const WatchedReader&) = delete;
  WatchedReader& operator=(const WatchedReader&) = delete;

  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    LK_ENTER(Weight::Quick);
    return inner_->read(buf);
  }
  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    LK_ENTER(Weight::Quick);
    return inner_->read_at(offset, buf);
  }
  Result<std::uint64_t, IoError> size() override {
    LK_ENTER(Weight::Quick);
    return inner_->size();
  }
  base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

 private:
  std::unique_ptr<FsReader> inner_;
  std::shared_ptr<CallWatch> watch_;
};

// Keeps a folder handle under the same watch as the store that opened it, including any folder
// opened through it.
class WatchedFolder final : public FsFolder {
 public:
  WatchedFolder(std::unique_ptr<FsFolder> inner, std::shared_ptr<CallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  ~WatchedFolder() override {
    auto stamp = watch_->enter_always(Weight::Quick);
    inner_.reset();
  }
  WatchedFolder(const WatchedFolder&) = delete;
  WatchedFolder& operator=(const WatchedFolder&) = delete;

  const Path& path() const override { return inner_->path(); }
  Result<std::optional<FileStat>, IoError> stat(std::string_view name) const override {
    LK_ENTER(Weight::Quick);
    return inner_->stat(name);
  }
  Result<std::unique_ptr<FsFolder>, IoError> open_folder(std::string_view name) const override {
    LK_ENTER(Weight::Quick);
    auto opened = inner_->open_folder(name);
    if (!opened) return make_unexpected(std::move(opened.error()));
    // The inner folder is wrapped again; returned bare, everything done through it would escape
    // the watch.
    return std::unique_ptr<FsFolder>(std::make_unique<WatchedFolder>(std::move(*opened), watch_));
  }
  Result<void, LinkFailure> hard_link(std::string_view name, const FsFolder& to,
                                      std::string_view to_name) const override {
    // Written out instead of LK_ENTER because a refusal here must be a LinkFailure holding both
    // full paths.
    auto stamp = watch_->enter(Weight::Quick);
    if (!stamp)
      return make_unexpected(LinkFailure{inner_->path() / path_from_utf8(name),
                                         to.path() / path_from_utf8(to_name),
                                         std::move(stamp.error()), IoClass::Other});
    // The folder below links only between folders of its own kind.
    const auto* other = dynamic_cast<const WatchedFolder*>(&to);
    // Takes off one layer of wrapping; a `to` of any other kind is passed on as it is.
    return inner_->hard_link(name, other != nullptr ? *other->inner_ : to, to_name);
  }
  Result<FileIdentity, IoError> file_identity(std::string_view name) const override {
    LK_ENTER(Weight::Quick);
    return inner_->file_identity(name);
  }

 private:
  std::unique_ptr<FsFolder> inner_;
  std::shared_ptr<CallWatch> watch_;
};

class WatchedVolume final : public VolumeWatch {
 public:
  WatchedVolume(std::unique_ptr<VolumeWatch> inner, std::shared_ptr<CallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

 protected:
  bool sync_once() override {
    // The stamp spans the inner watch's whole sync_clean. A refusal can only be told as false, the
    // result having no room for an error.
    auto stamp = watch_->enter(Weight::Bulk);
    if (!stamp) return false;
    return inner_->sync_clean();
  }

 private:
  std::unique_ptr<VolumeWatch> inner_;
  std::shared_ptr<CallWatch> watch_;
};

}  // namespace

// The earlier of the two starts, or the only one there is; empty when neither weight has a call in
// flight.
std::optional<base::Instant> CallWatch::InFlight::oldest() const {
  if (quick && bulk) return std::min(*quick, *bulk);
  return quick ? quick : bulk;
}

CallWatch::Stamp::~Stamp() {
  // A stamp that found no slot has nothing to free. The release store pairs with the acquiring
  // exchange of whichever call takes the slot next.
  if (slot_ != nullptr) slot_->store(0, std::memory_order_release);
}

// Claims the first free slot by exchanging 0 for the start value, so two threads can't take the
// same one. The start is read once, before the search, and time spent looking for a slot counts
// towards the call.
CallWatch::Stamp CallWatch::enter_always(Weight weight) const {
  const std::int64_t value = slot_value(weight);
  for (auto& slot : slots_) {
    // Reset for each slot because a failed exchange overwrites it with the value found there;
    // carried over, it would match a taken slot.
    std::int64_t free = 0;
    if (slot.compare_exchange_strong(free, value, std::memory_order_acq_rel)) return Stamp(&slot);
  }
  // With every slot taken the call still goes ahead, only unseen by in_flight: watching must not
  // hold up the work.
  return Stamp();
}

Result<CallWatch::Stamp, IoError> CallWatch::enter(Weight weight) const {
  if (over()) return make_unexpected(refused());
  Stamp stamp = enter_always(weight);
  // Declared over between the look and the stamp: refused all the same.
  if (over()) return make_unexpected(refused());
  return stamp;
}

// Reads the slots one after another without a lock, so calls may begin or end during the scan; the
// result is a close picture, not one exact moment.
CallWatch::InFlight CallWatch::in_flight() const {
  InFlight found;
  for (const auto& slot : slots_) {
    const std::int64_t value = slot.load(std::memory_order_acquire);
    if (value == 0) continue;
    std::optional<base::Instant>& kind = (value & 1) != 0 ? found.bulk : found.quick;
    const base::Instant start = slot_start(value);
    // Keeps the earliest start of each weight: quick calls at 100 and 300 with a bulk one at 200
    // give quick 100 and bulk 200.
    if (!kind || start < *kind) kind = start;
  }
  return found;
}

Result<void, IoError> WatchedFs::create_dir_all(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->create_dir_all(path);
}

// The stamp covers only the opening. The writer returned stamps each of its own calls, so a file
// held open but idle takes no slot.
Result<std::unique_ptr<FsWriter>, IoError> WatchedFs::create(const Path& path) const {
  LK_ENTER(Weight::Quick);
  auto made = inner_->create(path);
  if (!made) return make_unexpected(std::move(made.error()));
  return std::unique_ptr<FsWriter>(std::make_unique<WatchedWriter>(std::move(*made), watch_));
}

Result<std::unique_ptr<FsWriter>, IoError> WatchedFs::append(const Path& path) const {
  LK_ENTER(Weight::Quick);
  auto opened = inner_->append(path);
  if (!opened) return make_unexpected(std::move(opened.error()));
  return std::unique_ptr<FsWriter>(std::make_unique<WatchedWriter>(std::move(*opened), watch_));
}

// The reader is wrapped with the same watch, so its reads are refused too once the watch is over.
Result<std::unique_ptr<FsReader>, IoError> WatchedFs::open(const Path& path) const {
  LK_ENTER(Weight::Quick);
  auto opened = inner_->open(path);
  if (!opened) return make_unexpected(std::move(opened.error()));
  return std::unique_ptr<FsReader>(std::make_unique<WatchedReader>(std::move(*opened), watch_));
}

Result<void, IoError> WatchedFs::rename(const Path& from, const Path& to) const {
  LK_ENTER(Weight::Quick);
  return inner_->rename(from, to);
}

Result<void, IoError> WatchedFs::rename_new(const Path& from, const Path& to) const {
  LK_ENTER(Weight::Quick);
  return inner_->rename_new(from, to);
}

Result<void, LinkFailure> WatchedFs::hard_link(const Path& from, const Path& to) const {
  // As in the folder's link, the refusal is built by hand to name both paths; IoClass::Other marks
  // it as no particular kind of system failure.
  auto stamp = watch_->enter(Weight::Quick);
  if (!stamp)
    return make_unexpected(LinkFailure{from, to, std::move(stamp.error()), IoClass::Other});
  return inner_->hard_link(from, to);
}

Result<std::uint64_t, IoError> WatchedFs::copy_file(const Path& from, const Path& to) const {
  // Bulk, since the time a copy takes grows with the file.
  LK_ENTER(Weight::Bulk);
  return inner_->copy_file(from, to);
}

Result<void, IoError> WatchedFs::remove_file(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->remove_file(path);
}

Result<void, IoError> WatchedFs::remove_dir_all(const Path& path) const {
  LK_ENTER(Weight::Bulk);
  return inner_->remove_dir_all(path);
}

Result<void, IoError> WatchedFs::remove_empty_dir(const Path& path) const {
  // Forwarded whole, so a single quick stamp spans the inner store's checks and the removal, and
  // the inner store's own way of doing it is the one used.
  LK_ENTER(Weight::Quick);
  return inner_->remove_empty_dir(path);
}

Result<std::optional<FileStat>, IoError> WatchedFs::stat(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->stat(path);
}

Result<std::vector<DirEntry>, IoError> WatchedFs::read_dir(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->read_dir(path);
}

Result<FileIdentity, IoError> WatchedFs::file_identity(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->file_identity(path);
}

Result<FreeSpace, IoError> WatchedFs::free_space(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->free_space(path);
}

Result<VolumeInfo, IoError> WatchedFs::volume_info(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->volume_info(path);
}

Result<void, IoError> WatchedFs::sync(const Path& path) const {
  LK_ENTER(Weight::Bulk);
  return inner_->sync(path);
}

Result<void, IoError> WatchedFs::sync_volume(const Path& path) const {
  LK_ENTER(Weight::Bulk);
  return inner_->sync_volume(path);
}

// Null stands for a refusal as well as for an inner store that offers no watch, so callers must
// test the result and cannot tell the two apart.
std::unique_ptr<VolumeWatch> WatchedFs::watch_volume(const Path& path) const {
  auto stamp = watch_->enter(Weight::Quick);
  if (!stamp) return nullptr;
  auto inner = inner_->watch_volume(path);
  if (!inner) return nullptr;
  return std::make_unique<WatchedVolume>(std::move(inner), watch_);
}

Result<std::uint32_t, IoError> WatchedFs::link_count(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->link_count(path);
}

Result<bool, IoError> WatchedFs::lock_held(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->lock_held(path);
}

// Uses the inner store's own folder handle and wraps it, so operations on its entries by name are
// stamped just like those by path.
Result<std::unique_ptr<FsFolder>, IoError> WatchedFs::open_folder(const Path& path) const {
  LK_ENTER(Weight::Quick);
  auto opened = inner_->open_folder(path);
  if (!opened) return make_unexpected(std::move(opened.error()));
  return std::unique_ptr<FsFolder>(std::make_unique<WatchedFolder>(std::move(*opened), watch_));
}

Result<VolumeKind, IoError> WatchedFs::volume_kind(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->volume_kind(path);
}

Result<bool, IoError> WatchedFs::cloud_state(const Path& path) const {
  LK_ENTER(Weight::Quick);
  return inner_->cloud_state(path);
}

// These cannot fail: stamped, never refused (held folders are let go of in pairs).
void WatchedFs::confine_beneath(const Path& root) const {
  auto stamp = watch_->enter_always(Weight::Quick);
  inner_->confine_beneath(root);
}
void WatchedFs::hold_folders(const Path& root) const {
  auto stamp = watch_->enter_always(Weight::Quick);
  inner_->hold_folders(root);
}
// Must reach the inner store even after the watch is over; a refused release would leave folders
// held that an earlier hold_folders had taken.
void WatchedFs::let_go_of_folders(const Path& root) const {
  auto stamp = watch_->enter_always(Weight::Quick);
  inner_->let_go_of_folders(root);
}
void WatchedFs::begin_check_round() const {
  auto stamp = watch_->enter_always(Weight::Quick);
  inner_->begin_check_round();
}
// Likewise passed on after the watch is over, so a check round begun before that can still be
// ended.
void WatchedFs::end_check_round() const {
  auto stamp = watch_->enter_always(Weight::Quick);
  inner_->end_check_round();
}

void WatchedFs::journal_committed(const Path& journal, std::uint64_t seq) const {
  // The number is noted on the watch before the inner store hears of the commit, so it is recorded
  // even while the inner call is still running. No stamp is taken, and the call is never refused.
  watch_->note_commit(seq);
  inner_->journal_committed(journal, seq);
}

#undef LK_ENTER

}  // namespace lk::store
