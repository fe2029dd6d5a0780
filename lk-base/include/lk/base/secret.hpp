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

// Text that is a secret (a password, a private key in PEM). It converts to nothing: the text
// is reached only through `view()`, so it cannot slip into a log field or a message as a
// string; its renderings show "<redacted>". Short strings live inside the object; wiping on
// destruction covers them too.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view v) : s_(v.data(), v.size()) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  void wipe() noexcept {
    secure_zero(s_.data(), s_.capacity());
    s_.clear();
  }
  [[nodiscard]] std::string_view view() const { return {s_.data(), s_.size()}; }
  [[nodiscard]] const char* data() const { return s_.data(); }
  [[nodiscard]] std::size_t size() const { return s_.size(); }
  [[nodiscard]] bool empty() const { return s_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return s_.capacity(); }
  void reserve(std::size_t n) { s_.reserve(n); }
  void assign(const char* p, std::size_t n) { s_.assign(p, n); }
  void append(const char* p, std::size_t n) { s_.append(p, n); }
  FmtResult describe(Formatter& f) const { return f.write("\"<redacted>\""); }

 private:
  Storage s_;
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
