// Records and headers the journal tests build their journals from.
#pragma once

#include <filesystem>
#include <string>

#include "lk/store/fs/errors.hpp"
#include "lk/store/journal/record.hpp"
#include "temp_dir.hpp"

namespace lk::store::testing {

inline JournalHeader test_header(std::string mode = "full") {
  JournalHeader h;
  h.engine = "0.1.0";
  h.run_folder_id = "0123456789abcdef4123856789abcdef";
  h.udid = "UDID";
  h.keep_list = "lumenrik-messages-v1";
  h.planned_mode = std::move(mode);
  return h;
}

// A varied record for line `seq`, the same every time; now and then a long one, so that a
// batch spans several pages.
inline Record record_for(std::uint64_t seq) {
  const std::string n = std::to_string(seq);
  if (seq % 37 == 0) return Record::Removed{"Dev/long/" + std::string(5000 + seq % 3000, 'x') + n};
  switch (seq % 6) {
    case 0:
      return Record::Kept{"Dev/" + n.substr(0, 1) + "/F" + n, seq, std::string(64, 'a'),
                          "2024-01-01T00:00:00Z"};
    case 1:
      return Record::Ledger{LedgerOp::Add{"Dev/x/" + n, seq * 3}};
    case 2:
      return Record::Phase{PhaseMarker::UploadStarted};
    case 3:
      return Record::Removed{"Dev/" + n.substr(0, 1)};
    case 4:
      return Record::AttemptStarted{static_cast<std::uint32_t>(seq), "run \"" + n + "\"\n", "t",
                                    "resume"};
    default:
      return Record::FinalStatus{-static_cast<std::int64_t>(seq), std::nullopt};
  }
}

// A scratch folder, in memory where the system has one: the tests here are about the bytes
// that reach the files, and waiting for a disk's fsync would only slow them down.
class TempRoot {
 public:
  TempRoot() {
    std::error_code ec;
    Path base = std::filesystem::temp_directory_path();
    const Path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec)) base = shm;
    path_ = make_unique_folder(base, "lk-journal-");
    if (path_.empty())
      path_ = make_unique_folder(std::filesystem::temp_directory_path(), "lk-journal-");
    if (path_.empty()) std::abort();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  [[nodiscard]] const Path& path() const { return path_; }

 private:
  Path path_;
};

}  // namespace lk::store::testing
