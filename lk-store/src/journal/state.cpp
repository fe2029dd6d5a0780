#include "lk/store/journal/state.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "lk/store/fs/device_path.hpp"

namespace lk::store {

namespace {

constexpr std::uint32_t kMaxCount = UINT32_MAX;

void bump(std::uint32_t& counter) {
  if (counter != kMaxCount) ++counter;
}

// The file id that the path's last component names, in lower case; none when it names none.
std::optional<std::string> file_id_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return normalize_file_id(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void count_attempt(JournalState& s) {
  if (s.attempt_counted) return;
  s.attempt_counted = true;
  bump(s.transfer_attempts);
  if (!s.attempt_progressed) bump(s.stalled_attempts);
}

// A file received or put in place: the attempt made progress when the run never held it before.
void note_placed(JournalState& s, std::string_view path) {
  if (!s.held.add(path) || s.attempt_progressed) return;
  s.attempt_progressed = true;
  if (s.attempt_counted && s.stalled_attempts != 0 && s.stalled_attempts != kMaxCount)
    --s.stalled_attempts;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the path, folded, is the folded key `p` or lies under it.
bool at_or_under(std::string_view path, std::string_view p) {
  if (path.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (fold(path[i]) != p[i]) return false;
  return path.size() == p.size() || path[p.size()] == '/';
}

// Keys at or under `key` are `key` itself and the keys that begin with `key` + "/"; in
// byte order the latter sit together between `key` + "/" and `key` + "0". Each of them
// gets f(iterator), which answers the iterator to go on from.
template <class F>
void walk_subtree(JournalFiles& files, const std::string& key, F&& f) {
  std::string after = key;
  after += '0';  // '/' + 1
  const FoldedLess less;
  for (auto it = files.lower_bound(key); it != files.end() && less(it->first, after);) {
    if (at_or_under(it->first, key))
      it = f(it);
    else
      ++it;
  }
}

void erase_subtree(JournalFiles& files, const std::string& key) {
  walk_subtree(files, key, [&](JournalFiles::const_iterator it) { return files.erase(it); });
}

// Keys of one run share long leading parts (the device folder, "Snapshot", the blob folder), so
// these compare from the end, where they differ.
bool folded_ends_with_prefix(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  for (std::size_t i = prefix.size(); i-- > 0;)
    if (fold(key[i]) != fold(prefix[i])) return false;
  return true;
}

bool folded_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && folded_ends_with_prefix(a, b);
}

// The move of one file whose key has nothing beneath it, onto a free key or a file's: a search
// for each end, and the entry changes place without a walk. Anything else answers false and is
// left to the general move.
bool move_single_entry(JournalFiles& files, const Record::Moved& m) {
  if (folded_equal(m.from, m.to)) return false;
  const auto end = files.end();
  auto from = files.lower_bound(m.from);
  if (from == end || !folded_equal(from->first, m.from)) return false;
  if (auto next = std::next(from); next != end && folded_ends_with_prefix(next->first, m.from))
    return false;
  auto at = files.lower_bound(m.to);
  if (at != end && folded_ends_with_prefix(at->first, m.to)) {
    if (!folded_equal(at->first, m.to)) return false;
    if (auto next = std::next(at); next != end && folded_ends_with_prefix(next->first, m.to))
      return false;
  }
  files.repath(from, at, m.to);
  return true;
}

void apply_moved(JournalState& s, const Record::Moved& m) {
  if (move_single_entry(s.files, m)) return;
  const std::string from = fold_path_key(m.from);
  const std::string to = fold_path_key(m.to);
  std::vector<std::string> collected;
  walk_subtree(s.files, from, [&](JournalFiles::const_iterator it) {
    collected.push_back(fold_path_key(it->first));
    return ++it;
  });
  erase_subtree(s.files, to);
  for (const auto& key : collected) {
    auto it = s.files.find(key);
    if (it == s.files.end()) continue;  // it lay at or under the destination
    JournalFile file = s.files.take(it);
    std::string_view rest = std::string_view(key).substr(from.size());
    std::string new_path = m.to;
    new_path += rest;
    file.path = new_path;
    s.files.put(std::move(file));
  }
}

void apply_reset(JournalState& s, const Record::ResetStarted& r) {
  if (r.full) {
    for (auto it = s.files.begin(); it != s.files.end();) {
      std::string_view key = it->first;
      auto slash = key.find('/');
      bool staging = false;
      if (slash != std::string_view::npos) {
        std::string_view second = key.substr(slash + 1);
        second = second.substr(0, second.find('/'));
        staging = fold_path_key(second) == "snapshot";
      }
      if (staging)
        ++it;
      else
        it = s.files.erase(it);
    }
  } else {
    s.files.clear();
    s.verdict.reset();
    s.verdict_date.reset();
    s.seeding_done = false;
  }
  // The transfer is made again: what was refused, or could not be read, comes anew.
  s.refused.clear();
  s.unreadable.clear();
  s.upload_started = false;
  s.manifest_received = false;
  s.local_completion_started = false;
  s.device_error_code.reset();
  s.device_error_text.reset();
  s.final_code.reset();
  s.pending_reset = PendingReset{r.check, r.full};
  bump(s.resets_started);
}

struct Folder {
  JournalState& s;

  // What the device removes it no longer wants: a refusal of a file it was to be is moot.
  void forget_refusals_under(std::string_view path) const {
    if (s.refused.empty()) return;
    const std::string key = fold_path_key(path);
    std::string after = key;
    after += '0';  // '/' + 1: keys beneath sit before it
    for (auto it = s.refused.lower_bound(key); it != s.refused.end() && it->first < after;) {
      if (at_or_under(it->first, key))
        it = s.refused.erase(it);
      else
        ++it;
    }
  }

  void operator()(const Record::Header& h) const { s.planned_full = h.planned_mode == "full"; }
  void operator()(const Record::AttemptStarted& r) const {
    s.current_attempt = r.attempt;
    bump(s.attempts_started);
    s.attempt_counted = false;
    s.attempt_progressed = false;
    if (s.local_completion_started) count_attempt(s);
    s.verdict_date.reset();
    if (!s.first_started_at) s.first_started_at = r.at;
  }
  void operator()(const Record::AttemptEnded& r) const {
    s.last_attempt_end = AttemptEnd{r.reason, r.resumable};
  }
  void operator()(const Record::Seeded& r) const {
    s.files.put(JournalFile{PathText(r.path), r.size, FileOrigin::seeded(r.method == "copy"),
                            DigestText(r.sha256), TimeText(), TimeText()});
  }
  void operator()(const Record::MetadataReplaced& r) const {
    s.files.put(JournalFile{PathText(r.path), r.size, FileOrigin::metadata_replaced(),
                            DigestText(r.sha256), TimeText(), TimeText()});
  }
  void operator()(const Record::DeviceVerdict& r) const {
    count_attempt(s);
    s.verdict = VerdictFacts{r.is_full_backup, r.uuid};
    s.verdict_date = r.date;
    if (!s.verdict_date) return;
    const TimeText date(*s.verdict_date);
    s.files.update_each([&](auto&, TimeText& device_date, const FileOrigin& origin) {
      if (origin.kind == FileOrigin::Kind::Kept && origin.attempt == s.current_attempt &&
          !device_date)
        device_date = date;
    });
  }
  void operator()(const Record::Phase& r) const {
    switch (r.marker) {
      case PhaseMarker::SeedingDone:
        s.seeding_done = true;
        break;
      case PhaseMarker::UploadStarted:
        s.upload_started = true;
        count_attempt(s);
        break;
      case PhaseMarker::ManifestReceived:
        s.manifest_received = true;
        break;
      case PhaseMarker::LocalCompletionStarted:
        s.local_completion_started = true;
        count_attempt(s);
        break;
      case PhaseMarker::Requested:
      case PhaseMarker::MovesStarted:
        break;
    }
  }
  // A copy of a file the device could not read landed after all.
  void landed(std::string_view path) const {
    if (s.unreadable.empty()) return;
    if (auto id = file_id_of(path)) s.unreadable.erase(*id);
  }

  void operator()(const Record::Kept& r) const {
    count_attempt(s);
    note_placed(s, r.path);
    landed(r.path);
    if (!s.refused.empty()) s.refused.erase(fold_path_key(r.path));
    s.files.put(JournalFile{PathText(r.path), r.size, FileOrigin::kept(s.current_attempt),
                            DigestText(r.sha256), TimeText(r.mtime), TimeText(s.verdict_date)});
  }
  // A file the device sent that the profile does not keep is received all the same.
  void operator()(const Record::Ledger& r) const {
    if (const auto* add = std::get_if<LedgerOp::Add>(&r.op.value)) {
      note_placed(s, add->path);
    } else if (const auto* move = std::get_if<LedgerOp::Move>(&r.op.value)) {
      note_placed(s, move->to);
    } else if (const auto* copy = std::get_if<LedgerOp::Copy>(&r.op.value)) {
      note_placed(s, copy->to);
    }
  }
  void operator()(const Record::Moved& r) const {
    note_placed(s, r.to);
    if (s.refused.empty()) {
      apply_moved(s, r);
      return;
    }
    // A move makes a refusal good only with a copy the journal holds: the file the device
    // moves may be one from before the refusal, which is not the run's any more.
    std::vector<std::string> made_good;
    const std::string from = fold_path_key(r.from);
    const std::string to = fold_path_key(r.to);
    std::string after = to;
    after += '0';  // '/' + 1: keys beneath sit before it
    for (auto it = s.refused.lower_bound(to); it != s.refused.end() && it->first < after; ++it) {
      if (!at_or_under(it->first, to)) continue;
      const std::string source = from + it->first.substr(to.size());
      if (s.files.find(source) != s.files.end()) made_good.push_back(it->first);
    }
    apply_moved(s, r);
    for (const auto& key : made_good)
      if (s.files.find(key) != s.files.end()) s.refused.erase(key);
  }
  void operator()(const Record::Removed& r) const {
    remove_folded_tree(s.files, r.path);
    forget_refusals_under(r.path);
  }
  void operator()(const Record::Parked& r) const {
    remove_folded_tree(s.files, r.from);
    forget_refusals_under(r.from);
    s.parked.insert_or_assign(fold_path_key(r.parked_as),
                              ParkedFile{r.from, r.parked_as, r.sha256, r.device_date, r.size});
  }
  void operator()(const Record::Promoted& r) const {
    auto node = s.parked.extract(fold_path_key(r.parked_as));
    if (node.empty()) return;
    ParkedFile& p = node.mapped();
    landed(r.to);
    if (!s.refused.empty()) s.refused.erase(fold_path_key(r.to));
    s.files.put(JournalFile{PathText(r.to), p.size, FileOrigin::promoted(), DigestText(p.sha256),
                            TimeText(), TimeText(p.device_date)});
  }
  void operator()(const Record::FinalStatus& r) const {
    s.final_code = r.code;
    if (r.code != 0 && s.manifest_received) {
      s.device_error_code = r.code;
      s.device_error_text = r.description;
    }
  }
  void operator()(const Record::Verification& r) const { s.verification_passed = r.passed; }
  void operator()(const Record::Completed&) const { s.completed = true; }
  void operator()(const Record::ResetStarted& r) const { apply_reset(s, r); }
  void operator()(const Record::ResetDone&) const { s.pending_reset.reset(); }
  // The file the device sent to `path` anew: what it sent there before, still staged or parked
  // from there, is not the run's.
  void drop_staged_copies(std::string_view path, bool received_only) const {
    if (auto it = s.files.find(path);
        it != s.files.end() && (!received_only || it->second.origin.kind == FileOrigin::Kind::Kept))
      s.files.erase(it);
    const std::string from = fold_path_key(path);
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      if (fold_path_key(it->second.from) == from)
        it = s.parked.erase(it);
      else
        ++it;
    }
  }

  void operator()(const Record::Refused& r) const {
    const std::string target = refusal_target(r.path, r.to);
    const std::string key = fold_path_key(target);
    // The copy in place is not the one the device wanted there. A refused upload leaves every
    // earlier copy of the file behind too; a refused move's source is still what it sent.
    if (auto it = s.files.find(target); it != s.files.end()) s.files.erase(it);
    if (!r.to) drop_staged_copies(r.path, false);
    auto [it, added] = s.refused.try_emplace(key);
    RefusedFile& file = it->second;
    // The first failure stays the one told; the file is wherever the device last sent it.
    if (added) {
      if (s.refusals != UINT64_MAX) ++s.refusals;
      file.order = s.refusals;
      file.why = r.why;
      file.held = r.held;
    }
    file.path = r.path;
    file.to = r.to;
  }
  // The device has no copy of the file for this run: one it sent earlier (an attempt before,
  // or earlier in this one) is not the run's, wherever it has got to, and whatever the device
  // later moves into its place is not either. What seeding put in place stays, as it does when
  // no copy was ever sent.
  void operator()(const Record::Unreadable& r) const {
    auto id = file_id_of(r.path);
    if (!id) return;
    drop_staged_copies(r.path, true);
    const std::string target = refusal_target(r.path, std::nullopt);
    if (auto it = s.files.find(target);
        it != s.files.end() && it->second.origin.kind == FileOrigin::Kind::Kept)
      s.files.erase(it);
    s.unreadable.insert(std::move(*id));
  }
};

}  // namespace

std::uint64_t HeldPaths::fingerprint(std::string_view path) {
  // FNV-1a over the folded bytes, then mixed so that the low bits, which pick the slot, depend
  // on every byte.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : path) {
    h ^= static_cast<unsigned char>(fold(c));
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

std::size_t HeldPaths::slot(std::uint64_t print) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(print) & mask;
  while (slots_[i] != 0 && slots_[i] != print) i = (i + 1) & mask;
  return i;
}

bool HeldPaths::add(std::string_view path) {
  // Four fifths full keeps probes short with a mixed print, at half the memory of half full.
  if ((size_ + 1) * 5 > slots_.size() * 4) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (std::uint64_t print : old)
      if (print != 0) slots_[slot(print)] = print;
  }
  const std::uint64_t print = fingerprint(path);
  std::uint64_t& at = slots_[slot(print)];
  if (at == print) return false;
  at = print;
  ++size_;
  return true;
}

bool HeldPaths::contains(std::string_view path) const {
  if (slots_.empty()) return false;
  const std::uint64_t print = fingerprint(path);
  return slots_[slot(print)] == print;
}

bool operator==(const HeldPaths& a, const HeldPaths& b) {
  if (a.size_ != b.size_) return false;
  for (std::uint64_t print : a.slots_)
    if (print != 0 && b.slots_[b.slot(print)] != print) return false;
  return true;
}

base::FmtResult HeldPaths::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "HeldPaths").field("size", size_).finish();
}

std::string refusal_target(std::string_view path, const std::optional<std::string>& to) {
  if (to) return *to;
  // "<device folder>/Snapshot/<rest>" belongs at "<device folder>/<rest>".
  constexpr std::string_view kStaging = "snapshot/";
  const auto slash = path.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view rest = path.substr(slash + 1);
    if (rest.size() > kStaging.size() &&
        fold_path_key(rest.substr(0, kStaging.size())) == kStaging)
      return std::string(path.substr(0, slash + 1)) + std::string(rest.substr(kStaging.size()));
  }
  return std::string(path);
}

std::string fold_path_key(std::string_view path) {
  std::string key(path);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

int folded_order(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (;;) {
    // Equal bytes fold equal: the shared leading part of two keys goes by in words.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    const auto x = static_cast<unsigned char>(fold(a[i]));
    const auto y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
    ++i;
  }
}

bool FoldedLess::operator()(std::string_view a, std::string_view b) const {
  return folded_order(a, b) < 0;
}

void apply_record(JournalState& state, const Record& record) {
  std::visit(Folder{state}, record.value);
}

void remove_folded_tree(JournalFiles& files, std::string_view path) {
  erase_subtree(files, fold_path_key(path));
}

base::FmtResult FileOrigin::describe(base::Formatter& f) const {
  switch (kind) {
    case Kind::Kept:
      return base::DebugStruct(f, "Kept").field("attempt", attempt).finish();
    case Kind::Seeded:
      return base::DebugStruct(f, "Seeded").field("copied", copied).finish();
    case Kind::MetadataReplaced:
      return f.write("MetadataReplaced");
    case Kind::Promoted:
      return f.write("Promoted");
  }
  return f.write("Kept");
}

base::FmtResult JournalFile::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "JournalFile")
      .field("path", path)
      .field("sha256", sha256)
      .field("mtime", mtime)
      .field("device_date", device_date)
      .field("origin", origin)
      .field("size", size)
      .finish();
}

base::FmtResult ParkedFile::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ParkedFile")
      .field("from", from)
      .field("parked_as", parked_as)
      .field("sha256", sha256)
      .field("device_date", device_date)
      .field("size", size)
      .finish();
}

base::FmtResult RefusedFile::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RefusedFile")
      .field("path", path)
      .field("to", to)
      .field("why", why)
      .field("held", held)
      .field("order", order)
      .finish();
}

base::FmtResult AttemptEnd::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "AttemptEnd")
      .field("reason", reason)
      .field("resumable", resumable)
      .finish();
}

base::FmtResult PendingReset::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "PendingReset").field("check", check).field("full", full).finish();
}

base::FmtResult VerdictFacts::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "VerdictFacts")
      .field("is_full_backup", is_full_backup)
      .field("uuid", uuid)
      .finish();
}

base::FmtResult JournalBlob::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "JournalBlob")
      .field("file", file)
      .field("file_id", file_id)
      .field("in_snapshot", in_snapshot)
      .finish();
}

base::FmtResult JournalState::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "JournalState")
      .field("device_error_code", device_error_code)
      .field("final_code", final_code)
      .field("first_started_at", first_started_at)
      .field("device_error_text", device_error_text)
      .field("last_attempt_end", last_attempt_end)
      .field("verdict_date", verdict_date)
      .field("pending_reset", pending_reset)
      .field("verdict", verdict)
      .field("files", files)
      .field("parked", parked)
      .field("refused", refused)
      .field("refusals", refusals)
      .field("unreadable", unreadable)
      .field("current_attempt", current_attempt)
      .field("attempts_started", attempts_started)
      .field("transfer_attempts", transfer_attempts)
      .field("stalled_attempts", stalled_attempts)
      .field("resets_started", resets_started)
      .field("held", held)
      .field("attempt_counted", attempt_counted)
      .field("attempt_progressed", attempt_progressed)
      .field("upload_started", upload_started)
      .field("manifest_received", manifest_received)
      .field("completed", completed)
      .field("planned_full", planned_full)
      .field("seeding_done", seeding_done)
      .field("local_completion_started", local_completion_started)
      .field("verification_passed", verification_passed)
      .finish();
}

}  // namespace lk::store
