// A Manifest.db as the device hands it over: the bytes become a file that the real reader
// checks, walks and searches. Whatever the file holds, every call ends (no view, no endless
// statement), and what the walk hands over keeps the reader's promises.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lk/backup/format/manifest_format.hpp"
#include "lk/store/fs/os_fs.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    return base / ("lk-fuzz-manifest-" + std::to_string(::getpid()) + ".db");
  }();
  // Removed when the process ends, so runs leave nothing behind.
  static const bool removal_registered = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove(scratch_file(), ec);
           }) == 0;
  }();
  (void)removal_registered;
  return path;
}

bool is_lower_hex_id(const std::string& id) {
  if (id.size() != 40) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lk::backup;
  const auto& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  static const lk::store::OsFs files;
  lk::wire::CancelToken token;
  (void)check_manifest_db(files, path, token);

  std::string first;
  std::size_t rows = 0;
  auto walked = for_each_file(
      files, path,
      [&](ManifestRow row) -> lk::Result<void, StoreError> {
        check(is_lower_hex_id(row.file_id));
        check(row.flags == 1 && row.kind == lk::store::RowKind::File);
        if (first.empty()) first = row.file_id;
        ++rows;
        return {};
      },
      &token, 1000);
  if (!walked) check(!walked.error().display().empty());
  check(rows <= 1000);

  const std::string probe = first.empty() ? std::string(40, '0') : first;
  auto found = find_file(files, path, probe, &token);
  if (found && *found) check((*found)->file_id == probe);

  // A cancelled token reads no row.
  lk::wire::CancelToken cancelled;
  cancelled.cancel(lk::wire::CancelReason::User);
  auto stopped = for_each_file(
      files, path,
      [](ManifestRow) -> lk::Result<void, StoreError> {
        std::abort();
        return {};
      },
      &cancelled);
  check(!stopped);
  return 0;
}
