// Every failure of the store, with its fixed text, and the vocabularies it carries: the
// checks of a base and of a resume, the backup-folder readers' error and the reasons a
// device path cannot be stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/store/fs/io_error.hpp"
#include "lk/store/fs/path_text.hpp"
#include "lk/wire/plist.hpp"

namespace lk::store {

enum class BaseCheck : std::uint8_t {
  B1Folder,
  B2MetadataPresent,
  B3StatusFinished,
  B4ManifestPlist,
  B5ManifestDb,
  B6KeepList,
  B7KeptFiles,
  B8NoPlaceholders,
  B9Space,
};
[[nodiscard]] std::string_view variant_name(BaseCheck check);
// "B1" .. "B9".
[[nodiscard]] std::string_view short_code(BaseCheck check);

enum class ResumeCheck : std::uint8_t {
  R1Journal,
  R2SameDeviceAndKeepList,
  R3KeptFiles,
  R4Metadata,
  R5NewerComplete,
  R6Lock,
  R7VerificationFailed,
  R8DeviceVerdict,
  R9Attempts,
};
[[nodiscard]] std::string_view variant_name(ResumeCheck check);
// "R1" .. "R9".
[[nodiscard]] std::string_view short_code(ResumeCheck check);
// Exactly "R1" .. "R9".
[[nodiscard]] std::optional<ResumeCheck> parse_resume_check(std::string_view text);

// Why a device path cannot be stored.
struct PathRefusal {
  enum class Kind : std::uint8_t {
    Absolute,
    EmptySegment,
    ForbiddenCharacter,
    ReservedName,
    TrailingDotOrSpace,
    TooLong,
    OutsideDeviceFolder,
  };
  Kind kind = Kind::Absolute;
  char32_t character = 0;  // ForbiddenCharacter only

  [[nodiscard]] static PathRefusal forbidden(char32_t c) { return {Kind::ForbiddenCharacter, c}; }

  // "absolute path", "forbidden character '\0'", ...
  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const PathRefusal&, const PathRefusal&) = default;
};
[[nodiscard]] std::string_view variant_name(PathRefusal::Kind kind);

// A character in single quotes with the escapes of a debug text: '\0', '\'', '\u{301}'.
[[nodiscard]] std::string quoted_char(char32_t c);

// A failure of the SQLite layer: its result code and text.
struct SqliteFailure {
  int code = 0;
  std::string text;
  friend bool operator==(const SqliteFailure&, const SqliteFailure&) = default;
};

// The error of every reader of a backup folder's own files.
struct ManifestError {
  struct Sqlite {
    SqliteFailure failure;  // "Manifest.db: {}"
    friend bool operator==(const Sqlite&, const Sqlite&) = default;
  };
  struct Schema {
    std::string text;  // "Manifest.db schema: {}"
    friend bool operator==(const Schema&, const Schema&) = default;
  };
  struct Archive {
    std::string text;  // "MBFile archive: {}"
    friend bool operator==(const Archive&, const Archive&) = default;
  };
  struct Field {
    std::string file;  // "Status.plist" or "Manifest.plist"
    std::string message;
    friend bool operator==(const Field&, const Field&) = default;
  };
  struct Plist {
    wire::PlistError error;  // shown as its own text
    friend bool operator==(const Plist&, const Plist&) = default;
  };
  struct Io {
    IoError error;  // "I/O: {}"
    friend bool operator==(const Io&, const Io&) = default;
  };
  using Variant = std::variant<Sqlite, Schema, Archive, Field, Plist, Io>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, ManifestError>)ManifestError(T&& value)
      : v(std::forward<T>(value)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v);
  }
  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

class StoreError {
 public:
  struct Io {
    std::string_view op;  // a static word: "open", "rename", ...
    Path path;
    IoError source;
  };
  struct NoSpace {};
  struct CriticalSpace {
    std::uint64_t free = 0;
  };
  struct InUse {
    Path path;
    // Access was denied, rather than the file held open by another program.
    bool denied = false;
  };
  struct LinksUnsupported {};
  struct RunFolderNotEmpty {
    std::string detail;
    // The device folder holds a snapshot that was published: a host that missed the end of
    // its run is to take it as done, not discard it.
    bool finished_snapshot = false;
  };
  struct BaseRejected {
    BaseCheck check = BaseCheck::B1Folder;
    std::string detail;
  };
  struct ResumeRejected {
    ResumeCheck check = ResumeCheck::R1Journal;
    std::string detail;
  };
  struct ResumeOtherRun {};
  struct ResumeStale {};
  struct JournalCorrupt {
    std::string detail;
  };
  struct VerificationFailed {};
  struct Manifest {
    ManifestError error;
  };
  struct PathRefused {
    PathRefusal refusal;
  };
  struct Cancelled {};

  using Variant =
      std::variant<Io, NoSpace, CriticalSpace, InUse, LinksUnsupported, RunFolderNotEmpty,
                   BaseRejected, ResumeRejected, ResumeOtherRun, ResumeStale, JournalCorrupt,
                   VerificationFailed, Manifest, PathRefused, Cancelled>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, StoreError>)StoreError(T&& value)
      : v_(std::forward<T>(value)) {}                          // NOLINT: implicit by design
  StoreError(ManifestError e) : v_(Manifest{std::move(e)}) {}  // NOLINT
  StoreError(PathRefusal r) : v_(PathRefused{r}) {}            // NOLINT

  [[nodiscard]] const Variant& value() const { return v_; }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  // Variants compare by kind.
  [[nodiscard]] bool same_variant(const StoreError& other) const {
    return v_.index() == other.v_.index();
  }
  // "StoreError::Io", ... as the variant's name.
  [[nodiscard]] std::string_view variant() const;

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  Variant v_;
};

// AccessDenied and InUse become InUse with the path, NoSpace becomes NoSpace (the I/O error
// is dropped in both), everything else Io with the step, the path and the error.
[[nodiscard]] StoreError store_io_error(std::string_view op, const Path& path, IoError error);

}  // namespace lk::store
