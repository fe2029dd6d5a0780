#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/store/journal/state.hpp"

namespace lk::store {
namespace {

JournalState fold(const std::vector<Record>& records) {
  JournalState s;
  for (const auto& r : records) apply_record(s, r);
  return s;
}

std::vector<std::string> keys(const JournalFiles& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(fold_path_key(k));
  return out;
}

std::vector<std::string> paths(const JournalFiles& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(v.path);
  return out;
}

Record kept(std::string path, std::uint64_t size = 1) {
  return Record::Kept{std::move(path), size, "sha-" + std::to_string(size), "m"};
}

using Strings = std::vector<std::string>;

TEST(JournalReplay, KeysAreFoldedAndTheLaterRecordWins) {
  auto s = fold({kept("Dev/Snapshot/AB/CD", 1), kept("a/X", 2), kept("a/x", 3)});
  EXPECT_EQ(keys(s.files), (Strings{"a/x", "dev/snapshot/ab/cd"}));
  EXPECT_EQ(s.files.at("dev/snapshot/ab/cd").path, "Dev/Snapshot/AB/CD");
  EXPECT_EQ(s.files.at("a/x").path, "a/x");
  EXPECT_EQ(s.files.at("a/x").size, 3u);
  EXPECT_EQ(s.files.at("a/x").origin, FileOrigin::kept(0));
}

// Each path is held once: an entry's key is its own recorded path, whichever way the entry came
// to be (a first record, a later one in other case, a move, a copy of the state), and it stays
// readable after the state it was copied from is gone.
TEST(JournalReplay, EachPathIsHeldOnce) {
  const std::string long_name(100, 'Q');  // beyond any inline string
  auto check = [](const JournalFiles& files) {
    for (const auto& [key, file] : files) {
      EXPECT_EQ(key.data(), file.path.data()) << file.path;
      EXPECT_EQ(key, file.path);
    }
  };
  auto original = std::make_unique<JournalState>(
      fold({kept("Dev/Snapshot/AB/" + long_name, 1), kept("a/X", 2), kept("a/x", 3), kept("s"),
            kept("Dev/Snapshot/ab/" + long_name, 4), Record::Moved{"Dev/Snapshot", "Dev/Moved"},
            kept("b/" + long_name)}));
  check(original->files);
  EXPECT_EQ(paths(original->files),
            (Strings{"a/x", "b/" + long_name, "Dev/Moved/ab/" + fold_path_key(long_name), "s"}));
  JournalState copy = *original;
  JournalState assigned;
  assigned = *original;
  JournalState to_move = *original;
  JournalState moved = std::move(to_move);
  const Strings want = paths(original->files);
  original.reset();
  for (const JournalState* s : {&copy, &assigned, &moved}) {
    check(s->files);
    EXPECT_EQ(paths(s->files), want);
    EXPECT_EQ(s->files.at("A/X").size, 3u);
  }
}

TEST(JournalReplay, RemovedTakesTheWholeTreeButNotNeighbours) {
  auto s = fold({kept("a"), kept("a/b"), kept("a/b/c"), kept("ab"), kept("a-b"), kept("a.b"),
                 Record::Removed{"A"}});
  EXPECT_EQ(keys(s.files), (Strings{"a-b", "a.b", "ab"}));
}

TEST(JournalReplay, ParkAndPromote) {
  auto s = fold({kept("a/b", 7), Record::Parked{"a/b", "P1", 7, "ps", "2020-01-01T00:00:00Z"},
                 Record::Promoted{"nope", "x/y"}});
  EXPECT_TRUE(s.files.empty());
  ASSERT_EQ(s.parked.size(), 1u);
  EXPECT_EQ(s.parked.begin()->first, "p1");

  apply_record(s, Record::Promoted{"p1", "c/D"});
  EXPECT_TRUE(s.parked.empty());
  ASSERT_EQ(keys(s.files), (Strings{"c/d"}));
  const JournalFile& f = s.files.at("c/d");
  EXPECT_EQ(f.path, "c/D");
  EXPECT_EQ(f.sha256, "ps");
  EXPECT_EQ(f.size, 7u);
  EXPECT_EQ(f.device_date, "2020-01-01T00:00:00Z");
  EXPECT_EQ(f.mtime, std::nullopt);
  EXPECT_EQ(f.origin, FileOrigin::promoted());
}

TEST(JournalReplay, MovedCarriesTheTreeAndReplacesTheDestination) {
  auto s = fold({kept("x/a"), kept("x/a/f1"), kept("x/b/old"), Record::Moved{"x/A", "x/B"}});
  EXPECT_EQ(keys(s.files), (Strings{"x/b", "x/b/f1"}));
  EXPECT_EQ(paths(s.files), (Strings{"x/B", "x/B/f1"}));

  // The part behind the moved prefix comes from the folded key.
  s = fold({kept("Dev/Snapshot/AB/CD"), Record::Moved{"Dev/Snapshot/AB", "Dev/AB"}});
  EXPECT_EQ(paths(s.files), (Strings{"Dev/AB/cd"}));

  // A destination that folds to the source, or lies above it, swallows what was moved.
  s = fold({kept("x/a"), kept("x/a/f"), kept("y"), Record::Moved{"x/A", "x/a"}});
  EXPECT_EQ(keys(s.files), (Strings{"y"}));
  s = fold({kept("x/a/f"), kept("y"), Record::Moved{"x/a", "X"}});
  EXPECT_EQ(keys(s.files), (Strings{"y"}));
}

TEST(JournalReplay, FinalStatusIsADeviceErrorOnlyAfterTheManifest) {
  auto s = fold({Record::FinalStatus{5, "early"}});
  EXPECT_EQ(s.final_code, 5);
  EXPECT_EQ(s.device_error_code, std::nullopt);
  s = fold({Record::Phase{PhaseMarker::ManifestReceived}, Record::FinalStatus{0, "fine"}});
  EXPECT_EQ(s.final_code, 0);
  EXPECT_EQ(s.device_error_code, std::nullopt);
  s = fold({Record::Phase{PhaseMarker::ManifestReceived}, Record::FinalStatus{-3, "late"}});
  EXPECT_EQ(s.device_error_code, -3);
  EXPECT_EQ(s.device_error_text, "late");
}

TEST(JournalReplay, AttemptsAreCountedOncePerTransfer) {
  auto start = [](std::uint32_t n) {
    return Record::AttemptStarted{n, "r", "t" + std::to_string(n), "full"};
  };
  auto s = fold({start(1), Record::Phase{PhaseMarker::UploadStarted}, kept("a"),
                 Record::DeviceVerdict{true, "u", "b", "s", std::nullopt}, start(2),
                 Record::Phase{PhaseMarker::Requested}});
  EXPECT_EQ(s.attempts_started, 2u);
  EXPECT_EQ(s.transfer_attempts, 1u);
  EXPECT_EQ(s.first_started_at, "t1");
  EXPECT_EQ(s.current_attempt, 2u);

  // After local completion began, a new attempt counts at once, and only once.
  s = fold({start(1), Record::Phase{PhaseMarker::LocalCompletionStarted}, start(2),
            Record::Phase{PhaseMarker::UploadStarted}});
  EXPECT_EQ(s.transfer_attempts, 2u);
  EXPECT_TRUE(s.attempt_counted);

  s.transfer_attempts = UINT32_MAX;
  s.attempts_started = UINT32_MAX;
  apply_record(s, start(3));
  EXPECT_EQ(s.transfer_attempts, UINT32_MAX);
  EXPECT_EQ(s.attempts_started, UINT32_MAX);
}

TEST(JournalReplay, VerdictDatesTheCurrentAttemptsFilesOnly) {
  auto s =
      fold({Record::AttemptStarted{1, "r", "t", "full"}, kept("old"),
            Record::AttemptStarted{2, "r", "t", "resume"}, kept("new"),
            Record::DeviceVerdict{false, "U", "b", "s", "2024-01-01T00:00:00Z"}, kept("later")});
  EXPECT_EQ(s.files.at("old").device_date, std::nullopt);
  EXPECT_EQ(s.files.at("new").device_date, "2024-01-01T00:00:00Z");
  EXPECT_EQ(s.files.at("later").device_date, "2024-01-01T00:00:00Z");
  EXPECT_EQ(s.verdict, (VerdictFacts{false, "U"}));
  // A new attempt forgets the date, not the verdict.
  apply_record(s, Record::AttemptStarted{3, "r", "t", "resume"});
  EXPECT_EQ(s.verdict_date, std::nullopt);
  EXPECT_TRUE(s.verdict);
}

TEST(JournalReplay, ResetsKeepStagingOnlyWhenFull) {
  const std::vector<Record> before = {
      Record::Header{JournalHeader{1, "e", "id", "u", "k", "full", std::nullopt}},
      Record::Seeded{"dev/Manifest.db", 1, "copy", "x"},
      kept("dev"),
      kept("Dev/Snapshot/AB/CD"),
      Record::Phase{PhaseMarker::SeedingDone},
      Record::Phase{PhaseMarker::UploadStarted},
      Record::Phase{PhaseMarker::ManifestReceived},
      Record::DeviceVerdict{true, "U", "b", "s", "d"},
      Record::FinalStatus{7, "x"},
      Record::Parked{"q", "p", 1, "s", std::nullopt},
      Record::Completed{},
  };
  auto full = fold(before);
  apply_record(full, Record::ResetStarted{"R4", true});
  EXPECT_EQ(keys(full.files), (Strings{"dev/snapshot/ab/cd"}));
  EXPECT_TRUE(full.verdict);
  EXPECT_TRUE(full.seeding_done);
  EXPECT_FALSE(full.upload_started || full.manifest_received || full.local_completion_started);
  EXPECT_EQ(full.final_code, std::nullopt);
  EXPECT_EQ(full.device_error_code, std::nullopt);
  EXPECT_EQ(full.pending_reset, (PendingReset{"R4", true}));
  EXPECT_EQ(full.resets_started, 1u);
  EXPECT_EQ(full.parked.size(), 1u);
  EXPECT_TRUE(full.completed);
  EXPECT_TRUE(full.planned_full);

  auto partial = fold(before);
  apply_record(partial, Record::ResetStarted{"R3", false});
  EXPECT_TRUE(partial.files.empty());
  EXPECT_FALSE(partial.verdict);
  EXPECT_FALSE(partial.verdict_date);
  EXPECT_FALSE(partial.seeding_done);
  apply_record(partial, Record::ResetDone{});
  EXPECT_EQ(partial.pending_reset, std::nullopt);
}

// A refusal stands under the path where its file belongs until a later record puts a file of
// the run's there, the device removes what it wanted there, or a reset makes the transfer again.
// The first refusal keeps its place and its words however often the device tries again.
TEST(JournalReplay, ARefusalStandsUntilItsFileIsInPlace) {
  const Record upload = Record::Refused{"dev/Snapshot/ab/x", std::nullopt, "write failed", false};
  const Record move = Record::Refused{"dev/Snapshot/ab/y", "dev/ab/y", "dev/ab/y (held)", true};
  const Record copy = Record::Refused{"dev/a", "dev/Other/b", "copy failed", false};
  auto refused_keys = [](const JournalState& s) {
    Strings out;
    for (const auto& [key, refusal] : s.refused) out.push_back(key);
    return out;
  };
  const auto all = fold({upload, move, copy});
  EXPECT_EQ(refused_keys(all), (Strings{"dev/ab/x", "dev/ab/y", "dev/other/b"}));
  EXPECT_EQ(all.refused.at("dev/ab/y").order, 2u);
  EXPECT_EQ(all.refused.at("dev/ab/x").path, "dev/Snapshot/ab/x");

  // Each case: what came before the refused upload of dev/Snapshot/ab/x, what came after it, and
  // whether the refusal still stands. Only a copy written after the refusal makes it good; a copy
  // from before it (staged, parked or in place) is not the run's any more, whatever the device
  // later does with it.
  const Record parked = Record::Parked{"dev/Snapshot/ab/x", "p", 1, "s", std::nullopt};
  struct Case {
    const char* what;
    std::vector<Record> before;
    std::vector<Record> after;
    bool stands;
  };
  const std::vector<Case> cases = {
      {"sent into place", {}, {kept("DEV/AB/X")}, false},
      {"sent again and moved",
       {},
       {kept("dev/Snapshot/ab/x"), Record::Moved{"dev/Snapshot/AB/x", "dev/ab/x"}},
       false},
      {"sent again and moved with its folder",
       {},
       {kept("dev/Snapshot/ab/x"), Record::Moved{"dev/Snapshot/ab", "dev/ab"}},
       false},
      {"parked after the refusal, promoted",
       {kept("dev/Snapshot/ab/x")},
       {kept("dev/Snapshot/ab/x"), parked, Record::Promoted{"p", "dev/ab/x"}},
       false},
      {"removed by the device", {}, {Record::Removed{"dev/ab"}}, false},
      {"its place parked", {}, {Record::Parked{"dev/ab/x", "q", 1, "s", std::nullopt}}, false},
      {"sent again, still staged", {}, {kept("dev/Snapshot/ab/x")}, true},
      {"an earlier copy moved",
       {kept("dev/Snapshot/ab/x")},
       {Record::Moved{"dev/Snapshot/ab/x", "dev/ab/x"}},
       true},
      {"an earlier copy moved with its folder",
       {kept("dev/Snapshot/ab/x")},
       {Record::Moved{"dev/Snapshot/ab", "dev/ab"}},
       true},
      {"an earlier copy parked, then promoted",
       {kept("dev/Snapshot/ab/x"), parked},
       {Record::Promoted{"p", "dev/ab/x"}},
       true},
      {"moved from nowhere", {}, {Record::Moved{"dev/Snapshot/ab/x", "dev/ab/x"}}, true},
      {"its place moved elsewhere", {}, {Record::Moved{"dev/ab/x", "dev/zz/x"}}, true},
      {"the staging folder removed", {}, {Record::Removed{"dev/Snapshot"}}, true},
      {"a neighbour removed", {}, {Record::Removed{"dev/ab/x2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = fold(c.before);
    apply_record(s, upload);
    for (const auto& r : c.after) apply_record(s, r);
    EXPECT_EQ(s.refused.contains("dev/ab/x"), c.stands);
  }

  // A refused upload leaves none of the file's earlier copies to the run; a refused move leaves
  // its source, which is still what the device sent, but not what stood at its target.
  auto copies = fold({kept("dev/Snapshot/ab/x"), kept("dev/ab/x"), kept("dev/Snapshot/ab/y"),
                      kept("dev/ab/y"), kept("dev/ab/z")});
  apply_record(copies, upload);
  apply_record(copies, move);
  EXPECT_EQ(keys(copies.files), (Strings{"dev/ab/z", "dev/snapshot/ab/y"}));

  auto again = fold({move, upload, Record::Refused{"dev/Snapshot/AB/Y", "dev/ab/y", "other", false}});
  ASSERT_TRUE(again.refused.contains("dev/ab/y"));
  EXPECT_EQ(again.refused.at("dev/ab/y").order, 1u);
  EXPECT_EQ(again.refused.at("dev/ab/y").why, "dev/ab/y (held)");
  EXPECT_TRUE(again.refused.at("dev/ab/y").held);
  EXPECT_EQ(again.refused.at("dev/ab/y").path, "dev/Snapshot/AB/Y");

  auto reset = fold({upload, move, Record::ResetStarted{"R4", true}});
  EXPECT_TRUE(reset.refused.empty());
}

// The files the device could not read are held by their ids until a copy of one lands (sent,
// or promoted into place) or a reset makes the transfer again.
TEST(JournalReplay, UnreadableFilesAreHeldUntilACopyLands) {
  const std::string id(40, 'a');
  const std::string other(40, 'b');
  const Record unreadable = Record::Unreadable{"dev/Snapshot/AA/" + std::string(40, 'A')};
  const auto s = fold({unreadable, Record::Unreadable{"dev/Snapshot/bb/" + other},
                       Record::Unreadable{"dev/Status.plist"}, Record::Unreadable{""}});
  EXPECT_EQ(Strings(s.unreadable.begin(), s.unreadable.end()), (Strings{id, other}));

  const std::vector<std::pair<const char*, std::vector<Record>>> landed = {
      {"sent to the staging folder", {kept("dev/Snapshot/aa/" + id)}},
      {"sent into place", {kept("dev/aa/" + id)}},
      {"promoted into place",
       {Record::Parked{"dev/Snapshot/aa/" + id, "p", 1, "s", std::nullopt},
        Record::Promoted{"p", "dev/aa/" + id}}},
      {"a reset", {Record::ResetStarted{"R4", true}}},
  };
  for (const auto& [what, records] : landed) {
    SCOPED_TRACE(what);
    auto after = fold({unreadable});
    for (const auto& r : records) apply_record(after, r);
    EXPECT_FALSE(after.unreadable.contains(id));
  }
  // Another file landing, or a promotion of nothing parked, leaves the report.
  auto beside =
      fold({unreadable, kept("dev/Snapshot/bb/" + other), Record::Promoted{"p", "dev/aa/" + id}});
  EXPECT_TRUE(beside.unreadable.contains(id));
}

// A report that the device could not read a file leaves the run none of the copies it sent of
// that file before (an earlier attempt's, or earlier in the same one): staged, parked or in
// place, and whatever the device later moves into its place. The base's copy stays, as it does
// when the device never sent one; a copy sent after the report is the run's again.
TEST(JournalReplay, AnUnreadableReportLeavesTheRunNoEarlierCopy) {
  const std::string id = "ab" + std::string(38, '1');
  const std::string staged = "dev/Snapshot/ab/" + id;
  const std::string in_place = "dev/ab/" + id;
  const Record unreadable = Record::Unreadable{"dev/Snapshot/AB/" + id};
  const Record parked = Record::Parked{staged, "p", 1, "s", std::nullopt};
  struct Case {
    const char* what;
    std::vector<Record> before;
    std::vector<Record> after;
    std::optional<FileOrigin::Kind> held;  // what the run holds in place at the end
  };
  const std::vector<Case> cases = {
      {"staged before, moved by the device after the report",
       {kept(staged)},
       {Record::Moved{staged, in_place}},
       std::nullopt},
      {"staged before, moved with its folder",
       {kept(staged)},
       {Record::Moved{"dev/Snapshot/ab", "dev/ab"}},
       std::nullopt},
      {"staged before, never moved", {kept(staged)}, {}, std::nullopt},
      {"moved into place before the report",
       {kept(staged), Record::Moved{staged, in_place}},
       {},
       std::nullopt},
      {"sent into place before the report", {kept(in_place)}, {}, std::nullopt},
      {"parked before, promoted after",
       {kept(staged), parked},
       {Record::Promoted{"p", in_place}},
       std::nullopt},
      {"the base's copy",
       {Record::Seeded{in_place, 1, "link", std::nullopt}},
       {},
       FileOrigin::Kind::Seeded},
      {"sent again after the report and moved",
       {kept(staged)},
       {kept(staged), Record::Moved{staged, in_place}},
       FileOrigin::Kind::Kept},
      {"sent into place after the report",
       {kept(staged)},
       {kept(in_place)},
       FileOrigin::Kind::Kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = fold(c.before);
    apply_record(s, unreadable);
    for (const auto& r : c.after) apply_record(s, r);
    EXPECT_EQ(s.files.count(staged), 0u);
    EXPECT_TRUE(s.parked.empty());
    const auto it = s.files.find(in_place);
    ASSERT_EQ(it != s.files.end(), c.held.has_value());
    if (c.held) {
      EXPECT_EQ(it->second.origin.kind, *c.held);
    }
    // Only a copy the run holds takes the report back.
    EXPECT_EQ(s.unreadable.contains(id), c.held != FileOrigin::Kind::Kept);
  }
}

// Ledger records change no file of the run; they tell only what the run has received.
TEST(JournalReplay, LedgerRecordsChangeNoFile) {
  const auto base = fold({kept("a"), Record::Phase{PhaseMarker::UploadStarted}});
  auto s = base;
  for (const LedgerOp& op : {LedgerOp(LedgerOp::Add{"a", 1}), LedgerOp(LedgerOp::Move{"a", "b"}),
                             LedgerOp(LedgerOp::Remove{"a"}), LedgerOp(LedgerOp::Copy{"a", "c"})})
    apply_record(s, Record::Ledger{op});
  EXPECT_EQ(s.held.size(), 3u);
  s.held = base.held;
  EXPECT_EQ(s, base);
}

// Only attempts that reach the transfer and bring nothing the run did not hold before count
// toward the cap: a file received (kept or not kept by the profile), or put in place by a move
// or a copy, is progress; seeding, metadata the run writes itself, promoting a parked file and
// receiving again what the run held (also before a reset) are not.
TEST(JournalReplay, OnlyAttemptsWithoutProgressCountTowardTheCap) {
  auto start = [](std::uint32_t n) { return Record(Record::AttemptStarted{n, "r", "t", "full"}); };
  const Record upload = Record::Phase{PhaseMarker::UploadStarted};
  const Record local = Record::Phase{PhaseMarker::LocalCompletionStarted};
  auto add = [](std::string p) { return Record(Record::Ledger{LedgerOp::Add{std::move(p), 1}}); };
  // `attempts` attempts that reach the transfer, each followed by `each(n)`.
  auto attempts = [&](std::uint32_t from, std::uint32_t to,
                      const std::function<std::vector<Record>(std::uint32_t)>& each) {
    std::vector<Record> out;
    for (std::uint32_t n = from; n <= to; ++n) {
      out.push_back(start(n));
      out.push_back(upload);
      for (auto& r : each(n)) out.push_back(std::move(r));
    }
    return out;
  };
  auto join = [](std::vector<Record> a, const std::vector<Record>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::uint32_t stalled;
  };
  const std::vector<Case> cases = {
      {"each kept a new file",
       attempts(1, 7, [&](std::uint32_t n) { return std::vector{kept("f" + std::to_string(n))}; }),
       0},
      {"each received a new file the profile does not keep",
       attempts(1, 7, [&](std::uint32_t n) { return std::vector{add("F" + std::to_string(n))}; }),
       0},
      {"the same file again, in another case",
       attempts(1, 3, [&](std::uint32_t n) { return std::vector{kept(n == 1 ? "a/b" : "A/B")}; }),
       2},
      {"nothing at all", attempts(1, 5, [](std::uint32_t) { return std::vector<Record>{}; }), 5},
      {"received again after a reset",
       join(attempts(1, 1, [&](std::uint32_t) { return std::vector{kept("d/x")}; }),
            attempts(2, 3,
                     [&](std::uint32_t) {
                       return std::vector{Record(Record::ResetStarted{"R4", false}), kept("d/x")};
                     })),
       2},
      {"moves and copies into new places",
       attempts(1, 4,
                [&](std::uint32_t n) {
                  const std::string to = "to" + std::to_string(n);
                  if (n == 1) return std::vector{kept("s/a"), kept("s/b")};
                  if (n == 2) return std::vector{Record(Record::Moved{"s/a", to})};
                  if (n == 3) return std::vector{Record(Record::Ledger{LedgerOp::Copy{"s/b", to}})};
                  return std::vector{Record(Record::Ledger{LedgerOp::Move{"to3", "to4"}})};
                }),
       0},
      {"seeded, metadata and promoted files bring nothing",
       attempts(1, 3,
                [&](std::uint32_t n) {
                  const std::string p = "p" + std::to_string(n);
                  return std::vector{Record(Record::Seeded{"s" + p, 1, "link", std::nullopt}),
                                     Record(Record::MetadataReplaced{"m" + p, 1, "h"}),
                                     Record(Record::Parked{"x" + p, p, 1, "h", std::nullopt}),
                                     Record(Record::Promoted{p, "y" + p})};
                }),
       3},
      {"an attempt that never reached the transfer does not count",
       {start(1), add("a"), start(2), Record::Phase{PhaseMarker::Requested}, start(3),
        Record::Phase{PhaseMarker::Requested}},
       0},
      {"after local completion began, every attempt counts at once until it moves something",
       {start(1), upload, kept("s/a"), kept("s/b"), local, start(2), start(3),
        Record::Moved{"s/a", "a"}, start(4), Record::Moved{"a", "s/a"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JournalState s = fold(c.records);
    EXPECT_EQ(s.stalled_attempts, c.stalled);
    EXPECT_EQ(attempt_cap_reached(s), c.stalled >= kStalledAttemptCap);
    // Staged one by one or read back whole, the count is the same.
    JournalState staged;
    for (const auto& r : c.records) {
      apply_record(staged, r);
      EXPECT_LE(staged.stalled_attempts, staged.transfer_attempts);
    }
    EXPECT_EQ(staged, s);
  }
}

TEST(JournalReplay, VerificationAndSeedMethod) {
  auto s = fold({Record::Seeded{"a", 1, "link", std::nullopt}, Record::Seeded{"b", 1, "copy", "h"},
                 Record::Seeded{"c", 1, "Copy", "h"}, Record::Verification{false, "x"}});
  EXPECT_EQ(s.files.at("a").origin, FileOrigin::seeded(false));
  EXPECT_EQ(s.files.at("b").origin, FileOrigin::seeded(true));
  EXPECT_EQ(s.files.at("c").origin, FileOrigin::seeded(false));
  EXPECT_EQ(s.verification_passed, false);
}

TEST(JournalReplay, JournalPathsAreTheReceivedBlobs) {
  const std::string id(40, 'a');
  const std::string upper = "CD" + std::string(38, 'E');
  auto s =
      fold({Record::Seeded{"Dev/aa/" + id, 1, "link", std::nullopt},
            Record::MetadataReplaced{"Dev/bb/bb" + id.substr(2), 1, "h"}, kept("Dev/Manifest.db"),
            kept("Dev/Snapshot/cd/" + upper, 4), kept("Dev/ab/" + std::string(39, 'a')),
            Record::Parked{"x", "p", 9, "ph", std::nullopt},
            Record::Promoted{"p", "Dev/ef/ef" + id.substr(2)}});
  std::vector<JournalBlob> blobs;
  for (auto paths = collect_journal_paths(s.files); auto blob = paths.next();)
    blobs.push_back(*blob);
  // In key order: dev/ef/... before dev/snapshot/...
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].file_id, "ef" + id.substr(2));
  EXPECT_FALSE(blobs[0].in_snapshot);
  EXPECT_EQ(blobs[0].file.origin, FileOrigin::promoted());
  EXPECT_EQ(blobs[1].file_id, "cd" + std::string(38, 'e'));
  EXPECT_TRUE(blobs[1].in_snapshot);
  EXPECT_EQ(blobs[1].file.path, "Dev/Snapshot/cd/" + upper);
  EXPECT_EQ(blobs[1].file.size, 4u);
}

}  // namespace
}  // namespace lk::store
