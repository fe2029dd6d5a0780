// The archived per-file record of a Files row. The archive comes from the
// device: every UID is checked against $objects before it is followed, and a
// real is range-checked before it becomes an integer.
#include <cmath>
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
Result<const Value *, ManifestError> resolve(const Array &objects, const Value *v) {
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

Result<std::optional<std::int64_t>, ManifestError> last_modified(const Value *v) {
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

}  // namespace

Result<FileMeta, ManifestError> decode_file_blob(std::span<const std::uint8_t> bytes) {
  auto decoded = wire::decode_plist(bytes, wire::plist::kFileLimit);
  if (!decoded) return tl::make_unexpected(plist_error(decoded.error()));
  const auto *archive = decoded->as_dictionary();
  if (!archive) return tl::make_unexpected(archive_error("the archive is not a dictionary"));
  const Value *objects_v = archive->find("$objects");
  const Array *objects = objects_v ? objects_v->as_array() : nullptr;
  if (!objects) return tl::make_unexpected(archive_error("no $objects array"));
  const Value *top = archive->find("$top");
  if (!top || !top->as_dictionary()) {
    return tl::make_unexpected(archive_error("no $top dictionary"));
  }
  const Value *root_ref = top->find("root");
  auto root_uid = root_ref ? root_ref->as_uid() : std::nullopt;
  if (!root_uid) return tl::make_unexpected(archive_error("$top.root is not a UID"));
  if (root_uid->value >= objects->size()) {
    return tl::make_unexpected(archive_error("UID out of range"));
  }
  const Value &root = (*objects)[static_cast<std::size_t>(root_uid->value)];
  if (!root.as_dictionary()) {
    return tl::make_unexpected(archive_error("the root object is not a dictionary"));
  }

  FileMeta meta;
  auto size = resolve(*objects, root.find("Size"));
  if (!size) return tl::make_unexpected(size.error());
  if (!*size) return tl::make_unexpected(archive_error("Size is missing"));
  auto size_int = (*size)->as_integer();
  auto size_u64 = size_int ? size_int->as_u64() : std::nullopt;
  if (!size_u64) return tl::make_unexpected(archive_error("Size is not a non-negative integer"));
  meta.size = *size_u64;

  auto lm = resolve(*objects, root.find("LastModified"));
  if (!lm) return tl::make_unexpected(lm.error());
  auto ticks = last_modified(*lm);
  if (!ticks) return tl::make_unexpected(ticks.error());
  meta.last_modified = *ticks;

  auto mode = resolve(*objects, root.find("Mode"));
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

}  // namespace lk::backup
