// One host request line through the whole schema, at the nesting depth the intake allows: the
// bounded reader, the envelope, the method name, the params decoded as every method would
// decode them, and the walks the intake makes over any value (redaction for the log, wiping).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "lk/sidecar/log_layer.hpp"
#include "lk/sidecar/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lk::sidecar;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_line(line, kMaxJsonDepth);
  if (!parsed) return 0;
  {
    lk::base::Json shown = *parsed;
    wipe_passwords(shown);
    redact_secrets(shown);
    (void)shown.dump();
    wipe_strings(shown);
  }
  auto request = decode_request(*parsed);
  if (!request) return 0;
  (void)lk::base::describe_string(*request);
  (void)params_timeout_ms(request->params);
  if (auto method = match_method_name(request->method)) {
    auto call = request_from_value(*method, request->params);
    if (call) (void)lk::base::describe_string(*call);
  }
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    auto call = request_from_value(static_cast<Method>(i), request->params);
    if (call) {
      if (call->method() != static_cast<Method>(i)) __builtin_trap();
      (void)lk::base::describe_string(*call);
    } else if (call.error().empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
