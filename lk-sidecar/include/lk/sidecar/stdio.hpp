// The single output path: every response and event becomes an Outgoing item in
// the one StdoutQueue, and the writer thread alone renders them as JSON lines
// on standard output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lk/base/channel.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/json.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/events.hpp"

namespace lk::sidecar {

struct Response {
  std::optional<RequestId> id;
  std::variant<base::Json, ErrorBody> body;  // a result, or an error
  base::FmtResult describe(base::Formatter& f) const;
};

struct EventItem {
  Event event;
  std::optional<std::string> run_id;
  std::optional<RequestId> request_id;
};

class Outgoing {
 public:
  Outgoing(EventItem e) : v_(std::move(e)) {}
  Outgoing(Response r) : v_(std::move(r)) {}
  static Outgoing event(Event e, std::optional<std::string> run_id = std::nullopt,
                        std::optional<RequestId> request_id = std::nullopt) {
    return Outgoing(EventItem{std::move(e), std::move(run_id), std::move(request_id)});
  }
  static Outgoing result(std::optional<RequestId> id, base::Json result) {
    return Outgoing(Response{std::move(id), std::move(result)});
  }
  static Outgoing error(std::optional<RequestId> id, ErrorBody body) {
    return Outgoing(Response{std::move(id), std::move(body)});
  }

  [[nodiscard]] const EventItem* as_event() const { return std::get_if<EventItem>(&v_); }
  [[nodiscard]] const Response* as_response() const { return std::get_if<Response>(&v_); }

  // The output line without its line feed; `seq` and `ts` are used for events
  // only.
  void render(std::string& out, std::uint64_t seq, std::string_view ts) const;
  // What a producer renders ahead of the writer: a response's whole line, or an
  // event's object without "seq" and "ts" (which the writer puts in front when
  // it writes the line).
  void render_unstamped(std::string& out) const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  std::variant<EventItem, Response> v_;
};

// A byte sink for the writer: the buffered standard output, or a discarding
// one.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // On failure, the platform's description of it.
  [[nodiscard]] virtual Result<void, std::string> write_all(std::string_view bytes) = 0;
  [[nodiscard]] virtual Result<void, std::string> flush() = 0;
};

// Standard output (or any descriptor) behind a 64 KiB buffer; dropping it
// writes out what the buffer still holds and ignores a failure then.
class HostOutput final : public OutputStream {
 public:
  explicit HostOutput(int fd = 1);
  ~HostOutput() override;
  Result<void, std::string> write_all(std::string_view bytes) override;
  Result<void, std::string> flush() override;

 private:
  Result<void, std::string> write_fd(std::string_view bytes);
  int fd_;
  std::string buf_;
};

class NullOutput final : public OutputStream {
 public:
  Result<void, std::string> write_all(std::string_view) override { return {}; }
  Result<void, std::string> flush() override { return {}; }
};

// Standard input (or any descriptor) behind a 64 KiB buffered reader.
class HostInput {
 public:
  explicit HostInput(int fd = 0);
  // The buffered bytes, filling the buffer when it is empty; empty at the end
  // of input.
  [[nodiscard]] Result<std::span<const char>, std::string> fill_buf();
  void consume(std::size_t n);

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

inline constexpr std::size_t kShedThreshold = 1024;
inline constexpr std::size_t kQueueCapacity = 65536;
// Bytes of rendered text that may wait; one line larger than this still goes
// into an empty queue, so no item waits for ever.
inline constexpr std::size_t kQueueBytes = std::size_t{8} << 20;
inline constexpr auto kProducerWaitSlice = std::chrono::milliseconds(1000);
inline constexpr auto kStallWarning = std::chrono::seconds(30);

class StdoutQueue {
 public:
  StdoutQueue() = default;
  // Tests shorten the producer's wait slice and the stall warning.
  StdoutQueue(std::chrono::milliseconds wait_slice, std::chrono::milliseconds stall_warning)
      : wait_slice_(wait_slice), stall_warning_(stall_warning) {}
  StdoutQueue(const StdoutQueue&) = delete;
  StdoutQueue& operator=(const StdoutQueue&) = delete;

  void push(Outgoing item);
  // Stops taking items; the writer empties what is queued, flushes and
  // finishes.
  void close();
  // Waits until nothing is queued or being written, or the writer has finished,
  // or the deadline passes. True when drained.
  bool drain_wait(base::Instant deadline);

  // Output has failed, or nobody writes it: every item is then discarded
  // unwritten.
  void mark_broken() { broken_.store(true); }
  [[nodiscard]] bool broken() const { return broken_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t queued() const;
  // Producers held at this moment because the queue is full.
  [[nodiscard]] std::size_t waiting_producers() const;

  base::FmtResult describe(base::Formatter& f) const;

 private:
  friend void write_outgoing(StdoutQueue& queue, std::unique_ptr<OutputStream> out);

  // Waiting lines, rendered by their producers, held back to back in one text: a push copies
  // its line in under the lock, and the writer takes the whole backlog by swapping buffers,
  // so the cost per line is one copy and the lock changes hands once per batch.
  struct Line {
    enum class Kind : std::uint8_t { Response, Event, Unrenderable, Gone } kind = Kind::Response;
    bool big = false;        // held on its own in `big`, not copied into `text`
    std::uint32_t at = 0;    // offset in `text`, or index in `big`
    std::uint32_t size = 0;  // bytes in `text` (a rendered line ends in its line feed; for
                             // Unrenderable, the text is why)
  };
  struct Lines {
    std::string text;
    std::vector<Line> lines;
    std::vector<std::string> big;
    [[nodiscard]] std::string_view view(const Line& l) const {
      return l.big ? std::string_view(big[l.at]) : std::string_view(text).substr(l.at, l.size);
    }
  };

  struct State {
    Lines items;            // in order, replaced progress lines (Gone) included
    std::size_t live = 0;   // lines waiting, Gone ones not counted
    std::size_t bytes = 0;  // text bytes of the waiting lines
    std::size_t gone = 0;   // replaced lines still held
    std::size_t gone_bytes = 0;
    // Where the queued progress line of each run stands in `items`.
    std::unordered_map<std::string, std::size_t> progress_at;
    std::uint64_t dropped = 0;
    std::optional<base::SystemTime> dropped_since;
    bool closed = false;
    bool writing = false;
    bool finished = false;
    base::FmtResult describe(base::Formatter& f) const;
  };

  // Under the lock: appends a rendered line (moving it out of `text` when it is large).
  void append_locked(Line::Kind kind, std::string& text, std::optional<std::string> progress_key);
  // Under the lock: a replaced progress line stops counting; once replaced lines outweigh the
  // waiting ones, they are squeezed out, so a stalled host costs no more than the bound.
  void retire_locked(std::size_t index);
  void compact_locked();
  // Under the lock: hands every queued line to the writer in `out` (empty, its buffers kept), in
  // constant time.
  void take_all_locked(Lines& out);

  // The lock and what it guards sit apart from `broken_`, which the writer reads for every
  // line: sharing a cache line with the lines producers write each push would make every
  // push wait for that line to come back.
  alignas(64) mutable std::mutex m_;
  State s_;
  std::uint32_t ready_ = 0;
  std::uint32_t progress_ = 0;
  std::condition_variable ready_cv_;
  std::condition_variable progress_cv_;
  std::chrono::milliseconds wait_slice_ = kProducerWaitSlice;
  std::chrono::milliseconds stall_warning_ = kStallWarning;
  // Wake-ups are only sent to someone waiting, so a busy queue costs no system
  // calls.
  bool writer_waiting_ = false;
  std::size_t progress_waiters_ = 0;
  // Mirrors the number of queued lines, so a record that will be shed is not
  // rendered first. Written under the lock, with it.
  std::atomic<std::size_t> live_hint_{0};
  alignas(64) std::atomic<bool> broken_{false};
};

void push_outgoing(StdoutQueue& queue, Outgoing item);

// The writer loop; returns once the queue is closed and everything taken is
// written.
void write_outgoing(StdoutQueue& queue, std::unique_ptr<OutputStream> out);

// The body of lk-stdout.
void stdout_thread_main(std::shared_ptr<StdoutQueue> queue, std::unique_ptr<OutputStream> out);

// A shared handle on the output queue through which producers queue events.
struct EventSink {
  std::shared_ptr<StdoutQueue> shared;
  void push(Outgoing item) const { push_outgoing(*shared, std::move(item)); }
  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "EventSink").field("shared", shared).finish();
  }
};

struct Shared;
// The body of lk-stdin: runs the request reader and sends its exit code.
void stdin_thread_main(base::Sender<int> exit_tx, std::shared_ptr<Shared> shared,
                       std::unique_ptr<HostInput> input);

}  // namespace lk::sidecar
