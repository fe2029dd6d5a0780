// What the live store's tests share: a destination and a base folder in a temporary folder, the
// start parameters of a run over them, opening the run store, reading its journal back, and a
// file system that calls the test before chosen operations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lk/backup/live/live_run_store.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/journal/journal.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "lk/testkit/forwarding_fs.hpp"

namespace lk::backup::live::test {

namespace fs = std::filesystem;
using store::Record;

inline const std::string kUdid(testkit::kTestUdid);

inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  testkit::write_bytes(p, text);
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The committed records of the destination's journal, in order. Read as a scanner reads,
// sharing writing: a run holds its journal open against the store's own readers.
inline std::vector<Record> journal_records(const fs::path& root) {
  const std::string text = read_text(store::journal_path(root));
  auto read = store::parse_journal(std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_TRUE(read) << read.error().display();
  std::vector<Record> out;
  if (read) {
    for (auto& [seq, r] : read->records) out.push_back(r);
  }
  return out;
}

template <class T>
std::size_t count_of(const std::vector<Record>& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += std::holds_alternative<T>(r.value) ? 1 : 0;
  return n;
}

inline std::vector<std::string> seeded_paths(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (const auto* s = std::get_if<Record::Seeded>(&r.value)) out.push_back(s->path);
  }
  return out;
}

// Every regular file below `folder` with its SHA-256.
inline std::map<std::string, std::string> digests_of(const fs::path& folder) {
  store::OsFs os;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    auto d = store::sha256_file(os, e.path());
    out[fs::relative(e.path(), folder).string()] = d ? d->sha256 : "?";
  }
  return out;
}

inline bool any_part_file(const fs::path& folder) {
  if (!fs::exists(folder)) return false;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().filename().string().ends_with(".lk-part")) return true;
  }
  return false;
}

// The real file system, with a hook the test sets that runs before each named operation.
class HookFs final : public testkit::ForwardingFs {
 public:
  using Hook = std::function<void(testkit::FsOp, const store::Path&)>;
  HookFs() : ForwardingFs(std::make_shared<store::OsFs>()) {}
  void set_hook(Hook hook) { hook_ = std::move(hook); }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("HookFs"); }
  Result<void, store::IoError> create_dir_all(const store::Path& p) const override {
    call(testkit::FsOp::CreateDirAll, p);
    return inner().create_dir_all(p);
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> create(
      const store::Path& p) const override {
    call(testkit::FsOp::Create, p);
    return inner().create(p);
  }
  Result<std::unique_ptr<store::FsWriter>, store::IoError> append(
      const store::Path& p) const override {
    call(testkit::FsOp::Append, p);
    return inner().append(p);
  }
  Result<std::unique_ptr<store::FsReader>, store::IoError> open(
      const store::Path& p) const override {
    call(testkit::FsOp::Open, p);
    return inner().open(p);
  }
  Result<void, store::IoError> rename(const store::Path& from,
                                      const store::Path& to) const override {
    call(testkit::FsOp::Rename, from);
    return inner().rename(from, to);
  }
  Result<void, store::IoError> rename_new(const store::Path& from,
                                          const store::Path& to) const override {
    call(testkit::FsOp::Rename, from);
    return inner().rename_new(from, to);
  }
  Result<void, store::LinkFailure> hard_link(const store::Path& from,
                                             const store::Path& to) const override {
    call(testkit::FsOp::HardLink, to);
    return inner().hard_link(from, to);
  }
  Result<std::uint64_t, store::IoError> copy_file(const store::Path& from,
                                                  const store::Path& to) const override {
    call(testkit::FsOp::CopyFile, to);
    return inner().copy_file(from, to);
  }
  Result<void, store::IoError> remove_file(const store::Path& p) const override {
    call(testkit::FsOp::RemoveFile, p);
    return inner().remove_file(p);
  }
  Result<void, store::IoError> remove_dir_all(const store::Path& p) const override {
    call(testkit::FsOp::RemoveDirAll, p);
    return inner().remove_dir_all(p);
  }
  Result<void, store::IoError> sync(const store::Path& p) const override {
    call(testkit::FsOp::Sync, p);
    return inner().sync(p);
  }
  // Not passed on: the hook is to see every flush of a folder, which one volume sync would
  // stand in for, and every link of seeding, which a folder held open would make past it.
  Result<void, store::IoError> sync_volume(const store::Path& p) const override {
    return StoreFs::sync_volume(p);
  }
  Result<std::unique_ptr<store::FsFolder>, store::IoError> open_folder(
      const store::Path& p) const override {
    return StoreFs::open_folder(p);
  }

 private:
  void call(testkit::FsOp op, const store::Path& p) const {
    if (hook_) hook_(op, p);
  }
  Hook hook_;
};

// A destination root and, written on demand, the sample backup as the base.
class LiveStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }

  BackupStartParams params(RequestedMode mode = RequestedMode::Full,
                           std::string run_id = "run-1") const {
    BackupStartParams p;
    p.run_id = std::move(run_id);
    p.udid = kUdid;
    p.snapshot_path = root.string();
    p.mode = mode;
    p.critical_free_bytes = critical_free_bytes;
    return p;
  }
  // The sample backup, written once, becomes the run's base.
  void with_base(BackupStartParams& p) {
    if (written.items.empty()) {
      written = testkit::write_backup_folder(base, testkit::BackupSpec::sample());
      for (const auto& item : written.items) {
        if (item.blob_written) kept_ids.push_back(item.file_id);
      }
    }
    p.base = store::BaseSpec{base.string(), "snap-1", "lumenrik-messages-v1", {}};
  }
  Result<std::unique_ptr<LiveRunStore>, BackupError> try_open(const BackupStartParams& p,
                                                              const OpenOptions& options = {}) {
    auto plan = port.select_base(p, token);
    if (!plan) return tl::unexpected(plan.error());
    return open_live_run(fsys, cache, "test", p, *plan, token, options);
  }
  std::unique_ptr<LiveRunStore> open(const BackupStartParams& p) {
    auto s = try_open(p);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  static DevicePath dp(std::string rest, ItemKind kind = ItemKind::other()) {
    return DevicePath{rest.empty() ? kUdid : kUdid + "/" + rest, std::move(kind)};
  }
  static DevicePath blob_path(const std::string& id, bool staged = false) {
    return DevicePath{kUdid + (staged ? "/Snapshot/" : "/") + id.substr(0, 2) + "/" + id,
                      ItemKind::blob(id, staged)};
  }
  fs::path snap(std::string_view rest) const { return root / kUdid / rest; }

  testkit::TempDir dir;
  fs::path root = dir / "dest";
  fs::path base = dir / "base";
  testkit::WrittenBackup written;
  std::vector<std::string> kept_ids;
  std::uint64_t critical_free_bytes = 1000;
  std::shared_ptr<store::StoreFs> fsys = std::make_shared<store::OsFs>();
  std::shared_ptr<store::BaseCache> cache = std::make_shared<store::BaseCache>();
  LiveStorePort port{fsys, "test", cache};
  wire::CancelToken token;
};

}  // namespace lk::backup::live::test
