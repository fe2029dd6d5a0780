#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <vector>

#include "lk/tls/connector.hpp"

namespace lk::tls {

struct ClientConfig::Impl {
  SSL_CTX* ctx = nullptr;
  std::vector<TlsVersion> versions;
  std::shared_ptr<PairRecordVerifier> verifier;
  std::string credential;
  // The latest session the device gave us, offered for resumption by the next connection.
  std::mutex session_lock;
  SSL_SESSION* session = nullptr;

  ~Impl();
};

namespace detail {
// The library's message for the newest error in its queue, which is then emptied.
[[nodiscard]] std::string ssl_error_text(std::string_view fallback);
}  // namespace detail

}  // namespace lk::tls
