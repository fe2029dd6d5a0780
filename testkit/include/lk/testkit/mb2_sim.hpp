// The device's mobilebackup2 service for tests: a per-test script of DeviceLink
// frames, raw upload streams, pauses and closes that runs on each connection to
// the service, with checks of what the host sends (the version answer, Hello,
// the Backup request, status responses, download streams, DLMessageDisconnect).
// Everything it sends and sees goes to the device's timeline under
// "mobilebackup2".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/testkit/device_events.hpp"
#include "lk/wire/plist.hpp"

namespace lk::testkit {

inline constexpr std::string_view kMb2Service = "com.apple.mobilebackup2";

// The bytes of a raw upload stream, record by record and block by block.
class UploadBytes {
 public:
  // The device path record and the host path record of a new file.
  UploadBytes& file(std::string_view device_path, std::string_view host_path);
  // One path record (length and bytes), or only a length field with whatever
  // value.
  UploadBytes& path_record(std::string_view bytes);
  UploadBytes& length(std::uint32_t value);
  // One 0x0C block carrying `bytes`, or the bytes cut into 0x0C blocks of
  // `block` bytes.
  UploadBytes& data(std::span<const std::uint8_t> bytes);
  UploadBytes& data(std::string_view text);
  UploadBytes& data_blocks(std::span<const std::uint8_t> bytes, std::size_t block);
  UploadBytes& eof();                                     // 0x00, length 1
  UploadBytes& device_error(std::string_view text = {});  // 0x0B, the text as payload
  UploadBytes& block(std::uint8_t code, std::span<const std::uint8_t> payload = {});
  UploadBytes& raw(std::span<const std::uint8_t> bytes);
  UploadBytes& end();  // four zero bytes
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// How bytes go out: whole, in pieces of `chunk` bytes (each its own write,
// Nagle off), or cut at `cuts` (offsets) with a `pause()` release awaited
// before each further piece.
struct Delivery {
  std::size_t chunk = 0;
  std::vector<std::size_t> cuts;
  [[nodiscard]] static Delivery whole() { return {}; }
  [[nodiscard]] static Delivery byte_by_byte() { return {1, {}}; }
  [[nodiscard]] static Delivery cut_at(std::vector<std::size_t> cuts) {
    return {0, std::move(cuts)};
  }
};

struct Mb2Status {
  wire::plist::Integer code;
  std::string text;
  wire::plist::Dictionary payload;
  // The free byte count answered to GetFreeDiskSpace rides in place of the
  // dictionary.
  std::optional<wire::plist::Integer> integer_payload;
};

// One file of a download stream as the host wrote it. Every block is read and checked; of the
// bytes only the first kKept are kept, so that a large file does not make the device, rather
// than the host, the cost of its transfer.
struct Mb2Download {
  static constexpr std::size_t kKept = 4u << 20;
  std::string path;
  std::vector<std::uint8_t> data;  // the first kKept bytes
  std::uint64_t length = 0;        // every data byte
  std::vector<std::uint32_t> block_lengths;  // every block's length field, end block included
  bool complete = false;                     // ended by 0x00
  std::optional<std::string> error_text;     // ended by 0x06 with this text
};

// Made with `create` (or `install`): every connection it serves keeps it alive.
class Mb2Sim : public std::enable_shared_from_this<Mb2Sim> {
 public:
  explicit Mb2Sim(DeviceEventLog& events);
  [[nodiscard]] static std::shared_ptr<Mb2Sim> create(DeviceEventLog& events) {
    return std::make_shared<Mb2Sim>(events);
  }
  Mb2Sim(const Mb2Sim&) = delete;
  Mb2Sim& operator=(const Mb2Sim&) = delete;

  // A service spec that runs the script on each connection; `ssl` as
  // StartService announces.
  [[nodiscard]] ServiceSetup spec(bool ssl = false);
  // Adds the service to `device` under its lockdown name.
  static std::shared_ptr<Mb2Sim> install(SimDevice& device, bool ssl = false);

  // --- the script, in order ---
  // ["DLMessageVersionExchange", major, minor].
  Mb2Sim& send_version(std::uint64_t major, std::uint64_t minor, Delivery delivery = {});
  // The host's ["DLMessageVersionExchange", "DLVersionsOk", 400].
  Mb2Sim& expect_versions_ok();
  Mb2Sim& send_device_ready();
  // The three above with 400.0.
  Mb2Sim& version_exchange();
  // The host's Hello process message, checked key by key.
  Mb2Sim& expect_hello();
  Mb2Sim& answer_hello(wire::plist::Dictionary reply);
  // Expects the Hello and accepts it with `version`.
  Mb2Sim& hello(double version = 2.1);
  // The host's Backup request, checked key by key in the order of the request.
  Mb2Sim& expect_backup_request(std::string target,
                                std::optional<std::string> source = std::nullopt,
                                bool force_full = false);
  // Any process message from the host; its dictionary is recorded.
  Mb2Sim& expect_process_message();
  // A DeviceLink message (binary form), or any property list, or a raw frame
  // body.
  Mb2Sim& send_message(wire::plist::Array message, Delivery delivery = {});
  Mb2Sim& send_value(const wire::plist::Value& value, Delivery delivery = {});
  Mb2Sim& send_frame(std::span<const std::uint8_t> body, Delivery delivery = {});
  Mb2Sim& send_raw(std::span<const std::uint8_t> bytes, Delivery delivery = {});
  // ["DLMessageUploadFiles", {}, progress] then the stream.
  Mb2Sim& upload(const UploadBytes& stream, Delivery delivery = {});
  // The host's "DLMessageStatusResponse"; recorded.
  Mb2Sim& expect_status();
  // The host's download stream up to its end marker; recorded.
  Mb2Sim& expect_download();
  // The host's ["DLMessageDisconnect", "___EmptyParameterString___"].
  Mb2Sim& expect_disconnect();
  // The host closes without sending anything more.
  Mb2Sim& expect_close();
  // Reads and drops whatever comes until the host closes.
  Mb2Sim& silence();
  // Waits for one `release()`.
  Mb2Sim& pause();
  // Closes the connection at once.
  Mb2Sim& close();
  // Anything else; false fails the script with `what`.
  Mb2Sim& step(std::string what, std::function<bool(DeviceStream&)> body);

  // --- from the test ---
  void release();
  // Waits until the script ended on `n` connections (the connection then closes
  // or waits for the host to close, as the script's last step says).
  bool wait_finished(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // What went against the script; empty when the host did everything it
  // expected.
  [[nodiscard]] std::vector<std::string> problems() const;
  [[nodiscard]] std::vector<Mb2Status> statuses() const;
  [[nodiscard]] std::vector<std::vector<Mb2Download>> downloads() const;
  [[nodiscard]] std::vector<wire::plist::Dictionary> process_messages() const;
  // Every frame the host sent, decoded.
  [[nodiscard]] std::vector<wire::plist::Value> received() const;
  [[nodiscard]] DeviceEventLog& events() const { return events_; }

 private:
  struct Ctx;
  using Step = std::function<bool(Ctx&)>;
  Mb2Sim& add(Step s);
  void serve(DeviceStream& stream);
  bool deliver(Ctx& c, std::span<const std::uint8_t> bytes, const Delivery& d);
  std::optional<wire::plist::Value> read_frame(Ctx& c, std::string_view expecting);
  void log(std::string what);
  bool fail(std::string what);

  DeviceEventLog& events_;
  std::vector<Step> script_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int releases_ = 0;
  int finished_ = 0;
  std::vector<std::string> problems_;
  std::vector<Mb2Status> statuses_;
  std::vector<std::vector<Mb2Download>> downloads_;
  std::vector<wire::plist::Dictionary> process_messages_;
  std::vector<wire::plist::Value> received_;
};

// The text of a plist value for logs and failures: {"k": 1}, ["a", 2.5], ...
[[nodiscard]] std::string plist_text(const wire::plist::Value& value);

}  // namespace lk::testkit
