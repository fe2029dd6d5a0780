// The compact form of the run's files: texts that read back exactly as recorded, and a
// container that keeps the order and the folded keys of a plain ordered map through
// thousands of puts, removals and moves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lk/store/journal/state.hpp"

namespace lk::store {
namespace {

// Each text must read back as given, compare equal to itself after a copy and a move, and be
// held in the compact form only when it is the journal's own form.
TEST(JournalFileTexts, ReadBackAsRecorded) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct DigestCase {
    std::string text;
    bool compact;
  };
  const std::vector<DigestCase> digests = {
      {digest, true},
      {std::string(64, '0'), true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {digest.substr(1), false},
      {digest + "0", false},
      {"g" + digest.substr(1), false},
      {"", false},
      {"ps", false},
  };
  for (const auto& c : digests) {
    SCOPED_TRACE(c.text);
    DigestText d(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.text);
    EXPECT_TRUE(d == c.text);
    EXPECT_FALSE(d == c.text + "0");
    EXPECT_EQ(d.bytes() != nullptr, c.compact);
    DigestText copy = d;
    EXPECT_TRUE(copy == d);
    DigestText moved = std::move(copy);
    EXPECT_EQ(moved.text(), c.text);
    EXPECT_FALSE(d == DigestText(std::optional<std::string>()));
  }
  EXPECT_EQ(*DigestText(digest).bytes(),
            (DigestText::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45,
                               0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                               0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  EXPECT_FALSE(DigestText(digest) == DigestText(std::string(64, '0')));

  struct TimeCase {
    std::string text;
    std::optional<std::int64_t> file_time;  // when held as a time
  };
  const std::vector<TimeCase> times = {
      {"1601-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00Z", 116444736000000000},
      {"1970-01-01T00:00:00.0000001Z", 116444736000000001},
      {"2024-05-01T10:11:12.1234567Z", std::nullopt},  // filled below
      {"2024-05-01T10:11:12Z", std::nullopt},
      {"1969-12-31T23:59:59.9Z", 116444735999000000},
      {"2024-05-01T10:11:12.100Z", std::nullopt},        // trailing zeros: not the journal's form
      {"2024-05-01T10:11:12.123456789Z", std::nullopt},  // finer than 100 ns
      {"2024-05-01t10:11:12z", std::nullopt},
      {"2024-05-01T10:11:12+01:00", std::nullopt},
      {"1600-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},  // a time the journal could not render
      {"m", std::nullopt},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.text);
    TimeText t(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.text);
    EXPECT_TRUE(t == c.text);
    EXPECT_FALSE(t == c.text + "Z");
    if (c.file_time) {
      EXPECT_EQ(t.file_time(), c.file_time);
    }
    TimeText copy = t;
    EXPECT_TRUE(copy == t);
    TimeText moved = std::move(copy);
    EXPECT_EQ(moved.text(), c.text);
  }
  // Both journal forms of a time are held as times, and read back unchanged.
  for (std::string text : {"2024-05-01T10:11:12.1234567Z", "2024-05-01T10:11:12Z"}) {
    ASSERT_TRUE(TimeText(text).file_time()) << text;
    EXPECT_EQ(journal_time_text(*TimeText(text).file_time()), text);
  }
  EXPECT_FALSE(TimeText("2024-05-01T10:11:12.100Z").file_time());
  EXPECT_FALSE(TimeText("2024-05-01T10:11:12.1Z") == TimeText("2024-05-01T10:11:12.100Z"));
  EXPECT_FALSE(TimeText().has_value());
  EXPECT_TRUE(TimeText() == std::nullopt);
}

// The files of a run agree with a plain ordered map of folded keys (the model below) after
// every step of a long random mix of kept files, removals and moves of files and folders, with mixed case,
// non-ASCII bytes and long names, across many more entries than one run of pointers holds.
class FilesModel {
 public:
  void kept(const std::string& path, std::uint64_t size) {
    map_.insert_or_assign(fold_path_key(path), std::pair(path, size));
  }
  void removed(const std::string& path) { erase_tree(fold_path_key(path)); }
  void moved(const std::string& from, const std::string& to) {
    const std::string f = fold_path_key(from);
    std::vector<std::string> collected;
    for (const auto& [key, entry] : map_)
      if (under(key, f)) collected.push_back(key);
    erase_tree(fold_path_key(to));
    for (const auto& key : collected) {
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      auto entry = it->second;
      map_.erase(it);
      entry.first = to + key.substr(f.size());
      map_.insert_or_assign(fold_path_key(entry.first), entry);
    }
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> entries() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [key, entry] : map_) out.push_back(entry);
    return out;
  }

 private:
  static bool under(const std::string& key, const std::string& p) {
    return key.compare(0, p.size(), p) == 0 && (key.size() == p.size() || key[p.size()] == '/');
  }
  void erase_tree(const std::string& f) {
    for (auto it = map_.begin(); it != map_.end();)
      it = under(it->first, f) ? map_.erase(it) : ++it;
  }
  std::map<std::string, std::pair<std::string, std::uint64_t>> map_;
};

std::vector<std::pair<std::string, std::uint64_t>> entries_of(const JournalFiles& files) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [key, file] : files) {
    EXPECT_EQ(key.data(), file.path.data());
    out.emplace_back(std::string(file.path), file.size);
  }
  return out;
}

TEST(JournalFilesContainer, AgreesWithAnOrderedMapThroughPutsRemovalsAndMoves) {
  std::mt19937 rng(35);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The long ones make keys that agree, folded, past the leading bytes a search looks at first.
  const std::vector<std::string> tops = {"Dev",  "dev", "DEV", "d\xC3\xA9v", "D\xC3\x89V",
                                         "x",    std::string(70, 'D'), std::string(63, 'd'),
                                         std::string(64, 'd'), std::string(65, 'd')};
  const std::vector<std::string> mids = {"Snapshot", "snapshot", "ab", "AB", "a-b", "a.b", "a"};
  const std::string long_name(3000, 'L');
  auto random_case = [&](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z' && pick(3) == 0) c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  auto folder = [&] { return tops[pick(tops.size())] + "/" + mids[pick(mids.size())]; };
  auto file = [&] {
    std::string name = pick(50) == 0 ? long_name : "f" + std::to_string(pick(400));
    return random_case(folder() + "/" + name);
  };

  JournalState state;
  FilesModel model;
  std::size_t peak = 0;
  for (int step = 0; step < 10000; ++step) {
    const std::size_t op = pick(1000);
    if (op < 900) {
      const std::string path = file();
      const auto size = static_cast<std::uint64_t>(step);
      apply_record(state, Record::Kept{path, size, std::string(64, 'a'), "2024-05-01T10:11:12Z"});
      model.kept(path, size);
    } else if (op < 903) {
      const std::string path = op == 902 ? tops[pick(tops.size())] : folder();
      apply_record(state, Record::Removed{path});
      model.removed(path);
    } else if (op < 995) {
      // A file onto a file, a free name, itself in other case or a name beneath it.
      const std::string from = file();
      const std::size_t kind = pick(40);
      const std::string to = kind < 4    ? random_case(from)
                             : kind < 8  ? from + "/f1"
                             : kind == 8 && pick(2) == 0 ? folder()
                                         : file();
      apply_record(state, Record::Moved{from, to});
      model.moved(from, to);
    } else {
      const std::string from = folder();
      const std::string to = random_case(folder());
      apply_record(state, Record::Moved{from, to});
      model.moved(from, to);
    }
    if (step % 500 == 499 || step == 9999) {
      ASSERT_EQ(entries_of(state.files), model.entries()) << "after step " << step;
      ASSERT_EQ(state.files.size(), model.entries().size());
      peak = std::max(peak, state.files.size());
    }
  }
  ASSERT_GT(peak, 1000u);

  // Every entry is found under its path in any case, and a key just beside it is not.
  for (const auto& [path, size] : model.entries()) {
    auto it = state.files.find(random_case(fold_path_key(path)));
    ASSERT_NE(it, state.files.end()) << path;
    EXPECT_EQ(it->second.path, path);
    EXPECT_EQ(state.files.find(path + "/"), state.files.end());
  }

  // A copy holds its own paths and equals the original; erasing through the iterators that
  // erase returns empties it in key order.
  JournalFiles copy = state.files;
  EXPECT_TRUE(copy == state.files);
  EXPECT_NE(copy.begin()->first.data(), state.files.begin()->first.data());
  state = JournalState{};
  const auto want = model.entries();
  ASSERT_EQ(entries_of(copy), want);
  std::size_t erased = 0;
  for (auto it = copy.begin(); it != copy.end(); ++erased) {
    ASSERT_EQ(std::string(it->second.path), want[erased].first);
    it = copy.erase(it);
  }
  EXPECT_EQ(erased, want.size());
  EXPECT_TRUE(copy.empty());
}

// A file moved one place on, one back, onto the next file, or to either end of the keys, for
// every file in turn: each move crosses the border between two runs of pointers somewhere, and
// the moves to the ends empty whole runs.
TEST(JournalFilesContainer, FileMovesAcrossRunsKeepTheOrder) {
  auto name = [](int i) { return fmt::format("d/f{:04}", 10 * i); };
  auto beside = [](int i) { return fmt::format("d/f{:04}", 10 * i + 5); };
  constexpr int kFiles = 700;
  struct Sweep {
    const char* what;
    bool descending;
    std::function<std::string(int)> to;
  };
  const std::vector<Sweep> sweeps = {
      {"just past the next", false, [&](int i) { return beside(i + 1); }},
      {"just past the one before", true, [&](int i) { return beside(i - 1); }},
      {"onto the next", false, [&](int i) { return name(i + 1); }},
      {"to the end", false, [&](int i) { return "z/" + name(i); }},
      {"to the front", true, [&](int i) { return "a/" + name(i); }},
  };
  for (const auto& sweep : sweeps) {
    SCOPED_TRACE(sweep.what);
    JournalState state;
    FilesModel model;
    for (int i = 0; i < kFiles; ++i) {
      apply_record(state, Record::Kept{name(i), static_cast<std::uint64_t>(i), std::string(64, 'a'),
                                       "2024-05-01T10:11:12Z"});
      model.kept(name(i), static_cast<std::uint64_t>(i));
    }
    for (int k = 0; k < kFiles; ++k) {
      const int i = sweep.descending ? kFiles - 1 - k : k;
      apply_record(state, Record::Moved{name(i), sweep.to(i)});
      model.moved(name(i), sweep.to(i));
    }
    ASSERT_EQ(entries_of(state.files), model.entries());
  }
}

}  // namespace
}  // namespace lk::store
