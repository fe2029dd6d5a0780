// Hand assembly of binary property lists for tests: the objects are written out byte by
// byte in the tests; this only lays the header, offset table and trailer around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lk::wire::plist::testing {

using Bytes = std::vector<std::uint8_t>;

struct Trailer {
  std::uint8_t offset_size = 1;
  std::uint8_t ref_size = 1;
  std::uint64_t top = 0;
};

inline void put_be(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes bplist(const std::vector<Bytes>& objects, Trailer t = {}) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  std::uint64_t table = out.size();
  for (auto off : offsets) put_be(out, off, t.offset_size);
  out.insert(out.end(), 6, 0);
  out.push_back(t.offset_size);
  out.push_back(t.ref_size);
  put_be(out, objects.size(), 8);
  put_be(out, t.top, 8);
  put_be(out, table, 8);
  return out;
}

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace lk::wire::plist::testing
