/*
 * Renders a TLS connection for debug output, printing None for a null transport and otherwise
 * letting the transport describe itself.
 */
#include "lk/lockdown/tls_connector.hpp"

namespace lk::lockdown {

base::FmtResult TlsConnection::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "TlsConnection")
      .field("transport", base::DescribeWith{[this](base::Formatter& g) {
               return transport ? transport->describe(g) : g.write("None");
             }})
      .field("description", description)
      .field("certificate_mismatch", certificate_mismatch)
      .finish();
}

}  // namespace lk::lockdown
