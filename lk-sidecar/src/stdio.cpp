#include "lk/sidecar/stdio.hpp"

#include "lk/base/platform.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/sync.hpp"
#include "lk/base/thread.hpp"
#include "process_os.hpp"

namespace lk::sidecar {

using base::DebugStruct;
using base::FmtResult;
using base::Formatter;

namespace {
constexpr std::size_t kBufferSize = 65536;

// While lines stream in (at least kStreamLines within kStreamWindow), the writer, once it has
// emptied the queue and flushed, first waits this long without asking to be woken, so a steady
// stream costs its producers no wake-up calls; then it sleeps until a push wakes it. Answers
// to a host that waits for each one never come that fast, so they never wait for this.
constexpr auto kWriterLinger = std::chrono::microseconds(50);
constexpr auto kStreamWindow = std::chrono::microseconds(100);
constexpr std::size_t kStreamLines = 32;
constexpr std::size_t kPoolLines = 4096;
constexpr std::size_t kPooledTextCapacity = 16384;

std::optional<std::string> progress_key(const Outgoing &item) {
  const EventItem *e = item.as_event();
  if (!e || e->event.kind() != EventKind::BackupProgress) return std::nullopt;
  return e->run_id ? "+" + *e->run_id : std::string("-");
}

// The queue's lock is held for a few pointer moves; a thread that finds it
// taken spins a moment before it sleeps, since sleeping and being woken costs
// far more than the wait.
void lock_spinning(std::unique_lock<std::mutex> &lk) {
  for (int i = 0; i < 100; ++i) {
    if (lk.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lk.lock();
}

// The time text of the current millisecond, formatted once per millisecond.
class TimestampCache {
 public:
  std::string_view now() {
    base::SystemTime t = base::SystemTime::now();
    std::uint64_t ms = t.intervals / 10'000;
    if (text_.empty() || ms != ms_) {
      text_ = base::format_timestamp(t);
      ms_ = ms;
    }
    return text_;
  }

 private:
  std::uint64_t ms_ = 0;
  std::string text_;
};

bool is_sheddable_log(const Outgoing &item) {
  const EventItem *e = item.as_event();
  if (!e) return false;
  const LogRecord *r = e->event.get<LogRecord>();
  return r && (r->level == base::log::Level::Debug || r->level == base::log::Level::Trace);
}
}  // namespace

// ---- Responses and lines
// ------------------------------------------------------------------

FmtResult Response::describe(Formatter &f) const {
  DebugStruct s(f, "Response");
  s.field("id", id);
  if (const auto *r = std::get_if<base::Json>(&body))
    s.field("body", base::DescribeWith{[&](Formatter &g) {
              return base::DebugTuple(g, "Result").field(*r).finish();
            }});
  else
    s.field("body", base::DescribeWith{[&](Formatter &g) {
              return base::DebugTuple(g, "Error").field(std::get<ErrorBody>(body)).finish();
            }});
  return s.finish();
}

void Outgoing::render(std::string &out, std::uint64_t seq, std::string_view ts) const {
  if (std::holds_alternative<Response>(v_)) {
    render_unstamped(out);
    return;
  }
  base::JsonObjectWriter w(out);
  w.u64("seq", seq).str("ts", ts);
  const auto &e = std::get<EventItem>(v_);
  if (e.run_id) w.str("runId", *e.run_id);
  if (e.request_id) e.request_id->write_json(w.key("requestId"));
  serialize_event(e.event, w);
  w.close();
}

void Outgoing::render_unstamped(std::string &out) const {
  base::JsonObjectWriter w(out);
  if (const auto *r = std::get_if<Response>(&v_)) {
    std::string &o = w.key("id");
    if (r->id)
      r->id->write_json(o);
    else
      o += "null";
    if (const auto *result = std::get_if<base::Json>(&r->body))
      w.value("result", *result);
    else
      std::get<ErrorBody>(r->body).write_json(w.key("error"));
  } else {
    const auto &e = std::get<EventItem>(v_);
    if (e.run_id) w.str("runId", *e.run_id);
    if (e.request_id) e.request_id->write_json(w.key("requestId"));
    serialize_event(e.event, w);
  }
  w.close();
}

FmtResult Outgoing::describe(Formatter &f) const {
  if (const auto *r = std::get_if<Response>(&v_))
    return base::DebugTuple(f, "Response").field(*r).finish();
  const auto &e = std::get<EventItem>(v_);
  return DebugStruct(f, "Event")
      .field("event", e.event)
      .field("run_id", e.run_id)
      .field("request_id", e.request_id)
      .finish();
}

// ---- Standard streams
// -----------------------------------------------------------------------

HostOutput::HostOutput(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

HostOutput::~HostOutput() { (void)flush(); }

Result<void, std::string> HostOutput::write_fd(std::string_view bytes) {
  return detail::write_descriptor(fd_, bytes);
}

Result<void, std::string> HostOutput::write_all(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBufferSize) {
    auto r = flush();
    if (!r) return r;
  }
  if (bytes.size() >= kBufferSize) return write_fd(bytes);
  buf_.append(bytes);
  return {};
}

Result<void, std::string> HostOutput::flush() {
  if (buf_.empty()) return {};
  auto r = write_fd(buf_);
  buf_.clear();
  return r;
}

HostInput::HostInput(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

Result<std::span<const char>, std::string> HostInput::fill_buf() {
  if (pos_ >= len_) {
    pos_ = len_ = 0;
    auto n = detail::read_descriptor(fd_, buf_.get(), kBufferSize);
    if (!n) return make_unexpected(std::move(n.error()));
    len_ = *n;
  }
  return std::span<const char>(buf_.get() + pos_, len_ - pos_);
}

void HostInput::consume(std::size_t n) {
  std::size_t end = std::min(len_, pos_ + n);
  // Consumed bytes may hold a password; they do not stay behind in the buffer.
  base::secure_zero(buf_.get() + pos_, end - pos_);
  pos_ = end;
}

// ---- The queue
// ------------------------------------------------------------------------------

void StdoutQueue::push(Outgoing item) {
  const bool sheddable = is_sheddable_log(item);
  if (sheddable && live_hint_.load(std::memory_order_relaxed) >= kShedThreshold) {
    // Most likely shed: decided under the lock before any rendering is spent on
    // it.
    std::lock_guard lk(m_);
    if (s_.closed) return;
    if (s_.items.size() >= kShedThreshold) {
      ++s_.dropped;
      if (!s_.dropped_since) s_.dropped_since = base::SystemTime::now();
      return;
    }
  }

  // Rendered here, outside the lock, into a node of this thread's own, so
  // producers render in parallel, the queue counts the bytes it holds, and the
  // lock is held only to link it.
  struct SpareTag {};
  Lines &spare = base::per_thread<SpareTag, Lines>();
  if (spare.empty()) spare.emplace_back();
  Line &mine = spare.front();
  mine.text.clear();
  mine.kind = item.as_event() ? Line::Kind::Event : Line::Kind::Response;
  try {
    item.render_unstamped(mine.text);
  } catch (const std::exception &e) {
    mine.kind = Line::Kind::Unrenderable;
    mine.text.assign(e.what());
  }
  std::optional<std::string> pkey = progress_key(item);
  {
    Outgoing released = std::move(item);  // its payload is freed before the lock is taken
  }
  auto trim_spare = [&] {
    if (!spare.empty() && spare.front().text.capacity() > kPooledTextCapacity)
      std::string().swap(spare.front().text);
  };

  std::unique_lock lk(m_, std::defer_lock);
  lock_spinning(lk);
  if (s_.closed) return;
  if (pkey) {
    // Only the newest progress of a run matters: the queued line takes the new
    // text and moves to the back of the line, so the queue never holds two for
    // one run.
    if (auto it = s_.progress_at.find(*pkey); it != s_.progress_at.end()) {
      Line &line = *it->second;
      s_.bytes = s_.bytes - line.text.size() + mine.text.size();
      std::swap(line.text, mine.text);
      line.kind = mine.kind;
      s_.items.splice(s_.items.end(), s_.items, it->second);
      lk.unlock();
      trim_spare();
      return;
    }
  } else if (sheddable && s_.items.size() >= kShedThreshold) {
    ++s_.dropped;
    if (!s_.dropped_since) s_.dropped_since = base::SystemTime::now();
    return;
  }
  std::optional<base::Instant> started;  // read only once the push has to wait
  bool warned = false;
  for (;;) {
    if (s_.closed) return;
    const std::size_t n = s_.items.size();
    if (n < kQueueCapacity && (n == 0 || s_.bytes + mine.text.size() <= kQueueBytes)) {
      s_.bytes += mine.text.size();
      s_.items.splice(s_.items.end(), spare, spare.begin());
      if (pkey) s_.progress_at.emplace(std::move(*pkey), std::prev(s_.items.end()));
      // The next push renders into a recycled node.
      if (!s_.pool.empty()) spare.splice(spare.end(), s_.pool, s_.pool.begin());
      live_hint_.store(n + 1, std::memory_order_relaxed);
      ++ready_;
      bool wake = writer_waiting_;
      lk.unlock();
      if (wake) ready_cv_.notify_one();
      trim_spare();
      return;
    }
    if (!started) started = base::MonoClock::now();
    std::uint32_t seen = progress_;
    ++progress_waiters_;
    progress_cv_.wait_for(lk, wait_slice_, [&] { return progress_ != seen; });
    --progress_waiters_;
    if (!warned && base::MonoClock::now() - *started >= stall_warning_) {
      warned = true;
      lk.unlock();
      base::diag("stdout has not drained for 30 s; the sidecar keeps working");
      lk.lock();
    }
  }
}

void StdoutQueue::take_all_locked(Lines &out) {
  out.splice(out.end(), s_.items);
  s_.bytes = 0;
  s_.progress_at.clear();  // none of them is queued any more
  live_hint_.store(0, std::memory_order_relaxed);
}

void StdoutQueue::recycle_locked(Lines &done, Lines &excess) {
  if (s_.pool.size() < kPoolLines)
    s_.pool.splice(s_.pool.begin(), done);  // the warmest nodes are used next
  else
    excess.splice(excess.end(), done);
}

void StdoutQueue::close() {
  {
    std::lock_guard lk(m_);
    s_.closed = true;
    ++ready_;
    ++progress_;
  }
  ready_cv_.notify_all();
  progress_cv_.notify_all();
}

bool StdoutQueue::drain_wait(base::Instant deadline) {
  std::unique_lock lk(m_);
  for (;;) {
    if ((s_.items.empty() && !s_.writing) || s_.finished) return true;
    std::uint32_t seen = progress_;
    ++progress_waiters_;
    bool changed = progress_cv_.wait_until(lk, deadline, [&] { return progress_ != seen; });
    --progress_waiters_;
    if (!changed) return (s_.items.empty() && !s_.writing) || s_.finished;
  }
}

std::size_t StdoutQueue::queued() const {
  std::lock_guard lk(m_);
  return s_.items.size();
}

std::size_t StdoutQueue::waiting_producers() const {
  std::lock_guard lk(m_);
  return progress_waiters_;
}

FmtResult StdoutQueue::Line::describe(Formatter &f) const {
  std::string_view name = kind == Kind::Event      ? "Event"
                          : kind == Kind::Response ? "Response"
                                                   : "Unrenderable";
  return base::DebugTuple(f, name).field(text).finish();
}

FmtResult StdoutQueue::State::describe(Formatter &f) const {
  auto list = base::DescribeWith{[&](Formatter &g) {
    auto l = base::debug_list(g);
    for (const Line &line : items) l.entry(line);
    return l.finish();
  }};
  return DebugStruct(f, "Queue")
      .field("items", list)
      .field("dropped", dropped)
      .field("dropped_since", dropped_since)
      .field("closed", closed)
      .field("writing", writing)
      .field("finished", finished)
      .finish();
}

FmtResult StdoutQueue::describe(Formatter &f) const {
  DebugStruct s(f, "Shared");
  s.field("queue", base::DescribeWith{[&](Formatter &g) {
            std::unique_lock lk(m_, std::try_to_lock);
            return base::describe_guarded(g, "Mutex", lk.owns_lock(), s_);
          }});
  s.field("ready", base::CondvarMark{})
      .field("progress", base::CondvarMark{})
      .field("broken", broken_);
  return s.finish();
}

void push_outgoing(StdoutQueue &queue, Outgoing item) { queue.push(std::move(item)); }

void write_outgoing(StdoutQueue &q, std::unique_ptr<OutputStream> out) {
  std::uint64_t seq = 0;
  bool flush_pending = false;
  auto on_failure = [&](const std::string &why) {
    if (!q.broken_.exchange(true)) base::diag("stdout failed (" + why + "); stopping output");
  };
  TimestampCache clock;
  std::string line;  // reused: a line is assembled here, then copied into the
                     // output buffer
  auto write_line = [&](std::string_view bytes) {
    if (auto r = out->write_all(bytes); !r) on_failure(r.error());
    if (line.capacity() > kPooledTextCapacity) std::string().swap(line);
  };
  // The writer takes every queued line at once, in constant time, so it holds
  // the lock twice per batch however long the batch is, and producers find room
  // at once.
  StdoutQueue::Lines batch;
  StdoutQueue::Lines excess;
  bool lingered = false;
  bool streaming = false;
  base::Instant window_start = base::MonoClock::now();
  std::size_t window_lines = 0;
  for (;;) {
    enum class Act { Lines, Dropped, Flush, Finish } act;
    bool wake_progress = false;
    std::optional<Outgoing> dropped_event;
    {
      std::unique_lock lk(q.m_, std::defer_lock);
      lock_spinning(lk);
      for (;;) {
        if (!q.s_.items.empty()) {
          q.take_all_locked(batch);
          act = Act::Lines;
          break;
        }
        if (q.s_.dropped != 0 && !q.s_.closed) {
          base::SystemTime since = q.s_.dropped_since.value_or(base::SystemTime::now());
          dropped_event =
              Outgoing::event(Event(LogDropped{q.s_.dropped, base::format_timestamp(since)}));
          q.s_.dropped = 0;
          q.s_.dropped_since.reset();
          act = Act::Dropped;
          break;
        }
        if (flush_pending) {
          act = Act::Flush;
          break;
        }
        if (q.s_.closed) {
          act = Act::Finish;
          break;
        }
        std::uint32_t seen = q.ready_;
        if (streaming && !lingered) {
          lingered = true;
          q.ready_cv_.wait_for(lk, kWriterLinger, [&] { return q.ready_ != seen; });
          continue;
        }
        q.writer_waiting_ = true;
        q.ready_cv_.wait(lk, [&] { return q.ready_ != seen; });
        q.writer_waiting_ = false;
      }
      if (act == Act::Lines) {
        lingered = false;
        base::Instant now = base::MonoClock::now();
        if (now - window_start > kStreamWindow) {
          window_start = now;
          window_lines = 0;
        }
        window_lines += batch.size();
        streaming = window_lines >= kStreamLines;
      }
      q.s_.writing = act != Act::Finish;
      if (act == Act::Finish) q.s_.finished = true;
      ++q.progress_;
      wake_progress = q.progress_waiters_ > 0;
    }
    if (wake_progress) q.progress_cv_.notify_all();
    excess.clear();

    if (act == Act::Finish) {
      out.reset();
      return;
    }
    if (act == Act::Flush) {
      flush_pending = false;
      if (auto r = out->flush(); !r) on_failure(r.error());
    } else if (act == Act::Dropped) {
      flush_pending = true;
      if (!q.broken()) {
        line.clear();
        dropped_event->render(line, ++seq, clock.now());
        line += '\n';
        write_line(line);
      }
    } else {
      for (auto it = batch.begin(); it != batch.end();) {
        const StdoutQueue::Line &item = *it;
        auto next = std::next(it);
        // A node that grew large gives its memory back rather than sit in the
        // pool.
        if (item.text.capacity() > kPooledTextCapacity) excess.splice(excess.end(), batch, it);
        it = next;
        flush_pending = true;
        if (q.broken()) continue;  // discarded unwritten
        if (item.kind == StdoutQueue::Line::Kind::Unrenderable) {
          on_failure(item.text);
          continue;
        }
        line.clear();
        if (item.kind == StdoutQueue::Line::Kind::Response) {
          line.append(item.text);
        } else {
          // The producer's object gets "seq" and "ts" in front of its members.
          line += "{\"seq\":";
          base::append_json_u64(line, ++seq);
          std::string_view rest(item.text);
          rest.remove_prefix(1);
          line += ",\"ts\":\"";
          line += clock.now();
          line += rest != "}" ? std::string_view("\",") : std::string_view("\"");
          line += rest;
        }
        line += '\n';
        write_line(line);
      }
    }
    {
      std::unique_lock lk(q.m_, std::defer_lock);
      lock_spinning(lk);
      // Lines still in the output buffer are not written yet: the shutdown's
      // drain must wait for the flush, or the process could end with the last
      // answers unwritten.
      q.s_.writing = flush_pending;
      ++q.progress_;
      wake_progress = q.progress_waiters_ > 0;
      q.recycle_locked(batch, excess);
    }
    if (wake_progress) q.progress_cv_.notify_all();
    excess.clear();
  }
}

void stdout_thread_main(std::shared_ptr<StdoutQueue> queue, std::unique_ptr<OutputStream> out) {
  write_outgoing(*queue, std::move(out));
  queue.reset();
}

}  // namespace lk::sidecar
