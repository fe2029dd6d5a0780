// Status.plist and Manifest.plist. Values are read by type and never converted:
// an integer is not a boolean, a string is not a date.
#include <fmt/format.h>

#include "format/manifest_errors.hpp"
#include "lk/backup/format/manifest_format.hpp"

namespace lk::backup {

namespace {

using wire::plist::Dictionary;
using PlistKind = wire::plist::Kind;
using wire::plist::Value;

// Typed look-ups over one dictionary, shared by both parsers. It keeps a reference and a view, not
// copies, so the decoded root and the file name must outlive it; the parsers hold both as locals
// declared before it.
class Fields {
 public:
  Fields(const Dictionary& d, std::string_view file) : d_(d), file_(file) {}

  // There are three outcomes: an error, a null pointer for an absent optional key, or a pointer
  // into the dictionary. Optional covers absence alone, so a key that is present with the wrong
  // kind fails even when required is false.
  Result<const Value*, ManifestError> get(std::string_view key, PlistKind want,
                                          std::string_view kind_text, bool required) const {
    const Value* v = d_.find(key);
    if (!v) {
      if (required)
        return tl::make_unexpected(field_error(file_, fmt::format("{} is missing", key)));
      return nullptr;
    }
    if (v->kind() != want) {
      return tl::make_unexpected(field_error(file_, fmt::format("{} is not {}", key, kind_text)));
    }
    return v;
  }
  Result<bool, ManifestError> boolean(std::string_view key) const {
    auto v = get(key, PlistKind::Boolean, "a boolean", true);
    if (!v) return tl::make_unexpected(v.error());
    // The look-up was made as required and the kind was checked, so neither the pointer nor the
    // boolean can be empty here.
    return *(*v)->as_bool();
  }
  Result<std::optional<bool>, ManifestError> opt_boolean(std::string_view key) const {
    auto v = get(key, PlistKind::Boolean, "a boolean", false);
    if (!v) return tl::make_unexpected(v.error());
    // The first test was on the Result, this one is on the pointer inside it. An absent key gives
    // an empty optional, which callers can tell apart from a stored false.
    if (!*v) return std::optional<bool>();
    return (*v)->as_bool();
  }
  Result<std::string, ManifestError> string(std::string_view key) const {
    auto v = get(key, PlistKind::String, "a string", true);
    if (!v) return tl::make_unexpected(v.error());
    return *(*v)->as_string();
  }
  Result<std::optional<std::string>, ManifestError> opt_string(std::string_view key) const {
    auto v = get(key, PlistKind::String, "a string", false);
    if (!v) return tl::make_unexpected(v.error());
    if (!*v) return std::optional<std::string>();
    return std::optional<std::string>(*(*v)->as_string());
  }

 private:
  const Dictionary& d_;
  std::string_view file_;
};

// Unwraps a Result or returns its error from the enclosing function. With var as full it declares
// full_r and full in the current scope, so each name can be used once per scope and the macro
// cannot be the body of an unbraced if.
#define LK_TRY_FIELD(var, expr)                              \
  auto var##_r = (expr);                                     \
  if (!var##_r) return tl::make_unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<Value, ManifestError> decode_root(std::span<const std::uint8_t> bytes,
                                         std::string_view file) {
  auto v = wire::decode_plist(bytes, wire::plist::kFileLimit);
  if (!v) return tl::make_unexpected(plist_error(v.error()));
  // Both parsers dereference as_dictionary() on the returned root without a test, relying on this
  // check.
  if (!v->as_dictionary()) {
    return tl::make_unexpected(field_error(file, "the root is not a dictionary"));
  }
  return std::move(*v);
}

}  // namespace

Result<StatusPlist, ManifestError> parse_status_plist(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kFile = "Status.plist";
  LK_TRY_FIELD(root, decode_root(bytes, kFile));
  Fields f(*root.as_dictionary(), kFile);
  StatusPlist s;
  LK_TRY_FIELD(full, f.boolean("IsFullBackup"));
  LK_TRY_FIELD(version, f.string("Version"));
  LK_TRY_FIELD(uuid, f.string("UUID"));
  // This yields a pointer into root rather than a copied value, and it is null when the key is
  // absent.
  LK_TRY_FIELD(date, f.get("Date", PlistKind::Date, "a date", false));
  LK_TRY_FIELD(backup, f.string("BackupState"));
  LK_TRY_FIELD(snapshot, f.string("SnapshotState"));
  s.is_full_backup = full;
  s.version = std::move(version);
  s.uuid = std::move(uuid);
  if (date) s.date = date->as_date();
  s.backup_state = store::BackupState::from_text(backup);
  s.snapshot_state = store::SnapshotState::from_text(snapshot);
  return s;
}

// Writes the keys that parse_status_plist reads, as a binary plist. An unset date leaves its key
// out, which the parser accepts; the other five are required there and so are written
// unconditionally.
Result<std::vector<std::uint8_t>, ManifestError> render_status_plist(const StatusPlist& s) {
  Dictionary d;
  d.insert_or_assign("BackupState", std::string(s.backup_state.text()));
  if (s.date) d.insert_or_assign("Date", *s.date);
  d.insert_or_assign("IsFullBackup", s.is_full_backup);
  d.insert_or_assign("SnapshotState", std::string(s.snapshot_state.text()));
  d.insert_or_assign("UUID", s.uuid);
  d.insert_or_assign("Version", s.version);
  auto bytes = wire::encode_plist_binary(Value(std::move(d)));
  if (!bytes) return tl::make_unexpected(plist_error(bytes.error()));
  return std::move(*bytes);
}

Result<ManifestPlist, ManifestError> parse_manifest_plist(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kFile = "Manifest.plist";
  LK_TRY_FIELD(root, decode_root(bytes, kFile));
  Fields f(*root.as_dictionary(), kFile);
  ManifestPlist m;
  LK_TRY_FIELD(lockdown, f.get("Lockdown", PlistKind::Dictionary, "a dictionary", false));
  // The one key this file must have; the others may be absent but not of another kind.
  LK_TRY_FIELD(encrypted, f.boolean("IsEncrypted"));
  LK_TRY_FIELD(version, f.opt_string("Version"));
  LK_TRY_FIELD(passcode, f.opt_boolean("WasPasscodeSet"));
  m.is_encrypted = encrypted;
  m.version = std::move(version);
  m.was_passcode_set = passcode;
  // Without Lockdown both device fields keep their defaults and the parse still succeeds.
  if (lockdown) {
    // The nested reader reports under the same file name, so an error names the inner key but not
    // Lockdown.
    Fields l(*lockdown->as_dictionary(), kFile);
    LK_TRY_FIELD(udid, l.opt_string("UniqueDeviceID"));
    LK_TRY_FIELD(product, l.opt_string("ProductVersion"));
    m.unique_device_id = std::move(udid);
    m.product_version = std::move(product);
  }
  return m;
}

}  // namespace lk::backup
