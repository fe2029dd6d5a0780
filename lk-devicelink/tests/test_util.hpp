// Helpers of the DeviceLink tests: frames, event texts, byte sources.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/stream.hpp"
#include "lk/testkit/memory_transport.hpp"
#include "lk/wire/plist.hpp"

namespace lk::devicelink::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame_of(const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(body.size() >> 24),
               static_cast<std::uint8_t>(body.size() >> 16),
               static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes frame(const wire::plist::Value& v) { return frame_of(*wire::encode_plist_binary(v)); }

// One text per event: "start dev -> host", "data N", "complete", "error TEXT",
// "end", or the error's display text after "fail ".
inline std::string event_text(const Result<std::optional<UploadEvent>, DeviceLinkError>& r) {
  if (!r) return "fail " + r.error().display();
  if (!*r) return "none";
  const UploadEvent& e = **r;
  if (const auto* s = e.get<UploadEvent::FileStart>())
    return "start " + s->device_path + " -> " + s->host_path;
  if (const auto* d = e.get<UploadEvent::Data>()) return fmt::format("data {}", d->bytes.size());
  if (e.is<UploadEvent::FileComplete>()) return "complete";
  if (const auto* x = e.get<UploadEvent::DeviceError>()) return "error " + x->text;
  return "end";
}

// Every event until the end or a failure; time-outs are skipped. Data pieces
// are joined per file when `join_data` is set, so that differently cut reads
// compare equal.
inline std::vector<std::string> drain(UploadStream& s, bool join_data = false,
                                      std::string* content = nullptr) {
  std::vector<std::string> out;
  wire::CancelToken token;
  std::size_t joined = 0;
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto r = s.next_event(token);
    if (r && !*r) continue;
    if (r && (*r)->is<UploadEvent::Data>()) {
      const auto bytes = (*r)->get<UploadEvent::Data>()->bytes;
      if (content) content->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (join_data) {
        joined += bytes.size();
        continue;
      }
    } else if (joined > 0) {
      out.push_back(fmt::format("data {}", joined));
      joined = 0;
    }
    out.push_back(event_text(r));
    if (!r || (*r)->is<UploadEvent::End>()) break;
  }
  return out;
}

// A file's contents for send_files: reads at most `max_read` bytes at once,
// fails the read numbered `fail_at` (from 1) with `failure`, and notes where
// each read landed.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes data, std::size_t max_read = 0)
      : data_(std::move(data)), max_read_(max_read) {}
  MemorySource& fail_read(int at, wire::IoError e) {
    fail_at_ = at;
    failure_ = std::move(e);
    return *this;
  }
  Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (landings_) landings_->push_back(buf.data());
    if (reads_ == fail_at_) return make_unexpected(failure_);
    std::size_t n = std::min(buf.size(), data_.size() - at_);
    if (max_read_ > 0) n = std::min(n, max_read_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  std::vector<const std::uint8_t*>* landings_ = nullptr;

 private:
  Bytes data_;
  std::size_t max_read_;
  std::size_t at_ = 0;
  int reads_ = 0;
  int fail_at_ = 0;
  wire::IoError failure_;
};

// Lends a transport that the test keeps, so what was written can be read after
// the connection has dropped its transport.
class Borrowed final : public wire::Transport {
 public:
  explicit Borrowed(wire::Transport& t) : t_(t) {}
  base::FmtResult describe(base::Formatter& f) const override { return t_.describe(f); }
  Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override {
    return t_.read(buf);
  }
  Result<std::size_t, wire::IoError> write(std::span<const std::uint8_t> buf) override {
    return t_.write(buf);
  }
  Result<void, wire::IoError> flush() override { return t_.flush(); }
  Result<void, wire::IoError> set_read_timeout(std::optional<std::chrono::nanoseconds> d) override {
    return t_.set_read_timeout(d);
  }
  Result<void, wire::IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> d) override {
    return t_.set_write_timeout(d);
  }
  void set_read_deadline(std::optional<base::Instant> until) override {
    read_deadline_ = until;
    t_.set_read_deadline(until);
  }
  void set_operation_cancel(std::optional<wire::CancelToken> token) override {
    operation_cancel_ = token;
    t_.set_operation_cancel(std::move(token));
  }
  std::shared_ptr<wire::CancelHook> waker() const override { return t_.waker(); }
  std::string description() const override { return t_.description(); }

 private:
  wire::Transport& t_;
};

inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

}  // namespace lk::devicelink::testing
