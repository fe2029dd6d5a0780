/*
 * Keeps journal entries sorted by path under a folded order, as runs of pointers to separately
 * allocated nodes, with one fence per run that caches the head of the run's last key. Lookups and
 * insertions go through `position`, which searches the fences and then one run. Changes to the
 * runs must keep three things true: `blocks_` and `fences_` stay parallel, no run is empty, and
 * each fence matches its run's last entry. Runs split, shift and vanish, so iterators held across
 * a change may point elsewhere.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "lk/store/journal/state.hpp"

namespace lk::store {

namespace {

// A run of entries splits in two when it grows past this; inserting moves at most this many
// pointers, and a lookup is a search over runs and then within one.
constexpr std::size_t kMaxFilesRun = 256;

}  // namespace

// Stepping off the last run gives block `blocks_->size()`, index 0, the same pair `position`
// returns for a path beyond every key. This works only because no run is empty.
JournalFiles::const_iterator& JournalFiles::const_iterator::operator++() {
  if (++index_ == (*blocks_)[block_].size()) {
    ++block_;
    index_ = 0;
  }
  return *this;
}

JournalFile* JournalFiles::make_node(JournalFile&& file) {
  return make_node(file.path.view(), std::move(file));
}

// Struct and path bytes share one allocation, the bytes right behind the struct, and the node's
// path borrows them. `file.path` is never moved from, so `path` may be a view of it, as in the
// overload above.
JournalFile* JournalFiles::make_node(std::string_view path, JournalFile&& file) {
  const std::size_t n = path.size();
  void* memory = ::operator new(sizeof(JournalFile) + n);
  char* bytes = static_cast<char*>(memory) + sizeof(JournalFile);
  if (n != 0) std::memcpy(bytes, path.data(), n);
  auto* node = new (memory) JournalFile{};
  node->path.borrow(bytes, n);
  node->size = file.size;
  node->origin = file.origin;
  node->sha256 = std::move(file.sha256);
  node->mtime = std::move(file.mtime);
  node->device_date = std::move(file.device_date);
  return node;
}

void JournalFiles::free_node(JournalFile* node) {
  // Placement new needs an explicit destructor call; the single delete then releases the path
  // bytes too.
  node->~JournalFile();
  ::operator delete(node);
}

// Each list owns its nodes, so they are made anew. Fences hold bytes rather than pointers and can
// be copied as they are.
JournalFiles::JournalFiles(const JournalFiles& other)
    : fences_(other.fences_), size_(other.size_) {
  blocks_.reserve(other.blocks_.size());
  for (const Block& block : other.blocks_) {
    Block& copy = blocks_.emplace_back();
    copy.reserve(block.size());
    for (const JournalFile* file : block) copy.push_back(make_node(JournalFile(*file)));
  }
}

JournalFiles& JournalFiles::operator=(const JournalFiles& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this list's entries untouched.
    JournalFiles copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JournalFiles::JournalFiles(JournalFiles&& other) noexcept
    : blocks_(std::move(other.blocks_)), fences_(std::move(other.fences_)), size_(other.size_) {
  other.blocks_.clear();
  other.fences_.clear();
  other.size_ = 0;
}

JournalFiles& JournalFiles::operator=(JournalFiles&& other) noexcept {
  if (this != &other) {
    // The runs hold raw pointers, so overwriting the vectors would not free the nodes.
    clear();
    blocks_ = std::move(other.blocks_);
    fences_ = std::move(other.fences_);
    size_ = other.size_;
    other.blocks_.clear();
    other.fences_.clear();
    other.size_ = 0;
  }
  return *this;
}

void JournalFiles::clear() {
  for (Block& block : blocks_)
    for (JournalFile* file : block) free_node(file);
  blocks_.clear();
  fences_.clear();
  size_ = 0;
}

// Needed whenever a run's last entry changes, even if only its spelling does. The run must not be
// empty. The size is that of the whole key although only its head is stored, which is how a short
// key is told from a cut one.
void JournalFiles::refresh_fence(std::size_t block) {
  const std::string_view key = blocks_[block].back()->path.view();
  Fence& fence = fences_[block];
  fence.size = key.size();
  std::memcpy(fence.bytes.data(), key.data(), std::min(key.size(), kFenceBytes));
}

bool JournalFiles::fence_below(std::size_t block, std::string_view path) const {
  const Fence& fence = fences_[block];
  const std::string_view head(fence.bytes.data(), std::min(fence.size, kFenceBytes));
  const std::string_view other = path.substr(0, kFenceBytes);
  // Heads that differ, or one that is a whole key, order the keys as they order themselves;
  // only two cut heads that fold equal send the search to the entry.
  const int order = folded_order(head, other);
  if (order == 0 && head.size() == kFenceBytes && other.size() == kFenceBytes)
    return FoldedLess{}(blocks_[block].back()->path.view(), path);
  // A tie that gets here counts as not below, so the search stays on the run whose last key equals
  // the path.
  return order < 0;
}

std::pair<std::size_t, std::size_t> JournalFiles::position(std::string_view path) const {
  const FoldedLess less;
  // The first run whose last key is not below the path holds the position.
  std::size_t first = 0;
  std::size_t count = blocks_.size();
  // With last keys d, h, m, t and path k: run 2 (m) is not below, so count becomes 2; run 1 (h) is
  // below, so first becomes 2 and count 0. Run 2 is searched.
  while (count > 0) {
    const std::size_t half = count / 2;
    if (fence_below(first + half, path)) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  auto run = blocks_.begin() + static_cast<std::ptrdiff_t>(first);
  if (run == blocks_.end()) return {blocks_.size(), 0};
  // This run's last key is not below the path, so the result is a real entry and callers may
  // dereference it.
  auto at = std::lower_bound(
      run->begin(), run->end(), path,
      [&](const JournalFile* file, std::string_view p) { return less(file->path.view(), p); });
  return {static_cast<std::size_t>(run - blocks_.begin()),
          static_cast<std::size_t>(at - run->begin())};
}

JournalFiles::const_iterator JournalFiles::lower_bound(std::string_view path) const {
  auto [block, index] = position(path);
  return {&blocks_, block, index};
}

JournalFiles::const_iterator JournalFiles::find(std::string_view path) const {
  auto [block, index] = position(path);
  if (block == blocks_.size()) return end();
  const FoldedLess less;
  // The entry found is not below the path; if the path is not below it either, the two are equal
  // under folding.
  if (less(path, blocks_[block][index]->path.view())) return end();
  return {&blocks_, block, index};
}

const JournalFile& JournalFiles::at(std::string_view path) const {
  auto it = find(path);
  if (it == end()) throw std::out_of_range("JournalFiles::at");
  return *blocks_[it.block_][it.index_];
}

void JournalFiles::put(JournalFile file) {
  JournalFile* node = make_node(std::move(file));
  const std::string_view path = node->path.view();
  auto [block, index] = position(path);
  // An equal key is replaced in place and the size stays. The new spelling may differ from the old
  // one, hence the fence refresh when it is the run's last entry.
  if (block < blocks_.size() && !FoldedLess{}(path, blocks_[block][index]->path.view())) {
    free_node(std::exchange(blocks_[block][index], node));
    if (index + 1 == blocks_[block].size()) refresh_fence(block);
    return;
  }
  insert_at(block, index, node);
  ++size_;
}

// Leaves `size_` to the caller, since `repath` also uses it to move an entry that is already
// counted.
void JournalFiles::insert_at(std::size_t block, std::size_t index, JournalFile* node) {
  if (blocks_.empty()) {
    blocks_.emplace_back().push_back(node);
    fences_.emplace_back();
    refresh_fence(0);
    return;
  }
  if (block == blocks_.size()) {
    // Beyond every key: the end of the last run.
    block = blocks_.size() - 1;
    index = blocks_[block].size();
  }
  Block& run = blocks_[block];
  run.insert(run.begin() + static_cast<std::ptrdiff_t>(index), node);
  if (run.size() > kMaxFilesRun) {
    // A run of 257 splits into 128 entries that stay and 129 that go to the new run after it.
    const auto half = static_cast<std::ptrdiff_t>(run.size() / 2);
    Block upper(run.begin() + half, run.end());
    run.erase(run.begin() + half, run.end());
    run.shrink_to_fit();
    // This insert can relocate the runs, so `run` must not be used afterwards, only the index.
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block) + 1, std::move(upper));
    fences_.insert(fences_.begin() + static_cast<std::ptrdiff_t>(block) + 1, Fence{});
    refresh_fence(block + 1);
  }
  refresh_fence(block);
}

JournalFiles::const_iterator JournalFiles::erase(const_iterator it) {
  free_node(blocks_[it.block_][it.index_]);
  --size_;
  // When the run vanished, the next one has moved into its index; if there was none, this is the
  // end position.
  if (drop_slot(it.block_, it.index_)) return {&blocks_, it.block_, 0};
  if (it.index_ == blocks_[it.block_].size()) return {&blocks_, it.block_ + 1, 0};
  return {&blocks_, it.block_, it.index_};
}

// Neither frees the node nor changes `size_`. True means the run was removed, so the indexes of
// all later runs dropped by one and callers must adjust any they hold.
bool JournalFiles::drop_slot(std::size_t block, std::size_t index) {
  Block& run = blocks_[block];
  run.erase(run.begin() + static_cast<std::ptrdiff_t>(index));
  if (run.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(block));
    fences_.erase(fences_.begin() + static_cast<std::ptrdiff_t>(block));
    return true;
  }
  if (index == run.size()) refresh_fence(block);
  return false;
}

JournalFile JournalFiles::take(const_iterator it) {
  JournalFile out = std::move(*blocks_[it.block_][it.index_]);  // the path is copied out
  erase(it);
  return out;
}

// Gives the entry at `it` a new path. `at` must be the lower bound of `path` in the list as it
// stands, or the order breaks. An entry already holding an equal path is replaced, which leaves
// one entry fewer.
void JournalFiles::repath(const_iterator it, const_iterator at, std::string_view path) {
  const bool replace =
      at != end() && !FoldedLess{}(path, blocks_[at.block_][at.index_]->path.view());
  JournalFile*& slot = blocks_[it.block_][it.index_];
  // The new node copies the path before the old one is freed, so `path` may point into the old
  // node. From the free on, the slot dangles until it is dropped or overwritten below.
  JournalFile* node = make_node(path, std::move(*slot));
  free_node(slot);
  if (replace) {
    free_node(std::exchange(blocks_[at.block_][at.index_], node));
    std::size_t at_block = at.block_;
    // A run left empty is not the replaced entry's, which still holds it.
    if (drop_slot(it.block_, it.index_) && at_block > it.block_) --at_block;
    refresh_fence(at_block);
    --size_;
    return;
  }
  std::size_t block = at.block_;
  std::size_t index = at.index_;
  // Index 0 of the next run is the same place as the end of this one, so that move stays within
  // the run too.
  if (block == it.block_ || (block == it.block_ + 1 && index == 0)) {
    // Within one run the pointers between the two places shift by one.
    Block& run = blocks_[it.block_];
    if (block != it.block_) index = run.size();
    const auto from = run.begin() + static_cast<std::ptrdiff_t>(it.index_);
    const auto to = run.begin() + static_cast<std::ptrdiff_t>(index);
    // `to` was counted with the old entry still in place, so a forward move lands one slot
    // earlier. In a, c, e, g, renaming a to f gives `to` 3: c and e shift left and f takes index
    // 2. Renaming g to b gives `to` 1: c and e shift right and b takes index 1.
    if (to > from) {
      std::move(from + 1, to, from);
      *(to - 1) = node;
    } else {
      std::move_backward(to, from, from + 1);
      *to = node;
    }
    refresh_fence(it.block_);
    return;
  }
  // Between runs the old slot goes first, and `block` follows if its run vanished. One entry
  // leaves and one enters, so `size_` stays.
  if (drop_slot(it.block_, it.index_) && block > it.block_) --block;
  insert_at(block, index, node);
}

bool operator==(const JournalFiles& a, const JournalFiles& b) {
  // Entries are compared in key order, so lists split into different runs can still be equal. The
  // size check keeps the walk over `b` within bounds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](auto x, auto y) { return x.second == y.second; });
}

base::FmtResult JournalFiles::describe(base::Formatter& f) const {
  base::DebugSeq list(f, '{', '}');
  for (const auto& [key, file] : *this) list.entry(fold_path_key(key), file);
  return list.finish();
}

}  // namespace lk::store
