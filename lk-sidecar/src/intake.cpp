// Request intake on lk-stdin: lines, their checks and refusals, and the zeroing of every
// buffer and parsed value a request's bytes passed through.
#include <algorithm>
#include <cstring>
#include <memory>

#include "lk/base/log.hpp"
#include "lk/base/secret.hpp"
#include "lk/sidecar/dispatch.hpp"

namespace lk::sidecar {

namespace {

constexpr std::string_view kTarget = "lk_sidecar::dispatch";

// One line's bytes. It grows by replacement, doubling up to the longest line it may keep, so
// a long line costs a few copies rather than one per pipe chunk; every buffer it lets go of
// is zeroed first: a request line may carry a password.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { release(); }

  [[nodiscard]] std::size_t size() const { return len_; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), len_}; }

  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    if (len_ + n > cap_) grow(len_ + n);
    std::memcpy(data_.get() + len_, p, n);
    len_ += n;
  }
  void drop_last() {
    if (len_ == 0) return;
    --len_;
    base::secure_zero(data_.get() + len_, 1);
  }
  // Zeroes the content and empties the buffer, keeping its storage.
  void clear() {
    if (data_) base::secure_zero(data_.get(), len_);
    len_ = 0;
  }
  void release() {
    if (data_) {
      base::secure_zero(data_.get(), len_);
      base::secure_zero(data_.get(), cap_);
      data_.reset();
    }
    len_ = cap_ = 0;
  }

 private:
  void grow(std::size_t need) {
    std::size_t cap = std::max({need, kLeastLineBuffer, std::min(2 * cap_, kMaxStored)});
    std::unique_ptr<char[]> next(new char[cap]);
    if (len_ > 0) std::memcpy(next.get(), data_.get(), len_);
    std::size_t keep = len_;
    release();
    data_ = std::move(next);
    cap_ = cap;
    len_ = keep;
  }

  std::unique_ptr<char[]> data_;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

enum class LineKind { Line, TooLong, End, Failed };

struct LineRead {
  LineKind kind;
  std::string error;  // Failed only
};

LineRead read_line(HostInput& input, LineBuffer& buf) {
  bool discarding = false;
  bool read_any = false;
  for (;;) {
    auto filled = input.fill_buf();
    if (!filled) {
      buf.release();
      return {LineKind::Failed, filled.error()};
    }
    if (filled->empty()) {
      if (discarding) return {LineKind::TooLong, {}};
      if (!read_any) return {LineKind::End, {}};
      break;
    }
    read_any = true;
    const char* p = filled->data();
    const std::size_t n = filled->size();
    const void* nl = std::memchr(p, '\n', n);
    const std::size_t chunk = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : n;
    if (!discarding) {
      if (buf.size() + chunk > kMaxStored) {
        buf.clear();
        discarding = true;
      } else {
        buf.append(p, chunk);
      }
    }
    input.consume(nl ? chunk + 1 : chunk);
    if (nl) {
      if (discarding) return {LineKind::TooLong, {}};
      break;
    }
  }
  if (buf.size() > 0 && buf.view().back() == '\r') buf.drop_last();
  if (buf.size() > kMaxLine) return {LineKind::TooLong, {}};
  return {LineKind::Line, {}};
}

void refuse(Shared& shared, std::optional<RequestId> id, ErrorBody body) {
  shared.sink.push(Outgoing::error(std::move(id), std::move(body)));
}

// "Volume{GUID}": how Windows names a volume, mounted with a drive letter or without.
constexpr std::size_t kVolumeNameLength = 44;

// Whether `text` starts with a volume's name, the GUID in its 36-character braced form (hex
// digits in either case).
bool names_a_volume(std::string_view text) {
  constexpr std::string_view kPattern = "volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  static_assert(kPattern.size() == kVolumeNameLength);
  if (text.size() < kPattern.size()) return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool ok = kPattern[i] == 'x'
                        ? (lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')
                        : lower == kPattern[i];
    if (!ok) return false;
  }
  return true;
}

// Whether Windows takes `path` as a name in its device namespace rather than a file's:
// "\\.\" and "\\?\" (either slash) and the object manager's "\??\". The long form of a
// drive's, a share's or a volume's path ("\\?\C:\", "\\?\UNC\", "\\?\Volume{GUID}\") is a
// file's path like any other, the volume's root folder included; a drive or a volume without
// the separator after its name ("\\?\C:", "\\?\Volume{GUID}") is the volume itself.
bool names_a_device(std::string_view path) {
  auto sep = [&](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  auto is = [&](std::size_t i, char upper) {
    return i < path.size() && (path[i] == upper || path[i] == upper - 'A' + 'a');
  };
  if (sep(0) && path.size() >= 3 && path[1] == '?' && path[2] == '?' &&
      (path.size() == 3 || sep(3)))
    return true;
  if (!sep(0) || !sep(1) || path.size() < 3 || (path[2] != '.' && path[2] != '?')) return false;
  if (path.size() > 3 && !sep(3)) return false;  // "\\.name" is a share's server
  if (path[2] == '.') return true;
  const bool drive = path.size() >= 7 && ((path[4] | 0x20) >= 'a' && (path[4] | 0x20) <= 'z') &&
                     path[5] == ':' && sep(6);
  const bool share = is(4, 'U') && is(5, 'N') && is(6, 'C') && sep(7);
  if (drive || share) return false;
  if (!names_a_volume(path.substr(4))) return true;
  return !sep(4 + kVolumeNameLength);
}

// Every system call sees a path only up to its first NUL: a folder's name followed by a NUL
// and "/x" would act on that folder itself (a discard would remove it whole). A path in the
// device namespace is taken literally and may name a volume, a disk or a pipe. Such a path
// is a host's fault, refused before any handler runs.
std::optional<ErrorBody> refused_host_path(const MethodCall& call) {
  for (const HostPath& p : host_paths(call)) {
    std::string message;
    if (p.path->find('\0') != std::string::npos)
      message = std::string(p.field) + " must not contain a NUL character";
    else if (names_a_device(*p.path))
      message = std::string(p.field) + " must not name a device";
    else
      continue;
    ErrorBody body = invalid_request(std::move(message), std::string(p.field));
    if (auto udid = request_udid(call)) attach_udid(body, *udid);
    return body;
  }
  return std::nullopt;
}

// Releases a parsed value after zeroing every string in it, whatever its shape.
void release_wiped(base::Json& value) {
  wipe_strings(value);
  value = base::Json();
}

std::optional<ShutdownAsk> process_line(Shared& shared, std::string_view line) {
  // The reader stops at a NUL byte as if the text ended there: a line holding one anywhere is
  // no JSON object, whatever comes before it.
  if (line.find('\0') != std::string_view::npos) {
    refuse(shared, std::nullopt,
           invalid_request("a request line must be one JSON object", "not_json_object"));
    return std::nullopt;
  }
  auto parsed = parse_json_line(line, kMaxJsonDepth);
  if (!parsed || !parsed->is_object()) {
    if (parsed) release_wiped(*parsed);
    refuse(shared, std::nullopt,
           invalid_request("a request line must be one JSON object", "not_json_object"));
    return std::nullopt;
  }
  base::Json& object = *parsed;
  std::optional<RequestId> reply_id;
  if (auto it = object.find("id"); it != object.end())
    if (auto id = deserialize_request_id(*it)) reply_id = std::move(*id);

  auto envelope = decode_request(object);
  release_wiped(object);
  if (!envelope) {
    refuse(shared, std::move(reply_id),
           invalid_request("a request needs an integer or string id and a method", "envelope"));
    return std::nullopt;
  }
  Request& req = *envelope;
  // Whatever happens below, the params' strings are zeroed before they are released.
  struct WipeOnExit {
    base::Json& v;
    ~WipeOnExit() { release_wiped(v); }
  } wipe_params{req.params};

  const std::string key = req.id.key();
  if (req.method != "hello" && !shared.hello_done.load()) {
    refuse(shared, req.id,
           error_body(ErrorCode::ProtocolNotReady, "the first request must be hello",
                      base::Json{{"method", req.method}}));
    return std::nullopt;
  }
  if (shared.in_flight.lock()->contains(key)) {
    refuse(shared, req.id, invalid_request("this id is still in flight", "duplicate_id"));
    return std::nullopt;
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (auto ms = params_timeout_ms(req.params)) timeout = base::saturating_millis(*ms);

  const std::optional<Method> method = match_method_name(req.method);
  if (base::log::enabled(base::log::Level::Debug)) {
    std::string shown;
    if (method && method_info(*method).secret_params) {
      // Its password may come in any shape (an array of [udid, password] included).
      shown = base::Json(std::string(kRedacted)).dump();
    } else {
      base::Json copy = req.params;
      wipe_passwords(copy);  // zeroed in place before redaction replaces them
      redact_secrets(copy);
      shown = copy.dump();
      release_wiped(copy);
    }
    LK_DEBUG(kTarget, "request", {"method", req.method}, {"id", key}, {"params", shown});
  }

  if (!method) {
    refuse(shared, req.id,
           error_body(ErrorCode::RequestUnknownMethod, "unknown method",
                      base::Json{{"method", req.method}}));
    return std::nullopt;
  }
  auto call = request_from_value(*method, req.params);
  release_wiped(req.params);
  if (!call) {
    std::string message = "invalid params for " + req.method;
    if (!method_info(*method).secret_params) message += ": " + call.error();
    refuse(shared, req.id, invalid_request(std::move(message), "invalid_params"));
    return std::nullopt;
  }
  if (auto refused = refused_host_path(*call)) {
    refuse(shared, req.id, std::move(*refused));
    return std::nullopt;
  }
  return route_request(shared, std::move(*call), req.id, key, timeout);
}

}  // namespace

int read_requests(Shared& shared, HostInput& input) {
  for (;;) {
    if (shared.stopping.load() || shared.sink.shared->broken())
      return shut_down_dispatcher(shared, false, std::nullopt);

    LineBuffer buf;
    LineRead got = read_line(input, buf);
    switch (got.kind) {
      case LineKind::End:
        LK_INFO(kTarget, "stdin closed: shutting down");
        return shut_down_dispatcher(shared, false, std::nullopt);
      case LineKind::Failed:
        LK_WARN(kTarget, "stdin failed (" + got.error + "): shutting down");
        return shut_down_dispatcher(shared, false, std::nullopt);
      case LineKind::TooLong:
        buf.release();
        refuse(shared, std::nullopt,
               invalid_request("request line longer than 1 MiB", "line_too_long"));
        continue;
      case LineKind::Line:
        break;
    }

    std::optional<ShutdownAsk> ask;
    bool panicked = false;
    try {
      ask = process_line(shared, buf.view());
    } catch (...) {
      panicked = true;
      shared.panicked.exchange(true);  // before the log, which may block
      LK_ERROR(kTarget, "panic while a request line was handled");
    }
    buf.release();
    if (panicked) {
      shared.panicked.exchange(true);
      refuse(shared, std::nullopt, error_body(ErrorCode::Internal, "the sidecar panicked"));
      return shut_down_dispatcher(shared, false, std::nullopt);
    }
    if (ask) return shut_down_dispatcher(shared, ask->now, ask->id);
  }
}

void stdin_thread_main(base::Sender<int> exit_tx, std::shared_ptr<Shared> shared,
                       std::unique_ptr<HostInput> input) {
  int code = 70;
  try {
    code = read_requests(*shared, *input);
  } catch (...) {
    // Nothing may leave the thread: what escaped intake is a panic like any other.
    shared->panicked.exchange(true);
    code = shut_down_dispatcher(*shared, false, std::nullopt);
  }
  (void)exit_tx.send(code);
  shared.reset();
  input.reset();
  exit_tx.reset();
}

}  // namespace lk::sidecar
