// Buffers for secrets (private keys, escrow bags, passwords): every byte of the
// allocation is overwritten with zeros before it is freed, reallocations included.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lk/base/describe.hpp"

namespace lk::base {

void secure_zero(void* data, std::size_t size);

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Short strings live inside the object; wiping on destruction covers them too.
class SecretString : public std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
  using Base::Base;
  SecretString(std::string_view v) : Base(v.data(), v.size()) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : Base(std::move(static_cast<Base&>(o))) { o.wipe(); }
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& o) noexcept {
    wipe();
    Base::operator=(std::move(static_cast<Base&>(o)));
    o.wipe();
    return *this;
  }
  ~SecretString() { wipe(); }
  void wipe() noexcept {
    secure_zero(Base::data(), Base::capacity());
    Base::clear();
  }
  [[nodiscard]] std::string_view view() const { return {data(), size()}; }
  FmtResult describe(Formatter& f) const { return f.write("\"<redacted>\""); }
};

class SecretBytes : public std::vector<unsigned char, ZeroingAllocator<unsigned char>> {
 public:
  using Base = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;
  using Base::Base;
  FmtResult describe(Formatter& f) const { return f.write("\"<redacted>\""); }
};

// Whether a message holds secrets (pair records, escrow bags): its encoded bytes, its decoded
// values and the codec's temporaries are then wiped as soon as they are done with.
enum class Sensitivity : unsigned char { Plain, Secret };

// Wipes a plain string in place (its whole capacity) and empties it.
void wipe_string(std::string& s) noexcept;

}  // namespace lk::base
