#include "lk/backup/live/live_device.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "lk/backup/live/device_session.hpp"
#include "lk/base/log.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/lockdown/mux_port.hpp"
#include "lk/services/afc.hpp"
#include "lk/services/notification_proxy.hpp"
#include "lk/services/sync_lock.hpp"
#include "lk/wire/deadline.hpp"

namespace lk::backup::live {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "lk_backup::live";
constexpr auto kValueBudget = 10s;
constexpr services::SyncLockPolicy kSyncLockRetry{200ms, 50};

// The lockdown connection of a backup and the live check wait longer for usbmuxd than the
// configured defaults; the presence probe waits less.
usbmux::MuxClient with_timeouts(const usbmux::MuxClient& mux, std::chrono::milliseconds connect,
                                std::chrono::milliseconds reply) {
  usbmux::MuxClient c = mux;
  c.config.connect_timeout = connect;
  c.config.reply_timeout = reply;
  return c;
}
usbmux::MuxClient patient(const usbmux::MuxClient& mux) { return with_timeouts(mux, 3s, 12s); }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const usbmux::DeviceRecord* match_listing(const std::vector<usbmux::DeviceRecord>& devices,
                                          std::string_view udid) {
  for (const auto& d : devices) {
    if (d.connection.kind != usbmux::ConnectionType::Kind::Usb) continue;
    if (ascii_equal_ignoring_case(d.udid.normalized, udid)) return &d;
  }
  return nullptr;
}

SetupStep lockdown_step(const lockdown::LockdownError& e, SetupStep otherwise) {
  return e.kind() == lockdown::LockdownError::Kind::Tls ? SetupStep::Tls : otherwise;
}

SetupFailure at_step(BackupError error, std::optional<std::uint32_t> device_id, SetupStep step) {
  return SetupFailure{std::move(error), device_id, SetupFailure::Kind::Other, step};
}

SetupFailure lockdown_failure(lockdown::LockdownError e, std::uint32_t device_id,
                              SetupStep otherwise) {
  const SetupStep step = lockdown_step(e, otherwise);
  return at_step(from_lockdown_failure(std::move(e)), device_id, step);
}

EncryptionFacts encryption_facts(const lockdown::BackupEncryption& e) {
  EncryptionFacts facts;
  if (e.state == lockdown::EncryptionState::On) facts.will_encrypt = true;
  if (e.state == lockdown::EncryptionState::Off) facts.will_encrypt = false;
  facts.requires_encryption = e.required_by_policy;
  return facts;
}

const wire::plist::Dictionary* as_dictionary(const std::optional<wire::plist::Value>& v) {
  return v ? v->as_dictionary() : nullptr;
}

}  // namespace

base::FmtResult ListedDevice::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ListedDevice")
      .field("device_id", device_id)
      .field("serial", serial)
      .field("udid", udid)
      .finish();
}

Result<std::optional<ListedDevice>, BackupError> find_mux_device(const usbmux::MuxClient& mux,
                                                                 std::string_view udid,
                                                                 const wire::CancelToken& token) {
  auto devices = usbmux::MuxClient::list_devices(mux.config, wire::Deadline::none(), token);
  if (!devices)
    return make_unexpected(from_usbmux_failure("list_devices", std::move(devices.error())));
  const usbmux::DeviceRecord* found = match_listing(*devices, udid);
  if (found == nullptr) return std::optional<ListedDevice>();
  return std::optional<ListedDevice>(
      ListedDevice{found->device_id.value, found->udid.as_reported, found->udid.normalized});
}

Result<lockdown::PairRecord, BackupError> read_pair_record_step(const usbmux::MuxClient& mux,
                                                                std::string_view serial,
                                                                const wire::CancelToken& token) {
  auto bytes = usbmux::MuxClient::read_pair_record(mux.config, serial, token);
  if (!bytes)
    return make_unexpected(from_usbmux_failure("read_pair_record", std::move(bytes.error())));
  if (!*bytes) return make_unexpected(BackupError::device_not_trusted("no_pair_record"));
  auto record = lockdown::parse_pair_record(**bytes);
  if (!record) return make_unexpected(BackupError::device_not_trusted("pair_record_unusable"));
  return std::move(*record);
}

Result<LockdownSession, SetupFailure> open_lockdown_session(
    lockdown::TlsConnector& tls, const usbmux::MuxClient& mux, std::string_view udid,
    std::optional<std::uint32_t> expected_id, const wire::CancelToken& token) {
  auto listed = find_mux_device(mux, udid, token);
  if (!listed) {
    return make_unexpected(at_step(std::move(listed.error()), expected_id, SetupStep::ListDevices));
  }
  if (!*listed) {
    return make_unexpected(SetupFailure{BackupError::device_not_found(), expected_id,
                                        SetupFailure::Kind::NotListed, SetupStep::ListDevices});
  }
  const std::uint32_t id = (*listed)->device_id;
  // Another id means the device went away and came back (or another took its place): the
  // session it belonged to is over, whatever its pair record says.
  if (expected_id && *expected_id != id) {
    return make_unexpected(SetupFailure{BackupError::device_disconnected(DisconnectCause::Detached),
                                        expected_id, SetupFailure::Kind::OtherDeviceId,
                                        SetupStep::ListDevices});
  }
  auto record = read_pair_record_step(mux, (*listed)->serial, token);
  if (!record) {
    return make_unexpected(at_step(std::move(record.error()), id, SetupStep::PairRecord));
  }
  auto tunnel = usbmux::MuxClient::connect(mux.config, id, lockdown::kLockdownPort, token);
  if (!tunnel) {
    return make_unexpected(
        lockdown_failure(lockdown::LockdownError::usbmux(tunnel.error()), id, SetupStep::Lockdown));
  }
  auto client = lockdown::LockdownClient::query_type(std::move(*tunnel), id, token);
  if (!client)
    return make_unexpected(lockdown_failure(std::move(client.error()), id, SetupStep::Lockdown));
  if (auto started = client->start_session(*record, tls, token); !started) {
    close_lockdown_session(LockdownSession{std::move(*client), std::move(*record), id, false});
    return make_unexpected(lockdown_failure(std::move(started.error()), id, SetupStep::Lockdown));
  }
  const bool mismatch = client->certificate_mismatch();
  return LockdownSession{std::move(*client), std::move(*record), id, mismatch};
}

void close_lockdown_session(LockdownSession session) {
  if (auto stopped = std::move(session.client).stop_session(); !stopped) {
    LK_DEBUG(kTarget, "closing lockdown failed", {"error", base::log::display(stopped.error())});
  }
}

base::FmtResult LiveDevice::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LiveDevice")
      .field("mux", mux_)
      .field("tls", base::DescribeWith{[this](base::Formatter& g) {
               return tls_ ? tls_->describe(g) : g.write("None");
             }})
      .finish();
}

Result<void, BackupError> LiveDevice::connect(std::string_view udid,
                                              const wire::CancelToken& token) {
  const usbmux::MuxClient mux = patient(mux_);
  auto listed = find_mux_device(mux, udid, token);
  if (!listed) return make_unexpected(std::move(listed.error()));
  if (!*listed) return make_unexpected(BackupError::device_not_found());
  auto record = read_pair_record_step(mux, (*listed)->serial, token);
  if (!record) return make_unexpected(std::move(record.error()));
  return {};  // the record's keys are wiped as it goes
}

Result<SessionParts, SetupFailure> LiveDevice::preflight(std::string_view udid,
                                                         bool for_encryption_change,
                                                         std::optional<std::uint32_t> expected_id,
                                                         const wire::CancelToken& token) {
  const usbmux::MuxClient lockdown_mux = for_encryption_change ? mux_ : patient(mux_);
  auto opened = open_lockdown_session(*tls_, lockdown_mux, udid, expected_id, token);
  if (!opened) return make_unexpected(std::move(opened.error()));
  LockdownSession session = std::move(*opened);
  const std::uint32_t id = session.device_id;
  // Whatever happens below, the lockdown session closes last; the services do not need it.
  auto done = [&session](auto result) {
    close_lockdown_session(std::move(session));
    return result;
  };
  using Out = Result<SessionParts, SetupFailure>;
  auto fail = [&](SetupFailure f) { return done(Out(make_unexpected(std::move(f)))); };

  auto values = session.client.get_value(std::nullopt, std::nullopt,
                                         wire::deadline_after(kValueBudget), token);
  if (!values) return fail(lockdown_failure(std::move(values.error()), id, SetupStep::Lockdown));
  static const wire::plist::Dictionary kNone;
  const wire::plist::Dictionary* all = as_dictionary(*values);
  const lockdown::DeviceFacts facts =
      lockdown::LockdownClient::read_device_info(all ? *all : kNone, true);

  auto domain = session.client.get_value(lockdown::kBackupDomain, std::nullopt,
                                         wire::deadline_after(kValueBudget), token);
  if (!domain) return fail(lockdown_failure(std::move(domain.error()), id, SetupStep::Lockdown));
  const lockdown::BackupEncryption encryption =
      lockdown::LockdownClient::read_backup_encryption(as_dictionary(*domain));
  if (!for_encryption_change && encryption.state == lockdown::EncryptionState::On) {
    return fail(at_step(BackupError::encryption_enabled("preflight"), id, SetupStep::Lockdown));
  }

  bool mismatch = session.certificate_mismatch;
  const lockdown::MuxClientPort services_mux(mux_);
  std::optional<services::NotificationProxy> proxy;
  std::optional<services::SyncLock> lock;
  {
    // Cancelling the caller's token reaches these steps; the child ends with them.
    const wire::CancelToken child = token.child();
    auto np = session.client.start_service(services_mux, id, services::kNotificationProxyService,
                                           session.record, *tls_, child);
    if (!np) return fail(lockdown_failure(std::move(np.error()), id, SetupStep::StartService));
    mismatch = mismatch || np->certificate_mismatch;
    proxy.emplace(std::move(np->transport));
    for (std::string_view name : kObservedNotifications) {
      if (auto observed = proxy->observe(name); !observed) {
        proxy.reset();  // dropped without Shutdown
        return fail(
            at_step(from_service_error(std::move(observed.error())), id, SetupStep::StartService));
      }
    }
    if (!for_encryption_change) {
      auto afc =
          session.client.start_service(services_mux, id, kAfcService, session.record, *tls_, child);
      if (!afc) {
        proxy.reset();
        return fail(lockdown_failure(std::move(afc.error()), id, SetupStep::StartService));
      }
      auto held = services::acquire_sync_lock(
          services::AfcClient(std::move(afc->transport), services::AfcClient::kReplyTimeout),
          *proxy, kSyncLockRetry, child);
      if (!held) {
        proxy.reset();
        return fail(at_step(from_service_error(std::move(held.error())), id, SetupStep::SyncLock));
      }
      lock.emplace(std::move(*held));
    }
  }
  auto services_session = std::make_unique<LiveServiceSession>(std::move(*proxy), std::move(lock));

  auto mb2 = session.client.start_service(services_mux, id, lockdown::kBackupService,
                                          session.record, *tls_, token);
  if (!mb2) {
    // The device must not stay locked for a session that never starts.
    services_session->shut_down();
    services_session.reset();
    return fail(lockdown_failure(std::move(mb2.error()), id, SetupStep::StartService));
  }
  mismatch = mismatch || mb2->certificate_mismatch;
  mb2->transport->attach_cancel(token);
  auto channel = std::make_unique<devicelink::DeviceLinkConnection>(std::move(mb2->transport));

  DeviceInfo info;
  info.device_name = facts.name;
  info.product_type = facts.product_type;
  info.product_version = facts.product_version;
  info.build_version = facts.build_version;
  info.serial_number = facts.serial_number;
  info.device_id = id;
  info.certificate_mismatch = mismatch;
  info.password_protected = facts.password_protected;
  return done(Out(SessionParts{std::move(info), std::move(services_session), std::move(channel)}));
}

Result<EncryptionFacts, BackupError> LiveDevice::read_encryption_state(
    std::string_view udid, const wire::CancelToken& token) {
  auto opened = open_lockdown_session(*tls_, mux_, udid, std::nullopt, token);
  if (!opened) return make_unexpected(std::move(opened.error().error));
  auto domain = opened->client.get_value(lockdown::kBackupDomain, std::nullopt,
                                         wire::deadline_after(kValueBudget), token);
  close_lockdown_session(std::move(*opened));
  if (!domain) return make_unexpected(from_lockdown_failure(std::move(domain.error())));
  return encryption_facts(lockdown::LockdownClient::read_backup_encryption(as_dictionary(*domain)));
}

DevicePresence LiveDevice::find_device(std::string_view udid, const wire::CancelToken& token) {
  const usbmux::MuxClient mux = with_timeouts(mux_, 2s, 2s);
  auto devices = usbmux::MuxClient::list_devices(mux.config, wire::Deadline::none(), token);
  if (!devices) return DevicePresence::no_answer();
  const usbmux::DeviceRecord* found = match_listing(*devices, udid);
  if (found == nullptr) return DevicePresence::not_listed();
  return DevicePresence::listed(found->device_id.value);
}

std::unique_ptr<DetachWatch> LiveDevice::watch_detach(const wire::CancelToken& token) {
  auto listener = usbmux::MuxClient::listen(mux_.config, token);
  if (!listener) {
    LK_WARN(kTarget, "the run's usbmuxd watch could not start",
            {"error", base::log::display(listener.error())});
    return nullptr;
  }
  return std::make_unique<LiveDetachWatch>(std::move(*listener));
}

}  // namespace lk::backup::live
