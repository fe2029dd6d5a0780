// Property lists: the value tree, the guarded decoder for outside input (binary and XML
// forms, byte/depth/expansion limits) and the writers of both forms.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/time.hpp"

namespace lk::wire::plist {

using lk::base::FmtResult;
using lk::base::Formatter;

// Byte limits the callers pass to decode_plist.
inline constexpr std::uint64_t kUsbmuxLimit = 1ULL << 20;
inline constexpr std::uint64_t kMessageLimit = 16ULL << 20;
inline constexpr std::uint64_t kFileLimit = 64ULL << 20;
inline constexpr std::uint64_t kMaxDepth = 64;
// The memory a decode may build (each value's node plus its string and data bytes), per byte of
// the caller's limit. Tiny references to one shared value would otherwise build ~40x the input.
inline constexpr std::uint64_t kMemoryBudgetFactor = 4;

// A reference of a keyed archive.
struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(Uid, Uid) = default;
};

// Seconds since 2001-01-01T00:00:00Z, the reference date of property lists.
struct Date {
  double seconds = 0;
  friend bool operator==(Date, Date) = default;

  [[nodiscard]] static Date from_system_time(lk::base::SystemTime t);
  // None when the date lies before 1601 or is not a finite number.
  [[nodiscard]] std::optional<lk::base::SystemTime> to_system_time() const;
};

// A 64-bit integer that is either signed or, above INT64_MAX, unsigned (binary property
// lists carry those as 128-bit values).
class Integer {
 public:
  constexpr Integer() = default;
  [[nodiscard]] static constexpr Integer from_i64(std::int64_t v) {
    return Integer(static_cast<std::uint64_t>(v), false);
  }
  [[nodiscard]] static constexpr Integer from_u64(std::uint64_t v) {
    return Integer(v, v > static_cast<std::uint64_t>(INT64_MAX));
  }
  [[nodiscard]] constexpr bool is_negative() const {
    return !high_unsigned_ && static_cast<std::int64_t>(bits_) < 0;
  }
  [[nodiscard]] constexpr bool is_high_unsigned() const { return high_unsigned_; }
  [[nodiscard]] constexpr std::optional<std::int64_t> as_i64() const {
    if (high_unsigned_) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
  }
  [[nodiscard]] constexpr std::optional<std::uint64_t> as_u64() const {
    if (is_negative()) return std::nullopt;
    return bits_;
  }
  // The two's-complement bits (for a high unsigned value: the value itself).
  [[nodiscard]] constexpr std::uint64_t bits() const { return bits_; }
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(Integer, Integer) = default;

 private:
  constexpr Integer(std::uint64_t bits, bool high) : bits_(bits), high_unsigned_(high) {}
  std::uint64_t bits_ = 0;
  bool high_unsigned_ = false;
};

using Data = std::vector<std::uint8_t>;

class Value;
struct DictEntry;
using Array = std::vector<Value>;

// String keys in the order the dictionary holds them (document order when decoded).
class Dictionary {
 public:
  // Special members are defined below DictEntry: the entry type is incomplete here.
  Dictionary();
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();
  Dictionary(std::initializer_list<DictEntry> entries);

  // Builds from entries in order; a repeated key keeps its first place and its last value.
  [[nodiscard]] static Dictionary from_entries(std::vector<DictEntry> entries);

  using Entries = std::vector<DictEntry>;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] Entries::const_iterator begin() const;
  [[nodiscard]] Entries::const_iterator end() const;
  [[nodiscard]] Entries::iterator begin();
  [[nodiscard]] Entries::iterator end();
  [[nodiscard]] const Entries& entries() const { return entries_; }

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, else appends.
  void insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  std::vector<DictEntry> entries_;
};

enum class Kind { Array, Dictionary, Boolean, Data, Date, Real, Integer, String, Uid };
[[nodiscard]] std::string_view variant_name(Kind k);

class Value {
 public:
  Value() : v_(Dictionary{}) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  // Exactly a bool: a pointer or a number never turns into one on the way.
  template <std::same_as<bool> B>
  Value(B b) : v_(static_cast<bool>(b)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(double r) : v_(r) {}
  Value(Integer i) : v_(i) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i)
      : v_(std::is_signed_v<T> ? Integer::from_i64(static_cast<std::int64_t>(i))
                               : Integer::from_u64(static_cast<std::uint64_t>(i))) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  // Any other pointer (a null one included) is a mistake, not a value.
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Value(T*) = delete;
  Value(std::nullptr_t) = delete;
  Value(Uid u) : v_(u) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }

  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&v_); }
  [[nodiscard]] Array* as_array() { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
  [[nodiscard]] Dictionary* as_dictionary() { return std::get_if<Dictionary>(&v_); }
  [[nodiscard]] std::optional<bool> as_bool() const { return get<bool>(); }
  [[nodiscard]] const Data* as_data() const { return std::get_if<Data>(&v_); }
  [[nodiscard]] std::optional<Date> as_date() const { return get<Date>(); }
  [[nodiscard]] std::optional<double> as_real() const { return get<double>(); }
  [[nodiscard]] std::optional<Integer> as_integer() const { return get<Integer>(); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] std::optional<Uid> as_uid() const { return get<Uid>(); }

  // Dictionary lookup; null when this is no dictionary or the key is absent.
  [[nodiscard]] const Value* find(std::string_view key) const {
    const auto* d = as_dictionary();
    return d ? d->find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  // Array([..]), Dictionary({"k": ..}), Boolean(true), Integer(5), String("x"), ...
  FmtResult describe(Formatter& f) const;

  // Overwrites every string, key and data byte of the tree with zeros (whole capacities) and
  // leaves this an empty dictionary: for values that held secrets, before they are dropped.
  void wipe() noexcept;

 private:
  template <class T>
  std::optional<T> get() const {
    if (const auto* p = std::get_if<T>(&v_)) return *p;
    return std::nullopt;
  }
  // Index order matches Kind.
  std::variant<Array, Dictionary, bool, Data, Date, double, Integer, std::string, Uid> v_;
};

struct DictEntry {
  std::string key;
  Value value;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

// Defined here, where the entry type is complete.
inline Dictionary::Dictionary() = default;
inline Dictionary::Dictionary(const Dictionary&) = default;
inline Dictionary::Dictionary(Dictionary&&) noexcept = default;
inline Dictionary& Dictionary::operator=(const Dictionary&) = default;
inline Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
inline Dictionary::~Dictionary() = default;
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::Entries::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::Entries::const_iterator Dictionary::end() const { return entries_.end(); }
inline Dictionary::Entries::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::Entries::iterator Dictionary::end() { return entries_.end(); }

// The failures of the codec, with their fixed display texts.
struct PlistError {
  enum class Kind { TooLarge, TooDeep, Malformed, Encode, NotAPlist };
  Kind kind = Kind::Malformed;
  std::uint64_t len = 0;    // TooLarge
  std::uint64_t limit = 0;  // TooLarge
  std::uint64_t depth = 0;  // TooDeep
  std::string text;         // Malformed, Encode (the reader's/writer's text), NotAPlist (hex)

  [[nodiscard]] static PlistError too_large(std::uint64_t len, std::uint64_t limit) {
    return {Kind::TooLarge, len, limit, 0, {}};
  }
  [[nodiscard]] static PlistError too_deep() { return {Kind::TooDeep, 0, 0, kMaxDepth, {}}; }
  [[nodiscard]] static PlistError malformed(std::string t) {
    return {Kind::Malformed, 0, 0, 0, std::move(t)};
  }
  [[nodiscard]] static PlistError encode(std::string t) {
    return {Kind::Encode, 0, 0, 0, std::move(t)};
  }
  [[nodiscard]] static PlistError not_a_plist(std::string hex) {
    return {Kind::NotAPlist, 0, 0, 0, std::move(hex)};
  }

  friend bool operator==(const PlistError&, const PlistError&) = default;
  FmtResult describe(Formatter& f) const;
};

[[nodiscard]] std::string format_plist_error(const PlistError& e);

// Decodes a binary or XML property list of at most `limit` bytes, nested at most 64 deep,
// building at most kMemoryBudgetFactor x `limit` bytes of values (else TooLarge).
[[nodiscard]] lk::Result<Value, PlistError> decode_plist(std::string_view bytes,
                                                         std::uint64_t limit);
[[nodiscard]] inline lk::Result<Value, PlistError> decode_plist(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t limit) {
  return decode_plist(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      limit);
}

// The binary form ("bplist00"). Nesting deeper than 64 is refused (Encode).
[[nodiscard]] lk::Result<std::vector<std::uint8_t>, PlistError> encode_plist_binary(const Value& v);

// The XML form: the standard document with its DOCTYPE, indented with tabs. Refuses nesting
// deeper than 64, strings with control characters XML cannot carry, and unwritable dates.
[[nodiscard]] lk::Result<std::string, PlistError> encode_plist_xml(const Value& v);

// The sensitive forms, for values that hold secrets (pair records, escrow bags): the output is
// sized first and written once into storage that is wiped when freed, and every temporary the
// writer makes is wiped. (Decoding always wipes its temporaries; wipe the decoded value.)
[[nodiscard]] lk::Result<lk::base::SecretBytes, PlistError> encode_plist_binary_sensitive(
    const Value& v);
[[nodiscard]] lk::Result<lk::base::SecretBytes, PlistError> encode_plist_xml_sensitive(
    const Value& v);

}  // namespace lk::wire::plist

namespace lk::wire {
using plist::decode_plist;
using plist::encode_plist_binary;
using plist::encode_plist_binary_sensitive;
using plist::encode_plist_xml;
using plist::encode_plist_xml_sensitive;
using plist::format_plist_error;
using plist::PlistError;
}  // namespace lk::wire
