// The run's history folded from its journal records. The same fold runs when a journal is
// read back and when a record is staged, so an open journal's state always equals what a
// later read of the same lines gives. The fold never touches a file and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/store/journal/file_texts.hpp"
#include "lk/store/journal/record.hpp"

namespace lk::store {

struct FileOrigin {
  enum class Kind : std::uint8_t { Kept = 0, Seeded = 1, MetadataReplaced = 2, Promoted = 3 };
  std::uint32_t attempt = 0;  // Kept: the attempt that kept the file
  Kind kind = Kind::Kept;
  bool copied = false;  // Seeded: copied rather than linked

  [[nodiscard]] static FileOrigin kept(std::uint32_t attempt) {
    return {attempt, Kind::Kept, false};
  }
  [[nodiscard]] static FileOrigin seeded(bool copied) { return {0, Kind::Seeded, copied}; }
  [[nodiscard]] static FileOrigin metadata_replaced() { return {0, Kind::MetadataReplaced, false}; }
  [[nodiscard]] static FileOrigin promoted() { return {0, Kind::Promoted, false}; }

  friend bool operator==(const FileOrigin&, const FileOrigin&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// One file of the run. Its texts read as the records gave them; they are held compactly
// (file_texts.hpp), since a run holds one entry per file.
struct JournalFile {
  PathText path;  // as recorded
  std::uint64_t size = 0;
  FileOrigin origin;
  DigestText sha256;
  TimeText mtime;
  TimeText device_date;

  friend bool operator==(const JournalFile&, const JournalFile&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct ParkedFile {
  std::string from;
  std::string parked_as;
  std::string sha256;
  std::optional<std::string> device_date;
  std::uint64_t size = 0;

  friend bool operator==(const ParkedFile&, const ParkedFile&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// A file the destination failed to put where the device wanted it, while it is not there as
// this run's: where the device sent it (the move's or copy's source, or the upload itself), and
// why it failed. Only a copy of the file that the journal holds as written after the refusal
// makes it good: every copy from before it, staged, parked or in place, is no longer the run's.
struct RefusedFile {
  std::string path;
  std::optional<std::string> to;
  std::string why;
  bool held = false;
  std::uint64_t order = 0;  // the refusals' order in the journal

  friend bool operator==(const RefusedFile&, const RefusedFile&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// Where a refusal's file belongs: the move's or copy's target, else the upload's own path taken
// out of the device's staging folder, as local completion would move it.
[[nodiscard]] std::string refusal_target(std::string_view path,
                                         const std::optional<std::string>& to);

// By the folded path where the file belongs.
using RefusedFiles = std::map<std::string, RefusedFile, std::less<>>;

struct AttemptEnd {
  std::string reason;
  bool resumable = false;
  friend bool operator==(const AttemptEnd&, const AttemptEnd&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct PendingReset {
  std::string check;
  bool full = false;
  friend bool operator==(const PendingReset&, const PendingReset&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct VerdictFacts {
  bool is_full_backup = false;
  std::string uuid;
  friend bool operator==(const VerdictFacts&, const VerdictFacts&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// Orders paths by their folded form (ASCII A-Z as a-z), byte by byte, without making it.
struct FoldedLess {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const;
};

// The same order as one comparison: below zero, zero or above zero.
[[nodiscard]] int folded_order(std::string_view a, std::string_view b);

// The files of a run by folded path, in key order. Each entry is one allocation holding the
// file and the bytes of its path, and its key is a view of that path, so every path is held
// once; a copy makes its own entries. Entries sit in short sorted runs of pointers, which
// costs a few bytes per entry where a tree node costs dozens. Any change invalidates
// iterators; paths change only by putting the entry anew.
class JournalFiles {
  using Block = std::vector<JournalFile*>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = std::pair<std::string_view, const JournalFile&>;
    using reference = value_type;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    reference operator*() const {
      const JournalFile& file = *(*blocks_)[block_][index_];
      return {file.path.view(), file};
    }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.block_ == b.block_ && a.index_ == b.index_;
    }

   private:
    friend class JournalFiles;
    const_iterator(const std::vector<Block>* blocks, std::size_t block, std::size_t index)
        : blocks_(blocks), block_(block), index_(index) {}
    const std::vector<Block>* blocks_ = nullptr;
    std::size_t block_ = 0;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = const_iterator::value_type;

  JournalFiles() = default;
  JournalFiles(const JournalFiles& other);
  JournalFiles& operator=(const JournalFiles& other);
  JournalFiles(JournalFiles&& other) noexcept;
  JournalFiles& operator=(JournalFiles&& other) noexcept;
  ~JournalFiles() { clear(); }

  [[nodiscard]] const_iterator begin() const { return {&blocks_, 0, 0}; }
  [[nodiscard]] const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Lookups take a path in any case.
  [[nodiscard]] const_iterator find(std::string_view path) const;
  [[nodiscard]] std::size_t count(std::string_view path) const {
    return find(path) == end() ? 0 : 1;
  }
  [[nodiscard]] const_iterator lower_bound(std::string_view path) const;
  [[nodiscard]] const JournalFile& at(std::string_view path) const;

  // Inserts the file under its path, replacing an entry whose path folds the same.
  void put(JournalFile file);
  // Removes the entry; the result is the entry after it.
  const_iterator erase(const_iterator it);
  // Takes the entry out.
  [[nodiscard]] JournalFile take(const_iterator it);
  // Gives the entry at `it` the path `path`, keeping the rest of it. `at` is lower_bound(path)
  // taken with `it` in place; an entry there whose path folds as `path` is replaced.
  void repath(const_iterator it, const_iterator at, std::string_view path);
  void clear();
  // Changes what is not the path of every entry: f(sha256, device_date, origin).
  template <class F>
  void update_each(F&& f) {
    for (auto& block : blocks_)
      for (JournalFile* file : block) f(file->sha256, file->device_date, file->origin);
  }

  friend bool operator==(const JournalFiles& a, const JournalFiles& b);
  base::FmtResult describe(base::Formatter& f) const;

 private:
  [[nodiscard]] static JournalFile* make_node(JournalFile&& file);
  // The node takes `path` as its path and the rest from `file`.
  [[nodiscard]] static JournalFile* make_node(std::string_view path, JournalFile&& file);
  static void free_node(JournalFile* node);
  // The first position whose key is not below the path's, as (block, index); (blocks, 0) when
  // every key is below it.
  [[nodiscard]] std::pair<std::size_t, std::size_t> position(std::string_view path) const;
  // Puts the node before (block, index); (blocks, 0) is past the end.
  void insert_at(std::size_t block, std::size_t index, JournalFile* node);
  // The block's fence anew from its last entry.
  void refresh_fence(std::size_t block);
  // Takes the entry at (block, index) out of its run, keeping the fence; answers whether the
  // run, left empty, went too.
  bool drop_slot(std::size_t block, std::size_t index);
  // Whether the key that `fence` stands for (the last of `block`) is below `path`.
  [[nodiscard]] bool fence_below(std::size_t block, std::string_view path) const;

  // The leading bytes of a block's last key and the key's length. The search over blocks reads
  // these, beside one another, rather than a pointer to each block's last entry and then the
  // entry: two cache misses a step on a table of a hundred thousand files.
  static constexpr std::size_t kFenceBytes = 64;
  struct Fence {
    std::array<char, kFenceBytes> bytes{};
    std::size_t size = 0;
  };

  // What every change keeps, and the search relies on: no run is empty; the runs, and the keys
  // within each, are in key order, no two keys folding equal; fences_[i] is the fence of the
  // last key of blocks_[i], refreshed whenever that entry changes.
  std::vector<Block> blocks_;
  std::vector<Fence> fences_;
  std::size_t size_ = 0;
};

using ParkedFiles = std::map<std::string, ParkedFile, std::less<>>;

// Every path the run has received or put in place, by a 64-bit fingerprint of its folded form,
// kept across resets: what an attempt brings that the run never held is its progress. Eight
// bytes a path where a second map of paths would hold each path again; two paths that share a
// fingerprint (about one run in 10^9 of a million files) only make one of them look held.
class HeldPaths {
 public:
  // Whether the path was not held yet; it is held afterwards.
  bool add(std::string_view path);
  [[nodiscard]] bool contains(std::string_view path) const;
  [[nodiscard]] std::size_t size() const { return size_; }

  friend bool operator==(const HeldPaths& a, const HeldPaths& b);
  base::FmtResult describe(base::Formatter& f) const;

 private:
  [[nodiscard]] static std::uint64_t fingerprint(std::string_view path);
  // The slot holding `print`, or the empty one where it would go.
  [[nodiscard]] std::size_t slot(std::uint64_t print) const;

  std::vector<std::uint64_t> slots_;  // 0: empty; at most four fifths full
  std::size_t size_ = 0;
};

// Attempts that reached the transfer and brought nothing new that a run may make: the one that
// makes this many ends the run, which no start continues then.
inline constexpr std::uint32_t kStalledAttemptCap = 5;

struct JournalState {
  std::optional<std::int64_t> device_error_code;
  std::optional<std::int64_t> final_code;
  std::optional<std::string> first_started_at;
  std::optional<std::string> device_error_text;
  std::optional<AttemptEnd> last_attempt_end;
  std::optional<std::string> verdict_date;
  std::optional<PendingReset> pending_reset;
  std::optional<VerdictFacts> verdict;
  JournalFiles files;
  ParkedFiles parked;
  RefusedFiles refused;
  std::uint64_t refusals = 0;
  // File ids (lower case) of the files the device reported it could not read, until a copy of
  // one lands after all.
  std::set<std::string, std::less<>> unreadable;
  std::uint32_t current_attempt = 0;
  std::uint32_t attempts_started = 0;
  std::uint32_t transfer_attempts = 0;
  // Attempts that reached the transfer without receiving or putting in place anything the run
  // did not hold before (the current one counts while it has brought nothing new).
  std::uint32_t stalled_attempts = 0;
  std::uint32_t resets_started = 0;
  HeldPaths held;
  bool attempt_counted = false;
  bool attempt_progressed = false;
  bool upload_started = false;
  bool manifest_received = false;
  bool completed = false;
  bool planned_full = false;
  bool seeding_done = false;
  bool local_completion_started = false;
  std::optional<bool> verification_passed;

  friend bool operator==(const JournalState&, const JournalState&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// The run has made as many attempts without progress as it may: it cannot be continued.
[[nodiscard]] inline bool attempt_cap_reached(const JournalState& state) {
  return state.stalled_attempts >= kStalledAttemptCap;
}

// The key under which a path is kept: ASCII A-Z lowered, every other byte unchanged.
[[nodiscard]] std::string fold_path_key(std::string_view path);

void apply_record(JournalState& state, const Record& record);

// Removes the entries whose folded key is the path's or lies under it ("a" removes "a",
// "a/b" and "a/b/c", but not "ab").
void remove_folded_tree(JournalFiles& files, std::string_view path);

// One received or promoted backup file of the journal, with the file id its path names.
struct JournalBlob {
  JournalFile file;
  std::string file_id;       // 40 lower-case hexadecimal digits
  bool in_snapshot = false;  // the path lies in the device's staging folder
  friend bool operator==(const JournalBlob&, const JournalBlob&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

// Walks `files` in key order, yielding the entries that are neither seeded nor replaced
// metadata and whose path names a backup file blob.
class JournalPaths {
 public:
  explicit JournalPaths(const JournalFiles& files) : it_(files.begin()), end_(files.end()) {}
  [[nodiscard]] std::optional<JournalBlob> next();

 private:
  JournalFiles::const_iterator it_;
  JournalFiles::const_iterator end_;
};

[[nodiscard]] inline JournalPaths collect_journal_paths(const JournalFiles& files) {
  return JournalPaths(files);
}

}  // namespace lk::store
