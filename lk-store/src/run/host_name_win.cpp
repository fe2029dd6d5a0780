/*
 * Reads the DNS host name as UTF-16 and converts it; on success `size` excludes the terminating
 * null.
 */
#include <windows.h>

#include <string>

#include "lk/base/text.hpp"
#include "run/host_name.hpp"

namespace lk::store {

std::optional<std::string> host_name() {
  wchar_t buf[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::nullopt;
  return base::utf16_to_utf8(std::u16string(buf, buf + size));
}

}  // namespace lk::store
