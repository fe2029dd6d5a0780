/*
 * Builds the JSON bodies of answers from the program's own structs. Small helpers turn optionals,
 * enum words and problems into values, and the *_result functions assemble them into objects. Two
 * rules for missing values exist side by side: most fields are written as null, while a few, such
 * as udid in udid_detail and the storage sizes, are left out.
 */
#include "lk/sidecar/results.hpp"

namespace lk::sidecar {

namespace {
// Tests presence, not value: an optional holding 0 gives 0, and an empty one gives null. Both arms
// are spelled as Json because the conditional needs one common type.
template <class T>
base::Json opt_json(const std::optional<T>& v) {
  return v ? base::Json(*v) : base::Json(nullptr);
}
}  // namespace

base::Json trust_word(TrustState trust) { return std::string(wire_word(trust)); }
base::Json trust_reason_word(TrustReason reason) { return std::string(wire_word(reason)); }

base::Json udid_detail(const std::optional<std::string>& udid) {
  base::Json d = base::Json::object();
  if (udid) d["udid"] = *udid;
  return d;
}

// With 1500 the text ends in "deadline (1500 ms)".
std::string deadline_problem_text(std::uint64_t timeout_ms) {
  return "usbmuxd did not answer within the request's deadline (" + std::to_string(timeout_ms) + " ms)";
}

base::Json timed_out_status(const std::string& endpoint, std::uint64_t timeout_ms) {
  // Fields not set here keep the defaults of ServiceStatus, and the normal builder is used, so a
  // timeout has the same shape as a real status.
  ServiceStatus s;
  s.endpoint = endpoint;
  s.problem = ServiceProblem{ProblemKind::Timeout, deadline_problem_text(timeout_ms)};
  return service_status_result(s);
}

base::Json timed_out_devices(std::uint64_t timeout_ms) {
  // The device list is empty, so the problem is what tells a timeout from a machine with no device
  // attached.
  return devices_list_result(DeviceList{{}, ServiceProblem{ProblemKind::Timeout, deadline_problem_text(timeout_ms)}});
}

// Writes the key in both cases, null meaning no problem. The inner object has a "problem" member
// of its own, which holds the kind's word.
void put_problem(base::Json& object, const std::optional<ServiceProblem>& problem) {
  if (!problem) {
    object["problem"] = nullptr;
    return;
  }
  object["problem"] = base::Json{{"problem", std::string(wire_word(problem->problem))}, {"detail", problem->detail}};
}

base::Json service_status_result(const ServiceStatus& s) {
  base::Json o = base::Json::object();
  o["reachable"] = s.reachable;
  o["latencyMs"] = opt_json(s.latency_ms);
  o["endpoint"] = s.endpoint;
  put_problem(o, s.problem);
  return o;
}

base::Json device_json(const Device& d) {
  base::Json o = base::Json::object();
  o["udid"] = d.udid;
  o["muxId"] = d.mux_id;
  o["connection"] = std::string(wire_word(d.connection));
  o["productId"] = opt_json(d.product_id);
  o["locationId"] = opt_json(d.location_id);
  put_device_facts(o, d.facts);
  o["trust"] = d.trust ? trust_word(*d.trust) : base::Json(nullptr);
  return o;
}

base::Json devices_list_result(const DeviceList& list) {
  base::Json devices = base::Json::array();
  for (const auto& d : list.devices) devices.push_back(device_json(d));
  base::Json o = base::Json::object();
  o["devices"] = std::move(devices);
  put_problem(o, list.problem);
  return o;
}

base::Json encryption_json(const Encryption& e) {
  base::Json o = base::Json::object();
  o["state"] = std::string(wire_word(e.state));
  o["source"] = e.source ? base::Json(std::string(wire_word(*e.source))) : base::Json(nullptr);
  o["requiredByPolicy"] = opt_json(e.required_by_policy);
  // Already Json, so it is passed on with whatever structure it has.
  o["raw"] = e.raw ? *e.raw : base::Json(nullptr);
  return o;
}

// Adds stale for a stand-alone answer. Inside device_info_result plain encryption_json is used,
// since stale is given there once for the whole answer.
base::Json encryption_result(const Encryption& e, bool stale) {
  base::Json o = encryption_json(e);
  o["stale"] = stale;
  return o;
}

base::Json device_info_result(const DeviceInfoAnswer& info) {
  base::Json o = base::Json::object();
  o["udid"] = info.udid;
  put_device_facts(o, info.facts);
  o["trust"] = trust_word(info.trust);
  if (info.trust_detail) {
    // The double braces make the library build an object: a list whose elements are pairs starting
    // with a string becomes members, here the single member "reason".
    base::Json d{{"reason", trust_reason_word(info.trust_detail->reason)}};
    if (info.trust_detail->lockdown_error) d["lockdownError"] = *info.trust_detail->lockdown_error;
    o["trustDetail"] = std::move(d);
  } else {
    o["trustDetail"] = nullptr;
  }
  o["encryption"] = info.encryption ? encryption_json(*info.encryption) : base::Json(nullptr);
  // Left out when unknown, unlike the fields above that turn null.
  if (info.used_storage_bytes) o["usedStorageBytes"] = *info.used_storage_bytes;
  if (info.free_storage_bytes) o["freeStorageBytes"] = *info.free_storage_bytes;
  o["stale"] = info.stale;
  o["certificateMismatch"] = info.certificate_mismatch;
  return o;
}

}  // namespace lk::sidecar
