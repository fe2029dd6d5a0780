/*
 * Plays the device's side of a backup conversation from a script. The builder methods only append
 * steps and return the simulator for chaining; serve() runs them in order on a connection until
 * one fails or closes it. What the host sends and what goes wrong is recorded under one mutex, and
 * the accessors hand out copies. The script itself is not guarded, so it must be complete before a
 * host connects. UploadBytes builds the byte stream that upload() sends, and deliver() decides how
 * bytes are split into writes and where sending waits for release().
 */
#include "lk/testkit/mb2_sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lk/base/describe.hpp"
#include "lk/testkit/sock.hpp"

namespace lk::testkit {

namespace {

using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

constexpr std::string_view kService = "mobilebackup2";
// 16 MiB, the longest frame read_frame() accepts.
constexpr std::uint32_t kMaxFrame = 16u << 20;
constexpr std::uint32_t kMaxPath = 4096;

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get_u32(const std::uint8_t* b) {
  // Widened before the shift, because a plain byte is promoted to a signed int and a high bit
  // moved up by 24 would not fit.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::span<const std::uint8_t> text_bytes(std::string_view t) {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// Keeps the dictionary's own order, so comparing two of these lists also compares the order of the
// keys.
std::vector<std::string> keys_of(const Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  return keys;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

std::string plist_text(const Value& value) { return base::describe_string(value); }

// ---- UploadBytes ----

UploadBytes& UploadBytes::file(std::string_view device_path, std::string_view host_path) {
  // Two length-prefixed records in a row, the device's path and then the host's.
  return path_record(device_path).path_record(host_path);
}

UploadBytes& UploadBytes::path_record(std::string_view bytes) {
  // An empty path yields a bare zero length, the same bytes as end().
  put_u32_be(bytes_, static_cast<std::uint32_t>(bytes.size()));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Writes the length field alone, so what follows it need not agree with it.
UploadBytes& UploadBytes::length(std::uint32_t value) {
  put_u32_be(bytes_, value);
  return *this;
}

UploadBytes& UploadBytes::block(std::uint8_t code, std::span<const std::uint8_t> payload) {
  // The length covers the code byte as well: a payload of 3 bytes is announced as 4.
  put_u32_be(bytes_, static_cast<std::uint32_t>(payload.size() + 1));
  bytes_.push_back(code);
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  return *this;
}

UploadBytes& UploadBytes::data(std::span<const std::uint8_t> bytes) { return block(0x0C, bytes); }
UploadBytes& UploadBytes::data(std::string_view text) { return block(0x0C, text_bytes(text)); }

UploadBytes& UploadBytes::data_blocks(std::span<const std::uint8_t> bytes, std::size_t block_size) {
  // Ten bytes with a block size of 4 become blocks of 4, 4 and 2; no bytes make no block. The
  // block size must be above zero, or the loop does not advance.
  for (std::size_t at = 0; at < bytes.size(); at += block_size)
    block(0x0C, bytes.subspan(at, std::min(block_size, bytes.size() - at)));
  return *this;
}

UploadBytes& UploadBytes::eof() { return block(0x00); }
UploadBytes& UploadBytes::device_error(std::string_view text) {
  return block(0x0B, text_bytes(text));
}

// Appended without a length or a code, for streams the other methods cannot form.
UploadBytes& UploadBytes::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// A zero where the next path length would stand ends the stream.
UploadBytes& UploadBytes::end() { return length(0); }

// ---- Mb2Sim ----

struct Mb2Sim::Ctx {
  DeviceStream& stream;
  bool closed = false;  // the script closed the connection itself
};

Mb2Sim::Mb2Sim(DeviceEventLog& events) : events_(events) {}

ServiceSetup Mb2Sim::spec(bool ssl) {
  // The handler holds a shared pointer, so the simulator lives as long as the service can be
  // called. shared_from_this() needs the object to be owned by a shared_ptr already.
  return ServiceSetup{ssl, 0, [self = shared_from_this()](DeviceStream& s) { self->serve(s); }};
}

std::shared_ptr<Mb2Sim> Mb2Sim::install(SimDevice& device, bool ssl) {
  auto sim = create(device.events());
  device.add_service(std::string(kMb2Service), sim->spec(ssl));
  return sim;
}

void Mb2Sim::log(std::string what) { events_.add(std::string(kService), std::move(what)); }

// Returns false every time, so a step can record a problem and stop the script in one statement.
// It takes m_ itself and must not be called with that lock held.
bool Mb2Sim::fail(std::string what) {
  log("unexpected: " + what);
  std::lock_guard lk(m_);
  problems_.push_back(std::move(what));
  return false;
}

Mb2Sim& Mb2Sim::add(Step s) {
  script_.push_back(std::move(s));
  return *this;
}

void Mb2Sim::serve(DeviceStream& stream) {
  // Fresh for each connection, so a second one runs the script from the start.
  Ctx c{stream};
  log("connected");
  bool ok = true;
  for (const auto& s : script_) {
    if (!s(c)) {
      ok = false;
      break;
    }
    // A step that closes the connection ends the script; steps after it do not run.
    if (c.closed) break;
  }
  if (ok && !c.closed) {
    log("script done");
  }
  {
    // Counted for failed scripts too, and before the wait for the host to close, so
    // wait_finished() may return while the connection is still open.
    std::lock_guard lk(m_);
    ++finished_;
  }
  cv_.notify_all();
  if (c.closed) {
    // Shuts the connection down in both directions but does not close the descriptor here.
    sock::shutdown_both(stream.fd());
    return;
  }
  // Whatever the host sends after the script is a problem; wait for it to
  // close.
  std::uint8_t b = 0;
  // A successful read means extra bytes and a failed one that the host is gone. This also runs
  // after a failed step, so leftover bytes can add a second problem to the first.
  if (stream.read_exact(&b, 1)) {
    (void)fail("the host sent bytes after the script ended");
    stream.wait_for_close();
  }
  log("host closed");
}

// With a chunk size, bytes go out in pieces of that size and the cuts are ignored. Otherwise the
// cuts are offsets, and each piece after the first waits for a release(): 10 bytes with a cut at 4
// are sent as 4, a wait, then 6.
bool Mb2Sim::deliver(Ctx& c, std::span<const std::uint8_t> bytes, const Delivery& d) {
  if (d.chunk > 0) {
    // Keeps the system from holding back small pieces to join them, which would undo the chunking.
    sock::set_nodelay(c.stream.fd());
    for (std::size_t at = 0; at < bytes.size(); at += d.chunk) {
      auto piece = bytes.subspan(at, std::min(d.chunk, bytes.size() - at));
      if (!c.stream.write_all(piece.data(), piece.size()))
        return fail("the host closed while the device was sending");
    }
    return true;
  }
  std::size_t from = 0;
  std::vector<std::size_t> cuts = d.cuts;
  // The end counts as the last cut, so without any cuts the whole goes out in one write.
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    cut = std::min(cut, bytes.size());
    // A cut behind what was already sent is skipped without waiting for a release.
    if (cut < from) continue;
    if (from > 0) {
      std::unique_lock lk(m_);
      // There is no time limit here: without a release() the connection's thread stays in this
      // wait.
      cv_.wait(lk, [&] { return releases_ > 0; });
      --releases_;
    }
    if (cut > from) {
      if (!c.stream.write_all(bytes.data() + from, cut - from))
        return fail("the host closed while the device was sending");
    }
    from = cut;
  }
  return true;
}

// Reads a four-byte length and that many bytes, and decodes them as a binary property list. Each
// failure is recorded with what was expected and answered with nullopt, so callers need only
// return false.
std::optional<Value> Mb2Sim::read_frame(Ctx& c, std::string_view expecting) {
  std::uint8_t header[4];
  if (!c.stream.read_exact(header, 4)) {
    (void)fail(fmt::format("the host closed instead of sending {}", expecting));
    return std::nullopt;
  }
  const std::uint32_t len = get_u32(header);
  // Tested before the body is allocated, so a wild length costs no memory.
  if (len > kMaxFrame) {
    (void)fail(fmt::format("a frame of {} bytes instead of {}", len, expecting));
    return std::nullopt;
  }
  std::vector<std::uint8_t> body(len);
  if (!c.stream.read_exact(body.data(), len)) {
    (void)fail(fmt::format("the host closed inside a frame instead of sending {}", expecting));
    return std::nullopt;
  }
  // The length is tested first, so that eight bytes exist to compare. A property list in XML form
  // is turned down here.
  if (len < 8 || std::string_view(reinterpret_cast<const char*>(body.data()), 8) != "bplist00") {
    (void)fail(fmt::format("a frame that is no binary property list instead of {}", expecting));
    return std::nullopt;
  }
  auto v = wire::decode_plist(std::span<const std::uint8_t>(body), kMaxFrame);
  if (!v) {
    (void)fail(fmt::format("an undecodable frame instead of {}", expecting));
    return std::nullopt;
  }
  // Locked only now because the failures above go through fail(), which takes the same mutex. The
  // value is kept even if the calling step then rejects it.
  std::lock_guard lk(m_);
  received_.push_back(*v);
  return std::move(*v);
}

Mb2Sim& Mb2Sim::send_version(std::uint64_t major, std::uint64_t minor, Delivery delivery) {
  return add([this, major, minor, delivery](Ctx& c) {
    auto body = wire::encode_plist_binary(
        Value(Array{Value("DLMessageVersionExchange"), Value(major), Value(minor)}));
    std::vector<std::uint8_t> frame;
    put_u32_be(frame, static_cast<std::uint32_t>(body->size()));
    frame.insert(frame.end(), body->begin(), body->end());
    if (!deliver(c, frame, delivery)) return false;
    log(fmt::format("send DLMessageVersionExchange {}.{}", major, minor));
    return true;
  });
}

Mb2Sim& Mb2Sim::expect_versions_ok() {
  return add([this](Ctx& c) {
    auto v = read_frame(c, "DLVersionsOk");
    if (!v) return false;
    const Value want(Array{Value("DLMessageVersionExchange"), Value("DLVersionsOk"), Value(400)});
    if (!(*v == want)) return fail("version answer " + plist_text(*v));
    log("recv DLMessageVersionExchange DLVersionsOk 400");
    return true;
  });
}

Mb2Sim& Mb2Sim::send_device_ready() { return send_message(Array{Value("DLMessageDeviceReady")}); }

Mb2Sim& Mb2Sim::version_exchange() {
  // Queues three steps; nothing is sent until a connection runs them.
  return send_version(400, 0).expect_versions_ok().send_device_ready();
}

Mb2Sim& Mb2Sim::expect_hello() {
  return add([this](Ctx& c) {
    auto v = read_frame(c, "the Hello");
    if (!v) return false;
    const Array* a = v->as_array();
    if (a == nullptr || a->size() != 2 || !((*a)[0] == Value("DLMessageProcessMessage")) ||
        (*a)[1].as_dictionary() == nullptr)
      return fail("Hello frame " + plist_text(*v));
    const Dictionary& d = *(*a)[1].as_dictionary();
    // The key lists are compared first: that fixes the number, names and order of the keys, and
    // makes it sure that both find() calls below have a result to dereference.
    if (keys_of(d) != std::vector<std::string>{"MessageName", "SupportedProtocolVersions"} ||
        !(*d.find("MessageName") == Value("Hello")) ||
        !(*d.find("SupportedProtocolVersions") == Value(Array{Value(2.0), Value(2.1)})))
      return fail("Hello " + plist_text(*v));
    log("recv Hello 2.0,2.1");
    return true;
  });
}

Mb2Sim& Mb2Sim::answer_hello(Dictionary reply) {
  return send_message(Array{Value("DLMessageProcessMessage"), Value(std::move(reply))});
}

// Queues the expected request and a successful answer that names the chosen protocol version.
Mb2Sim& Mb2Sim::hello(double version) {
  return expect_hello().answer_hello(Dictionary{{"MessageName", Value("Response")},
                                                {"ErrorCode", Value(0)},
                                                {"ProtocolVersion", Value(version)}});
}

Mb2Sim& Mb2Sim::expect_backup_request(std::string target, std::optional<std::string> source,
                                      bool force_full) {
  return add([this, target, source, force_full](Ctx& c) {
    auto v = read_frame(c, "the Backup request");
    if (!v) return false;
    const Array* a = v->as_array();
    if (a == nullptr || a->size() != 2 || !((*a)[0] == Value("DLMessageProcessMessage")) ||
        (*a)[1].as_dictionary() == nullptr)
      return fail("Backup frame " + plist_text(*v));
    // Built per connection as the exact dictionary wanted. Without a source or force_full the key
    // must be missing altogether, since an extra key fails the comparison.
    Dictionary want;
    want.insert_or_assign("MessageName", Value("Backup"));
    want.insert_or_assign("TargetIdentifier", Value(target));
    if (source) want.insert_or_assign("SourceIdentifier", Value(*source));
    if (force_full)
      want.insert_or_assign("Options", Value(Dictionary{{"ForceFullBackup", Value(true)}}));
    const Dictionary& got = *(*a)[1].as_dictionary();
    // The key lists are compared as well as the dictionaries, so a different key order is a
    // failure too.
    if (keys_of(got) != keys_of(want) || !(got == want))
      return fail("Backup request " + plist_text(*v));
    {
      std::lock_guard lk(m_);
      process_messages_.push_back(got);
    }
    log("recv Backup " + joined(keys_of(got)));
    return true;
  });
}

// Takes a process message with any dictionary and keeps it for process_messages(). The name is
// only logged, as "?" if it is missing or not text.
Mb2Sim& Mb2Sim::expect_process_message() {
  return add([this](Ctx& c) {
    auto v = read_frame(c, "a process message");
    if (!v) return false;
    const Array* a = v->as_array();
    if (a == nullptr || a->size() != 2 || !((*a)[0] == Value("DLMessageProcessMessage")) ||
        (*a)[1].as_dictionary() == nullptr)
      return fail("process message " + plist_text(*v));
    const Dictionary& d = *(*a)[1].as_dictionary();
    const Value* name = d.find("MessageName");
    log("recv process message " +
        (name && name->as_string() ? *name->as_string() : std::string("?")));
    std::lock_guard lk(m_);
    process_messages_.push_back(d);
    return true;
  });
}

Mb2Sim& Mb2Sim::send_message(Array message, Delivery delivery) {
  // Copied out before the message is moved into the encoder below.
  std::string name =
      !message.empty() && message[0].as_string() ? *message[0].as_string() : "message";
  // Encoded once while the script is built, so each connection gets the same bytes. If encoding
  // fails, the step sends a frame of length zero.
  auto body = wire::encode_plist_binary(Value(std::move(message)));
  std::vector<std::uint8_t> bytes = body ? std::move(*body) : std::vector<std::uint8_t>{};
  return add([this, name, bytes, delivery](Ctx& c) {
    std::vector<std::uint8_t> frame;
    put_u32_be(frame, static_cast<std::uint32_t>(bytes.size()));
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    if (!deliver(c, frame, delivery)) return false;
    log("send " + name);
    return true;
  });
}

Mb2Sim& Mb2Sim::send_value(const Value& value, Delivery delivery) {
  auto body = wire::encode_plist_binary(value);
  return send_frame(body ? *body : std::vector<std::uint8_t>{}, delivery);
}

// The body is sent as given, behind its true length, so a script can send a well-framed body that
// is no property list.
Mb2Sim& Mb2Sim::send_frame(std::span<const std::uint8_t> body, Delivery delivery) {
  std::vector<std::uint8_t> frame;
  put_u32_be(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return add([this, frame, delivery](Ctx& c) {
    if (!deliver(c, frame, delivery)) return false;
    // The four bytes of the length prefix are left out of the logged size.
    log(fmt::format("send frame of {} bytes", frame.size() - 4));
    return true;
  });
}

// No length is put in front, so a script can send a broken or partial frame.
Mb2Sim& Mb2Sim::send_raw(std::span<const std::uint8_t> bytes, Delivery delivery) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return add([this, copy, delivery](Ctx& c) {
    if (!deliver(c, copy, delivery)) return false;
    log(fmt::format("send {} raw bytes", copy.size()));
    return true;
  });
}

Mb2Sim& Mb2Sim::upload(const UploadBytes& stream, Delivery delivery) {
  // Queues a step of its own ahead of the stream. The delivery applies to the stream only; this
  // message goes out with the default one.
  send_message(Array{Value("DLMessageUploadFiles"), Value(Dictionary{}), Value(0.5)});
  std::vector<std::uint8_t> copy = stream.bytes();
  return add([this, copy, delivery](Ctx& c) {
    if (!deliver(c, copy, delivery)) return false;
    log(fmt::format("send upload stream of {} bytes", copy.size()));
    return true;
  });
}

Mb2Sim& Mb2Sim::expect_status() {
  return add([this](Ctx& c) {
    auto v = read_frame(c, "a status response");
    if (!v) return false;
    const Array* a = v->as_array();
    // The last element may be a dictionary or an integer. For an integer the status keeps an empty
    // dictionary beside it, so a reader can tell the forms apart by the optional.
    if (a == nullptr || a->size() != 4 || !((*a)[0] == Value("DLMessageStatusResponse")) ||
        !(*a)[1].as_integer() || (*a)[2].as_string() == nullptr ||
        ((*a)[3].as_dictionary() == nullptr && !(*a)[3].as_integer()))
      return fail("status response " + plist_text(*v));
    Mb2Status s{*(*a)[1].as_integer(), *(*a)[2].as_string(),
                (*a)[3].as_dictionary() ? *(*a)[3].as_dictionary() : wire::plist::Dictionary{},
                (*a)[3].as_integer()};
    log(fmt::format("recv status {} {}", s.code.to_string(), s.text));
    std::lock_guard lk(m_);
    statuses_.push_back(std::move(s));
    return true;
  });
}

// Reads files until a zero path length: each is a path followed by blocks, up to an end-of-file or
// an error block. The list is stored only once the stream has ended properly; a failure on the way
// drops the files read so far.
Mb2Sim& Mb2Sim::expect_download() {
  return add([this](Ctx& c) {
    std::vector<Mb2Download> files;
    // One buffer serves all blocks. The length test below keeps a payload to at most 32767 bytes,
    // so it fits.
    std::vector<std::uint8_t> payload(32768);
    for (;;) {
      std::uint8_t len_bytes[4];
      if (!c.stream.read_exact(len_bytes, 4))
        return fail("the host closed inside a download stream");
      const std::uint32_t len = get_u32(len_bytes);
      if (len == 0) break;
      if (len > kMaxPath) return fail(fmt::format("download path of {} bytes", len));
      Mb2Download f;
      f.path.resize(len);
      if (!c.stream.read_exact(reinterpret_cast<std::uint8_t*>(f.path.data()), len))
        return fail("the host closed inside a download path");
      for (bool open = true; open;) {
        std::uint8_t head[5];
        if (!c.stream.read_exact(head, 5)) return fail("the host closed inside a download block");
        const std::uint32_t block_len = get_u32(head);
        // Zero must be refused, as taking off the code byte would wrap around to a huge size.
        if (block_len == 0 || block_len > 32768)
          return fail(fmt::format("download block length {}", block_len));
        f.block_lengths.push_back(block_len);
        const std::size_t n = block_len - 1;
        if (!c.stream.read_exact(payload.data(), n))
          return fail("the host closed inside a download block");
        switch (head[4]) {
          case 0x0C: {
            if (n == 0) return fail("an empty download data block");
            // Keeps the first kKept bytes of a file while length counts all of them. The inner
            // minimum keeps the subtraction from wrapping once the file is longer: were kKept 100,
            // a file at 90 would keep 10 bytes of a block of 30, and then none.
            const std::size_t kept = std::min<std::uint64_t>(
                n, Mb2Download::kKept - std::min<std::uint64_t>(f.length, Mb2Download::kKept));
            f.data.insert(f.data.end(), payload.begin(), payload.begin() + kept);
            f.length += n;
            break;
          }
          case 0x00:
            // The end-of-file block has length 1, the code alone.
            if (n != 0) return fail("an end-of-file block with payload");
            f.complete = true;
            open = false;
            break;
          // Ends the file as the end-of-file block does, but leaves complete false and keeps the
          // host's text.
          case 0x06:
            f.error_text = std::string(payload.begin(), payload.begin() + n);
            open = false;
            break;
          default:
            return fail(fmt::format("download block code {}", head[4]));
        }
      }
      // The block loop ends only with complete set or with an error text, so the text can be read
      // here when complete is false.
      log(fmt::format("recv download {} {} bytes {}", f.path, f.length,
                      f.complete ? std::string("complete") : "error " + *f.error_text));
      files.push_back(std::move(f));
    }
    log(fmt::format("recv download end ({} files)", files.size()));
    std::lock_guard lk(m_);
    downloads_.push_back(std::move(files));
    return true;
  });
}

Mb2Sim& Mb2Sim::expect_disconnect() {
  return add([this](Ctx& c) {
    auto v = read_frame(c, "DLMessageDisconnect");
    if (!v) return false;
    if (!(*v == Value(Array{Value("DLMessageDisconnect"), Value("___EmptyParameterString___")})))
      return fail("disconnect " + plist_text(*v));
    log("recv DLMessageDisconnect");
    return true;
  });
}

// Here the failed read is the good outcome. Setting closed makes serve() skip its own wait for the
// host.
Mb2Sim& Mb2Sim::expect_close() {
  return add([this](Ctx& c) {
    std::uint8_t b = 0;
    if (c.stream.read_exact(&b, 1)) {
      c.stream.wait_for_close();
      return fail("the host sent bytes instead of closing");
    }
    log("host closed");
    c.closed = true;
    return true;
  });
}

// Sends nothing and holds the connection until the host gives up, for a host that must time out by
// itself.
Mb2Sim& Mb2Sim::silence() {
  return add([this](Ctx& c) {
    log("silent");
    c.stream.wait_for_close();
    log("host closed");
    c.closed = true;
    return true;
  });
}

Mb2Sim& Mb2Sim::pause() {
  return add([this](Ctx&) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return releases_ > 0; });
    // Takes one release from the counter that deliver() also uses, so each release() lets one wait
    // through, and one given early is kept for the next.
    --releases_;
    return true;
  });
}

Mb2Sim& Mb2Sim::close() {
  return add([this](Ctx& c) {
    log("close");
    // Only marks the end; serve() shuts the connection down after it has counted the script as
    // finished.
    c.closed = true;
    return true;
  });
}

// Runs any code against the stream as a step. The text is logged before it starts and becomes the
// problem if it answers false.
Mb2Sim& Mb2Sim::step(std::string what, std::function<bool(DeviceStream&)> body) {
  return add([this, what, body](Ctx& c) {
    log(what);
    return body(c.stream) || fail(what);
  });
}

void Mb2Sim::release() {
  {
    std::lock_guard lk(m_);
    ++releases_;
  }
  // Everyone is woken because steps and wait_finished() wait on the same condition variable for
  // different things.
  cv_.notify_all();
}

// Counts the scripts that ended on any connection since the simulator was made, failed ones
// included, and answers false when the limit passes first.
bool Mb2Sim::wait_finished(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return finished_ >= n; });
}

// A copy taken under the lock, as in the accessors below, so a test can look while a connection is
// still adding.
std::vector<std::string> Mb2Sim::problems() const {
  std::lock_guard lk(m_);
  return problems_;
}

std::vector<Mb2Status> Mb2Sim::statuses() const {
  std::lock_guard lk(m_);
  return statuses_;
}

std::vector<std::vector<Mb2Download>> Mb2Sim::downloads() const {
  std::lock_guard lk(m_);
  return downloads_;
}

std::vector<Dictionary> Mb2Sim::process_messages() const {
  std::lock_guard lk(m_);
  return process_messages_;
}

std::vector<Value> Mb2Sim::received() const {
  std::lock_guard lk(m_);
  return received_;
}

}  // namespace lk::testkit
