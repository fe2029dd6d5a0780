/*
 * Turns journal records into one-object JSON text and back. serialize_record writes the "kind" tag
 * from the index of the record's variant, then visits the write_fields overload for the type it
 * holds. deserialize_record goes the other way: it checks UTF-8, parses the members, turns the tag
 * into an index and lets read_kind fill the matching struct through a FieldReader. The word tables
 * join the two directions by position, and the field names in write_fields and the readers must
 * stay equal. The remaining functions produce or parse the times, folder ids and summary text.
 */
#include "lk/store/journal/record.hpp"

#include <array>
#include <cstring>

#include "json_reader.hpp"
#include "lk/base/json.hpp"
#include "lk/base/platform.hpp"
#include "lk/base/text.hpp"
#include "lk/base/thread.hpp"
#include "lk/base/bytes.hpp"

namespace lk::store {

namespace {

// The position is the meaning: kind_word() indexes this table with the variant's index, and
// read_kind switches on the same number. A new kind needs its word, its variant alternative and
// its case at the same position, or records are read back as another type.
constexpr std::array<std::string_view, 20> kKindWords = {
    "header",        "attemptStarted", "attemptEnded", "seeded",      "metadataReplaced",
    "deviceVerdict", "phase",          "kept",         "ledger",      "moved",
    "removed",       "parked",         "promoted",     "finalStatus", "verification",
    "completed",     "resetStarted",   "resetDone",    "refused",     "unreadable"};

// Indexed by the numeric value of PhaseMarker in both directions, so the order here must follow
// the enum.
constexpr std::array<std::string_view, 6> kMarkerWords = {
    "seedingDone",      "requested",    "uploadStarted",
    "manifestReceived", "movesStarted", "localCompletionStarted"};

// In the order of the LedgerOp variant's alternatives, which the switch for the ledger kind in
// read_kind repeats.
constexpr std::array<std::string_view, 4> kOpWords = {"add", "move", "remove", "copy"};

// ---- writing ------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Starts with a comma, so it may only follow a member that is already written. At the top level
  // the tag from begin_tagged_object is that member.
  void key(std::string_view k) {
    out_ += ",\"";
    out_ += k;  // every key is plain ASCII without escapes
    out_ += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    raw_text(v);
  }
  // Absent text is written as null here and left out by opt_text_omit. FieldReader::opt_text reads
  // both forms as no value, so the choice affects only the text of the journal.
  void opt_text_null(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v)
      raw_text(*v);
    else
      out_ += "null";
  }
  void opt_text_omit(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void u64(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void i64(std::string_view k, std::int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void raw_text(std::string_view v) {
    // The flag is sticky: one text that is not valid UTF-8 marks the whole record, and
    // serialize_record reports it in its outcome.
    if (!base::is_valid_utf8(v)) repaired_ = true;
    base::append_json_string(out_, v);
  }
  std::string& out() { return out_; }
  [[nodiscard]] bool repaired() const { return repaired_; }

 private:
  std::string& out_;
  bool repaired_ = false;
};

void write_fields(Writer& w, const JournalHeader& h) {
  w.u64("format", h.format);
  w.text("engine", h.engine);
  w.text("runFolderId", h.run_folder_id);
  w.text("udid", h.udid);
  w.text("keepList", h.keep_list);
  w.text("plannedMode", h.planned_mode);
  w.key("base");
  // A missing base is written as an explicit null and ends the header, so base has to remain the
  // last field or the early return would drop what follows.
  if (!h.base) {
    w.out() += "null";
    return;
  }
  // The first member of the nested object is written by hand because key() would put a comma right
  // after the brace.
  w.out() += "{\"snapshotId\":";
  w.raw_text(h.base->snapshot_id);
  w.text("statusUuid", h.base->status_uuid);
  w.u64("manifestSize", h.base->manifest_size);
  w.text("manifestSha256", h.base->manifest_sha256);
  w.out() += '}';
}

void write_fields(Writer& w, const Record::AttemptStarted& r) {
  w.u64("attempt", r.attempt);
  w.text("run_id", r.run_id);
  w.text("at", r.at);
  w.text("planned_mode", r.planned_mode);
}
void write_fields(Writer& w, const Record::AttemptEnded& r) {
  w.u64("attempt", r.attempt);
  w.text("reason", r.reason);
  w.boolean("resumable", r.resumable);
}
void write_fields(Writer& w, const Record::Seeded& r) {
  w.text("path", r.path);
  w.u64("size", r.size);
  w.text("method", r.method);
  w.opt_text_null("sha256", r.sha256);
}
void write_fields(Writer& w, const Record::MetadataReplaced& r) {
  w.text("path", r.path);
  w.u64("size", r.size);
  w.text("sha256", r.sha256);
}
void write_fields(Writer& w, const Record::DeviceVerdict& r) {
  w.boolean("is_full_backup", r.is_full_backup);
  w.text("uuid", r.uuid);
  w.text("backup_state", r.backup_state);
  w.text("snapshot_state", r.snapshot_state);
  w.opt_text_omit("date", r.date);
}
void write_fields(Writer& w, const Record::Phase& r) { w.text("marker", marker_word(r.marker)); }
void write_fields(Writer& w, const Record::Kept& r) {
  w.text("path", r.path);
  w.u64("size", r.size);
  w.text("sha256", r.sha256);
  w.text("mtime", r.mtime);
}
void write_fields(Writer& w, const Record::Ledger& r) {
  // The op word comes from the variant's index, while the fields below are chosen by type. Move
  // and Copy share the last branch, as both carry from and to.
  w.text("op", kOpWords[r.op.value.index()]);
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, LedgerOp::Add>) {
          w.text("path", op.path);
          w.u64("size", op.size);
        } else if constexpr (std::is_same_v<T, LedgerOp::Remove>) {
          w.text("path", op.path);
        } else {
          w.text("from", op.from);
          w.text("to", op.to);
        }
      },
      r.op.value);
}
void write_fields(Writer& w, const Record::Moved& r) {
  w.text("from", r.from);
  w.text("to", r.to);
}
void write_fields(Writer& w, const Record::Removed& r) { w.text("path", r.path); }
void write_fields(Writer& w, const Record::Parked& r) {
  w.text("from", r.from);
  w.text("parked_as", r.parked_as);
  w.u64("size", r.size);
  w.text("sha256", r.sha256);
  w.opt_text_omit("device_date", r.device_date);
}
void write_fields(Writer& w, const Record::Promoted& r) {
  w.text("parked_as", r.parked_as);
  w.text("to", r.to);
}
void write_fields(Writer& w, const Record::FinalStatus& r) {
  w.i64("code", r.code);
  w.opt_text_null("description", r.description);
}
void write_fields(Writer& w, const Record::Verification& r) {
  w.boolean("passed", r.passed);
  w.text("summary", r.summary);
}
void write_fields(Writer&, const Record::Completed&) {}
void write_fields(Writer& w, const Record::ResetStarted& r) {
  w.text("check", r.check);
  w.boolean("full", r.full);
}
void write_fields(Writer&, const Record::ResetDone&) {}
void write_fields(Writer& w, const Record::Refused& r) {
  w.text("path", r.path);
  w.opt_text_omit("to", r.to);
  w.text("why", r.why);
  w.boolean("held", r.held);
}
void write_fields(Writer& w, const Record::Unreadable& r) { w.text("path", r.path); }

// ---- reading ------------------------------------------------------------------------

using json_reader::Member;
using json_reader::Type;
using json_reader::Value;

// Matches the members of one object against the fields of one type. The first failure
// sticks; later calls return defaults.
class FieldReader {
 public:
  // Keeps a reference, so the member list must outlive the reader and stay unchanged while it is
  // in use.
  explicit FieldReader(const std::vector<Member>& members) : members_(members) {}

  // The member with this key, or none; a key that occurs twice is a failure.
  const Value* find(std::string_view key) {
    // Scans to the end even after a match, since that is how a second occurrence is noticed. A key
    // that is never asked for is not looked at, so unknown fields pass without an error.
    const Value* found = nullptr;
    for (const auto& m : members_) {
      if (m.key != key) continue;
      if (found != nullptr) {
        fail("duplicate field ", key);
        return nullptr;
      }
      found = &m.value;
    }
    return found;
  }
  const Value* require(std::string_view key) {
    const Value* v = find(key);
    // A null from find() can also mean a duplicate, which has already been reported, so "missing"
    // is only added when no error stands.
    if (v == nullptr && ok()) fail("missing field ", key);
    return v;
  }

  std::string text(std::string_view key) {
    const Value* v = require(key);
    if (v == nullptr) return {};
    return decode_text(*v, key);
  }
  std::optional<std::string> opt_text(std::string_view key) {
    const Value* v = find(key);
    // A duplicate key also arrives here as null. The caller gets no value, but the error is set
    // and ok() turns false.
    if (v == nullptr || v->type == Type::Null) return std::nullopt;
    return decode_text(*v, key);
  }
  bool boolean(std::string_view key) {
    const Value* v = require(key);
    if (v == nullptr) return false;
    if (v->type != Type::Bool) {
      fail("expected a bool: ", key);
      return false;
    }
    // The parser admits only true and false as Bool, so one comparison decides.
    return v->raw == "true";
  }
  std::uint64_t u64(std::string_view key, std::uint64_t max = UINT64_MAX) {
    const Value* v = require(key);
    if (v == nullptr) return 0;
    auto n = json_reader::integer_value(*v);
    if (!n || n->negative) {
      // Negative zero is let through: -0 has magnitude 0 and reads as 0, while -1, 1.5 and 1e3 are
      // refused.
      if (!n || n->magnitude != 0) {
        fail("expected an unsigned integer: ", key);
        return 0;
      }
    }
    if (n->magnitude > max) {
      fail("integer out of range: ", key);
      return 0;
    }
    return n->magnitude;
  }
  std::int64_t i64(std::string_view key) {
    const Value* v = require(key);
    if (v == nullptr) return 0;
    auto n = json_reader::integer_value(*v);
    if (!n) {
      fail("expected an integer: ", key);
      return 0;
    }
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (n->negative) {
      // The negative side reaches one further than the positive: magnitude 9223372036854775808 is
      // valid with a minus sign and out of range without it.
      if (n->magnitude > kMaxPos + 1) {
        fail("integer out of range: ", key);
        return 0;
      }
      // INT64_MIN is returned directly because its magnitude does not fit in an int64_t and so
      // cannot be cast and negated.
      return n->magnitude == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(n->magnitude);
    }
    if (n->magnitude > kMaxPos) {
      fail("integer out of range: ", key);
      return 0;
    }
    return static_cast<std::int64_t>(n->magnitude);
  }

  void fail(std::string_view what, std::string_view key) {
    // Only the first failure is stored. Readers can therefore fetch all their fields in a row and
    // check ok() once at the end.
    if (error_.empty()) {
      error_ = what;
      error_ += key;
    }
  }
  [[nodiscard]] bool ok() const { return error_.empty(); }
  std::string& error() { return error_; }

 private:
  std::string decode_text(const Value& v, std::string_view key) {
    if (v.type != Type::String) {
      fail("expected a string: ", key);
      return {};
    }
    return json_reader::string_value(v);
  }

  const std::vector<Member>& members_;
  std::string error_;
};

// The one member that names a tag ("kind", "op"), which must be a string.
Result<std::string, RecordDecodeError> tag_of(const std::vector<Member>& members,
                                              std::string_view key) {
  // Works on the bare members because the tag must be known before the record type, and so its set
  // of fields, can be chosen.
  const Value* found = nullptr;
  for (const auto& m : members) {
    if (m.key != key) continue;
    if (found != nullptr)
      return make_unexpected(RecordDecodeError{"duplicate field " + std::string(key)});
    found = &m.value;
  }
  if (found == nullptr)
    return make_unexpected(RecordDecodeError{"missing field " + std::string(key)});
  if (found->type != Type::String)
    return make_unexpected(RecordDecodeError{"expected a string: " + std::string(key)});
  return json_reader::string_value(*found);
}

template <std::size_t N>
std::optional<std::size_t> word_index(const std::array<std::string_view, N>& words,
                                      std::string_view word) {
  // A linear search with an exact, case-sensitive match; the index returned is what ties a word to
  // its variant or enum value.
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return i;
  return std::nullopt;
}

Result<Record, RecordDecodeError> read_header(FieldReader& f) {
  JournalHeader h;
  // The limit passed to u64 makes the narrowing cast lossless: 4294967296 is reported as out of
  // range instead of becoming 0.
  h.format = static_cast<std::uint32_t>(f.u64("format", UINT32_MAX));
  h.engine = f.text("engine");
  h.run_folder_id = f.text("runFolderId");
  h.udid = f.text("udid");
  h.keep_list = f.text("keepList");
  h.planned_mode = f.text("plannedMode");
  const Value* base = f.find("base");
  // An absent base and a null base both leave h.base empty. After an earlier failure the nested
  // object is not opened, since the record will be dropped anyway.
  if (base != nullptr && base->type != Type::Null && f.ok()) {
    if (base->type != Type::Object) {
      f.fail("expected an object: ", "base");
    } else {
      // Needs a list of its own: the outer members are still being read through f, and filling the
      // shared per-thread list here would disturb them.
      std::vector<Member> inner;
      // The value was checked whole when the record was read, depth included.
      if (!json_reader::object_members(*base, inner)) {
        f.fail("malformed object: ", "base");
      } else {
        FieldReader b(inner);
        BaseFingerprint fp;
        fp.snapshot_id = b.text("snapshotId");
        fp.status_uuid = b.text("statusUuid");
        fp.manifest_size = b.u64("manifestSize");
        fp.manifest_sha256 = b.text("manifestSha256");
        if (!b.ok())
          f.fail(b.error(), " in base");
        else
          h.base = std::move(fp);
      }
    }
  }
  return Record(std::move(h));
}

Result<Record, RecordDecodeError> read_kind(std::size_t kind, FieldReader& f,
                                            const std::vector<Member>& members) {
  // The cases follow kKindWords by position. A field that fails leaves a default in the struct and
  // an error in f, so the record returned here counts only once the caller has checked f.ok().
  switch (kind) {
    case 0:
      return read_header(f);
    case 1: {
      Record::AttemptStarted r;
      r.attempt = static_cast<std::uint32_t>(f.u64("attempt", UINT32_MAX));
      r.run_id = f.text("run_id");
      r.at = f.text("at");
      r.planned_mode = f.text("planned_mode");
      return Record(std::move(r));
    }
    case 2: {
      Record::AttemptEnded r;
      r.attempt = static_cast<std::uint32_t>(f.u64("attempt", UINT32_MAX));
      r.reason = f.text("reason");
      r.resumable = f.boolean("resumable");
      return Record(std::move(r));
    }
    case 3: {
      Record::Seeded r;
      r.path = f.text("path");
      r.size = f.u64("size");
      r.method = f.text("method");
      r.sha256 = f.opt_text("sha256");
      return Record(std::move(r));
    }
    case 4: {
      Record::MetadataReplaced r;
      r.path = f.text("path");
      r.size = f.u64("size");
      r.sha256 = f.text("sha256");
      return Record(std::move(r));
    }
    case 5: {
      Record::DeviceVerdict r;
      r.is_full_backup = f.boolean("is_full_backup");
      r.uuid = f.text("uuid");
      r.backup_state = f.text("backup_state");
      r.snapshot_state = f.text("snapshot_state");
      r.date = f.opt_text("date");
      return Record(std::move(r));
    }
    case 6: {
      Record::Phase r;
      std::string word = f.text("marker");
      // After a failed read the word is empty, so it is looked up only when the text was really
      // there. An unknown marker fails the record.
      if (f.ok()) {
        auto m = parse_marker_word(word);
        if (!m)
          f.fail("unknown marker ", word);
        else
          r.marker = *m;
      }
      return Record(r);
    }
    case 7: {
      Record::Kept r;
      r.path = f.text("path");
      r.size = f.u64("size");
      r.sha256 = f.text("sha256");
      r.mtime = f.text("mtime");
      return Record(std::move(r));
    }
    case 8: {
      // The op is a second tag inside the record and decides which fields are read next. Its
      // errors return directly instead of going through f.
      auto op = tag_of(members, "op");
      if (!op) return make_unexpected(op.error());
      auto index = word_index(kOpWords, *op);
      if (!index) return make_unexpected(RecordDecodeError{"unknown op " + *op});
      Record::Ledger r;
      switch (*index) {
        case 0:
          // Braces evaluate their elements from left to right, so if both fields are bad, the
          // error reported is the one for path.
          r.op = LedgerOp::Add{f.text("path"), f.u64("size")};
          break;
        case 1:
          r.op = LedgerOp::Move{f.text("from"), f.text("to")};
          break;
        case 2:
          r.op = LedgerOp::Remove{f.text("path")};
          break;
        default:
          r.op = LedgerOp::Copy{f.text("from"), f.text("to")};
          break;
      }
      return Record(std::move(r));
    }
    case 9: {
      Record::Moved r;
      r.from = f.text("from");
      r.to = f.text("to");
      return Record(std::move(r));
    }
    case 10:
      return Record(Record::Removed{f.text("path")});
    case 11: {
      Record::Parked r;
      r.from = f.text("from");
      r.parked_as = f.text("parked_as");
      r.size = f.u64("size");
      r.sha256 = f.text("sha256");
      r.device_date = f.opt_text("device_date");
      return Record(std::move(r));
    }
    case 12: {
      Record::Promoted r;
      r.parked_as = f.text("parked_as");
      r.to = f.text("to");
      return Record(std::move(r));
    }
    case 13: {
      Record::FinalStatus r;
      r.code = f.i64("code");
      r.description = f.opt_text("description");
      return Record(std::move(r));
    }
    case 14: {
      Record::Verification r;
      r.passed = f.boolean("passed");
      r.summary = f.text("summary");
      return Record(std::move(r));
    }
    case 15:
      return Record(Record::Completed{});
    case 16: {
      Record::ResetStarted r;
      r.check = f.text("check");
      r.full = f.boolean("full");
      return Record(std::move(r));
    }
    case 17:
      return Record(Record::ResetDone{});
    case 18: {
      Record::Refused r;
      r.path = f.text("path");
      r.to = f.opt_text("to");
      r.why = f.text("why");
      r.held = f.boolean("held");
      return Record(std::move(r));
    }
    // Reached with index 19, "unreadable", since word_index yields nothing beyond the table. A
    // kind added after it needs a case of its own, or it would be read as Unreadable.
    default:
      return Record(Record::Unreadable{f.text("path")});
  }
}

}  // namespace

std::string_view variant_name(PhaseMarker marker) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "SeedingDone",      "Requested",    "UploadStarted",
      "ManifestReceived", "MovesStarted", "LocalCompletionStarted"};
  // The modulo keeps the index inside the table for any enum value: 6 wraps to 0 and gives
  // "SeedingDone".
  return kNames[static_cast<std::size_t>(marker) % kNames.size()];
}

std::string_view marker_word(PhaseMarker marker) {
  return kMarkerWords[static_cast<std::size_t>(marker) % kMarkerWords.size()];
}

std::optional<PhaseMarker> parse_marker_word(std::string_view word) {
  auto i = word_index(kMarkerWords, word);
  if (!i) return std::nullopt;
  // The inverse of marker_word: an index found in kMarkerWords is always below 6, so the cast
  // gives a value that marker_word maps back to the same word.
  return static_cast<PhaseMarker>(*i);
}

std::string_view Record::kind_word() const { return kKindWords[value.index()]; }

base::FmtResult Record::describe(base::Formatter& f) const {
  std::string json;
  // Reuses the journal form, so the description shows the same fields as the stored text. The
  // repair outcome is ignored here.
  serialize_record(*this, json);
  if (auto r = f.write("Record("); !r) return r;
  if (auto r = f.write(json); !r) return r;
  return f.write(")");
}

// Leaves the object open after its first member; the caller adds further members, each with a
// leading comma, and the closing brace. Tag and word are copied without escaping, so they must not
// contain quotes, backslashes or control characters.
void begin_tagged_object(std::string& out, std::string_view tag_key, std::string_view word) {
  out += "{\"";
  out += tag_key;
  out += "\":\"";
  out += word;
  out += '"';
}

// Appends to out without clearing it and adds no line break, so separating records is up to the
// caller.
SerializeOutcome serialize_record(const Record& record, std::string& out) {
  Writer w(out);
  begin_tagged_object(out, "kind", record.kind_word());
  std::visit([&](const auto& r) { write_fields(w, r); }, record.value);
  out += '}';
  return SerializeOutcome{w.repaired()};
}

// Journal text is nearly all ASCII: skip it eight bytes at a time.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  // A byte of 0x80 or more marks non-ASCII, and the mask tests that bit in all eight bytes at
  // once. With 20 ASCII bytes the loop covers 16 and the last 4 go to the full check.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copied with memcpy because the text need not be aligned for a 64-bit read.
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  // Starting in the middle is valid: everything before i is ASCII, so i cannot fall inside a
  // multi-byte character.
  return base::is_valid_utf8(text.substr(i));
}

Result<Record, RecordDecodeError> deserialize_record(std::string_view json) {
  // The JSON parser checks escapes and control characters but not the encoding, so this has to
  // come first for the decoded texts to be valid UTF-8.
  if (!valid_utf8(json)) return make_unexpected(RecordDecodeError{"not UTF-8"});
  // One list per thread, reused: reading a record then allocates only its texts.
  struct MembersTag {};
  auto& members = base::per_thread<MembersTag, std::vector<Member>>();
  // Entries left by the previous call hold views into that call's text, so they are dropped before
  // anything reads the list. Clearing keeps the vector's storage for reuse.
  members.clear();
  if (auto parsed = json_reader::parse_record_object(json, members); !parsed)
    return make_unexpected(RecordDecodeError{std::move(parsed.error())});
  auto kind_text = tag_of(members, "kind");
  if (!kind_text) return make_unexpected(kind_text.error());
  auto kind = word_index(kKindWords, *kind_text);
  if (!kind) return make_unexpected(RecordDecodeError{"unknown kind " + *kind_text});
  FieldReader f(members);
  auto record = read_kind(*kind, f, members);
  if (!record) return record;
  // Field errors surface here and not in read_kind's result, which may hold a half-filled record.
  // Without this check such a record would be returned as good.
  if (!f.ok()) return make_unexpected(RecordDecodeError{std::move(f.error())});
  return record;
}

// Formats a count of 100-nanosecond ticks since 1601 as UTC text: 116444736000000000 gives
// "1970-01-01T00:00:00Z". A fraction appears only when it is not zero, and years outside 0 to 9999
// give no text.
std::optional<std::string> journal_time_text(std::int64_t file_time) {
  constexpr std::int64_t kPerSecond = 10'000'000;
  constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
  // Floor division, so that times before 1970 (and before 1601) land on the right second.
  std::int64_t secs_1601 = file_time / kPerSecond;
  std::int64_t rem = file_time % kPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: -1 becomes second -1
  // with 9999999 ticks, which is 1600-12-31T23:59:59.9999999Z.
  if (rem < 0) {
    rem += kPerSecond;
    --secs_1601;
  }
  const std::int64_t secs = secs_1601 - kUnixEpoch / kPerSecond;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // The same borrowing for days: second -1 becomes day -1 at 86399, which is 23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, and years are counted from 1 March so that the leap day
  // comes last. For day 0, z = 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
  // is 1 January of March-based year 1969.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they move up by one: 1969 from
  // the example becomes 1970.
  if (m <= 2) ++y;
  // The year has exactly four places in the text, so a longer or negative one cannot be written.
  if (y < 0 || y > 9999) return std::nullopt;

  // The longest result takes 30 characters: 19 for date and time, a dot, nine digits and the Z.
  char buf[40];
  // Fills the field from its last digit backwards, which pads short values with zeros: 7 in width
  // 2 becomes 07.
  auto put = [&](std::size_t at, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      buf[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, static_cast<std::uint64_t>(y), 4);
  buf[4] = '-';
  put(5, m, 2);
  buf[7] = '-';
  put(8, d, 2);
  buf[10] = 'T';
  put(11, static_cast<std::uint64_t>(sod / 3600), 2);
  buf[13] = ':';
  put(14, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  buf[16] = ':';
  put(17, static_cast<std::uint64_t>(sod % 60), 2);
  std::size_t len = 19;
  // Ticks times 100 are nanoseconds, written with nine digits and then stripped of trailing zeros:
  // 5000000 gives .5 and 1 gives .0000001. As rem is not zero, a nonzero digit stops the stripping
  // before it reaches the dot.
  if (rem != 0) {
    buf[len++] = '.';
    put(len, static_cast<std::uint64_t>(rem) * 100, 9);
    len += 9;
    while (buf[len - 1] == '0') --len;
  }
  buf[len++] = 'Z';
  return std::string(buf, len);
}

// Random bytes with the version and variant bits of a version 4 UUID set. If no random bytes can
// be had there is no id, rather than a predictable one.
std::optional<RunFolderId> new_run_folder_id() {
  RunFolderId id{};
  if (!base::random_bytes(id.data(), id.size())) return std::nullopt;
  // Each mask keeps the random low bits and fixes the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next step.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // character 13 is 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // character 17 is 8, 9, a or b
  return id;
}

std::string run_folder_id_text(const RunFolderId& id) {
  return base::to_hex(id);
}

// Takes exactly 32 hex digits in either case, without dashes. The version and variant bits are not
// examined, so ids from other sources parse too.
std::optional<RunFolderId> parse_run_folder_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  RunFolderId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // Checked before the digits are combined, because the -1 for a bad character would otherwise
    // be merged into the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return id;
}

// Gives one line such as "kept 10/12, missing 2, unexpected 0, size mismatch 0, changed not
// delivered 0, sms.db ok". The counts are printed as given, with no check that they add up.
std::string verification_summary(const VerificationCounts& c) {
  return "kept " + std::to_string(c.kept) + "/" + std::to_string(c.expected) + ", missing " +
         std::to_string(c.missing) + ", unexpected " + std::to_string(c.unexpected) +
         ", size mismatch " + std::to_string(c.size_mismatch) + ", changed not delivered " +
         std::to_string(c.changed_not_delivered) + ", sms.db " +
         (c.messages_db_ok ? "ok" : "not ok");
}

}  // namespace lk::store
