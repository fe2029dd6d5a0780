// The upload stream reader over scripted reads (cut anywhere by read time-outs)
// and the download writer's bytes, block by block.
#include <gtest/gtest.h>

#include "lk/devicelink/read_ahead.hpp"
#include "lk/testkit/device_log.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "test_util.hpp"

namespace lk::devicelink {
namespace {

using testing::Bytes;
using testing::drain;
using testing::MemorySource;
using testing::pattern;
using testkit::MemoryTransport;
using testkit::UploadBytes;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

// Plays the whole byte stream from one scripted step and returns the event texts. They are copies,
// so they outlive the transport and the stream, which both end here.
std::vector<std::string> events_of(const UploadBytes& u, bool join = false) {
  MemoryTransport t;
  t.then_bytes(u.bytes());
  UploadStream s(t);
  return drain(s, join);
}

// Table test: a byte stream is built per row, read to its end or first failure, and the resulting
// texts are compared in order.
TEST(UploadStreamTest, EventsOfStreams) {
  // 150000 is 65536 + 65536 + 18928, so one block this size comes out as two full pieces and a
  // remainder.
  const Bytes big = pattern(150000);
  // Well over the 4096 bytes that an error event keeps, so the expected text is a prefix.
  const std::string long_error(10000, 'e');
  struct Row {
    std::string name;
    UploadBytes stream;
    // Texts as event_text writes them. drain stops at a failure, so a row that expects "fail" has
    // it as its last entry and no "end".
    std::vector<std::string> events;
  };
  // The limits are tested from both sides: a path of 4096 bytes passes and one of 4097 fails. Bad
  // UTF-8 is fatal in a path, but in an error text each bad byte becomes U+FFFD. In the row that
  // stops mid-file, the block announces 9 bytes but brings only its code and one payload byte, and
  // that byte is not reported before the failure.
  const std::vector<Row> rows = {
      {"end at once", UploadBytes().end(), {"end"}},
      {"end-of-file block only",
       UploadBytes().file("a", "b").eof().end(),
       {"start a -> b", "complete", "end"}},
      {"empty data block counts, yields nothing",
       UploadBytes().file("a", "b").data("").data("x").eof().end(),
       {"start a -> b", "data 1", "complete", "end"}},
      {"150000 payload bytes in three pieces",
       UploadBytes().file("a", "b").data(big).eof().end(),
       {"start a -> b", "data 65536", "data 65536", "data 18928", "complete", "end"}},
      {"device error keeps 4096 bytes, the next record follows",
       UploadBytes().file("a", "b").data("xy").device_error(long_error).file("c", "d").eof().end(),
       {"start a -> b", "data 2", "error " + long_error.substr(0, 4096), "start c -> d", "complete",
        "end"}},
      {"device error without text",
       UploadBytes().file("a", "b").device_error().end(),
       {"start a -> b", "error ", "end"}},
      {"device error text is repaired",
       UploadBytes().file("a", "b").device_error("bad \xff\xfe!").end(),
       {"start a -> b", "error bad \xEF\xBF\xBD\xEF\xBF\xBD!", "end"}},
      {"4096-byte device path",
       UploadBytes().file(std::string(4096, 'p'), "h").eof().end(),
       {"start " + std::string(4096, 'p') + " -> h", "complete", "end"}},
      {"4097-byte device path",
       UploadBytes().file(std::string(4097, 'p'), "h"),
       {"fail raw stream violation: device path of 4097 bytes exceeds 4096"}},
      {"4097-byte host path",
       UploadBytes().file("d", std::string(4097, 'h')),
       {"fail raw stream violation: host path of 4097 bytes exceeds 4096"}},
      {"empty host path",
       UploadBytes().path_record("d").length(0),
       {"fail raw stream violation: empty host path"}},
      {"device path not UTF-8",
       UploadBytes().file("\xc3(", "h"),
       {"fail raw stream violation: device path is not UTF-8"}},
      {"host path not UTF-8",
       UploadBytes().file("d", "\xed\xa0\x80"),
       {"fail raw stream violation: host path is not UTF-8"}},
      {"block length 0",
       UploadBytes().file("a", "b").length(0),
       {"start a -> b", "fail raw stream violation: block length 0 inside a file"}},
      {"end-of-file block with payload",
       UploadBytes().file("a", "b").block(0x00, Bytes{1, 2}),
       {"start a -> b", "fail raw stream violation: end-of-file block with 2 payload bytes"}},
      {"unknown code",
       UploadBytes().file("a", "b").block(0x05),
       {"start a -> b", "fail raw stream violation: unknown block code 0x05"}},
      {"host code is no upload code",
       UploadBytes().file("a", "b").block(0x06, Bytes{'x'}),
       {"start a -> b", "fail raw stream violation: unknown block code 0x06"}},
      {"stream ends mid-file",
       UploadBytes().file("a", "b").data("abc").length(9).raw(Bytes{0x0C, 1}),
       {"start a -> b", "data 3", "fail connection closed by the peer"}},
      {"stream ends inside a path",
       UploadBytes().length(5).raw(Bytes{'a'}),
       {"fail connection closed by the peer"}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
  for (const auto& row : rows) EXPECT_EQ(events_of(row.stream), row.events) << row.name;
}

// Every cut of the stream by a read time-out, and a reader that gets one byte
// per read, give the same events and the same bytes.
TEST(UploadStreamTest, ResumesAtEveryBoundary) {
  // Has to outlive the loops below, since `b` refers to its bytes.
  UploadBytes u;
  // The three data blocks of 70000, 1 and 0 bytes are reported as one "data 70001" once joined.
  u.file("Library/SMS/sms.db", "3d/3d0d7e").data(pattern(70000)).data("z").data("").eof();
  u.file("x", "y").device_error("gone").file("e", "f").eof().end();
  std::string want_content;
  MemoryTransport whole;
  whole.then_bytes(u.bytes());
  UploadStream ws(whole);
  // Joining is needed here because a time-out changes how the payload is split into pieces, while
  // the sum per file stays the same.
  const auto want = drain(ws, true, &want_content);
  // Without this, a reference run that failed could match cut runs that fail in the same way.
  ASSERT_EQ(want.back(), "end");

  const Bytes& b = u.bytes();
  // Near both ends, where lengths, codes and paths lie close together, the cut moves by one byte;
  // inside the long payload it moves by 997 to keep the test short. The subtraction relies on a
  // stream longer than 200 bytes, which the 70000-byte block ensures.
  for (std::size_t cut = 1; cut < b.size(); cut += (cut < 200 || cut > b.size() - 200) ? 1 : 997) {
    for (bool read_ahead : {false, true}) {
      auto t = std::make_unique<MemoryTransport>();
      // The cut is at least 1 and below the size, so neither half is empty and the time-out falls
      // between two real bytes.
      t->then_bytes(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)))
          .then_timeout()
          .then_bytes(Bytes(b.begin() + static_cast<std::ptrdiff_t>(cut), b.end()));
      std::unique_ptr<wire::Transport> source = std::move(t);
      // The wrapper takes over the scripted transport, so the reads pass through its buffer while
      // the script stays the same.
      if (read_ahead) source = std::make_unique<ReadAheadTransport>(std::move(source));
      // Declared after `source`, so the stream is gone before the transport it reads from.
      UploadStream s(*source);
      std::string content;
      // drain skips the empty result that a time-out gives and calls again, so the stream must
      // keep its half-read state between calls. ASSERT ends the test at the first bad cut instead
      // of reporting thousands.
      ASSERT_EQ(drain(s, true, &content), want) << "cut at " << cut << " read-ahead " << read_ahead;
      ASSERT_EQ(content, want_content);
    }
  }
  MemoryTransport slow(1);
  // The first 300 bytes have a time-out after each one, so a length or path that spans several
  // bytes is interrupted several times, not just once as in the loop above.
  for (std::size_t i = 0; i < 300; ++i) slow.then_bytes(Bytes{b[i]}).then_timeout();
  // The rest follows without time-outs.
  slow.then_bytes(Bytes(b.begin() + 300, b.end()));
  UploadStream s(slow);
  std::string content;
  EXPECT_EQ(drain(s, true, &content), want);
  EXPECT_EQ(content, want_content);
}

// With a data sink, every payload byte lands at the end of the caller's buffer, whether it is
// read there straight from the transport (into two places at once or not), taken from the
// read-ahead buffer or from the stream's own, and wherever time-outs cut the reads.
TEST(UploadStreamTest, ASinkGetsEveryPayloadByteInOrder) {
  UploadBytes u;
  // Two blocks in one file: their payload joins to "data 190000", so the switch from one block to
  // the next must not disturb the order in the sink.
  u.file("a", "1").data(pattern(150000)).data(pattern(40000)).eof();
  // The third file ends in a device error after 70000 bytes. Those bytes were already delivered,
  // so they stay in the expected content.
  u.file("b", "2").data("small").eof().file("c", "3").data(pattern(70000)).device_error("gone");
  // An empty file, then a file of many smaller blocks, where headers interrupt the payload often.
  u.file("d", "4").eof().file("e", "5").data_blocks(pattern(200000), 32767).eof().end();
  MemoryTransport whole;
  whole.then_bytes(u.bytes());
  UploadStream ws(whole);
  std::string want_content;
  const auto want = drain(ws, true, &want_content);
  ASSERT_EQ(want.back(), "end");

  const Bytes& b = u.bytes();
  // Steps of one byte close to the ends and of 9973 between them, as each cut runs three times
  // over a long stream.
  for (std::size_t cut = 1; cut < b.size(); cut += (cut < 40 || cut > b.size() - 40) ? 1 : 9973) {
    // Mode 0 reads the bare transport, mode 1 adds read-ahead over a transport without vectored
    // reads, and mode 2 adds read-ahead over one with them.
    for (int mode = 0; mode < 3; ++mode) {
      auto t = std::make_unique<MemoryTransport>();
      // Has to be set before the transport is moved into `source`, which offers only the general
      // interface.
      t->set_vectored(mode == 2);
      t->then_bytes(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)))
          .then_timeout()
          .then_bytes(Bytes(b.begin() + static_cast<std::ptrdiff_t>(cut), b.end()));
      std::unique_ptr<wire::Transport> source = std::move(t);
      if (mode > 0) source = std::make_unique<ReadAheadTransport>(std::move(source));
      UploadStream s(*source);
      wire::CancelToken token;
      base::ByteBuffer sink;
      std::vector<std::string> got;
      // Payload bytes since the last event of another kind, summed as drain does so that `got` can
      // be compared with `want`.
      std::size_t joined = 0;
      // The bound keeps a stream that makes no progress from hanging the test; `got` would then
      // lack "end" and the comparison below would fail.
      for (int guard = 0; guard < 100000; ++guard) {
        // Keeps at least kUploadChunk bytes free before each call. Doubling the capacity keeps the
        // number of reallocations small, and growing here is harmless because the previous event's
        // view is no longer used.
        if (sink.capacity() - sink.size() < kUploadChunk)
          sink.reserve(std::max(2 * sink.capacity(), sink.size() + kUploadChunk));
        s.set_data_sink(&sink);
        auto r = s.next_event(token);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // An empty result is a time-out, not an end, so the same stream is asked again.
        if (!*r) continue;
        if (const auto* d = (*r)->get<UploadEvent::Data>()) {
          // The view has to end exactly where the sink ends. This shows that the payload was
          // appended to the sink itself and not reported from some other buffer.
          ASSERT_EQ(d->bytes.data() + d->bytes.size(), sink.data() + sink.size());
          joined += d->bytes.size();
          continue;
        }
        // The sum goes in before the event that ended the run of data, and a file without payload
        // adds no "data 0".
        if (joined > 0) got.push_back(fmt::format("data {}", joined));
        joined = 0;
        got.push_back(testing::event_text(r));
        if ((*r)->is<UploadEvent::End>()) break;
      }
      ASSERT_EQ(got, want) << "cut at " << cut << " mode " << mode;
      // The sink is never cleared, so it holds the payload of the whole stream in order: 190000 +
      // 5 + 70000 + 200000 = 460005 bytes.
      ASSERT_EQ(std::string(sink.begin(), sink.end()), want_content)
          << "cut at " << cut << " mode " << mode;
    }
  }
}

// Without a sink, the pieces share the stream's own buffer, so a caller must use or copy the bytes
// before it asks for the next event.
TEST(UploadStreamTest, DataIsAViewIntoOneBuffer) {
  MemoryTransport t;
  t.then_bytes(UploadBytes().file("a", "b").data(pattern(200000)).eof().end().bytes());
  UploadStream s(t);
  wire::CancelToken token;
  // The addresses are only compared, never read through, since later events overwrite what they
  // point to.
  std::vector<const std::uint8_t*> where;
  for (;;) {
    auto r = s.next_event(token);
    ASSERT_TRUE(r.has_value());
    if (!*r) continue;
    if (const auto* d = (*r)->get<UploadEvent::Data>()) where.push_back(d->bytes.data());
    if ((*r)->is<UploadEvent::End>()) break;
  }
  // 200000 is 3 * 65536 + 3392, which makes four pieces.
  ASSERT_EQ(where.size(), 4u);
  for (const auto* p : where) EXPECT_EQ(p, where[0]);
}

TEST(UploadStreamTest, FailureAndEndAreSticky) {
  {
    MemoryTransport t;
    t.then_bytes(UploadBytes().end().bytes());
    UploadStream s(t);
    wire::CancelToken token;
    // The script holds a single end marker, so the second and third "end" come from the stream's
    // remembered state.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::event_text(s.next_event(token)), "end");
    // A cancel wins even over an end already reported, and it turns the finished stream into a
    // failed one.
    token.cancel(wire::CancelReason::User);
    EXPECT_EQ(testing::event_text(s.next_event(token)), "fail cancelled");
    EXPECT_TRUE(s.failed());
  }
  {
    MemoryTransport t;
    // The second file is well formed, yet it must not be reported: after an unknown code the
    // reader does not look for a place to resume.
    t.then_bytes(UploadBytes().file("a", "b").block(0x05).file("c", "d").eof().end().bytes());
    UploadStream s(t);
    wire::CancelToken token;
    EXPECT_EQ(testing::event_text(s.next_event(token)), "start a -> b");
    EXPECT_EQ(testing::event_text(s.next_event(token)),
              "fail raw stream violation: unknown block code 0x05");
    // Taken after the failure, to show that later calls use up no further step of the script. They
    // also give a general text, as the precise cause is reported only once.
    const auto left = t.steps_left();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(testing::event_text(s.next_event(token)),
                "fail raw stream violation: the upload stream already failed");
    EXPECT_EQ(t.steps_left(), left);
  }
  {
    // A cancel seen at entry fails the stream before any read.
    MemoryTransport t;
    t.then_bytes(UploadBytes().file("a", "b").bytes());
    UploadStream s(t);
    wire::CancelToken token;
    token.cancel(wire::CancelReason::DeviceDetached);
    EXPECT_EQ(testing::event_text(s.next_event(token)), "fail cancelled");
    // A fresh token does not revive the stream, because the failure is kept in the stream and not
    // in the token.
    EXPECT_EQ(testing::event_text(s.next_event(wire::CancelToken())),
              "fail raw stream violation: the upload stream already failed");
  }
}

TEST(UploadStreamTest, LogsDeviceErrorsAndCompleteFiles) {
  auto& capture = testkit::LogCapture::instance();
  // The capture is shared between tests, so older records would upset the counts below.
  capture.clear();
  (void)events_of(UploadBytes()
                      .file("a", "b")
                      .data("x")
                      .data(pattern(40000))
                      .eof()
                      .file("c", "d")
                      .data("q")
                      .device_error()
                      .end());
  auto complete = capture.find("lk_devicelink::stream", "upload file complete");
  // Only the first file counts as complete; the one that ended in a device error must not be
  // logged as such.
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].fields["blocks"], "2");
  // The largest block is measured by its length field, which includes the code byte: 40000 + 1.
  EXPECT_EQ(complete[0].fields["largest"], "40001");
  auto failed = capture.find("lk_devicelink::stream", "device could not read a file (0x0B)");
  ASSERT_EQ(failed.size(), 1u);
  // Counted per file: the two blocks of the first file are not carried over.
  EXPECT_EQ(failed[0].fields["data_blocks"], "1");
}

// ---- download ----

struct Block {
  // The length as sent. It counts the code byte, so it is one more than the payload size.
  std::uint32_t length;
  // 0x0C is data, 0x00 ends the file and 0x06 carries an error text.
  std::uint8_t code;
  std::string payload;
};
struct SentFile {
  std::string path;
  // Ends with the block that closed the file, so it is never empty after parsing.
  std::vector<Block> blocks;
};

// Reads back a download stream; the end marker must close it.
std::vector<SentFile> parse_download(const Bytes& b) {
  std::vector<SentFile> files;
  std::size_t p = 0;
  // Reads a big-endian length and moves `p` past it. at() throws on a stream that is too short,
  // which gtest reports as a failure. The casts come before the shifts because a byte promoted to
  // int could overflow when shifted by 24.
  auto u32 = [&] {
    std::uint32_t v = (std::uint32_t{b.at(p)} << 24) | (std::uint32_t{b.at(p + 1)} << 16) |
                      (std::uint32_t{b.at(p + 2)} << 8) | b.at(p + 3);
    p += 4;
    return v;
  };
  for (;;) {
    const std::uint32_t n = u32();
    // A zero where a path length is expected is the end marker.
    if (n == 0) break;
    SentFile f{std::string(b.begin() + static_cast<std::ptrdiff_t>(p),
                           b.begin() + static_cast<std::ptrdiff_t>(p + n)),
               {}};
    p += n;
    for (;;) {
      // The length covers code and payload: with 6, one byte is the code and the next five are the
      // payload.
      const std::uint32_t len = u32();
      Block blk{len, b.at(p),
                std::string(b.begin() + static_cast<std::ptrdiff_t>(p + 1),
                            b.begin() + static_cast<std::ptrdiff_t>(p + len))};
      p += len;
      f.blocks.push_back(blk);
      // A data block is followed by another block; a block with a different code closes the file,
      // be it the normal end or an error.
      if (blk.code != 0x0C) break;
    }
    files.push_back(std::move(f));
  }
  EXPECT_EQ(p, b.size()) << "bytes after the end marker";
  return files;
}

// Gives the length fields, closing block included, so a file that ended normally finishes with 1.
std::vector<std::uint32_t> lengths(const SentFile& f) {
  std::vector<std::uint32_t> out;
  for (const auto& b : f.blocks) out.push_back(b.length);
  return out;
}

TEST(DownloadStreamTest, NoItemsWritesTheEndMarkerOnly) {
  MemoryTransport t;
  auto status = write_download_stream(t, download_items({}), wire::CancelToken());
  ASSERT_TRUE(status.has_value());
  // A zero length is sent even when there is nothing to send, since it is what ends the stream for
  // the receiver.
  EXPECT_EQ(t.written(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(*status, DlStatus{});
}

TEST(DownloadStreamTest, BlocksOfFilesAndOneReusedBuffer) {
  // Declared before the items, because the sources keep a plain pointer to it.
  std::vector<const std::uint8_t*> landings;
  std::vector<DownloadItem> items;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{32767}, std::size_t{32768}, std::size_t{100000}}) {
    // With at most 10000 bytes per read, a full block takes four reads: 10000 + 10000 + 10000 +
    // 2767 = 32767.
    auto src = std::make_unique<MemorySource>(pattern(size), 10000);  // short reads fill one block
    src->landings_ = &landings;
    items.push_back(DownloadItem::open(fmt::format("f{}", size), std::move(src)));
  }
  MemoryTransport t;
  auto status = write_download_stream(t, download_items(std::move(items)), wire::CancelToken());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, DlStatus{});
  auto files = parse_download(t.written());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, "f0");
  EXPECT_EQ(lengths(files[0]), (std::vector<std::uint32_t>{1}));
  // Exactly one full payload: 32767 + 1 for the code, and no empty data block before the closing
  // one.
  EXPECT_EQ(lengths(files[1]), (std::vector<std::uint32_t>{32768, 1}));
  // One byte more than fits, so a second data block of length 2 carries it.
  EXPECT_EQ(lengths(files[2]), (std::vector<std::uint32_t>{32768, 2, 1}));
  // Three full payloads make 98301 bytes; the remaining 1699 plus the code give 1700.
  EXPECT_EQ(lengths(files[3]), (std::vector<std::uint32_t>{32768, 32768, 32768, 1700, 1}));
  std::string sent;
  for (const auto& b : files[3].blocks) sent += b.payload;
  const Bytes want = pattern(100000);
  EXPECT_EQ(sent, std::string(want.begin(), want.end()));
  EXPECT_EQ(files[3].blocks.back().code, 0x00);
  // Every read of every file lands in the same 32,767-byte data area.
  ASSERT_FALSE(landings.empty());
  const std::uint8_t* lo = *std::min_element(landings.begin(), landings.end());
  const std::uint8_t* hi = *std::max_element(landings.begin(), landings.end());
  // Within a full block the reads start at offsets 0, 10000, 20000 and 30000, so the addresses may
  // differ but must stay inside one data area.
  EXPECT_LT(static_cast<std::size_t>(hi - lo), 32767u);
}

TEST(DownloadStreamTest, FileErrorsBecomeBlocksAndMultiStatus) {
  std::vector<DownloadItem> items;
  items.push_back(DownloadItem::failed("missing", DlFileError::NoSuchFile));
  // The given text replaces the standard one in the block and in the status, while the error code
  // stays that of InputOutput.
  items.push_back(DownloadItem::failed("fifo", DlFileError::InputOutput, "not a regular file"));
  auto torn = std::make_unique<MemorySource>(pattern(80000));
  // The source has no read limit, so read 1 fills a whole block and read 2 fails with part of the
  // file already sent.
  torn->fail_read(2, wire::IoError::custom(wire::IoKind::Other, "disk on fire"));
  items.push_back(DownloadItem::open("torn", std::move(torn)));
  auto gone = std::make_unique<MemorySource>(pattern(10));
  // Fails on the very first read, so the file consists of an error block alone. NotFound is
  // reported as NoSuchFile, and the source's own text is not sent.
  gone->fail_read(1, wire::IoError::custom(wire::IoKind::NotFound, "vanished"));
  items.push_back(DownloadItem::open("gone", std::move(gone)));
  items.push_back(DownloadItem::open("fine", std::make_unique<MemorySource>(pattern(5))));
  MemoryTransport t;
  testkit::LogCapture::instance().clear();
  auto status = write_download_stream(t, download_items(std::move(items)), wire::CancelToken());
  ASSERT_TRUE(status.has_value());
  auto files = parse_download(t.written());
  // A failed file is closed by its error block and the stream goes on, so the file after the
  // failures still arrives whole.
  ASSERT_EQ(files.size(), 5u);
  ASSERT_EQ(files[0].blocks.size(), 1u);
  EXPECT_EQ(files[0].blocks[0].code, 0x06);
  EXPECT_EQ(files[0].blocks[0].payload, "No such file or directory");
  ASSERT_EQ(files[1].blocks.size(), 1u);
  EXPECT_EQ(files[1].blocks[0].code, 0x06);
  EXPECT_EQ(files[1].blocks[0].payload, "not a regular file");
  ASSERT_EQ(files[2].blocks.size(),
            2u);  // the first block went out before the failing read
  EXPECT_EQ(files[2].blocks[0].length, 32768u);
  EXPECT_EQ(files[2].blocks[1].code, 0x06);
  // An error of kind Other becomes InputOutput with the standard text; "disk on fire" does not
  // reach the device.
  EXPECT_EQ(files[2].blocks[1].payload, "Input/output error");
  EXPECT_EQ(files[3].blocks[0].payload, "No such file or directory");
  EXPECT_EQ(lengths(files[4]), (std::vector<std::uint32_t>{6, 1}));

  EXPECT_EQ(status->kind, DlFileError::MultiStatus);
  EXPECT_EQ(status->text, "Multi status");
  ASSERT_TRUE(status->payload.has_value());
  std::vector<std::string> keys;
  for (const auto& e : *status->payload) keys.push_back(e.key);
  // Only failed files are listed, in the order they were sent; "fine" has no entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"missing", "fifo", "torn", "gone"}));
  // The code is a negative number in unsigned 64-bit form: 2^64 - 11 stands for -11.
  EXPECT_EQ(*status->payload->find("fifo"),
            Value(Dictionary{{"DLFileErrorCode", Integer::from_u64(18446744073709551605ULL)},
                             {"DLFileErrorString", "not a regular file"}}));
  EXPECT_EQ(*status->payload->find("missing"),
            Value(Dictionary{{"DLFileErrorCode", Integer::from_u64(18446744073709551610ULL)},
                             {"DLFileErrorString", "No such file or directory"}}));
  EXPECT_EQ(*status->payload->find("torn")->find("DLFileErrorCode"),
            Value(Integer::from_u64(18446744073709551605ULL)));
  // Two records, for "torn" and "gone". The other two items arrived already failed, so no read was
  // tried for them.
  EXPECT_EQ(testkit::LogCapture::instance()
                .find("lk_devicelink::stream", "reading a file for the device failed")
                .size(),
            2u);
}

TEST(DownloadStreamTest, WriteFailureAndCancelStopTheStream) {
  {
    MemoryTransport t;
    // Even an empty list has to write the end marker, so the write error shows up without a file.
    t.fail_writes(wire::IoError::custom(wire::IoKind::BrokenPipe, "pipe"));
    auto r = write_download_stream(t, download_items({}), wire::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "I/O error: pipe");
  }
  {
    MemoryTransport t;
    wire::CancelToken token;
    token.cancel(wire::CancelReason::User);
    std::vector<DownloadItem> items;
    items.push_back(DownloadItem::open("a", std::make_unique<MemorySource>(pattern(3))));
    auto r = write_download_stream(t, download_items(std::move(items)), token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    // The cancel is noticed before the first write, so not even the path of the file goes out.
    EXPECT_TRUE(t.written().empty());
  }
}

TEST(FileStatusTest, CodesTextsAndReplacement) {
  // The wire carries negative codes as unsigned 64-bit values: 18446744073709551615 is -1 and
  // 18446744073709551601 is -15.
  const std::pair<DlFileError, std::uint64_t> codes[] = {
      {DlFileError::Ok, 0},
      {DlFileError::OperationNotSupported, 18446744073709551615ULL},
      {DlFileError::NoSuchFile, 18446744073709551610ULL},
      {DlFileError::FileExists, 18446744073709551609ULL},
      {DlFileError::NotADirectory, 18446744073709551608ULL},
      {DlFileError::IsADirectory, 18446744073709551607ULL},
      {DlFileError::SymlinkLoop, 18446744073709551606ULL},
      {DlFileError::InputOutput, 18446744073709551605ULL},
      {DlFileError::MultiStatus, 18446744073709551603ULL},
      {DlFileError::NoSpace, 18446744073709551601ULL},
  };
  for (auto [kind, code] : codes)
    EXPECT_EQ(dl_file_error_wire_code(kind), Integer::from_u64(code)) << variant_name(kind);
  EXPECT_EQ(
      file_error_status(DlFileError::NoSpace),
      (DlStatus{std::nullopt, "No space left on device", DlFileError::NoSpace, std::nullopt}));
  EXPECT_EQ(dl_file_error_text(DlFileError::SymlinkLoop), "Too many levels of symbolic links");
  Dictionary d;
  add_file_status(d, "a", DlFileError::NoSuchFile);
  add_file_status(d, "b", DlFileError::InputOutput);
  // Adding a path again replaces its value but keeps its place: there are still two entries, and
  // "a" remains first with the newer error.
  add_file_status(d, "a", DlFileError::IsADirectory);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.entries()[0].key, "a");
  EXPECT_EQ(*d.entries()[0].value.find("DLFileErrorString"), Value("Is a directory"));
}

}  // namespace
}  // namespace lk::devicelink
