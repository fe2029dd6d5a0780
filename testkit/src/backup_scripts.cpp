/*
 * Plays the device's side of a backup: it makes file contents from seeds, builds the manifest and
 * status files that describe them, and adds the messages and streams that carry them to a host as
 * steps of an Mb2Sim. The full and incremental scripts open with the same handshake and end in the
 * same closing sequence: upload the files and manifests to a staging folder, move them to their
 * final paths, remove what is gone, report the result. Both send Status.plist twice, as
 * "uploading" before the files and as "finished" after the moves. One counter runs through all
 * uploads of a script.
 */
#include "lk/testkit/backup_scripts.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "lk/testkit/backup_folder.hpp"

namespace lk::testkit {

namespace fs = std::filesystem;
using wire::plist::Array;
using wire::plist::DictEntry;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

namespace {

// The SplitMix64 step as a pure function; the sums and products wrap modulo 2^64, which unsigned
// arithmetic defines. Generated file contents and their hashes rest on it, so changing a constant
// or shift changes them all.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Most significant byte first, whatever the machine's own order: 0x00020001 goes out as 00 02 00
// 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A length and then the text with no terminator: "ab" becomes 00 00 00 02 61 62. The size must fit
// in 32 bits.
void put_record(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Binary mode matters on Windows, where text mode would alter line-end bytes inside a database. A
// file that cannot be opened throws instead of yielding empty content.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// High half of each byte first, in lower case, so 0xA7 gives "a7" and n bytes give 2n digits.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// The staging path: an id starting "ab12" under udid U goes to U/Snapshot/ab/ab12..., in a folder
// named by the id's first two digits.
std::string blob_target(std::string_view udid, const DeviceFile& f) {
  const std::string id = f.file_id();
  return fmt::format("{}/Snapshot/{}/{}", udid, id.substr(0, 2), id);
}

// Where the same blob rests after the moves. It must stay blob_target without "Snapshot/", because
// move_out_of_staging cuts that part out and removals name files by this path.
std::string blob_home(std::string_view udid, const DeviceFile& f) {
  const std::string id = f.file_id();
  return fmt::format("{}/{}/{}", udid, id.substr(0, 2), id);
}

// One file of an upload: its two path records and either its bytes in blocks or the device's
// error block.
struct Upload {
  std::string device_path;
  std::string target;
  // Either this or `bytes` is set. send_upload looks at `bytes` first and dereferences `file` when
  // it is null.
  std::optional<DeviceFile> file;                    // generated content
  // Shared, because Upload objects are copied into batches and steps; a copy then costs a
  // reference count, not the whole content.
  std::shared_ptr<std::vector<std::uint8_t>> bytes;  // or these bytes
  bool unreadable = false;
};

// Takes a copy of the DeviceFile, so the upload does not depend on the lifetime of the contents it
// came from.
Upload upload_of(std::string_view udid, const DeviceFile& f) {
  return Upload{f.device_path(), blob_target(udid, f), f, nullptr, f.unreadable};
}

// For files that are not taken from the device's file list, such as manifests; the target doubles
// as the device path.
Upload upload_bytes(std::string target, std::vector<std::uint8_t> bytes) {
  return Upload{target, target, std::nullopt,
                std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), false};
}

// An empty buffer counts as success without a write. The buffer is cleared even when the write
// fails, so after false its content is lost and the caller has to stop.
bool flush(DeviceStream& s, std::vector<std::uint8_t>& buf) {
  bool ok = buf.empty() || s.write_all(buf.data(), buf.size());
  buf.clear();
  return ok;
}

// A device streams its files as it reads them; one flush per whole batch of small files would
// leave the host idle while the batch is generated.
constexpr std::size_t kStreamChunk = 128u << 10;

// Appends one file to `buf` and writes to the stream when enough has gathered. Whatever is left
// stays in `buf` for the next file or the caller's last flush, so true does not mean that the host
// has the whole file.
bool send_upload(DeviceStream& s, const Upload& u, std::size_t block,
                 std::vector<std::uint8_t>& buf) {
  put_record(buf, u.device_path);
  put_record(buf, u.target);
  // The error block stands in place of both data and end block. It still returns true, because one
  // unreadable file does not end the batch.
  if (u.unreadable) {
    constexpr std::string_view kText = "The file could not be read (MBErrorDomain/10)";
    // The length counts the type byte as well as the text: 45 characters give 46.
    put_u32(buf, static_cast<std::uint32_t>(kText.size() + 1));
    buf.push_back(0x0B);
    buf.insert(buf.end(), kText.begin(), kText.end());
    return true;
  }
  // An empty file has total 0, skips the loop and consists of the end block alone.
  const std::uint64_t total = u.bytes ? u.bytes->size() : u.file->length();
  std::vector<std::uint8_t> content;
  if (u.file && u.file->content) content.assign(u.file->content->begin(), u.file->content->end());
  // With total 10 and block 4 the blocks start at 0, 4 and 8 and hold 4, 4 and 2 bytes. A block of
  // 0 would loop forever, which is why upload raises it to 1.
  for (std::uint64_t at = 0; at < total; at += block) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, total - at));
    put_u32(buf, static_cast<std::uint32_t>(n + 1));
    buf.push_back(0x0C);
    const std::size_t from = buf.size();
    // Grow first and take the pointer afterwards, since resize may move the buffer. The block is
    // then filled in place without a second copy.
    buf.resize(from + n);
    std::span<std::uint8_t> out(buf.data() + from, n);
    if (u.bytes) {
      std::memcpy(out.data(), u.bytes->data() + at, n);
    } else if (u.file->content) {
      std::memcpy(out.data(), content.data() + at, n);
    } else {
      // Generated by offset within the file, so the bytes come out the same whatever the block
      // size.
      generate_bytes(u.file->seed, at, out);
    }
    // Checked after whole blocks, so small files share one write while a large one goes out in
    // pieces.
    if (buf.size() >= kStreamChunk && !flush(s, buf)) return false;
  }
  // End of file: a length of 1 that covers just the type byte, five bytes in all.
  put_u32(buf, 1);
  buf.push_back(0x00);
  return true;
}

// DLMessageUploadFiles and its stream, in batches, each answered by the host.
void upload(Mb2Sim& sim, std::vector<Upload> files, const ScriptShape& shape, double progress,
            std::shared_ptr<std::size_t> counter) {
  // A setting of 0 becomes 1, or the loop would not advance. Five files at two a batch go as 2, 2
  // and 1; an empty list sends no message at all.
  const std::size_t per = std::max<std::size_t>(1, shape.files_per_batch);
  for (std::size_t first = 0; first < files.size(); first += per) {
    std::vector<Upload> batch(
        files.begin() + static_cast<std::ptrdiff_t>(first),
        files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), first + per)));
    sim.send_message(Array{Value("DLMessageUploadFiles"), Value(Dictionary{}), Value(progress)});
    const std::size_t block = std::max<std::size_t>(1, shape.block);
    // The step gets its own copy of the hook, as it does of the batch, so it holds no reference to
    // `shape`.
    auto hook = shape.before_file;
    sim.step(fmt::format("upload {} files", batch.size()),
             [batch = std::move(batch), block, hook, counter](DeviceStream& s) {
               std::vector<std::uint8_t> buf;
               // Room for a chunk that is just short of a flush plus one more block with its
               // header, so the buffer seldom has to grow.
               buf.reserve(kStreamChunk + block + 64);
               for (const auto& u : batch) {
                 if (hook) {
                   // Everything before this file is written out before the hook runs; otherwise
                   // bytes of earlier files could still sit in the buffer while the test acts.
                   if (!flush(s, buf)) return false;
                   // The index goes on across batches and upload calls. In the full and
                   // incremental scripts the first Status.plist is 0 and the first file after it
                   // is 1.
                   hook((*counter)++);
                 }
                 if (!send_upload(s, u, block, buf)) return false;
               }
               // A zero length where the next path record would begin ends the batch.
               put_u32(buf, 0);
               return flush(s, buf);
             });
    sim.expect_status();
  }
}

Array path_message(std::string_view name, std::string_view path, double progress) {
  return Array{Value(std::string(name)), Value(std::string(path)), Value(Dictionary{}),
               Value(progress)};
}

// MoveItems out of the staging folder, as many pairs a message as the shape says.
void move_out_of_staging(Mb2Sim& sim, std::string_view udid, const std::vector<Upload>& moved,
                         double progress, const ScriptShape& shape) {
  // Left unset, the manifests are moved last, because finish appends them after the device's
  // files.
  const bool manifests_first = shape.manifests_moved_first;
  std::vector<DictEntry> pairs;
  const std::string staging = fmt::format("{}/Snapshot/", udid);
  for (const auto& u : moved) {
    // Files sent straight to their final place need no move, and an unreadable file brought no
    // content that could be moved.
    if (!u.target.starts_with(staging) || u.unreadable) continue;
    // U/Snapshot/ab/ab12 is moved to U/ab/ab12, and U/Snapshot/Manifest.db to U/Manifest.db.
    pairs.push_back(
        DictEntry{u.target, Value(fmt::format("{}/{}", udid, u.target.substr(staging.size())))});
  }
  if (manifests_first) {
    // Stable, so within the manifests and within the other files the order stays as uploaded.
    std::stable_partition(pairs.begin(), pairs.end(), [&](const DictEntry& e) {
      return e.key == staging + "Manifest.db" || e.key == staging + "Manifest.plist";
    });
  }
  // Zero means all pairs in one message. With no pairs that makes `per` zero too, but then the
  // loop does not run.
  const std::size_t per = shape.pairs_per_move == 0 ? pairs.size() : shape.pairs_per_move;
  for (std::size_t first = 0; first < pairs.size(); first += per) {
    std::vector<DictEntry> chunk(
        pairs.begin() + static_cast<std::ptrdiff_t>(first),
        pairs.begin() + static_cast<std::ptrdiff_t>(std::min(pairs.size(), first + per)));
    sim.send_message(Array{Value("DLMessageMoveItems"),
                           Value(Dictionary::from_entries(std::move(chunk))), Value(Dictionary{}),
                           Value(progress)})
        .expect_status();
  }
}

// With force_full set, the host's backup request is checked against the udid and that value;
// without it, the script just waits for a process message.
void handshake(Mb2Sim& sim, std::string_view udid, ForceFull force_full) {
  sim.version_exchange().hello();
  if (force_full) {
    sim.expect_backup_request(std::string(udid), std::string(udid), *force_full);
  } else {
    sim.expect_process_message();
  }
}

// Everything after the uploads: the metadata, the moves, the clean-up and the final result.
void finish(Mb2Sim& sim, const DeviceContents& now, std::vector<Upload> uploads,
            const std::vector<std::string>& removed, bool full, const ScriptShape& shape,
            std::shared_ptr<std::size_t> counter) {
  const std::string& udid = now.udid;
  // Appended to the same list as the files, so the manifests arrive after them and are then moved
  // out of staging with them.
  uploads.push_back(upload_bytes(udid + "/Snapshot/Manifest.db", now.manifest_db()));
  uploads.push_back(upload_bytes(udid + "/Snapshot/Manifest.plist", now.manifest_plist()));
  // Passed as a copy, since the list is needed again below to work out the moves.
  upload(sim, uploads, shape, 60.0, counter);
  // Runs while the script is being built, between the uploads and the moves, so steps it adds land
  // at exactly that point.
  if (shape.before_moves) shape.before_moves(sim);
  sim.send_message(Array{Value("DLMessageGetFreeDiskSpace")}).expect_status();
  move_out_of_staging(sim, udid, uploads, 80.0, shape);
  // The removed paths are final ones. The staging folder goes in the same message, which has to
  // follow the moves or it would take the new files with it.
  std::vector<Value> gone;
  for (const auto& path : removed) gone.emplace_back(path);
  gone.emplace_back(udid + "/Snapshot");
  sim.send_message(Array{Value("DLMessageRemoveItems"), Value(std::move(gone)), Value(Dictionary{}),
                         Value(90.0)})
      .expect_status();
  // Goes directly to its final path and replaces the "uploading" status. Sent earlier, it would
  // call a backup finished whose files were still in staging.
  upload(sim, {upload_bytes(udid + "/Status.plist", now.status_plist("finished", full))}, shape,
         99.0, counter);
  sim.send_message(final_result_message(0)).expect_disconnect();
}

}  // namespace

// Treats the file as a row of 8-byte words, each made from the seed and the word's index alone.
// Any range can therefore be made without the bytes before it, and adjoining ranges fit together.
// Bytes are taken from the low end by shifting, so the machine's byte order has no effect.
void generate_bytes(std::uint64_t seed, std::uint64_t at, std::span<std::uint8_t> out) {
  const std::uint64_t key = mix(seed);
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t pos = at + i;
    const std::uint64_t word = mix(key ^ (pos >> 3));
    // For at = 5 and 10 bytes: the first round skips 5 and takes 3 bytes of word 0, the second
    // skips nothing and takes 7 bytes of word 1.
    const std::size_t skip = static_cast<std::size_t>(pos & 7);
    const std::size_t n = std::min<std::size_t>(8 - skip, out.size() - i);
    for (std::size_t k = 0; k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(word >> (8 * (skip + k)));
    i += n;
  }
}

// Goes through a real file in a temporary folder and reads it back while `dir` is still in scope.
// The string holds raw bytes, zeros included.
std::string messages_db_content(int messages) {
  TempDir dir("lk-msgdb");
  const fs::path path = dir / "sms.db";
  write_messages_db(path, messages);
  auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

// Depends on domain and path, not on content, so a changed file keeps its id and its new blob
// takes the old one's place.
std::string DeviceFile::file_id() const { return file_id_of(domain, relative_path); }

std::string DeviceFile::device_path() const { return "/var/mobile/" + relative_path; }

// Fixed content wins over size and seed. Otherwise the whole file is built in memory; sha256
// avoids that for large files.
std::vector<std::uint8_t> DeviceFile::bytes() const {
  if (content) return {content->begin(), content->end()};
  std::vector<std::uint8_t> out(size);
  generate_bytes(seed, 0, out);
  return out;
}

// Hashes generated files 1 MiB at a time, with the same digest as hashing bytes() in one go.
std::string DeviceFile::sha256() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  if (content) {
    EVP_DigestUpdate(ctx.get(), content->data(), content->size());
  } else {
    std::vector<std::uint8_t> chunk(1u << 20);
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
      // The last piece may be short: 2,621,443 bytes are hashed as 1,048,576 twice and then
      // 524,291.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
      generate_bytes(seed, at, std::span(chunk.data(), n));
      EVP_DigestUpdate(ctx.get(), chunk.data(), n);
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex(md, len);
}

// last_modified_value, when set, replaces the plain number, so a record can carry a date of
// another plist type.
Value DeviceFile::record_date() const { return last_modified_value.value_or(Value(last_modified)); }

// Compares the path without the domain and returns the first match, or null. The pointer leads
// into `files` and dies when that vector changes or is destroyed.
const DeviceFile* DeviceContents::find(std::string_view relative_path) const {
  for (const auto& f : files)
    if (f.relative_path == relative_path) return &f;
  return nullptr;
}

namespace {
// The messages profile keeps these; the samples place nothing else in kept folders.
bool kept_path(std::string_view relative_path) {
  // The closing slash keeps out sibling folders whose names merely begin the same way. The domain
  // is not looked at.
  return relative_path.starts_with("Library/SMS/") ||
         relative_path.starts_with("Library/AddressBook/") ||
         relative_path == "Library/Preferences/com.apple.MobileSMS.plist";
}
}  // namespace

// Unreadable files are left out, as no content for them reaches the host. The pointers are valid
// as long as `files` is left alone.
std::vector<const DeviceFile*> DeviceContents::kept() const {
  std::vector<const DeviceFile*> out;
  for (const auto& f : files)
    if (kept_path(f.relative_path) && !f.unreadable) out.push_back(&f);
  return out;
}

// One row for each file, then the odd ids, then the folders, written to a temporary database and
// read back as bytes. Unreadable files get a row too.
std::vector<std::uint8_t> DeviceContents::manifest_db() const {
  std::vector<ManifestDbRow> rows;
  rows.reserve(files.size() + 1);
  // A set, so a folder shared by many files gets one row. Keys are domain and path joined by a
  // newline, because the same path may occur in two domains.
  std::set<std::string> folders;
  for (const auto& f : files) {
    FileRecord rec;
    rec.size = Value(f.length());
    rec.last_modified = f.record_date();
    // Octal for a regular file with permissions rw-r--r--; the folders below use the directory
    // type and rwxr-xr-x.
    rec.mode = Value(0100644);
    rows.push_back({f.file_id(), f.domain, f.relative_path, 1, ManifestDbRow::FileColumn::Blob,
                    archive_file_record(rec)});
    // Adds the direct parent alone: Library/SMS/sms.db gives Library/SMS but not Library. A path
    // without a slash gives no folder.
    const auto cut = f.relative_path.rfind('/');
    if (cut != std::string::npos) folders.insert(f.domain + "\n" + f.relative_path.substr(0, cut));
  }
  // These ids are stored as given instead of being derived from the path, and all of them share
  // one domain and path.
  for (const auto& id : odd_row_ids) {
    FileRecord rec;
    rec.size = Value(0);
    rec.last_modified = Value(std::int64_t{1700000000});
    rec.mode = Value(0100644);
    rows.push_back({id, "MediaDomain", "Library/SMS/Attachments/odd", 1,
                    ManifestDbRow::FileColumn::Blob, archive_file_record(rec)});
  }
  for (const auto& key : folders) {
    // Splits at the first newline, so a domain must not contain one.
    const auto nl = key.find('\n');
    const std::string domain = key.substr(0, nl);
    const std::string path = key.substr(nl + 1);
    FileRecord rec;
    rec.size = Value(0);
    rec.last_modified = Value(std::int64_t{1700000000});
    rec.mode = Value(040755);
    rows.push_back({file_id_of(domain, path), domain, path, 2, ManifestDbRow::FileColumn::Blob,
                    archive_file_record(rec)});
  }
  TempDir dir("lk-manifest");
  write_manifest_db(dir / "Manifest.db", rows);
  return read_file(dir / "Manifest.db");
}

std::vector<std::uint8_t> DeviceContents::manifest_plist() const {
  BackupSpec spec;
  spec.udid = udid;
  return manifest_plist_bytes(spec);
}

std::vector<std::uint8_t> DeviceContents::status_plist(std::string_view snapshot_state,
                                                       bool is_full_backup) const {
  BackupSpec spec;
  spec.udid = udid;
  spec.status_uuid = uuid;
  spec.snapshot_state = std::string(snapshot_state);
  spec.is_full_backup = is_full_backup;
  return status_plist_bytes(spec);
}

// The base set for tests: five readable files in kept places, two readable ones outside them and
// one that is unreadable. Sizes, seeds and dates are fixed, so repeated calls describe the same
// generated files.
DeviceContents DeviceContents::sample(std::string udid) {
  DeviceContents c;
  c.udid = std::move(udid);
  auto file = [](std::string domain, std::string path, std::uint64_t size, std::uint64_t seed,
                 std::int64_t when) {
    DeviceFile f;
    f.domain = std::move(domain);
    f.relative_path = std::move(path);
    f.size = size;
    f.seed = seed;
    f.last_modified = when;
    return f;
  };
  DeviceFile sms = file("HomeDomain", "Library/SMS/sms.db", 0, 0, 1700000050);
  sms.content = messages_db_content(3);
  c.files.push_back(std::move(sms));
  DeviceFile contacts =
      file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", 0, 0, 1700000100);
  contacts.content = "contacts";
  c.files.push_back(std::move(contacts));
  c.files.push_back(
      file("MediaDomain", "Library/SMS/Attachments/0a/00/IMG_0001.HEIC", 1u << 20, 11, 1700000200));
  // 2,621,443 bytes, an odd size, so a block size that is a power of two above 1 leaves a short
  // last block.
  c.files.push_back(file("MediaDomain", "Library/SMS/Attachments/1b/01/VID_0002.MOV",
                         (5u << 19) + 3, 12, 1700000300));
  DeviceFile prefs =
      file("HomeDomain", "Library/Preferences/com.apple.MobileSMS.plist", 0, 0, 1700000400);
  prefs.content = "prefs";
  c.files.push_back(std::move(prefs));
  c.files.push_back(
      file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0003.HEIC", 70000, 13, 1700000500));
  c.files.push_back(file("AppDomain-com.example.app", "Library/Preferences/com.example.app.plist",
                         300, 14, 1700000600));
  DeviceFile lost =
      file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0004.HEIC", 5000, 15, 1700000700);
  // Still listed in the manifest, but its upload is an error block and no move follows.
  lost.unreadable = true;
  c.files.push_back(std::move(lost));
  return c;
}

// Applied to sample(), this covers each case of an incremental run: a grown database, a video with
// new content, a removed image, an added one, and files left as they were.
DeviceContents DeviceContents::changed() const {
  DeviceContents c = *this;
  c.uuid = "0B4C8D2E-5A6F-4B7C-8D9E-0F1A2B3C4D5E";
  std::vector<DeviceFile> kept;
  // Iterates over copies, so each can be edited and moved into `kept` without disturbing
  // `c.files`.
  for (auto f : c.files) {
    if (f.relative_path == "Library/SMS/sms.db") {
      f.content = messages_db_content(5);
      f.last_modified += 1000;
    } else if (f.relative_path == "Library/SMS/Attachments/1b/01/VID_0002.MOV") {
      f.seed += 100;
      f.size += 4096;
      f.last_modified += 1000;
    } else if (f.relative_path == "Library/SMS/Attachments/0a/00/IMG_0001.HEIC") {
      // Dropping the file here is what makes the incremental script list its blob for removal.
      continue;
    }
    kept.push_back(std::move(f));
  }
  DeviceFile added;
  added.domain = "MediaDomain";
  added.relative_path = "Library/SMS/Attachments/2c/02/IMG_0005.HEIC";
  added.size = 200000;
  added.seed = 16;
  added.last_modified = 1700001000;
  kept.push_back(std::move(added));
  c.files = std::move(kept);
  return c;
}

// Changes sms.db and nothing else in the file list, for an incremental run without additions or
// removals.
DeviceContents DeviceContents::messages_grew() const {
  DeviceContents c = *this;
  c.uuid = "0B4C8D2E-5A6F-4B7C-8D9E-0F1A2B3C4D5E";
  for (auto& f : c.files) {
    if (f.relative_path != "Library/SMS/sms.db") continue;
    f.content = messages_db_content(5);
    f.last_modified += 1000;
  }
  return c;
}

// One message database plus `count` generated attachments, each with its own seed so that contents
// differ between files.
DeviceContents DeviceContents::many(std::string udid, std::size_t count, std::uint64_t size) {
  DeviceContents c;
  c.udid = std::move(udid);
  DeviceFile sms;
  sms.domain = "HomeDomain";
  sms.relative_path = "Library/SMS/sms.db";
  sms.content = messages_db_content(3);
  c.files.push_back(std::move(sms));
  c.files.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    DeviceFile f;
    f.domain = "MediaDomain";
    // Spreads the files over two levels of folders: file 300 becomes 2c/01/IMG_000300.HEIC, since
    // 300 % 256 is 44 and 300 / 256 is 1.
    f.relative_path = fmt::format("Library/SMS/Attachments/{:02x}/{:02x}/IMG_{:06}.HEIC", i % 256,
                                  (i / 256) % 256, i);
    f.size = size;
    f.seed = 1000 + i;
    c.files.push_back(std::move(f));
  }
  return c;
}

// The description is left out when empty, so a plain success carries the code alone.
Array final_result_message(std::int64_t code, std::string_view description) {
  Dictionary d;
  d.insert_or_assign("ErrorCode", Integer::from_i64(code));
  if (!description.empty()) d.insert_or_assign("ErrorDescription", Value(std::string(description)));
  return Array{Value("DLMessageProcessMessage"), Value(std::move(d))};
}

void script_full_backup(Mb2Sim& sim, const DeviceContents& contents, ScriptShape shape,
                        ForceFull force_full) {
  const std::string& udid = contents.udid;
  // Shared ownership, because the upload steps hold the counter beyond this function's own use of
  // it.
  auto counter = std::make_shared<std::size_t>(0);
  handshake(sim, udid, force_full);
  // The device's folder has to exist before Status.plist is put in it, and the staging folder
  // before the first staged file.
  sim.send_message(path_message("DLMessageCreateDirectory", udid, 1.0)).expect_status();
  upload(sim, {upload_bytes(udid + "/Status.plist", contents.status_plist("uploading", true))},
         shape, 2.0, counter);
  sim.send_message(path_message("DLMessageCreateDirectory", udid + "/Snapshot", 3.0))
      .expect_status();
  std::vector<Upload> uploads;
  uploads.reserve(contents.files.size() + 2);
  for (const auto& f : contents.files) uploads.push_back(upload_of(udid, f));
  finish(sim, contents, std::move(uploads), {}, true, shape, counter);
}

void script_incremental_backup(Mb2Sim& sim, const DeviceContents& before, const DeviceContents& now,
                               ScriptShape shape, ForceFull force_full) {
  const std::string& udid = now.udid;
  auto counter = std::make_shared<std::size_t>(0);
  handshake(sim, udid, force_full);
  // Asks the host for the two files that an earlier backup left, so the host must have them in
  // place before this script runs.
  sim.send_message(Array{Value("DLMessageDownloadFiles"),
                         Value(Array{Value(udid + "/Manifest.db"), Value(udid + "/Status.plist")}),
                         Value(Dictionary{}), Value(1.0)})
      .expect_download()
      .expect_status();
  sim.send_message(Array{Value("DLMessageGetFreeDiskSpace")}).expect_status();
  sim.send_message(Array{Value("DLContentsOfDirectory"), Value(udid)}).expect_status();
  upload(sim, {upload_bytes(udid + "/Status.plist", now.status_plist("uploading", false))}, shape,
         2.0, counter);
  sim.send_message(path_message("DLMessageCreateDirectory", udid + "/Snapshot", 3.0))
      .expect_status();
  // Keyed by path alone; the pointers lead into `before`, which outlives their use here.
  std::map<std::string, const DeviceFile*> old;
  for (const auto& f : before.files) old[f.relative_path] = &f;
  std::vector<Upload> uploads;
  for (const auto& f : now.files) {
    auto it = old.find(f.relative_path);
    // The device compares its records as stored: the same bits are the same date, even one
    // that is not a number.
    const bool same = it != old.end() && it->second->length() == f.length() &&
                      wire::encode_plist_binary(it->second->record_date()) ==
                          wire::encode_plist_binary(f.record_date()) &&
                      it->second->seed == f.seed && it->second->content == f.content &&
                      !f.unreadable;
    // A path that was not there before counts as changed. An unreadable file is sent in every run
    // and again ends in an error block.
    if (!same) uploads.push_back(upload_of(udid, f));
  }
  std::vector<std::string> removed;
  for (const auto& f : before.files) {
    // Files that vanished from other places are not reported; a removal is sent for kept paths
    // alone, by the blob's final path.
    if (now.find(f.relative_path) == nullptr && kept_path(f.relative_path))
      removed.push_back(blob_home(udid, f));
  }
  finish(sim, now, std::move(uploads), removed, false, shape, counter);
}

// Ends with an error code before any device file is sent. With status_first the host is left
// holding an "uploading" status, as after a backup that broke off.
void script_failed_backup(Mb2Sim& sim, const DeviceContents& contents, std::int64_t code,
                          bool status_first, ForceFull force_full) {
  const std::string& udid = contents.udid;
  handshake(sim, udid, force_full);
  if (status_first) {
    upload(sim, {upload_bytes(udid + "/Status.plist", contents.status_plist("uploading", true))},
           {}, 2.0, std::make_shared<std::size_t>(0));
  }
  sim.send_message(
         final_result_message(code, fmt::format("The backup failed (MBErrorDomain/{})", code)))
      .expect_disconnect();
}

}  // namespace lk::testkit
