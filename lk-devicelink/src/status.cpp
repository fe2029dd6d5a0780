/*
 * Maps file error kinds to names, codes and texts, and builds the status values that report them.
 * The lookups share one table through row(), and add_file_status() uses them to fill a dictionary
 * keyed by path.
 */
#include "lk/devicelink/status.hpp"

namespace lk::devicelink {

namespace {

struct Row {
  std::string_view name;
  std::int64_t code;
  std::string_view text;
};

// Indexed by the enumerator's value, so the rows must stay in the order of DlFileError.
constexpr Row kRows[] = {
    {"Ok", 0, "___EmptyParameterString___"},
    {"OperationNotSupported", -1, "Operation not supported"},
    {"NoSuchFile", -6, "No such file or directory"},
    {"FileExists", -7, "File exists"},
    {"NotADirectory", -8, "Not a directory"},
    {"IsADirectory", -9, "Is a directory"},
    {"SymlinkLoop", -10, "Too many levels of symbolic links"},
    {"InputOutput", -11, "Input/output error"},
    {"MultiStatus", -13, "Multi status"},
    {"NoSpace", -15, "No space left on device"},
};

const Row& row(DlFileError kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value beyond the table falls back to row 1, OperationNotSupported.
  return kRows[i < std::size(kRows) ? i : 1];
}

}  // namespace

std::string_view variant_name(DlFileError kind) { return row(kind).name; }
std::int64_t dl_file_error_code(DlFileError kind) { return row(kind).code; }
std::string_view dl_file_error_text(DlFileError kind) { return row(kind).text; }

wire::plist::Integer dl_file_error_wire_code(DlFileError kind) {
  // Sent as the unsigned two's complement form: -6 becomes 18446744073709551610.
  return wire::plist::Integer::from_u64(static_cast<std::uint64_t>(row(kind).code));
}

DlStatus file_error_status(DlFileError kind) {
  return DlStatus{std::nullopt, std::string(dl_file_error_text(kind)), kind, std::nullopt};
}

// An empty text selects the kind's own text, and a second entry for the same path replaces the
// first.
void add_file_status(wire::plist::Dictionary& statuses, std::string_view path, DlFileError kind,
                     std::string_view text) {
  wire::plist::Dictionary entry;
  entry.insert_or_assign("DLFileErrorCode", wire::plist::Value(dl_file_error_wire_code(kind)));
  entry.insert_or_assign("DLFileErrorString",
                         wire::plist::Value(text.empty() ? dl_file_error_text(kind) : text));
  statuses.insert_or_assign(std::string(path), wire::plist::Value(std::move(entry)));
}

base::FmtResult DlStatus::describe(base::Formatter& f) const {
  // Stays empty without a payload, which tells that apart from an empty dictionary.
  std::optional<std::size_t> entries;
  if (payload) entries = payload->size();
  return base::DebugStruct(f, "DlStatus")
      .field("payload_entries", entries)
      .field("text", text)
      .field("kind", kind)
      .field("integer_payload", integer_payload.has_value())
      .finish();
}

}  // namespace lk::devicelink
