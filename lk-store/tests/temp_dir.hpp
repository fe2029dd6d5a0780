// A fresh folder per test under the system's temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "lk/store/fs/os_fs.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace lk::store::testing {

// A new folder under `base` named `prefix` and a number no other test process picks, for its
// owner alone.
inline std::filesystem::path make_unique_folder(const std::filesystem::path& base,
                                                const std::string& prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const auto stamp =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t salt = stamp ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^
                               static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&base));
    std::filesystem::path p = base / (prefix + std::to_string(salt % 1'000'000'000'000ULL));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      return p;
    }
  }
  ADD_FAILURE() << "no temporary folder under " << base;
  return {};
}

class TempDir {
 public:
  TempDir() : path_(make_unique_folder(std::filesystem::temp_directory_path(), "lk-store-")) {}
  ~TempDir() {
    std::error_code ec;
    // Folders (and, on Windows, files) a test made read-only would keep their entries.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const {
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets a file's last write time, seconds and nanoseconds since 1970.
inline void set_modified(const std::filesystem::path& p, std::int64_t seconds, long nanos) {
#ifdef _WIN32
  const std::uint64_t t = static_cast<std::uint64_t>(seconds) * 10'000'000ULL +
                          static_cast<std::uint64_t>(nanos / 100) + 116444736000000000ULL;
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, &ft, &ft)) << p;
  CloseHandle(h);
#else
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
#endif
}

// Equal for two names of one file.
inline std::uint64_t inode_of(const std::filesystem::path& p) {
#ifdef _WIN32
  auto id = OsFs().file_identity(p);
  EXPECT_TRUE(id.has_value()) << p;
  return id ? id->file_id.low ^ id->file_id.high : 0;
#else
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
#endif
}

#ifdef _WIN32
// Whether the temporary folder's volume says it takes hard links (FILE_SUPPORTS_HARD_LINKS).
// Wine's volumes do not, although they make links: there the store copies, as on FAT.
inline bool temp_volume_claims_hard_links() {
  auto v = OsFs().volume_info(std::filesystem::temp_directory_path());
  return v && v->supports_hard_links;
}
#else
inline bool temp_volume_claims_hard_links() { return true; }
#endif

}  // namespace lk::store::testing

// For a test about seeding by links: said, never silent, where the volume takes none.
#define LK_NEEDS_HARD_LINKS()                                                          \
  do {                                                                                 \
    if (!::lk::store::testing::temp_volume_claims_hard_links())                        \
      GTEST_SKIP() << "the temporary folder's volume does not claim hard links "       \
                      "(wine's volumes report no FILE_SUPPORTS_HARD_LINKS): copies only"; \
  } while (false)
