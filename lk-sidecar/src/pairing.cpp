// RealBackend's pairing: the flow of lk-pairing over usbmuxd, and its failures as host errors.
#include "lk/lockdown/mux_port.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/usbmux/client.hpp"

namespace lk::sidecar {

// Key and certificate failures share one code and one stage, while a failed save is told apart by
// its own stage. Lockdown and usbmux failures pass to their own mappers.
ErrorBody pairing_error_body(const pairing::PairingError& e, const std::string& udid) {
  using K = pairing::PairingError::Kind;
  switch (e.kind()) {
    case K::KeyGeneration:
    case K::Certificate:
      return error_body(ErrorCode::PairingFailed, e.display(), base::Json{{"udid", udid}, {"stage", "keys"}});
    case K::SaveFailed:
      return error_body(ErrorCode::PairingFailed, e.display(),
                        base::Json{{"udid", udid}, {"stage", "save_pair_record"}});
    // The pointer is dereferenced unchecked: this kind must come with a lockdown error, as Usbmux
    // must with a mux error.
    case K::Lockdown:
      return lockdown_error_body(*e.lockdown_error(), udid);
    case K::Usbmux:
      return mux_error_body(*e.mux_error(), udid);
  }
  // Reached only by a kind that has no case above.
  return error_body(ErrorCode::Internal, e.display(), base::Json{{"udid", udid}});
}

// The flow gets the udid as the device reported it, while an error body carries the normalized
// form. tls_ must be set before this call, since it is dereferenced here.
Result<PairResult, ErrorBody> RealBackend::pair_device(const usbmux::DeviceRecord& device,
                                                       std::optional<WaitPolicy> wait,
                                                       std::optional<std::string> host_name,
                                                       const wire::CancelToken& token,
                                                       const PairWaitCallback& on_waiting) const {
  const lockdown::MuxClientPort mux(usbmux::MuxClient{mux_config()});
  const pairing::PairingTarget target{mux, *tls_, device.udid.as_reported, device.device_id.value,
                                      std::move(host_name)};
  auto result = pairing::run_pairing_flow(target, wait, token, on_waiting);
  if (!result) return make_unexpected(pairing_error_body(result.error(), device.udid.normalized));
  return std::move(*result);
}

}  // namespace lk::sidecar
