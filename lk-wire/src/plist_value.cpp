/*
 * Gives property-list values their behaviour: date and integer conversion, wiping, dictionary
 * lookup and editing, debug and error text, and the base64 and ISO date helpers. Dates are seconds
 * from the start of 2001; one constant ties that epoch to system time and the other to Unix time,
 * and the conversions go through them. Dictionaries keep entries in insertion order, and bulk
 * construction and single insertion follow the same rule for repeated keys. Debug output starts at
 * the value's describe method, which picks a rendering by the stored type.
 */
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "lk/base/base64.hpp"
#include "lk/base/bytes.hpp"
#include "lk/base/civil.hpp"
#include "lk/base/text.hpp"
#include "plist_internal.hpp"

namespace lk::wire::plist {
namespace {

// 2001-01-01T00:00:00Z in 100-ns intervals since 1601.
constexpr std::uint64_t kRefDateIntervals = 126227808000000000ULL;
constexpr std::int64_t kRefDateUnix = 978307200;

}  // namespace

// ---- Date, Integer -------------------------------------------------------------------------

Date Date::from_system_time(lk::base::SystemTime t) {
  // For times before 2001 the unsigned subtraction wraps, and the signed cast turns it back into a
  // negative difference: 10,000,000 intervals before the epoch gives -1.0 seconds.
  auto diff = static_cast<double>(static_cast<std::int64_t>(t.intervals - kRefDateIntervals));
  return Date{diff / 1e7};
}

std::optional<lk::base::SystemTime> Date::to_system_time() const {
  // NaN would pass both range comparisons below, so it has to be refused first. The upper bound of
  // 1.8e19 lies under 2^64 (about 1.845e19), which keeps the cast defined; a negative sum is a
  // time before 1601.
  if (!std::isfinite(seconds)) return std::nullopt;
  double intervals = std::floor(seconds * 1e7) + static_cast<double>(kRefDateIntervals);
  if (intervals < 0 || intervals >= 1.8e19) return std::nullopt;
  return lk::base::SystemTime{static_cast<std::uint64_t>(intervals)};
}

std::string Integer::to_string() const {
  // The flag decides how the same 64 bits read: all ones prints as 18446744073709551615 when it is
  // set and as -1 when it is not.
  if (high_unsigned_) return std::to_string(bits_);
  return std::to_string(static_cast<std::int64_t>(bits_));
}

// ---- Wiping ---------------------------------------------------------------------------------

void Value::wipe() noexcept {
  if (auto* s = std::get_if<std::string>(&v_)) {
    lk::base::wipe_string(*s);
  } else if (auto* d = std::get_if<Data>(&v_)) {
    // Covers the capacity, not just the size, because bytes of earlier, longer content may remain
    // past the end.
    lk::base::secure_zero(d->data(), d->capacity());
  } else if (auto* a = std::get_if<Array>(&v_)) {
    for (auto& item : *a) item.wipe();
  } else if (auto* dict = std::get_if<Dictionary>(&v_)) {
    for (auto& e : *dict) {
      lk::base::wipe_string(e.key);
      e.value.wipe();
    }
  }
  // Has to come last, since it destroys the storage overwritten above. Whatever the value held
  // before, it is an empty dictionary afterwards.
  v_.emplace<Dictionary>();
}

// ---- Dictionary ----------------------------------------------------------------------------

Dictionary::Dictionary(std::initializer_list<DictEntry> entries)
    : Dictionary(from_entries(std::vector<DictEntry>(entries))) {}

// A repeated key keeps its first position and takes its last value: a=1, b=2, a=3 becomes a=3,
// b=2. Both the small and the large path must hold to this.
Dictionary Dictionary::from_entries(std::vector<DictEntry> entries) {
  Dictionary out;
  // For up to 16 entries, comparing pairs takes at most 120 key comparisons and needs no index.
  // When no key repeats, the vector is taken over whole.
  if (entries.size() <= 16) {
    bool repeated = false;
    for (std::size_t i = 0; i < entries.size() && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = entries[i].key == entries[j].key;
    if (!repeated) {
      out.entries_ = std::move(entries);
      return out;
    }
    out.entries_.reserve(entries.size());
    for (auto& e : entries) out.insert_or_assign(std::move(e.key), std::move(e.value));
    return out;
  }
  out.entries_.reserve(entries.size());
  // Large dictionaries (outside input) must not cost a quadratic duplicate search.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(entries.size());
  for (auto& e : entries) {
    // The index takes its own copy of the key, so `e` is still intact when it is moved into the
    // output. It stores positions, which stay valid as entries are appended.
    auto [it, fresh] = index.try_emplace(e.key, out.entries_.size());
    if (fresh) {
      out.entries_.push_back(std::move(e));
    } else {
      out.entries_[it->second].value = std::move(e.value);
    }
  }
  return out;
}

// The result points into `entries_`, so inserting or erasing an entry can invalidate it. Lookup is
// a linear scan, and a missing key gives null.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

void Dictionary::insert_or_assign(std::string key, Value value) {
  // An existing key keeps its place in the order; only a new one is appended.
  if (auto* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.push_back(DictEntry{std::move(key), std::move(value)});
}

// Stops at the first match, which relies on keys being unique. The remaining entries keep their
// order.
bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: the same entries inserted in a different order compare unequal.
bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }

// ---- Debug rendering -----------------------------------------------------------------------

std::string_view variant_name(Kind k) {
  switch (k) {
    case Kind::Array:
      return "Array";
    case Kind::Dictionary:
      return "Dictionary";
    case Kind::Boolean:
      return "Boolean";
    case Kind::Data:
      return "Data";
    case Kind::Date:
      return "Date";
    case Kind::Real:
      return "Real";
    case Kind::Integer:
      return "Integer";
    case Kind::String:
      return "String";
    case Kind::Uid:
      return "Uid";
  }
  return "?";
}

namespace {

using lk::base::Bare;
using lk::base::DebugTuple;
using lk::base::DescribeWith;

struct DictView {
  const Dictionary& d;
  FmtResult describe(Formatter& f) const {
    auto m = lk::base::debug_map(f);
    for (const auto& e : d) m.entry(e.key, e.value);
    return m.finish();
  }
};

// Shows the size and at most the first 32 bytes: 40 bytes of data give "40 bytes ", 64 hex digits
// and an ellipsis, while empty data gives just "0 bytes".
std::string data_text(const Data& d) {
  constexpr std::size_t kShown = 32;
  std::string s = std::to_string(d.size()) + " bytes";
  if (d.empty()) return s;
  s += " ";
  base::append_hex(s, std::span(d.data(), std::min(d.size(), kShown)));
  if (d.size() > kShown) s += "\xE2\x80\xA6";
  return s;
}

std::string date_text(Date d) {
  // Dates that system time cannot express, such as NaN or a year before 1601, fall back to the raw
  // seconds.
  if (auto t = d.to_system_time()) return lk::base::format_timestamp(*t);
  std::string s;
  lk::base::append_debug_double(s, d.seconds);
  return s;
}

}  // namespace

FmtResult Value::describe(Formatter& f) const {
  DebugTuple t(f, variant_name(kind()));
  // The branch is chosen at compile time for each stored type. Types not named here go to the last
  // branch and are passed to `field` unchanged, so a new type needs its own branch only if it is
  // to be shown differently.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Dictionary>) {
          t.field(DictView{x});
        } else if constexpr (std::is_same_v<T, Data>) {
          auto s = data_text(x);
          t.field(Bare{s});
        } else if constexpr (std::is_same_v<T, Date>) {
          auto s = date_text(x);
          t.field(Bare{s});
        } else if constexpr (std::is_same_v<T, Integer>) {
          auto s = x.to_string();
          t.field(Bare{s});
        } else if constexpr (std::is_same_v<T, Uid>) {
          t.field(x.value);
        } else {
          t.field(x);
        }
      },
      v_);
  return t.finish();
}

// ---- Errors --------------------------------------------------------------------------------

std::string format_plist_error(const PlistError& e) {
  using K = PlistError::Kind;
  switch (e.kind) {
    case K::TooLarge:
      return "plist of " + std::to_string(e.len) + " bytes exceeds the limit of " +
             std::to_string(e.limit);
    case K::TooDeep:
      return "plist nesting exceeds depth " + std::to_string(e.depth);
    case K::Malformed:
      return "malformed plist: " + e.text;
    case K::Encode:
      return "cannot encode plist: " + e.text;
    case K::NotAPlist:
      return "not a plist (first bytes: " + e.text + ")";
  }
  return {};
}

// Debug form of the same kinds that format_plist_error puts into sentences; a new kind needs a
// case in both.
FmtResult PlistError::describe(Formatter& f) const {
  using K = PlistError::Kind;
  switch (kind) {
    case K::TooLarge:
      return lk::base::DebugStruct(f, "TooLarge").field("len", len).field("limit", limit).finish();
    case K::TooDeep:
      return lk::base::DebugStruct(f, "TooDeep").field("depth", depth).finish();
    case K::Malformed:
      return DebugTuple(f, "Malformed").field(text).finish();
    case K::Encode:
      return DebugTuple(f, "Encode").field(text).finish();
    case K::NotAPlist:
      return DebugTuple(f, "NotAPlist").field(text).finish();
  }
  return {};
}

// ---- Shared helpers ------------------------------------------------------------------------

namespace detail {

std::size_t base64_encode(char* out, const std::uint8_t* p, std::size_t n) {
  return base::encode_base64_to(out, std::span<const std::uint8_t>(p, n));
}

std::optional<Data> decode_base64(std::string_view text) {
  Data out;
  out.reserve((text.size() + 3) / 4 * 3);  // never grows, so no unwiped copy is left behind
  // `acc` holds the bits not yet written and `bits` their number. For "TWE=", T leaves 6 bits; W
  // makes 12, writes 0x4D and leaves 4; E makes 10, writes 0x61 and leaves 2. Whitespace is
  // skipped anywhere, and the padding may be missing.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits: 0 (complete), 2 (one byte, "=="), 4 (two bytes, "="); 6 cannot be.
  if (bits == 6 || pad > 2) return std::nullopt;
  return out;
}

std::optional<std::string> format_iso_date(Date d) {
  if (!std::isfinite(d.seconds)) return std::nullopt;
  double secs = std::floor(d.seconds) + static_cast<double>(kRefDateUnix);
  // The written form has four year digits and no year 0.
  if (secs < -62135596800.0 || secs > 253402300799.0) return std::nullopt;
  auto total = static_cast<std::int64_t>(secs);
  // Division truncates toward zero, so negative totals are shifted to round down. A total of -1
  // gives day -1 and a remainder of 86399, which is 23:59:59 on 1969-12-31.
  std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  std::int64_t rem = total - days * 86400;
  const base::CivilDate c = base::civil_from_days(days);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(c.year), c.month, c.day, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return std::string(buf);
}

std::optional<Date> parse_iso_date(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test must stay ahead of the first direct index; `digits` checks its own bounds, so
  // the year may be read before it.
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' ||
      !digits(8, 2, d) || t[10] != 'T' || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) ||
      t[16] != ':' || !digits(17, 2, s))
    return std::nullopt;
  // The day must exist in its month, and a property list has no leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > base::days_in_month(y, static_cast<unsigned>(mo)) ||
      h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  std::size_t pos = 19;
  double frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    // Each digit weighs a tenth of the one before, so ".25" adds 0.2 and 0.05. A point with no
    // digit after it is refused.
    double scale = 0.1;
    ++pos;
    std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      frac += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The zone is always UTC, and always written: without it the time would be local.
  if (pos >= t.size() || t[pos] != 'Z') return std::nullopt;
  ++pos;
  if (pos != t.size()) return std::nullopt;
  std::int64_t days = base::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t unix_secs = days * 86400 + h * 3600 + mi * 60 + s;
  // The fraction is added even before 2001, because it counts forward from the whole second:
  // 2000-12-31T23:59:59.5Z is -1 + 0.5, or -0.5.
  return Date{static_cast<double>(unix_secs - kRefDateUnix) + frac};
}

}  // namespace detail
}  // namespace lk::wire::plist
