/*
 * Connects the ManifestFormat interface to the free functions of this namespace that do the
 * parsing, rendering and database reading. The three plist methods fail with a ManifestError,
 * which lift turns into the StoreError callers expect. The database methods already speak
 * StoreError, or plain optionals and booleans, and hand their results on. No method here keeps
 * anything between calls.
 */
#include "lk/backup/format/manifest_format.hpp"

#include "format/manifest_errors.hpp"
#include "lk/backup/format/device_path.hpp"

namespace lk::backup {

namespace {

// Moves the value or the error out of `r`. T cannot be void, because the success path moves a
// value out.
template <class T>
Result<T, StoreError> lift(Result<T, ManifestError> r) {
  if (!r) return tl::make_unexpected(manifest_failure(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

Result<StatusPlist, StoreError> ManifestFormat::parse_status_plist(
    std::span<const std::uint8_t> bytes) const {
  return lift(backup::parse_status_plist(bytes));
}

Result<std::vector<std::uint8_t>, StoreError> ManifestFormat::render_status_plist(
    const StatusPlist& status) const {
  return lift(backup::render_status_plist(status));
}

Result<ManifestPlist, StoreError> ManifestFormat::parse_manifest_plist(
    std::span<const std::uint8_t> bytes) const {
  return lift(backup::parse_manifest_plist(bytes));
}

Result<void, StoreError> ManifestFormat::check_manifest_db(const store::StoreFs& fs,
                                                           const std::filesystem::path& db,
                                                           const wire::CancelToken& cancel) const {
  // The backup:: prefix matters: the bare name would find this member, which takes the same
  // arguments, and the call would recurse without end.
  return backup::check_manifest_db(fs, db, cancel);
}

Result<void, StoreError> ManifestFormat::for_each_file(const store::StoreFs& fs,
                                                       const std::filesystem::path& db,
                                                       const store::RowVisitor& visit,
                                                       const wire::CancelToken* cancel) const {
  return backup::for_each_file(fs, db, visit, cancel);
}

Result<std::optional<ManifestRow>, StoreError> ManifestFormat::find_file(
    const store::StoreFs& fs, const std::filesystem::path& db, std::string_view file_id,
    const wire::CancelToken* cancel) const {
  return backup::find_file(fs, db, file_id, cancel);
}

bool ManifestFormat::classify_row(const ManifestRow& row) const {
  // Only whether a class was found is reported; which one it was is dropped.
  return classify_file(row.relative_path, row.file_id).has_value();
}

std::optional<std::uint64_t> ManifestFormat::count_sms_messages(
    const store::StoreFs& fs, const std::filesystem::path& db,
    const wire::CancelToken& cancel) const {
  return backup::count_sms_messages(fs, db, cancel);
}

}  // namespace lk::backup
