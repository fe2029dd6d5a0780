/*
 * Builds the requests for the mobilebackup2 service and checks its answer to Hello.
 * DeviceLinkConnection::hello() runs the handshake: it sends the offered versions, waits for one
 * reply and lets check_hello_reply() decide whether the negotiated version is acceptable.
 * build_backup_request() makes the later Backup message, and parse_mb_error_codes() pulls numeric
 * codes out of free text. The helpers keep no state between calls.
 */
#include "lk/devicelink/mb2.hpp"

#include <fmt/format.h>

#include <cmath>

#include "lk/base/log.hpp"
#include "lk/devicelink/connection.hpp"

namespace lk::devicelink {

namespace {

using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Value;

constexpr std::string_view kTarget = "lk_devicelink::mb2";
constexpr std::string_view kDomain = "MBErrorDomain/";

}  // namespace

Dictionary build_hello_request() {
  Dictionary d;
  d.insert_or_assign("MessageName", Value("Hello"));
  Array versions;
  // The versions go out as reals, matching the real that check_hello_reply() reads back.
  for (double v : kOfferedVersions) versions.emplace_back(v);
  d.insert_or_assign("SupportedProtocolVersions", Value(std::move(versions)));
  return d;
}

// Optional parts are left out rather than sent as empty or false: no SourceIdentifier key without
// a source, and no Options key unless a full backup is forced.
Dictionary build_backup_request(const BackupRequest& request) {
  Dictionary d;
  d.insert_or_assign("MessageName", Value("Backup"));
  d.insert_or_assign("TargetIdentifier", Value(request.target_identifier));
  if (request.source_identifier)
    d.insert_or_assign("SourceIdentifier", Value(*request.source_identifier));
  if (request.force_full)
    d.insert_or_assign("Options", Value(Dictionary{{"ForceFullBackup", Value(true)}}));
  return d;
}

// Collects the number after each "MBErrorDomain/" in order, duplicates included:
// "MBErrorDomain/105, MBErrorDomain/-1" gives 105 and -1. A marker without digits, or with a
// number outside int64, is skipped and the search goes on behind it.
std::vector<std::int64_t> parse_mb_error_codes(std::string_view text) {
  std::vector<std::int64_t> codes;
  std::string_view rest = text;
  for (;;) {
    const auto at = rest.find(kDomain);
    if (at == std::string_view::npos) return codes;
    rest = rest.substr(at + kDomain.size());
    std::size_t len = 0;
    const bool negative = !rest.empty() && rest[0] == '-';
    if (negative) len = 1;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
    const std::size_t digits = len - (negative ? 1 : 0);
    if (digits == 0) continue;
    // Accumulate toward the sign so that the most negative value fits.
    std::int64_t value = 0;
    bool fits = true;
    for (std::size_t i = negative ? 1 : 0; i < len && fits; ++i) {
      const int d = rest[i] - '0';
      if (negative) {
        // The limit is tested before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 still fits and gives INT64_MIN, while digit 9 does not.
        if (value < (INT64_MIN + d) / 10)
          fits = false;
        else
          value = value * 10 - d;
      } else {
        if (value > (INT64_MAX - d) / 10)
          fits = false;
        else
          value = value * 10 + d;
      }
    }
    if (fits) codes.push_back(value);
  }
}

// Shown by display() as, for example, "bad arguments for DLMessageProcessMessage: Hello reply: no
// integer ErrorCode".
DeviceLinkError hello_reply_error(std::string_view text) {
  return DeviceLinkError::bad_arguments("DLMessageProcessMessage",
                                        fmt::format("Hello reply: {}", text));
}

// ErrorCode is judged before ProtocolVersion, so a refusal is reported with its code even when the
// reply carries no version.
Result<double, DeviceLinkError> check_hello_reply(const Dictionary& reply) {
  const Value* name = reply.find("MessageName");
  if (name == nullptr || name->as_string() == nullptr || *name->as_string() != "Response")
    return make_unexpected(hello_reply_error("MessageName is not Response"));
  const Value* code = reply.find("ErrorCode");
  std::optional<std::int64_t> error_code;
  if (code != nullptr)
    if (auto n = code->as_integer()) error_code = n->as_i64();
  if (!error_code) return make_unexpected(hello_reply_error("no integer ErrorCode"));
  if (*error_code != 0) return make_unexpected(DeviceLinkError::hello_refused(*error_code));
  const Value* version = reply.find("ProtocolVersion");
  std::optional<double> v;
  if (version != nullptr) v = version->as_real();
  if (!v) return make_unexpected(hello_reply_error("no real ProtocolVersion"));
  bool offered = false;
  // Reals are compared within a tolerance, not for equality; a NaN matches nothing and is refused.
  for (double o : kOfferedVersions) offered = offered || std::fabs(*v - o) < kVersionTolerance;
  if (!offered) return make_unexpected(hello_reply_error("the negotiated version was not offered"));
  return *v;
}

Result<double, DeviceLinkError> DeviceLinkConnection::hello(const wire::Deadline& deadline,
                                                            const wire::CancelToken& token) {
  if (auto sent = send_process_message(build_hello_request()); !sent)
    return make_unexpected(std::move(sent.error()));
  auto reply = receive_with_deadline(deadline, token);
  if (!reply) return make_unexpected(std::move(reply.error()));
  // The pointer aims into reply, which therefore has to stay alive until the dictionary has been
  // checked.
  const auto* process = reply->get<DlMessage::ProcessMessage>();
  if (process == nullptr)
    return make_unexpected(DeviceLinkError::not_devicelink_message(
        fmt::format("expected the Hello reply, got {}", message_name(*reply))));
  auto version = check_hello_reply(process->dictionary);
  if (!version) return version;
  LK_DEBUG(kTarget, "mobilebackup2 protocol version negotiated", {"version", *version});
  return version;
}

}  // namespace lk::devicelink
