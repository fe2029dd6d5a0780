/*
 * Decodes one DeviceLink message, a plist array whose element 0 is the message name, into a typed
 * DlMessage. parse_message() checks the array and the name, looks the name up in kNames and hands
 * a known kind to parse_known(), which reads the arguments through Args. A missing or mistyped
 * required argument refuses the message, while progress and other optional values fall back to no
 * value. A well-formed name that is not in the table is kept as Unknown together with its array.
 * message_name() maps a parsed message back to a name.
 */
#include "lk/devicelink/message.hpp"

#include <fmt/format.h>

#include "lk/base/log.hpp"

namespace lk::devicelink {

namespace {

using wire::plist::Array;
using wire::plist::Kind;
using wire::plist::Value;

constexpr std::string_view kTarget = "lk_devicelink::message";

using Parsed = Result<DlMessage, DeviceLinkError>;

// Reading the arguments of one message; every refusal names the message as it
// arrived.
class Args {
 public:
  // Both references must outlive this object. In parse_message() the name is element 0 of the same
  // array, so that element must not be moved away while a refusal can still be built.
  Args(const std::string& name, Array& array) : name_(name), a_(array) {}

  [[nodiscard]] DeviceLinkError refuse(std::string detail) const {
    return DeviceLinkError::bad_arguments(name_, std::move(detail));
  }

  // Indexes count from the start of the message: 0 is the name, 1 the first argument. The returned
  // pointer aims into the array and is good only while that element stays in place. Asking for 2
  // in a two-element array gives "argument 2 is missing (2 elements)".
  Result<const Value*, DeviceLinkError> element(std::size_t i) const {
    if (a_.size() <= i)
      return make_unexpected(
          refuse(fmt::format("argument {} is missing ({} elements)", i, a_.size())));
    return &a_[i];
  }

  Result<std::uint64_t, DeviceLinkError> unsigned_at(std::size_t i) const {
    auto e = element(i);
    if (!e) return make_unexpected(std::move(e.error()));
    auto n = (*e)->as_integer();
    // A non-integer and an integer without a uint64 form get the same refusal, so the type word in
    // it can itself be "integer".
    if (!n || !n->as_u64())
      return make_unexpected(
          refuse(fmt::format("argument {} is a {}, not an unsigned integer", i, type_word(**e))));
    return *n->as_u64();
  }

  Result<std::string, DeviceLinkError> text(std::size_t i) const {
    auto e = element(i);
    if (!e) return make_unexpected(std::move(e.error()));
    const std::string* s = (*e)->as_string();
    if (s == nullptr)
      return make_unexpected(
          refuse(fmt::format("argument {} is a {}, not a string", i, type_word(**e))));
    return *s;
  }

  Result<const wire::plist::Dictionary*, DeviceLinkError> dictionary(std::size_t i) const {
    auto e = element(i);
    if (!e) return make_unexpected(std::move(e.error()));
    const auto* d = (*e)->as_dictionary();
    if (d == nullptr)
      return make_unexpected(
          refuse(fmt::format("argument {} is a {}, not a dictionary", i, type_word(**e))));
    return d;
  }

  // Copies the strings out. One element of another type refuses the whole list, and the refusal
  // names its zero-based position; an empty array gives an empty list.
  Result<std::vector<std::string>, DeviceLinkError> text_list(std::size_t i) const {
    auto e = element(i);
    if (!e) return make_unexpected(std::move(e.error()));
    const Array* list = (*e)->as_array();
    if (list == nullptr)
      return make_unexpected(
          refuse(fmt::format("argument {} is a {}, not an array", i, type_word(**e))));
    std::vector<std::string> out;
    out.reserve(list->size());
    for (std::size_t k = 0; k < list->size(); ++k) {
      const std::string* s = (*list)[k].as_string();
      if (s == nullptr)
        return make_unexpected(refuse(fmt::format("argument {}, element {} is a {}, not a string",
                                                  i, k, type_word((*list)[k]))));
      out.push_back(*s);
    }
    return out;
  }

  // Reads a dictionary whose keys are the paths to move and whose values are the destinations. The
  // pairs come out in the dictionary's iteration order, and one value that is not a string refuses
  // them all.
  Result<std::vector<DlMessage::MovePair>, DeviceLinkError> path_pairs(std::size_t i) const {
    auto d = dictionary(i);
    if (!d) return make_unexpected(std::move(d.error()));
    std::vector<DlMessage::MovePair> out;
    out.reserve((*d)->size());
    for (const auto& entry : **d) {
      const std::string* to = entry.value.as_string();
      if (to == nullptr)
        return make_unexpected(refuse(fmt::format("argument {} maps a path to a {}, not a string",
                                                  i, type_word(entry.value))));
      out.push_back({entry.key, *to});
    }
    return out;
  }

  // Progress is optional, so a missing argument or another type gives no value instead of a
  // refusal. Integers are accepted beside reals and converted to double.
  [[nodiscard]] std::optional<double> progress(std::size_t i) const {
    if (a_.size() <= i) return std::nullopt;
    if (auto r = a_[i].as_real()) return *r;
    if (auto n = a_[i].as_integer()) {
      // High unsigned values are converted from their raw bits, which keeps them positive; the
      // others go through as_i64(), which is dereferenced without a check and so depends on this
      // test coming first.
      if (n->is_high_unsigned()) return static_cast<double>(n->bits());
      return static_cast<double>(*n->as_i64());
    }
    return std::nullopt;
  }

  // Only logs: contents in a dictionary that the parser does not read are worth a trace but do not
  // refuse the message.
  void note_dictionary(std::size_t i) const {
    if (a_.size() <= i) return;
    const auto* d = a_[i].as_dictionary();
    if (d != nullptr && !d->empty())
      LK_DEBUG(kTarget, "argument dictionary not empty", {"message_name", name_}, {"index", i},
               {"keys", d->size()});
  }

  // Logs a trailing argument that is anything but the integer 0; a missing one passes in silence.
  void note_trailing(std::size_t i) const {
    if (a_.size() <= i) return;
    auto n = a_[i].as_integer();
    if (!n || *n != wire::plist::Integer::from_i64(0))
      LK_DEBUG(kTarget, "trailing argument is not 0", {"message_name", name_}, {"index", i},
               {"kind", type_word(a_[i])});
  }

  // Mutable access, which lets parse_known() move a payload out of the message.
  Array& array() { return a_; }

 private:
  const std::string& name_;
  Array& a_;
};

template <class T>
Parsed wrap(T v) {
  return DlMessage{DlMessage::Variant(std::move(v))};
}

// Unwraps a Result into a new variable or returns its error from the enclosing function. It
// expands to several statements and declares two names, var and var_r, so it needs a braced scope
// and cannot be the body of an unbraced if.
#define LK_TRY_ASSIGN(var, expr)                                    \
  auto var##_r = (expr);                                            \
  if (!var##_r) return make_unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// Argument positions are fixed per kind. Required ones go through the refusing readers of Args,
// optional ones through progress() or a direct look at the array.
Parsed parse_known(DlMessage::Kind kind, Args& a) {
  using K = DlMessage::Kind;
  switch (kind) {
    case K::VersionExchange: {
      LK_TRY_ASSIGN(major, a.unsigned_at(1));
      LK_TRY_ASSIGN(minor, a.unsigned_at(2));
      return wrap(DlMessage::VersionExchange{major, minor});
    }
    case K::DeviceReady:
      return wrap(DlMessage::DeviceReady{});
    case K::GetFreeDiskSpace:
      return wrap(DlMessage::GetFreeDiskSpace{});
    case K::ProcessMessage: {
      // The first call just validates. Once it has passed, element 1 is known to exist and to be a
      // dictionary, so the pointer can be dereferenced and the dictionary moved out instead of
      // copied. The name in element 0 is untouched.
      if (auto d = a.dictionary(1); !d) return make_unexpected(std::move(d.error()));
      return wrap(DlMessage::ProcessMessage{std::move(*a.array()[1].as_dictionary())});
    }
    case K::DownloadFiles: {
      // The notes come before the required argument is read, so they are logged even if the
      // message is then refused.
      a.note_dictionary(2);
      a.note_trailing(4);
      LK_TRY_ASSIGN(paths, a.text_list(1));
      return wrap(DlMessage::DownloadFiles{std::move(paths), a.progress(3)});
    }
    case K::UploadFiles:
      // Element 1 is not looked at, and a message without progress is still accepted.
      return wrap(DlMessage::UploadFiles{a.progress(2)});
    case K::PurgeDiskSpace: {
      // The amount stays empty when the argument is missing, is not an integer or has no uint64
      // form; none of these refuses the message.
      std::optional<std::uint64_t> bytes;
      if (a.array().size() > 1)
        if (auto n = a.array()[1].as_integer()) bytes = n->as_u64();
      return wrap(DlMessage::PurgeDiskSpace{bytes});
    }
    case K::ContentsOfDirectory: {
      LK_TRY_ASSIGN(path, a.text(1));
      return wrap(DlMessage::ContentsOfDirectory{std::move(path)});
    }
    case K::CreateDirectory: {
      a.note_dictionary(2);
      LK_TRY_ASSIGN(path, a.text(1));
      return wrap(DlMessage::CreateDirectory{std::move(path), a.progress(3)});
    }
    case K::MoveItems: {
      a.note_dictionary(2);
      LK_TRY_ASSIGN(pairs, a.path_pairs(1));
      return wrap(DlMessage::MoveItems{std::move(pairs), a.progress(3)});
    }
    case K::RemoveItems: {
      a.note_dictionary(2);
      LK_TRY_ASSIGN(paths, a.text_list(1));
      return wrap(DlMessage::RemoveItems{std::move(paths), a.progress(3)});
    }
    case K::CopyItem: {
      LK_TRY_ASSIGN(from, a.text(1));
      LK_TRY_ASSIGN(to, a.text(2));
      return wrap(DlMessage::CopyItem{std::move(from), std::move(to)});
    }
    case K::Disconnect: {
      // A reason that is missing or not a string leaves the field empty, so a disconnect is
      // recognised whatever follows its name.
      std::optional<std::string> reason;
      if (a.array().size() > 1)
        if (const std::string* s = a.array()[1].as_string()) reason = *s;
      return wrap(DlMessage::Disconnect{std::move(reason)});
    }
    // No row of kNames carries Unknown, so parse_message() does not come here with it; the refusal
    // below covers this case and values outside the enumerators.
    case K::Unknown:
      break;
  }
  return make_unexpected(a.refuse("unknown kind"));
}

#undef LK_TRY_ASSIGN

// Pairs a name on the wire with the kind it stands for; one kind may have several rows.
struct NameRow {
  std::string_view name;
  DlMessage::Kind kind;
};

// Searched from the top in both directions: by name when parsing, by kind in message_name(). A
// message that arrives as DLMessageMoveFiles is thus parsed as MoveItems and afterwards named
// DLMessageMoveItems.
constexpr NameRow kNames[] = {
    {"DLMessageVersionExchange", DlMessage::Kind::VersionExchange},
    {"DLMessageDeviceReady", DlMessage::Kind::DeviceReady},
    {"DLMessageProcessMessage", DlMessage::Kind::ProcessMessage},
    {"DLMessageDownloadFiles", DlMessage::Kind::DownloadFiles},
    {"DLMessageUploadFiles", DlMessage::Kind::UploadFiles},
    {"DLMessageGetFreeDiskSpace", DlMessage::Kind::GetFreeDiskSpace},
    {"DLMessagePurgeDiskSpace", DlMessage::Kind::PurgeDiskSpace},
    {"DLContentsOfDirectory", DlMessage::Kind::ContentsOfDirectory},
    {"DLMessageCreateDirectory", DlMessage::Kind::CreateDirectory},
    {"DLMessageMoveItems", DlMessage::Kind::MoveItems},
    {"DLMessageRemoveItems", DlMessage::Kind::RemoveItems},
    {"DLMessageCopyItem", DlMessage::Kind::CopyItem},
    {"DLMessageDisconnect", DlMessage::Kind::Disconnect},
    // The older names, after the first names so that the first match names the
    // kind.
    {"DLMessageMoveFiles", DlMessage::Kind::MoveItems},
    {"DLMessageRemoveFiles", DlMessage::Kind::RemoveItems},
};

}  // namespace

// Gives the word used in refusals such as "argument 1 is a data, not a string". A kind outside the
// switch is also called "data".
std::string_view type_word(const Value& value) {
  switch (value.kind()) {
    case Kind::Array:
      return "array";
    case Kind::Dictionary:
      return "dictionary";
    case Kind::Boolean:
      return "boolean";
    case Kind::Data:
      return "data";
    case Kind::Date:
      return "date";
    case Kind::Real:
      return "real";
    case Kind::Integer:
      return "integer";
    case Kind::String:
      return "string";
    case Kind::Uid:
      return "uid";
  }
  return "data";
}

std::string_view variant_name(DlMessage::Kind kind) {
  using K = DlMessage::Kind;
  switch (kind) {
    case K::VersionExchange:
      return "VersionExchange";
    case K::DeviceReady:
      return "DeviceReady";
    case K::ProcessMessage:
      return "ProcessMessage";
    case K::DownloadFiles:
      return "DownloadFiles";
    case K::UploadFiles:
      return "UploadFiles";
    case K::GetFreeDiskSpace:
      return "GetFreeDiskSpace";
    case K::PurgeDiskSpace:
      return "PurgeDiskSpace";
    case K::ContentsOfDirectory:
      return "ContentsOfDirectory";
    case K::CreateDirectory:
      return "CreateDirectory";
    case K::MoveItems:
      return "MoveItems";
    case K::RemoveItems:
      return "RemoveItems";
    case K::CopyItem:
      return "CopyItem";
    case K::Disconnect:
      return "Disconnect";
    case K::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// For Unknown the view points into the message itself and must not outlive it; for the other kinds
// it points at the constant table. A kind without a row gives an empty view.
std::string_view message_name(const DlMessage& message) {
  if (const auto* u = message.get<DlMessage::Unknown>()) return u->name;
  for (const auto& row : kNames)
    if (row.kind == message.kind()) return row.name;
  return {};
}

// Takes the value by ownership so that strings, dictionaries and whole arrays can be moved into
// the result. The checks run from the outside in: array, not empty, string in element 0, shape of
// the name, then the table.
Result<DlMessage, DeviceLinkError> parse_message(Value value) {
  Array* array = value.as_array();
  if (array == nullptr)
    return make_unexpected(DeviceLinkError::not_devicelink_message(
        fmt::format("a {} instead of an array", type_word(value))));
  if (array->empty())
    return make_unexpected(DeviceLinkError::not_devicelink_message("empty array"));
  const std::string* name = (*array)[0].as_string();
  if (name == nullptr)
    return make_unexpected(DeviceLinkError::not_devicelink_message("element 0 is not a string"));
  // A name needs at least nine bytes and the prefix "DL". "DLStatus" has eight and is refused
  // here, while "DLMessage" has nine, passes and ends up as Unknown.
  if (name->size() <= 8 || !name->starts_with("DL"))
    return make_unexpected(
        DeviceLinkError::not_devicelink_message("element 0 is not a DL\u2026 name"));

  std::optional<DlMessage::Kind> kind;
  for (const auto& row : kNames) {
    if (row.name == *name) {
      kind = row.kind;
      break;
    }
  }
  if (!kind) {
    // The name is copied first because it lives in element 0 of the array that is moved on the
    // next line.
    std::string unknown_name = *name;
    return wrap(DlMessage::Unknown{std::move(unknown_name), std::move(*array)});
  }
  Args args(*name, *array);
  return parse_known(*kind, args);
}

// Lists and dictionaries are shown by their size, not their contents, while single paths and the
// disconnect reason are written out. Kinds without fields, such as DeviceReady, match no branch
// and add nothing after the name.
base::FmtResult DlMessage::describe(base::Formatter& f) const {
  base::DebugStruct s(f, "DlMessage");
  s.field("kind", kind());
  s.field("name", message_name(*this));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, VersionExchange>) {
          s.field("major", m.major).field("minor", m.minor);
        } else if constexpr (std::is_same_v<T, ProcessMessage>) {
          s.field("keys", m.dictionary.size());
        } else if constexpr (std::is_same_v<T, DownloadFiles> || std::is_same_v<T, RemoveItems>) {
          s.field("paths", m.paths.size()).field("progress", m.progress);
        } else if constexpr (std::is_same_v<T, MoveItems>) {
          s.field("pairs", m.pairs.size()).field("progress", m.progress);
        } else if constexpr (std::is_same_v<T, UploadFiles>) {
          s.field("progress", m.progress);
        } else if constexpr (std::is_same_v<T, PurgeDiskSpace>) {
          s.field("bytes", m.bytes);
        } else if constexpr (std::is_same_v<T, ContentsOfDirectory>) {
          s.field("path", m.path);
        } else if constexpr (std::is_same_v<T, CreateDirectory>) {
          s.field("path", m.path).field("progress", m.progress);
        } else if constexpr (std::is_same_v<T, CopyItem>) {
          s.field("from", m.from).field("to", m.to);
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          s.field("reason", m.reason);
        } else if constexpr (std::is_same_v<T, Unknown>) {
          s.field("elements", m.message.size());
        }
      },
      value);
  return s.finish();
}

}  // namespace lk::devicelink
