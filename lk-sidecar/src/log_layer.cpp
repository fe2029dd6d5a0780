/*
 * Turns log events into records and hands each to the log file, if one is open, and to the host's
 * event sink, if one is set. The layer installed by LogTarget::process keeps a run id in each span
 * that has one; for an event, build_log_record applies the level, sorts the fields, finds the run
 * id and redacts passwords before LogTarget::emit delivers the result. File and sink are guarded
 * separately, so either can be replaced while other threads log. apply_log_settings changes the
 * file and the level at run time.
 */
#include "lk/sidecar/log_layer.hpp"

#include <cmath>
#include <mutex>

#include "lk/base/bytes.hpp"
#include "lk/base/time.hpp"
#include "lk/sidecar/request.hpp"
#include "log_file.hpp"

namespace lk::sidecar {
namespace {

// Holds the target by reference, so the target must outlive the layer; in LogTarget::process a
// static keeps it.
class JsonLogLayer final : public base::log::Layer {
 public:
  explicit JsonLogLayer(LogTarget& target) : target_(target) {}

  void on_new_span(base::log::SpanData& span, base::log::Fields fields) override { record_span_fields(span, fields); }
  void on_record(base::log::SpanData& span, base::log::Fields fields) override { record_span_fields(span, fields); }

  void on_event(const base::log::EventData& event) override {
    if (auto record = build_log_record(event, target_.level())) target_.emit(*record);
  }

 private:
  // Spans carry only their run id into records.
  static void record_span_fields(base::log::SpanData& span, base::log::Fields fields) {
    LogFieldVisitor v;
    for (const auto& f : fields) v.visit(f.name, f.value);
    // The other fields are thrown away with the visitor, and a record without a string run_id
    // leaves the slot as it was.
    if (v.run_id) span.set_slot(std::move(*v.run_id));
  }
  LogTarget& target_;
};

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string s = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    base::append_hex(s, bytes.subspan(i, 1));
  }
  s += ']';
  return s;
}

}  // namespace

// Closes its own handle, then takes the other's and leaves -1 there, which close_log_file ignores,
// so no handle is closed twice.
LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    detail::close_log_file(fd);
    path = std::move(o.path);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

LogFile::~LogFile() { detail::close_log_file(fd); }

base::FmtResult LogFile::describe(base::Formatter& f) const {
  auto file = base::DescribeWith{[&](base::Formatter& g) {
    return base::DebugStruct(g, "File").field("handle", fd).field("path", path).finish();
  }};
  return base::DebugTuple(f, "").field(path).field(file).finish();
}

// The static's initializer runs once even when several threads call first, so a single layer is
// installed.
std::shared_ptr<LogTarget> LogTarget::process() {
  static std::shared_ptr<LogTarget> target = [] {
    auto t = std::make_shared<LogTarget>();
    base::log::set_filter(3);
    base::log::set_global_layer(std::make_shared<JsonLogLayer>(*t));
    return t;
  }();
  return target;
}

// Both places hold the level plus one, which leaves 0 free to mean that no event passes. Relaxed
// order is enough, as no other data is published through the level.
void LogTarget::store_level(std::uint8_t level_plus_one) {
  level_.store(level_plus_one, std::memory_order_relaxed);
  base::log::set_filter(level_plus_one);
}

void LogTarget::set_sink(std::optional<EventSink> sink) {
  sink_.write([&](std::optional<EventSink>& slot) { slot = std::move(sink); });
}

void LogTarget::emit(const LogRecord& record) {
  {
    // Held during the write, so lines from several threads do not mix and the handle cannot be
    // closed midway; released before the sink is read, so the two locks are not held together.
    auto file = file_.lock();
    if (*file) {
      base::Json line = base::Json::object();
      base::put_str(line, "ts", base::format_timestamp(base::SystemTime::now()));
      base::put_str(line, "level", base::log::level_word(record.level));
      base::put_str(line, "message", record.message);
      base::put_str(line, "target", record.target);
      if (record.fields) base::put_value(line, "fields", record.fields);
      if (record.run_id) base::put_str(line, "runId", *record.run_id);
      std::string text = base::to_json_text(line);
      text += '\n';
      detail::write_log_bytes((*file)->fd, text);
    }
  }
  sink_.read([&](const std::optional<EventSink>& sink) {
    if (sink) sink->push(Outgoing::event(Event(LogRecord(record)), record.run_id));
  });
}

Result<void, std::string> LogTarget::open_file(const std::string& path) {
  // The system would open the text before the NUL: another file than the host named.
  if (path.find('\0') != std::string::npos)
    return make_unexpected(
        std::string("cannot open the log file: the path contains a NUL character"));
  // Opened before the lock is taken: a slow open does not hold up emit, and a failed one leaves
  // the current file in use.
  auto fd = detail::open_log_file(path);
  if (!fd) return make_unexpected("cannot open the log file: " + fd.error());
  // Assigning the new LogFile closes the former file's handle, which must happen under the lock
  // that emit writes under.
  auto file = file_.lock();
  *file = LogFile(path, *fd);
  return {};
}

void LogTarget::close_file() {
  auto file = file_.lock();
  file->reset();
}

std::optional<std::string> LogTarget::file_path() const {
  auto file = file_.lock();
  if (!file->has_value()) return std::nullopt;
  return (*file)->path;
}

base::FmtResult LogTarget::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "LogTarget")
      .field("level", level_)
      .field("sink", sink_)
      .field("file", file_)
      .finish();
}

// An absent setting stays as it is, and an empty path closes the file. The file comes first, so
// when it cannot be opened the level is left unchanged too.
Result<void, std::string> apply_log_settings(LogHandle& handle, std::optional<LogLevel> level,
                                             const std::optional<std::string>& file_path) {
  if (file_path) {
    if (file_path->empty()) {
      handle.target->close_file();
    } else if (auto r = handle.target->open_file(*file_path); !r) {
      return r;
    }
  }
  if (level) {
    handle.level = *level;
    handle.target->store_level(static_cast<std::uint8_t>(static_cast<std::uint8_t>(*level) + 1));
  }
  return {};
}

// Walks arrays and objects to any depth; a member under a password key is replaced whole, even
// when it is itself an object or array.
void redact_secrets(base::Json& value) {
  if (value.is_array()) {
    for (auto& item : value) redact_secrets(item);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_password_key(key))
        member = std::string(kRedacted);
      else
        redact_secrets(member);
    }
  }
}

// Only strings count as the run id or message; a number named run_id stays an ordinary field. When
// a name comes twice, the last value wins.
void LogFieldVisitor::put_log_field(std::string_view name, base::Json value) {
  if (value.is_string() && name == "run_id") {
    run_id = value.get<std::string>();
  } else if (value.is_string() && name == "message") {
    message = value.get<std::string>();
  } else {
    fields[std::string(name)] = std::move(value);
  }
}

void LogFieldVisitor::visit(std::string_view name, const base::log::Value& value) {
  using namespace base::log;
  base::Json j = std::visit(
      [](const auto& v) -> base::Json {
        using V = std::decay_t<decltype(v)>;
        // JSON has no NaN or infinity, so such a value becomes null.
        if constexpr (std::is_same_v<V, double>)
          return std::isfinite(v) ? base::Json(v) : base::Json(nullptr);
        else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t> ||
                           std::is_same_v<V, bool>)
          return base::Json(v);
        else if constexpr (std::is_same_v<V, std::string>)
          return base::Json(base::sanitize_utf8(v));
        else if constexpr (std::is_same_v<V, WideInt>)
          return base::Json(v.digits);
        else if constexpr (std::is_same_v<V, Bytes>)
          return base::Json(hex_bytes(v.data));
        else
          return base::Json(base::sanitize_utf8(v.text));  // ErrorText, DebugText
      },
      value);
  put_log_field(name, std::move(j));
}

std::optional<LogRecord> build_log_record(const base::log::EventData& event, std::uint8_t level_plus_one) {
  // With level_plus_one 3, an event of level 2 passes (2 + 1 is not above 3) and one of level 3 is
  // dropped.
  if (static_cast<std::uint8_t>(event.level) + 1u > level_plus_one) return std::nullopt;
  LogFieldVisitor v;
  for (const auto& f : event.fields) v.visit(f.name, f.value);
  std::optional<std::string> run_id = v.run_id;
  if (!run_id) {
    // The event's own run id wins; otherwise the nearest enclosing span that has one gives it, and
    // spans further out are not asked.
    for (const base::log::SpanData* s = event.parent; s != nullptr; s = s->parent()) {
      if (auto slot = s->slot()) {
        run_id = std::move(slot);
        break;
      }
    }
  }
  // Done before the fields move into the record, so file and host both get the redacted form.
  redact_secrets(v.fields);
  std::string message = v.message.value_or("");
  // The limit counts bytes, and the cut falls on a character boundary. The ellipsis adds three
  // bytes, so a cut message may exceed kLongestMessage by up to three.
  if (message.size() > kLongestMessage) {
    message = std::string(base::cut_at_char_boundary(message, kLongestMessage)) + "\xE2\x80\xA6";
  }
  LogRecord record;
  record.level = event.level;
  record.message = std::move(message);
  record.target = std::string(event.target);
  // Left unset when there are no fields, so emit writes no "fields" member to the file.
  if (!v.fields.empty()) record.fields = std::move(v.fields);
  record.run_id = std::move(run_id);
  return record;
}

}  // namespace lk::sidecar
