/*
 * Turns a device's backup encryption off by sending a ChangePassword message that holds only the
 * old password, then answering the DeviceLink commands the device issues until it returns a final
 * code. The order is fixed: encryption state, preflight, version exchange, hello, secret message,
 * exchange loop, teardown, and only then the turning of the end into an outcome. The exchange
 * borrows the channel and the notification queue, so it must be over before both are moved into
 * the teardown. Code 0 counts as success unless a second read of the state still says
 * will_encrypt.
 */
#include "lk/backup/encryption/turn_off.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lk/backup/engine/teardown.hpp"
#include "lk/base/channel.hpp"
#include "lk/base/log.hpp"
#include "lk/base/time.hpp"
#include "lk/devicelink/message.hpp"
#include "lk/devicelink/status.hpp"
#include "lk/devicelink/stream.hpp"
#include "lk/wire/deadline.hpp"

namespace lk::backup {

namespace {

using devicelink::DeviceLinkChannel;
using devicelink::DeviceLinkError;
using devicelink::DlFileError;
using devicelink::DlMessage;
using devicelink::DlStatus;
using wire::CancelToken;

constexpr std::string_view kTarget = "lk_backup::encryption";
constexpr std::string_view kPresentedNotification = "com.apple.LocalAuthentication.ui.presented";

// How the exchange ended: the device's final ErrorCode, or an error of the exchange itself.
struct ExchangeEnd {
  // The two factories fill exactly one of these. A default-constructed end has neither, so
  // change_password must assign one on each path before it reads them.
  std::optional<std::int64_t> code;
  std::optional<BackupError> error;
  [[nodiscard]] static ExchangeEnd final_code(std::int64_t c) { return {c, std::nullopt}; }
  [[nodiscard]] static ExchangeEnd failed(BackupError e) { return {std::nullopt, std::move(e)}; }
};

class Exchange {
 public:
  // Only references and a plain pointer are kept: request, channel, queue and token must outlive
  // the exchange. The queue may be null, and then only the fallback time can trigger the
  // confirmation.
  Exchange(const TurnOffRequest& request, DeviceLinkChannel& channel,
           NotificationReceiver* notifications, bool passcode, const CancelToken& token)
      : request_(request),
        channel_(channel),
        notifications_(notifications),
        passcode_(passcode),
        token_(token) {}

  // Both limits count from sent_at, not from the last message, so a device that keeps sending
  // commands does not extend them. The loop ends with a final code, a failed answer, a cancel or
  // the deadline.
  ExchangeEnd run(base::Instant sent_at) {
    // Saturating, so that a very large limit cannot overflow into a deadline that has already
    // passed.
    const base::Instant deadline = base::saturating_add(sent_at, request_.tuning.exchange_limit);
    for (;;) {
      take_notifications();
      // Without a word from the device that its prompt is showing, the caller is told to confirm
      // anyway once confirm_fallback has passed. This applies to a device with a passcode only;
      // without one, a notification is the sole trigger.
      if (passcode_ && !confirmed_ &&
          base::MonoClock::now() - sent_at >= request_.tuning.confirm_fallback)
        confirm();
      // Checked before the deadline, so a run that is both cancelled and late reports the cancel.
      if (token_.is_cancelled()) return ExchangeEnd::failed(BackupError::cancelled());
      if (base::MonoClock::now() >= deadline)
        return ExchangeEnd::failed(BackupError::device_timeout());
      auto received = channel_.receive_message(token_);
      if (!received) {
        const DeviceLinkError& e = received.error();
        if (const auto* bad = e.get<DeviceLinkError::BadArguments>()) {
          LK_WARN(kTarget, "device command with bad arguments during ChangePassword",
                  {"message_name", bad->message}, {"detail", e.display()});
          // A command that could not be parsed is still answered, with "not supported", and the
          // exchange goes on; other receive errors end it.
          if (auto failed = answer_unsupported()) return std::move(*failed);
          continue;
        }
        return ExchangeEnd::failed(from_change_password_error(std::move(received.error())));
      }
      // No message this time round: the loop returns to the notifications, the fallback, the
      // cancel and the deadline.
      if (!*received) continue;
      // An empty answer from handle means that the command was dealt with and the exchange
      // continues.
      if (auto end = handle(**received)) return std::move(*end);
    }
  }

  [[nodiscard]] bool confirmed() const { return confirmed_; }

 private:
  // The flag is set before the callback runs, and both callers test it first, so on_confirm runs
  // at most once per exchange.
  void confirm() {
    confirmed_ = true;
    if (request_.on_confirm) request_.on_confirm();
  }

  // Empties the queue on each call; names other than the presented one are dropped.
  void take_notifications() {
    if (notifications_ == nullptr) return;
    while (auto name = notifications_->try_recv()) {
      if (*name == kPresentedNotification && !confirmed_) confirm();
    }
  }

  // Returns nothing when the status went out, else the end of the exchange. handle passes this
  // straight on as its own answer.
  std::optional<ExchangeEnd> send_status(const DlStatus& status) {
    if (auto sent = channel_.send_status_response(status); !sent)
      return ExchangeEnd::failed(from_change_password_error(std::move(sent.error())));
    return std::nullopt;
  }

  std::optional<ExchangeEnd> answer_unsupported() {
    return send_status(devicelink::file_error_status(DlFileError::OperationNotSupported));
  }

  std::optional<ExchangeEnd> handle(DlMessage& message) {
    using K = DlMessage::Kind;
    switch (message.kind()) {
      case K::VersionExchange:
      case K::DeviceReady:
        return ExchangeEnd::failed(
            BackupError::protocol_error("DeviceLink handshake message inside the loop"));
      case K::ProcessMessage: {
        auto result = request_.formats.read_final_result(
            message.get<DlMessage::ProcessMessage>()->dictionary);
        if (!result) return ExchangeEnd::failed(BackupError::protocol_error(result.error()));
        // The prompt's notification may have been queued while the loop was waiting for this very
        // message; without this last look the confirmation would be missed.
        take_notifications();
        return ExchangeEnd::final_code(result->code);
      }
      case K::DownloadFiles: {
        // The flow keeps no files: every one the device asks for is missing.
        std::vector<devicelink::DownloadItem> items;
        for (auto& path : message.get<DlMessage::DownloadFiles>()->paths)
          items.push_back(
              devicelink::DownloadItem::failed(std::move(path), DlFileError::NoSuchFile));
        // The status that send_files yields is what the device gets as the reply to its request.
        auto status = channel_.send_files(devicelink::download_items(std::move(items)), token_);
        if (!status)
          return ExchangeEnd::failed(from_change_password_error(std::move(status.error())));
        return send_status(*status);
      }
      case K::UploadFiles: {
        // The upload comes over the same channel as the next command, so it is read to its End
        // before the success status is sent.
        if (auto failed = drain_upload()) return failed;
        return send_status(DlStatus{});
      }
      case K::GetFreeDiskSpace: {
        DlStatus reply;
        // A fixed figure, not a measured one: nothing the device uploads here is stored.
        reply.integer_payload = wire::plist::Integer::from_u64(kChangePasswordFreeSpace);
        return send_status(reply);
      }
      // The cause is provisional: change_password probes for the device after the teardown and
      // puts the probed cause in its place.
      case K::Disconnect:
        return ExchangeEnd::failed(BackupError::device_disconnected(DisconnectCause::LinkLost));
      case K::PurgeDiskSpace:
      case K::ContentsOfDirectory:
      case K::CreateDirectory:
      case K::MoveItems:
      case K::RemoveItems:
      case K::CopyItem:
      case K::Unknown:
        break;
    }
    LK_WARN(kTarget, "unexpected device command during ChangePassword",
            {"message_name", std::string(devicelink::message_name(message))});
    return answer_unsupported();
  }

  // Reads an upload to its end and keeps nothing of it.
  std::optional<ExchangeEnd> drain_upload() {
    auto stream = channel_.upload_stream();
    for (;;) {
      if (token_.is_cancelled()) return ExchangeEnd::failed(BackupError::cancelled());
      auto event = stream->next_event(token_);
      if (!event) return ExchangeEnd::failed(from_change_password_error(std::move(event.error())));
      // Other events, and waits that bring none, are passed over until End arrives.
      if (*event && (*event)->is<devicelink::UploadEvent::End>()) return std::nullopt;
    }
  }

  const TurnOffRequest& request_;
  DeviceLinkChannel& channel_;
  NotificationReceiver* notifications_;
  bool passcode_;
  const CancelToken& token_;
  bool confirmed_ = false;
};

// Called for non-zero codes only, and its error is returned as it stands. For 200 and 201 the
// LinkLost cause is therefore final, since the presence probe runs only when the exchange itself
// failed.
BackupError final_code_error(std::int64_t code) {
  switch (code) {
    case 22:
      return BackupError::of(BackupError::Kind::EncryptionRequiredByPolicy);
    case 200:
    case 201:
      return BackupError::device_disconnected(DisconnectCause::LinkLost);
    case 208:
      return BackupError::device_locked();
    default:
      return BackupError::device_error(code);
  }
}

// Tells the teardown whether the channel can still be used. A final code never gets here: with
// code 208, end.error is empty and the teardown receives false.
bool leaves_channel_unusable(const BackupError& e) {
  using K = BackupError::Kind;
  switch (e.kind()) {
    case K::ProtocolError:
    case K::DeviceDisconnected:
    case K::DeviceTimeout:
    case K::Cancelled:
      return true;
    default:
      return false;
  }
}

Result<TurnOffOutcome, BackupError> change_password(const TurnOffRequest& request,
                                                    base::SecretString& password,
                                                    const CancelToken& token) {
  auto state = request.device.read_encryption_state(request.udid, token);
  if (!state) return make_unexpected(std::move(state.error()));
  if (state->requires_encryption == true)
    return make_unexpected(BackupError::of(BackupError::Kind::EncryptionRequiredByPolicy));
  // True in the outcome marks encryption that was off already; no session is opened and the
  // password is not sent.
  if (state->will_encrypt == false) return TurnOffOutcome{true};

  auto prepared = request.device.preflight(request.udid, true, std::nullopt, token);
  if (!prepared) return make_unexpected(std::move(prepared.error().error));
  const std::optional<std::uint32_t> device_id = prepared->info.device_id;
  // A device that does not say whether it has a passcode is treated as having none, which turns
  // the confirmation fallback off.
  const bool passcode = prepared->info.password_protected.value_or(false);
  std::unique_ptr<DeviceLinkChannel> owned_channel = std::move(prepared->channel);
  NotificationHandle notifications =
      spawn_notification_thread(std::move(prepared->services), token, request.start_thread);
  // Valid only until owned_channel is moved into the teardown below.
  DeviceLinkChannel& channel = *owned_channel;

  ExchangeEnd end;
  if (auto v =
          channel.exchange_versions(wire::deadline_after(request.tuning.handshake_deadline), token);
      !v) {
    end = ExchangeEnd::failed(from_device_link_error(std::move(v.error())));
  } else if (auto h = channel.hello(wire::deadline_after(request.tuning.handshake_deadline), token);
             !h) {
    end = ExchangeEnd::failed(from_device_link_error(std::move(h.error())));
  } else {
    auto message = change_password_request(request.udid, password);
    auto sent = channel.send_secret_process_message(message);
    if (!sent) {
      end = ExchangeEnd::failed(from_device_link_error(std::move(sent.error())));
    } else {
      // Taken after the send, so that the time spent on the handshake does not count against the
      // exchange limits.
      const base::Instant sent_at = base::MonoClock::now();
      Exchange exchange(request, channel, notifications.queue ? &*notifications.queue : nullptr,
                        passcode, token);
      end = exchange.run(sent_at);
    }
  }

  // Reached after a failed handshake as well as after a finished exchange, and before the results
  // are judged, so no return below leaves the session open.
  tear_down_session(std::move(owned_channel), std::move(notifications),
                    end.error && leaves_channel_unusable(*end.error),
                    request.tuning.teardown_budget, request.start_thread);

  if (end.code) {
    if (*end.code != 0) return make_unexpected(final_code_error(*end.code));
    // The device has already made the change, so a cancel of the caller's token must not stop this
    // check.
    const CancelToken fresh;
    auto after = request.device.read_encryption_state(request.udid, fresh);
    // A state that cannot be read does not undo the device's own report of success; it is only
    // logged.
    if (!after) {
      LK_WARN(kTarget, "could not re-read the encryption state after disabling it",
              {"error", base::log::display(after.error())});
    } else if (after->will_encrypt == true) {
      return make_unexpected(
          BackupError::protocol_error("the device reported success but encryption is still on"));
    }
    return TurnOffOutcome{false};
  }
  BackupError error = std::move(*end.error);
  if (error.kind() == BackupError::Kind::DeviceDisconnected)
    return make_unexpected(BackupError::device_disconnected(
        disconnect_cause(probe_device_presence(request.device, request.udid, device_id, token,
                                               request.tuning.probe_deadline)
                             .verdict)));
  // The plain cancel is replaced by the error that fits the reason recorded in the token.
  if (error.is_cancelled()) return make_unexpected(error_for_cancel_reason(token.reason()));
  return make_unexpected(std::move(error));
}

}  // namespace

wire::plist::Dictionary change_password_request(std::string_view udid,
                                                const base::SecretString& password) {
  // The text is built on the heap (never in a string's inline buffer), so that the move into
  // the dictionary leaves no copy behind, and the dictionary's wipe reaches every byte.
  std::string old;
  // A password of 4 characters would fit a string's inline buffer, and moving such a string copies
  // the bytes. Reserving at least 32 forces a heap block, which the move hands over whole.
  old.reserve(std::max<std::size_t>(password.size(), 32));
  old.assign(password.view());
  wire::plist::Dictionary message;
  message.insert_or_assign("MessageName", wire::plist::Value("ChangePassword"));
  message.insert_or_assign("TargetIdentifier", wire::plist::Value(udid));
  message.insert_or_assign("OldPassword", wire::plist::Value(std::move(old)));
  return message;
}

Result<TurnOffOutcome, BackupError> turn_encryption_off(const TurnOffRequest& request,
                                                        base::SecretString password,
                                                        const CancelToken& token) {
  auto result = change_password(request, password, token);
  // Wiped after success and failure alike, as change_password only borrows it.
  password.wipe();
  return result;
}

}  // namespace lk::backup
