/*
 * Builds the JSON for a plan decision and for the bytes a discard removed, and brings folder paths
 * to one common spelling. PlanDecision::describe prints the output of plan_result_json, so the
 * printed text and the result carry the same fields. Parts a decision lacks are written as null
 * instead of being left out, so the top-level keys are the same for every decision.
 */
#include "lk/sidecar/plan.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lk::sidecar {

std::string_view wire_word(PlanMode mode) { return store::plan_mode_word(mode); }

std::string_view wire_word(DeviceTransfer transfer) {
  switch (transfer) {
    case DeviceTransfer::None:
      return "none";
    case DeviceTransfer::Changes:
      return "changes";
    case DeviceTransfer::Everything:
      return "everything";
  }
  // Reached only by a value outside the enumerators above, which then reads as a full transfer.
  return "everything";
}

base::FmtResult PlanDecision::describe(base::Formatter& f) const {
  return f.write(plan_result_json(*this).dump());
}

namespace {

base::Json error_json(const ErrorBody& e) {
  base::Json o = base::Json::object();
  o["code"] = std::string(wire_name(e.code));
  o["message"] = e.message;
  o["retryable"] = e.retryable;
  // An error without detail gets an empty object here, not null.
  o["detail"] = e.detail ? *e.detail : base::Json::object();
  return o;
}

}  // namespace

// Takes the decision by value because its strings are moved into the JSON; a caller that still
// needs its own passes a copy, as describe does.
base::Json plan_result_json(PlanDecision d) {
  base::Json o = base::Json::object();
  o["mode"] = std::string(wire_word(d.mode));
  base::Json reasons = base::Json::array();
  for (auto& r : d.reasons)
    reasons.push_back(base::Json{
        {"mode", std::move(r.mode)}, {"code", std::move(r.code)}, {"detail", std::move(r.detail)}});
  o["reasons"] = std::move(reasons);
  if (d.base)
    o["base"] = base::Json{{"snapshotId", std::move(d.base->snapshot_id)},
                           {"keptFiles", d.base->kept_files},
                           {"keptBytes", d.base->kept_bytes},
                           {"manifestFiles", d.base->manifest_files}};
  else
    o["base"] = nullptr;
  if (d.resume) {
    const auto& r = *d.resume;
    base::Json ro = base::Json::object();
    ro["attempts"] = r.attempts;
    ro["phaseReached"] = std::string(backup::wire_word(r.phase_reached));
    ro["filesKept"] = r.files_kept;
    ro["bytesKept"] = r.bytes_kept;
    ro["filesDiscarded"] = r.files_discarded;
    ro["dataComplete"] = r.data_complete;
    ro["deviceTransfer"] = std::string(wire_word(r.device_transfer));
    ro["lastError"] = r.last_error ? error_json(*r.last_error) : base::Json(nullptr);
    o["resume"] = std::move(ro);
  } else {
    o["resume"] = nullptr;
  }
  if (d.reuse)
    o["reuse"] = base::Json{{"files", d.reuse->files},
                            {"bytes", d.reuse->bytes},
                            {"method", std::string(backup::wire_word(d.reuse->method))}};
  else
    o["reuse"] = nullptr;
  o["extraDiskBytes"] = d.extra_disk_bytes;
  o["resumeToken"] = d.resume_token ? base::Json(std::move(*d.resume_token)) : base::Json(nullptr);
  return o;
}

base::Json discard_result_json(std::uint64_t removed_bytes) {
  return base::Json{{"removedBytes", removed_bytes}};
}

// Slashes become backslashes, trailing ones go, and the rest is lowercased: "D:/Backups/Phone//"
// gives "d:\backups\phone". Doubled separators inside the path stay, and a path of separators
// alone gives an empty string.
std::string normalize_folder_path(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  while (!s.empty() && s.back() == '\\') s.pop_back();
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string lowered;
  // The root locale: no language's special rules, but the context rules (final sigma) apply.
  u.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

}  // namespace lk::sidecar
