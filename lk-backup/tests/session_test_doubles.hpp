// Doubles for the device session's tests: one timeline that the device's
// services and its DeviceLink channel write to from whichever thread, services
// that wait for their stop and can hang in their release, a channel that adds
// scripted setup answers to the serve loop's scripted channel, and formats whose
// Status.plist state and Info.plist bytes the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/cancel_wait.hpp"
#include "lk/backup/engine/ports.hpp"
#include "serve_test_doubles.hpp"

namespace lk::backup::session_testing {

class Timeline {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lk(m_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::lock_guard lk(m_);
    return entries_;
  }
  // Waits until `entry` was added; false after `limit`.
  bool wait_for(const std::string& entry,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    });
  }
  // Blocks shut_down until released.
  void hold_release() {
    std::lock_guard lk(m_);
    held_ = true;
  }
  void let_release() {
    {
      std::lock_guard lk(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void wait_released() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !held_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
  bool held_ = false;
};

// Relays nothing; waits for its stop, then releases (or hangs while held).
class TimelineServices final : public ServiceSession {
 public:
  explicit TimelineServices(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  Result<std::optional<std::string>, services::ServiceError> next_notification(
      const CancelToken& stop) override {
    detail::CancelWait(stop).wait_for(std::chrono::seconds(1));
    if (stop.is_cancelled())
      return make_unexpected(services::ServiceError::transport(wire::TransportError::cancelled()));
    return std::optional<std::string>();
  }
  void shut_down() override {
    timeline_->wait_released();
    timeline_->add("shut_down");
  }

 private:
  std::shared_ptr<Timeline> timeline_;
};

// The serve loop's scripted channel with scripted setup answers; how it is
// closed goes on the timeline.
class TimelineChannel final : public devicelink::DeviceLinkChannel {
 public:
  explicit TimelineChannel(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  serve_testing::ScriptedChannel script;
  std::optional<devicelink::DeviceLinkError> versions_error;
  std::optional<devicelink::DeviceLinkError> hello_error;
  std::optional<devicelink::DeviceLinkError> request_error;
  std::optional<devicelink::DeviceLinkError> disconnect_error;

  Result<void, devicelink::DeviceLinkError> exchange_versions(const wire::Deadline&,
                                                              const wire::CancelToken&) override {
    if (versions_error) return make_unexpected(*versions_error);
    return {};
  }
  Result<double, devicelink::DeviceLinkError> hello(const wire::Deadline&,
                                                    const wire::CancelToken&) override {
    if (hello_error) return make_unexpected(*hello_error);
    return 2.1;
  }
  Result<std::optional<devicelink::DlMessage>, devicelink::DeviceLinkError> receive_message(
      const wire::CancelToken& token) override {
    return script.receive_message(token);
  }
  std::unique_ptr<devicelink::UploadStream> upload_stream() override {
    return script.upload_stream();
  }
  Result<devicelink::DlStatus, devicelink::DeviceLinkError> send_files(
      const devicelink::DownloadItems& items, const wire::CancelToken& token) override {
    return script.send_files(items, token);
  }
  Result<void, devicelink::DeviceLinkError> send_status_response(
      const devicelink::DlStatus& status) override {
    return script.send_status_response(status);
  }
  Result<void, devicelink::DeviceLinkError> send_process_message(wire::plist::Dictionary) override {
    timeline_->add("backup request");
    if (request_error) return make_unexpected(*request_error);
    return {};
  }
  Result<void, devicelink::DeviceLinkError> disconnect() override {
    timeline_->add("disconnect");
    if (disconnect_error) return make_unexpected(*disconnect_error);
    return {};
  }
  void close_without_disconnect() override { timeline_->add("close"); }

 private:
  std::shared_ptr<Timeline> timeline_;
};

// The serve tests' text formats, with a chosen Status.plist state and Info.plist
// bytes.
class SessionFormats final : public FormatsPort {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("SessionFormats"); }
  Result<DevicePath, store::PathRefusal> map_device_path(std::string_view path) const override {
    return text_.map_device_path(path);
  }
  std::optional<ScreeningCategory> classify_path(std::string_view device_path,
                                                 std::string_view host_path) const override {
    return text_.classify_path(device_path, host_path);
  }
  Result<store::StatusPlist, std::string> read_status_plist(
      std::span<const std::uint8_t> bytes) const override {
    auto status = text_.read_status_plist(bytes);
    if (status && state) status->snapshot_state = store::SnapshotState::from_text(*state);
    return status;
  }
  Result<bool, std::string> read_manifest_plist(
      std::span<const std::uint8_t> bytes) const override {
    return text_.read_manifest_plist(bytes);
  }
  Result<FinalResult, std::string> read_final_result(
      const wire::plist::Dictionary& message) const override {
    return text_.read_final_result(message);
  }
  Result<std::optional<std::vector<std::uint8_t>>, std::string> write_info_plist(
      const InfoPlistFacts& facts) const override {
    last_info = facts;
    return info_bytes;
  }

  std::optional<std::string> state;  // the uploaded Status.plist's snapshot state
  Result<std::optional<std::vector<std::uint8_t>>, std::string> info_bytes =
      std::optional<std::vector<std::uint8_t>>();
  mutable std::optional<InfoPlistFacts> last_info;

 private:
  serve_testing::TextFormats text_;
};

}  // namespace lk::backup::session_testing
