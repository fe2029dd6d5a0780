// The archived per-file record of a Files row. The archive comes from the
// device: every UID is checked against $objects before it is followed, and a
// real is range-checked before it becomes an integer.
#include <cmath>
#include <cstring>
#include <limits>

#include "format/manifest_errors.hpp"
#include "lk/backup/format/manifest_format.hpp"

namespace lk::backup {

namespace {

using wire::plist::Array;
using wire::plist::Value;

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// A value of the root object, with a UID replaced by the object it names.
Result<const Value*, ManifestError> resolve(const Array& objects, const Value* v) {
  if (!v) return v;
  if (auto uid = v->as_uid()) {
    if (uid->value >= objects.size()) return tl::make_unexpected(archive_error("UID out of range"));
    return &objects[static_cast<std::size_t>(uid->value)];
  }
  return v;
}

std::optional<std::int64_t> ticks_from_seconds(std::int64_t seconds) {
  std::int64_t scaled = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(kUnixEpochTicks, scaled, &out)) return std::nullopt;
  if (out < 0) return std::nullopt;
  return out;
}

std::optional<std::int64_t> ticks_from_real(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double magnitude = std::fabs(seconds);
  // Beyond this many seconds no tick count fits in 63 bits either way; checked
  // before any conversion to an integer.
  constexpr double kMaxSeconds = 9.2e11;
  if (magnitude > kMaxSeconds) return std::nullopt;
  double whole = std::floor(magnitude);
  // Nearest nanosecond, a tie going to the even value (the default rounding
  // mode).
  double nanos = std::nearbyint((magnitude - whole) * 1e9);
  auto secs = static_cast<std::int64_t>(whole);
  auto ns = static_cast<std::int64_t>(nanos);
  if (ns >= 1000000000) {
    secs += 1;
    ns -= 1000000000;
  }
  std::int64_t ticks = secs * kTicksPerSecond + ns / 100;
  std::int64_t out = 0;
  if (seconds >= 0) {
    if (__builtin_add_overflow(kUnixEpochTicks, ticks, &out)) return std::nullopt;
  } else {
    out = kUnixEpochTicks - ticks;
  }
  if (out < 0) return std::nullopt;
  return out;
}

Result<std::optional<std::int64_t>, ManifestError> last_modified(const Value* v) {
  if (!v) return std::optional<std::int64_t>();
  const auto out_of_range = [] {
    return tl::make_unexpected(archive_error("LastModified is out of range"));
  };
  if (auto i = v->as_integer()) {
    auto s = i->as_i64();
    if (!s) return tl::make_unexpected(archive_error("LastModified is not a number or a date"));
    auto t = ticks_from_seconds(*s);
    if (!t) return out_of_range();
    return t;
  }
  if (auto r = v->as_real()) {
    auto t = ticks_from_real(*r);
    if (!t) return out_of_range();
    return t;
  }
  if (auto d = v->as_date()) {
    auto t = d->to_system_time();
    if (!t || t->intervals > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return out_of_range();
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(t->intervals));
  }
  return tl::make_unexpected(archive_error("LastModified is not a number or a date"));
}

// Size, LastModified and Mode, each read through `resolve` (which follows a UID) in this
// order, so the first failure is the same whichever reader found the values.
template <class Resolve>
Result<FileMeta, ManifestError> build_meta(Resolve&& resolve) {
  FileMeta meta;
  auto size = resolve("Size");
  if (!size) return tl::make_unexpected(size.error());
  if (!*size) return tl::make_unexpected(archive_error("Size is missing"));
  auto size_int = (*size)->as_integer();
  auto size_u64 = size_int ? size_int->as_u64() : std::nullopt;
  if (!size_u64) return tl::make_unexpected(archive_error("Size is not a non-negative integer"));
  meta.size = *size_u64;
  auto lm = resolve("LastModified");
  if (!lm) return tl::make_unexpected(lm.error());
  auto ticks = last_modified(*lm);
  if (!ticks) return tl::make_unexpected(ticks.error());
  meta.last_modified = *ticks;
  auto mode = resolve("Mode");
  if (!mode) return tl::make_unexpected(mode.error());
  if (*mode) {
    auto m = (*mode)->as_integer();
    auto mu = m ? m->as_u64() : std::nullopt;
    if (!mu || *mu > 0xffffffffULL) {
      return tl::make_unexpected(archive_error("Mode is not a 32-bit unsigned integer"));
    }
    meta.mode = static_cast<std::uint32_t>(*mu);
  }
  return meta;
}

// The fast reader walks the binary form in place, visiting every reference as the general
// reader does. It accepts only archives of at most 64 objects and 256 visits, 32 levels deep,
// without cycles, UTF-16 strings or 128-bit integers, whose visits and string bytes stay
// within the input's length, and in which every object passes the general reader's own
// checks: there the general reader cannot fail and reads the same values. Anything else is
// left to it.
class FastArchive {
 public:
  explicit FastArchive(std::span<const std::uint8_t> b) : p_(b.data()), n_(b.size()) {}

  std::optional<FileMeta> run() {
    if (n_ < 40 || n_ > wire::plist::kFileLimit || std::memcmp(p_, "bplist00", 8) != 0) return {};
    const std::uint8_t* t = p_ + n_ - 32;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    table_ = be(t + 24, 8);
    end_ = n_ - 32;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return {};
    if (count_ == 0 || count_ > kMaxObjects || top >= count_) return {};
    if (table_ < 8 || table_ > end_ || count_ > (end_ - table_) / offset_size_) return {};
    for (std::uint64_t i = 0; i < count_; ++i) {
      std::uint64_t off = be(p_ + table_ + i * offset_size_, offset_size_);
      if (off < 8 || off >= end_) return {};
      offsets_[i] = static_cast<std::size_t>(off);
    }
    if (!validate(top, 0)) return {};

    // The archive's shape, as the general reader checks it.
    Obj root = object(top);
    if (!root.dict) return {};
    auto objects_ref = lookup(root, "$objects");
    auto top_ref = lookup(root, "$top");
    if (!objects_ref || !top_ref) return {};
    objects_ = object(*objects_ref);
    Obj top_dict = object(*top_ref);
    if (!objects_.array || !top_dict.dict) return {};
    auto root_ref = lookup(top_dict, "root");
    if (!root_ref) return {};
    auto root_uid = uid(*root_ref);
    if (!root_uid || *root_uid >= objects_.entries) return {};
    Obj record = object(ref(objects_, *root_uid));
    if (!record.dict) return {};

    Value scratch[3];
    int used = 0;
    auto resolve = [&](std::string_view key) -> Result<const Value*, ManifestError> {
      auto r = lookup(record, key);
      if (!r) return static_cast<const Value*>(nullptr);
      std::uint64_t target = *r;
      if (auto u = uid(target)) {
        if (*u >= objects_.entries) return tl::make_unexpected(archive_error("UID out of range"));
        target = ref(objects_, *u);
      }
      auto v = scalar(target);
      if (!v) return tl::make_unexpected(archive_error("not a scalar"));
      scratch[used] = std::move(*v);
      return &scratch[used++];
    };
    auto meta = build_meta(resolve);
    if (!meta) return {};
    return *meta;
  }

 private:
  static constexpr std::uint64_t kMaxObjects = 64;
  static constexpr std::uint64_t kMaxLevels = 32;
  static constexpr std::uint64_t kMaxVisits = 256;

  struct Obj {
    bool dict = false;
    bool array = false;
    std::uint64_t entries = 0;
    std::size_t refs = 0;  // position of the first reference
  };

  static std::uint64_t be(const std::uint8_t* p, std::size_t w) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < w; ++i) v = (v << 8) | p[i];
    return v;
  }
  bool fits(std::size_t pos, std::uint64_t count, std::uint64_t width) const {
    return pos <= end_ && count <= (end_ - pos) / width;
  }
  // The length of a sized object, checked as the general reader checks it.
  bool length(std::size_t& pos, unsigned nibble, std::uint64_t& len) const {
    if (nibble != 0xF) {
      len = nibble;
      return true;
    }
    if (pos >= end_) return false;
    std::uint8_t m = p_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    std::size_t w = std::size_t{1} << (m & 0x0F);
    if (end_ - pos - 1 < w) return false;
    len = be(p_ + pos + 1, w);
    pos += 1 + w;
    return true;
  }
  std::uint64_t ref(const Obj& c, std::uint64_t i) const {
    return be(p_ + c.refs + i * ref_size_, ref_size_);
  }
  bool is_string(std::uint64_t obj) const {
    unsigned hi = p_[offsets_[obj]] >> 4;
    return hi == 0x5 || hi == 0x7;
  }

  bool validate(std::uint64_t obj, std::uint64_t level) {
    if (obj >= count_ || on_path_[obj] || level > kMaxLevels) return false;
    if (++visits_ > kMaxVisits || visits_ > n_) return false;
    std::size_t pos = offsets_[obj];
    const std::uint8_t marker = p_[pos++];
    const unsigned hi = marker >> 4, lo = marker & 0x0F;
    switch (hi) {
      case 0x0:
        return marker == 0x08 || marker == 0x09;
      case 0x1:
        return lo <= 3 && fits(pos, 1, std::size_t{1} << lo);
      case 0x2:
        return (lo == 2 || lo == 3) && fits(pos, 1, std::size_t{1} << lo);
      case 0x3:
        return marker == 0x33 && fits(pos, 1, 8);
      case 0x4:
      case 0x5:
      case 0x7: {
        std::uint64_t len = 0;
        if (!length(pos, lo, len) || !fits(pos, len, 1)) return false;
        // Objects may share bytes; the general reader bounds their sum, so stay far below.
        payload_ += len;
        return payload_ <= n_;
      }
      case 0x8:
        return lo + 1u <= 8 && fits(pos, 1, lo + 1u);
      case 0xA:
      case 0xD: {
        std::uint64_t entries = 0;
        if (!length(pos, lo, entries)) return false;
        const bool dict = hi == 0xD;
        if (entries > kMaxObjects) return false;
        const std::uint64_t refs = dict ? entries * 2 : entries;
        if (!fits(pos, refs, ref_size_)) return false;
        Obj c{dict, !dict, entries, pos};
        on_path_[obj] = true;
        for (std::uint64_t i = 0; i < refs; ++i) {
          const std::uint64_t child = ref(c, i);
          if (!validate(child, level + 1)) return false;
          if (dict && i < entries && !is_string(child)) return false;
        }
        on_path_[obj] = false;
        return true;
      }
      default:
        return false;
    }
  }

  Obj object(std::uint64_t obj) const {
    std::size_t pos = offsets_[obj];
    const std::uint8_t marker = p_[pos++];
    const unsigned hi = marker >> 4;
    Obj o;
    if (hi != 0xA && hi != 0xD) return o;
    std::uint64_t entries = 0;
    (void)length(pos, marker & 0x0F, entries);  // validated
    o.dict = hi == 0xD;
    o.array = !o.dict;
    o.entries = entries;
    o.refs = pos;
    return o;
  }

  std::string_view string_at(std::uint64_t obj) const {
    std::size_t pos = offsets_[obj];
    const std::uint8_t marker = p_[pos++];
    std::uint64_t len = 0;
    (void)length(pos, marker & 0x0F, len);  // validated
    return {reinterpret_cast<const char*>(p_ + pos), static_cast<std::size_t>(len)};
  }

  // The value of the key's last occurrence, as a repeated key reads in the general reader.
  std::optional<std::uint64_t> lookup(const Obj& dict, std::string_view key) const {
    std::optional<std::uint64_t> found;
    for (std::uint64_t i = 0; i < dict.entries; ++i) {
      if (string_at(ref(dict, i)) == key) found = ref(dict, dict.entries + i);
    }
    return found;
  }

  std::optional<std::uint64_t> uid(std::uint64_t obj) const {
    std::size_t pos = offsets_[obj];
    const std::uint8_t marker = p_[pos++];
    if ((marker >> 4) != 0x8) return std::nullopt;
    return be(p_ + pos, (marker & 0x0F) + 1u);
  }

  // Integers, reals, dates, booleans and UIDs, read as the general reader reads them.
  std::optional<Value> scalar(std::uint64_t obj) const {
    std::size_t pos = offsets_[obj];
    const std::uint8_t marker = p_[pos++];
    const unsigned hi = marker >> 4, lo = marker & 0x0F;
    switch (hi) {
      case 0x0:
        return Value(marker == 0x09);
      case 0x1: {
        std::size_t w = std::size_t{1} << lo;
        if (w <= 4) return Value(wire::plist::Integer::from_u64(be(p_ + pos, w)));
        return Value(wire::plist::Integer::from_i64(static_cast<std::int64_t>(be(p_ + pos, 8))));
      }
      case 0x2: {
        std::uint64_t bits = be(p_ + pos, std::size_t{1} << lo);
        if (lo == 2) {
          auto b32 = static_cast<std::uint32_t>(bits);
          float f;
          std::memcpy(&f, &b32, 4);
          return Value(static_cast<double>(f));
        }
        double d;
        std::memcpy(&d, &bits, 8);
        return Value(d);
      }
      case 0x3: {
        std::uint64_t bits = be(p_ + pos, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value(wire::plist::Date{d});
      }
      case 0x8:
        return Value(wire::plist::Uid{be(p_ + pos, lo + 1u)});
      default:
        return std::nullopt;
    }
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t end_ = 0;
  unsigned offset_size_ = 0, ref_size_ = 0;
  std::uint64_t count_ = 0, table_ = 0;
  std::size_t offsets_[kMaxObjects] = {};
  bool on_path_[kMaxObjects] = {};
  std::uint64_t visits_ = 0;
  std::uint64_t payload_ = 0;
  Obj objects_;
};

}  // namespace

std::optional<FileMeta> decode_file_blob_fast(std::span<const std::uint8_t> bytes) {
  return FastArchive(bytes).run();
}

Result<FileMeta, ManifestError> decode_file_blob(std::span<const std::uint8_t> bytes) {
  if (auto fast = decode_file_blob_fast(bytes)) return *fast;
  return decode_file_blob_general(bytes);
}

Result<FileMeta, ManifestError> decode_file_blob_general(std::span<const std::uint8_t> bytes) {
  auto decoded = wire::decode_plist(bytes, wire::plist::kFileLimit);
  if (!decoded) return tl::make_unexpected(plist_error(decoded.error()));
  const auto* archive = decoded->as_dictionary();
  if (!archive) return tl::make_unexpected(archive_error("the archive is not a dictionary"));
  const Value* objects_v = archive->find("$objects");
  const Array* objects = objects_v ? objects_v->as_array() : nullptr;
  if (!objects) return tl::make_unexpected(archive_error("no $objects array"));
  const Value* top = archive->find("$top");
  if (!top || !top->as_dictionary()) {
    return tl::make_unexpected(archive_error("no $top dictionary"));
  }
  const Value* root_ref = top->find("root");
  auto root_uid = root_ref ? root_ref->as_uid() : std::nullopt;
  if (!root_uid) return tl::make_unexpected(archive_error("$top.root is not a UID"));
  if (root_uid->value >= objects->size()) {
    return tl::make_unexpected(archive_error("UID out of range"));
  }
  const Value& root = (*objects)[static_cast<std::size_t>(root_uid->value)];
  if (!root.as_dictionary()) {
    return tl::make_unexpected(archive_error("the root object is not a dictionary"));
  }
  return build_meta(
      [&](std::string_view key) { return resolve(*objects, root.as_dictionary()->find(key)); });
}

}  // namespace lk::backup
