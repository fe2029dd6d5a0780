// Resume tokens from the host: decoding is strict and exact, so whatever decodes encodes back
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lk/store/run/resume_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = lk::store::decode_resume_token(text);
  if (token && lk::store::encode_resume_token(*token) != text) std::abort();
  return 0;
}
