/*
 * Turns the store's checks and errors into text, and I/O errors into store errors. A check has a
 * long name, used in rejection messages, and a two-character code, which parse_resume_check can
 * read back for resume checks. The path, manifest and store errors offer display, a short text for
 * people, and describe, a structured debug form; StoreError hands both down to the manifest or
 * path error it wraps. Failed file operations enter through store_io_error, which classifies the
 * IoError and picks the StoreError alternative the caller sees. The name tables are indexed by
 * enum value or variant index, so their order must follow the declarations.
 */
#include "lk/store/fs/errors.hpp"

#include <fmt/format.h>

#include "lk/base/text.hpp"

namespace lk::store {

std::string_view variant_name(BaseCheck check) {
  // The enumerator's value is the index: a check added or moved in the enum needs the same change
  // here and in the code table below, or checks take each other's names.
  static constexpr std::string_view kNames[] = {
      "B1Folder",   "B2MetadataPresent", "B3StatusFinished", "B4ManifestPlist", "B5ManifestDb",
      "B6KeepList", "B7KeptFiles",       "B8NoPlaceholders", "B9Space"};
  return kNames[static_cast<std::size_t>(check)];
}

std::string_view short_code(BaseCheck check) {
  static constexpr std::string_view kCodes[] = {"B1", "B2", "B3", "B4", "B5",
                                                "B6", "B7", "B8", "B9"};
  return kCodes[static_cast<std::size_t>(check)];
}

std::string_view variant_name(ResumeCheck check) {
  static constexpr std::string_view kNames[] = {
      "R1Journal", "R2SameDeviceAndKeepList", "R3KeptFiles",     "R4Metadata", "R5NewerComplete",
      "R6Lock",    "R7VerificationFailed",    "R8DeviceVerdict", "R9Attempts"};
  return kNames[static_cast<std::size_t>(check)];
}

std::string_view short_code(ResumeCheck check) {
  static constexpr std::string_view kCodes[] = {"R1", "R2", "R3", "R4", "R5",
                                                "R6", "R7", "R8", "R9"};
  return kCodes[static_cast<std::size_t>(check)];
}

// Undoes short_code for resume checks. The digit's distance from '1' is the enum value, so "R4"
// gives 3, whose code is again "R4". "R0", "r4" and "R10" give nullopt, and so does empty text,
// since the length is tested before a character is read.
std::optional<ResumeCheck> parse_resume_check(std::string_view text) {
  if (text.size() != 2 || text[0] != 'R' || text[1] < '1' || text[1] > '9') return std::nullopt;
  return static_cast<ResumeCheck>(text[1] - '1');
}

std::string_view variant_name(PathRefusal::Kind kind) {
  switch (kind) {
    case PathRefusal::Kind::Absolute:
      return "Absolute";
    case PathRefusal::Kind::EmptySegment:
      return "EmptySegment";
    case PathRefusal::Kind::ForbiddenCharacter:
      return "ForbiddenCharacter";
    case PathRefusal::Kind::ReservedName:
      return "ReservedName";
    case PathRefusal::Kind::TrailingDotOrSpace:
      return "TrailingDotOrSpace";
    case PathRefusal::Kind::TooLong:
      return "TooLong";
    case PathRefusal::Kind::OutsideDeviceFolder:
      return "OutsideDeviceFolder";
  }
  // Reached only by a value outside the kinds listed above. The switch has no default, so a
  // compiler that checks enum switches can point out a kind without a case.
  return "Absolute";
}

// Writes one character the way a debug literal shows it, quotes included: a newline becomes four
// characters, namely a quote, a backslash, an n and a quote.
std::string quoted_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case 0:
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += '"';
      break;
    default: {
      // The shared escaper knows which characters print and which are combining marks.
      std::string one;
      base::append_utf8(one, c);
      base::append_escaped_debug(out, one);
    }
  }
  out += '\'';
  return out;
}

std::string PathRefusal::display() const {
  switch (kind) {
    case Kind::Absolute:
      return "absolute path";
    case Kind::EmptySegment:
      return "empty, '.' or '..' segment";
    case Kind::ForbiddenCharacter:
      return "forbidden character " + quoted_char(character);
    case Kind::ReservedName:
      return "reserved device name";
    case Kind::TrailingDotOrSpace:
      return "trailing dot or space";
    case Kind::TooLong:
      return "path too long";
    case Kind::OutsideDeviceFolder:
      return "outside the device folder";
  }
  return "absolute path";
}

base::FmtResult PathRefusal::describe(base::Formatter& f) const {
  // Only this kind prints a field; the others appear as their bare name. quoted_char already adds
  // the quotes and escapes, so its text is wrapped in Bare rather than passed as a plain string.
  if (kind == Kind::ForbiddenCharacter)
    return base::DebugTuple(f, "ForbiddenCharacter")
        .field(base::Bare{quoted_char(character)})
        .finish();
  return f.write(variant_name(kind));
}

// std::visit calls the lambda with whichever alternative is held. The parameter is a const
// reference, so its type has to be decayed first; undecayed, no comparison below would match.
std::string ManifestError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Sqlite>) {
          return "Manifest.db: " + e.failure.text;
        } else if constexpr (std::is_same_v<T, Schema>) {
          return "Manifest.db schema: " + e.text;
        } else if constexpr (std::is_same_v<T, Archive>) {
          return "MBFile archive: " + e.text;
        } else if constexpr (std::is_same_v<T, Field>) {
          return e.file + ": " + e.message;
        } else if constexpr (std::is_same_v<T, Plist>) {
          return wire::format_plist_error(e.error);
        } else {
          // The I/O alternative lands here without a test of its own. A new alternative would land
          // here too, and compile only if it has an error member with a text, so give it a branch
          // above.
          return "I/O: " + e.error.text;
        }
      },
      v);
}

base::FmtResult ManifestError::describe(base::Formatter& f) const {
  return std::visit(
      [&](const auto& e) -> base::FmtResult {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Sqlite>) {
          return base::DebugStruct(f, "Sqlite")
              .field("code", e.failure.code)
              .field("text", e.failure.text)
              .finish();
        } else if constexpr (std::is_same_v<T, Schema>) {
          return base::DebugTuple(f, "Schema").field(e.text).finish();
        } else if constexpr (std::is_same_v<T, Archive>) {
          return base::DebugTuple(f, "Archive").field(e.text).finish();
        } else if constexpr (std::is_same_v<T, Field>) {
          return base::DebugStruct(f, "Field")
              .field("file", e.file)
              .field("message", e.message)
              .finish();
        } else if constexpr (std::is_same_v<T, Plist>) {
          return base::DebugTuple(f, "Plist").field(e.error).finish();
        } else {
          return base::DebugTuple(f, "Io").field(e.error).finish();
        }
      },
      v);
}

std::string_view StoreError::variant() const {
  // Holds one name per alternative, in the order Variant lists them. The static_assert catches a
  // missing or extra name but not two swapped ones, which would mislabel errors in describe.
  static constexpr std::string_view kNames[] = {
      "Io",           "NoSpace",          "CriticalSpace",
      "InUse",        "LinksUnsupported", "RunFolderNotEmpty",
      "BaseRejected", "ResumeRejected",   "ResumeOtherRun",
      "ResumeStale",  "JournalCorrupt",   "VerificationFailed",
      "Manifest",     "PathRefused",      "Cancelled"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[v_.index()];
}

// Some details stay out of this text: InUse does not tell a denial from a sharing conflict, and
// RunFolderNotEmpty does not mention finished_snapshot. describe shows both.
std::string StoreError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("{} {}: {}", e.op, path_text(e.path), e.source.text);
        } else if constexpr (std::is_same_v<T, NoSpace>) {
          return "the destination is full";
        } else if constexpr (std::is_same_v<T, CriticalSpace>) {
          return fmt::format("free space {} bytes is below the critical threshold", e.free);
        } else if constexpr (std::is_same_v<T, InUse>) {
          return fmt::format("{} is in use by another process", path_text(e.path));
        } else if constexpr (std::is_same_v<T, LinksUnsupported>) {
          return "the destination volume does not support hard links";
        } else if constexpr (std::is_same_v<T, RunFolderNotEmpty>) {
          return "the run folder is not empty: " + e.detail;
        } else if constexpr (std::is_same_v<T, BaseRejected>) {
          return fmt::format("base rejected by {}: {}", variant_name(e.check), e.detail);
        } else if constexpr (std::is_same_v<T, ResumeRejected>) {
          return fmt::format("resume rejected by {}: {}", variant_name(e.check), e.detail);
        } else if constexpr (std::is_same_v<T, ResumeOtherRun>) {
          return "the resume token belongs to another run folder";
        } else if constexpr (std::is_same_v<T, ResumeStale>) {
          return "the resume token is stale";
        } else if constexpr (std::is_same_v<T, JournalCorrupt>) {
          return "journal corrupt: " + e.detail;
        } else if constexpr (std::is_same_v<T, VerificationFailed>) {
          return "verification failed";
        } else if constexpr (std::is_same_v<T, Manifest>) {
          return e.error.display();
        } else if constexpr (std::is_same_v<T, PathRefused>) {
          return e.refusal.display();
        } else {
          return "cancelled";
        }
      },
      v_);
}

base::FmtResult StoreError::describe(base::Formatter& f) const {
  return std::visit(
      [&](const auto& e) -> base::FmtResult {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) {
          return base::DebugStruct(f, "Io")
              .field("op", e.op)
              .field("path", path_text(e.path))
              .field("source", e.source)
              .finish();
        } else if constexpr (std::is_same_v<T, CriticalSpace>) {
          return base::DebugStruct(f, "CriticalSpace").field("free", e.free).finish();
        } else if constexpr (std::is_same_v<T, InUse>) {
          return base::DebugStruct(f, "InUse")
              .field("path", path_text(e.path))
              .field("denied", e.denied)
              .finish();
        } else if constexpr (std::is_same_v<T, RunFolderNotEmpty>) {
          return base::DebugStruct(f, variant())
              .field("detail", e.detail)
              .field("finished_snapshot", e.finished_snapshot)
              .finish();
        } else if constexpr (std::is_same_v<T, JournalCorrupt>) {
          return base::DebugStruct(f, variant()).field("detail", e.detail).finish();
        } else if constexpr (std::is_same_v<T, BaseRejected> || std::is_same_v<T, ResumeRejected>) {
          return base::DebugStruct(f, variant())
              .field("check", e.check)
              .field("detail", e.detail)
              .finish();
        } else if constexpr (std::is_same_v<T, Manifest>) {
          return base::DebugTuple(f, "Manifest").field(e.error).finish();
        } else if constexpr (std::is_same_v<T, PathRefused>) {
          return base::DebugTuple(f, "PathRefused").field(e.refusal).finish();
        } else {
          // Alternatives without a branch above, such as NoSpace and Cancelled, print only their
          // name. A field added to one of them stays invisible here until it gets its own branch.
          return f.write(variant());
        }
      },
      v_);
}

// The class decides which alternative is returned, and only Io keeps the operation word and the
// original error. A refused access is reported as InUse too, with denied set so that a caller can
// tell it from a sharing conflict; NoSpace drops even the path.
StoreError store_io_error(std::string_view op, const Path& path, IoError error) {
  switch (classify_io_error(error)) {
    case IoClass::AccessDenied:
      return StoreError::InUse{path, true};
    case IoClass::InUse:
      return StoreError::InUse{path};
    case IoClass::NoSpace:
      return StoreError::NoSpace{};
    default:
      return StoreError::Io{op, path, std::move(error)};
  }
}

}  // namespace lk::store
