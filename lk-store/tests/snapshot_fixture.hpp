// Shared pieces of the seeding, device-request, completion and publishing
// tests: a real base backup folder, an open run journal at a destination root,
// and the checks every crash test makes (the base hashed byte for byte, no part
// files left).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/snapshot/device_ops.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "temp_dir.hpp"

namespace lk::store::testing {

inline const std::string kUdid(testkit::kTestUdid);

// Every regular file under `folder` (links as their target text), by relative
// path, with its content's SHA-256 and its mode and link count: what
// "unchanged" means for a base.
struct TreeFile {
  std::string sha256;
  std::uint64_t links = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const TreeFile&, const TreeFile&) = default;
};
inline std::map<std::string, TreeFile> hash_tree(const std::filesystem::path& folder) {
  std::map<std::string, TreeFile> out;
  OsFs fs;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    auto digest = sha256_file(fs, it->path());
    EXPECT_TRUE(digest) << it->path();
    auto links = fs.link_count(it->path());
    EXPECT_TRUE(links) << it->path();
    out[path_text(std::filesystem::relative(it->path(), folder))] =
        TreeFile{digest ? digest->sha256 : "", links ? *links : 0, inode_of(it->path())};
  }
  return out;
}

// A fresh folder on a memory-backed file system when there is one: the crash
// tests sync hundreds of times, which a disk makes slow and which proves
// nothing there.
class FastTempDir {
 public:
  FastTempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec)) base = shm;
    path_ = make_unique_folder(base, "lk-store-");
    if (path_.empty())
      path_ = make_unique_folder(std::filesystem::temp_directory_path(), "lk-store-");
  }
  ~FastTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FastTempDir(const FastTempDir&) = delete;
  FastTempDir& operator=(const FastTempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const {
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::string> part_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() > 8 && name.ends_with(".lk-part")) out.push_back(it->path().string());
  }
  return out;
}

inline std::string sha_of(std::string_view text) {
  Sha256 h;
  h.update(as_bytes(text));
  return hex_digest(h.finish());
}

// A destination root with an open run journal (attempt `attempt` started) and
// the run's virtual paths, ready for the device's requests.
struct RunFixture {
  TempDir dir;
  std::shared_ptr<const StoreFs> fs = std::make_shared<OsFs>();
  SnapshotLocation location{dir.path(), kUdid};
  backup::ManifestFormat format;
  VirtualPaths virtual_paths;
  std::optional<Journal> journal;
  const wire::CancelToken* cancel = nullptr;  // the device requests' token

  explicit RunFixture(std::uint32_t attempt = 1) {
    std::filesystem::create_directories(dir.path() / kUdid / "Snapshot");
    std::filesystem::create_directories(state_dir(dir.path()));
    auto j = create_journal(*fs, journal_path(dir.path()), test_header(kUdid));
    EXPECT_TRUE(j) << j.error().display();
    journal.emplace(std::move(*j));
    start_attempt(attempt);
  }
  void start_attempt(std::uint32_t attempt) {
    for (std::uint32_t a = journal->state().current_attempt + 1; a <= attempt; ++a) {
      EXPECT_TRUE(append_record(*journal,
                                Record::AttemptStarted{a, "run", "2026-12-13T00:00:00Z", "full"}));
    }
    EXPECT_TRUE(commit_journal(*journal, *fs));
  }
  FileOpContext context(const StoreFs* other = nullptr) {
    return FileOpContext{other ? *other : *fs, location, virtual_paths, *journal, format, cancel};
  }
  [[nodiscard]] std::filesystem::path host(std::string_view rel) const {
    return dir.path() / kUdid / std::string(rel);
  }
  [[nodiscard]] std::string device(std::string_view rel) const {
    return kUdid + "/" + std::string(rel);
  }
  // A file received in the current attempt: written and journaled as kept.
  void receive(std::string_view rel, std::string_view content) {
    write_text(host(rel), std::string(content));
    EXPECT_TRUE(append_record(*journal, Record::Kept{device(rel), content.size(), sha_of(content),
                                                     "2026-12-13T00:00:00Z"}));
    EXPECT_TRUE(commit_journal(*journal, *fs));
  }
  // The records committed to disk, read back (the journal lets go of its file for that).
  [[nodiscard]] std::vector<Record> records() {
    if (journal) release_journal_file(*journal);
    auto read = read_journal(*fs, journal_path(dir.path()));
    EXPECT_TRUE(read);
    std::vector<Record> out;
    if (read) {
      for (auto& [seq, r] : read->records) out.push_back(r);
    }
    return out;
  }
  template <class T>
  [[nodiscard]] std::vector<T> records_of() {
    std::vector<T> out;
    for (auto& r : records()) {
      if (auto* v = std::get_if<T>(&r.value)) out.push_back(*v);
    }
    return out;
  }
};

}  // namespace lk::store::testing
