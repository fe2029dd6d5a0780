// A finished snapshot against the simulated device's files, and a tree against itself later.
// Header-only: it asserts through GoogleTest, which only the test binaries link.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/tree_hash.hpp"

namespace lk::testkit {

// Where a device file's blob lives below the device folder of a snapshot.
inline std::string blob(const DeviceFile& f) {
  const std::string id = f.file_id();
  return id.substr(0, 2) + "/" + id;
}

// The device folder holds exactly the files the messages profile keeps, with the device's
// bytes, and the backup folder's own files, its Manifest.db the one the device sent.
inline void expect_snapshot(const std::filesystem::path& device_folder,
                            const DeviceContents& contents) {
  auto files = hash_tree(device_folder);
  std::set<std::string> want = {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"};
  for (const auto* f : contents.kept()) {
    want.insert(blob(*f));
    ASSERT_TRUE(files.count(blob(*f))) << f->relative_path;
    EXPECT_EQ(files[blob(*f)].sha256, f->sha256()) << f->relative_path;
  }
  std::set<std::string> have;
  for (const auto& [rel, f] : files) have.insert(rel);
  EXPECT_EQ(have, want);
  const auto db = contents.manifest_db();
  DeviceFile manifest;
  manifest.content = std::string(db.begin(), db.end());
  EXPECT_EQ(files["Manifest.db"].sha256, manifest.sha256());
}

// A tree as it was: the same files, each with its bytes, its file id and its time.
inline void expect_same_tree(const std::map<std::string, TreeFile>& before,
                             const std::map<std::string, TreeFile>& after) {
  std::set<std::string> was;
  std::set<std::string> is;
  for (const auto& [rel, f] : before) was.insert(rel);
  for (const auto& [rel, f] : after) is.insert(rel);
  EXPECT_EQ(is, was);
  for (const auto& [rel, f] : before) {
    const auto now = after.find(rel);
    if (now == after.end()) continue;
    EXPECT_EQ(now->second.sha256, f.sha256) << rel;
    EXPECT_EQ(now->second.inode, f.inode) << rel;
    EXPECT_EQ(now->second.mtime_ns, f.mtime_ns) << rel;
  }
}

}  // namespace lk::testkit
