/*
 * Turns one line of request text into a typed call. parse_json_line reads the text into a tree
 * whose strings are wiped when freed and copies that into a plain Json; decode_request takes id,
 * method and params out of it; match_method_name maps the name to a Method, and request_from_value
 * decodes params into the MethodCall for that Method. Failures come back as a Result's error or an
 * empty optional, so a bad line stops at the step that found it. The describe methods print the
 * same values with password values hidden, and the last two functions turn a timeoutMs param into
 * a deadline.
 */
#include "lk/sidecar/request.hpp"

#include <array>
#include <exception>
#include <new>

#include "lk/base/secret.hpp"
#include "lk/sidecar/methods.hpp"
#include "params_decode.hpp"

// The reader keeps a record of the bytes of its current token in a vector of its input's
// character type. Request lines are given to it as bytes of a type of our own, so that record's
// storage (it grows while a long password is read) is wiped when freed like everything else.
namespace lk::sidecar {
// Being a distinct type makes a vector of it pick up the allocator specialised below; a vector of
// char would use the library's own allocator and free its memory unwiped. It must stay one byte
// wide, because parse_json_line views the line's chars through it.
enum class LineByte : unsigned char {};
}  // namespace lk::sidecar

// The standard supplies no traits for an enum of our own, and the reader asks for these
// conversions when it takes in a character. It is not a full traits class: without copy, compare
// and length members it cannot back a std::basic_string.
template <>
struct std::char_traits<lk::sidecar::LineByte> {
  using char_type = lk::sidecar::LineByte;
  using int_type = int;
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr char_type to_char_type(int_type c) noexcept {
    return static_cast<char_type>(static_cast<unsigned char>(c));
  }
  // Going through unsigned char keeps every byte in 0..255, so byte 0xFF becomes 255 and cannot be
  // mistaken for eof(), which is -1.
  static constexpr int_type to_int_type(char_type c) noexcept {
    return static_cast<int_type>(static_cast<unsigned char>(c));
  }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
};

template <>
struct std::allocator<lk::sidecar::LineByte> {
  using value_type = lk::sidecar::LineByte;
  allocator() noexcept = default;
  // Containers may rebind an allocator to another element type and convert it back; there is no
  // state to carry over.
  template <class U>
  allocator(const std::allocator<U>&) noexcept {}
  value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
  // n is the count that was passed to allocate, and as an element is one byte it is also the
  // number of bytes to wipe. The wipe must come before the delete, after which the memory is no
  // longer ours.
  void deallocate(value_type* p, std::size_t n) noexcept {
    lk::base::secure_zero(p, n);
    ::operator delete(p);
  }
  friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace lk::sidecar {

using base::Json;

// ---- reading a line ----

namespace {

constexpr std::string_view kTooDeep = "the JSON value is nested too deeply";

// Request lines are read into this type first: its strings, and the reader's token buffer
// that grows with them, live in storage that is wiped when freed, so a long password read
// from a line leaves no copy behind.
using ZeroingString = std::basic_string<char, std::char_traits<char>, base::ZeroingAllocator<char>>;
using WipedJson = nlohmann::basic_json<std::map, std::vector, ZeroingString, bool, std::int64_t,
                                       std::uint64_t, double, base::ZeroingAllocator>;

// The reader's DOM builder behind a depth gate: refusing a container stops the parser before
// any of it is built.
template <class Json>
class BoundedDomBuilder {
 public:
  // Json is the template parameter here and hides base::Json; parse_json_line passes WipedJson.
  // The false turns off exceptions in the library's DOM builder, since errors are recorded in
  // error_ instead. root is filled in place and must outlive the builder.
  BoundedDomBuilder(Json& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The number's text is not kept (and other readers pass it as another string type).
  template <class Text>
  bool number_float(typename Json::number_float_t v, const Text&) {
    return dom_.number_float(v, typename Json::string_t());
  }
  // The reader's token buffer is reused for the next token; a password read into it is
  // zeroed as soon as the tree holds its copy.
  bool string(typename Json::string_t& v) {
    bool ok = dom_.string(v);
    // Capacity rather than size, so that bytes a longer token left beyond the current length are
    // wiped too.
    base::secure_zero(v.data(), v.capacity());
    v.clear();
    return ok;
  }
  bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
  bool key(typename Json::string_t& v) { return dom_.key(v); }

  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    // Each end matches a start that passed enter(), because the parser stops at a refused one, so
    // the count cannot drop below zero.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    // The first error is kept. Returning false tells the parser to stop.
    if (!error_) error_ = JsonLineError{JsonLineError::Kind::Syntax, ex.what()};
    return false;
  }

  std::optional<JsonLineError>& error() { return error_; }

 private:
  // Counts open containers; scalars are free. With max_depth_ 2, "[[1]]" takes depth_ from 0 to 2
  // and is read, while the third bracket of "[[[1]]]" finds depth_ at 2 and is refused. A limit of
  // 0 admits scalars alone.
  bool enter() {
    if (depth_ >= max_depth_) {
      error_ = JsonLineError{JsonLineError::Kind::TooDeep, std::string(kTooDeep)};
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::optional<JsonLineError> error_;
};

// The plain tree the rest of the program reads; each string is allocated once at its size.
Json plain_copy(const WipedJson& v) {
  // Recurses once per nesting level, which stays within bounds because the builder has already
  // refused anything deeper than max_depth.
  switch (v.type()) {
    case WipedJson::value_t::object: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      for (const auto& [k, item] : v.items())
        members.emplace(std::string(k.data(), k.size()), plain_copy(item));
      return out;
    }
    case WipedJson::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(v.size());
      for (const auto& item : v) items.push_back(plain_copy(item));
      return out;
    }
    case WipedJson::value_t::string: {
      const auto& s = v.get_ref<const ZeroingString&>();
      return Json(std::string(s.data(), s.size()));
    }
    case WipedJson::value_t::boolean:
      return Json(v.get<bool>());
    // The signed and unsigned kinds are kept apart as the parser set them: 5 arrives as unsigned,
    // -5 as signed. params_timeout_ms tests for both.
    case WipedJson::value_t::number_integer:
      return Json(v.get<std::int64_t>());
    case WipedJson::value_t::number_unsigned:
      return Json(v.get<std::uint64_t>());
    case WipedJson::value_t::number_float:
      return Json(v.get<double>());
    // JSON null ends up here and becomes a null Json.
    default:
      return Json();
  }
}

}  // namespace

base::FmtResult JsonLineError::describe(base::Formatter& f) const {
  return base::DebugStruct(f, kind == Kind::TooDeep ? "TooDeep" : "Syntax")
      .field("text", text)
      .finish();
}

// Accepts exactly one JSON value per line: the true below makes text after the value an error, and
// the false refuses comments. An empty line is a Syntax error as well. Exceptions thrown while
// reading or copying are turned into errors here, so the caller has just the Result to check.
Result<Json, JsonLineError> parse_json_line(std::string_view line, std::size_t max_depth) {
  try {
    WipedJson root;
    BoundedDomBuilder<WipedJson> builder(root, max_depth);
    const auto* first = reinterpret_cast<const LineByte*>(line.data());
    bool ok = WipedJson::sax_parse(first, first + line.size(), &builder,
                                   WipedJson::input_format_t::json, true, false);
    // Looked at before ok because it says why the parser stopped: a refused container makes
    // sax_parse return false without a call to parse_error, and the TooDeep kind is found nowhere
    // else. The general text below covers a failure that left no error recorded.
    if (builder.error()) return make_unexpected(std::move(*builder.error()));
    if (!ok)
      return make_unexpected(
          JsonLineError{JsonLineError::Kind::Syntax, "the JSON text could not be read"});
    // The copy is complete before root goes out of scope; root's strings are then freed through
    // the wiping allocator.
    return plain_copy(root);
  } catch (const std::bad_alloc&) {
    return make_unexpected(
        JsonLineError{JsonLineError::Kind::Syntax, "out of memory while reading the JSON text"});
  } catch (const std::exception& e) {
    return make_unexpected(JsonLineError{JsonLineError::Kind::Syntax, e.what()});
  }
}

// ---- methods ----

namespace {

// Indexed by the value of Method, so the order must be that of its enumerators, here and in
// kMethodVariants. An entry too many fails to compile, but one too few compiles and leaves an
// empty name at the end.
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "hello",
    "$/ping",
    "$/cancel",
    "shutdown",
    "log.configure",
    "service.status",
    "devices.list",
    "devices.watch",
    "devices.unwatch",
    "device.info",
    "device.encryption",
    "device.pair",
    "device.disable_encryption",
    "backup.plan",
    "backup.start",
    "backup.cancel",
    "backup.discard",
    "disk.space",
};

constexpr std::array<std::string_view, kMethodCount> kMethodVariants = {
    "Hello",
    "Ping",
    "Cancel",
    "Shutdown",
    "LogConfigure",
    "ServiceStatus",
    "DevicesList",
    "DevicesWatch",
    "DevicesUnwatch",
    "DeviceInfo",
    "DeviceEncryption",
    "DevicePair",
    "DeviceDisableEncryption",
    "BackupPlan",
    "BackupStart",
    "BackupCancel",
    "BackupDiscard",
    "DiskSpace",
};

}  // namespace

// The range check covers a Method made by a cast from a number outside the table; it prints as
// "?".
std::string_view method_name(Method m) {
  auto i = static_cast<std::size_t>(m);
  return i < kMethodCount ? kMethodNames[i] : std::string_view("?");
}

std::string_view variant_name(Method m) {
  auto i = static_cast<std::size_t>(m);
  return i < kMethodCount ? kMethodVariants[i] : std::string_view("?");
}

// Exact, case-sensitive comparison. The position found is the enumerator's value, which is the
// inverse of method_name.
std::optional<Method> match_method_name(std::string_view name) {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

// ---- the envelope ----

namespace {

// Renders a params value like any JSON value, except that password values show as
// "<redacted>" at any depth.
struct RedactedJson {
  // A reference, not a copy: the wrapped Json must outlive the wrapper, including the temporary
  // ones made for items and members below.
  const Json& value;

  base::FmtResult describe(base::Formatter& f) const {
    if (value.is_array()) {
      if (auto r = f.write("Array "); !r) return r;
      auto l = base::debug_list(f);
      for (const auto& item : value) l.entry(RedactedJson{item});
      return l.finish();
    }
    if (value.is_object()) {
      if (auto r = f.write("Object "); !r) return r;
      auto m = base::debug_map(f);
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        // The key is still printed and its value is replaced whole, whatever its type. Other
        // values are wrapped again, which carries the check down to nested objects.
        if (is_password_key(k))
          m.entry(k, base::Bare{"\"<redacted>\""});
        else
          m.entry(k, RedactedJson{v});
      }
      return m.finish();
    }
    return describe_value(f, value);
  }
};

}  // namespace

base::FmtResult Request::describe(base::Formatter& f) const {
  // The method is still unchecked text at this point. For an unknown name no MethodInfo can say
  // whether params are secret, so they go through RedactedJson, which hides by key.
  return base::DebugStruct(f, "Request")
      .field("id", id)
      .field("method", method)
      .field("params", base::DescribeWith{[this](base::Formatter& g) {
               // Its password may come in any shape (an array of [udid, password] included).
               if (auto m = match_method_name(method); m && method_info(*m).secret_params)
                 return g.write("\"<redacted>\"");
               return RedactedJson{params}.describe(g);
             }})
      .finish();
}

// Takes params out of line by move, so after success that member of line is left moved-from. An
// unknown method name passes here, and unknown members are ignored.
Result<Request, std::string> decode_request(Json& line) {
  const detail::DecodeCtx ctx;
  if (!line.is_object()) return make_unexpected(detail::invalid_type(line, "struct Request", ctx));
  auto& members = line.get_ref<Json::object_t&>();
  std::optional<RequestId> id;
  std::optional<std::string> method;
  Json* params = nullptr;
  // Members come in ascending byte order: "id", "method", "params".
  for (auto& [key, value] : members) {
    if (key == "id") {
      auto r = deserialize_request_id(value);
      if (!r) return make_unexpected(std::move(r.error()));
      id = std::move(*r);
    } else if (key == "method") {
      if (!value.is_string()) return make_unexpected(detail::invalid_type(value, "a string", ctx));
      method = value.get_ref<const std::string&>();
    } else if (key == "params") {
      // Just remembered here and moved once id and method are known to be present, so that an
      // error return leaves params in place.
      params = &value;
    }
  }
  if (!id) return make_unexpected(detail::missing_field("id"));
  if (!method) return make_unexpected(detail::missing_field("method"));
  // Params that are absent stay null, the same as an explicit null; request_from_value treats both
  // as an empty object.
  Request out{std::move(*id), std::move(*method), Json()};
  if (params != nullptr) out.params = std::move(*params);
  return out;
}

// ---- the typed call ----

namespace {

// M has to be named at each call, since the parameter type alone does not settle it: DevicesList
// and DevicesWatch share one decoder.
template <Method M, class T>
Result<MethodCall, std::string> wrap(Decoded<T> decoded) {
  if (!decoded) return make_unexpected(std::move(decoded.error()));
  return MethodCall::make<M>(std::move(*decoded));
}

}  // namespace

Result<MethodCall, std::string> request_from_value(Method method, const Json& params) {
  // Static, because value below may refer to it; it also spares building an empty object for each
  // call.
  static const Json kEmpty = Json::object();
  const Json& value = params.is_null() ? kEmpty : params;
  switch (method) {
    case Method::Hello:
      return wrap<Method::Hello>(decode_hello_params(value));
    case Method::Ping:
      // Ping, ServiceStatus and DevicesUnwatch have no decoder: their params are passed on as raw
      // Json, whatever shape they have.
      return MethodCall::make<Method::Ping>(value);
    case Method::Cancel:
      return wrap<Method::Cancel>(decode_cancel_params(value));
    case Method::Shutdown:
      return wrap<Method::Shutdown>(decode_shutdown_params(value));
    case Method::LogConfigure:
      return wrap<Method::LogConfigure>(decode_log_configure_params(value));
    case Method::ServiceStatus:
      return MethodCall::make<Method::ServiceStatus>(value);
    case Method::DevicesList:
      return wrap<Method::DevicesList>(decode_devices_params(value));
    case Method::DevicesWatch:
      return wrap<Method::DevicesWatch>(decode_devices_params(value));
    case Method::DevicesUnwatch:
      return MethodCall::make<Method::DevicesUnwatch>(value);
    case Method::DeviceInfo:
      return wrap<Method::DeviceInfo>(decode_device_info_params(value));
    case Method::DeviceEncryption:
      return wrap<Method::DeviceEncryption>(decode_device_encryption_params(value));
    case Method::DevicePair:
      return wrap<Method::DevicePair>(decode_device_pair_params(value));
    case Method::DeviceDisableEncryption:
      return wrap<Method::DeviceDisableEncryption>(decode_disable_encryption_params(value));
    case Method::BackupPlan:
      return wrap<Method::BackupPlan>(decode_backup_plan_params(value));
    case Method::BackupStart:
      return wrap<Method::BackupStart>(decode_backup_start_params(value));
    case Method::BackupCancel:
      return wrap<Method::BackupCancel>(decode_backup_cancel_params(value));
    case Method::BackupDiscard:
      return wrap<Method::BackupDiscard>(decode_backup_discard_params(value));
    case Method::DiskSpace:
      return wrap<Method::DiskSpace>(decode_disk_space_params(value));
  }
  // Reached when method matches no case. The switch has no default, so a new enumerator without a
  // case of its own ends here too.
  return make_unexpected(std::string("unknown method"));
}

base::FmtResult MethodCall::describe(base::Formatter& f) const {
  return std::visit(
      [&](const auto& p) {
        // Calls that carry raw Json are printed through RedactedJson; decoded param types print
        // themselves.
        base::DebugTuple t(f, variant_name(method()));
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Json>)
          t.field(RedactedJson{p});
        else
          t.field(p);
        return t.finish();
      },
      params_);
}

// ---- deadlines ----

std::optional<std::uint64_t> params_timeout_ms(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("timeoutMs");
  if (it == params.end()) return std::nullopt;
  // Parsed text gives non-negative integers this kind. The signed branch below serves trees built
  // in code from signed numbers, and turns away negatives: -1 yields no timeout. A float such as
  // 1500.0 or a string "1500" yields none either.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Both steps saturate, as ms comes from the request and may be as large as 2^64-1; plain
// arithmetic would overflow and could put the deadline in the past.
base::Instant deadline_after_ms(base::Instant now, std::uint64_t ms) {
  return base::saturating_add(now, base::saturating_millis(ms));
}

}  // namespace lk::sidecar
