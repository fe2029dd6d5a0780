/*
 * Holds the behaviour of the engine's plain record types: adding up counters, building notices,
 * tallying screened files and writing debug text. The describe methods name their fields by hand,
 * so a member added to a type shows up only once it is added there too. For phases, notices and
 * the variant types, the kind or the held alternative decides which fields are printed. Sums
 * saturate, so a huge total stays at the maximum instead of wrapping to a small number.
 */
#include "lk/backup/engine/records.hpp"

#include "lk/base/text.hpp"

namespace lk::backup {

// Returns a new sum and leaves both operands as they were. A counter left out here would keep its
// default in the result, whatever the operands held, so a new one has to be added here as well as
// in describe.
Counters Counters::plus(const Counters &o) const {
  Counters c;
  c.files_received = sat_add(files_received, o.files_received);
  c.files_kept = sat_add(files_kept, o.files_kept);
  c.files_discarded = sat_add(files_discarded, o.files_discarded);
  c.files_failed = sat_add(files_failed, o.files_failed);
  c.files_unreadable = sat_add(files_unreadable, o.files_unreadable);
  c.host_errors = sat_add(host_errors, o.host_errors);
  c.files_reused = sat_add(files_reused, o.files_reused);
  c.files_replaced = sat_add(files_replaced, o.files_replaced);
  c.files_removed = sat_add(files_removed, o.files_removed);
  c.bytes_received = sat_add(bytes_received, o.bytes_received);
  c.bytes_written = sat_add(bytes_written, o.bytes_written);
  c.bytes_reused = sat_add(bytes_reused, o.bytes_reused);
  c.bytes_snapshot = sat_add(bytes_snapshot, o.bytes_snapshot);
  return c;
}

base::FmtResult Counters::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "Counters")
      .field("files_received", files_received)
      .field("files_kept", files_kept)
      .field("files_discarded", files_discarded)
      .field("files_failed", files_failed)
      .field("files_unreadable", files_unreadable)
      .field("host_errors", host_errors)
      .field("files_reused", files_reused)
      .field("files_replaced", files_replaced)
      .field("files_removed", files_removed)
      .field("bytes_received", bytes_received)
      .field("bytes_written", bytes_written)
      .field("bytes_reused", bytes_reused)
      .field("bytes_snapshot", bytes_snapshot)
      .finish();
}

base::FmtResult ModeReason::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "ModeReason")
      .field("mode", mode)
      .field("code", code)
      .field("detail", detail)
      .finish();
}

base::FmtResult ModeBase::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "ModeBase")
      .field("snapshot_id", snapshot_id)
      .field("reused_files", reused_files)
      .field("reused_bytes", reused_bytes)
      .field("method", method)
      .finish();
}

base::FmtResult ResumeOf::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "ResumeOf")
      .field("attempt", attempt)
      .field("phase_reached", phase_reached)
      .field("previous_run_ids", previous_run_ids)
      .finish();
}

// Prints the requested, planned and effective modes side by side, so that a run whose mode changed
// on the way can be told from the text, with the reasons last.
base::FmtResult ModeReport::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "ModeReport")
      .field("requested", requested)
      .field("planned", planned)
      .field("effective", effective)
      .field("base", base)
      .field("resume_of", resume_of)
      .field("reasons", reasons)
      .finish();
}

base::FmtResult RequiredSeen::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "RequiredSeen")
      .field("sms_db", sms_db)
      .field("address_book", address_book)
      .field("manifest_db", manifest_db)
      .finish();
}

base::FmtResult KeptOutcome::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "KeptOutcome")
      .field("size", size)
      .field("target", target)
      .field("replaced_bytes", replaced_bytes)
      .field("recounted_bytes", recounted_bytes)
      .finish();
}

// The branch is picked at compile time from the type held in v. Moves are printed only as a count,
// while removals list their targets in full. The last branch takes whatever is not named above it,
// so a new alternative would print as FreeSpace until it gets a branch of its own.
base::FmtResult DeviceRequest::describe(base::Formatter &f) const {
  return std::visit(
      [&](const auto &r) -> base::FmtResult {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, CreateDirectory>)
          return base::DebugStruct(f, "CreateDirectory")
              .field("target", r.target)
              .finish();
        else if constexpr (std::is_same_v<T, MoveItems>)
          return base::DebugStruct(f, "MoveItems")
              .field("count", r.moves.size())
              .finish();
        else if constexpr (std::is_same_v<T, RemoveItems>)
          return base::DebugStruct(f, "RemoveItems")
              .field("targets", r.targets)
              .finish();
        else if constexpr (std::is_same_v<T, CopyItem>)
          return base::DebugStruct(f, "CopyItem")
              .field("source", r.source)
              .field("destination", r.destination)
              .finish();
        else if constexpr (std::is_same_v<T, ListDirectory>)
          return base::DebugStruct(f, "ListDirectory")
              .field("target", r.target)
              .finish();
        else if constexpr (std::is_same_v<T, OpenFile>)
          return base::DebugStruct(f, "OpenFile")
              .field("target", r.target)
              .finish();
        else
          return f.write("FreeSpace");
      },
      v);
}

// Keeps the text short: a listing gives its number of entries, and a file only whether one is
// open, next to the status. The last branch reads r.bytes, so a new alternative without such a
// member fails to compile here instead of being printed wrongly.
base::FmtResult FsReply::describe(base::Formatter &f) const {
  return std::visit(
      [&](const auto &r) -> base::FmtResult {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Reply>)
          return base::DebugStruct(f, "Reply")
              .field("status", r.status)
              .finish();
        else if constexpr (std::is_same_v<T, Listing>)
          return base::DebugStruct(f, "Listing")
              .field("entries", r.entries.size())
              .finish();
        else if constexpr (std::is_same_v<T, File>)
          return base::DebugStruct(f, "File")
              .field("open", r.file != nullptr)
              .field("status", r.status)
              .finish();
        else
          return base::DebugStruct(f, "Free").field("bytes", r.bytes).finish();
      },
      v);
}

// Only two kinds carry a value worth printing; for any other kind the value members are left out
// and the bare name is written.
base::FmtResult Phase::describe(base::Formatter &f) const {
  if (kind == RunPhase::Negotiated)
    return base::DebugStruct(f, "Negotiated")
        .field("protocol_version", protocol_version)
        .finish();
  if (kind == RunPhase::WaitingForPasscode)
    return base::DebugStruct(f, "WaitingForPasscode")
        .field("password_protected", password_protected)
        .finish();
  return f.write(variant_name(kind));
}

// The amount may be missing. It is stored as an empty optional, which keeps "not stated" apart
// from a stated 0.
Notice Notice::purge_requested(std::optional<std::uint64_t> bytes) {
  Notice n = of(NoticeKind::PurgeRequested);
  n.bytes = bytes;
  return n;
}
// Like the other builders, starts from the bare kind and fills only the members that describe
// prints for that kind.
Notice Notice::unknown_message(std::string name) {
  Notice n = of(NoticeKind::UnknownMessage);
  n.name = std::move(name);
  return n;
}
// Uses the same two members as file_failed; only the kind tells the two apart.
Notice Notice::path_rejected(std::string path, std::string reason) {
  Notice n = of(NoticeKind::PathRejected);
  n.path = std::move(path);
  n.reason = std::move(reason);
  return n;
}
Notice Notice::file_failed(std::string path, std::string reason) {
  Notice n = of(NoticeKind::FileFailed);
  n.path = std::move(path);
  n.reason = std::move(reason);
  return n;
}
// Stores its total in the same optional member as purge_requested, but always fills it.
Notice Notice::promoted(std::uint64_t files, std::uint64_t bytes) {
  Notice n = of(NoticeKind::Promoted);
  n.files = files;
  n.bytes = bytes;
  return n;
}
Notice Notice::rule_mismatch(std::string file_id) {
  Notice n = of(NoticeKind::RuleMismatch);
  n.file_id = std::move(file_id);
  return n;
}

// Prints just the members that belong to the kind. A new kind that carries data needs its own
// case, since the default writes the name alone and would drop the data.
base::FmtResult Notice::describe(base::Formatter &f) const {
  switch (kind) {
  case NoticeKind::PurgeRequested:
    return base::DebugStruct(f, "PurgeRequested")
        .field("bytes", bytes)
        .finish();
  case NoticeKind::UnknownMessage:
    return base::DebugStruct(f, "UnknownMessage").field("name", name).finish();
  case NoticeKind::PathRejected:
  case NoticeKind::FileFailed:
    return base::DebugStruct(f, variant_name(kind))
        .field("path", path)
        .field("reason", reason)
        .finish();
  // bytes is an optional because purge_requested shares it. The promoted builder always sets it,
  // so the 0 appears only for a notice put together another way.
  case NoticeKind::Promoted:
    return base::DebugStruct(f, "Promoted")
        .field("files", files)
        .field("bytes", bytes.value_or(0))
        .finish();
  case NoticeKind::RuleMismatch:
    return base::DebugStruct(f, "RuleMismatch")
        .field("file_id", file_id)
        .finish();
  default:
    return f.write(variant_name(kind));
  }
}

// The category's numeric value is the index into rules, and it is not checked, so rules needs a
// slot for every category. Files of 100 and 50 bytes under one category leave it at 2 files and
// 150 bytes.
void ScreeningTally::keep(ScreeningCategory category, std::uint64_t bytes) {
  auto &r = rules[static_cast<std::size_t>(category)];
  r.files = sat_add(r.files, 1);
  r.bytes = sat_add(r.bytes, bytes);
}

// True as soon as one number is not zero. Files are looked at as well as bytes, so a single kept
// file of 0 bytes is enough.
bool ScreeningTally::any() const {
  if (discarded_files || discarded_bytes || virtual_moves || virtual_removes)
    return true;
  for (const auto &r : rules)
    if (r.files || r.bytes)
      return true;
  return false;
}

} // namespace lk::backup
