// DeviceLink messages and upload streams on one connection, as the serve loop reads them: after
// each "DLMessageUploadFiles" the raw upload stream follows in the same bytes, then messages
// again. The bytes are read twice: whole, and cut into runs with read time-outs between them
// (the first two bytes: how many bytes a read gives, and the run length). Both readings must
// see the same messages, the same upload events with the same data, and the same end: the
// read-ahead layer the two readers share must never lose or shift a byte.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/message.hpp"
#include "lk/devicelink/stream.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace {

using lk::devicelink::DeviceLinkConnection;
using lk::devicelink::DeviceLinkError;
using lk::devicelink::DlMessage;
using lk::devicelink::UploadEvent;
using lk::testkit::MemoryTransport;

void check(bool ok) {
  if (!ok) std::abort();
}

void add(std::vector<std::string>& trace, std::string entry) {
  // Data arrives in pieces of whatever was read; only the bytes and their order count.
  if (entry.starts_with("D:") && !trace.empty() && trace.back().starts_with("D:")) {
    trace.back() += entry.substr(2);
  } else {
    trace.push_back(std::move(entry));
  }
}

// Upload events until the stream's end; false when reading must stop.
bool read_upload(DeviceLinkConnection& connection, const lk::wire::CancelToken& token,
                 std::vector<std::string>& trace) {
  auto stream = connection.upload_stream();
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = stream->next_event(token);
    if (!r) {
      add(trace, "upload error: " + r.error().display());
      return false;
    }
    if (!*r) continue;
    const UploadEvent& ev = **r;
    if (const auto* s = ev.get<UploadEvent::FileStart>()) {
      add(trace, "S:" + s->device_path + "\n" + s->host_path);
    } else if (const auto* d = ev.get<UploadEvent::Data>()) {
      check(!d->bytes.empty());
      add(trace, "D:" + std::string(d->bytes.begin(), d->bytes.end()));
    } else if (ev.is<UploadEvent::FileComplete>()) {
      add(trace, "C");
    } else if (const auto* e = ev.get<UploadEvent::DeviceError>()) {
      add(trace, "E:" + e->text);
    } else {
      add(trace, "X");
      return true;
    }
  }
  check(false);
  return false;
}

std::vector<std::string> read_all(std::unique_ptr<MemoryTransport> transport) {
  DeviceLinkConnection connection(std::move(transport));
  lk::wire::CancelToken token;
  std::vector<std::string> trace;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = connection.receive_message(token);
    if (!r) {
      const DeviceLinkError& e = r.error();
      add(trace, "message error: " + e.display());
      // A frame that is no message was consumed whole: the channel is still in step.
      if (e.kind() == DeviceLinkError::Kind::Plist ||
          e.kind() == DeviceLinkError::Kind::NotDeviceLinkMessage ||
          e.kind() == DeviceLinkError::Kind::BadArguments) {
        continue;
      }
      return trace;
    }
    if (!*r) continue;
    add(trace, "M:" + std::string(lk::devicelink::message_name(**r)));
    if ((*r)->get<DlMessage::UploadFiles>() != nullptr && !read_upload(connection, token, trace))
      return trace;
  }
  check(false);
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_read = data[0] % 8;
  const std::size_t run = 1 + data[1] % 32;
  std::span<const std::uint8_t> bytes(data + 2, size - 2);

  auto whole = std::make_unique<MemoryTransport>();
  whole->then_bytes({bytes.begin(), bytes.end()});
  whole->then_eof();

  auto cut = std::make_unique<MemoryTransport>(max_read);
  for (std::size_t at = 0; at < bytes.size(); at += run) {
    auto piece = bytes.subspan(at, std::min(run, bytes.size() - at));
    cut->then_bytes({piece.begin(), piece.end()});
    if ((piece[0] & 1) != 0) cut->then_timeout();
  }
  cut->then_eof();

  check(read_all(std::move(whole)) == read_all(std::move(cut)));
  return 0;
}
