#include "fs/hash_beside.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "lk/store/fs/file_ops.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/fault_fs.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::TempDir;
using testkit::FaultFs;
using testkit::FsOp;

std::vector<std::uint8_t> content(std::uint64_t seed, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  testkit::generate_bytes(seed, 0, out);
  return out;
}

std::string digest_of(const std::vector<std::uint8_t>& bytes) {
  Sha256 whole;
  whole.update(bytes);
  return hex_digest(whole.finish());
}

// Pieces on both sides of the size handed to the helper, from several writers at once: some
// find the helper busy and hash on their own thread. Every file gets the digest of its own
// bytes, whatever thread hashed which piece.
TEST(HashBeside, WritersAtOnceEachGetTheirOwnDigest) {
  TempDir dir;
  FaultFs fs;
  const std::size_t pieces[] = {kHashBesideFloor - 1, kHashBesideFloor, 1 << 20, 5,
                                3 * kHashBesideFloor + 7};
  constexpr int kWriters = 4;
  std::vector<std::vector<std::uint8_t>> files;
  for (int i = 0; i < kWriters; ++i)
    files.push_back(content(static_cast<std::uint64_t>(i) + 1, (3u << 20) + 17u * i));
  std::vector<std::optional<Result<FinishedFile, StoreError>>> done(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto w = create_hashing_writer(fs, "p", dir / ("f" + std::to_string(i)));
      if (!w) {
        done[i] = make_unexpected(std::move(w.error()));
        return;
      }
      const auto& bytes = files[i];
      for (std::size_t at = 0, k = static_cast<std::size_t>(i); at < bytes.size(); ++k) {
        const std::size_t n = std::min(pieces[k % std::size(pieces)], bytes.size() - at);
        if (auto r = write_hashing(*w, Bytes(bytes.data() + at, n)); !r) {
          done[i] = make_unexpected(std::move(r.error()));
          return;
        }
        at += n;
      }
      done[i] = finish_hashing_writer(std::move(*w), fs);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(done[i].has_value() && done[i]->has_value()) << i;
    EXPECT_EQ((*done[i])->size, files[i].size()) << i;
    EXPECT_EQ((*done[i])->sha256, digest_of(files[i])) << i;
    EXPECT_EQ(testing::read_text(dir / ("f" + std::to_string(i))),
              std::string(files[i].begin(), files[i].end()))
        << i;
  }
}

// A large piece whose write fails: the error comes back once the helper is done with the piece
// (freed right after; the sanitizers see a late read), and the helper serves the next file.
TEST(HashBeside, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  FaultFs fs;
  fs.fail(FsOp::Write, ENOSPC);
  {
    auto w = create_hashing_writer(fs, "p", dir / "full");
    ASSERT_TRUE(w);
    auto piece = std::make_unique<std::vector<std::uint8_t>>(content(7, 1 << 20));
    auto r = write_hashing(*w, *piece);
    piece.reset();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StoreError::NoSpace>());
    EXPECT_EQ(w->written, 0u);
    ASSERT_TRUE(discard_hashing_writer(std::move(*w), fs));
  }
  fs.reset();
  const auto bytes = content(8, 2 << 20);
  auto w = create_hashing_writer(fs, "p", dir / "next");
  ASSERT_TRUE(w);
  ASSERT_TRUE(write_hashing(*w, Bytes(bytes.data(), 1 << 20)));
  ASSERT_TRUE(write_hashing(*w, Bytes(bytes.data() + (1 << 20), 1 << 20)));
  auto done = finish_hashing_writer(std::move(*w), fs);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->sha256, digest_of(bytes));
}

}  // namespace
}  // namespace lk::store
