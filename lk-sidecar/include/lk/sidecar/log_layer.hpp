// The program's log layer: each event at or above the configured level becomes one
// record, written as a JSON line to the host's log file (when named) and queued to the
// host as a "log" event. Passwords in fields become "<redacted>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lk/base/json.hpp"
#include "lk/base/log.hpp"
#include "lk/base/result.hpp"
#include "lk/base/sync.hpp"
#include "lk/sidecar/stdio.hpp"

namespace lk::sidecar {

inline constexpr std::size_t kLongestMessage = 16384;
inline constexpr std::string_view kRedacted = "<redacted>";

// An open log file; closing happens when it is dropped.
struct LogFile {
  std::string path;
  int fd = -1;
  LogFile(std::string p, int f) : path(std::move(p)), fd(f) {}
  LogFile(LogFile&& o) noexcept : path(std::move(o.path)), fd(o.fd) { o.fd = -1; }
  LogFile& operator=(LogFile&& o) noexcept;
  ~LogFile();
  base::FmtResult describe(base::Formatter& f) const;
};

class LogTarget {
 public:
  // The process-wide target, created on first use with level info, no sink and no file;
  // creating it installs the log layer as the process's logger.
  static std::shared_ptr<LogTarget> process();

  [[nodiscard]] std::uint8_t level() const { return level_.load(std::memory_order_relaxed); }
  void store_level(std::uint8_t level_plus_one);
  void set_sink(std::optional<EventSink> sink);

  // Writes one record to the file (if open) and to the host (if a sink is set).
  void emit(const LogRecord& record);

  // Replaces the open file; an empty path closes it.
  Result<void, std::string> open_file(const std::string& path);
  void close_file();
  // The path of the open log file, if any.
  [[nodiscard]] std::optional<std::string> file_path() const;

  base::FmtResult describe(base::Formatter& f) const;

 private:
  std::atomic<std::uint8_t> level_{3};
  base::RwLock<std::optional<EventSink>> sink_;
  base::Mutex<std::optional<LogFile>> file_;
};

struct LogHandle {
  LogLevel level = LogLevel::Info;
  std::shared_ptr<LogTarget> target;
  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "LogHandle").field("level", level).field("target", target).finish();
  }
};

// Absent level: keep it. Absent path: keep the file; empty: close it; otherwise open it.
[[nodiscard]] Result<void, std::string> apply_log_settings(LogHandle& handle, std::optional<LogLevel> level,
                                                           const std::optional<std::string>& file_path);

// Replaces the values of "password", "oldPassword" and "newPassword" at every depth.
void redact_secrets(base::Json& value);

// Turns an event's fields into the record's parts: message, run id and the other fields.
struct LogFieldVisitor {
  std::optional<std::string> message;
  std::optional<std::string> run_id;
  base::Json fields = base::Json::object();
  void visit(std::string_view name, const base::log::Value& value);
  void put_log_field(std::string_view name, base::Json value);
};

// Builds the record of one event; none when the event is below the level.
[[nodiscard]] std::optional<LogRecord> build_log_record(const base::log::EventData& event, std::uint8_t level_plus_one);

}  // namespace lk::sidecar
