// What a snapshot folder holds, for tests comparing it with the device or with itself later:
// every regular file's SHA-256, inode and modification time, by path relative to the folder.
// Header-only: it asserts through GoogleTest, which only the test binaries link.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/file_key.hpp"

namespace lk::testkit {

struct TreeFile {
  std::string sha256;
  std::uint64_t inode = 0;  // the file's id where there are no inodes
  std::int64_t mtime_ns = 0;

  bool operator==(const TreeFile&) const = default;
};

inline std::map<std::string, TreeFile> hash_tree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, TreeFile> out;
  store::OsFs os;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    auto digest = store::sha256_file(os, e.path(), nullptr);
    EXPECT_TRUE(digest.has_value()) << e.path();
    const std::u8string rel = fs::relative(e.path(), folder).generic_u8string();
#ifdef _WIN32
    const auto key = file_key(e.path());
    std::error_code ec;
    const auto mtime = fs::last_write_time(e.path(), ec).time_since_epoch();
    out[std::string(rel.begin(), rel.end())] = {
        digest ? digest->sha256 : "", key ? key->low : 0,
        static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count())};
#else
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[std::string(rel.begin(), rel.end())] = {
        digest ? digest->sha256 : "", st.st_ino,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
  }
  return out;
}

}  // namespace lk::testkit
